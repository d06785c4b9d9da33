// The configuration: "config/default.toml" with "config/local.toml" merged over
// it, read into one Config record with a default for every key; the look texts
// of the sections that shape a cut; the ordered stage names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snap.h"
#include "util.h"

namespace config {

// ---------------------------------------------------------------------------
// Records. Field order is key order: the order of a section's array form and
// of its look text.

// [paths]: project folders; each is joined to the root by its user.
struct Paths {
    std::string clips_in = "clips_in";
    std::string work = "work";
    std::string out = "out";
    std::string models = "models";
    std::string fonts = "assets/fonts";
};

// [asr]: the speech-recognition sidecar.
struct Asr {
    std::string python = "sidecars/.venv/Scripts/python.exe";
    std::string script = "sidecars/asr/transcribe.py";
    std::string model = "morvencal/fast-whisper-hinglish-ct2";
    std::string device = "auto";
    std::string compute_type = "int8";
    std::string language = "auto";
    std::uint32_t beam_size = 5;
    std::string hotwords;
    bool vad = true;
    std::string track = "auto";
};

// [captions]: font, colours, sizes and grouping limits of the captions.
struct Captions {
    std::string font = "Arial Black";
    std::string font_devanagari = "Nirmala UI";
    std::uint32_t font_size = 84;
    std::string primary_color = "FFFFFF";
    std::string accent_color = "FFD400";
    std::string outline_color = "000000";
    std::uint32_t outline = 7;
    std::uint32_t shadow = 5;
    std::string shadow_color = "000000";
    std::uint32_t shadow_opacity = 70;
    std::uint32_t margin_v = 420;
    std::size_t max_words = 4;
    std::size_t max_chars = 22;
    std::uint64_t max_dur_ms = 2200;
    bool uppercase = true;
    std::uint32_t pop_scale = 112;
    float min_word_confidence = 0.0f;
};

// The frame as it was when boxes were drawn; every key optional.
struct LayoutRef {
    std::optional<std::array<double, 2>> face_rel;
    std::optional<double> face_scale;
    std::optional<double> game_motion;
    std::optional<bool> game_face;
};

// [layout]: the framing planner's factors, panel looks and hand-drawn boxes.
struct LayoutCfg {
    double subject_width_factor = 2.2;
    double subject_padding = 1.15;
    double face_anchor = 0.36;
    double min_block_fraction = 0.55;
    double max_block_fraction = 0.82;
    std::string background = "blur";
    double overlay_margin = 0.035;
    double overlay_exclusion = 3.2;
    double game_min_width = 0.3;
    double cam_face_factor = 3.0;
    double split_cam_fraction = 0.4;
    std::string cam_panel = "fill_game";
    std::uint32_t cam_fill_blur = 18;
    double cam_portrait_aspect = 0.72;
    bool use_vision_cam_box = false;
    std::string game_focus = "auto";
    double game_motion_bias = 0.25;
    std::optional<NormBox> cam_box;
    std::optional<NormBox> game_box;
    std::optional<LayoutRef> frame_ref;
    std::optional<NormBox> solo_box;
    std::optional<LayoutRef> solo_ref;
};

// [style]: looks the user kept with the `styles` command; "auto" leaves the
// choice to the planner.
struct StyleCfg {
    std::string face_fill = "auto";
    std::string cam_game_split = "auto";
    std::string game_only = "auto";
    std::string caption_position = "auto";
};

// [llm]: the local model server and the passes that use it.
struct LlmCfg {
    bool enabled = true;
    std::string server_bin = "tools/llama/llama-server.exe";
    std::string model = "models/gguf/Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
    std::string vision_model = "models/gguf/Qwen3-VL-4B-Instruct-Q4_K_M.gguf";
    std::string vision_mmproj = "models/gguf/mmproj-F16.gguf";
    std::uint16_t port = 8099;
    std::uint32_t gpu_layers = 99;
    std::uint32_t context = 8192;
    std::uint32_t vision_context = 3072;
    std::uint64_t startup_timeout_secs = 1500;
    std::size_t correct_chunk_words = 120;  // at least 1 (checked at load)
    bool correct_enabled = false;
    double vision_seconds_per_frame = 6.0;
    std::size_t vision_min_frames = 6;  // at most vision_frames (checked at load)
    std::size_t vision_frames = 20;
    std::uint32_t vision_frame_width = 512;
};

// [edit]: trimming, the context edit and the hook-to-body join.
struct EditCfg {
    double hook_hold_secs = 0.45;
    std::string transition = "fadewhite";
    double transition_secs = 0.22;
    double audio_gap_secs = 0.12;
    std::string trim_mode = "dead_air";
    std::string body_mode = "whole";
    double context_max_secs = 60.0;
    double trim_pad_secs = 0.4;
};

// [render]: the output video.
struct Render {
    std::uint32_t width = 1080;
    std::uint32_t height = 1920;
    std::uint32_t fps = 0;  // 0 keeps the source's rate
    std::string encoder = "auto";
    std::uint32_t cq = 23;
    std::string audio_bitrate = "192k";
    std::string layout = "center_crop";  // counts only in the look text
};

struct Config {
    Paths paths;
    Asr asr;
    Captions captions;
    LayoutCfg layout;
    StyleCfg style;
    LlmCfg llm;
    EditCfg edit;
    Render render;
};

// ---------------------------------------------------------------------------
// Stages of the pipeline, ordered: `--from` and the re-run rule compare positions.

enum class Stage { Probe, Audio, Transcribe, Correct, Reframe, Hook, Subtitle, Render, Edit };

inline constexpr std::array<Stage, 9> kStages = {
    Stage::Probe,   Stage::Audio,    Stage::Transcribe, Stage::Correct, Stage::Reframe,
    Stage::Hook,    Stage::Subtitle, Stage::Render,     Stage::Edit};

// "probe", "audio", ... "edit".
std::string_view stage_name(Stage s);
// Exact, case-sensitive match of a stage name; nullopt for anything else.
std::optional<Stage> parse_stage_name(std::string_view text);
// The help text shown beside a stage in the command-line help; empty for most.
std::string_view stage_help(Stage s);
inline int stage_index(Stage s) { return static_cast<int>(s); }

// ---------------------------------------------------------------------------
// The parsed TOML document: our own tree, so merging and reading never depend
// on the parser's types.

struct TomlValue;
// Keys in ascending byte order, which is the order tables are read in.
using TomlTable = std::map<std::string, TomlValue>;

struct TomlValue {
    enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };
    Kind kind = Kind::String;
    std::string text;  // String, and DateTime as its TOML text
    std::int64_t integer = 0;
    double number = 0.0;
    bool boolean = false;
    std::vector<TomlValue> array;
    TomlTable table;
};

