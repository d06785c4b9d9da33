// Layout filter graphs, encoder choice and the body render.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "ffcmd.h"
#include "render_grid.h"
#include "render_segments.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace render {

namespace {

// boxblur checks its radius against the half-size colour planes of the
// shrunken picture: 2r must not exceed half the smaller side. The fills
// shrink to 160 pixels on their long side, so a radius above 40 could never
// fit; beyond that the picture is a flat wash anyway.
constexpr std::uint32_t kMaxBlurRadius = 40;

std::string caption_filter(const fs::path& root, const Config& cfg, const fs::path& ass_path) {
    std::string s = "ass=" + ffcmd::filter_path(ass_path);
    const fs::path fonts = config::fonts_dir(cfg, root);
    std::error_code ec;
    if (fs::exists(fonts, ec)) s += ":fontsdir=" + ffcmd::filter_path(fonts);
    return s;
}

// A flat picture of one colour, W x H, drawn over a tiny copy of the source
// so it keeps the source's frame rate and length.
std::string flat_fill(std::string_view colour, std::uint32_t w, std::uint32_t h, std::string_view label) {
    return fmt::format("[0:v]scale=16:16:flags=neighbor,drawbox=c={}:t=fill,scale={}:{}:flags=neighbor,setsar=1[{}];",
                       colour, w, h, label);
}

std::string centre_crop(std::uint32_t W, std::uint32_t H, const std::string& captions) {
    return fmt::format("crop='min(iw\\,ih*{0}/{1})':'min(ih\\,iw*{1}/{0})',scale={0}:{1}:flags=lanczos,setsar=1,{2}",
                       W, H, captions);
}

std::string band_graph(const reframe::ReframePlan& plan, const reframe::CropSpec& main, std::uint32_t W,
                       std::uint32_t H, const std::string& captions, double time_offset) {
    std::string bg;
    if (plan.background == "black") {
        bg = flat_fill("black", W, H, "bg");
    } else {
        bg = fmt::format(
            "[0:v]scale=240:426:force_original_aspect_ratio=increase,crop=240:426,boxblur=12:2,"
            "eq=brightness=-0.10:saturation=0.85,scale={}:{}:flags=bilinear,setsar=1[bg];",
            W, H);
    }
    return fmt::format(
        "{}[0:v]{},scale={}:{}:flags=lanczos,setsar=1[fg];[bg][fg]overlay=0:{}[composed];[composed]{}[v]", bg,
        reframe::format_crop_filter(main, time_offset), W, plan.block_height, plan.block_y, captions);
}

std::string split_graph(const reframe::ReframePlan& plan, const reframe::CropSpec& cam,
                        const reframe::CropSpec& game, std::uint32_t W, std::uint32_t r, const std::string& captions,
                        double time_offset) {
    const std::string cc = reframe::format_crop_filter(cam, time_offset);
    const std::string cg = reframe::format_crop_filter(game, time_offset);
    const std::uint32_t h = plan.cam_height;
    std::string panel;
    if (plan.cam_panel == "stretch") {
        panel = fmt::format("[0:v]{},scale={}:{}:flags=lanczos,setsar=1[band];", cc, W, h);
    } else {
        std::string fill;
        if (plan.cam_panel == "fill_dark") {
            fill = flat_fill("0x0d0d12", W, h, "fill");
        } else {
            fill = fmt::format("[0:v]{},{},setsar=1[fill];", cg, blurred_fill(W, h, r));
        }
        panel = fmt::format(
            "{}[0:v]{},scale={}:{}:force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos,"
            "setsar=1[camfg];[fill][camfg]overlay=(W-w)/2:(H-h)/2[band];",
            fill, cc, W, h);
    }
    const std::string g = fit_crop(game, W, plan.game_height, "game", r, time_offset);
    return fmt::format("{}{}[band][game]vstack=inputs=2[stacked];[stacked]{}[v]", panel, g, captions);
}

}  // namespace

std::uint32_t blur_radius(std::uint32_t cam_fill_blur) {
    const std::uint32_t r = cam_fill_blur > 5 ? cam_fill_blur / 2 : 2;
    return std::min(r, kMaxBlurRadius);
}

