// Which moment of a recording each reader shows: a story's kept ranges, the
// moving preview's excerpt, the still preview, the styles stills and the
// vision model's stills, on a recorder-like MPEG-TS (a keyframe every 250
// frames, its clock starting past 1.4 s, frames out of order) whose every
// frame tells its own number by its colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "hook.h"
#include "screen.h"
#include "standins/llm/fixture.h"
#include "support.h"
#include "vision.h"

namespace {

using util::Json;

// Frame N is flat grey-blue: its brightness counts the frames within its
// second (7 levels apart), its blue the seconds (8 apart), steps no
// encoder at this quality blurs.
constexpr const char* kPicture =
    "color=c=black:s=160x90:r=30:d=24,format=yuv420p,geq=lum='16+7*mod(N,30)':cb='16+8*floor(N/30)':cr=128";

int frame_number(int y, int u) {
    return static_cast<int>(std::lround((u - 16) / 8.0)) * 30 + static_cast<int>(std::lround((y - 16) / 7.0));
}

// The frame number each decoded picture of `video` shows, read from the
// middle of its picture (where every layout puts the recording, and a
// still's captions are not).
std::vector<int> frames_shown(const fs::path& video, const std::string& region = "iw/4:ih/8:iw*3/8:ih*7/16") {
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(video), "-map", "0:v:0", "-vf",
                                                 "crop=" + region + ",scale=1:1:flags=area,format=yuv444p", "-f",
                                                 "rawvideo", "-"});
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
// (`start`), in display order.
std::vector<double> frame_times_of(const fs::path& video, double* start = nullptr) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "packet=pts_time:format=start_time", "-of", "json",
                                                  util::path_text(video)});
    const auto doc = util::parse_json(r.out);
    EXPECT_TRUE(doc) << r.out << r.err;
    if (!doc) return {};
    const double from = std::stod((*doc)["format"].value("start_time", std::string("0")));
    if (start) *start = from;
    std::vector<double> times;
    for (const auto& p : (*doc)["packets"]) times.push_back(std::stod(p["pts_time"].get<std::string>()) - from);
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
        testsupport::ffmpeg({"-f", "lavfi", "-i", kPicture, "-f", "lavfi", "-i", "sine=f=440:d=24", "-c:v",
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
    std::string name = "rec.ts";  // the clip's file name in the clips folder

    // `fps`: the render's rate ("0": the recording's own, frame for frame);
    // `clip`: the recording put in the clips folder, under its own name.
    explicit Project(const std::string& more = "", const std::string& fps = "10", const fs::path& clip = {}) {
        fs::create_directories(dir / "clips_in");
        if (!clip.empty()) name = util::path_text(clip.filename());
        fs::copy_file(clip.empty() ? recording().path : clip, dir / "clips_in" / name);
        testsupport::install_vision_standin(dir.path());
        testsupport::write_file(dir / "config/local.toml",
                                "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                    util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                                    "\"\n\n[llm]\nenabled = false\n\n[render]\nwidth = 270\nheight = 480\nfps = " + fps +
                                    "\n\n[captions]\nmargin_v = 105\n" + more);
    }
    fs::path operator/(const std::string& rel) const { return dir / rel; }
    fs::path work() const { return dir / "work/rec"; }

    testsupport::RunOutput run(const std::vector<std::string>& args) const {
        std::vector<std::string> full{"--root", util::path_text(dir.path())};
        full.insert(full.end(), args.begin(), args.end());
        return testsupport::run_morvencal(full, {{"MORVENCAL_PROGRESS", "0"}});
    }
    // The story of two kept ranges, 3.1-12.2 s (in the first keyframe's
    // stretch) and 17.5-23.0 s, stored as the clip's one hook plan with the
    // trim and hook given.
    Status store_story(hook::Range trim, hook::Range hook) const {
        return hook::write_plans(work() / "hook.json", {{trim.first, trim.second, hook.first, hook.second, "verbal",
                                                         "Story", "two ranges", {}, story_ranges(), "context"}});
    }
    static std::vector<hook::Range> story_ranges() { return {{3.1, 12.2}, {17.5, 23.0}}; }
    // A face/motion record stored as `run` and `styles` keep it, so no sidecar
    // runs; the clip's results folder made first, as a run makes it.
    void store_vision() const {
        testsupport::own_results_folder(work(), dir / "clips_in" / name, dir.path());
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

double sound_seconds(const fs::path& video) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                  "stream=duration", "-of", "csv=p=0", util::path_text(video)});
    return std::atof(r.out.c_str());
}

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
    auto r = p.run({"preview", "gap.ts", "--at", "19.5", "--seconds", "8"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto source_flashes = white_flashes(clip, start);
    for (const fs::path& cut : {p / "work/_preview/excerpt.mp4", p / "out/previews/preview_cli.mp4"}) {
        SCOPED_TRACE(util::path_text(cut.filename()));
        expect_flashes_from(cut, source_flashes, first, 8.0, 30.0);
        testsupport::expect_in_step(testsupport::as_played(cut, src.path()), {});
    }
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
                         "color=c=black:s=160x90:r=30:d=16,format=yuv420p,"
                         "geq=lum='16+7*mod(N,30)':cb='16+8*floor(N/30)':cr=128",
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
    ASSERT_TRUE(hook::write_plans(p.work() / "hook.json",
                                  {{0.0, 16.0, 13.37, 15.37, "verbal", "Hook", "from between frames", {}, {}, ""}}));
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

class StillsOfEachContainer : public ::testing::TestWithParam<StillSource> {};

TEST_P(StillsOfEachContainer, ShowTheFirstFrameAtOrAfterTheirTime) {
    const StillSource& src = GetParam();
    testsupport::TempDir dir{"stills"};
    const fs::path clip = dir / fmt::format("rec.{}", src.name);
    std::vector<std::string> make{"-f", "lavfi", "-i",
                                  "color=c=black:s=160x90:r=30:d=11,format=yuv420p,"
                                  "geq=lum='16+7*mod(N,30)':cb='16+8*floor(N/30)':cr=128",
                                  "-f", "lavfi", "-i", "sine=f=440:d=11"};
    make.insert(make.end(), src.codec.begin(), src.codec.end());
    make.push_back(util::path_text(clip));
    testsupport::ffmpeg(make);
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
