// Framing end to end: `run` over generated clips whose face/motion record is
// a "vision.json" fixture in the clip's work folder (reused as a stored
// stage result), rendered to 9:16 cuts whose frames are checked for the
// regions the plan promised.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "hook.h"
#include "render.h"
#include "support.h"
#include "vision.h"

namespace {

using testsupport::RunOutput;
using testsupport::TempDir;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A project with the speech stand-in (hearing one short word, so captions
// cover little of the picture) and no model server.
class Project {
public:
    Project() {
        testsupport::write_file(dir_ / "words.txt", "ok");
        write_config("");
    }
    fs::path operator/(const std::string& rel) const { return dir_ / rel; }
    fs::path work(const std::string& slug) const { return dir_ / ("work/" + slug); }

    void write_config(const std::string& more) {
        testsupport::write_file(dir_ / "config/local.toml",
                                "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                    util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                                    "\"\n\n[llm]\nenabled = false\n\n[render]\nfps = 10\ncq = 51\n" + render_more_ +
                                    "\n" + more);
    }

    // A quarter of the full frame: the plan scales with the output, and the
    // long or repeated renders stay cheap.
    void small_frames() {
        render_more_ = "width = 270\nheight = 480\n";
        // The caption margin scales with the frame: the default one (420)
        // leaves no room for a caption line in 480 rows.
        testsupport::write_file(dir_ / "config/default.toml", "[captions]\nmargin_v = 105\n");
        write_config("");
    }

    // A 320x180 clip of `seconds` drawn by the lavfi graph `picture` (its
    // output pad [v]), with a tone for the audio stage.
    void clip(const std::string& name, const std::string& picture, double seconds) {
        const fs::path out = dir_ / ("clips_in/" + name);
        fs::create_directories(out.parent_path());
        testsupport::ffmpeg({"-filter_complex", picture, "-f", "lavfi", "-i",
                             fmt::format("sine=frequency=300:duration={}", seconds), "-map", "[v]", "-map", "0:a",
                             "-t", fmt::format("{}", seconds), "-r", "10", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", "-c:a", "aac", util::path_text(out)});
        // Its results folder, as a run's first write makes it: the fixtures
        // put there are this clip's records.
        testsupport::own_results_folder(work(util::path_text(out.stem())), out, dir_.path());
    }

    RunOutput run(std::vector<std::string> args) {
        std::vector<std::string> full{"--root", util::path_text(dir_.path()), "run"};
        full.insert(full.end(), args.begin(), args.end());
        return testsupport::run_morvencal(
            full, {{"MORVENCAL_PROGRESS", "0"}, {"MC_ASR_WORDS_FILE", util::path_text(dir_ / "words.txt")}});
    }

private:
    TempDir dir_{"framing"};
    std::string render_more_;
};

// Samples every `step` seconds over `seconds`, each with the faces `at(t)` gives.
template <class F>
vision::Vision fixture(double seconds, double step, F at, std::vector<std::vector<double>> grid = {{0, 0, 0, 0}}) {
    vision::Vision v;
    for (double t = step / 2; t < seconds; t += step) v.samples.push_back({t, at(t), 0.0, 0.5, 0.5});
    v.motion_rows = grid.size();
    v.motion_cols = grid.front().size();
    v.motion_grid = std::move(grid);
    return v;
}

void store_vision(const fs::path& work, const vision::Vision& v) {
    ASSERT_TRUE(util::write_json(work / "vision.json", vision::serialize_vision(v)));
}

vision::Face face_at(double cx, double cy, double w, double h) { return {cx - w / 2, cy - h / 2, w, h, 0.9}; }

using Rgb = std::array<int, 3>;

// The colour of the pixel at (x, y), in fractions of the frame, of the
// video's frame at time t.
Rgb colour_at(const fs::path& video, double t, double x, double y, const fs::path& scratch) {
    const fs::path raw = scratch / "frame.rgb";
    testsupport::ffmpeg({"-ss", fmt::format("{:.2f}", t), "-i", util::path_text(video), "-frames:v", "1", "-vf",
                         "scale=108:192", "-f", "rawvideo", "-pix_fmt", "rgb24", util::path_text(raw)});
    const std::string px = testsupport::read_file(raw);
    const std::size_t at = (static_cast<std::size_t>(y * 192) * 108 + static_cast<std::size_t>(x * 108)) * 3;
    if (px.size() < at + 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(px[at]), static_cast<unsigned char>(px[at + 1]),
            static_cast<unsigned char>(px[at + 2])};
}

// Named by its strongest channels, loosely, as the encoder leaves colours.
std::string named(const Rgb& c) {
    const bool r = c[0] > 150, g = c[1] > 150, b = c[2] > 150;
    const bool r0 = c[0] < 90, g0 = c[1] < 90, b0 = c[2] < 90;
    if (r && g && b0) return "yellow";
    if (g && r0 && b0) return "green";
    if (b && r0 && g0) return "blue";
    if (r && g0 && b0) return "red";
    return fmt::format("rgb({},{},{})", c[0], c[1], c[2]);
}

double duration_of(const fs::path& video) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                                  util::path_text(video)});
    return std::atof(r.out.c_str());
}

// Blue gameplay with a green webcam panel in the lower right corner.
const char* kWebcamPicture =
    "color=c=0x0000ff:s=320x180:r=10:d=1,drawbox=x=240:y=108:w=64:h=64:color=0x00ff00:t=fill[v]";

}  // namespace

