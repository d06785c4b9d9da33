// The `run` command: the batch-first walk of every stage over the chosen
// clips, the re-run rules that decide what is made again, the per-clip
// finishing (framing, hooks, captions, renders, cuts) and the clip's manifest.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "asr.h"
#include "audio.h"
#include "config.h"
#include "hook.h"
#include "llm.h"
#include "probe.h"
#include "reframe.h"
#include "render.h"
#include "screen.h"
#include "signals.h"
#include "subtitle.h"
#include "tier.h"
#include "transcript.h"
#include "util.h"
#include "vision.h"

namespace pipeline {

// Console log lines are flushed at once: the desktop app reads our standard
// output through a pipe, where nothing would show until the buffer filled.
template <class... A>
void say(fmt::format_string<A...> f, A&&... args) {
    fmt::print(f, std::forward<A>(args)...);
    std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Stage rules and the per-clip work record

// One stage run of one clip, as the manifest lists it.
struct StageTiming {
    std::string stage;
    double seconds = 0.0;
    bool cached = false;
};

// The work record of one clip: filled by the batch passes, then handed whole
// to run_clip.
struct ClipJob {
    fs::path clip;
    std::string slug;
    fs::path work_dir;
    probe::MediaInfo media;
    audio::AudioResult audio;
    std::optional<vision::Vision> vision;
    fs::path transcript_json;
    // "transcript.json" as read once by the batch passes; none until it reads.
    std::optional<transcript::Transcript> transcript;
    bool needs_transcript = false;
    Clock::time_point started;
    std::vector<StageTiming> timings;
    std::optional<signals::Signals> signals;
    std::vector<screen::ScreenEvent> screen_events;
    // Set when this run wrote a new transcript: whatever was derived from the
    // old one (corrections) must not stand in for it.
    bool fresh_transcript = false;
    // The user's edited captions belong to an older transcript but could not
    // be moved aside; this run must not use them.
    bool ignore_edited = false;
};

// The re-run rule: force, then a missing output, then `from` at or before
// `stage`. Every stage's reuse test starts with it.
bool stage_needs_run(const fs::path& output, Stage stage, bool force, std::optional<Stage> from);
// A file-system query on the path fails (missing or unreadable).
bool is_missing(const fs::path& path);
// The one line naming a damaged record that is made again: the reader's
// words, then what is done again ("    parsing .../render.json as JSON: ...;
// rendering again"). `lead` indents it as the lines around it.
void say_made_again(const std::string& damage, std::string_view doing, std::string_view lead = "    ");
// The reader's error for a record that is there but does not read; none for
// a missing record or one that reads.
template <class Read>
std::optional<AppError> record_damage(const fs::path& path, Read read) {
    if (is_missing(path)) return std::nullopt;
    auto stored = read(path);
    if (stored) return std::nullopt;
    return std::move(stored.error());
}
// Moves `file` to the first of name(1), name(2), ... where nothing lies: where
// a file the user made is kept aside, never over another one. None, and the
// file left where it is, when every name is taken. Fails with the operating
// system's error alone (`file` gone among them).
Result<std::optional<fs::path>> move_to_free_name(const fs::path& file, const std::function<fs::path(int)>& name);
// The highest number move_to_free_name tries.
inline constexpr int kLastFreeNumber = 9999;

// The clip's media facts and whether they were the stored ones.
struct ProbeStep {
    probe::MediaInfo media;
    bool cached = false;
};

// The check every command makes before it reads a clip's stored records:
// "probe.json" of the clip's results folder `wd` is reused while the clip is
// the recording it was made from. A clip that is another recording (size or
// modification time changed, and not the same facts), or whose "probe.json"
// does not read (nothing then tells), is a new clip: one line says so,
// everything stored for the old recording goes (only the names this program
// writes there) and the clip is probed again. A missing record is made.
Result<ProbeStep> probe_stage(const fs::path& root, const fs::path& clip, const fs::path& wd, bool force,
                              std::optional<Stage> from);
// probe_stage into the clip's results folder `wd`, made first where
// missing: a clip that cannot be probed (a file that is no video) leaves no
// folder of its own behind.
Result<ProbeStep> probe_into(const fs::path& root, const fs::path& clip, const fs::path& wd, bool force,
                             std::optional<Stage> from);

StageTiming new_stage_timing(Stage stage, double seconds, bool cached);
// Seconds from a monotonic time point to now.
double seconds_since(Clock::time_point start);

// One speech job per clip that needs a transcript, in batch order. The WAV is
// always the one in the clip's own work folder: a path stored by an earlier
// run may point at a folder that has since moved.
std::vector<asr::AsrJob> asr_jobs(const std::vector<ClipJob>& jobs);
std::vector<asr::AsrJob> collect_asr_jobs(const std::vector<ClipJob>& jobs);
// The speech WAV of a clip's work folder.
fs::path speech_wav(const fs::path& work_dir);

// A "hook.json" that exists but does not read as a list of hook plans.
bool hook_file_is_broken(const fs::path& path);

// What "transcript_corrected.json" offers the finishing driver.
struct StoredCorrection {
    // The corrected words when they may be kept; none when the correction
    // is made again.
    std::optional<transcript::Transcript> words;
    // Why a stored file was dropped when it does not read; empty otherwise.
    std::string damage;
};
// The correction of the clip's transcript is made again: always after a fresh
// transcript (a correction of the old one must not outrank it), else by the
// re-run rule on "transcript_corrected.json", or when that file does not read.
StoredCorrection stored_correction(const ClipJob& job, bool force, std::optional<Stage> from);
// The same question as the batch driver asks it, to decide whether the text
// model is needed.
bool correction_due(const ClipJob& job, bool force, std::optional<Stage> from);

// What "hook.json" offers the hook choice.
struct StoredHooks {
    // The plans when the choice may keep them, clamped into the clip; none
    // when the hooks are chosen again.
    std::optional<std::vector<hook::HookPlan>> plans;
    // Why a stored list was dropped when it, or the record of the settings
    // it was chosen for ("hook.for.json"), is damaged or missing; empty when
    // it was kept, or dropped as the user asked (another count or trim
    // setting, --force, --from).
    std::string damage;
};
// The plans are chosen again when the re-run rule asks for it, the file does
// not read, it was chosen for other settings or the record of those is
// missing or damaged, or it holds what the hook stage could not have made for
// a clip of `duration` seconds. The file is read once for all answers.
StoredHooks stored_hooks(const fs::path& path, bool force, std::optional<Stage> from, double duration,
                         const hook::MadeFor& wanted);

// Width of the first face of every sample that has one; the upper median.
double median_face_width(const std::vector<vision::Sample>& samples);

// The batch's vision-model pass: reads the stored "screen.json" of the clips
// that may keep it (a damaged one is looked at again), starts the vision
// server when some clip needs the pass, runs it for each such clip that has
// signals, writes "screen.json" and stops the server before returning. Fails
// only when "screen.json" cannot be written.
Status vision_model_pass(const fs::path& root, const Config& cfg, std::vector<ClipJob>& jobs, bool force,
                         std::optional<Stage> from);

// Frames the vision model looks at: ceil(duration / seconds per frame)
// clamped to the configured minimum and maximum (taken in order, whichever
// way round they were given). NaN or a negative quotient counts as 0.
std::size_t vision_frame_count(double duration, const config::LlmCfg& llm);

// "1:05.25" for 65.25 s.
std::string format_duration(double seconds);

// ---------------------------------------------------------------------------
// Look fingerprint

// The hashed text: [2,layout,style,captions,render,edit] compactly.
std::string look_text(const Config& cfg);
// SipHash-1-3 with both keys 0 over the bytes followed by one 0xFF byte.
std::uint64_t look_hash(std::string_view text);
// 16 lower-case hex digits of look_hash(look_text(cfg)).
std::string look_fingerprint(const Config& cfg);
// Compares with the clip's "look.txt" (a clip finished before without one
// counts as changed) and prints the re-render line when it changed.
bool look_changed(const fs::path& work_dir, const std::string& fingerprint);

// ---------------------------------------------------------------------------
// Bodies and cuts

// One story body: the kept ranges and the plans whose cuts use it.
struct BodyGroup {
    std::vector<hook::Range> ranges;
    std::vector<std::size_t> members;
};

// Plans that keep the same ranges share a body in "context" mode; otherwise
// one body: the main plan's trim, or the whole clip without plans.
std::vector<BodyGroup> body_groups(const std::vector<hook::HookPlan>& plans, const std::string& body_mode,
                                   double duration);
// "_g{k+1}" in context mode with plans, else "".
std::string body_tag(const std::string& body_mode, bool has_plans, std::size_t k);
// "{slug}_9x16.mp4" for one plan, "{slug}_v{i+1}_9x16.mp4" for several.
std::string cut_name(const std::string& slug, std::size_t i, std::size_t n);
// The length in bytes of the longest file name a run with up to `variants`
// cuts makes for the clip whose results folder is `slug`: the folder, the
// cuts, their temporary files and pieces, their notes and the names a
// changed cut is kept under.
std::size_t longest_clip_name(const std::string& slug, std::size_t variants);
// Refuses a clip whose results folder `slug` gives, with the cuts `run
// --variants` asks for, a file name longer than a file system holds, in one
// line; `slugs_option` adds the advice of `run --slugs`.
Status names_fit(const fs::path& clip, const std::string& slug, std::size_t variants, bool slugs_option);
// Fails, naming it, when a folder lies at a name in `out_dir` that a cut of
// the clip may take with `variants`.
Status no_folder_at_cut_names(const fs::path& out_dir, const std::string& slug, std::size_t variants);
// "[(12.5, 20.0), (31.25, 40.0)]".
std::string ranges_text(const std::vector<hook::Range>& ranges);
// "{fingerprint}|{ranges}|{hook_start:.3}|{hook_end:.3}".
std::string cut_key(const std::string& fingerprint, const std::vector<hook::Range>& ranges,
                    const hook::HookPlan& plan);
// Running sums of the range lengths, over all ranges but the last.
std::vector<double> cumulative_offsets(const std::vector<hook::Range>& ranges);
// "{:.1}-{:.1}s" per segment.
std::vector<std::string> format_spans(const std::vector<hook::Range>& segments);
bool same_ranges(const std::vector<hook::Range>& a, const std::vector<hook::Range>& b);

// What the bodies and cuts hand back to the finishing driver.
struct CutsOutcome {
    std::vector<std::optional<std::string>> outputs;  // per plan; none when the cut is missing
    subtitle::SubtitleResult subtitle;
    render::RenderResult render;
    std::size_t failed_cuts = 0;  // cuts that could not be put in place
};

// Everything the cut-making step reads of the clip.
struct CutsInput {
    const fs::path& root;
    const Config& cfg;
    const tier::HardwareProfile& hw;
    const ClipJob& job;
    bool force;
    std::optional<Stage> from;
    const transcript::Transcript& transcript;
    const std::optional<reframe::ReframePlan>& plan;
    const std::vector<hook::HookPlan>& hooks;
    bool look_changed;
    const std::string& fingerprint;
    // What the working transcript owes to the user's edited captions: the
    // fingerprint of "transcript_edited.json" when it is in use, else empty.
    // Stored beside each body's captions, so an edit made after the captions
    // makes them again.
    const std::string& edited_from;
};

// Fingerprint of an edited transcript: the look hash of its compact JSON, so
// a file saved again with the same words counts as unchanged.
std::string edited_fingerprint(const transcript::Transcript& edited);

// Captions, body renders and one cut per plan; appends the "subtitle" and
// "render" timings to `timings`.
Result<CutsOutcome> make_cuts(const CutsInput& in, std::vector<StageTiming>& timings);

// ---------------------------------------------------------------------------
// Manifest

struct TranscriptSummary {
    std::string language;
    double language_probability = 0.0;
    std::uint64_t words = 0;
    double mean_confidence = 0.0;
    std::string text;
};

struct Manifest {
    std::string clip;
    std::string slug;
    std::string created;
    std::string tier;
    probe::MediaInfo media;
    audio::AudioResult audio;
    TranscriptSummary transcript_summary;
    subtitle::SubtitleResult subtitle;
    render::RenderResult render;
    std::optional<hook::HookPlan> hook;
    std::vector<hook::HookPlan> hooks;
    std::string output;
    std::vector<std::string> outputs;
    std::vector<StageTiming> timings;
    double total_seconds = 0.0;
};

util::Json serialize_stage_timing(const StageTiming& t);
util::Json serialize_transcript_summary(const TranscriptSummary& s);
util::Json serialize_manifest(const Manifest& m);
// What a later run reads of a stored "manifest.json": the clip it names
// (given back) and that recording's facts.
Result<std::string> read_manifest_head(const fs::path& path);

// Word count and mean word probability of a transcript (0.0 without words).
std::pair<std::uint64_t, double> word_stats(const transcript::Transcript& t);

// RFC 3339 local time with its offset: "2025-03-01T18:04:05.250+05:30".
// The fraction is left out on a whole second; a zero offset is "+00:00".
std::string rfc3339(const std::tm& local, long nanos, long offset_seconds);
std::string rfc3339_local_now();

// ---------------------------------------------------------------------------
// Drivers

// Finishes one clip after the batch passes and returns its manifest.
Result<Manifest> run_clip(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                          const llm::LlamaServer* server, ClipJob job, bool force, std::optional<Stage> from,
                          std::size_t variants);

// The whole `run` command: loads the configuration, selects the clips (names,
// paths or `all`), runs every stage and prints its own log. Fails with
// "{} clip(s) failed" when any clip failed.
Status run_clips(const fs::path& root, const std::vector<std::string>& clips, bool all, bool force,
                 std::optional<Stage> from, std::size_t variants, const std::vector<std::string>& slugs);

}  // namespace pipeline
