// The framing plan record: its "reframe.json" form, the strict reader, the
// crop text and its shift onto a seeked clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "reframe.h"
#include "support.h"

using reframe::CropSpec;
using reframe::Layout;
using reframe::ReframePlan;

namespace {

// Every field is set, including a reason with embedded quotes and a game crop with a pan
// expression, so a round trip exercises string escaping and the x_expr path. The cam crop ends
// exactly at the 1920x1080 corner (384+1536=1920, 216+864=1080), and the panel heights 768+1152
// fill the 1920-tall output.
ReframePlan split_plan() {
    ReframePlan p;
    p.layout = Layout::CamGameSplit;
    p.reason = "webcam \"top\" and gameplay below";
    p.face_presence = 0.875;
    p.median_face_width = 0.1;
    p.cam = CropSpec{384, 216, 1536, 864, std::nullopt};
    p.game = CropSpec{1280, 1080, 320, 0, std::string("if(lt(t,2.000),(300+(340-300)*(t-0.000)/2.000),340)")};
    p.cam_height = 768;
    p.game_height = 1152;
    p.cam_draw_w = 1080;
    p.cam_draw_h = 608;
    p.cam_draw_x = 0;
    p.cam_panel = "fill_game";
    p.moving = false;
    p.block_height = 1920;
    p.block_y = 0;
    p.background = "blur";
    p.caption_align = 5;
    p.caption_margin = 0;
    p.caption_reason = "between the panels";
    p.scene = Layout::FaceFill;
    p.drawn = true;
    return p;
}

// A minimal valid file body with the required keys; `extra` is spliced in.
std::string plan_text(const std::string& layout_value, const std::string& extra = "",
                      const std::string& cam_height = "0") {
    // Only the optional keys main, cam, game, scene and drawn are left out. cam_height is passed
    // as raw text so cases can feed it a float, a negative or an out-of-range number, and `extra`
    // must begin with a comma because it is appended after the last key.
    return "{\"layout\": " + layout_value +
           ", \"reason\": \"r\", \"face_presence\": 0, \"median_face_width\": 0.5,"
           " \"cam_height\": " + cam_height +
           ", \"game_height\": 1920, \"cam_draw_w\": 0, \"cam_draw_h\": 0,"
           " \"cam_draw_x\": 0, \"cam_panel\": \"none\", \"moving\": false, \"block_height\": 1920,"
           " \"block_y\": 0, \"background\": \"none\", \"caption_align\": 2, \"caption_margin\": 420,"
           " \"caption_reason\": \"c\"" +
           extra + "}";
}

// Only the width, height and a fixed 4-second duration are set, since these are the clip fields
// the tests give to read_plan and plan_layout.
probe::MediaInfo clip_of(std::uint32_t width, std::uint32_t height) {
    probe::MediaInfo m;
    m.width = width;
    m.height = height;
    m.duration = 4.0;
    return m;
}

// The plans of these tests are made for a 1920x1080 clip and the default
// 1080x1920 output.
Result<ReframePlan> read_hd(const fs::path& path) {
    // A default Config gives the 1080x1920 output the plans below are sized against.
    return reframe::read_plan(path, clip_of(1920, 1080), config::Config{});
}

}  // namespace

// The file is checked byte for byte against a golden copy, so key order and number formatting are
// part of the tested form, not just what reads back.
TEST(ReframePlanFile, WritesAllKeysInOrderAndReadsBackEqual) {
    testsupport::TempDir dir;
    const auto path = dir / "work/clip/reframe.json";
    auto plan = split_plan();
    ASSERT_TRUE(reframe::write_plan(path, plan));
    testsupport::expect_golden("reframe_split_plan.json", testsupport::read_file(path));

    auto back = read_hd(path);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, plan);

    // The single-crop form: cam, game and scene null, read back as absent.
    ReframePlan single;
    single.layout = Layout::GameOnly;
    // 656+608=1264 stays inside the 1920-wide frame, and the full 1080 height is used.
    single.main = CropSpec{608, 1080, 656, 0, std::nullopt};
    single.block_height = 1920;
    ASSERT_TRUE(reframe::write_plan(path, single));
    back = read_hd(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, single);
}

