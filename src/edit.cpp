// Two-pass hook-and-body join, story stitching and retiming onto the
// stitched timeline.
#include "edit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "ffcmd.h"
#include "render.h"
#include "render_grid.h"

namespace edit {

using util::Json;

namespace {

constexpr std::array<std::string_view, 13> kTransitions{
    "fade",       "fadeblack",   "fadewhite",    "zoomin",   "pixelize",  "hlslice",   "radial",
    "smoothleft", "smoothright", "circleopen",   "dissolve", "wipeleft",  "slideleft",
};

// Settings come from a user's TOML file, where nan and inf are valid floats:
// a value that is not a number takes the low end instead of leaking into
// ffmpeg's arguments.
double clamp_setting(double v, double lo, double hi) {
    if (std::isnan(v)) return lo;
    return std::clamp(v, lo, hi);
}

// The shortest hook worth cutting out of a body.
constexpr double kMinHook = 0.05;

}  // namespace

std::string transition_name(std::string_view text) {
    std::string name(transcript::trim_space(text));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto t : kTransitions) {
        if (name == t) return name;
    }
    return "fadewhite";
}

bool one_pass_transition(std::string_view name) { return name == "fadewhite" || name == "fadeblack"; }

// ---------------------------------------------------------------------------
// EditResult

Json serialize_edit_result(const EditResult& r) {
    Json j = Json::object();
    j["output"] = r.output;
    j["hook_seconds"] = r.hook_seconds;
    j["body_seconds"] = r.body_seconds;
    j["total_seconds"] = r.total_seconds;
    j["encoder"] = r.encoder;
    j["key"] = r.key;
    return j;
}

EditResult deserialize_edit_result(const Json& v) {
    EditResult r;
    if (v.is_array()) {
        if (v.size() < 5) {
            throw util::JsonError(
                fmt::format("invalid length {}, expected struct EditResult with 6 elements", v.size()));
        }
        if (v.size() > 6) {
            throw util::JsonError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        }
        r.output = util::as_string(v[0], "output");
        r.hook_seconds = util::as_f64(v[1], "hook_seconds");
        r.body_seconds = util::as_f64(v[2], "body_seconds");
        r.total_seconds = util::as_f64(v[3], "total_seconds");
        r.encoder = util::as_string(v[4], "encoder");
        if (v.size() == 6) r.key = util::as_string(v[5], "key");
        return r;
    }
    util::expect_object(v, "struct EditResult");
    r.output = util::get_string(v, "output");
    r.hook_seconds = util::get_f64(v, "hook_seconds");
    r.body_seconds = util::get_f64(v, "body_seconds");
    r.total_seconds = util::get_f64(v, "total_seconds");
    r.encoder = util::get_string(v, "encoder");
    if (auto it = v.find("key"); it != v.end()) r.key = util::as_string(*it, "key");
    return r;
}

// ---------------------------------------------------------------------------
// Join timing

double hold_seconds(const Config& cfg) {
    const double h = cfg.edit.hook_hold_secs;
    return std::isfinite(h) ? std::max(h, 0.0) : 0.0;
}

double fade_seconds(const Config& cfg) { return clamp_setting(cfg.edit.transition_secs, 0.05, 1.0); }

double audio_fade_seconds(const Config& cfg) { return clamp_setting(cfg.edit.audio_gap_secs, 0.02, 0.5); }

double hook_position(const hook::HookPlan& plan, double body_lead) {
    const auto at = hook::source_to_output_time(plan, plan.hook_start);
    if (!at.found) return std::max(plan.hook_start - plan.trim_start, 0.0);
    const double first_end = hook::kept_segments(plan).front().second;
    if (plan.hook_start < first_end) return std::max(at.seconds - body_lead, 0.0);
    return at.seconds;
}

std::int64_t delay_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0.0)) return 0;
    // llround of a value beyond the 64-bit range is undefined.
    if (ms >= 9.0e18) return INT64_MAX;
    return std::llround(ms);
}

std::string delay_text(double seconds) {
    const double ms = seconds * 1000.0;
    return fmt::format("{:.3f}", ms > 0.0 && std::isfinite(ms) ? ms : 0.0);
}

