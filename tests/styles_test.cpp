// The `styles` command end to end: the built program over a generated clip
// whose picture turns from blue to green at 2 s, with a stored face/motion
// record (so no sidecar runs) and, where the case needs one, a transcript.
// Stills are checked by ffprobe and by their pixels.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "config.h"
#include "reframe.h"
#include "subtitle.h"
#include "render.h"
#include "render_grid.h"
#include "support.h"
#include "transcript.h"
#include "vision.h"

namespace {

using testsupport::TempDir;

const char* const kIds[] = {"fullbleed_auto", "fullbleed_top", "fullbleed_bottom", "band"};
const char* const kDescriptions[] = {
    "Full-bleed, captions in the empty space",
    "Full-bleed, captions above the subject",
    "Full-bleed, captions at the bottom",
    "Wide crop with a background band",
};

// Pixel counts of a picture decoded at a quarter of 1080x1920.
struct Colours {
    int width = 0, height = 0;
    int yellow = 0, blue = 0, green = 0;
};

Colours colours(const fs::path& image) {
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(image), "-vf", "scale=270:480", "-f", "rawvideo",
                                                 "-pix_fmt", "rgb24", "-"});
    Colours c;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 270u * 480u * 3u);
    for (std::size_t i = 0; i + 2 < r.out.size(); i += 3) {
        const int R = static_cast<unsigned char>(r.out[i]), G = static_cast<unsigned char>(r.out[i + 1]),
                  B = static_cast<unsigned char>(r.out[i + 2]);
        if (R > 200 && G > 170 && B < 90) ++c.yellow;
        if (B > 150 && R < 80 && G < 80) ++c.blue;
        if (G > 100 && R < 60 && B < 60) ++c.green;
    }
    return c;
}

std::pair<int, int> frame_size(const fs::path& image) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                                  "csv=p=0", util::path_text(image)});
    EXPECT_EQ(r.code, 0) << r.err;
    int w = 0, h = 0;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%d,%d", &w, &h), 2) << r.out;
    return {w, h};
}

class Styles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(clip().parent_path());
        testsupport::ffmpeg({"-f", "lavfi", "-i",
                             "color=c=0x0000c0:s=160x90:r=10:d=4,drawbox=c=0x00a000:t=fill:enable='gte(t,2)'", "-f",
                             "lavfi", "-i", "sine=f=440:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", "-c:a", "aac", "-shortest", util::path_text(clip())});
        testsupport::own_results_folder(work(), clip(), root());
        testsupport::write_file(work() / "vision.json", util::json_text(vision::serialize_vision(vision::Vision{})));
    }

    fs::path root() const { return dir_.path(); }
    fs::path clip() const { return dir_ / "clips_in/my clip.mp4"; }
    fs::path work() const { return dir_ / "work/my_clip"; }
    fs::path previews() const { return dir_ / "out/previews"; }

    // One word spoken from `start` to `end` seconds of the clip.
    void write_transcript(double start, double end) {
        transcript::Transcript t;
        t.segments.push_back(transcript::Segment{});
        t.segments[0].words.push_back(transcript::Word{start, end, "bhai", 0.9});
        ASSERT_TRUE(transcript::write_transcript(work() / "transcript.json", t));
    }

    // The lines the command prints for its four rows, with the planner's own
    // caption reason for each composition, from the face/motion record
    // `vision` of a 160x90 clip of `seconds`.
    std::string rows(const vision::Vision& vision = {}, double seconds = 4.0) const {
        probe::MediaInfo media;
        media.width = 160;
        media.height = 90;
        media.duration = seconds;
        std::string out;
        const char* const composition[] = {"full_bleed", "full_bleed", "full_bleed", "band"};
        const char* const position[] = {"auto", "top", "bottom", "bottom"};
        for (int i = 0; i < 4; ++i) {
            Config cfg;
            cfg.style.face_fill = composition[i];
            cfg.style.caption_position = position[i];
            const auto plan = reframe::plan_layout(cfg, media, vision, std::nullopt, std::nullopt);
            out += fmt::format("  [{}] {}\n      {}\n      {}\n", kIds[i], kDescriptions[i], plan.caption_reason,
                               util::path_text(previews() / fmt::format("my_clip__{}.jpg", kIds[i])));
        }
        return out;
    }

    TempDir dir_{"styles"};
};

