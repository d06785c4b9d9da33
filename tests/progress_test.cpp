// The progress record (spans, bands, running maximum) and the "@progress"
// lines it prints for the desktop app.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "progress.h"
#include "support.h"

namespace {

struct Report {
    double value;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

// Installs a sink that records every report, and takes it out again.
class Recorder {
public:
    Recorder() {
        progress::set_sink([this](double v, std::string_view t) {
            {
                std::lock_guard lock(m_);
                reports_.push_back({v, std::string(t), std::chrono::steady_clock::now()});
            }
            arrived_.notify_all();
        });
    }
    ~Recorder() { progress::set_sink({}); }
    std::vector<Report> take() {
        std::lock_guard lock(m_);
        return std::exchange(reports_, {});
    }
    // Whether `n` reports are held before `limit` has passed.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return arrived_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable arrived_;
    std::vector<Report> reports_;
};

// The lines print_line writes while `fn` runs.
template <class F>
std::string printed(F&& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Progress, SpanBandAndRunningMaximum) {
    Recorder rec;
    progress::set_span(0.74, 0.87);
    EXPECT_TRUE(rec.take().empty());  // a span alone reports nothing
    progress::set_clip("Clip 2 of 3 - ");
    progress::stage(0.5, 1.0, "Rendering");
    progress::fraction(0.5);
    progress::fraction(0.2);  // below the running maximum: the maximum is sent again
    auto r = rec.take();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_DOUBLE_EQ(r[0].value, 0.805);
    EXPECT_DOUBLE_EQ(r[1].value, 0.8375);
    EXPECT_DOUBLE_EQ(r[2].value, 0.8375);
    EXPECT_EQ(r[2].text, "Clip 2 of 3 - Rendering");
    auto snap = progress::snapshot();
    EXPECT_DOUBLE_EQ(snap.band_lo, 0.805);
    EXPECT_DOUBLE_EQ(snap.band_hi, 0.87);

    // A new label shows at once without moving the bar back.
    progress::set_label("Joining");
    r = rec.take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].value, 0.8375);
    EXPECT_EQ(r[0].text, "Clip 2 of 3 - Joining");

    // A reset keeps the sink and the timed length, forgets the rest.
    progress::set_timed(true, 9.0);
    progress::reset();
    snap = progress::snapshot();
    EXPECT_FALSE(snap.timed);
    EXPECT_EQ(snap.seconds, 9.0);
    EXPECT_EQ(snap.last, -1.0);
    EXPECT_EQ(snap.label, "");
    EXPECT_EQ(snap.clip, "");
    EXPECT_TRUE(progress::is_active());
    progress::set_label("Loading");  // right after a reset: the band's lower end, not -1
    r = rec.take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, 0.0);
}

TEST(Progress, ClampsOddBandsAndIgnoresNaN) {
    Recorder rec;
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double lo, hi;           // stage band inside span 0.2..0.6
        double x;                // fraction reported afterwards
        double expect_fraction;  // what the sink receives for x
    } cases[] = {
        {"above one", 0.0, 1.0, 1.5, 0.6},
        {"below zero", 0.5, 1.0, -3.0, 0.4},
        {"reversed band has zero width", 0.6, 0.2, 0.9, 0.44},
        {"NaN upper end counts as the lower", 0.5, nan, 1.0, 0.4},
        {"band beyond the span is clamped at one", 0.5, 4.0, 1.0, 1.0},
        {"NaN fraction keeps the maximum", 0.25, 0.5, nan, 0.3},
    };
    for (const auto& c : cases) {
        progress::reset();
        progress::set_span(0.2, 0.6);
        progress::stage(c.lo, c.hi, c.name);
        progress::fraction(c.x);
        auto r = rec.take();
        ASSERT_EQ(r.size(), 2u) << c.name;
        EXPECT_NEAR(r[1].value, c.expect_fraction, 1e-12) << c.name;
    }

    // NaN as the first report after a reset reaches the sink as -1.
    progress::reset();
    progress::fraction(nan);
    auto r = rec.take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, -1.0);

    // A NaN span end counts as its lower end.
    progress::reset();
    progress::set_span(0.3, nan);
    EXPECT_EQ(progress::snapshot().span_hi, 0.3);
}

TEST(Progress, TimedDurationNeedsASinkAndALength) {
    progress::set_sink({});
    progress::set_timed(true, 12.5);
    EXPECT_FALSE(progress::is_active());
    EXPECT_EQ(progress::timed_duration(), std::nullopt);
    progress::fraction(0.5);  // the record still moves without a sink
    EXPECT_EQ(progress::snapshot().last, 0.5);

    Recorder rec;
    struct Case {
        bool on;
        double seconds;
        std::optional<double> expect;
    } cases[] = {{true, 12.5, 12.5}, {true, 0.0, std::nullopt}, {false, 12.5, std::nullopt}, {true, -1.0, std::nullopt}};
    for (const auto& c : cases) {
        progress::set_timed(c.on, c.seconds);
        EXPECT_EQ(progress::timed_duration(), c.expect) << c.on << " " << c.seconds;
        EXPECT_EQ(progress::snapshot().seconds, c.seconds);
    }
}

