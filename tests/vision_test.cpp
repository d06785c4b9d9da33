// The face/motion record as the sidecar writes it, what the strict reader
// accepts and rejects, and the analysis run over the sidecar stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "config.h"
#include "support.h"
#include "signals.h"
#include "vision.h"

namespace {

// Unknown keys at every level, a sample without motion_energy, a whole number
// in a float field and cam_box given as an object.
constexpr const char* kFull = R"({
  "version": 3,
  "samples": [
    {"t": 0, "faces": [], "motion_cx": 0.5, "motion_cy": 0.5, "debug": {"a": [1, 2]}},
    {"t": 0.5, "faces": [{"x": 0.1, "y": 0.2, "w": 0.05, "h": 0.09, "score": 0.93, "landmarks": [1, 2]}],
     "motion_energy": 4.25, "motion_cx": 0.4, "motion_cy": 0.6}
  ],
  "motion_grid": [[0, 1.5], [2, 0.25]],
  "motion_cols": 2,
  "motion_rows": 2,
  "cam_box": {"x": 0.7, "y": 0.05, "w": 0.25, "h": 0.3, "score": 1}
})";

// Runs text through the same strict record reader and vision deserialiser that production reads
// use.
Result<vision::Vision> parse(const std::string& text) {
    return util::parse_json_record(text, vision::deserialize_vision);
}

// kFull covers the lenient parts. The first sample's t is the integer 0 read as 0.0, and its
// motion_energy is absent and read as 0. Keys such as version, debug and landmarks are skipped,
// and cam_box is read from an object.
TEST(VisionRecord, ReadsTheSidecarFileSkippingUnknownKeys) {
    auto v = parse(kFull);
    ASSERT_TRUE(v) << v.error().joined();
    ASSERT_EQ(v->samples.size(), 2u);
    EXPECT_EQ(v->samples[0].t, 0.0);
    EXPECT_EQ(v->samples[0].motion_energy, 0.0);  // absent reads as no motion
    EXPECT_TRUE(v->samples[0].faces.empty());
    ASSERT_EQ(v->samples[1].faces.size(), 1u);
    EXPECT_EQ(v->samples[1].faces[0], (vision::Face{0.1, 0.2, 0.05, 0.09, 0.93}));
    EXPECT_EQ(v->samples[1].motion_energy, 4.25);
    EXPECT_EQ(v->motion_grid, (std::vector<std::vector<double>>{{0, 1.5}, {2, 0.25}}));
    EXPECT_EQ(v->motion_cols, 2u);
    EXPECT_EQ(v->motion_rows, 2u);
    ASSERT_TRUE(v->cam_box);
    EXPECT_EQ(*v->cam_box, (vision::Face{0.7, 0.05, 0.25, 0.3, 1.0}));

    // The writer used by fixtures gives back the same record.
    auto again = parse(util::json_text(vision::serialize_vision(*v)));
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(*again, *v);
}

// An absent cam_box and an explicit null both give an empty optional.
TEST(VisionRecord, MissingOrNullCamBoxMeansNoWebcam) {
    const std::string base = R"({"samples": [], "motion_grid": [], "motion_cols": 0, "motion_rows": 0)";
    for (const std::string tail : {std::string("}"), std::string(R"(, "cam_box": null})")}) {
        auto v = parse(base + tail);
        ASSERT_TRUE(v) << tail << ": " << v.error().joined();
        EXPECT_FALSE(v->cam_box) << tail;
    }
}