Result<JoinTiming> join_timing(const Config& cfg, const hook::HookPlan& plan, double body_lead) {
    JoinTiming t;
    t.hold = hold_seconds(cfg);
    t.picture_hold = t.hold;
    t.fade = fade_seconds(cfg);
    t.audio_fade = audio_fade_seconds(cfg);
    t.position = hook_position(plan, body_lead);
    t.body_seconds = hook::kept_seconds(plan);

    const double wanted = plan.hook_end - plan.hook_start;
    if (!(wanted > 0.0)) {
        return fail(fmt::format("the hook has no length (it runs from {:.3f}s to {:.3f}s)", plan.hook_start,
                                plan.hook_end));
    }
    // The hook is cut out of the body video: past the body's end there is no
    // picture, and a hook clip shorter than planned would end the cut's
    // picture early while the record claims the full length.
    const double available = t.body_seconds - t.position;
    if (!(available >= kMinHook)) {
        return fail(fmt::format("the hook at {:.3f}s of the body starts at or past the body's end ({:.3f}s)",
                                t.position, t.body_seconds));
    }
    t.hook_seconds = std::min(wanted, available);
    t.shortened = wanted - available > 0.0005;

    t.hook_clip = t.hook_seconds + t.hold;
    t.overlap_start = t.hook_clip - t.fade;
    t.xfade_offset = std::max(t.overlap_start, 0.05);
    t.sound_fade_start = std::max(t.hook_clip - t.audio_fade, 0.0);
    t.body_delay_ms = delay_ms(t.overlap_start);
    t.body_delay = static_cast<double>(t.body_delay_ms) / 1000.0;
    t.total_seconds = t.hook_clip + t.body_seconds - t.fade;
    return t;
}

void place_body_sound(JoinTiming& t, double fps) {
    if (!(fps > 0.0)) return;
    // xfade starts on the hook clip's first frame at or after its offset and
    // lays the body's frames from its first one onto the hook's from there.
    const double offset = render::seconds_as_given(t.xfade_offset);
    t.body_delay = std::ceil(offset * fps - 1e-6) / fps;
}

void start_hook_on_frame(JoinTiming& t, double fps, std::optional<double> tick) {
    if (!(fps > 0.0)) return;
    const double frame = tick ? *tick : std::ceil(render::seconds_as_given(t.position) * fps - 1e-6) / fps;
    // Written down to the millisecond, so that the frame stays the first the
    // seek keeps and the sound starts at most a millisecond before it.
    const double moved = std::floor(frame * 1000.0 + 1e-6) / 1000.0;
    if (moved + t.hook_seconds <= t.body_seconds + 1e-6) t.position = moved;
    // A clip that starts on a frame holds whole frames: tpad rounds the hold
    // to the nearest frame (0.45s at 25 fps is 11 frames, 0.44s), and a hook
    // clip that ends before xfade's offset plus its length shows no body at
    // all. One frame more keeps the clip past the fade's end; xfade drops
    // what lies beyond it.
    t.picture_hold = t.hold + 1.0 / fps;
}

// ---------------------------------------------------------------------------
// Two-pass join

std::string hardware_encoder(const tier::HardwareProfile& hw) { return render::choose_encoder("auto", hw); }

namespace {

bool is_hardware(const std::string& encoder) { return encoder.find("nvenc") != std::string::npos; }

// Seconds from the start of the body's first range to the body video's
// first frame in the source, where its clock starts: the first frame the
// read gives, which lies after the asked time in a recording whose frames
// lie off it (or before it, for a body read from the file's start). 0 where
// it cannot be told.
double body_lead(const render::MediaInput& read, const render::SourceReading& reading, const hook::HookPlan& plan) {
    const double from = read.span ? render::seconds_as_given(read.span->first) : 0.0;
    const auto first = render::first_frame_at_or_after(reading, read.path, from);
    return first ? *first - hook::kept_segments(plan).front().first : 0.0;
}

// The body's tick the hook opens on (render::hook_opening), given the
// source (`reading`) and span the body was rendered from and the hook's
// place P in it. A body read from the source starts its clock where its
// read was sought. At the recording's own rate (`own_rate`) a body whose
// frames come evenly at the rate its header states shows each at its own
// time; others are put on ticks of their own to open on (frames that jitter
// go to their grid's slots, which may lie before their times).
std::optional<double> opening_tick(const render::MediaInput& read, const render::SourceReading& reading,
                                   const hook::HookPlan& plan, double fps, bool own_rate) {
    const double clock = render::seek_offset(render::with_working_seek(read, reading).span);
    const render::SourceReading pace =
        read.span ? render::over_stretch(reading, read.span->first, read.span->second) : reading;
    if (own_rate && render::paced_as_stated(pace)) return std::nullopt;
    const auto opening =
        render::hook_opening(reading, render::body_ticks(pace, clock, fps, own_rate), plan.hook_start);
    if (!opening) return std::nullopt;
    return opening->tick;
}

}  // namespace

