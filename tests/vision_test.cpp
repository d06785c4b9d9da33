// The face/motion record as the sidecar writes it: what the strict reader
// accepts, what it rejects, and the analysis entry point.
#include <gtest/gtest.h>

#include "config.h"
#include "support.h"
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

Result<vision::Vision> parse(const std::string& text) {
    return util::parse_json_record(text, vision::deserialize_vision);
}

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
    const std::string grid = R"("motion_grid": [[1]], "motion_cols": 1, "motion_rows": 1)";
    const std::string sample = R"({"t": 1, "faces": [], "motion_cx": 0, "motion_cy": 0})";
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

TEST(VisionAnalysis, NotAvailableYetFailsWithOneLine) {
    testsupport::TempDir dir;
    config::Config cfg;
    auto v = vision::analyze_clip(dir.path(), cfg, dir / "clip.mp4", dir / "work", dir / "work" / "vision.json");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().joined(), "face/motion analysis is not available yet");
    EXPECT_FALSE(fs::exists(dir / "work" / "vision.json"));
}

}  // namespace
