// The segmented render held to the one call over sources whose timing is
// out of the ordinary: each row makes a tiny source with ffmpeg, renders its
// cut in one call and again with segments allowed, and the segmented cut
// must print nothing and hold the one call's pictures (encoded losslessly,
// so the decoded frames are the filter graph's output), decoded sound, first
// sound packet and frame times. A source that must keep the one call says
// so in its one line, and its own check shows the one call's cut is right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "edit.h"
#include "hook.h"
#include "probe.h"
#include "render.h"
#include "render_hook.h"
#include "render_segments.h"
#include "support.h"

namespace {

using testsupport::six_threads;
using Tuning = testsupport::SegmentLengths;

struct ExactRow;

// What the check has at hand for a row's own check: the row, its folder and
// source, and both cuts.
struct RowFiles {
    const ExactRow& row;
    fs::path dir, source, one, split;
};

struct ExactRow {
    std::string name;  // the test's name: letters, digits and underscores
    // ffmpeg runs (each after "-hide_banner -loglevel error -y") that make
    // the source; "{dir}" stands for the row's folder and "{src}" for the source.
    std::vector<std::vector<std::string>> make;
    std::string source = "src.mp4";  // the source's file name in the row's folder
    std::optional<render::Span> span;  // of the body; none: the whole source
    // A hooked cut (its hook from the same source), with its hold and fades.
    std::optional<render::HookJoin> hook;
    // The line the segmented render prints when the source keeps the one
    // call; empty: it renders in segments and prints nothing.
    std::string line;
    std::function<void(const RowFiles&)> extra;  // the row's own check, if any
    Config config = testsupport::lossless_config();
    // Where on the body's clock the captions show; none: they blink all along.
    std::vector<std::pair<double, double>> captions;
};

// The ffmpeg arguments of a recording: the lavfi `picture` and the sound
// input (its arguments, lavfi or otherwise), H.264 with B-frames and a
// keyframe every half second, AAC sound, written to `out`.
std::vector<std::string> recording(const std::string& picture, std::vector<std::string> sound,
                                   const std::string& out = "{src}") {
    std::vector<std::string> a{"-f", "lavfi", "-i", picture};
    a.insert(a.end(), sound.begin(), sound.end());
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g",
                       "15", "-pix_fmt", "yuv420p", "-c:a", "aac", out});
    return a;
}

std::vector<std::string> tone(double seconds) {
    return {"-f", "lavfi", "-i", fmt::format("sine=f=330:sample_rate=48000:d={}", seconds)};
}

// A hook of `seconds` from `start` of the source, with the configured
// defaults for the hold and the fades unless given.
render::HookJoin hook_at(double start, double seconds, double hold = edit::hold_seconds(Config{}),
                         double fade = edit::fade_seconds(Config{}), std::string transition = "fadewhite") {
    render::HookJoin j;
    j.transition = std::move(transition);
    j.hook_start = start;
    j.hook_seconds = seconds;
    j.hook_offset = 0.0;
    j.hold_secs = hold;
    j.fade_secs = fade;
    j.audio_fade_secs = edit::audio_fade_seconds(Config{});
    return j;
}

std::string substituted(std::string arg, const fs::path& dir, const fs::path& source) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", util::path_text(dir)},
                                     std::pair<std::string, std::string>{"{src}", util::path_text(source)}}) {
        for (auto at = arg.find(key); at != std::string::npos; at = arg.find(key, at + value.size())) {
            arg.replace(at, key.size(), value);
        }
    }
    return arg;
}

struct Rendered {
    std::string printed;
    bool segmented = false;
};

// The row's cut rendered into `out`, in one call or with segments allowed.
Rendered render_row(const ExactRow& row, const fs::path& dir, const fs::path& source, const fs::path& out,
                    bool segments) {
    const fs::path work = dir / ("work_" + util::path_text(out.stem()));
    fs::create_directories(work);
    if (row.captions.empty()) {
        testsupport::write_blinking_captions(work / "captions.ass", 40.0);
    } else {
        testsupport::write_ass_captions(work / "captions.ass", 90, 160, row.captions);
    }
    std::optional<Tuning> tuning;
    tuning.emplace(!segments);
    Rendered made;
    testing::internal::CaptureStdout();
    if (row.hook) {
        auto r = render::render_with_hook(dir, row.config, six_threads(), {source, row.span}, source, 0.0,
                                          work / "captions.ass", work, out, std::nullopt, *row.hook);
        made.printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r) << r.error().error.joined();
    } else {
        auto r = render::render_clip(dir, row.config, six_threads(), source, work / "captions.ass", work, out,
                                     std::nullopt, row.span);
        made.printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r) << r.error().joined();
    }
    std::error_code ec;
    made.segmented = fs::exists(render::segments_command_file(work), ec);
    return made;
}

