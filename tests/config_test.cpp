// The configuration: defaults, the merge of local.toml over default.toml, the
// schema errors with their key paths, the file errors and the look texts.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "config.h"
#include "support.h"

using namespace config;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The first link of every schema error chain: the tests compare chain()[0] with it, and the
// command tests look for it after "Error: ". It names local.toml even when the fault comes from
// default.toml alone, as FaultsInDefaultTomlCarryTheSameContext checks.
const char* kSchema = "config/local.toml does not fit the config schema";

// A project root holding the given config files (empty text = no file).
struct Project {
    // Each Project gets its own temporary root, so cases run in a loop never see one another's
    // config files.
    TempDir dir{"cfg"};
    // An empty text writes no file at all, so ("", "") tests a project with neither file. A text
    // of "\n" writes a file that exists but is blank.
    Project(std::string_view default_toml, std::string_view local_toml) {
        if (!default_toml.empty()) write_file(dir / "config/default.toml", default_toml);
        if (!local_toml.empty()) write_file(dir / "config/local.toml", local_toml);
    }
    // load_config is given only the root; the files it reads are config/default.toml and
    // config/local.toml under it, where the constructor put them.
    Result<Config> load() const { return load_config(dir.path()); }
};

// On failure this records the joined error chain and still returns a default Config. The test goes
// on, and its later checks fail against defaults rather than crashing on an empty Result.
Config load_ok(std::string_view default_toml, std::string_view local_toml) {
    Project p(default_toml, local_toml);
    auto c = p.load();
    EXPECT_TRUE(c) << (c ? "" : c.error().joined());
    return c ? *c : Config{};
}

// Each line of the golden file is "name<TAB>look text". The key is everything before the first tab
// and the value is the rest, so a value may hold more tabs. Lines with no tab are skipped. A
// missing file gives an empty map, which the size check of 5 then reports.
std::map<std::string, std::string> golden_looks() {
    std::ifstream in(std::string(MORVENCAL_TESTS_DIR) + "/golden/config_default_looks.txt");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

// Uses the same five names the golden file uses, so the two maps compare directly with EXPECT_EQ.
std::map<std::string, std::string> looks_of(const Config& c) {
    return {{"render", serialize_render(c.render)},
            {"edit", serialize_edit(c.edit)},
            {"captions", serialize_captions(c.captions)},
            {"style", serialize_style(c.style)},
            {"layout", serialize_layout(c.layout)}};
}

// The raw-TOML counterpart of load_ok: a parse failure is reported and an empty table is returned.
TomlTable parse(std::string_view text) {
    auto t = parse_toml(text);
    EXPECT_TRUE(t) << (t ? "" : t.error().joined());
    return t ? *t : TomlTable{};
}

}  // namespace

// With no config files, every field takes its built-in value, and the five look texts must match
// the golden file byte for byte.
TEST(ConfigDefaults, NoFilesGiveEveryDefaultAndTheGoldenLookTexts) {
    Config c = load_ok("", "");
    EXPECT_EQ(c.paths.clips_in, "clips_in");
    EXPECT_EQ(c.paths.fonts, "assets/fonts");
    EXPECT_EQ(c.asr.python, "sidecars/.venv/Scripts/python.exe");
    EXPECT_NE(c.asr.model.find("/fast-whisper-hinglish-ct2"), std::string::npos);
    EXPECT_TRUE(c.asr.vad);
    EXPECT_EQ(c.llm.port, 8099);
    EXPECT_EQ(c.llm.server_bin, "tools/llama/llama-server.exe");
    EXPECT_EQ(c.llm.correct_chunk_words, 120u);
    EXPECT_EQ(c.llm.vision_min_frames, 6u);
    EXPECT_EQ(c.llm.vision_frames, 20u);
    EXPECT_EQ(c.llm.startup_timeout_secs, 1500u);
    EXPECT_FALSE(c.llm.correct_enabled);
    // All five optional layout members are unset by default; the serialize tests below show unset
    // ones written as null or left out.
    EXPECT_FALSE(c.layout.cam_box || c.layout.game_box || c.layout.frame_ref || c.layout.solo_box ||
                 c.layout.solo_ref);

    // The golden file must hold exactly the five sections looks_of produces.
    auto golden = golden_looks();
    ASSERT_EQ(golden.size(), 5u);
    EXPECT_EQ(looks_of(c), golden);
    // Empty files, empty sections and sections of unknown keys change nothing.
    Config empty = load_ok("\n", "[render]\n[edit]\n[layout]\nnot_a_key = 3\n[Render]\ncq = 1\n[extra]\nx = 1\n");
    // "[Render]" is not taken as "[render]", so its cq = 1 leaves the render look unchanged, like
    // the unknown keys.
    EXPECT_EQ(looks_of(empty), golden);
}

// merge_tables works in place on its first argument. Nested tables merge key by key at every
// depth, while arrays, scalars and a change of kind replace the old value whole.
TEST(ConfigMerge, TablesMergeKeyByKeyAndEverythingElseIsReplacedWhole) {
    TomlTable base = parse(R"(
list = [1, 2, 3]
scalar_then_table = 1
table_then_scalar = { a = 1 }
[outer]
keep = "base"
over = "base"
[outer.inner]
deep_keep = 1
deep_over = 1
)");
    // The local table is merged over base; base now holds the result.
    merge_tables(base, parse(R"(
list = [9]
scalar_then_table = { b = 2 }
table_then_scalar = "flat"
added = true
[outer]
over = "local"
[outer.inner]
deep_over = 2
)"));
    // "keep" survives because only the keys local names are replaced inside a table present on
    // both sides.
    auto& outer = base.at("outer").table;
    EXPECT_EQ(outer.at("keep").text, "base");
    EXPECT_EQ(outer.at("over").text, "local");
    // The same rule one level deeper: deep_keep from base and deep_over from local sit side by
    // side.
    EXPECT_EQ(outer.at("inner").table.at("deep_keep").integer, 1);
    EXPECT_EQ(outer.at("inner").table.at("deep_over").integer, 2);
    // [1, 2, 3] becomes [9]: arrays are neither appended nor merged element by element.
    ASSERT_EQ(base.at("list").array.size(), 1u);
    EXPECT_EQ(base.at("list").array[0].integer, 9);
    // A scalar replaced by a table, and a table replaced by a scalar, both take the local value's
    // kind.
    EXPECT_EQ(base.at("scalar_then_table").kind, TomlValue::Kind::Table);
    EXPECT_EQ(base.at("table_then_scalar").text, "flat");
    EXPECT_TRUE(base.at("added").boolean);
}

// There are three layers: built-in defaults, then default.toml, then local.toml, each merged
// before anything is checked against the schema.
TEST(ConfigMerge, LocalOverridesDefaultWhichOverridesBuiltIns) {
    Config c = load_ok(R"(
[render]
width = 720
cq = 30
[layout]
cam_box = [0.1, 0.2, 0.3, 0.4]
game_box = [0.5, 0.5, 0.5, 0.5]
[llm]
port = "not a port"   # replaced below, so never read
)",
                       R"(
[render]
cq = 18
[layout]
game_box = [0, 0, 1, 1]
[llm]
port = 9000
)");
    // The width comes from default.toml, cq from local.toml (18 over 30), and the height from the
    // built-ins (1920).
    EXPECT_EQ(c.render.width, 720u);
    EXPECT_EQ(c.render.cq, 18u);
    EXPECT_EQ(c.render.height, 1920u);
    // local.toml's [layout] names only game_box, so cam_box from default.toml survives the merge.
    ASSERT_TRUE(c.layout.cam_box);
    EXPECT_EQ(c.layout.cam_box->w, 0.3);
    ASSERT_TRUE(c.layout.game_box);
    EXPECT_EQ(c.layout.game_box->x, 0.0);
    EXPECT_EQ(c.layout.game_box->w, 1.0);
    // default.toml's port string is never refused: local.toml replaces it first, and the schema
    // checks only the merged table.
    EXPECT_EQ(c.llm.port, 9000);
}

