// The moving and the still preview over generated clips: the speech-sidecar
// stand-in transcribes the excerpt, real ffmpeg cuts and renders, and a
// face/motion record is handed in so the framing planner has its input.
// Outputs are checked by ffprobe and by their pixels.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "preview.h"
#include "progress.h"
#include "support.h"
#include "worklock.h"

namespace {

using testsupport::TempDir;

struct Media {
    std::string vcodec, acodec;
    int width = 0, height = 0;
    double duration = 0.0;
};

Media probe_file(const fs::path& file) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-show_entries",
                                                  "stream=codec_type,codec_name,width,height:format=duration",
                                                  "-of", "json", util::path_text(file)});
    Media m;
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = util::parse_json(r.out);
    if (!j) return m;
    for (const auto& s : (*j)["streams"]) {
        if (s["codec_type"] == "video") {
            m.vcodec = s["codec_name"];
            m.width = s["width"];
            m.height = s["height"];
        } else if (s["codec_type"] == "audio") {
            m.acodec = s["codec_name"];
        }
    }
    if ((*j)["format"].contains("duration")) m.duration = std::stod((*j)["format"]["duration"].get<std::string>());
    return m;
}

// One frame as RGB at 270x480 (a quarter of the vertical frame).
std::string rgb_frame(const fs::path& file, double at = 0.0) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    // A seek, even to 0, leaves nothing to read in a single picture.
    if (at > 0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", at)});
    args.insert(args.end(), {"-i", util::path_text(file), "-vf", "scale=270:480", "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "rgb24", "-"});
    auto r = testsupport::run_program("ffmpeg", args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 270u * 480u * 3u);
    return r.out;
}

bool yellow(int R, int G, int B) { return R > 200 && G > 170 && B < 90; }
bool white(int R, int G, int B) { return R > 200 && G > 200 && B > 200; }
bool green(int R, int G, int B) { return G > 100 && R < 60 && B < 60; }

template <class P>
int count(const std::string& rgb, P pred) {
    int n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        n += pred(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                  static_cast<unsigned char>(rgb[i + 2]));
    return n;
}

// Labels in the order they were first shown, with the value each began at.
class ProgressRecorder {
public:
    ProgressRecorder() {
        progress::set_sink([this](double x, std::string_view text) {
            std::lock_guard<std::mutex> lock(mu_);
            if (labels_.empty() || labels_.back().first != text) labels_.emplace_back(std::string(text), x);
        });
    }
    ~ProgressRecorder() { progress::set_sink({}); }
    std::vector<std::pair<std::string, double>> labels() {
        std::lock_guard<std::mutex> lock(mu_);
        return labels_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, double>> labels_;
};

// A project with the speech-sidecar stand-in configured and two clips of a
// blue picture that turns green at 1.2 s: one with sound, one without.
class Preview : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("preview");
        fs::create_directories(root() / "clips_in");
        const std::string picture = "color=c=0x0000c0:s=160x90:r=10:d=4,drawbox=c=0x00a000:t=fill:enable='gte(t,1.2)'";
        testsupport::ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", "sine=f=440:d=4", "-c:v", "libx264",
                             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                             util::path_text(with_sound())});
        testsupport::ffmpeg({"-f", "lavfi", "-i", picture, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", util::path_text(silent())});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path root() { return dir_->path() / "proj"; }
    static fs::path with_sound() { return root() / "clips_in/talk.mp4"; }
    static fs::path silent() { return root() / "clips_in/silent.mp4"; }
    static fs::path folder() { return root() / "work/_preview"; }

    static Config config() {
        Config cfg;
        cfg.asr.python = "/usr/bin/python3";
        cfg.asr.script = util::path_text(testsupport::standins_dir() / "asr/transcribe.py");
        return cfg;
    }

    // A project for the built program, as the streamer and the desktop app
    // run it: the clip with sound, the face/motion sidecar's stand-in with a
    // placeholder face model, and small frames.
    static fs::path cli_project(const std::string& name) {
        const fs::path proj = dir_->path() / name;
        fs::create_directories(proj / "clips_in");
        fs::copy_file(with_sound(), proj / "clips_in/talk.mp4");
        testsupport::install_vision_standin(proj);
        testsupport::write_file(proj / "config/local.toml",
                                "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                    util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                                    "\"\n\n[render]\nwidth = 270\nheight = 480\n\n[captions]\nmargin_v = 105\n");
        return proj;
    }

    static TempDir* dir_;
};
TempDir* Preview::dir_ = nullptr;

// The names in a folder, in the order listed.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(util::path_text(e.path().filename()));
    return names;
}

const std::vector<std::string> kPlanNames = {"face_fill", "cam_game_split", "game_only", "center_fallback"};

}  // namespace