std::string blurred_fill(std::uint32_t wt, std::uint32_t ht, std::uint32_t radius) {
    const std::uint64_t r = std::min(radius, kMaxBlurRadius);
    // 2r + 8 keeps the luma plane wide enough; 4r keeps the half-size colour
    // planes of a 4:2:0 picture within boxblur's limit too (thin panels).
    const std::uint64_t floor = std::max<std::uint64_t>(2 * r + 8, 4 * r);
    std::uint64_t sw, sh;
    if (wt < ht) {
        sh = 160;
        sw = std::max<std::uint64_t>((std::uint64_t{wt} * 160 / ht) & ~std::uint64_t{1}, floor);
    } else {
        sw = 160;
        sh = std::max<std::uint64_t>((std::uint64_t{ht} * 160 / std::max<std::uint64_t>(wt, 1)) & ~std::uint64_t{1},
                                     floor);
    }
    return fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},boxblur={2}:2,"
        "eq=brightness=-0.12:saturation=0.9,scale={3}:{4}:flags=bilinear",
        sw, sh, r, wt, ht);
}

std::string fit_crop(const reframe::CropSpec& crop, std::uint32_t wt, std::uint32_t ht, std::string_view label,
                     std::uint32_t radius, double time_offset) {
    const std::string t = reframe::format_crop_filter(crop, time_offset);
    const double q = (static_cast<double>(crop.w) / std::max<double>(crop.h, 1)) /
                     (static_cast<double>(wt) / std::max<double>(ht, 1));
    if (std::abs(q - 1.0) < 0.02) {
        return fmt::format("[0:v]{},scale={}:{}:flags=lanczos,setsar=1[{}];", t, wt, ht, label);
    }
    return fmt::format(
        "[0:v]{0},split=2[{1}a][{1}b];[{1}a]{2},setsar=1[{1}bg];[{1}b]scale={3}:{4}:force_original_aspect_ratio="
        "decrease:force_divisible_by=2:flags=lanczos,setsar=1[{1}fg];[{1}bg][{1}fg]overlay=(W-w)/2:(H-h)/2[{1}];",
        t, label, blurred_fill(wt, ht, radius), wt, ht);
}

FilterGraph build_filter(const fs::path& root, const Config& cfg, const fs::path& ass_path,
                         const std::optional<reframe::ReframePlan>& plan, double time_offset) {
    const std::uint32_t W = cfg.render.width;
    const std::uint32_t H = cfg.render.height;
    const std::string captions = caption_filter(root, cfg, ass_path);
    const std::uint32_t r = blur_radius(cfg.layout.cam_fill_blur);

    if (!plan) return {centre_crop(W, H, captions), false};
    if (plan->layout == reframe::Layout::CamGameSplit && plan->cam && plan->game) {
        return {split_graph(*plan, *plan->cam, *plan->game, W, r, captions, time_offset), true};
    }
    if (!plan->main) return {centre_crop(W, H, captions), false};
    if (plan->block_height < H || plan->block_y != 0) {
        return {band_graph(*plan, *plan->main, W, H, captions, time_offset), true};
    }
    return {fit_crop(*plan->main, W, H, "main", r, time_offset) + "[main]" + captions + "[v]", true};
}

std::string layout_name(const std::optional<reframe::ReframePlan>& plan) {
    return std::string(reframe::layout_name(plan ? plan->layout : reframe::Layout::CenterFallback));
}

std::string choose_encoder(std::string_view setting, const tier::HardwareProfile& hw) {
    if (setting != "auto") return std::string(setting);
    if (hw.gpu && ffcmd::has_encoder("h264_nvenc")) return "h264_nvenc";
    return "libx264";
}

std::vector<std::string> encoder_args(const Config& cfg, std::string_view encoder) {
    std::vector<std::string> a = video_encoder_args(cfg, encoder);
    auto audio = audio_encoder_args(cfg);
    a.insert(a.end(), audio.begin(), audio.end());
    a.insert(a.end(), {"-movflags", "+faststart"});
    return a;
}