// The values here are unusual but accepted. Unknown keys (clips_alias, a capitalised Python) are
// ignored. A section may be given as an array that fills its fields in order. A date literal and a
// bare integer are read as text where a string is wanted, and inf is kept.
TEST(ConfigRead, AcceptedValuesAreKeptAsReadAndShowInTheLookTexts) {
    Config c = load_ok("", R"(
clips_alias = 1
paths = ["in", "tmp"]
style = ["full_bleed"]
render = [720, 1280]
[edit]
hook_hold_secs = 1
transition = " Dissolve "
trim_mode = "LLM"
[captions]
min_word_confidence = 0.3
max_words = 0
font = "Say \"hi\" \\ now"
[layout]
subject_width_factor = 2
overlay_margin = inf
cam_box = [0, 0, 1, 1]
frame_ref = [[0.5, 0.25]]
solo_box = [0.1, 0.2, 0.5, 0.6]
[asr]
Python = "ignored.exe"
language = 2024-01-01
track = 1
)");
    // paths = ["in", "tmp"] fills clips_in then work, and out keeps its default. style and render
    // fill their first fields the same way.
    EXPECT_EQ(c.paths.clips_in, "in");
    EXPECT_EQ(c.paths.work, "tmp");
    EXPECT_EQ(c.paths.out, "out");
    EXPECT_EQ(c.style.face_fill, "full_bleed");
    EXPECT_EQ(c.style.caption_position, "auto");
    EXPECT_EQ(c.render.width, 720u);
    EXPECT_EQ(c.render.height, 1280u);
    EXPECT_EQ(c.render.cq, 23u);
    // "Python" is not "python", so the built-in interpreter path stays.
    EXPECT_EQ(c.asr.python, "sidecars/.venv/Scripts/python.exe");
    EXPECT_EQ(c.asr.language, "2024-01-01");
    // The track field takes a string or a track number, and a number is stored as its decimal
    // text.
    EXPECT_EQ(c.asr.track, "1") << "a bare track number reads as its text";
    EXPECT_FLOAT_EQ(c.captions.min_word_confidence, 0.3f);
    EXPECT_TRUE(std::isinf(c.layout.overlay_margin));

    // An integer given for a float field is written back with ".0", and the transition keeps its
    // spaces and trim_mode its case.
    const std::string edit = serialize_edit(c.edit);
    EXPECT_NE(edit.find(R"("hook_hold_secs":1.0,"transition":" Dissolve ")"), std::string::npos) << edit;
    EXPECT_NE(edit.find(R"("trim_mode":"LLM")"), std::string::npos) << edit;
    const std::string captions = serialize_captions(c.captions);
    // Quotes and backslashes in the font name are escaped in the look text, so it stays valid
    // JSON.
    EXPECT_NE(captions.find(R"("font":"Say \"hi\" \\ now")"), std::string::npos) << captions;
    EXPECT_NE(captions.find(R"("max_words":0,)"), std::string::npos) << captions;
    EXPECT_NE(captions.find(R"("min_word_confidence":0.3})"), std::string::npos) << captions;
    const std::string layout = serialize_layout(c.layout);
    EXPECT_NE(layout.find(R"({"subject_width_factor":2.0,)"), std::string::npos) << layout;
    // An infinite overlay_margin is written as null in the look text.
    EXPECT_NE(layout.find(R"("overlay_margin":null,)"), std::string::npos) << layout;
    // frame_ref = [[0.5, 0.25]] is the array form of a LayoutRef. Its one element fills face_rel,
    // and the other three members are written as null. game_box, never set, is null too.
    EXPECT_NE(layout.find(R"("cam_box":[0.0,0.0,1.0,1.0],"game_box":null,)"
                          R"("frame_ref":{"face_rel":[0.5,0.25],"face_scale":null,"game_motion":null,"game_face":null},)"
                          R"("solo_box":[0.1,0.2,0.5,0.6]})"),
              std::string::npos)
        << layout;
}

// The look texts write optional members in a fixed order. An unset solo_box is left out entirely,
// while the other optional members are written as null.
TEST(ConfigLook, OptionalLayoutMembersAndSingleKeyChanges) {
    LayoutCfg l = default_layout();
    // This default layout text has no solo_box key, which is why setting one below only appends to
    // it.
    const std::string base = serialize_layout(l);
    // Setting solo_box adds one key just before the closing brace; the rest of the text is
    // unchanged.
    l.solo_box = NormBox{0.1, 0.2, 0.5, 0.6};
    EXPECT_EQ(serialize_layout(l),
              base.substr(0, base.size() - 1) + R"(,"solo_box":[0.1,0.2,0.5,0.6]})");
    // With solo_box cleared and solo_ref present but empty, solo_ref is written with all four
    // members null. frame_ref shows the member order: face_rel, face_scale, game_motion,
    // game_face.
    l.solo_box.reset();
    l.solo_ref = LayoutRef{};
    l.frame_ref = LayoutRef{std::nullopt, 0.25, std::nullopt, true};
    EXPECT_NE(serialize_layout(l).find(
                  R"("frame_ref":{"face_rel":null,"face_scale":0.25,"game_motion":null,"game_face":true},)"
                  R"("solo_ref":{"face_rel":null,"face_scale":null,"game_motion":null,"game_face":null}})"),
              std::string::npos)
        << serialize_layout(l);

    // The full default render text fixes both the key order and every render default, with only cq
    // changed to 18.
    Render r = default_render();
    r.cq = 18;
    EXPECT_EQ(serialize_render(r),
              R"({"width":1080,"height":1920,"fps":0,"encoder":"auto","cq":18,"audio_bitrate":"192k","layout":"center_crop"})");
    // Each caption colour is written under its own key: a changed colour
    // changes the look text, so the cuts drawn with it are made again.
    const std::pair<const char*, std::string Captions::*> colours[] = {
        {"primary_color", &Captions::primary_color},
        {"accent_color", &Captions::accent_color},
        {"outline_color", &Captions::outline_color},
        {"shadow_color", &Captions::shadow_color},
    };
    // Each colour member is changed alone through a member pointer, so a failure names which key
    // the look text misses.
    const std::string captions_base = serialize_captions(default_captions());
    for (const auto& [key, member] : colours) {
        Captions c = default_captions();
        c.*member = "123ABC";
        const std::string text = serialize_captions(c);
        EXPECT_NE(text, captions_base) << key;
        EXPECT_NE(text.find(std::string("\"") + key + R"(":"123ABC")"), std::string::npos) << key << ": " << text;
    }

    // Appending forms write after what the buffer holds.
    std::string buf = "look:";
    // This overload appends to buf instead of returning a new string, so the "look:" prefix stays
    // in front.
    serialize_style(default_style(), buf);
    EXPECT_EQ(buf, R"(look:{"face_fill":"auto","cam_game_split":"auto","game_only":"auto","caption_position":"auto"})");
}

// One schema case: the whole local.toml text, and the expected second link of the error chain.
struct SchemaCase {
    const char* local;
    const char* cause;
};

TEST(ConfigSchema, ValuesThatDoNotFitAreReportedWithTheirKeyPath) {
    // A cause reads "<what was found>, expected <rule>\nin `<key path>`". The first fault wins in
    // key order: edit sorts before render, and cq before width. The caption margin may be at most
    // height minus font size: 1920 - 84 = 1836, 400 - 84 = 316, 480 - 84 = 396, 1920 - 1501 = 419.
    // The font size may be at most height - 1, so 1919 at 1920 and 83 at 84.
    const SchemaCase cases[] = {
        {"[render]\nwidth = -1\n", "invalid value: integer `-1`, expected u32\nin `render.width`"},
        {"[render]\nwidth = 4294967296\n", "invalid value: integer `4294967296`, expected u32\nin `render.width`"},
        {"[render]\nwidth = 1080.0\n", "invalid type: floating point `1080.0`, expected u32\nin `render.width`"},
        {"[render]\nencoder = 5\n", "invalid type: integer `5`, expected a string\nin `render.encoder`"},
        {"[llm]\nport = 70000\n", "invalid value: integer `70000`, expected u16\nin `llm.port`"},
        {"[llm]\nstartup_timeout_secs = -5\n", "invalid value: integer `-5`, expected u64\nin `llm.startup_timeout_secs`"},
        {"[captions]\nmax_words = -1\n", "invalid value: integer `-1`, expected usize\nin `captions.max_words`"},
        {"[captions]\nmin_word_confidence = true\n",
         "invalid type: boolean `true`, expected f32\nin `captions.min_word_confidence`"},
        {"[asr]\nbeam_size = 5.0\n", "invalid type: floating point `5.0`, expected u32\nin `asr.beam_size`"},
        {"[asr]\nvad = \"true\"\n", "invalid type: string \"true\", expected a boolean\nin `asr.vad`"},
        {"[asr]\ntrack = -1\n", "invalid value: integer `-1`, expected a track number from 0\nin `asr.track`"},
        {"[asr]\ntrack = 1.0\n",
         "invalid type: floating point `1.0`, expected a string or a track number\nin `asr.track`"},
        {"[edit]\nhook_hold_secs = \"x\"\n", "invalid type: string \"x\", expected f64\nin `edit.hook_hold_secs`"},
        {"render = 5\n", "invalid type: integer `5`, expected struct Render\nin `render`"},
        {"asr = \"fast\"\n", "invalid type: string \"fast\", expected struct Asr\nin `asr`"},
        {"paths = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]\n",
         "invalid length 6, expected fewer elements in array\nin `paths`"},
        {"render = [720, \"tall\"]\n", "invalid type: string \"tall\", expected u32\nin `render`"},
        {"[layout]\ncam_box = [0, 0, 1]\n", "invalid length 3, expected an array of length 4\nin `layout.cam_box`"},
        {"[layout]\ncam_box = [0, 0, 1, 1, 1]\n",
         "invalid length 5, expected fewer elements in array\nin `layout.cam_box`"},
        {"[layout]\ncam_box = \"0,0,1,1\"\n",
         "invalid type: string \"0,0,1,1\", expected an array of length 4\nin `layout.cam_box`"},
        {"[layout.frame_ref]\nface_scale = \"big\"\n",
         "invalid type: string \"big\", expected f64\nin `layout.frame_ref.face_scale`"},
        {"[layout]\nsolo_ref = { face_rel = [1] }\n",
         "invalid length 1, expected an array of length 2\nin `layout.solo_ref.face_rel`"},
        {"[layout]\nframe_ref = 3\n", "invalid type: integer `3`, expected struct LayoutRef\nin `layout.frame_ref`"},
        // The first fault in key order wins: sections by name, then keys by name.
        {"[render]\nwidth = -1\ncq = -2\n[edit]\ntrim_mode = 1\n",
         "invalid type: integer `1`, expected a string\nin `edit.trim_mode`"},
        {"[render]\nwidth = -1\ncq = -2\n", "invalid value: integer `-2`, expected u32\nin `render.cq`"},
        // Values no pass can work with are refused here.
        {"[render]\nwidth = 0\n",
         "invalid value: integer `0`, expected an even number of pixels, from 16 to 8192\nin `render.width`"},
        {"[render]\nheight = 1\n",
         "invalid value: integer `1`, expected an even number of pixels, from 16 to 8192\nin `render.height`"},
        {"[render]\nwidth = 1081\n",
         "invalid value: integer `1081`, expected an even number of pixels, from 16 to 8192\nin `render.width`"},
        {"[render]\nheight = 14\n[captions]\nfont_size = 8\nmargin_v = 0\n",
         "invalid value: integer `14`, expected an even number of pixels, from 16 to 8192\nin `render.height`"},
        {"render = [720, 1279]\n",
         "invalid value: integer `1279`, expected an even number of pixels, from 16 to 8192\nin `render.height`"},
        // Past what the encoders take: libx264 and the stills' JPEG would
        // fail only after the clip's earlier stages had run.
        {"[render]\nwidth = 8194\n",
         "invalid value: integer `8194`, expected an even number of pixels, from 16 to 8192\nin `render.width`"},
        {"[render]\nwidth = 100000\n",
         "invalid value: integer `100000`, expected an even number of pixels, from 16 to 8192\nin `render.width`"},
        {"[render]\nheight = 4294967294\n",
         "invalid value: integer `4294967294`, expected an even number of pixels, from 16 to 8192\nin "
         "`render.height`"},
        {"render = [8192, 65536]\n",
         "invalid value: integer `65536`, expected an even number of pixels, from 16 to 8192\nin `render.height`"},
        {"[llm]\ncorrect_chunk_words = 0\n",
         "invalid value: integer `0`, expected a chunk size of at least 1\nin `llm.correct_chunk_words`"},
        // Bounds that cross blame the one the user wrote, and call the
        // other the default when it is the built-in one.
        {"[llm]\nvision_frames = 3\n",
         "invalid value: integer `3`, expected at least vision_min_frames (6, the default)\nin `llm.vision_frames`"},
        {"[llm]\nvision_min_frames = 30\n",
         "invalid value: integer `30`, expected at most vision_frames (20, the default)\nin `llm.vision_min_frames`"},
        {"[llm]\nvision_min_frames = 8\nvision_frames = 7\n",
         "invalid value: integer `8`, expected at most vision_frames (7)\nin `llm.vision_min_frames`"},
        // NaN would become a bound of the story window or move the trim's ends;
        // it is described as every other float is.
        {"[edit]\ncontext_max_secs = nan\n",
         "invalid value: floating point `NaN`, expected a number of seconds\nin `edit.context_max_secs`"},
        {"[edit]\ntrim_pad_secs = -nan\n",
         "invalid value: floating point `NaN`, expected a number of seconds\nin `edit.trim_pad_secs`"},
        // A float far from the plain range is shown as the records write it,
        // not as hundreds of digits.
        {"[render]\nwidth = 1e300\n", "invalid type: floating point `1e+300`, expected u32\nin `render.width`"},
        {"[render]\ncq = -1e16\n", "invalid type: floating point `-1e+16`, expected u32\nin `render.cq`"},
        {"[render]\nfps = 1.5e-300\n", "invalid type: floating point `1.5e-300`, expected u32\nin `render.fps`"},
        {"[render]\nfps = 123456789012345.5\n",
         "invalid type: floating point `123456789012345.5`, expected u32\nin `render.fps`"},
        {"[layout]\nsplit_cam_fraction = 1.5\n",
         "invalid value: floating point `1.5`, expected a share between 0 and 1\nin `layout.split_cam_fraction`"},
        {"[layout]\nsplit_cam_fraction = -0.25\n",
         "invalid value: floating point `-0.25`, expected a share between 0 and 1\nin `layout.split_cam_fraction`"},
        {"[layout]\nsplit_cam_fraction = nan\n",
         "invalid value: floating point `NaN`, expected a share between 0 and 1\nin `layout.split_cam_fraction`"},
        {"[layout]\nsplit_cam_fraction = 2\n",
         "invalid value: floating point `2.0`, expected a share between 0 and 1\nin `layout.split_cam_fraction`"},
        {"[layout]\nmin_block_fraction = 0.9\n",
         "invalid value: floating point `0.9`, expected at most max_block_fraction (0.82, the default)\nin "
         "`layout.min_block_fraction`"},
        {"[layout]\nmax_block_fraction = 0.5\n",
         "invalid value: floating point `0.5`, expected at least min_block_fraction (0.55, the default)\nin "
         "`layout.max_block_fraction`"},
        {"[layout]\nmin_block_fraction = 1\nmax_block_fraction = 0.5\n",
         "invalid value: floating point `1.0`, expected at most max_block_fraction (0.5)\nin "
         "`layout.min_block_fraction`"},
        {"[layout]\nmin_block_fraction = nan\n",
         "invalid value: floating point `NaN`, expected at most max_block_fraction (0.82, the default)\nin "
         "`layout.min_block_fraction`"},
        // A caption margin the output's height cannot hold puts the captions
        // off the picture, and so does one that leaves less than a caption
        // line (the font size) between it and the far edge: the message gives
        // the largest margin that fits, and says when the value blamed is the
        // built-in default rather than one the user wrote.
        {"[captions]\nmargin_v = 100000\n",
         "invalid value: integer `100000`, expected a margin of at most 1836, so that a caption line of "
         "captions.font_size (84) fits in render.height (1920)\nin `captions.margin_v`"},
        {"[captions]\nmargin_v = 4294967295\n",
         "invalid value: integer `4294967295`, expected a margin of at most 1836, so that a caption line of "
         "captions.font_size (84) fits in render.height (1920)\nin `captions.margin_v`"},
        {"[captions]\nmargin_v = 1920\n",
         "invalid value: integer `1920`, expected a margin of at most 1836, so that a caption line of "
         "captions.font_size (84) fits in render.height (1920)\nin `captions.margin_v`"},
        {"[render]\nheight = 400\n",
         "invalid value: integer `420` (the default), expected a margin of at most 316, so that a caption line of "
         "captions.font_size (84) fits in render.height (400)\nin `captions.margin_v`"},
        {"[captions]\nmargin_v = 1919\n",
         "invalid value: integer `1919`, expected a margin of at most 1836, so that a caption line of "
         "captions.font_size (84) fits in render.height (1920)\nin `captions.margin_v`"},
        {"[captions]\nmargin_v = 1837\n",
         "invalid value: integer `1837`, expected a margin of at most 1836, so that a caption line of "
         "captions.font_size (84) fits in render.height (1920)\nin `captions.margin_v`"},
        {"[captions]\nfont_size = 1501\n",
         "invalid value: integer `420` (the default), expected a margin of at most 419, so that a caption line of "
         "captions.font_size (1501) fits in render.height (1920)\nin `captions.margin_v`"},
        {"[render]\nheight = 480\n",
         "invalid value: integer `420` (the default), expected a margin of at most 396, so that a caption line of "
         "captions.font_size (84) fits in render.height (480)\nin `captions.margin_v`"},
        {"[render]\nheight = 480\n[captions]\nmargin_v = 420\n",
         "invalid value: integer `420`, expected a margin of at most 396, so that a caption line of "
         "captions.font_size (84) fits in render.height (480)\nin `captions.margin_v`"},
        {"captions = [\"Arial\", \"Nirmala UI\", 84, \"FFFFFF\", \"FFD400\", \"000000\", 7, 5, \"000000\", 70, 1900]\n",
         "invalid value: integer `1900`, expected a margin of at most 1836, so that a caption line of "
         "captions.font_size (84) fits in render.height (1920)\nin `captions.margin_v`"},
        // A caption line as tall as the output fits at no margin at all.
        {"[captions]\nfont_size = 5000\nmargin_v = 0\n",
         "invalid value: integer `5000`, expected a font size of at most 1919, so that a caption line fits in "
         "render.height (1920)\nin `captions.font_size`"},
        {"[captions]\nfont_size = 5000\nmargin_v = 1\n",
         "invalid value: integer `5000`, expected a font size of at most 1919, so that a caption line fits in "
         "render.height (1920)\nin `captions.font_size`"},
        {"[captions]\nfont_size = 1920\nmargin_v = 0\n",
         "invalid value: integer `1920`, expected a font size of at most 1919, so that a caption line fits in "
         "render.height (1920)\nin `captions.font_size`"},
        {"[render]\nheight = 84\n[captions]\nmargin_v = 0\n",
         "invalid value: integer `84` (the default), expected a font size of at most 83, so that a caption line "
         "fits in render.height (84)\nin `captions.font_size`"},
        // The cuts' folder cannot be the recordings' folder, however it is
        // spelled: the next run would cut the cuts again.
        {"[paths]\nout = \"clips_in\"\n",
         "invalid value: string \"clips_in\", expected a folder other than paths.clips_in (\"clips_in\", the "
         "default), whose videos are taken for recordings\nin `paths.out`"},
        // Of two folders that clash, the one the user wrote is blamed.
        {"[paths]\nclips_in = \"out\"\n",
         "invalid value: string \"out\", expected a folder other than paths.out (\"out\", the default), whose cuts "
         "would be taken for recordings\nin `paths.clips_in`"},
        {"[paths]\nclips_in = \"videos\"\nout = \"./videos/\"\n",
         "invalid value: string \"./videos/\", expected a folder other than paths.clips_in (\"videos\"), whose "
         "videos are taken for recordings\nin `paths.out`"},
        {"[paths]\nclips_in = \"a/../videos\"\nout = \"videos\"\n",
         "invalid value: string \"videos\", expected a folder other than paths.clips_in (\"a/../videos\"), whose "
         "videos are taken for recordings\nin `paths.out`"},
        // The work folder empties its own folders: neither the cuts nor the
        // recordings may lie at or below it.
        {"[paths]\nout = \"work/_preview\"\n",
         "invalid value: string \"work/_preview\", expected a folder outside paths.work (\"work\", the default), "
         "whose contents the program clears as its own\nin `paths.out`"},
        {"[paths]\nout = \"./work/\"\n",
         "invalid value: string \"./work/\", expected a folder outside paths.work (\"work\", the default), whose "
         "contents the program clears as its own\nin `paths.out`"},
        {"[paths]\nwork = \"tmp/w\"\nout = \"tmp/w/../w/clip/cuts\"\n",
         "invalid value: string \"tmp/w/../w/clip/cuts\", expected a folder outside paths.work (\"tmp/w\"), whose "
         "contents the program clears as its own\nin `paths.out`"},
        {"[paths]\nclips_in = \"work/_preview\"\n",
         "invalid value: string \"work/_preview\", expected a folder outside paths.work (\"work\", the default), "
         "whose contents the program clears as its own\nin `paths.clips_in`"},
        {"[paths]\nwork = \".\"\n",
         "invalid value: string \".\", expected a folder other than paths.out (\"out\", the default) and not one "
         "that holds it, as the program clears the work folder's contents as its own\nin `paths.work`"},
        {"[paths]\nwork = \"clips_in\"\n",
         "invalid value: string \"clips_in\", expected a folder other than paths.clips_in (\"clips_in\", the "
         "default) and not one that holds it, as the program clears the work folder's contents as its own\nin "
         "`paths.work`"},
        {"[paths]\nwork = \".\"\nout = \"cuts\"\n",
         "invalid value: string \"cuts\", expected a folder outside paths.work (\".\"), whose contents the program "
         "clears as its own\nin `paths.out`"},
    };
    // Only local.toml is written in each case, and the chain must have exactly two links: the
    // schema context, then the cause.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.local);
        Project p("", tc.local);
        auto c = p.load();
        ASSERT_FALSE(c);
        ASSERT_EQ(c.error().chain().size(), 2u) << c.error().joined();
        EXPECT_EQ(c.error().chain()[0], kSchema);
        EXPECT_EQ(c.error().chain()[1], tc.cause);
    }
}

// Both ends of the share range, 0 and 1, are accepted, and min_block_fraction may equal
// max_block_fraction.
TEST(ConfigSchema, PanelShareAndBlockBoundsAtTheirLimitsAreKept) {
    Config c = load_ok("", "[layout]\nsplit_cam_fraction = 1.0\nmin_block_fraction = 0.6\nmax_block_fraction = 0.6\n");
    EXPECT_EQ(c.layout.split_cam_fraction, 1.0);
    EXPECT_EQ(c.layout.min_block_fraction, 0.6);
    c = load_ok("", "[layout]\nsplit_cam_fraction = 0\n");
    EXPECT_EQ(c.layout.split_cam_fraction, 0.0);
}

// 16 and 8192 are accepted at both sides. At height 16 the caption font must shrink to fit: 8 +
// margin 0 is at most 16.
TEST(ConfigSchema, OutputSidesAtTheirBoundsAreKept) {
    Config c = load_ok("", "[render]\nwidth = 16\nheight = 8192\n[captions]\nmargin_v = 0\n");
    EXPECT_EQ(c.render.width, 16u);
    EXPECT_EQ(c.render.height, 8192u);
    c = load_ok("", "[render]\nwidth = 8192\nheight = 16\n[captions]\nfont_size = 8\nmargin_v = 0\n");
    EXPECT_EQ(c.render.width, 8192u);
    EXPECT_EQ(c.render.height, 16u);
}

// Each case sits at the edge of the margin rule. 1836 = 1920 - 84 is accepted. Font size 1500
// leaves 1920 - 1500 = 420, so the default margin of 420 just fits. At height 480, 396 = 480 - 84.
// Font size 1919 with margin 1 reaches exactly 1920.
TEST(ConfigSchema, CaptionMarginsInsideTheOutputAreKept) {
    EXPECT_EQ(load_ok("", "[captions]\nmargin_v = 1836\n").captions.margin_v, 1836u);
    EXPECT_EQ(load_ok("", "[captions]\nfont_size = 1500\n").captions.margin_v, 420u);
    EXPECT_EQ(load_ok("", "[render]\nheight = 480\n[captions]\nmargin_v = 396\n").captions.margin_v, 396u);
    EXPECT_EQ(load_ok("", "[render]\nheight = 480\n[captions]\nmargin_v = 0\n").captions.margin_v, 0u);
    EXPECT_EQ(load_ok("", "[captions]\nfont_size = 1919\nmargin_v = 1\n").captions.font_size, 1919u);
}

// What the user reads at the terminal: of two values that clash (the bounds
// of a range, two folders) the key written is the one blamed, and every float
// is described alike, as the records write it.
TEST(ConfigSchema, CommandBlamesTheKeyTheUserWrote) {
    // The same faults as above, but read from the program's standard error. There, every line of
    // the cause, the "in" line included, is indented four spaces under "Caused by:".
    const struct {
        const char* local;
        const char* cause;
    } cases[] = {
        {"[layout]\nmax_block_fraction = 0.5\n",
         "invalid value: floating point `0.5`, expected at least min_block_fraction (0.55, the default)\n"
         "    in `layout.max_block_fraction`"},
        {"[llm]\nvision_frames = 3\n",
         "invalid value: integer `3`, expected at least vision_min_frames (6, the default)\n    in `llm.vision_frames`"},
        {"[layout]\nsplit_cam_fraction = 2\n",
         "invalid value: floating point `2.0`, expected a share between 0 and 1\n    in `layout.split_cam_fraction`"},
        {"[paths]\nclips_in = \"out\"\n",
         "invalid value: string \"out\", expected a folder other than paths.out (\"out\", the default), whose cuts "
         "would be taken for recordings\n    in `paths.clips_in`"},
        {"[edit]\ncontext_max_secs = nan\n",
         "invalid value: floating point `NaN`, expected a number of seconds\n    in `edit.context_max_secs`"},
        {"[render]\nwidth = 1e300\n", "invalid type: floating point `1e+300`, expected u32\n    in `render.width`"},
    };
    // Each case runs the built program on a fresh project with `run --all`. The run must exit with
    // 1 and print only the error chain.
    for (const auto& c : cases) {
        TempDir dir("cfg");
        write_file(dir / "config/local.toml", c.local);
        auto r = testsupport::run_morvencal({"--root", util::path_text(dir.path()), "run", "--all"});
        EXPECT_EQ(r.code, 1) << c.local;
        EXPECT_EQ(r.err, std::string("Error: ") + kSchema + "\n\nCaused by:\n    " + c.cause + "\n") << c.local;
    }
}

// The smallest output frame: at 16×16, font size 15 with margin 1 fills the height exactly (15 + 1
// = 16).
TEST(ConfigSchema, TheSmallestEvenFrameIsKept) {
    Config c = load_ok("", "[render]\nwidth = 16\nheight = 16\n[captions]\nfont_size = 15\nmargin_v = 1\n");
    EXPECT_EQ(c.render.width, 16u);
    EXPECT_EQ(c.render.height, 16u);
}

// Every file and folder under `root`, as relative paths, sorted.
std::vector<std::string> tree_of(const fs::path& root) {
    // Directories are listed as well as files, so a folder created by a run changes the tree even
    // if it is empty.
    std::vector<std::string> out;
    // recursive_directory_iterator does not follow directory links by default: a link such as
    // "videos" is listed once, and its target's contents are not listed twice.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(util::path_text(e.path().lexically_relative(root)));
    // Iteration order is unspecified, so the list is sorted before two trees are compared.
    std::sort(out.begin(), out.end());
    return out;
}

// `run --all` with the out folder set to the clips folder, however it is
// reached, stops before any work: nothing is written anywhere.
struct SharedFolder {
    // Used as the test's name suffix and printed in place of the whole struct.
    const char* name;
    // The [paths] body written to local.toml.
    const char* paths;  // "{root}" stands for the project root
    // When true, the test makes "videos" a link to "clips_in" before writing the config.
    bool link;          // "videos" is a link to "clips_in"
};

// Lets gtest print a case by its name alone in failure messages.
void PrintTo(const SharedFolder& c, std::ostream* os) { *os << c.name; }

class OutFolderOnTheClips : public ::testing::TestWithParam<SharedFolder> {};

// Runs `command` on the project in `dir` with `paths` as its [paths] ("{root}"
// stands for the project root): it stops at the configuration, naming `key`
// and what it expected there, and nothing in the project changes.
void expect_paths_refused(const TempDir& dir, std::string paths, const std::vector<std::string>& command,
                          const std::string& expected, const std::string& key) {
    // Only the first "{root}" is replaced (6 is its length); each case holds at most one.
    if (auto at = paths.find("{root}"); at != std::string::npos) paths.replace(at, 6, util::path_text(dir.path()));
    // local.toml and the clip are written before the snapshot, so they count as part of the
    // project that must stay as it was.
    write_file(dir / "config/local.toml", "[paths]\n" + paths + "\n");
    // The clips folder holds a file, so it is not empty when the command runs.
    write_file(dir / "clips_in/x.mp4", "not looked at\n");
    // The snapshot is taken after every file is written, so any change the command makes shows up
    // in the comparison.
    const auto before = tree_of(dir.path());
    std::vector<std::string> args = {"--root", util::path_text(dir.path())};
    args.insert(args.end(), command.begin(), command.end());
    auto r = testsupport::run_morvencal(args);
    // A refusal exits with 1 and prints nothing on standard output; the error goes to standard
    // error only.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("Error: ") + kSchema), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("expected " + expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in `paths." + key + "`"), std::string::npos) << r.err;
    // An unchanged tree means the command created no folder, lock or result before it stopped at
    // the configuration.
    EXPECT_EQ(tree_of(dir.path()), before);
}

TEST_P(OutFolderOnTheClips, IsRefusedBeforeAnyWork) {
    const SharedFolder& c = GetParam();
    TempDir dir("cfg");
    fs::create_directories(dir / "clips_in");
    // The link target "clips_in" is relative and resolves from the project root, so dir/videos
    // leads to dir/clips_in.
    if (c.link) fs::create_directory_symlink("clips_in", dir / "videos");
    // Every case here must blame paths.out, including the one that writes clips_in itself.
    expect_paths_refused(dir, c.paths, {"run", "--all"}, "a folder other than paths.clips_in (", "out");
}

// The lambda turns each case's name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Paths, OutFolderOnTheClips,
    ::testing::Values(SharedFolder{"SameName", "out = \"clips_in\"", false},
                      SharedFolder{"Absolute", "out = \"{root}/clips_in/\"", false},
                      SharedFolder{"ThroughALink", "out = \"videos\"", true},
                      SharedFolder{"ClipsThroughALink", "clips_in = \"videos\"\nout = \"clips_in\"", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The cuts' or the recordings' folder at or inside the work folder, however
// it is reached, is refused before the command touches anything: the user's
// files in the preview folder or in a clip's results folder stay.
struct InTheWorkFolder {
    // Used as the test's name suffix.
    const char* name;
    const char* paths;  // "{root}" stands for the project root
    // The paths key the error must name.
    const char* key;
    // The command line after --root; the refusal must come before any command runs, whichever
    // command it is.
    std::vector<std::string> command;
};

void PrintTo(const InTheWorkFolder& c, std::ostream* os) { *os << c.name; }

class FolderInTheWorkFolder : public ::testing::TestWithParam<InTheWorkFolder> {};

// User files sit in the preview folder and in a results folder, and "cuts" is a link into the
// preview folder. The unchanged tree proves none of them was cleared.
TEST_P(FolderInTheWorkFolder, IsRefusedBeforeAnyWork) {
    const InTheWorkFolder& c = GetParam();
    TempDir dir("cfg");
    write_file(dir / "work/_preview/x.mp4", "the only copy\n");
    write_file(dir / "work/_preview/notes.txt", "mine\n");
    write_file(dir / "work/x/my_trim.mp4", "mine\n");
    // The target is relative, so dir/cuts leads to dir/work/_preview.
    fs::create_directory_symlink("work/_preview", dir / "cuts");
    // Every case must be refused with the "outside paths.work" rule.
    expect_paths_refused(dir, c.paths, c.command, "a folder outside paths.work (", c.key);
}

// In the last case, work = "cuts/.." leads through the link to work/_preview and up to work.
// clips_in = "work/x" then lies inside it, which shows only when the link is followed, not from
// the text.
INSTANTIATE_TEST_SUITE_P(
    Paths, FolderInTheWorkFolder,
    ::testing::Values(
        InTheWorkFolder{"OutIsThePreviewFolder", "out = \"work/_preview\"", "out", {"preview", "x.mp4"}},
        InTheWorkFolder{"OutIsAResultsFolder", "out = \"{root}/work/x/\"", "out", {"run", "--all"}},
        InTheWorkFolder{"OutThroughALink", "out = \"cuts\"", "out", {"styles", "x.mp4"}},
        InTheWorkFolder{"ClipsInThePreviewFolder", "clips_in = \"work/_preview\"", "clips_in",
                        {"preview", "x.mp4"}},
        InTheWorkFolder{"ClipsBelowTheWorkFolderThroughALink", "work = \"cuts/..\"\nclips_in = \"work/x\"",
                        "clips_in", {"run", "--all"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the same folder is refused: a folder inside clips_in is kept, and so is "videos2" next to
// "videos".
TEST(ConfigSchema, AnOutFolderBesideOrInsideTheClipsFolderIsKept) {
    EXPECT_EQ(load_ok("", "[paths]\nout = \"clips_in/cuts\"\n").paths.out, "clips_in/cuts");
    EXPECT_EQ(load_ok("", "[paths]\nclips_in = \"videos\"\nout = \"videos2\"\n").paths.out, "videos2");
}

// Being inside is judged by whole path parts, not by text prefix: "workshop" and "work2/in" are
// outside "work".
TEST(ConfigSchema, FoldersBesideTheWorkFolderOrAroundItAreKept) {
    EXPECT_EQ(load_ok("", "[paths]\nout = \"workshop\"\nclips_in = \"work2/in\"\n").paths.out, "workshop");
    EXPECT_EQ(load_ok("", "[paths]\nwork = \"w\"\nout = \"work\"\nclips_in = \"work/in\"\n").paths.out, "work");
    // The work folder inside the cuts' or the recordings' folder loses nothing.
    EXPECT_EQ(load_ok("", "[paths]\nwork = \"out/work\"\n").paths.work, "out/work");
    // clips_in "." holds the default work folder, which is allowed, unlike a work folder that
    // holds clips_in.
    EXPECT_EQ(load_ok("", "[paths]\nclips_in = \".\"\n").paths.clips_in, ".");
}

// A schema fault gets the same local.toml context however it arose, even from default.toml with no
// local.toml at all.
TEST(ConfigSchema, FaultsInDefaultTomlCarryTheSameContext) {
    // With no local.toml at all.
    Project p("[render]\nwidth = -1\n", "");
    auto c = p.load();
    ASSERT_FALSE(c);
    // The first link still reads as local.toml's context.
    EXPECT_EQ(c.error().chain()[0], kSchema);
    // A table in default.toml replaced by a number in local.toml.
    Project q("[render]\ncq = 20\n", "render = 7\n");
    auto d = q.load();
    ASSERT_FALSE(d);
    // The cause names "render", where local.toml put the number.
    EXPECT_EQ(d.error().chain()[1], "invalid type: integer `7`, expected struct Render\nin `render`");
}

// File faults name the file they came from, and the first link says what was being done. "reading"
// means the file could not be read or decoded. "parsing" means its TOML text failed.
TEST(ConfigFiles, UnreadableOrMalformedFilesNameTheFile) {
    {
        Project p("", "[render]\nwidth = = 3\n");
        auto c = p.load();
        ASSERT_FALSE(c);
        ASSERT_EQ(c.error().chain().size(), 2u);
        EXPECT_EQ(c.error().chain()[0], "parsing " + util::path_text(p.dir / "config/local.toml"));
        EXPECT_NE(c.error().chain()[1].find("line 2, column"), std::string::npos) << c.error().chain()[1];
    }
    {
        Project p("[render]\ncq = 1\ncq = 2\n", "");
        auto c = p.load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().chain()[0], "parsing " + util::path_text(p.dir / "config/default.toml"));
        EXPECT_NE(c.error().chain()[1].find("line 3"), std::string::npos) << c.error().chain()[1];
    }
    {
        // A byte that is not valid UTF-8 stops the file at reading, before any parsing, so the
        // first link says "reading".
        Project p("[render]\nencoder = \"x\xff\"\n", "");
        auto c = p.load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().chain()[0], "reading " + util::path_text(p.dir / "config/default.toml"));
        EXPECT_EQ(c.error().chain().back(), "stream did not contain valid UTF-8");
    }
    {
        // Dotted keys nest without the parser's depth limit; a runaway line is
        // refused instead of overflowing the stack. Dots in strings and
        // comments do not count.
        const std::string dots(5000, '.');
        const std::string many_dots = "[asr]\nhotwords = \"" + dots + "\" # " + dots + "\nlanguage = '''\n" + dots +
                                      "'''\n";
        // Both strings come back unchanged, dots and all.
        Config c = load_ok("", many_dots);
        EXPECT_EQ(c.asr.hotwords, dots);
        EXPECT_EQ(c.asr.language, dots);
        std::string deep = "\n\na";
        for (int i = 0; i < 50000; ++i) deep += ".b";
        Project p("", deep + " = 1\n");
        auto d = p.load();
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().chain()[0], "parsing " + util::path_text(p.dir / "config/local.toml"));
        EXPECT_NE(d.error().chain()[1].find("at line 3"), std::string::npos) << d.error().chain()[1];
    }
    {
        // Nesting that builds up over many lines (about 40 KB): arrays that
        // span lines, each holding an inline table with a long dotted key. On
        // a stack the size of Windows' main thread it is refused, not a crash.
        std::string line = "{";
        // Builds a dotted key of 900 parts, "k.k…k".
        for (int i = 0; i < 900; ++i) line += i ? ".k" : "k";
        line += " = [\n";
        std::string text = "x = [\n";
        for (int i = 0; i < 40; ++i) text += line;
        text += "1";
        for (int i = 0; i < 40; ++i) text += "]}\n";
        text += "]\n";
        Project p("", text);
        // The load runs inside on_small_stack and its Result is returned from there for the checks
        // below.
        auto d = testsupport::on_small_stack([&] { return p.load(); });
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().chain()[0], "parsing " + util::path_text(p.dir / "config/local.toml"));
        EXPECT_EQ(d.error().chain()[1], "tables nested more than 100 levels deep at line 2");

        // Table headers nested one more level per line.
        std::string headers, key = "a";
        for (int i = 0; i < 150; ++i, key += ".a") headers += "[" + key + "]\n";
        Project q("", headers);
        auto e = testsupport::on_small_stack([&] { return q.load(); });
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().chain()[1], "tables nested more than 100 levels deep at line 101");

        // A quoted key holding a bracket hides the header's depth from any
        // look at the text; the nesting is bounded where the tables are read.
        std::string quoted = "[\"]\"";
        for (int i = 1; i < 20000; ++i) quoted += ".a";
        Project g("", quoted + "]\nx = 1\n");
        auto h = testsupport::on_small_stack([&] { return g.load(); });
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().chain()[0], "parsing " + util::path_text(g.dir / "config/local.toml"));
        EXPECT_EQ(h.error().chain().back(), "tables nested more than 100 levels deep at line 1");

        // Long arrays of numbers spread over lines stay shallow.
        std::string numbers = "[layout.frame_ref]\nface_rel = [\n";
        // 2000 numbers over 2000 lines nest only one level deep. The load still fails, but its
        // error names layout.frame_ref.face_rel, not the nesting depth.
        for (int i = 0; i < 2000; ++i) numbers += "  0.5,\n";
        Project r("", numbers + "]\n");
        auto f = r.load();
        ASSERT_FALSE(f);
        EXPECT_NE(f.error().joined().find("in `layout.frame_ref.face_rel`"), std::string::npos) << f.error().joined();
    }
    {
        // No default.toml and a local.toml that is a folder: it exists but
        // cannot be read as a file.
        Project p("", "");
        // A folder under local.toml's name exists but cannot be read, so the first link is
        // "reading", not "parsing".
        fs::create_directories(p.dir / "config/local.toml");
        auto c = p.load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().chain()[0], "reading " + util::path_text(p.dir / "config/local.toml"));
    }
}

