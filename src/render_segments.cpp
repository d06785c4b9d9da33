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

// The layout graph fed from an input whose frames come `shift` ticks
// earlier than the one call's (nothing: the first segment, read as the one
// call reads it): the frames are put back on the cut's clock before any
// filter sees them, so captions and panning crops read the times they would
// in the one-call render. Whole ticks of the stream's time base, as ffmpeg
// itself shifts a sought input, so every frame gets exactly the one call's
// timestamp.
std::string shifted_graph(const FilterGraph& layout, std::optional<std::int64_t> shift, std::string_view path = {}) {
    const std::string g = layout.complex ? layout.text : "[0:v]" + layout.text + "[v]";
    if (!shift) return g;
    const std::size_t n = std::max<std::size_t>(count_source_reads(g), 1);
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < n; ++i) labels.push_back(fmt::format("[s_in{}]", i));
    std::string head = fmt::format("[0:v]setpts=PTS{:+}", *shift);
    if (n > 1) head += fmt::format(",split={}", n);
    for (const auto& l : labels) head += l;
    // The segment's own file starts at 0: an MP4 is written at a constant
    // rate, and frames starting later would be preceded by copies of the first.
    return head + ";" + relabel_graph(g, "s_", labels) + fmt::format(";[s_v]{}setpts=PTS-STARTPTS[v]", path);
}

fs::path piece_path(const fs::path& temp, std::string_view piece) {
    return temp.parent_path() / fs::path(util::path_text(temp.stem()) + "." + std::string(piece));
}

std::vector<std::string> head_args(std::size_t threads) {
    return {"-y",       "-hide_banner", "-loglevel", "error", "-filter_complex_threads", "1",
            "-threads", std::to_string(threads)};
}

void push_video_tail(std::vector<std::string>& a, const Config& cfg, std::string_view encoder,
                     std::optional<std::int64_t> frames, std::size_t threads, const fs::path& out) {
    a.insert(a.end(), {"-map", "[v]", "-an"});
    if (frames) a.insert(a.end(), {"-frames:v", std::to_string(*frames)});
    auto v = video_encoder_args(cfg, encoder);
    a.insert(a.end(), v.begin(), v.end());
    a.insert(a.end(), {"-threads", std::to_string(threads), ffcmd::media_path_arg(out)});
}

// Where the frames are put on their grid one a tick (OwnGrid), a segment
// reads one frame past its last where there is one: the rate filter shows a
// frame up to the next one's tick, and the read's end would otherwise end it
// early. `left_out`: the frames the one call leaves out at the cut's end.
struct GridReads {
    std::int64_t left_out = 0;
};

// The end of a segment's read of frames [.., end): on a grid, one frame more.
std::int64_t read_end(const InputFrames& in, std::int64_t end, const std::optional<GridReads>& grid) {
    return grid && end < in.count ? end + 1 : end;
}

// What each later segment's frames pass through after the layout: `prefix`,
// then, on the cut's own grid, the grid's filter counting from the segment's
// first frame, or from the grid where that frame lies far off it (seam_lead).
std::vector<std::string> later_paths(const InputFrames& in, const std::optional<OwnGrid>& own, const std::string& prefix,
                                     const std::vector<std::int64_t>& bounds) {
    std::vector<std::string> paths(bounds.size(), prefix);
    if (!own) return paths;
    for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
        const double lead = seam_lead(in, own->rate, bounds[i], bounds[i + 1]).value_or(0.0);
        paths[i] += on_grid_from_first({own->rate.num, own->rate.den}, lead);
    }
    return paths;
}

// The segments after the first, each starting at input frame bounds[i] and
// writing the frames the one call writes there.
bool plan_later_segments(SegmentedRender& r, const Config& cfg, const InputFrames& in, const FilterGraph& layout,
                         const std::vector<std::string>& paths, std::string_view encoder, std::size_t threads,
                         const std::vector<std::int64_t>& bounds, const fs::path& temp,
                         const std::optional<GridReads>& grid = std::nullopt) {
    for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
        const auto read = later_segment_read(in, bounds[i], read_end(in, bounds[i + 1], grid));
        if (!read) return false;
        SegmentJob job;
        job.output = piece_path(temp, fmt::format("seg{}.mp4", i));
        job.args = head_args(threads);
        const auto input = read->read.args();
        job.args.insert(job.args.end(), input.begin(), input.end());
        job.args.insert(job.args.end(), {"-filter_complex", shifted_graph(layout, read->shift, paths[i])});
        if (grid) {
            job.frames = bounds[i + 1] - bounds[i] - (i + 2 == bounds.size() ? grid->left_out : 0);
        } else {
            job.frames = static_cast<std::int64_t>(written_frames(in, bounds[i], bounds[i + 1], true).size());
        }
        push_video_tail(job.args, cfg, encoder, job.frames, threads, job.output);
        job.seconds = static_cast<double>(job.frames) / in.fps();
        r.video.push_back(std::move(job));
        r.starts.push_back(segment_start(in, bounds[i], *read));
    }
    return true;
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