TEST_F(Preview, MovingPreviewRendersTheExcerptThroughThePipeline) {
    // Leftovers of an earlier still preview are cleared first.
    testsupport::write_file(folder() / "still.ass", "old");
    const fs::path out = root() / "out/new folder/preview.mp4";
    ProgressRecorder rec;
    testing::internal::CaptureStdout();
    auto r = preview::run_preview(root(), config(), with_sound(), 1.0, 1.0, out, vision::Vision{});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().joined();

    EXPECT_EQ(r->output, out);
    EXPECT_NE(std::find(kPlanNames.begin(), kPlanNames.end(), r->layout), kPlanNames.end()) << r->layout;
    EXPECT_FALSE(r->reason.empty());
    const Media m = probe_file(out);
    EXPECT_EQ(m.vcodec, "h264");
    EXPECT_EQ(m.acodec, "aac");
    EXPECT_EQ(m.width, 1080);
    EXPECT_EQ(m.height, 1920);
    EXPECT_NEAR(m.duration, 1.0, 0.15);
    EXPECT_FALSE(fs::exists(util::part_path(out)));

    // The excerpt starts at 1.0 s: blue for 0.2 s, then green; the stand-in's
    // first word ("alpha", from 0 s) is burned in, popped in the accent colour.
    const std::string first = rgb_frame(out, 0.0);
    EXPECT_EQ(count(first, green), 0);
    EXPECT_GT(count(first, yellow), 100);
    EXPECT_GT(count(rgb_frame(out, 0.7), green), 270 * 480 / 2);
    EXPECT_NE(testsupport::read_file(folder() / "captions.ass").find("ALPHA"), std::string::npos);

    EXPECT_NEAR(probe_file(folder() / "excerpt.mp4").duration, 1.0, 0.15);
    for (const char* f : {"excerpt.mp4", "audio_asr.wav", "_asr_batch.json", "transcript.json", "captions.ass",
                          "ffmpeg_cmd.txt"})
        EXPECT_TRUE(fs::exists(folder() / f)) << f;
    EXPECT_FALSE(fs::exists(folder() / "still.ass"));

    // Each band's label, in order, each beginning at its band's start (the
    // speech run shows its own labels inside its band).
    const std::vector<std::pair<std::string, double>> bands = {
        {"Cutting a few seconds of your clip", 0.0}, {"Reading the audio", 0.06}, {"Transcribing", 0.09},
        {"Finding your face and the game", 0.62},    {"Rendering", 0.75},
    };
    const auto labels = rec.labels();
    std::size_t at = 0;
    for (const auto& [label, lo] : bands) {
        while (at < labels.size() && labels[at].first != label) ++at;
        ASSERT_LT(at, labels.size()) << "missing or out of order: " << label;
        EXPECT_NEAR(labels[at].second, lo, 1e-9) << label;
    }
    EXPECT_NEAR(progress::snapshot().last, 1.0, 0.05) << "the render fills its band";
}

TEST_F(Preview, ClipWithoutSoundFailsInTheAudioStage) {
    testing::internal::CaptureStdout();
    auto r = preview::run_preview(root(), config(), silent(), 0.0, 1.0, root() / "out/x.mp4", vision::Vision{});
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "clip has no audio track - nothing to transcribe");
    EXPECT_TRUE(fs::exists(folder() / "excerpt.mp4"));
    EXPECT_FALSE(fs::exists(folder() / "_asr_batch.json"));
    EXPECT_FALSE(fs::exists(folder() / "transcript.json"));
}

TEST_F(Preview, FailedCutAndFailedSpeechRunSayWhichStepFailed) {
    struct Case {
        const char* name;
        fs::path clip;
        std::optional<std::string> asr_exit;
        std::string outer;
    };
    const std::vector<Case> cases = {
        {"cut", root() / "clips_in/missing.mp4", std::nullopt, "cutting the preview excerpt"},
        {"speech run", with_sound(), "3", "transcribing the preview excerpt"},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv exit_code("MC_ASR_EXIT", c.asr_exit);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto r = preview::run_preview(root(), config(), c.clip, 0.0, 1.0, root() / "out/x.mp4", vision::Vision{});
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.name;
        ASSERT_GE(r.error().chain().size(), 2u) << c.name;
        EXPECT_EQ(r.error().outermost(), c.outer) << c.name;
        EXPECT_FALSE(fs::exists(root() / "out/x.mp4")) << c.name;
    }
}

TEST_F(Preview, StillShowsTheSampleWordsWithTheSecondOneHighlighted) {
    // A moving preview's files stay beside the still's; the clip has no
    // sound, which the still never needs.
    testsupport::write_file(folder() / "captions.ass", "kept");
    const fs::path out = root() / "out/stills/preview_cli.jpg";
    ProgressRecorder rec;
    auto r = preview::run_still_preview(root(), config(), silent(), 1.0, out, vision::Vision{});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->output, out);
    EXPECT_NE(std::find(kPlanNames.begin(), kPlanNames.end(), r->layout), kPlanNames.end()) << r->layout;
    EXPECT_EQ(testsupport::read_file(folder() / "captions.ass"), "kept");

    const Media m = probe_file(out);
    EXPECT_EQ(m.vcodec, "mjpeg");
    EXPECT_EQ(m.width, 1080);
    EXPECT_EQ(m.height, 1920);
    const Media excerpt = probe_file(folder() / "still_excerpt.mp4");
    EXPECT_EQ(excerpt.acodec, "");
    EXPECT_NEAR(excerpt.duration, 3.0, 0.15) << "six seconds from 1.0 s, cut short by the clip's end";

    // Five events, one per sample word, from 0 to 1.25 s; the group of four
    // upper-cased words, the second popped.
    const std::string ass = testsupport::read_file(folder() / "still.ass");
    int events = 0;
    for (auto p = ass.find("Dialogue: "); p != std::string::npos; p = ass.find("Dialogue: ", p + 1)) ++events;
    EXPECT_EQ(events, 5);
    EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:00.25,"), std::string::npos) << ass;
    EXPECT_NE(ass.find("Dialogue: 0,0:00:00.25,0:00:00.50,Caption,,0,0,0,,{\\c&H00FFFFFF\\fscx100\\fscy100}YOUR "
                       "{\\c&H0000D4FF\\fscx112\\fscy112}WORDS"),
              std::string::npos)
        << ass;
    EXPECT_NE(ass.find(",0:00:01.25,Caption,,0,0,0,,{\\c&H0000D4FF\\fscx112\\fscy112}THIS\n"), std::string::npos)
        << ass;

    // The frame is 0.3 s after the start (green from 1.2 s). On the caption's
    // rows the popped word has white words on both sides, and the white run
    // before it ("YOUR") is narrower than the popped word itself.
    const std::string rgb = rgb_frame(out);
    ASSERT_EQ(rgb.size(), 270u * 480u * 3u);
    EXPECT_GT(count(rgb, green), 270 * 480 / 3);
    int ymin = 270, ymax = -1, wmin = 270, wmax = -1;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 270; ++x) {
            const auto i = static_cast<std::size_t>((y * 270 + x) * 3);
            const int R = static_cast<unsigned char>(rgb[i]), G = static_cast<unsigned char>(rgb[i + 1]),
                      B = static_cast<unsigned char>(rgb[i + 2]);
            if (yellow(R, G, B)) ymin = std::min(ymin, x), ymax = std::max(ymax, x);
            if (white(R, G, B)) wmin = std::min(wmin, x), wmax = std::max(wmax, x);
        }
    }
    ASSERT_GE(ymax, 0) << "no highlighted word";
    ASSERT_GE(wmax, 0) << "no plain words";
    EXPECT_LT(wmin, ymin);
    EXPECT_GT(wmax, ymax);
    EXPECT_LT(ymin - wmin, ymax - ymin) << "the highlighted word is the second";

    const auto labels = rec.labels();
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels[0], std::make_pair(std::string("Finding your face and the game"), 0.0));
    EXPECT_EQ(labels.back().first, "Rendering one frame");
    EXPECT_NEAR(labels.back().second, 0.7, 1e-9);
}

