// The process-wide progress record and its "@progress" line protocol, read by
// the desktop app through our standard output.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace progress {

using ProgressSink = std::function<void(double fraction, std::string_view text)>;

void init_from_env();
// Installs the sink (an empty function installs none) and resets the record.
void set_sink(ProgressSink sink);
void reset();
void set_span(double lo, double hi);
void set_clip(std::string prefix);
void stage(double lo, double hi, std::string label);
void set_label(std::string label);
void fraction(double x);
void set_timed(bool on, double seconds);
std::optional<double> timed_duration();
bool is_active();
void print_line(double fraction, std::string_view text);

// The load ticker: raises the bar while a model loads. Starts when progress is
// active; the guard sets the stop flag and joins the thread when destroyed, so
// no thread is left at exit.
class Ticker {
public:
    Ticker();
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A snapshot for tests.
struct Snapshot {
    bool timed;
    double seconds, band_lo, band_hi, last, span_lo, span_hi;
    std::string label, clip;
};
Snapshot snapshot();

}  // namespace progress
