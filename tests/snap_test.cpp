// Snapping a hand-drawn webcam box onto the overlay's edges: the edge search
// over grey frames, the frame grab through ffmpeg, and the per-process cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "snap.h"
#include "support.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A grey picture with a flat background; rectangles are painted over it.
struct Canvas {
    std::uint64_t w, h;
    std::string px;
    Canvas(std::uint64_t w, std::uint64_t h, unsigned char bg = 50) : w(w), h(h), px(w * h, static_cast<char>(bg)) {}
    // Columns x0..x1-1, rows y0..y1-1.
    Canvas& fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, unsigned char v) {
        for (auto y = y0; y < y1; ++y)
            for (auto x = x0; x < x1; ++x) px[y * w + x] = static_cast<char>(v);
        return *this;
    }
};

NormBox px_box(double x0, double y0, double x1, double y1, double w, double h) {
    return NormBox{x0 / w, y0 / h, (x1 - x0) / w, (y1 - y0) / h};
}

bool same_bits(const NormBox& a, const NormBox& b) {
    return std::memcmp(&a, &b, sizeof(NormBox)) == 0;
}

void expect_box(const NormBox& got, const NormBox& want, const std::string& what) {
    EXPECT_NEAR(got.x, want.x, 1e-12) << what;
    EXPECT_NEAR(got.y, want.y, 1e-12) << what;
    EXPECT_NEAR(got.w, want.w, 1e-12) << what;
    EXPECT_NEAR(got.h, want.h, 1e-12) << what;
}

TEST(SnapEdges, SidesMoveToTheInnermostStrongLineWithinReach) {
    // 200x120 frames give a reach of 4 lines (0.025 x 120 = 3 is raised to 4).
    // The drawn box is (40,30)-(160,100) in every case.
    const NormBox drawn = px_box(40, 30, 160, 100, 200, 120);
    // A white frame (38,28)-(163,102) around a dark picture (41,31)-(160,99):
    // every side has an outer and an inner line within reach.
    Canvas two_lines = Canvas(200, 120).fill(38, 28, 163, 102, 255).fill(41, 31, 160, 99, 50);
    // A panel reaching the frame's left border: no line near the left side.
    Canvas no_left = Canvas(200, 120).fill(0, 30, 160, 100, 200);
    // Only the top line changes, over exactly 60% (54 of 90) or 53 of the 90
    // span columns (the box's width less an eighth at either end: 55..144).
    Canvas sixty = Canvas(200, 120).fill(55, 28, 109, 120, 200);
    Canvas under_sixty = Canvas(200, 120).fill(55, 28, 108, 120, 200);
    // Nothing but flat grey: the box comes back as drawn, bit for bit.
    Canvas flat(200, 120);

    struct Case {
        const char* what;
        const Canvas& frame;
        NormBox want;
    };
    const Case cases[] = {
        {"two-line border: the inner lines", two_lines, px_box(41, 31, 160, 99, 200, 120)},
        {"no line near the left side", no_left, px_box(40, 30, 160, 100, 200, 120)},
        {"exactly 60% qualifies", sixty, px_box(40, 28, 160, 100, 200, 120)},
        {"under 60% does not", under_sixty, drawn},
        {"flat picture", flat, drawn},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> frames(6, c.frame.px);
        expect_box(snap::refine_box(frames, 200, 120, drawn), c.want, c.what);
    }
    const std::vector<std::string> flat_frames(6, flat.px);
    EXPECT_TRUE(same_bits(snap::refine_box(flat_frames, 200, 120, drawn), drawn));
}

TEST(SnapEdges, TheLineScoreIsTheUpperMedianOverTheFrames) {
    const NormBox drawn = px_box(40, 30, 160, 100, 200, 120);
    const std::string edge = Canvas(200, 120).fill(0, 28, 200, 120, 200).px;
    const std::string plain = Canvas(200, 120).px;
    // Six frames: the line in three of them reaches the fourth smallest share.
    std::vector<std::string> three{plain, edge, plain, edge, plain, edge};
    expect_box(snap::refine_box(three, 200, 120, drawn), px_box(40, 28, 160, 100, 200, 120), "in 3 of 6 frames");
    std::vector<std::string> two{plain, edge, plain, plain, plain, edge};
    expect_box(snap::refine_box(two, 200, 120, drawn), drawn, "in 2 of 6 frames");
}

