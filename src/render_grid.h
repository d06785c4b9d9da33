// Where a cut's picture lies in its source, frame by frame, as ffmpeg reads
// it: the video packets' timestamps read once, the one-call render's first
// frames measured, and each segment's seek, end and clock placed on the same
// frames, so the segments hand their filter graphs exactly the frames and
// timestamps the one call's graph gets. Whatever cannot be placed that way
// keeps the one call, with the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render.h"
#include "util.h"

namespace render {

struct Rational {
    std::int64_t num = 0;
    std::int64_t den = 1;
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// The head of a sound chain that is mixed with another: the samples put on
// the stream's own clock from its start (silence where the recording has no
// packets, down to gaps of 10 ms), as amix joins samples and ignores times.
inline constexpr std::string_view kSoundResync = "aresample=async=1:min_hard_comp=0.01:first_pts=0,";
// The same head as a whole chain, for a sound filtered on its own (-af): a
// cut or an excerpt of one recording, whose MP4 would keep a stretch without
// packets only as one long sample time, which players pass over.
inline constexpr std::string_view kSoundResyncAlone = kSoundResync.substr(0, kSoundResync.size() - 1);

// Whole frames at `rate` (frames per second) in `seconds` as ffmpeg's
// filters count them: the seconds as written in a graph, rescaled from
// microseconds with halves away from zero.
std::int64_t frames_in(double seconds, Rational rate);
// Frames per second of a "num/den" rate (parse_rate); 0 when it is not one.
double rate_fps(std::string_view rate);

// "num/den" with both parts positive and at most a million; nothing otherwise.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_rate(const std::string& text);
// Whether a stream whose rate ffprobe gives as `rate` ("r_frame_rate") and
// `average` ("avg_frame_rate") runs at a steady rate: the average within a
// hundredth of the rate, however large the fraction the average is written
// as. A recorder that dropped a few frames, an MKV remuxed to MP4 whose times
// were rounded to the millisecond, or one whose frame times jitter by a few
// milliseconds still does.
bool steady_rate(const std::string& rate, const std::string& average);
// A number ffprobe writes as a JSON string ("0.021000"); nothing when absent or not a number.
std::optional<double> json_number_text(const util::Json& obj, const char* key);

struct SourceFrames;
struct InputRead;

// The pace of a stretch of frames, read from their own times: the rate of
// the grid they lie on and whether every frame lies on it.
struct Pace {
    std::optional<Rational> rate;
    bool even = false;
    bool gapless = false;  // even, and a frame on every step of the grid
    // Where the first frame lies off the grid (frames, later positive),
    // where counting whole frames from it would move another frame off its
    // own slot; 0 elsewhere.
    double lead = 0.0;
};

// The pace of the frames `pts` (display order, in ticks of `time_base`) from
// `first` up to `last`: the grid they lie on, the slowest of the rates
// recorders use (and the `stated` one, unless it is a clock) on which every
// frame has a slot of its own and lies off it by no more than a recorder's
// jitter (Pace::even). Of two twin rates (59.94 and 60) that both hold, the
// stated one, else the one the frames lie nearer. So frames that jitter by a
// few milliseconds, a recorder's dropped frames, frames only on change and
// pieces at a rate and at twice it all get their grid, and frames of a
// faster grid never pass for a slower one. Frames no grid holds get their
// count over their span, unevenly. Nothing for fewer than five frames.
Pace frames_pace(const std::vector<std::int64_t>& pts, std::size_t first, std::size_t last, Rational time_base,
                 std::optional<Rational> stated);

// What a render must know of a source before it reads it.
struct SourceReading {
    // The rate the source's frames come at (frames_pace of the whole source,
    // or of the stretch read: over_stretch), as "num/den"; the rate its header
    // states where its frames cannot be read and the header's is not a clock
    // (at most 210 fps). Nothing when neither tells.
    std::optional<std::string> rate;
    // Where the stretch's first frame lies off that rate's grid (Pace::lead).
    double lead = 0.0;
    // Whether its frames lie evenly on that rate (Pace::even), and whether
    // none is missing there (Pace::gapless): ffmpeg's constant rate would
    // fill a one-frame gap with the frame after it.
    bool steady = false;
    bool gapless = false;
    // The rate the header states, as ffmpeg takes it for its filters
    // ("30000/1001", or a clock such as "90000/1"): a render whose frames
    // come at it and lie evenly on it keeps ffmpeg's own timing.
    std::optional<std::string> stated;
    // The video packets' presentation times in display order (ticks of
    // time_base), shared by the copies; nothing when ffprobe could not read them.
    std::shared_ptr<const std::vector<std::int64_t>> frame_pts;
    // How far past the container's start (microseconds) a read must start
    // for ffmpeg's seek to find the file's first keyframe; nothing where any
    // seek does. In FLV and AVI holding frames decoded out of order, ffmpeg
    // seeks 3/23 s before the asked time, by decoding time; these demuxers
    // find no keyframe before their first and skip ahead to a later one.
    std::optional<std::int64_t> seek_reach_us;
    // The container's start and, in an MPEG-TS, where its first picture and
    // its first sound start (seconds on the file's clock): ffmpeg 5 starts
    // the clock of a TS input read from 0 at the first packet of the streams
    // it uses, not at the container's start.
    double start = 0.0;
    double seconds = 0.0;  // the container's length; 0: unknown
    bool clock_from_streams = false;
    std::optional<double> picture_start, sound_start;
    // Whether the container's seek lands on any packet, the picture then
    // starting at the next keyframe (MPEG-TS).
    bool seeks_by_search = false;
    Rational time_base;  // of the first video stream
    bool b_frames = false;
};
SourceReading probe_reading(const fs::path& video);
// The reading with the pace (rate, steady) of the frames from `from` up to
// `to` seconds after the container's start (on to the end without `to`),
// where the frames are known; else the reading as it is.
SourceReading over_stretch(const SourceReading& reading, double from, std::optional<double> to);
// Whether the reading's frames come evenly at the rate its header states,
// so ffmpeg's own timing of them holds.
bool paced_as_stated(const SourceReading& reading);
// The frame rate to show a user for a recording whose header states
// `stated_fps`: that rate, or, where it is a clock (above 210 fps), the rate
// the recording's frames come at (0 where they cannot be read).
double shown_fps(const fs::path& video, double stated_fps);
// Milliseconds a read from `from` seconds of that source is sought later,
// where the seek to `from` would skip ahead: 0 where it works.
std::int64_t seek_ahead_ms(const SourceReading& reading, double from);
// Milliseconds (negative) a read from `from` seconds of `path` is sought
// earlier, onto a keyframe at or before its first frame, where the seek to
// `from` would start its picture at a later keyframe (MPEG-TS): the source's
// packets before `from` read, as far back as that keyframe lies. Before the
// file's second keyframe the read is sought to the file's start. 0 where the
// seek works.
std::int64_t keyframe_lead_ms(const SourceReading& reading, const fs::path& path, double from);
// The milliseconds a read from `from` is sought later (seek_ahead_ms) or
// earlier (keyframe_lead_ms): the offset that makes the seek land where asked.
std::int64_t working_seek_ms(const SourceReading& reading, const fs::path& path, double from);
// Where a read of a span from `from` seconds starts: on the source's first
// frame at or after `from` (its time written down to the millisecond, so
// the seek keeps that frame first and the sound starts with it), sought
// `seek_ms` later or earlier (working_seek_ms) to land there. Sources whose
// seek must be moved later keep `from`.
// A span ending at `to` seconds also gets where its read must end (-to,
// seconds) to keep every frame before `to` and its sound as long as its
// picture: the first frame at or after `to`, where the packets read around
// it or the ticks tell.
//
// ffmpeg moves the clock of a read sought earlier (in MPEG-TS) at each video
// packet it is handed before the decoder's first picture, to where the
// packet before and its stated duration put it: where the stream states
// other durations than its packets' steps (an H.264 stream whose own frame
// rate is not the container's), the picture would open frames early, by as
// many as the decoder holds back, which its threads decide. Such a read is
// decoded on one thread and its clock moved back by what ffmpeg adds
// (`clock_ms`), measured once.
struct SpanSeek {
    double from = 0.0;
    std::int64_t seek_ms = 0;
    std::int64_t clock_ms = 0;
    bool one_thread = false;
    std::optional<double> to = std::nullopt;
};
SpanSeek span_seek(const SourceReading& reading, const fs::path& path, double from,
                   std::optional<double> to = std::nullopt);
// working_seek_ms with the decoding and the clock that seek needs (SpanSeek),
// `from` kept as asked.
SpanSeek working_seek(const SourceReading& reading, const fs::path& path, double from);
// Where ffmpeg's clock of an input that uses only the picture (or only the
// sound) of the source stands at the read's start: the file's time, in
// seconds, of the input's time 0 less the read's start.
double clock_base(const SourceReading& reading, const InputRead& read, bool sound);

// One ffprobe or ffmpeg run of a batch asked side by side.
struct Probe {
    std::string program;
    std::vector<std::string> args;
    bool reads_errors = false;  // what it says is in its error output (ffmpeg's showinfo)
    // The recording it measures: what it says is kept for the run (ffcmd::Measure).
    std::optional<fs::path> measures = std::nullopt;
};

// Runs the probes side by side, each judged as ffcmd::run_tool judges a job:
// what each said, or why it failed. A measure of a recording asked before
// in the run is answered as it was then, and one asked twice in the batch
// runs once.
std::vector<Result<std::string>> run_probes(std::vector<Probe> probes);

// One video frame of a source: its packet's timestamps (in the stream's time
// base) and place in the file.
struct SourceFrame {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::int64_t pos = -1;
    bool key = false;
    bool hidden = false;  // decoded but never shown (an edit list cuts it off)
    std::int64_t duration = 0;  // as the packet states it; 0: not stated
};

// The video frames of a source, or of the stretch of it around one span.
struct SourceFrames {
    Rational time_base;
    Rational rate;              // as ffmpeg takes it for its filters
    std::int64_t start_us = 0;  // the container's start, where ffmpeg's input clock begins
    double seconds = 0.0;       // the container's length
    std::string format;         // ffprobe's format name
    bool b_frames = false;      // frames decoded out of order: ffmpeg seeks a little earlier
    std::vector<SourceFrame> frames;  // in display order
};

// How one input of the one-call render is read: the options before its -i,
// written exactly as the render writes them.
struct InputRead {
    fs::path path;
    std::optional<std::string> from;  // -ss
    std::optional<std::string> to;    // -to, or -t with `length`
    bool length = false;
    bool sound = false;  // the render reads its sound too (ffmpeg may start the clock elsewhere)
    std::optional<std::string> shift;  // -itsoffset (see sought_ahead)
    // The allowance for a jump in an MPEG-TS clock (seconds) of the whole
    // run this read is part of (see share_clock_allowance); nothing: the
    // read's own.
    std::optional<std::int64_t> run_allowance = std::nullopt;
    // Decoded on one thread (see SpanSeek).
    bool one_thread = false;

