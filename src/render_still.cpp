// Single frames through a layout's filter graph: the stills of the styles
// command and the still preview the desktop app shows.
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ffcmd.h"
#include "render.h"
#include "render_grid.h"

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

// ffmpeg writes the picture under this process's temporary name beside the
// target, which takes the target's name only once it holds a frame: the old
// file stays when ffmpeg fails (an extension that names no image format
// included), and ffmpeg exits 0 without writing an image when the seek lands
// at or past the last frame. "-update 1" has the image muxer take the name as
// it is: a '%' in it would otherwise be read as a frame-number pattern.
Status write_image(std::vector<std::string> args, const fs::path& image, const fs::path& clip,
                   const std::string& at) {
    // A still never takes its own clip's place.
    if (util::same_path(image, clip))
        return fail("the still would replace its own clip: " + util::path_text(image));
    const fs::path temp = util::own_part_path(image);
    if (auto claimed = util::claim_temp_file(temp); !claimed) return claimed;
    args.insert(args.end(), {"-update", "1", ffcmd::media_path_arg(temp)});
    Status done = ffcmd::run_tool(ffcmd::ffmpeg_program(), args).map([](auto&&) {});
    if (done) {
        std::error_code ec;
        const auto size = fs::file_size(temp, ec);
        if (ec || size == 0)
            done = fail(fmt::format("ffmpeg wrote no frame at {}s of the clip - is that past its end?", at));
    }
    if (done) done = replace_output(temp, image);
    if (!done) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    return done;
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
                           const reframe::ReframePlan& plan, double at, const MomentRead& read, const fs::path& jpeg) {
    // The read restarts the filter clock on the frame at `at`, so a panning
    // crop written on the clip's clock is shifted by where that is.
    const FilterGraph graph = build_filter(root, cfg, ass_path, plan, read.from);
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
    const auto input = read.read.args();
    args.insert(args.end(), input.begin(), input.end());
    push_graph_args(graph, nullptr, args);
    args.insert(args.end(), {"-frames:v", "1", "-q:v", "2"});
    return write_image(std::move(args), jpeg, clip, shortest_seconds(at));
}

Status render_still(const fs::path& root, const Config& cfg, const fs::path& clip, double start, double inner,
                    const fs::path& ass_path, const fs::path& output, const reframe::ReframePlan& plan) {
    const FilterGraph graph = build_filter(root, cfg, ass_path, plan);
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
    // The read opens on the first frame at or after `start`, which may lie
    // a little after it: the inner seek is counted from `start` itself.
    const SourceReading reading = probe_reading(clip);
    const MomentRead read = read_from(reading, clip, start);
    const auto input = read.read.args();
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-ss", seconds_arg(clock_at(reading, read, start + inner))});
    push_graph_args(graph, "0:v:0", args);
    args.insert(args.end(), {"-frames:v", "1", "-q:v", "2"});
    return write_image(std::move(args), output, clip, seconds_arg(start + inner));
}

}  // namespace render
