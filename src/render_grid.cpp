// The source's frames as ffmpeg reads them, and the segment reads placed on
// them. The arithmetic follows ffmpeg 5's: an input seek takes the container's
// start plus the seek (whole microseconds) off every timestamp, rounded to
// the stream's ticks; -to and -t end an input that many ticks after its first
// frame; an MP4 output keeps a constant rate by repeating and dropping frames.
#include "render_grid.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "ffcmd.h"
#include "subprocess.h"

namespace render {

namespace {

constexpr std::int64_t kMicros = 1'000'000;
// ffmpeg starts an input seek this much earlier when a stream decodes frames
// out of order and the container seeks by decoding time (3/23 s).
constexpr std::int64_t kReorderSeekMicros = 3 * kMicros / 23;
// How far beyond a span the source's packets are read.
constexpr double kWindowMargin = 2.0;
// How far before a read's start its packets are read first for a keyframe:
// a recorder writes one every few seconds (x264's default is 250 frames). A
// keyframe further back is looked for in a window twice as long each time.
constexpr double kKeyframeReach = 10.0;

const char* const kNoFrames = "ffprobe could not read the source's frames";
const char* const kEditList = "the source has frames its edit list hides";
const char* const kUnplaced = "the cut's first frames could not be placed on the source's frames";

std::int64_t gcd(std::int64_t a, std::int64_t b) {
    while (b != 0) {
        const std::int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// a * b / c rounded to the nearest, halves away from zero, as ffmpeg's
// av_rescale rounds (b and c positive).
std::int64_t rescale(std::int64_t a, std::int64_t b, std::int64_t c) {
    const std::int64_t g = gcd(b, c);
    b /= g;
    c /= g;
    const bool negative = a < 0;
    const auto x = negative ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b), uc = static_cast<std::uint64_t>(c);
    std::uint64_t v = 0;
    if (ub < (1ULL << 31) && uc < (1ULL << 31)) {
        v = x / uc * ub + ((x % uc) * ub * 2 + uc) / (2 * uc);
    } else {
        v = static_cast<std::uint64_t>(std::llround(static_cast<long double>(x) * ub / uc));
    }
    return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// Microseconds to the stream's ticks, as ffmpeg shifts a packet.
std::int64_t ticks(const SourceFrames& s, std::int64_t micros) {
    return rescale(micros, s.time_base.den, kMicros * s.time_base.num);
}

std::int64_t micros_of(const SourceFrames& s, double ticks_value) {
    return std::llround(ticks_value * static_cast<double>(s.time_base.num) * static_cast<double>(kMicros) /
                        static_cast<double>(s.time_base.den));
}

// A time as ffmpeg reads it from the command line, in whole microseconds.
std::int64_t micros(const std::string& text) { return std::llround(std::strtod(text.c_str(), nullptr) * 1e6); }

std::string micros_text(std::int64_t us) { return fmt::format("{}.{:06}", us / kMicros, us % kMicros); }

double ticks_per_frame(const SourceFrames& s) {
    return static_cast<double>(s.time_base.den) * static_cast<double>(s.rate.den) /
           (static_cast<double>(s.time_base.num) * static_cast<double>(s.rate.num));
}

std::vector<std::string> timing_args(const fs::path& video) {
    return {"-v", "error", "-select_streams", "v:0", "-show_entries",
            "stream=r_frame_rate,avg_frame_rate,time_base,has_b_frames,start_time:format=start_time,duration,format_name",
            "-of",
            "json", ffcmd::media_path_arg(video)};
}

// The first video stream's timing fields and the container's, from ffprobe's output.
std::optional<std::pair<util::Json, util::Json>> parse_timing(const std::string& text) {
    auto doc = util::parse_json(text);
    if (!doc || !doc->contains("streams") || !(*doc)["streams"].is_array() || (*doc)["streams"].empty()) {
        return std::nullopt;
    }
    const auto& s = (*doc)["streams"][0];
    if (!s.is_object() || !s.contains("r_frame_rate") || !s["r_frame_rate"].is_string() ||
        !s.contains("avg_frame_rate") || !s["avg_frame_rate"].is_string()) {
        return std::nullopt;
    }
    util::Json format = doc->contains("format") && (*doc)["format"].is_object() ? (*doc)["format"] : util::Json::object();
    return std::pair<util::Json, util::Json>{s, format};
}

std::optional<Rational> guessed_rate(const util::Json& stream) {
    auto r = parse_rate(stream["r_frame_rate"].get<std::string>());
    const auto avg = parse_rate(stream["avg_frame_rate"].get<std::string>());
    if (!r) return std::nullopt;
    // As ffmpeg guesses a stream's rate: a container's time base posing as
    // the rate gives way to the average.
    const auto value = [](std::pair<std::int64_t, std::int64_t> q) {
        return static_cast<double>(q.first) / static_cast<double>(q.second);
    };
    if (avg && value(*avg) < 70.0 && value(*r) > 210.0) r = avg;
    return Rational{r->first, r->second};
}

std::optional<std::int64_t> json_int(const util::Json& obj, const char* key) {
    if (!obj.contains(key)) return std::nullopt;
    const auto& v = obj[key];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        char* end = nullptr;
        const long long n = std::strtoll(t.c_str(), &end, 10);
        if (!t.empty() && end == t.c_str() + t.size()) return n;
    }
    return std::nullopt;
}

std::string format_name(const util::Json& format) {
    return format.contains("format_name") && format["format_name"].is_string() ? format["format_name"].get<std::string>()
                                                                               : std::string();
}

// The stream decodes frames out of order (B-frames).
bool out_of_order(const util::Json& stream) { return json_int(stream, "has_b_frames").value_or(0) > 0; }

// ffprobe's arguments for the video packets of the source, read from
// `window` (absolute seconds) or the whole file.
std::vector<std::string> packet_args(const fs::path& video, std::optional<std::pair<double, double>> window) {
    std::vector<std::string> args{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=pts,dts,duration,pos,flags"};
    if (window) {
        args.insert(args.end(), {"-read_intervals", fmt::format("{:.6f}%{:.6f}", window->first, window->second)});
    }
    args.insert(args.end(), {"-of", "json", ffcmd::media_path_arg(video)});
    return args;
}

// The packets in display order; a packet without a presentation time is
// shown at its decoding time. A packet with no time at all is left out: the
// decoder makes its time up, so no segment can be placed on it (Matroska
// keeps none for a picture written before 0), and a cut that needs it is
// found unplaced.
std::optional<std::vector<SourceFrame>> parse_packets(const std::string& text) {
    auto doc = util::parse_json(text);
    if (!doc || !doc->contains("packets") || !(*doc)["packets"].is_array()) return std::nullopt;
    std::vector<SourceFrame> frames;
    for (const auto& p : (*doc)["packets"]) {
        if (!p.is_object()) return std::nullopt;
        const auto pts = json_int(p, "pts");
        const auto dts = json_int(p, "dts");
        if (!pts && !dts) continue;
        SourceFrame f;
        f.pts = pts ? *pts : *dts;
        f.dts = dts ? *dts : f.pts;
        f.pos = json_int(p, "pos").value_or(-1);
        f.duration = json_int(p, "duration").value_or(0);
        const std::string flags = p.contains("flags") && p["flags"].is_string() ? p["flags"].get<std::string>() : "";
        f.key = flags.find('K') != std::string::npos;
        f.hidden = flags.find('D') != std::string::npos;
        frames.push_back(f);
    }
    std::stable_sort(frames.begin(), frames.end(), [](const SourceFrame& a, const SourceFrame& b) { return a.pts < b.pts; });
    return frames;
}

// ffmpeg's arguments that show the first frames its filter graph gets from
// the input as the one call reads it.
std::vector<std::string> measure_args(const InputRead& read) {
    // One decoding thread: a few frames come sooner without a pool to fill.
    // A read decoded on one thread already says so itself.
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-nostats", "-loglevel", "info"};
    if (!read.one_thread) args.insert(args.end(), {"-threads", "1"});
    const auto input = read.args();
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-filter_complex", "[0:v]showinfo[v]", "-map", "[v]", "-frames:v", "2"});
    if (read.sound) args.insert(args.end(), {"-map", "0:a:0", "-c:a", "copy", "-frames:a", "1"});
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

// (timestamp, packet position) of frames a decode showed.
using MeasuredFrames = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Those of each of the frames measure_args shows, up to two (or `most`),
// from ffmpeg's error output. Nothing when the graph's time base is not the
// stream's, which every tick here counts in.
MeasuredFrames parse_measure(const std::string& text, const Rational& time_base, std::size_t most = 2) {
    MeasuredFrames found;
    std::size_t at = 0;
    while (found.size() < most && at < text.size()) {
        const auto nl = text.find('\n', at);
        const std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("[Parsed_showinfo_0 @ ", 0) != 0) continue;
        if (const auto k = line.find("config in time_base: "); k != std::string_view::npos) {
            const std::string_view rest = line.substr(k + 21);
            const auto q = parse_rate(std::string(rest.substr(0, rest.find(','))));
            if (!q || q->first != time_base.num || q->second != time_base.den) return {};
            continue;
        }
        const auto field = [&](std::string_view key) -> std::optional<std::int64_t> {
            const auto k = line.find(key);
            if (k == std::string_view::npos) return std::nullopt;
            const std::string rest(util::trim(line.substr(k + key.size())));
            char* end = nullptr;
            const long long v = std::strtoll(rest.c_str(), &end, 10);
            if (end == rest.c_str()) return std::nullopt;
            return v;
        };
        const auto pts = field(" pts:");
        const auto pos = field(" pos:");
        if (line.find(" n:") == std::string_view::npos || !pts || !pos) continue;
        found.emplace_back(*pts, *pos);
    }
    return found;
}

}  // namespace

std::vector<Result<std::string>> run_probes(std::vector<Probe> probes) {
    const std::size_t n = probes.size();
    std::vector<std::optional<ffcmd::MeasureKey>> keys(n);
    std::vector<std::optional<Result<ffcmd::ToolOutput>>> said(n);
    // For each probe not answered yet: the launch that answers it.
    std::vector<std::size_t> answered_by(n);
    std::vector<std::size_t> launched;  // the probe of each launch
    std::vector<process::Launch> launches;
    for (std::size_t i = 0; i < n; ++i) {
        if (probes[i].measures) keys[i] = ffcmd::measure_key({probes[i].program, probes[i].args, *probes[i].measures});
        if (keys[i]) {
            if (auto kept = ffcmd::recall_measure(*keys[i])) {
                said[i] = std::move(*kept);
                continue;
            }
            const auto same = std::find_if(launched.begin(), launched.end(), [&](std::size_t j) {
                return keys[j] && keys[j]->job == keys[i]->job && keys[j]->version == keys[i]->version;
            });
            if (same != launched.end()) {
                answered_by[i] = static_cast<std::size_t>(same - launched.begin());
                continue;
            }
        }
        answered_by[i] = launches.size();
        launched.push_back(i);
        process::Launch launch;
        launch.program = probes[i].program;
        launch.args = probes[i].args;
        launches.push_back(std::move(launch));
    }
    auto results = process::run_capture_all(std::move(launches), launched.size());
    for (std::size_t k = 0; k < results.size(); ++k) {
        const std::size_t i = launched[k];
        said[i] = ffcmd::judge_run(probes[i].program, std::move(results[k]));
        if (*said[i] && keys[i]) ffcmd::keep_measure(*keys[i], **said[i]);
    }
    std::vector<Result<std::string>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& answer = said[i] ? *said[i] : *said[launched[answered_by[i]]];
        out.push_back(answer.map([&](const ffcmd::ToolOutput& o) {
            return probes[i].reads_errors ? o.stderr_text : o.stdout_text;
        }));
    }
    return out;
}

namespace {

// Frames [first, first + count) keep within a tick of a constant rate: a
// tick's rounding is all a container may add, and where a tick is more than
// a fifth of a frame the times must be exact. (ffmpeg's constant-rate output
// would otherwise repeat or drop frames wherever their times drift, and a
// segment, starting its own clock, would not do the same.)
bool constant_rate(const SourceFrames& s, std::int64_t first, std::int64_t count) {
    const double per = ticks_per_frame(s);
    const double tolerance = (1.0 <= per / 5.0 ? 1.0 : 0.0) + 1e-6;
    const double base = static_cast<double>(s.frames[first].pts);
    for (std::int64_t j = 1; j < count; ++j) {
        const double expected = base + static_cast<double>(j) * per;
        if (std::abs(static_cast<double>(s.frames[first + j].pts) - expected) > tolerance) return false;
    }
    return true;
}

enum class SeekKind { Index, Search, Unknown };

// How the container seeks: by an index of keyframes (landing on the last one
// before the target), or by searching packet times (landing on any packet;
// the decoder then waits for a keyframe).
SeekKind seek_kind(const std::string& format) {
    for (const char* known : {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "flv", "avi"}) {
        if (format == known) return SeekKind::Index;
    }
    if (format == "mpegts") return SeekKind::Search;
    return SeekKind::Unknown;
}

// The seek (microseconds after the container's start) of a later segment
// starting with source frame k: half a frame before it, where the decoder is
// sure to have started.
std::optional<std::int64_t> seek_before(const SourceFrames& s, std::int64_t k) {
    if (k <= 0 || k >= static_cast<std::int64_t>(s.frames.size())) return std::nullopt;
    const SourceFrame& prev = s.frames[k - 1];
    const SourceFrame& at = s.frames[k];
    // Halfway between the two frames, or a microsecond later where halfway
    // is half a tick and ffmpeg's rounding would put it on the frame before.
    const std::int64_t halfway = rescale(prev.pts + at.pts, s.time_base.num * kMicros, 2 * s.time_base.den);
    std::int64_t absolute = halfway, offset = 0;
    bool between = false;
    for (std::int64_t nudge : {0, 1, -1, 2}) {
        absolute = halfway + nudge;
        offset = ticks(s, -absolute);
        between = prev.pts + offset < 0 && at.pts + offset >= 0;
        if (between) break;
    }
    const std::int64_t seek = absolute - s.start_us;
    if (!between || seek <= 0) return std::nullopt;
    const double target = static_cast<double>(-offset);
    const double quarter = ticks_per_frame(s) / 4.0;
    if (seek_kind(s.format) == SeekKind::Search) {
        // The search lands on a packet decoded at or before the target (less
        // the reorder allowance); a keyframe decoded after that starts the picture.
        const double landing = target - (s.b_frames ? static_cast<double>(ticks(s, kReorderSeekMicros)) : 0.0);
        return at.key && static_cast<double>(at.dts) >= landing + quarter ? std::optional(seek) : std::nullopt;
    }
    // An index may be kept by decoding time: a keyframe after the segment's
    // first frame must not count as before the target, or the seek would
    // skip to it.
    if (at.key) return seek;
    for (std::size_t i = static_cast<std::size_t>(k) + 1; i < s.frames.size(); ++i) {
        if (!s.frames[i].key) continue;
        if (static_cast<double>(s.frames[i].dts) <= target) return std::nullopt;
        break;
    }
    return seek;
}

// -to for a read seeking to `from_us` whose first frame is source frame
// `begin` and whose last is `last` (absolute): the trim ends half a frame after it.
std::optional<std::int64_t> end_after(const InputFrames& in, std::int64_t from_us, std::int64_t begin,
                                      std::int64_t last) {
    const auto& f = in.source.frames;
    const std::int64_t first_pts = f[begin].pts;
    const double next = last + 1 < static_cast<std::int64_t>(f.size())
                            ? static_cast<double>(f[last + 1].pts)
                            : static_cast<double>(f[last].pts) + ticks_per_frame(in.source);
    const double span = 0.5 * (static_cast<double>(f[last].pts) + next) - static_cast<double>(first_pts);
    const std::int64_t length = micros_of(in.source, span);
    const std::int64_t length_ticks = ticks(in.source, length);
    if (!(length_ticks > f[last].pts - first_pts && static_cast<double>(length_ticks) <= next - first_pts)) {
        return std::nullopt;
    }
    return from_us + length;
}

}  // namespace

namespace {

// "num/den" with both whole and positive, whatever their size.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_fraction(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const long long num = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + slash) return std::nullopt;
    const long long den = std::strtoll(text.c_str() + slash + 1, &end, 10);
    if (*end != '\0' || num <= 0 || den <= 0) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{num, den};
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> parse_rate(const std::string& text) {
    const auto q = parse_fraction(text);
    if (!q || q->first > 1'000'000 || q->second > 1'000'000) return std::nullopt;
    return q;
}

std::int64_t frames_in(double seconds, Rational rate) {
    return rescale(micros(seconds_arg(seconds)), rate.num, rate.den * kMicros);
}

double rate_fps(std::string_view rate) {
    const auto q = parse_rate(std::string(rate));
    return q ? Rational{q->first, q->second}.value() : 0.0;
}

namespace {

// A stream's average rate as ffprobe writes it: frames over the stream's
// length, which for a recording whose frame times jitter is a large
// fraction (1843200/61099 for 30.04 fps); 0 when it is not a rate.
double average_fps(const std::string& text) {
    const auto q = parse_fraction(text);
    return q ? static_cast<double>(q->first) / static_cast<double>(q->second) : 0.0;
}

}  // namespace

bool steady_rate(const std::string& rate, const std::string& average) {
    const double r = rate_fps(rate), avg = average_fps(average);
    // A rate above 210 fps is a container's time base posing as one (see
    // guessed_rate): the frames lie on no grid of their own.
    return r > 0.0 && r <= 210.0 && avg > 0.0 && std::abs(avg - r) <= 0.01 * r;
}

std::optional<double> json_number_text(const util::Json& obj, const char* key) {
    if (!obj.contains(key) || !obj[key].is_string()) return std::nullopt;
    const std::string t = obj[key].get<std::string>();
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

// The first video packet's decoding time in whole microseconds: the first
// keyframe in the file's index.
std::optional<std::int64_t> first_decoding_us(const fs::path& video) {
    const auto out = ffcmd::run_measure({ffcmd::ffprobe_program(),
                                         {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                                          "-show_entries", "packet=dts_time", "-of", "json", ffcmd::media_path_arg(video)},
                                         video});
    if (!out) return std::nullopt;
    const auto doc = util::parse_json(out->stdout_text);
    if (!doc || !doc->contains("packets") || !(*doc)["packets"].is_array() || (*doc)["packets"].empty()) {
        return std::nullopt;
    }
    const auto dts = json_number_text((*doc)["packets"][0], "dts_time");
    if (!dts) return std::nullopt;
    return std::llround(*dts * 1e6);
}

// Where the first sound stream of a file starts, in seconds on its clock.
std::optional<double> sound_start(const fs::path& video) {
    const auto out = ffcmd::run_measure({ffcmd::ffprobe_program(),
                                         {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time",
                                          "-of", "json", ffcmd::media_path_arg(video)},
                                         video});
    if (!out) return std::nullopt;
    const auto doc = util::parse_json(out->stdout_text);
    if (!doc || !doc->contains("streams") || !(*doc)["streams"].is_array() || (*doc)["streams"].empty()) {
        return std::nullopt;
    }
    return json_number_text((*doc)["streams"][0], "start_time");
}

// The most frames a second a stated rate can mean: above it the header
// gives a container's clock posing as the rate.
constexpr double kMostFps = 210.0;

// ffprobe's arguments for every video packet's times, in the fewest bytes:
// the packets only, nothing decoded.
std::vector<std::string> frame_time_args(const fs::path& video) {
    return {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,flags", "-of", "csv=p=0",
            ffcmd::media_path_arg(video)};
}

// The presentation times of the video packets, in display order: a packet
// without one at its decoding time, one the decoder discards (an edit list
// hides it) left out. Nothing when ffprobe cannot read them.
std::shared_ptr<const std::vector<std::int64_t>> frame_times(const fs::path& video) {
    const auto out = ffcmd::run_measure({ffcmd::ffprobe_program(), frame_time_args(video), video});
    if (!out) return nullptr;
    auto pts = std::make_shared<std::vector<std::int64_t>>();
    const std::string& text = out->stdout_text;
    const auto number = [](std::string_view field) -> std::optional<std::int64_t> {
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
        return v;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto c1 = line.find(',');
        const auto c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        if (line.substr(c2 + 1).find('D') != std::string_view::npos) continue;
        const auto t = number(line.substr(0, c1));
        const auto d = number(line.substr(c1 + 1, c2 - c1 - 1));
        if (t || d) pts->push_back(t ? *t : *d);
    }
    if (pts->empty()) return nullptr;
    std::sort(pts->begin(), pts->end());
    return pts;
}

// The source's timing as SourceFrames holds it, its frames not yet read.
SourceFrames reading_timing(const SourceReading& reading) {
    SourceFrames s;
    s.time_base = reading.time_base;
    if (const auto r = reading.rate ? parse_rate(*reading.rate) : std::nullopt) s.rate = Rational{r->first, r->second};
    s.start_us = std::llround(reading.start * 1e6);
    s.format = reading.seeks_by_search ? "mpegts" : "";
    s.b_frames = reading.b_frames;
    return s;
}

}  // namespace

SourceReading probe_reading(const fs::path& video) {
    SourceReading reading;
    const auto out = ffcmd::run_measure({ffcmd::ffprobe_program(), timing_args(video), video});
    if (!out) return reading;
    const auto t = parse_timing(out->stdout_text);
    if (!t) return reading;
    const auto& [stream, format] = *t;
    if (const auto r = guessed_rate(stream)) reading.stated = fmt::format("{}/{}", r->num, r->den);
    const std::string name = format_name(format);
    reading.start = json_number_text(format, "start_time").value_or(0.0);
    reading.seconds = json_number_text(format, "duration").value_or(0.0);
    reading.b_frames = out_of_order(stream);
    if (const auto tb = stream.contains("time_base") && stream["time_base"].is_string()
                            ? parse_fraction(stream["time_base"].get<std::string>())
                            : std::nullopt) {
        reading.time_base = Rational{tb->first, tb->second};
    }
    reading.frame_pts = frame_times(video);
    if (reading.frame_pts && reading.time_base.num > 0) {
        reading = over_stretch(reading, 0.0, std::nullopt);
    } else {
        // Unread frames: the header's rate, as steady as its average tells,
        // unless it is a clock.
        reading.frame_pts = nullptr;
        if (reading.stated && rate_fps(*reading.stated) <= kMostFps) reading.rate = reading.stated;
        reading.steady = steady_rate(stream["r_frame_rate"].get<std::string>(), stream["avg_frame_rate"].get<std::string>());
        reading.gapless = reading.steady;
    }
    if ((name == "flv" || name == "avi") && reading.b_frames) {
        const std::int64_t start = std::llround(reading.start * 1e6);
        reading.seek_reach_us = first_decoding_us(video).value_or(start) - start + kReorderSeekMicros;
    }
    if (seek_kind(name) == SeekKind::Search) {
        reading.seeks_by_search = true;
        reading.clock_from_streams = true;
        reading.picture_start = json_number_text(stream, "start_time");
        reading.sound_start = sound_start(video);
    }
    return reading;
}

namespace {

// How far off its grid a frame may lie and the grid still hold it: a
// recorder's jitter of several milliseconds (6 ms either way at 60 fps), but
// less than a frame of a grid at 60 fps lies off one at 30, 50 or 48 (8.3 ms),
// so frames of a faster grid never pass for a slower one; and never as far
// as half a step of the grid, so each frame's slot is plain.
constexpr double kMostJitter = 0.0075;
constexpr double kSlotSlack = 0.45;
// A grid the frames fill less than half of (frames only on change, or a
// faster grid tried for frames that jitter too far for their own) must hold
// them this close: frames at random times fit some arc of 0.9 of a step as
// often as one stretch in eight, but one of 0.6 almost never, while a
// recorder's few milliseconds stay well inside it.
constexpr double kSparseSlotSlack = 0.3;
constexpr double kSparseFill = 0.5;
// Frames a stretch needs for its grid to be told from chance: fewer (a hook
// of a few frames only on change) keep the recording's pace.
constexpr std::size_t kFewestToTell = 24;
// Rates this close (parts of the rate) are one grid over any stretch short
// enough that its frames' jitter hides the difference (59.94 and 60).
constexpr double kTwinRates = 0.005;

// The rates recorders write, slowest first.
constexpr Rational kRecorderRates[] = {{10, 1},       {12, 1},  {15, 1},  {24000, 1001}, {24, 1},
                                       {25, 1},       {30000, 1001},      {30, 1},  {48, 1},
                                       {50, 1},       {60000, 1001},      {60, 1},  {72, 1},
                                       {90, 1},       {100, 1}, {120000, 1001},     {120, 1},
                                       {144, 1},      {165, 1}, {240, 1}};

Rational reduced(std::int64_t num, std::int64_t den) {
    const std::int64_t g = gcd(num, den);
    return g > 0 ? Rational{num / g, den / g} : Rational{num, den};
}

// How frames lie on a grid: the farthest any lies off it (seconds), the
// grid's phase against the first frame (frames of the grid), and whether a
// frame lies on every step.
struct GridFit {
    double off = 0.0;
    double phase = 0.0;
    bool gapless = true;
};

// Frames [first, last) on a grid of `rate` placed where the farthest frame
// lies least off it (the middle of the narrowest arc holding every frame's
// place within a step), each frame on a slot of its own. Nothing where two
// share a slot, or one lies as far as kSlotSlack of a step off.
std::optional<GridFit> grid_fit(const std::vector<std::int64_t>& pts, std::size_t first, std::size_t last,
                                Rational time_base, Rational rate) {
    if (rate.num <= 0 || rate.den <= 0 || last <= first) return std::nullopt;
    const double per_tick = time_base.value() * rate.value();  // frames of the grid a tick
    const auto steps = [&](std::size_t i) { return static_cast<double>(pts[i] - pts[first]) * per_tick; };
    std::vector<double> places;
    places.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) places.push_back(steps(i) - std::floor(steps(i)));
    std::sort(places.begin(), places.end());
    // The widest gap between places (round the step's end) leaves the
    // narrowest arc holding them all.
    double gap = places.front() + 1.0 - places.back(), arc_start = places.front();
    for (std::size_t j = 1; j < places.size(); ++j) {
        if (places[j] - places[j - 1] > gap) {
            gap = places[j] - places[j - 1];
            arc_start = places[j];
        }
    }
    const double half = (1.0 - gap) / 2.0;
    GridFit fit{half / rate.value(), arc_start + half, true};
    if (half >= kSlotSlack) return std::nullopt;
    double previous = 0.0;
    for (std::size_t i = first; i < last; ++i) {
        const double slot = std::round(steps(i) - fit.phase);
        if (i > first && slot <= previous) return std::nullopt;
        fit.gapless = fit.gapless && (i == first || slot == previous + 1.0);
        previous = slot;
    }
    return fit;
}

// Where the stretch's first frame lies off the grid `fit` puts the frames
// from the second on (frames of the grid, later positive), where a rate
// filter counting whole frames from the first would put another frame on a
// slot not its own (they lie half a frame apart or more); else 0, so the
// filter counts from the first frame as it always did.
double first_frame_lead(const std::vector<std::int64_t>& pts, std::size_t first, std::size_t last, Rational time_base,
                        Rational rate, const GridFit& fit) {
    const double per_tick = time_base.value() * rate.value();
    const auto off = [&](std::size_t i) {
        const double at = static_cast<double>(pts[i] - pts[first + 1]) * per_tick - fit.phase;
        return at - std::round(at);
    };
    const double lead = off(first);
    double apart = 0.0;
    for (std::size_t i = first + 1; i < last; ++i) apart = std::max(apart, std::abs(off(i) - lead));
    return apart >= kSlotSlack ? lead : 0.0;
}

}  // namespace

Pace frames_pace(const std::vector<std::int64_t>& pts, std::size_t first, std::size_t last, Rational time_base,
                 std::optional<Rational> stated) {
    last = std::min(last, pts.size());
    if (first + 4 > last || time_base.num <= 0) return {};
    // The grid is judged from the second frame on: a first frame that lasts
    // longer (a fragmented MP4 whose sound was primed, an AVI whose MP3 was)
    // does no harm, as the segments' own check of the rate has it.
    const std::size_t from = first + 1;
    const auto is_stated = [&](Rational r) { return stated && r.num * stated->den == stated->num * r.den; };
    std::vector<Rational> rates(std::begin(kRecorderRates), std::end(kRecorderRates));
    // A stated rate joins them where a header could state it (25/1,
    // 30000/1001), not an average over frames that jitter (345600/5761).
    const bool plain = stated && (stated->den == 1 || stated->den == 1001);
    if (plain && stated->value() <= kMostFps && std::none_of(rates.begin(), rates.end(), is_stated)) {
        rates.push_back(*stated);
        std::sort(rates.begin(), rates.end(), [](Rational a, Rational b) { return a.value() < b.value(); });
    }
    const double span = static_cast<double>(pts[last - 1] - pts[from]) * time_base.value();
    const auto holds = [&](Rational r) -> std::optional<GridFit> {
        const auto fit = grid_fit(pts, from, last, time_base, r);
        if (!fit || fit->off > kMostJitter) return std::nullopt;
        const double fill = static_cast<double>(last - 1 - from) / (span * r.value());
        if (fill < kSparseFill && fit->off * r.value() >= kSparseSlotSlack) return std::nullopt;
        return fit;
    };
    // The slowest grid holding every frame; of it and a twin rate just
    // faster (59.94 and 60), the stated one, else the one the frames lie
    // nearer.
    for (std::size_t k = 0; k < rates.size(); ++k) {
        auto fit = holds(rates[k]);
        if (!fit) continue;
        Rational best = rates[k];
        for (std::size_t t = k + 1;
             !is_stated(best) && t < rates.size() && rates[t].value() <= rates[k].value() * (1.0 + kTwinRates); ++t) {
            const auto twin = holds(rates[t]);
            if (twin && (is_stated(rates[t]) || twin->off < fit->off)) {
                best = rates[t];
                fit = twin;
            }
        }
        return {best, true, fit->gapless, first_frame_lead(pts, first, last, time_base, best, *fit)};
    }
    // No grid holds them: their count over their span, each frame at its own time.
    if (!(span > 0.0)) return {};
    const double fps = static_cast<double>(last - 1 - from) / span;
    // A rate recorders use, where its count over the span comes within half
    // a frame of theirs.
    std::optional<Rational> named;
    for (const Rational& r : kRecorderRates) {
        if (std::abs(r.value() - fps) * span <= 0.5 &&
            (!named || std::abs(r.value() - fps) < std::abs(named->value() - fps))) {
            named = r;
        }
    }
    const Rational rate = named ? *named : reduced(std::llround(fps * 1000.0), 1000);
    if (rate.num <= 0) return {};
    return {rate, false, false};
}

namespace {

// The reading of the whole recording for its frames [first, last): its
// pace, the stretch's first frame placed on its grid.
SourceReading on_recording_grid(const SourceReading& reading, std::size_t first, std::size_t last) {
    SourceReading out = reading;
    out.lead = 0.0;
    const auto rate = reading.steady && reading.rate ? parse_rate(*reading.rate) : std::nullopt;
    const auto& pts = *reading.frame_pts;
    last = std::min(last, pts.size());
    if (!rate || first + 2 >= last) return out;
    const Rational r{rate->first, rate->second};
    if (const auto fit = grid_fit(pts, first + 1, last, reading.time_base, r)) {
        out.lead = first_frame_lead(pts, first, last, reading.time_base, r, *fit);
    }
    return out;
}

}  // namespace

SourceReading over_stretch(const SourceReading& reading, double from, std::optional<double> to) {
    if (!reading.frame_pts || reading.time_base.num <= 0) return reading;
    const auto& pts = *reading.frame_pts;
    const auto tick_at = [&](double seconds) {
        return std::llround((reading.start + seconds) * static_cast<double>(reading.time_base.den) /
                            static_cast<double>(reading.time_base.num));
    };
    // A stretch from its first frame, a frame or so before its asked start
    // being no different.
    auto first = static_cast<std::size_t>(std::lower_bound(pts.begin(), pts.end(), tick_at(from)) - pts.begin());
    const auto last = to ? static_cast<std::size_t>(std::lower_bound(pts.begin(), pts.end(), tick_at(*to)) - pts.begin())
                         : pts.size();
    const auto stated = reading.stated ? parse_fraction(*reading.stated) : std::nullopt;
    const bool whole = from == 0.0 && !to;
    first = std::min(first, pts.size());
    // A stretch too short to tell its grid from chance (a hook of a few
    // frames only on change) keeps the whole recording's pace, its first
    // frame placed on that grid.
    if (!whole && (last < first + kFewestToTell)) return on_recording_grid(reading, first, last);
    const Pace pace = frames_pace(pts, first, last, reading.time_base,
                                  stated ? std::optional(Rational{stated->first, stated->second}) : std::nullopt);
    if (!pace.rate) {
        if (whole) {
            SourceReading out = reading;
            out.rate = reading.stated && rate_fps(*reading.stated) <= kMostFps ? reading.stated : std::nullopt;
            out.steady = out.rate.has_value();
            out.gapless = out.steady;
            return out;
        }
        return on_recording_grid(reading, first, last);
    }
    SourceReading out = reading;
    out.rate = fmt::format("{}/{}", pace.rate->num, pace.rate->den);
    out.steady = pace.even;
    out.gapless = pace.gapless;
    out.lead = pace.lead;
    return out;
}

bool paced_as_stated(const SourceReading& reading) {
    return reading.steady && reading.gapless && reading.rate && reading.stated && *reading.rate == *reading.stated;
}

double shown_fps(const fs::path& video, double stated_fps) {
    if (stated_fps <= kMostFps) return stated_fps;
    const auto reading = probe_reading(video);
    return reading.rate && reading.frame_pts ? rate_fps(*reading.rate) : 0.0;
}

namespace {

// How far around a stretch's end its packets are read, for the frame that
// ends it.
constexpr double kEndReach = 0.5;

// ffprobe's arguments for the source's frames around `from` seconds
// (`before` seconds before it) and, for a stretch ending at `to`, those
// around its end in the same run; nothing where the timing is unknown.
std::optional<std::vector<std::string>> around_args(const SourceReading& reading, const fs::path& path, double from,
                                                    double before, std::optional<double> to = std::nullopt) {
    if (reading.time_base.num <= 0) return std::nullopt;
    const auto window = packet_window(reading.start, from, from, before);
    auto args = packet_args(path, std::pair{window.first, reading.start + from + 1.0});
    if (to) {
        const auto end = packet_window(reading.start, *to, *to, kEndReach);
        const auto at = std::find(args.begin(), args.end(), "-read_intervals") + 1;
        *at = end.first <= reading.start + from + 1.0 ? fmt::format("{:.6f}%{:.6f}", window.first, end.second)
                                                      : fmt::format("{},{:.6f}%{:.6f}", *at, end.first, end.second);
    }
    return args;
}

// Those frames, with their timing, from what ffprobe said; nothing when they
// cannot be read. A packet read twice (two windows meeting at a keyframe)
// counts once.
std::optional<SourceFrames> frames_read(const SourceReading& reading, const Result<std::string>& said) {
    auto frames = said ? parse_packets(*said) : std::nullopt;
    if (!frames || frames->empty()) return std::nullopt;
    const auto same = [](const SourceFrame& a, const SourceFrame& b) { return a.pts == b.pts && a.pos == b.pos; };
    frames->erase(std::unique(frames->begin(), frames->end(), same), frames->end());
    SourceFrames s = reading_timing(reading);
    s.frames = std::move(*frames);
    return s;
}

std::optional<SourceFrames> frames_around(const SourceReading& reading, const fs::path& path, double from,
                                          double before, std::optional<double> to = std::nullopt) {
    const auto args = around_args(reading, path, from, before, to);
    if (!args) return std::nullopt;
    const auto out = ffcmd::run_measure({ffcmd::ffprobe_program(), *args, path});
    return frames_read(reading, out.map([](ffcmd::ToolOutput o) { return std::move(o.stdout_text); }));
}

// The first frame a read from `from_us` (after the container's start)
// keeps, as ffmpeg shifts the packets' times; nothing past the last.
std::optional<std::int64_t> first_kept(const SourceFrames& s, std::int64_t from_us) {
    const std::int64_t offset = ticks(s, -(s.start_us + from_us));
    const auto at = std::find_if(s.frames.begin(), s.frames.end(),
                                 [&](const SourceFrame& f) { return f.pts + offset >= 0; });
    if (at == s.frames.end()) return std::nullopt;
    return at - s.frames.begin();
}

// Frame k's time in microseconds after the container's start.
std::int64_t frame_micros(const SourceFrames& s, std::int64_t k) {
    return micros_of(s, static_cast<double>(s.frames[k].pts)) - s.start_us;
}

// The source's first frame at or after `from_us`: the first a read from
// there keeps, or the next where the seek, rounded to the stream's ticks,
// keeps the one before (an AVI whose time base is one frame).
std::optional<std::int64_t> first_at_or_after(const SourceFrames& s, std::int64_t from_us) {
    const auto k = first_kept(s, from_us);
    if (!k || frame_micros(s, *k) >= from_us) return k;
    if (*k + 1 >= static_cast<std::int64_t>(s.frames.size())) return std::nullopt;
    return *k + 1;
}

// A seek onto frame k: its time down to the millisecond, so that the seek
// keeps it first and the sound starts with it; nothing where that seek would
// start before `from_us` or keep another frame first.
std::optional<std::int64_t> seek_onto(const SourceFrames& s, std::int64_t k, std::int64_t from_us) {
    const std::int64_t moved_us = frame_micros(s, k) / 1000 * 1000;
    if (moved_us < from_us || first_kept(s, moved_us) != k) return std::nullopt;
    return moved_us;
}

// Milliseconds (negative) a read from `from_us` is sought earlier in a
// source whose seek lands on any packet: onto the last keyframe at or before
// its first frame that a seek is sure to start on, or onto the file's start
// when there is none (sought to 0, ffmpeg reads an MPEG-TS from its first
// packet). 0: none is needed. Nothing when the frames read, not reaching back
// to the file's start (`from_file_start`), hold no such keyframe.
std::optional<std::int64_t> keyframe_lead(const SourceFrames& s, std::int64_t from_us, bool from_file_start) {
    const auto k = first_kept(s, from_us);
    if (!k || (s.frames[*k].key && seek_before(s, *k))) return 0;
    for (std::int64_t j = *k - 1; j > 0; --j) {
        if (!s.frames[j].key) continue;
        const auto seek = seek_before(s, j);
        if (!seek) continue;
        const std::int64_t lead = *seek / 1000 - from_us / 1000;
        return lead < 0 ? lead : 0;
    }
    if (!from_file_start) return std::nullopt;
    return -(from_us / 1000);
}

// The lead of a read from `from` seconds (keyframe_lead), found in `s`, the
// frames `reach` seconds before it, or in frames read further back, each
// window twice as long, until a keyframe or the file's start is among them.
// Only the frames since the keyframe before the read are read, not the file.
// `clear_ms`: the keyframe lies at least that long before the read.
std::int64_t lead_reaching_back(const SourceReading& reading, const fs::path& path, double from,
                                std::optional<SourceFrames> s, double reach, std::int64_t clear_ms = 0) {
    const std::int64_t from_us = micros(seconds_arg(from));
    clear_ms = std::min(clear_ms, from_us / 1000);
    // 2^20 times the first reach covers any recording.
    for (int widened = 0; s && widened <= 20; ++widened) {
        // The window starts at or before the file's start (packet_window).
        if (const auto lead = keyframe_lead(*s, from_us - clear_ms * 1000, from < reach)) return *lead - clear_ms;
        reach *= 2.0;
        s = frames_around(reading, path, from, reach);
    }
    return 0;
}

}  // namespace

std::int64_t keyframe_lead_ms(const SourceReading& reading, const fs::path& path, double from) {
    const std::int64_t from_us = micros(seconds_arg(from));
    if (!reading.seeks_by_search || from_us <= 0) return 0;
    return lead_reaching_back(reading, path, from, frames_around(reading, path, from, kKeyframeReach), kKeyframeReach);
}

std::int64_t working_seek_ms(const SourceReading& reading, const fs::path& path, double from) {
    const std::int64_t ahead = seek_ahead_ms(reading, from);
    return ahead != 0 ? ahead : keyframe_lead_ms(reading, path, from);
}

namespace {

// The first frames span_seek reads: those `reach` seconds before a span's
// start, where it reads any.
double span_reach(const SourceReading& reading) { return reading.seeks_by_search ? kKeyframeReach : 1.0; }
bool span_needs_frames(const SourceReading& reading, double from) {
    return seek_ahead_ms(reading, from) == 0 && micros(seconds_arg(from)) > 0;
}

// Whether the video packets state other durations than the steps between
// their decoding times (by more than a tick's rounding): ffmpeg then moves
// the clock of a read sought earlier (SpanSeek). Only the packets decoded
// up to `until_us` (after the container's start) are compared, which were
// read one after another around a read's start: those read around its end
// come after a stretch left unread, a step no packet states.
bool durations_drift(const SourceFrames& s, std::int64_t until_us) {
    const std::int64_t until = ticks(s, s.start_us + until_us);
    std::vector<SourceFrame> by_dts;
    std::copy_if(s.frames.begin(), s.frames.end(), std::back_inserter(by_dts),
                 [&](const SourceFrame& f) { return f.dts <= until; });
    std::stable_sort(by_dts.begin(), by_dts.end(),
                     [](const SourceFrame& a, const SourceFrame& b) { return a.dts < b.dts; });
    for (std::size_t i = 0; i + 1 < by_dts.size(); ++i) {
        const SourceFrame& a = by_dts[i];
        if (a.duration > 0 && std::abs(by_dts[i + 1].dts - a.dts - a.duration) > 1) return true;
    }
    return false;
}

// A clock's lag of `lag` ticks in whole milliseconds, rounded down: the
// frame asked, up to a millisecond after the read's start, stays at or
// after it once the clock is moved back by it.
std::int64_t lag_ms(const SourceFrames& s, std::int64_t lag) {
    const std::int64_t lag_us = micros_of(s, static_cast<double>(lag));
    return lag_us >= 0 ? lag_us / 1000 : -((-lag_us + 999) / 1000);
}

// The first of the frames a read keeps that can be found in the file by its
// place: a picture from a packet without a time of its own (a keyframe where
// a recording's loop joins) comes out with no place. The read's clock runs
// as late at its next frame.
std::optional<std::pair<std::int64_t, std::int64_t>> placed_frame(const MeasuredFrames& measured) {
    const auto at = std::find_if(measured.begin(), measured.end(), [](const auto& f) { return f.second >= 0; });
    if (at == measured.end()) return std::nullopt;
    return *at;
}

// How many whole milliseconds later than its packets' times ffmpeg's clock
// of `read` (whose clock 0 is `from_us` after the container's start) runs:
// the first frame it keeps measured, and found among `s` by its place in the
// file. Nothing when that frame cannot be measured or found.
std::optional<std::int64_t> clock_lag_ms(const SourceFrames& s, const InputRead& read, std::int64_t from_us) {
    const auto said = run_probes({{ffcmd::ffmpeg_program(), measure_args(read), true, read.path}});
    const auto measured = placed_frame(said[0] ? parse_measure(*said[0], s.time_base) : MeasuredFrames{});
    if (!measured) return std::nullopt;
    const auto at = std::find_if(s.frames.begin(), s.frames.end(), [&](const SourceFrame& f) {
        return f.pos == measured->second;
    });
    if (at == s.frames.end()) return std::nullopt;
    return lag_ms(s, measured->first - (at->pts + ticks(s, -(s.start_us + from_us))));
}

// ffmpeg's arguments that show every frame a decode of `read`'s source gives
// from its seek on, `seconds` long, on the source's own clock: no jump in
// that clock is mended (-copyts), so each frame keeps the time a decode of
// the whole file gives it (but the first two or so after the keyframe, which
// only a decoder that went through the frames before would time alike).
std::vector<std::string> plain_decode_args(const InputRead& read, double seconds) {
    return {"-nostdin", "-hide_banner", "-nostats", "-loglevel", "info", "-threads", "1", "-copyts",
            "-ss", read.from.value_or("0"), "-t", seconds_arg(seconds), "-i", ffcmd::media_path_arg(read.path),
            "-filter_complex", "[0:v]showinfo[v]", "-map", "[v]", "-f", "null", "-"};
}

// clock_lag_ms for a source whose packets do not tell when a picture is
// shown: the first frame `read` keeps measured against the time the same
// frame (found by its place in the file) has in a plain decode of the
// stretch from the read's keyframe. Both decodes run side by side.
std::optional<std::int64_t> shown_clock_lag_ms(const SourceFrames& s, const InputRead& read, std::int64_t from_us,
                                               std::int64_t seek_ms) {
    const double stretch = static_cast<double>(-seek_ms) / 1e3 + 1.0;
    const auto said = run_probes({{ffcmd::ffmpeg_program(), measure_args(read), true, read.path},
                                  {ffcmd::ffmpeg_program(), plain_decode_args(read, stretch), true, read.path}});
    const auto measured = placed_frame(said[0] ? parse_measure(*said[0], s.time_base) : MeasuredFrames{});
    const MeasuredFrames plain = said[1] ? parse_measure(*said[1], s.time_base, SIZE_MAX) : MeasuredFrames{};
    if (!measured) return std::nullopt;
    const auto at =
        std::find_if(plain.begin(), plain.end(), [&](const auto& f) { return f.second == measured->second; });
    if (at == plain.end()) return std::nullopt;
    return lag_ms(s, measured->first - (at->first - ticks(s, s.start_us + from_us)));
}

// Whether the frames come out of order while every packet carries its
// decoding time as its presentation time (an MP4 written without composition
// offsets, remuxed): the packets do not tell when a picture is shown.
bool shown_unknown(const SourceFrames& s) {
    return s.b_frames &&
           std::all_of(s.frames.begin(), s.frames.end(), [](const SourceFrame& f) { return f.pts == f.dts; });
}

// How long before a read of such a source (whose clock drifts) its keyframe
// lies at least. A decode of the whole file shows, for the few frames the
// decoder holds back past a keyframe's packet time, pictures from before
// that keyframe, and the keyframe itself later than its packet says; a
// decode that starts on the keyframe shows neither alike.
constexpr std::int64_t kShownClearMs = 500;

// The seek `out`, sought earlier in a source whose packets' durations
// drift, decoded on one thread (so the decoder holds back as many packets
// on every machine) and its clock moved back by what ffmpeg adds. Where
// frames decoded out of order all carry their decoding time as their
// presentation time (an MP4 written without composition offsets, remuxed),
// the packets do not tell when a picture is shown: what ffmpeg adds is then
// found against a plain decode of the stretch (shown_clock_lag_ms).
void settle_clock(SpanSeek& out, const fs::path& path, const SourceFrames& s) {
    out.one_thread = true;
    InputRead planned{path, seconds_arg(out.from), std::nullopt, true, false, std::nullopt};
    planned = sought_ahead(std::move(planned), out.seek_ms);
    planned.one_thread = true;
    const std::int64_t from_us = micros(seconds_arg(out.from));
    const auto lag = shown_unknown(s) ? shown_clock_lag_ms(s, planned, from_us, out.seek_ms)
                                   : clock_lag_ms(s, planned, from_us);
    out.clock_ms = lag.value_or(0);
}

// `out` sought earlier onto the keyframe before its start (lead_reaching_back,
// from the frames `s` read around it), its clock settled where the packets'
// durations drift: onto one at least kShownClearMs before it where they do
// not tell when a picture is shown either.
void lead_onto_keyframe(SpanSeek& out, const SourceReading& reading, const fs::path& path,
                        std::optional<SourceFrames> s) {
    const auto drifting = s && durations_drift(*s, micros(seconds_arg(out.from))) ? s : std::nullopt;
    const std::int64_t clear_ms = drifting && shown_unknown(*drifting) ? kShownClearMs : 0;
    out.seek_ms = lead_reaching_back(reading, path, out.from, std::move(s), kKeyframeReach, clear_ms);
    if (out.seek_ms < 0 && drifting) settle_clock(out, path, *drifting);
}

// span_seek with the frames it reads first already read (`s`).
SpanSeek span_seek_in(const SourceReading& reading, const fs::path& path, double from,
                      const std::optional<SourceFrames>& s) {
    SpanSeek out{from, seek_ahead_ms(reading, from)};
    const std::int64_t from_us = micros(seconds_arg(from));
    if (!span_needs_frames(reading, from) || !s) return out;
    const auto k = first_at_or_after(*s, from_us);
    if (!k) return out;
    // The seek stays where it is when a frame before lies within the
    // millisecond of its first.
    if (const auto moved_us = seek_onto(*s, *k, from_us)) out.from = static_cast<double>(*moved_us) / 1e6;
    if (reading.seeks_by_search) lead_onto_keyframe(out, reading, path, s);
    return out;
}

}  // namespace

namespace {

// Whether every tick of the stream holds a frame (an AVI, whose time base
// is one frame): its frames' times are known without reading them.
bool ticks_are_frames(const SourceReading& reading) {
    const auto rate = reading.rate ? parse_rate(*reading.rate) : std::nullopt;
    if (!rate || reading.time_base.num <= 0 || reading.b_frames) return false;
    return reading.time_base.num * rate->first == reading.time_base.den * rate->second;
}

// How long (microseconds, whole milliseconds) a read sought to `seek` lasts
// so that it keeps every frame before `to` seconds and no other, and its
// sound ends with its picture: up to the first frame at or after `to`,
// counted from the read's first frame, as ffmpeg's -t counts. The frames
// come from `s` (read around the start and the end), or, where every tick
// holds a frame, from the ticks. Nothing where neither tells.
std::optional<std::int64_t> length_to_frame(const SourceReading& reading, const std::optional<SourceFrames>& s,
                                            const SpanSeek& seek, double to) {
    const SourceFrames timing = s ? *s : reading_timing(reading);
    if (timing.time_base.num <= 0) return std::nullopt;
    const std::int64_t seek_us = micros(seconds_arg(seek.from));
    const std::int64_t to_us = std::llround(to * 1e6);
    // Ticks of the read's first frame, of the frame that ends it and of the one before.
    std::int64_t first = 0, end = 0, last = 0;
    const std::optional<std::int64_t> k = s ? first_kept(*s, seek_us) : std::nullopt;
    std::int64_t after = k ? *k : 0;
    if (k) {
        first = s->frames[*k].pts;
        const auto n = static_cast<std::int64_t>(s->frames.size());
        while (after < n && frame_micros(*s, after) < to_us) ++after;
        if (after == n) after = *k;
    }
    if (k && after > *k) {
        end = s->frames[after].pts;
        last = s->frames[after - 1].pts;
    } else if (ticks_are_frames(reading) && seek.seek_ms == 0 && (k || seek_us == 0)) {
        // Read from the file's start, its first frame is at the container's start.
        if (!k) first = ticks(timing, timing.start_us);
        end = ticks(timing, timing.start_us + to_us);
        if (micros_of(timing, static_cast<double>(end)) < timing.start_us + to_us) ++end;
        last = end - 1;
    } else {
        return std::nullopt;
    }
    if (end <= first) return std::nullopt;
    // Down to the millisecond: -t is written so, and the frame at its end
    // must stay out.
    const std::int64_t ms = (end - first) * timing.time_base.num * 1000 / timing.time_base.den;
    const std::int64_t length = ticks(timing, ms * 1000);
    if (!(length > last - first && length <= end - first)) return std::nullopt;
    return ms * 1000;
}

}  // namespace

SpanSeek span_seek(const SourceReading& reading, const fs::path& path, double from, std::optional<double> to) {
    // A span with an end reads the frames there even when its start needs
    // none (a read from the file's start): ffmpeg counts -to from the read's
    // first frame, which may lie after the container's start (a Matroska
    // whose picture starts 21 ms into its clock), and would keep a frame
    // past the end.
    const bool needed = span_needs_frames(reading, from) || to.has_value();
    auto s = needed ? frames_around(reading, path, from, span_reach(reading), to) : std::nullopt;
    SpanSeek seek = span_seek_in(reading, path, from, s);
    if (to && seek.from < *to) {
        if (const auto length = length_to_frame(reading, s, seek, *to)) {
            seek.to = seconds_as_given(seek.from) + static_cast<double>(*length) / 1e6;
        }
    }
    return seek;
}

SpanSeek working_seek(const SourceReading& reading, const fs::path& path, double from) {
    SpanSeek out{from, seek_ahead_ms(reading, from)};
    if (out.seek_ms != 0 || !reading.seeks_by_search || micros(seconds_arg(from)) <= 0) return out;
    lead_onto_keyframe(out, reading, path, frames_around(reading, path, from, kKeyframeReach));
    return out;
}

std::optional<double> seek_onto_first_frame(const InputFrames& in) {
    if (!in.read.from || in.read.shift || in.count <= 0) return std::nullopt;
    const SourceFrames& s = in.source;
    const std::int64_t from_us = micros(*in.read.from);
    const std::int64_t clock_us = micros_of(s, static_cast<double>(-in.offset)) - s.start_us;
    if (std::abs(clock_us - from_us) < 1000) return std::nullopt;
    const auto k = first_at_or_after(s, from_us);
    const auto moved_us = k ? seek_onto(s, *k, from_us) : std::nullopt;
    if (!moved_us || *moved_us == from_us) return std::nullopt;
    return static_cast<double>(*moved_us) / 1e6;
}

double clock_base(const SourceReading& reading, const InputRead& read, bool sound) {
    const bool from_start = (!read.from || micros(*read.from) == 0) && !read.shift;
    const auto& stream_start = sound ? reading.sound_start : reading.picture_start;
    if (reading.clock_from_streams && from_start && stream_start) return std::max(reading.start, *stream_start);
    return reading.start;
}

std::int64_t seek_ahead_ms(const SourceReading& reading, double from) {
    const std::int64_t from_us = micros(seconds_arg(from));
    if (!reading.seek_reach_us || from_us >= *reading.seek_reach_us) return 0;
    const std::int64_t reach_ms = (*reading.seek_reach_us + 999) / 1000;
    return reach_ms - from_us / 1000;
}

InputRead sought_as(InputRead read, const SpanSeek& seek) {
    read = sought_ahead(std::move(read), seek.seek_ms);
    read.one_thread = seek.one_thread;
    if (seek.clock_ms != 0 && read.shift) {
        read.shift = seconds_arg(static_cast<double>(seek.seek_ms - seek.clock_ms) / 1e3);
    }
    return read;
}

InputRead sought_ahead(InputRead read, std::int64_t ahead_ms) {
    if (ahead_ms == 0 || !read.from) return read;
    const auto later = [&](std::int64_t ms) { return seconds_arg(static_cast<double>(ms) / 1e3); };
    const auto moved = [&](const std::string& t) { return later(micros(t) / 1000 + ahead_ms); };
    read.from = moved(*read.from);
    read.shift = later(ahead_ms);
    if (read.to && !read.length) read.to = moved(*read.to);
    return read;
}

namespace {

MomentRead read_placed(const SourceReading& reading, const fs::path& path, double from, std::optional<double> seconds,
                       SpanSeek seek) {
    // A stretch shorter than the way to its first frame keeps its own start.
    if (seconds && seek.from >= from + *seconds) seek = working_seek(reading, path, from);
    InputRead read{path, seconds_arg(seek.from), std::nullopt, true, false, std::nullopt};
    // The end stays where it was asked, moved onto the frame after it where
    // that is known: a start moved onto its frame reads that much less.
    if (seconds) read.to = seconds_arg((seek.to ? *seek.to : from + *seconds) - seconds_as_given(seek.from));
    return {sought_as(std::move(read), seek), seconds_as_given(seek.from)};
}

}  // namespace

MomentRead read_from(const SourceReading& reading, const fs::path& path, double from, std::optional<double> seconds) {
    const auto to = seconds ? std::optional(from + *seconds) : std::nullopt;
    return read_placed(reading, path, from, seconds, span_seek(reading, path, from, to));
}

double clock_at(const SourceReading& reading, const MomentRead& read, double at) {
    const double plain = std::max(seconds_as_given(at) - read.from, 0.0);
    const SourceFrames s = reading_timing(reading);
    // Finer ticks put the millisecond asked within a tick of its frames.
    if (read.read.shift || s.time_base.num <= 0 || s.time_base.num * 1000 <= s.time_base.den) return plain;
    // The first tick at or after `at`, on the read's clock (shifted by its
    // seek rounded to the ticks).
    const std::int64_t at_us = s.start_us + micros(seconds_arg(at));
    std::int64_t tick = ticks(s, at_us);
    if (micros_of(s, static_cast<double>(tick)) < at_us) ++tick;
    const std::int64_t on_clock = tick + ticks(s, -(s.start_us + micros(seconds_arg(read.from))));
    if (on_clock <= 0) return 0.0;
    const std::int64_t ms = (micros_of(s, static_cast<double>(on_clock)) + 500) / 1000;
    if (ticks(s, ms * 1000) != on_clock) return plain;
    return static_cast<double>(ms) / 1e3;
}

namespace {

// A still's read where ffmpeg's own seek lands on any frame asked (not an
// MPEG-TS, nothing sought ahead): its seek put on the stream's first tick at
// or after `from`. Frames lie on ticks, so the seek keeps the first frame at
// or after `from`, the frame the packets around it would show, without
// reading them; by the asked time alone, a seek rounded down to the tick
// of a frame just before it (a time base of one frame) would keep that one.
// Nothing where the ticks are too fine for a microsecond to name one.
std::optional<MomentRead> still_on_tick(const SourceReading& reading, const fs::path& path, double from) {
    if (reading.seeks_by_search || reading.time_base.num <= 0 || !span_needs_frames(reading, from)) {
        return std::nullopt;
    }
    const SourceFrames s = reading_timing(reading);
    const std::int64_t at_us = s.start_us + micros(seconds_arg(from));
    std::int64_t tick = ticks(s, at_us);
    if (micros_of(s, static_cast<double>(tick)) < at_us) ++tick;
    const std::int64_t tick_us = micros_of(s, static_cast<double>(tick));
    if (ticks(s, tick_us) != tick || ticks(s, -tick_us) != -tick) return std::nullopt;
    const std::int64_t seek_us = tick_us - s.start_us;
    InputRead read{path, micros_text(seek_us), std::nullopt, true, false, std::nullopt};
    return MomentRead{std::move(read), static_cast<double>(seek_us) / 1e6};
}

}  // namespace

std::vector<MomentRead> read_each_from(const SourceReading& reading, const fs::path& path,
                                       const std::vector<double>& times) {
    // The frames around each time, read side by side, where the seek cannot
    // be put on its frame without them.
    std::vector<Probe> probes;
    std::vector<std::optional<std::size_t>> probe_of;
    std::vector<std::optional<MomentRead>> on_tick;
    for (double t : times) {
        on_tick.push_back(still_on_tick(reading, path, t));
        const auto args = !on_tick.back() && span_needs_frames(reading, t)
                              ? around_args(reading, path, t, span_reach(reading))
                              : std::nullopt;
        probe_of.push_back(args ? std::optional(probes.size()) : std::nullopt);
        if (args) probes.push_back({ffcmd::ffprobe_program(), *args, false, path});
    }
    const auto said = run_probes(std::move(probes));
    std::vector<MomentRead> reads;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (on_tick[i]) {
            reads.push_back(std::move(*on_tick[i]));
            continue;
        }
        const auto s = probe_of[i] ? frames_read(reading, said[*probe_of[i]]) : std::nullopt;
        const SpanSeek seek = span_seek_in(reading, path, times[i], s);
        reads.push_back(read_placed(reading, path, times[i], std::nullopt, seek));
    }
    return reads;
}

std::vector<std::string> stretch_args(const SourceReading& reading, const fs::path& path, double from, double seconds) {
    return read_from(reading, path, from, seconds).read.args();
}

InputRead input_read(const MediaInput& input, bool sound) {
    InputRead read{input.path, std::nullopt, std::nullopt, false, sound, std::nullopt};
    if (input.span) {
        read.from = seconds_arg(input.span->first);
        read.to = seconds_arg(input.span->second);
    }
    return sought_as(std::move(read), {0.0, input.seek_ahead_ms, input.clock_ms, input.one_thread});
}

std::int64_t InputRead::own_allowance() const {
    // ffmpeg takes an MPEG-TS packet more than 10 s before its input's start
    // for a jump in the recording's clock and moves every time after it by
    // as much: a read shifted back that far onto its keyframe would start
    // its picture at that keyframe. The allowance is widened to 10 s past
    // the shift.
    if (!shift) return 0;
    const std::int64_t back_s = -micros(*shift) / kMicros;
    return back_s >= 9 ? back_s + 11 : 0;
}

std::int64_t InputRead::allowance() const { return std::max(run_allowance.value_or(0), own_allowance()); }

void share_clock_allowance(std::vector<InputRead>& reads) {
    std::int64_t most = 0;
    for (const auto& read : reads) most = std::max(most, read.allowance());
    for (auto& read : reads) read.run_allowance = most;
}

std::vector<std::string> InputRead::args() const {
    std::vector<std::string> a;
    if (one_thread) a.insert(a.end(), {"-threads", "1"});
    // Every read of a run writes the run's one value, so whichever ffmpeg
    // keeps is the same.
    if (const std::int64_t seconds = allowance(); seconds > 0) {
        a.insert(a.end(), {"-dts_delta_threshold", std::to_string(seconds)});
    }
    if (from) a.insert(a.end(), {"-ss", *from});
    if (shift) a.insert(a.end(), {"-itsoffset", *shift});
    if (to) a.insert(a.end(), {length ? "-t" : "-to", *to});
    a.insert(a.end(), {"-i", ffcmd::media_path_arg(path)});
    return a;
}

double InputFrames::seconds_at(std::int64_t j) const {
    return static_cast<double>(source.frames[first + j].pts + offset) * source.time_base.value();
}

std::int64_t InputFrames::frames_before(double seconds) const {
    const std::int64_t threshold = ticks(source, std::llround(seconds * 1e6));
    std::int64_t n = 0;
    while (n < count && source.frames[first + n].pts + offset < threshold) ++n;
    return n;
}

tl::expected<std::vector<SourceFrames>, OneCallReason> read_sources(const std::vector<InputRead>& reads) {
    std::vector<Probe> probes;
    for (const auto& read : reads) probes.push_back({ffcmd::ffprobe_program(), timing_args(read.path), false, read.path});
    const auto outs = run_probes(std::move(probes));
    std::vector<SourceFrames> sources;
    for (const auto& out : outs) {
        // A file ffprobe cannot open, or without a picture, fails the one
        // call too, with ffmpeg's own words: nothing to add here.
        const auto timing = out ? parse_timing(*out) : std::nullopt;
        if (!timing) return tl::unexpected(OneCallReason());
        const auto& [stream, format] = *timing;
        SourceFrames s;
        const auto rate = guessed_rate(stream);
        const auto tb = stream.contains("time_base") && stream["time_base"].is_string()
                            ? parse_rate(stream["time_base"].get<std::string>())
                            : std::nullopt;
        if (!rate || !tb) return tl::unexpected(OneCallReason(kNoFrames));
        s.rate = *rate;
        s.time_base = Rational{tb->first, tb->second};
        s.start_us = std::llround(json_number_text(format, "start_time").value_or(0.0) * 1e6);
        s.seconds = json_number_text(format, "duration").value_or(0.0);
        s.format = format_name(format);
        s.b_frames = out_of_order(stream);
        sources.push_back(std::move(s));
    }
    return sources;
}

std::pair<double, double> packet_window(double start, double from, double to, double margin) {
    // ffprobe fails on an interval that starts before 0 in a file that
    // starts at 0 or later (Matroska); a file whose clock begins below 0
    // (an MPEG-TS whose clock wraps early) is read on that clock.
    return {std::max(start + from - margin, start < 0.0 ? start - margin : 0.0), start + to + margin};
}

double input_seconds(const SourceFrames& source, const InputRead& read) {
    if (read.to) {
        const double from = read.from ? static_cast<double>(micros(*read.from)) / 1e6 : 0.0;
        const double to = static_cast<double>(micros(*read.to)) / 1e6;
        return read.length ? to : to - from;
    }
    return source.seconds;
}

std::optional<OneCallReason> seeks_unknown(const SourceFrames& source) {
    if (seek_kind(source.format) != SeekKind::Unknown) return std::nullopt;
    return fmt::format("segments cannot be sought in a {} file", source.format);
}

namespace {

// The packets ffprobe reads for an input: those of its span and a little
// around it, or the whole file.
std::vector<std::string> input_packet_args(const SourceFrames& s, const InputRead& read) {
    std::optional<std::pair<double, double>> window;
    if (read.to) {
        const double from = read.from ? static_cast<double>(micros(*read.from)) / 1e6 : 0.0;
        // A read sought earlier onto a keyframe still ends where its asked
        // start puts its end: the lead's frames come on top of its length.
        const double lead = read.shift ? std::max(-static_cast<double>(micros(*read.shift)) / 1e6, 0.0) : 0.0;
        const double to = static_cast<double>(micros(*read.to)) / 1e6 + (read.length ? from : 0.0) + lead;
        window = packet_window(static_cast<double>(s.start_us) / 1e6, from, to, kWindowMargin);
    }
    return packet_args(read.path, window);
}

// The input placed on its source's frames by the first frames ffmpeg showed.
tl::expected<InputFrames, OneCallReason> place_input(SourceFrames source, const InputRead& read,
                                                     const std::vector<std::pair<std::int64_t, std::int64_t>>& measured) {
    if (measured.empty()) return tl::unexpected(OneCallReason(kUnplaced));
    const auto& frames = source.frames;
    const auto at = std::find_if(frames.begin(), frames.end(),
                                 [&](const SourceFrame& f) { return f.pos >= 0 && f.pos == measured[0].second; });
    if (at == frames.end()) return tl::unexpected(OneCallReason(kUnplaced));
    InputFrames in;
    in.read = read;
    in.first = at - frames.begin();
    in.offset = measured[0].first - at->pts;
    // The second frame must be the source's next one, at its own time: a
    // container that stores no presentation times leaves the decoder to make
    // them up, and they need not be the packets'.
    if (measured.size() > 1) {
        const auto next = static_cast<std::size_t>(in.first + 1);
        if (next >= frames.size() || frames[next].pos != measured[1].second ||
            frames[next].pts + in.offset != measured[1].first) {
            return tl::unexpected(OneCallReason(kUnplaced));
        }
    }
    std::int64_t last = static_cast<std::int64_t>(frames.size());
    if (read.to) {
        const std::int64_t length = read.length ? micros(*read.to) : micros(*read.to) - (read.from ? micros(*read.from) : 0);
        const std::int64_t end = frames[in.first].pts + ticks(source, length);
        last = in.first;
        while (last < static_cast<std::int64_t>(frames.size()) && frames[last].pts < end) ++last;
    }
    in.count = last - in.first;
    if (in.count <= 0) return tl::unexpected(OneCallReason(kUnplaced));
    in.source = std::move(source);
    return in;
}

}  // namespace

tl::expected<std::vector<InputFrames>, OneCallReason> place_inputs(std::vector<SourceFrames> sources,
                                                                   const std::vector<InputRead>& reads) {
    // Each input's packets and its first frames as ffmpeg shows them, all
    // side by side.
    std::vector<Probe> probes;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        probes.push_back({ffcmd::ffprobe_program(), input_packet_args(sources[i], reads[i]), false, reads[i].path});
        probes.push_back({ffcmd::ffmpeg_program(), measure_args(reads[i]), true, reads[i].path});
    }
    const auto outs = run_probes(std::move(probes));
    std::vector<InputFrames> inputs;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        auto frames = outs[2 * i] ? parse_packets(*outs[2 * i]) : std::nullopt;
        if (!frames || frames->empty()) return tl::unexpected(OneCallReason(kNoFrames));
        for (const auto& f : *frames) {
            if (f.hidden) return tl::unexpected(OneCallReason(kEditList));
        }
        sources[i].frames = std::move(*frames);
        const auto measured = outs[2 * i + 1] ? parse_measure(*outs[2 * i + 1], sources[i].time_base)
                                              : std::vector<std::pair<std::int64_t, std::int64_t>>{};
        auto in = place_input(std::move(sources[i]), reads[i], measured);
        if (!in) return tl::unexpected(std::move(in.error()));
        inputs.push_back(std::move(*in));
    }
    return inputs;
}