// Every segment and the sound side by side, and beside them the runs that
// show each later segment's first frames; the render's progress moves with
// the sum of the segments' encoded seconds. The first run to fail ends the
// others at once (the one-call render that follows needs the machine), and
// its failure is returned; else what each of those runs said.
Result<std::vector<std::string>> run_side_by_side(const std::string& program, const SegmentedRender& plan,
                                                  double total) {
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
    // A start measured before in the run (another variant's same body) is
    // answered as it was then.
    std::vector<std::string> said(plan.starts.size());
    std::vector<std::optional<ffcmd::MeasureKey>> keys;
    std::vector<std::size_t> measured;  // the start each measuring launch shows
    for (std::size_t s = 0; s < plan.starts.size(); ++s) {
        keys.push_back(ffcmd::measure_key({program, plan.starts[s].measure, plan.starts[s].source}));
        if (auto kept = keys.back() ? ffcmd::recall_measure(*keys.back()) : std::nullopt) {
            said[s] = std::move(kept->stderr_text);
            continue;
        }
        process::Launch launch;
        launch.program = program;
        launch.args = plan.starts[s].measure;
        launches.push_back(std::move(launch));
        measured.push_back(s);
    }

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
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i] && results[i]->stopped) continue;
        auto judged = ffcmd::judge_run(program, std::move(results[i]));
        if (!judged) return tl::unexpected(std::move(judged.error()));
        if (i <= segments) continue;
        const std::size_t s = measured[i - segments - 1];
        if (keys[s]) ffcmd::keep_measure(*keys[s], *judged);
        said[s] = std::move(judged->stderr_text);
    }
    return said;
}