std::vector<std::string> hook_clip_args(const Config& cfg, const JoinTiming& t, const std::string& encoder,
                                        const fs::path& body, const fs::path& hook_clip) {
    const std::string cq = std::to_string(cfg.render.cq);
    std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error"};
    a.insert(a.end(), {"-ss", render::seconds_arg(t.position), "-t", render::seconds_arg(t.hook_seconds), "-i",
                       ffcmd::media_path_arg(body)});
    a.insert(a.end(), {"-vf", fmt::format("tpad=stop_mode=clone:stop_duration={:.3f},setsar=1", t.picture_hold)});
    a.insert(a.end(), {"-af", fmt::format("apad=pad_dur={:.3f}", t.hold)});
    a.insert(a.end(), {"-c:v", encoder});
    if (is_hardware(encoder)) {
        a.insert(a.end(), {"-preset", "p5", "-cq", cq, "-b:v", "0"});
    } else {
        a.insert(a.end(), {"-preset", "medium", "-crf", cq});
    }
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", cfg.render.audio_bitrate});
    a.push_back(ffcmd::media_path_arg(hook_clip));
    return a;
}

std::string join_filter(const JoinTiming& t, std::string_view transition) {
    // Both sounds on their own clocks first, as in the one-pass render: amix
    // ignores times, and a body whose sound starts late or has stretches
    // without packets would slide against its picture.
    return fmt::format(
        "[0:v][1:v]xfade=transition={0}:duration={1:.3f}:offset={2:.3f},setsar=1[v];"
        "[0:a]{5}afade=t=out:st={3:.3f}:d={4:.3f}[ha];"
        "[1:a]{5}afade=t=in:st=0:d={4:.3f},adelay={6}|{6}[ba];"
        "[ha][ba]amix=inputs=2:duration=longest:normalize=0[a]",
        transition, t.fade, t.xfade_offset, t.sound_fade_start, t.audio_fade, render::kSoundResync,
        delay_text(t.body_delay));
}

std::vector<std::string> join_args(const Config& cfg, const std::string& encoder, const std::string& graph,
                                   const fs::path& hook_clip, const fs::path& body, const fs::path& temp) {
    const std::string cq = std::to_string(cfg.render.cq);
    std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-stats"};
    a.insert(a.end(), {"-i", ffcmd::media_path_arg(hook_clip), "-i", ffcmd::media_path_arg(body)});
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]"});
    a.insert(a.end(), {"-c:v", encoder});
    if (is_hardware(encoder)) {
        a.insert(a.end(), {"-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", cq, "-b:v", "0"});
    } else {
        a.insert(a.end(), {"-preset", "medium", "-crf", cq});
    }
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", cfg.render.audio_bitrate, "-movflags",
                       "+faststart"});
    a.push_back(ffcmd::media_path_arg(temp));
    return a;
}

