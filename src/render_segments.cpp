// Segmented render: planning the segments on the source's frame grid, running
// them side by side, joining and checking the result.
#include "render_segments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "ffcmd.h"
#include "progress.h"
#include "subprocess.h"

namespace render {

namespace {

// A tolerance far below a frame and far above the rounding of a decimal.
constexpr double kTimeEps = 1e-6;

double parsed(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Seconds written with six decimals: the segment seeks sit half a frame away
// from every frame, and three decimals would not keep them there at 60 fps.
std::string fine_seconds(double s) { return fmt::format("{:.6f}", s); }

std::optional<std::pair<std::int64_t, std::int64_t>> parse_rate(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const long long num = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + slash) return std::nullopt;
    const long long den = std::strtoll(text.c_str() + slash + 1, &end, 10);
    if (*end != '\0' || num <= 0 || den <= 0 || num > 1'000'000 || den > 1'000'000) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{num, den};
}

std::optional<double> json_number_text(const util::Json& obj, const char* key) {
    if (!obj.contains(key) || !obj[key].is_string()) return std::nullopt;
    const std::string t = obj[key].get<std::string>();
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::size_t threads_per_segment(std::size_t cpu_threads, std::size_t k) {
    // libx264 keeps a lookahead of frames per thread: each segment gets its
    // share of the processors, so K encoders together hold about what one
    // encoder on the whole machine would.
    return std::max<std::size_t>(2, cpu_threads / std::max<std::size_t>(k, 1));
}

std::size_t count_source_reads(std::string_view graph) {
    std::size_t n = 0;
    for (auto pos = graph.find("[0:v]"); pos != std::string_view::npos; pos = graph.find("[0:v]", pos + 5)) ++n;
    return n;
}

// The layout graph fed from an input seeked to `seek` where the one-call
// render seeks to `from` (both as written on the command line): the frames
// are put back on the cut's clock before any filter sees them, so captions
// and panning crops read the times they would in the one-call render.
// ffmpeg takes a seek off every timestamp as a whole number of the stream's
// ticks, rounded to the nearest; the shift is the difference of the two
// rounded seeks, so each frame gets exactly the one call's timestamp. (A
// shift in seconds is truncated by setpts: a frame a tick early, and the ass
// filter, which reads whole milliseconds, shows a caption that starts on
// that frame one frame late.)
std::string shifted_graph(const FilterGraph& layout, const std::optional<std::string>& seek,
                          const std::optional<std::string>& from) {
    const std::string g = layout.complex ? layout.text : "[0:v]" + layout.text + "[v]";
    if (!seek || seek == from) return g;
    const std::size_t n = std::max<std::size_t>(count_source_reads(g), 1);
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < n; ++i) labels.push_back(fmt::format("[s_in{}]", i));
    std::string head = fmt::format("[0:v]setpts=PTS+round({}/TB)", *seek);
    if (from) head += fmt::format("-round({}/TB)", *from);
    if (n > 1) head += fmt::format(",split={}", n);
    for (const auto& l : labels) head += l;
    // The segment's own file starts at 0: an MP4 is written at a constant
    // rate, and frames starting later would be preceded by copies of the first.
    return head + ";" + relabel_graph(g, "s_", labels) + ";[s_v]setpts=PTS-STARTPTS[v]";
}

fs::path piece_path(const fs::path& temp, std::string_view piece) {
    return temp.parent_path() / fs::path(util::path_text(temp.stem()) + "." + std::string(piece));
}

std::vector<std::string> head_args(std::size_t threads) {
    return {"-y",       "-hide_banner", "-loglevel", "error", "-filter_complex_threads", "1",
            "-threads", std::to_string(threads)};
}

void push_span(std::vector<std::string>& a, std::optional<std::string> from, std::optional<std::string> to,
               const fs::path& input) {
    if (from) a.insert(a.end(), {"-ss", *from});
    if (to) a.insert(a.end(), {"-to", *to});
    a.insert(a.end(), {"-i", ffcmd::media_path_arg(input)});
}

void push_video_tail(std::vector<std::string>& a, const Config& cfg, std::string_view encoder,
                     std::optional<std::int64_t> frames, std::size_t threads, const fs::path& out) {
    a.insert(a.end(), {"-map", "[v]", "-an"});
    if (frames) a.insert(a.end(), {"-frames:v", std::to_string(*frames)});
    auto v = video_encoder_args(cfg, encoder);
    a.insert(a.end(), v.begin(), v.end());
    a.insert(a.end(), {"-threads", std::to_string(threads), ffcmd::media_path_arg(out)});
}

// The body's frames and where the later segments start, on one input.
struct BodyFrames {
    FrameGrid grid;
    std::optional<std::string> from, to;  // the input's span as the one-call render writes it
    double start = 0.0;                   // the span's start as ffmpeg reads it
    std::int64_t first = 0, count = 0;    // source frames [first, first + count)
};

std::optional<BodyFrames> body_frames(const MediaInput& input) {
    auto grid = probe_frame_grid(input.path);
    if (!grid) return std::nullopt;
    BodyFrames b;
    b.grid = *grid;
    std::int64_t last = grid->frames;
    if (input.span) {
        b.from = seconds_arg(input.span->first);
        b.to = seconds_arg(input.span->second);
        b.start = parsed(*b.from);
        b.first = grid->first_at_or_after(b.start);
        last = std::min(last, grid->first_at_or_after(parsed(*b.to)));
    }
    b.count = last - b.first;
    if (b.count <= 0) return std::nullopt;
    return b;
}

// Seek of the segment that starts with body frame j (from the span's first):
// half a frame before it, so neither neighbour is in doubt.
double seek_before(const BodyFrames& b, std::int64_t j) {
    const double t = static_cast<double>(b.first + j) * static_cast<double>(b.grid.den) / static_cast<double>(b.grid.num);
    return t - 0.5 / b.grid.fps();
}

// The segments after the first, each starting at body frame bounds[i].
void plan_later_segments(SegmentedRender& r, const Config& cfg, const BodyFrames& b, const MediaInput& input,
                         const FilterGraph& layout, std::string_view encoder, std::size_t threads,
                         const std::vector<std::int64_t>& bounds, const fs::path& temp) {
    for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
        const std::string seek = fine_seconds(seek_before(b, bounds[i]));
        const bool last = i + 2 == bounds.size();
        std::optional<std::string> to = last ? b.to : std::optional(fine_seconds(seek_before(b, bounds[i + 1])));
        SegmentJob job;
        job.output = piece_path(temp, fmt::format("seg{}.mp4", i));
        job.args = head_args(threads);
        push_span(job.args, seek, to, input.path);
        job.args.insert(job.args.end(), {"-filter_complex", shifted_graph(layout, seek, b.from)});
        push_video_tail(job.args, cfg, encoder, bounds[i + 1] - bounds[i], threads, job.output);
        job.seconds = static_cast<double>(bounds[i + 1] - bounds[i]) / b.grid.fps();
        r.video.push_back(std::move(job));
    }
}

bool worth_segments(const Config& cfg, std::string_view encoder) {
    // A hardware encoder has session limits and first-frame behaviour of its
    // own; a fixed output rate moves frames off the source's grid.
    return encoder == "libx264" && cfg.render.fps == 0;
}

SegmentJob audio_job(std::vector<std::string> args, const Config& cfg, const fs::path& temp, double seconds) {
    SegmentJob job;
    job.output = piece_path(temp, "audio.mp4");
    job.args = std::move(args);
    auto a = audio_encoder_args(cfg);
    job.args.insert(job.args.end(), a.begin(), a.end());
    job.args.push_back(ffcmd::media_path_arg(job.output));
    job.seconds = seconds;
    return job;
}

// ---- running -----------------------------------------------------------------

// A run that failed outright, or exited 0 after failing to write its output
// (a full disk can make ffmpeg lose the file's end and still exit 0).
bool run_failed(const Result<process::Captured>& r) {
    return !r || r->code != 0 || ffcmd::reports_write_failure(r->err);
}

// Every segment and the sound side by side; the render's progress moves with
// the sum of the segments' encoded seconds. The first run to fail ends the
// others at once (the one-call render that follows needs the machine), and
// its failure is returned.
Status run_side_by_side(const std::string& program, const SegmentedRender& plan, double total) {
    std::vector<process::Launch> launches;
    auto add = [&](const SegmentJob& job) {
        process::Launch launch;
        launch.program = program;
        launch.args = {"-progress", "pipe:1", "-nostats"};
        launch.args.insert(launch.args.end(), job.args.begin(), job.args.end());
        launches.push_back(std::move(launch));
    };
    for (const auto& job : plan.video) add(job);
    add(plan.audio);

    const std::size_t segments = plan.video.size();
    std::mutex lock;
    std::vector<double> done(segments, 0.0);
    auto on_line = [&](std::size_t i, std::string_view line) {
        if (i >= segments || line.rfind("out_time_us=", 0) != 0) return;
        const std::string num(util::trim(line.substr(12)));
        char* end = nullptr;
        const double us = std::strtod(num.c_str(), &end);
        if (num.empty() || end != num.c_str() + num.size() || !std::isfinite(us)) return;
        if (!(total > 0.0) || !progress::timed_duration()) return;
        std::lock_guard guard(lock);
        done[i] = std::max(0.0, us / 1e6);
        double sum = 0.0;
        for (double d : done) sum += d;
        progress::fraction(sum / total);
    };
    const std::size_t n = launches.size();
    auto results = process::run_capture_all(std::move(launches), n, on_line, run_failed);
    for (auto& r : results) {
        if (r && r->stopped) continue;
        if (!r) {
            return fail(std::move(r.error()).context(fmt::format("failed to launch `{}` - is it on PATH?", program)));
        }
        if (r->code != 0) {
            return fail(fmt::format("{} exited with {}\n--- last output ---\n{}", program,
                                    ffcmd::exit_status_text(r->code), ffcmd::tail_lines(r->err, 20)));
        }
        if (ffcmd::reports_write_failure(r->err)) {
            return fail(fmt::format("{} could not finish writing its output\n--- last output ---\n{}", program,
                                    ffcmd::tail_lines(r->err, 20)));
        }
    }
    return {};
}

// What ffprobe says of one stream of a piece or of the joined cut.
struct StreamFacts {
    std::int64_t packets = 0;  // counted only when asked
    double start = 0.0, seconds = 0.0;
    std::int64_t width = 0, height = 0;
    double rate = 0.0;
    double sample_rate = 0.0;  // sound only
};

std::optional<StreamFacts> stream_facts(const util::Json& s) {
    StreamFacts f;
    if (s.contains("width") && s["width"].is_number_integer()) f.width = s["width"].get<std::int64_t>();
    if (s.contains("height") && s["height"].is_number_integer()) f.height = s["height"].get<std::int64_t>();
    if (s.contains("r_frame_rate") && s["r_frame_rate"].is_string()) {
        if (const auto q = parse_rate(s["r_frame_rate"].get<std::string>())) {
            f.rate = static_cast<double>(q->first) / static_cast<double>(q->second);
        }
    }
    if (const auto sr = json_number_text(s, "sample_rate"); sr && *sr > 0.0) f.sample_rate = *sr;
    const auto n = json_number_text(s, "nb_read_packets");
    const auto start = json_number_text(s, "start_time");
    const auto d = json_number_text(s, "duration");
    if (!start || !d) return std::nullopt;
    f.packets = n ? static_cast<std::int64_t>(*n) : 0;
    f.start = *start;
    f.seconds = *d;
    return f;
}

// The first stream of `kind` ("video", "audio") in `file`; with `count`, its
// packets are counted (one per frame for a picture) rather than taken from
// the header.
Result<StreamFacts> probe_stream(const fs::path& file, std::string_view kind, bool count) {
    std::vector<std::string> args{"-v", "error", "-select_streams", kind == "video" ? "v:0" : "a:0"};
    if (count) args.push_back("-count_packets");
    args.insert(args.end(), {"-show_entries", "stream=nb_read_packets,start_time,duration,width,height,r_frame_rate,sample_rate",
                             "-of", "json", ffcmd::media_path_arg(file)});
    auto out = ffcmd::run_tool(ffcmd::ffprobe_program(), args);
    if (!out) return tl::unexpected(std::move(out.error()));
    auto doc = util::parse_json(out->stdout_text);
    if (!doc || !doc->contains("streams") || !(*doc)["streams"].is_array() || (*doc)["streams"].empty()) {
        return fail(fmt::format("ffprobe found no {} stream in {}", kind, util::path_text(file.filename())));
    }
    auto facts = stream_facts((*doc)["streams"][0]);
    if (!facts) return fail(fmt::format("ffprobe could not time the {} of {}", kind, util::path_text(file.filename())));
    return *facts;
}

// Every picture piece at the one-call render's size and rate: the join copies
// streams as they are and would hand a player a picture that changes size.
Status check_pieces(const Config& cfg, const SegmentedRender& plan) {
    for (std::size_t i = 0; i < plan.video.size(); ++i) {
        auto v = probe_stream(plan.video[i].output, "video", false);
        if (!v) return tl::unexpected(std::move(v.error()));
        if (v->width != cfg.render.width || v->height != cfg.render.height) {
            return fail(fmt::format("segment {} of {} is {}x{}, not {}x{}", i + 1, plan.video.size(), v->width,
                                    v->height, cfg.render.width, cfg.render.height));
        }
        if (std::abs(v->rate - plan.fps) > kTimeEps * plan.fps) {
            return fail(fmt::format("segment {} of {} runs at {:.3f} fps, not {:.3f}", i + 1, plan.video.size(), v->rate,
                                    plan.fps));
        }
    }
    return {};
}

std::string concat_list(const SegmentedRender& plan) {
    std::string text = "ffconcat version 1.0\n";
    for (const auto& job : plan.video) {
        // Names relative to the list, which sits beside them; a quote inside
        // the name is closed, escaped and reopened.
        std::string name;
        for (char c : util::path_text(job.output.filename())) name += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += "file '" + name + "'\n";
    }
    return text;
}

// The joined cut against the one call's: exactly its frames, its picture and
// its sound ending with its picture (see below).
Status check_joined(const SegmentedRender& plan, const fs::path& temp) {
    if (auto st = ffcmd::check_media_file(temp); !st) return st;
    auto picture = probe_stream(temp, "video", true);
    if (!picture) return tl::unexpected(std::move(picture.error()));
    if (picture->packets != plan.frames) {
        return fail(fmt::format("the joined cut has {} frames, not {}", picture->packets, plan.frames));
    }
    const double expected = static_cast<double>(plan.frames) / plan.fps;
    const double frame = 1.0 / plan.fps + kTimeEps;
    if (std::abs(picture->seconds - expected) > frame) {
        return fail(fmt::format("the joined cut lasts {:.3f}s, not {:.3f}s", picture->seconds, expected));
    }
    // Where the sound ends: it may start after the picture, as the source's does.
    auto sound = probe_stream(temp, "audio", false);
    if (!sound) return tl::unexpected(std::move(sound.error()));
    const double sound_end = sound->start + sound->seconds;
    // The sound is encoded in whole AAC frames of 1024 samples (the last one
    // padded) and the picture in whole video frames: where both cover the
    // cut, the one call's own sound ends up to a frame and two audio frames
    // off its picture (about 0.03 s at 60 fps). A sound pass cut short is off
    // by far more.
    const double audio_frame = 1024.0 / (sound->sample_rate > 0.0 ? sound->sample_rate : 48000.0);
    if (std::abs(sound_end - expected) > frame + 2.0 * audio_frame) {
        return fail(fmt::format("the joined cut's sound ends at {:.3f}s, its picture at {:.3f}s", sound_end, expected));
    }
    return {};
}

Status join_and_check(const Config& cfg, const std::string& program, const SegmentedRender& plan,
                      const fs::path& temp) {
    if (auto st = check_pieces(cfg, plan); !st) return st;
    if (auto st = util::write_file_atomic_bare(plan.list, concat_list(plan)); !st) return st;
    // The sound keeps its own timestamps (-copyts): a source whose sound
    // starts after its picture gives a sound piece that starts late too, and
    // ffmpeg would otherwise move each input's start to 0. The picture pieces
    // start at 0 as the one call's picture does.
    const std::vector<std::string> join{"-y",     "-hide_banner", "-loglevel", "error", "-f",
                                        "concat", "-safe",        "0",         "-i",    ffcmd::media_path_arg(plan.list),
                                        "-i",     ffcmd::media_path_arg(plan.audio.output),
                                        "-map",   "0:v:0",        "-map",      "1:a:0", "-c",
                                        "copy",   "-copyts",      "-movflags", "+faststart",
                                        ffcmd::media_path_arg(temp)};
    if (auto run = ffcmd::run_tool(program, join); !run) return tl::unexpected(std::move(run.error()));
    return check_joined(plan, temp);
}

// The line of ffmpeg's own output that names the cause of a failure, from a
// failure text that ends with "--- last output ---" and that output: the last
// line that says something. ffmpeg closes many failures with a bare
// "Conversion failed!", and one it met opening an output with "Error
// initializing output stream 0:0 -- " after the line that gave the cause.
std::string last_error_line(std::string_view text) {
    constexpr std::string_view marker = "\n--- last output ---\n";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + marker.size());
    while (!rest.empty()) {
        const auto nl = rest.find_last_of('\n', rest.size() - 1);
        const std::string_view line = util::trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
        if (!line.empty() && line != "Conversion failed!" && !line.ends_with("--")) return std::string(line);
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }
    return {};
}

}  // namespace