std::optional<OneCallReason> rate_varies(const InputFrames& in, std::int64_t begin) {
    if (begin < 0 || begin >= in.count || constant_rate(in.source, in.first + begin, in.count - begin)) {
        return std::nullopt;
    }
    return OneCallReason(kRateVaries);
}

std::optional<SegmentRead> first_segment_read(const InputFrames& in, std::int64_t end) {
    if (end <= 0 || end > in.count) return std::nullopt;
    SegmentRead r;
    r.read = in.read;
    const std::int64_t from = in.read.from ? micros(*in.read.from) : 0;
    const auto to = end_after(in, from, in.first, in.first + end - 1);
    if (!to) return std::nullopt;
    r.read.to = micros_text(*to);
    r.read.length = false;
    // An input that is not sought starts ffmpeg's clock at the earliest of
    // the streams read (in MPEG-TS the sound comes before the picture), so
    // the first segment reads the sound as the one call does, and throws it
    // away. Sought, the clock starts at the container's start either way.
    r.read.sound = in.read.sound && (!in.read.from || micros(*in.read.from) == 0);
    return r;
}

std::optional<SegmentRead> later_segment_read(const InputFrames& in, std::int64_t begin, std::int64_t end) {
    if (begin <= 0 || end <= begin || end > in.count) return std::nullopt;
    const std::int64_t k = in.first + begin;
    const auto seek = seek_before(in.source, k);
    if (!seek) return std::nullopt;
    const auto to = end_after(in, *seek, k, in.first + end - 1);
    if (!to) return std::nullopt;
    SegmentRead r;
    r.read.path = in.read.path;
    // The one call's allowance: a clock jump in the stretch reads as there.
    r.read.run_allowance = in.read.allowance();
    r.read.from = micros_text(*seek);
    r.read.to = micros_text(*to);
    r.shift = in.offset - ticks(in.source, -(*seek + in.source.start_us));
    return r;
}