Result<EditResult> join_hook_body(const Config& cfg, const tier::HardwareProfile& hw, const fs::path& body,
                                  const hook::HookPlan& plan, const fs::path& work_dir, const fs::path& output,
                                  const render::Placement& place, const std::optional<render::MediaInput>& body_read) {
    // The recording the body was read from, read once for both uses below.
    const std::optional<render::SourceReading> source =
        body_read ? std::optional(render::probe_reading(body_read->path)) : std::nullopt;
    auto timing = join_timing(cfg, plan, body_read ? body_lead(*body_read, *source, plan) : 0.0);
    if (!timing) return tl::unexpected(std::move(timing.error()));
    JoinTiming& t = *timing;
    const double fps = render::rate_fps(render::probe_reading(body).rate.value_or(""));
    place_body_sound(t, fps);
    // At the recording's own rate a body on its grid keeps every frame, and
    // the hook opens on its first at or after its start.
    const bool on_ticks = body_read && hook::kept_segments(plan).size() == 1;
    start_hook_on_frame(t, fps,
                        on_ticks ? opening_tick(*body_read, *source, plan, fps, cfg.render.fps == 0) : std::nullopt);
    if (t.shortened) {
        fmt::print("    hook shortened from {:.2f}s to {:.2f}s to end with the body\n",
                   plan.hook_end - plan.hook_start, t.hook_seconds);
        std::fflush(stdout);
    }

    const std::string encoder = hardware_encoder(hw);
    const std::string program = ffcmd::ffmpeg_program();

    // Pass 1: the hook, cut from the rendered body so it carries the body's
    // framing and captions. A work file only pass 2 reads, made new under a
    // temporary name: a link at its name (a hard one too) is replaced, never
    // written through.
    const fs::path hook_clip = work_dir / "hook.mp4";
    const auto cut_hook = [&](const fs::path& part) -> Status {
        return ffcmd::run_tool(program, hook_clip_args(cfg, t, encoder, body, part)).map([](auto&&) {});
    };
    if (auto made = util::make_new_file(hook_clip, cut_hook); !made) return tl::unexpected(std::move(made.error()));

    // Pass 2: hook and body overlapped by the transition.
    const fs::path temp = util::own_part_path(output);
    const std::string graph = join_filter(t, transition_name(cfg.edit.transition));
    const auto args = join_args(cfg, encoder, graph, hook_clip, body, temp);
    if (auto st = render::write_command(program, args, work_dir / "ffmpeg_edit_cmd.txt"); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    if (auto done = render::run_to_output(program, args, temp, output, place); !done) {
        return tl::unexpected(std::move(done.error()));
    }

    EditResult r;
    r.output = util::path_text(output);
    r.hook_seconds = t.hook_seconds;
    r.body_seconds = t.body_seconds;
    r.total_seconds = t.total_seconds;
    r.encoder = encoder;
    return r;
}

// ---------------------------------------------------------------------------
// Story stitching

namespace {

constexpr double kSeamFade = 0.03;
constexpr int kDecoderThreads = 2;

Status check_ranges(const std::vector<hook::Range>& ranges) {
    if (ranges.empty()) return fail("there are no story ranges to stitch");
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [s, e] = ranges[i];
        if (!std::isfinite(s) || !std::isfinite(e) || s < 0.0 || !(e - s > 0.0)) {
            return fail(fmt::format("story range {} ({:.3f}s to {:.3f}s) is not a stretch of the clip", i + 1, s, e));
        }
    }
    return {};
}

}  // namespace

std::string stitch_graph(const std::vector<hook::Range>& ranges, bool audio,
                         const std::vector<std::string>& rate_filters) {
    std::string graph;
    std::string pads;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const double len = ranges[i].second - ranges[i].first;
        const std::string_view rate_filter = i < rate_filters.size() ? rate_filters[i] : std::string_view();
        graph += fmt::format("[{0}:v]setpts=PTS-STARTPTS{1}{2}[v{0}];", i, rate_filter.empty() ? "" : ",", rate_filter);
        pads += fmt::format("[v{}]", i);
        if (audio) {
            // A range that starts before the source's sound (recorders often
            // start it a little after the picture) gets silence up to it, so
            // the sound stays where it was against the picture.
            graph += fmt::format(
                "[{0}:a:0]aresample=async=1:first_pts=0,afade=t=in:d=0.03,afade=t=out:st={1:.3f}:d=0.03[a{0}];", i,
                std::max(len, 2 * kSeamFade) - kSeamFade);
            pads += fmt::format("[a{}]", i);
        }
    }
    graph += fmt::format("{}concat=n={}:v=1:a={}[v]{}", pads, ranges.size(), audio ? 1 : 0, audio ? "[a]" : "");
    return graph;
}

