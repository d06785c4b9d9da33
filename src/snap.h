// Hand-drawn and detected boxes in fractions of the frame, and their snapping to image edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "util.h"

// x, y is the top-left corner; all four are fractions of the frame's width or height.
struct NormBox {
    double x, y, w, h;
};

// ---------------------------------------------------------------------------
// Snapping of a drawn box to the overlay's edges, and the shared focus point.

// A point in fractions of the frame, from the left and top edges.
struct FocusPoint {
    double x = 0.0;
    double y = 0.0;

    bool operator==(const FocusPoint&) const = default;
};

namespace snap {

// The drawn box with its sides moved onto strong straight edges found in
// grey frames of the clip; the drawn box unchanged when that cannot be done.
// Never fails. Answers are remembered per clip path and drawn box for the
// rest of the process (a failed grab included).
NormBox snap_box(const fs::path& clip, const probe::MediaInfo& media, const NormBox& drawn);

// Grey frames to judge edges on: `width` x `height` bytes per frame, one 8-bit
// value per pixel, rows from the top, frames in time order.
struct GrayFrames {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::string> frames;
};

// `count` frames spread evenly over the clip, at most 960 pixels wide, one
// ffmpeg run each; frames that do not come back whole are dropped. Nothing
// when the media facts lack a size or a duration, ffmpeg cannot be started,
// or fewer than three frames came back.
std::optional<GrayFrames> grab_gray_frames(const fs::path& clip, const probe::MediaInfo& media, std::size_t count);

// Moves each side of `drawn` onto the innermost line within reach whose
// edge score is at least 0.6; the drawn box when the frames or the box are
// too small, when no side finds a line, or when the result would lose half
// its width or height.
NormBox refine_box(const std::vector<std::string>& frames, std::uint64_t width, std::uint64_t height,
                   const NormBox& drawn);

// What the line scores read: the drawn box's pixel edges (x1, y1 exclusive),
// the insets that keep the box's corners out of a side's span, and the frames.
struct EdgeContext {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::int64_t ix = 0, iy = 0;
    std::int64_t width = 0, height = 0;
    const std::vector<std::string>* frames = nullptr;
};

// Median over the frames of the share of pixel pairs across the line that
// differ by more than 17 grey levels: the horizontal line between rows y - 1
// and y, or the vertical one between columns x - 1 and x. 0 off the frame.
double row_edge_score(const EdgeContext& ctx, std::int64_t y);
double column_edge_score(const EdgeContext& ctx, std::int64_t x);

// A row line lies between rows line - 1 and line, a column line between
// columns line - 1 and line.
enum class LineAxis { row, column };

// One frame's share of the span positions [lo, hi) whose two pixels across
// the line differ by more than 17 grey levels; 0 for an empty span. `width`
// is the frame's width in pixels.
double count_line_diffs(const std::string& frame, std::int64_t width, LineAxis axis, std::int64_t line,
                        std::int64_t lo, std::int64_t hi);

// count_line_diffs for each of the context's frames, in frame order.
std::vector<double> collect_line_scores(const EdgeContext& ctx, LineAxis axis, std::int64_t line, std::int64_t lo,
                                        std::int64_t hi);

}  // namespace snap