TEST(VisionRecord, RejectsWhatTheFormatForbids) {
    struct Case {
        const char* what;
        std::string text;
    };
    // A valid one-by-one grid and a valid sample are shared by the cases, so each case breaks one
    // rule only.
    const std::string grid = R"("motion_grid": [[1]], "motion_cols": 1, "motion_rows": 1)";
    const std::string sample = R"({"t": 1, "faces": [], "motion_cx": 0, "motion_cy": 0})";
    // Required fields may not be missing, and a null is refused even for motion_energy, which may
    // be absent. The counts must be plain non-negative integers: 24.0, -1 and 1e1 are all refused.
    // Repeated keys are refused at every level, as are wrong types.
    const Case cases[] = {
        {"sample without motion_cx", R"({"samples": [{"t": 1, "faces": [], "motion_cy": 0}], )" + grid + "}"},
        {"sample with null motion_energy",
         R"({"samples": [{"t": 1, "faces": [], "motion_energy": null, "motion_cx": 0, "motion_cy": 0}], )" + grid +
             "}"},
        {"face without score",
         R"({"samples": [{"t": 1, "faces": [{"x": 0, "y": 0, "w": 1, "h": 1}], "motion_cx": 0, "motion_cy": 0}], )" +
             grid + "}"},
        {"cam_box without score",
         R"({"samples": [], )" + grid + R"(, "cam_box": {"x": 0, "y": 0, "w": 1, "h": 1}})"},
        {"motion_cols written as a float", R"({"samples": [], "motion_grid": [], "motion_cols": 24.0, "motion_rows": 1})"},
        {"motion_cols negative", R"({"samples": [], "motion_grid": [], "motion_cols": -1, "motion_rows": 1})"},
        {"motion_rows in exponent form", R"({"samples": [], "motion_grid": [], "motion_cols": 1, "motion_rows": 1e1})"},
        {"motion_rows missing", R"({"samples": [], "motion_grid": [], "motion_cols": 1})"},
        {"grid cell that is not a number", R"({"samples": [], "motion_grid": [["1"]], "motion_cols": 1, "motion_rows": 1})"},
        {"t as a string", R"({"samples": [{"t": "1", "faces": [], "motion_cx": 0, "motion_cy": 0}], )" + grid + "}"},
        {"repeated key in a sample",
         R"({"samples": [{"t": 1, "t": 2, "faces": [], "motion_cx": 0, "motion_cy": 0}], )" + grid + "}"},
        {"repeated key at the top", R"({"samples": [)" + sample + R"(], "samples": [], )" + grid + "}"},
        {"samples not a list", R"({"samples": {}, )" + grid + "}"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        EXPECT_FALSE(v) << c.what;
    }
    // The accepted counterpart of the float and negative cases.
    EXPECT_TRUE(parse(R"({"samples": [], "motion_grid": [], "motion_cols": 24, "motion_rows": 1})"));
}

// A face that is no real box inside the frame was taken for a tiny webcam
// face ("small face (-50% of frame width)"): such faces are dropped, the rest
// of their sample kept.
TEST(VisionRecord, FacesThatAreNoRealBoxInsideTheFrameAreDropped) {
    const struct {
        const char* what;
        const char* face;
        bool kept;
    } cases[] = {
        {"an ordinary face", R"({"x": 0.8, "y": 0.7, "w": 0.06, "h": 0.1, "score": 0.9})", true},
        {"cut by the left edge", R"({"x": -0.02, "y": 0.1, "w": 0.1, "h": 0.2, "score": 0.9})", true},
        {"the whole frame", R"({"x": 0, "y": 0, "w": 1, "h": 1, "score": 0.9})", true},
        {"width 0", R"({"x": 0.5, "y": 0.5, "w": 0, "h": 0.1, "score": 0.9})", false},
        {"negative width", R"({"x": 0.5, "y": 0.5, "w": -0.5, "h": 0.1, "score": 0.9})", false},
        {"negative height", R"({"x": 0.5, "y": 0.5, "w": 0.1, "h": -0.1, "score": 0.9})", false},
        {"width 1e-300", R"({"x": 0.5, "y": 0.5, "w": 1e-300, "h": 0.1, "score": 0.9})", false},
        {"below a pixel of a still", R"({"x": 0.5, "y": 0.5, "w": 0.001, "h": 0.001, "score": 0.9})", false},
        {"wider than the frame", R"({"x": 0, "y": 0.2, "w": 3, "h": 0.1, "score": 0.9})", false},
        {"centred right of the frame", R"({"x": 1.2, "y": 0.5, "w": 0.1, "h": 0.1, "score": 0.9})", false},
        {"centred above the frame", R"({"x": 0.5, "y": -0.3, "w": 0.1, "h": 0.1, "score": 0.9})", false},
        {"huge coordinates", R"({"x": 1e300, "y": 0.5, "w": 0.1, "h": 0.1, "score": 0.9})", false},
    };
    // Each tested face sits in front of a known good face in the same sample. A kept face gives
    // two faces and a dropped one gives one, and the good face must always come last. The case
    // names refer to the centre: the face cut by the left edge has x + w/2 = -0.02 + 0.05 = 0.03,
    // which is inside, while 1.2 + 0.05 = 1.25 is outside.
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"samples": [{"t": 1, "faces": [)") + c.face +
                                 R"(, {"x": 0.4, "y": 0.4, "w": 0.2, "h": 0.3, "score": 1}], "motion_cx": 0, )"
                                 R"("motion_cy": 0}], "motion_grid": [], "motion_cols": 0, "motion_rows": 0})";
        auto v = parse(text);
        ASSERT_TRUE(v) << c.what << ": " << v.error().joined();
        ASSERT_EQ(v->samples.size(), 1u);
        EXPECT_EQ(v->samples[0].faces.size(), c.kept ? 2u : 1u) << c.what;
        EXPECT_EQ(v->samples[0].faces.back(), (vision::Face{0.4, 0.4, 0.2, 0.3, 1.0})) << c.what;
    }
}

// A missing file gives an outermost "reading <path>". Content the reader refuses gives "parsing
// <path> as JSON", and the next link in the chain names the offending field.
TEST(VisionRecord, FileErrorsCarryTheStoreWording) {
    testsupport::TempDir dir;
    const fs::path file = dir / "vision.json";

    auto missing = vision::read_vision(file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "reading " + util::path_text(file));

    testsupport::write_file(file, R"({"samples": [], "motion_grid": [], "motion_cols": 24.0, "motion_rows": 1})");
    auto bad = vision::read_vision(file);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "parsing " + util::path_text(file) + " as JSON");
    ASSERT_GE(bad.error().chain().size(), 2u);
    EXPECT_NE(bad.error().chain()[1].find("motion_cols"), std::string::npos) << bad.error().joined();
}

// A project root with the sidecar stand-in in place and Debian's python.
struct VisionProject {
    // The members are initialised in the order they are declared, and work, out, frames and log
    // are built from dir, so dir must stay first.
    testsupport::TempDir dir{"vision"};
    config::Config cfg;
    fs::path work = dir / "work/clip";
    fs::path out = work / "vision.json";
    fs::path frames = work / "frames";
    fs::path log = dir / "sidecar.log";

    VisionProject() {
        testsupport::install_vision_standin(dir.path());
        cfg.asr.python = testsupport::kSystemPython;
    }

    Result<vision::Vision> analyze(const fs::path& clip) {
        testsupport::ScopedEnv logged("MC_VISION_LOG", util::path_text(log));
        return vision::analyze_clip(dir.path(), cfg, clip, work, out);
    }

    // The sidecar's runs as logged by the stand-in.
    std::vector<util::Json> runs() const {
        std::vector<util::Json> out;
        if (!fs::exists(log)) return out;
        std::istringstream in(testsupport::read_file(log));
        for (std::string line; std::getline(in, line);) out.push_back(util::Json::parse(line));
        return out;
    }
};

// 1920x1080 gameplay (flat colour) with a white-bordered 400x300 webcam panel
// at (1468, 68) holding a drawn face, and a moving test picture over the
// gameplay from 4 to 6 s. 8 s at 5 fps.
fs::path webcam_panel_clip(const fs::path& dir) {
    // The face picture fills the 400x300 panel exactly.
    const fs::path face = dir / "face400.png";
    testsupport::draw_face(face, 400, 300);
    const fs::path clip = dir / "panel.mp4";
    // The 416x316 white box at (1460, 60) leaves an 8-pixel border around the face overlaid at
    // (1468, 68), so the panel spans x 1468 to 1868 and y 68 to 368. The 960x540 test picture is
    // shown only from 4 s to 6 s.
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x2a3a2a:s=1920x1080:r=5:d=8", "-f", "lavfi", "-i",
                         "testsrc2=s=960x540:r=5:d=8", "-i", util::path_text(face), "-filter_complex",
                         "[0:v]drawbox=x=1460:y=60:w=416:h=316:color=white:t=fill[bg];"
                         "[bg][1:v]overlay=160:400:enable='between(t,4,6)'[g];[g][2:v]overlay=1468:68[v]",
                         "-map", "[v]", "-t", "8", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         util::path_text(clip)});
    return clip;
}