std::vector<std::string> video_encoder_args(const Config& cfg, std::string_view encoder) {
    std::vector<std::string> a;
    if (cfg.render.fps != 0) {
        a.push_back("-r");
        a.push_back(std::to_string(cfg.render.fps));
    }
    a.push_back("-c:v");
    a.emplace_back(encoder);
    const std::string cq = std::to_string(cfg.render.cq);
    if (encoder.find("nvenc") != std::string_view::npos) {
        a.insert(a.end(), {"-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", cq, "-b:v", "0"});
    } else {
        a.insert(a.end(), {"-preset", "medium", "-crf", cq});
    }
    a.insert(a.end(), {"-pix_fmt", "yuv420p"});
    return a;
}

std::vector<std::string> audio_encoder_args(const Config& cfg) {
    return {"-c:a", "aac", "-ac", "2", "-b:a", cfg.render.audio_bitrate};
}

std::string seconds_arg(double s) { return fmt::format("{:.3f}", s); }

double seconds_as_given(double s) { return std::strtod(seconds_arg(s).c_str(), nullptr); }

void push_input_args(const MediaInput& input, std::vector<std::string>& args) {
    const auto read = input_read(input, false).args();
    args.insert(args.end(), read.begin(), read.end());
}

MediaInput with_working_seek(MediaInput input) {
    if (!input.span) return input;
    const SourceReading reading = probe_reading(input.path);
    return with_working_seek(std::move(input), reading);
}

MediaInput with_working_seek(MediaInput input, const SourceReading& reading) {
    if (!input.span) return input;
    const SpanSeek seek = span_seek(reading, input.path, input.span->first, input.span->second);
    if (seek.from >= input.span->second) return input;
    input.span->first = seek.from;
    if (seek.to) input.span->second = *seek.to;
    input.seek_ahead_ms = seek.seek_ms;
    input.clock_ms = seek.clock_ms;
    input.one_thread = seek.one_thread;
    return input;
}

double seek_offset(const std::optional<Span>& span) {
    return span ? seconds_as_given(span->first) : 0.0;
}

RenderResult planned_result(const fs::path& output, std::string encoder,
                            const std::optional<reframe::ReframePlan>& plan, std::string filter) {
    RenderResult r;
    r.output = util::path_text(output);
    r.encoder = std::move(encoder);
    r.layout = layout_name(plan);
    r.filter = std::move(filter);
    return r;
}

void report_encoder_fallback(std::string_view encoder, const AppError& failure) {
    std::string reason;
    const std::string tail = ffcmd::tail_lines(failure.outermost(), 4);
    std::size_t pos = 0;
    while (pos <= tail.size()) {
        auto nl = tail.find('\n', pos);
        if (nl == std::string::npos) nl = tail.size();
        if (pos > 0) reason += '\n';
        reason += util::printable(std::string_view(tail).substr(pos, nl - pos));
        pos = nl + 1;
    }
    fmt::print("    {} failed, retrying with libx264\n", util::printable(encoder));
    fmt::print("    reason: {}\n", reason);
    std::fflush(stdout);
}

std::string silence_until(double seconds) { return fmt::format(",apad=whole_dur={:.6f}", std::max(seconds, 0.0)); }

std::vector<std::string> plain_sound_args(std::optional<double> picture_seconds) {
    std::string chain(kSoundResyncAlone);
    if (picture_seconds) chain += silence_until(*picture_seconds);
    return {"-map", "0:a:0", "-af", chain};
}

std::optional<double> span_seconds(const MediaInput& input) {
    if (!input.span) return std::nullopt;
    return seconds_as_given(input.span->second) - seconds_as_given(input.span->first);
}