// A still is written by clearing its target first (so an old picture can
// never pass for a frame ffmpeg did not write): that must never be the clip.
TEST_F(Preview, StillNeverReplacesItsOwnClip) {
    const fs::path clip = root() / "clips_in/copy.mp4";
    fs::copy_file(silent(), clip, fs::copy_options::overwrite_existing);
    const auto before = fs::file_size(clip);
    auto r = preview::run_still_preview(root(), config(), clip, 0.0, clip, vision::Vision{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "the still would replace its own clip: " + util::path_text(clip));
    ASSERT_TRUE(fs::exists(clip));
    EXPECT_EQ(fs::file_size(clip), before);
}

// A still is made in the preview folder and put in place only once it holds
// a frame: a failed still leaves the old file as it was, alone, and the name
// given is used as it is, a '%' in it included.
struct StillOutputCase {
    const char* name;
    const char* output;         // in a folder of its own under out/
    double start;
    const char* old;            // the file's bytes before, when it exists
    const char* error;          // a part of the error; empty: the still is made
};

void PrintTo(const StillOutputCase& c, std::ostream* os) { *os << c.name; }

class StillOutput : public Preview, public ::testing::WithParamInterface<StillOutputCase> {};

TEST_P(StillOutput, OldFileStaysUntilTheNewStillTakesItsPlace) {
    const StillOutputCase& c = GetParam();
    const fs::path folder = root() / "out" / c.name;
    const fs::path out = folder / c.output;
    if (c.old) testsupport::write_file(out, c.old);
    testing::internal::CaptureStderr();
    auto r = preview::run_still_preview(root(), config(), silent(), c.start, out, vision::Vision{});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.output}) << "only the output, at exactly its name";
    if (*c.error) {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << r.error().joined();
        EXPECT_EQ(testsupport::read_file(out), c.old);
        return;
    }
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->output, out);
    // Read as bytes: ffprobe too would take the '%' for a pattern.
    EXPECT_EQ(testsupport::read_file(out).substr(0, 3), "\xFF\xD8\xFF") << "a JPEG picture";
}

