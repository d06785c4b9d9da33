// Layout filter graphs, encoder arguments and the render stage, checked with
// the real ffmpeg on tiny generated clips: output format, duration and where
// each layout puts known-colour regions of the source.
#include <gtest/gtest.h>
#include <cstdlib>


#include <fmt/format.h>

#include "ffcmd.h"
#include "render.h"
#include "render_grid.h"
#include "subtitle.h"
#include "support.h"

using reframe::CropSpec;
using reframe::Layout;
using reframe::ReframePlan;
using testsupport::ScopedEnv;
using testsupport::write_script;

namespace {

ReframePlan single_plan(Layout layout, CropSpec main, std::uint32_t block_height, std::uint32_t block_y,
                        std::string background) {
    ReframePlan p;
    p.layout = layout;
    p.main = main;
    p.block_height = block_height;
    p.block_y = block_y;
    p.background = std::move(background);
    return p;
}

ReframePlan split_plan(CropSpec cam, CropSpec game, std::uint32_t cam_height, std::uint32_t game_height,
                       std::string panel) {
    ReframePlan p;
    p.layout = Layout::CamGameSplit;
    p.cam = cam;
    p.game = game;
    p.cam_height = cam_height;
    p.game_height = game_height;
    p.cam_panel = std::move(panel);
    return p;
}

CropSpec crop(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
    return CropSpec{w, h, x, y, std::nullopt};
}

struct Rgb {
    int r, g, b;
};
bool is_red(Rgb c) { return c.r > 150 && c.g < 90 && c.b < 90; }
bool is_green(Rgb c) { return c.g > 90 && c.r < 70 && c.b < 70; }
bool is_dark(Rgb c) { return c.r < 40 && c.g < 40 && c.b < 40; }
std::string show(Rgb c) { return fmt::format("rgb({},{},{})", c.r, c.g, c.b); }

// One frame of a video at `at` seconds, shrunk to a tenth (108 x 192 for the
// default output), as RGB bytes.
struct Frame {
    int w = 0, h = 0;
    std::string rgb;
    // Pixel at output coordinates (full-size).
    Rgb at(int x, int y) const {
        const int sx = x / 10, sy = y / 10;
        const auto i = static_cast<std::size_t>((sy * w + sx) * 3);
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

Frame grab(const fs::path& video, double at, int out_w = 1080, int out_h = 1920) {
    Frame f;
    f.w = out_w / 10;
    f.h = out_h / 10;
    auto r = testsupport::run_program(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", fmt::format("{:.3f}", at), "-i",
                   util::path_text(video), "-frames:v", "1", "-vf", fmt::format("scale={}:{}", f.w, f.h), "-f",
                   "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    f.rgb = r.out;
    EXPECT_EQ(f.rgb.size(), static_cast<std::size_t>(f.w * f.h * 3));
    if (f.rgb.size() != static_cast<std::size_t>(f.w * f.h * 3)) f.rgb.assign(f.w * f.h * 3, '\0');
    return f;
}

// Points of a frame, each with the colour test it must pass.
using ColourChecks = std::vector<std::pair<std::pair<int, int>, bool (*)(Rgb)>>;

void expect_colours(const Frame& frame, const ColourChecks& checks, const std::string& name) {
    for (const auto& [pt, test] : checks) {
        EXPECT_TRUE(test(frame.at(pt.first, pt.second)))
            << name << " at " << pt.first << "," << pt.second << ": " << show(frame.at(pt.first, pt.second));
    }
}

struct Probe {
    std::string vcodec, acodec;
    std::uint32_t width = 0, height = 0;
    double duration = 0;
};

Probe probe(const fs::path& video) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-show_entries",
                                                  "stream=codec_type,codec_name,width,height:format=duration",
                                                  "-of", "json", util::path_text(video)});
    Probe p;
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = util::parse_json(r.out);
    if (!j) return p;
    for (const auto& s : (*j)["streams"]) {
        if (s["codec_type"] == "video") {
            p.vcodec = s["codec_name"];
            p.width = s["width"];
            p.height = s["height"];
        } else if (s["codec_type"] == "audio") {
            p.acodec = s["codec_name"];
        }
    }
    p.duration = std::stod((*j)["format"]["duration"].get<std::string>());
    return p;
}

void expect_vertical_h264(const fs::path& video, double seconds, std::uint32_t width = 1080,
                          std::uint32_t height = 1920) {
    auto p = probe(video);
    EXPECT_EQ(p.vcodec, "h264");
    EXPECT_EQ(p.acodec, "aac");
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_NEAR(p.duration, seconds, 0.15);
}

// The layout tables are written for the full 1080 x 1920 frame but rendered
// at a quarter of it (270 x 480): where the layout puts things scales with
// the frame, and the encodes stay cheap.
constexpr std::uint32_t kQuarterW = 270, kQuarterH = 480;

void quarter_frame(Config& cfg) {
    cfg.render.width = kQuarterW;
    cfg.render.height = kQuarterH;
}

ReframePlan quarter(ReframePlan p) {
    p.block_height /= 4;
    p.block_y /= 4;
    p.cam_height /= 4;
    p.game_height /= 4;
    return p;
}

ColourChecks quarter(ColourChecks checks) {
    for (auto& [pt, test] : checks) pt = {pt.first / 4, pt.second / 4};
    return checks;
}

// A project with the two caption fonts in its fonts folder, a header-only
// caption file and two sources: a still picture (green with a red webcam
// corner) and a moving one (a red bar crossing a green field at 40 px/s).
class RenderClip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("render");
        const fs::path fonts = root() / "assets/fonts";
        fs::create_directories(fonts);
        fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", fonts / "DejaVuSans-Bold.ttf");
        fs::copy_file("/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf",
                      fonts / "Lohit-Devanagari.ttf");
        fs::create_directories(work());
        testsupport::ffmpeg({"-f", "lavfi", "-i",
                             "color=c=green:s=320x180:r=10:d=1,drawbox=x=0:y=0:w=80:h=60:c=red:t=fill", "-f",
                             "lavfi", "-i", "sine=f=440:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", "-c:a", "aac", "-shortest", util::path_text(still())});
        testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=320x180:r=10:d=4", "-f", "lavfi", "-i",
                             "color=c=red:s=40x180:r=10:d=4", "-f", "lavfi", "-i", "sine=f=440:d=4",
                             "-filter_complex", "[0:v][1:v]overlay=x='40*t':y=0[v]", "-map", "[v]", "-map", "2:a",
                             "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a",
                             "aac", "-shortest", util::path_text(moving())});
        Config cfg;
        ASSERT_TRUE(subtitle::write_ass(cfg, transcript::Transcript{}, std::nullopt, 0.0, {}, captions()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path root() { return dir_->path() / "proj"; }
    static fs::path work() { return root() / "work/clip"; }
    static fs::path still() { return dir_->path() / "still.mp4"; }
    static fs::path moving() { return dir_->path() / "moving.mp4"; }
    static fs::path captions() { return work() / "captions.ass"; }

    static Result<render::RenderResult> render(const Config& cfg, const fs::path& input, const fs::path& output,
                                               const std::optional<ReframePlan>& plan,
                                               const std::optional<render::Span>& span = std::nullopt) {
        return render::render_clip(root(), cfg, tier::HardwareProfile{}, input, captions(), work(), output, plan,
                                   span);
    }

    static testsupport::TempDir* dir_;
};
testsupport::TempDir* RenderClip::dir_ = nullptr;

}  // namespace

