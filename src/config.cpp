// Configuration loading: TOML files into our own value tree, the deep merge,
// the schema readers with their key-path errors, and the look texts.
#include "config.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace config {

// ---------------------------------------------------------------------------
// Stages

namespace {
constexpr std::array<std::string_view, 9> kStageNames = {
    "probe", "audio", "transcribe", "correct", "reframe", "hook", "subtitle", "render", "edit"};
}

std::string_view stage_name(Stage s) { return kStageNames[static_cast<std::size_t>(s)]; }

std::optional<Stage> parse_stage_name(std::string_view text) {
    for (Stage s : kStages)
        if (stage_name(s) == text) return s;
    return std::nullopt;
}

std::string_view stage_help(Stage s) {
    switch (s) {
        case Stage::Correct: return "LLM pass that fixes Hinglish word errors the recogniser got wrong";
        case Stage::Hook: return "Choosing the hook and the trim points";
        case Stage::Edit: return "Assembling hook + body into the final clip";
        default: return {};
    }
}

// ---------------------------------------------------------------------------
// Defaults: the member initialisers of the records are the defaults.

Paths default_paths() { return Paths{}; }
Asr default_asr() { return Asr{}; }
Captions default_captions() { return Captions{}; }
LayoutCfg default_layout() { return LayoutCfg{}; }
StyleCfg default_style() { return StyleCfg{}; }
LlmCfg default_llm() { return LlmCfg{}; }
EditCfg default_edit() { return EditCfg{}; }
Render default_render() { return Render{}; }

Config default_config() { return Config{}; }

// ---------------------------------------------------------------------------
// TOML text into our tree

namespace {

std::string toml_text_of(const toml::node& n) {
    std::ostringstream os;
    if (auto d = n.as_date()) os << d->get();
    else if (auto t = n.as_time()) os << t->get();
    else if (auto dt = n.as_date_time()) os << dt->get();
    return os.str();
}

// The text scan below refuses deep spellings before toml++ parses them, but
// the conversion must not rest on the scan reading every spelling right (a
// quoted key once hid a header's depth from it, and a header under an array
// of tables sits one level deeper than its parts): it counts its own levels
// and stops at kMaxDepth whatever the text looked like.
constexpr std::size_t kMaxDepth = 100;

struct TooDeep {
    std::uint32_t line;
};

TomlValue convert_node(const toml::node& n, std::size_t depth);

TomlTable convert_table(const toml::table& t, std::size_t depth) {
    TomlTable out;
    for (const auto& [k, v] : t) out.emplace(std::string(k.str()), convert_node(v, depth));
    return out;
}

TomlValue convert_node(const toml::node& n, std::size_t depth) {
    TomlValue v;
    const bool nests = n.type() == toml::node_type::table || n.type() == toml::node_type::array;
    if (nests && depth > kMaxDepth) throw TooDeep{n.source().begin.line};
    switch (n.type()) {
        case toml::node_type::table:
            v.kind = TomlValue::Kind::Table;
            v.table = convert_table(*n.as_table(), depth + 1);
            break;
        case toml::node_type::array:
            v.kind = TomlValue::Kind::Array;
            for (const auto& e : *n.as_array()) v.array.push_back(convert_node(e, depth + 1));
            break;
        case toml::node_type::string:
            v.kind = TomlValue::Kind::String;
            v.text = n.as_string()->get();
            break;
        case toml::node_type::integer:
            v.kind = TomlValue::Kind::Integer;
            v.integer = n.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            v.kind = TomlValue::Kind::Float;
            v.number = n.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            v.kind = TomlValue::Kind::Boolean;
            v.boolean = n.as_boolean()->get();
            break;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            v.kind = TomlValue::Kind::DateTime;
            v.text = toml_text_of(n);
            break;
        default:
            // node_type::none never appears inside a parsed document.
            v.kind = TomlValue::Kind::Table;
            break;
    }
    return v;
}

// The parser and our tree converter recurse once per level of nesting (the
// parser bounds arrays and inline tables, but not dotted keys), and levels
// add up across lines: a table header's keys, a dotted key under it,
// and arrays that span lines holding inline tables with dotted keys of their
// own. A few thousand levels overflow Windows' 1 MB main-thread stack, while
// a real configuration is three levels deep; anything past kMaxDepth is
// refused before parsing. Levels are counted as the converter counts tables
// and arrays, so both refuse at the same depth: a header's parts (and the
// array an array-of-tables header opens), a key's dots, each [ or { of a
// value. A dot after a key's "=" is a number's point or a time's fraction.
std::optional<std::size_t> line_too_deep(std::string_view t) {
    struct Open {
        std::size_t depth;  // the depth before the bracket
        char bracket;
    };
    std::size_t line = 1, header = 0, depth = 0, deepest_line = 0;
    std::vector<Open> open;  // each open [ or { of a value
    bool line_start = true, in_value = false;
    const std::size_t n = t.size();
    std::size_t i = 0;
    auto deeper = [&](std::size_t by) {
        depth += by;
        if (depth > kMaxDepth && deepest_line == 0) deepest_line = line;
    };
    while (i < n && deepest_line == 0) {
        const char c = t[i];
        if (c == '\n') {
            ++line;
            if (open.empty()) depth = header, line_start = true, in_value = false;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < n && t[i] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            line_start = false;
            const bool multi = t.substr(i, 3) == std::string(3, c);
            i += multi ? 3 : 1;
            while (i < n) {
                if (t[i] == '\\' && c == '"' && i + 1 < n) {
                    if (t[i + 1] == '\n') ++line;
                    i += 2;
                    continue;
                }
                if (multi ? t.substr(i, 3) == std::string(3, c) : t[i] == c) {
                    i += multi ? 3 : 1;
                    break;
                }
                if (t[i] == '\n') {
                    if (!multi) break;
                    ++line;
                }
                ++i;
            }
        } else if (c == '[' && line_start && open.empty()) {
            // A table header: its parts set the base of the lines below it.
            std::size_t parts = t.substr(i, 2) == "[[" ? 2 : 1;
            while (i < n && t[i] != '\n' && t[i] != ']') {
                if (t[i] == '"' || t[i] == '\'') {
                    // A quoted key may hold a bracket or a dot of its own.
                    const char q = t[i++];
                    while (i < n && t[i] != q && t[i] != '\n') i += (q == '"' && t[i] == '\\' && i + 1 < n) ? 2 : 1;
                    if (i < n && t[i] == q) ++i;
                    continue;
                }
                if (t[i] == '.') ++parts;
                ++i;
            }
            while (i < n && t[i] == ']') ++i;
            header = parts;
            depth = 0;
            deeper(parts);
            line_start = false;
        } else {
            line_start = false;
            if (c == '.' && !in_value) {
                deeper(1);
            } else if (c == '=') {
                in_value = true;
            } else if (c == '[' || c == '{') {
                open.push_back({depth, c});
                deeper(1);
                in_value = c == '[';
            } else if ((c == ']' || c == '}') && !open.empty()) {
                depth = open.back().depth;
                open.pop_back();
                in_value = true;
            } else if (c == ',' && !open.empty()) {
                depth = open.back().depth;
                deeper(1);
                in_value = open.back().bracket == '[';
            }
            ++i;
        }
    }
    if (deepest_line != 0) return deepest_line;
    return std::nullopt;
}

}  // namespace

