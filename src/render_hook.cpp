// One-pass hooked render: the layout graph twice, hook and body joined by a
// fade through a colour, in a single ffmpeg run.
#include "render_hook.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "edit.h"
#include "ffcmd.h"
#include "render_segments.h"

namespace render {

namespace {

HookRenderError render_failure(AppError e) { return {HookFailure::Render, std::move(e)}; }

std::size_t count_source_reads(std::string_view graph) {
    std::size_t n = 0;
    for (auto pos = graph.find("[0:v]"); pos != std::string_view::npos; pos = graph.find("[0:v]", pos + 5)) ++n;
    return n;
}

// A hook taken from past the source's end would stop the cut's picture early
// while the caller's record claims the full length: refuse it here, so the
// caller falls back to the two-pass join, which ends the hook with the body.
Status check_hook_span(double source_seconds, const HookJoin& hook) {
    if (!(hook.hook_seconds > 0.0)) {
        return fail(fmt::format("the hook has no length ({:.3f}s at {:.3f}s)", hook.hook_seconds, hook.hook_start));
    }
    const double end = hook.hook_start + hook.hook_seconds;
    if (source_seconds > 0.0 && end > source_seconds + 0.001) {
        return fail(fmt::format("the hook ({:.3f}s to {:.3f}s) runs past the end of the clip ({:.3f}s)",
                                hook.hook_start, end, source_seconds));
    }
    return {};
}

// Where the cut's inputs could not be placed on the source's frames (H.264
// with B-frames in an AVI), the hook starts where every other read of its
// moment does, on the source's first frame at or after its start as the
// packets there tell it (span_seek): ffmpeg's own seek, rounded to a coarse
// time base, may keep the frame before. Nothing where that is its start.
std::optional<SpanSeek> unplaced_hook_seek(const SourceReading& reading, const fs::path& source,
                                           const HookJoin& hook) {
    const SpanSeek seek = span_seek(reading, source, hook.hook_start);
    if (seconds_arg(seek.from) == seconds_arg(hook.hook_start) && seek.seek_ms == hook.seek_ahead_ms) {
        return std::nullopt;
    }
    return seek;
}

// Where a coarse time base put the hook's picture clock off its start (see
// seek_onto_first_frame), the hook is read from its first frame instead,
// so that its sound starts there too, and placed again.
void start_hook_on_its_frame(const SourceReading& reading, const MediaInput& body, const fs::path& source,
                             HookJoin& hook, PlacedInputs& placed) {
    if (!placed.inputs) {
        const auto seek = unplaced_hook_seek(reading, source, hook);
        if (!seek) return;
        hook.hook_start = seek->from;
        hook.seek_ahead_ms = seek->seek_ms;
        hook.clock_ms = seek->clock_ms;
        hook.one_thread = seek->one_thread;
        placed = read_and_place(hooked_reads(body, source, hook));
        return;
    }
    if (placed.inputs->size() < 2) return;
    const auto from = seek_onto_first_frame((*placed.inputs)[1]);
    if (!from) return;
    hook.hook_start = *from;
    placed = read_and_place(hooked_reads(body, source, hook));
}

// At a fixed rate the two-pass join's body holds only the frames on its
// ticks, and its hook is cut from the body: where the hook's first frame
// falls between two ticks, that join opens on the next frame a tick shows.
// The one call opens there too (moving the hook's place on the body's
// clock as far), so a cut opens on the same frame whichever join makes it.
// A hook that would then run past the source's end stays.
// At the recording's own rate (`own_rate`) the same holds of a body whose
// frames lie on no grid: its frames go to their nearest ticks, and where
// the hook's first shares its tick with the next, the body shows the next.
void open_on_kept_frame(const SourceReading& whole, const MediaInput& body, const SourceReading& body_pace,
                        const fs::path& hook_source, double source_seconds, double fps, bool own_rate,
                        HookJoin& hook) {
    // A stitched story's body is left as it is.
    if (body.path != hook_source) return;
    const double clock = seek_offset(body.span);
    const auto opening = hook_opening(whole, body_ticks(body_pace, clock, fps, own_rate), hook.hook_start);
    if (!opening || !(opening->frame > opening->first + 1e-6)) return;
    // Down to the millisecond, so that the read keeps that frame first.
    const double from = std::floor(opening->frame * 1000.0 + 1e-6) / 1000.0;
    if (source_seconds > 0.0 && from + hook.hook_seconds > source_seconds + 0.001) return;
    hook.hook_offset += from - hook.hook_start;
    hook.hook_start = from;
}

}  // namespace

HookJoin make_hook_join(const Config& cfg, const hook::HookPlan& plan) {
    HookJoin j;
    j.transition = edit::transition_name(cfg.edit.transition);
    j.hook_start = plan.hook_start;
    j.hook_seconds = plan.hook_end - plan.hook_start;
    j.hook_offset = edit::hook_position(plan);
    j.hold_secs = edit::hold_seconds(cfg);
    j.fade_secs = edit::fade_seconds(cfg);
    j.audio_fade_secs = edit::audio_fade_seconds(cfg);
    return j;
}

InputRead hook_input(const HookJoin& hook, const fs::path& source) {
    return sought_as({source, seconds_arg(hook.hook_start), seconds_arg(hook.hook_seconds), true, true, std::nullopt},
                     {hook.hook_start, hook.seek_ahead_ms, hook.clock_ms, hook.one_thread});
}

std::vector<std::string> split_labels(std::size_t first, std::size_t end) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < end; ++i) out.push_back(fmt::format("[h_in{}]", i));
    return out;
}