TEST(SnapEdges, BoxesTheSearchCannotJudgeOrWouldShrinkTooFar) {
    // 400x400 frames reach 10 lines. Lines 10 inside a 30-wide box on both
    // sides would leave 10 pixels, less than half of 30.
    Canvas narrow = Canvas(400, 400).fill(110, 0, 120, 400, 255);
    const NormBox thin = px_box(100, 100, 130, 200, 400, 400);
    EXPECT_TRUE(same_bits(snap::refine_box(std::vector<std::string>(6, narrow.px), 400, 400, thin), thin));

    // A box only 15 grey pixels wide is not scored, though an edge is right there.
    Canvas edged = Canvas(400, 400).fill(98, 98, 300, 300, 255);
    const NormBox small = px_box(100, 100, 115, 200, 400, 400);
    EXPECT_TRUE(same_bits(snap::refine_box(std::vector<std::string>(6, edged.px), 400, 400, small), small));

    // Boxes from a hand-edited configuration that are not numbers or far off
    // the frame come back unchanged, without undefined arithmetic.
    for (const NormBox& wild : {NormBox{NAN, 0.1, 0.5, 0.5}, NormBox{0.1, 0.1, INFINITY, 0.5},
                                NormBox{-1e300, -1e300, 2e300, 2e300}, NormBox{0.5, 0.5, -0.4, 0.3}}) {
        EXPECT_TRUE(same_bits(snap::refine_box(std::vector<std::string>(6, edged.px), 400, 400, wild), wild));
    }
}

// An ffmpeg stand-in that logs its arguments, writes nothing for the "-ss"
// values in `empty_at` and a frame of zero bytes of `bytes` length otherwise.
fs::path fake_ffmpeg(const fs::path& dir, const fs::path& log, std::uint64_t bytes, const std::string& empty_at) {
    return testsupport::write_script(
        dir / "ffmpeg",
        fmt::format("printf '%s\\n' \"$*\" >> '{}'\ncase \"$4\" in {}) echo 'no frame' >&2; exit 1;; esac\n"
                    "head -c {} /dev/zero\n",
                    util::path_text(log), empty_at, bytes));
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    std::istringstream in(testsupport::read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(SnapGrab, SixFramesSpreadOverTheClipShortOnesDropped) {
    TempDir dir;
    const fs::path log = dir / "calls.log";
    probe::MediaInfo media;
    media.width = 1920;
    media.height = 1080;
    media.duration = 60.0;

    {
        ScopedEnv ff("MORVENCAL_FFMPEG", util::path_text(fake_ffmpeg(dir.path(), log, 960 * 540, "15.00|35.00")));
        auto got = snap::grab_gray_frames(dir / "clip.mp4", media, 6);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, 960u);
        EXPECT_EQ(got->height, 540u);
        EXPECT_EQ(got->frames.size(), 4u);
    }
    // The grabs run side by side, so the log's order is the order they started writing.
    auto calls = lines_of(log);
    ASSERT_EQ(calls.size(), 6u);
    const auto seek_of = [](const std::string& call) { return std::stod(call.substr(call.find("-ss ") + 4)); };
    std::sort(calls.begin(), calls.end(), [&](const auto& a, const auto& b) { return seek_of(a) < seek_of(b); });
    EXPECT_EQ(calls[0], "-v error -ss 5.00 -threads 1 -i " + util::path_text(dir / "clip.mp4") +
                            " -frames:v 1 -vf scale=960:540,format=gray -f rawvideo -");
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NE(calls[i].find(fmt::format("-ss {}.00 ", 5 + 10 * i)), std::string::npos) << calls[i];
    }

    // Only two whole frames: nothing to judge.
    ScopedEnv ff("MORVENCAL_FFMPEG",
                 util::path_text(fake_ffmpeg(dir.path(), log, 960 * 540, "5.00|15.00|25.00|35.00")));
    EXPECT_FALSE(snap::grab_gray_frames(dir / "clip.mp4", media, 6));

    // A frame of the wrong size is no frame.
    ScopedEnv wrong("MORVENCAL_FFMPEG", util::path_text(fake_ffmpeg(dir.path(), log, 960 * 540 + 1, "none")));
    EXPECT_FALSE(snap::grab_gray_frames(dir / "clip.mp4", media, 6));

    // Media facts without a size or a duration start no ffmpeg at all.
    const std::size_t before = lines_of(log).size();
    for (auto broken : {std::pair{0u, 60.0}, std::pair{1920u, 0.0}, std::pair{1920u, std::nan("")}}) {
        probe::MediaInfo m = media;
        m.width = broken.first;
        m.duration = broken.second;
        EXPECT_FALSE(snap::grab_gray_frames(dir / "clip.mp4", m, 6));
    }
    EXPECT_EQ(lines_of(log).size(), before);
}

