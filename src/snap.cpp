#include "snap.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "ffcmd.h"
#include "reframe.h"
#include "subprocess.h"

namespace snap {

namespace {

// A fraction of the frame times its size, as a pixel position: rounded half
// away from zero, NaN as 0. Positions are kept within +-2^40, far outside any
// frame, so a wild configured box can neither overflow the arithmetic on
// edges nor land anywhere the search would not also reject.
std::int64_t pixel_edge(double fraction, std::int64_t size) {
    const double v = std::round(fraction * static_cast<double>(size));
    if (std::isnan(v)) return 0;
    constexpr double kFar = 1099511627776.0;
    return static_cast<std::int64_t>(std::clamp(v, -kFar, kFar));
}

// Cache key: the clip path component by component (no empty or "." steps)
// and the four box numbers bit for bit.
using CacheKey = std::tuple<fs::path::string_type, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

CacheKey cache_key(const fs::path& clip, const NormBox& box) {
    fs::path steps;
    for (const auto& part : clip) {
        if (part.empty() || part == ".") continue;
        steps /= part;
    }
    return {steps.native(), std::bit_cast<std::uint64_t>(box.x), std::bit_cast<std::uint64_t>(box.y),
            std::bit_cast<std::uint64_t>(box.w), std::bit_cast<std::uint64_t>(box.h)};
}

struct SnapCache {
    std::mutex lock;
    std::map<CacheKey, NormBox> boxes;
};

SnapCache& snap_cache() {
    static SnapCache cache;
    return cache;
}

}  // namespace

double count_line_diffs(const std::string& frame, std::int64_t width, LineAxis axis, std::int64_t line,
                        std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return 0.0;
    std::int64_t changed = 0;
    for (std::int64_t k = lo; k < hi; ++k) {
        // Byte offsets of the two pixels on either side of the line.
        const std::int64_t a = axis == LineAxis::row ? line * width + k : k * width + line;
        const std::int64_t b = axis == LineAxis::row ? a - width : a - 1;
        const int pa = static_cast<unsigned char>(frame[static_cast<std::size_t>(a)]);
        const int pb = static_cast<unsigned char>(frame[static_cast<std::size_t>(b)]);
        changed += std::abs(pa - pb) > 17;
    }
    return static_cast<double>(changed) / static_cast<double>(hi - lo);
}

std::vector<double> collect_line_scores(const EdgeContext& ctx, LineAxis axis, std::int64_t line, std::int64_t lo,
                                        std::int64_t hi) {
    std::vector<double> shares;
    shares.reserve(ctx.frames->size());
    for (const auto& frame : *ctx.frames) shares.push_back(count_line_diffs(frame, ctx.width, axis, line, lo, hi));
    return shares;
}

double row_edge_score(const EdgeContext& ctx, std::int64_t y) {
    if (y <= 0 || y >= ctx.height) return 0.0;
    const std::int64_t lo = std::max<std::int64_t>(ctx.x0 + ctx.ix, 0);
    const std::int64_t hi = std::min<std::int64_t>(ctx.x1 - ctx.ix, ctx.width);
    return reframe::median(collect_line_scores(ctx, LineAxis::row, y, lo, hi));
}

double column_edge_score(const EdgeContext& ctx, std::int64_t x) {
    if (x <= 0 || x >= ctx.width) return 0.0;
    const std::int64_t lo = std::max<std::int64_t>(ctx.y0 + ctx.iy, 0);
    const std::int64_t hi = std::min<std::int64_t>(ctx.y1 - ctx.iy, ctx.height);
    return reframe::median(collect_line_scores(ctx, LineAxis::column, x, lo, hi));
}

NormBox refine_box(const std::vector<std::string>& frames, std::uint64_t width, std::uint64_t height,
                   const NormBox& drawn) {
    if (width < 16 || height < 16 || frames.empty()) return drawn;
    // Grey frames are at most 960 wide, so their sizes fit signed arithmetic;
    // a frame of another size than announced is not scored.
    if (width > (1u << 20) || height > (1u << 20)) return drawn;
    for (const auto& f : frames)
        if (f.size() != width * height) return drawn;

    EdgeContext ctx;
    ctx.width = static_cast<std::int64_t>(width);
    ctx.height = static_cast<std::int64_t>(height);
    ctx.frames = &frames;
    ctx.x0 = pixel_edge(drawn.x, ctx.width);
    ctx.y0 = pixel_edge(drawn.y, ctx.height);
    ctx.x1 = pixel_edge(drawn.x + drawn.w, ctx.width);
    ctx.y1 = pixel_edge(drawn.y + drawn.h, ctx.height);
    if (ctx.x1 - ctx.x0 < 16 || ctx.y1 - ctx.y0 < 16) return drawn;

    const std::int64_t r = std::max<std::int64_t>(std::llround(0.025 * static_cast<double>(ctx.height)), 4);
    ctx.ix = (ctx.x1 - ctx.x0) / 8;
    ctx.iy = (ctx.y1 - ctx.y0) / 8;

    // Each side takes the innermost qualifying line within reach, even past
    // an outer one: an overlay's border is often two lines, and the picture
    // sits inside the inner one.
    bool found = false;
    const auto innermost = [&](std::int64_t edge, bool inward_is_up, auto score) {
        std::optional<std::int64_t> best;
        for (std::int64_t d = -r; d <= r; ++d) {
            if (score(edge + d) < 0.6) continue;
            if (!best || (inward_is_up ? d > *best : d < *best)) best = d;
        }
        found |= best.has_value();
        return edge + best.value_or(0);
    };
    const auto row = [&](std::int64_t y) { return row_edge_score(ctx, y); };
    const auto column = [&](std::int64_t x) { return column_edge_score(ctx, x); };
    const std::int64_t top = innermost(ctx.y0, true, row);
    const std::int64_t bottom = innermost(ctx.y1, false, row);
    const std::int64_t left = innermost(ctx.x0, true, column);
    const std::int64_t right = innermost(ctx.x1, false, column);

    // Nothing to snap to: the box stays exactly as drawn rather than rounded
    // to the grey frames' pixels, so no fitting is reported where none happened.
    if (!found) return drawn;
    const std::int64_t new_w = right - left;
    const std::int64_t new_h = bottom - top;
    if (new_w < (ctx.x1 - ctx.x0) / 2 || new_h < (ctx.y1 - ctx.y0) / 2) return drawn;
    const double W = static_cast<double>(ctx.width), H = static_cast<double>(ctx.height);
    return NormBox{static_cast<double>(left) / W, static_cast<double>(top) / H, static_cast<double>(new_w) / W,
                   static_cast<double>(new_h) / H};
}

std::optional<GrayFrames> grab_gray_frames(const fs::path& clip, const probe::MediaInfo& media, std::size_t count) {
    if (media.width == 0 || media.height == 0 || !(media.duration > 0.0) || !std::isfinite(media.duration)) {
        return std::nullopt;
    }
    GrayFrames out;
    out.width = std::min<std::uint64_t>(media.width, 960);
    out.height = static_cast<std::uint64_t>(
                     std::round(static_cast<double>(media.height) * static_cast<double>(out.width) /
                                static_cast<double>(media.width) * 0.5)) *
                 2;
    const std::uint64_t frame_bytes = out.width * out.height;
    // One grab per time, side by side: each seeks and decodes from the
    // keyframe before its time, single-threaded so they share the processors.
    std::vector<process::Launch> launches;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = (static_cast<double>(i) + 0.5) * media.duration / static_cast<double>(count);
        process::Launch launch;
        launch.program = ffcmd::ffmpeg_program();
        launch.args = {"-v",
                       "error",
                       "-ss",
                       fmt::format("{:.2f}", t),
                       "-threads",
                       "1",
                       "-i",
                       ffcmd::media_path_arg(clip),
                       "-frames:v",
                       "1",
                       "-vf",
                       fmt::format("scale={}:{},format=gray", out.width, out.height),
                       "-f",
                       "rawvideo",
                       "-"};
        launches.push_back(std::move(launch));
    }
    for (auto& got : process::run_capture_all(std::move(launches), 8)) {
        if (!got) return std::nullopt;
        // A short, empty or error output is no frame; the exit status says nothing more.
        if (got->out.size() == frame_bytes) out.frames.push_back(std::move(got->out));
    }
    if (out.frames.size() < 3) return std::nullopt;
    return out;
}

NormBox snap_box(const fs::path& clip, const probe::MediaInfo& media, const NormBox& drawn) {
    const CacheKey key = cache_key(clip, drawn);
    SnapCache& cache = snap_cache();
    {
        std::lock_guard<std::mutex> held(cache.lock);
        if (auto it = cache.boxes.find(key); it != cache.boxes.end()) return it->second;
    }
    // Not locked while ffmpeg runs: two snaps of one key may both compute,
    // and the later store wins.
    NormBox result = drawn;
    if (auto frames = grab_gray_frames(clip, media, 6)) {
        result = refine_box(frames->frames, frames->width, frames->height, drawn);
    }
    std::lock_guard<std::mutex> held(cache.lock);
    cache.boxes.insert_or_assign(key, result);
    return result;
}

}  // namespace snap
