// The segmented render: one cut's picture rendered as a few time segments by
// ffmpeg processes side by side (one libx264 run keeps only part of the
// machine busy), its sound encoded once over the whole cut, the pieces joined
// by stream copy and checked frame for frame before they count. Any failure
// leaves the caller's one-call render to make the cut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "render.h"
#include "render_grid.h"
#include "render_hook.h"
#include "tier.h"
#include "util.h"

namespace render {

// When a cut is long enough to gain from segments. Not a setting: tests
// lower the lengths so a clip of a few seconds splits.
struct SegmentTuning {
    double min_cut_seconds = 20.0;
    double min_segment_seconds = 8.0;
};
SegmentTuning& segment_tuning();

// How many segments a cut of `seconds` is split into on a machine with
// `cpu_threads` logical processors; below 2 it is rendered in one call.
std::size_t segment_count(double seconds, std::size_t cpu_threads);
// The most segments a cut is ever split into.
inline constexpr std::size_t kMaxSegments = 4;

// Every file a segmented render writes beside its temporary output `temp`:
// the picture pieces, the sound piece and the list that joins them.
std::vector<fs::path> segment_piece_paths(const fs::path& temp);

// One ffmpeg process of a segmented render.
struct SegmentJob {
    std::vector<std::string> args;  // without the program
    fs::path output;
    double seconds = 0.0;  // media time it writes, for the progress bar
    std::int64_t frames = 0;  // the frames a picture segment writes
};

// A stretch of a source's sound as the one call reads it: seconds on the
// input's clock (from the container's start), as ffmpeg is given them.
struct SoundRead {
    fs::path source;
    double clock = 0.0;  // where the input's clock starts on the file's (its start time)
    double from = 0.0;
    std::optional<double> to;
};

// Where the one call's sound comes from: the body's stretch alone, or mixed
// after the hook's, which is held `hold` seconds, with the body's delayed by
// `delay`.
struct CutSound {
    SoundRead body;
    std::optional<SoundRead> hook;
    double hold = 0.0;
    double delay = 0.0;
    // Seconds from the cut's start the sound lasts at least, silence
    // standing in to the picture's end (see silence_until).
    double until = 0.0;
};

struct SegmentedRender {
    std::vector<SegmentJob> video;  // in time order
    SegmentJob audio;
    std::int64_t frames = 0;  // the frame count the one-call render gives
    double fps = 0.0;
    std::vector<SegmentStart> starts;  // each later segment's, measured beside the encodes
    CutSound sound;  // the joined cut's sound is held to the length this gives
    fs::path list;   // the concat demuxer's list, beside the segments
};

// What the planner chose: the segments, or the one call. A source the
// segments cannot be placed on says why; a short cut, a hardware encoder or a
// fixed output rate keep the one call without a word.
struct OneCall {
    OneCallReason reason;  // empty: nothing to say
};
using SegmentPlan = tl::expected<SegmentedRender, OneCall>;

// The segments of a plain render of `input` through `graph` into `temp`.
// Where the one call's graph ends in a rate filter that puts the frames on
// their own grid one for one (own_grid_rate): that grid and that filter;
// later segments put their own frames on it with on_grid_from_first.
struct OwnGrid {
    Rational rate;
    std::string filter;
    // The fine ticks `filter` adds before rounding, counting a stretch whose
    // first frame lies far off the grid from the grid (one_per_tick); the
    // later segments' filter counts from their own first frames.
    std::int64_t back = 0;
};
// The grid of a cut over `sources` whose graph ends in `rate_filter`
// (output_rate_filter), where that filter puts the frames on it.
std::optional<OwnGrid> own_grid(const Config& cfg, std::span<const SourceReading* const> sources,
                                const std::string& rate_filter);
// The one call's graph is `graph`, followed by the grid's filter where there is one.
SegmentPlan plan_plain_segments(const Config& cfg, const tier::HardwareProfile& hw, const MediaInput& input,
                                const FilterGraph& graph, std::string_view encoder, const fs::path& temp,
                                const std::optional<OwnGrid>& grid = std::nullopt);

// The inputs of the one call read with their sources' timing, then placed
// on their sources' frames (see place_inputs); each step may fail with why.
struct PlacedInputs {
    tl::expected<std::vector<SourceFrames>, OneCallReason> sources;
    tl::expected<std::vector<InputFrames>, OneCallReason> inputs;
};
PlacedInputs read_and_place(const std::vector<InputRead>& reads);
// The inputs of a one-pass hooked cut: the body's picture, then the hook.
std::vector<InputRead> hooked_reads(const MediaInput& body, const fs::path& hook_source, const HookJoin& hook);
// The options of the one call's three inputs (body, hook, body again) as
// `reads` (hooked_reads) give them.
std::vector<std::string> hooked_input_args(const std::vector<InputRead>& reads);

// The same for a one-pass hooked cut, its inputs (hooked_reads) as placed:
// the hook, its freeze and both fades in the first segment, the rest of the
// body split after it.
SegmentPlan plan_hooked_segments(const Config& cfg, const tier::HardwareProfile& hw, const MediaInput& body,
                                 const fs::path& hook_source, const HookJoin& hook, const FilterGraph& layout,
                                 const HookedGraph& graph, const PlacedInputs& placed, std::string_view encoder,
                                 const fs::path& temp, const std::optional<OwnGrid>& grid = std::nullopt);

// Prints "    rendering in one call: <reason>" when the plan gave a reason.
void report_one_call(const OneCall& why);

// Runs the segments and the sound side by side (the first failure ends the
// others), joins them into `temp` (faststart MP4) and checks it: every piece
// at the configured size and the source's rate, a playable file with exactly
// the expected frame count, its picture within one frame of its length and
// its sound as long as the one call's. Only then are the segment commands
// written to `cmd_file`; an older one is removed first. Every segment file is
// removed afterwards; on failure `temp` is removed too.
Status run_segmented(const Config& cfg, const std::string& program, const SegmentedRender& plan,
                     const fs::path& cmd_file, const fs::path& temp);

// "ffmpeg_cmd_segments.txt" in the work folder: the segment commands of the
// last render, when segments made it, beside the one-call command in
// "ffmpeg_cmd.txt".
fs::path segments_command_file(const fs::path& work_dir);
// Removes it, for a render made in one call.
void forget_segment_commands(const fs::path& work_dir);

// Prints the one line that says the segmented render failed and the cut is
// rendered in one call, with ffmpeg's last error line when it gave one.
void report_segment_fallback(const AppError& failure);

}  // namespace render