Result<TomlTable> parse_toml(std::string_view text) {
    if (auto line = line_too_deep(text))
        return fail(fmt::format("tables nested more than {} levels deep at line {}", kMaxDepth, *line));
    try {
        toml::table doc = toml::parse(text);
        return convert_table(doc, 1);
    } catch (const TooDeep& deep) {
        return fail(fmt::format("tables nested more than {} levels deep at line {}", kMaxDepth, deep.line));
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return fail(AppError::outside(
            fmt::format("{} at line {}, column {}", e.description(), at.line, at.column)));
    } catch (const std::exception& e) {
        return fail(AppError::outside(e.what()));
    }
}

Result<std::optional<TomlTable>> read_toml_file(const fs::path& path) {
    // Metadata that cannot be read means the file counts as absent, whatever
    // the reason; only a file that is there but unreadable is an error.
    if (!util::path_exists(path)) return std::optional<TomlTable>{};
    auto text = util::read_text_file(path);
    if (!text) return fail(std::move(text.error()));
    auto table = util::with_context(parse_toml(*text), [&] { return "parsing " + util::path_text(path); });
    if (!table) return fail(std::move(table.error()));
    return std::optional<TomlTable>(std::move(*table));
}

void merge_tables(TomlTable& base, TomlTable&& overlay) {
    for (auto& [key, value] : overlay) {
        auto it = base.find(key);
        if (it != base.end() && it->second.kind == TomlValue::Kind::Table &&
            value.kind == TomlValue::Kind::Table) {
            merge_tables(it->second.table, std::move(value.table));
        } else {
            base.insert_or_assign(key, std::move(value));
        }
    }
}

// ---------------------------------------------------------------------------
// Reading values into records

namespace {

// A reader failure: its message and the keys leading to the faulty value,
// outermost first.
struct SchemaError {
    std::string message;
    std::vector<std::string> path;
};
using Err = std::optional<SchemaError>;

// A float as messages show it, as the records write it: a whole value keeps
// ".0", and a width of 1e300 reads "1e+300", not three hundred digits.
std::string float_description(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    return util::format_f64(d);
}

std::string json_string(std::string_view s) { return util::json_compact(util::Json(std::string(s))); }

std::string describe(const TomlValue& v) {
    using K = TomlValue::Kind;
    switch (v.kind) {
        case K::Integer: return fmt::format("integer `{}`", v.integer);
        case K::Float: return fmt::format("floating point `{}`", float_description(v.number));
        case K::Boolean: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
        case K::String:
        case K::DateTime: return "string " + json_string(v.text);
        case K::Array: return "sequence";
        case K::Table: return "map";
    }
    return "map";
}

SchemaError invalid_type(const TomlValue& v, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(v), expected), {}};
}
SchemaError invalid_value(std::int64_t n, std::string_view expected) {
    return {fmt::format("invalid value: integer `{}`, expected {}", n, expected), {}};
}
SchemaError invalid_length(std::size_t n, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", n, expected), {}};
}
constexpr std::string_view kFewer = "fewer elements in array";

Err read_text(const TomlValue& v, std::string& out) {
    if (v.kind != TomlValue::Kind::String && v.kind != TomlValue::Kind::DateTime)
        return invalid_type(v, "a string");
    out = v.text;
    return std::nullopt;
}

// The speech track: a text ("auto", or a number as text) or the number
// itself, which users write bare as the documentation shows it.
Err read_track(const TomlValue& v, std::string& out) {
    if (v.kind != TomlValue::Kind::Integer) {
        if (auto e = read_text(v, out)) return invalid_type(v, "a string or a track number");
        return std::nullopt;
    }
    if (v.integer < 0) return invalid_value(v.integer, "a track number from 0");
    out = std::to_string(v.integer);
    return std::nullopt;
}