void check_row(const ExactRow& row) {
    testsupport::TempDir dir("exact");
    const fs::path source = dir / row.source;
    for (const auto& run : row.make) {
        std::vector<std::string> args;
        for (const auto& a : run) args.push_back(substituted(a, dir.path(), source));
        testsupport::ffmpeg(args);
    }
    const fs::path one = dir / "one.mp4", split = dir / "split.mp4";
    render_row(row, dir.path(), source, one, false);
    const Rendered made = render_row(row, dir.path(), source, split, true);
    ASSERT_TRUE(fs::exists(one) && fs::exists(split));
    if (row.line.empty()) {
        EXPECT_EQ(made.printed, "");
        EXPECT_TRUE(made.segmented) << "not rendered in segments";
    } else {
        EXPECT_EQ(made.printed, row.line);
        EXPECT_FALSE(made.segmented) << "rendered in segments";
    }
    const auto pictures = testsupport::picture_hashes(one);
    EXPECT_GT(pictures.size(), 60u) << "the row's cut is too short to split";
    testsupport::expect_same_pictures(testsupport::picture_hashes(split), pictures);
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
    EXPECT_EQ(testsupport::first_sound_packet(split), testsupport::first_sound_packet(one));
    const auto times = testsupport::frame_times(split), want = testsupport::frame_times(one);
    EXPECT_EQ(times.time_base, want.time_base);
    EXPECT_EQ(times.pts.size(), want.pts.size());
    for (std::size_t i = 0; i < times.pts.size() && i < want.pts.size(); ++i) {
        if (times.pts[i] != want.pts[i]) {
            ADD_FAILURE() << "frame " << i << " at " << times.pts[i] << ", not " << want.pts[i];
            break;
        }
    }
    if (row.extra) row.extra(RowFiles{row, dir.path(), source, one, split});
}

// The first picture the row's layout and captions make of the source from
// `start` (on ffmpeg's clock of the file, from the container's start), the
// frames put at `clock` on the clock the captions read.
std::string layout_frame(const RowFiles& f, double start, double clock) {
    const auto layout = render::build_filter(f.dir, f.row.config, f.dir / "work_one" / "captions.ass", std::nullopt);
    auto r = testsupport::run_program(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(f.source), "-vf",
                   fmt::format("trim=start={:.3f},setpts=PTS-STARTPTS+{:.3f}/TB,{}", start, clock, layout.text),
                   "-frames:v", "1", "-an", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto first = testsupport::framemd5_hashes(r.out);
    EXPECT_EQ(first.size(), 1u);
    return first.empty() ? std::string() : first.front();
}

// The one call's cut (or its hook) opens with the source's frame at its
// start, through the same layout and captions on the same clock (a hook's
// frames at its place in the body).
void expect_cut_from_its_start(const RowFiles& f) {
    const double start = f.row.hook ? f.row.hook->hook_start : f.row.span ? f.row.span->first : 0.0;
    const double clock = f.row.hook ? f.row.hook->hook_offset : 0.0;
    const std::string first = layout_frame(f, start, clock);
    const auto cut = testsupport::picture_hashes(f.one);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.front(), first) << "the cut does not start with the source's frame at " << start
                                  << " s, with the captions shown at " << clock << " s";
    if (f.row.hook || !f.row.span) return;
    // A body cut holds the frames ffmpeg's -to gives from its first one (the
    // constant-rate output may repeat a frame, which counts once).
    auto all = testsupport::run_program(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(f.source), "-vf",
                   fmt::format("trim=start={:.3f},trim=duration={:.3f}", start, f.row.span->second - start), "-an",
                   "-f", "framemd5", "-"});
    ASSERT_EQ(all.code, 0) << all.err;
    auto distinct = cut;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), testsupport::framemd5_hashes(all.out).size());
}

// The hook opens with the source's first frame at or after its start, at
// `fps`: that frame's own time handed to trim, which rounds to the stream's
// ticks as a seek does.
void expect_hook_from_its_first_frame(const RowFiles& f, double fps) {
    const auto& h = *f.row.hook;
    const double frame = std::ceil(h.hook_start * fps - 1e-6) / fps;
    const auto cut = testsupport::picture_hashes(f.one);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.front(), layout_frame(f, frame, h.hook_offset))
        << "the hook from " << h.hook_start << " s does not open with the source's frame at " << frame << " s";
}

// A cut hooked where the source has no sound: silent over the hook until the
// body's sound comes in, where the audio graph delays it.
std::function<void(const RowFiles&)> silent_hook(bool body_heard) {
    return [body_heard](const RowFiles& f) {
        const auto& h = *f.row.hook;
        testsupport::expect_silent_until(f.split, h.hook_seconds + h.hold_secs - h.fade_secs, body_heard);
    };
}

// Where the join's fades make a flash or a beep unreadable: from just
// before the hook's picture fades out until the body is back in full.
std::vector<std::pair<double, double>> join_fades(const render::HookJoin& h) {
    const double x = h.hook_seconds + h.hold_secs;
    return {{x - h.fade_secs - 0.06, x + 0.06}};
}

// The two-pass join of the same cut: the body rendered alone, the hook cut
// out of it.
fs::path two_pass_cut(const RowFiles& f, double source_seconds) {
    const auto& h = *f.row.hook;
    const fs::path work = f.dir / "work_two", body = f.dir / "body.mp4", cut = f.dir / "two.mp4";
    fs::create_directories(work);
    testsupport::write_blinking_captions(work / "captions.ass", 40.0);
    testing::internal::CaptureStdout();
    auto rendered = render::render_clip(f.dir, f.row.config, six_threads(), f.source, work / "captions.ass", work, body,
                                        std::nullopt, f.row.span);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rendered) << rendered.error().joined();
    hook::HookPlan plan;
    plan.trim_start = f.row.span ? f.row.span->first : 0.0;
    plan.trim_end = f.row.span ? f.row.span->second : source_seconds;
    plan.hook_start = h.hook_start;
    plan.hook_end = h.hook_start + h.hook_seconds;
    Config cfg = f.row.config;
    cfg.edit.hook_hold_secs = h.hold_secs;
    cfg.edit.transition_secs = h.fade_secs;
    auto joined = edit::join_hook_body(cfg, tier::HardwareProfile{}, body, plan, work, cut, render::replace_output,
                                       render::MediaInput{f.source, f.row.span});
    EXPECT_TRUE(joined) << joined.error().joined();
    return cut;
}