// Nesting written `levels` deep in one of the spellings that nest, and the
// line that reaches the deepest level.
struct DepthForm {
    const char* name;
    // Builds the TOML text for a given number of nesting levels.
    std::string (*text)(int levels);
    // The line the depth refusal must name when the text is 101 levels deep.
    int deepest_line;
    bool seen_before_parsing;  // false: only the tables as read show the depth
};

// Returns a key of exactly `parts` parts: dotted(1) is "a" and dotted(3) is "a.a.a". Any count
// below 2 gives "a".
std::string dotted(int parts) {
    std::string key = "a";
    for (int i = 1; i < parts; ++i) key += ".a";
    return key;
}

const DepthForm kDepthForms[] = {
    {"header", [](int n) { return "[" + dotted(n) + "]\nx = 1\n"; }, 1, true},
    {"array of tables header", [](int n) { return "[[" + dotted(n - 1) + "]]\nx = 1\n"; }, 1, true},
    {"dotted key under a header",
     [](int n) { return "[" + dotted(n / 2) + "]\n" + dotted(n - n / 2) + ".x = 1.5\n"; }, 2, true},
    {"inline tables",
     [](int n) {
         std::string t = "x = ";
         for (int i = 1; i < n; ++i) t += "{a = ";
         return t + "{a = 0.5}" + std::string(n - 1, '}') + "\n";
     },
     1, true},
    {"arrays over lines",
     [](int n) {
         std::string t = "x = [\n";
         for (int i = 1; i < n; ++i) t += "[\n";
         return t + "0.5, 1979-05-27T07:32:00.999Z" + std::string(n, ']') + "\n";
     },
     101, true},
    {"header under an array of tables", [](int n) { return "[[a]]\n[" + dotted(n - 1) + "]\nx = 1\n"; }, 2,
     false},
};

