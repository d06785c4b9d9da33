// The framing plan: how a horizontal recording is cut into the vertical frame
// (layout, crops in source pixels, panel sizes, caption placement), its JSON
// form "reframe.json", and the ffmpeg crop text of one crop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "probe.h"
#include "snap.h"
#include "util.h"

namespace reframe {

// Stored in one byte; the order is the variant's index.
enum class Layout : std::uint8_t { FaceFill, CamGameSplit, GameOnly, CenterFallback };

// "FaceFill", "CamGameSplit", ...: the only form "reframe.json" accepts.
std::string_view layout_written_name(Layout l);
// "face_fill", "cam_game_split", ...: the form shown on the console and kept
// in every other record.
std::string_view layout_name(Layout l);

struct CropSpec {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint32_t x = 0;  // for a panning crop only the track's median, kept for reference
    std::uint32_t y = 0;
    // An ffmpeg expression in t (the source clip's clock) for the left edge;
    // replaces x when present.
    std::optional<std::string> x_expr;

    bool operator==(const CropSpec&) const = default;
};

struct ReframePlan {
    Layout layout = Layout::CenterFallback;
    std::string reason;
    double face_presence = 0.0;
    double median_face_width = 0.0;
    std::optional<CropSpec> main;
    std::optional<CropSpec> cam;
    std::optional<CropSpec> game;
    std::uint32_t cam_height = 0;
    std::uint32_t game_height = 0;
    std::uint32_t cam_draw_w = 0;
    std::uint32_t cam_draw_h = 0;
    std::uint32_t cam_draw_x = 0;
    std::string cam_panel = "none";
    bool moving = false;
    std::uint32_t block_height = 0;
    std::uint32_t block_y = 0;
    std::string background = "none";
    std::uint32_t caption_align = 2;
    std::uint32_t caption_margin = 0;
    std::string caption_reason;
    std::optional<Layout> scene;
    bool drawn = false;

    bool operator==(const ReframePlan&) const = default;
};

// "crop={w}:{h}:{x}:{y}", or "crop={w}:{h}:'{x_expr}':{y}" for a panning crop.
std::string format_crop_filter(const CropSpec& crop);

// The same crop text for a picture whose clock starts `time_offset` seconds
// into the source clip (a render that seeks with -ss before -i restarts the
// filter clock at 0): every `t` of the pan expression reads the source time
// (t+offset), so the crop keeps following its subject. An offset of 0 gives
// exactly format_crop_filter.
std::string format_crop_filter(const CropSpec& crop, double time_offset);

// Rewrites an ffmpeg expression in t so that it sees the clock shifted by
// `time_offset`: each identifier `t` (not the t inside names such as lt)
// becomes (t+offset). Offset 0 returns the text unchanged.
std::string shift_time_expr(std::string_view expr, double time_offset);

// JSON form of "reframe.json": always all 22 keys in field order.
util::Json serialize_reframe_plan(const ReframePlan& plan);
util::Json serialize_crop(const CropSpec& crop);
// Strict readers for util::read_json; throw util::JsonError.
ReframePlan deserialize_reframe_plan(const util::Json& v);
CropSpec deserialize_crop(const util::Json& v);

// Whether a plan is one the planner could have made for a clip of `media`'s
// size rendered with `cfg`: every crop at least 2 x 2 and inside the frame,
// the split's two panels (each at least 2 tall) filling the output height, a
// band block inside it, the captions aligned 1-9 with a margin that leaves a
// caption line (captions.font_size) inside the output height. What is wrong
// when it is not.
std::optional<std::string> plan_geometry_problem(const ReframePlan& plan, const probe::MediaInfo& media,
                                                 const config::Config& cfg);

// "writing {}" / "reading {}" / "parsing {} as JSON" on failure. A stored
// plan that does not fit this clip and output (plan_geometry_problem) does
// not read either: it would give a cut of the wrong size or a failing render.
Status write_plan(const fs::path& path, const ReframePlan& plan);
Result<ReframePlan> read_plan(const fs::path& path, const probe::MediaInfo& media, const config::Config& cfg);

// The crop of a box given in fractions of a W x H source frame (at least 2 x 2),
// made even, at least 2 x 2 and kept inside the frame.
CropSpec crop_from_box(const NormBox& box, double W, double H);

// The gameplay-only plan around one crop that fills the whole frame.
ReframePlan gameplay_plan(std::uint32_t caption_margin, std::uint32_t game_height, Layout scene,
                          double presence, double median_width, const CropSpec& main, bool moving,
                          bool drawn, std::string reason);

// Rounding shared by the framing code: half away from zero; even(v) drops the
// remainder of v / 2; to_u32 clamps to the u32 range, cuts toward zero, NaN -> 0.
double round_half_away(double v);
double even(double v);
std::uint32_t to_u32(double v);

}  // namespace reframe