// Each later segment read as planned: its first frames the one call's.
Status check_starts(const SegmentedRender& plan, const std::vector<std::string>& said) {
    for (std::size_t i = 0; i < plan.starts.size(); ++i) {
        if (i >= said.size() || !starts_as_planned(plan.starts[i], said[i])) {
            return fail(fmt::format("segment {} of {} starts on another frame than the one call's", i + 2,
                                    plan.video.size()));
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

// One question to ffprobe: the first stream of `kind` ("video", "audio") in
// `file`; with `count`, its packets are counted (one per frame for a
// picture) rather than taken from the header.
struct StreamQuery {
    fs::path file;
    std::string_view kind;
    bool count = false;
};

Result<StreamFacts> stream_answer(const StreamQuery& q, Result<std::string> said) {
    if (!said) return tl::unexpected(std::move(said.error()));
    auto doc = util::parse_json(*said);
    if (!doc || !doc->contains("streams") || !(*doc)["streams"].is_array() || (*doc)["streams"].empty()) {
        return fail(fmt::format("ffprobe found no {} stream in {}", q.kind, util::path_text(q.file.filename())));
    }
    auto facts = stream_facts((*doc)["streams"][0]);
    if (!facts) return fail(fmt::format("ffprobe could not time the {} of {}", q.kind, util::path_text(q.file.filename())));
    return *facts;
}

// The ffprobe run that answers one query.
Probe stream_probe(const StreamQuery& q) {
    std::vector<std::string> args{"-v", "error", "-select_streams", q.kind == "video" ? "v:0" : "a:0"};
    if (q.count) args.push_back("-count_packets");
    args.insert(args.end(),
                {"-show_entries", "stream=nb_read_packets,start_time,duration,width,height,r_frame_rate,sample_rate",
                 "-of", "json", ffcmd::media_path_arg(q.file)});
    return {ffcmd::ffprobe_program(), std::move(args)};
}

// The answers to every query, asked side by side: each ffprobe spends most
// of its time starting up and reading the file's head.
std::vector<Result<StreamFacts>> probe_streams(const std::vector<StreamQuery>& queries) {
    std::vector<Probe> probes;
    for (const auto& q : queries) probes.push_back(stream_probe(q));
    auto said = run_probes(std::move(probes));
    std::vector<Result<StreamFacts>> out;
    for (std::size_t i = 0; i < queries.size(); ++i) out.push_back(stream_answer(queries[i], std::move(said[i])));
    return out;
}

// Every picture piece at the one-call render's size and rate: the join copies
// streams as they are and would hand a player a picture that changes size.
Status check_pieces(const Config& cfg, const SegmentedRender& plan) {
    std::vector<StreamQuery> queries;
    for (const auto& job : plan.video) queries.push_back({job.output, "video", false});
    auto facts = probe_streams(queries);
    for (std::size_t i = 0; i < plan.video.size(); ++i) {
        auto& v = facts[i];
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
        // Each piece lasts exactly its frames: the concat demuxer would
        // otherwise start the next piece where the container says this one
        // ends, a little after its last frame, and every seam would add a
        // longer frame step than the one call's.
        text += fmt::format("file '{}'\nduration {:.6f}\n", name, static_cast<double>(job.frames) / plan.fps);
    }
    return text;
}

// How far around a stretch the source's sound packets are read: ffprobe
// starts reading at a packet at or before the window's start.
constexpr double kSoundMargin = 1.0;

// The packets of a source's sound around the stretch the one call reads, or
// all of them for a stretch without an end. A stream's own length in the
// file's header is not enough: MPEG-TS only estimates it.
Probe sound_probe(const SoundRead& read) {
    std::vector<std::string> args{"-v", "error", "-select_streams", "a:0"};
    if (read.to) {
        const auto [lo, hi] = packet_window(read.clock, read.from, *read.to, kSoundMargin);
        args.insert(args.end(), {"-read_intervals", fmt::format("{:.6f}%{:.6f}", lo, hi)});
    }
    args.insert(args.end(), {"-show_entries", "packet=pts_time,duration_time", "-of", "json",
                             ffcmd::media_path_arg(read.source)});
    return {ffcmd::ffprobe_program(), std::move(args), false, read.source};
}

// Where a stretch of a source's sound starts on the input's clock, and how
// long it is.
struct SoundStretch {
    double first = 0.0;
    double seconds = 0.0;
};

Result<SoundStretch> sound_answer(const SoundRead& read, Result<std::string> said) {
    if (!said) return tl::unexpected(std::move(said.error()));
    auto doc = util::parse_json(*said);
    if (!doc || !doc->contains("packets") || !(*doc)["packets"].is_array()) {
        return fail(fmt::format("ffprobe could not read the sound of {}", util::path_text(read.source.filename())));
    }
    // Packets on the stretch's own clock; the window around it may hold
    // some wholly before or after it.
    std::vector<std::pair<double, double>> packets;  // start, length
    std::vector<double> lengths;
    for (const auto& p : (*doc)["packets"]) {
        const auto pts = p.is_object() ? json_number_text(p, "pts_time") : std::nullopt;
        if (!pts) continue;
        packets.emplace_back(*pts - read.clock - read.from, json_number_text(p, "duration_time").value_or(0.0));
        if (packets.back().second > 0.0) lengths.push_back(packets.back().second);
    }
    // An MP4 keeps a stretch without sound packets as the length of the
    // packet before it: that packet's sound lasts as long as the others',
    // and the decoded sound ends there.
    double usual = 0.0;
    if (!lengths.empty()) {
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
        usual = lengths[lengths.size() / 2];
    }
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (const auto& [start, length] : packets) {
        const double end = start + (length > 2.0 * usual ? usual : length);
        if (read.to && (start >= *read.to - read.from || end <= 0.0)) continue;
        lo = any ? std::min(lo, start) : start;
        hi = any ? std::max(hi, end) : end;
        any = true;
    }
    // A stretch with no sound of its own gives the mix none: its silence is
    // timed from its start (see hooked_graph_parts).
    if (!any) return SoundStretch{};
    const double end = read.to ? std::min(hi, *read.to - read.from) : hi;
    const double first = std::max(lo, 0.0);
    return SoundStretch{first, std::max(end - first, 0.0)};
}

// Where the one call's sound ends: the body's stretch, or the mix of the
// hook's and the delayed body's. Each sound of the mix keeps its place on
// its stretch's clock, silence standing in where it has no packets (see
// hooked_graph_parts), so each ends where its last packet does; a hook
// without sound still gives its hold. Silence holds it to the picture's end.
double one_call_sound_end(const CutSound& sound, const SoundStretch& body, const std::optional<SoundStretch>& hook) {
    const double body_end = body.first + body.seconds;
    if (!hook) return std::max(body_end, sound.until);
    return std::max({hook->first + hook->seconds + sound.hold, sound.delay + body_end, sound.until});
}

// The silence that holds a plain cut's sound pass to the picture's end, as
// the one call's sound is held: as much as the source lacks after its last
// sound packet in the stretch, not silence up to a length, so that a sound
// pass that read too little still ends early and fails the join's check.
// The check asks the same measure again and is answered from what it said
// here; where it fails, the check fails with it.
std::string silence_after_last_packet(const CutSound& sound) {
    auto said = run_probes({sound_probe(sound.body)});
    const auto body = sound_answer(sound.body, std::move(said[0]));
    if (!body) return {};
    const double lacking = sound.until - (body->first + body->seconds);
    return lacking > kTimeEps ? fmt::format(",apad=pad_dur={:.6f}", lacking) : std::string();
}

// The joined cut against the one call's: exactly its frames, its picture
// ending with the one call's, and its sound where the one call's ends.
Status check_joined(const SegmentedRender& plan, const fs::path& temp) {
    if (auto st = ffcmd::check_media_file(temp); !st) return st;
    const StreamQuery picture_query{temp, "video", true}, sound_query{temp, "audio", false};
    std::vector<Probe> probes{stream_probe(picture_query), stream_probe(sound_query), sound_probe(plan.sound.body)};
    if (plan.sound.hook) probes.push_back(sound_probe(*plan.sound.hook));
    auto said = run_probes(std::move(probes));
    auto picture = stream_answer(picture_query, std::move(said[0]));
    if (!picture) return tl::unexpected(std::move(picture.error()));
    if (picture->packets != plan.frames) {
        return fail(fmt::format("the joined cut has {} frames, not {}", picture->packets, plan.frames));
    }
    const double expected = static_cast<double>(plan.frames) / plan.fps;
    const double frame = 1.0 / plan.fps + kTimeEps;
    if (std::abs(picture->seconds - expected) > frame) {
        return fail(fmt::format("the joined cut lasts {:.3f}s, not {:.3f}s", picture->seconds, expected));
    }
    // The sound may start after the picture, as the source's does, and end
    // before or after it.
    auto sound = stream_answer(sound_query, std::move(said[1]));
    if (!sound) return tl::unexpected(std::move(sound.error()));
    auto body = sound_answer(plan.sound.body, std::move(said[2]));
    if (!body) return tl::unexpected(std::move(body.error()));
    std::optional<SoundStretch> hook;
    if (plan.sound.hook) {
        auto h = sound_answer(*plan.sound.hook, std::move(said[3]));
        if (!h) return tl::unexpected(std::move(h.error()));
        hook = *h;
    }
    const double sound_end = sound->start + sound->seconds;
    const double one_call_end = one_call_sound_end(plan.sound, *body, hook);
    // The sound is encoded in whole AAC frames of 1024 samples (the last one
    // padded, the source's first one primed): the one call's own sound ends
    // up to two audio frames off the end its sources give; a picture frame
    // is allowed on top, as for the picture. A sound pass cut short is off
    // by far more.
    const double audio_frame = 1024.0 / (sound->sample_rate > 0.0 ? sound->sample_rate : 48000.0);
    if (std::abs(sound_end - one_call_end) > frame + 2.0 * audio_frame) {
        return fail(fmt::format("the joined cut's sound ends at {:.3f}s, not {:.3f}s", sound_end, one_call_end));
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

}  // namespace

SegmentTuning& segment_tuning() {
    static SegmentTuning tuning;
    return tuning;
}

namespace {

const char* const kNoSeam = "the source has no frame where a later segment could start";
const char* const kNoEnds = "the segments' ends could not be placed on the source's frames";
const char* const kUneven = "the source's frame times are too uneven to split";
const char* const kHookRate = "the hook's source runs at another frame rate than the body";
const char* const kLongHook = "the hook and its hold last longer than a segment's share of the cut";

// A plan of `frames` frames at `fps`, its concat list beside `temp`.
SegmentedRender new_segmented_render(std::int64_t frames, double fps, const fs::path& temp) {
    SegmentedRender r;
    r.frames = frames;
    r.fps = fps;
    r.list = piece_path(temp, "concat.txt");
    return r;
}

// The first segment's output and its arguments up to its first input's.
SegmentJob first_segment(const fs::path& temp, std::size_t threads, const SegmentRead& read) {
    SegmentJob first;
    first.output = piece_path(temp, "seg0.mp4");
    first.args = head_args(threads);
    const auto input = read.read.args();
    first.args.insert(first.args.end(), input.begin(), input.end());
    return first;
}

// The one call's reading of the sound, kept by a first segment that must
// start ffmpeg's clock where the one call does: copied, and thrown away.
void push_sound_read(std::vector<std::string>& a, const SegmentRead& read) {
    if (read.read.sound) a.insert(a.end(), {"-map", "0:a:0", "-c:a", "copy", "-f", "null", "-"});
}

// The one call's reading of a picture, kept by the sound pass: copied, and
// thrown away. ffmpeg starts a sought input's sound elsewhere when its
// picture is left out (in an mkv whose picture starts after its sound, the
// sound of a hook at 0 s would start 21 ms into it).
void push_picture_read(std::vector<std::string>& a, std::size_t input) {
    a.insert(a.end(), {"-map", fmt::format("{}:v:0", input), "-c:v", "copy", "-f", "null", "-"});
}

// The one call's reading of an input's sound, its times as ffmpeg is given
// them; its source's clock starts at `clock`.
SoundRead sound_read(const MediaInput& input, const SourceFrames& source) {
    SoundRead read{input.path, static_cast<double>(source.start_us) / 1e6, 0.0, std::nullopt};
    if (input.span) {
        read.from = seconds_as_given(input.span->first);
        read.to = seconds_as_given(input.span->second);
    }
    return read;
}

// The inputs of the one call placed on their sources' frames, or why the
// cut keeps the one call; nothing is said for a cut too short to split
// (`extra` seconds more than the first input gives). Later segments seek in
// the first input only.
tl::expected<std::vector<InputFrames>, OneCall> placed_inputs(const PlacedInputs& placed,
                                                              const std::vector<InputRead>& reads,
                                                              std::size_t cpu_threads, double extra) {
    if (!placed.sources) return tl::unexpected(OneCall{placed.sources.error()});
    if (segment_count(input_seconds(placed.sources->front(), reads.front()) + extra, cpu_threads) < 2) {
        return tl::unexpected(OneCall{});
    }
    if (auto why = seeks_unknown(placed.sources->front())) return tl::unexpected(OneCall{*why});
    if (!placed.inputs) return tl::unexpected(OneCall{placed.inputs.error()});
    return *placed.inputs;
}

// Whether a layout lays pictures over each other (overlay, vstack, hstack),
// which ends its frames at the start of the last one rather than its end.
bool ends_at_last_start(const FilterGraph& layout) {
    for (const char* f : {"overlay=", "vstack=", "hstack="}) {
        if (layout.text.find(f) != std::string::npos) return true;
    }
    return false;
}

// How many frames at the end of the input a rate filter putting them on
// `grid` leaves out: where the read ends before the recording does, it ends
// at the next frame, and the last is shown up to that one's tick; where it
// ends with the recording, it ends where the last packet says its frame
// ends, and a frame that lasts less than half a tick (a muxer that gives the
// last frame a single tick, or none, where the decoder takes a tick of the
// stated clock) ends on its own tick and is not shown. Nothing where the last
// frame's length lies near half a tick. `ends_at_last_start`: the frames
// reach the rate filter through a layout that lays pictures over each other
// (overlay, vstack), which ends them at the start of the last frame, so
// whether a last frame moved onto its grid slot is shown turns on its
// jitter: nothing where the read ends with the recording.
std::optional<std::int64_t> last_left_out(const InputFrames& in, Rational grid, bool ends_at_last_start = false) {
    if (in.first + in.count < static_cast<std::int64_t>(in.source.frames.size())) return 0;
    if (ends_at_last_start) return std::nullopt;
    const std::int64_t duration = std::max<std::int64_t>(in.source.frames[in.first + in.count - 1].duration, 0);
    const double ticks = static_cast<double>(duration) * in.source.time_base.value() * grid.value();
    if (ticks < 0.4) return 1;
    if (ticks > 0.6) return 0;
    return std::nullopt;
}

// The frames the one call of a plain cut writes, and what segments that
// start their own clocks at given seams write. At the source's rate ffmpeg's
// output repeats and drops frames as their times fall (written_frames); on a
// grid the rate filter shows the first frame on each tick up to it, then
// each frame on a tick of its own, and a later segment's filter puts its
// frames on the grid from its own first.
struct OneCallFrames {
    const InputFrames* in = nullptr;
    std::optional<Rational> grid;
    std::int64_t total = 0;
    std::int64_t lead = 0;  // on a grid: the ticks before the first frame's
    std::int64_t left_out = 0;  // on a grid: the frames left out at the end (last_left_out)
    std::vector<std::int64_t> written;  // at the source's rate

    // The frames the first of the segments split at `bounds` writes, where
    // the segments together write the one call's frames; nothing where not.
    std::optional<std::int64_t> first_share(const std::vector<std::int64_t>& bounds) const {
        if (grid) {
            for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
                if (!seam_lead(*in, *grid, bounds[i], bounds[i + 1])) return std::nullopt;
            }
            return lead + bounds[1];
        }
        std::vector<std::int64_t> joined = written_frames(*in, 0, bounds[1], false);
        const auto first = static_cast<std::int64_t>(joined.size());
        for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
            const auto w = written_frames(*in, bounds[i], bounds[i + 1], true);
            joined.insert(joined.end(), w.begin(), w.end());
        }
        if (joined != written) return std::nullopt;
        return first;
    }
};

OneCallFrames ffmpeg_frames(const InputFrames& in) {
    OneCallFrames f;
    f.in = &in;
    f.written = written_frames(in, 0, in.count, false);
    f.total = static_cast<std::int64_t>(f.written.size());
    return f;
}

// Nothing where the rate filter would not put every frame on a tick of its
// own, or the cut's end cannot be told.
std::optional<OneCallFrames> gridded_frames(const InputFrames& in, Rational grid, std::int64_t back) {
    const auto lead = ticks_before_first(in, grid);
    const auto left_out = last_left_out(in, grid);
    if (!lead || !left_out || !one_per_tick(in, grid, 0, in.count, back)) return std::nullopt;
    OneCallFrames f;
    f.in = &in;
    f.grid = grid;
    f.lead = *lead;
    f.left_out = *left_out;
    f.total = *lead + in.count - *left_out;
    return f;
}

// Bounds of frames [0, count) cut near `ideal` (ascending, from 0 to count)
// where later segments can start; a seam that cannot be placed is left out.
std::vector<std::int64_t> placed_bounds(const InputFrames& in, const std::vector<std::int64_t>& ideal,
                                        std::int64_t first_lo) {
    std::vector<std::int64_t> bounds{0};
    for (std::size_t i = 1; i + 1 < ideal.size(); ++i) {
        const std::int64_t lo = bounds.size() == 1 ? std::max<std::int64_t>(first_lo, 0) : bounds.back();
        if (auto j = nearest_segment_start(in, std::max(ideal[i], lo + 1), lo, ideal[i + 1])) bounds.push_back(*j);
    }
    bounds.push_back(ideal.back());
    return bounds;
}

}  // namespace

std::size_t segment_count(double seconds, std::size_t cpu_threads) {
    const auto& t = segment_tuning();
    if (!(seconds >= t.min_cut_seconds)) return 1;
    const std::size_t by_cpu = std::min<std::size_t>(kMaxSegments, cpu_threads / 2);
    const double by_length = std::floor(seconds / std::max(t.min_segment_seconds, 0.01));
    const std::size_t k = std::min<std::size_t>(by_cpu, static_cast<std::size_t>(std::min(by_length, 64.0)));
    return std::max<std::size_t>(k, 1);
}

std::vector<fs::path> segment_piece_paths(const fs::path& temp) {
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < kMaxSegments; ++i) out.push_back(piece_path(temp, fmt::format("seg{}.mp4", i)));
    out.push_back(piece_path(temp, "audio.mp4"));
    out.push_back(piece_path(temp, "concat.txt"));
    return out;
}

std::optional<OwnGrid> own_grid(const Config& cfg, std::span<const SourceReading* const> sources,
                                const std::string& rate_filter) {
    const auto rate = own_grid_rate(cfg.render.fps, sources);
    if (!rate || rate_filter.empty()) return std::nullopt;
    const std::int64_t back = sources.size() == 1 ? grid_back(sources.front()->lead) : 0;
    return OwnGrid{Rational{rate->first, rate->second}, rate_filter, back};
}

SegmentPlan plan_plain_segments(const Config& cfg, const tier::HardwareProfile& hw, const MediaInput& input,
                                const FilterGraph& graph, std::string_view encoder, const fs::path& temp,
                                const std::optional<OwnGrid>& own) {
    const auto silent = tl::unexpected(OneCall{});
    if (!worth_segments(cfg, encoder)) return silent;
    if (input.span && segment_count(input.span->second - input.span->first, hw.cpu_threads) < 2) return silent;
    const InputRead read = input_read(input, true);
    // A plain cut places its input only once it is known to be split: the
    // placing measures the first frames with an ffmpeg run of its own.
    PlacedInputs sources{read_sources({read}), tl::unexpected(OneCallReason())};
    if (sources.sources && segment_count(input_seconds(sources.sources->front(), read), hw.cpu_threads) >= 2 &&
        !seeks_unknown(sources.sources->front())) {
        sources.inputs = place_inputs(*sources.sources, {read});
    }
    auto placed = placed_inputs(sources, {read}, hw.cpu_threads, 0.0);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    const auto grid = own ? std::optional(own->rate) : std::nullopt;
    if (grid) placed->front().source.rate = *grid;
    const InputFrames* in = &placed->front();
    const double fps = in->fps();
    const auto frames = grid ? gridded_frames(*in, *grid, own->back) : ffmpeg_frames(*in);
    if (!frames) return tl::unexpected(OneCall{kRateVaries});
    const std::size_t k = segment_count(static_cast<double>(frames->total) / fps, hw.cpu_threads);
    if (k < 2) return silent;

    std::vector<std::int64_t> ideal;
    for (std::size_t i = 0; i <= k; ++i) {
        ideal.push_back(static_cast<std::int64_t>(std::llround(static_cast<double>(i) * in->count / k)));
    }
    const auto bounds = placed_bounds(*in, ideal, 0);
    if (bounds.size() < 3) return tl::unexpected(OneCall{kNoSeam});
    if (!grid) {
        if (auto why = rate_varies(*in, bounds[1])) return tl::unexpected(OneCall{*why});
    }
    const std::size_t threads = threads_per_segment(hw.cpu_threads, bounds.size() - 1);

    const auto on_grid = grid ? std::optional(GridReads{frames->left_out}) : std::nullopt;
    const auto read0 = first_segment_read(*in, read_end(*in, bounds[1], on_grid));
    if (!read0) return tl::unexpected(OneCall{kNoEnds});
    SegmentedRender r = new_segmented_render(frames->total, fps, temp);
    SegmentJob first = first_segment(temp, threads, *read0);
    FilterGraph whole = graph;
    if (own) whole.text = at_output_rate(std::move(whole.text), whole.complex, own->filter);
    first.args.insert(first.args.end(), {"-filter_complex", shifted_graph(whole, std::nullopt)});
    // The segments, each starting its own clock, must write what the one
    // call writes: the same repeats of the same frames.
    const auto share = frames->first_share(bounds);
    first.frames = share.value_or(0);
    push_video_tail(first.args, cfg, encoder, first.frames, threads, first.output);
    push_sound_read(first.args, *read0);
    first.seconds = static_cast<double>(first.frames) / fps;
    r.video.push_back(std::move(first));
    if (!plan_later_segments(r, cfg, *in, graph, later_paths(*in, own, "", bounds), encoder, threads, bounds, temp,
                             on_grid)) {
        return tl::unexpected(OneCall{kNoEnds});
    }

    if (!share) return tl::unexpected(OneCall{kUneven});

    r.sound.body = sound_read(input, in->source);
    r.sound.until = span_seconds(input).value_or(0.0);
    std::vector<std::string> audio{"-y", "-hide_banner", "-loglevel", "error"};
    push_input_args(input, audio);
    push_picture_read(audio, 0);
    auto sound = plain_sound_args(std::nullopt);
    sound.back() += silence_after_last_packet(r.sound);
    audio.insert(audio.end(), sound.begin(), sound.end());
    audio.push_back("-vn");
    r.audio = audio_job(std::move(audio), cfg, temp, static_cast<double>(frames->total) / fps);
    return r;
}

PlacedInputs read_and_place(const std::vector<InputRead>& reads) {
    PlacedInputs placed{read_sources(reads), tl::unexpected(OneCallReason())};
    if (placed.sources) placed.inputs = place_inputs(*placed.sources, reads);
    return placed;
}

std::vector<InputRead> hooked_reads(const MediaInput& body, const fs::path& hook_source, const HookJoin& hook) {
    // The body as the one call's first input reads it (its picture only),
    // and the hook as its second (picture and sound); its third input reads
    // the body again as the first does. Every run of the cut, and each
    // read's measuring, gives ffmpeg the one call's allowance.
    std::vector<InputRead> reads{input_read(body, false), hook_input(hook, hook_source)};
    share_clock_allowance(reads);
    return reads;
}

std::vector<std::string> hooked_input_args(const std::vector<InputRead>& reads) {
    std::vector<std::string> a;
    for (const InputRead* read : {&reads[0], &reads[1], &reads[0]}) {
        const auto input = read->args();
        a.insert(a.end(), input.begin(), input.end());
    }
    return a;
}

SegmentPlan plan_hooked_segments(const Config& cfg, const tier::HardwareProfile& hw, const MediaInput& body,
                                 const fs::path& hook_source, const HookJoin& hook, const FilterGraph& layout,
                                 const HookedGraph& graph, const PlacedInputs& inputs, std::string_view encoder,
                                 const fs::path& temp, const std::optional<OwnGrid>& own) {
    const auto silent = tl::unexpected(OneCall{});
    if (!worth_segments(cfg, encoder)) return silent;
    const double hook_part = hook.hook_seconds + hook.hold_secs - hook.fade_secs;
    if (body.span && segment_count(hook_part + body.span->second - body.span->first, hw.cpu_threads) < 2) {
        return silent;
    }
    const auto reads = hooked_reads(body, hook_source, hook);
    const InputRead& hook_read = reads[1];
    auto placed = placed_inputs(inputs, reads, hw.cpu_threads, hook_part);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    const auto grid = own ? std::optional(own->rate) : std::nullopt;
    if (grid) {
        // A body filled in on its grid first is not one frame a tick.
        if (graph.clocks.body_grid) return tl::unexpected(OneCall{kRateVaries});
        for (auto& in : *placed) in.source.rate = *grid;
    }
    const InputFrames* b = &(*placed)[0];
    const InputFrames* h = &(*placed)[1];

    // The hook's frames as the one-call graph makes them: those of its span,
    // the freeze's copies of the last, all cut at the hook's end.
    const Rational rate = b->source.rate, hook_rate = h->source.rate;
    if (hook_rate.num * rate.den != rate.num * hook_rate.den) return tl::unexpected(OneCall{kHookRate});
    const double fps = b->fps();
    const double hold = seconds_as_given(hook.hold_secs);
    const double half = seconds_as_given(0.5 * hook.fade_secs);
    const double hook_end = seconds_as_given(std::max(hook.hook_seconds + hook.hold_secs - 0.5 * hook.fade_secs, 0.05));
    const std::int64_t held = h->count + static_cast<std::int64_t>(std::llround(hold * fps));
    // After the fps filter the hook's clock ticks in whole frames, and trim
    // rounds its end to the nearest tick.
    const std::int64_t hook_frames = std::min<std::int64_t>(held, std::llround(hook_end * fps));
    // The body's frames before the end of the fade's first half are dropped.
    // On the grid, the ticks before it: the one call's body is put on the
    // grid before its trim.
    const std::int64_t dropped = grid && graph.clocks.own_grid ? grid_ticks_before(*b, *grid, half) : b->frames_before(half);
    std::optional<GridReads> on_grid;
    if (grid) {
        // The one call puts the body on the grid right after the layout.
        const auto left_out = last_left_out(*b, *grid, graph.clocks.own_grid && ends_at_last_start(layout));
        if (!left_out) return tl::unexpected(OneCall{kRateVaries});
        on_grid = GridReads{*left_out};
    }
    const std::int64_t total = hook_frames + b->count - dropped - (on_grid ? on_grid->left_out : 0);
    if (hook_frames <= 0 || total <= 0) return silent;

    const std::size_t k = segment_count(static_cast<double>(total) / fps, hw.cpu_threads);
    if (k < 2) return silent;
    // Equal shares of the cut's frames; the first segment's share starts with the hook.
    std::vector<std::int64_t> ideal{0};
    for (std::size_t i = 1; i < k; ++i) {
        ideal.push_back(dropped + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * total / k)) -
                        hook_frames);
    }
    ideal.push_back(b->count);
    // The first segment holds the whole hook: a hook longer than its share
    // would leave it no body, and the later segments none to share.
    for (std::size_t i = 1; i < ideal.size(); ++i) {
        if (ideal[i] <= ideal[i - 1]) return tl::unexpected(OneCall{kLongHook});
    }
    // Both halves of the fade stay in the first segment, which alone runs the
    // hooked graph: the body fades in over `half` from its first kept frame,
    // and the confined fade needs two unfaded frames after it. The first seam
    // moves past them; a cut too short for that keeps the one call.
    if (dropped >= b->count) return silent;
    const std::int64_t faded = b->frames_before(b->seconds_at(dropped) + half);
    const auto bounds = placed_bounds(*b, ideal, std::max(faded, dropped) + 1);
    if (bounds.size() < 3) return tl::unexpected(OneCall{kNoSeam});
    if (grid) {
        // The one call puts the hook and the body on the grid before the
        // join: each must fall one frame a tick there, as the segments count them.
        const auto& clocks = graph.clocks;
        if (!clocks.own_grid || !one_per_tick(*h, *grid, 0, h->count, grid_back(clocks.hook_lead)) ||
            !one_per_tick(*b, *grid, 0, b->count, grid_back(clocks.body_lead))) {
            return tl::unexpected(OneCall{kRateVaries});
        }
    } else if (auto why = rate_varies(*b, bounds[1])) {
        return tl::unexpected(OneCall{*why});
    }
    const std::size_t threads = threads_per_segment(hw.cpu_threads, bounds.size() - 1);
    // Later segments start their own clocks: each must write its frames once,
    // as the one call writes the body after the hook.
    for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
        const bool once = grid ? seam_lead(*b, *grid, bounds[i], bounds[i + 1]).has_value()
                               : static_cast<std::int64_t>(written_frames(*b, bounds[i], bounds[i + 1], true).size()) ==
                                     bounds[i + 1] - bounds[i];
        if (!once) return tl::unexpected(OneCall{kUneven});
    }

    const auto read0 = first_segment_read(*b, read_end(*b, bounds[1], on_grid));
    if (!read0) return tl::unexpected(OneCall{kNoEnds});
    SegmentedRender r = new_segmented_render(total, fps, temp);
    SegmentJob first = first_segment(temp, threads, *read0);
    const auto hook_args = hook_read.args();
    first.args.insert(first.args.end(), hook_args.begin(), hook_args.end());
    first.args.insert(first.args.end(), {"-filter_complex", graph.video});
    first.frames = hook_frames + bounds[1] - dropped;
    // On a grid the last frame before the seam is shown up to the seam's tick.
    push_video_tail(first.args, cfg, encoder, grid ? std::optional(first.frames) : std::nullopt, threads,
                    first.output);
    first.seconds = static_cast<double>(first.frames) / fps;
    r.video.push_back(std::move(first));
    if (!plan_later_segments(r, cfg, *b, layout, later_paths(*b, own, graph.body_path, bounds), encoder, threads,
                             bounds, temp, on_grid)) {
        return tl::unexpected(OneCall{kNoEnds});
    }

    std::vector<std::string> audio{"-y", "-hide_banner", "-loglevel", "error"};
    const auto three = hooked_input_args(reads);
    audio.insert(audio.end(), three.begin(), three.end());
    push_picture_read(audio, 1);
    audio.insert(audio.end(), {"-filter_complex", graph.audio, "-map", "[a]"});
    r.audio = audio_job(std::move(audio), cfg, temp, static_cast<double>(total) / fps);
    r.sound.body = sound_read(body, b->source);
    if (graph.clocks.sound_clock) r.sound.body.clock = *graph.clocks.sound_clock;
    const double hook_from = seconds_as_given(hook.hook_start);
    r.sound.hook = SoundRead{hook_source, static_cast<double>(h->source.start_us) / 1e6,
                             hook_from + graph.hook_sound_from, hook_from + seconds_as_given(hook.hook_seconds)};
    // As the audio graph holds the hook and delays the body.
    r.sound.hold = hold;
    r.sound.delay = graph.body_delay;
    r.sound.until = graph.picture_seconds.value_or(0.0);
    return r;
}

