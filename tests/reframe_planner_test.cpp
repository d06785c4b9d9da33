// The framing planner and what it reasons with: face and motion statistics,
// the pan track, the checks of drawn boxes, and the face-fill, split and
// gameplay-only geometry, pinned on hand-worked examples.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "reframe.h"
#include "support.h"

using reframe::CropSpec;
using testsupport::count_of;
using reframe::Layout;
using reframe::PanSample;
using reframe::SubjectPoint;
using vision::Face;
using vision::Sample;

namespace {

// A face given by its centre, width and height.
Face face_at(double cx, double cy, double w, double h = 0.1) { return Face{cx - w / 2, cy - h / 2, w, h, 0.9}; }

// n samples half a second apart, each holding the faces `make(i)` gives.
template <class F>
std::vector<Sample> samples_of(std::size_t n, F make) {
    std::vector<Sample> out;
    for (std::size_t i = 0; i < n; ++i) {
        Sample s;
        s.t = 0.25 + 0.5 * static_cast<double>(i);
        s.faces = make(i);
        out.push_back(s);
    }
    return out;
}

std::vector<Sample> same_face(std::size_t n, const Face& f) {
    return samples_of(n, [&](std::size_t) { return std::vector<Face>{f}; });
}

vision::Vision vision_of(std::vector<Sample> samples) {
    vision::Vision v;
    v.samples = std::move(samples);
    return v;
}

config::Config hd_config() { return config::default_config(); }

probe::MediaInfo media(std::uint32_t w = 1920, std::uint32_t h = 1080) {
    probe::MediaInfo m;
    m.width = w;
    m.height = h;
    m.duration = 10.0;
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

TEST(FaceStatistics, ModalCellNeedsThreeFacesAndTiesGoToTheLaterCell) {
    // Column 12, row 7.
    auto three = same_face(3, face_at(0.51, 0.53, 0.05));
    auto m = reframe::face_histogram_mode(three);
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->x, 12.5 / 24);
    EXPECT_DOUBLE_EQ(m->y, 7.5 / 14);

    EXPECT_FALSE(reframe::face_histogram_mode(same_face(2, face_at(0.51, 0.53, 0.05))));
    EXPECT_FALSE(reframe::face_histogram_mode({}));

    // Centres past the right border count in column 23, left of it in column 0.
    m = reframe::face_histogram_mode(same_face(3, face_at(1.2, 0.5, 0.1)));
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->x, 23.5 / 24);
    m = reframe::face_histogram_mode(same_face(3, face_at(-0.3, 0.5, 0.1)));
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->x, 0.5 / 24);

    // Four faces in each of two cells: the higher-numbered cell (further right).
    auto tie = samples_of(4, [](std::size_t) {
        return std::vector<Face>{face_at(0.2, 0.5, 0.02), face_at(0.7, 0.5, 0.02)};
    });
    m = reframe::face_histogram_mode(tie);
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->x, (std::floor(0.7 * 24) + 0.5) / 24);
}

TEST(FaceStatistics, TrackingTakesTheNearestFaceWithinReach) {
    // Faces with no size sit exactly on their corner.
    const FocusPoint p{0.18, 0.5};
    auto samples = std::vector<Sample>{
        Sample{0.0, {Face{0.0, 0.5, 0, 0, 1}}},                              // exactly 0.18 away: taken
        Sample{0.5, {Face{0.9, 0.5, 0, 0, 1}}},                              // too far: nothing
        Sample{1.0, {Face{0.18, 0.5625, 0, 0, 0.1}, Face{0.18, 0.4375, 0, 0, 0.2}}},  // equal distance: the first
    };
    auto tracked = reframe::track_faces_near(samples, p);
    ASSERT_EQ(tracked.size(), 2u);
    EXPECT_EQ(tracked[0].x, 0.0);
    EXPECT_EQ(tracked[1].score, 0.1);
    auto centres = reframe::face_centres({face_at(0.3, 0.4, 0.2, 0.1)});
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_DOUBLE_EQ(centres[0].first, 0.3);
    EXPECT_DOUBLE_EQ(centres[0].second, 0.4);
}

TEST(FaceStatistics, SubjectBand) {
    struct Case {
        const char* name;
        std::vector<SubjectPoint> points;
        std::optional<NormBox> drawn;
        double x0, x1, centre;
    };
    const std::vector<Case> cases = {
        {"no points", {}, std::nullopt, 345.6, 1574.4, 0.5},
        {"one point of no width takes the defaults", {{0, 0.8, 0.5, 0.0}}, std::nullopt, 345.6, 1574.4, 0.5},
        {"drawn box sets the edges, faces the centre", {{0, 0.25, 0.5, 0.1}}, NormBox{0.1, 0.2, 0.3, 0.3}, 172.8,
         787.2, 0.25},
        {"cut at the left border", {{0, 0.1, 0.5, 0.1}}, std::nullopt, 0.0, (0.1 + 0.16) * 1920, 0.1},
        {"cut at the right border", {{0, 0.95, 0.5, 0.1}}, std::nullopt, (0.95 - 0.16) * 1920, 1920.0, 0.95},
    };
    for (const auto& c : cases) {
        auto b = reframe::subject_band(3.2, c.points, 0.1, c.drawn, 1920.0);
        EXPECT_NEAR(b.x0, c.x0, 1e-9) << c.name;
        EXPECT_NEAR(b.x1, c.x1, 1e-9) << c.name;
        EXPECT_NEAR(b.centre, c.centre, 1e-12) << c.name;
    }

    // 11 points: the 5% and 95% edges are the second smallest left edge and
    // the largest right edge.
    std::vector<SubjectPoint> pts;
    for (int i = 0; i < 11; ++i) pts.push_back({0, 0.4 + 0.01 * i, 0.5, 0.02});
    auto b = reframe::subject_band(1.0, pts, 0.0, std::nullopt, 1000.0);
    EXPECT_NEAR(b.centre, ((0.41 - 0.01) + (0.5 + 0.01)) / 2, 1e-12);
}

