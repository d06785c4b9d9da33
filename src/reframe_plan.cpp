// The framing planner and what it reasons with: face and motion statistics
// over the face/motion record, the pan track of a crop, the checks of the
// boxes the user drew, and the geometry of the face-fill, split and
// gameplay-only layouts.
#include "reframe.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace reframe {

namespace {

using vision::Face;
using vision::Sample;

// std::clamp is undefined for hi < lo and passes NaN through; values here
// come from files and settings, so NaN takes the lower bound and an inverted
// range gives the lower bound too.
double clamp_to(double v, double lo, double hi) {
    // NaN goes to the lower bound before any comparison. For example clamp_to(5, 0, 3) gives 3,
    // and with an inverted range clamp_to(1, 4, 2) gives 4, because min(v, hi) is already below
    // lo.
    if (std::isnan(v)) return lo;
    return std::max(lo, std::min(v, hi));
}

// min(a, b) where a NaN b gives `fallback`.
double min_or(double a, double b, double fallback) { return std::isnan(b) ? fallback : std::min(a, b); }

// Each of the four fields must be finite. finite_only uses this to drop faces before any planning.
bool finite_face(const Face& f) {
    return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.w) && std::isfinite(f.h);
}

// Faces are stored by top-left corner and size in fractions of the frame, so the centre is the
// corner plus half the size.
double centre_x(const Face& f) { return f.x + f.w / 2; }
double centre_y(const Face& f) { return f.y + f.h / 2; }

// The test is inclusive on all four edges, so a point lying exactly on the border counts as
// inside.
bool inside(const NormBox& b, double x, double y) {
    return b.x <= x && x <= b.x + b.w && b.y <= y && y <= b.y + b.h;
}

double distance(double ax, double ay, double bx, double by) {
    return std::sqrt((ax - bx) * (ax - bx) + (ay - by) * (ay - by));
}