// Every beep of the cut starts within 45 ms of its flash, as it does in the
// recording, in the one-pass cut (segments and one call alike, as the row
// holds them to each other) and in the two-pass join of the same cut.
std::function<void(const RowFiles&)> in_step(double source_seconds) {
    return [source_seconds](const RowFiles& f) {
        const auto fades = join_fades(*f.row.hook);
        {
            SCOPED_TRACE("one pass");
            testsupport::expect_in_step(f.split, fades);
        }
        SCOPED_TRACE("two passes");
        testsupport::expect_in_step(two_pass_cut(f, source_seconds), fades);
    };
}

// A cut without a hook, as a player plays it (its sound sample after
// sample): every beep starts on its flash, in the one call and the segments.
void played_in_step(const RowFiles& f) {
    for (const fs::path& cut : {f.one, f.split}) {
        SCOPED_TRACE(util::path_text(cut.filename()));
        testsupport::expect_in_step(testsupport::as_played(cut, f.dir), {});
    }
}

// A hooked cut of a flash-and-beep recording, measured against it.
ExactRow sync_row(std::string name, testsupport::FlashBeepSource source, render::HookJoin hook,
                  std::string file = "src.mp4", std::optional<render::Span> span = std::nullopt) {
    const double seconds = source.seconds;
    return {.name = std::move(name),
            .make = {testsupport::flash_beep_args(source, "{src}")},
            .source = std::move(file),
            .span = span,
            .hook = std::move(hook),
            .extra = in_step(seconds)};
}

// The source's frames, in display order, and its white flashes, in seconds
// of the file's clock as a seek counts it (from the container's start).
struct SourceTimes {
    std::vector<double> frames, flashes;
};

SourceTimes source_times(const fs::path& source) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "packet=pts_time:format=start_time", "-of", "csv=p=0",
                                                  util::path_text(source)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<double> numbers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) numbers.push_back(std::atof(line.c_str()));
    }
    SourceTimes t;
    if (numbers.empty()) return t;
    // The format's start comes after the packets.
    const double start = numbers.back();
    numbers.pop_back();
    for (const double n : numbers) t.frames.push_back(n - start);
    std::sort(t.frames.begin(), t.frames.end());
    for (const auto& f : testsupport::measure_sync(source).white) t.flashes.push_back(f.flash - start);
    return t;
}

// The first of `frames` at or after `seconds`.
double first_frame_from(const std::vector<double>& frames, double seconds) {
    const auto at = std::lower_bound(frames.begin(), frames.end(), seconds - 1e-6);
    return at == frames.end() ? seconds : *at;
}

// The one-pass cut opens its hook and its body on their asked moments, not a
// keyframe later: every white flash lies where the source's does, counted
// from the hook's first frame (the source's first at or after the hook's
// start) and from the body's first frame after the fade (its first at or
// after half the fade into the body, whose read starts on its first frame,
// its time down to the millisecond), to within half a frame.
void expect_opens_where_asked(const RowFiles& f, double fps) {
    const auto& h = *f.row.hook;
    const SourceTimes src = source_times(f.source);
    ASSERT_FALSE(src.frames.empty());
    const double hook_from = render::seconds_as_given(h.hook_start);
    const double hook_first = first_frame_from(src.frames, hook_from);
    const double half = render::seconds_as_given(0.5 * h.fade_secs);
    const double body_read = f.row.span ? std::floor(first_frame_from(src.frames, f.row.span->first) * 1000.0) / 1000.0
                                        : src.frames.front();
    const double body_first = first_frame_from(src.frames, body_read + half);
    const double body_end = f.row.span ? f.row.span->second : src.frames.back() + 1.0;
    const double hook_end = render::seconds_as_given(h.hook_seconds + h.hold_secs - half);
    const double body_at = static_cast<double>(std::llround(hook_end * fps)) / fps;
    const auto fades = join_fades(h);
    const auto heard = [&](double t) { return std::none_of(fades.begin(), fades.end(), [&](const auto& z) {
                                           return t >= z.first && t <= z.second;
                                       }); };
    std::vector<double> want, got;
    for (const double t : src.flashes) {
        if (t >= hook_first && t < hook_from + h.hook_seconds) want.push_back(t - hook_first);
        if (t >= body_first && t < body_end) want.push_back(body_at + t - body_first);
    }
    std::erase_if(want, [&](double t) { return !heard(t); });
    for (const auto& flash : testsupport::measure_sync(f.split).white) {
        if (heard(flash.flash)) got.push_back(flash.flash);
    }
    std::sort(want.begin(), want.end());
    bool same = want.size() == got.size();
    for (std::size_t i = 0; same && i < want.size(); ++i) same = std::abs(want[i] - got[i]) < 0.5 / fps;
    EXPECT_TRUE(same) << "flashes at " << testing::PrintToString(got) << " s, not at "
                      << testing::PrintToString(want) << " s";
}

