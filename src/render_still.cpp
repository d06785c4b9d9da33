// Single frames through a layout's filter graph: the stills of the styles
// command and the still preview the desktop app shows.
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ffcmd.h"
#include "render.h"

namespace render {

namespace {

// The graph's arguments: a labelled graph is mapped by its [v] pad; a plain
// chain goes to -vf, with `plain_map` (when given) naming the input stream.
void push_graph_args(const FilterGraph& graph, const char* plain_map, std::vector<std::string>& args) {
    if (graph.complex) {
        args.insert(args.end(), {"-filter_complex", graph.text, "-map", "[v]"});
    } else {
        args.insert(args.end(), {"-vf", graph.text});
        if (plain_map) args.insert(args.end(), {"-map", plain_map});
    }
}

// ffmpeg exits 0 without writing an image when the seek lands at or past the
// last frame; an older image at the same path would then pass for the new
// one. The target goes first and must exist afterwards.
Status clear_target(const fs::path& image, const fs::path& clip) {
    // The clip itself must never be the file cleared.
    if (util::same_path(image, clip))
        return fail("the still would replace its own clip: " + util::path_text(image));
    std::error_code ec;
    fs::remove(image, ec);
    if (ec) return fail(AppError::from_os(ec).context("removing " + util::path_text(image)));
    return {};
}

Status run_for_image(const std::vector<std::string>& args, const fs::path& image, const std::string& at) {
    if (auto out = ffcmd::run_tool(ffcmd::ffmpeg_program(), args); !out)
        return tl::unexpected(std::move(out.error()));
    std::error_code ec;
    const auto size = fs::file_size(image, ec);
    if (ec || size == 0) {
        return fail(fmt::format("ffmpeg wrote no frame at {}s of the clip - is that past its end?", at));
    }
    return {};
}

}  // namespace

std::string shortest_seconds(double s) {
    // Fixed notation without a precision: the shortest digits that read back
    // as the same double, never an exponent.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
    if (res.ec != std::errc()) return fmt::format("{:.6f}", s);
    return std::string(buf, res.ptr);
}

Status render_style_stills(const fs::path& root, const Config& cfg, const fs::path& clip, const fs::path& ass_path,
                           const reframe::ReframePlan& plan, double at, const fs::path& jpeg) {
    const std::string seek = shortest_seconds(at);
    // The seek restarts the filter clock at `at` (the seek text reads back as
    // exactly `at`), so a panning crop written on the clip's clock is shifted by it.
    const FilterGraph graph = build_filter(root, cfg, ass_path, plan, at);
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-ss", seek,
                                     "-i", ffcmd::media_path_arg(clip)};
    push_graph_args(graph, nullptr, args);
    args.insert(args.end(), {"-frames:v", "1", "-q:v", "2", ffcmd::media_path_arg(jpeg)});
    if (auto st = clear_target(jpeg, clip); !st) return st;
    return run_for_image(args, jpeg, seek);
}

Status render_still(const fs::path& root, const Config& cfg, const fs::path& clip, double start, double inner,
                    const fs::path& ass_path, const fs::path& output, const reframe::ReframePlan& plan) {
    const FilterGraph graph = build_filter(root, cfg, ass_path, plan);
    const std::string seek = seconds_arg(start);
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-ss", seek,
                                     "-i", ffcmd::media_path_arg(clip), "-ss", seconds_arg(inner)};
    push_graph_args(graph, "0:v:0", args);
    args.insert(args.end(), {"-frames:v", "1", "-q:v", "2", ffcmd::media_path_arg(output)});
    if (auto st = clear_target(output, clip); !st) return st;
    return run_for_image(args, output, seconds_arg(start + inner));
}

}  // namespace render