INSTANTIATE_TEST_SUITE_P(
    Preview, StillOutput,
    ::testing::Values(
        StillOutputCase{"NoPictureFormat", "notes.txt", 1.0, "my notes",
                        "is not a picture: a still is written as .jpg, .jpeg, .png or .mp4"},
        StillOutputCase{"PastTheLastFrame", "keep.jpg", 3.95, "my picture", "ffmpeg wrote no frame at 4.250s"},
        StillOutputCase{"ReplacesTheOldStill", "old.jpg", 1.0, "an older still", ""},
        StillOutputCase{"PercentInTheName", "still 100%d [x].jpg", 1.0, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Beside an output outside the project the next preview removes only a
// piece a killed preview noted in the work folder: the user's files stay,
// whatever their names.
TEST_F(Preview, CommandRemovesOnlyNotedPiecesBesideItsOutput) {
    const fs::path proj = cli_project("beside");
    const fs::path outside = dir_->path() / "outside";
    const std::int64_t dead = testsupport::dead_pid();
    const fs::path noted = outside / fmt::format("clip.{}.part.mp4", dead);
    testsupport::write_file(noted, "half a preview");
    ASSERT_TRUE(worklock::note_piece(proj / "work", noted, dead));
    const std::vector<fs::path> kept = {outside / "clip.2019.part.mp4", outside / "holiday.2019.part.mp4",
                                        outside / fmt::format("clip.{}.part.seg0.mp4", dead),
                                        outside / fmt::format("clip.{}.part.mp4", dead + 1),
                                        outside / fmt::format("notes.{}.part.txt", dead)};
    for (const auto& f : kept) testsupport::write_file(f, "mine");
    auto r = testsupport::run_morvencal({"--root", util::path_text(proj), "preview", "talk.mp4", "--seconds", "1",
                                         "--out", util::path_text(outside / "clip.mp4")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probe_file(outside / "clip.mp4").vcodec, "h264");
    EXPECT_FALSE(fs::exists(noted));
    for (const auto& f : kept) EXPECT_EQ(testsupport::read_file(f), "mine") << f;
}

// An output that cannot be written as asked is refused in one line naming it
// as given, before anything is cut or written: the clip itself (by any path),
// a folder, a kind of file the preview is not. A folder of it that cannot be
// made is named with the system's cause. The files there stay as they were.
TEST_F(Preview, CommandRefusesAnOutputItCannotWriteBeforeAnyWork) {
    const fs::path proj = cli_project("outputs");
    const fs::path clip = proj / "clips_in/talk.mp4";
    const fs::path out = proj / "out";
    fs::create_directories(out / "shots.jpg");
    fs::create_directories(out / "clips.mp4");
    fs::create_symlink(clip, out / "link.mp4");
    testsupport::write_file(out / "notes.txt", "my notes");
    testsupport::write_file(out / "notes.54321.part.txt", "my older notes");
    const std::string clip_bytes = testsupport::read_file(clip);
    const auto given = [&](const std::string& rel) { return util::path_text(proj) + "/" + rel; };
    const std::string proc_cause =
        ::geteuid() == 0 ? "No such file or directory (os error 2)" : "Permission denied (os error 13)";
    const auto long_name = [](std::size_t bytes, const std::string& ext) {
        return std::string(bytes - ext.size(), 'x') + ext;
    };
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string error;
    } cases[] = {
        {{"--seconds", "2"}, given("clips_in/../clips_in/talk.mp4"),
         "the preview would replace its own clip: " + given("clips_in/../clips_in/talk.mp4")},
        {{}, given("out/link.mp4"), "the preview would replace its own clip: " + given("out/link.mp4")},
        {{"--still"}, given("out/link.mp4"), "the still would replace its own clip: " + given("out/link.mp4")},
        // A still is taken at a .mp4 name too (the same JPEG), and the line says so.
        {{"--still"}, given("out/notes.txt"),
         "--out " + given("out/notes.txt") + " is not a picture: a still is written as .jpg, .jpeg, .png or .mp4"},
        {{"--still"}, given("out/shot"),
         "--out " + given("out/shot") + " is not a picture: a still is written as .jpg, .jpeg, .png or .mp4"},
        {{"--still"}, given("out/shot.mov"),
         "--out " + given("out/shot.mov") + " is not a picture: a still is written as .jpg, .jpeg, .png or .mp4"},
        {{}, given("out/mv.jpg"),
         "--out " + given("out/mv.jpg") + " is not a video: a preview is written as .mp4, .mov or .mkv"},
        {{}, given("out/mv.webm"),
         "--out " + given("out/mv.webm") + " is not a video: a preview is written as .mp4, .mov or .mkv"},
        {{"--still"}, given("out/shots.jpg"), "--out " + given("out/shots.jpg") + " is a folder, not a file"},
        // A folder that cannot be made: a file at its name; one where the
        // folder above says it may (as root, /proc takes no folders).
        {{"--still"}, given("out/notes.txt/shot.jpg"),
         "creating directory " + given("out/notes.txt") + "\n\nCaused by:\n    File exists (os error 17)"},
        {{"--still"}, "/proc/x/y.jpg", "creating directory /proc/x\n\nCaused by:\n    " + proc_cause},
        {{"--seconds", "1"}, "/proc/x/y.mp4", "creating directory /proc/x\n\nCaused by:\n    " + proc_cause},
        {{}, given("out/clips.mp4/"), "--out " + given("out/clips.mp4/") + " is a folder, not a file"},
        // Longer than a file name holds; or fitting, where the copy put beside
        // it from another file system (".<pid>.part" longer) would not.
        {{}, given("out/" + long_name(256, ".mp4")),
         "--out " + given("out/" + long_name(256, ".mp4")) + " cannot be written: File name too long (os error 36)"},
        {{"--still"}, given("out/" + long_name(250, ".jpg")),
         "--out " + given("out/" + long_name(250, ".jpg")) + " cannot be written: File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--root", util::path_text(proj), "preview", "talk.mp4", "--out", c.out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run_morvencal(args);
        EXPECT_EQ(r.code, 1) << c.error;
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << r.out;
        EXPECT_EQ(r.out, "") << c.error;
    }
    EXPECT_EQ(testsupport::read_file(clip), clip_bytes);
    EXPECT_EQ(testsupport::read_file(out / "notes.txt"), "my notes");
    EXPECT_EQ(testsupport::read_file(out / "notes.54321.part.txt"), "my older notes");
    EXPECT_FALSE(fs::exists(out / "mv.jpg"));
    EXPECT_FALSE(fs::exists(out / "mv.webm"));
    EXPECT_FALSE(fs::exists(out / "shot.mov"));
    EXPECT_TRUE(fs::is_empty(out / "shots.jpg"));
    EXPECT_FALSE(fs::exists(proj / "work/_preview")) << "nothing was cut";
}

// The output on another file system is copied beside it and put in place;
// when that file system refuses the write, the error names the output as
// given and the system's cause, never a temporary name.
TEST_F(Preview, AnOutputOnAnotherFileSystem) {
    testsupport::TinyDisk disk(4096);
    testsupport::TinyDisk read_only(64, true);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    if (read_only.skip_reason()) GTEST_SKIP() << *read_only.skip_reason();
    const fs::path proj = cli_project("other-disk");
    const fs::path shot = disk.path() / "shot.jpg";
    testsupport::write_file(shot, "an older still");
    auto made = testsupport::run_morvencal({"--root", util::path_text(proj), "preview", "talk.mp4", "--still",
                                            "--at", "1", "--out", util::path_text(shot)});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(testsupport::read_file(shot).substr(0, 3), "\xFF\xD8\xFF") << "a JPEG picture";
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"shot.jpg"});

    // A file system that refuses the write is told before any work, whether
    // the output's folder is there or still to be made.
    const fs::path fresh = cli_project("read-only-disk");
    const std::string cause = "Read-only file system (os error 30)";
    const fs::path folder = read_only.path() / "new folder";
    const struct {
        fs::path out;
        std::string error;
    } cases[] = {
        {read_only.path() / "shot.jpg",
         "--out " + util::path_text(read_only.path() / "shot.jpg") + " cannot be written: " + cause},
        {folder / "shot.jpg", "creating directory " + util::path_text(folder) + "\n\nCaused by:\n    " + cause},
    };
    for (const auto& [refused, error] : cases) {
        const std::string name = util::path_text(refused);
        auto r = testsupport::run_morvencal({"--root", util::path_text(fresh), "preview", "talk.mp4", "--still",
                                             "--at", "1", "--out", util::path_text(refused)});
        EXPECT_EQ(r.code, 1) << name;
        EXPECT_EQ(r.err, "Error: " + error + "\n") << name;
        EXPECT_FALSE(fs::exists(fresh / "work/_preview")) << name << ": nothing was cut";
    }
}

// A folder that takes no files is refused before any work, in one line
// naming the output as given and the system's cause: for a user a folder of
// mode 0555, for root (who writes into that one anyway) a read-only file
// system. A folder to be made in it names that folder.
TEST_F(Preview, AnOutputInAFolderThatTakesNoFilesIsRefusedBeforeAnyWork) {
    const fs::path proj = cli_project("read-only-folder");
    std::optional<testsupport::TinyDisk> read_only;
    fs::path shelf = proj / "shelf";
    std::string cause = "Permission denied (os error 13)";
    std::vector<std::string> kept{"mine.jpg"};
    if (::geteuid() == 0) {
        read_only.emplace(64, true);
        if (read_only->skip_reason()) GTEST_SKIP() << *read_only->skip_reason();
        shelf = read_only->path();
        cause = "Read-only file system (os error 30)";
        kept.clear();
    } else {
        testsupport::write_file(shelf / "mine.jpg", "my still");
        fs::permissions(shelf, fs::perms(0555));
    }
    const struct {
        const char* name;
        bool still;
    } cases[] = {{"shot.jpg", true}, {"new folder/shot.jpg", true}, {"clip.mp4", false}};
    for (const auto& c : cases) {
        const fs::path refused = shelf / c.name;
        std::vector<std::string> args = {"--root", util::path_text(proj), "preview", "talk.mp4", "--out",
                                         util::path_text(refused)};
        if (c.still) args.insert(args.end(), {"--still", "--at", "1"});
        auto r = testsupport::run_morvencal(args);
        EXPECT_EQ(r.code, 1) << c.name;
        const std::string error =
            refused.parent_path() == shelf
                ? "--out " + util::path_text(refused) + " cannot be written: " + cause
                : "creating directory " + util::path_text(refused.parent_path()) + "\n\nCaused by:\n    " + cause;
        EXPECT_EQ(r.err, "Error: " + error + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(fs::exists(proj / "work/_preview")) << c.name << ": nothing was cut";
    }
    EXPECT_EQ(names_in(shelf), kept);
    if (!read_only) fs::permissions(shelf, fs::perms(0755));
}

// Another file system than the temp dir's, for one scope: a small tmpfs,
// which only root can mount, or a fresh folder in /dev/shm, which any user
// may write where it is a file system of its own.
class OtherFileSystem {
public:
    explicit OtherFileSystem(bool shared_memory) {
        if (!shared_memory) {
            disk_.emplace(4096);
            skip_ = disk_->skip_reason();
            return;
        }
        struct stat shm {}, tmp {};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
            shm.st_dev == tmp.st_dev) {
            skip_ = "/dev/shm is not another file system here";
            return;
        }
        std::error_code ec;
        path_ = fs::path("/dev/shm") / fmt::format("morvencal-test-{}", ::getpid());
        fs::remove_all(path_, ec);
        if (!fs::create_directory(path_, ec)) skip_ = "cannot make a folder in /dev/shm: " + ec.message();
    }
    ~OtherFileSystem() {
        std::error_code ec;
        if (!disk_ && !skip_) fs::remove_all(path_, ec);
    }
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;

    const std::optional<std::string>& skip_reason() const { return skip_; }
    fs::path path() const { return disk_ ? disk_->path() : path_; }

private:
    std::optional<testsupport::TinyDisk> disk_;
    fs::path path_;
    std::optional<std::string> skip_;
};

// The copy beside an output on another file system is noted before it is
// written: where the note cannot be written, neither is the copy, and the
// old file stays as it was, alone. Rows: a small tmpfs, /dev/shm.
class PreviewOntoAnotherFileSystem : public Preview, public ::testing::WithParamInterface<bool> {};

TEST_P(PreviewOntoAnotherFileSystem, ACopyThatCannotBeNotedIsNeverWritten) {
    OtherFileSystem disk(GetParam());
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    const fs::path proj = cli_project(GetParam() ? "unnoted-shm" : "unnoted");
    // A folder at the notes' name is refused before any work: this one comes
    // while the still is made.
    const fs::path blocking = testsupport::write_script(
        proj / "tools/ffmpeg-blocks-notes", "mkdir -p '" + util::path_text(proj / "work/outside_pieces.json") +
                                                "'\nexec ffmpeg \"$@\"\n");
    const fs::path shot = disk.path() / "shot.jpg";
    testsupport::write_file(shot, "an older still");
    auto r = testsupport::run_morvencal({"--root", util::path_text(proj), "preview", "talk.mp4", "--still", "--at",
                                         "1", "--out", util::path_text(shot)},
                                        {{"MORVENCAL_FFMPEG", util::path_text(blocking)}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Error: writing " + util::path_text(shot) + "\n", 0), 0u) << r.err;
    EXPECT_EQ(testsupport::read_file(shot), "an older still");
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"shot.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Preview, PreviewOntoAnotherFileSystem, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedMemory" : "SmallDisk"; });

// Notes of the preview's copies that cannot be read would fail a preview onto
// another file system only after all its work: any preview is refused first,
// in one line that says what to do, and the file stays as it is.
TEST_F(Preview, CommandRefusesUnreadableNotesBeforeAnyWork) {
    const fs::path proj = cli_project("damaged-notes");
    const fs::path notes = proj / "work/outside_pieces.json";
    const struct {
        std::vector<std::string> args;
        std::string text;
        std::string cause;
        bool folder = false;
    } cases[] = {
        {{"--seconds", "1"}, "",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
        {{"--still"}, "[{\"piece\": \"/x/clip.12.part.mp4\", \"writer\": 1",
         "parse error at line 1, column 46: syntax error while parsing object - unexpected end of input; expected "
         "'}'"},
        {{"--still"}, "{}", "expected a list of pieces at line 1 column 2"},
        // Last: a folder at the name (no text).
        {{"--still"}, "", "Is a directory (os error 21)", true},
    };
    for (const auto& c : cases) {
        if (c.folder) {
            fs::remove(notes);
            fs::create_directories(notes / "kept");
        } else {
            testsupport::write_file(notes, c.text);
        }
        std::vector<std::string> args = {"--root", util::path_text(proj), "preview", "talk.mp4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run_morvencal(args);
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_EQ(r.err, "Error: " + util::path_text(notes) + " cannot be read (" + c.cause +
                             ") - delete it and run again\n")
            << c.text;
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(notes / "kept"));
        } else {
            EXPECT_EQ(testsupport::read_file(notes), c.text);
        }
        EXPECT_FALSE(fs::exists(proj / "work/_preview")) << c.text << ": nothing was cut";
    }
}

// A still asked for at a moving preview's name is the JPEG picture, put at
// exactly that name in place of the older file there, nothing beside it.
TEST_F(Preview, CommandWritesAStillAtAVideoName) {
    const fs::path proj = cli_project("still-as-mp4");
    const fs::path shot = proj / "shots/look.mp4";
    testsupport::write_file(shot, "an older preview");
    auto r = testsupport::run_morvencal(
        {"--root", util::path_text(proj), "preview", "talk.mp4", "--still", "--at", "1", "--out", util::path_text(shot)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), util::path_text(shot));
    EXPECT_EQ(testsupport::read_file(shot).substr(0, 3), "\xFF\xD8\xFF") << "a JPEG picture";
    EXPECT_EQ(names_in(shot.parent_path()), std::vector<std::string>{"look.mp4"});
}

// A preview or still that fails (here in the face/motion pass) leaves no
// folder it would have made for its output: the folders above the output
// that were missing stay missing, one of the user's on the way keeps only
// what it held.
TEST_F(Preview, AFailedPreviewLeavesNoFolderOfItsOutput) {
    const fs::path proj = cli_project("failed-output");
    testsupport::write_file(proj / "shots/mine.txt", "my notes");
    for (const std::vector<std::string> kind : {std::vector<std::string>{"--still"}, {"--seconds", "1"}}) {
        const fs::path out = proj / "shots/new/folders" / (kind[0] == "--still" ? "x.jpg" : "x.mp4");
        std::vector<std::string> args{"--root", util::path_text(proj), "preview", "talk.mp4", "--at", "1", "--out",
                                      util::path_text(out)};
        args.insert(args.end(), kind.begin(), kind.end());
        auto r = testsupport::run_morvencal(args, {{"MC_VISION_EXIT", "3"}, {"MORVENCAL_PROGRESS", "0"}});
        EXPECT_EQ(r.code, 1) << kind[0] << r.out;
        EXPECT_NE(r.err.find("vision sidecar failed with exit code: 3"), std::string::npos) << kind[0] << r.err;
        EXPECT_EQ(names_in(proj / "shots"), std::vector<std::string>{"mine.txt"}) << kind[0];
    }
}

// A still whose --out passes through a folder it makes on the way
// ("new3/../new4") leaves only the folder that holds it.
TEST_F(Preview, AStillLeavesNoEmptyFolderMadeOnTheWayToIt) {
    const fs::path proj = cli_project("through-new-folder");
    testsupport::write_file(proj / "shots/mine.txt", "my notes");
    const fs::path out = proj / "shots/new3/../new4/s.jpg";
    auto r = testsupport::run_morvencal(
        {"--root", util::path_text(proj), "preview", "talk.mp4", "--still", "--at", "1", "--out", util::path_text(out)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto shots = names_in(proj / "shots");
    std::sort(shots.begin(), shots.end());
    EXPECT_EQ(shots, (std::vector<std::string>{"mine.txt", "new4"}));
    EXPECT_EQ(names_in(proj / "shots/new4"), std::vector<std::string>{"s.jpg"});
    EXPECT_EQ(testsupport::read_file(proj / "shots/new4/s.jpg").substr(0, 3), "\xFF\xD8\xFF") << "a JPEG picture";
}

// A still whose copy onto another file system fails there (a disk too small
// for it) takes away again the folders it made on that disk for its output.
TEST_F(Preview, AFailedCopyToAnotherFileSystemLeavesNoFolderOfItsOutput) {
    testsupport::TinyDisk disk(4);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    const fs::path proj = cli_project("full-other-disk");
    const fs::path out = disk.path() / "new/folders/x.jpg";
    auto r = testsupport::run_morvencal(
        {"--root", util::path_text(proj), "preview", "talk.mp4", "--still", "--at", "1", "--out", util::path_text(out)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Error: writing " + util::path_text(out) + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{});
}

// An ffmpeg that leaves an empty picture and exits 0 never puts it over the
// user's still: the old bytes stay, alone in their folder.
TEST_F(Preview, AStillFfmpegLeavesEmptyKeepsTheOldOne) {
    const fs::path proj = cli_project("empty-still");
    const fs::path shot = proj / "shots/keep.jpg";
    testsupport::write_file(shot, "my picture");
    // The still is the one call that writes a single picture ("-update 1").
    const fs::path empty = testsupport::write_script(
        proj / "tools/ffmpeg-empty",
        "for a; do last=$a; done\ncase \" $* \" in *\" -update 1 \"*) : > \"$last\"; exit 0;; esac\nexec ffmpeg \"$@\"\n");
    auto r = testsupport::run_morvencal(
        {"--root", util::path_text(proj), "preview", "talk.mp4", "--still", "--at", "1", "--out", util::path_text(shot)},
        {{"MORVENCAL_FFMPEG", util::path_text(empty)}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ffmpeg wrote no frame at 1.300s of the clip"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::read_file(shot), "my picture");
    EXPECT_EQ(names_in(shot.parent_path()), std::vector<std::string>{"keep.jpg"});
}

// Times that leave nothing to show are refused where the command reads them,
// with the clip's length, before anything is cut or written.
TEST_F(Preview, CommandRefusesTimesOutsideTheClip) {
    const fs::path proj = dir_->path() / "times";
    fs::create_directories(proj / "clips_in");
    fs::copy_file(with_sound(), proj / "clips_in/talk.mp4", fs::copy_options::overwrite_existing);
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--seconds=-1"}, "--seconds must be above 0, got -1.0 (the clip is 4.0s long)"},
        {{"--seconds", "0"}, "--seconds must be above 0, got 0.0 (the clip is 4.0s long)"},
        // ffmpeg reads "-t 0.000" as no limit: the whole rest of the clip.
        {{"--seconds", "1e-9"}, "--seconds 1e-9 is shorter than one frame of the clip (0.100s)"},
        {{"--seconds", "0.09"}, "--seconds 0.09 is shorter than one frame of the clip (0.100s)"},
        {{"--seconds", "1e308"}, "--seconds 1e+308 is longer than the clip, which is 4.0s long"},
        {{"--seconds=1e13"}, "--seconds 10000000000000.0 is longer than the clip, which is 4.0s long"},
        {{"--seconds", "8.5"}, "--seconds 8.5 is longer than the clip, which is 4.0s long"},
        {{"--at", "1000"}, "--at 1000.0 is outside the clip, which is 4.0s long"},
        {{"--at=-0.5"}, "--at -0.5 is outside the clip, which is 4.0s long"},
        {{"--still", "--at", "1000"}, "--at 1000.0 is outside the clip, which is 4.0s long"},
        {{"--still", "--at", "3.8"},
         "--at 3.8 leaves no frame for the still, taken 0.3s later: the clip's last frame starts at 3.900s"},
        // Before the clip's end, past its last frame's start.
        {{"--still", "--at", "3.65"},
         "--at 3.65 leaves no frame for the still, taken 0.3s later: the clip's last frame starts at 3.900s"},
        // Too little left for a frame, or for the face analysis's first still.
        {{"--at", "3.99", "--seconds", "2"},
         "the clip ends at 4.0s: a preview from 3.99s is too short to frame (it needs 0.250s)"},
        {{"--at", "3.8"}, "the clip ends at 4.0s: a preview from 3.8s is too short to frame (it needs 0.250s)"},
        {{"--seconds", "0.2"}, "--seconds 0.2 is too short to frame (it needs 0.250s)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--root", util::path_text(proj), "preview", "talk.mp4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run_morvencal(args);
        EXPECT_EQ(r.code, 1) << c.error;
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << r.out;
    }
    EXPECT_FALSE(fs::exists(proj / "out")) << "nothing was made";
    EXPECT_FALSE(fs::exists(proj / "work/_preview")) << "nothing was cut";
}

// Lengths that still make a preview: past the end from the start (the
// preview ends with the clip), and the default few seconds of a shorter clip,
// which show it whole.
TEST(PreviewTimes, LengthsUpToTheClipOrTheDefaultAreKept) {
    const struct {
        double duration;
        std::optional<double> at;
        double seconds;
    } kept[] = {{4.0, 3.0, 4.0}, {4.0, std::nullopt, 8.0}, {2.5, 0.0, 8.0}, {30.0, 29.0, 30.0}};
    for (const auto& c : kept) {
        auto st = preview::check_times(c.duration, 25.0, c.at, c.seconds);
        EXPECT_TRUE(st) << c.duration << " " << c.seconds << ": " << st.error().joined();
    }
    auto past = preview::check_times(30.0, 25.0, 1.0, 30.5);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().joined(), "--seconds 30.5 is longer than the clip, which is 30.0s long");
}

// One frame, and the face analysis's first still (it samples two a second at
// the nearest frame), make the shortest preview; ffmpeg takes the length to
// the millisecond, so no rate makes a shorter one pass (a clip without a frame
// rate included).
TEST(PreviewTimes, LengthsTooShortToFrameAreRefused) {
    const struct {
        double fps;
        double seconds;
        const char* error;  // empty: kept
    } cases[] = {
        {25.0, 0.25, ""},
        {25.0, 0.039, "--seconds 0.039 is shorter than one frame of the clip (0.040s)"},
        {25.0, 0.04, "--seconds 0.04 is too short to frame (it needs 0.250s)"},
        {25.0, 0.249, "--seconds 0.249 is too short to frame (it needs 0.250s)"},
        {5000.0, 0.0004, "--seconds 0.0004 is shorter than one frame of the clip (0.001s)"},
        {0.0, 0.0004, "--seconds 0.0004 is shorter than one frame of the clip (0.001s)"},
        {0.0, 0.001, "--seconds 0.001 is too short to frame (it needs 0.250s)"},
        {0.5, 2.0, ""},
        {0.5, 1.5, "--seconds 1.5 is shorter than one frame of the clip (2.000s)"},
        // A frame of 1/30 s is told, and compared, to the millisecond ffmpeg takes.
        {30.0, 0.0329, "--seconds 0.0329 is shorter than one frame of the clip (0.033s)"},
        {30.0, 0.033, "--seconds 0.033 is too short to frame (it needs 0.250s)"},
        {3.0, 0.333, ""},
    };
    for (const auto& c : cases) {
        auto st = preview::check_times(30.0, c.fps, std::nullopt, c.seconds);
        EXPECT_EQ(st ? std::string() : st.error().joined(), c.error) << c.fps << " " << c.seconds;
    }
}

// What is left of the clip from the start must hold as much, whether the
// start was given or is the default of a tiny clip.
TEST(PreviewTimes, StartsTooNearTheClipsEndAreRefused) {
    const struct {
        double duration, fps, start;
        const char* error;  // empty: kept
    } cases[] = {
        {6.0, 30.0, 5.75, ""},
        {6.0, 30.0, 5.76, "the clip ends at 6.0s: a preview from 5.76s is too short to frame (it needs 0.250s)"},
        {6.0, 30.0, 5.99, "the clip ends at 6.0s: a preview from 5.99s is too short to frame (it needs 0.250s)"},
        {6.0, 1.0, 5.0, ""},
        {6.0, 1.0, 5.5, "the clip ends at 6.0s: a preview from 5.5s is too short to frame (it needs 1.000s)"},
        {0.2, 25.0, preview::default_start(0.2),
         "the clip ends at 0.2s: a preview from 0.0s is too short to frame (it needs 0.250s)"},
        {5.934, 30.0, 5.7, "the clip ends at 5.934s: a preview from 5.7s is too short to frame (it needs 0.250s)"},
    };
    for (const auto& c : cases) {
        auto st = preview::check_start(c.duration, c.fps, c.start);
        EXPECT_EQ(st ? std::string() : st.error().joined(), c.error) << c.duration << " " << c.start;
    }
}

// A still's frame, 0.3 s after the start, is at or before the last frame's
// start (one frame before the end), compared in the milliseconds ffmpeg seeks by.
TEST(PreviewTimes, AStillStartsNoLaterThanItsLastFrameAllows) {
    const struct {
        double duration, fps, at;
        const char* error;  // empty: kept
    } cases[] = {
        {6.0, 30.0, 5.67, "--at 5.67 leaves no frame for the still, taken 0.3s later: the clip's last frame starts at 5.966s"},
        {6.0, 30.0, 5.666, ""},
        {6.0, 30.0, 5.66, ""},
        {4.0, 10.0, 3.6, ""},
        {4.0, 10.0, 3.601, "--at 3.601 leaves no frame for the still, taken 0.3s later: the clip's last frame starts at 3.900s"},
    };
    for (const auto& c : cases) {
        auto st = preview::check_times(c.duration, c.fps, c.at, std::nullopt);
        EXPECT_EQ(st ? std::string() : st.error().joined(), c.error) << c.at;
    }
}

// A preview the clip's end cuts short says so, with the length it has; one
// that loses less than a frame does not.
TEST(PreviewTimes, APreviewCutShortByTheClipsEndIsNamed) {
    const struct {
        double duration, start, seconds;
        std::optional<std::string> note;
    } cases[] = {
        {30.0, preview::default_start(30.0), 30.0, "the clip ends at 30.0s: the preview from 10.5s is 19.5s long, not 30.0s"},
        {4.0, 0.0, 8.0, "the clip ends at 4.0s: the preview from 0.0s is 4.0s long, not 8.0s"},
        {30.0, 10.5, 19.5, std::nullopt},
        {30.0, 10.5, 19.53, std::nullopt},
        {30.0, 1.0, 8.0, std::nullopt},
        // Told with the digits of the refusal it just passed (it needs 0.250s).
        {6.0, 5.75, 8.0, "the clip ends at 6.0s: the preview from 5.75s is 0.25s long, not 8.0s"},
        // Every figure to the millisecond, the length the difference of the two shown.
        {5.934, 5.68, 8.0, "the clip ends at 5.934s: the preview from 5.68s is 0.254s long, not 8.0s"},
        {5.9346, 5.6804, 8.0, "the clip ends at 5.935s: the preview from 5.68s is 0.255s long, not 8.0s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preview::cut_short_note(c.duration, 25.0, c.start, c.seconds), c.note) << c.seconds;
    }
}

// The built program, as the streamer and the desktop app run it, with the
// face/motion sidecar's stand-in and a placeholder face model.
struct PreviewCommandCase {
    const char* name;
    std::vector<std::string> args;  // "{proj}/" stands for the project's folder
    const char* output;  // in the project's folder
    std::string vcodec;
    std::string note;  // a line printed before the last two
};

void PrintTo(const PreviewCommandCase& c, std::ostream* os) { *os << c.name; }

class PreviewCommand : public Preview, public ::testing::WithParamInterface<PreviewCommandCase> {};

TEST_P(PreviewCommand, PrintsThePreviewAndItsLayout) {
    const PreviewCommandCase& c = GetParam();
    const fs::path proj = cli_project(std::string("cli-") + c.name);
    std::vector<std::string> args = {"--root", util::path_text(proj), "preview"};
    for (const auto& a : c.args) args.push_back(a.starts_with("{proj}/") ? util::path_text(proj / a.substr(7)) : a);
    auto r = testsupport::run_morvencal(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // The last two lines: the file written, then the plan's layout and reason.
    const std::regex tail("\n?([^\n]*)\nlayout (face_fill|cam_game_split|game_only|center_fallback): [^\n]+\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, tail)) << r.out;
    EXPECT_EQ(m[1].str(), util::path_text(proj / c.output));
    EXPECT_EQ(r.out.find("the clip ends at ") != std::string::npos, !c.note.empty()) << r.out;
    if (!c.note.empty()) EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    const Media media = probe_file(proj / c.output);
    EXPECT_EQ(media.vcodec, c.vcodec);
    EXPECT_EQ(media.width, 270);
    EXPECT_EQ(media.height, 480);
}

INSTANTIATE_TEST_SUITE_P(
    Preview, PreviewCommand,
    ::testing::Values(
        // A length past the clip's end from the start ends with the clip, and says so.
        PreviewCommandCase{"CutShortByTheClipsEnd", {"talk.mp4", "--at", "3", "--seconds", "4"},
                           "out/previews/preview_cli.mp4", "h264",
                           "the clip ends at 4.0s: the preview from 3.0s is 1.0s long, not 4.0s\n"},
        PreviewCommandCase{"Still", {"talk.mp4", "--still"}, "out/previews/preview_cli.jpg", "mjpeg", ""},
        // The other kinds --out takes, its extension in any case.
        PreviewCommandCase{"MatroskaOutput", {"talk.mp4", "--seconds", "1", "--out", "{proj}/mine/clip.MKV"},
                           "mine/clip.MKV", "h264", ""},
        PreviewCommandCase{"PngStill", {"talk.mp4", "--still", "--out", "{proj}/mine/shot.png"}, "mine/shot.png",
                           "png", ""}),
    [](const auto& info) { return std::string(info.param.name); });