// Ascending, stable, NaN last: a strict weak order even for bad input.
void sort_values(std::vector<double>& v) {
    // a comes before b only when a is a number and b is NaN or larger. Equal values keep their
    // input order, and all NaNs collect at the end.
    std::stable_sort(v.begin(), v.end(),
                     [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
}

// Clears the low bit: 7 becomes 6 and 1 becomes 0. Callers that need at least 2 clamp afterwards.
std::uint32_t even_u32(std::uint32_t v) { return v & ~std::uint32_t{1}; }

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

std::optional<FocusPoint> face_histogram_mode(const std::vector<Sample>& samples) {
    // Face centres are counted on a 24-column by 14-row grid laid over the frame.
    constexpr int kCols = 24, kRows = 14;
    std::array<int, kCols * kRows> counts{};
    for (const auto& s : samples) {
        for (const auto& f : s.faces) {
            const double cx = centre_x(f), cy = centre_y(f);
            if (std::isnan(cx) || std::isnan(cy)) continue;
            // Clamping to 0.999 keeps a centre at 1.0 or beyond in the last column instead of
            // index 24, and puts negative centres in column 0. For example cx 0.5 gives column 12.
            const int col = static_cast<int>(std::floor(clamp_to(cx, 0.0, 0.999) * kCols));
            const int row = static_cast<int>(std::floor(clamp_to(cy, 0.0, 0.999) * kRows));
            ++counts[row * kCols + col];
        }
    }
    int best = 0;
    for (int i = 0; i < kCols * kRows; ++i) {
        if (counts[i] >= counts[best]) best = i;  // a tie goes to the later cell
    }
    // With no faces at all every count is 0, so best ends on the last cell and this returns
    // nothing.
    if (counts[best] < 3) return std::nullopt;
    // The cell index becomes a cell centre. For example best 26 is column 2, row 1, which gives
    // (2.5/24, 1.5/14), about (0.104, 0.107).
    return FocusPoint{(best % kCols + 0.5) / kCols, (best / kCols + 0.5) / kRows};
}

// Each sample adds at most one face, so the result can be shorter than samples. A sample with no
// face within 0.18 of the point adds nothing.
std::vector<Face> track_faces_near(const std::vector<Sample>& samples, const FocusPoint& point) {
    std::vector<Face> out;
    for (const auto& s : samples) {
        const Face* best = nullptr;
        double best_d = 0.0;
        for (const auto& f : s.faces) {
            const double d = distance(centre_x(f), centre_y(f), point.x, point.y);
            // The negated test also rejects a NaN distance.
            if (!(d <= 0.18)) continue;
            // The strict less-than keeps the earliest of equally near faces.
            if (!best || d < best_d) best = &f, best_d = d;
        }
        if (best) out.push_back(*best);
    }
    return out;
}

std::vector<std::pair<double, double>> face_centres(const std::vector<Face>& faces) {
    std::vector<std::pair<double, double>> out;
    out.reserve(faces.size());
    for (const auto& f : faces) out.emplace_back(centre_x(f), centre_y(f));
    return out;
}

SubjectBand subject_band(double spread, const std::vector<SubjectPoint>& points, double min_width,
                         const std::optional<NormBox>& drawn, double frame_width) {
    // The band 0.4-0.6 is used when there are no points or their percentiles are unusable.
    double lo = 0.4, hi = 0.6;
    if (!points.empty()) {
        std::vector<double> lefts, rights;
        for (const auto& p : points) {
            lefts.push_back(p.cx - p.w / 2);
            rights.push_back(p.cx + p.w / 2);
        }
        sort_values(lefts);
        sort_values(rights);
        // These are the indexes of the 5th and 95th percentile edges. With 21 points n1 is 20, so
        // lo is the 2nd-smallest left edge (index 1) and hi is the right edge at index 19.
        const double n1 = static_cast<double>(points.size() - 1);
        lo = lefts[static_cast<std::size_t>(round_half_away(n1 * 0.05))];
        hi = rights[static_cast<std::size_t>(round_half_away(n1 * 0.95))];
        // The negated test also catches NaN edges; either case falls back to the middle band.
        if (!(lo < hi)) lo = 0.4, hi = 0.6;
    }
    // The centre always comes from the face edges, even when a drawn box sets the band's edges
    // below.
    const double centre = (lo + hi) / 2;
    // A drawn cam box sets the edges itself, widened by 0.01 of the frame on each side and clamped
    // to the frame; spread and min_width play no part then.
    if (drawn) {
        return SubjectBand{std::max(0.0, (drawn->x - 0.01) * frame_width),
                           std::min((drawn->x + drawn->w + 0.01) * frame_width, frame_width), centre};
    }
    // The band width is spread times the wider of min_width and the measured span. For example
    // spread 1.5, lo 0.3, hi 0.5 and min_width 0.1 give width 0.3 around centre 0.4, which is
    // 480..1056 px on a 1920 frame.
    const double width = spread * std::max(min_width, hi - lo);
    return SubjectBand{std::max(0.0, (centre - width / 2) * frame_width),
                       std::min((centre + width / 2) * frame_width, frame_width), centre};
}

std::optional<double> moving_fraction(const vision::Vision& vision, const NormBox& box) {
    const auto cols = vision.motion_cols, rows = vision.motion_rows;
    // The row count must match motion_rows. Rows may hold more cells than cols; the inner loop
    // stops at cols.
    if (cols == 0 || rows == 0 || vision.motion_grid.size() != rows) return std::nullopt;
    std::vector<double> cells;
    for (const auto& row : vision.motion_grid) cells.insert(cells.end(), row.begin(), row.end());
    if (cells.empty()) return std::nullopt;
    sort_values(cells);
    // This is the 90th-percentile cell: with 100 cells it is index 90 of the sorted values.
    const double p90 = cells[cells.size() * 9 / 10];
    // When the top decile shows no motion (or is NaN) there is no scale to judge against, so there
    // is no answer.
    if (!(p90 > 0)) return std::nullopt;
    // A cell counts as moving when its value exceeds 8% of the 90th-percentile value.
    const double threshold = 0.08 * p90;
    const double R = static_cast<double>(rows), C = static_cast<double>(cols);
    double total = 0.0, moving = 0.0;
    for (std::size_t r = 0; r < vision.motion_grid.size(); ++r) {
        const auto& row = vision.motion_grid[r];
        // oy is how much of row r's vertical span [r/R, (r+1)/R] the box covers; it is 0 when they
        // do not meet.
        const double oy = std::max(0.0, std::min(box.y + box.h, (r + 1) / R) - std::max(box.y, r / R));
        for (std::size_t i = 0; i < row.size() && i < cols; ++i) {
            const double ox = std::max(0.0, std::min(box.x + box.w, (i + 1) / C) - std::max(box.x, i / C));
            const double area = ox * oy;
            if (!(area > 0)) continue;
            total += area;
            // Each cell is weighted by the area of box that covers it. For example, a box covering
            // half of each of two cells, one of them moving, gives 0.5.
            if (row[i] > threshold) moving += area;
        }
    }
    // A box that covers no grid cell gives no answer.
    if (!(total > 0)) return std::nullopt;
    return moving / total;
}

FocusPoint motion_centroid(const vision::Vision& vision, const std::optional<NormBox>& leave_out) {
    // Without a column or row count the cells have no place on the frame.
    if (vision.motion_grid.empty() || vision.motion_cols == 0 || vision.motion_rows == 0) return {0.5, 0.5};
    const double C = static_cast<double>(vision.motion_cols), R = static_cast<double>(vision.motion_rows);
    double e = 0.0, sx = 0.0, sy = 0.0;
    for (std::size_t r = 0; r < vision.motion_grid.size(); ++r) {
        const auto& row = vision.motion_grid[r];
        for (std::size_t i = 0; i < row.size(); ++i) {
            const double v = row[i];
            // Non-finite cells are skipped here; the planner also zeroes them earlier through
            // finite_only.
            if (!std::isfinite(v)) continue;
            // Cell centres are placed with the declared counts C and R, whatever the actual row
            // lengths are.
            const double x = (i + 0.5) / C, y = (r + 0.5) / R;
            // Whether a cell is left out depends only on its centre point.
            if (leave_out && inside(*leave_out, x, y)) continue;
            e += v;
            sx += x * v;
            sy += y * v;
        }
    }
    if (e > 1e-9) return {sx / e, sy / e};
    // If all the motion lies inside leave_out, the centroid is computed once more over the whole
    // grid. Passing nullopt stops any further recursion.
    if (leave_out) return motion_centroid(vision, std::nullopt);
    return {0.5, 0.5};
}

// For an even count this takes the upper middle value: {1, 2, 3, 4} gives 3. NaNs sort last, so
// one is returned only when at least half the values are NaN.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    sort_values(values);
    return values[values.size() / 2];
}

// ---------------------------------------------------------------------------
// Pan track

std::string pan_expression(const std::vector<std::pair<double, double>>& keys) {
    // An empty list gives the constant "0". A single key gives its own edge, because the loop
    // below does not run.
    if (keys.empty()) return "0";
    // The expression is built from the last key backwards. The innermost else is the final left
    // edge, which holds after the last key's time.
    std::string e = fmt::format("{:.0f}", keys.back().second);
    // k runs from size-2 down to 0, wrapping one segment around the text built so far on each
    // pass.
    for (std::size_t k = keys.size() - 1; k-- > 0;) {
        const auto [t0, x0] = keys[k];
        const auto [t1, x1] = keys[k + 1];
        // The 0.001 s floor on the interval keeps a repeated time from dividing by zero.
        const double d = t1 - t0 > 0.001 ? t1 - t0 : 0.001;
        // Each piece interpolates linearly from x0 to x1, with pixels rounded to whole numbers and
        // times to milliseconds. Keys (0, 100) and (2, 300) give
        // "if(lt(t,2.000),(100+(300-100)*(t-0.000)/2.000),300)".
        const std::string piece = fmt::format("({0:.0f}+({1:.0f}-{0:.0f})*(t-{2:.3f})/{3:.3f})", x0, x1, t0, d);
        // Every key before the last adds one more nested if, so nesting depth grows with the
        // number of keys.
        e = fmt::format("if(lt(t,{:.3f}),{},{})", t1, piece, e);
    }
    return e;
}

bool is_pan_expression(std::string_view expr) {
    // 60 pieces of at most some hundred characters each, one "if(" deeper
    // per piece and two brackets inside the last: anything beyond is no pan
    // track's, and ffmpeg's expression reader (a recursive one) or the
    // system's argument limit would fail the render on every run.
    constexpr std::size_t kMaxChars = 16384;
    constexpr int kMaxDepth = 64;
    // Empty text is rejected, as is text longer than the limit.
    if (expr.empty() || expr.size() > kMaxChars) return false;
    int depth = 0;
    for (char c : expr) {
        // Depth is checked over the whole text first: one bracket too deep, a closing bracket with
        // no opener, or an unclosed bracket fails.
        if (c == '(' && ++depth > kMaxDepth) return false;
        if (c == ')' && --depth < 0) return false;
    }
    if (depth != 0) return false;
    std::size_t i = 0;
    while (i < expr.size()) {
        const char c = expr[i];
        // Names are read as whole runs of lowercase letters, so "lte" is rejected as a whole
        // rather than passing as "lt" plus "e".
        if (c >= 'a' && c <= 'z') {
            std::size_t j = i;
            while (j < expr.size() && expr[j] >= 'a' && expr[j] <= 'z') ++j;
            const auto name = expr.substr(i, j - i);
            if (name != "if" && name != "lt" && name != "t") return false;
            i = j;
        } else if ((c >= '0' && c <= '9') || std::string_view(".+-*/(),").find(c) != std::string_view::npos) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

PanResult pan_track(double W, double H, double cw, double ch, const std::vector<PanSample>& samples, bool pan) {
    // Subtracting the fmod remainder drops the odd part of the size: 1081.7 becomes 1080.
    const double w = cw - std::fmod(cw, 2.0);
    const double h = ch - std::fmod(ch, 2.0);
    const double half = w * 0.5;
    PanResult out;
    out.crop.w = to_u32(w);
    out.crop.h = to_u32(h);
    // The crop is centred vertically, with its top rounded half away from zero.
    out.crop.y = to_u32(round_half_away((H - h) * 0.5));
    if (samples.empty()) {
        // Without samples the crop is centred. W 1920 with a 608-wide crop gives (960 clamped to
        // [304, 1616]) - 304 = 656.
        out.crop.x = to_u32(round_half_away(clamp_to(W * 0.5, half, W - half) - half));
        return out;
    }
    const std::size_t n = samples.size();
    std::vector<double> v(n), f(n), s(n);
    // Each focus becomes the left edge that centres the crop on it, kept inside the frame. With fx
    // 0.1, W 1920 and half 304, 192 is clamped to 304, giving edge 0.
    for (std::size_t i = 0; i < n; ++i) v[i] = clamp_to(W * samples[i].fx, half, W - half) - half;
    // k is the weight of each new value in the exponential smoothing.
    const double k = 0.18;
    // The forward pass starts from the first value, so the smoothed track does not ramp in from 0.
    double state = v[0];
    for (std::size_t i = 0; i < n; ++i) {
        state = state * (1 - k) + v[i] * k;
        f[i] = state;
    }
    // The backward pass runs over the forward output from its end. The forward pass lags the track
    // one way in time and this pass lags it the other way, so together they stay centred on it.
    state = f[n - 1];
    for (std::size_t i = n; i-- > 0;) {
        state = state * (1 - k) + f[i] * k;
        s[i] = state;
    }
    // The still left edge is the median of the smoothed track. It is set even when panning, where
    // x_expr takes its place.
    out.crop.x = to_u32(round_half_away(median(s)));
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    // The crop pans only when the smoothed edge moves more than 6% of the source width, 115.2 px
    // on a 1920 frame.
    if (!pan || !(*hi - *lo > 0.06 * W)) return out;

    // The stride keeps about 60 keys at most. For example 150 samples give step 3, which yields
    // keys at indexes 0, 3, ... 147, so 50 keys before the last is appended.
    const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(n / 60.0)));
    std::vector<std::pair<double, double>> keys;
    for (std::size_t i = 0; i < n; i += step) keys.emplace_back(samples[i].t, s[i]);
    // The last sample becomes a key unless the stride already landed on its time, so the track
    // ends on the final position.
    if (std::abs(keys.back().first - samples[n - 1].t) > 1e-6) keys.emplace_back(samples[n - 1].t, s[n - 1]);
    // pan_expression needs two keys.
    if (keys.size() < 2) return out;
    out.crop.x_expr = pan_expression(keys);
    out.moving = true;
    return out;
}

// ---------------------------------------------------------------------------
// Drawn boxes

bool box_is_usable(const std::optional<NormBox>& box) {
    if (!box) return false;
    const NormBox& b = *box;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.w) || !std::isfinite(b.h)) return false;
    // Edges may lie up to 0.001 outside the frame, and each side must be more than 2% of the
    // frame.
    return b.x >= -0.001 && b.y >= -0.001 && b.w > 0.02 && b.h > 0.02 && b.x + b.w <= 1.001 && b.y + b.h <= 1.001;
}