TEST(MotionStatistics, MovingShareOfABox) {
    vision::Vision v;
    v.motion_cols = 5;
    v.motion_rows = 2;
    // p90 is 12.5, so the threshold is exactly 1.0: the cell holding 1.0 is
    // not moving.
    v.motion_grid = {{12.5, 1.0, 3.0, 0, 0}, {0, 0, 0, 0, 0}};
    auto f = reframe::moving_fraction(v, NormBox{0.0, 0.0, 0.6, 0.5});
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, 2.0 / 3.0, 1e-12);
    // Half the box lies outside the frame and counts for nothing.
    f = reframe::moving_fraction(v, NormBox{-0.2, 0.0, 0.4, 1.0});
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, 0.5, 1e-12);

    EXPECT_FALSE(reframe::moving_fraction(v, NormBox{1.1, 0.0, 0.3, 0.3})) << "box outside the frame";
    auto rows_differ = v;
    rows_differ.motion_rows = 3;
    EXPECT_FALSE(reframe::moving_fraction(rows_differ, NormBox{0, 0, 1, 1}));
    auto still = v;
    still.motion_grid = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    EXPECT_FALSE(reframe::moving_fraction(still, NormBox{0, 0, 1, 1}));
}

TEST(MotionStatistics, CentroidLeavesOutABoxButNeverEverything) {
    vision::Vision v;
    v.motion_cols = 4;
    v.motion_rows = 2;
    v.motion_grid = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(reframe::motion_centroid(v, std::nullopt), (FocusPoint{0.5, 0.5}));
    EXPECT_EQ(reframe::motion_centroid(v, NormBox{0, 0, 0.5, 1}), (FocusPoint{0.5, 0.5}));

    v.motion_grid = {{1, 0, 0, 3}, {0, 0, 0, 0}};
    auto all = reframe::motion_centroid(v, std::nullopt);
    EXPECT_DOUBLE_EQ(all.x, (0.125 * 1 + 0.875 * 3) / 4);
    EXPECT_DOUBLE_EQ(all.y, 0.25);
    auto left = reframe::motion_centroid(v, NormBox{0.5, 0, 0.5, 1});
    EXPECT_DOUBLE_EQ(left.x, 0.125);
    // Every moving cell inside the box: the whole grid's centre.
    auto none = reframe::motion_centroid(v, NormBox{0, 0, 1, 0.5});
    EXPECT_EQ(none, all);
}

TEST(MotionStatistics, MedianIsTheUpperMiddle) {
    EXPECT_EQ(reframe::median({1, 2, 3, 4}), 3);
    EXPECT_EQ(reframe::median({4, 1, 3, 2}), 3);
    EXPECT_EQ(reframe::median({5}), 5);
    EXPECT_EQ(reframe::median({}), 0);
}

// ---------------------------------------------------------------------------
// Pan track

