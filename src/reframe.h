// The framing plan: how a horizontal recording is cut into the vertical frame
// (layout, crops in source pixels, panel sizes, caption placement), its JSON
// form "reframe.json", and the ffmpeg crop text of one crop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
util::Json serialize_plan(const ReframePlan& plan);
util::Json serialize_crop(const CropSpec& crop);
// Strict readers for util::read_json; throw util::JsonError.
ReframePlan deserialize_plan(const util::Json& v);
CropSpec deserialize_crop(const util::Json& v);

// "writing {}" / "reading {}" / "parsing {} as JSON" on failure.
Status write_plan(const fs::path& path, const ReframePlan& plan);
Result<ReframePlan> read_plan(const fs::path& path);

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
// The framing planner.

#include "config.h"
#include "probe.h"
#include "vision.h"

namespace reframe {

// Chooses the layout and crops of one clip from its face/motion data, the
// drawn boxes and styles of `config`, and the vision model's action point and
// webcam box when given. Never fails and has no side effects.
ReframePlan plan_layout(const config::Config& config, const probe::MediaInfo& media, const vision::Vision& vision,
                        const std::optional<FocusPoint>& focus, const std::optional<NormBox>& model_cam_box);

}  // namespace reframe