std::optional<FaceBoxStats> face_box_stats(const std::vector<Sample>& samples, const NormBox& box) {
    const auto mode = face_histogram_mode(samples);
    if (!mode) return std::nullopt;
    const auto tracked = track_faces_near(samples, *mode);
    // Fewer than three faces near the most common spot give no statistics.
    if (tracked.size() < 3) return std::nullopt;
    std::vector<double> rx, ry, sc;
    for (const auto& f : tracked) {
        const double cx = centre_x(f), cy = centre_y(f);
        // Only faces centred inside the box count toward the medians. When none does, the medians
        // of the empty lists are 0.
        if (!inside(box, cx, cy)) continue;
        // The position is relative to the box (0 to 1 across it), and the scale is face width over
        // box width.
        rx.push_back((cx - box.x) / box.w);
        ry.push_back((cy - box.y) / box.h);
        sc.push_back(f.w / box.w);
    }
    // tracked counts every face near the mode, and inside counts those centred in the box.
    return FaceBoxStats{median(rx), median(ry), tracked.size(), rx.size(), median(sc)};
}

std::optional<std::string> check_cam_box(const std::vector<Sample>& samples, const NormBox& box,
                                         const std::optional<config::LayoutRef>& ref) {
    const auto st = face_box_stats(samples, box);
    if (!st) return "no streamer face found";
    // tracked is at least 3 here, so the share never divides by zero.
    const double share = static_cast<double>(st->inside) / static_cast<double>(st->tracked);
    // For example 4 of 10 tracked faces inside gives share 0.4 and "face outside the cam box in
    // 60% of frames".
    if (share < 0.5) return fmt::format("face outside the cam box in {:.0f}% of frames", 100.0 * (1.0 - share));
    if (ref && ref->face_rel && ref->face_scale) {
        // The 1e-6 floor keeps a stored scale of 0 from dividing by zero. The face may be 0.7 to
        // 1.45 times its size at drawing time.
        const double ratio = st->scale / std::max(*ref->face_scale, 0.000001);
        if (ratio < 0.7) return "cam is smaller than when the box was drawn";
        if (ratio > 1.45) return "cam is bigger than when the box was drawn";
        // Position drift is measured in box-relative units; a shift of more than 0.22 from the
        // stored spot fails.
        if (distance(st->rel_x, st->rel_y, (*ref->face_rel)[0], (*ref->face_rel)[1]) > 0.22)
            return "cam has moved since the box was drawn";
        return std::nullopt;
    }
    // Without a reference, a face at least 80% as wide as the box is taken as a close-up scene
    // rather than a webcam overlay.
    if (st->scale >= 0.8) return "face fills the cam box - a different scene";
    return std::nullopt;
}