SegmentStart segment_start(const InputFrames& in, std::int64_t begin, const SegmentRead& read) {
    SegmentStart start{measure_args(read.read), in.source.time_base, {}, read.read.path};
    const auto& frames = in.source.frames;
    for (std::int64_t k = in.first + begin; k < in.first + std::min(begin + 2, in.count); ++k) {
        start.frames.emplace_back(frames[k].pts + in.offset - read.shift, frames[k].pos);
    }
    return start;
}

bool starts_as_planned(const SegmentStart& start, const std::string& said) {
    return !start.frames.empty() && parse_measure(said, start.time_base) == start.frames;
}

std::optional<std::int64_t> nearest_segment_start(const InputFrames& in, std::int64_t ideal, std::int64_t lo,
                                                  std::int64_t hi) {
    const auto ok = [&](std::int64_t j) { return j > lo && j < hi && seek_before(in.source, in.first + j).has_value(); };
    const std::int64_t reach = std::max(ideal - lo, hi - ideal);
    for (std::int64_t d = 0; d <= reach; ++d) {
        if (ok(ideal - d)) return ideal - d;
        if (ok(ideal + d)) return ideal + d;
    }
    return std::nullopt;
}

std::vector<std::int64_t> written_frames(const InputFrames& in, std::int64_t begin, std::int64_t end, bool own_clock) {
    // do_video_out of ffmpeg 5: the frame's time in the encoder's time base
    // (1/rate, with extra bits), the drift against the frames written so
    // far, and as many copies as the drift calls for.
    const Rational tb = in.source.time_base;
    const Rational enc{in.source.rate.den, in.source.rate.num};
    int log2 = 0;
    for (std::int64_t d = enc.den; d > 1; d >>= 1) ++log2;
    const int extra_bits = std::clamp(29 - log2, 0, 16);
    const double duration = 1.0 / (in.source.rate.value() * enc.value());
    std::vector<std::int64_t> out;
    std::int64_t sync_opts = 0;
    std::int64_t previous = -1;  // the frame before, written or not
    std::int64_t nb0_history[3] = {0, 0, 0};
    const std::int64_t origin = own_clock ? in.source.frames[in.first + begin].pts : -in.offset;
    for (std::int64_t j = begin; j < end; ++j) {
        const std::int64_t pts = in.source.frames[in.first + j].pts - origin;
        double sync_ipts = static_cast<double>(rescale(pts, tb.num * enc.den * (1LL << extra_bits), tb.den * enc.num)) /
                           static_cast<double>(1LL << extra_bits);
        // Kept off exact halves, as ffmpeg does (0 counts as negative there).
        sync_ipts += (sync_ipts > 0 ? 1.0 : -1.0) / static_cast<double>(1 << 17);
        double delta0 = sync_ipts - static_cast<double>(sync_opts);
        const double delta = delta0 + duration;
        std::int64_t nb = 1, nb0 = 0;
        if (delta0 < 0 && delta > 0) delta0 = 0;
        if (delta < -1.1) {
            nb = 0;
        } else if (delta > 1.1) {
            nb = std::llrint(static_cast<float>(delta));
            if (delta0 > 1.1) nb0 = std::llrint(delta0 - 0.6);
        }
        nb0 = std::min(nb0, nb);
        for (std::int64_t i = 0; i < nb; ++i) out.push_back(i < nb0 && previous >= 0 ? previous : j);
        sync_opts += nb;
        previous = j;
        nb0_history[2] = nb0_history[1];
        nb0_history[1] = nb0_history[0];
        nb0_history[0] = nb0;
    }
    // At the end ffmpeg repeats the last frame as often as the middle of its
    // last three repeats.
    const std::int64_t tail = std::max(std::min(nb0_history[0], nb0_history[1]),
                                       std::min(std::max(nb0_history[0], nb0_history[1]), nb0_history[2]));
    for (std::int64_t i = 0; i < tail && previous >= 0; ++i) out.push_back(previous);
    return out;
}

