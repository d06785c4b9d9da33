// The process-wide progress record: spans, stage bands and fractions folded
// into one rising overall value, handed to the line sink that prints the
// "@progress" lines the desktop app reads from our standard output.
#include "progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "subprocess.h"

namespace progress {

namespace {

struct ProgressState {
    bool timed = false;
    double seconds = 0.0;
    std::string label;
    std::string clip;
    ProgressSink sink;  // empty when progress is off
    double band_lo = 0.0;
    double band_hi = 1.0;
    double last = -1.0;
    double span_lo = 0.0;
    double span_hi = 1.0;
};

std::mutex state_mutex;
ProgressState& state() {
    static ProgressState s;
    return s;
}

// The line sink's own memory; it outlives every reset of the record.
struct LineState {
    double last_printed = -1.0;
    std::string last_text;
    bool broken = false;  // standard output refused a line
};
std::mutex line_mutex;
LineState& line_state() {
    static LineState s;
    return s;
}

double clamp01(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;  // NaN stays NaN
}

void reset_locked(ProgressState& s) {
    s.timed = false;
    s.label.clear();
    s.clip.clear();
    s.band_lo = 0.0;
    s.band_hi = 1.0;
    s.last = -1.0;
    s.span_lo = 0.0;
    s.span_hi = 1.0;
}

// Called with state_mutex held. The sink always gets the running maximum.
void report(ProgressState& s, double v) {
    double c = clamp01(v);
    if (!std::isnan(c) && c > s.last) s.last = c;
    if (s.sink) s.sink(s.last, s.clip + s.label);
}

// Clip names and labels come from outside; a control character could split a
// line or forge one of our own, so each becomes a space. C1 controls
// (U+0080..U+009F, two bytes in UTF-8) count too: some readers treat U+0085
// as a line break.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) {
            out += ' ';
        } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += ' ';
            ++i;
        } else if (b == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += ' ';  // U+2028 / U+2029, line and paragraph separators
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

void init_from_env() {
    auto v = process::env_var("MORVENCAL_PROGRESS");
    if (v && *v == "1") set_sink([](double x, std::string_view t) { print_line(x, t); });
}

void set_sink(ProgressSink sink) {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    s.sink = std::move(sink);
    reset_locked(s);
}

void reset() {
    std::lock_guard lock(state_mutex);
    reset_locked(state());
}

void set_span(double lo, double hi) {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    s.span_lo = lo;
    s.span_hi = std::isnan(hi) ? lo : std::max(lo, hi);
}

void set_clip(std::string prefix) {
    std::lock_guard lock(state_mutex);
    state().clip = std::move(prefix);
}

void stage(double lo, double hi, std::string label) {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    double w = s.span_hi - s.span_lo;
    double top = std::isnan(hi) ? lo : std::max(lo, hi);
    s.band_lo = s.span_lo + w * lo;
    s.band_hi = s.span_lo + w * top;
    s.label = std::move(label);
    report(s, s.band_lo);
}

void set_label(std::string label) {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    s.label = std::move(label);
    report(s, s.last < s.band_lo ? s.band_lo : s.last);
}

void fraction(double x) {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    report(s, s.band_lo + clamp01(x) * (s.band_hi - s.band_lo));
}

void set_timed(bool on, double seconds) {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    s.timed = on && seconds > 0.0;
    s.seconds = seconds;
}

std::optional<double> timed_duration() {
    std::lock_guard lock(state_mutex);
    auto& s = state();
    if (s.sink && s.timed) return s.seconds;
    return std::nullopt;
}

bool is_active() {
    std::lock_guard lock(state_mutex);
    return static_cast<bool>(state().sink);
}

void print_line(double x, std::string_view text) {
    std::lock_guard lock(line_mutex);
    auto& ls = line_state();
    std::string clean = one_line(text);
    double diff = std::fabs(x - ls.last_printed);
    bool moved = !std::isnan(diff) && diff >= 0.002;
    if (!moved && clean == ls.last_text) return;
    ls.last_printed = x;
    ls.last_text = clean;
    // Once the reader has gone, further lines have nowhere to go; the work
    // itself carries on.
    if (ls.broken) return;
    std::string line = fmt::format("@progress {:.4f}\t{}\n", x, clean);
    if (!process::write_stream(stdout, line)) ls.broken = true;
}

namespace {

// Body of the ticker thread.
void load_ticker(std::shared_ptr<std::atomic<bool>> stop) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (;;) {
        if (stop->load()) return;
        double t = std::chrono::duration<double>(clock::now() - start).count();
        fraction(0.35 * (1.0 - std::exp(-t / 45.0)));
        // Half a second between ticks, sliced so a stop is noticed quickly.
        for (int i = 0; i < 10 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

struct Ticker::Impl {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
};

Ticker::Ticker() : impl_(std::make_unique<Impl>()) {
    if (!is_active()) return;
    try {
        impl_->thread = std::thread(load_ticker, impl_->flag);
    } catch (const std::system_error&) {
        // No thread to spare: the bar simply does not creep while the model loads.
    }
}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
    impl_->flag->store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

Snapshot snapshot() {
    std::lock_guard lock(state_mutex);
    const auto& s = state();
    return Snapshot{s.timed, s.seconds, s.band_lo, s.band_hi, s.last, s.span_lo, s.span_hi, s.label, s.clip};
}

}  // namespace progress