TEST(PanTrack, StillCropsAreCentredOnTheirPointAndKeptInside) {
    struct Case {
        const char* name;
        double W, H, cw, ch;
        std::vector<PanSample> samples;
        CropSpec want;
    };
    const std::vector<Case> cases = {
        {"no samples", 1920, 1080, 607.5, 1080, {}, {606, 1080, 657, 0, std::nullopt}},
        {"one sample in the middle", 1920, 1080, 607.5, 1080, {{0, 0.5}}, {606, 1080, 657, 0, std::nullopt}},
        {"focus on the left border", 1920, 1080, 607.5, 1080, {{0, 0.0}}, {606, 1080, 0, 0, std::nullopt}},
        {"focus on the right border", 1920, 1080, 607.5, 1080, {{0, 1.0}}, {606, 1080, 1314, 0, std::nullopt}},
        {"crop as wide as the frame", 1920, 1080, 1920, 1080, {{0, 0.1}, {5, 0.9}}, {1920, 1080, 0, 0, std::nullopt}},
        {"odd height difference rounds the half pixel", 1920, 1081, 607.9, 1080, {}, {606, 1080, 657, 1, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = reframe::pan_track(c.W, c.H, c.cw, c.ch, c.samples, true);
        EXPECT_EQ(r.crop, c.want) << c.name;
        EXPECT_FALSE(r.moving) << c.name;
    }
}

TEST(PanTrack, RisingFocusPansAlongTheSmoothedTrack) {
    std::vector<PanSample> s;
    for (int i = 0; i < 10; ++i) s.push_back({0.25 + 0.5 * i, 0.3 + 0.4 * i / 9.0});
    auto r = reframe::pan_track(1920, 1080, 607.5, 1080, s, true);
    ASSERT_TRUE(r.moving);
    ASSERT_TRUE(r.crop.x_expr);
    EXPECT_EQ(r.crop.w, 606u);
    EXPECT_EQ(r.crop.h, 1080u);
    EXPECT_EQ(r.crop.x, 616u);
    EXPECT_EQ(r.crop.y, 0u);
    const std::string& e = *r.crop.x_expr;
    EXPECT_EQ(e.rfind("if(lt(t,0.750),(426+(460-426)*(t-0.250)/0.500),", 0), 0u) << e;
    EXPECT_EQ(count_of(e, "if("), 9u);
    EXPECT_TRUE(e.ends_with(",717" + std::string(9, ')'))) << e;
    EXPECT_TRUE(reframe::is_pan_expression(e));

    // Pan off: the same track gives a still crop at the median.
    auto still = reframe::pan_track(1920, 1080, 607.5, 1080, s, false);
    EXPECT_FALSE(still.moving);
    EXPECT_EQ(still.crop, (CropSpec{606, 1080, 616, 0, std::nullopt}));

    // Tracks whose smoothed spread stays under 6% of the frame width stay
    // still, also when they spread further than 6% of the crop width.
    struct Still {
        const char* name;
        std::vector<PanSample> samples;
    };
    std::vector<Still> stills = {{"small wobble", {}}, {"step of 4% of the frame", {}}};
    for (int i = 0; i < 10; ++i) stills[0].samples.push_back({0.5 * i, 0.5 + (i % 2 ? 0.02 : -0.02)});
    // 0.04 x 1920 = 77 px raw, about 75 px smoothed: above 0.06 x 607.5 = 36 px,
    // below 0.06 x 1920 = 115 px.
    for (int i = 0; i < 40; ++i) stills[1].samples.push_back({0.5 * i, i < 20 ? 0.48 : 0.52});
    for (const auto& c : stills) {
        EXPECT_FALSE(reframe::pan_track(1920, 1080, 607.5, 1080, c.samples, true).moving) << c.name;
    }
}

TEST(PanTrack, ExpressionJoinsRoundedKeyPoints) {
    EXPECT_EQ(reframe::pan_expression({{0.25, 100.4}, {0.75, 120.0}, {1.25, 130.6}}),
              "if(lt(t,0.750),(100+(120-100)*(t-0.250)/0.500),if(lt(t,1.250),(120+(131-120)*(t-0.750)/0.500),131))");
    // Two key points at one time get the shortest duration; halves go to even.
    EXPECT_EQ(reframe::pan_expression({{2.0, 100.5}, {2.0, 101.5}}),
              "if(lt(t,2.000),(100+(102-100)*(t-2.000)/0.001),102)");
}

TEST(PanTrack, LongTracksKeepAtMostSixtyPieces) {
    struct Case {
        std::size_t n;
        std::size_t pieces;
    };
    for (const auto& c : {Case{60, 59}, Case{61, 30}, Case{120, 60}, Case{600, 60}}) {
        std::vector<PanSample> s;
        for (std::size_t i = 0; i < c.n; ++i) {
            s.push_back({0.5 * static_cast<double>(i), 0.1 + 0.8 * static_cast<double>(i) / static_cast<double>(c.n)});
        }
        auto r = reframe::pan_track(1920, 1080, 607.5, 1080, s, true);
        ASSERT_TRUE(r.crop.x_expr) << c.n;
        EXPECT_EQ(count_of(*r.crop.x_expr, "if("), c.pieces) << c.n;
        // The last piece ends on the last sample's time.
        EXPECT_NE(r.crop.x_expr->find(fmt::format("lt(t,{:.3f})", s.back().t)), std::string::npos) << c.n;
    }
}

TEST(PanTrack, OnlyThePlannersOwnExpressionsAreAccepted) {
    EXPECT_TRUE(reframe::is_pan_expression("if(lt(t,2.000),(300+(340-300)*(t-0.000)/2.000),340)"));
    EXPECT_TRUE(reframe::is_pan_expression("-0"));
    for (const char* bad : {"", "0':0,drawtext=text=x:fontfile=/etc/passwd,crop=1:1:'0", "100;", "gt(t,1)",
                            "if(lt(t,1),0,1)[x]", "st(0,1)", "t\\'", "(t)'", "1 +2"}) {
        EXPECT_FALSE(reframe::is_pan_expression(bad)) << bad;
    }
}

// ---------------------------------------------------------------------------
// Drawn boxes

TEST(DrawnBoxChecks, UsableBoxes) {
    struct Case {
        std::optional<NormBox> box;
        bool usable;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {NormBox{0.1, 0.1, 0.5, 0.5}, true},
        {std::nullopt, false},
        {NormBox{0.1, 0.1, 0.02, 0.5}, false},
        {NormBox{0.1, 0.1, 0.5, 0.02}, false},
        {NormBox{-0.001, -0.001, 0.5, 0.5}, true},
        {NormBox{-0.002, 0.1, 0.5, 0.5}, false},
        {NormBox{0.001, 0.1, 1.0, 0.5}, true},  // x + w exactly 1.001
        {NormBox{0.1, 0.1, 0.95, 0.5}, false},
        {NormBox{nan, 0.1, 0.5, 0.5}, false},
        {NormBox{0.1, 0.1, INFINITY, 0.5}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reframe::box_is_usable(cases[i].box), cases[i].usable) << "case " << i;
    }
}

TEST(DrawnBoxChecks, WebcamBoxRules) {
    // A webcam corner 0.125 wide; faces in it at (0.85, 0.8), inside modal
    // column 20 (0.833 .. 0.875).
    const NormBox box{0.8, 0.7, 0.125, 0.2};
    const Face in = face_at(0.85, 0.8, 0.0375);  // scale 0.3
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        NormBox box;
        std::optional<config::LayoutRef> ref;
        std::optional<std::string> want;
    };
    // Three faces in one modal cell, one of them inside a thin box.
    auto spread = samples_of(3, [](std::size_t i) { return std::vector<Face>{face_at(0.834 + 0.011 * i, 0.8, 0.01)}; });
    // Four in one cell, two of them left of the box's right edge.
    auto half_in = samples_of(4, [](std::size_t i) {
        return std::vector<Face>{face_at(i < 2 ? 0.84 : 0.86, 0.8, 0.03)};
    });
    config::LayoutRef ref;
    ref.face_rel = std::array<double, 2>{0.5, 0.5};
    ref.face_scale = 0.3;
    config::LayoutRef moved = ref;
    moved.face_rel = std::array<double, 2>{0.1, 0.5};
    config::LayoutRef rel_only;
    rel_only.face_rel = std::array<double, 2>{0.0, 0.0};
    const std::vector<Case> cases = {
        {"two faces only", same_face(2, in), box, std::nullopt, "no streamer face found"},
        {"one of three inside", spread, NormBox{0.84, 0.7, 0.01, 0.2}, std::nullopt,
         "face outside the cam box in 67% of frames"},
        {"half inside passes", half_in, NormBox{0.8, 0.7, 0.05, 0.2}, std::nullopt, std::nullopt},
        {"same size as drawn", same_face(4, in), box, ref, std::nullopt},
        {"smaller than drawn", same_face(4, face_at(0.85, 0.8, 0.026)), box, ref,
         "cam is smaller than when the box was drawn"},
        {"a little smaller passes", same_face(4, face_at(0.85, 0.8, 0.0267)), box, ref, std::nullopt},
        {"a little bigger passes", same_face(4, face_at(0.85, 0.8, 0.054)), box, ref, std::nullopt},
        {"bigger than drawn", same_face(4, face_at(0.85, 0.8, 0.055)), box, ref,
         "cam is bigger than when the box was drawn"},
        {"moved", same_face(4, in), box, moved, "cam has moved since the box was drawn"},
        {"face fills the box", same_face(4, face_at(0.85, 0.8, 0.1)), box, std::nullopt,
         "face fills the cam box - a different scene"},
        {"face just under the fill limit", same_face(4, face_at(0.85, 0.8, 0.0987)), box, std::nullopt,
         std::nullopt},
        {"a reference without face_scale is no reference", same_face(4, face_at(0.85, 0.8, 0.1)), box, rel_only,
         "face fills the cam box - a different scene"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reframe::check_cam_box(c.samples, c.box, c.ref), c.want) << c.name;
    }
}

TEST(DrawnBoxChecks, GameplayBoxMotionAndWebcamTests) {
    // 100 cells in one row; the first `moving` of them move.
    auto grid = [](int moving) {
        vision::Vision v;
        v.motion_cols = 100;
        v.motion_rows = 1;
        v.motion_grid.assign(1, std::vector<double>(100, 0.0));
        for (int i = 0; i < moving; ++i) v.motion_grid[0][i] = 1.0;
        return v;
    };
    const NormBox whole{0, 0, 1, 1};
    config::LayoutRef ref;
    ref.game_motion = 0.5;
    EXPECT_EQ(reframe::check_game_box(grid(28), whole, ref, false), std::nullopt);
    EXPECT_EQ(reframe::check_game_box(grid(27), whole, ref, false),
              "only 27% of the gameplay box moves, was 50%");
    ref.game_motion = 0.3;
    EXPECT_EQ(reframe::check_game_box(grid(1), whole, ref, false), std::nullopt) << "0.3 never triggers";

    // A webcam face sits in the box in every sample.
    auto v = grid(50);
    v.samples = same_face(5, face_at(0.85, 0.8, 0.05));
    EXPECT_EQ(reframe::check_game_box(v, whole, std::nullopt, false), "a webcam now sits inside the gameplay box");
    EXPECT_EQ(reframe::check_game_box(v, whole, std::nullopt, true), std::nullopt);
    config::LayoutRef face_expected;
    face_expected.game_face = true;
    EXPECT_EQ(reframe::check_game_box(v, whole, face_expected, false), std::nullopt);
}

TEST(DrawnBoxChecks, WebcamInBoxNeedsAMajorityAndPresence) {
    const NormBox box{0.5, 0.5, 0.5, 0.5};
    // Tracked faces around (0.75, 0.75): `in` of them inside the box, the
    // rest just left of it; then empty samples up to `total`.
    auto make = [](std::size_t tracked, std::size_t in, std::size_t total) {
        return samples_of(total, [=](std::size_t i) {
            if (i >= tracked) return std::vector<Face>{};
            return std::vector<Face>{face_at(i < in ? 0.52 : 0.48, 0.75, 0.01)};
        });
    };
    EXPECT_TRUE(reframe::webcam_in_box(make(10, 6, 25), box));
    EXPECT_FALSE(reframe::webcam_in_box(make(10, 6, 26), box)) << "present in under 40% of the samples";
    EXPECT_FALSE(reframe::webcam_in_box(make(10, 5, 10), box)) << "a tie is not a majority";

    // The cluster test keeps only the still face near the median centre.
    auto still_cam = samples_of(6, [](std::size_t) { return std::vector<Face>{face_at(0.75, 0.75, 0.01)}; });
    EXPECT_TRUE(reframe::webcam_cluster_in_box(still_cam, box));
    EXPECT_FALSE(reframe::webcam_cluster_in_box(still_cam, NormBox{0, 0, 0.5, 0.5}));
}

TEST(DrawnBoxChecks, ResolvingThePairAndTheGameplayOnlyBox) {
    const Face cam_face = face_at(0.85, 0.8, 0.03);
    const auto v = vision_of(same_face(6, cam_face));
    const NormBox good_cam{0.8, 0.7, 0.1, 0.2};
    const NormBox bad_cam{0.1, 0.1, 0.2, 0.2};  // the face is not in it
    const NormBox game{0.0, 0.0, 0.7, 1.0};

    // A rejected webcam box drops a perfect gameplay box with it.
    config::LayoutCfg lay = config::default_layout();
    lay.cam_box = bad_cam;
    lay.game_box = game;
    auto d = reframe::resolve_drawn_boxes(lay, v);
    EXPECT_FALSE(d.cam_box || d.game_box || d.solo_box);
    EXPECT_EQ(d.note, "drawn frame skipped: face outside the cam box in 100% of frames - layout changed, framed "
                      "automatically");
    EXPECT_EQ(d.solo_note, std::nullopt) << "nothing stands in when a webcam box was drawn";

    // Both pass: no note.
    lay.cam_box = good_cam;
    d = reframe::resolve_drawn_boxes(lay, v);
    ASSERT_TRUE(d.cam_box && d.game_box);
    EXPECT_EQ(d.note, std::nullopt);
    EXPECT_FALSE(d.solo_box);

    // The gameplay box alone, accepted, also stands in for the gameplay-only box.
    lay.cam_box.reset();
    d = reframe::resolve_drawn_boxes(lay, v);
    ASSERT_TRUE(d.game_box && d.solo_box);
    EXPECT_EQ(d.note, "gameplay from the box you drew");
    EXPECT_EQ(d.solo_note, "gameplay from the box you drew");

    // A gameplay box holding the webcam face is refused with the webcam test on.
    lay.game_box = NormBox{0.5, 0.5, 0.5, 0.5};
    d = reframe::resolve_drawn_boxes(lay, v);
    EXPECT_FALSE(d.game_box);
    EXPECT_EQ(d.note, "drawn gameplay box skipped: a webcam now sits inside the gameplay box");
    EXPECT_EQ(d.solo_note, d.note);

    // The gameplay-only box: the webcam cluster inside it refuses it, unless
    // its reference expects a face there.
    lay = config::default_layout();
    lay.solo_box = NormBox{0.5, 0.5, 0.5, 0.5};
    lay.solo_ref = config::LayoutRef{};
    lay.solo_ref->game_face = true;
    d = reframe::resolve_drawn_boxes(lay, v);
    EXPECT_TRUE(d.solo_box);
    EXPECT_EQ(d.solo_note, "gameplay from the box you drew");
    lay.solo_ref->game_face = false;
    // Three webcam faces over nine samples: too rare for the webcam test, but
    // a still cluster inside the box.
    auto sparse = vision_of(samples_of(9, [&](std::size_t i) {
        return i < 3 ? std::vector<Face>{cam_face} : std::vector<Face>{};
    }));
    d = reframe::resolve_drawn_boxes(lay, sparse);
    EXPECT_FALSE(d.solo_box);
    EXPECT_EQ(d.solo_note, "drawn gameplay box skipped: a webcam sits inside the gameplay box");
}

// ---------------------------------------------------------------------------
// Planner

TEST(FramingPlanner, NoFacesFramesTheActionOnGameplayOnly) {
    auto cfg = hd_config();
    vision::Vision v;
    auto p = reframe::plan_layout(cfg, media(), v, std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::GameOnly);
    EXPECT_EQ(p.scene, Layout::GameOnly);
    EXPECT_EQ(p.reason, "faces in only 0% of frames - framing on the action instead");
    EXPECT_EQ(p.face_presence, 0.0);
    ASSERT_TRUE(p.main);
    EXPECT_EQ(*p.main, (CropSpec{606, 1080, 657, 0, std::nullopt}));
    EXPECT_EQ(p.caption_align, 2u);
    EXPECT_EQ(p.caption_margin, 420u);
    EXPECT_EQ(p.caption_reason, "gameplay - captions in the lower third");
    EXPECT_FALSE(p.drawn || p.moving || p.cam || p.game);

    // Motion on the right pulls the still crop there.
    v.motion_cols = 4;
    v.motion_rows = 1;
    v.motion_grid = {{0, 0, 0, 5}};
    p = reframe::plan_layout(cfg, media(), v, std::nullopt, std::nullopt);
    EXPECT_EQ(p.main->x, 1314u);
}

TEST(FramingPlanner, SceneThresholdsAndTheStreamersFace) {
    auto cfg = hd_config();
    // A quarter of the samples with a face is enough; a face a tenth of the
    // frame wide is a full-screen camera.
    auto quarter = vision_of(samples_of(8, [](std::size_t i) {
        return i < 2 ? std::vector<Face>{face_at(0.5, 0.4, 0.1, 0.15)} : std::vector<Face>{};
    }));
    auto p = reframe::plan_layout(cfg, media(), quarter, std::nullopt, std::nullopt);
    EXPECT_EQ(p.scene, Layout::FaceFill);
    EXPECT_EQ(p.face_presence, 0.25);
    EXPECT_EQ(p.median_face_width, 0.1);

    // A face 0.19 from the modal cell is not the streamer's: presence drops.
    auto stray = same_face(4, face_at(12.5 / 24, 7.5 / 14, 0.05));
    stray.push_back(Sample{3.0, {face_at(12.5 / 24 + 0.19, 7.5 / 14, 0.05)}, 0, 0, 0});
    p = reframe::plan_layout(cfg, media(), vision_of(stray), std::nullopt, std::nullopt);
    EXPECT_DOUBLE_EQ(p.face_presence, 0.8);
    EXPECT_EQ(p.scene, Layout::CamGameSplit);

    // Without a modal cell the largest face stands for the streamer; of two
    // equal ones the later.
    auto two = samples_of(2, [](std::size_t) {
        return std::vector<Face>{face_at(0.2, 0.5, 0.3, 0.4), face_at(0.7, 0.5, 0.2, 0.6)};
    });
    p = reframe::plan_layout(cfg, media(), vision_of(two), std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::FaceFill);
    EXPECT_DOUBLE_EQ(p.median_face_width, 0.2);
}

TEST(FramingPlanner, FaceFillCompositions) {
    auto cfg = hd_config();
    // Band: mw 0.2, face centre at 0.4 of the height.
    cfg.style.face_fill = "band";
    auto p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, face_at(0.5, 0.4, 0.2, 0.2))), std::nullopt,
                                  std::nullopt);
    EXPECT_EQ(p.layout, Layout::FaceFill);
    EXPECT_EQ(p.block_height, 1200u);
    EXPECT_EQ(p.block_y, 211u);
    EXPECT_EQ(p.caption_margin, 196u);
    EXPECT_EQ(p.caption_align, 2u);
    EXPECT_EQ(p.background, "blur");
    EXPECT_EQ(p.main->w, 970u);
    EXPECT_EQ(p.reason,
              "face fills 20% of the frame width in 100% of frames - full-screen camera; cropping 972px wide for "
              "torso and caption room");
    EXPECT_EQ(p.caption_reason, "subject fills the frame - captions sit in the background band");

    // A very wide face: the block is held at the lower bound.
    p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, face_at(0.5, 0.4, 0.5, 0.3))), std::nullopt,
                             std::nullopt);
    EXPECT_EQ(p.block_height, 1056u);

    // Full-bleed: face top 0.2, height 0.15, centre 0.275; room below.
    cfg.style.face_fill = "auto";
    const Face f{0.45, 0.2, 0.1, 0.15, 0.9};
    p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, f)), std::nullopt, std::nullopt);
    EXPECT_EQ(p.block_height, 1920u);
    EXPECT_EQ(p.block_y, 0u);
    EXPECT_EQ(p.background, "none");
    EXPECT_EQ(p.caption_align, 2u);
    EXPECT_EQ(p.caption_margin, 320u);
    EXPECT_EQ(p.reason, "face fills 10% of frame width in 100% of frames - full-screen camera, kept full-bleed");
    EXPECT_EQ(p.caption_reason, "758px of empty space below the subject - captions placed there, no band needed");
    EXPECT_EQ(*p.main, (CropSpec{606, 1080, 657, 0, std::nullopt}));

    // A saved full-bleed style says so; caption_position "top" puts them
    // above even with little room there (the margin's lower bound).
    cfg.style.face_fill = "full_bleed";
    cfg.style.caption_position = "top";
    const Face high{0.45, 0.01, 0.1, 0.15, 0.9};
    p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, high)), std::nullopt, std::nullopt);
    EXPECT_EQ(p.caption_align, 8u);
    EXPECT_EQ(p.caption_margin, 40u);
    EXPECT_TRUE(p.caption_reason.ends_with(" above the subject - captions placed there, no band needed (your saved "
                                           "style)"))
        << p.caption_reason;

    // "middle" is the one caption override a face-fill plan takes.
    cfg.style.caption_position = "middle";
    p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, f)), std::nullopt, std::nullopt);
    EXPECT_EQ(p.caption_align, 5u);
    EXPECT_EQ(p.caption_margin, 0u);
    EXPECT_EQ(p.caption_reason, "captions at the middle (your choice)");
}