namespace {

// Each source frame's time in exact ticks of a fine time base, a whole
// number of source frames after the first frame's: the rate's frames then
// meet the fixed rate's ticks exactly, so no frame falls on either side of a
// tick by a millisecond clock's rounding (a 60 fps Matroska keeps its frames
// at 0, 17, 33, 50 ms) or a jitter of a few milliseconds, and the kept
// frames step evenly. Counted from the first frame, not from 0, so a read
// starting between two frames keeps them apart. Where the first frame
// jitters so far from the others' grid that counting from it would put one
// on a slot not its own, the count starts from the grid itself (`lead`:
// where the first frame lies off it, in frames). With `on_ticks` (the
// output at the grid's own rate) a first frame a hair after a tick (up to a
// millisecond: a read sought to the millisecond before it) starts on that
// tick, so the frames after it are not each shown a tick late.
std::string on_source_grid(std::pair<std::int64_t, std::int64_t> rate, double lead = 0.0, bool on_ticks = false) {
    const std::int64_t back = grid_back(lead);
    const std::string from_grid = back == 0 ? std::string() : fmt::format("{:+}", back);
    const std::string start =
        on_ticks ? fmt::format("STARTPTS-if(lte(mod(STARTPTS\\,{0})\\,{1})\\,mod(STARTPTS\\,{0})\\,0)", kGridSteps,
                               grid_hair(Rational{rate.first, rate.second}))
                 : std::string("STARTPTS");
    return fmt::format("settb={}/{},setpts={}+{}*round((PTS-STARTPTS{})/{}),", rate.second, rate.first * kGridSteps,
                       start, kGridSteps, from_grid, kGridSteps);
}

// Frames with no grid of their own keep their times, in microseconds, made
// a millisecond earlier: a frame that a millisecond clock (or a join's
// microsecond one) has a hair after a tick it truly starts on counts as on
// it, or a recording at the rate would lose and repeat frames.
constexpr std::string_view kOwnTimes = "settb=1/1000000,setpts=PTS-1000,";
// Frames put on their nearest tick keep their times as they are.
constexpr std::string_view kNearestTicks = kOwnTimes.substr(0, kOwnTimes.find("setpts"));

}  // namespace

std::string output_rate_filter(const Config& cfg, std::initializer_list<const SourceReading*> sources) {
    return rate_filter_at(cfg.render.fps, {sources.begin(), sources.size()});
}

namespace {

// What the sources' frames say of the rate a cut puts them on: the first
// source's rate, the fastest, and whether all lie evenly on one grid, and at
// the rate their headers state.
struct RateChoice {
    std::optional<std::pair<std::int64_t, std::int64_t>> grid, fastest;
    bool one_grid = false;
    bool as_stated = true;
    double lead = 0.0;  // the one source's first frame off its grid (SourceReading::lead)
};

RateChoice choose_rate(std::span<const SourceReading* const> sources) {
    RateChoice c;
    bool steady = true, one_rate = true;
    for (const SourceReading* source : sources) {
        const auto rate = source->rate ? parse_rate(*source->rate) : std::nullopt;
        steady = steady && rate && source->steady;
        c.as_stated = c.as_stated && paced_as_stated(*source);
        if (!rate) continue;
        if (!c.grid) c.grid = rate;
        one_rate = one_rate && rate->first * c.grid->second == c.grid->first * rate->second;
        if (!c.fastest || rate->first * c.fastest->second > c.fastest->first * rate->second) c.fastest = rate;
    }
    c.one_grid = steady && one_rate && c.grid;
    if (sources.size() == 1) c.lead = sources.front()->lead;
    return c;
}

}  // namespace

std::string rate_filter_at(std::int64_t fps, std::span<const SourceReading* const> sources) {
    const RateChoice c = choose_rate(sources);
    const auto& grid = c.grid;
    // Each tick shows the frame on screen at its time (round=up keeps the
    // last frame at or before it); the first tick the first frame read.
    constexpr std::string_view kKeep = ":start_time=0:round=up";
    constexpr std::string_view kNearest = ":start_time=0:round=near";
    if (fps == 0) {
        // Frames that come evenly at their stated rate keep ffmpeg's own
        // timing, one for one, as they always did. Others are put on the
        // rate their frames come at (never a clock the header states): on
        // their grid, one for one, where they lie evenly on one; else at
        // the fastest of the sources' rates, each frame on the tick nearest
        // its own time: a frame is dropped only where the next lies within
        // the same tick, never for the jitter of its neighbours.
        if ((c.one_grid && c.as_stated) || !grid) return {};
        if (c.one_grid) return own_grid_filter(*grid, c.lead);
        return fmt::format("{}fps={}/{}{}", kNearestTicks, c.fastest->first, c.fastest->second, kNearest);
    }
    if (c.one_grid && c.as_stated && grid->first == fps * grid->second) return {};
    const std::string times = c.one_grid ? on_source_grid(*grid, c.lead) : std::string(kOwnTimes);
    return fmt::format("{}fps={}{}", times, fps, kKeep);
}