TEST(SnapCache, OneGrabPerClipAndBoxForTheProcess) {
    TempDir dir;
    const fs::path log = dir / "calls.log";
    ScopedEnv ff("MORVENCAL_FFMPEG", util::path_text(fake_ffmpeg(dir.path(), log, 1, "*")));
    probe::MediaInfo media;
    media.width = 640;
    media.height = 360;
    media.duration = 10.0;
    const NormBox drawn{0.1, 0.2, 0.3, 0.4};

    // A failed grab is remembered as the drawn box; the same path spelled
    // with doubled separators and "." steps is the same key.
    const fs::path clip = dir / "clips/a.mp4";
    EXPECT_TRUE(same_bits(snap::snap_box(clip, media, drawn), drawn));
    EXPECT_EQ(lines_of(log).size(), 6u);
    const fs::path respelled = fs::path(util::path_text(dir.path()) + "//clips/./a.mp4");
    EXPECT_TRUE(same_bits(snap::snap_box(respelled, media, drawn), drawn));
    EXPECT_EQ(lines_of(log).size(), 6u);

    // A box differing in its last bit is a new key.
    const NormBox nudged{std::nextafter(0.1, 1.0), 0.2, 0.3, 0.4};
    snap::snap_box(clip, media, nudged);
    EXPECT_EQ(lines_of(log).size(), 12u);
}

TEST(SnapClip, DrawnBoxFitsTheOverlayBorderOfARealClip) {
    TempDir dir;
    // 1920x1080 gameplay with a white-bordered webcam panel: the border
    // (1460,60) 416x316, the picture inside it (1468,68) 400x300.
    const fs::path clip = dir / "panel.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x2a3a2a:s=1920x1080:r=2:d=3", "-vf",
                         "drawbox=x=1460:y=60:w=416:h=316:color=white:t=fill,"
                         "drawbox=x=1468:y=68:w=400:h=300:color=0x283240:t=fill",
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", util::path_text(clip)});
    probe::MediaInfo media;
    media.width = 1920;
    media.height = 1080;
    media.duration = 3.0;

    // Drawn a few pixels inside the picture's edge on every side.
    const NormBox drawn = px_box(1475, 75, 1862, 361, 1920, 1080);
    const NormBox fitted = snap::snap_box(clip, media, drawn);
    EXPECT_NEAR(fitted.x * 1920, 1468, 3);
    EXPECT_NEAR(fitted.y * 1080, 68, 3);
    EXPECT_NEAR((fitted.x + fitted.w) * 1920, 1868, 3);
    EXPECT_NEAR((fitted.y + fitted.h) * 1080, 368, 3);

    // Over flat gameplay, far from any border, the box stays as drawn.
    const NormBox open = px_box(300, 200, 800, 600, 1920, 1080);
    EXPECT_TRUE(same_bits(snap::snap_box(clip, media, open), open));
}

}  // namespace