    // The allowance this read needs: 0 where ffmpeg's own 10 s do.
    std::int64_t own_allowance() const;
    // The allowance its run gives ffmpeg: the run's, or the read's own.
    std::int64_t allowance() const;
    std::vector<std::string> args() const;
};

// Every read of one ffmpeg run given the largest allowance any of them
// needs: ffmpeg keeps one for the whole run, the last given, and a read
// shifted further back than it allows starts its picture elsewhere.
void share_clock_allowance(std::vector<InputRead>& reads);

// The read sought `ahead_ms` later (or earlier, when negative), its clock
// shifted back as much and its end (-to) moved with it: ffmpeg drops what
// comes before the asked time and starts the clock there, so this hands on
// the frames, times and sound the seek to the asked time gives where it works.
InputRead sought_ahead(InputRead read, std::int64_t ahead_ms);
// The read sought as `seek` says (sought_ahead by its seek_ms), decoded on
// one thread and its clock moved back where it says so.
InputRead sought_as(InputRead read, const SpanSeek& seek);

// How every reader of a moment of a recording reads it (a story's range, a
// preview's excerpt, a still): from the source's first frame at or after
// `from` seconds (span_seek), for `seconds` or on to the end, sought where
// ffmpeg's seek lands on that frame: earlier, onto the keyframe before it,
// in an MPEG-TS; later in an FLV or AVI whose frames come out of order; onto
// the frame's own tick where the time base is coarse. The read's clock is 0
// on that frame, and its sound starts with it.
struct MomentRead {
    InputRead read;
    double from = 0.0;  // the source's seconds at the read's clock 0, as ffmpeg is given them
};
MomentRead read_from(const SourceReading& reading, const fs::path& path, double from,
                     std::optional<double> seconds = std::nullopt);
// Where `at` seconds of the source lie on the clock of `read` (read_from
// an earlier time), as an output seek (-ss after the input) that drops the
// frames before `at` and keeps the first at or after it: where a tick is
// longer than a millisecond, put on the tick ffmpeg's seek rounds to.
double clock_at(const SourceReading& reading, const MomentRead& read, double at);
// read_from each of `times` on to the end, for a still's picture (not its
// sound): the packets around them read side by side, where ffmpeg's own
// seek could not be put on the frame without them (the stills of one
// recording).
std::vector<MomentRead> read_each_from(const SourceReading& reading, const fs::path& path,
                                       const std::vector<double>& times);

// -ss, -t and -i (and the seek's -itsoffset) reading `seconds` of `path` from `from` (read_from).
std::vector<std::string> stretch_args(const SourceReading& reading, const fs::path& path, double from, double seconds);

// An input of the render as the one call reads it, with its sound or without.
InputRead input_read(const MediaInput& input, bool sound);

// The frames one input of the one-call render hands its filter graph: the
// source frames [first, first + count), each at its pts + offset.
struct InputFrames {
    SourceFrames source;
    InputRead read;
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t offset = 0;