TEST(FramingPlanner, FaceFillFollowsAMovingFace) {
    auto cfg = hd_config();
    auto moving = samples_of(10, [](std::size_t i) {
        return std::vector<Face>{face_at(0.3 + 0.04 * static_cast<double>(i), 0.4, 0.15, 0.2)};
    });
    // No single cell holds three faces: the largest face is taken each time.
    auto p = reframe::plan_layout(cfg, media(), vision_of(moving), std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::FaceFill);
    EXPECT_TRUE(p.moving);
    ASSERT_TRUE(p.main && p.main->x_expr);
    EXPECT_TRUE(p.main->x_expr->starts_with("if(lt(t,0.750),"));
}

TEST(FramingPlanner, SplitFromTheTrackedWebcamFace) {
    auto cfg = hd_config();
    const FocusPoint action{0.475, 0.5};
    // The hand-worked face of width 0.06: 3 x 0.06 x 1920 / 0.72 is 480 in
    // decimals but 479.99999999999994 in doubles, so the crop is 478 high.
    auto p = reframe::plan_layout(cfg, media(), vision_of(same_face(8, face_at(0.85, 0.8, 0.06))), action,
                                  std::nullopt);
    EXPECT_EQ(p.cam, (CropSpec{344, 478, 1460, 602, std::nullopt}));
    EXPECT_EQ(p.game, (CropSpec{1012, 1080, 406, 0, std::nullopt}));

    // A face 0.0625 wide: the crop 360 x 500, the face at 40% of its height.
    const auto v = vision_of(same_face(8, face_at(0.85, 0.8, 0.0625)));
    p = reframe::plan_layout(cfg, media(), v, action, std::nullopt);
    EXPECT_EQ(p.layout, Layout::CamGameSplit);
    EXPECT_EQ(p.reason, "small face (6% of frame width) present in 100% of frames - webcam overlay");
    EXPECT_EQ(p.cam, (CropSpec{360, 500, 1452, 580, std::nullopt}));
    // The subject's band is 1440 .. 1824: the gameplay crop stays left of it.
    EXPECT_EQ(p.game, (CropSpec{1012, 1080, 406, 0, std::nullopt}));
    EXPECT_EQ(p.cam_height, 768u);
    EXPECT_EQ(p.game_height, 1152u);
    EXPECT_EQ(p.cam_draw_w, 552u);
    EXPECT_EQ(p.cam_draw_h, 768u);
    EXPECT_EQ(p.cam_draw_x, 264u);
    EXPECT_EQ(p.cam_panel, "fill_game");
    EXPECT_EQ(p.caption_reason, "split layout - captions in the lower third");
    EXPECT_FALSE(p.main || p.drawn || p.moving);

    // "center" ignores the action point: x wants 454, the band allows 428.
    cfg.layout.game_focus = "center";
    p = reframe::plan_layout(cfg, media(), v, action, std::nullopt);
    EXPECT_EQ(p.game->x, 428u);

    // caption_position "top" starts the captions below the webcam band.
    cfg.style.caption_position = "top";
    p = reframe::plan_layout(cfg, media(), v, action, std::nullopt);
    EXPECT_EQ(p.caption_align, 8u);
    EXPECT_EQ(p.caption_margin, 76u + 768u);
}

