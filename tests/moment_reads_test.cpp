// Which moment of a recording each reader shows: a story's kept ranges, the
// moving preview's excerpt, the still preview, the styles stills and the
// vision model's stills, on a recorder-like MPEG-TS (a keyframe every 250
// frames, its clock starting past 1.4 s, frames out of order) whose every
// frame tells its own number by its colour; and whether the cuts, stories
// and previews rendered at a fixed rate below the recording's keep each
// beep of a flash-and-beep recording on its flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "edit.h"
#include "hook.h"
#include "probe.h"
#include "render.h"
#include "render_hook.h"
#include "render_segments.h"
#include "screen.h"
#include "standins/llm/fixture.h"
#include "support.h"
#include "vision.h"

namespace {

using util::Json;

// Frame N is flat grey-blue: its brightness counts the frames within its
// second (7 levels apart), its blue the seconds (8 apart), steps no
// encoder at this quality blurs.
std::string numbered_picture(int fps, int seconds) {
    return fmt::format("color=c=black:s=160x90:r={}:d={},format=yuv420p,"
                       "geq=lum='16+7*mod(N,30)':cb='16+8*floor(N/30)':cr=128",
                       fps, seconds);
}

int frame_number(int y, int u) {
    return static_cast<int>(std::lround((u - 16) / 8.0)) * 30 + static_cast<int>(std::lround((y - 16) / 7.0));
}

// The frame number each decoded picture of `video` shows, read from the
// middle of its picture (where every layout puts the recording, and a
// still's captions are not). Each picture the file holds once: raw video
// is written at a constant rate unless told otherwise, which would repeat
// a picture across a hole in the file's times.
std::vector<int> frames_shown(const fs::path& video, const std::string& region = "iw/4:ih/8:iw*3/8:ih*7/16") {
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(video), "-map", "0:v:0", "-vf",
                                                 "crop=" + region + ",scale=1:1:flags=area,format=yuv444p",
                                                 "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<int> frames;
    for (std::size_t i = 0; i + 2 < r.out.size(); i += 3) {
        frames.push_back(frame_number(static_cast<unsigned char>(r.out[i]), static_cast<unsigned char>(r.out[i + 1])));
    }
    return frames;
}

int frame_shown(const fs::path& image, const std::string& region = "iw/4:ih/8:iw*3/8:ih*7/16") {
    const auto frames = frames_shown(image, region);
    return frames.size() == 1 ? frames[0] : -1;
}

// The times of `video`'s frames, in seconds after the container's start
// (`start`), in display order: a packet the decoder discards (an edit list
// ends before it) is no frame.
std::vector<double> frame_times_of(const fs::path& video, double* start = nullptr) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "packet=pts_time,flags:format=start_time", "-of", "json",
                                                  util::path_text(video)});
    const auto doc = util::parse_json(r.out);
    EXPECT_TRUE(doc) << r.out << r.err;
    if (!doc) return {};
    const double from = std::stod((*doc)["format"].value("start_time", std::string("0")));
    if (start) *start = from;
    std::vector<double> times;
    for (const auto& p : (*doc)["packets"]) {
        if (p.value("flags", std::string()).find('D') != std::string::npos) continue;
        times.push_back(std::stod(p["pts_time"].get<std::string>()) - from);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The first frame at or after `t` seconds: what a read from `t` shows first.
// A frame at `t` itself may come out a hair before it from ffprobe's decimals.
int frame_at_or_after(const std::vector<double>& frame_times, double t) {
    return static_cast<int>(std::lower_bound(frame_times.begin(), frame_times.end(), t - 1e-7) -
                            frame_times.begin());
}

// The recording, made once for every row: 24 s of x264 with B-frames and
// AAC in MPEG-TS, as a recorder writes it.
struct Recording {
    testsupport::TempDir dir{"moments"};
    fs::path path = dir / "rec.ts";
    std::vector<double> frame_times;  // seconds after the container's start, in display order

    Recording() {
        testsupport::ffmpeg({"-f", "lavfi", "-i", numbered_picture(30, 24), "-f", "lavfi", "-i", "sine=f=440:d=24", "-c:v",
                             "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "250", "-keyint_min", "250",
                             "-x264-params", "scenecut=0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
                             util::path_text(path)});
        double start = 0.0;
        frame_times = frame_times_of(path, &start);
        EXPECT_GT(start, 1.0) << "the recording's clock starts at 0";
    }

    int frame_at(double t) const { return frame_at_or_after(frame_times, t); }
};

const Recording& recording() {
    static const Recording made;  // shared by the rows a process runs, removed at its exit
    return made;
}

// A project holding the recording as clips_in/rec.ts, with the speech and
// face/motion stand-ins and small frames.
struct Project {
    testsupport::TempDir dir{"moments-project"};
    fs::path clip;

    // `fps`: the render's rate ("0": the recording's own, frame for frame);
    // `source`: the recording to hold, as clips_in/rec with its own extension.
    explicit Project(const std::string& more = "", const std::string& fps = "10", const fs::path& source = {}) {
        const fs::path from = source.empty() ? recording().path : source;
        clip = dir / "clips_in" / ("rec" + util::path_text(from.extension()));
        fs::create_directories(dir / "clips_in");
        fs::copy_file(from, clip);
        testsupport::install_vision_standin(dir.path());
        testsupport::write_file(dir / "config/local.toml",
                                "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                    util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                                    "\"\n\n[llm]\nenabled = false\n\n[render]\nwidth = 270\nheight = 480\nfps = " + fps +
                                    "\n\n[captions]\nmargin_v = 105\n" + more);
    }
    fs::path operator/(const std::string& rel) const { return dir / rel; }
    fs::path work() const { return dir / "work/rec"; }

    testsupport::RunOutput run(const std::vector<std::string>& args,
                               std::vector<std::pair<std::string, std::string>> env = {}) const {
        std::vector<std::string> full{"--root", util::path_text(dir.path())};
        full.insert(full.end(), args.begin(), args.end());
        env.emplace_back("MORVENCAL_PROGRESS", "0");
        return testsupport::run_morvencal(full, env);
    }
    // The story of two kept ranges, 3.1-12.2 s (in the first keyframe's
    // stretch) and 17.5-23.0 s, stored as the clip's one hook plan with the
    // trim and hook given.
    Status store_story(hook::Range trim, hook::Range hook) const {
        return testsupport::store_hook_choice(work() / "hook.json",
                                              {{trim.first, trim.second, hook.first, hook.second, "verbal", "Story",
                                                "two ranges", {}, story_ranges(), "context"}});
    }
    static std::vector<hook::Range> story_ranges() { return {{3.1, 12.2}, {17.5, 23.0}}; }
    Status store_story(hook::Range trim, hook::Range hook, const std::vector<hook::Range>& ranges) const {
        return testsupport::store_hook_choice(work() / "hook.json",
                                              {{trim.first, trim.second, hook.first, hook.second, "verbal", "Story",
                                                "ranges", {}, ranges, "context"}});
    }
    // The clip's one hook plan, its body the trim.
    Status store_cut(hook::Range trim, hook::Range hook) const {
        return testsupport::store_hook_choice(work() / "hook.json", {{trim.first, trim.second, hook.first, hook.second,
                                                                      "verbal", "Cut", "one", {}, {}, ""}});
    }
    // A face/motion record stored as `run` and `styles` keep it, so no sidecar
    // runs; the clip's results folder made first, as a run makes it.
    void store_vision() const {
        testsupport::own_results_folder(work(), clip, dir.path());
        testsupport::write_file(work() / "vision.json", util::json_text(vision::serialize_vision(vision::Vision{})));
    }
};

// `count` frames one after another from frame `first`.
std::vector<int> run_of(int first, int count) {
    std::vector<int> frames(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) frames[static_cast<std::size_t>(i)] = first + i;
    return frames;
}

// The number of the first frame where two lists part, for a readable failure.
std::string first_difference(const std::vector<int>& got, const std::vector<int>& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    const auto at = [&](const std::vector<int>& v) { return i < v.size() ? std::to_string(v[i]) : "none"; };
    return fmt::format("{} frames, {} wanted; they part at {}: got {}, want {}", got.size(), want.size(), i, at(got),
                       at(want));
}

double stream_seconds(const fs::path& video, const std::string& stream) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                                  "stream=duration", "-of", "csv=p=0", util::path_text(video)});
    return std::atof(r.out.c_str());
}
double sound_seconds(const fs::path& video) { return stream_seconds(video, "a:0"); }
double picture_seconds(const fs::path& video) { return stream_seconds(video, "v:0"); }

}  // namespace

