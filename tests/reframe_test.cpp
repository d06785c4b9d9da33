// The framing plan record: its "reframe.json" form, the strict reader, the
// crop text and its shift onto a seeked clock.
#include <gtest/gtest.h>


#include "reframe.h"
#include "support.h"

using reframe::CropSpec;
using reframe::Layout;
using reframe::ReframePlan;

namespace {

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
    return "{\"layout\": " + layout_value +
           ", \"reason\": \"r\", \"face_presence\": 0, \"median_face_width\": 0.5,"
           " \"cam_height\": " + cam_height +
           ", \"game_height\": 1920, \"cam_draw_w\": 0, \"cam_draw_h\": 0,"
           " \"cam_draw_x\": 0, \"cam_panel\": \"none\", \"moving\": false, \"block_height\": 1920,"
           " \"block_y\": 0, \"background\": \"none\", \"caption_align\": 2, \"caption_margin\": 420,"
           " \"caption_reason\": \"c\"" +
           extra + "}";
}

}  // namespace

TEST(ReframePlanFile, WritesAllKeysInOrderAndReadsBackEqual) {
    testsupport::TempDir dir;
    const auto path = dir / "work/clip/reframe.json";
    auto plan = split_plan();
    ASSERT_TRUE(reframe::write_plan(path, plan));
    testsupport::expect_golden("reframe_split_plan.json", testsupport::read_file(path));

    auto back = reframe::read_plan(path);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, plan);

    // The single-crop form: cam, game and scene null, read back as absent.
    ReframePlan single;
    single.layout = Layout::GameOnly;
    single.main = CropSpec{608, 1080, 656, 0, std::nullopt};
    single.block_height = 1920;
    ASSERT_TRUE(reframe::write_plan(path, single));
    back = reframe::read_plan(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, single);
}

TEST(ReframePlanFile, ReaderAcceptsAndRejectsByTheRecordsRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: accepted
    };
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
        auto r = reframe::read_plan(path);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().joined());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().outermost(), "parsing " + util::path_text(path) + " as JSON") << c.name;
        EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << c.name << ": " << r.error().joined();
    }

    testsupport::write_file(dir / "reframe.json", plan_text("\"CenterFallback\"", ", \"scene\": \"GameOnly\""));
    auto r = reframe::read_plan(dir / "reframe.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layout, Layout::CenterFallback);
    EXPECT_EQ(r->scene, Layout::GameOnly);
    EXPECT_FALSE(r->main || r->cam || r->game);
    EXPECT_FALSE(r->drawn);

    auto missing = reframe::read_plan(dir / "nothing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "reading " + util::path_text(dir / "nothing.json"));
}

TEST(ReframePlanFile, NonFiniteNumberIsWrittenNullAndThenRejected) {
    testsupport::TempDir dir;
    auto plan = split_plan();
    plan.face_presence = std::nan("");
    ASSERT_TRUE(reframe::write_plan(dir / "reframe.json", plan));
    EXPECT_NE(testsupport::read_file(dir / "reframe.json").find("\"face_presence\": null"), std::string::npos);
    EXPECT_FALSE(reframe::read_plan(dir / "reframe.json"));
}

TEST(CropText, StillAndPanningForms) {
    EXPECT_EQ(reframe::format_crop_filter(CropSpec{608, 1080, 656, 0, std::nullopt}), "crop=608:1080:656:0");
    EXPECT_EQ(reframe::format_crop_filter(CropSpec{608, 1080, 656, 0, std::string("if(lt(t,2),100,140)")}),
              "crop=608:1080:'if(lt(t,2),100,140)':0");
    EXPECT_EQ(reframe::layout_name(Layout::CamGameSplit), "cam_game_split");
    EXPECT_EQ(reframe::layout_written_name(Layout::CenterFallback), "CenterFallback");
}

TEST(CropText, TimeOffsetShiftsOnlyTheClockVariable) {
    const std::string pan =
        "if(lt(t,0.750),(100+(120-100)*(t-0.250)/0.500),if(lt(t,1.250),(120+(131-120)*(t-0.750)/0.500),131))";
    EXPECT_EQ(reframe::shift_time_expr(pan, 0.0), pan);
    EXPECT_EQ(reframe::shift_time_expr(pan, 2.5),
              "if(lt((t+2.500000),0.750),(100+(120-100)*((t+2.500000)-0.250)/0.500),"
              "if(lt((t+2.500000),1.250),(120+(131-120)*((t+2.500000)-0.750)/0.500),131))");
    // Names that merely contain a t, and numbers with exponents, are left alone.
    EXPECT_EQ(reframe::shift_time_expr("st(0,t)+sqrt(1e-3)+lte", 1.0), "st(0,(t+1.000000))+sqrt(1e-3)+lte");

    const CropSpec moving{90, 160, 0, 10, std::string("(40*t)")};
    EXPECT_EQ(reframe::format_crop_filter(moving, 2.0), "crop=90:160:'(40*(t+2.000000))':10");
    EXPECT_EQ(reframe::format_crop_filter(moving, 0.0), reframe::format_crop_filter(moving));
    const CropSpec still{90, 160, 5, 10, std::nullopt};
    EXPECT_EQ(reframe::format_crop_filter(still, 2.0), "crop=90:160:5:10");
}

TEST(CropFromBox, EvenSizeKeptInsideTheFrame) {
    EXPECT_EQ(reframe::crop_from_box(NormBox{0.85, 0.9, 0.151, 0.1}, 1920, 1080),
              (CropSpec{288, 108, 1632, 972, std::nullopt}));
    EXPECT_EQ(reframe::crop_from_box(NormBox{0.1, 0.1, 0.3003, 0.25}, 1920, 1080),
              (CropSpec{576, 270, 192, 108, std::nullopt}));
    // A box past the right edge and a NaN size stay inside, at least 2 x 2.
    EXPECT_EQ(reframe::crop_from_box(NormBox{1.5, 0.0, std::nan(""), 0.0}, 1920, 1080),
              (CropSpec{2, 2, 1918, 0, std::nullopt}));
}