TEST(LayoutFilter, OneGraphPerLayoutMatchesTheGolden) {
    Config cfg;
    const fs::path root = "/p";  // no fonts folder there: no fontsdir
    const fs::path ass = "/p/work/c/captions.ass";
    const CropSpec pan{608, 1080, 656, 0, std::string("if(lt(t,2),100,140)")};
    const std::vector<std::pair<std::string, std::optional<ReframePlan>>> cases = {
        {"centre crop", std::nullopt},
        {"full frame", single_plan(Layout::FaceFill, crop(608, 1080, 656, 0), 1920, 0, "none")},
        {"full frame fitted over blur", single_plan(Layout::GameOnly, crop(1920, 1080, 0, 0), 1920, 0, "none")},
        {"band over blur", single_plan(Layout::GameOnly, pan, 1344, 288, "blur")},
        {"band over black", single_plan(Layout::FaceFill, crop(1280, 1080, 320, 0), 1344, 288, "black")},
        {"split fill_game", split_plan(crop(384, 216, 1536, 864), crop(1280, 1080, 320, 0), 768, 1152, "fill_game")},
        {"split fill_dark", split_plan(crop(384, 216, 1536, 864), crop(1280, 1080, 320, 0), 768, 1152, "fill_dark")},
        {"split stretch", split_plan(crop(384, 216, 1536, 864), crop(1280, 1080, 320, 0), 768, 1152, "stretch")},
    };
    std::string text;
    for (const auto& [name, plan] : cases) {
        auto g = render::build_filter(root, cfg, ass, plan);
        EXPECT_EQ(g.complex, plan.has_value()) << name;
        if (g.complex) {
            EXPECT_EQ(g.text.substr(0, 5), "[0:v]") << name;
            EXPECT_EQ(g.text.substr(g.text.size() - 3), "[v]") << name;
        }
        text += name + "\n" + g.text + "\n\n";
    }
    testsupport::expect_golden("render_filters.txt", text);
}