namespace {

// Every file the segments, the sound pass and the join write, made this
// process's own before any of them runs; when one cannot be, those made go
// again and nothing runs.
Status claim_outputs(const SegmentedRender& plan, const fs::path& temp) {
    std::vector<fs::path> names;
    for (const auto& job : plan.video) names.push_back(job.output);
    names.insert(names.end(), {plan.audio.output, plan.list, temp});
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto claimed = util::claim_temp_file(names[i]); !claimed) {
            std::error_code ec;
            for (std::size_t j = 0; j < i; ++j) fs::remove(names[j], ec);
            return claimed;
        }
    }
    return {};
}

}  // namespace

Status run_segmented(const Config& cfg, const std::string& program, const SegmentedRender& plan,
                     const fs::path& cmd_file, const fs::path& temp) {
    // The commands are kept only beside a cut the segments made.
    std::error_code ec;
    fs::remove(cmd_file, ec);
    if (auto claimed = claim_outputs(plan, temp); !claimed) return claimed;
    double total = 0.0;
    for (const auto& job : plan.video) total += job.seconds;
    const auto said = run_side_by_side(program, plan, total);
    Status done = said ? check_starts(plan, *said) : Status(tl::unexpected(said.error()));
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

void report_one_call(const OneCall& why) {
    if (why.reason.empty()) return;
    fmt::print("    rendering in one call: {}\n", util::printable(why.reason));
    std::fflush(stdout);
}

void report_segment_fallback(const AppError& failure) {
    fmt::print("    segmented render failed, rendering in one call: {}\n",
               util::printable(ffcmd::failure_line(failure.outermost())));
    std::fflush(stdout);
}

}  // namespace render