    double fps() const { return source.rate.value(); }
    // The graph's time of frame j (from the first) in seconds.
    double seconds_at(std::int64_t j) const;
    // How many frames come before `seconds` of the graph's clock, as
    // trim=start reads it.
    std::int64_t frames_before(double seconds) const;
};

// Where a read placed as `in` must start (seconds) for its picture and its
// sound to start together on its first frame, the source's first at or
// after the asked start: ffmpeg rounds the seek to the stream's ticks, and
// where a tick is long (an AVI whose time base is one frame) the picture's
// clock starts up to half a frame off the asked time, on the frame before it
// or before the next, while the sound starts where asked. Nothing where the
// clock starts within a millisecond of it, or the read is sought elsewhere.
std::optional<double> seek_onto_first_frame(const InputFrames& in);

// Why a source keeps the one call: the text after "rendering in one call: ".
using OneCallReason = std::string;
// Said where the frames cannot be split on their rate.
inline constexpr const char* kRateVaries = "the source's frame rate varies";

// The timing of each input's source (read side by side), its frames not yet
// read. No reason when ffprobe cannot open a file at all (the one call will
// say what is wrong with it).
tl::expected<std::vector<SourceFrames>, OneCallReason> read_sources(const std::vector<InputRead>& reads);

// The absolute seconds around the span [from, to] of a source that starts
// at `start` whose packets ffprobe reads, `margin` more on each side.
std::pair<double, double> packet_window(double start, double from, double to, double margin);

// The seconds of picture the input gives, from its span or its container.
double input_seconds(const SourceFrames& source, const InputRead& read);

// Each input of the one call placed on its source's frames: the packets
// around its span read and its first two frames measured with ffmpeg (all
// side by side), the rest counted as ffmpeg's input -to or -t ends them.
// Fails when a source hides frames behind an edit list or when the measured
// frames are not the source's.
tl::expected<std::vector<InputFrames>, OneCallReason> place_inputs(std::vector<SourceFrames> sources,
                                                                   const std::vector<InputRead>& reads);

// Why segments cannot be sought in the source's container at all, if so.
std::optional<OneCallReason> seeks_unknown(const SourceFrames& source);

// Why the input's frames from `begin` on, which later segments read on
// clocks of their own, cannot be split: they do not come at a constant rate.
// The frames before are read as the one call reads them, so a first frame
// that lasts longer (a fragmented MP4 whose sound was primed) does no harm.
std::optional<OneCallReason> rate_varies(const InputFrames& in, std::int64_t begin);

// How a segment reads frames [begin, end) of the one call's input: its
// options before -i and the ticks that put its frames back on the one call's
// clock (0 for the first segment, which starts where the one call does).
struct SegmentRead {
    InputRead read;
    std::int64_t shift = 0;
};

// The first segment: the one call's own start, ending before frame `end`.
// Reads the sound too where leaving it out could start ffmpeg's clock elsewhere.
std::optional<SegmentRead> first_segment_read(const InputFrames& in, std::int64_t end);
// A later segment starting with frame `begin`: nothing when ffmpeg's seek
// there could not be trusted to start the decoder at or before it.
std::optional<SegmentRead> later_segment_read(const InputFrames& in, std::int64_t begin, std::int64_t end);
// What a later segment's read must show first, as ffmpeg is asked to show
// it: the one call's frames `begin` and `begin` + 1 of the input, on the
// segment's own clock. A read that lands elsewhere (ffmpeg seeks otherwise
// than the source's packets say) would put other pictures in the cut with
// the right count and length.
struct SegmentStart {
    std::vector<std::string> measure;  // ffmpeg's arguments that show those frames
    Rational time_base;
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;  // (pts, packet position) expected
    fs::path source;  // the recording the measure reads
};
SegmentStart segment_start(const InputFrames& in, std::int64_t begin, const SegmentRead& read);
// Whether what the measure said (its error output) shows those frames.
bool starts_as_planned(const SegmentStart& start, const std::string& said);
// The frame nearest `ideal` in (lo, hi) where a later segment can start.
std::optional<std::int64_t> nearest_segment_start(const InputFrames& in, std::int64_t ideal, std::int64_t lo,
                                                  std::int64_t hi);

// The frames an MP4 encode of the input's frames [begin, end) writes, as
// ffmpeg's constant-rate output repeats a frame that comes late or drops one
// that comes early: frame numbers (from the input's first) in order. With
// `own_clock` the frames' times start at 0 (a later segment); else they are
// the one call's.
std::vector<std::int64_t> written_frames(const InputFrames& in, std::int64_t begin, std::int64_t end, bool own_clock);

// Frames of an input put on `grid` as a rate filter at the frames' own rate
// puts them (a time base a thousand ticks a frame, each frame rounded to
// whole frames from the first the filter meets): whether frames [from, end),
// counted from frame `from`, each fall on the tick after the one before.
// `back`: the fine ticks the filter adds before rounding, where it counts
// from the grid rather than from a first frame that lies far off it
// (SourceReading::lead).
bool one_per_tick(const InputFrames& in, Rational grid, std::int64_t from, std::int64_t end, std::int64_t back = 0);
// The ticks of `grid` before `seconds` of the input's clock where its
// frames are put on the grid before a trim (a hooked cut's body): the rate
// filter puts the first frame on the tick nearest its time and fills every
// tick after it, and trim=start drops the ticks before `seconds`.
std::int64_t grid_ticks_before(const InputFrames& in, Rational grid, double seconds);
// Where a later segment's filter, counting its frames [from, end) on
// `grid` from its first, must count from the grid instead for each to fall
// on the tick after the one before: 0 where counting from the first frame
// does, the first frame's place off the others' grid (frames, later
// positive) where it lies so far off that counting from it would move
// another; nothing where neither does.
std::optional<double> seam_lead(const InputFrames& in, Rational grid, std::int64_t from, std::int64_t end);

// The ticks of `grid` from the graph's 0 up to the input's first frame, each
// showing that frame where the rate filter counts its ticks from 0; nothing
// where the first frame lies before 0.
std::optional<std::int64_t> ticks_before_first(const InputFrames& in, Rational grid);

// The time (seconds after the container's start) of the source's first
// frame at or after `from`, where a read from `from` starts its picture;
// nothing when the frames there cannot be read.
std::optional<double> first_frame_at_or_after(const SourceReading& reading, const fs::path& path, double from);

// The ticks of a body video rendered at a fixed rate from its source: where
// its clock starts in the source (where its read was sought, as ffmpeg is
// given it, or a stitched story's first frame), its rate, and the grid its source's frames were put on before
// that rate (their own rate where they lie evenly on one; else each frame
// keeps its time, a millisecond early), as output_rate_filter puts them.
struct BodyTicks {
    double clock = 0.0;
    double fps = 0.0;
    std::optional<Rational> grid;
    // At the recording's own rate, frames on no grid each go to the tick
    // nearest their time.
    bool nearest = false;
    // Where the body's first frame lies off the grid (SourceReading::lead):
    // the frames are counted from the grid there.
    double lead = 0.0;
    // At the grid's own rate a first frame a hair after a tick starts on it.
    bool on_ticks = false;
};
// The ticks of a body read from `clock` seconds of a source whose stretch
// is `pace` (over_stretch), at `fps`: a fixed rate, or with `own_rate` the
// pace's own.
BodyTicks body_ticks(const SourceReading& pace, double clock, double fps, bool own_rate = false);
// Where a hook from `from` seconds of the source opens on such a body: the
// body's first tick that shows the source's first frame at or after `from`,
// or, where no tick shows it (the body at fewer frames per second than the
// source), the next frame a tick shows. A hook in one call opens on that
// frame too, so both joins of a cut open alike. Nothing where the source's
// frames are unknown.
struct HookOpening {
    double tick = 0.0;   // seconds of the body's clock
    double frame = 0.0;  // the source's seconds of the frame shown there
    double first = 0.0;  // the source's seconds of its first frame at or after `from`
};
std::optional<HookOpening> hook_opening(const SourceReading& source, const BodyTicks& body, double from);

}  // namespace render