const std::string kHint =
    "\n"
    "To keep one for every clip of this kind, set it in config/local.toml:\n"
    "\n"
    "[style]\n"
    "face_fill        = \"full_bleed\"   # or \"band\"\n"
    "caption_position = \"top\"          # or \"bottom\" / \"auto\"\n"
    "\n";

}  // namespace

TEST_F(Styles, OneCaptionedStillPerCompositionAtTheChosenMoment) {
    // The word runs from t + 0.2 s: the captions of the stills are on the
    // still's own time line, and the seek lands on the green half.
    write_transcript(2.7, 3.5);
    auto r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", "my clip.mp4", "--at", "2.5"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "\npreviews at t=2.5s -> " + util::path_text(previews()) + "\n\n" + rows() + kHint);

    for (const char* id : kIds) {
        const fs::path jpeg = previews() / fmt::format("my_clip__{}.jpg", id);
        ASSERT_TRUE(fs::exists(jpeg)) << id;
        EXPECT_EQ(frame_size(jpeg), std::make_pair(1080, 1920)) << id;
        const Colours c = colours(jpeg);
        EXPECT_GT(c.green, 270 * 480 / 2) << id << ": the frame at 2.5 s is green";
        EXPECT_EQ(c.blue, 0) << id;
        // The first frame (t + 0) precedes the word; only its file says so.
        EXPECT_EQ(c.yellow, 0) << id;
        const std::string ass = testsupport::read_file(previews() / fmt::format("preview_{}.ass", id));
        EXPECT_NE(ass.find("Dialogue: 0,0:00:00.20,0:00:01.00,"), std::string::npos) << ass;
    }
}

TEST_F(Styles, TheWordSpokenAtTheMomentIsDrawnInTheAccentColour) {
    write_transcript(2.0, 4.0);
    auto r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", util::path_text(clip()),
                                         "--at", "3"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("previews at t=3.0s"), std::string::npos) << r.out;
    for (const char* id : kIds) EXPECT_GT(colours(previews() / fmt::format("my_clip__{}.jpg", id)).yellow, 100) << id;
}

TEST_F(Styles, WithoutATranscriptTheStillsShowFramingOnly) {
    // No --at: a quarter into the 4 s clip, on the blue half.
    auto r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", "my clip.mp4"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "no transcript yet - previews will show framing only\n\npreviews at t=1.0s -> " +
                         util::path_text(previews()) + "\n\n" + rows() + kHint);
    for (const char* id : kIds) {
        const Colours c = colours(previews() / fmt::format("my_clip__{}.jpg", id));
        EXPECT_GT(c.blue, 270 * 480 / 2) << id;
        EXPECT_EQ(c.yellow, 0) << id;
        // A whole header without events: libass refuses a file that holds
        // only the events heading.
        const std::string ass = testsupport::read_file(previews() / fmt::format("preview_{}.ass", id));
        EXPECT_EQ(ass.rfind("[Script Info]\n", 0), 0u) << ass;
        EXPECT_NE(ass.find("\nStyle: Caption,"), std::string::npos) << ass;
        EXPECT_EQ(ass.find("Dialogue:"), std::string::npos) << ass;
    }

    // A transcript that does not read is named, not taken for one to come.
    testsupport::write_file(work() / "transcript.json", "{\"segments\": [");
    r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", "my clip.mp4"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const std::string line = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(line.rfind("parsing " + util::path_text(work() / "transcript.json") + " as JSON: ", 0), 0u) << r.out;
    EXPECT_TRUE(line.ends_with("; previews will show framing only until `run` transcribes the clip again\n"))
        << r.out;
    EXPECT_EQ(r.out.substr(line.size()), "\npreviews at t=1.0s -> " + util::path_text(previews()) + "\n\n" + rows() +
                                             kHint);
    EXPECT_EQ(testsupport::read_file(work() / "transcript.json"), "{\"segments\": [");
}