TEST(LayoutFilter, CaseChoiceAndItsFallbacks) {
    Config cfg;
    const fs::path ass = "/p/c.ass";
    auto text = [&](const ReframePlan& p) { return render::build_filter("/p", cfg, ass, p).text; };

    // A split without its gameplay crop is drawn from main; without main it
    // falls back to the centre crop.
    auto half = split_plan(crop(384, 216, 1536, 864), crop(1280, 1080, 320, 0), 768, 1152, "fill_game");
    half.game.reset();
    half.main = crop(608, 1080, 656, 0);
    half.block_height = 1920;
    EXPECT_EQ(text(half), text(single_plan(Layout::FaceFill, crop(608, 1080, 656, 0), 1920, 0, "none")));
    half.main.reset();
    EXPECT_FALSE(render::build_filter("/p", cfg, ass, half).complex);
    EXPECT_EQ(text(half).substr(0, 17), "crop='min(iw\\,ih*");

    // Only "black" gives the flat background; "none" blurs like "blur".
    auto band = single_plan(Layout::GameOnly, crop(1280, 1080, 320, 0), 1344, 288, "none");
    EXPECT_NE(text(band).find("overlay=0:288[composed]"), std::string::npos);
    EXPECT_NE(text(band).find("scale=1080:1344:flags=lanczos"), std::string::npos);
    auto blur = band;
    blur.background = "blur";
    EXPECT_EQ(text(band), text(blur));
    // A block below the top edge is a band even at full height.
    EXPECT_NE(text(single_plan(Layout::FaceFill, crop(608, 1080, 0, 0), 1920, 10, "blur")).find("[composed]"),
              std::string::npos);

    // The panel look is compared exactly.
    auto split = split_plan(crop(384, 216, 1536, 864), crop(1280, 1080, 320, 0), 768, 1152, "Stretch");
    auto game_fill = split;
    game_fill.cam_panel = "fill_game";
    EXPECT_EQ(text(split), text(game_fill));
}

TEST(LayoutFilter, FitCropAndBlurSizes) {
    // Within 2 % of the target's aspect the crop is scaled straight.
    EXPECT_EQ(render::fit_crop(crop(1000, 1000, 0, 0), 1019, 1000, "main", 9),
              "[0:v]crop=1000:1000:0:0,scale=1019:1000:flags=lanczos,setsar=1[main];");
    EXPECT_NE(render::fit_crop(crop(1000, 1000, 0, 0), 1021, 1000, "main", 9).find("split=2[maina][mainb]"),
              std::string::npos);

    struct Case {
        std::uint32_t cam_fill_blur, radius;
    };
    for (auto c : {Case{0, 2}, Case{5, 2}, Case{7, 3}, Case{18, 9}, Case{60, 30}, Case{4000000000u, 40}}) {
        EXPECT_EQ(render::blur_radius(c.cam_fill_blur), c.radius) << c.cam_fill_blur;
    }

    // The documented sizes, then the thin panels: boxblur also checks the
    // radius against the half-size colour planes, so the short side must be
    // at least 4r.
    EXPECT_EQ(render::blurred_fill(1080, 1920, 9).substr(0, 14), "scale=90:160:f");
    EXPECT_EQ(render::blurred_fill(1080, 768, 9).substr(0, 15), "scale=160:112:f");
    EXPECT_EQ(render::blurred_fill(1080, 240, 9).substr(0, 14), "scale=160:36:f");
    EXPECT_EQ(render::blurred_fill(1080, 768, 30).substr(0, 15), "scale=160:120:f");
    EXPECT_EQ(render::blurred_fill(1080, 100, 2).substr(0, 14), "scale=160:14:f");
    EXPECT_NE(render::blurred_fill(1080, 768, 9).find("boxblur=9:2,"), std::string::npos);
}

TEST(LayoutFilter, PanningCropIsShiftedOntoTheSeekedClock) {
    Config cfg;
    auto plan = single_plan(Layout::FaceFill, CropSpec{608, 1080, 656, 0, std::string("(40*t)")}, 1920, 0, "none");
    EXPECT_NE(render::build_filter("/p", cfg, "/p/c.ass", plan).text.find("crop=608:1080:'(40*t)':0"),
              std::string::npos);
    EXPECT_NE(render::build_filter("/p", cfg, "/p/c.ass", plan, 3.2).text.find("crop=608:1080:'(40*(t+3.200000))':0"),
              std::string::npos);
}

TEST(LayoutFilter, CaptionFilterNamesTheFontsFolderOnlyWhenItExists) {
    testsupport::TempDir dir;
    Config cfg;
    auto g = render::build_filter(dir.path(), cfg, dir / "c.ass", std::nullopt);
    EXPECT_EQ(g.text.find("fontsdir"), std::string::npos);
    fs::create_directories(dir / "assets/fonts");
    g = render::build_filter(dir.path(), cfg, dir / "c.ass", std::nullopt);
    EXPECT_NE(g.text.find(":fontsdir=" + ffcmd::filter_path(dir / "assets/fonts")), std::string::npos) << g.text;
}

