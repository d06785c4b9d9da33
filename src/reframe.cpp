// The framing plan record, its JSON form and its crop text.
#include "reframe.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace reframe {

namespace {

// Ties each Layout to two spellings: the written form stored in plan files and the snake_case name
// returned by layout_name.
struct LayoutNames {
    Layout layout;
    std::string_view written;
    std::string_view name;
};

// The one table both lookups walk. CenterFallback sits last because names_of returns the last
// entry when no row matches.
constexpr std::array<LayoutNames, 4> kLayouts = {{
    {Layout::FaceFill, "FaceFill", "face_fill"},
    {Layout::CamGameSplit, "CamGameSplit", "cam_game_split"},
    {Layout::GameOnly, "GameOnly", "game_only"},
    {Layout::CenterFallback, "CenterFallback", "center_fallback"},
}};

// Linear search over four rows. A Layout value missing from the table gets CenterFallback's names
// rather than failing.
const LayoutNames& names_of(Layout l) {
    for (const auto& n : kLayouts) {
        if (n.layout == l) return n;
    }
    return kLayouts.back();
}

util::Json layout_json(Layout l) { return util::Json(std::string(layout_written_name(l))); }

// Only the exact written form matches, case and all. "face_fill" or "facefill" throws a JsonError
// that lists the four accepted spellings.
Layout parse_layout(const util::Json& v, std::string_view key) {
    auto text = util::as_string(v, key);
    for (const auto& n : kLayouts) {
        if (n.written == text) return n.layout;
    }
    throw util::JsonError(fmt::format(
        "unknown variant `{}`, expected one of `FaceFill`, `CamGameSplit`, `GameOnly`, `CenterFallback`",
        text));
}

// An absent field gives none. A present one goes through deserialize_crop, so its pan-expression
// check applies to all three optional crops.
std::optional<CropSpec> opt_crop(const util::Json& obj, std::string_view key) {
    const util::Json* v = util::opt_field(obj, key);
    if (!v) return std::nullopt;
    return deserialize_crop(*v);
}

// ASCII letters, digits and underscore. shift_time_expr reads a run of these as one name, or as
// the letters after a number.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view layout_written_name(Layout l) { return names_of(l).written; }
std::string_view layout_name(Layout l) { return names_of(l).name; }

// With an expression, it is quoted as the x position and the numeric x is left out. For example,
// 608x1080 at (0,0) gives "crop=608:1080:0:0", and with x_expr "t*10" it gives
// "crop=608:1080:'t*10':0".
std::string format_crop_filter(const CropSpec& crop) {
    if (crop.x_expr) return fmt::format("crop={}:{}:'{}':{}", crop.w, crop.h, *crop.x_expr, crop.y);
    return fmt::format("crop={}:{}:{}:{}", crop.w, crop.h, crop.x, crop.y);
}

// A zero offset, or a crop with no expression, gives the same text as the one-argument form.
// Otherwise only the expression's t is shifted.
std::string format_crop_filter(const CropSpec& crop, double time_offset) {
    if (!crop.x_expr || time_offset == 0.0) return format_crop_filter(crop);
    CropSpec shifted = crop;
    shifted.x_expr = shift_time_expr(*crop.x_expr, time_offset);
    return format_crop_filter(shifted);
}

// Copies the expression token by token and swaps each standalone t for the shifted time. An offset
// of 12.5 turns "100+t*5" into "100+(t+12.500000)*5", and -3 gives "(t-3.000000)". A NaN or
// infinite offset returns the text unchanged.
std::string shift_time_expr(std::string_view expr, double time_offset) {
    if (time_offset == 0.0 || !std::isfinite(time_offset)) return std::string(expr);
    std::string replacement =
        time_offset > 0 ? fmt::format("(t+{:.6f})", time_offset) : fmt::format("(t-{:.6f})", -time_offset);
    std::string out;
    std::size_t i = 0;
    while (i < expr.size()) {
        char c = expr[i];
        if ((c >= '0' && c <= '9') || c == '.') {
            // A number, with its exponent and any unit suffix ffmpeg allows
            // ("1e3", "2.5K"): its letters are never the variable t.
            std::size_t j = i;
            while (j < expr.size() && ((expr[j] >= '0' && expr[j] <= '9') || expr[j] == '.')) ++j;
            // The digit loop stops at the e of "1e-3". Skipping the e and its sign lets the
            // exponent digits join the number. An unsigned "1e3" needs no such skip, because e and
            // 3 are identifier characters.
            if (j < expr.size() && (expr[j] == 'e' || expr[j] == 'E') && j + 1 < expr.size() &&
                (expr[j + 1] == '+' || expr[j + 1] == '-') && j + 2 < expr.size() && expr[j + 2] >= '0' &&
                expr[j + 2] <= '9') {
                j += 2;
            }
            while (j < expr.size() && is_ident_char(expr[j])) ++j;
            out.append(expr.substr(i, j - i));
            i = j;
        } else if (is_ident_char(c)) {
            std::size_t j = i;
            while (j < expr.size() && is_ident_char(expr[j])) ++j;
            auto ident = expr.substr(i, j - i);
            // Only the exact name t is replaced. "tx", "t1" and the t inside "tan" pass through
            // unchanged.
            if (ident == "t") {
                out += replacement;
            } else {
                out.append(ident);
            }
            i = j;
        } else {
            // Operators, commas, spaces and parentheses are copied as they are.
            out += c;
            ++i;
        }
    }
    return out;
}

// A crop with no expression still writes an x_expr key, taking whatever util::opt_json gives for
// none.
util::Json serialize_crop(const CropSpec& crop) {
    util::Json j = util::Json::object();
    j["w"] = crop.w;
    j["h"] = crop.h;
    j["x"] = crop.x;
    j["y"] = crop.y;
    j["x_expr"] = util::opt_json(crop.x_expr);
    return j;
}

// Writes the same keys deserialize_reframe_plan reads back. An absent crop or scene becomes JSON
// null, not a missing key.
util::Json serialize_reframe_plan(const ReframePlan& p) {
    auto crop_or_null = [](const std::optional<CropSpec>& c) {
        return c ? serialize_crop(*c) : util::Json(nullptr);
    };
    util::Json j = util::Json::object();
    j["layout"] = layout_json(p.layout);
    j["reason"] = p.reason;
    j["face_presence"] = p.face_presence;
    j["median_face_width"] = p.median_face_width;
    j["main"] = crop_or_null(p.main);
    j["cam"] = crop_or_null(p.cam);
    j["game"] = crop_or_null(p.game);
    j["cam_height"] = p.cam_height;
    j["game_height"] = p.game_height;
    j["cam_draw_w"] = p.cam_draw_w;
    j["cam_draw_h"] = p.cam_draw_h;
    j["cam_draw_x"] = p.cam_draw_x;
    j["cam_panel"] = p.cam_panel;
    j["moving"] = p.moving;
    j["block_height"] = p.block_height;
    j["block_y"] = p.block_y;
    j["background"] = p.background;
    j["caption_align"] = p.caption_align;
    j["caption_margin"] = p.caption_margin;
    j["caption_reason"] = p.caption_reason;
    j["scene"] = p.scene ? layout_json(*p.scene) : util::Json(nullptr);
    j["drawn"] = p.drawn;
    return j;
}

// Each size and position must read as a u32, and an expression must pass is_pan_expression.
// Otherwise the whole plan read fails with a JsonError.
CropSpec deserialize_crop(const util::Json& v) {
    util::expect_object(v, "struct CropSpec");
    CropSpec c;
    c.w = util::get_u32(v, "w");
    c.h = util::get_u32(v, "h");
    c.x = util::get_u32(v, "x");
    c.y = util::get_u32(v, "y");
    c.x_expr = util::get_opt_string(v, "x_expr");
    // The expression is pasted between quotes into an ffmpeg filter graph; a
    // stored file may only hold what the pan track itself writes, or a
    // planted quote could end the crop and add filters of its own.
    if (c.x_expr && !is_pan_expression(*c.x_expr)) {
        throw util::JsonError(fmt::format("invalid value: x_expr `{}`, expected a pan expression in t",
                                          util::printable(*c.x_expr)));
    }
    return c;
}

// Every key except scene and drawn is required. When those two are absent, the ReframePlan
// defaults stay in place.
ReframePlan deserialize_reframe_plan(const util::Json& v) {
    util::expect_object(v, "struct ReframePlan");
    ReframePlan p;
    p.layout = parse_layout(util::field(v, "layout"), "layout");
    p.reason = util::get_string(v, "reason");
    p.face_presence = util::get_f64(v, "face_presence");
    p.median_face_width = util::get_f64(v, "median_face_width");
    p.main = opt_crop(v, "main");
    p.cam = opt_crop(v, "cam");
    p.game = opt_crop(v, "game");
    p.cam_height = util::get_u32(v, "cam_height");
    p.game_height = util::get_u32(v, "game_height");
    p.cam_draw_w = util::get_u32(v, "cam_draw_w");
    p.cam_draw_h = util::get_u32(v, "cam_draw_h");
    p.cam_draw_x = util::get_u32(v, "cam_draw_x");
    p.cam_panel = util::get_string(v, "cam_panel");
    p.moving = util::get_bool(v, "moving");
    p.block_height = util::get_u32(v, "block_height");
    p.block_y = util::get_u32(v, "block_y");
    p.background = util::get_string(v, "background");
    p.caption_align = util::get_u32(v, "caption_align");
    p.caption_margin = util::get_u32(v, "caption_margin");
    p.caption_reason = util::get_string(v, "caption_reason");
    if (const util::Json* s = util::opt_field(v, "scene")) p.scene = parse_layout(*s, "scene");
    if (v.contains("drawn")) p.drawn = util::as_bool(v.at("drawn"), "drawn");
    return p;
}

// Writes without checking geometry. Only read_plan checks the plan against the clip and the
// config.
Status write_plan(const fs::path& path, const ReframePlan& plan) {
    return util::write_json(path, serialize_reframe_plan(plan));
}

namespace {

// The sums are widened to 64 bits so that x + w cannot wrap around. In a 1920x1080 frame, a
// 608x1080 crop at (1400,0) ends at 2008 and is reported.
std::optional<std::string> crop_problem(const char* name, const std::optional<CropSpec>& crop, std::uint64_t W,
                                        std::uint64_t H) {
    if (!crop) return std::nullopt;
    const CropSpec& c = *crop;
    if (c.w < 2 || c.h < 2) return fmt::format("the {} crop is {}x{}, smaller than 2x2", name, c.w, c.h);
    if (std::uint64_t{c.x} + c.w > W || std::uint64_t{c.y} + c.h > H) {
        return fmt::format("the {} crop {}x{} at ({},{}) does not lie inside the {}x{} frame", name, c.w, c.h, c.x,
                           c.y, W, H);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> plan_geometry_problem(const ReframePlan& plan, const probe::MediaInfo& media,
                                                 const config::Config& cfg) {
    const std::uint64_t W = media.width, H = media.height, Ho = cfg.render.height;
    // The message names are webcam and gameplay, though the fields are cam and game.
    for (const auto& [name, crop] : {std::pair<const char*, const std::optional<CropSpec>&>{"main", plan.main},
                                     {"webcam", plan.cam},
                                     {"gameplay", plan.game}}) {
        if (auto problem = crop_problem(name, crop, W, H)) return problem;
    }
    // What the renderer stacks or places: the split's two panels, or the
    // band's block (a block as tall as the output at its top fills it).
    if (plan.layout == Layout::CamGameSplit && plan.cam && plan.game) {
        // Both panels need at least 2 pixels and must sum exactly to the output height. With a
        // 1920 output, 640 + 1280 passes and 640 + 1279 fails.
        if (plan.cam_height < 2 || plan.game_height < 2 ||
            std::uint64_t{plan.cam_height} + plan.game_height != Ho) {
            return fmt::format("panels of {} and {} pixels do not fill an output {} pixels tall", plan.cam_height,
                               plan.game_height, Ho);
        }
    } else if (plan.main && (plan.block_height < Ho || plan.block_y != 0)) {
        // Reached only when the block does not fill the output from its top. With a 1920 output, a
        // 1080 block at 420 ends at 1500 and passes.
        if (plan.block_height < 2 || std::uint64_t{plan.block_y} + plan.block_height > Ho) {
            return fmt::format("a block {} pixels tall at {} does not lie inside an output {} pixels tall",
                               plan.block_height, plan.block_y, Ho);
        }
    }
    // The caption writer hands both to the subtitle renderer as they are: an
    // alignment off the numpad puts the captions in a corner (over the
    // webcam panel), a margin that leaves no room for a caption line within
    // the frame's height shows none at all.
    if (plan.caption_align < 1 || plan.caption_align > 9) {
        // An alignment of 0 or 10 and above is refused before the margin is looked at.
        return fmt::format("caption alignment {} is not one of 1 to 9", plan.caption_align);
    }
    // A margin equal to or above the output height is refused before the font-aware limit is
    // consulted.
    if (plan.caption_margin >= Ho) {
        return fmt::format("a caption margin of {} pixels does not lie inside an output {} pixels tall",
                           plan.caption_margin, Ho);
    }
    // The stricter bound comes from config::caption_margin_limit, computed from the output height
    // and caption font size.
    if (plan.caption_margin > config::caption_margin_limit(cfg.render.height, cfg.captions.font_size)) {
        return fmt::format("a caption margin of {} pixels leaves no room for a caption line {} pixels tall in an "
                           "output {} pixels tall",
                           plan.caption_margin, cfg.captions.font_size, Ho);
    }
    return std::nullopt;
}

// Read errors from util::read_json come back unchanged. A geometry problem gets the same "parsing
// ... as JSON" context, so the caller sees it as a bad file.
Result<ReframePlan> read_plan(const fs::path& path, const probe::MediaInfo& media, const config::Config& cfg) {
    auto plan = util::read_json(path, deserialize_reframe_plan);
    if (!plan) return plan;
    if (auto problem = plan_geometry_problem(*plan, media, cfg)) {
        return fail(AppError(*problem).context("parsing " + util::path_text(path) + " as JSON"));
    }
    return plan;
}

// std::round sends halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double round_half_away(double v) { return std::round(v); }

// Drops the remainder modulo 2, so 607.4 becomes 606. fmod keeps the sign, so -3 becomes -2.
double even(double v) { return v - std::fmod(v, 2.0); }

// NaN, zero and negative values give 0, and values at or above the u32 maximum saturate. Anything
// else is truncated toward zero.
std::uint32_t to_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// The box is in fractions of the frame. For 1920x1080 and a box at (0.5, 0.1) sized 0.3 by 0.5,
// this yields a 576x540 crop at (960,108).
CropSpec crop_from_box(const NormBox& box, double W, double H) {
    // Below 2 x 2 the clamps have no valid range; such a frame gets the
    // smallest crop the record allows rather than undefined arithmetic.
    if (!(W >= 2.0) || !(H >= 2.0)) return CropSpec{2, 2, 0, 0, std::nullopt};
    auto clamp = [](double v, double lo, double hi) { return std::isnan(v) ? lo : std::min(std::max(v, lo), hi); };
    // Clamping to W - 2 leaves at least two pixels to the right of the corner. A NaN position
    // becomes 0.
    double x0 = clamp(box.x * W, 0.0, W - 2.0);
    double y0 = clamp(box.y * H, 0.0, H - 2.0);
    double bw = box.w * W;
    double bh = box.h * H;
    // A NaN size takes the rest of the frame. Otherwise the size is capped at what remains past
    // the corner.
    double w = std::isnan(bw) ? W - x0 : std::min(W - x0, bw);
    double h = std::isnan(bh) ? H - y0 : std::min(H - y0, bh);
    // A negative size comes out here as 2. std::max returns its first argument when that is NaN,
    // hence the checks that follow.
    w = std::max(even(w), 2.0);
    h = std::max(even(h), 2.0);
    if (std::isnan(w)) w = 2.0;
    if (std::isnan(h)) h = 2.0;
    // The rounded corner is pulled back so the crop still ends inside the frame. With W = 1920 and
    // x0 = 1917.6, w becomes 2 and x becomes 1918.
    double x = std::max(std::min(W - w, round_half_away(x0)), 0.0);
    double y = std::max(std::min(H - h, round_half_away(y0)), 0.0);
    return CropSpec{to_u32(w), to_u32(h), to_u32(x), to_u32(y), std::nullopt};
}

// A GameOnly plan whose block is the full game height at the top. scene records the layout judged
// for the scene, and the cam and draw fields keep their defaults.
ReframePlan gameplay_plan(std::uint32_t caption_margin, std::uint32_t game_height, Layout scene,
                          double presence, double median_width, const CropSpec& main, bool moving,
                          bool drawn, std::string reason) {
    ReframePlan p;
    p.layout = Layout::GameOnly;
    p.reason = std::move(reason);
    p.face_presence = presence;
    p.median_face_width = median_width;
    p.main = main;
    p.cam_height = 0;
    p.game_height = game_height;
    p.cam_panel = "none";
    p.moving = moving;
    p.block_height = game_height;
    p.block_y = 0;
    p.background = "none";
    // 2 is a bottom-row numpad position, within the 1 to 9 range that plan_geometry_problem
    // accepts.
    p.caption_align = 2;
    p.caption_margin = caption_margin;
    p.caption_reason = "gameplay - captions in the lower third";
    p.scene = scene;
    p.drawn = drawn;
    return p;
}

}  // namespace reframe