// The face/motion sidecar's stand-in, beside a placeholder face model.
TEST_F(Styles, FaceAndMotionAreAnalysedOnTheFirstRunOnly) {
    fs::remove(work() / "vision.json");
    testsupport::install_vision_standin(root());
    testsupport::write_file(dir_ / "config/local.toml", "[asr]\npython = \"/usr/bin/python3\"\n");
    const std::vector<std::string> args = {"--root", util::path_text(root()), "styles", "my clip.mp4"};
    auto first = testsupport::run_morvencal(args);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out.rfind("analysing frames (first run only)...\nno transcript yet", 0), 0u) << first.out;
    EXPECT_TRUE(fs::exists(work() / "vision.json"));
    fs::remove(dir_ / "sidecars/vision/analyze.py");
    auto second = testsupport::run_morvencal(args);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out.find("analysing frames"), std::string::npos) << second.out;
}

// The stored records are the old recording's once the clip is replaced by
// another: styles drops them as `run` does (one line says so) and frames the
// new recording from its own analysis, never from the old one's face. A file
// of the user's in the folder, and a folder outside that a link there at a
// stills folder's name leads to, keep every byte.
TEST_F(Styles, AReplacedRecordingIsFramedFromItsOwnAnalysisOnly) {
    vision::Vision face;
    for (int i = 0; i < 8; ++i) face.samples.push_back({0.25 + 0.5 * i, {{0.3, 0.2, 0.25, 0.45, 0.9}}, 0.0, 0.5, 0.5});
    testsupport::write_file(work() / "vision.json", util::json_text(vision::serialize_vision(face)));
    write_transcript(0.5, 1.5);
    testsupport::write_file(work() / "my_notes.txt", "notes of mine");
    TempDir outside("outside");
    testsupport::write_file(outside / "decoy/00001.jpg", "a photo of mine");
    fs::create_directory_symlink(outside / "decoy", work() / "frames");
    testsupport::install_vision_standin(root());
    testsupport::write_file(dir_ / "config/local.toml", "[asr]\npython = \"/usr/bin/python3\"\n");
    const std::vector<std::string> args = {"--root", util::path_text(root()), "styles", "my clip.mp4", "--at", "1"};
    auto r = testsupport::run_morvencal(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    ASSERT_EQ(r.out.find("analysing frames"), std::string::npos) << r.out;

    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x0000c0:s=160x90:r=10:d=3", "-c:v", "libx264", "-preset",
                         "ultrafast", "-pix_fmt", "yuv420p", util::path_text(clip())});
    r = testsupport::run_morvencal(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const auto analysed = vision::read_vision(work() / "vision.json");
    ASSERT_TRUE(analysed) << analysed.error().joined();
    EXPECT_EQ(r.out, "    the clip is not the recording its stored results were made from (its size or modification "
                     "time changed); every stage runs again\nanalysing frames (first run only)...\nno transcript yet - "
                     "previews will show framing only\n\npreviews at t=1.0s -> " +
                         util::path_text(previews()) + "\n\n" + rows(*analysed, 3.0) + kHint);
    EXPECT_NE(rows(*analysed, 3.0), rows(face, 3.0)) << "the old face frames these stills otherwise";
    EXPECT_EQ(testsupport::read_file(work() / "my_notes.txt"), "notes of mine");
    EXPECT_EQ(testsupport::read_file(outside / "decoy/00001.jpg"), "a photo of mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "decoy"), fs::directory_iterator{}), 1);
}

// `run` records a clip inside the project relative to the root; styles finds
// that clip's results (transcript, face/motion record) by the same record.
TEST_F(Styles, UsesTheFolderThatRunRecordedForTheClip) {
    write_transcript(2.0, 4.0);
    // The fixture's record, as `run` writes it.
    ASSERT_NE(testsupport::read_file(work() / "probe.json").find(R"("source": "clips_in/my clip.mp4")"),
              std::string::npos);
    auto r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", "my clip.mp4", "--at", "3"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(r.out.find("no transcript yet"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("analysing frames"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(previews() / "my_clip__band.jpg")) << r.out;
}

TEST_F(Styles, FailuresEndTheCommandWithTheirReason) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string vision;  // replaces the stored record when not empty
        std::string error;   // start of standard error
        std::string cause;   // part of standard error
        std::string said = "";  // part of standard output
    };
    const std::vector<Case> cases = {
        {"missing clip", {"nope.mp4"}, "", "Error: clip not found: " + util::path_text(dir_ / "clips_in/nope.mp4") + "\n",
         ""},
        // Named, then analysed again: here without a face model, so the
        // analysis ends the command.
        {"broken face/motion record", {"my clip.mp4"}, "{\"samples\": [", "Error: YuNet model missing: ",
         "face_detection_yunet_2023mar.onnx",
         "parsing " + util::path_text(work() / "vision.json") + " as JSON: "},
        // ffmpeg writes no image past the last frame and still exits 0.
        {"moment after the last frame", {"my clip.mp4", "--at", "3.99"}, "",
         "Error: rendering preview `fullbleed_auto`\n", "no frame at 3.99s"},
        // Refused before ffmpeg sees them: a seek of hundreds of digits, or one
        // that means nothing.
        {"moment past the end", {"my clip.mp4", "--at", "60"}, "",
         "Error: --at 60.0 is outside the clip, which is 4.0s long\n", ""},
        {"moment far past the end", {"my clip.mp4", "--at", "1e308"}, "",
         "Error: --at 1e+308 is outside the clip, which is 4.0s long\n", ""},
        {"moment before the start", {"my clip.mp4", "--at=-1"}, "",
         "Error: --at -1.0 is outside the clip, which is 4.0s long\n", ""},
    };
    for (const auto& c : cases) {
        testsupport::write_file(work() / "vision.json",
                                c.vision.empty() ? util::json_text(vision::serialize_vision(vision::Vision{}))
                                                 : c.vision);
        std::vector<std::string> args = {"--root", util::path_text(root()), "styles"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run_morvencal(args);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.name << ": " << r.err;
        if (!c.said.empty()) {
            const auto at = r.out.find(c.said);
            ASSERT_NE(at, std::string::npos) << c.name << ": " << r.out;
            EXPECT_NE(r.out.find("; analysing the clip again\n", at), std::string::npos) << c.name << ": " << r.out;
        }
        EXPECT_EQ(r.out.find("To keep one"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(previews() / "my_clip__fullbleed_auto.jpg")) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "work/nope")) << "no folder for a missing clip";
}