// Each rejected case is matched by a substring of the joined error chain, while its outermost
// context must always name the file being parsed as JSON.
TEST(ReframePlanFile, ReaderAcceptsAndRejectsByTheRecordsRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: accepted
    };
    // 4294967296 is 2^32, one past the largest u32. The repeated-key case fails because `reason`
    // appears twice. The pan-expression cases show the reader accepts only the planner's own
    // grammar: a single quote or a function like st() is refused even when the JSON itself is
    // valid.
    const std::vector<Case> cases = {
        {"optional keys missing", plan_text("\"FaceFill\""), nullptr},
        {"crops and scene null", plan_text("\"GameOnly\"", ", \"main\": null, \"cam\": null, \"scene\": null"),
         nullptr},
        {"unknown keys skipped", plan_text("\"FaceFill\"", ", \"extra\": {\"a\": [1, {\"b\": null}]}"), nullptr},
        {"short layout name", plan_text("\"face_fill\""), "unknown variant `face_fill`, expected one of"},
        {"lower-case written name", plan_text("\"facefill\""), "unknown variant"},
        {"u32 written as float", plan_text("\"FaceFill\"", "", "1080.0"), "invalid type"},
        {"negative u32", plan_text("\"FaceFill\"", "", "-1"), "invalid value"},
        {"u32 out of range", plan_text("\"FaceFill\"", "", "4294967296"), "invalid value"},
        {"repeated key", plan_text("\"FaceFill\"", ", \"reason\": \"again\""), "reason"},
        {"missing required", "{\"layout\": \"FaceFill\"}", "missing field `reason`"},
        {"drawn must be a bool", plan_text("\"FaceFill\"", ", \"drawn\": null"), "invalid type"},
        {"crop missing w", plan_text("\"FaceFill\"", ", \"main\": {\"h\": 1, \"x\": 0, \"y\": 0}"),
         "missing field `w`"},
        {"trailing text", plan_text("\"FaceFill\"") + " x", "parsing"},
        {"planner's own pan expression",
         plan_text("\"FaceFill\"", ", \"main\": {\"w\": 606, \"h\": 1080, \"x\": 0, \"y\": 0, \"x_expr\": "
                                    "\"if(lt(t,0.750),(100+(120-100)*(t-0.250)/0.500),120)\"}"),
         nullptr},
        // A planted quote would end the crop's quoted expression and append
        // filters of its own to the render's graph.
        {"expression that leaves its quotes",
         plan_text("\"FaceFill\"", ", \"main\": {\"w\": 2, \"h\": 2, \"x\": 0, \"y\": 0, \"x_expr\": "
                                    "\"0':0,drawtext=text=x,crop=2:2:'0\"}"),
         "x_expr"},
        // Quotes alone are enough to close the crop's quoted expression.
        {"expression whose only foreign character is a quote",
         plan_text("\"FaceFill\"", ", \"main\": {\"w\": 2, \"h\": 2, \"x\": 0, \"y\": 0, \"x_expr\": "
                                    "\"if(lt(t,1.000),'0',1)\"}"),
         "x_expr"},
        {"expression with other names",
         plan_text("\"CamGameSplit\"", ", \"cam\": {\"w\": 2, \"h\": 2, \"x\": 0, \"y\": 0, \"x_expr\": "
                                        "\"st(0,1)\"}"),
         "expected a pan expression"},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "reframe.json";
        testsupport::write_file(path, c.text);
        auto r = read_hd(path);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().joined());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // The outermost context is fixed for every content error; only the inner messages differ
        // from case to case.
        EXPECT_EQ(r.error().outermost(), "parsing " + util::path_text(path) + " as JSON") << c.name;
        EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << c.name << ": " << r.error().joined();
    }

    // The scene may name a different layout from the plan's own, and a file with no crops and no
    // `drawn` key reads back with all crops absent and drawn false.
    testsupport::write_file(dir / "reframe.json", plan_text("\"CenterFallback\"", ", \"scene\": \"GameOnly\""));
    auto r = read_hd(dir / "reframe.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layout, Layout::CenterFallback);
    EXPECT_EQ(r->scene, Layout::GameOnly);
    EXPECT_FALSE(r->main || r->cam || r->game);
    EXPECT_FALSE(r->drawn);

    // A missing file fails while reading rather than parsing, so the outermost context tells I/O
    // errors apart from bad content.
    auto missing = read_hd(dir / "nothing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "reading " + util::path_text(dir / "nothing.json"));
}

// JSON has no NaN, so the writer emits null, and the reader refuses null where it requires a
// number; the write succeeds but the plan cannot come back.
TEST(ReframePlanFile, NonFiniteNumberIsWrittenNullAndThenRejected) {
    testsupport::TempDir dir;
    auto plan = split_plan();
    plan.face_presence = std::nan("");
    ASSERT_TRUE(reframe::write_plan(dir / "reframe.json", plan));
    EXPECT_NE(testsupport::read_file(dir / "reframe.json").find("\"face_presence\": null"), std::string::npos);
    EXPECT_FALSE(read_hd(dir / "reframe.json"));
}

// A stored plan is used only when the planner could have made it for this
// clip and output: anything else gave a cut of the wrong size, or a render
// that failed on every run.
TEST(ReframePlanFile, StoredPlanMustFitTheClipAndTheOutput) {
    // For the 640x360 clip, the split cam crop spans x 500..630 and y 180..360, and the band's
    // main crop spans x 120..520. The band block covers rows 211..1411 of the 1920-tall output.
    const probe::MediaInfo media = clip_of(640, 360);
    const config::Config output;
    ReframePlan split;
    split.layout = Layout::CamGameSplit;
    split.cam = CropSpec{130, 180, 500, 180, std::nullopt};
    split.game = CropSpec{338, 360, 0, 0, std::nullopt};
    split.cam_height = 768;
    split.game_height = 1152;
    split.block_height = 1920;
    ReframePlan band;
    band.layout = Layout::FaceFill;
    band.main = CropSpec{400, 360, 120, 0, std::nullopt};
    band.block_height = 1200;
    band.block_y = 211;

    // `deep` is balanced but 20,000 levels deep, and `wide` is flat but grows to at least 300,000
    // characters. Both are well formed yet rejected, so the reader bounds depth as well as size;
    // nested(64) passing and nested(65) failing place the depth limit exactly.
    std::string deep = "t";
    for (int i = 0; i < 20000; ++i) deep = "(" + deep;
    deep += std::string(20000, ')');
    auto nested = [](int levels) { return std::string(levels, '(') + "t" + std::string(levels, ')'); };
    std::string wide = "t";
    while (wide.size() < 300000) wide += "+t";

    struct Case {
        const char* what;
        ReframePlan plan;
        const char* error;  // nullptr: read back
    };
    std::vector<Case> cases = {{"split", split, nullptr}, {"band", band, nullptr}};
    // Each case starts from a copy of a valid base plan and changes one thing, so the expected
    // error can be tied to that single change.
    auto add = [&](const char* what, ReframePlan p, auto change, const char* error) {
        change(p);
        cases.push_back({what, std::move(p), error});
    };
    // The comma operator lets one lambda set both fields. 0+72 is far short of the 1920 output,
    // but the error names the panel sizes.
    add("panels of height 0", split, [](ReframePlan& p) { p.cam_height = 0, p.game_height = 72; }, "panels of 0 and 72");
    add("panels short of the output", split, [](ReframePlan& p) { p.game_height = 1000; }, "do not fill");
    // 400+338=738 passes the 640-pixel width.
    add("crop past the right edge", split, [](ReframePlan& p) { p.game->x = 400; }, "does not lie inside the 640x360");
    // 200+180=380 passes the 360-pixel height.
    add("crop below the frame", split, [](ReframePlan& p) { p.cam->y = 200; }, "webcam crop");
    add("crop of 0 x 0", band, [](ReframePlan& p) { p.main->w = 0, p.main->h = 0; }, "smaller than 2x2");
    add("crop of 4e9 pixels", band, [](ReframePlan& p) { p.main->w = 4000000000u, p.main->h = 4000000000u; },
        "does not lie inside");
    // 800+1200=2000 passes the 1920-tall output.
    add("block past the bottom", band, [](ReframePlan& p) { p.block_y = 800; }, "block 1200 pixels tall at 800");
    add("block of height 0", band, [](ReframePlan& p) { p.block_height = 0; }, "block 0 pixels tall");
    add("expression nested 20,000 deep", band, [&](ReframePlan& p) { p.main->x_expr = deep; },
        "expected a pan expression");
    add("expression of 300 KB", band, [&](ReframePlan& p) { p.main->x_expr = wide; }, "expected a pan expression");
    add("unbalanced expression", band, [](ReframePlan& p) { p.main->x_expr = "(t"; }, "expected a pan expression");
    add("expression nested 64 deep", band, [&](ReframePlan& p) { p.main->x_expr = nested(64); }, nullptr);
    add("expression nested 65 deep", band, [&](ReframePlan& p) { p.main->x_expr = nested(65); },
        "expected a pan expression");
    add("captions aligned 1", band, [](ReframePlan& p) { p.caption_align = 1; }, nullptr);
    add("captions aligned 9", band, [](ReframePlan& p) { p.caption_align = 9; }, nullptr);
    add("captions aligned 0", band, [](ReframePlan& p) { p.caption_align = 0; }, "caption alignment 0 is not one of 1 to 9");
    add("captions aligned 10", split, [](ReframePlan& p) { p.caption_align = 10; }, "caption alignment 10");
    add("captions aligned 99", split, [](ReframePlan& p) { p.caption_align = 99; }, "caption alignment 99");
    // libass sets a caption line as tall as the font size (84) on the margin.
    add("caption margin that leaves a line's room", split, [](ReframePlan& p) { p.caption_margin = 1836; }, nullptr);
    add("caption margin a pixel past a line's room", split, [](ReframePlan& p) { p.caption_margin = 1837; },
        "a caption margin of 1837 pixels leaves no room for a caption line 84 pixels tall in an output 1920 pixels "
        "tall");
    add("caption margin a pixel inside the output", band, [](ReframePlan& p) { p.caption_margin = 1919; },
        "a caption margin of 1919 pixels leaves no room");
    add("caption margin of the output's height", split, [](ReframePlan& p) { p.caption_margin = 1920; },
        "a caption margin of 1920 pixels does not lie inside an output 1920 pixels tall");
    add("caption margin of 4e9 pixels", band, [](ReframePlan& p) { p.caption_margin = 4000000000u; },
        "a caption margin of 4000000000 pixels");

    testsupport::TempDir dir;
    const fs::path path = dir / "reframe.json";
    for (const auto& c : cases) {
        // Every plan, valid or not, must write successfully, so all of the checks tested here
        // happen only when reading.
        ASSERT_TRUE(reframe::write_plan(path, c.plan));
        auto r = reframe::read_plan(path, media, output);
        if (!c.error) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().joined());
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().outermost(), "parsing " + util::path_text(path) + " as JSON") << c.what;
        EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << c.what << ": " << r.error().joined();
    }

    // What the planner makes for this clip reads back: every layout, and the
    // longest pan expression (60 pieces over a long clip).
    config::Config cfg;
    // `none` has no samples. The other two each get 600 samples 0.5 s apart: webcam's box stays
    // the same in every sample, while camera's first box value moves steadily across the run.
    vision::Vision none, webcam, camera;
    for (int i = 0; i < 600; ++i) {
        const double t = 0.5 * i;
        webcam.samples.push_back({t, {{0.8, 0.7, 0.06, 0.1, 0.9}}, 0.0, 0.5, 0.5});
        camera.samples.push_back({t, {{0.1 + 0.6 * i / 600, 0.3, 0.2, 0.3, 0.9}}, 0.0, 0.5, 0.5});
    }
    const probe::MediaInfo long_clip = clip_of(640, 360);
    // Three vision inputs times two face_fill styles give six plans, each written and then read
    // back against the same clip and output.
    for (const auto* v : {&none, &webcam, &camera}) {
        for (const char* style : {"band", "full_bleed"}) {
            cfg.style.face_fill = style;
            const ReframePlan made = reframe::plan_layout(cfg, long_clip, *v, std::nullopt, std::nullopt);
            ASSERT_TRUE(reframe::write_plan(path, made));
            auto r = reframe::read_plan(path, long_clip, output);
            EXPECT_TRUE(r) << reframe::layout_name(made.layout) << " " << style << ": " << r.error().joined();
        }
    }
    // The 600 samples run 60 s apart, from 0 to 35,940 s. The test expects pan_track to reduce
    // them to an expression with 60 'i' characters, one per `if`, which must still pass
    // is_pan_expression.
    std::vector<reframe::PanSample> ten_hours;
    for (int i = 0; i < 600; ++i) ten_hours.push_back({60.0 * i, i / 600.0});
    const auto longest = reframe::pan_track(7680, 4320, 2430, 4320, ten_hours, true);
    ASSERT_TRUE(longest.crop.x_expr);
    EXPECT_EQ(std::count(longest.crop.x_expr->begin(), longest.crop.x_expr->end(), 'i'), 60);
    EXPECT_TRUE(reframe::is_pan_expression(*longest.crop.x_expr));
}