TEST(FramingPlanner, SplitWebcamFromTheModelOrADrawnBox) {
    auto cfg = hd_config();
    const auto small = vision_of(same_face(8, face_at(0.85, 0.8, 0.06)));
    auto p = reframe::plan_layout(cfg, media(), small, std::nullopt, NormBox{0.75, 0.7, 0.2, 0.25});
    EXPECT_EQ(p.cam, (CropSpec{422, 586, 1421, 493, std::nullopt}));

    // Stretch with a drawn box 480 x 540 pixels: trimmed to the band's aspect.
    cfg.layout.cam_panel = "stretch";
    cfg.layout.cam_box = NormBox{0.7, 0.4, 0.25, 0.5};
    const auto in_box = vision_of(same_face(8, face_at(0.82, 0.65, 0.06)));
    p = reframe::plan_layout(cfg, media(), in_box, std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::CamGameSplit);
    EXPECT_EQ(p.cam, (CropSpec{480, 340, 1344, 531, std::nullopt}));
    EXPECT_EQ(p.cam_draw_w, 1080u);
    EXPECT_EQ(p.cam_draw_x, 0u);
    EXPECT_EQ(p.cam_panel, "stretch");
    EXPECT_EQ(p.reason, "camera and gameplay from the frame you drew");
    EXPECT_TRUE(p.drawn);

    // The style's panel beats the layout's.
    cfg.style.cam_game_split = "fill_dark";
    p = reframe::plan_layout(cfg, media(), in_box, std::nullopt, std::nullopt);
    EXPECT_EQ(p.cam_panel, "fill_dark");

    // Panel "game_only": gameplay only, with the rejection note only when the
    // drawn box was refused.
    cfg.style.cam_game_split = "game_only";
    p = reframe::plan_layout(cfg, media(), in_box, std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::GameOnly);
    EXPECT_EQ(p.scene, Layout::CamGameSplit);
    EXPECT_EQ(p.reason, "facecam clip - gameplay only (your choice)");
    EXPECT_TRUE(p.drawn);
    // The crop stays clear of the webcam's columns.
    EXPECT_LE((p.main->x + p.main->w) / 1920.0, 0.69);

    cfg.layout.cam_box = NormBox{0.1, 0.1, 0.2, 0.2};
    p = reframe::plan_layout(cfg, media(), small, std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::GameOnly);
    EXPECT_EQ(p.reason,
              "facecam clip - gameplay only (your choice) (drawn frame skipped: face outside the cam box in 100% of "
              "frames - layout changed, framed automatically)");
    EXPECT_FALSE(p.drawn);
}