Err read_bool(const TomlValue& v, bool& out) {
    if (v.kind != TomlValue::Kind::Boolean) return invalid_type(v, "a boolean");
    out = v.boolean;
    return std::nullopt;
}

Err read_f64(const TomlValue& v, double& out) {
    if (v.kind == TomlValue::Kind::Float) out = v.number;
    else if (v.kind == TomlValue::Kind::Integer) out = static_cast<double>(v.integer);
    else return invalid_type(v, "f64");
    return std::nullopt;
}

Err read_f32(const TomlValue& v, float& out) {
    double d = 0;
    if (v.kind == TomlValue::Kind::Float) d = v.number;
    else if (v.kind == TomlValue::Kind::Integer) d = static_cast<double>(v.integer);
    else return invalid_type(v, "f32");
    // Narrowing a double beyond the float range is undefined behaviour, so the
    // rounding to nearest is spelt out: past the midpoint above FLT_MAX the
    // nearest float is infinity.
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 127 - 24);
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        float big = std::fabs(d) < overflow ? FLT_MAX : std::numeric_limits<float>::infinity();
        out = d < 0 ? -big : big;
    } else {
        out = static_cast<float>(d);
    }
    return std::nullopt;
}

template <class U>
Err read_uint(const TomlValue& v, U& out, std::string_view type_name) {
    if (v.kind != TomlValue::Kind::Integer) return invalid_type(v, type_name);
    if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > std::numeric_limits<U>::max())
        return invalid_value(v.integer, type_name);
    out = static_cast<U>(v.integer);
    return std::nullopt;
}

// A fixed-length array of floats (a box, or face_rel). Elements are read in
// order, so a bad element is reported before a wrong length.
template <std::size_t N>
Err read_floats(const TomlValue& v, std::array<double, N>& out, std::string_view expected) {
    if (v.kind != TomlValue::Kind::Array) return invalid_type(v, expected);
    const std::size_t n = v.array.size();
    for (std::size_t i = 0; i < std::min(n, N); ++i)
        if (auto e = read_f64(v.array[i], out[i])) return e;
    if (n < N) return invalid_length(n, expected);
    if (n > N) return invalid_length(n, kFewer);
    return std::nullopt;
}

Err read_box(const TomlValue& v, std::optional<NormBox>& out) {
    std::array<double, 4> a{};
    if (auto e = read_floats<4>(v, a, "an array of length 4")) return e;
    out = NormBox{a[0], a[1], a[2], a[3]};
    return std::nullopt;
}

template <class T>
struct FieldDef {
    std::string_view name;
    Err (*read)(const TomlValue&, T&);
};

// The common rule of every record: a table by keys (in the table's key order,
// unknown keys skipped, the faulty key put on the path), an array by position
// (no key added for an element), anything else refused with the record's name.
template <class T, std::size_t N>
tl::expected<T, SchemaError> read_fields(const TomlValue& v, const std::array<FieldDef<T>, N>& fields,
                                         std::string_view record_name, T record) {
    if (v.kind == TomlValue::Kind::Table) {
        for (const auto& [key, value] : v.table) {
            // An init-capture: clang refuses to capture a structured binding itself.
            auto f = std::find_if(fields.begin(), fields.end(),
                                  [&key = key](const FieldDef<T>& d) { return d.name == key; });
            if (f == fields.end()) continue;
            if (auto e = f->read(value, record)) {
                e->path.insert(e->path.begin(), std::string(f->name));
                return tl::unexpected(std::move(*e));
            }
        }
        return record;
    }
    if (v.kind == TomlValue::Kind::Array) {
        const std::size_t n = v.array.size();
        for (std::size_t i = 0; i < std::min(n, N); ++i)
            if (auto e = fields[i].read(v.array[i], record)) return tl::unexpected(std::move(*e));
        if (n > N) return tl::unexpected(invalid_length(n, kFewer));
        return record;
    }
    return tl::unexpected(invalid_type(v, record_name));
}

#define TEXT(R, f) FieldDef<R>{#f, [](const TomlValue& v, R& r) { return read_text(v, r.f); }}
#define BOOL(R, f) FieldDef<R>{#f, [](const TomlValue& v, R& r) { return read_bool(v, r.f); }}
#define F64(R, f) FieldDef<R>{#f, [](const TomlValue& v, R& r) { return read_f64(v, r.f); }}
#define F32(R, f) FieldDef<R>{#f, [](const TomlValue& v, R& r) { return read_f32(v, r.f); }}
#define UINT(R, f, name) FieldDef<R>{#f, [](const TomlValue& v, R& r) { return read_uint(v, r.f, name); }}
#define BOX(R, f) FieldDef<R>{#f, [](const TomlValue& v, R& r) { return read_box(v, r.f); }}

const std::array<FieldDef<Paths>, 5> kPathsFields = {
    TEXT(Paths, clips_in), TEXT(Paths, work), TEXT(Paths, out), TEXT(Paths, models), TEXT(Paths, fonts)};

const std::array<FieldDef<Asr>, 10> kAsrFields = {
    TEXT(Asr, python),       TEXT(Asr, script),   TEXT(Asr, model),
    TEXT(Asr, device),       TEXT(Asr, compute_type), TEXT(Asr, language),
    UINT(Asr, beam_size, "u32"), TEXT(Asr, hotwords), BOOL(Asr, vad),
    FieldDef<Asr>{"track", [](const TomlValue& v, Asr& r) { return read_track(v, r.track); }}};