namespace {

// Frame j of the input on the grid's fine time base, as settb rescales it.
std::int64_t on_fine_grid(const InputFrames& in, Rational grid, std::int64_t j) {
    const Rational tb = in.source.time_base;
    return rescale(in.source.frames[in.first + j].pts + in.offset, tb.num * grid.num * kGridSteps,
                   tb.den * grid.den);
}

}  // namespace

bool one_per_tick(const InputFrames& in, Rational grid, std::int64_t from, std::int64_t end, std::int64_t back) {
    if (from < 0 || end > in.count || from >= end || grid.num <= 0 || grid.den <= 0) return false;
    const std::int64_t start = on_fine_grid(in, grid, from);
    for (std::int64_t j = from; j < end; ++j) {
        // As the filter's expression rounds: halves away from zero.
        const double steps = std::round(static_cast<double>(on_fine_grid(in, grid, j) - start + back) /
                                        static_cast<double>(kGridSteps));
        if (steps != static_cast<double>(j - from)) return false;
    }
    return true;
}

std::int64_t grid_ticks_before(const InputFrames& in, Rational grid, double seconds) {
    if (in.count <= 0) return 0;
    const double rate = grid.value();
    const std::int64_t first = std::llround(in.seconds_at(0) * rate);
    return std::max<std::int64_t>(std::llround(seconds * rate) - first, 0);
}