TEST(FramingRun, WebcamGameplayAndFacelessClipsGetTheirLayouts) {
    Project p;
    p.clip("webcam.mp4", kWebcamPicture, 1.0);
    // Blue on the left, red on the right, where the motion is.
    p.clip("action.mp4", "color=c=0x0000ff:s=320x180:r=10:d=1,drawbox=x=160:y=0:w=160:h=180:color=0xff0000:t=fill[v]",
           1.0);
    // No face data at all, and a stored plan whose crop smuggles in a filter.
    p.clip("planted.mp4", kWebcamPicture, 1.0);

    store_vision(p.work("webcam"), fixture(1.0, 0.25, [](double) {
                     return std::vector<vision::Face>{face_at(0.85, 0.78, 0.06, 0.1)};
                 }));
    store_vision(p.work("action"), fixture(1.0, 0.25, [](double) { return std::vector<vision::Face>{}; },
                                           {{0, 0, 0, 5}, {0, 0, 0, 5}}));
    const std::string planted =
        R"({"layout": "GameOnly", "reason": "planted", "face_presence": 0, "median_face_width": 0,
            "main": {"w": 100, "h": 180, "x": 0, "y": 0,
                     "x_expr": "0':0,drawbox=c=red:t=fill,crop=100:180:'0"},
            "cam_height": 0, "game_height": 1920, "cam_draw_w": 0, "cam_draw_h": 0, "cam_draw_x": 0,
            "cam_panel": "none", "moving": true, "block_height": 1920, "block_y": 0, "background": "none",
            "caption_align": 2, "caption_margin": 420, "caption_reason": "c"})";
    testsupport::write_file(p.work("planted") / "reframe.json", planted);

    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    layout cam_game_split: small face (6% of frame width) present in 100% of frames - "
                           "webcam overlay\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "    captions: split layout - captions in the lower third\n")) << r.out;
    EXPECT_TRUE(has(r.out, "    layout game_only: faces in only 0% of frames - framing on the action instead\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "layout game_only: planted")) << "a stored plan with a foreign expression is not used\n" << r.out;
    EXPECT_FALSE(has(testsupport::read_file(p.work("planted") / "ffmpeg_cmd.txt"), "drawbox"));

    // The split: the webcam on the 768-pixel panel at the top, gameplay below.
    const fs::path split_cut = p / "out/webcam_9x16.mp4";
    EXPECT_EQ(named(colour_at(split_cut, 0.5, 0.5, 0.2, p / "")), "green");
    EXPECT_EQ(named(colour_at(split_cut, 0.5, 0.5, 0.6, p / "")), "blue");
    EXPECT_EQ(named(colour_at(split_cut, 0.5, 0.5, 0.9, p / "")), "blue");
    // Gameplay only: the still crop sits on the moving right half.
    const fs::path action_cut = p / "out/action_9x16.mp4";
    for (double x : {0.1, 0.5, 0.9}) EXPECT_EQ(named(colour_at(action_cut, 0.5, x, 0.5, p / "")), "red") << x;
    // The planted clip had no plan: the centre crop of the whole picture.
    EXPECT_EQ(named(colour_at(p / "out/planted_9x16.mp4", 0.5, 0.5, 0.5, p / "")), "blue");

    // A drawn webcam box that misses the face: framed automatically, and the
    // reason says why.
    p.write_config("[layout]\ncam_box = [0.05, 0.05, 0.2, 0.2]\n");
    r = p.run({"webcam.mp4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    layout cam_game_split: small face (6% of frame width) present in 100% of frames - "
                           "webcam overlay (drawn frame skipped: face outside the cam box in 100% of frames - layout "
                           "changed, framed automatically)\n"))
        << r.out;
    EXPECT_EQ(named(colour_at(split_cut, 0.5, 0.5, 0.2, p / "")), "green");
}

// A clip without hook plans is its own single cut: when new face data gives
// it another plan, the cut is made again in the new layout.
TEST(FramingRun, ANewPlanRemakesTheCutOfAClipWithoutHooks) {
    Project p;
    p.clip("webcam.mp4", kWebcamPicture, 1.0);
    store_vision(p.work("webcam"), fixture(1.0, 0.25, [](double) { return std::vector<vision::Face>{}; }));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "    layout game_only: ")) << r.out;
    const fs::path cut = p / "out/webcam_9x16.mp4";
    EXPECT_EQ(named(colour_at(cut, 0.5, 0.5, 0.2, p / "")), "blue");

    store_vision(p.work("webcam"), fixture(1.0, 0.25, [](double) {
                     return std::vector<vision::Face>{face_at(0.85, 0.78, 0.06, 0.1)};
                 }));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "    layout cam_game_split: ")) << r.out;
    EXPECT_EQ(named(colour_at(cut, 0.5, 0.5, 0.2, p / "")), "green") << "the webcam panel on top";
    auto record = util::read_json(p.work("webcam") / "render.json", render::deserialize_render_result);
    ASSERT_TRUE(record) << record.error().joined();
    EXPECT_EQ(record->layout, "cam_game_split");
}