const std::array<FieldDef<Captions>, 17> kCaptionsFields = {
    TEXT(Captions, font),
    TEXT(Captions, font_devanagari),
    UINT(Captions, font_size, "u32"),
    TEXT(Captions, primary_color),
    TEXT(Captions, accent_color),
    TEXT(Captions, outline_color),
    UINT(Captions, outline, "u32"),
    UINT(Captions, shadow, "u32"),
    TEXT(Captions, shadow_color),
    UINT(Captions, shadow_opacity, "u32"),
    UINT(Captions, margin_v, "u32"),
    UINT(Captions, max_words, "usize"),
    UINT(Captions, max_chars, "usize"),
    UINT(Captions, max_dur_ms, "u64"),
    BOOL(Captions, uppercase),
    UINT(Captions, pop_scale, "u32"),
    F32(Captions, min_word_confidence)};

const std::array<FieldDef<StyleCfg>, 4> kStyleFields = {
    TEXT(StyleCfg, face_fill), TEXT(StyleCfg, cam_game_split), TEXT(StyleCfg, game_only),
    TEXT(StyleCfg, caption_position)};

const std::array<FieldDef<LayoutRef>, 4> kLayoutRefFields = {
    FieldDef<LayoutRef>{"face_rel",
                        [](const TomlValue& v, LayoutRef& r) -> Err {
                            std::array<double, 2> a{};
                            if (auto e = read_floats<2>(v, a, "an array of length 2")) return e;
                            r.face_rel = a;
                            return std::nullopt;
                        }},
    FieldDef<LayoutRef>{"face_scale",
                        [](const TomlValue& v, LayoutRef& r) -> Err {
                            double d = 0;
                            if (auto e = read_f64(v, d)) return e;
                            r.face_scale = d;
                            return std::nullopt;
                        }},
    FieldDef<LayoutRef>{"game_motion",
                        [](const TomlValue& v, LayoutRef& r) -> Err {
                            double d = 0;
                            if (auto e = read_f64(v, d)) return e;
                            r.game_motion = d;
                            return std::nullopt;
                        }},
    FieldDef<LayoutRef>{"game_face", [](const TomlValue& v, LayoutRef& r) -> Err {
                            bool b = false;
                            if (auto e = read_bool(v, b)) return e;
                            r.game_face = b;
                            return std::nullopt;
                        }}};

Err read_ref_field(const TomlValue& v, std::optional<LayoutRef>& out) {
    auto r = read_fields(v, kLayoutRefFields, "struct LayoutRef", LayoutRef{});
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
}

const std::array<FieldDef<LayoutCfg>, 22> kLayoutFields = {
    F64(LayoutCfg, subject_width_factor),
    F64(LayoutCfg, subject_padding),
    F64(LayoutCfg, face_anchor),
    F64(LayoutCfg, min_block_fraction),
    F64(LayoutCfg, max_block_fraction),
    TEXT(LayoutCfg, background),
    F64(LayoutCfg, overlay_margin),
    F64(LayoutCfg, overlay_exclusion),
    F64(LayoutCfg, game_min_width),
    F64(LayoutCfg, cam_face_factor),
    F64(LayoutCfg, split_cam_fraction),
    TEXT(LayoutCfg, cam_panel),
    UINT(LayoutCfg, cam_fill_blur, "u32"),
    F64(LayoutCfg, cam_portrait_aspect),
    BOOL(LayoutCfg, use_vision_cam_box),
    TEXT(LayoutCfg, game_focus),
    F64(LayoutCfg, game_motion_bias),
    BOX(LayoutCfg, cam_box),
    BOX(LayoutCfg, game_box),
    FieldDef<LayoutCfg>{"frame_ref", [](const TomlValue& v, LayoutCfg& r) { return read_ref_field(v, r.frame_ref); }},
    BOX(LayoutCfg, solo_box),
    FieldDef<LayoutCfg>{"solo_ref", [](const TomlValue& v, LayoutCfg& r) { return read_ref_field(v, r.solo_ref); }}};

const std::array<FieldDef<LlmCfg>, 16> kLlmFields = {
    BOOL(LlmCfg, enabled),
    TEXT(LlmCfg, server_bin),
    TEXT(LlmCfg, model),
    TEXT(LlmCfg, vision_model),
    TEXT(LlmCfg, vision_mmproj),
    UINT(LlmCfg, port, "u16"),
    UINT(LlmCfg, gpu_layers, "u32"),
    UINT(LlmCfg, context, "u32"),
    UINT(LlmCfg, vision_context, "u32"),
    UINT(LlmCfg, startup_timeout_secs, "u64"),
    UINT(LlmCfg, correct_chunk_words, "usize"),
    BOOL(LlmCfg, correct_enabled),
    F64(LlmCfg, vision_seconds_per_frame),
    UINT(LlmCfg, vision_min_frames, "usize"),
    UINT(LlmCfg, vision_frames, "usize"),
    UINT(LlmCfg, vision_frame_width, "u32")};

const std::array<FieldDef<EditCfg>, 8> kEditFields = {
    F64(EditCfg, hook_hold_secs), TEXT(EditCfg, transition),     F64(EditCfg, transition_secs),
    F64(EditCfg, audio_gap_secs), TEXT(EditCfg, trim_mode),      TEXT(EditCfg, body_mode),
    F64(EditCfg, context_max_secs), F64(EditCfg, trim_pad_secs)};