TEST(VisionAnalysis, FindsTheFaceInTheWebcamPanelAndTheMotionBurst) {
    VisionProject p;
    const fs::path clip = webcam_panel_clip(p.dir.path());
    // Stills of an interrupted run, numbered past what this clip gives, and an
    // older result: neither may be taken for this run's.
    testsupport::write_file(p.frames / "00099.jpg", "stale");
    testsupport::write_file(p.frames / "00001.jpg", "stale");

    auto v = p.analyze(clip);
    ASSERT_TRUE(v) << v.error().joined();

    // The sidecar was started as the contract says and saw only this run's stills.
    auto runs = p.runs();
    ASSERT_EQ(runs.size(), 1u);
    // At 2 fps, the 8-second clip gives 16 stills, named 00001.jpg to 00016.jpg with five-digit
    // numbers.
    const std::vector<std::string> argv{
        util::path_text(p.dir / "sidecars/vision/analyze.py"),
        "--frames",
        util::path_text(p.frames),
        "--fps",
        "2",
        "--model",
        util::path_text(p.dir / "models/vision/face_detection_yunet_2023mar.onnx"),
        "--out",
        util::path_text(p.out)};
    EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(runs[0]["PYTHONUTF8"], "1");
    std::vector<std::string> expected_stills;
    for (int i = 1; i <= 16; ++i) expected_stills.push_back(fmt::format("{:05d}.jpg", i));
    EXPECT_EQ(runs[0]["stills"].get<std::vector<std::string>>(), expected_stills);
    EXPECT_FALSE(fs::exists(p.frames)) << "the stills are removed after a good run";
    EXPECT_EQ(*v, *vision::read_vision(p.out)) << "the record is the file the sidecar wrote";

    ASSERT_EQ(v->samples.size(), 16u);
    double burst_min = 1e9, calm_max = 0.0;
    for (const auto& s : v->samples) {
        // Every still finds the face, inside the panel.
        ASSERT_FALSE(s.faces.empty()) << "no face at " << s.t;
        const auto& f = s.faces[0];
        // Face centres are compared with the panel's bounds as fractions of the frame, for example
        // 1468 / 1920 ≈ 0.765 for the left edge.
        const double cx = f.x + f.w / 2, cy = f.y + f.h / 2;
        EXPECT_GT(cx, 1468.0 / 1920) << s.t;
        EXPECT_LT(cx, 1868.0 / 1920) << s.t;
        EXPECT_GT(cy, 68.0 / 1080) << s.t;
        EXPECT_LT(cy, 368.0 / 1080) << s.t;
        // The burst's stills move; the stills away from it barely do.
        if (s.t >= 4.0 && s.t <= 6.0) burst_min = std::min(burst_min, s.motion_energy);
        if (s.t < 4.0 || s.t > 6.5) calm_max = std::max(calm_max, s.motion_energy);
    }
    // The burst must clearly stand out: with a calm maximum of 0.4, every burst still needs more
    // than 3.0.
    EXPECT_GT(burst_min, 5 * calm_max + 1.0) << "burst " << burst_min << ", calm " << calm_max;

    // The signals stage finds its motion peaks in the burst.
    const fs::path wav = p.dir / "quiet.wav";
    // The audio track is silent, so the motion peaks can come only from the vision record.
    testsupport::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "8", "-c:a", "pcm_s16le",
                         util::path_text(wav)});
    auto sig = signals::analyze_clip(wav, *v, std::nullopt, p.dir.path());
    ASSERT_TRUE(sig) << sig.error().joined();
    ASSERT_FALSE(sig->motion_peaks.empty());
    for (const auto& peak : sig->motion_peaks) {
        EXPECT_GE(peak.t, 4.0) << "motion peak before the burst";
        EXPECT_LE(peak.t, 6.5) << "motion peak after the burst";
    }
}

