// What the batch driver and the finishing driver share: the re-run rule, the
// stage timings, the speech-job list and the small derived facts of a clip.
#include "pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pipeline {

// A status query that fails for any reason (absent, permission, broken link)
// means the stored output cannot be used.
bool is_missing(const fs::path& path) { return !util::path_exists(path); }

// Reader errors may carry outside text (paths, a record's bytes): it must
// not start lines of its own.
void say_made_again(const std::string& damage, std::string_view doing, std::string_view lead) {
    say("{}{}; {} again\n", lead, util::printable(damage), doing);
}

bool stage_needs_run(const fs::path& output, Stage stage, bool force, std::optional<Stage> from) {
    if (force) return true;
    if (is_missing(output)) return true;
    return from && config::stage_index(stage) >= config::stage_index(*from);
}

StoredCorrection stored_correction(const ClipJob& job, bool force, std::optional<Stage> from) {
    const fs::path path = job.work_dir / "transcript_corrected.json";
    if (job.fresh_transcript || stage_needs_run(path, Stage::Correct, force, from)) return {};
    auto words = transcript::read_transcript(path);
    if (!words) return {std::nullopt, words.error().joined()};
    return {std::move(*words), {}};
}

bool correction_due(const ClipJob& job, bool force, std::optional<Stage> from) {
    return !stored_correction(job, force, from).words;
}

StoredHooks stored_hooks(const fs::path& path, bool force, std::optional<Stage> from, double duration,
                         const hook::MadeFor& wanted) {
    if (stage_needs_run(path, Stage::Hook, force, from)) {
        // The note of the settings stands without its list: the hooks chosen
        // once were deleted (the run writes the list first), and the line
        // says why they are chosen again or go.
        if (stage_needs_run(hook::made_for_path(path), Stage::Hook, force, from)) return {};
        auto gone = hook::read_plans(path);
        return {std::nullopt, gone ? std::string() : gone.error().joined()};
    }
    auto plans = hook::read_plans(path);
    if (!plans) return {std::nullopt, plans.error().joined()};
    // Plans chosen for another count or other edit settings would silently
    // give other cuts than asked for; without the record nothing tells
    // which settings they were chosen for.
    auto made = hook::read_made_for(path);
    if (!made) return {std::nullopt, made.error().joined()};
    if (*made != wanted) return {};
    // Twenty plans would give twenty cuts, hundreds of ranges a huge stitch,
    // a reversed trim a failing ffmpeg: only what the stage makes is kept.
    if (auto problem = hook::stored_plans_problem(*plans, duration)) {
        return {std::nullopt, util::path_text(path) + ": " + *problem};
    }
    hook::clamp_plans(*plans, duration);
    return {std::move(*plans), {}};
}

Result<std::optional<fs::path>> move_to_free_name(const fs::path& file, const std::function<fs::path(int)>& name) {
    for (int n = 1; n <= kLastFreeNumber; ++n) {
        const fs::path to = name(n);
        auto moved = util::rename_if_free(file, to);
        if (!moved) return tl::unexpected(std::move(moved.error()));
        if (*moved) return to;
    }
    return std::nullopt;
}

StageTiming new_stage_timing(Stage stage, double seconds, bool cached) {
    return StageTiming{std::string(config::stage_name(stage)), seconds, cached};
}

double seconds_since(Clock::time_point start) {
    auto d = Clock::now() - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

fs::path speech_wav(const fs::path& work_dir) { return work_dir / "audio_asr.wav"; }

std::vector<asr::AsrJob> asr_jobs(const std::vector<ClipJob>& jobs) {
    std::vector<asr::AsrJob> out;
    for (const auto& job : jobs) {
        if (!job.needs_transcript) continue;
        out.push_back(asr::AsrJob{util::path_text(speech_wav(job.work_dir)), util::path_text(job.transcript_json)});
    }
    return out;
}

std::vector<asr::AsrJob> collect_asr_jobs(const std::vector<ClipJob>& jobs) { return asr_jobs(jobs); }

bool hook_file_is_broken(const fs::path& path) {
    if (is_missing(path)) return false;
    return !hook::read_plans(path).has_value();
}

double median_face_width(const std::vector<vision::Sample>& samples) {
    std::vector<double> widths;
    for (const auto& s : samples) {
        if (!s.faces.empty()) widths.push_back(s.faces.front().w);
    }
    if (widths.empty()) return 0.0;
    std::stable_sort(widths.begin(), widths.end());
    return widths[widths.size() / 2];
}

std::size_t vision_frame_count(double duration, const config::LlmCfg& llm) {
    const double q = duration / llm.vision_seconds_per_frame;
    std::size_t wanted = 0;
    if (std::isnan(q) || q <= 0.0) {
        wanted = 0;
    } else if (std::isinf(q) || std::ceil(q) >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        wanted = std::numeric_limits<std::size_t>::max();
    } else {
        wanted = static_cast<std::size_t>(std::ceil(q));
    }
    // The loader checks min <= max; a record built elsewhere may not have been
    // checked, and clamping between inverted bounds is undefined.
    const std::size_t lo = std::min(llm.vision_min_frames, llm.vision_frames);
    const std::size_t hi = std::max(llm.vision_min_frames, llm.vision_frames);
    return std::clamp(wanted, lo, hi);
}

std::string format_duration(double seconds) {
    double d = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    double minutes = std::floor(d / 60.0);
    double rest = d - minutes * 60.0;
    return fmt::format("{:.0f}:{:05.2f}", minutes, rest);
}

}  // namespace pipeline