// An output size no encoder takes is refused when the configuration is read,
// by `styles` and `run` alike, before anything is made: not after the clip's
// stages have run (21 s before ffmpeg refused the stills' JPEG).
TEST_F(Styles, AnOutputSizeNoEncoderTakesIsRefusedAtTheStart) {
    testsupport::write_file(dir_ / "config/local.toml", "[render]\nwidth = 100000\n");
    const std::vector<std::string> commands[] = {{"styles", "my clip.mp4", "--at", "1"}, {"run", "--all"}};
    for (const auto& command : commands) {
        std::vector<std::string> args = {"--root", util::path_text(root())};
        args.insert(args.end(), command.begin(), command.end());
        auto r = testsupport::run_morvencal(args);
        EXPECT_EQ(r.code, 1) << command[0] << ": " << r.out;
        EXPECT_EQ(r.err,
                  "Error: config/local.toml does not fit the config schema\n\nCaused by:\n"
                  "    invalid value: integer `100000`, expected an even number of pixels, from 16 to 8192\n"
                  "    in `render.width`\n")
            << command[0];
        EXPECT_EQ(r.out, "") << command[0];
        EXPECT_FALSE(fs::exists(dir_ / "out")) << command[0];
    }
}

// A clip name `run` refuses is refused by styles too, in the same line and
// before anything is made for it: whether or not the stills' own names would
// fit (225 bytes would fail only once rendered).
TEST_F(Styles, AClipNameRunRefusesIsRefusedAtTheStart) {
    const std::pair<std::size_t, std::size_t> cases[] = {{197, 256}, {225, 284}};  // the name's bytes, the longest
    for (const auto& [bytes, longest] : cases) {
        const std::string stem = "clip_" + std::string(bytes - 5, 'x');
        fs::copy_file(clip(), dir_ / ("clips_in/" + stem + ".mp4"));
        // A stored face/motion record, so nothing but the name stands in the way.
        testsupport::own_results_folder(dir_ / ("work/" + stem), dir_ / ("clips_in/" + stem + ".mp4"), root());
        testsupport::write_file(dir_ / ("work/" + stem + "/vision.json"),
                                util::json_text(vision::serialize_vision(vision::Vision{})));
        auto r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", stem + ".mp4", "--at", "1"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.err, fmt::format("Error: {}.mp4: the name is too long for the files made from it (the longest "
                                     "would be {} bytes, where a file name holds 255); rename the clip\n",
                                     stem, longest));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir_ / "out")) << bytes;
    }
}