const std::array<FieldDef<Render>, 7> kRenderFields = {
    UINT(Render, width, "u32"), UINT(Render, height, "u32"),   UINT(Render, fps, "u32"),
    TEXT(Render, encoder),      UINT(Render, cq, "u32"),       TEXT(Render, audio_bitrate),
    TEXT(Render, layout)};

// The encoders take 4:2:0 pictures, whose sides are even, and the split
// layout stacks two panels of at least 2 rows each: an odd or tiny frame
// would fail in ffmpeg only after the clip's earlier stages had run. The
// smallest side still leaves a caption line a few pixels to stand in.
constexpr std::uint32_t kSmallestSide = 16;
// H.264's largest levels (6.x) are sized for 8192 x 4320. libx264 refuses
// a side above 16384 and mjpeg (the styles stills) one above 65500, and a
// side near 2^32 fails to allocate, each only after the clip's earlier
// stages; h264_nvenc takes 4096 on many cards and a refused encode falls
// back to libx264. One 8192 x 8192 frame already costs libx264 close to a
// gigabyte.
constexpr std::uint32_t kLargestSide = 8192;

tl::expected<Render, SchemaError> read_render(const TomlValue& v) {
    auto r = read_fields(v, kRenderFields, "struct Render", default_render());
    if (!r) return r;
    for (const auto& [side, key] : {std::pair{r->width, "width"}, std::pair{r->height, "height"}}) {
        if (side < kSmallestSide || side > kLargestSide || side % 2 != 0) {
            SchemaError e = invalid_value(
                side, fmt::format("an even number of pixels, from {} to {}", kSmallestSide, kLargestSide));
            e.path.push_back(key);
            return tl::unexpected(std::move(e));
        }
    }
    return r;
}

// Whether the files set `key` of a section (as a table's key, or by position
// in an array-form section): a message may blame only what the user wrote,
// and says so when the value is the built-in default.
template <class T, std::size_t N>
bool given_in(const TomlValue& section, const std::array<FieldDef<T>, N>& fields, std::string_view key) {
    if (section.kind == TomlValue::Kind::Table) return section.table.count(std::string(key)) > 0;
    if (section.kind != TomlValue::Kind::Array) return false;
    for (std::size_t i = 0; i < N && i < section.array.size(); ++i) {
        if (fields[i].name == key) return true;
    }
    return false;
}

// Two bounds of one range that cross: the message blames the bound the user
// wrote (the lower one when both were), beside the other bound's value,
// which it calls the default when that one is built in.
template <class T, std::size_t N, class V, class Show>
SchemaError crossed_bounds(const TomlValue& section, const std::array<FieldDef<T>, N>& fields, const char* lower_key,
                           V lower, const char* upper_key, V upper, Show shown) {
    const bool lower_given = given_in(section, fields, lower_key);
    const bool upper_given = given_in(section, fields, upper_key);
    const auto other = [&](const char* key, V value, bool is_given) {
        return fmt::format("{} ({}{})", key, shown(value), is_given ? "" : ", the default");
    };
    if (upper_given && !lower_given) {
        return SchemaError{fmt::format("invalid value: {} `{}`, expected at least {}", shown.kind, shown(upper),
                                       other(lower_key, lower, lower_given)),
                           {upper_key}};
    }
    return SchemaError{fmt::format("invalid value: {} `{}`{}, expected at most {}", shown.kind, shown(lower),
                                   lower_given ? "" : " (the default)", other(upper_key, upper, upper_given)),
                       {lower_key}};
}

// How the bounds' values are shown: integers as written, floats with their
// decimal point.
struct ShownInteger {
    const char* kind = "integer";
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
};
struct ShownFloat {
    const char* kind = "floating point";
    std::string operator()(double d) const { return float_description(d); }
};

// The correction pass cuts words into chunks of correct_chunk_words and the
// vision pass clamps its still count between the two bounds: values those
// passes cannot work with are refused here, where the user can see which key
// is wrong, rather than failing or looping later.
tl::expected<LlmCfg, SchemaError> read_llm(const TomlValue& v) {
    auto r = read_fields(v, kLlmFields, "struct LlmCfg", default_llm());
    if (!r) return r;
    if (r->correct_chunk_words == 0)
        return tl::unexpected(SchemaError{"invalid value: integer `0`, expected a chunk size of at least 1",
                                          {"correct_chunk_words"}});
    if (r->vision_min_frames > r->vision_frames)
        return tl::unexpected(crossed_bounds(v, kLlmFields, "vision_min_frames",
                                             static_cast<std::uint64_t>(r->vision_min_frames), "vision_frames",
                                             static_cast<std::uint64_t>(r->vision_frames), ShownInteger{}));
    return r;
}

// The story window is clamped between 20 s and context_max_secs, and the
// trim pad moves the trim's ends: NaN in either would make those bounds NaN.
tl::expected<EditCfg, SchemaError> read_edit(const TomlValue& v) {
    auto r = read_fields(v, kEditFields, "struct EditCfg", default_edit());
    if (!r) return r;
    for (const auto& [value, key] : {std::pair{r->context_max_secs, "context_max_secs"},
                                     std::pair{r->trim_pad_secs, "trim_pad_secs"}}) {
        if (std::isnan(value)) {
            return tl::unexpected(SchemaError{
                fmt::format("invalid value: floating point `{}`, expected a number of seconds", float_description(value)),
                {key}});
        }
    }
    return r;
}