// A looped still picture of 2 seconds gives 4 samples at 2 fps, each with one centred, wide face
// and almost no motion. The moving test picture gives no faces, some motion, and one grid row per
// motion_rows.
TEST(VisionAnalysis, FullFrameFaceAndPlainGameplay) {
    VisionProject p;
    const fs::path face = p.dir / "face.png";
    testsupport::draw_face(face, 640, 360);
    const fs::path face_clip = p.dir / "face.mp4";
    testsupport::ffmpeg({"-loop", "1", "-framerate", "5", "-i", util::path_text(face), "-t", "2", "-c:v", "libx264",
                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", util::path_text(face_clip)});
    const fs::path game_clip = p.dir / "game.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=2", "-c:v", "libx264", "-preset",
                         "ultrafast", "-pix_fmt", "yuv420p", util::path_text(game_clip)});

    auto faced = p.analyze(face_clip);
    ASSERT_TRUE(faced) << faced.error().joined();
    ASSERT_EQ(faced->samples.size(), 4u);
    for (const auto& s : faced->samples) {
        ASSERT_EQ(s.faces.size(), 1u) << s.t;
        EXPECT_NEAR(s.faces[0].x + s.faces[0].w / 2, 0.5, 0.05);
        EXPECT_NEAR(s.faces[0].y + s.faces[0].h / 2, 0.5, 0.1);
        EXPECT_GT(s.faces[0].w, 0.3) << "a face filling the frame is wide";
        EXPECT_LT(s.motion_energy, 1.0) << "a still picture does not move";
    }

    auto game = p.analyze(game_clip);
    ASSERT_TRUE(game) << game.error().joined();
    ASSERT_EQ(game->samples.size(), 4u);
    for (const auto& s : game->samples) EXPECT_TRUE(s.faces.empty()) << s.t;
    EXPECT_GT(game->samples.back().motion_energy, 1.0);
    EXPECT_EQ(game->motion_grid.size(), game->motion_rows);
}