// Each nesting form is tried at exactly 100 levels, which must parse, and at 101, which must be
// refused naming the form's deepest line.
TEST(ConfigDepth, ExactlyTheLimitIsReadAndOneLevelMoreIsRefused) {
    for (const auto& form : kDepthForms) {
        SCOPED_TRACE(form.name);
        // The full limit of 100 levels parses in every form.
        auto at_limit = parse_toml(form.text(100));
        EXPECT_TRUE(at_limit) << (at_limit ? "" : at_limit.error().joined());

        const std::string refusal =
            "tables nested more than 100 levels deep at line " + std::to_string(form.deepest_line);
        auto past = parse_toml(form.text(101));
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().joined(), refusal);
        // For these forms the depth is judged from the text before parsing, so a syntax fault
        // appended after the text does not replace the depth refusal.
        if (form.seen_before_parsing) {
            // Refused before the parser runs, so a fault further down is not
            // what is reported.
            auto with_fault = parse_toml(form.text(101) + "x = = 2\n");
            ASSERT_FALSE(with_fault);
            EXPECT_EQ(with_fault.error().joined(), refusal);
        }
    }
}

// The folder helpers join a relative config value under the root, and an absolute one replaces it.
TEST(ConfigPaths, RelativeValuesLandUnderTheRootAndAbsoluteOnesStand) {
    Config c = default_config();
    const fs::path root = "/proj";
    // "/proj" + "clips_in"; the models and fonts folders follow the same rule.
    EXPECT_EQ(clips_in_dir(c, root), fs::path("/proj/clips_in"));
    EXPECT_EQ(models_dir(c, root), fs::path("/proj/models"));
    EXPECT_EQ(fonts_dir(c, root), fs::path("/proj/assets/fonts"));
    c.paths.work = "/elsewhere/work";
    // An absolute work path ignores the root entirely.
    EXPECT_EQ(work_dir(c, root), fs::path("/elsewhere/work"));
}

// The stage list runs in order: each stage's index is its position, and its name parses back to
// the same stage.
TEST(ConfigStages, NamesRoundTripInOrderAndMatchExactly) {
    // There are nine stages, the count the joined names below must match.
    ASSERT_EQ(kStages.size(), 9u);
    std::string joined;
    for (std::size_t i = 0; i < kStages.size(); ++i) {
        EXPECT_EQ(stage_index(kStages[i]), static_cast<int>(i));
        EXPECT_EQ(parse_stage_name(stage_name(kStages[i])), kStages[i]);
        joined += std::string(stage_name(kStages[i])) + " ";
    }
    EXPECT_EQ(joined, "probe audio transcribe correct reframe hook subtitle render edit ");
    // A name must match exactly: no case folding and no trimming of spaces.
    EXPECT_FALSE(parse_stage_name("Probe"));
    EXPECT_FALSE(parse_stage_name("render "));
    EXPECT_EQ(stage_help(Stage::Hook), "Choosing the hook and the trim points");
    // The probe stage has no help text, unlike the hook stage.
    EXPECT_TRUE(stage_help(Stage::Probe).empty());
}