SegmentTuning& segment_tuning() {
    static SegmentTuning tuning;
    return tuning;
}

std::int64_t FrameGrid::first_at_or_after(double t) const {
    if (!(t > 0.0)) return 0;
    const double k = std::ceil(t * static_cast<double>(num) / static_cast<double>(den) - kTimeEps);
    if (!(k < static_cast<double>(frames))) return frames;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(k));
}

namespace {

// The first video stream's timing fields and the container's start.
std::optional<std::pair<util::Json, util::Json>> probe_timing(const fs::path& video) {
    auto out = ffcmd::run_tool(ffcmd::ffprobe_program(),
                               {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=r_frame_rate,avg_frame_rate,start_time,nb_frames:format=start_time", "-of",
                                "json", ffcmd::media_path_arg(video)});
    if (!out) return std::nullopt;
    auto doc = util::parse_json(out->stdout_text);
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

}  // namespace

std::optional<std::string> probe_frame_rate(const fs::path& video) {
    const auto t = probe_timing(video);
    if (!t) return std::nullopt;
    auto r = parse_rate(t->first["r_frame_rate"].get<std::string>());
    const auto avg = parse_rate(t->first["avg_frame_rate"].get<std::string>());
    if (!r) return std::nullopt;
    // As ffmpeg guesses a stream's rate: a container's time base posing as
    // the rate gives way to the average.
    const auto value = [](std::pair<std::int64_t, std::int64_t> q) {
        return static_cast<double>(q.first) / static_cast<double>(q.second);
    };
    if (avg && value(*avg) < 70.0 && value(*r) > 210.0) r = avg;
    return fmt::format("{}/{}", r->first, r->second);
}

std::optional<FrameGrid> probe_frame_grid(const fs::path& video) {
    const auto t = probe_timing(video);
    if (!t) return std::nullopt;
    const auto& s = t->first;
    const auto r = parse_rate(s["r_frame_rate"].get<std::string>());
    const auto avg = parse_rate(s["avg_frame_rate"].get<std::string>());
    // A variable rate has no grid to cut on.
    if (!r || !avg || r->first * avg->second != avg->first * r->second) return std::nullopt;
    const auto start = json_number_text(s, "start_time");
    const auto format_start = json_number_text(t->second, "start_time");
    if (!start || !format_start || std::abs(*start) > kTimeEps || std::abs(*format_start) > kTimeEps) {
        return std::nullopt;
    }
    const auto frames = json_number_text(s, "nb_frames");
    if (!frames || *frames < 1) return std::nullopt;
    return FrameGrid{r->first, r->second, static_cast<std::int64_t>(*frames)};
}

namespace {

// A plan of `frames` frames at `fps`, its concat list beside `temp`.
SegmentedRender new_segmented_render(std::int64_t frames, double fps, const fs::path& temp) {
    SegmentedRender r;
    r.frames = frames;
    r.fps = fps;
    r.list = piece_path(temp, "concat.txt");
    return r;
}

// The first segment's output and the start of its arguments.
SegmentJob first_segment(const fs::path& temp, std::size_t threads) {
    SegmentJob first;
    first.output = piece_path(temp, "seg0.mp4");
    first.args = head_args(threads);
    return first;
}

}  // namespace

std::size_t segment_count(double seconds, std::size_t cpu_threads) {
    const auto& t = segment_tuning();
    if (!(seconds >= t.min_cut_seconds)) return 1;
    const std::size_t by_cpu = std::min<std::size_t>(4, cpu_threads / 2);
    const double by_length = std::floor(seconds / std::max(t.min_segment_seconds, 0.01));
    const std::size_t k = std::min<std::size_t>(by_cpu, static_cast<std::size_t>(std::min(by_length, 64.0)));
    return std::max<std::size_t>(k, 1);
}

std::optional<SegmentedRender> plan_plain_segments(const Config& cfg, const tier::HardwareProfile& hw,
                                                   const MediaInput& input, const FilterGraph& graph,
                                                   std::string_view encoder, const fs::path& temp) {
    if (!worth_segments(cfg, encoder)) return std::nullopt;
    const auto b = body_frames(input);
    if (!b) return std::nullopt;
    const double fps = b->grid.fps();
    const std::size_t k = segment_count(static_cast<double>(b->count) / fps, hw.cpu_threads);
    if (k < 2) return std::nullopt;
    const std::size_t threads = threads_per_segment(hw.cpu_threads, k);

    std::vector<std::int64_t> bounds;
    for (std::size_t i = 0; i <= k; ++i) {
        bounds.push_back(static_cast<std::int64_t>(std::llround(static_cast<double>(i) * b->count / k)));
    }
    SegmentedRender r = new_segmented_render(b->count, fps, temp);
    SegmentJob first = first_segment(temp, threads);
    push_span(first.args, b->from, fine_seconds(seek_before(*b, bounds[1])), input.path);
    first.args.insert(first.args.end(), {"-filter_complex", shifted_graph(graph, b->from, b->from)});
    push_video_tail(first.args, cfg, encoder, bounds[1], threads, first.output);
    first.seconds = static_cast<double>(bounds[1]) / fps;
    r.video.push_back(std::move(first));
    plan_later_segments(r, cfg, *b, input, graph, encoder, threads, bounds, temp);

    std::vector<std::string> audio{"-y", "-hide_banner", "-loglevel", "error"};
    push_input_args(input, audio);
    audio.insert(audio.end(), {"-map", "0:a:0", "-vn"});
    r.audio = audio_job(std::move(audio), cfg, temp, static_cast<double>(b->count) / fps);
    return r;
}

std::optional<SegmentedRender> plan_hooked_segments(const Config& cfg, const tier::HardwareProfile& hw,
                                                    const MediaInput& body, const fs::path& hook_source,
                                                    const HookJoin& hook, const FilterGraph& layout,
                                                    const HookedGraph& graph, std::string_view encoder,
                                                    const fs::path& temp) {
    if (!worth_segments(cfg, encoder)) return std::nullopt;
    const auto b = body_frames(body);
    if (!b) return std::nullopt;
    const auto hook_grid = hook_source == body.path ? std::optional(b->grid) : probe_frame_grid(hook_source);
    if (!hook_grid || hook_grid->num * b->grid.den != b->grid.num * hook_grid->den) return std::nullopt;
    const double fps = b->grid.fps();

    // The hook's frames as the one-call graph makes them: those of its span,
    // the freeze's copies of the last, all cut at the hook's end.
    const std::string hs = seconds_arg(hook.hook_start);
    const std::string hl = seconds_arg(hook.hook_seconds);
    const std::int64_t hook_first = hook_grid->first_at_or_after(parsed(hs));
    const std::int64_t hook_last = hook_grid->first_at_or_after(parsed(hs) + parsed(hl));
    const double hold = parsed(seconds_arg(hook.hold_secs));
    const double half = parsed(seconds_arg(0.5 * hook.fade_secs));
    const double hook_end = parsed(seconds_arg(std::max(hook.hook_seconds + hook.hold_secs - 0.5 * hook.fade_secs, 0.05)));
    const std::int64_t held = (hook_last - hook_first) + static_cast<std::int64_t>(std::llround(hold * fps));
    // After the fps filter the hook's clock ticks in whole frames, and trim
    // rounds its end to the nearest tick.
    const std::int64_t hook_frames = std::min<std::int64_t>(held, std::llround(hook_end * fps));
    // The body's frames before the end of the fade's first half are dropped.
    const std::int64_t dropped = b->grid.first_at_or_after(b->start + half) - b->first;
    const std::int64_t total = hook_frames + b->count - dropped;
    if (hook_frames <= 0 || total <= 0) return std::nullopt;

    const std::size_t k = segment_count(static_cast<double>(total) / fps, hw.cpu_threads);
    if (k < 2) return std::nullopt;
    const std::size_t threads = threads_per_segment(hw.cpu_threads, k);
    // Equal shares of the cut's frames; the first segment's share starts with the hook.
    std::vector<std::int64_t> bounds{0};
    for (std::size_t i = 1; i < k; ++i) {
        bounds.push_back(dropped + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * total / k)) -
                         hook_frames);
    }
    bounds.push_back(b->count);
    // Both halves of the fade stay in the first segment, which alone runs the
    // hooked graph: the body fades in over `half` from its first kept frame,
    // and the confined fade needs two unfaded frames after it. The seam moves
    // past them; a cut too short for that keeps the one call.
    const double kept_at = static_cast<double>(b->first + dropped) * static_cast<double>(b->grid.den) /
                           static_cast<double>(b->grid.num);
    const std::int64_t faded = b->grid.first_at_or_after(kept_at + half) - b->first;
    bounds[1] = std::max(bounds[1], faded + 2);
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        if (bounds[i] <= bounds[i - 1]) return std::nullopt;
    }

    SegmentedRender r = new_segmented_render(total, fps, temp);
    SegmentJob first = first_segment(temp, threads);
    push_span(first.args, b->from, fine_seconds(seek_before(*b, bounds[1])), body.path);
    first.args.insert(first.args.end(), {"-ss", hs, "-t", hl, "-i", ffcmd::media_path_arg(hook_source)});
    first.args.insert(first.args.end(), {"-filter_complex", graph.video});
    push_video_tail(first.args, cfg, encoder, std::nullopt, threads, first.output);
    first.seconds = static_cast<double>(hook_frames + bounds[1] - dropped) / fps;
    r.video.push_back(std::move(first));
    plan_later_segments(r, cfg, *b, body, layout, encoder, threads, bounds, temp);

    std::vector<std::string> audio{"-y", "-hide_banner", "-loglevel", "error"};
    push_input_args(body, audio);
    audio.insert(audio.end(), {"-ss", hs, "-t", hl, "-i", ffcmd::media_path_arg(hook_source)});
    push_input_args(body, audio);
    audio.insert(audio.end(), {"-filter_complex", graph.audio, "-map", "[a]"});
    r.audio = audio_job(std::move(audio), cfg, temp, static_cast<double>(total) / fps);
    return r;
}