TEST(CropText, StillAndPanningForms) {
    // A still crop writes x as a plain number. A panning crop wraps its expression in single
    // quotes, which is why the reader refuses quotes inside x_expr.
    EXPECT_EQ(reframe::format_crop_filter(CropSpec{608, 1080, 656, 0, std::nullopt}), "crop=608:1080:656:0");
    EXPECT_EQ(reframe::format_crop_filter(CropSpec{608, 1080, 656, 0, std::string("if(lt(t,2),100,140)")}),
              "crop=608:1080:'if(lt(t,2),100,140)':0");
    // layout_name gives the lower-case form, while layout_written_name gives the form stored in
    // reframe.json, which the reader alone accepts.
    EXPECT_EQ(reframe::layout_name(Layout::CamGameSplit), "cam_game_split");
    EXPECT_EQ(reframe::layout_written_name(Layout::CenterFallback), "CenterFallback");
}

TEST(CropText, TimeOffsetShiftsOnlyTheClockVariable) {
    const std::string pan =
        "if(lt(t,0.750),(100+(120-100)*(t-0.250)/0.500),if(lt(t,1.250),(120+(131-120)*(t-0.750)/0.500),131))";
    // An offset of 0 returns the text unchanged. Any other offset replaces each standalone t with
    // (t+offset), printed with six decimals, so 2.5 becomes (t+2.500000).
    EXPECT_EQ(reframe::shift_time_expr(pan, 0.0), pan);
    EXPECT_EQ(reframe::shift_time_expr(pan, 2.5),
              "if(lt((t+2.500000),0.750),(100+(120-100)*((t+2.500000)-0.250)/0.500),"
              "if(lt((t+2.500000),1.250),(120+(131-120)*((t+2.500000)-0.750)/0.500),131))");
    // Names that merely contain a t, and numbers with exponents, are left alone.
    EXPECT_EQ(reframe::shift_time_expr("st(0,t)+sqrt(1e-3)+lte", 1.0), "st(0,(t+1.000000))+sqrt(1e-3)+lte");

    const CropSpec moving{90, 160, 0, 10, std::string("(40*t)")};
    // Only the x expression is shifted. A still crop with an offset prints exactly as it would
    // with no offset.
    EXPECT_EQ(reframe::format_crop_filter(moving, 2.0), "crop=90:160:'(40*(t+2.000000))':10");
    EXPECT_EQ(reframe::format_crop_filter(moving, 0.0), reframe::format_crop_filter(moving));
    const CropSpec still{90, 160, 5, 10, std::nullopt};
    EXPECT_EQ(reframe::format_crop_filter(still, 2.0), "crop=90:160:5:10");
}

TEST(CropFromBox, EvenSizeKeptInsideTheFrame) {
    // 0.85*1920=1632 and 0.9*1080=972. The width 0.151*1920=289.92 becomes the even 288, and the
    // crop ends exactly at the frame edge (1632+288=1920, 972+108=1080).
    EXPECT_EQ(reframe::crop_from_box(NormBox{0.85, 0.9, 0.151, 0.1}, 1920, 1080),
              (CropSpec{288, 108, 1632, 972, std::nullopt}));
    // 0.3003*1920=576.576 gives 576, 0.25*1080=270, and 0.1 of each side puts the corner at
    // 192,108.
    EXPECT_EQ(reframe::crop_from_box(NormBox{0.1, 0.1, 0.3003, 0.25}, 1920, 1080),
              (CropSpec{576, 270, 192, 108, std::nullopt}));
    // A box past the right edge and a NaN size stay inside, at least 2 x 2.
    EXPECT_EQ(reframe::crop_from_box(NormBox{1.5, 0.0, std::nan(""), 0.0}, 1920, 1080),
              (CropSpec{2, 2, 1918, 0, std::nullopt}));
}