// ---------------------------------------------------------------------------
// Loading

// The whole load: defaults, "config/default.toml", "config/local.toml" merged
// over it. Errors: "reading {}", "parsing {}", or "config/local.toml does not
// fit the config schema" with the reader's message and "in `key.path`".
Result<Config> load_config(const fs::path& root);

// One file: nullopt when its metadata cannot be read (absent); "reading {}"
// for unreadable or non-UTF-8 text; "parsing {}" for TOML that does not parse.
Result<std::optional<TomlTable>> read_toml_file(const fs::path& path);
// Parses TOML text (no file context); the error is the parser's message with
// line and column.
Result<TomlTable> parse_toml(std::string_view text);

// Deep merge: tables merge key by key, everything else is replaced whole.
void merge_tables(TomlTable& base, TomlTable&& overlay);

// The record reader. An error's one message is the reader's text, then
// "\nin `a.b`" when the faulty value sits under keys.
Result<Config> deserialize_config(TomlTable root);

Config default_config();
Paths default_paths();
Asr default_asr();
Captions default_captions();
LayoutCfg default_layout();
StyleCfg default_style();
LlmCfg default_llm();
EditCfg default_edit();
Render default_render();

// The largest caption margin that keeps one caption line inside an output
// `height` pixels tall. libass sets a line font_size pixels tall (the font's
// ascent and descent) on the margin, from the bottom edge, or hangs it from
// the top one, so margin plus font size must not pass the height. 0 when the
// font alone is as tall as the output.
std::uint32_t caption_margin_limit(std::uint32_t height, std::uint32_t font_size);

// A whole, independent copy (records own their text).
inline Config clone_config(const Config& c) { return c; }

// ---------------------------------------------------------------------------
// Paths named by the configuration: a relative value lands under the root,
// an absolute one stands for itself.

fs::path join_root(const fs::path& root, std::string_view configured);
fs::path clips_in_dir(const Config& cfg, const fs::path& root);
fs::path work_dir(const Config& cfg, const fs::path& root);
fs::path out_dir(const Config& cfg, const fs::path& root);
fs::path models_dir(const Config& cfg, const fs::path& root);
// A clip named on the command line: the text as a path when it is absolute or
// something exists there, else that name inside the input folder.
fs::path resolve_clip(const Config& cfg, const fs::path& root, std::string_view clip);
fs::path fonts_dir(const Config& cfg, const fs::path& root);

// ---------------------------------------------------------------------------
// Look texts: one section as compact JSON, keys in record order. The clip
// pipeline's look fingerprint is built from them. The two-argument forms
// append to a buffer.

void serialize_layout(const LayoutCfg& l, std::string& out);
void serialize_layout_ref(const LayoutRef& r, std::string& out);
void serialize_style(const StyleCfg& s, std::string& out);
void serialize_captions(const Captions& c, std::string& out);
void serialize_render(const Render& r, std::string& out);
void serialize_edit(const EditCfg& e, std::string& out);

std::string serialize_layout(const LayoutCfg& l);
std::string serialize_style(const StyleCfg& s);
std::string serialize_captions(const Captions& c);
std::string serialize_render(const Render& r);
std::string serialize_edit(const EditCfg& e);

}  // namespace config

using config::Config;
using config::Stage;