// A tiny clip for the failure paths: 1 s at 160x90 gives two stills.
fs::path tiny_clip(const fs::path& dir) {
    const fs::path clip = dir / "tiny.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=5:d=1", "-c:v", "libx264", "-preset",
                         "ultrafast", "-pix_fmt", "yuv420p", util::path_text(clip)});
    return clip;
}

TEST(VisionAnalysis, FailuresGiveTheirTextsAndDropTheStills) {
    VisionProject p;
    const fs::path clip = tiny_clip(p.dir.path());
    const std::string out = util::path_text(p.out);
    struct Case {
        const char* what;
        const char* switch_name;
        const char* value;
        std::string outermost;
    };
    const Case cases[] = {
        {"non-zero exit", "MC_VISION_EXIT", "2", "vision sidecar failed with exit code: 2"},
        {"exit 0 without output", "MC_VISION_NO_OUTPUT", "1", "reading " + out},
        {"malformed output", "MC_VISION_MALFORMED", "1", "parsing " + out + " as JSON"},
    };
    for (const auto& c : cases) {
        // A good result of an earlier run sits at the output path.
        testsupport::write_file(p.out, R"({"samples": [], "motion_grid": [], "motion_cols": 0, "motion_rows": 0})");
        testsupport::ScopedEnv injected(c.switch_name, c.value);
        auto v = p.analyze(clip);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error().outermost(), c.outermost) << c.what;
        EXPECT_FALSE(fs::exists(p.frames)) << c.what;
    }
    // All three failures happened in the sidecar, so each case logged a run.
    EXPECT_EQ(p.runs().size(), 3u);
}

// None of these failures reaches the sidecar, so the last check in this block finds no logged
// runs.
TEST(VisionAnalysis, FailuresBeforeTheSidecarRuns) {
    VisionProject p;
    const fs::path clip = tiny_clip(p.dir.path());

    // No face model: the stills are sampled and go again; the text names the full path.
    const fs::path model = p.dir / "models/vision/face_detection_yunet_2023mar.onnx";
    fs::remove(model);
    auto v = p.analyze(clip);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().joined(),
              "YuNet model missing: " + util::path_text(model) +
                  "\nDownload face_detection_yunet_2023mar.onnx from the OpenCV zoo into models/vision/");
    EXPECT_FALSE(fs::exists(p.frames));

    // The models folder is the configured one; the hint still names models/vision/.
    p.cfg.paths.models = "weights";
    testsupport::write_file(p.dir / "weights/vision/face_detection_yunet_2023mar.onnx", "placeholder");

    // A clip ffmpeg cannot read.
    v = p.analyze(p.dir / "missing.mp4");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().outermost(), "sampling frames for vision");

    // An interpreter that cannot be started.
    p.cfg.asr.python = "no/such/python";
    v = p.analyze(clip);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().outermost(), "launching vision sidecar");
    EXPECT_TRUE(p.runs().empty());

    // With everything in place, the configured models folder serves.
    p.cfg.asr.python = testsupport::kSystemPython;
    v = p.analyze(clip);
    EXPECT_TRUE(v) << v.error().joined();
}

