// Hand-drawn and detected boxes in fractions of the frame, and their snapping to image edges.
#pragma once

// x, y is the top-left corner; all four are fractions of the frame's width or height.
struct NormBox {
    double x, y, w, h;
};