std::optional<std::pair<std::int64_t, std::int64_t>> own_grid_rate(std::int64_t fps,
                                                                    std::span<const SourceReading* const> sources) {
    if (fps != 0) return std::nullopt;
    const RateChoice c = choose_rate(sources);
    if (!c.one_grid || c.as_stated) return std::nullopt;
    return c.grid;
}

std::string own_grid_filter(std::pair<std::int64_t, std::int64_t> rate, double lead) {
    return fmt::format("{}fps={}/{}:start_time=0:round=up", on_source_grid(rate, lead, true), rate.first, rate.second);
}

std::string on_grid_from_first(std::pair<std::int64_t, std::int64_t> rate, double lead) {
    return fmt::format("{}fps={}/{}:round=up,", on_source_grid(rate, lead), rate.first, rate.second);
}

std::string on_grid_from_nearest(std::pair<std::int64_t, std::int64_t> rate, double lead) {
    return fmt::format("{}fps={}/{},", on_source_grid(rate, lead), rate.first, rate.second);
}

std::string at_output_rate(std::string graph, bool complex, std::string_view rate_filter) {
    if (rate_filter.empty()) return graph;
    if (!complex) return graph + "," + std::string(rate_filter);
    constexpr std::string_view pad = "[v]";
    if (!graph.ends_with(pad)) return graph;
    graph.insert(graph.size() - pad.size(), "," + std::string(rate_filter));
    return graph;
}

std::vector<std::string> render_args(const Config& cfg, const MediaInput& input, const std::string& filter,
                                     bool complex, std::string_view encoder, const fs::path& output) {
    std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-stats"};
    push_input_args(input, a);
    if (complex) {
        a.insert(a.end(), {"-filter_complex", filter, "-map", "[v]"});
    } else {
        a.insert(a.end(), {"-vf", filter, "-map", "0:v:0"});
    }
    const auto sound = plain_sound_args(span_seconds(input));
    a.insert(a.end(), sound.begin(), sound.end());
    auto enc = encoder_args(cfg, encoder);
    a.insert(a.end(), enc.begin(), enc.end());
    a.push_back(ffcmd::media_path_arg(output));
    return a;
}

Status replace_output(const fs::path& temp, const fs::path& target) {
#ifdef _WIN32
    // Spelled out so the replacement never depends on how the library maps
    // rename: the old file stays until the new one takes its name.
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto code = static_cast<int>(::GetLastError());
        return fail(AppError::from_os(std::error_code(code, std::system_category())));
    }
    return {};
#else
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return fail(AppError::from_os(ec));
    return {};
#endif
}

Status place_checked(const fs::path& temp, const fs::path& target, const Placement& place) {
    Status done = place(temp, target);
    if (!done) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    return done;
}

Status finish_output(const fs::path& temp, const fs::path& target, const Placement& place) {
    if (auto st = ffcmd::check_media_file(temp); !st) {
        std::error_code ec;
        fs::remove(temp, ec);
        return st;
    }
    return place_checked(temp, target, place);
}

Status write_command(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& cmd_file) {
    return util::write_file_atomic_bare(cmd_file, ffcmd::command_line(program, args));
}

Status run_and_check(const std::string& program, const std::vector<std::string>& args, const fs::path& temp) {
    // Whatever is in the way at the name is not this run's to remove.
    if (auto claimed = util::claim_temp_file(temp); !claimed) return claimed;
    Status done = ffcmd::run_tool(program, args).map([](auto&&) {});
    if (done) done = ffcmd::check_media_file(temp);
    if (!done) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    return done;
}

Status run_to_output(const std::string& program, const std::vector<std::string>& args, const fs::path& temp,
                     const fs::path& output, const Placement& place) {
    if (auto claimed = util::claim_temp_file(temp); !claimed) return claimed;
    if (auto run = ffcmd::run_tool(program, args); !run) {
        std::error_code ec;
        fs::remove(temp, ec);
        return tl::unexpected(std::move(run.error()));
    }
    return finish_output(temp, output, place);
}