// A work folder whose name holds %d and %05d must not be taken as a still-numbering pattern. The
// two stills keep their plain names.
TEST(VisionAnalysis, AProjectPathWithPercentSignsStillGetsItsStills) {
    VisionProject p;
    p.work = p.dir / "work/100%d %05d";
    p.out = p.work / "vision.json";
    auto v = p.analyze(tiny_clip(p.dir.path()));
    ASSERT_TRUE(v) << v.error().joined();
    EXPECT_EQ(v->samples.size(), 2u);
    ASSERT_EQ(p.runs().size(), 1u);
    EXPECT_EQ(p.runs()[0]["stills"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"00001.jpg", "00002.jpg"}));
}

// A stale still inside a subfolder that cannot be changed makes clearing the frames folder fail.
// The run must stop before sampling, with an outermost "creating directory <frames>" and no
// sidecar run. Permissions are restored before the asserts, so an early return still leaves a
// folder the temporary directory can remove.
TEST(VisionAnalysis, StillsThatCannotBeClearedStopTheRun) {
    VisionProject p;
    const fs::path stuck = p.frames / "stuck";
    testsupport::write_file(stuck / "00001.jpg", "stale");
    // Root ignores permissions, so it pins the folder with the immutable flag.
    const bool root = geteuid() == 0;
    if (root) {
        if (testsupport::run_program("chattr", {"+i", util::path_text(stuck)}).code != 0)
            GTEST_SKIP() << "chattr +i does not work here";
    } else {
        fs::permissions(stuck, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto v = p.analyze(p.dir / "never-sampled.mp4");
    if (root) {
        testsupport::run_program("chattr", {"-i", util::path_text(stuck)});
    } else {
        fs::permissions(stuck, fs::perms::owner_all);
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().outermost(), "creating directory " + util::path_text(p.frames));
    EXPECT_TRUE(p.runs().empty());
}

// A failed face/motion pass, in each command that makes one, leaves none
// of its stills behind: they would fill the work folder until the next run.
class FailedPassStills : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FailedPassStills, AreRemovedWithTheFailure) {
    testsupport::TempDir dir("stills");
    const fs::path root = dir / "proj";
    testsupport::install_vision_standin(root);
    fs::create_directories(root / "clips_in");
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x203060:s=160x90:r=5:d=2", "-f", "lavfi", "-i",
                         "sine=f=440:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                         util::path_text(root / "clips_in/clip_a.mp4")});
    testsupport::write_file(root / "config/local.toml",
                            "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                                "\"\n\n[llm]\nenabled = false\n\n[render]\nfps = 5\ncq = 51\nwidth = 270\n"
                                "height = 480\n\n[captions]\nmargin_v = 105\n");
    std::vector<std::string> args{"--root", util::path_text(root)};
    for (const auto& a : GetParam()) args.push_back(a);

    // Progress output is switched off, and the exit switch is set for the whole program run.
    const auto r = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}, {"MC_VISION_EXIT", "3"}});

    EXPECT_NE((r.out + r.err).find("vision sidecar failed with exit code: 3"), std::string::npos) << r.out << r.err;
    for (auto it = fs::recursive_directory_iterator(root / "work"); it != fs::recursive_directory_iterator(); ++it) {
        EXPECT_NE(it->path().filename(), "frames") << it->path();
    }
}

// Each test is named after the command it runs.
INSTANTIATE_TEST_SUITE_P(Commands, FailedPassStills,
                         ::testing::Values(std::vector<std::string>{"run", "clip_a.mp4"},
                                           std::vector<std::string>{"styles", "clip_a.mp4"},
                                           std::vector<std::string>{"preview", "clip_a.mp4", "--still", "--at", "0.5"}),
                         [](const auto& info) { return info.param.front(); });

}  // namespace
