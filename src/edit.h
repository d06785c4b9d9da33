// Putting a cut together after the render: the two-pass join of a hook in
// front of the rendered body (transition names, the join's timing and its
// record "edit_{}.json"), and the story stitch that plays kept ranges of a
// clip one after another, with the transcript and the framing moved onto
// that joined timeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "hook.h"
#include "probe.h"
#include "reframe.h"
#include "render.h"
#include "render_grid.h"
#include "tier.h"
#include "transcript.h"
#include "util.h"

namespace edit {

// ---------------------------------------------------------------------------
// Transitions

// One of ffmpeg's xfade transition names we accept; anything else (after
// trimming and ASCII lower-casing) is "fadewhite".
std::string transition_name(std::string_view text);
// Whether the cut can be made in one run straight from the source: only the
// fades through a colour can, since they need no overlap of two pictures.
bool one_pass_transition(std::string_view name);

// ---------------------------------------------------------------------------
// Two-pass join

struct EditResult {
    std::string output;
    double hook_seconds = 0.0;  // the hook's length without the freeze
    double body_seconds = 0.0;
    double total_seconds = 0.0;  // expected length of the cut
    std::string encoder;
    std::string key;  // left empty here; the pipeline fills it before storing

    bool operator==(const EditResult&) const = default;
};

util::Json serialize_edit_result(const EditResult& r);
// Strict reader for util::read_json; throws util::JsonError. Accepts the
// object form (`key` optional) and the array of values in field order (five
// or six values).
EditResult deserialize_edit_result(const util::Json& v);

// The numbers of one join, all in seconds except the delay.
struct JoinTiming {
    double hold = 0.0;        // H: freeze of the hook's last frame
    double fade = 0.0;        // F: transition length
    double audio_fade = 0.0;  // D
    double hook_seconds = 0.0;  // L, possibly shortened to end with the body
    double position = 0.0;      // P: where the hook starts in the body video
    double body_seconds = 0.0;
    double hook_clip = 0.0;      // W = L + H
    double overlap_start = 0.0;  // O = W - F
    double xfade_offset = 0.0;   // max(O, 0.05)
    double sound_fade_start = 0.0;
    std::int64_t body_delay_ms = 0;  // M
    // Where the body's sound starts in the cut, seconds: M, until the body's
    // frame rate places it under the body's first joined frame.
    double body_delay = 0.0;
    // How long the hook clip's last picture is held: H, and one frame more
    // once the rate is known (see start_hook_on_frame).
    double picture_hold = 0.0;
    double total_seconds = 0.0;
    bool shortened = false;  // the hook ran past the end of the body
};

// Hold, fade and sound fade from the configuration, clamped into range.
double hold_seconds(const Config& cfg);
double fade_seconds(const Config& cfg);
double audio_fade_seconds(const Config& cfg);
// Where the plan's hook starts on its body's timeline: inside a kept range
// its place there, otherwise max(hook_start - trim_start, 0). The body video
// starts on its first frame, `body_lead` seconds after its first range's
// start (negative: before it): a hook in that range lies as much earlier in it.
double hook_position(const hook::HookPlan& plan, double body_lead = 0.0);
// Milliseconds of a non-negative delay, rounded half away from zero.
std::int64_t delay_ms(double seconds);
// A delay as adelay takes it: milliseconds with three decimals, finer than a
// sample at any common rate.
std::string delay_text(double seconds);

// The join's numbers for a plan. A hook that runs past the end of the body is
// shortened to end with it, so the cut never claims picture it does not have;
// a hook that starts at or after the body's end (or has no length) fails.
Result<JoinTiming> join_timing(const Config& cfg, const hook::HookPlan& plan, double body_lead = 0.0);
// Moves the body's sound onto the frame where xfade shows the body's first
// frame, for a hook clip and body of `fps` frames per second (0: unknown,
// the delay stays M).
void place_body_sound(JoinTiming& t, double fps);
// Moves the hook's start P onto the body's frame at `tick` seconds (where
// the hook opens: render::hook_opening), or, not knowing it, onto the
// body's first frame at or after P, for a body of `fps` frames per second
// from 0 (0: unknown, P stays): the hook clip's picture starts on that
// frame, and its sound must start with it.
void start_hook_on_frame(JoinTiming& t, double fps, std::optional<double> tick = std::nullopt);

// ffmpeg arguments of pass 1 (the hook clip cut from the body video) and of
// pass 2 (hook and body joined into `temp`), and the pass-2 graph.
std::vector<std::string> hook_clip_args(const Config& cfg, const JoinTiming& t, const std::string& encoder,
                                        const fs::path& body, const fs::path& hook_clip);
std::string join_filter(const JoinTiming& t, std::string_view transition);
std::vector<std::string> join_args(const Config& cfg, const std::string& encoder, const std::string& graph,
                                   const fs::path& hook_clip, const fs::path& body, const fs::path& temp);

// "h264_nvenc" when a GPU was found and ffmpeg offers it, else "libx264".
// The join and the stitch never retry, so they take the hardware encoder only
// when it is really there.
std::string hardware_encoder(const tier::HardwareProfile& hw);

// Cuts the hook out of the rendered body ("hook.mp4" in the work folder,
// frozen for the hold), joins it in front of the body with the configured
// transition into the output (written as its .part sibling, then put in the
// target's place by `place`) and saves the join's command as "ffmpeg_edit_cmd.txt".
// The caller has created the work and output folders. Given the source and
// span the body was rendered from (`body_read`), the hook is placed from the
// body's first frame there.
Result<EditResult> join_hook_body(const Config& cfg, const tier::HardwareProfile& hw, const fs::path& body,
                                  const hook::HookPlan& plan, const fs::path& work_dir, const fs::path& output,
                                  const render::Placement& place = render::replace_output,
                                  const std::optional<render::MediaInput>& body_read = std::nullopt);

// ---------------------------------------------------------------------------
// Story stitching

// The graph that joins the seeked inputs 0..n-1 end to end, with a 0.03 s
// fade on the sound at every seam. Each range's picture is put on the rate
// its frames come at by its `rate_filters` entry (render::rate_filter_at
// over the ranges, or on their own grid counted from each range's first
// frame; none or empty where ffmpeg's own timing of them holds) before the join:
// ffmpeg would write the body at the rate the header states (a clock, or a
// first piece's rate), repeating and dropping frames on its ticks, and the
// join places each range after the last by the mean length of its frames,
// which only frames on a grid make exact.
std::string stitch_graph(const std::vector<hook::Range>& ranges, bool audio,
                         const std::vector<std::string>& rate_filters = {});
// The whole ffmpeg argument list. Every range is its own input, seeked with
// -ss/-t before -i: ffmpeg then reads only what each range needs, one range
// after the other, instead of decoding the whole source once and buffering
// every frame of a later range while an earlier one is still due (gigabytes
// at 1080p60 when the ranges are out of order). Each input decodes with two
// threads, so the inputs waiting for their turn hold few frame buffers. Each
// range is read from its own first frame (render::read_from), however the
// source (`reading`) seeks.
std::vector<std::string> stitch_args(const std::vector<hook::Range>& ranges, bool audio,
                                     const std::string& encoder, const fs::path& source, const fs::path& temp,
                                     const render::SourceReading& reading = {});

// Plays the ranges of the source one after another into the output, an
// intermediate at quality 16 (the body is rendered from it). The output
// appears only when complete.
Status stitch_segments(const tier::HardwareProfile& hw, const probe::MediaInfo& media, const fs::path& source,
                       const std::vector<hook::Range>& ranges, const fs::path& output);

// The words of one segment inside the range (0.05 s of slack at both ends),
// moved to start at `offset` on the joined timeline.
std::vector<transcript::Word> collect_words_in_range(const std::vector<transcript::Word>& words,
                                                     const hook::Range& range, double offset);
// The transcript on the joined timeline of the ranges, in the given order.
transcript::Transcript retime_transcript(const transcript::Transcript& t, const std::vector<hook::Range>& ranges);

// A pan expression in the source's t rewritten for the joined timeline: on
// each range's own stretch of that timeline t reads the source time it came
// from, so a panning crop keeps following its subject across the seams.
std::string stitched_time_expr(std::string_view expr, const std::vector<hook::Range>& ranges);
// The framing plan with every panning crop moved onto the joined timeline;
// still crops are unchanged. Render a stitched body with this plan.
reframe::ReframePlan plan_on_stitched_clock(const reframe::ReframePlan& plan,
                                            const std::vector<hook::Range>& ranges);

}  // namespace edit