// The planner splits the output height by split_cam_fraction and clamps its
// face-fill block between the two block fractions: a share outside 0..1 would
// wrap into a huge panel height, and inverted bounds leave the clamp no range.
tl::expected<LayoutCfg, SchemaError> read_layout(const TomlValue& v) {
    auto r = read_fields(v, kLayoutFields, "struct LayoutCfg", default_layout());
    if (!r) return r;
    if (!(r->split_cam_fraction >= 0.0 && r->split_cam_fraction <= 1.0))
        return tl::unexpected(SchemaError{fmt::format("invalid value: floating point `{}`, expected a share "
                                                      "between 0 and 1",
                                                      float_description(r->split_cam_fraction)),
                                          {"split_cam_fraction"}});
    if (!(r->min_block_fraction <= r->max_block_fraction))
        return tl::unexpected(crossed_bounds(v, kLayoutFields, "min_block_fraction", r->min_block_fraction,
                                             "max_block_fraction", r->max_block_fraction, ShownFloat{}));
    return r;
}

template <class T>
Err into(tl::expected<T, SchemaError>&& r, T& out) {
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
}

const std::array<FieldDef<Config>, 8> kConfigFields = {
    FieldDef<Config>{"paths", [](const TomlValue& v, Config& c) {
                         return into(read_fields(v, kPathsFields, "struct Paths", default_paths()), c.paths);
                     }},
    FieldDef<Config>{"asr", [](const TomlValue& v, Config& c) {
                         return into(read_fields(v, kAsrFields, "struct Asr", default_asr()), c.asr);
                     }},
    FieldDef<Config>{"captions",
                     [](const TomlValue& v, Config& c) {
                         return into(read_fields(v, kCaptionsFields, "struct Captions", default_captions()),
                                     c.captions);
                     }},
    FieldDef<Config>{"layout", [](const TomlValue& v, Config& c) { return into(read_layout(v), c.layout); }},
    FieldDef<Config>{"style", [](const TomlValue& v, Config& c) {
                         return into(read_fields(v, kStyleFields, "struct StyleCfg", default_style()), c.style);
                     }},
    FieldDef<Config>{"llm", [](const TomlValue& v, Config& c) { return into(read_llm(v), c.llm); }},
    FieldDef<Config>{"edit", [](const TomlValue& v, Config& c) { return into(read_edit(v), c.edit); }},
    FieldDef<Config>{"render", [](const TomlValue& v, Config& c) { return into(read_render(v), c.render); }}};

#undef TEXT
#undef BOOL
#undef F64
#undef F32
#undef UINT
#undef BOX

// The reader's message, then the key path on a line of its own.
AppError to_app_error(SchemaError&& e) {
    std::string text = std::move(e.message);
    if (!e.path.empty()) {
        std::string joined;
        for (const auto& k : e.path) {
            if (!joined.empty()) joined += '.';
            joined += k;
        }
        text += "\nin `" + joined + "`";
    }
    return AppError(std::move(text));
}

template <class T, std::size_t N>
bool given(const TomlTable& root, const char* section, const std::array<FieldDef<T>, N>& fields, std::string_view key) {
    auto s = root.find(section);
    return s != root.end() && given_in(s->second, fields, key);
}

// The caption margin is counted in the output's pixels from its bottom (or
// top) edge, and a caption line is font_size pixels tall on it: a line as
// tall as the output, or a margin that leaves less than a line above it,
// puts the captions off the picture; the render still succeeds (slowly, for
// a huge font), with no captions. The height itself was checked when read.
Err caption_problem(const Config& c, const TomlTable& root) {
    const std::uint32_t height = c.render.height, font = c.captions.font_size, margin = c.captions.margin_v;
    const auto shown = [&](std::uint32_t value, std::string_view key) {
        return fmt::format("integer `{}`{}", value, given(root, "captions", kCaptionsFields, key) ? "" : " (the default)");
    };
    if (font >= height) {
        return SchemaError{fmt::format("invalid value: {}, expected a font size of at most {}, so that a caption "
                                       "line fits in render.height ({})",
                                       shown(font, "font_size"), height - 1, height),
                           {"captions", "font_size"}};
    }
    const std::uint32_t limit = caption_margin_limit(height, font);
    if (margin <= limit) return std::nullopt;
    return SchemaError{fmt::format("invalid value: {}, expected a margin of at most {}, so that a caption line of "
                                   "captions.font_size ({}) fits in render.height ({})",
                                   shown(margin, "margin_v"), limit, font, height),
                       {"captions", "margin_v"}};
}

// A folder as it will be when the program writes there: through links, ".."
// and a trailing separator, so two spellings of one folder compare equal.
fs::path settled(const fs::path& folder) {
    std::error_code ec;
    const fs::path whole = fs::absolute(folder, ec);
    // A name the system refuses to look at (one longer than a file name
    // holds) gives no canonical path at all: every such folder would be
    // "the same" empty one.
    fs::path p = fs::weakly_canonical(whole, ec);
    p = (ec ? whole : p).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

// Folders that exist are compared by the filesystem's own identity (a bind
// mount or another spelling of the same folder); others by their settled path.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb, ec;
    if (fs::exists(a, ea) && fs::exists(b, eb)) return fs::equivalent(a, b, ec) && !ec;
    return settled(a) == settled(b);
}

// Whether `folder` is `base` or lies anywhere below it, each of its parents
// compared as same_folder compares.
bool at_or_inside(const fs::path& folder, const fs::path& base) {
    for (fs::path p = settled(folder);; p = p.parent_path()) {
        if (same_folder(p, base)) return true;
        if (!p.has_relative_path()) return false;
    }
}