std::optional<double> seam_lead(const InputFrames& in, Rational grid, std::int64_t from, std::int64_t end) {
    if (one_per_tick(in, grid, from, end)) return 0.0;
    if (from < 0 || end > in.count || from + 1 >= end) return std::nullopt;
    // The others' places against the first frame's: the grid's middle is theirs.
    const double start = in.seconds_at(from), rate = grid.value();
    double lo = (in.seconds_at(from + 1) - start) * rate - 1.0, hi = lo;
    for (std::int64_t j = from + 1; j < end; ++j) {
        const double off = (in.seconds_at(j) - start) * rate - static_cast<double>(j - from);
        lo = std::min(lo, off);
        hi = std::max(hi, off);
    }
    // Clearly nearer their own ticks than the next.
    constexpr double kClearOfHalf = 0.45;
    if (hi - lo > 2.0 * kClearOfHalf) return std::nullopt;
    const double lead = -(lo + hi) / 2.0;
    if (!one_per_tick(in, grid, from, end, grid_back(lead))) return std::nullopt;
    return lead;
}

std::int64_t grid_hair(Rational rate) {
    return std::llround(rate.value() * static_cast<double>(kGridSteps) / 1000.0);
}

namespace {

// Where the rate filter at the grid's own rate starts a first frame at
// `fine` ticks of the grid (kGridSteps a frame): on the tick before it where
// it lies a hair after one.
std::int64_t start_on_tick(std::int64_t fine, Rational grid) {
    return fine % kGridSteps <= grid_hair(grid) ? fine - fine % kGridSteps : fine;
}

}  // namespace