TEST(FramingPlanner, GameplayOnlyByChoiceOrFromADrawnBox) {
    auto cfg = hd_config();
    // A drawn gameplay box without a webcam box, on a clip without faces.
    cfg.layout.game_box = NormBox{0.1, 0.1, 0.3003, 0.25};
    auto p = reframe::plan_layout(cfg, media(), vision::Vision{}, std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::GameOnly);
    EXPECT_EQ(p.main, (CropSpec{576, 270, 192, 108, std::nullopt}));
    EXPECT_TRUE(p.drawn);
    EXPECT_EQ(p.reason,
              "faces in only 0% of frames - framing on the action instead (gameplay from the box you drew)");

    // "always" overrides a passed webcam box; the scene still says split.
    cfg = hd_config();
    cfg.style.game_only = "always";
    cfg.layout.cam_box = NormBox{0.8, 0.7, 0.1, 0.2};
    p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, face_at(0.85, 0.8, 0.03))), std::nullopt,
                             std::nullopt);
    EXPECT_EQ(p.layout, Layout::GameOnly);
    EXPECT_EQ(p.scene, Layout::CamGameSplit);
    EXPECT_EQ(p.reason, "gameplay only (your choice)");
    EXPECT_FALSE(p.drawn);
}

TEST(FramingPlanner, CaptionPositionOverrideOnGameplay) {
    struct Case {
        const char* pos;
        std::uint32_t align, margin;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"top", 8, 76, "captions at the top (your choice)"},
        {"middle", 5, 0, "captions at the middle (your choice)"},
        {"bottom", 2, 420, "captions at the bottom (your choice)"},
        {"left", 2, 420, "gameplay - captions in the lower third"},
        {"Top", 2, 420, "gameplay - captions in the lower third"},
    };
    for (const auto& c : cases) {
        auto cfg = hd_config();
        cfg.style.caption_position = c.pos;
        auto p = reframe::plan_layout(cfg, media(), vision::Vision{}, std::nullopt, std::nullopt);
        EXPECT_EQ(p.caption_align, c.align) << c.pos;
        EXPECT_EQ(p.caption_margin, c.margin) << c.pos;
        EXPECT_EQ(p.caption_reason, c.reason) << c.pos;
    }
}