std::optional<std::string> check_game_box(const vision::Vision& vision, const NormBox& box,
                                          const std::optional<config::LayoutRef>& ref, bool skip_webcam_test) {
    // A reference that records a face inside the gameplay turns the webcam test off.
    const bool game_face = ref && ref->game_face.value_or(false);
    if (!skip_webcam_test && !game_face && webcam_in_box(vision.samples, box))
        return "a webcam now sits inside the gameplay box";
    if (ref && ref->game_motion) {
        const double was = *ref->game_motion;
        // This runs only when the reference motion was above 30%. It fails below 55% of that, so a
        // stored 0.8 fails under 0.44.
        if (const auto now = moving_fraction(vision, box); now && was > 0.3 && *now < 0.55 * was)
            return fmt::format("only {:.0f}% of the gameplay box moves, was {:.0f}%", 100.0 * *now, 100.0 * was);
    }
    return std::nullopt;
}

bool webcam_in_box(const std::vector<Sample>& samples, const NormBox& box) {
    const auto mode = face_histogram_mode(samples);
    if (!mode) return false;
    const auto tracked = track_faces_near(samples, *mode);
    std::size_t in = 0;
    for (const auto& f : tracked) in += inside(box, centre_x(f), centre_y(f)) ? 1 : 0;
    // The max with 1 keeps an empty sample list from dividing by zero.
    const double present =
        static_cast<double>(tracked.size()) / static_cast<double>(std::max<std::size_t>(samples.size(), 1));
    // For example 10 samples, 6 tracked and 4 inside give 8 > 6 and 0.6 >= 0.4, so the webcam
    // counts as inside.
    return 2 * in > tracked.size() && present >= 0.4;
}

bool webcam_cluster_in_box(const std::vector<Sample>& samples, const NormBox& box) {
    const auto mode = face_histogram_mode(samples);
    if (!mode) return false;
    const auto centres = face_centres(track_faces_near(samples, *mode));
    std::vector<double> xs, ys;
    for (const auto& [x, y] : centres) xs.push_back(x), ys.push_back(y);
    const double mx = median(xs), my = median(ys);
    std::size_t kept = 0, kept_in = 0;
    for (const auto& [x, y] : centres) {
        // Only faces within 0.04 of the median centre form the cluster. The negated test also
        // drops NaN distances.
        if (!(distance(x, y, mx, my) <= 0.04)) continue;
        ++kept;
        if (inside(box, x, y)) ++kept_in;
    }
    // The cluster needs at least 3 faces, more than half of all tracked faces, and more than half
    // of its own faces inside the box.
    return kept >= 3 && 2 * kept > centres.size() && 2 * kept_in > kept;
}

DrawnBoxes resolve_drawn_boxes(const config::LayoutCfg& layout, const vision::Vision& vision) {
    DrawnBoxes out;
    const bool cam_usable = box_is_usable(layout.cam_box);
    if (cam_usable) {
        // A cam box that fails its check drops the gameplay box with it; the gameplay box is not
        // checked at all then.
        if (auto r = check_cam_box(vision.samples, *layout.cam_box, layout.frame_ref)) {
            // The two boxes were drawn as one frame and go together.
            out.note = fmt::format("drawn frame skipped: {} - layout changed, framed automatically", *r);
        } else {
            out.cam_box = layout.cam_box;
            if (box_is_usable(layout.game_box)) {
                // With the cam box accepted, the gameplay box is checked with skip_webcam_test
                // set, so only its motion is compared.
                if (auto g = check_game_box(vision, *layout.game_box, layout.frame_ref, true)) {
                    out.note = fmt::format("drawn gameplay box skipped: {}", *g);
                } else {
                    out.game_box = layout.game_box;
                }
            }
        }
    } else if (box_is_usable(layout.game_box)) {
        // A gameplay box drawn without a usable cam box also gets the webcam test. Its note is set
        // on success too.
        if (auto g = check_game_box(vision, *layout.game_box, layout.frame_ref, false)) {
            out.note = fmt::format("drawn gameplay box skipped: {}", *g);
        } else {
            out.game_box = layout.game_box;
            out.note = "gameplay from the box you drew";
        }
    }

    const bool solo_usable = box_is_usable(layout.solo_box);
    if (solo_usable) {
        const NormBox& box = *layout.solo_box;
        // The solo box is judged against its own reference, solo_ref, and must then also pass the
        // stricter cluster test unless solo_ref records a face in the gameplay.
        if (auto r = check_game_box(vision, box, layout.solo_ref, false)) {
            out.solo_note = fmt::format("drawn gameplay box skipped: {}", *r);
        } else if (!(layout.solo_ref && layout.solo_ref->game_face.value_or(false)) &&
                   webcam_cluster_in_box(vision.samples, box)) {
            out.solo_note = fmt::format("drawn gameplay box skipped: {}", "a webcam sits inside the gameplay box");
        } else {
            out.solo_box = box;
            out.solo_note = "gameplay from the box you drew";
        }
    } else if (!cam_usable) {
        // With neither a usable solo box nor a usable cam box, the solo result copies the gameplay
        // box result and its note. A usable cam box without a solo box leaves both empty.
        out.solo_box = out.game_box;
        out.solo_note = out.note;
    }
    return out;
}