std::optional<std::int64_t> ticks_before_first(const InputFrames& in, Rational grid) {
    if (in.count <= 0 || grid.num <= 0 || grid.den <= 0) return std::nullopt;
    const std::int64_t first = on_fine_grid(in, grid, 0);
    if (first < 0) return std::nullopt;
    return (start_on_tick(first, grid) + kGridSteps - 1) / kGridSteps;
}

std::optional<double> first_frame_at_or_after(const SourceReading& reading, const fs::path& path, double from) {
    const auto s = frames_around(reading, path, from, 1.0);
    const auto k = s ? first_at_or_after(*s, micros(seconds_arg(from))) : std::nullopt;
    if (!k) return std::nullopt;
    return static_cast<double>(frame_micros(*s, *k)) / 1e6;
}

BodyTicks body_ticks(const SourceReading& pace, double clock, double fps, bool own_rate) {
    BodyTicks t{clock, fps, std::nullopt};
    const auto rate = pace.steady && pace.rate ? parse_rate(*pace.rate) : std::nullopt;
    if (rate) t.grid = Rational{rate->first, rate->second};
    t.nearest = own_rate && !t.grid;
    if (t.grid) {
        t.lead = pace.lead;
        t.on_ticks = own_rate;
    }
    return t;
}

std::optional<HookOpening> hook_opening(const SourceReading& source, const BodyTicks& body, double from) {
    if (!source.frame_pts || source.time_base.num <= 0 || !(body.fps > 0.0)) return std::nullopt;
    const auto& pts = *source.frame_pts;
    const auto as_seconds = [&](std::int64_t p) { return static_cast<double>(p) * source.time_base.value() - source.start; };
    const auto seconds = [&](std::size_t i) { return as_seconds(pts[i]); };
    // The first frame at or after `t`; the frames are in display order.
    const auto at_or_after = [&](double t) {
        const auto before = [&](std::int64_t p) { return as_seconds(p) < t - 1e-7; };
        return static_cast<std::size_t>(std::partition_point(pts.begin(), pts.end(), before) - pts.begin());
    };
    const std::size_t hook = at_or_after(seconds_as_given(from));
    const std::size_t head = at_or_after(body.clock);
    if (hook >= pts.size() || head > hook) return std::nullopt;
    // Each frame's time on the body's clock, as its render's rate filter
    // takes it: counted in whole frames of the grid from the body's first
    // frame, its own time, or its own time a millisecond early.
    double base = seconds(head) - body.clock;
    if (body.grid && body.on_ticks && base >= 0.0) {
        const double fine_per_second = body.grid->value() * static_cast<double>(kGridSteps);
        const std::int64_t fine = std::llround(base * fine_per_second);
        const std::int64_t start = start_on_tick(fine, *body.grid);
        if (start != fine) base = static_cast<double>(start) / fine_per_second;
    }
    const auto on_body = [&](std::size_t i) {
        if (body.nearest) return seconds(i) - body.clock;
        if (!body.grid) return seconds(i) - body.clock - 0.001;
        const double r = body.grid->value();
        return base + std::round((seconds(i) - seconds(head)) * r + body.lead) / r;
    };
    // The tick a frame first shows on, in frames of the body's rate: the
    // next (a frame within a millionth of a tick is on it, as the filter's
    // exact time base has it), or the nearest.
    const auto tick_of = [&](std::size_t i) {
        const double at = on_body(i) * body.fps;
        return body.nearest ? std::round(at) : std::ceil(at - 1e-6);
    };
    const double tick = std::max(tick_of(hook), 0.0);
    std::size_t shown = hook;
    while (shown + 1 < pts.size() && tick_of(shown + 1) <= tick) ++shown;
    return HookOpening{tick / body.fps, seconds(shown), seconds(hook)};
}

}  // namespace render