std::string relabel_graph(std::string_view g, std::string_view prefix, const std::vector<std::string>& sources) {
    std::string out;
    out.reserve(g.size() + 64);
    bool quoted = false;
    std::size_t next_source = 0;
    std::size_t i = 0;
    while (i < g.size()) {
        const char c = g[i];
        // As ffmpeg's graph parser reads it: a backslash escapes only outside
        // quotes; inside them it is an ordinary character and the next quote
        // closes the run (a quoted path escapes a quote as '\'').
        if (c == '\\' && !quoted) {
            out.append(g.substr(i, 2));
            i += 2;
            continue;
        }
        if (c == '\'') {
            quoted = !quoted;
            out += c;
            ++i;
            continue;
        }
        if (c == '[' && !quoted) {
            const auto close = g.find(']', i + 1);
            if (close == std::string_view::npos) {
                out += c;
                ++i;
                continue;
            }
            const auto label = g.substr(i + 1, close - i - 1);
            if (label == "0:v") {
                if (sources.empty()) {
                    out += "[0:v]";
                } else {
                    out += next_source < sources.size() ? sources[next_source] : sources[0];
                    ++next_source;
                }
            } else {
                out += '[';
                out += prefix;
                out += label;
                out += ']';
            }
            i = close + 1;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

namespace {

// A fade to or from white makes ffmpeg convert the frames it passes to RGB
// and back, which changes every picture of the stream it sits on. Only the
// frames on the fade's side of `cut` go through it: they are split off,
// faded and brought back to the encoder's format, then joined again with the
// untouched rest, so every other frame is exactly the layout's own (the
// pictures are pinned to the encoder's format before the split, or the
// fade's demand for RGB would reach back through it into the layout). Each
// piece restarts at 0, as concat wants; it places the second piece after the
// first by the first's mean frame length, so each needs two frames at least
// (the caller checks), and a stream with frames missing from its grid is
// filled in first (CutClocks::body_grid), or the gap before the second piece
// would be closed.
std::string confined_fade(std::string_view pad, std::string_view name, std::string_view fade, bool fade_first,
                          double cut, std::string_view out) {
    if (fade_first) {
        return fmt::format(
            "{0}format=yuv420p,split=2[{1}f0][{1}k0];[{1}f0]trim=end={2:.3f},{3},format=yuv420p[{1}f];"
            "[{1}k0]trim=start={2:.3f},setpts=PTS-STARTPTS[{1}k];[{1}f][{1}k]concat=n=2:v=1:a=0{4}",
            pad, name, cut, fade, out);
    }
    return fmt::format(
        "{0}format=yuv420p,split=2[{1}k0][{1}f0];[{1}k0]trim=end={2:.3f}[{1}k];"
        "[{1}f0]trim=start={2:.3f},{3},format=yuv420p,setpts=PTS-STARTPTS[{1}f];[{1}k][{1}f]concat=n=2:v=1:a=0{4}",
        pad, name, cut, fade, out);
}

// The body's first frame after the fade is shown where the hook's frames end;
// its sound is delayed so that the sound recorded with that frame plays
// under it. After the fps filter the hook lasts whole frames (trim rounds its
// end, in microseconds, to the nearest frame as ffmpeg rescales it), and the
// body's first kept frame is the first at or after half the fade, where its
// input's clock has it: the one call joins on frames, not on X - F. Without
// placed frames they are taken on a grid from 0; without a rate the frames
// are unknown and the delay stays X - F. Negative where the body's first
// frame lies further into its read than the hook lasts: its sound is then
// cut as much, not started early under the hook.
struct BodyJoin {
    double shown = 0.0;  // where the cut shows the body's first frame after the fade
    double first = 0.0;  // where that frame lies on its input's clock
};
BodyJoin body_join(double x, double fade, std::string_view frame_rate, const CutClocks& clocks) {
    const auto rate = parse_rate(std::string(frame_rate));
    if (!rate) return {std::max(x - 0.5 * fade, 0.05), 0.5 * fade};
    const Rational fps{rate->first, rate->second};
    const std::int64_t hook_frames = frames_in(std::max(x - 0.5 * fade, 0.05), fps);
    const double half = seconds_as_given(0.5 * fade);
    return {static_cast<double>(hook_frames) / fps.value(),
            clocks.body_first.value_or(std::ceil(half * fps.value() - 1e-6) / fps.value())};
}

double body_sound_delay(double x, double fade, std::string_view frame_rate, const CutClocks& clocks) {
    if (!parse_rate(std::string(frame_rate))) {
        return static_cast<double>(edit::delay_ms(x - fade)) / 1000.0 + clocks.sound_lead;
    }
    const BodyJoin join = body_join(x, fade, frame_rate, clocks);
    return join.shown - join.first + clocks.sound_lead;
}

// How long the cut's picture lasts, where the body's end is known: the
// hook up to the body's first frame after the fade, then the body's frames
// from there.
std::optional<double> cut_picture_seconds(double x, double fade, std::string_view frame_rate,
                                          const CutClocks& clocks) {
    if (!clocks.body_end) return std::nullopt;
    const BodyJoin join = body_join(x, fade, frame_rate, clocks);
    return join.shown + std::max(*clocks.body_end - join.first, 0.0);
}

}  // namespace

Result<HookedGraph> hooked_graph_parts(const FilterGraph& layout, const HookJoin& hook, std::string_view frame_rate,
                                       const CutClocks& clocks) {
    std::string colour;
    if (hook.transition == "fadewhite") {
        colour = "white";
    } else if (hook.transition == "fadeblack") {
        colour = "black";
    } else {
        return fail(fmt::format("the {} transition needs the two-pass join", hook.transition));
    }

    const std::string g = layout.complex ? layout.text : "[0:v]" + layout.text + "[v]";
    const std::size_t n = std::max<std::size_t>(count_source_reads(g), 1);
    const auto labels = split_labels(0, n);

    std::string hook_chain = fmt::format("[1:v]setpts=PTS-STARTPTS+{:.6f}/TB", std::max(hook.hook_offset, 0.0));
    if (n > 1) hook_chain += fmt::format(",split={}", n);
    for (const auto& l : labels) hook_chain += l;
    hook_chain += ";";
    hook_chain += relabel_graph(g, "h_", labels);
    const std::string body_copy = relabel_graph(g, "b_", {});

    // The freeze starts where the hook's picture ends. A layout that lays
    // pictures over each other (overlay, vstack) reports its end at the start
    // of its last frame instead, so tpad would repeat that frame's time and
    // the cut would run a frame long, its body a frame behind its sound; the
    // fps filter at the source's own rate (written as a number: ffmpeg 7
    // cannot take the rate from a link whose timestamps setpts rewrote) ends
    // the hook's picture on its true end first.
    // On the frames' own grid the hook's frames are put on its ticks first,
    // as the body's are below.
    const std::string rate = clocks.own_grid    ? on_grid_from_nearest(*clocks.own_grid, clocks.hook_lead)
                             : frame_rate.empty() ? std::string()
                                                  : fmt::format("fps={},", frame_rate);
    const double x = hook.hook_seconds + hook.hold_secs;
    const double f = hook.fade_secs;
    const double d = hook.audio_fade_secs;
    const double half = 0.5 * f;
    const double fade_out_start = std::max(x - f, 0.0);
    const double hook_end = std::max(x - half, 0.05);
    const std::string hook_head = fmt::format("[h_v]setpts=PTS-STARTPTS,{}tpad=stop_mode=clone:stop_duration={:.3f},",
                                              rate, hook.hold_secs);
    const std::string fade_out = fmt::format("fade=t=out:st={:.3f}:d={:.3f}:color={}", fade_out_start, half, colour);
    const std::string fade_in = fmt::format("fade=t=in:st=0:d={:.3f}:color={}", half, colour);
    std::string hook_part, body_part;
    // Each piece of a confined fade must hold two frames (see confined_fade).
    const double fps = rate_fps(frame_rate);
    const bool confine = colour == "white" && fps > 0.0 && half * fps >= 2.5;
    if (confine && fade_out_start * fps >= 2.5) {
        hook_part = confined_fade(fmt::format("{}trim=end={:.3f},setsar=1,", hook_head, hook_end), "hf", fade_out,
                                  false, fade_out_start, "[hj]");
    } else {
        hook_part = fmt::format("{}{},trim=end={:.3f},setsar=1[hj]", hook_head, fade_out, hook_end);
    }
    const std::string body_grid = clocks.own_grid    ? on_grid_from_nearest(*clocks.own_grid, clocks.body_lead)
                                  : clocks.body_grid ? fmt::format("fps={},", *clocks.body_grid)
                                                     : std::string();
    const std::string body_head = fmt::format("[b_v]{}trim=start={:.3f},setpts=PTS-STARTPTS,", body_grid, half);
    if (confine) {
        body_part = confined_fade(body_head + "setsar=1,", "bf", fade_in, true, half, "[bj]");
    } else {
        body_part = fmt::format("{}{},setsar=1[bj]", body_head, fade_in);
    }
    HookedGraph out;
    out.video = fmt::format("{};{};{};{};[hj][bj]concat=n=2:v=1:a=0[v]", hook_chain, body_copy, hook_part, body_part);
    // Past its end the fade hands frames on untouched, but still in its own
    // pixel format.
    if (colour == "white" && !confine) out.body_path = fade_in + ",";
    out.body_split = confine;
    // Each sound is put on its own clock before the mix (kSoundResync): a
    // sound that starts late in its stretch (a device that started after the
    // picture) or has stretches without packets (a microphone that dropped
    // out) would otherwise slide against its picture.
    // A hook from where the source has no sound at all hands apad no frame to
    // take its clock from: its silence comes out without timestamps, and
    // amix, which times the mix by its first input, turns that missing time
    // into a real one near -2^63 ticks, so the whole cut's sound lands far
    // off its picture. Only such frames are given times, counted from the
    // hook's start; a frame that has one keeps it.
    // The hook's picture starts with its first frame, which may lie after
    // the hook's start: its sound starts there too.
    out.clocks = clocks;
    out.body_delay = body_sound_delay(x, f, frame_rate, clocks);
    out.hook_sound_from = std::max(clocks.hook_first.value_or(0.0), 0.0);
    const std::string hook_from = out.hook_sound_from > 0.0
                                      ? fmt::format("atrim=start={:.6f},asetpts=PTS-STARTPTS,", out.hook_sound_from)
                                      : std::string();
    const std::string body_from = out.body_delay < 0.0
                                      ? fmt::format("atrim=start={:.6f},asetpts=PTS-STARTPTS,", -out.body_delay)
                                      : std::string();
    // A body that ends where the recording has no sound (a stretch without
    // packets) would end the mix before the picture: silence holds it there.
    out.picture_seconds = cut_picture_seconds(x, f, frame_rate, clocks);
    const std::string held = out.picture_seconds ? silence_until(*out.picture_seconds) : std::string();
    out.audio = fmt::format(
        "[1:a:0]{0}aformat=channel_layouts=stereo,{5}apad=pad_dur={1:.3f},asetpts='if(isnan(PTS),N/SR/TB,PTS)',"
        "afade=t=out:st={2:.3f}:d={3:.3f}[ha];"
        "[2:a:0]{0}aformat=channel_layouts=stereo,{6}afade=t=in:st=0:d={3:.3f},adelay=delays={4}:all=1[ba];"
        "[ha][ba]amix=inputs=2:duration=longest:normalize=0{7}[a]",
        kSoundResync, hook.hold_secs, std::max(x - d, 0.0), d, edit::delay_text(out.body_delay), hook_from,
        body_from, held);
    return out;
}

namespace {

// The body's first kept frame and its end, on its input's clock, where the
// cut puts the body on its own grid before the join: the rate filter puts
// the first frame on the rate's tick nearest its time and each other on
// whole ticks after it, and trim keeps the ticks from half the fade on. A
// tick stands for the grid's own time there: where the frames lie around it
// on average, so the body's sound stays under them however the first frame
// jitters.
void body_on_own_grid(CutClocks& c, const InputFrames& b, double half) {
    const Rational grid{c.own_grid->first, c.own_grid->second};
    const double rate = grid.value();
    const double t0 = b.seconds_at(0);
    const std::int64_t kept = grid_ticks_before(b, grid, half);
    double off = 0.0;
    std::int64_t last = 0;
    for (std::int64_t j = 0; j < b.count; ++j) {
        const double at = (b.seconds_at(j) - t0) * rate;
        last = std::llround(at + c.body_lead);
        off += at - static_cast<double>(last);
    }
    off /= static_cast<double>(b.count);
    c.body_first = t0 + (static_cast<double>(kept) + off) / rate;
    c.body_end = t0 + (static_cast<double>(last + 1) + off) / rate;
}

}  // namespace

CutClocks cut_clocks(const PlacedInputs& placed, const HookJoin& hook, const SourceReading& body,
                     const MediaInput& body_input, std::optional<std::pair<std::int64_t, std::int64_t>> own_grid,
                     double hook_lead) {
    CutClocks c;
    const InputRead picture = input_read(body_input, false);
    const double picture_clock = clock_base(body, picture, false);
    // The body's sound input decodes no picture, so ffmpeg adds nothing to
    // its clock: the clock correction of its read (SpanSeek) moves its sound
    // back by the whole of it, its picture input's not at all.
    const double sound_clock =
        clock_base(body, picture, true) + static_cast<double>(body_input.clock_ms) / 1e3;
    c.sound_lead = sound_clock - picture_clock;
    if (sound_clock != body.start) c.sound_clock = sound_clock;
    c.body_end = span_seconds(body_input);
    // Frames missing from the body's grid are filled in before the join: a
    // split piece restarts at its first frame, and concat would close the
    // gap before it, running the rest of the body a frame ahead of its sound.
    if (body.steady && !body.gapless && body.rate && rate_fps(*body.rate) > 0.0) c.body_grid = *body.rate;
    if (own_grid) {
        c.own_grid = own_grid;
        c.hook_lead = hook_lead;
        c.body_lead = body.lead;
    }
    if (!placed.inputs || placed.inputs->size() < 2) return c;
    const InputFrames& b = (*placed.inputs)[0];
    const InputFrames& h = (*placed.inputs)[1];
    if (h.count > 0) c.hook_first = h.seconds_at(0);
    const double half = seconds_as_given(0.5 * hook.fade_secs);
    if (c.own_grid) {
        // As the frames the graph is handed lie: the counts the segments check.
        const Rational grid{c.own_grid->first, c.own_grid->second};
        c.hook_lead = seam_lead(h, grid, 0, h.count).value_or(c.hook_lead);
        c.body_lead = seam_lead(b, grid, 0, b.count).value_or(c.body_lead);
        if (b.count > 0) body_on_own_grid(c, b, half);
        return c;
    }
    const std::int64_t dropped = b.frames_before(half);
    if (dropped < b.count) c.body_first = b.seconds_at(dropped);
    // On a filled grid the body's first frame after the fade is the grid's
    // first tick there, which may repeat the frame before it.
    if (c.body_grid && c.body_first) {
        const double fps = rate_fps(*c.body_grid);
        c.body_first = std::min(*c.body_first, std::ceil(half * fps - 1e-6) / fps);
    }
    if (b.count > 0) c.body_end = b.seconds_at(b.count - 1) + 1.0 / b.fps();
    return c;
}

Result<std::string> hooked_graph(const FilterGraph& layout, const HookJoin& hook, std::string_view frame_rate) {
    return hooked_graph_parts(layout, hook, frame_rate).map([](const HookedGraph& g) { return g.text(); });
}

std::vector<std::string> join_render_args(const MediaInput& body, const HookJoin& hook, const fs::path& hook_source,
                                          const std::string& graph, const Config& cfg, std::string_view encoder,
                                          const fs::path& temp) {
    std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-stats"};
    const auto inputs = hooked_input_args(hooked_reads(body, hook_source, hook));
    a.insert(a.end(), inputs.begin(), inputs.end());
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]"});
    auto enc = encoder_args(cfg, encoder);
    a.insert(a.end(), enc.begin(), enc.end());
    a.push_back(ffcmd::media_path_arg(temp));
    return a;
}

Status move_into_place(const fs::path& temp, const fs::path& target, int attempts, std::chrono::milliseconds wait,
                       const Placement& place) {
    Status last;
    for (int i = 0; i < std::max(attempts, 1); ++i) {
        if (i > 0) std::this_thread::sleep_for(wait);
        last = place(temp, target);
        if (last || !util::path_exists(temp)) return last;
    }
    return last;
}

HookRenderResult render_with_hook(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                                  const MediaInput& body_span, const fs::path& hook_source, double hook_source_seconds,
                                  const fs::path& ass_path, const fs::path& work_dir, const fs::path& output,
                                  const std::optional<reframe::ReframePlan>& plan, const HookJoin& join,
                                  std::chrono::milliseconds replace_wait, const Placement& place) {
    // The filter clock of a seeked body starts at the seek point; panning
    // crops are written on the source clock. The hook's frames are put on the
    // body's clock, so the same shift serves both copies of the graph.
    const SourceReading whole = probe_reading(hook_source);
    // The body is mostly read from the hook's own source: one probe serves both.
    const SourceReading body_whole = body_span.path == hook_source ? whole : probe_reading(body_span.path);
    const MediaInput body = with_working_seek(body_span, body_whole);
    // Each part is put on the pace of the stretch it shows.
    const SourceReading reading = over_stretch(whole, join.hook_start, join.hook_start + join.hook_seconds);
    const SourceReading body_reading =
        body_span.span ? over_stretch(body_whole, body_span.span->first, body_span.span->second) : body_whole;
    const FilterGraph layout = build_filter(root, cfg, ass_path, plan, seek_offset(body.span));
    HookJoin hook = join;
    if (cfg.render.fps > 0) {
        open_on_kept_frame(whole, body, body_reading, hook_source, hook_source_seconds,
                           static_cast<double>(cfg.render.fps), false, hook);
    } else if (!body_reading.steady && body_reading.rate) {
        open_on_kept_frame(whole, body, body_reading, hook_source, hook_source_seconds,
                           rate_fps(*body_reading.rate), true, hook);
    }
    const SpanSeek hook_seek = working_seek(reading, hook_source, hook.hook_start);
    hook.seek_ahead_ms = hook_seek.seek_ms;
    hook.clock_ms = hook_seek.clock_ms;
    hook.one_thread = hook_seek.one_thread;
    // Where the frames the cut keeps lie: the sound is put under them.
    PlacedInputs placed = read_and_place(hooked_reads(body, hook_source, hook));
    start_hook_on_its_frame(reading, body, hook_source, hook, placed);
    const SourceReading* paced[] = {&reading, &body_reading};
    const auto own_rate = own_grid_rate(cfg.render.fps, paced);
    auto parts = hooked_graph_parts(layout, hook, reading.rate.value_or(""),
                                    cut_clocks(placed, hook, body_reading, body, own_rate, reading.lead));
    if (!parts) return tl::unexpected(render_failure(std::move(parts.error())));
    // The frames of the joined cut are put on the output rate last: the
    // hook's end and the body's sound delay above are reckoned on the
    // sources' own frames, and each tick shows the frame on screen there.
    const std::string rate_filter = output_rate_filter(cfg, {&reading, &body_reading});
    parts->video = at_output_rate(std::move(parts->video), true, rate_filter);
    const std::string graph = parts->text();
    if (auto ok = check_hook_span(hook_source_seconds, join); !ok) return tl::unexpected(render_failure(std::move(ok.error())));

    const std::string encoder = choose_encoder(cfg.render.encoder, hw);
    const fs::path temp = util::own_part_path(output);
    const fs::path cmd_file = work_dir / "ffmpeg_cmd.txt";
    const std::string program = ffcmd::ffmpeg_program();

    RenderResult result = planned_result(output, encoder, plan, graph);

    auto args = join_render_args(body, hook, hook_source, graph, cfg, encoder, temp);
    if (auto st = write_command(program, args, cmd_file); !st) {
        return tl::unexpected(render_failure(std::move(st.error())));
    }
    // A failed run leaves no temporary file; a finished one is checked before
    // it may replace anything.
    Status run = fail("not rendered in segments");
    forget_segment_commands(work_dir);
    const auto grid = own_grid(cfg, paced, rate_filter);
    auto segments =
        plan_hooked_segments(cfg, hw, body, hook_source, hook, layout, *parts, placed, encoder, temp, grid);
    // Each segment would count the rate's ticks from its own first frame;
    // frames on a grid of their own are put on it segment by segment.
    if (segments && !rate_filter.empty() && !grid) segments = tl::unexpected(OneCall{kRateVaries});
    if (segments) {
        run = run_segmented(cfg, program, *segments, segments_command_file(work_dir), temp);
        if (!run) report_segment_fallback(run.error());
    } else {
        report_one_call(segments.error());
    }
    if (!run) run = run_and_check(program, args, temp);
    if (!run) {
        if (encoder == "libx264" || ffcmd::reports_full_disk(run.error()))
            return tl::unexpected(render_failure(std::move(run.error())));
        report_encoder_fallback(encoder, run.error());
        args = join_render_args(body, hook, hook_source, graph, cfg, "libx264", temp);
        if (auto st = write_command(program, args, cmd_file); !st) {
            return tl::unexpected(render_failure(std::move(st.error())));
        }
        run = run_and_check(program, args, temp);
        if (!run) return tl::unexpected(render_failure(std::move(run.error())));
        result.encoder = "libx264";
        result.fell_back = true;
    }

    if (auto moved = move_into_place(temp, output, 4, replace_wait, place); !moved) {
        forget_segment_commands(work_dir);
        // A placement that took the finished file away refused for good and
        // says why itself; no player holds anything open there.
        const bool refused = !util::path_exists(temp);
        std::error_code ec;
        fs::remove(temp, ec);
        if (refused) return tl::unexpected(HookRenderError{HookFailure::Replace, std::move(moved.error())});
        return tl::unexpected(HookRenderError{
            HookFailure::Replace,
            AppError(fmt::format("rendered, but could not replace {} (is it open somewhere?): {}",
                                 util::path_text(output), moved.error().joined()))});
    }
    return result;
}

}  // namespace render