// ---------------------------------------------------------------------------
// Face and motion statistics, the pan track, the checks of drawn boxes and
// the framing planner. All pure: no files, no output, no failures.

#include <utility>
#include <vector>

#include "config.h"
#include "probe.h"
#include "vision.h"

namespace reframe {

// The streamer's face in one sample: time, centre and width, in seconds and
// fractions of the frame.
struct SubjectPoint {
    double t = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double w = 0.0;
};

// The columns the subject occupies: edges in source pixels, centre as a
// fraction of the frame width.
struct SubjectBand {
    double x0 = 0.0;
    double x1 = 0.0;
    double centre = 0.0;
};

// The centre of the 24 x 14 cell where most face centres fall, when it holds
// at least 3 of them.
std::optional<FocusPoint> face_histogram_mode(const std::vector<vision::Sample>& samples);
// Per sample, its face nearest the point when within 0.18 of it.
std::vector<vision::Face> track_faces_near(const std::vector<vision::Sample>& samples, const FocusPoint& point);
std::vector<std::pair<double, double>> face_centres(const std::vector<vision::Face>& faces);
SubjectBand subject_band(double spread, const std::vector<SubjectPoint>& points, double min_width,
                         const std::optional<NormBox>& drawn, double frame_width);
// The area-weighted share of the box whose grid cells move.
std::optional<double> moving_fraction(const vision::Vision& vision, const NormBox& box);
// The motion-weighted centre of the grid, cells inside `leave_out` skipped.
FocusPoint motion_centroid(const vision::Vision& vision, const std::optional<NormBox>& leave_out);
// Element n/2 of the sorted values; 0 for none.
double median(std::vector<double> values);

// One point of a pan track: time on the clock of the cropped frames and the
// horizontal focus as a fraction of the frame width.
struct PanSample {
    double t = 0.0;
    double fx = 0.0;
};

struct PanResult {
    CropSpec crop;
    bool moving = false;
};

// A crop of about cw x ch (made even, centred vertically) placed on the
// focus track: still, or following its smoothed course through an ffmpeg
// time expression when `pan` is on and the track spreads far enough.
PanResult pan_track(double W, double H, double cw, double ch, const std::vector<PanSample>& samples, bool pan);
// The piecewise-linear expression through key points (time, left edge);
// needs at least two.
std::string pan_expression(const std::vector<std::pair<double, double>>& keys);
// True when the text is made only of what pan_expression writes: numbers,
// the operators + - * /, brackets, commas and the names if, lt and t; no
// longer and no deeper nested than its 60 pieces can be.
bool is_pan_expression(std::string_view expr);

// ----- drawn boxes

struct FaceBoxStats {
    double rel_x = 0.0;
    double rel_y = 0.0;
    std::size_t tracked = 0;
    std::size_t inside = 0;
    double scale = 0.0;
};

// The drawn boxes that passed their checks for one clip, with the notes the
// user sees about them.
struct DrawnBoxes {
    std::optional<NormBox> cam_box;
    std::optional<NormBox> game_box;
    std::optional<NormBox> solo_box;
    std::optional<std::string> note;
    std::optional<std::string> solo_note;
};

bool box_is_usable(const std::optional<NormBox>& box);
std::optional<FaceBoxStats> face_box_stats(const std::vector<vision::Sample>& samples, const NormBox& box);
// Nothing when the box still fits the clip, else why not.
std::optional<std::string> check_cam_box(const std::vector<vision::Sample>& samples, const NormBox& box,
                                         const std::optional<config::LayoutRef>& ref);
std::optional<std::string> check_game_box(const vision::Vision& vision, const NormBox& box,
                                          const std::optional<config::LayoutRef>& ref, bool skip_webcam_test);
bool webcam_in_box(const std::vector<vision::Sample>& samples, const NormBox& box);
bool webcam_cluster_in_box(const std::vector<vision::Sample>& samples, const NormBox& box);
DrawnBoxes resolve_drawn_boxes(const config::LayoutCfg& layout, const vision::Vision& vision);

// A left edge for a crop cw wide near `x`, kept clear of the subject's band.
std::uint32_t avoid_subject_band(double cw, double x, double W, const SubjectBand& band,
                                 const std::vector<SubjectPoint>& track);

// ----- the planner

// Chooses the layout and crops of one clip from its face/motion data, the
// drawn boxes and styles of `config`, and the vision model's action point and
// webcam box when given. Never fails and has no side effects.
ReframePlan plan_layout(const config::Config& config, const probe::MediaInfo& media, const vision::Vision& vision,
                        const std::optional<FocusPoint>& focus, const std::optional<NormBox>& model_cam_box);

}  // namespace reframe