TEST(EncoderChoice, ArgumentsFollowTheEncoderAndSettings) {
    Config cfg;
    EXPECT_EQ(render::choose_encoder("auto", tier::HardwareProfile{}), "libx264");
    EXPECT_EQ(render::choose_encoder("h264_qsv", tier::HardwareProfile{}), "h264_qsv");
    EXPECT_EQ(render::choose_encoder("", tier::HardwareProfile{}), "");

    using V = std::vector<std::string>;
    const V nvenc_tail{"-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", "23", "-b:v", "0",
                       "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "192k", "-movflags", "+faststart"};
    V expect{"-y", "-hide_banner", "-loglevel", "error", "-stats", "-i", "/in/clip.mkv", "-filter_complex", "G",
             "-map", "[v]", "-map", "0:a:0", "-af", "aresample=async=1:min_hard_comp=0.01:first_pts=0",
             "-c:v", "h264_nvenc"};
    expect.insert(expect.end(), nvenc_tail.begin(), nvenc_tail.end());
    expect.push_back("/out/x.part.mp4");
    EXPECT_EQ(render::render_args(cfg, {"/in/clip.mkv", std::nullopt}, "G", true, "h264_nvenc", "/out/x.part.mp4"),
              expect);

    EXPECT_EQ(render::encoder_args(cfg, "hevc_nvenc")[3], "p5");
    cfg.render.fps = 30;
    cfg.render.cq = 19;
    cfg.render.audio_bitrate = "128k";
    EXPECT_EQ(render::encoder_args(cfg, "libx264"),
              (V{"-r", "30", "-c:v", "libx264", "-preset", "medium", "-crf", "19", "-pix_fmt", "yuv420p", "-c:a",
                 "aac", "-ac", "2", "-b:a", "128k", "-movflags", "+faststart"}));
    auto plain = render::render_args(cfg, {"in.mp4", render::Span{3.2, 17.25}}, "F", false, "libx264", "o.mp4");
    EXPECT_EQ(V(plain.begin() + 5, plain.begin() + 15),
              (V{"-ss", "3.200", "-to", "17.250", "-i", "in.mp4", "-vf", "F", "-map", "0:v:0"}));
}

// A fixed rate puts the pictures on it at the graph's end wherever a
// recording runs at another: one whose frames lie on a grid (some of its
// frames missing or not) on that grid first, one whose rate varies as its
// frames come. Without a fixed rate a recording whose frames come evenly
// at its stated rate, none missing, keeps ffmpeg's timing (which would show
// the frame after a missing one in its place); one whose header states a
// clock is put on the rate its frames come at, never on the clock.
TEST(FixedRate, EndsTheGraphWithTheRateWhereTheRecordingRunsAtAnother) {
    testsupport::TempDir dir;
    const auto make = [&](const std::string& name, const std::string& rate, std::vector<std::string> more) {
        std::vector<std::string> a{"-f", "lavfi", "-i", "testsrc=s=32x32:d=2:r=" + rate};
        a.insert(a.end(), more.begin(), more.end());
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", util::path_text(dir / name)});
        testsupport::ffmpeg(a);
        return dir / name;
    };
    const fs::path at60 = make("at60.mp4", "60", {}), at30 = make("at30.mp4", "30", {}),
                   at24 = make("at24.mp4", "24", {}), ntsc = make("ntsc.mp4", "30000/1001", {}),
                   // Half a second missing after the first: 60 frames in 2.5 s.
                   varying = make("varying.mp4", "30", {"-vf", "setpts='PTS+0.5*gte(N,30)/TB'", "-fps_mode", "vfr"}),
                   // 60 fps jittering by up to 3 ms on a 1/90000 clock, which the header states.
                   clocked = make("clocked.mp4", "60",
                                  {"-vf", "settb=1/90000,setpts='(N/60+0.003*sin(N*2.1))/TB'", "-fps_mode",
                                   "passthrough", "-enc_time_base", "1/90000", "-video_track_timescale", "90000"}),
                   // 30 fps frames off their grid by up to 12 ms at random: no grid holds them.
                   uneven = make("uneven.mp4", "30",
                                 {"-vf", "settb=1/90000,setpts='(N/30+0.012*(2*random(0)-1))/TB'", "-fps_mode",
                                  "passthrough", "-enc_time_base", "1/90000", "-video_track_timescale", "90000"});
    // Matroska's millisecond times, kept when remuxed to MP4: steady still.
    const fs::path mkv = dir / "at30.mkv", remuxed = dir / "remuxed.mp4";
    testsupport::ffmpeg({"-i", util::path_text(at30), "-c", "copy", util::path_text(mkv)});
    testsupport::ffmpeg({"-i", util::path_text(mkv), "-c", "copy", util::path_text(remuxed)});

    const std::string keep = ":start_time=0:round=up", own = "settb=1/1000000,setpts=PTS-1000,";
    const std::string grid60 = "settb=1/60000,setpts=STARTPTS+1000*round((PTS-STARTPTS)/1000),";
    const std::string grid30 = "settb=1/30000,setpts=STARTPTS+1000*round((PTS-STARTPTS)/1000),";
    // At its own rate a grid's first frame a millisecond after a tick starts on it.
    const std::string own60 =
        "settb=1/60000,setpts=STARTPTS-if(lte(mod(STARTPTS\\,1000)\\,60)\\,mod(STARTPTS\\,1000)\\,0)+"
        "1000*round((PTS-STARTPTS)/1000),";
    const std::string own30 =
        "settb=1/30000,setpts=STARTPTS-if(lte(mod(STARTPTS\\,1000)\\,30)\\,mod(STARTPTS\\,1000)\\,0)+"
        "1000*round((PTS-STARTPTS)/1000),";
    struct Row {
        std::vector<fs::path> sources;
        std::uint32_t fps;
        std::string filter;
    };
    const std::vector<Row> rows{
        {{at60}, 30, grid60 + "fps=30" + keep},
        {{at30}, 24, grid30 + "fps=24" + keep},
        {{at24}, 30, "settb=1/24000,setpts=STARTPTS+1000*round((PTS-STARTPTS)/1000),fps=30" + keep},
        {{ntsc}, 30, "settb=1001/30000000,setpts=STARTPTS+1000*round((PTS-STARTPTS)/1000),fps=30" + keep},
        {{remuxed}, 24, grid30 + "fps=24" + keep},
        {{mkv}, 24, grid30 + "fps=24" + keep},
        // Two rates have no one grid.
        {{at30, at60}, 30, own + "fps=30" + keep},
        {{at60}, 0, ""},
        {{at30}, 30, ""},
        // Frames missing for half a second lie on the grid still.
        {{varying}, 10, grid30 + "fps=10" + keep},
        {{at60, varying}, 30, own + "fps=30" + keep},
        {{varying}, 0, own30 + "fps=30/1" + keep},
        {{clocked}, 0, own60 + "fps=60/1" + keep},
        {{clocked}, 30, grid60 + "fps=30" + keep},
        {{uneven}, 10, own + "fps=10" + keep},
        // No grid: their count over their span, 29.8 fps, nearest 29.97,
        // each frame on its nearest tick.
        {{uneven}, 0, "settb=1/1000000,fps=30000/1001:start_time=0:round=near"},
        {{dir / "missing.mp4"}, 30, own + "fps=30" + keep},
        {{dir / "missing.mp4"}, 0, ""},
    };
    for (const auto& row : rows) {
        Config cfg;
        cfg.render.fps = row.fps;
        std::vector<render::SourceReading> readings;
        for (const auto& s : row.sources) readings.push_back(render::probe_reading(s));
        const auto filter = readings.size() == 1 ? render::output_rate_filter(cfg, {&readings[0]})
                                                 : render::output_rate_filter(cfg, {&readings[0], &readings[1]});
        EXPECT_EQ(filter, row.filter) << util::path_text(row.sources.back().filename()) << " at " << row.fps;
    }

    EXPECT_EQ(render::at_output_rate("crop=1:1,ass=c.ass", false, "fps=30"), "crop=1:1,ass=c.ass,fps=30");
    EXPECT_EQ(render::at_output_rate("[0:v]crop=1:1[c];[c]ass=c.ass[v]", true, "fps=30"),
              "[0:v]crop=1:1[c];[c]ass=c.ass,fps=30[v]");
    EXPECT_EQ(render::at_output_rate("[0:v]crop=1:1[v]", true, ""), "[0:v]crop=1:1[v]");
}

// "auto" takes the hardware encoder on a machine whose nvidia-smi reports a
// GPU, as long as ffmpeg lists it (Debian's does, although it cannot run it
// here); otherwise, and without a GPU, libx264.
TEST(EncoderChoice, AutoTakesNvencWhenNvidiaSmiReportsAGpu) {
    testsupport::TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(testsupport::standins_dir() / "nvidia-smi", bin / "nvidia-smi");
    const char* path = std::getenv("PATH");
    ScopedEnv on_path("PATH", util::path_text(bin) + ":" + (path ? path : "/usr/bin:/bin"));
    ScopedEnv ffmpeg("MORVENCAL_FFMPEG", std::nullopt);
    const tier::HardwareProfile hw = tier::detect_hardware();
    ASSERT_TRUE(hw.gpu);
    EXPECT_EQ(render::choose_encoder("auto", hw), "h264_nvenc");
    EXPECT_EQ(render::choose_encoder("libx264", hw), "libx264");

    // An ffmpeg whose encoder list lacks it.
    const fs::path lister = write_script(dir / "ffmpeg-without-nvenc", "echo ' V....D libx264  H.264'\n");
    ScopedEnv other("MORVENCAL_FFMPEG", util::path_text(lister));
    EXPECT_EQ(render::choose_encoder("auto", hw), "libx264");
}

TEST(RenderRecord, RoundTripAndStrictRead) {
    render::RenderResult r{"/o/body.mp4", "libx264", true, "cam_game_split", "[0:v]..[v]"};
    auto back = util::parse_json_record(util::json_text(render::serialize_render_result(r)),
                                        render::deserialize_render_result);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    auto bad = util::parse_json_record(R"({"output":"o","encoder":"e","layout":"l","filter":"f"})",
                                       render::deserialize_render_result);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().joined().find("missing field `fell_back`"), std::string::npos);
}