// The crop moves to where the action now is, with the captions where they
// were: only the framing plan's record can tell the cut is stale, with hooks
// or without.
class AMovedCrop : public ::testing::TestWithParam<bool> {};

TEST_P(AMovedCrop, RemakesTheCut) {
    const bool hooked = GetParam();
    Project p;
    p.small_frames();
    // Blue on the left, red on the right.
    p.clip("action.mp4",
           "color=c=0x0000ff:s=320x180:r=10:d=1,drawbox=x=160:y=0:w=160:h=180:color=0xff0000:t=fill[v]", 1.0);
    if (hooked) {
        ASSERT_TRUE(testsupport::store_hook_choice(p.work("action") / "hook.json",
                                                   {{0.0, 1.0, 0.2, 0.7, "verbal", "Go", "the move", {}, {}, ""}}));
    }
    const auto no_faces = [](double) { return std::vector<vision::Face>{}; };
    const fs::path cut = p / "out/action_9x16.mp4";
    store_vision(p.work("action"), fixture(1.0, 0.25, no_faces, {{0, 0, 0, 5}, {0, 0, 0, 5}}));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "    layout game_only: ")) << r.out;
    EXPECT_EQ(named(colour_at(cut, 0.5, 0.5, 0.5, p / "")), "red");
    const std::string placement = testsupport::read_file(p.work("action") / "captions.placement.txt");

    store_vision(p.work("action"), fixture(1.0, 0.25, no_faces, {{5, 0, 0, 0}, {5, 0, 0, 0}}));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(testsupport::read_file(p.work("action") / "captions.placement.txt"), placement)
        << "the captions should stay where they were";
    EXPECT_EQ(named(colour_at(cut, 0.5, 0.5, 0.5, p / "")), "blue") << "the crop on the left half";
}