TEST(FramingPlanner, OddSettingsAndDataNeverReachAnInvertedClampOrABadCast) {
    // Settings a loaded configuration refuses can still arrive from a copy
    // made in code; the plan must stay drawable, whatever it looks like.
    const double nan = std::nan("");
    auto cfg = hd_config();
    cfg.style.face_fill = "band";
    cfg.layout.min_block_fraction = 0.9;
    cfg.layout.max_block_fraction = 0.5;
    cfg.render.height = 100;
    cfg.render.width = 56;
    auto p = reframe::plan_layout(cfg, media(), vision_of(same_face(6, face_at(0.5, 0.4, 0.2, 0.2))), std::nullopt,
                                  std::nullopt);
    EXPECT_EQ(p.layout, Layout::FaceFill);
    EXPECT_EQ(p.caption_margin, 40u);
    EXPECT_LE(p.block_height + p.block_y, 100u + 100u);

    // A split fraction of 1 or 0 still leaves both panels at least 2 pixels.
    for (double f : {0.0, 1.0}) {
        auto c = hd_config();
        c.layout.split_cam_fraction = f;
        auto s = reframe::plan_layout(c, media(), vision_of(same_face(8, face_at(0.85, 0.8, 0.06))), std::nullopt,
                                      std::nullopt);
        EXPECT_GE(s.cam_height, 2u) << f;
        EXPECT_GE(s.game_height, 2u) << f;
        EXPECT_EQ(s.cam_height + s.game_height, 1920u) << f;
        EXPECT_GE(s.cam->w, 2u) << f;
    }

    // A panel aspect of 0 would make a webcam crop 0 pixels wide; a model box
    // that is not a number is no box.
    auto zero = hd_config();
    zero.layout.cam_portrait_aspect = 0.0;
    p = reframe::plan_layout(zero, media(), vision_of(same_face(8, face_at(0.85, 0.8, 0.06))), std::nullopt,
                             NormBox{nan, 0.5, 0.1, 0.1});
    ASSERT_TRUE(p.cam);
    EXPECT_GE(p.cam->w, 2u);
    EXPECT_GE(p.cam->h, 2u);
    EXPECT_LE(p.cam->x + p.cam->w, 1920u);

    // Faces that are not numbers are ignored; huge ones do not overflow.
    auto odd = same_face(4, face_at(0.85, 0.8, 0.06));
    odd[0].faces.push_back(Face{nan, 0.5, 0.1, 0.1, 1});
    odd[1].faces.push_back(Face{1e300, 1e300, 1e300, 1e300, 1});
    auto v = vision_of(odd);
    v.motion_cols = 2;
    v.motion_rows = 1;
    v.motion_grid = {{nan, INFINITY}};
    p = reframe::plan_layout(hd_config(), media(), v, std::nullopt, std::nullopt);
    EXPECT_EQ(p.layout, Layout::CamGameSplit);
    ASSERT_TRUE(p.cam && p.game);
    EXPECT_LE(p.game->x + p.game->w, 1920u);
}