TEST_F(RenderClip, CentreCropFallsBackFromAFailingHardwareEncoder) {
    Config cfg;
    cfg.render.encoder = "h264_nvenc";  // listed by ffmpeg, fails without a GPU
    const fs::path out = dir_->path() / "out/centre.mp4";
    fs::create_directories(out.parent_path());
    testing::internal::CaptureStdout();
    auto r = render(cfg, still(), out, std::nullopt);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->encoder, "libx264");
    EXPECT_TRUE(r->fell_back);
    EXPECT_EQ(r->layout, "center_fallback");
    EXPECT_EQ(r->output, util::path_text(out));
    EXPECT_EQ(printed.rfind("    h264_nvenc failed, retrying with libx264\n    reason: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("exited with"), std::string::npos) << printed;

    const std::string cmd = testsupport::read_file(work() / "ffmpeg_cmd.txt");
    EXPECT_NE(cmd.find(" -vf "), std::string::npos);
    EXPECT_NE(cmd.find(" -c:v libx264 -preset medium -crf 23 "), std::string::npos) << cmd;
    EXPECT_NE(cmd.find(util::path_text(util::own_part_path(dir_->path() / "out/centre.mp4"))), std::string::npos);
    EXPECT_FALSE(fs::exists(util::own_part_path(dir_->path() / "out/centre.mp4")));
    expect_vertical_h264(out, 1.0);
    // The centred crop leaves the red corner of the source outside the frame.
    auto frame = grab(out, 0.5);
    EXPECT_TRUE(is_green(frame.at(540, 960))) << show(frame.at(540, 960));
    EXPECT_TRUE(is_green(frame.at(20, 20))) << show(frame.at(20, 20));
}

// A layout of the still source, the colours it must put where, and a name
// for the test and its output file.
struct LayoutCase {
    const char* name;
    ReframePlan plan;
    ColourChecks checks;
    std::uint32_t blur = 18;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Renders the still source in the row's layout at a quarter frame and checks
// its colours.
class LayoutRender : public RenderClip, public ::testing::WithParamInterface<LayoutCase> {
protected:
    render::RenderResult render_row() {
        const LayoutCase& c = GetParam();
        Config cfg;
        quarter_frame(cfg);
        cfg.layout.cam_fill_blur = c.blur;
        const fs::path out = dir_->path() / "out" / (std::string(c.name) + ".mp4");
        fs::create_directories(out.parent_path());
        auto r = render(cfg, still(), out, quarter(c.plan));
        EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().joined());
        if (!r) return {};
        expect_vertical_h264(out, 1.0, kQuarterW, kQuarterH);
        expect_colours(grab(out, 0.5, kQuarterW, kQuarterH), quarter(c.checks), c.name);
        return *r;
    }
};

class SingleCropLayout : public LayoutRender {};

TEST_P(SingleCropLayout, PlacesTheCrop) {
    const auto r = render_row();
    EXPECT_FALSE(r.fell_back);
    EXPECT_EQ(r.layout, reframe::layout_name(GetParam().plan.layout));
}

// The red webcam corner of the source is 80 x 60 at the top left.
INSTANTIATE_TEST_SUITE_P(
    RenderClip, SingleCropLayout,
    ::testing::Values(
        LayoutCase{"BandOverBlack", single_plan(Layout::FaceFill, crop(80, 60, 0, 0), 600, 660, "black"),
                   {{{540, 300}, is_dark}, {{540, 960}, is_red}, {{540, 1700}, is_dark}}},
        LayoutCase{"BandOverBlur", single_plan(Layout::GameOnly, crop(80, 60, 0, 0), 600, 660, "blur"),
                   {{{540, 300}, [](Rgb c) { return c.g > 50 && c.g > c.r; }}, {{540, 960}, is_red}}},
        LayoutCase{"FullFrame", single_plan(Layout::FaceFill, crop(90, 160, 0, 0), 1920, 0, "none"),
                   {{{100, 100}, is_red}, {{1000, 1800}, is_green}}},
        LayoutCase{"FullFrameFittedOverBlur", single_plan(Layout::GameOnly, crop(160, 90, 0, 0), 1920, 0, "none"),
                   {{{100, 700}, is_red}, {{1000, 1200}, is_green}}}),
    [](const auto& info) { return std::string(info.param.name); });

class SplitPanels : public LayoutRender {};

TEST_P(SplitPanels, PutTheWebcamOnTop) { EXPECT_EQ(render_row().layout, "cam_game_split"); }

// The thin band and the strong blur used to break boxblur's limit on the
// half-size colour planes.
INSTANTIATE_TEST_SUITE_P(
    RenderClip, SplitPanels,
    ::testing::Values(
        LayoutCase{"FillGameThinBand",
                   split_plan(crop(80, 60, 0, 0), crop(160, 180, 160, 0), 240, 1680, "fill_game"),
                   {{{540, 120}, is_red},
                    {{30, 120}, [](Rgb c) { return !is_red(c) && c.g > c.r; }},
                    {{540, 1000}, is_green}},
                   18},
        LayoutCase{"FillDarkStrongBlur",
                   split_plan(crop(80, 60, 0, 0), crop(160, 180, 160, 0), 1152, 768, "fill_dark"),
                   {{{540, 576}, is_red}, {{540, 60}, is_dark}, {{540, 1550}, is_green}},
                   60},
        LayoutCase{"Stretch", split_plan(crop(80, 60, 0, 0), crop(160, 180, 160, 0), 768, 1152, "stretch"),
                   {{{10, 10}, is_red}, {{1060, 720}, is_red}, {{540, 1500}, is_green}},
                   18}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderClip, MovingCropFollowsItsSubjectOverASeekedSpan) {
    Config cfg;
    // The bar's left edge is at 40 t source pixels; the crop's left edge
    // follows it on the source clock, so the bar fills the crop's left 40 of
    // 90 pixels at every source time.
    auto plan = single_plan(Layout::FaceFill,
                            CropSpec{90, 160, 0, 10, std::string("if(lt(t,4.000),(0+(160-0)*(t-0.000)/4.000),160)")},
                            1920, 0, "none");
    plan.moving = true;
    const fs::path out = dir_->path() / "out/moving.mp4";
    fs::create_directories(out.parent_path());
    auto r = render(cfg, moving(), out, plan, render::Span{2.0, 3.0});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_NE(r->filter.find("(t+2.000000)"), std::string::npos);
    expect_vertical_h264(out, 1.0);
    for (double at : {0.2, 0.5, 0.8}) {
        auto frame = grab(out, at);
        EXPECT_TRUE(is_red(frame.at(200, 960))) << at << ": " << show(frame.at(200, 960));
        EXPECT_TRUE(is_green(frame.at(900, 960))) << at << ": " << show(frame.at(900, 960));
    }
}

TEST_F(RenderClip, FailedRenderKeepsTheOldOutputAndSuccessReplacesIt) {
    Config cfg;
    const fs::path out = dir_->path() / "out/replace.mp4";
    testsupport::write_file(out, "old");
    testing::internal::CaptureStdout();
    auto bad = render(cfg, dir_->path() / "missing.mp4", out, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // libx264 is never retried
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().joined().find("exited with"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(out), "old");
    EXPECT_NE(testsupport::read_file(work() / "ffmpeg_cmd.txt").find("missing.mp4"), std::string::npos);

    auto good = render(cfg, still(), out, std::nullopt, render::Span{0.0, 0.5});
    ASSERT_TRUE(good) << good.error().joined();
    expect_vertical_h264(out, 0.5);
    EXPECT_FALSE(fs::exists(util::part_path(out)));
}

struct CaptionCase {
    const char* name;
    std::string word;
    std::optional<subtitle::CaptionPlacement> placement;
    int top, bottom;  // rows the caption must stay within
    const char* font;
};

void PrintTo(const CaptionCase& c, std::ostream* os) { *os << c.name; }

class CaptionsAppear : public RenderClip, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionsAppear, WhereThePlacementPutsThem) {
    const CaptionCase& c = GetParam();
    // A small script resolution keeps the frames cheap; the fonts come from
    // the project's fonts folder, named by the configuration.
    Config cfg;
    cfg.render.width = 360;
    cfg.render.height = 640;
    cfg.captions.font = "DejaVu Sans";
    cfg.captions.font_devanagari = "Lohit Devanagari";
    cfg.captions.font_size = 48;
    cfg.captions.outline = 3;
    cfg.captions.shadow = 0;
    // Quote, colon, comma, brackets and semicolon must all survive both
    // levels of the filter graph's syntax.
    const fs::path ass = work() / "it's: a, [odd]; name" / "captions.ass";
    fs::create_directories(ass.parent_path());
    transcript::Transcript t;
    t.segments.push_back(transcript::Segment{});
    t.segments[0].words.push_back(transcript::Word{0.0, 1.0, c.word, 0.9});
    auto sub = subtitle::write_ass(cfg, t, c.placement, 0.0, {}, ass);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->font, c.font);
    auto g = render::build_filter(root(), cfg, ass, std::nullopt);
    auto r = testsupport::run_program(
        "ffmpeg", {"-hide_banner", "-loglevel", "verbose", "-nostdin", "-f", "lavfi", "-i",
                   "color=c=black:s=320x180:r=10:d=1", "-vf", g.text, "-frames:v", "1", "-f", "rawvideo",
                   "-pix_fmt", "gray", "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out.size(), 360u * 640u);
    // libass took the font from the project's folder, not a substitute.
    EXPECT_NE(r.err.find(fmt::format("fontselect: ({}, 700, 0) -> {}", c.font,
                                     c.font == std::string("DejaVu Sans") ? "DejaVuSans-Bold" : "Lohit-Devanagari")),
              std::string::npos)
        << r.err;
    int bright_inside = 0, bright_outside = 0;
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 360; ++x) {
            if (static_cast<unsigned char>(r.out[static_cast<std::size_t>(y * 360 + x)]) < 150) continue;
            (y >= c.top && y <= c.bottom ? bright_inside : bright_outside)++;
        }
    }
    EXPECT_GT(bright_inside, 200) << c.name;
    EXPECT_EQ(bright_outside, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    RenderClip, CaptionsAppear,
    ::testing::Values(
        CaptionCase{"LatinAtTheBottom", "bhai", subtitle::CaptionPlacement{2, 100}, 440, 545, "DejaVu Sans"},
        CaptionCase{"LatinAtTheTop", "bhai", subtitle::CaptionPlacement{8, 60}, 55, 160, "DejaVu Sans"},
        CaptionCase{"DevanagariInTheMiddle", "क्या", subtitle::CaptionPlacement{5, 0}, 250, 390, "Lohit Devanagari"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderClip, OutputIsReplacedOnlyByAFinishedFile) {
    // Stand-ins for ffmpeg that report success: the first after writing an
    // unplayable temporary file (its last argument), the second without
    // writing it unless it hands a libx264 run to the real ffmpeg.
    const fs::path junk = write_script(dir_->path() / "bin/ffmpeg-junk",
                                       "echo run >>\"$0.runs\"\nfor last; do :; done\necho junk >\"$last\"\nexit 0\n");
    const auto runs = [&] { return testsupport::read_file(junk.string() + ".runs"); };
    const fs::path x264_only = write_script(dir_->path() / "bin/ffmpeg-x264-only",
                                            "case \" $* \" in *\" libx264 \"*) exec ffmpeg \"$@\" ;; esac\nexit 0\n");
    const fs::path out = dir_->path() / "out/kept.mp4";
    testsupport::write_file(out, "old");

    {
        ScopedEnv env("MORVENCAL_FFMPEG", junk.string());
        Config cfg;
        cfg.render.encoder = "libx264";
        testing::internal::CaptureStdout();
        auto r = render(cfg, still(), out, std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(runs(), "run\n");  // libx264 is not retried
        EXPECT_EQ(r.error().outermost(), util::path_text(util::own_part_path(out)) + " is not a playable media file")
            << r.error().joined();
        // The old file is never removed ahead of its replacement, and the
        // rejected one does not stay behind.
        EXPECT_EQ(testsupport::read_file(out), "old");
        EXPECT_FALSE(fs::exists(util::own_part_path(out)));

        // Without its command file no ffmpeg run starts.
        auto no_work = render::render_clip(root(), cfg, tier::HardwareProfile{}, still(), captions(),
                                           dir_->path() / "no/such/work", out, std::nullopt, std::nullopt);
        ASSERT_FALSE(no_work);
        EXPECT_EQ(no_work.error().chain().size(), 1u) << no_work.error().joined();
        EXPECT_EQ(runs(), "run\n");
        EXPECT_EQ(testsupport::read_file(out), "old");
    }
    {
        // A run that succeeded but could not be moved into place counts as a
        // failed attempt: the hardware encoder's render is redone with libx264.
        ScopedEnv env("MORVENCAL_FFMPEG", x264_only.string());
        Config cfg;
        cfg.render.encoder = "h264_nvenc";
        testing::internal::CaptureStdout();
        auto r = render(cfg, still(), out, std::nullopt);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r) << r.error().joined();
        EXPECT_TRUE(r->fell_back);
        EXPECT_EQ(r->encoder, "libx264");
        EXPECT_EQ(printed.rfind("    h264_nvenc failed, retrying with libx264\n    reason: ", 0), 0u) << printed;
        expect_vertical_h264(out, 1.0);
    }
}

TEST_F(RenderClip, FullDiskKeepsTheOldCutAndLeavesNoTemporaryFile) {
    testsupport::TinyDisk disk(32);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    const fs::path out = disk.path() / "cut.mp4";
    testsupport::write_file(out, "old");
    Config cfg;
    cfg.render.encoder = "libx264";
    auto r = render(cfg, moving(), out, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(testsupport::read_file(out), "old");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(disk.path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{out});
}

// ffmpeg picks the stream marked default when nothing is mapped; the still
// must show the clip's first picture, as every other stage does.
TEST_F(RenderClip, StillShowsTheFirstVideoStreamWhicheverIsMarkedDefault) {
    const fs::path clip = dir_->path() / "two_pictures.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=160x90:r=10:d=1", "-f", "lavfi", "-i",
                         "color=c=red:s=160x90:r=10:d=1", "-map", "0:v", "-map", "1:v", "-c:v", "libx264", "-preset",
                         "ultrafast", "-pix_fmt", "yuv420p", "-disposition:v:0", "0", "-disposition:v:1", "default",
                         util::path_text(clip)});
    Config cfg;
    quarter_frame(cfg);
    const fs::path out = dir_->path() / "out/first_picture.jpg";
    fs::create_directories(out.parent_path());
    auto r = render::render_still(root(), cfg, clip, 0.0, 0.3, captions(), out, ReframePlan{});
    ASSERT_TRUE(r) << r.error().joined();
    const Rgb middle = grab(out, 0.0, kQuarterW, kQuarterH).at(kQuarterW / 2, kQuarterH / 2);
    EXPECT_TRUE(is_green(middle)) << show(middle);
}

TEST_F(RenderClip, PathsReachFfmpegAsTheirOwnBytesAndNeverAsOptions) {
    // An input whose name is not UTF-8, and outputs under relative folders
    // that ffmpeg would take for an option or a protocol.
    const fs::path odd = dir_->path() / "odd-\xff.mp4";
    fs::copy_file(still(), odd, fs::copy_options::overwrite_existing);
    Config cfg;
    cfg.render.width = 90;
    cfg.render.height = 160;
    cfg.render.encoder = "libx264";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_->path());
    for (const fs::path& out : {fs::path("-cuts/a_9x16.mp4"), fs::path("cuts:1/a_9x16.mp4")}) {
        fs::create_directories(out.parent_path());
        auto r = render(cfg, odd, out, std::nullopt);
        EXPECT_TRUE(r) << out << ": " << (r ? "" : r.error().joined());
        EXPECT_TRUE(fs::is_regular_file(out)) << out;
    }
    fs::current_path(cwd);
}
