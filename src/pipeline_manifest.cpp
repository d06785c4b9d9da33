// The per-clip result record "manifest.json" and its local timestamp.
#include "pipeline.h"

#include <cstdlib>

#include <fmt/format.h>

namespace pipeline {

using util::Json;

Json serialize_stage_timing(const StageTiming& t) {
    Json j = Json::object();
    j["stage"] = t.stage;
    j["seconds"] = t.seconds;
    j["cached"] = t.cached;
    return j;
}

Json serialize_transcript_summary(const TranscriptSummary& s) {
    Json j = Json::object();
    j["language"] = s.language;
    j["language_probability"] = s.language_probability;
    j["words"] = s.words;
    j["mean_confidence"] = s.mean_confidence;
    j["text"] = s.text;
    return j;
}

// Builds the full manifest object, with the nested records written by their own modules; timings
// keep the order in which they were recorded.
Json serialize_manifest(const Manifest& m) {
    Json j = Json::object();
    j["clip"] = m.clip;
    j["slug"] = m.slug;
    j["created"] = m.created;
    j["tier"] = m.tier;
    j["media"] = probe::serialize_media_info(m.media);
    j["audio"] = audio::serialize_audio_result(m.audio);
    j["transcript_summary"] = serialize_transcript_summary(m.transcript_summary);
    j["subtitle"] = subtitle::serialize_subtitle_result(m.subtitle);
    j["render"] = render::serialize_render_result(m.render);
    // A clip without a chosen plan still gets a "hook" key, set to JSON null, so the key is
    // present in every manifest.
    j["hook"] = m.hook ? hook::serialize_hook_plan(*m.hook) : Json(nullptr);
    j["hooks"] = hook::serialize_plans(m.hooks);
    j["output"] = m.output;
    j["outputs"] = m.outputs;
    j["timings"] = Json::array();
    for (const auto& t : m.timings) j["timings"].push_back(serialize_stage_timing(t));
    j["total_seconds"] = m.total_seconds;
    return j;
}

// Returns only the clip name, but the read fails unless the top level is an object and "media"
// parses, and repeated keys are refused.
Result<std::string> read_manifest_head(const fs::path& path) {
    const auto head = [](const Json& v) {
        util::expect_object(v, "struct Manifest");
        (void)probe::deserialize_media_info(util::field(v, "media"));
        return util::get_string(v, "clip");
    };
    // A manifest carries the transcript's text, so more than other records.
    return util::read_json(path, head, util::RepeatedKeys::refused, 4 * util::kRecordBytes);
}

std::pair<std::uint64_t, double> word_stats(const transcript::Transcript& t) {
    std::uint64_t count = 0;
    double sum = 0.0;
    for (const auto& seg : t.segments) {
        for (const auto& w : seg.words) {
            ++count;
            sum += w.probability;
        }
    }
    // An empty transcript gives a mean of 0 instead of dividing by zero; probabilities 0.9, 0.8
    // and 0.7 give {3, 0.8}.
    return {count, count ? sum / static_cast<double>(count) : 0.0};
}

std::string rfc3339(const std::tm& local, long nanos, long offset_seconds) {
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Zero nanoseconds add no fraction, and the fraction uses the shortest exact width of 3, 6 or
    // 9 digits: 250000000 gives ".250" and 1500000 gives ".001500".
    if (nanos > 0) {
        if (nanos % 1000000 == 0) {
            out += fmt::format(".{:03d}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            out += fmt::format(".{:06d}", nanos / 1000);
        } else {
            out += fmt::format(".{:09d}", nanos);
        }
    }
    const char sign = offset_seconds < 0 ? '-' : '+';
    const long off = std::labs(offset_seconds);
    // Leftover seconds of the offset are dropped, so -19800 gives "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

std::string rfc3339_local_now() {
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    // Flooring keeps the nanosecond remainder in [0, 1e9) even for instants before the epoch.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &tt);
    // The local fields read back as if they were UTC differ from the instant
    // by exactly the local offset (daylight saving included).
    std::tm as_utc = local;
    const long offset = static_cast<long>(_mkgmtime(&as_utc) - tt);
#else
    localtime_r(&tt, &local);
    // The offset is in seconds east of UTC and includes daylight saving.
    const long offset = static_cast<long>(local.tm_gmtoff);
#endif
    return rfc3339(local, nanos, offset);
}

}  // namespace pipeline