// The two-pass join (as in_step left it) opens its hook on its asked
// moment: every white flash of the hook lies where the source's does,
// counted from the source's first frame at or after the hook's start, to
// within half a frame.
void expect_two_pass_hook_where_asked(const RowFiles& f, double fps) {
    const auto& h = *f.row.hook;
    const SourceTimes src = source_times(f.source);
    ASSERT_FALSE(src.frames.empty());
    const double hook_from = render::seconds_as_given(h.hook_start);
    const double hook_first = first_frame_from(src.frames, hook_from);
    const double shown = join_fades(h).front().first;
    std::vector<double> want, got;
    for (const double t : src.flashes) {
        if (t >= hook_first && t < hook_from + h.hook_seconds && t - hook_first < shown) want.push_back(t - hook_first);
    }
    for (const auto& flash : testsupport::measure_sync(f.dir / "two.mp4").white) {
        if (flash.flash < shown) got.push_back(flash.flash);
    }
    ASSERT_FALSE(want.empty()) << "no flash in the hook to tell its moment by";
    bool same = want.size() == got.size();
    for (std::size_t i = 0; same && i < want.size(); ++i) same = std::abs(want[i] - got[i]) < 0.5 / fps;
    EXPECT_TRUE(same) << "the two-pass hook's flashes at " << testing::PrintToString(got) << " s, not at "
                      << testing::PrintToString(want) << " s";
}

// A hooked cut of a flash-and-beep MPEG-TS, in step and opening on its
// asked moments.
ExactRow opening_row(std::string name, testsupport::FlashBeepSource source, render::HookJoin hook,
                     std::optional<render::Span> span = std::nullopt) {
    const double fps = std::stod(source.rate);
    ExactRow row = sync_row(std::move(name), source, std::move(hook), "src.ts", span);
    row.extra = [in_step = row.extra, fps](const RowFiles& f) {
        in_step(f);
        SCOPED_TRACE("where the cut opens");
        expect_opens_where_asked(f, fps);
    };
    return row;
}

// A hook read where its captions show, from its place in the body: the cut
// opens with them.
void expect_hook_captioned(const RowFiles& f) {
    const auto& h = *f.row.hook;
    ASSERT_NE(layout_frame(f, h.hook_start, h.hook_offset), layout_frame(f, h.hook_start, 0.0))
        << "the captions show at the cut's start too";
    expect_cut_from_its_start(f);
}

// The body's sound under its first frame after the fade, not a frame off:
// every beep of the one-pass cut within half a frame of its flash.
std::function<void(const RowFiles&)> in_step_to_the_frame(double fps) {
    return [fps](const RowFiles& f) { testsupport::expect_in_step(f.split, join_fades(*f.row.hook), 0.5 / fps); };
}

// The root mean square of the samples over [from, to] seconds.
double sound_level(const std::vector<std::int16_t>& samples, double from, double to) {
    const auto first = static_cast<std::size_t>(from * 48000.0), last = static_cast<std::size_t>(to * 48000.0);
    double sum = 0.0;
    for (std::size_t i = first; i < last && i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
    }
    return last > first && last <= samples.size() ? std::sqrt(sum / static_cast<double>(last - first)) : 0.0;
}

// The hook's sound fades out over the last D seconds before the join's
// middle X (hook and hold), not from X - F, where the picture's fade starts:
// from X - F to X - D it keeps the level it has earlier in the hook.
void expect_hook_sound_full_until_its_fade(const RowFiles& f) {
    const auto& h = *f.row.hook;
    const double x = h.hook_seconds + h.hold_secs;
    ASSERT_GT(h.fade_secs, h.audio_fade_secs + 0.05);
    ASSERT_LT(h.hold_secs, h.fade_secs) << "the hook's own sound must last past X - F";
    const auto samples = testsupport::sound_samples(f.split);
    const double full = sound_level(samples, 0.2, x - h.fade_secs - 0.1);
    const double kept = sound_level(samples, x - h.fade_secs, x - h.audio_fade_secs);
    ASSERT_GT(full, 3000.0) << "the hook's tone is not heard";
    EXPECT_NEAR(kept / full, 1.0, 0.05) << "the hook's sound from " << x - h.fade_secs << " s to "
                                        << x - h.audio_fade_secs << " s is at " << kept << ", not " << full;
}

// Names the row when gtest prints a failing parameter.
void PrintTo(const ExactRow& row, std::ostream* os) { *os << row.name; }