INSTANTIATE_TEST_SUITE_P(Cuts, AMovedCrop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithAHook" : "WithoutHooks"; });

// A face moving across a full-screen camera: the crop pans with it, and the
// pan is read on the source clock whatever part of the clip the body plays.
// Whether the camera is kept full-bleed depends on the output's size, so
// these cuts are full size, one render each.
void moving_face_clip(Project& p) {
    // A yellow band 40 pixels wide (the face) sliding right at 22 px/s, over
    // a clip long enough for a trimmed body (the hook choice keeps 10 s).
    p.clip("face.mp4",
           "color=c=0x0000ff:s=320x180:r=10:d=11[bg];color=c=0xffff00:s=40x180:r=10:d=11[s];"
           "[bg][s]overlay=x='20+22*t':y=0[v]",
           11.0);
    // Face samples every 0.1 s, so the smoothed track keeps up with the face;
    // their heights cycle through seven rows so that no cell gathers three
    // faces of one spot (the planner would then keep only the faces near it).
    store_vision(p.work("face"), fixture(11.0, 0.1, [](double t) {
                     const int row = static_cast<int>(std::lround(t * 10)) % 7 + 3;
                     return std::vector<vision::Face>{face_at((40 + 22 * t) / 320, (row + 0.5) / 14, 0.2, 0.2)};
                 }));
}

TEST(FramingRun, MovingFaceStaysFramedOverATrimmedBody) {
    Project p;
    moving_face_clip(p);
    const fs::path cut = p / "out/face_9x16.mp4";
    // The body plays source 1.0 .. 11.0; its last seconds end the cut.
    ASSERT_TRUE(testsupport::store_hook_choice(p.work("face") / "hook.json",
                                               {{1.0, 11.0, 2.0, 4.0, "verbal", "Slide", "moves", {}, {}, ""}}));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    layout face_fill: face fills 20% of frame width in 100% of frames - full-screen "
                           "camera, kept full-bleed\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "    crop follows the subject\n")) << r.out;
    EXPECT_TRUE(has(r.out, "      body [1.0-11.0s]\n")) << r.out;
    const double end = duration_of(cut);
    for (double before_end : {0.45, 1.25, 2.05, 6.05}) {
        EXPECT_EQ(named(colour_at(cut, end - before_end, 0.5, 0.5, p / "")), "yellow")
            << "source time " << 11.0 - before_end;
    }
}

TEST(FramingRun, MovingFaceStaysFramedOverAStitchedBody) {
    Project p;
    moving_face_clip(p);
    const fs::path cut = p / "out/face_9x16.mp4";
    // The body plays 0.5 .. 1.5 then 2.5 .. 3.5.
    p.write_config("[edit]\nbody_mode = \"context\"\n");
    ASSERT_TRUE(testsupport::store_hook_choice(
        p.work("face") / "hook.json",
        {{0.0, 11.0, 2.6, 4.6, "verbal", "Slide", "moves", {}, {{0.5, 1.5}, {2.5, 3.5}}, "context"}}));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    crop follows the subject\n")) << r.out;
    const double end = duration_of(cut);
    // Body times 0.55 (source 1.05) and 1.55 (source 3.05).
    for (double before_end : {1.45, 0.45}) {
        EXPECT_EQ(named(colour_at(cut, end - before_end, 0.5, 0.5, p / "")), "yellow")
            << before_end << " s before the end";
    }
}