// Each kept range of a story plays its own frames in the stitched body.
TEST(MomentReads, StoryRangesPlayTheirOwnFrames) {
    const Recording& rec = recording();
    Project p("\n[edit]\nbody_mode = \"context\"\n");
    p.store_vision();
    ASSERT_TRUE(p.store_story({0.0, 24.0}, {13.0, 15.0}));
    auto r = p.run({"run", "--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    std::vector<fs::path> stitched;
    for (const auto& e : fs::directory_iterator(p.work())) {
        const std::string name = util::path_text(e.path().filename());
        if (name.starts_with("stitched") && name.ends_with(".mp4")) stitched.push_back(e.path());
    }
    ASSERT_EQ(stitched.size(), 1u) << r.out;
    std::vector<int> want;
    for (const auto& [s, e] : Project::story_ranges()) {
        const auto part = run_of(rec.frame_at(s), rec.frame_at(e) - rec.frame_at(s));
        want.insert(want.end(), part.begin(), part.end());
    }
    const auto got = frames_shown(stitched[0]);
    EXPECT_EQ(got, want) << first_difference(got, want);
    // The sound read with them lasts as long.
    EXPECT_NEAR(sound_seconds(stitched[0]), static_cast<double>(want.size()) / 30.0, 0.05);
}

// A story whose ranges lie at different distances from their keyframes, in
// a 15 fps TS with keyframes at 0 and 24 s only: the first range is read
// from the file's start shifted back 21 s, the second from the keyframe at
// 24 s shifted back 0.2 s, the third from there shifted back 9.5 s. ffmpeg
// keeps one allowance for a clock jump for all inputs, the last given: each
// input must carry the largest (the first's), not the last's, or the first
// range opens on the file's first frames.
TEST(MomentReads, StoryRangesFarFromTheirKeyframesOpenOnTheirFrames) {
    testsupport::TempDir dir{"far-keyframes"};
    const fs::path source = dir / "rec.ts", out = dir / "stitched.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i",
                         numbered_picture(15, 36),
                         "-f", "lavfi", "-i", "sine=f=440:d=36", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2",
                         "-g", "1000", "-keyint_min", "1000", "-x264-params", "scenecut=0", "-force_key_frames",
                         "0,24", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", util::path_text(source)});
    const auto frame_times = frame_times_of(source);
    const auto media = probe::probe_media(source);
    ASSERT_TRUE(media) << media.error().joined();
    const std::vector<hook::Range> ranges{{21.0, 22.5}, {24.2, 25.0}, {33.5, 34.5}};
    const auto st = edit::stitch_segments(tier::HardwareProfile{}, *media, source, ranges, out);
    ASSERT_TRUE(st) << st.error().joined();
    std::vector<int> want;
    for (const auto& [s, e] : ranges) {
        const int first = frame_at_or_after(frame_times, s);
        const auto part = run_of(first, frame_at_or_after(frame_times, e) - first);
        want.insert(want.end(), part.begin(), part.end());
    }
    const auto got = frames_shown(out);
    EXPECT_EQ(got, want) << first_difference(got, want);
}

// A story's hook inside its first kept range, joined in two passes (a
// transition the one-pass graph does not draw): the hook is cut from the
// body video where its first frame is there, counted from the body's own
// first frame (the recording's first at or after the range's start, 27 ms
// after it), and opens on the frame at its start, not the one after.
TEST(MomentReads, AStoryHookInItsFirstRangeOpensOnItsFrame) {
    const Recording& rec = recording();
    Project p("\n[edit]\nbody_mode = \"context\"\ntransition = \"wipeleft\"\n", "0");
    p.store_vision();
    ASSERT_TRUE(p.store_story({3.1, 23.0}, {5.02, 7.02}));
    auto r = p.run({"run", "--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto got = frames_shown(p / "out/rec_9x16.mp4");
    ASSERT_GE(got.size(), 10u) << r.out;
    const std::vector<int> opening(got.begin(), got.begin() + 10);
    const auto want = run_of(rec.frame_at(5.02), 10);
    EXPECT_EQ(opening, want) << first_difference(opening, want);
}

// `preview rec.ts --at 9 --seconds 8` cuts the 8 s from 9 s: picture and sound.
TEST(MomentReads, MovingPreviewShowsTheSecondsAsked) {
    const Recording& rec = recording();
    Project p;
    auto r = p.run({"preview", "rec.ts", "--at", "9", "--seconds", "8"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path excerpt = p / "work/_preview/excerpt.mp4";
    const auto got = frames_shown(excerpt);
    const auto want = run_of(rec.frame_at(9.0), 240);
    EXPECT_EQ(got, want) << first_difference(got, want);
    EXPECT_NEAR(sound_seconds(excerpt), 8.0, 0.05);
}

// An ordinary recorder's TS, whose packets state the durations they step
// by, pays nothing for the care a drifting one takes: every read of it,
// sought earlier onto a keyframe or not, decodes on the decoder's own
// threads, and no ffmpeg decode runs to place it.
TEST(MomentReads, AnOrdinaryTsIsReadOnTheDecodersThreadsWithoutAMeasuringDecode) {
    const Recording& rec = recording();
    testsupport::TempDir dir{"ordinary-ts"};
    const fs::path log = dir / "ffmpeg.log";
    const fs::path ffmpeg = testsupport::write_script(
        dir / "ffmpeg-logged", "printf '%s\\n' \"$*\" >> '" + util::path_text(log) + "'\nexec ffmpeg \"$@\"\n");
    testsupport::ScopedEnv env("MORVENCAL_FFMPEG", util::path_text(ffmpeg));
    const auto reading = render::probe_reading(rec.path);
    // In the file's first keyframe interval, and past its keyframes at 8.3 s and 16.7 s.
    const std::vector<double> times{4.1, 9.0, 17.5};
    std::vector<std::vector<std::string>> reads;
    for (const double t : times) {
        reads.push_back(render::read_from(reading, rec.path, t, 2.0).read.args());
        std::vector<std::string> body;
        render::push_input_args(render::with_working_seek({rec.path, render::Span{t, t + 3.0}}, reading), body);
        reads.push_back(body);
    }
    for (const auto& still : render::read_each_from(reading, rec.path, times)) reads.push_back(still.read.args());
    for (const auto& args : reads) {
        EXPECT_EQ(std::find(args.begin(), args.end(), "-threads"), args.end()) << testing::PrintToString(args);
        EXPECT_NE(std::find(args.begin(), args.end(), "-itsoffset"), args.end()) << testing::PrintToString(args);
    }
    EXPECT_FALSE(fs::exists(log)) << testsupport::read_file(log);
}

// The white flashes of a flash-and-beep video, in seconds after `start`.
std::vector<double> white_flashes(const fs::path& video, double start = 0.0) {
    std::vector<double> at;
    for (const auto& f : testsupport::measure_sync(video).white) at.push_back(f.flash - start);
    return at;
}

// Fails the current test unless the flashes of `cut` are those of the
// source's stretch from its frame at `first` seconds (after the source's
// start), `seconds` long, each where it lies in that stretch to the half frame.
void expect_flashes_from(const fs::path& cut, const std::vector<double>& source_flashes, double first, double seconds,
                         double fps) {
    std::vector<double> want;
    for (const double t : source_flashes) {
        if (t >= first - 1e-6 && t < first + seconds - 0.5 / fps) want.push_back(t - first);
    }
    const auto got = white_flashes(cut);
    ASSERT_FALSE(want.empty()) << "no flash to tell the moment by";
    bool same = got.size() == want.size();
    for (std::size_t i = 0; same && i < want.size(); ++i) same = std::abs(got[i] - want[i]) < 0.5 / fps;
    EXPECT_TRUE(same) << util::path_text(cut.filename()) << ": flashes at " << testing::PrintToString(got)
                      << " s, not at " << testing::PrintToString(want) << " s";
}

// A recorder's MPEG-TS (its clock from 1.4 s, keyframes 16 s apart) whose
// sound has no packets from 20.27 s to 21.01 s: `preview --at 19.5` opens on
// the frame at 19.5 s, and every beep after the stretch without sound stays
// on its flash, in the excerpt and in the preview.
TEST(MomentReads, MovingPreviewKeepsItsSoundInStepAcrossAGap) {
    testsupport::TempDir src{"gap-source"};
    const fs::path clip = src / "gap.ts";
    testsupport::ffmpeg(testsupport::flash_beep_args(
        {.seconds = 28.0, .silent = {{20.27, 21.01}}, .keyframes = {0.0, 16.0}}, util::path_text(clip)));
    double start = 0.0;
    const auto frames = frame_times_of(clip, &start);
    ASSERT_GT(start, 1.0) << "the recording's clock starts at 0";
    const double first = frames[static_cast<std::size_t>(frame_at_or_after(frames, 19.5))];

    Project p("", "0", clip);
    auto r = p.run({"preview", "rec.ts", "--at", "19.5", "--seconds", "8"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto source_flashes = white_flashes(clip, start);
    for (const fs::path& cut : {p / "work/_preview/excerpt.mp4", p / "out/previews/preview_cli.mp4"}) {
        SCOPED_TRACE(util::path_text(cut.filename()));
        expect_flashes_from(cut, source_flashes, first, 8.0, 30.0);
        testsupport::expect_in_step(testsupport::as_played(cut, src.path()), {});
    }
}

// A recording without sound packets from 4 s to 6 s, in each container a
// recorder writes: `preview --at 1.52 --seconds 4` ends in that stretch.
// The excerpt's and the preview's sound last as long as their picture,
// silence to the end, not 2.5 s.
class PreviewEndingWithoutSound : public ::testing::TestWithParam<const char*> {};

TEST_P(PreviewEndingWithoutSound, LastsAsLongAsItsPicture) {
    testsupport::TempDir src{"gap-end"};
    const fs::path clip = src / fmt::format("gap.{}", GetParam());
    testsupport::ffmpeg(testsupport::flash_beep_args({.seconds = 8.0, .silent = {{4.0, 6.0}}}, util::path_text(clip)));
    Project p("", "0", clip);
    auto r = p.run({"preview", util::path_text(p.clip.filename()), "--at", "1.52", "--seconds", "4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const fs::path& made : {p / "work/_preview/excerpt.mp4", p / "out/previews/preview_cli.mp4"}) {
        SCOPED_TRACE(util::path_text(made.filename()));
        EXPECT_NEAR(picture_seconds(made), 4.0, 0.05);
        EXPECT_NEAR(sound_seconds(made), picture_seconds(made), 0.025);
    }
}

INSTANTIATE_TEST_SUITE_P(MomentReads, PreviewEndingWithoutSound, ::testing::Values("ts", "mkv", "flv", "mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// `preview --at 6 --seconds 4` of an 8 s clip runs to the clip's end: the
// excerpt and the preview last the 2 s left, their sound no longer than
// their picture (the silence that holds a sound to its picture's end is
// reckoned from the seconds the clip has, not the seconds asked).
TEST(MomentReads, MovingPreviewToTheClipsEndLastsAsLongAsItsPicture) {
    testsupport::TempDir src{"to-the-end"};
    const fs::path clip = src / "rec.mp4";
    testsupport::ffmpeg(testsupport::flash_beep_args({.seconds = 8.0}, util::path_text(clip)));
    Project p("", "0", clip);
    auto r = p.run({"preview", "rec.mp4", "--at", "6", "--seconds", "4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const fs::path& made : {p / "work/_preview/excerpt.mp4", p / "out/previews/preview_cli.mp4"}) {
        SCOPED_TRACE(util::path_text(made.filename()));
        EXPECT_NEAR(picture_seconds(made), 2.0, 0.05);
        EXPECT_NEAR(sound_seconds(made), picture_seconds(made), 0.025);
    }
}

// A hooked cut whose body ends where the recording has no sound packets
// (12.0 s, in 11-13 s): the cut's sound lasts as long as its picture,
// silence to the end, not a second less.
TEST(MomentReads, HookedCutEndingWithoutSoundLastsAsLongAsItsPicture) {
    testsupport::TempDir src{"gap-cut"};
    const fs::path clip = src / "gap.ts";
    testsupport::ffmpeg(testsupport::flash_beep_args({.seconds = 14.0, .silent = {{11.0, 13.0}}}, util::path_text(clip)));
    Project p("", "0", clip);
    p.store_vision();
    ASSERT_TRUE(p.store_cut({0.5, 12.0}, {3.0, 5.0}));
    auto r = p.run({"run", "--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path cut = p / "out/rec_9x16.mp4";
    EXPECT_GT(picture_seconds(cut), 12.0) << r.out;
    EXPECT_NEAR(sound_seconds(cut), picture_seconds(cut), 0.025);
}

// A cut joined in two passes whose body ends where the recording has no
// sound packets: the body's sound is held with silence to its picture's end,
// as its one ffmpeg call writes it, so the cut's sound lasts as long as its
// picture. The body is rendered once, nothing said to have failed: in
// segments where it is long enough for them and the machine has the
// processors (the join's check then expects the silence the one call writes).
// The finished body is checked once, by the join's check or the one call's.
struct BodyEndingWithoutSound {
    const char* name;
    double seconds;
    std::pair<double, double> silent;
    double trim_end;
};
void PrintTo(const BodyEndingWithoutSound& c, std::ostream* os) { *os << c.name; }

class TwoPassBodyEndingWithoutSound : public ::testing::TestWithParam<BodyEndingWithoutSound> {};

TEST_P(TwoPassBodyEndingWithoutSound, IsRenderedOnceWithItsSoundHeldToItsPicturesEnd) {
    const auto& c = GetParam();
    testsupport::TempDir src{"gap-body"};
    const fs::path clip = src / "gap.mp4";
    testsupport::ffmpeg(testsupport::flash_beep_args({.seconds = c.seconds, .silent = {c.silent}},
                                                     util::path_text(clip)));
    Project p("\n[edit]\ntransition = \"fade\"\n", "0", clip);
    p.store_vision();
    ASSERT_TRUE(p.store_cut({0.0, c.trim_end}, {5.0, 7.0}));
    const fs::path log = src / "ffprobe-calls.log";
    const fs::path ffprobe = testsupport::write_script(
        src / "ffprobe", "printf '%s\\n' \"$*\" >> '" + util::path_text(log) + "'\nexec ffprobe \"$@\"\n");
    auto r = p.run({"run", "--all"}, {{"MORVENCAL_FFPROBE", util::path_text(ffprobe)}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("render failed"), std::string::npos) << r.out;
    const std::regex body_checked("format=duration .*/body\\.[0-9]+\\.part\\.mp4$");
    std::istringstream calls(testsupport::read_file(log));
    std::size_t checks = 0;
    for (std::string call; std::getline(calls, call);) checks += std::regex_search(call, body_checked);
    EXPECT_EQ(checks, 1u);
    const unsigned threads = std::thread::hardware_concurrency();
    const bool split = render::segment_count(c.trim_end, threads == 0 ? 4 : threads) >= 2;
    EXPECT_EQ(fs::exists(render::segments_command_file(p.work())), split) << r.out;
    const fs::path cut = p / "out/rec_9x16.mp4";
    EXPECT_GT(picture_seconds(cut), c.trim_end) << "the hook and its hold come before the body";
    EXPECT_NEAR(sound_seconds(cut), picture_seconds(cut), 0.025);
}

INSTANTIATE_TEST_SUITE_P(MomentReads, TwoPassBodyEndingWithoutSound,
                         ::testing::Values(BodyEndingWithoutSound{"InOneCall", 12.0, {10.5, 12.0}, 11.5},
                                           BodyEndingWithoutSound{"InSegments", 30.0, {22.0, 26.0}, 24.0}),
                         [](const ::testing::TestParamInfo<BodyEndingWithoutSound>& info) {
                             return std::string(info.param.name);
                         });

// A Matroska whose picture starts 21 ms into its clock (23.976 fps), cut
// from 0 s with a hook from 0 s, its body ending 5 ms before a frame: ffmpeg
// counts the read's end from its first frame, and kept that frame too. The
// cut ends on the frame before, its sound with it.
TEST(MomentReads, BodyFromTheStartEndsBeforeTheFrameAfterItsEnd) {
    testsupport::TempDir src{"late-picture"};
    const fs::path clip = src / "late.mkv";
    testsupport::ffmpeg(
        testsupport::flash_beep_args({.rate = "24000/1001", .seconds = 13.0, .numbered = true}, util::path_text(clip)));
    const auto times = frame_times_of(clip);
    ASSERT_GT(times.size(), 300u);
    ASSERT_GT(times.front(), 0.01) << "the picture starts with the clock";
    // A body of 12 s: a shorter one would be lengthened as a hook plan's is.
    const double end = std::round((times[288] - 0.005) * 1000.0) / 1000.0;
    Project p("", "0", clip);
    p.store_vision();
    ASSERT_TRUE(p.store_cut({0.0, end}, {0.0, 2.0}));
    auto r = p.run({"run", "--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path cut = p / "out/rec_9x16.mp4";
    const auto got = frames_shown(cut);
    ASSERT_FALSE(got.empty()) << r.out;
    EXPECT_EQ(got.back(), 287) << "the body ending at " << end << " s";
    EXPECT_NEAR(sound_seconds(cut), picture_seconds(cut), 0.025);
}

// A recorder's MPEG-TS that dropped two frames (3.0 and 3.033 s):
// `preview --at 2.5 --seconds 2` holds each frame whose time lies in its
// seconds once, and shows none twice to fill the hole.
TEST(MomentReads, MovingPreviewRepeatsNoFrameWhereTheRecordingMissesSome) {
    testsupport::TempDir src{"dropped-source"};
    const fs::path clip = src / "dropped.ts";
    testsupport::ffmpeg({"-f", "lavfi", "-i", numbered_picture(30, 6), "-f", "lavfi", "-i", "sine=f=440:d=6", "-vf",
                         "select='not(between(n,90,91))'", "-fps_mode", "passthrough", "-c:v", "libx264", "-preset",
                         "ultrafast", "-bf", "2", "-g", "250", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
                         util::path_text(clip)});
    const auto times = frame_times_of(clip);
    ASSERT_EQ(times.size(), 178u);
    std::vector<int> want;
    for (int n = 0; n < 180; ++n) {
        const double t = times[static_cast<std::size_t>(n < 90 ? n : n - 2)];
        if (n != 90 && n != 91 && t >= 2.5 - 1e-6 && t < 4.5 - 1e-6) want.push_back(n);
    }

    Project p("", "10", clip);
    auto r = p.run({"preview", "rec.ts", "--at", "2.5", "--seconds", "2"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto got = frames_shown(p / "work/_preview/excerpt.mp4");
    EXPECT_EQ(got, want) << first_difference(got, want);
}

// The number of the first frame ffmpeg shows from `t` seconds of `video`
// on, decoding the whole file: the frame whose time as ffmpeg reads it is
// the first at or after `t`.
int frame_decoded_from(const fs::path& video, double t) {
    auto r = testsupport::run_program(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video), "-map", "0:v:0",
                   "-vf", fmt::format("select='gte(t,{})',crop=iw/4:ih/8:iw*3/8:ih*7/16,scale=1:1:flags=area,format=yuv444p", t),
                   "-frames:v", "1", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.out.size() != 3) return -1;
    return frame_number(static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]));
}

// The time of the first frame ffmpeg shows at or after `t` seconds of
// `video`, decoding the whole file.
double decoded_time_from(const fs::path& video, double t) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "frame=best_effort_timestamp_time", "-of", "csv=p=0",
                                                  util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    double first = -1.0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const double at = std::atof(line.c_str());
        if (!line.empty() && at >= t && (first < 0.0 || at < first)) first = at;
    }
    return first;
}

// An AVI holding a recorder's H.264 with B-frames, whose cuts keep the one
// call (their first frames cannot be placed on the file's): a hook from
// 13.37 s and `preview --at 13.37` open on the same frame, the first ffmpeg
// shows at or after 13.37 s, not the one before, and the hook's beep sounds
// under the frame ffmpeg shows with it.
TEST(MomentReads, HookAndPreviewOfAnAviWithBFramesOpenOnOneFrame) {
    testsupport::TempDir src{"avi-source"};
    const fs::path base = src / "base.mp4", clip = src / "rec.avi";
    testsupport::ffmpeg({"-f", "lavfi", "-i",
                         numbered_picture(30, 16),
                         "-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*1000*t)*between(t,13.9,13.96)':s=48000:d=16",
                         "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "60", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", util::path_text(base)});
    testsupport::ffmpeg({"-i", util::path_text(base), "-map", "0", "-c", "copy", util::path_text(clip)});
    const int want = frame_decoded_from(clip, 13.37);
    ASSERT_NE(want, frame_decoded_from(clip, 13.34)) << "13.37 s is on a frame";
    const double opening = decoded_time_from(clip, 13.37);
    // Where ffmpeg plays the beep (an AVI keeps the AAC encoder's priming).
    const auto source_beeps = testsupport::sound_onsets(clip);
    ASSERT_EQ(source_beeps.size(), 1u);

    Project p("", "0", clip);
    p.store_vision();
    ASSERT_TRUE(testsupport::store_hook_choice(
        p.work() / "hook.json", {{0.0, 16.0, 13.37, 15.37, "verbal", "Hook", "from between frames", {}, {}, ""}}));
    auto run = p.run({"run", "--all"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto preview = p.run({"preview", "rec.avi", "--at", "13.37", "--seconds", "2"});
    ASSERT_EQ(preview.code, 0) << preview.out << preview.err;

    const auto hooked = frames_shown(p / "out/rec_9x16.mp4");
    ASSERT_FALSE(hooked.empty()) << run.out;
    EXPECT_EQ(hooked.front(), want) << "the hook";
    const auto beeps = testsupport::sound_onsets(p / "out/rec_9x16.mp4");
    ASSERT_FALSE(beeps.empty()) << "the hook's beep is not heard";
    EXPECT_NEAR(beeps.front(), source_beeps.front() - opening, 0.5 / 30.0) << "the hook's beep, its picture opening at " << opening;
    const auto excerpt = frames_shown(p / "work/_preview/excerpt.mp4");
    ASSERT_FALSE(excerpt.empty());
    EXPECT_EQ(excerpt.front(), want) << "the preview";
}

// `preview rec.ts --still --at 9` analyses the six seconds from 9 s and shows
// the frame 0.3 s later, with the sample captions below it.
TEST(MomentReads, StillPreviewShowsItsMoment) {
    const Recording& rec = recording();
    Project p;
    auto r = p.run({"preview", "rec.ts", "--still", "--at", "9", "--out", util::path_text(p / "still.jpg")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto excerpt = frames_shown(p / "work/_preview/still_excerpt.mp4");
    ASSERT_FALSE(excerpt.empty());
    EXPECT_EQ(excerpt.front(), rec.frame_at(9.0));
    // The upper middle of the frame: the recording, clear of the captions.
    EXPECT_EQ(frame_shown(p / "still.jpg", "iw/4:ih/10:iw*3/8:ih/10"), rec.frame_at(9.3));
}

// Every still of `styles rec.ts --at 9` shows the frame at 9 s.
TEST(MomentReads, StylesStillsShowTheMomentAsked) {
    const Recording& rec = recording();
    Project p;
    p.store_vision();
    auto r = p.run({"styles", "rec.ts", "--at", "9"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char* id : {"fullbleed_auto", "fullbleed_top", "fullbleed_bottom", "band"}) {
        EXPECT_EQ(frame_shown(p / fmt::format("out/previews/rec__{}.jpg", id)), rec.frame_at(9.0)) << id;
    }
}

// The vision model is shown the frames at the times the signals chose: one
// before the recording's second keyframe, the others between keyframes.
TEST(MomentReads, VisionModelIsShownTheChosenMoments) {
    const Recording& rec = recording();
    llmtest::Project p;
    testsupport::write_file(p.dir / "models/gguf/vision.gguf", "GGUF");
    testsupport::write_file(p.dir / "models/gguf/mmproj.gguf", "GGUF");
    p.cfg.llm.vision_model = "models/gguf/vision.gguf";
    p.cfg.llm.vision_mmproj = "models/gguf/mmproj.gguf";
    auto server = llm::start_vision_server(p.root(), p.cfg);
    ASSERT_TRUE(server) << server.error().joined();

    signals::Signals sig;
    for (double t : {3.11, 9.01, 17.51}) sig.audio_peaks.push_back({t, 3.0});
    // The peaks and the middle of the clip (12 s).
    const std::vector<double> times{3.11, 9.01, 12.0, 17.51};
    ASSERT_EQ(screen::choose_frame_times(sig, 24.0, 0), times);
    testing::internal::CaptureStdout();
    auto got = screen::run_vision_pass(*server, rec.path, sig, 24.0, p.dir / "work", 0, 64, std::nullopt, false);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().joined();

    std::vector<Json> requests;
    for (auto& b : p.chat_bodies()) {
        if (b["messages"][1]["content"].is_array()) requests.push_back(std::move(b));
    }
    EXPECT_EQ(requests.size(), times.size()) << "a still was not taken";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Which time the still stands for, as its question says.
        const std::string text = requests[i]["messages"][1]["content"][0]["text"];
        const auto t = std::find_if(times.begin(), times.end(), [&](double x) {
            return text.starts_with(fmt::format("Frame at {:.1f} seconds", x));
        });
        ASSERT_NE(t, times.end()) << text;
        const std::string url = requests[i]["messages"][1]["content"][1]["image_url"]["url"];
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_EQ(url.rfind(prefix, 0), 0u);
        const fs::path b64 = p.dir / "image.b64", jpeg = p.dir / fmt::format("still{}.jpg", i);
        testsupport::write_file(b64, url.substr(prefix.size()));
        testsupport::write_file(jpeg, testsupport::run_program("base64", {"-d", util::path_text(b64)}).out);
        EXPECT_EQ(frame_shown(jpeg), rec.frame_at(*t)) << "the still at " << *t << " s";
    }
}

// A recorder's H.264 whose own stream states 25 fps while its packets come
// at 30 (as a camera or an older encoder may write it), remuxed to MPEG-TS by
// stream copy: its packets state durations of 25 fps, and ffmpeg moves the
// clock of a read sought earlier onto a keyframe by their drift at each
// packet the decoder holds back, as many as its threads make it. Each read
// from a moment between keyframes (every 5 s) still opens on its frame.
// `decoding_times`: the same from an MP4 written without composition
// offsets, whose packets carry their decoding time as their presentation
// time while its frames come out of order: the frame at a time is then the
// one a decode of the whole file shows there.
struct DriftingTs {
    testsupport::TempDir dir{"drifting"};
    fs::path path = dir / "rec.ts";
    std::vector<double> frame_times;

    explicit DriftingTs(bool decoding_times) {
        const fs::path base = dir / "base.mp4";
        testsupport::ffmpeg({"-f", "lavfi", "-i",
                             numbered_picture(30, 12),
                             "-f", "lavfi", "-i", "sine=f=440:d=12", "-c:v", "libx264", "-preset", "ultrafast", "-bf",
                             "2", "-g", "150", "-keyint_min", "150", "-x264-params", "scenecut=0", "-pix_fmt",
                             "yuv420p", "-c:a", "aac", util::path_text(base)});
        const std::string bsf =
            decoding_times ? "setts=pts=DTS,h264_metadata=tick_rate=50" : "h264_metadata=tick_rate=50";
        testsupport::ffmpeg({"-i", util::path_text(base), "-map", "0", "-c", "copy", "-bsf:v", bsf, "-f", "mpegts",
                             util::path_text(path)});
        frame_times = decoding_times ? decoded_times() : frame_times_of(path);
    }
    int frame_at(double t) const { return frame_at_or_after(frame_times, t); }

    // The time a plain decode of the whole file gives each frame, the
    // frames coming out in the order of their numbers. The last few, which
    // the decoder hands on at the end timed by their packets, go back in
    // time: only those before are kept.
    std::vector<double> decoded_times() const {
        auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-nostdin", "-i", util::path_text(path), "-map",
                                                     "0:v:0", "-vf", "showinfo", "-f", "null", "-"});
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<double> times;
        const std::string key = " pts_time:";
        for (std::size_t at = r.err.find(key); at != std::string::npos; at = r.err.find(key, at + 1)) {
            const double t = std::stod(r.err.substr(at + key.size()));
            if (!times.empty() && t <= times.back()) break;
            times.push_back(t);
        }
        EXPECT_GT(times.size(), 340u);
        return times;
    }
};

const DriftingTs& drifting_ts() {
    static const DriftingTs made(false);
    return made;
}
const DriftingTs& ts_of_decoding_times() {
    static const DriftingTs made(true);
    return made;
}

struct DriftingRow {
    const char* name;
    const DriftingTs& (*source)();
};
void PrintTo(const DriftingRow& row, std::ostream* os) { *os << row.name; }

class DriftingTsReads : public ::testing::TestWithParam<DriftingRow> {};

INSTANTIATE_TEST_SUITE_P(MomentReads, DriftingTsReads,
                         ::testing::Values(DriftingRow{"StatingAnotherRate", drifting_ts},
                                           DriftingRow{"CarryingDecodingTimesAsShown", ts_of_decoding_times}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DriftingTsReads, OpenOnTheirFrame) {
    const DriftingTs& rec = GetParam().source();
    // 5.03 s: a frame past the second keyframe's packet.
    const std::vector<double> times{4.1, 5.03, 8.1, 9.5, 11.2};
    const auto reading = render::probe_reading(rec.path);
    const auto each = render::read_each_from(reading, rec.path, times);
    ASSERT_EQ(each.size(), times.size());
    testsupport::TempDir out{"drifting-reads"};
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto first = [&](const render::InputRead& read) {
            std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
            const auto input = read.args();
            args.insert(args.end(), input.begin(), input.end());
            const fs::path jpeg = out / "first.jpg";
            args.insert(args.end(), {"-frames:v", "1", "-q:v", "2", "-update", "1", util::path_text(jpeg)});
            testsupport::ffmpeg(args);
            return frame_shown(jpeg, "iw/4:ih/4:iw/2:ih/2");
        };
        EXPECT_EQ(first(each[i].read), rec.frame_at(times[i])) << "the still at " << times[i] << " s";
        EXPECT_EQ(first(render::read_from(reading, rec.path, times[i], 2.0).read), rec.frame_at(times[i]))
            << "the span from " << times[i] << " s";
    }
}

// Each picture a decode of `args` (an input's arguments, then `more`)
// shows, as its pts in 1/90000 s and the MD5 of its raw bytes.
std::vector<std::pair<double, std::string>> pictures_of(std::vector<std::string> args,
                                                        const std::vector<std::string>& more = {}) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin"});
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-map", "0:v:0", "-fps_mode", "passthrough", "-enc_time_base", "1/90000", "-f",
                             "framemd5", "-"});
    const auto r = testsupport::run_program("ffmpeg", args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::pair<double, std::string>> pictures;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> field;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) field.push_back(std::string(util::trim(cell)));
        EXPECT_EQ(field.size(), 6u) << line;
        if (field.size() == 6) pictures.emplace_back(std::stod(field[2]), field[5]);
    }
    return pictures;
}

// The MD5 of the first picture a decode of `args` shows.
std::string first_picture(const std::vector<std::string>& args) {
    const auto pictures = pictures_of(args, {"-frames:v", "1"});
    return pictures.empty() ? "none" : pictures.front().second;
}

// opencv's own sample video (box.mp4, H.264 whose frames come out of order
// in an MP4 without composition offsets, and MP3), remuxed to MPEG-TS by
// stream copy and looped to 30 s, as a user may hand it in: where the loop
// joins (15.25 s) the file's clock steps back and a keyframe's packet
// carries neither a time nor a place in the file. Each read, from the
// file's first seconds to just after the join, opens on the picture a
// decode of the whole file shows first at or after its time. The sample
// comes with the opencv-doc package; without it there is nothing to read.
TEST(MomentReads, OpencvsBoxLoopedInATsOpensOnTheFramesAsked) {
    const fs::path sample = "/usr/share/doc/opencv-doc/opencv4/html/box.mp4.gz";
    if (!fs::exists(sample)) GTEST_SKIP() << "opencv-doc's box.mp4 is not installed";
    testsupport::TempDir dir{"box"};
    const fs::path mp4 = dir / "box.mp4", ts = dir / "box.ts";
    const auto unpacked = testsupport::run_program("gzip", {"-dc", util::path_text(sample)});
    ASSERT_EQ(unpacked.code, 0) << unpacked.err;
    testsupport::write_file(mp4, unpacked.out);
    testsupport::ffmpeg({"-stream_loop", "1", "-i", util::path_text(mp4), "-t", "30", "-map", "0", "-c", "copy", "-f",
                         "mpegts", util::path_text(ts)});

    // Every picture of the whole file with its time after the file's start.
    const auto started = testsupport::run_program(
        "ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", util::path_text(ts)});
    const double start = std::atof(started.out.c_str());
    ASSERT_GT(start, 1.0) << started.out << started.err;
    const auto pictures = pictures_of({"-copyts", "-i", util::path_text(ts)});
    ASSERT_GT(pictures.size(), 850u);
    const auto shown_from = [&](double t) {
        for (const auto& [pts, md5] : pictures) {
            if (pts / 90000.0 - start >= t - 1e-6) return md5;
        }
        return std::string("none");
    };

    const auto reading = render::probe_reading(ts);
    const std::vector<double> times{4.1, 9.5, 13.37, 15.3, 15.33, 22.7};
    const auto each = render::read_each_from(reading, ts, times);
    ASSERT_EQ(each.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(first_picture(render::read_from(reading, ts, times[i], 1.0).read.args()), shown_from(times[i]))
            << "the span from " << times[i] << " s";
        EXPECT_EQ(first_picture(each[i].read.args()), shown_from(times[i])) << "the still at " << times[i] << " s";
    }
}

// The same recordings through the commands: a cut's body from 4.1 s (in the
// file's first keyframe interval) as the render reads it, the hook of a cut
// at 8.1 s, the moving preview's excerpt from 9.5 s and the still preview's
// from 4.1 s each open on their frame, the excerpt holding the frames of
// its seconds and no more.
TEST_P(DriftingTsReads, BodyOpensOnItsFrame) {
    const DriftingTs& rec = GetParam().source();
    const auto body = render::with_working_seek(render::MediaInput{rec.path, render::Span{4.1, 8.0}});
    testsupport::TempDir out{"drifting-body"};
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    render::push_input_args(body, args);
    args.insert(args.end(), {"-map", "0:v", "-frames:v", "3", util::path_text(out / "body.mp4")});
    testsupport::ffmpeg(args);
    EXPECT_EQ(frames_shown(out / "body.mp4"), run_of(rec.frame_at(4.1), 3));
}

TEST_P(DriftingTsReads, HookOpensOnItsFrame) {
    const DriftingTs& rec = GetParam().source();
    testsupport::TempDir dir{"drifting-hook"};
    const fs::path work = dir / "work", out = dir / "cut.mp4";
    fs::create_directories(work);
    testsupport::write_blinking_captions(work / "captions.ass", 12.0);
    const render::HookJoin hook = testsupport::default_hook_join("fadewhite", 8.1, 1.0);
    testing::internal::CaptureStdout();
    auto r = render::render_with_hook(dir.path(), testsupport::lossless_config(), testsupport::six_threads(),
                                      {rec.path, render::Span{4.1, 11.5}}, rec.path, 0.0, work / "captions.ass", work,
                                      out, std::nullopt, hook);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().error.joined();
    // The upper middle of the picture: the recording, clear of the captions.
    const auto got = frames_shown(out, "iw/4:ih/10:iw*3/8:ih/10");
    ASSERT_GE(got.size(), 10u);
    const std::vector<int> opening(got.begin(), got.begin() + 10);
    const auto want = run_of(rec.frame_at(8.1), 10);
    EXPECT_EQ(opening, want) << first_difference(opening, want);
}

// A flash-and-beep recording whose H.264 states 25 fps while its packets
// come at 30, remuxed to MPEG-TS, hooked at 8.1 s with its body from 6.1 s
// (keyframes every 5 s): both reads are sought earlier onto the keyframe
// and their picture clocks moved back by what ffmpeg adds, which it adds to
// no sound read alone. Every beep stays on its flash, the body's (a frame
// early before) as well as the hook's.
TEST(MomentReads, HookedCutOfATsStatingAnotherRateKeepsItsSoundInStep) {
    testsupport::TempDir dir{"drifting-sync"};
    const fs::path base = dir / "base.mp4", source = dir / "rec.ts", work = dir / "work", out = dir / "cut.mp4";
    testsupport::ffmpeg(testsupport::flash_beep_args({.seconds = 12.0, .keyframe_frames = 150}, util::path_text(base)));
    testsupport::ffmpeg({"-i", util::path_text(base), "-map", "0", "-c", "copy", "-bsf:v", "h264_metadata=tick_rate=50",
                         "-f", "mpegts", util::path_text(source)});
    fs::create_directories(work);
    testsupport::write_blinking_captions(work / "captions.ass", 12.0);
    const render::HookJoin hook = testsupport::default_hook_join("fadewhite", 8.1, 1.0);
    testing::internal::CaptureStdout();
    auto r = render::render_with_hook(dir.path(), testsupport::lossless_config(), testsupport::six_threads(),
                                      {source, render::Span{6.1, 11.5}}, source, 0.0, work / "captions.ass", work,
                                      out, std::nullopt, hook);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().error.joined();
    // The join's fades make a flash or a beep unreadable.
    const double x = hook.hook_seconds + hook.hold_secs;
    testsupport::expect_in_step(out, {{x - hook.fade_secs - 0.06, x + 0.06}}, 0.01);
}

TEST_P(DriftingTsReads, MovingPreviewShowsTheSecondsAsked) {
    const DriftingTs& rec = GetParam().source();
    Project p("", "10", rec.path);
    auto r = p.run({"preview", "rec.ts", "--at", "9.5", "--seconds", "2"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto got = frames_shown(p / "work/_preview/excerpt.mp4");
    const auto want = run_of(rec.frame_at(9.5), rec.frame_at(11.5) - rec.frame_at(9.5));
    EXPECT_EQ(got, want) << first_difference(got, want);
}

TEST_P(DriftingTsReads, StillPreviewShowsItsMoment) {
    const DriftingTs& rec = GetParam().source();
    Project p("", "10", rec.path);
    auto r = p.run({"preview", "rec.ts", "--still", "--at", "4.1", "--out", util::path_text(p / "still.jpg")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto excerpt = frames_shown(p / "work/_preview/still_excerpt.mp4");
    ASSERT_FALSE(excerpt.empty());
    EXPECT_EQ(excerpt.front(), rec.frame_at(4.1));
}

// The vision pass's stills, from every container the clips folder takes,
// placed on their frames without the packets around them where the
// container's own seek lands on any frame: each shows the first frame at
// or after its time, as the read that places it by those packets does. The
// times fall on a frame, just past one (which a time base of one frame, as
// an AVI has, rounds down onto it), halfway, and just before one.
struct StillSource {
    const char* name;
    std::vector<std::string> codec;
};
void PrintTo(const StillSource& row, std::ostream* os) { *os << row.name; }

// numbered_picture at `fps` for `seconds`, written in `dir` as rec.<name> with the
// row's codec; `tone`: a steady tone beside it.
fs::path numbered_clip(const fs::path& dir, const StillSource& src, int fps, int seconds, bool tone) {
    const fs::path clip = dir / fmt::format("rec.{}", src.name);
    std::vector<std::string> make{"-f", "lavfi", "-i", numbered_picture(fps, seconds)};
    if (tone) make.insert(make.end(), {"-f", "lavfi", "-i", fmt::format("sine=f=440:d={}", seconds)});
    make.insert(make.end(), src.codec.begin(), src.codec.end());
    make.push_back(util::path_text(clip));
    testsupport::ffmpeg(make);
    return clip;
}

class StillsOfEachContainer : public ::testing::TestWithParam<StillSource> {};

TEST_P(StillsOfEachContainer, ShowTheFirstFrameAtOrAfterTheirTime) {
    const StillSource& src = GetParam();
    testsupport::TempDir dir{"stills"};
    const fs::path clip = numbered_clip(dir.path(), src, 30, 11, true);
    const auto frame_times = frame_times_of(clip);
    ASSERT_FALSE(frame_times.empty());

    const std::vector<double> times{9.0, 9.034, 9.05, 2.51, 2.99};
    const auto reading = render::probe_reading(clip);
    const auto reads = render::read_each_from(reading, clip, times);
    ASSERT_EQ(reads.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto shown = [&](const render::InputRead& read, const std::string& name) {
            std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
            const auto input = read.args();
            args.insert(args.end(), input.begin(), input.end());
            const fs::path png = dir / name;
            args.insert(args.end(), {"-frames:v", "1", "-q:v", "2", "-update", "1", util::path_text(png)});
            testsupport::ffmpeg(args);
            return frame_shown(png, "iw/4:ih/4:iw/2:ih/2");
        };
        const int want = frame_at_or_after(frame_times, times[i]);
        EXPECT_EQ(shown(reads[i].read, "each.jpg"), want) << "the still at " << times[i] << " s";
        EXPECT_EQ(shown(render::read_from(reading, clip, times[i]).read, "one.jpg"), want)
            << "the still read alone at " << times[i] << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    MomentReads, StillsOfEachContainer,
    ::testing::Values(
        StillSource{"mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "60", "-c:a", "aac"}},
        StillSource{"mov", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "60", "-c:a", "aac"}},
        StillSource{"mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "60", "-c:a", "aac"}},
        StillSource{"webm", {"-c:v", "libvpx", "-b:v", "1M", "-g", "60", "-c:a", "libopus"}},
        StillSource{"flv", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "60", "-c:a", "aac"}},
        StillSource{"avi", {"-c:v", "mpeg4", "-q:v", "2", "-g", "60", "-c:a", "pcm_s16le"}},
        StillSource{"ts", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "250", "-c:a", "aac"}}),
    [](const ::testing::TestParamInfo<StillSource>& info) { return std::string(info.param.name); });

namespace {

// A 10 fps AVI, as an older camera writes it: its time base is one frame,
// so a read's end falls on whole ticks. Every frame tells its number, and
// white flashes in its top strip each come with a beep.
struct TickRecording {
    testsupport::TempDir dir{"tick-moments"};
    fs::path path = dir / "rec.avi";
    std::vector<double> frame_times;

    TickRecording() {
        testsupport::ffmpeg(testsupport::flash_beep_args(
            {.rate = "10", .seconds = 36.0, .older_codecs = true, .numbered = true}, util::path_text(path)));
        frame_times = frame_times_of(path);
    }

    int frame_at(double t) const { return frame_at_or_after(frame_times, t); }
    // Every frame whose time lies in [from, to), in order.
    std::vector<int> inside(double from, double to) const {
        return run_of(frame_at(from), frame_at(to) - frame_at(from));
    }
};

const TickRecording& tick_recording() {
    static const TickRecording made;
    return made;
}

}  // namespace

// `preview rec.avi --at A --seconds S` keeps every frame of its seconds, the
// last one too when the stretch ends just after it, and none past it, with
// sound as long as its picture and in step with it.
struct TickStretch {
    const char* name;
    double at = 0.0;
    double seconds = 0.0;
};
void PrintTo(const TickStretch& row, std::ostream* os) { *os << row.name; }

class TickPreview : public ::testing::TestWithParam<TickStretch> {};

TEST_P(TickPreview, KeepsEveryFrameOfItsSecondsWithItsSound) {
    const TickRecording& rec = tick_recording();
    Project p("", "10", rec.path);
    const auto [name, at, seconds] = GetParam();
    auto r = p.run({"preview", "rec.avi", "--at", fmt::format("{}", at), "--seconds", fmt::format("{}", seconds)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path excerpt = p / "work/_preview/excerpt.mp4";
    const auto got = frames_shown(excerpt);
    const auto want = rec.inside(at, at + seconds);
    EXPECT_EQ(got, want) << first_difference(got, want);
    EXPECT_NEAR(sound_seconds(excerpt), static_cast<double>(want.size()) / 10.0, 0.025);
    testsupport::expect_in_step(excerpt, {}, 0.015);
}

// 49 ms and 51 ms past a frame (3.0 s): both keep the 80 frames from 3.1 s.
// From the file's start to 49 ms past a frame: the 31 frames to 3.0 s. From
// a frame to a frame 8 s later: the 80 frames before that one.
INSTANTIATE_TEST_SUITE_P(MomentReads, TickPreview,
                         ::testing::Values(TickStretch{"JustAfterAFrame", 3.049, 8.0},
                                           TickStretch{"PastHalfATick", 3.051, 8.0},
                                           TickStretch{"FromTheStartToJustAfterAFrame", 0.0, 3.049},
                                           TickStretch{"FromAFrameToAFrame", 3.0, 8.0}),
                         [](const ::testing::TestParamInfo<TickStretch>& info) { return std::string(info.param.name); });

// A story of three ranges each ending just after a frame of a 10 fps AVI:
// each plays every frame inside it, once, and every beep stays on its flash.
TEST(MomentReads, StoryRangesOnOneFrameTicksKeepTheirLastFramesInStep) {
    const TickRecording& rec = tick_recording();
    const std::vector<hook::Range> ranges{{3.049, 7.149}, {11.55, 19.949}, {27.35, 33.049}};
    Project p("\n[edit]\nbody_mode = \"context\"\n", "10", rec.path);
    p.store_vision();
    ASSERT_TRUE(p.store_story({0.0, 36.0}, {13.0, 15.0}, ranges));
    auto r = p.run({"run", "--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    fs::path stitched;
    for (const auto& e : fs::directory_iterator(p.work())) {
        const std::string name = util::path_text(e.path().filename());
        if (name.starts_with("stitched") && name.ends_with(".mp4")) stitched = e.path();
    }
    ASSERT_FALSE(stitched.empty()) << r.out;
    std::vector<int> want;
    // The seams, where each range's sound fades in and out.
    std::vector<std::pair<double, double>> seams;
    for (const auto& [s, e] : ranges) {
        const auto part = rec.inside(s, e);
        const double at = static_cast<double>(want.size()) / 10.0;
        seams.emplace_back(at - 0.1, at + 0.1);
        want.insert(want.end(), part.begin(), part.end());
    }
    const auto got = frames_shown(stitched);
    EXPECT_EQ(got, want) << first_difference(got, want);
    EXPECT_NEAR(sound_seconds(stitched), static_cast<double>(want.size()) / 10.0, 0.025);
    testsupport::expect_in_step(stitched, seams, 0.015);
}

// A cut whose body ends 49 ms after a frame of a 10 fps AVI ends on that
// frame, its sound with it. (29.0 s, and only the last second's brighter
// half: a frame early in its second is too dark for its colour to come
// through the fade's conversion to RGB and back.)
TEST(MomentReads, BodyEndingJustAfterAFrameOfOneFrameTicksEndsOnIt) {
    const TickRecording& rec = tick_recording();
    Project p("", "0", rec.path);
    p.store_vision();
    ASSERT_TRUE(p.store_cut({10.0, 29.049}, {12.0, 14.0}));
    auto r = p.run({"run", "--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path cut = p / "out/rec_9x16.mp4";
    const auto got = frames_shown(cut);
    ASSERT_GE(got.size(), 10u) << r.out;
    const std::vector<int> ending(got.end() - 10, got.end());
    const auto want = run_of(rec.frame_at(29.049) - 10, 10);
    EXPECT_EQ(ending, want) << first_difference(ending, want);
    EXPECT_NEAR(sound_seconds(cut), static_cast<double>(got.size()) / 10.0, 0.025);
}

// `preview rec --still --at 9.5` at 25 fps shows the frame 0.3 s after 9.5 s
// (9.80 s), not 0.3 s after the first frame at or after it (9.52 s), in an
// MP4 and in an AVI whose time base is one frame.
class StillPreviewAfterItsStart : public ::testing::TestWithParam<StillSource> {};

TEST_P(StillPreviewAfterItsStart, ShowsTheFrameThreeTenthsAfterTheTimeAsked) {
    testsupport::TempDir dir{"still-at"};
    const fs::path source = numbered_clip(dir.path(), GetParam(), 25, 12, false);
    const auto times = frame_times_of(source);
    Project p("", "10", source);
    auto r = p.run({"preview", util::path_text(p.clip.filename()), "--still", "--at", "9.5", "--out",
                    util::path_text(p / "still.jpg")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(frame_shown(p / "still.jpg", "iw/4:ih/10:iw*3/8:ih/10"), frame_at_or_after(times, 9.8));
}

INSTANTIATE_TEST_SUITE_P(
    MomentReads, StillPreviewAfterItsStart,
    ::testing::Values(StillSource{"mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "50"}},
                      StillSource{"avi", {"-c:v", "mpeg4", "-q:v", "2", "-g", "50"}}),
    [](const ::testing::TestParamInfo<StillSource>& info) { return std::string(info.param.name); });

namespace {

// A render at a fixed rate below the recording's, through the commands: a
// cut without a hook, a hooked cut in one pass and in two (a transition the
// one-pass graph does not draw), a story of three ranges hooked in its
// second, and the moving preview of an MPEG-TS.
enum class Reader { Cut, Hooked, Joined, Story, Preview };

struct FixedRateRow {
    const char* name;
    Reader reader;
    int source_fps;
    int render_fps;
};
void PrintTo(const FixedRateRow& row, std::ostream* os) { *os << row.name; }

constexpr double kRateSourceSeconds = 14.0;
constexpr hook::Range kRateHook{6.2, 8.2};
const std::vector<hook::Range> kRateStory{{1.0, 3.1}, {4.55, 7.9}, {9.35, 12.0}};

// Where the join's fades (and a story's seams, whose sound fades over 30 ms)
// make a flash or a beep unreadable, in seconds of the cut: the body is
// shown from about X - F, X the hook and its hold.
std::vector<std::pair<double, double>> unreadable(Reader reader) {
    if (reader == Reader::Cut || reader == Reader::Preview) return {};
    const Config defaults;
    const double fade = edit::fade_seconds(defaults);
    const double x = kRateHook.second - kRateHook.first + edit::hold_seconds(defaults);
    std::vector<std::pair<double, double>> out{{x - fade - 0.06, x + 0.06}};
    if (reader == Reader::Story) {
        double at = x - fade;
        for (const auto& [s, e] : kRateStory) {
            at += e - s;
            out.emplace_back(at - 0.12, at + 0.12);
        }
    }
    return out;
}

// What a project running `reader` adds to its settings.
std::string reader_settings(Reader reader) {
    return reader == Reader::Story    ? "\n[edit]\nbody_mode = \"context\"\n"
           : reader == Reader::Joined ? "\n[edit]\ntransition = \"fade\"\n"
                                      : "";
}

// Runs `reader` on the project's recording of `seconds`: a hooked cut or a
// story hooked at `hook` (of the `story` ranges), or the moving preview of
// `preview` (from, seconds). Gives what the command said and the cut.
struct ReaderRun {
    testsupport::RunOutput out;
    fs::path cut;
};
ReaderRun run_reader(const Project& p, Reader reader, double seconds, hook::Range hook,
                     const std::vector<hook::Range>& story, hook::Range preview, double body_from = 0.0) {
    if (reader == Reader::Preview) {
        return {p.run({"preview", util::path_text(p.clip.filename()), "--at", fmt::format("{}", preview.first),
                       "--seconds", fmt::format("{}", preview.second)}),
                p / "out/previews/preview_cli.mp4"};
    }
    p.store_vision();
    const hook::Range whole{body_from, seconds};
    if (reader == Reader::Story) EXPECT_TRUE(p.store_story(whole, hook, story));
    if (reader == Reader::Hooked || reader == Reader::Joined) EXPECT_TRUE(p.store_cut(whole, hook));
    return {p.run({"run", "--all"}), p / "out/rec_9x16.mp4"};
}

class FixedRate : public ::testing::TestWithParam<FixedRateRow> {};

// Fails unless the beeps of `cut` all lie the same way off their flashes,
// within `spread` seconds of each other outside `ignored`: a cut whose sound
// is placed on one clock and its picture on another keeps each beep near its
// flash, but the offsets step where the two parts meet.
void expect_offsets_alike(const fs::path& cut, const std::vector<std::pair<double, double>>& ignored, double spread) {
    const auto m = testsupport::measure_sync(cut);
    std::vector<double> offsets;
    std::string said;
    for (const auto& f : m.white) {
        const bool hidden = std::any_of(ignored.begin(), ignored.end(),
                                        [&](const auto& r) { return f.flash >= r.first && f.flash <= r.second; });
        if (hidden || !f.beep) continue;
        offsets.push_back(*f.beep - f.flash);
        said += fmt::format(" {:.3f}s:{:+.0f}ms", f.flash, offsets.back() * 1000.0);
    }
    ASSERT_GT(offsets.size(), 2u) << "too few flashes to measure";
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LE(*hi - *lo, spread) << "flash:offset of its beep:" << said;
}

}  // namespace

// Every beep stays on its flash, within 45 ms (at 10 fps within half a
// frame), where the picture is put on a lower rate than the recording's.
TEST_P(FixedRate, KeepsEveryBeepOnItsFlash) {
    const FixedRateRow& row = GetParam();
    testsupport::TempDir src{"rate-source"};
    const bool ts = row.reader == Reader::Preview;
    const fs::path clip = src / (ts ? "rec.ts" : "rec.mp4");
    testsupport::ffmpeg(testsupport::flash_beep_args(
        {.rate = std::to_string(row.source_fps), .seconds = kRateSourceSeconds, .phased = true}, util::path_text(clip)));

    Project p(reader_settings(row.reader), std::to_string(row.render_fps), clip);
    const auto [r, cut] = run_reader(p, row.reader, kRateSourceSeconds, kRateHook, kRateStory, {3.5, 8.0});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(cut)) << r.out;
    const double tolerance = std::max(0.045, 0.5 / row.render_fps);
    const fs::path played = testsupport::as_played(cut, src.path());
    testsupport::expect_in_step(played, unreadable(row.reader), tolerance, true);
    // The body of a two-pass cut, rendered at the lower rate, is joined after
    // the hook cut from it: both parts must be timed on the body's own rate,
    // or the beeps after the join jump by a frame or two against the hook's,
    // still inside the tolerance above.
    if (row.reader == Reader::Joined) expect_offsets_alike(played, unreadable(row.reader), 1.0 / row.source_fps + 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    MomentReads, FixedRate,
    ::testing::Values(FixedRateRow{"CutFrom60To30", Reader::Cut, 60, 30},
                      FixedRateRow{"CutFrom30To24", Reader::Cut, 30, 24},
                      FixedRateRow{"CutFrom30To10", Reader::Cut, 30, 10},
                      FixedRateRow{"HookedCutFrom60To30", Reader::Hooked, 60, 30},
                      FixedRateRow{"HookedCutFrom30To24", Reader::Hooked, 30, 24},
                      FixedRateRow{"HookedCutFrom30To10", Reader::Hooked, 30, 10},
                      FixedRateRow{"TwoPassCutFrom60To30", Reader::Joined, 60, 30},
                      FixedRateRow{"TwoPassCutFrom30To24", Reader::Joined, 30, 24},
                      FixedRateRow{"TwoPassCutFrom30To10", Reader::Joined, 30, 10},
                      FixedRateRow{"StoryFrom60To30", Reader::Story, 60, 30},
                      FixedRateRow{"StoryFrom30To24", Reader::Story, 30, 24},
                      FixedRateRow{"StoryFrom30To10", Reader::Story, 30, 10},
                      FixedRateRow{"PreviewFrom60To30", Reader::Preview, 60, 30},
                      FixedRateRow{"PreviewFrom30To24", Reader::Preview, 30, 24},
                      FixedRateRow{"PreviewFrom30To10", Reader::Preview, 30, 10}),
    [](const ::testing::TestParamInfo<FixedRateRow>& info) { return std::string(info.param.name); });

namespace {

// Recordings whose every frame tells its number (numbered_picture), 6 s,
// with a steady tone, as recorders and editors write them: steady at one
// rate in each container's clock, with frame times that jitter (as
// game-capture tools write them, and as phones do on clocks of their own),
// with frames only where the picture changed, and with pieces at two rates.
// As users found them too: frames off by up to 6 ms at random, frames only
// on change with a few milliseconds' jitter on a clock (or without, under a
// stated rate, so few that a hook holds a handful), and a steady AVI whose
// MP3 sound's priming has its first frame last two.
enum class Clock { Steady, Jitter, PhoneJitter, OnChange, TwoRates, RandomJitter, OnChangeJitter, FewOnChange, Mp3Avi,
                   Mp3AviOnAClock, NoGrid };

struct PaceRow {
    const char* name;
    Reader reader;
    Clock clock;
    const char* container;  // "mkv", "mp4", "ts", "flv"
    int source_fps;         // the rate the frames are numbered at
    int render_fps;         // 0: the recording's own
};
void PrintTo(const PaceRow& row, std::ostream* os) { *os << row.name; }

constexpr int kPaceSeconds = 6;
constexpr hook::Range kPaceHook{2.2, 4.2};
const std::vector<hook::Range> kPaceStory{{0.5, 2.0}, {4.5, 5.9}};

// `clock_ticks`: the ticks a second of a jittering recording's clock; its
// frames jitter by up to 4 ms on 90000, by up to 3 ms as a phone's do on
// any other.
fs::path paced_clip(const fs::path& dir, Clock clock, const std::string& container, int source_fps, int seconds,
                    int clock_ticks = 90000) {
    std::string picture = numbered_picture(source_fps, seconds);
    if (clock == Clock::Jitter) {
        // Up to 4 ms either way; the average comes out a fraction over a million.
        picture += fmt::format(",settb=1/90000,setpts='(N/{}+0.004*sin(N*2.1))/TB'", source_fps);
    } else if (clock == Clock::PhoneJitter) {
        picture += fmt::format(",settb=1/90000,setpts='(N/{}+0.003*sin(N*2.1))/TB'", source_fps);
    } else if (clock == Clock::OnChange) {
        picture += ",select='mod(n+1\\,4)'";  // one frame in four left out
    } else if (clock == Clock::TwoRates) {
        picture += ",select='if(lt(t\\,3)\\,not(mod(n\\,2))\\,1)'";  // every other frame for 3 s
    } else if (clock == Clock::RandomJitter) {
        // The first frame on time, as a recorder's clock starts with it.
        picture += fmt::format(",settb=1/90000,setpts='(N/{}+0.006*gt(N\\,0)*(2*random(0)-1))/TB'", source_fps);
    } else if (clock == Clock::NoGrid) {
        // Up to 12 ms off at random: no recorder's grid holds them.
        picture += fmt::format(",settb=1/90000,setpts='(N/{}+0.012*gt(N\\,0)*(2*random(0)-1))/TB'", source_fps);
    } else if (clock == Clock::OnChangeJitter) {
        // Gaps of 1 to about 20 frames, each frame up to 3 ms off.
        picture += ",select='eq(n\\,0)+lt(random(0)\\,0.15)',settb=1/90000,setpts='PTS+0.003*sin(N*2.1)/TB'";
    } else if (clock == Clock::FewOnChange) {
        picture += ",select='eq(n\\,0)+lt(random(0)\\,0.06)'";
    }
    const fs::path clip = dir / fmt::format("rec.{}", container);
    std::vector<std::string> make{"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
                                  fmt::format("sine=f=440:d={}", seconds)};
    // An AVI as capture tools write it (its sound plain PCM: a primed MP3
    // would have ffmpeg's muxer leave a frame's hole after the first), a
    // WebM as a browser does; H.264 with AAC elsewhere.
    if (container == "avi") {
        make.insert(make.end(), {"-c:v", "mpeg4", "-q:v", "2", "-c:a", clock == Clock::Mp3Avi || clock == Clock::Mp3AviOnAClock ? "libmp3lame" : "pcm_s16le"});
    } else if (container == "webm") {
        make.insert(make.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-crf", "20",
                                 "-b:v", "0", "-c:a", "libopus"});
    } else {
        make.insert(make.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "16", "-c:a", "aac"});
    }
    make.insert(make.end(), {"-pix_fmt", "yuv420p"});
    if (clock != Clock::Steady && clock != Clock::Mp3Avi && clock != Clock::Mp3AviOnAClock) make.insert(make.end(), {"-fps_mode", "passthrough"});
    if (clock == Clock::FewOnChange) make.insert(make.end(), {"-enc_time_base", "1/" + std::to_string(source_fps)});
    // As a capture tool writes it: a clock of 1/600 s, the muxer's empty
    // chunks between frames (ffprobe's average 600/1), and the MP3's priming
    // at 48 kHz leaving the first frame 58 ms long.
    if (clock == Clock::Mp3AviOnAClock) make.insert(make.end(), {"-ar", "48000", "-enc_time_base", "1/600"});
    if (clock == Clock::TwoRates && container == "mkv") {
        // As pieces joined into one Matroska: its header (and ffprobe's
        // average) states the first piece's rate.
        make.insert(make.end(), {"-r", std::to_string(source_fps / 2), "-enc_time_base", "1/1000"});
    }
    if (clock == Clock::Jitter || clock == Clock::PhoneJitter || clock == Clock::RandomJitter ||
        clock == Clock::OnChangeJitter || clock == Clock::NoGrid) {
        const std::string ticks = std::to_string(clock == Clock::Jitter ? 90000 : clock_ticks);
        make.insert(make.end(), {"-enc_time_base", "1/" + ticks, "-video_track_timescale", ticks});
    }
    make.push_back(util::path_text(clip));
    testsupport::ffmpeg(make);
    return clip;
}

fs::path paced_recording(const fs::path& dir, const PaceRow& row) {
    return paced_clip(dir, row.clock, row.container, row.source_fps, kPaceSeconds);
}

// When each numbered frame of a recording is shown, in seconds of its clip.
std::map<int, double> frame_clock(const fs::path& recording) {
    const auto numbers = frames_shown(recording);
    const auto times = frame_times_of(recording);
    EXPECT_EQ(numbers.size(), times.size());
    std::map<int, double> at;
    for (std::size_t i = 0; i < std::min(numbers.size(), times.size()); ++i) at[numbers[i]] = times[i];
    return at;
}

// The frame on screen at `t`: the last one starting at or before it (before
// the first, the first). Within 1.5 ms: a Matroska's times are rounded to
// the millisecond.
int on_screen(const std::map<int, double>& clock, double t) {
    int shown = clock.empty() ? -1 : clock.begin()->first;
    for (const auto& [n, at] : clock) {
        if (at <= t + 0.0015) shown = n;
    }
    return shown;
}

// The frame a hook at `t` opens on, in one call and in two passes alike:
// the recording's first frame at or after it that the body, rendered at
// `fps` on ticks from the recording's clock, shows at one of them (the
// two-pass join cuts the hook from the body). At the recording's own rate,
// the first frame at or after `t`.
int opening_frame(const std::map<int, double>& clock, double t, int fps) {
    for (auto k = static_cast<long long>(std::floor(t * fps)); k <= static_cast<long long>(std::ceil((t + 1.0) * fps)); ++k) {
        const int shown = on_screen(clock, static_cast<double>(k) / fps);
        if (clock.at(shown) >= t - 1e-6) return shown;
    }
    return -1;
}

// The frames of `got` from `first` (the cut's frame at `from` seconds of the
// recording) for `count` ticks of `fps`, each against the frame on screen
// at its time; where the recording's frames lie off its rate's grid, the
// next frame within half a tick does too. One line per frame that is neither.
std::string frames_off_time(const std::vector<int>& got, std::size_t first, std::size_t count, int fps,
                            const std::map<int, double>& clock, double from, bool off_grid) {
    std::string off;
    for (std::size_t i = first; i < std::min(got.size(), first + count); ++i) {
        const double t = from + static_cast<double>(i - first) / fps;
        const int want = on_screen(clock, t);
        const auto it = clock.find(got[i]);
        const bool next_in_half =
            off_grid && it != clock.end() && got[i] > want && it->second <= t + 0.5 / fps + 1e-6;
        if (got[i] != want && !next_in_half) {
            const double shown_at = it == clock.end() ? -1.0 : it->second;
            off += fmt::format("frame {} at {:.3f}s shows {} ({:.3f}s), want {}\n", i, t, got[i], shown_at, want);
        }
    }
    return off;
}

// The first frame at or after `t` seconds of a recording's clock.
int first_at_or_after(const std::map<int, double>& clock, double t) {
    for (const auto& [n, at] : clock) {
        if (at >= t - 1e-6) return n;
    }
    return -1;
}

// Frames that no grid holds, each put on the tick nearest its time: at each
// of `count` ticks of `got` from `first` (the read's tick `tick0`, its clock
// 0 at `base` seconds of the recording) the last frame whose nearest tick
// is at or before it, none before the read's start. A frame is missing only
// where the next shares its tick.
std::string frames_off_nearest(const std::vector<int>& got, std::size_t first, std::size_t count, int fps,
                               const std::map<int, double>& clock, double base, long tick0) {
    std::string off;
    for (std::size_t i = first; i < std::min(got.size(), first + count); ++i) {
        const long tick = tick0 + static_cast<long>(i - first);
        int want = first_at_or_after(clock, base);  // the first frame read fills the ticks before it
        for (const auto& [n, at] : clock) {
            if (at >= base - 1e-6 && std::lround((at - base) * fps) <= tick) want = n;
        }
        if (got[i] != want) off += fmt::format("frame {} (tick {}) shows {}, want {}\n", i, tick, got[i], want);
    }
    return off;
}

// The steps between the last `count` frames of `got`, other than `step`.
std::string uneven_steps(const std::vector<int>& got, std::size_t count, int step) {
    std::string off;
    for (std::size_t i = got.size() - std::min(count, got.size()) + 1; i < got.size(); ++i) {
        if (got[i] - got[i - 1] != step) off += fmt::format("{} -> {} at frame {}\n", got[i - 1], got[i], i);
    }
    return off;
}

class FixedPace : public ::testing::TestWithParam<PaceRow> {};

}  // namespace

// Every frame of a cut at a fixed rate is the recording's frame on screen
// at its time (where the recording's rate varies, or the next one within
// half a frame of the cut), so the picture moves at an even pace: from 60
// to 30 fps every second frame, in every container's clock, in the hook
// of a cut in one call and in two passes, of a story and in the moving
// preview; the body after the join steps as evenly.
TEST_P(FixedPace, ShowsTheFrameOnScreenAtEachTick) {
    const PaceRow& row = GetParam();
    testsupport::TempDir src{"pace-source"};
    const fs::path clip = paced_recording(src.path(), row);
    const auto clock = frame_clock(clip);
    ASSERT_FALSE(clock.empty());

    Project p(reader_settings(row.reader), std::to_string(row.render_fps), clip);
    const auto [r, cut] = run_reader(p, row.reader, kPaceSeconds, kPaceHook, kPaceStory, {1.5, 3.0});
    // The preview opens on the first frame at or after the time asked, a
    // story's hook on the hook's, a cut's hook in one call and in two passes
    // on its opening frame.
    const int fps = row.render_fps != 0 ? row.render_fps : row.source_fps;  // as the frames come
    double from = row.reader == Reader::Hooked || row.reader == Reader::Joined
                      ? clock.at(opening_frame(clock, kPaceHook.first, fps))
                      : 0.0;
    if (row.reader == Reader::Story || row.reader == Reader::Preview) {
        const double asked = row.reader == Reader::Preview ? 1.5 : kPaceHook.first;
        for (const auto& [n, at] : clock) {
            if (at >= asked - 1e-6) {
                from = at;
                break;
            }
        }
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(cut)) << r.out;

    const auto got = frames_shown(cut);
    const bool off_grid = row.clock != Clock::Steady;
    // A hooked cut: its hook up to its fade; else the whole cut.
    const double seconds = row.reader == Reader::Cut       ? kPaceSeconds - 0.1
                           : row.reader == Reader::Preview ? 3.0
                                                           : kPaceHook.second - kPaceHook.first - 0.5;
    const auto ticks = static_cast<std::size_t>(std::lround(seconds * fps));
    EXPECT_GE(got.size(), ticks);
    EXPECT_EQ(frames_off_time(got, 0, ticks, fps, clock, from, off_grid), "");
    const bool hooked = row.reader == Reader::Hooked || row.reader == Reader::Joined || row.reader == Reader::Story;
    if (hooked && row.source_fps % fps == 0) {
        EXPECT_EQ(uneven_steps(got, static_cast<std::size_t>(fps), row.source_fps / fps), "") << "the body's last second";
    }
}

// At 30 to 24 the frame on screen steps 1, 1, 1, 2; at 30 to 10 a cut opens
// on the frame at 0 s and keeps every third from there; at 60 to 25 a hook
// at 2.2 s opens on its frame there.
INSTANTIATE_TEST_SUITE_P(
    MomentReads, FixedPace,
    ::testing::Values(PaceRow{"CutOfMatroska60To30", Reader::Cut, Clock::Steady, "mkv", 60, 30},
                      PaceRow{"CutOfMp460To30", Reader::Cut, Clock::Steady, "mp4", 60, 30},
                      PaceRow{"CutOfTs60To30", Reader::Cut, Clock::Steady, "ts", 60, 30},
                      PaceRow{"CutOfMp430To24", Reader::Cut, Clock::Steady, "mp4", 30, 24},
                      PaceRow{"CutOfMp430To10", Reader::Cut, Clock::Steady, "mp4", 30, 10},
                      PaceRow{"HookedCutOfMp460To30", Reader::Hooked, Clock::Steady, "mp4", 60, 30},
                      PaceRow{"HookedCutOfMatroska60To30", Reader::Hooked, Clock::Steady, "mkv", 60, 30},
                      PaceRow{"HookedCutOfTs60To30", Reader::Hooked, Clock::Steady, "ts", 60, 30},
                      PaceRow{"HookedCutOfMp460To25", Reader::Hooked, Clock::Steady, "mp4", 60, 25},
                      PaceRow{"TwoPassCutOfMatroska60To30", Reader::Joined, Clock::Steady, "mkv", 60, 30},
                      PaceRow{"StoryOfMp460To30", Reader::Story, Clock::Steady, "mp4", 60, 30},
                      PaceRow{"PreviewOfMatroska60To30", Reader::Preview, Clock::Steady, "mkv", 60, 30},
                      PaceRow{"JitteringTo10", Reader::Cut, Clock::Jitter, "mp4", 30, 10},
                      PaceRow{"JitteringTo24", Reader::Cut, Clock::Jitter, "mp4", 30, 24},
                      PaceRow{"FramesOnlyOnChangeTo24", Reader::Cut, Clock::OnChange, "mp4", 30, 24},
                      PaceRow{"FramesOnlyOnChangeTo30", Reader::Cut, Clock::OnChange, "mp4", 30, 30},
                      PaceRow{"TwoRatePiecesTo30", Reader::Cut, Clock::TwoRates, "flv", 60, 30},
                      PaceRow{"TwoRatePiecesAtTheirOwnRate", Reader::Cut, Clock::TwoRates, "flv", 60, 0}),
    [](const ::testing::TestParamInfo<PaceRow>& info) { return std::string(info.param.name); });

namespace {

// Recordings whose header does not tell their pace: a clock stated as the
// rate (90000/1 and the like) over frames that jitter, pieces at two rates
// under the first piece's rate, frames only on change; and steady ones in
// each container, whose cut at their own rate keeps ffmpeg's own timing.
struct HeaderRow {
    const char* name;
    Reader reader;
    Clock clock;
    const char* container;
    int source_fps;  // the rate the frames are numbered at
    int render_fps;  // 0: the recording's own
    int pace_fps;    // the rate the frames come at, which a cut at 0 keeps
    int clock_ticks = 90000;
    int seconds = kPaceSeconds;
    hook::Range hook = kPaceHook;
    double body_from = 0.0;  // a hooked cut's body starts there
};
void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

class RecordingPace : public ::testing::TestWithParam<HeaderRow> {};

// The frame rate a video states ("60/1").
std::string stated_rate(const fs::path& video) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "stream=r_frame_rate", "-of", "csv=p=0", util::path_text(video)});
    return std::string(util::trim(r.out));
}

// The recorded frames starting within [from, to) seconds that `got` never shows.
std::string frames_never_shown(const std::vector<int>& got, const std::map<int, double>& clock, double from,
                               double to) {
    const std::set<int> shown(got.begin(), got.end());
    std::string never;
    for (const auto& [n, at] : clock) {
        if (at >= from - 1e-6 && at < to && !shown.count(n)) never += fmt::format(" {} ({:.3f}s)", n, at);
    }
    return never.empty() ? never : "never shown:" + never;
}

// Where a recording's sound is last heard, in seconds from its start.
double tone_end(const fs::path& video) {
    const auto samples = testsupport::sound_samples(video);
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 1000) last = i + 1;
    }
    return static_cast<double>(last) / 48000.0;
}

// The frames of a story's body in `got` (a cut at `fps` hooked at `hook`,
// its body the kPaceStory ranges, its frames coming at `pace`), each against
// the frame on screen then in its range, away from the fade and the seams
// (where unreadable() leaves them out too). The body's first frame after
// the fade's first half is shown where the hook's frames end, its sound
// under it: the body starts there less that frame's time in the body, whose
// frames come on the pace's grid. Each range comes from its first frame at
// or after its start, for as long as its frames before its end last.
// Frames off their grid (`off_grid`) are counted on it.
std::string story_body_off_time(const std::vector<int>& got, int fps, int pace, const std::map<int, double>& clock,
                                hook::Range hook, bool off_grid) {
    const Config defaults;
    const double x = hook.second - hook.first + edit::hold_seconds(defaults);
    const double half_fade = edit::fade_seconds(defaults) / 2.0;
    const double hook_ends = static_cast<double>(std::lround((x - half_fade) * pace)) / pace;
    double at = hook_ends - std::ceil(half_fade * pace - 1e-6) / pace;  // the body's start in the cut
    std::string off;
    // Frames off their grid are put on it: a range runs from its first
    // frame's slot there.
    const auto slot = [&](double t) { return off_grid ? std::round(t * pace) / pace : t; };
    for (const auto& [s, e] : kPaceStory) {
        const double first = slot(clock.at(first_at_or_after(clock, s)));
        const int end_frame = first_at_or_after(clock, e);
        const double last = slot(end_frame < 0 ? std::prev(clock.end())->second : clock.at(end_frame));
        const double lo = std::max(at + 0.12, x + 0.06), hi = at + (last - first) - 0.12;
        const auto k0 = static_cast<std::size_t>(std::ceil(lo * fps));
        const auto k1 = static_cast<std::size_t>(std::floor(hi * fps));
        if (k1 > k0) {
            off += frames_off_time(got, k0, k1 - k0, fps, clock, first + static_cast<double>(k0) / fps - at, off_grid);
        }
        at += last - first;
    }
    return off;
}

}  // namespace

// Whatever its header states, a cut shows at each tick the frame on screen
// then (where the frames jitter, or the next within half a tick), at the
// rate asked or, at 0, at the rate its frames come: it finishes, holds no
// more frames than the recording, and steps evenly. The hook of a cut opens
// on the same frame in one call and in two passes: the first frame at or
// after the hook's time that the cut's rate keeps; a story's on the first
// frame at or after the hook's time, and its body plays each range's frames
// as they came. A steady recording cut at its own rate keeps ffmpeg's own
// timing, its command without a rate filter, as it always had.
TEST_P(RecordingPace, ShowsTheFrameOnScreenAtEachTickOfItsFramesPace) {
    const HeaderRow& row = GetParam();
    testsupport::TempDir src{"pace-source"};
    const fs::path clip = paced_clip(src.path(), row.clock, row.container, row.source_fps, row.seconds, row.clock_ticks);
    const auto clock = frame_clock(clip);
    ASSERT_FALSE(clock.empty());
    if (row.clock == Clock::Mp3AviOnAClock) {
        const auto second = std::next(clock.begin());
        ASSERT_NEAR(second->second, 0.058, 0.001) << "the first frame's length";
        auto avg = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                        "stream=avg_frame_rate", "-of", "csv=p=0", util::path_text(clip)});
        ASSERT_EQ(util::trim(avg.out), "600/1");
    }

    Project p(reader_settings(row.reader), std::to_string(row.render_fps), clip);
    const hook::Range preview{1.5, 3.0};
    const auto [r, cut] = run_reader(p, row.reader, row.seconds, row.hook, kPaceStory, preview, row.body_from);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(cut)) << r.out;
    EXPECT_EQ(r.out.find("@ 90000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("frame rate varies"), std::string::npos) << r.out;

    const int fps = row.render_fps != 0 ? row.render_fps : row.pace_fps;
    // A header stating a clock prints the frames' pace; a run again that
    // encodes nothing prints it without reading the frames again.
    const bool clock_header = stated_rate(clip) == fmt::format("{}/1", row.clock_ticks);
    if (clock_header && row.reader == Reader::Cut) {
        const std::string pace = fmt::format("@ {}.00fps", row.pace_fps);
        EXPECT_NE(r.out.find(pace), std::string::npos) << r.out;
        const fs::path logged = src / "ffprobe.log", tool = src / "ffprobe-logged";
        testsupport::write_file(tool, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexec ffprobe \"$@\"\n",
                                                  util::path_text(logged)));
        fs::permissions(tool, fs::perms::owner_all);
        const auto again = p.run({"run", "--all"}, {{"MORVENCAL_FFPROBE", util::path_text(tool)}});
        ASSERT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(pace), std::string::npos) << again.out;
        const std::string asked = fs::exists(logged) ? testsupport::read_file(logged) : std::string();
        EXPECT_EQ(asked.find("packet=pts"), std::string::npos) << asked;
    }
    const auto got = frames_shown(cut);
    const bool jitter = row.clock == Clock::Jitter || row.clock == Clock::PhoneJitter ||
                        row.clock == Clock::RandomJitter || row.clock == Clock::OnChangeJitter ||
                        row.clock == Clock::NoGrid;
    const bool hooked = row.reader == Reader::Hooked || row.reader == Reader::Joined || row.reader == Reader::Story;
    EXPECT_EQ(stated_rate(cut), fmt::format("{}/1", fps));
    const bool on_change = row.clock == Clock::OnChange || row.clock == Clock::OnChangeJitter ||
                           row.clock == Clock::FewOnChange;
    if (jitter && !on_change && row.reader == Reader::Cut) EXPECT_LE(got.size(), clock.size());
    // A cut runs on the recording's clock, a preview from the first frame
    // at or after its time, a hook from its opening frame.
    // Frames that jitter around their grid are put on it: the hook's first
    // frame at or after its time lies on a tick there (the rows hold it so).
    const int opening = jitter || row.reader == Reader::Story ? first_at_or_after(clock, row.hook.first)
                                                              : opening_frame(clock, row.hook.first, fps);
    const double from = row.reader == Reader::Preview ? clock.at(first_at_or_after(clock, preview.first))
                        : hooked                      ? clock.at(opening)
                                                      : 0.0;
    if (hooked) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], opening) << "the hook's opening frame";
    }
    // A hooked cut: its hook up to its fade; else the whole cut.
    const double seconds = row.reader == Reader::Preview ? preview.second - 0.1
                           : hooked                      ? row.hook.second - row.hook.first - 0.5
                                                         : row.seconds - 0.1;
    const auto ticks = static_cast<std::size_t>(std::lround(seconds * fps));
    EXPECT_GE(got.size(), ticks);
    // Frames off a grid, and a cut whose picture starts after its clock (a
    // Matroska's by the sound's priming, a WebM's by its Opus sound's
    // pre-skip) with pieces at two rates or at its own rate, may show the
    // next frame within half a tick.
    const bool on_its_clock =
        std::any_of(clock.begin(), clock.end(), [](const auto& f) { return f.second < 0.0015; });
    const bool lenient = jitter || row.clock == Clock::TwoRates || !on_its_clock;
    // The steady AVI's first frame lasts two: its cut keeps that, as ffmpeg
    // times it.
    // Frames no grid holds go to their nearest ticks: a hook in one call on
    // the ticks from its first frame, one cut from its body in two passes on
    // the body's, whose clock starts on its first frame's time written down
    // to the millisecond.
    const bool no_grid = row.clock == Clock::NoGrid;
    if (no_grid && row.reader == Reader::Joined) {
        const double first = clock.at(first_at_or_after(clock, row.body_from));
        const double base = std::floor(first * 1000.0 + 1e-6) / 1000.0;
        EXPECT_EQ(frames_off_nearest(got, 0, ticks, fps, clock, base, std::lround((from - base) * fps)), "");
    } else if (no_grid) {
        EXPECT_EQ(frames_off_nearest(got, 0, ticks, fps, clock, from, 0), "");
    } else if (row.clock != Clock::Mp3Avi && row.clock != Clock::Mp3AviOnAClock) {
        EXPECT_EQ(frames_off_time(got, 0, ticks, fps, clock, from, lenient), "");
    }
    // At its own rate a cut shows every recorded frame; a hook every frame
    // up to its fade.
    if (row.render_fps == 0 && row.reader != Reader::Story && row.reader != Reader::Preview && !no_grid) {
        EXPECT_EQ(frames_never_shown(got, clock, from, from + seconds), "");
    }
    if (row.reader == Reader::Story) {
        EXPECT_EQ(story_body_off_time(got, fps, row.pace_fps, clock, row.hook, lenient), "") << "the body";
    }
    if (row.source_fps % fps == 0 && row.clock != Clock::TwoRates && !on_change && !no_grid) {
        EXPECT_EQ(uneven_steps(got, static_cast<std::size_t>(fps), row.source_fps / fps), "") << "the last second";
    }
    // The body of a cut in one call, after its fade: the whole recording from
    // its start, its sound from X - F (X the hook and its hold, F the fade;
    // within a frame, as the join falls on frames), where the recording's
    // tone ends, and at each tick the frame on screen as that sound was
    // recorded.
    // The same for a body cut in two passes from later in the recording.
    if (row.reader == Reader::Hooked || (row.reader == Reader::Joined && row.body_from > 0.0)) {
        const Config defaults;
        const double x = row.hook.second - row.hook.first + edit::hold_seconds(defaults);
        const double body_from = tone_end(cut) - tone_end(clip);
        EXPECT_NEAR(body_from + row.body_from, x - edit::fade_seconds(defaults), 1.0 / row.pace_fps)
            << "the body's sound";
        const auto first = static_cast<std::size_t>(std::ceil(x * fps - 1e-6));
        const auto last = static_cast<std::size_t>(std::floor((body_from + row.seconds - 0.1) * fps));
        EXPECT_GE(got.size(), last);
        EXPECT_EQ(frames_off_time(got, first, last - first, fps, clock, static_cast<double>(first) / fps - body_from,
                                  lenient),
                  "")
            << "the body";
    }
    // A steady recording at its own rate keeps ffmpeg's timing of its frames.
    if ((row.clock == Clock::Steady || row.clock == Clock::Mp3Avi || row.clock == Clock::Mp3AviOnAClock) &&
        row.render_fps == 0 && row.reader == Reader::Cut) {
        const std::string command = testsupport::read_file(p.work() / "ffmpeg_cmd.txt");
        EXPECT_EQ(command.find("fps="), std::string::npos) << command;
        EXPECT_EQ(command.find("setpts"), std::string::npos) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(
    MomentReads, RecordingPace,
    ::testing::Values(
        HeaderRow{"JitteryMp4OnAClockAtItsOwnRate", Reader::Cut, Clock::PhoneJitter, "mp4", 60, 0, 60},
        HeaderRow{"JitteryMp4OnAClockAt30", Reader::Cut, Clock::PhoneJitter, "mp4", 60, 30, 60},
        HeaderRow{"HookedJitteryMp4OnAClockAtItsOwnRate", Reader::Hooked, Clock::PhoneJitter, "mp4", 60, 0, 60},
        HeaderRow{"HookedJitteryMp4OnAClockAt30", Reader::Hooked, Clock::PhoneJitter, "mp4", 60, 30, 60},
        HeaderRow{"JitteryMovOnTenMillionTicksAtItsOwnRate", Reader::Cut, Clock::PhoneJitter, "mov", 60, 0, 60,
                  10000000},
        HeaderRow{"JitteryMovOnAPhonesClockAtItsOwnRate", Reader::Cut, Clock::PhoneJitter, "mov", 60, 0, 60, 600},
        HeaderRow{"JitteryMovOnAPhonesClockAt30", Reader::Cut, Clock::PhoneJitter, "mov", 60, 30, 60, 600},
        HeaderRow{"StoryOfJitteryMp4OnAClockAtItsOwnRate", Reader::Story, Clock::PhoneJitter, "mp4", 60, 0, 60},
        HeaderRow{"StoryOfJitteryMp4OnAClockAt30", Reader::Story, Clock::PhoneJitter, "mp4", 60, 30, 60},
        HeaderRow{"StoryOfTwoRateMatroskaAtItsOwnRate", Reader::Story, Clock::TwoRates, "mkv", 60, 0, 60},
        HeaderRow{"StoryOfTwoRateMatroskaAt30", Reader::Story, Clock::TwoRates, "mkv", 60, 30, 60},
        HeaderRow{"TwoRateMatroskaAt60", Reader::Cut, Clock::TwoRates, "mkv", 60, 60, 60},
        HeaderRow{"TwoRateMatroskaAtItsOwnRate", Reader::Cut, Clock::TwoRates, "mkv", 60, 0, 60},
        HeaderRow{"TwoRateFlvPreviewAt24", Reader::Preview, Clock::TwoRates, "flv", 60, 24, 60},
        HeaderRow{"TwoRateFlvPreviewAtItsOwnRate", Reader::Preview, Clock::TwoRates, "flv", 60, 0, 60},
        HeaderRow{"HookedFramesOnChangeAt24", Reader::Hooked, Clock::OnChange, "mp4", 60, 24, 60},
        HeaderRow{"HookOfOneCallAt30", Reader::Hooked, Clock::Steady, "mp4", 60, 30, 60, 90000, 10, {6.21, 8.21}},
        HeaderRow{"HookOfTwoPassAt30", Reader::Joined, Clock::Steady, "mp4", 60, 30, 60, 90000, 10, {6.21, 8.21}},
        HeaderRow{"HookOfTwoPassAt60", Reader::Joined, Clock::Steady, "mp4", 30, 60, 30, 90000, 10, {6.21, 8.21}},
        HeaderRow{"SteadyMp4AtItsOwnRate", Reader::Cut, Clock::Steady, "mp4", 30, 0, 30},
        HeaderRow{"SteadyMatroskaAtItsOwnRate", Reader::Cut, Clock::Steady, "mkv", 30, 0, 30},
        HeaderRow{"SteadyTsAtItsOwnRate", Reader::Cut, Clock::Steady, "ts", 30, 0, 30},
        HeaderRow{"SteadyFlvAtItsOwnRate", Reader::Cut, Clock::Steady, "flv", 30, 0, 30},
        HeaderRow{"SteadyMovAtItsOwnRate", Reader::Cut, Clock::Steady, "mov", 30, 0, 30},
        HeaderRow{"SteadyAviAtItsOwnRate", Reader::Cut, Clock::Steady, "avi", 30, 0, 30},
        HeaderRow{"SteadyWebmAtItsOwnRate", Reader::Cut, Clock::Steady, "webm", 30, 0, 30},
        HeaderRow{"RandomJitterOf6msAtItsOwnRate", Reader::Cut, Clock::RandomJitter, "mp4", 60, 0, 60},
        HeaderRow{"HookedRandomJitterOf6msAtItsOwnRate", Reader::Hooked, Clock::RandomJitter, "mp4", 60, 0, 60},
        HeaderRow{"HookOfTwoPassRandomJitterOf6msAtItsOwnRate", Reader::Joined, Clock::RandomJitter, "mp4", 60, 0, 60},
        HeaderRow{"StoryOfRandomJitterOf6msAtItsOwnRate", Reader::Story, Clock::RandomJitter, "mp4", 60, 0, 60},
        HeaderRow{"FramesOnChangeJitteringOnAClockAtItsOwnRate", Reader::Cut, Clock::OnChangeJitter, "mp4", 60, 0, 60},
        HeaderRow{"HookOfFewFramesOnChangeAtItsOwnRate", Reader::Hooked, Clock::FewOnChange, "mp4", 60, 0, 60},
        HeaderRow{"StoryOfFramesOnChangeJitteringAtItsOwnRate", Reader::Story, Clock::OnChangeJitter, "mp4", 60, 0, 60},
        HeaderRow{"TwoPassBodyFromJustBeforeAJitteredFrame", Reader::Joined, Clock::PhoneJitter, "mp4", 60, 0, 60, 90000,
                  14, {10.2, 12.2}, 4.031},
        HeaderRow{"SteadyAviWithALongFirstFrameAtItsOwnRate", Reader::Cut, Clock::Mp3Avi, "avi", 30, 0, 30},
        HeaderRow{"FramesNoGridHoldsOnTheirNearestTicks", Reader::Cut, Clock::NoGrid, "mp4", 30, 0, 30},
        HeaderRow{"HookOfFramesNoGridHoldsInOneCall", Reader::Hooked, Clock::NoGrid, "mp4", 30, 0, 30},
        HeaderRow{"HookOfFramesNoGridHoldsInTwoPasses", Reader::Joined, Clock::NoGrid, "mp4", 30, 0, 30, 90000,
                  kPaceSeconds, kPaceHook, 0.5},
        HeaderRow{"SteadyAviOnAClockWithALongFirstFrameAtItsOwnRate", Reader::Cut, Clock::Mp3AviOnAClock, "avi", 30, 0,
                  30}),
    [](const ::testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

// A header that states a clock, on a run where ffprobe could not read the
// frames: the pace is unknown then, not kept as 0, and the next run reads
// it, prints it and keeps it with the clip's measures.
TEST(RecordingPaceKept, IsReadAgainAfterARunThatCouldNotReadTheFrames) {
    testsupport::TempDir src{"pace-unread"};
    const fs::path clip = paced_clip(src.path(), Clock::RandomJitter, "mp4", 60, kPaceSeconds);
    Project p(reader_settings(Reader::Cut), "0", clip);
    const fs::path blind = testsupport::write_script(
        src / "ffprobe", "case \"$*\" in *packet=*) exit 1;; esac\nexec ffprobe \"$@\"\n");
    const auto first = p.run({"run", "--all"}, {{"MORVENCAL_FFPROBE", util::path_text(blind)}});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(testsupport::read_file(p.work() / "probe.json").find("frames_fps"), std::string::npos);

    const auto again = p.run({"run", "--all"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("@ 60.00fps"), std::string::npos) << again.out;
    const auto kept = util::parse_json(testsupport::read_file(p.work() / "probe.json"));
    ASSERT_TRUE(kept && kept->contains("frames_fps")) << testsupport::read_file(p.work() / "probe.json");
    EXPECT_EQ((*kept)["frames_fps"].get<double>(), 60.0);
}

// A cut of a stretch inside the first piece of a two-rate recording (3 s at
// 30 fps, then 60 fps, in one Matroska) at its own rate keeps that piece's
// pace, not the whole recording's: each of the stretch's frames once, at 30
// fps.
TEST(MomentReads, ACutInsideTheSlowPieceOfATwoRateRecordingKeepsItsPace) {
    testsupport::TempDir dir{"slow-piece"};
    const fs::path clip = paced_clip(dir.path(), Clock::TwoRates, "mkv", 60, kPaceSeconds);
    const auto clock = frame_clock(clip);
    ASSERT_FALSE(clock.empty());
    Config cfg;
    cfg.render.width = 270;
    cfg.render.height = 480;
    cfg.render.encoder = "libx264";
    cfg.render.fps = 0;
    testsupport::write_ass_captions(dir / "captions.ass", 270, 480, {});
    const fs::path work = dir / "work", cut = work / "cut.mp4";
    fs::create_directories(work);
    const render::Span span{0.5, 2.5};
    const auto r = render::render_clip(dir.path(), cfg, testsupport::six_threads(), clip, dir / "captions.ass", work,
                                       cut, std::nullopt, span);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(stated_rate(cut), "30/1");
    std::vector<int> want;
    for (const auto& [n, at] : clock) {
        if (at >= span.first - 0.0015 && at < span.second - 0.0015) want.push_back(n);
    }
    ASSERT_EQ(want.size(), 60u);
    const auto got = frames_shown(cut);
    EXPECT_EQ(got, want) << first_difference(got, want);
}

namespace {

// One picture of a recording whose header does not tell its pace: the
// still preview (`preview --still --at T`, the frame 0.3 s after T) and the
// styles command's stills (`styles --at T`, the frame at T).
enum class Picture { Still, Styles };

struct PictureRow {
    const char* name;
    Picture picture;
    Clock clock;
    const char* container;
    int render_fps;  // 0: the recording's own
};
void PrintTo(const PictureRow& row, std::ostream* os) { *os << row.name; }

class PacedPicture : public ::testing::TestWithParam<PictureRow> {};

// The pictures a command wrote into `dir`.
std::vector<fs::path> pictures_in(const fs::path& dir) {
    std::vector<fs::path> found;
    if (!fs::is_directory(dir)) return found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".jpg") found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Each picture shows the recording's first frame at or after its time, a
// frame in the 60 fps stretch of the pieces at two rates, with frames that
// jitter between 1/90000 ticks; the command finishes and never names the
// clock as a rate.
TEST_P(PacedPicture, ShowsTheFrameAtItsTime) {
    const PictureRow& row = GetParam();
    testsupport::TempDir src{"pace-picture"};
    const fs::path clip = paced_clip(src.path(), row.clock, row.container, 60, kPaceSeconds);
    const auto clock = frame_clock(clip);
    ASSERT_FALSE(clock.empty());

    Project p("", std::to_string(row.render_fps), clip);
    const double at = 3.21;
    const std::string clip_name = util::path_text(p.clip.filename());
    testsupport::RunOutput r;
    std::vector<fs::path> pictures;
    if (row.picture == Picture::Still) {
        r = p.run({"preview", clip_name, "--still", "--at", fmt::format("{}", at), "--out",
                   util::path_text(p / "still.jpg")});
        pictures = {p / "still.jpg"};
    } else {
        p.store_vision();
        r = p.run({"styles", clip_name, "--at", fmt::format("{}", at)});
        pictures = pictures_in(p / "out/previews");
        EXPECT_EQ(pictures.size(), 4u) << r.out;
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("@ 90000"), std::string::npos) << r.out;
    const double shown_at = row.picture == Picture::Still ? at + 0.3 : at;
    const int want = first_at_or_after(clock, shown_at);
    for (const auto& picture : pictures) {
        ASSERT_TRUE(fs::exists(picture)) << r.out;
        // Above the still's sample captions.
        const int got = row.picture == Picture::Still ? frame_shown(picture, "iw/4:ih/10:iw*3/8:ih/10")
                                                      : frame_shown(picture);
        EXPECT_EQ(got, want) << util::path_text(picture.filename()) << " at " << shown_at << "s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    MomentReads, PacedPicture,
    ::testing::Values(PictureRow{"StillOfJitteryMp4OnAClock", Picture::Still, Clock::PhoneJitter, "mp4", 0},
                      PictureRow{"StillOfTwoRateMatroska", Picture::Still, Clock::TwoRates, "mkv", 0},
                      PictureRow{"StylesOfJitteryMp4OnAClock", Picture::Styles, Clock::PhoneJitter, "mp4", 0},
                      PictureRow{"StylesOfTwoRateMatroska", Picture::Styles, Clock::TwoRates, "mkv", 0}),
    [](const ::testing::TestParamInfo<PictureRow>& info) { return std::string(info.param.name); });