SchemaError paths_value(const std::string& value, std::string_view expected, const char* key) {
    TomlValue v;
    v.text = value;
    return SchemaError{fmt::format("invalid value: {}, expected {}", describe(v), expected), {"paths", key}};
}

// Cuts written into the clips folder are recordings to the next `run --all`,
// which cuts them again under a longer name, run after run. Clips are listed
// from the folder itself, not below it, so an out folder inside it is safe.
// The work folder's clean-ups empty its preview folder and a replaced
// recording's results folder, and a clip may take any free name there: a
// folder of the user's at or below it could lose its files. (The work folder
// inside either of them loses nothing: neither is cleared below its own files.)
// Of two keys that clash, the message blames one the files set (`paths`, the
// merged [paths] section), and calls the other's value the default when it is.
Err folders_problem(const Config& c, const fs::path& root, const TomlValue& paths) {
    const fs::path out = out_dir(c, root), clips = clips_in_dir(c, root), work = work_dir(c, root);
    const auto given = [&](const char* key) { return given_in(paths, kPathsFields, key); };
    const auto named = [&](const char* key, const std::string& value) {
        return fmt::format("paths.{} ({}{})", key, json_string(value), given(key) ? "" : ", the default");
    };
    if (same_folder(out, clips)) {
        if (given("out") || !given("clips_in")) {
            return paths_value(c.paths.out,
                               fmt::format("a folder other than {}, whose videos are taken for recordings",
                                           named("clips_in", c.paths.clips_in)),
                               "out");
        }
        return paths_value(c.paths.clips_in,
                           fmt::format("a folder other than {}, whose cuts would be taken for recordings",
                                       named("out", c.paths.out)),
                           "clips_in");
    }
    for (const auto& [folder, value, key] : {std::tuple{out, c.paths.out, "out"},
                                             std::tuple{clips, c.paths.clips_in, "clips_in"}}) {
        if (!at_or_inside(folder, work)) continue;
        if (given(key) || !given("work")) {
            return paths_value(value,
                               fmt::format("a folder outside {}, whose contents the program clears as its own",
                                           named("work", c.paths.work)),
                               key);
        }
        return paths_value(c.paths.work,
                           fmt::format("a folder other than {} and not one that holds it, as the program clears "
                                       "the work folder's contents as its own",
                                       named(key, value)),
                           "work");
    }
    return std::nullopt;
}

}  // namespace

Result<Config> deserialize_config(TomlTable root) {
    TomlValue v;
    v.kind = TomlValue::Kind::Table;
    v.table = std::move(root);
    auto r = read_fields(v, kConfigFields, "struct Config", default_config());
    if (!r) return fail(to_app_error(std::move(r.error())));
    if (auto problem = caption_problem(*r, v.table)) return fail(to_app_error(std::move(*problem)));
    return std::move(*r);
}

std::uint32_t caption_margin_limit(std::uint32_t height, std::uint32_t font_size) {
    return font_size >= height ? 0 : height - font_size;
}

// ---------------------------------------------------------------------------
// Loading

Result<Config> load_config(const fs::path& root) {
    auto base = read_toml_file(root / "config/default.toml");
    if (!base) return fail(std::move(base.error()));
    TomlTable merged = base->has_value() ? std::move(**base) : TomlTable{};

    auto local = read_toml_file(root / "config/local.toml");
    if (!local) return fail(std::move(local.error()));
    if (local->has_value()) merge_tables(merged, std::move(**local));

    const auto paths_section = merged.find("paths");
    const TomlValue paths = paths_section != merged.end() ? paths_section->second : TomlValue{};
    auto read = deserialize_config(std::move(merged));
    if (read) {
        if (auto problem = folders_problem(*read, root, paths)) read = fail(to_app_error(std::move(*problem)));
    }
    return util::with_context(std::move(read), [] { return "config/local.toml does not fit the config schema"; });
}

// ---------------------------------------------------------------------------
// Paths

fs::path join_root(const fs::path& root, std::string_view configured) {
    return root / util::path_from_utf8(configured);
}
fs::path clips_in_dir(const Config& cfg, const fs::path& root) { return join_root(root, cfg.paths.clips_in); }
fs::path work_dir(const Config& cfg, const fs::path& root) { return join_root(root, cfg.paths.work); }
fs::path out_dir(const Config& cfg, const fs::path& root) { return join_root(root, cfg.paths.out); }
fs::path models_dir(const Config& cfg, const fs::path& root) { return join_root(root, cfg.paths.models); }
fs::path fonts_dir(const Config& cfg, const fs::path& root) { return join_root(root, cfg.paths.fonts); }

fs::path resolve_clip(const Config& cfg, const fs::path& root, std::string_view clip) {
    const fs::path given = util::path_from_utf8(clip);
    if (given.is_absolute() || util::path_exists(given)) return given;
    return clips_in_dir(cfg, root) / given;
}

// ---------------------------------------------------------------------------
// Look texts

namespace {

// Appends the members of one compact JSON object; keys are fixed literals.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void end() { out_ += '}'; }

    ObjectWriter& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
        return *this;
    }
    void f64(double v) { out_ += util::format_f64(v); }
    void f32(float v) { out_ += util::format_f32(v); }
    void uint(std::uint64_t v) { out_ += std::to_string(v); }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    void text(const std::string& s) { out_ += json_string(s); }
    void null() { out_ += "null"; }
    template <std::size_t N>
    void floats(const std::array<double, N>& a) {
        out_ += '[';
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out_ += ',';
            f64(a[i]);
        }
        out_ += ']';
    }
    void box(const std::optional<NormBox>& b) {
        if (!b) return null();
        floats(std::array<double, 4>{b->x, b->y, b->w, b->h});
    }
    void opt_f64(const std::optional<double>& v) { v ? f64(*v) : null(); }
    std::string& buffer() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

