// Media facts through ffprobe. Only a missing file, a failed ffprobe or a
// file without video fails; every other missing or odd value from ffprobe
// takes a fixed fallback, so a slightly unusual file still gets processed.
#include "probe.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "ffcmd.h"

namespace probe {

namespace {

using util::Json;

// ffprobe's text numbers: an optional "+" and decimal digits, nothing else.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
    auto v = util::parse_u64(text);
    if (v && *v > max) return std::nullopt;
    return v;
}

// A decimal number: optional sign, digits with an optional point, an optional
// exponent. Words like "inf" or "N/A" do not read.
std::optional<double> read_decimal(std::string_view text) {
    if (!util::is_decimal_number(text)) return std::nullopt;
    std::string_view s = text;
    // from_chars refuses a leading '+'; the sign is put back at the end.
    const bool negative = s.front() == '-';
    if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow would be infinite, which the store
        // cannot write back, so it does not read.
        if (std::abs(v) > 1.0) return std::nullopt;
        v = 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> non_negative_int(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v ? util::non_negative_int(*v) : std::nullopt;
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> decimal_member(const Json& obj, const char* key) {
    auto text = string_member(obj, key);
    if (!text) return std::nullopt;
    return read_decimal(*text);
}

bool has_type(const Json& stream, const char* type) {
    auto t = string_member(stream, "codec_type");
    return t && *t == type;
}

double frame_rate(const Json& video) {
    const std::string rate = string_member(video, "r_frame_rate").value_or("0/1");
    const auto slash = rate.find('/');
    const std::string num_text = rate.substr(0, slash);
    const std::string den_text = slash == std::string::npos ? "1" : rate.substr(slash + 1);
    const double num = read_decimal(num_text).value_or(0.0);
    const double den = read_decimal(den_text).value_or(1.0);
    if (den == 0.0) return 0.0;
    const double fps = num / den;
    // An infinite rate could not be written back to "probe.json".
    return std::isfinite(fps) ? fps : 0.0;
}

// The display matrix as ffprobe prints it: three rows of three 32-bit
// integers, each row behind its offset ("00000000:").
std::optional<std::array<double, 9>> display_matrix(std::string_view text) {
    std::array<double, 9> m{};
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (util::is_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !util::is_space(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        i = end;
        if (token.back() == ':') continue;
        std::int32_t v = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec != std::errc() || ptr != token.data() + token.size() || count == m.size()) return std::nullopt;
        m[count++] = v;
    }
    if (count != m.size()) return std::nullopt;
    return m;
}

// The clockwise angle of a display matrix, worked out as ffmpeg works it out
// (av_display_rotation_get); none for a matrix that squashes a side to nothing.
std::optional<double> matrix_degrees(const std::array<double, 9>& m) {
    const double x_scale = std::hypot(m[0], m[3]);
    const double y_scale = std::hypot(m[1], m[4]);
    if (x_scale == 0.0 || y_scale == 0.0) return std::nullopt;
    return std::atan2(m[1] / y_scale, m[0] / x_scale) * 180.0 / std::numbers::pi;
}

// The display rotation in degrees. ffprobe prints its "rotation" cut to a
// whole number (91 degrees shows as 90), so the matrix itself is read first.
std::optional<double> display_degrees(const Json& video) {
    if (const Json* list = member(video, "side_data_list"); list && list->is_array()) {
        for (const auto& side : *list) {
            if (auto text = string_member(side, "displaymatrix")) {
                if (auto m = display_matrix(*text)) {
                    if (auto degrees = matrix_degrees(*m)) return degrees;
                }
            }
            const Json* r = member(side, "rotation");
            if (r && r->is_number()) return r->get<double>();
        }
    }
    if (const Json* tags = member(video, "tags")) return decimal_member(*tags, "rotate");
    return std::nullopt;
}

// ffmpeg decodes a clip turned upright (it applies the display matrix, or the
// older "rotate" tag, on its own), so every crop and still is laid out on the
// displayed picture: a quarter turn swaps its sides. Angles are read as
// ffmpeg reads them: rounded to a whole degree, and only 90 and 270 transpose
// the picture; any other angle is turned inside the picture's own size.
bool quarter_turned(const Json& video) {
    const std::optional<double> degrees = display_degrees(video);
    if (!degrees || !std::isfinite(*degrees)) return false;
    double turn = std::fmod(std::round(*degrees), 360.0);
    if (turn < 0) turn += 360.0;
    return turn == 90.0 || turn == 270.0;
}

}  // namespace

Result<MediaInfo> media_info_from_ffprobe(const util::Json& doc, std::string source) {
    static const Json kNoStreams = Json::array();
    const Json* streams_member = member(doc, "streams");
    const Json& streams = streams_member && streams_member->is_array() ? *streams_member : kNoStreams;

    const Json* video = nullptr;
    for (const auto& s : streams) {
        if (has_type(s, "video")) {
            video = &s;
            break;
        }
    }
    if (!video) return fail("clip has no video stream");

    MediaInfo info;
    std::uint64_t audio_seen = 0;
    for (const auto& s : streams) {
        if (!has_type(s, "audio")) continue;
        AudioTrack t;
        t.audio_index = audio_seen++;
        t.stream_index = non_negative_int(s, "index").value_or(0);
        t.codec = string_member(s, "codec_name").value_or("?");
        t.channels = static_cast<std::uint32_t>(non_negative_int(s, "channels").value_or(0));
        auto rate = string_member(s, "sample_rate");
        t.sample_rate = static_cast<std::uint32_t>(
            (rate ? read_unsigned(*rate, std::numeric_limits<std::uint32_t>::max()) : std::nullopt).value_or(0));
        if (const Json* tags = member(s, "tags")) {
            t.language = string_member(*tags, "language");
            t.title = string_member(*tags, "title");
        }
        info.audio_tracks.push_back(std::move(t));
    }

    static const Json kNoFormat = Json::object();
    const Json* format_member = member(doc, "format");
    const Json& format = format_member ? *format_member : kNoFormat;
    info.duration = decimal_member(format, "duration").value_or(decimal_member(*video, "duration").value_or(0.0));
    info.source = std::move(source);
    info.width = static_cast<std::uint32_t>(non_negative_int(*video, "width").value_or(0));
    info.height = static_cast<std::uint32_t>(non_negative_int(*video, "height").value_or(0));
    if (quarter_turned(*video)) std::swap(info.width, info.height);
    info.fps = frame_rate(*video);
    info.video_codec = string_member(*video, "codec_name").value_or("?");
    auto size = string_member(format, "size");
    info.size_bytes = (size ? read_unsigned(*size, std::numeric_limits<std::uint64_t>::max()) : std::nullopt).value_or(0);
    return info;
}

Result<MediaInfo> probe_media(const fs::path& clip) {
    std::error_code ec;
    if (!fs::exists(clip, ec)) return fail("clip not found: " + util::path_text(clip));
    // A named pipe or a device would keep ffprobe waiting for data forever.
    if (!fs::is_regular_file(clip, ec)) return fail("clip is not a regular file: " + util::path_text(clip));
    // Taken before ffprobe reads the file: a recording replaced meanwhile
    // then no longer matches the facts, and the next run probes it again.
    const auto facts = util::file_facts(clip);

    auto out = ffcmd::run_measure({ffcmd::ffprobe_program(),
                                   {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                    ffcmd::media_path_arg(clip)},
                                   clip});
    if (!out) return fail(std::move(out.error()));

    // A repeated tag key in ffprobe's output must not fail the probe: the
    // value given last counts, as for any plain JSON value.
    auto doc = util::parse_json(out->stdout_text, util::RepeatedKeys::unread_may_repeat);
    if (!doc) return fail(std::move(doc.error()).context("ffprobe did not return valid JSON"));
    auto info = media_info_from_ffprobe(*doc, util::path_text(clip));
    if (info) info->source_facts = facts;
    return info;
}

std::optional<double> measured_length(const fs::path& clip) {
    auto media = probe_media(clip);
    if (!media) return std::nullopt;
    return media->duration;
}

Json serialize_audio_track(const AudioTrack& t) {
    Json j = Json::object();
    j["audio_index"] = t.audio_index;
    j["stream_index"] = t.stream_index;
    j["codec"] = t.codec;
    j["channels"] = t.channels;
    j["sample_rate"] = t.sample_rate;
    j["language"] = util::opt_json(t.language);
    j["title"] = util::opt_json(t.title);
    return j;
}

Json serialize_media_info(const MediaInfo& m) {
    Json j = Json::object();
    j["source"] = m.source;
    j["duration"] = m.duration;
    j["width"] = m.width;
    j["height"] = m.height;
    j["fps"] = m.fps;
    j["video_codec"] = m.video_codec;
    j["size_bytes"] = m.size_bytes;
    Json tracks = Json::array();
    for (const auto& t : m.audio_tracks) tracks.push_back(serialize_audio_track(t));
    j["audio_tracks"] = std::move(tracks);
    if (m.source_facts) {
        j["source_size"] = m.source_facts->size;
        j["source_mtime"] = m.source_facts->mtime;
    }
    if (m.frames_fps) j["frames_fps"] = *m.frames_fps;
    return j;
}

AudioTrack deserialize_audio_track(const util::Json& v) {
    util::expect_object(v, "audio track");
    AudioTrack t;
    t.audio_index = util::get_u64(v, "audio_index");
    t.stream_index = util::get_u64(v, "stream_index");
    t.codec = util::get_string(v, "codec");
    t.channels = util::get_u32(v, "channels");
    t.sample_rate = util::get_u32(v, "sample_rate");
    t.language = util::get_opt_string(v, "language");
    t.title = util::get_opt_string(v, "title");
    return t;
}

MediaInfo deserialize_media_info(const util::Json& v) {
    util::expect_object(v, "media info");
    MediaInfo m;
    m.source = util::get_string(v, "source");
    m.duration = util::get_f64(v, "duration");
    m.width = util::get_u32(v, "width");
    m.height = util::get_u32(v, "height");
    m.fps = util::get_f64(v, "fps");
    m.video_codec = util::get_string(v, "video_codec");
    m.size_bytes = util::get_u64(v, "size_bytes");
    m.audio_tracks = util::get_list<AudioTrack>(v, "audio_tracks", deserialize_audio_track);
    // Records stored before the facts were noted read as they are.
    if (v.contains("source_size") || v.contains("source_mtime")) {
        m.source_facts = util::FileFacts{util::get_u64(v, "source_size"), util::get_f64(v, "source_mtime")};
    }
    m.frames_fps = util::get_opt_f64(v, "frames_fps");
    return m;
}

}  // namespace probe