TEST(StillSeek, ShortestPlainDecimal) {
    const std::pair<double, const char*> cases[] = {
        {30.0, "30"}, {30.125, "30.125"}, {0.1, "0.1"}, {1e-7, "0.0000001"}, {1e16, "10000000000000000"}, {0.0, "0"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(render::shortest_seconds(v), text) << v;
}

// The still's seek restarts ffmpeg's filter clock; a crop that follows its
// subject over the clip must still find it there. A red bar crosses a green
// field at 40 px/s and the crop pans with it.
TEST(StyleStill, PanningCropFollowsItsSubjectToTheMoment) {
    TempDir dir("stylestill");
    const fs::path clip = dir / "moving.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=320x180:r=10:d=4", "-f", "lavfi", "-i",
                         "color=c=red:s=40x180:r=10:d=4", "-filter_complex", "[0:v][1:v]overlay=x='40*t':y=0[v]",
                         "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         util::path_text(clip)});
    Config cfg;
    cfg.render.width = 90;
    cfg.render.height = 160;
    const fs::path ass = dir / "captions.ass";
    ASSERT_TRUE(subtitle::write_ass(cfg, transcript::Transcript{}, std::nullopt, 0.0, {}, ass));
    const auto plan = reframe::gameplay_plan(0, 160, reframe::Layout::GameOnly, 0.0, 0.0,
                                             reframe::CropSpec{40, 180, 0, 0, "40*t"}, true, false, "panning");
    const fs::path jpeg = dir / "still.jpg";
    const auto read = render::read_from(render::probe_reading(clip), clip, 3.0);
    ASSERT_TRUE(render::render_style_stills(dir.path(), cfg, clip, ass, plan, 3.0, read, jpeg));
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(jpeg), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(r.out.size(), 90u * 160u * 3u) << r.err;
    const auto centre = static_cast<std::size_t>((80 * 90 + 45) * 3);
    EXPECT_GT(static_cast<unsigned char>(r.out[centre]), 180) << "red at the centre";
    EXPECT_LT(static_cast<unsigned char>(r.out[centre + 1]), 90);
}

// The stills are written straight into the previews folder: an ffmpeg that
// leaves an empty picture and exits 0 never puts it over the still there.
TEST_F(Styles, AStillFfmpegLeavesEmptyKeepsTheOldOne) {
    const fs::path still = previews() / "my_clip__fullbleed_auto.jpg";
    testsupport::write_file(still, "my picture");
    // A still is the one call that writes a single picture ("-update 1").
    const fs::path empty = testsupport::write_script(
        dir_ / "tools/ffmpeg-empty",
        "for a; do last=$a; done\ncase \" $* \" in *\" -update 1 \"*) : > \"$last\"; exit 0;; esac\nexec ffmpeg \"$@\"\n");
    auto r = testsupport::run_morvencal({"--root", util::path_text(root()), "styles", "my clip.mp4", "--at", "1"},
                                        {{"MORVENCAL_FFMPEG", util::path_text(empty)}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ffmpeg wrote no frame at 1s of the clip"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::read_file(still), "my picture");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(previews())) names.insert(util::path_text(e.path().filename()));
    EXPECT_EQ(names, (std::set<std::string>{"my_clip__fullbleed_auto.jpg", "preview_fullbleed_auto.ass"}));
}