std::vector<ExactRow> rows() {
    std::vector<ExactRow> r;
    const std::string clip30 = "testsrc2=s=160x90:r=30:d=8";
    // The sound runs 2 s past the picture; the one call keeps all of it.
    r.push_back({.name = "SoundTwoSecondsPastThePicture", .make = {recording("testsrc2=s=160x90:r=30:d=4", tone(6))}});
    r.push_back({.name = "SoundTwoSecondsPastThePictureHooked",
                 .make = {recording("testsrc2=s=160x90:r=30:d=4", tone(6))},
                 .hook = hook_at(2.0, 1.0)});
    // The sound starts half a second late and runs as long as the body,
    // which runs a second past the picture's end, as a body extended to
    // finish a sentence does: the mix holds the body's sound from its first
    // sample, and the one call's sound ends half a second after its picture.
    r.push_back({.name = "LateSoundHookedBodyPastThePicture",
                 .make = {recording(clip30, {"-itsoffset", "0.5", "-f", "lavfi", "-i",
                                             "sine=f=330:sample_rate=48000:d=8.5"})},
                 .span = render::Span{0.0, 9.0},
                 .hook = hook_at(5.0, 1.0)});
    // The sound stops 0.6 s before the picture (28 s of 30, scaled down).
    r.push_back({.name = "ShortSoundHooked", .make = {recording(clip30, tone(7.4))}, .hook = hook_at(1.0, 1.0)});
    r.push_back({.name = "ShortSound", .make = {recording(clip30, tone(7.4))}});
    r.push_back({.name = "OneMillisecondOfSound", .make = {recording(clip30, tone(0.001))}, .hook = hook_at(0.0, 1.0)});
    // Hooks from where a recording has no sound, with the body from 0 s:
    // after its only millisecond of sound, after its microphone dropped out
    // (at 18 s of 30, scaled down) and just before its late device started
    // (at 12 s of 30), whose first packets are among those read around the
    // hook. The fade in leaves nothing of the millisecond to hear.
    const auto hooked_from_zero = [&r](std::string name, std::vector<std::string> make, double hook_start,
                                       std::function<void(const RowFiles&)> extra) {
        r.push_back({.name = std::move(name),
                     .make = {std::move(make)},
                     .span = render::Span{0.0, 7.5},
                     .hook = hook_at(hook_start, 1.0),
                     .extra = std::move(extra)});
    };
    const auto late_sound =
        recording(clip30, {"-itsoffset", "3.2", "-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=4.8"});
    hooked_from_zero("HookAfterOneMillisecondOfSound", recording(clip30, tone(0.001)), 2.7, silent_hook(false));
    hooked_from_zero("HookAfterTheSoundStopped", recording(clip30, tone(4.8)), 5.9, silent_hook(true));
    hooked_from_zero("HookBeforeTheSoundStarts", late_sound, 2.0, silent_hook(true));
    // A hook whose sound starts partway keeps it where it is against the
    // hook's picture: only a hook with no sound at all is given a clock.
    hooked_from_zero("HookAsTheSoundStarts", late_sound, 2.7, [](const RowFiles& f) {
        // Heard 0.5 s into the hook, and again where the body's picture
        // reaches 3.2 s (within a frame of X - F on from there).
        const auto& h = *f.row.hook;
        const auto onsets = testsupport::sound_onsets(f.split);
        ASSERT_EQ(onsets.size(), 2u) << testing::PrintToString(onsets);
        EXPECT_NEAR(onsets[0], 0.5, 0.045);
        EXPECT_NEAR(onsets[1], h.hook_seconds + h.hold_secs - h.fade_secs + 3.2, 0.045);
    });
    // An mkv hooked from its first frame: ffmpeg starts a sought input's
    // sound elsewhere when it reads the sound alone.
    r.push_back({.name = "MkvCutFromZero",
                 .make = {recording(clip30, tone(8), "{dir}/base.mp4"),
                          {"-i", "{dir}/base.mp4", "-map", "0", "-c", "copy", "{src}"}},
                 .source = "src.mkv",
                 .span = render::Span{0.0, 7.5}});
    r.push_back({.name = "MkvHookedAtZero",
                 .make = {recording(clip30, tone(8), "{dir}/base.mp4"),
                          {"-i", "{dir}/base.mp4", "-map", "0", "-c", "copy", "{src}"}},
                 .source = "src.mkv",
                 .hook = hook_at(0.0, 1.0)});
    // NTSC rates, whose frames last no whole number of microseconds: every
    // frame of the joined cut keeps its one-call time at each seam.
    r.push_back({.name = "Rate29_97", .make = {recording("testsrc2=s=160x90:r=30000/1001:d=8", tone(8))},
                 .span = render::Span{0.5, 7.5}});
    r.push_back({.name = "Rate59_94Hooked", .make = {recording("testsrc2=s=160x90:r=60000/1001:d=5", tone(5))},
                 .hook = hook_at(3.0, 1.0)});
    // A hold longer than a segment's share of the cut: the one call, with
    // its line, and the whole hold in it.
    r.push_back({.name = "LongHookHold",
                 .make = {recording(clip30, tone(8))},
                 .hook = hook_at(2.0, 1.0, 4.0, 1.0),
                 .line = "    rendering in one call: the hook and its hold last longer than a segment's share of the cut\n",
                 .extra = [](const RowFiles& f) {
                     // 1 s of hook and 4 s held up to half the fade, then the body from half the fade.
                     EXPECT_EQ(testsupport::picture_hashes(f.one).size(), 30u * (1 + 4) - 15 + 30 * 8 - 15);
                 }});
    // An MPEG-TS whose clock wraps 13 s in: ffprobe starts it at -12.3 s.
    r.push_back({.name = "NegativeStartTs",
                 .make = {recording(clip30, tone(8), "{dir}/base.mp4"),
                          {"-i", "{dir}/base.mp4", "-map", "0", "-c", "copy", "-output_ts_offset", "95430", "{src}"}},
                 .source = "src.ts",
                 .hook = hook_at(0.0, 3.0)});
    // An mkv written to start at -2 s: Matroska keeps no time for a picture
    // before 0, so ffprobe reads those packets without one and the decoder
    // makes their times up. A cut after them splits; a cut from the file's
    // first picture cannot be placed.
    const std::vector<std::vector<std::string>> negative_mkv{
        recording(clip30, tone(8), "{dir}/base.mp4"),
        {"-i", "{dir}/base.mp4", "-map", "0", "-c", "copy", "-output_ts_offset", "-2", "-avoid_negative_ts", "disabled",
         "{src}"}};
    r.push_back({.name = "NegativeStartMkv",
                 .make = negative_mkv,
                 .source = "src.mkv",
                 .span = render::Span{2.5, 6.0},
                 .hook = hook_at(3.0, 1.0)});
    r.push_back({.name = "NegativeStartMkvFromItsFirstPicture",
                 .make = negative_mkv,
                 .source = "src.mkv",
                 .line = "    rendering in one call: the cut's first frames could not be placed on the source's frames\n"});
    // An MP4 without B-frames whose AAC sound is primed, copied into a
    // fragmented MP4: its first frame lasts 840 ticks, the others 512.
    r.push_back({.name = "PrimedFragmentedMp4",
                 .make = {{"-f", "lavfi", "-i", clip30, "-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=8",
                           "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "{dir}/base.mp4"},
                          {"-i", "{dir}/base.mp4", "-c", "copy", "-movflags",
                           "+frag_keyframe+empty_moov+default_base_moof", "{src}"}}});
    // Below 2.5 frames in half the fade, the fade through white sits on the
    // whole body stream in the one call.
    for (const int fps : {10, 15}) {
        r.push_back({.name = fmt::format("WhiteFadeAt{}Fps", fps),
                     .make = {recording(fmt::format("testsrc2=s=160x90:r={}:d=8", fps), tone(8))},
                     .hook = hook_at(2.0, 1.0)});
    }
    // One frame 0.3 of a frame late, in the second segment's share: more
    // than a container's rounding of a steady rate.
    r.push_back({.name = "OneFrameDisplaced",
                 .make = {{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=4", "-f", "lavfi", "-i",
                           "sine=f=330:sample_rate=48000:d=4", "-vf", "settb=1/3000,setpts='(N+0.3*eq(N,60))/30/TB'",
                           "-fps_mode", "vfr", "-enc_time_base:v", "1/3000", "-c:v", "libx264", "-preset", "ultrafast",
                           "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "{src}"}},
                 .line = "    rendering in one call: the source's frame rate varies\n"});
    // A recorder's H.264 with B-frames in FLV and AVI, hooked or cut from the
    // first frame or from 50 ms: ffmpeg's seek there lands on a later
    // keyframe. The cut starts with the source's frame at its start. An FLV
    // stores its frame times; an AVI does not, and keeps the one call.
    const std::vector<std::vector<std::string>> b_frames{recording(clip30, tone(8), "{dir}/base.mp4"),
                                                         {"-i", "{dir}/base.mp4", "-map", "0", "-c", "copy", "{src}"}};
    const std::string unplaced =
        "    rendering in one call: the cut's first frames could not be placed on the source's frames\n";
    for (const double start : {0.0, 0.05}) {
        const std::string at = start == 0.0 ? "AtZero" : "At50ms";
        r.push_back({.name = "BFramesFlvHooked" + at,
                     .make = b_frames,
                     .source = "src.flv",
                     .hook = hook_at(start, 1.0),
                     .extra = expect_cut_from_its_start});
        r.push_back({.name = "BFramesFlvFrom" + at.substr(2),
                     .make = b_frames,
                     .source = "src.flv",
                     .span = render::Span{start, 6.0},
                     .extra = expect_cut_from_its_start});
        r.push_back({.name = "BFramesAviHooked" + at,
                     .make = b_frames,
                     .source = "src.avi",
                     .hook = hook_at(start, 1.0),
                     .line = unplaced,
                     .extra = expect_cut_from_its_start});
    }
    // Flash-and-beep recordings, the body from 0 s: a device that started
    // late, a hook from before its first sound, a stretch the recorder wrote
    // no sound for (2 s at 3-5 s of 8, the hook in it and after it), the
    // usual frame rates, and Matroska.
    const std::vector<std::pair<double, double>> late_100ms{{0.0, 0.1}}, late_500ms{{0.0, 0.5}}, gap{{3.0, 5.0}};
    r.push_back(sync_row("InStepSound100msLate", {.silent = late_100ms}, hook_at(5.0, 1.0)));
    r.push_back(sync_row("InStepSound500msLate", {.silent = late_500ms}, hook_at(5.0, 1.0)));
    r.push_back(sync_row("InStepSound500msLateMkv", {.silent = late_500ms}, hook_at(5.0, 1.0), "src.mkv"));
    r.push_back(sync_row("InStepHookFromZeroSound500msLate", {.silent = late_500ms}, hook_at(0.0, 1.0),
                         "src.mp4", render::Span{1.0, 8.0}));
    r.push_back(sync_row("InStepGapHookInIt", {.silent = gap}, hook_at(3.4, 1.0)));
    r.push_back(sync_row("InStepGapHookAfterIt", {.silent = gap}, hook_at(5.6, 1.0)));
    r.push_back(sync_row("InStepGapHookAfterItMkv", {.silent = gap}, hook_at(5.6, 1.0), "src.mkv"));
    for (const auto& [rate, name] : {std::pair<std::string, std::string>{"10", "10"}, {"25", "25"}, {"30", "30"},
                                     {"60000/1001", "59_94"}}) {
        r.push_back(sync_row("InStepAt" + name + "Fps", {.rate = rate}, hook_at(3.0, 1.0)));
    }
    // MPEG-TS, whose seek lands on any packet and starts the picture at the
    // next keyframe (every half second here), and whose input clock starts
    // at the first packet of the streams a read keeps.
    r.push_back(sync_row("InStepSound500msLateTs", {.silent = late_500ms}, hook_at(5.0, 1.0), "src.ts"));
    r.push_back(sync_row("InStepTsHookBetweenKeyframes", {}, hook_at(3.2, 1.0), "src.ts"));
    r.push_back(sync_row("InStepTsBodyBetweenKeyframes", {}, hook_at(5.0, 1.0), "src.ts", render::Span{1.2, 8.0}));
    // A TS cut without a hook, trimmed from 0.6 s, over a stretch the
    // recorder wrote no sound for (3.27-4.01 s): the beeps after it are not
    // played early by the stretch's length.
    r.push_back({.name = "InStepTsGapNoHook",
                 .make = {testsupport::flash_beep_args({.silent = {{3.27, 4.01}}}, "{src}")},
                 .source = "src.ts",
                 .span = render::Span{0.6, 8.0},
                 .extra = played_in_step});
    // MPEG-TS with keyframes only where the row puts them, as a recorder
    // writes them every 4-10 s: a body and a hook in the file's first
    // keyframe interval, which a seek lands past; a hook and a body 3.5 s
    // after theirs; a hook and a body 11 s and 14 s after a keyframe 25 s
    // from the next (the body split at that next one). Each opens on its
    // asked frame, not a keyframe later, and renders once. (The hook from
    // 0.6 s ends before the flash at 1.57 s, which its held last frame would
    // hide.)
    const int every_4s = 120, every_25s = 750;
    r.push_back(opening_row("InStepTsBodyBeforeTheSecondKeyframe",
                            {.silent = {{0.0, 0.1}}, .keyframe_frames = every_4s}, hook_at(5.0, 1.0),
                            render::Span{0.3, 8.0}));
    r.push_back(opening_row("InStepTsHookBeforeTheSecondKeyframe", {.keyframe_frames = every_4s}, hook_at(0.6, 0.9)));
    r.push_back(opening_row("InStepTs3_5sAfterTheKeyframe", {.seconds = 10.0, .keyframe_frames = every_4s},
                            hook_at(7.5, 1.0), render::Span{3.5, 10.0}));
    r.push_back(opening_row("InStepTsKeyframes25sApart", {.seconds = 27.0, .keyframe_frames = every_25s},
                            hook_at(11.0, 1.0), render::Span{14.0, 27.0}));
    // Keyframes at 0 and 24 s only, at 10 fps (the 0 and 40 s,
    // scaled down): the hook at 21 s is read from the file's start shifted
    // back 21 s, the body at 9.3 s shifted back 9.3 s, and ffmpeg keeps one
    // allowance for a clock jump for the whole run. With the body's (20 s),
    // the hook opened on the file's first seconds. With keyframes at 27 and
    // 30 s too, at 15 fps (where a segment can start on a keyframe behind
    // two B-frames), the body to 32 s splits there, and each segment and the
    // sound pass must read as the one call does. (The body starts clear of a
    // beep, whose flash it would leave out.)
    ExactRow far_keyframes = opening_row("InStepTsKeyframes24sApart",
                                         {.rate = "10", .seconds = 25.0, .keyframes = {0.0, 24.0}},
                                         hook_at(21.0, 1.5), render::Span{9.3, 23.5});
    far_keyframes.line = "    rendering in one call: the source has no frame where a later segment could start\n";
    r.push_back(std::move(far_keyframes));
    r.push_back(opening_row("InStepTsKeyframes24sApartSplitAfter",
                            {.rate = "15", .seconds = 32.0, .keyframes = {0.0, 24.0, 27.0, 30.0}},
                            hook_at(21.0, 1.5), render::Span{9.3, 32.0}));
    // A TS body from 0.1 s opens on its first frame there, 0.1213 s (the
    // picture starts 21 ms into the file's clock); the hook at 3.11 s lies
    // 2.989 s into the body video, not 3.01 s, which the two-pass join's
    // seek there would round on to the frame after the hook's first.
    ExactRow off_grid = opening_row("InStepTsTwoPassHookInABodyFromBetweenFrames", {}, hook_at(3.11, 1.0),
                                    render::Span{0.1, 8.0});
    off_grid.extra = [opening = off_grid.extra](const RowFiles& f) {
        opening(f);
        SCOPED_TRACE("where the two-pass hook opens");
        expect_two_pass_hook_where_asked(f, 30.0);
    };
    r.push_back(std::move(off_grid));
    // A TS whose picture starts 1.5 s after its sound, the body from the
    // file's start and a short hook: the body's first frame comes later in
    // its read than the hook lasts, so its sound is cut by as much (a
    // negative delay), not started under the hook's end or left late.
    r.push_back({.name = "InStepTsPictureStarting1_5sAfterItsSound",
                 .make = {testsupport::flash_beep_args({}, "{dir}/base.mp4"),
                          {"-itsoffset", "1.5", "-i", "{dir}/base.mp4", "-i", "{dir}/base.mp4", "-filter_complex",
                           "[1:a]adelay=delays=1500:all=1[a]", "-map", "0:v", "-map", "[a]", "-c:v", "copy", "-c:a",
                           "aac", "{src}"}},
                 .source = "src.ts",
                 .hook = hook_at(3.0, 1.0),
                 .extra = in_step(9.5)});
    // 10 fps, where a frame is long against the 45 ms allowed: an AVI (its
    // time base one frame, as an older camera writes it), a Matroska (its
    // picture starts 21 ms into its clock), a body trimmed between frames and
    // a hook starting between them.
    r.push_back(sync_row("InStepAt10FpsAvi", {.rate = "10", .older_codecs = true}, hook_at(3.0, 1.0), "src.avi"));
    r.push_back(sync_row("InStepAt10FpsMkv", {.rate = "10"}, hook_at(3.0, 1.0), "src.mkv"));
    r.push_back(sync_row("InStepAt10FpsBodyBetweenFrames", {.rate = "10"}, hook_at(3.0, 1.0), "src.mp4",
                         render::Span{1.05, 8.0}));
    r.push_back(sync_row("InStepAt10FpsHookBetweenFrames", {.rate = "10"}, hook_at(3.03, 1.0)));
    // A 10 fps AVI whose time base is one frame: ffmpeg rounds a hook's seek
    // to it, for a hook from 3.049 s onto the frame before (3.0 s), for one
    // from 3.051 s onto the next frame's time, while its sound starts where
    // asked. Faded through black, the hook's pictures stay the layout's own.
    for (const auto& [start, name] : {std::pair<double, std::string>{3.049, "Back"}, {3.051, "On"}}) {
        ExactRow row = sync_row("InStepAt10FpsAviHookSeekRounded" + name, {.rate = "10", .older_codecs = true},
                                hook_at(start, 1.0, edit::hold_seconds(Config{}), edit::fade_seconds(Config{}),
                                        "fadeblack"),
                                "src.avi");
        row.extra = [in_step = row.extra](const RowFiles& f) {
            in_step(f);
            expect_hook_from_its_first_frame(f, 10.0);
        };
        r.push_back(std::move(row));
    }
    // The same AVI trimmed from 1.049 s, where the seek rounds back to 1.0 s
    // the same way: the body's picture opens on 1.1 s, its sound with it.
    r.push_back(sync_row("InStepAt10FpsAviBodySeekRoundedBack", {.rate = "10", .older_codecs = true},
                         hook_at(3.0, 1.0), "src.avi", render::Span{1.049, 8.0}));

    // The sound stops 0.1 s into the body, so the hook's held sound ends the
    // cut's: the segments keep it as the one call does.
    r.push_back({.name = "SoundEndsInTheFadeHookHeldPastIt",
                 .make = {recording(clip30, tone(2.1))},
                 .span = render::Span{2.0, 8.0},
                 .hook = hook_at(0.5, 0.5)});
    // A hook held for less than the fade, its sound a steady tone, the body
    // silent: the hook's sound keeps its level until its own fade.
    r.push_back({.name = "HookSoundFullUntilItsFade",
                 .make = {recording(clip30, {"-f", "lavfi", "-i",
                                             "aevalsrc='0.25*sin(2*PI*440*t)*lt(t,3)':s=48000:d=8"})},
                 .span = render::Span{4.0, 8.0},
                 .hook = hook_at(1.0, 1.0, 0.1),
                 .extra = expect_hook_sound_full_until_its_fade});
    // A hook 2 s into the body reads the captions shown there.
    render::HookJoin captioned = hook_at(2.0, 1.0);
    captioned.hook_offset = 2.0;
    r.push_back({.name = "HookReadsTheCaptionsAtItsPlace",
                 .make = {recording(clip30, tone(8))},
                 .hook = captioned,
                 .extra = expect_hook_captioned,
                 .captions = {{2.0, 3.0}}});
    // 1.34 s of hook to half the fade at 25 fps: 33.5 frames, the half kept.
    ExactRow half_frame = sync_row("InStepAt25FpsHookEndingOnAHalfFrame", {.rate = "25"}, hook_at(5.0, 1.0));
    half_frame.extra = in_step_to_the_frame(25.0);
    r.push_back(std::move(half_frame));
    return r;
}

// The mean grey of the first picture `vf` makes of the video's frames.
int first_grey(const fs::path& video, const std::string& vf) {
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(video), "-vf", vf + "scale=1:1", "-frames:v", "1",
                                                 "-pix_fmt", "gray", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.size() == 1 ? static_cast<unsigned char>(r.out[0]) : -1;
}

// A kept range from 50 ms of a recorder's B-frame FLV, where ffmpeg's seek
// lands on the next keyframe (0.5 s on), opens the stitch with the source's
// frame at 50 ms; each frame is its own shade of grey.
TEST(StitchFromNearTheStart, BFrameFlvRangeOpensWithItsOwnFrame) {
    testsupport::TempDir dir("stitch");
    const fs::path base = dir / "base.mp4", source = dir / "src.flv", out = dir / "stitched.mp4";
    testsupport::ffmpeg(recording("color=c=black:s=160x90:r=30:d=2,format=yuv420p,geq=lum=N*4:cb=128:cr=128",
                                  tone(2), util::path_text(base)));
    testsupport::ffmpeg({"-i", util::path_text(base), "-map", "0", "-c", "copy", util::path_text(source)});
    auto media = probe::probe_media(source);
    ASSERT_TRUE(media) << media.error().joined();
    auto st = edit::stitch_segments(tier::HardwareProfile{}, *media, source, {{0.05, 0.55}, {1.0, 1.5}}, out);
    ASSERT_TRUE(st) << st.error().joined();
    const int want = first_grey(source, "trim=start=0.050,");
    EXPECT_NEAR(first_grey(out, ""), want, 2) << "the stitch does not open with the source's frame at 50 ms";
}

class RenderExact : public ::testing::TestWithParam<ExactRow> {};

TEST_P(RenderExact, SegmentedCutIsTheOneCalls) { check_row(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sources, RenderExact, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<ExactRow>& info) { return info.param.name; });

}  // namespace
