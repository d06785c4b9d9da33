// The one-pass hooked render: a whole cut (hook, freeze, a fade through
// white or black, then the body) in a single ffmpeg run straight from the
// source, with the layout graph used once for the hook and once for the body.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "hook.h"
#include "reframe.h"
#include "render.h"
#include "render_grid.h"
#include "tier.h"
#include "util.h"

namespace render {

// The hook of one cut as the one-pass render needs it.
struct HookJoin {
    std::string transition;  // already passed through edit::transition_name
    double hook_start = 0.0;    // in the source clip
    double hook_seconds = 0.0;  // L
    double hook_offset = 0.0;   // where the hook starts on the body's timeline
    double hold_secs = 0.0;     // H
    double fade_secs = 0.0;     // F
    double audio_fade_secs = 0.0;  // D
    // Milliseconds the hook's read is sought later, where ffmpeg's seek to
    // its start would skip ahead (see sought_ahead).
    std::int64_t seek_ahead_ms = 0;
    // Where that read is decoded on one thread and its clock moved back (see SpanSeek).
    std::int64_t clock_ms = 0;
    bool one_thread = false;
};

// How the one call reads the hook: picture and sound for its length from its
// start.
InputRead hook_input(const HookJoin& hook, const fs::path& source);

// The HookJoin of a plan with the configured transition, hold and fades.
HookJoin make_hook_join(const Config& cfg, const hook::HookPlan& plan);

// The two ways the one-pass render can fail. After a render failure the cut
// can still be made in two passes; after a replace failure the cut was made
// but a program holds the old file, and a second render would not help.
enum class HookFailure { Render, Replace };
struct HookRenderError {
    HookFailure kind = HookFailure::Render;
    AppError error;
};
using HookRenderResult = tl::expected<RenderResult, HookRenderError>;

// "[h_in{first}]" ... "[h_in{end-1}]".
std::vector<std::string> split_labels(std::size_t first, std::size_t end);

// The layout graph with every pad label x written [{prefix}x]; each read of
// the source picture [0:v] becomes the next of `sources` (index 0 again once
// they are used up), or stays [0:v] when `sources` is empty. Quoted filter
// arguments and backslash escapes are copied untouched, read as ffmpeg reads
// them (inside quotes a backslash escapes nothing).
std::string relabel_graph(std::string_view graph, std::string_view prefix, const std::vector<std::string>& sources);

// Where the frames a one-pass cut keeps lie on its inputs' clocks, in
// seconds, where the source's frames were placed; unknown, the frames are
// taken to lie on a grid from 0.
struct CutClocks {
    std::optional<double> hook_first;  // the hook's first frame, on its input's clock
    std::optional<double> body_first;  // the body's first frame after half the fade, on its picture's input's
    // How much later the clock of the body's sound input starts on the file
    // than its picture input's (an MPEG-TS read from its start).
    double sound_lead = 0.0;
    // Where the body's sound input's clock stands on the file's, less the
    // read's start (SoundRead::clock); nothing: the container's start.
    std::optional<double> sound_clock;
    // Where the body's picture ends on its input's clock: after its last
    // frame, or its span's length; nothing: unknown (a whole recording).
    std::optional<double> body_end;
    // The rate ("60/1") the body's frames are put on first, where they lie
    // on a grid with frames missing (a recording with frames only on
    // change): each tick then shows the frame on screen there, and the
    // fade's split has no gap to close. Nothing where none is missing.
    std::optional<std::string> body_grid;
    // The grid a cut at the recording's own rate puts its frames on, where
    // they lie evenly on one off the rate their header states (own_grid_rate):
    // the hook's frames and the body's are each put on it before the join,
    // counted from the grid where their first frame lies far off it (leads
    // in frames, as SourceReading::lead), so the join meets whole ticks and
    // no frame's jitter against the first moves it off its own slot.
    std::optional<std::pair<std::int64_t, std::int64_t>> own_grid;
    double hook_lead = 0.0;
    double body_lead = 0.0;
};

// The whole graph of a one-pass cut around a layout graph (a plain chain is
// wrapped as "[0:v]{chain}[v]" first), or a render failure for a transition
// that is not a fade through a colour. `frame_rate` is the hook source's rate
// as ffmpeg writes it ("30/1"); empty leaves the hook's end as the layout
// reports it.
struct HookedGraph {
    std::string video;  // ends in the pad [v]
    std::string audio;  // ends in the pad [a]
    // What the body's frames after the fade pass through in the one call
    // besides the layout (a filter and a comma, or nothing): a fade through
    // white over the whole body stream converts every frame to RGB and back,
    // and a later segment must take the same path.
    std::string body_path;
    // Whether the body's fade is split from the rest of it (confined_fade):
    // the rest then follows the faded frames by their mean frame length.
    bool body_split = false;
    // How far the body's sound is delayed in the cut, seconds: so that it
    // lies under the body's first frame after the fade as the recording has it.
    double body_delay = 0.0;
    // The hook's sound is cut from where its first frame lies (seconds of
    // its input): both start the cut together.
    double hook_sound_from = 0.0;
    // How long the cut's picture lasts, where its body's end is known: the
    // mixed sound is held with silence to there.
    std::optional<double> picture_seconds;
    CutClocks clocks;
    std::string text() const { return video + ";" + audio; }
};
Result<HookedGraph> hooked_graph_parts(const FilterGraph& layout, const HookJoin& hook, std::string_view frame_rate,
                                       const CutClocks& clocks = {});
// The clocks of a one-pass cut from its inputs as placed (hooked_reads);
// `body` is how the body's source is read, `hook` how the hook's is, where
// the cut is on the frames' own grid `own_grid`.
struct PlacedInputs;
CutClocks cut_clocks(const PlacedInputs& placed, const HookJoin& hook, const SourceReading& body,
                     const MediaInput& body_input,
                     std::optional<std::pair<std::int64_t, std::int64_t>> own_grid = std::nullopt,
                     double hook_lead = 0.0);
Result<std::string> hooked_graph(const FilterGraph& layout, const HookJoin& hook, std::string_view frame_rate = {});

std::vector<std::string> join_render_args(const MediaInput& body, const HookJoin& hook, const fs::path& hook_source,
                                          const std::string& graph, const Config& cfg, std::string_view encoder,
                                          const fs::path& temp);

// How long render_with_hook waits between its attempts to put the cut in place.
inline constexpr std::chrono::milliseconds kReplaceWait{2000};

// Puts the finished temporary file in the target's place (by `place`), trying
// `attempts` times `wait` apart (a player may hold the old file for a
// moment). The old target stays in place until the move succeeds. A
// placement that fails for good (no wait can mend it) removes the temporary
// file: it is not tried again.
Status move_into_place(const fs::path& temp, const fs::path& target, int attempts, std::chrono::milliseconds wait,
                       const Placement& place = replace_output);

// Renders the cut of `hook` in front of the body input into `output`. The
// caller has written the captions for the body's timeline and created the
// work and output folders. "ffmpeg_cmd.txt" in the work folder holds the last
// command tried; an encoder other than libx264 gets one libx264 retry.
// `hook_source_seconds` is the hook source's known length (0: unknown); a
// hook running past it is a render failure. The finished cut is moved over
// `output` (by `place`) in up to four attempts `replace_wait` apart; when
// none succeeds it is removed, and a placement that refused for good gives
// the failure in its own words.
HookRenderResult render_with_hook(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                                  const MediaInput& body_span, const fs::path& hook_source, double hook_source_seconds,
                                  const fs::path& ass_path, const fs::path& work_dir, const fs::path& output,
                                  const std::optional<reframe::ReframePlan>& plan, const HookJoin& join,
                                  std::chrono::milliseconds replace_wait = kReplaceWait,
                                  const Placement& place = replace_output);

}  // namespace render
