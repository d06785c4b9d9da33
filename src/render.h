// The render stage: the ffmpeg filter graph of each layout (crop, fills,
// panels, burned-in captions), the encoder choice with its libx264 retry,
// and the single ffmpeg run that writes a finished vertical video.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "reframe.h"
#include "tier.h"
#include "util.h"

namespace render {

struct FilterGraph {
    std::string text;
    // true: a labelled graph for -filter_complex ending in the pad [v];
    // false: a plain chain for -vf (only the centre crop).
    bool complex = false;
};

// (start, end) seconds of the input to render.
using Span = std::pair<double, double>;

// One ffmpeg input with the stretch of it to read.
struct MediaInput {
    fs::path path;
    std::optional<Span> span;
    // Milliseconds the span's read is sought later (or, negative, earlier)
    // where ffmpeg's seek to its start would not land there (see sought_ahead).
    std::int64_t seek_ahead_ms = 0;
    // Where that read is decoded on one thread and its clock moved back (see SpanSeek).
    std::int64_t clock_ms = 0;
    bool one_thread = false;
};

struct RenderResult {
    std::string output;
    std::string encoder;
    bool fell_back = false;
    std::string layout;  // short layout name; "center_fallback" without a plan
    std::string filter;

    bool operator==(const RenderResult&) const = default;
};

// The layout's filter. `time_offset` is the source time at which the filter's
// clock starts (the seek of a span rendered with -ss before -i); panning crops
// are shifted onto that clock. Never fails.
FilterGraph build_filter(const fs::path& root, const Config& cfg, const fs::path& ass_path,
                         const std::optional<reframe::ReframePlan>& plan, double time_offset = 0.0);

// One labelled branch ending in ";" whose output pad is [label]: the crop
// scaled to Wt x Ht, or fitted inside it over a blurred copy of itself.
std::string fit_crop(const reframe::CropSpec& crop, std::uint32_t wt, std::uint32_t ht, std::string_view label,
                     std::uint32_t radius, double time_offset = 0.0);

// The blurred, darkened fill of Wt x Ht (a chain without pads).
std::string blurred_fill(std::uint32_t wt, std::uint32_t ht, std::uint32_t radius);

// The fill blur radius from layout.cam_fill_blur.
std::uint32_t blur_radius(std::uint32_t cam_fill_blur);

// "face_fill" ... or "center_fallback" without a plan.
std::string layout_name(const std::optional<reframe::ReframePlan>& plan);

// "auto": h264_nvenc with a GPU whose ffmpeg offers it, else libx264. Any
// other setting is used unchanged.
std::string choose_encoder(std::string_view setting, const tier::HardwareProfile& hw);

// Rate, video encoder with its quality settings, AAC audio, faststart.
std::vector<std::string> encoder_args(const Config& cfg, std::string_view encoder);
// The two halves of encoder_args: rate, video encoder, quality and pixel
// format; then the AAC audio settings.
std::vector<std::string> video_encoder_args(const Config& cfg, std::string_view encoder);
std::vector<std::string> audio_encoder_args(const Config& cfg);

// The end of a sound chain that lasts at least `seconds` from its start:
// where the recording's sound stops before its picture does (a stretch
// without sound packets at the end of the read), silence to the picture's
// end. A sound that runs longer keeps its length.
std::string silence_until(double seconds);

// The first sound of input 0 as a cut without a hook maps it: put on its own
// clock from the cut's start, silence written where the recording has no
// packets, so every sound after such a stretch stays under its picture, and
// up to the end of a picture of `picture_seconds` where they are known.
std::vector<std::string> plain_sound_args(std::optional<double> picture_seconds);
// How long the picture of a cut of `input` lasts: its span's, as ffmpeg is
// given it; nothing for a whole recording.
std::optional<double> span_seconds(const MediaInput& input);

// How a render puts its pictures on its output rate, for the sources it
// reads: the filters that end its graph. At a fixed rate (render.fps) each
// tick shows the recording's frame on screen at the tick's time (the last
// frame at or before it; the first tick, the first frame read). A steady
// recording's frames are first put on its own frame grid, counted from the
// first frame read, so the kept frames step evenly whatever clock the
// container keeps; other frames (a rate that varies, sources at two rates)
// keep their own times, one a millisecond after a tick counting as on it.
// ffmpeg's output rate ("-r", which the arguments keep: frames already on
// its ticks pass it one for one) would keep one of each group of frames and
// show it about one and a half source frames late. Without a fixed rate a
// recording whose rate varies is put on its stated rate the same way;
// nothing for a steady one (its frames pass one for one), nor for one
// already at the fixed rate.
struct SourceReading;
std::string output_rate_filter(const Config& cfg, std::initializer_list<const SourceReading*> sources);
// The same at `fps` frames a second (0: the rate the sources' frames come at).
std::string rate_filter_at(std::int64_t fps, std::span<const SourceReading* const> sources);
// The ticks a source frame is cut into where a rate filter puts frames on
// their own grid (see on_source_grid in the render).
inline constexpr std::int64_t kGridSteps = 1000;
// The fine ticks a grid's rate filter adds before rounding for a stretch
// whose first frame lies `lead` frames off the grid (SourceReading::lead).
inline std::int64_t grid_back(double lead) { return std::llround(lead * static_cast<double>(kGridSteps)); }
// A millisecond in those ticks of a grid at `rate` (whole ticks).
struct Rational;
std::int64_t grid_hair(Rational rate);
// The grid ("num", "den") a cut at `fps` puts its sources' frames on one
// for one, where they lie evenly on one off the rate their headers state (a
// clock, or a first piece's rate): the rate filter at its own rate counts
// them on it from the first frame read. Nothing elsewhere.
std::optional<std::pair<std::int64_t, std::int64_t>> own_grid_rate(std::int64_t fps,
                                                                    std::span<const SourceReading* const> sources);
// The rate filter a cut at its frames' own rate ends in on that grid, for
// frames whose first lies `lead` frames off it (SourceReading::lead): each
// on its own tick, the first on the tick at or just before it.
std::string own_grid_filter(std::pair<std::int64_t, std::int64_t> rate, double lead = 0.0);
// The filters (and a comma) that put frames on that grid counted from the
// first frame they meet, each on its own tick from there: a later segment's
// frames, which the one call's rate filter puts one on each tick.
std::string on_grid_from_first(std::pair<std::int64_t, std::int64_t> rate, double lead = 0.0);
// The same for frames whose first may lie anywhere on their clock (a
// hooked cut's hook and body before they are joined): the rate filter puts
// it on the tick of the rate nearest its time, the others whole ticks after.
std::string on_grid_from_nearest(std::pair<std::int64_t, std::int64_t> rate, double lead = 0.0);
// A graph (complex: ending in the pad [v]; else a chain) with `rate_filter`
// as its last step; unchanged when that is empty (or a complex graph has
// another end, which "-r" alone then serves).
std::string at_output_rate(std::string graph, bool complex, std::string_view rate_filter);

// The whole ffmpeg argument list (without the program).
std::vector<std::string> render_args(const Config& cfg, const MediaInput& input, const std::string& filter,
                                     bool complex, std::string_view encoder, const fs::path& output);

// Seconds as ffmpeg gets them: three decimals.
std::string seconds_arg(double s);
// The seconds ffmpeg reads back from seconds_arg(s).
double seconds_as_given(double s);

// -ss/-to (and -itsoffset, see sought_ahead) before -i when the input has a
// span, then -i and the path.
void push_input_args(const MediaInput& input, std::vector<std::string>& args);

// The input with `seek_ahead_ms` set where ffmpeg's seek to its span's start
// would skip ahead or start the picture at a later keyframe (the file is
// probed when there is a span, unless the caller already read it).
MediaInput with_working_seek(MediaInput input);
MediaInput with_working_seek(MediaInput input, const SourceReading& reading);

// Where the filter clock of a seeked input starts: the span's start exactly as
// ffmpeg is given it (0 without a span). Crops written on the source clock are
// shifted by this.
double seek_offset(const std::optional<Span>& span);

// The record of a render about to run with `encoder` (no fallback yet).
RenderResult planned_result(const fs::path& output, std::string encoder,
                            const std::optional<reframe::ReframePlan>& plan, std::string filter);

// Prints that `encoder` failed and libx264 follows, with the last four lines
// of the failure (ffmpeg's error output, which quotes file names) made
// printable so none can pose as a progress line.
void report_encoder_fallback(std::string_view encoder, const AppError& failure);

// Moves a finished temporary file over the target in one rename, so an
// existing target is never gone before its replacement is in place. Fails
// with the operating system's error alone; callers add their own context.
Status replace_output(const fs::path& temp, const fs::path& target);
// How a finished file takes its target's name: replace_output, or a caller's
// own step where what lies at the name may not be the caller's to replace.
using Placement = std::function<Status(const fs::path& temp, const fs::path& target)>;

// Renders input (or its span) through the plan's layout with the captions
// burned in. The output appears only when complete and checked (written as
// this process's .part sibling, then renamed over the target). "ffmpeg_cmd.txt" in the work folder
// holds the last command line tried. A failed run with an encoder other than
// libx264 is retried once with libx264.
Result<RenderResult> render_clip(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                                 const fs::path& input, const fs::path& ass_path, const fs::path& work_dir,
                                 const fs::path& output, const std::optional<reframe::ReframePlan>& plan,
                                 const std::optional<Span>& span, const Placement& place = replace_output);

// One still of the styles command: the frame at `at` seconds of the clip
// through the plan's layout, written as a JPEG. The captions file must be on
// the still's time line (its words shifted by `at`). The clip is read as
// `read` (read_from at `at`): the stills of one moment place their read once.
struct MomentRead;
Status render_style_stills(const fs::path& root, const Config& cfg, const fs::path& clip, const fs::path& ass_path,
                           const reframe::ReframePlan& plan, double at, const MomentRead& read, const fs::path& jpeg);

// One frame of the still preview: decoding starts at `start` and the frame
// written is the one `inner` seconds later, so captions timed from `start`
// show their state at `inner`. The plan's crops are on the clock that starts
// at `start`.
Status render_still(const fs::path& root, const Config& cfg, const fs::path& clip, double start, double inner,
                    const fs::path& ass_path, const fs::path& output, const reframe::ReframePlan& plan);

// Seconds as the shortest decimal text that reads back as the same value,
// never in exponent form and without a trailing ".0" (30 -> "30").
std::string shortest_seconds(double s);

// Puts a video ffmpeg has just written in place: checked first (an ffmpeg
// that lost its trailer on a full disk still exits with 0), then renamed over
// the target (by `place`). On any failure the temporary file is removed and
// the target stays as it was.
Status finish_output(const fs::path& temp, const fs::path& target, const Placement& place = replace_output);
// The same for a video checked already: only the placing, the temporary file
// removed if it fails.
Status place_checked(const fs::path& temp, const fs::path& target, const Placement& place = replace_output);

// Writes an ffmpeg command's text to `cmd_file`; the bare system error on failure.
Status write_command(const std::string& program, const std::vector<std::string>& args, const fs::path& cmd_file);
// One ffmpeg run writing `temp`, checked as a finished media file; on any
// failure `temp` is removed.
Status run_and_check(const std::string& program, const std::vector<std::string>& args, const fs::path& temp);
// One ffmpeg run writing `temp`, then finish_output onto `output`: either
// failing fails the whole and leaves no temporary file behind.
Status run_to_output(const std::string& program, const std::vector<std::string>& args, const fs::path& temp,
                     const fs::path& output, const Placement& place = replace_output);

util::Json serialize_render_result(const RenderResult& r);
// Strict reader for util::read_json; throws util::JsonError.
RenderResult deserialize_render_result(const util::Json& v);

}  // namespace render