TEST(Progress, EnvironmentSwitchIsExactlyOne) {
    struct Case {
        const char* value;  // nullptr: unset
        bool active;
    } cases[] = {{nullptr, false}, {"", false}, {"true", false}, {"01", false}, {"1 ", false}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        progress::set_sink({});
        if (c.value)
            ::setenv("MORVENCAL_PROGRESS", c.value, 1);
        else
            ::unsetenv("MORVENCAL_PROGRESS");
        progress::init_from_env();
        EXPECT_EQ(progress::is_active(), c.active) << (c.value ? c.value : "unset");
    }
    ::unsetenv("MORVENCAL_PROGRESS");
    progress::set_sink({});
}

TEST(Progress, PrintedLinesAndThreshold) {
    // The line sink remembers its last line for the life of the process, so
    // start from a text no other test prints.
    auto out = printed([] {
        progress::print_line(0.5, "threshold start");
        progress::print_line(0.5015, "threshold start");  // too small a step
        progress::print_line(0.5021, "threshold start");  // 0.002 from the last printed line
        progress::print_line(0.5021, "threshold next");   // same value, new text
        progress::print_line(std::nan(""), "threshold next");
        progress::print_line(1.0, "");
        progress::print_line(-1.0, "");
    });
    EXPECT_EQ(out,
              "@progress 0.5000\tthreshold start\n"
              "@progress 0.5021\tthreshold start\n"
              "@progress 0.5021\tthreshold next\n"
              "@progress 1.0000\t\n"
              "@progress -1.0000\t\n");
}

TEST(Progress, StepOfExactlyTheThresholdIsPrinted) {
    // 0.002 and 0.004 - 0.002 are exactly 0.002 as doubles.
    auto out = printed([] {
        progress::print_line(0.0, "boundary");
        progress::print_line(0.0019999, "boundary");
        progress::print_line(0.002, "boundary");
        progress::print_line(0.004, "boundary");
    });
    EXPECT_EQ(out,
              "@progress 0.0000\tboundary\n"
              "@progress 0.0020\tboundary\n"
              "@progress 0.0040\tboundary\n");
}

TEST(Progress, OutsideTextCannotSplitOrForgeALine) {
    auto out = printed([] {
        progress::print_line(0.25, "Clip 1 of 2 - evil\n@progress 1.0000\tdone\r\x1b[2K\t\xc2\x85x\xe2\x80\xa8y");
    });
    EXPECT_EQ(out, "@progress 0.2500\tClip 1 of 2 - evil @progress 1.0000 done  [2K  x y\n");
}

TEST(Progress, SinkPrintsThroughTheRecord) {
    ::setenv("MORVENCAL_PROGRESS", "1", 1);
    progress::init_from_env();
    ::unsetenv("MORVENCAL_PROGRESS");
    auto out = printed([] {
        progress::set_clip("Clip 1 of 2 - ");
        progress::stage(0.0, 0.5, "Probing");
        progress::fraction(0.001);  // 0.0005 overall: below the threshold
        progress::fraction(0.5);
    });
    progress::set_sink({});
    EXPECT_EQ(out,
              "@progress 0.0000\tClip 1 of 2 - Probing\n"
              "@progress 0.2500\tClip 1 of 2 - Probing\n");
}

TEST(Progress, TickerCreepsUntilStoppedAndIsJoined) {
    using namespace std::chrono_literals;
    {
        progress::set_sink({});
        progress::Ticker idle;  // no sink: no thread, nothing reported
    }
    Recorder rec;
    progress::stage(0.2, 0.6, "Loading speech model");
    rec.take();
    const auto start = std::chrono::steady_clock::now();
    auto ticker = std::make_unique<progress::Ticker>();
    ASSERT_TRUE(rec.wait_for(2, 30s)) << "the ticker did not tick twice";
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Stopped just after a tick, when the thread has its whole half second
    // of waiting ahead: it must notice the stop long before that is over.
    const auto stopping = std::chrono::steady_clock::now();
    ticker.reset();  // destruction stops and joins the thread
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 300ms);
    auto r = rec.take();
    ASSERT_GE(r.size(), 2u);
    EXPECT_NEAR(r[0].value, 0.2, 1e-6);  // first tick at the very start of the band
    EXPECT_GE(r[1].at - r[0].at, 450ms) << "ticks come half a second apart";
    // After t seconds the creep is 0.35 * (1 - e^(-t/45)) of the band.
    EXPECT_GT(r.back().value, 0.2);
    EXPECT_LT(r.back().value, 0.2 + 0.4 * 0.35 * (1 - std::exp(-(waited + 0.05) / 45)));
    EXPECT_FALSE(rec.wait_for(1, 600ms)) << "a report came after the stop";
}