std::uint32_t avoid_subject_band(double cw, double x, double W, const SubjectBand& band,
                                 const std::vector<SubjectPoint>& track) {
    // rs is the free width to the right of the band.
    const double rs = W - band.x1;
    double lo = 0.0, e = 0.0;
    // The region [lo, e] is the right side if the crop fits there, else the left, else whichever
    // side is larger, with the crop placed flush against that frame edge.
    if (rs >= cw) {
        lo = band.x1, e = W;  // fits right of the subject
    } else if (band.x0 >= cw) {
        lo = 0.0, e = band.x0;  // fits left of it
    } else if (rs >= band.x0) {
        lo = W - cw, e = W;
    } else {
        lo = 0.0, e = cw;
    }
    // These are the bounds of the left edge. For W 1920, cw 600 and band 400..900, the right side
    // fits: lo2 is min(1320, 900) = 900, hi2 is 1320, and x 500 clamps to 900.
    const double lo2 = std::max(min_or(W - cw, lo, W - cw), 0.0);
    const double hi2 = std::max(e - cw, 0.0);
    // If hi2 < lo2, clamp_to returns lo2.
    std::uint32_t out = to_u32(round_half_away(clamp_to(x, lo2, hi2)));
    for (const auto& p : track) {
        // If any tracked face still overlaps the crop's span (in frame fractions), the crop jumps
        // to the frame edge away from the subject's centre: right edge when the subject is left of
        // middle, else 0.
        if (p.cx + p.w / 2 > out / W && p.cx - p.w / 2 < (cw + out) / W) {
            out = band.centre < 0.5 ? to_u32(round_half_away(W - cw)) : 0;
            break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The planner

namespace {

// What one planning call works from once the faces are read.
struct Context {
    // Context holds references only. In plan_layout both point at objects (the config and the
    // filtered vision copy) that live through the whole call.
    const config::Config& cfg;
    const vision::Vision& vision;
    // W and H are the source size, Wo and Ho the output size, and a is the output aspect Wo/Ho.
    double W, H, Wo, Ho, a;
    DrawnBoxes drawn;
    std::vector<SubjectPoint> track;
    std::vector<double> tops, heights;  // beside the track, same order
    // presence is the share of samples with a tracked face, and mw is the median tracked face
    // width as a fraction of W.
    double presence = 0.0;
    double mw = 0.0;
    Layout scene = Layout::GameOnly;

    std::vector<PanSample> pan_points() const {
        std::vector<PanSample> out;
        out.reserve(track.size());
        // Pan points carry only each face's horizontal centre.
        for (const auto& p : track) out.push_back({p.t, p.cx});
        return out;
    }
    // These give the widest crop of the output aspect that fits the source. For 1920x1080 and a =
    // 1080/1920 = 0.5625, that is 607.5 x 1080.
    double full_crop_w() const { return min_or(W, a * H, W); }
    double full_crop_h() const { return min_or(H, W / a, H); }
};

// Faces with a coordinate that is not a number have no place and no size;
// grid cells that are not finite carry no motion.
vision::Vision finite_only(const vision::Vision& v) {
    // The filtering works on a copy, so the caller's record is left as it was.
    vision::Vision out = v;
    for (auto& s : out.samples) std::erase_if(s.faces, [](const Face& f) { return !finite_face(f); });
    for (auto& row : out.motion_grid) {
        for (auto& c : row) {
            if (!std::isfinite(c)) c = 0.0;
        }
    }
    return out;
}

void track_subject(Context& c) {
    const auto& samples = c.vision.samples;
    const auto mode = face_histogram_mode(samples);
    for (const auto& s : samples) {
        // Samples without faces add no point, which lowers presence.
        if (s.faces.empty()) continue;
        const Face* pick = nullptr;
        // When a mode exists, each sample's face nearest the mode is taken, and dropped when it
        // lies farther than 0.18. Without a mode the largest face is taken with no distance limit.
        if (mode) {
            double best = 0.0;
            for (const auto& f : s.faces) {
                const double dx = centre_x(f) - mode->x, dy = centre_y(f) - mode->y;
                const double d2 = dx * dx + dy * dy;
                if (!pick || d2 < best) pick = &f, best = d2;
            }
            if (std::sqrt(best) > 0.18) continue;
        } else {
            double best = 0.0;
            for (const auto& f : s.faces) {
                const double area = f.w * f.h;
                if (!pick || area >= best) pick = &f, best = area;  // a tie goes to the later face
            }
        }
        // track, tops and heights are pushed in step, so one index refers to the same face in all
        // three.
        c.track.push_back({s.t, centre_x(*pick), centre_y(*pick), pick->w});
        c.tops.push_back(pick->y);
        c.heights.push_back(pick->h);
    }
    // presence is tracked samples over all samples, and 0 when there are no samples.
    c.presence = samples.empty() ? 0.0 : static_cast<double>(c.track.size()) / static_cast<double>(samples.size());
    std::vector<double> ws;
    for (const auto& p : c.track) ws.push_back(p.w);
    c.mw = median(ws);
}

std::string with_note(std::string text, const std::optional<std::string>& note) {
    if (!note) return text;
    // The note is appended in brackets: "text (note)".
    return fmt::format("{} ({})", text, *note);
}

// The still crop of a gameplay-only plan: the box when there is one, else a
// full-height crop centred on the motion.
ReframePlan gameplay_only(const Context& c, const std::optional<NormBox>& box, std::string reason) {
    CropSpec main;
    if (box) {
        main = crop_from_box(*box, c.W, c.H);
    } else {
        const double cx = motion_centroid(c.vision, std::nullopt).x;
        // A single pan sample at the motion centroid with panning off gives a still, full-height
        // crop centred on the action.
        main = pan_track(c.W, c.H, c.full_crop_w(), c.full_crop_h(), {{0.0, cx}}, false).crop;
    }
    // The plan uses captions.margin_v and the render height. It is never moving, and it counts as
    // drawn exactly when a box was given.
    return gameplay_plan(c.cfg.captions.margin_v, c.cfg.render.height, c.scene, c.presence, c.mw, main, false,
                         box.has_value(), std::move(reason));
}

ReframePlan face_fill(const Context& c) {
    const auto& cfg = c.cfg;
    const auto& lay = cfg.layout;
    const double W = c.W, H = c.H, Wo = c.Wo, Ho = c.Ho;
    std::vector<double> cys;
    for (const auto& p : c.track) cys.push_back(p.cy);
    // These are medians over the tracked faces of centre y, top and height, all fractions of H.
    const double mcy = median(cys), my = median(c.tops), mh = median(c.heights);
    const double cwf = c.full_crop_w();
    // sc converts source pixels to output pixels when the full-height crop fills the output width.
    const double sc = Wo / cwf;
    // This is the free space above the face, measured from 35% of a face height above its top.
    // With my 0.2, mh 0.3, H 1080 and sc about 1.778, it is (0.2-0.105)*1080*1.778, about 182 px.
    const double top = std::max(my - 0.35 * mh, 0.0) * H * sc;
    // This is the space left below a point 2.2 face heights under the face centre. min_or keeps it
    // at 0 or more: mcy 0.35 reaches about 1939 px, giving 0.
    const double below = Ho - min_or(Ho, (mcy + 2.2 * mh) * H * sc, Ho);
    const double fs = cfg.captions.font_size;
    // There is room when either gap holds 2.4 font sizes; font size 60 needs 144 px, so the 182 px
    // above is enough.
    const bool room = 2.4 * fs <= below || 2.4 * fs <= top;

    const std::string& style = cfg.style.face_fill;
    // A band is used when the style says "band", or when the style is not "full_bleed" and there
    // is no room.
    const bool band = style == "band" || (style != "full_bleed" && !room);

    ReframePlan p;
    p.layout = Layout::FaceFill;
    p.face_presence = c.presence;
    p.median_face_width = c.mw;
    p.cam_height = 0;
    p.game_height = cfg.render.height;
    p.cam_panel = "none";
    p.scene = Layout::FaceFill;
    p.drawn = false;

    if (!band) {
        const std::string& pos = cfg.style.caption_position;
        // Captions go above when asked to, or under no explicit choice when the space below is no
        // larger than the space above.
        const bool above = pos == "top" || (pos != "bottom" && below <= top);
        const double space = above ? top : below;
        // Below a render height of 115 the range is empty; the lower bound wins.
        const double margin = round_half_away(clamp_to((space - 1.4 * fs) * 0.5, 40.0, 0.35 * Ho));
        // The full-frame crop pans to follow the face.
        const auto track = pan_track(W, H, cwf, c.full_crop_h(), c.pan_points(), true);
        p.reason = fmt::format(
            "face fills {:.0f}% of frame width in {:.0f}% of frames - full-screen camera, kept full-bleed",
            100.0 * c.mw, 100.0 * c.presence);
        p.main = track.crop;
        p.moving = track.moving;
        p.block_height = cfg.render.height;
        p.block_y = 0;
        p.background = "none";
        // 8 places captions at the top and 2 at the bottom, as in the 1-9 alignment the geometry
        // check accepts.
        p.caption_align = above ? 8 : 2;
        p.caption_margin = to_u32(margin);
        p.caption_reason =
            fmt::format("{:.0f}px of empty space {} the subject - captions placed there, no band needed{}", space,
                        above ? "above" : "below", style == "auto" ? "" : " (your saved style)");
        return p;
    }

    // The band crop width is face width times the subject factors, at least the full-height crop
    // width and at most W. mw 0.15, W 1920, factor 2 and padding 1.2 give 691.2 px.
    double cw = std::min(W, std::max(cwf, c.mw * W * lay.subject_width_factor * lay.subject_padding));
    // The block height is the crop's source height once scaled to the output width:
    // 1080*1080/691.2 = 1687.5.
    double bh = H * Wo / cw;
    const double lo = lay.min_block_fraction * Ho, hi = lay.max_block_fraction * Ho;
    // A block outside its allowed share of Ho is clamped and the width is worked back from it.
    // Since that width is again bounded by cwf and W, the final height can still fall outside the
    // range.
    if (bh < lo || bh > hi) {
        bh = clamp_to(bh, lo, hi);
        cw = std::min(W, std::max(cwf, H * Wo / bh));
        bh = H * Wo / cw;
    }
    // The block height is rounded and made even: 1687.5 becomes 1688.
    const std::uint32_t block_height = even_u32(to_u32(round_half_away(bh)));
    const double fy = (Wo / cw) * mcy * H;
    // The block is placed so the face sits at face_anchor of Ho, but not above the top and not
    // past the bottom. Anchor 0.4 on 1920 gives 768; fy is about 590.6, so block_y is 177.
    const double block_y =
        round_half_away(std::min(std::max(Ho - block_height, 0.0), std::max(lay.face_anchor * Ho - fy, 0.0)));
    // The crop is the chosen width (at most W) over the full source height, panning on the face.
    const auto track = pan_track(W, H, min_or(W, cw, W), H, c.pan_points(), true);
    // Below a render height of 134 the range is empty; the lower bound wins.
    const double margin = round_half_away(clamp_to((Ho - block_height - block_y - 1.4 * fs) * 0.5, 40.0, 0.3 * Ho));

    p.reason = fmt::format(
        "face fills {:.0f}% of the frame width in {:.0f}% of frames - full-screen camera; cropping {:.0f}px wide "
        "for torso and caption room",
        100.0 * c.mw, 100.0 * c.presence, cw);
    p.main = track.crop;
    p.moving = track.moving;
    p.block_height = block_height;
    p.block_y = to_u32(block_y);
    // The background is "none" only when the block fills the whole output from y 0.
    p.background = block_height >= Ho && to_u32(block_y) == 0 ? "none" : lay.background;
    p.caption_align = 2;
    p.caption_margin = to_u32(margin);
    p.caption_reason = "subject fills the frame - captions sit in the background band";
    return p;
}

CropSpec webcam_crop_as_planned(const Context& c, const std::optional<NormBox>& model_box, std::uint32_t cam_h,
                                double pa, bool stretch) {
    const double W = c.W, H = c.H;
    // A drawn cam box is used only when the cam panel height is non-zero.
    if (c.drawn.cam_box && cam_h > 0) {
        const NormBox& b = *c.drawn.cam_box;
        // The box is clamped so at least 2 px remain on each axis.
        double x0 = clamp_to(b.x * W, 0.0, W - 2), y0 = clamp_to(b.y * H, 0.0, H - 2);
        double cw = min_or(W - x0, b.w * W, W - x0), ch = min_or(H - y0, b.h * H, H - y0);
        // Stretch trims the box to the panel aspect by cutting the longer side evenly from both
        // ends. A 400x300 box with pa 1.406 keeps its width: ch becomes about 284.4 and y0 moves
        // down about 7.8.
        if (stretch && std::isfinite(pa) && pa > 0) {
            // Trimmed, centred, to the band's aspect.
            if (cw / ch > pa) {
                x0 += (cw - pa * ch) * 0.5;
                cw = pa * ch;
            } else {
                y0 += (ch - cw / pa) * 0.5;
                ch = cw / pa;
            }
        }
        // Sizes are made even and at least 2, and the position is kept inside the frame.
        const double w = std::max(even(cw), 2.0), h = std::max(even(ch), 2.0);
        const double x = std::max(std::min(W - w, round_half_away(x0)), 0.0);
        const double y = std::max(std::min(H - h, round_half_away(y0)), 0.0);
        return CropSpec{to_u32(w), to_u32(h), to_u32(x), to_u32(y), std::nullopt};
    }
    const bool model_finite = model_box && std::isfinite(model_box->x) && std::isfinite(model_box->y) &&
                              std::isfinite(model_box->w) && std::isfinite(model_box->h);
    if (model_finite) {
        const NormBox& b = *model_box;
        // A model box is padded by 0.01 of the frame on each side, then grown (never trimmed) to
        // the panel aspect around its centre.
        const double x0 = std::max(b.x - 0.01, 0.0) * W, y0 = std::max(b.y - 0.01, 0.0) * H;
        const double cw = min_or(W - x0, (b.w + 0.02) * W, W - x0), ch = min_or(H - y0, (b.h + 0.02) * H, H - y0);
        double cw2 = cw, ch2 = ch;
        // When the box is wider than pa, the height grows to cw/pa; otherwise the width grows to
        // pa*ch. Both are capped at the frame.
        if (pa <= cw / ch) {
            ch2 = min_or(H, cw / pa, H);
        } else {
            cw2 = min_or(W, pa * ch, W);
        }
        double nx = x0 + cw * 0.5 - cw2 * 0.5, ny = y0 + ch * 0.5 - ch2 * 0.5;
        // The grown crop is moved back inside the frame when it spills over an edge.
        nx = std::min(W - cw2, std::max(nx, 0.0));
        ny = std::min(H - ch2, std::max(ny, 0.0));
        return CropSpec{to_u32(even(cw2)), to_u32(even(ch2)), to_u32(round_half_away(nx)),
                        to_u32(round_half_away(ny)), std::nullopt};
    }
    std::vector<double> xs, ys;
    for (const auto& p : c.track) xs.push_back(p.cx), ys.push_back(p.cy);
    const double mcx = median(xs), mcy = median(ys);
    // Without any box, the width is cam_face_factor times the median face width; the height
    // follows from pa, and both shrink to fit when too tall.
    double cw = min_or(W, c.cfg.layout.cam_face_factor * c.mw * W, W);
    double ch = cw / pa;
    if (ch > H) cw = pa * H, ch = H;
    const double w = even(cw), h = even(ch);
    // The crop is centred on the median face horizontally, with the face 40% of the way down.
    const double x = std::min(W - w, std::max(0.0, mcx * W - 0.5 * w));
    const double y = std::min(H - h, std::max(0.0, mcy * H - 0.4 * h));
    return CropSpec{to_u32(w), to_u32(h), to_u32(round_half_away(x)), to_u32(round_half_away(y)), std::nullopt};
}

// The webcam crop, never smaller than 2 x 2 and inside the frame: without a
// face or a box (or with a panel aspect of 0) the planned size can be 0,
// which no renderer can scale.
CropSpec webcam_crop(const Context& c, const std::optional<NormBox>& model_box, std::uint32_t cam_h, double pa,
                     bool stretch) {
    CropSpec crop = webcam_crop_as_planned(c, model_box, cam_h, pa, stretch);
    const std::uint32_t W = to_u32(c.W), H = to_u32(c.H);
    // Sizes are clamped to [2, even frame size], then the position is pulled back so the crop ends
    // inside the frame.
    crop.w = std::clamp<std::uint32_t>(crop.w, 2, even_u32(W));
    crop.h = std::clamp<std::uint32_t>(crop.h, 2, even_u32(H));
    crop.x = std::min(crop.x, W - crop.w);
    crop.y = std::min(crop.y, H - crop.h);
    return crop;
}

ReframePlan split(const Context& c, const std::optional<FocusPoint>& focus, const std::optional<NormBox>& model_box) {
    const auto& cfg = c.cfg;
    const auto& lay = cfg.layout;
    const double W = c.W, H = c.H, Wo = c.Wo, Ho = c.Ho;
    const std::string& style = cfg.style.cam_game_split;
    // The split style overrides the layout's cam_panel only with one of these four values.
    const std::string panel = (style == "stretch" || style == "fill_game" || style == "fill_dark" ||
                               style == "game_only")
                                  ? style
                                  : lay.cam_panel;

    // The "game_only" panel gives a still full-height crop at the motion centroid, with the
    // subject's band excluded from the centroid and the crop then moved off the band.
    if (panel == "game_only") {
        const auto band = subject_band(lay.overlay_exclusion, c.track, c.mw, c.drawn.cam_box, W);
        const double cx = motion_centroid(c.vision, NormBox{band.x0 / W, 0.0, (band.x1 - band.x0) / W, 1.0}).x;
        CropSpec crop = pan_track(W, H, c.full_crop_w(), c.full_crop_h(), {{0.0, cx}}, false).crop;
        crop.x = avoid_subject_band(crop.w, crop.x, W, band, c.track);
        std::string reason = "facecam clip - gameplay only (your choice)";
        // The note is added only when a cam box was drawn but rejected.
        if (!c.drawn.cam_box && box_is_usable(lay.cam_box)) reason = with_note(std::move(reason), c.drawn.note);
        return gameplay_plan(cfg.captions.margin_v, cfg.render.height, c.scene, c.presence, c.mw, crop, false,
                             c.drawn.cam_box.has_value(), std::move(reason));
    }

    // Both panels keep at least 2 pixels: a fraction of 0 or 1 (or a render
    // height too small for two panels) must not leave a panel of height 0,
    // which the renderer's scale would read as "keep the source height".
    std::uint32_t cam_h = even_u32(to_u32(round_half_away(lay.split_cam_fraction * Ho)));
    const std::uint32_t out_h = cfg.render.height;
    // The panel height is clamped to [2, even(out_h - 2)]: a fraction of 0.4 on 1920 gives 768,
    // within [2, 1918].
    if (out_h >= 4) cam_h = std::clamp<std::uint32_t>(cam_h, 2, even_u32(out_h - 2));
    const bool stretch = panel == "stretch";
    // Stretch uses the band's own aspect Wo/cam_h; other panels use the configured portrait
    // aspect.
    const double pa = stretch ? Wo / cam_h : lay.cam_portrait_aspect;

    const CropSpec cam = webcam_crop(c, model_box, cam_h, pa, stretch);

    std::uint32_t draw_w = 0, draw_x = 0;
    if (stretch) {
        draw_w = cfg.render.width;
    } else {
        // The drawn width keeps the cam crop's aspect at the panel height, is capped at Wo and is
        // centred. A 400x500 crop at 768 gives 614.4, so 614 wide at x 233.
        double dw = min_or(Wo, (static_cast<double>(cam.w) / cam.h) * cam_h, Wo);
        dw = std::max(even(dw), 2.0);
        draw_w = to_u32(dw);
        draw_x = to_u32(round_half_away((Wo - dw) * 0.5));
    }

    // The gameplay panel takes the rest of the output height.
    const std::uint32_t game_h = out_h >= cam_h ? out_h - cam_h : 0;
    // A drawn gameplay box is the crop; otherwise it follows the action.
    CropSpec game;
    if (c.drawn.game_box) {
        game = crop_from_box(*c.drawn.game_box, W, H);
    } else {
        const double gx =
            motion_centroid(c.vision, NormBox{cam.x / W, cam.y / H, cam.w / W, cam.h / H}).x;
        FocusPoint f{0.5, 0.5};  // "center"
        // "motion" uses the centroid and "center" the middle. Any other setting uses the given
        // focus, or else blends centroid and middle by the bias: bias 0.5 with gx 0.8 gives 0.65.
        if (lay.game_focus == "motion") {
            f = {gx, 0.5};
        } else if (lay.game_focus != "center") {
            const double b = lay.game_motion_bias;
            f = focus ? *focus : FocusPoint{gx * b + (1 - b) * 0.5, 0.5};
        }
        // The gameplay crop is the largest one of the panel's aspect that fits the source.
        const double ag = Wo / game_h;
        const double cw = min_or(W, ag * H, W), ch = min_or(H, W / ag, H);
        const auto band = subject_band(lay.overlay_exclusion, c.track, c.mw, c.drawn.cam_box, W);
        const double gw = even(std::min(W, cw));
        // The height is ch only when the crop is limited by the source width, and the full height
        // otherwise.
        const double gh = even(cw >= W ? ch : H);
        game.w = to_u32(gw);
        game.h = to_u32(gh);
        // The crop is centred on the focus, then moved off the subject's band.
        game.x = avoid_subject_band(gw, f.x * W - gw * 0.5, W, band, c.track);
        // The top centres the focus vertically and is clamped into the frame.
        game.y = to_u32(round_half_away(std::min(std::max(H - gh, 0.0), std::max(0.0, f.y * H - gh * 0.5))));
        // Only a render frame a few pixels tall makes this crop vanish.
        game.w = std::max<std::uint32_t>(game.w, 2);
        game.h = std::max<std::uint32_t>(game.h, 2);
    }

    std::string reason =
        c.drawn.cam_box
            ? std::string("camera and gameplay from the frame you drew")
            : fmt::format("small face ({:.0f}% of frame width) present in {:.0f}% of frames - webcam overlay",
                          100.0 * c.mw, 100.0 * c.presence);

    ReframePlan p;
    p.layout = Layout::CamGameSplit;
    p.reason = with_note(std::move(reason), c.drawn.note);
    p.face_presence = c.presence;
    p.median_face_width = c.mw;
    p.cam = cam;
    p.game = game;
    p.cam_height = cam_h;
    p.game_height = game_h;
    p.cam_draw_w = draw_w;
    p.cam_draw_h = cam_h;
    p.cam_draw_x = draw_x;
    p.cam_panel = panel;
    p.moving = false;
    // The whole output is one block here, so there is no band and no background.
    p.block_height = out_h;
    p.block_y = 0;
    p.background = "none";
    p.caption_align = 2;
    p.caption_margin = cfg.captions.margin_v;
    p.caption_reason = "split layout - captions in the lower third";
    p.scene = Layout::CamGameSplit;
    // The plan counts as drawn when either drawn box was used.
    p.drawn = c.drawn.cam_box.has_value() || c.drawn.game_box.has_value();
    return p;
}

void place_captions(ReframePlan& p, const config::Config& cfg) {
    const std::string& pos = cfg.style.caption_position;
    bool changed = false;
    // A face-fill plan has already placed its captions, so only "middle" overrides it.
    if (p.layout == Layout::FaceFill) {
        if (pos == "middle") p.caption_align = 5, p.caption_margin = 0, changed = true;
    } else if (pos == "top") {
        p.caption_align = 8;
        // "top" puts captions 4% of the render height below the cam panel: on 1920 with a 768
        // panel, 76 + 768 = 844.
        p.caption_margin = to_u32(0.04 * cfg.render.height) + p.cam_height;
        changed = true;
    } else if (pos == "middle") {
        p.caption_align = 5, p.caption_margin = 0, changed = true;
    } else if (pos == "bottom") {
        p.caption_align = 2, p.caption_margin = cfg.captions.margin_v, changed = true;
    }
    // The caption reason changes only on an explicit choice; any other value keeps the planner's
    // own reason.
    if (changed) p.caption_reason = fmt::format("captions at the {} (your choice)", pos);
}

}  // namespace

ReframePlan plan_layout(const config::Config& config, const probe::MediaInfo& media, const vision::Vision& raw,
                        const std::optional<FocusPoint>& focus, const std::optional<NormBox>& model_cam_box) {
    const double W = media.width, H = media.height;
    const double Wo = config.render.width, Ho = config.render.height;
    // The negated test also rejects NaN sizes.
    if (!(W >= 2 && H >= 2 && Wo >= 2 && Ho >= 2)) {
        // No recording or output frame is this small; without a size to crop
        // the plan carries no crop and the renderer takes its centre crop.
        ReframePlan p;
        p.layout = Layout::CenterFallback;
        p.reason = "no usable frame size - centre crop";
        p.game_height = config.render.height;
        p.block_height = config.render.height;
        p.caption_margin = config.captions.margin_v;
        p.caption_reason = "centre crop - captions in the lower third";
        return p;
    }
    // Every later step uses the filtered copy, and the Context below refers to it.
    const vision::Vision vision = finite_only(raw);
    // The values follow Context's field order, so the drawn boxes and the track start empty and
    // are filled next.
    Context c{config, vision, W, H, Wo, Ho, Wo / Ho, {}, {}, {}, {}, 0.0, 0.0, Layout::GameOnly};
    c.drawn = resolve_drawn_boxes(config.layout, vision);
    track_subject(c);

    // A drawn cam box means a split; otherwise faces in under 25% of samples mean gameplay only, a
    // median width of at least 10% means face fill, and the rest split. Presence 0.6 with width
    // 0.05 gives a split.
    if (c.drawn.cam_box) {
        c.scene = Layout::CamGameSplit;
    } else if (c.presence < 0.25) {
        c.scene = Layout::GameOnly;
    } else if (c.mw >= 0.1) {
        c.scene = Layout::FaceFill;
    } else {
        c.scene = Layout::CamGameSplit;
    }

    ReframePlan plan;
    if (config.style.game_only == "always") {
        // "always" overrides the scene and prefers the solo box, then the gameplay box, taking the
        // matching note.
        const auto box = c.drawn.solo_box ? c.drawn.solo_box : c.drawn.game_box;
        plan = gameplay_only(c, box,
                             with_note("gameplay only (your choice)", c.drawn.solo_note ? c.drawn.solo_note : c.drawn.note));
    } else if (c.scene == Layout::GameOnly) {
        plan = gameplay_only(
            c, c.drawn.solo_box,
            with_note(fmt::format("faces in only {:.0f}% of frames - framing on the action instead", 100.0 * c.presence),
                      c.drawn.solo_note));
    } else if (c.scene == Layout::FaceFill) {
        plan = face_fill(c);
    } else {
        plan = split(c, focus, model_cam_box);
    }
    // Captions are placed last, so an explicit position overrides what each layout chose.
    place_captions(plan, config);
    return plan;
}

}  // namespace reframe
