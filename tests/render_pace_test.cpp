// The pace of a stretch of a recording, read from its frames' own times, and
// what the render makes of it, on frame times made up here (no file, no
// ffmpeg): a clock stated as the rate never becomes one, a stretch keeps its
// own pace, a hook at a fixed rate opens on the first tick at or after its
// first frame, and frames put on a grid of their own at the recording's
// rate are never put on it at a fixed rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config.h"
#include "render.h"
#include "render_grid.h"
#include "render_segments.h"

namespace {

// Frame times in ticks of 1/`clock` s: frame n of `fps` from `from` seconds
// for `seconds`, moved by `jitter(n)` seconds.
std::vector<std::int64_t> ticks_of(int fps, double from, double seconds, std::int64_t clock,
                                   const std::function<double(int)>& jitter = {}) {
    std::vector<std::int64_t> pts;
    const int frames = static_cast<int>(std::lround(seconds * fps));
    for (int n = 0; n < frames; ++n) {
        const double at = from + static_cast<double>(n) / fps + (jitter ? jitter(n) : 0.0);
        pts.push_back(std::llround(at * static_cast<double>(clock)));
    }
    return pts;
}

// Up to `most` seconds either way, at random but the same every run.
std::function<double(int)> random_jitter(double most, std::uint32_t seed) {
    auto values = std::make_shared<std::vector<double>>();
    std::uint32_t x = seed;
    for (int n = 0; n < 4000; ++n) {
        x = x * 1664525u + 1013904223u;
        values->push_back((static_cast<double>(x >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0) * most);
    }
    return [values](int n) { return (*values)[static_cast<std::size_t>(n)]; };
}

// What probe_reading gives for a recording whose header states `stated`
// and whose packets have the times `pts` (ticks of 1/`clock`), its pace not
// yet read.
render::SourceReading reading_of(std::vector<std::int64_t> pts, std::int64_t clock, const std::string& stated) {
    std::sort(pts.begin(), pts.end());
    render::SourceReading r;
    r.time_base = render::Rational{1, clock};
    r.stated = stated;
    r.frame_pts = std::make_shared<const std::vector<std::int64_t>>(std::move(pts));
    return r;
}

// 60 fps on a 1/90000 clock stated as the rate, frame times off by up to
// `most` seconds at random.
render::SourceReading jittering(double most, std::uint32_t seed) {
    return reading_of(ticks_of(60, 0.0, 8.0, 90000, random_jitter(most, seed)), 90000, "90000/1");
}

// 8 s at 30 fps, then 2 s at 60, in Matroska's milliseconds, its header
// stating the first piece's rate.
render::SourceReading two_rates() {
    auto pts = ticks_of(30, 0.0, 8.0, 1000);
    const auto fast = ticks_of(60, 8.0, 2.0, 1000);
    pts.insert(pts.end(), fast.begin(), fast.end());
    return reading_of(std::move(pts), 1000, "30/1");
}

struct StretchRow {
    const char* name;
    std::function<render::SourceReading()> recording;
    double from;
    std::optional<double> to;  // nothing: on to the end
    // The pace its frames come at, on which they lie evenly, one on each
    // step; nothing: any rate a frame can come at, never a clock.
    std::optional<std::string> pace;
};
void PrintTo(const StretchRow& row, std::ostream* os) { *os << row.name; }

class StretchPace : public ::testing::TestWithParam<StretchRow> {};

// The pace read for the frames of a stretch is theirs: a recording whose
// frames jitter by more than the grid allows still gets no clock (90000/1)
// as its rate, and a stretch of one piece of a two-rate recording gets that
// piece's rate, not the whole recording's.
TEST_P(StretchPace, IsTheRateItsOwnFramesComeAtNeverAClock) {
    const StretchRow& row = GetParam();
    const render::SourceReading paced =
        row.from == 0.0 && !row.to ? row.recording() : render::over_stretch(row.recording(), row.from, row.to);
    ASSERT_TRUE(paced.rate) << "no pace read";
    const double fps = render::rate_fps(*paced.rate);
    EXPECT_GT(fps, 0.0) << *paced.rate;
    EXPECT_LE(fps, 210.0) << *paced.rate << " is a clock, not a rate";
    if (row.pace) {
        EXPECT_EQ(*paced.rate, *row.pace);
        EXPECT_TRUE(paced.steady);
        EXPECT_TRUE(paced.gapless);
    }
}

// The whole recording's pace is read as probe_reading reads it.
render::SourceReading whole(render::SourceReading r) { return render::over_stretch(r, 0.0, std::nullopt); }

INSTANTIATE_TEST_SUITE_P(
    Recordings, StretchPace,
    ::testing::Values(
        StretchRow{"SixMsOfJitterOnAClockHeader", [] { return whole(jittering(0.006, 7)); }, 0.0, std::nullopt,
                   std::nullopt},
        StretchRow{"SixMsOfJitterOtherwiseOnAClockHeader", [] { return whole(jittering(0.006, 11)); }, 0.0,
                   std::nullopt, std::nullopt},
        StretchRow{"StretchOfSixMsOfJitterOnAClockHeader", [] { return jittering(0.006, 7); }, 2.0, 5.0,
                   std::nullopt},
        StretchRow{"ThreeMsOfJitterOnAClockHeader", [] { return whole(jittering(0.003, 7)); }, 0.0, std::nullopt,
                   std::string("60/1")},
        // A header giving the frames' average, off 60 by the last frame's jitter.
        StretchRow{"SixMsOfJitterWithTheirAverageStated",
                   [] {
                       return whole(reading_of(ticks_of(60, 0.0, 8.0, 90000, random_jitter(0.006, 7)), 90000,
                                               "345600/5761"));
                   },
                   0.0, std::nullopt, std::string("60/1")},
        StretchRow{"SlowPieceOfATwoRateRecording", [] { return whole(two_rates()); }, 2.0, 6.0, std::string("30/1")},
        StretchRow{"FastPieceOfATwoRateRecording", [] { return whole(two_rates()); }, 8.2, 9.8, std::string("60/1")}),
    [](const ::testing::TestParamInfo<StretchRow>& info) { return std::string(info.param.name); });

struct OpeningRow {
    const char* name;
    int source_fps;
    int body_fps;
    double hook;  // seconds of the source
};
void PrintTo(const OpeningRow& row, std::ostream* os) { *os << row.name; }

class HookOpening : public ::testing::TestWithParam<OpeningRow> {};

// A body cut at a fixed rate from the source's start holds the frame on
// screen at each of its ticks: a hook there opens on the first tick at or
// after the hook's first frame, showing that frame or, where no tick shows
// it, the next one a tick shows. Never on a tick before that frame (60 fps
// at 24 with the hook at 6.21 s: 6.208 s lies before the frame at 6.217 s).
TEST_P(HookOpening, IsTheFirstTickAtOrAfterTheHooksFirstFrame) {
    const OpeningRow& row = GetParam();
    const auto source = reading_of(ticks_of(row.source_fps, 0.0, 10.0, 90000), 90000, fmt::format("{}/1", row.source_fps));
    const auto body = render::body_ticks(render::over_stretch(source, 0.0, std::nullopt), 0.0, row.body_fps);
    const auto opening = render::hook_opening(source, body, row.hook);
    ASSERT_TRUE(opening);

    const double src = row.source_fps, fps = row.body_fps;
    const double first = std::ceil(row.hook * src - 1e-6) / src;
    const double tick = std::ceil(first * fps - 1e-6) / fps;
    EXPECT_NEAR(opening->first, first, 1e-6);
    EXPECT_NEAR(opening->tick, tick, 1e-6) << "the first tick at or after " << first << " s";
    // The frame on screen at that tick.
    EXPECT_NEAR(opening->frame, std::floor(tick * src + 1e-6) / src, 1e-6);
    EXPECT_GE(opening->frame, first - 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Rates, HookOpening,
                         ::testing::Values(OpeningRow{"Sixty_At24", 60, 24, 6.21}, OpeningRow{"Sixty_At30", 60, 30, 6.21},
                                           OpeningRow{"Sixty_At25", 60, 25, 6.21},
                                           OpeningRow{"Thirty_At24", 30, 24, 6.21},
                                           OpeningRow{"Thirty_At60", 30, 60, 6.21}),
                         [](const ::testing::TestParamInfo<OpeningRow>& info) { return std::string(info.param.name); });

// Frames that jitter on a clock are put on their own 60 fps grid at the
// recording's rate, and the segments put theirs on it too; at any fixed
// rate they are put on that rate instead, with no grid of their own.
TEST(OwnGrid, OnlyAtTheRecordingsOwnRate) {
    const render::SourceReading reading = whole(jittering(0.003, 7));
    const render::SourceReading* sources[] = {&reading};
    for (std::uint32_t fps : {0u, 24u, 30u, 60u}) {
        Config cfg;
        cfg.render.fps = fps;
        const auto grid = render::own_grid(cfg, sources, render::rate_filter_at(fps, sources));
        if (fps == 0) {
            ASSERT_TRUE(grid) << "no grid at the recording's own rate";
            EXPECT_EQ(grid->rate.num, 60);
            EXPECT_EQ(grid->rate.den, 1);
        } else {
            EXPECT_FALSE(grid) << "a grid of its own at " << fps << " fps";
        }
    }
}

}  // namespace