Status run_segmented(const Config& cfg, const std::string& program, const SegmentedRender& plan,
                     const fs::path& cmd_file, const fs::path& temp) {
    // The commands are kept only beside a cut the segments made.
    std::error_code ec;
    fs::remove(cmd_file, ec);
    double total = 0.0;
    for (const auto& job : plan.video) total += job.seconds;
    Status done = run_side_by_side(program, plan, total);
    if (done) done = join_and_check(cfg, program, plan, temp);
    if (done) {
        std::string commands;
        for (const auto& job : plan.video) commands += ffcmd::command_line(program, job.args) + "\n";
        commands += ffcmd::command_line(program, plan.audio.args) + "\n";
        done = util::write_file_atomic_bare(cmd_file, commands);
    }

    for (const auto& job : plan.video) fs::remove(job.output, ec);
    fs::remove(plan.audio.output, ec);
    fs::remove(plan.list, ec);
    if (!done) fs::remove(temp, ec);
    return done;
}

fs::path segments_command_file(const fs::path& work_dir) { return work_dir / "ffmpeg_cmd_segments.txt"; }

void forget_segment_commands(const fs::path& work_dir) {
    std::error_code ec;
    fs::remove(segments_command_file(work_dir), ec);
}

void report_segment_fallback(const AppError& failure) {
    const std::string& text = failure.outermost();
    std::string line = text.substr(0, text.find('\n'));
    if (const std::string cause = last_error_line(text); !cause.empty()) line += " - " + cause;
    fmt::print("    segmented render failed, rendering in one call: {}\n", util::printable(line));
    std::fflush(stdout);
}

}  // namespace render