void serialize_layout_ref(const LayoutRef& r, std::string& out) {
    ObjectWriter w(out);
    w.key("face_rel");
    r.face_rel ? w.floats(*r.face_rel) : w.null();
    w.key("face_scale").opt_f64(r.face_scale);
    w.key("game_motion").opt_f64(r.game_motion);
    w.key("game_face");
    r.game_face ? w.boolean(*r.game_face) : w.null();
    w.end();
}

void serialize_layout(const LayoutCfg& l, std::string& out) {
    ObjectWriter w(out);
    w.key("subject_width_factor").f64(l.subject_width_factor);
    w.key("subject_padding").f64(l.subject_padding);
    w.key("face_anchor").f64(l.face_anchor);
    w.key("min_block_fraction").f64(l.min_block_fraction);
    w.key("max_block_fraction").f64(l.max_block_fraction);
    w.key("background").text(l.background);
    w.key("overlay_margin").f64(l.overlay_margin);
    w.key("overlay_exclusion").f64(l.overlay_exclusion);
    w.key("game_min_width").f64(l.game_min_width);
    w.key("cam_face_factor").f64(l.cam_face_factor);
    w.key("split_cam_fraction").f64(l.split_cam_fraction);
    w.key("cam_panel").text(l.cam_panel);
    w.key("cam_fill_blur").uint(l.cam_fill_blur);
    w.key("cam_portrait_aspect").f64(l.cam_portrait_aspect);
    w.key("use_vision_cam_box").boolean(l.use_vision_cam_box);
    w.key("game_focus").text(l.game_focus);
    w.key("game_motion_bias").f64(l.game_motion_bias);
    w.key("cam_box").box(l.cam_box);
    w.key("game_box").box(l.game_box);
    w.key("frame_ref");
    l.frame_ref ? serialize_layout_ref(*l.frame_ref, w.buffer()) : w.null();
    // Fingerprints made before these two keys existed must stay the same, so
    // they appear only once set.
    if (l.solo_box) w.key("solo_box").box(l.solo_box);
    if (l.solo_ref) {
        w.key("solo_ref");
        serialize_layout_ref(*l.solo_ref, w.buffer());
    }
    w.end();
}

void serialize_style(const StyleCfg& s, std::string& out) {
    ObjectWriter w(out);
    w.key("face_fill").text(s.face_fill);
    w.key("cam_game_split").text(s.cam_game_split);
    w.key("game_only").text(s.game_only);
    w.key("caption_position").text(s.caption_position);
    w.end();
}

void serialize_captions(const Captions& c, std::string& out) {
    ObjectWriter w(out);
    w.key("font").text(c.font);
    w.key("font_devanagari").text(c.font_devanagari);
    w.key("font_size").uint(c.font_size);
    w.key("primary_color").text(c.primary_color);
    w.key("accent_color").text(c.accent_color);
    w.key("outline_color").text(c.outline_color);
    w.key("outline").uint(c.outline);
    w.key("shadow").uint(c.shadow);
    w.key("shadow_color").text(c.shadow_color);
    w.key("shadow_opacity").uint(c.shadow_opacity);
    w.key("margin_v").uint(c.margin_v);
    w.key("max_words").uint(c.max_words);
    w.key("max_chars").uint(c.max_chars);
    w.key("max_dur_ms").uint(c.max_dur_ms);
    w.key("uppercase").boolean(c.uppercase);
    w.key("pop_scale").uint(c.pop_scale);
    w.key("min_word_confidence").f32(c.min_word_confidence);
    w.end();
}

void serialize_render(const Render& r, std::string& out) {
    ObjectWriter w(out);
    w.key("width").uint(r.width);
    w.key("height").uint(r.height);
    w.key("fps").uint(r.fps);
    w.key("encoder").text(r.encoder);
    w.key("cq").uint(r.cq);
    w.key("audio_bitrate").text(r.audio_bitrate);
    w.key("layout").text(r.layout);
    w.end();
}

void serialize_edit(const EditCfg& e, std::string& out) {
    ObjectWriter w(out);
    w.key("hook_hold_secs").f64(e.hook_hold_secs);
    w.key("transition").text(e.transition);
    w.key("transition_secs").f64(e.transition_secs);
    w.key("audio_gap_secs").f64(e.audio_gap_secs);
    w.key("trim_mode").text(e.trim_mode);
    w.key("body_mode").text(e.body_mode);
    w.key("context_max_secs").f64(e.context_max_secs);
    w.key("trim_pad_secs").f64(e.trim_pad_secs);
    w.end();
}

namespace {

template <class R>
std::string look_text(const R& record, void (*write)(const R&, std::string&)) {
    std::string out;
    write(record, out);
    return out;
}

}  // namespace

std::string serialize_layout(const LayoutCfg& l) { return look_text<LayoutCfg>(l, serialize_layout); }
std::string serialize_style(const StyleCfg& s) { return look_text<StyleCfg>(s, serialize_style); }
std::string serialize_captions(const Captions& c) { return look_text<Captions>(c, serialize_captions); }
std::string serialize_render(const Render& r) { return look_text<Render>(r, serialize_render); }
std::string serialize_edit(const EditCfg& e) { return look_text<EditCfg>(e, serialize_edit); }

}  // namespace config
