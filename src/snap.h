// Hand-drawn and detected boxes in fractions of the frame, and their snapping to image edges.
#pragma once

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
// Never fails.
NormBox snap_box(const fs::path& clip, const probe::MediaInfo& media, const NormBox& drawn);

}  // namespace snap