std::vector<std::string> stitch_args(const std::vector<hook::Range>& ranges, bool audio,
                                     const std::string& encoder, const fs::path& source, const fs::path& temp,
                                     const render::SourceReading& reading) {
    std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error"};
    std::vector<render::InputRead> reads;
    std::vector<render::SourceReading> stretches;
    for (const auto& [s, e] : ranges) {
        reads.push_back(render::read_from(reading, source, s, e - s).read);
        stretches.push_back(render::over_stretch(reading, s, e));
    }
    std::vector<const render::SourceReading*> paces;
    for (const auto& stretch : stretches) paces.push_back(&stretch);
    // ffmpeg keeps one clock-jump allowance for all its inputs: each range
    // read far back onto its keyframe gets the largest any of them needs.
    render::share_clock_allowance(reads);
    for (const auto& read : reads) {
        // Every input's decoder is opened at the start and keeps its frame
        // buffers while it waits for its turn: one per thread, so an input
        // with the default thread count costs ~75 MB at 1080p on 8 cores. Two
        // decoding threads keep that near 15 MB and still outrun the encoder.
        a.insert(a.end(), {"-threads", std::to_string(kDecoderThreads)});
        const auto args = read.args();
        a.insert(a.end(), args.begin(), args.end());
    }
    std::vector<std::string> rate_filters(ranges.size(), render::rate_filter_at(0, paces));
    // On a grid of their own each range's frames are counted on it from its
    // first frame, or from the grid where that frame lies far off it.
    if (const auto own = render::own_grid_rate(0, paces)) {
        for (std::size_t i = 0; i < ranges.size(); ++i) rate_filters[i] = render::own_grid_filter(*own, stretches[i].lead);
    }
    const std::string graph = stitch_graph(ranges, audio, rate_filters);
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]"});
    if (audio) a.insert(a.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "256k"});
    if (is_hardware(encoder)) {
        a.insert(a.end(), {"-c:v", encoder, "-preset", "p4", "-rc", "vbr", "-cq", "16", "-b:v", "0"});
    } else {
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "16"});
    }
    a.insert(a.end(), {"-pix_fmt", "yuv420p", ffcmd::media_path_arg(temp)});
    return a;
}

Status stitch_segments(const tier::HardwareProfile& hw, const probe::MediaInfo& media, const fs::path& source,
                       const std::vector<hook::Range>& ranges, const fs::path& output) {
    if (auto ok = check_ranges(ranges); !ok) return ok;
    const bool audio = !media.audio_tracks.empty();
    const fs::path temp = util::own_part_path(output);
    const auto args = stitch_args(ranges, audio, hardware_encoder(hw), source, temp, render::probe_reading(source));
    return render::run_to_output(ffcmd::ffmpeg_program(), args, temp, output);
}

std::vector<transcript::Word> collect_words_in_range(const std::vector<transcript::Word>& words,
                                                     const hook::Range& range, double offset) {
    const auto [s, e] = range;
    std::vector<transcript::Word> out;
    for (const auto& w : words) {
        if (!(w.start >= s - 0.05 && w.end <= e + 0.05)) continue;
        transcript::Word moved = w;
        moved.start = std::max(w.start - s, 0.0) + offset;
        moved.end = std::max(w.end - s, 0.0) + offset;
        out.push_back(std::move(moved));
    }
    return out;
}

transcript::Transcript retime_transcript(const transcript::Transcript& t, const std::vector<hook::Range>& ranges) {
    transcript::Transcript out = t;
    out.segments.clear();
    double offset = 0.0;
    for (const auto& range : ranges) {
        for (const auto& seg : t.segments) {
            auto words = collect_words_in_range(seg.words, range, offset);
            if (words.empty()) continue;
            transcript::Segment s;
            s.id = seg.id;
            s.avg_logprob = seg.avg_logprob;
            s.no_speech_prob = seg.no_speech_prob;
            s.start = words.front().start;
            s.end = words.back().end;
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (i > 0) s.text += ' ';
                s.text += words[i].word;
            }
            s.words = std::move(words);
            out.segments.push_back(std::move(s));
        }
        offset += range.second - range.first;
    }
    out.duration = offset;
    return out;
}

std::string stitched_time_expr(std::string_view expr, const std::vector<hook::Range>& ranges) {
    if (ranges.empty()) return std::string(expr);
    // Where each range begins on the joined timeline.
    std::vector<double> starts;
    double at = 0.0;
    for (const auto& [s, e] : ranges) {
        starts.push_back(at);
        at += e - s;
    }
    // Built from the last range backwards: before the next range's start the
    // picture still comes from this range, whose frame at joined time t shows
    // the source time t + (start - its place on the joined timeline).
    const std::size_t last = ranges.size() - 1;
    std::string out = reframe::shift_time_expr(expr, ranges[last].first - starts[last]);
    for (std::size_t k = last; k-- > 0;) {
        out = fmt::format("if(lt(t,{:.6f}),{},{})", starts[k + 1],
                          reframe::shift_time_expr(expr, ranges[k].first - starts[k]), out);
    }
    return out;
}

reframe::ReframePlan plan_on_stitched_clock(const reframe::ReframePlan& plan,
                                            const std::vector<hook::Range>& ranges) {
    reframe::ReframePlan out = plan;
    for (auto* crop : {&out.main, &out.cam, &out.game}) {
        if (*crop && (*crop)->x_expr) (*crop)->x_expr = stitched_time_expr(*(*crop)->x_expr, ranges);
    }
    return out;
}

}  // namespace edit