Result<RenderResult> render_clip(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                                 const fs::path& input, const fs::path& ass_path, const fs::path& work_dir,
                                 const fs::path& output, const std::optional<reframe::ReframePlan>& plan,
                                 const std::optional<Span>& span, const Placement& place) {
    // With -ss before -i the filter clock starts at the seek point; the
    // panning crops are written on the source clock and must be shifted by
    // exactly the seek ffmpeg is given.
    const SourceReading whole = probe_reading(input);
    const MediaInput source = with_working_seek({input, span}, whole);
    // The pace of the stretch the cut shows, not of the whole recording.
    const SourceReading reading =
        span ? over_stretch(whole, span->first, span->second) : whole;
    const FilterGraph layout = build_filter(root, cfg, ass_path, plan, seek_offset(source.span));
    const std::string rate_filter = output_rate_filter(cfg, {&reading});
    FilterGraph graph = layout;
    graph.text = at_output_rate(std::move(graph.text), graph.complex, rate_filter);
    const std::string encoder = choose_encoder(cfg.render.encoder, hw);
    const fs::path temp = util::own_part_path(output);
    const fs::path cmd_file = work_dir / "ffmpeg_cmd.txt";
    const std::string program = ffcmd::ffmpeg_program();

    RenderResult result = planned_result(output, encoder, plan, graph.text);
    // The segments, the one call and the encoder's fallback all write through
    // the one temporary name: a file in the way there is told once.
    if (auto free = util::check_temp_name(temp); !free) return tl::unexpected(std::move(free.error()));

    auto args = render_args(cfg, source, graph.text, graph.complex, encoder, temp);
    if (auto st = write_command(program, args, cmd_file); !st) return tl::unexpected(std::move(st.error()));
    forget_segment_commands(work_dir);
    const SourceReading* paced[] = {&reading};
    const auto grid = own_grid(cfg, paced, rate_filter);
    auto segments = grid ? plan_plain_segments(cfg, hw, source, layout, encoder, temp, grid)
                         : plan_plain_segments(cfg, hw, source, graph, encoder, temp);
    // Each segment would count the rate's ticks from its own first frame;
    // frames on a grid of their own are put on it segment by segment.
    if (segments && !rate_filter.empty() && !grid) segments = tl::unexpected(OneCall{kRateVaries});
    if (segments) {
        auto made = run_segmented(cfg, program, *segments, segments_command_file(work_dir), temp);
        if (made) {
            // A finished cut that cannot take the target's place would not
            // fare better from a second render. The join's check has looked
            // at the whole file already.
            if (auto st = place_checked(temp, output, place); !st) {
                forget_segment_commands(work_dir);
                return tl::unexpected(std::move(st.error()));
            }
            return result;
        }
        report_segment_fallback(made.error());
    } else {
        report_one_call(segments.error());
    }
    auto first = run_to_output(program, args, temp, output, place);
    if (first) return result;
    if (encoder == "libx264" || ffcmd::reports_full_disk(first.error())) return tl::unexpected(std::move(first.error()));

    report_encoder_fallback(encoder, first.error());
    args = render_args(cfg, source, graph.text, graph.complex, "libx264", temp);
    if (auto st = write_command(program, args, cmd_file); !st) return tl::unexpected(std::move(st.error()));
    auto second = run_to_output(program, args, temp, output, place);
    if (!second) return tl::unexpected(std::move(second.error()));
    result.encoder = "libx264";
    result.fell_back = true;
    return result;
}

util::Json serialize_render_result(const RenderResult& r) {
    util::Json j = util::Json::object();
    j["output"] = r.output;
    j["encoder"] = r.encoder;
    j["fell_back"] = r.fell_back;
    j["layout"] = r.layout;
    j["filter"] = r.filter;
    return j;
}

RenderResult deserialize_render_result(const util::Json& v) {
    util::expect_object(v, "struct RenderResult");
    RenderResult r;
    r.output = util::get_string(v, "output");
    r.encoder = util::get_string(v, "encoder");
    r.fell_back = util::get_bool(v, "fell_back");
    r.layout = util::get_string(v, "layout");
    r.filter = util::get_string(v, "filter");
    return r;
}

}  // namespace render
