// Making a cut: transition names, the two-pass join (its timing, commands,
// record and the finished file) and the one-pass hooked render.
#include <gtest/gtest.h>

#include <set>

#include <cmath>

#include <fmt/format.h>

#include "edit.h"
#include "ffcmd.h"
#include "probe.h"
#include "render_hook.h"
#include "subtitle.h"
#include "support.h"

using hook::HookPlan;

namespace {

// Builds a HookPlan from the trim and hook times plus optional kept ranges. Style and title are
// fixed, so cases differ only in their times and ranges.
HookPlan plan(double trim_start, double trim_end, double hook_start, double hook_end,
              std::vector<hook::Range> segments = {}) {
    HookPlan p;
    p.trim_start = trim_start;
    p.trim_end = trim_end;
    p.hook_start = hook_start;
    p.hook_end = hook_end;
    p.hook_style = "verbal";
    p.title = "Clip";
    p.segments = std::move(segments);
    return p;
}

// A small render so the real-ffmpeg cases stay quick.
Config small_config() {
    // Uses a 90x160 portrait frame and the libx264 software encoder, so the real-ffmpeg cases need
    // no hardware encoder.
    Config cfg;
    cfg.render.width = 90;
    cfg.render.height = 160;
    cfg.render.encoder = "libx264";
    return cfg;
}

// A band over a blurred background reads the source picture twice.
reframe::ReframePlan band_plan() {
    // The crop fields read as width, height, x, y: the graph test expects exactly
    // "crop=80:90:40:0" from them. The block lands at y 20 through "overlay=0:20".
    reframe::ReframePlan p;
    p.layout = reframe::Layout::GameOnly;
    p.main = reframe::CropSpec{80, 90, 40, 0, std::nullopt};
    p.block_height = 120;
    p.block_y = 20;
    p.background = "blur";
    return p;
}

// ---- media helpers -------------------------------------------------------

constexpr double kFrame = 1.0 / 25;

// One second of each colour at 25 fps with a tone under it, so every second
// of the clip can be recognised in a frame of the result.
void make_colour_clip(const fs::path& path, const std::vector<std::string>& colours) {
    // Each colour becomes its own one-second lavfi input (inputs 0 to n-1), and the concat pads
    // list them in order. The sine input is added last, so its index is colours.size(). With four
    // colours, inputs 0-3 are video, input 4 is the 4 s tone, and "-map 4:a" picks it.
    std::vector<std::string> args;
    std::string pads;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=" + colours[i] + ":s=160x90:r=25:d=1"});
        pads += "[" + std::to_string(i) + ":v]";
    }
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(colours.size())});
    args.insert(args.end(), {"-filter_complex", pads + "concat=n=" + std::to_string(colours.size()) + ":v=1:a=0[v]",
                             "-map", "[v]", "-map", std::to_string(colours.size()) + ":a", "-c:v", "libx264",
                             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", util::path_text(path)});
    testsupport::ffmpeg(args);
}

// The colour at the centre of the frame shown at time t.
std::string colour_at(const fs::path& video, double t) {
    // Decodes one frame at t, averages the 2x2 centre down to a single pixel and writes it as
    // three raw rgb24 bytes. It then names that pixel by the nearest entry of the table below.
    const fs::path rgb = video.parent_path() / "probe.rgb";
    testsupport::ffmpeg({"-ss", fmt::format("{:.3f}", t), "-i", util::path_text(video), "-frames:v", "1", "-vf",
                         "crop=2:2:(iw-2)/2:(ih-2)/2,scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                         util::path_text(rgb)});
    const std::string px = testsupport::read_file(rgb);
    // Anything other than exactly one pixel, such as when no frame was decoded, returns a text
    // that matches no colour name, so the comparing EXPECT fails readably.
    if (px.size() != 3) return "no frame";
    const int r = static_cast<unsigned char>(px[0]), g = static_cast<unsigned char>(px[1]),
              b = static_cast<unsigned char>(px[2]);
    struct Named {
        const char* name;
        int r, g, b;
    };
    const Named known[] = {{"red", 255, 0, 0},      {"green", 0, 128, 0}, {"blue", 0, 0, 255},
                           {"yellow", 255, 255, 0}, {"white", 255, 255, 255}, {"black", 0, 0, 0}};
    const Named* best = &known[0];
    // Starts at 2^30, above the largest possible distance 3*255^2 = 195075, so the first table
    // entry always replaces it. Nearest by squared RGB distance tolerates the colour drift of a
    // lossy encode.
    int best_d = 1 << 30;
    for (const auto& k : known) {
        const int d = (r - k.r) * (r - k.r) + (g - k.g) * (g - k.g) + (b - k.b) * (b - k.b);
        // The strict "<" keeps the earlier entry on a tie.
        if (d < best_d) best_d = d, best = &k;
    }
    return best->name;
}

// Length of the picture: decoded frames over the frame rate.
double picture_seconds(const fs::path& video) {
    // "-count_frames" makes ffprobe decode every frame, so nb_read_frames is the real frame count
    // rather than a header estimate.
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                  util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    // Assumes the 25 fps of the clips made here: 100 frames gives 4.0 s. atof stops at the
    // trailing newline, and empty output reads as 0.
    return std::atof(r.out.c_str()) * kFrame;
}

// The codec of the first audio stream, empty when there is none.
std::string audio_codec(const fs::path& video) {
    // Selects only the first audio stream. A file without one prints nothing, and the expectations
    // below read that as an empty string.
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                  "stream=codec_name", "-of", "csv=p=0", util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Builds a word with the given times and text, and a fixed 0.9 as its last field.
transcript::Word word(double start, double end, std::string text) { return {start, end, std::move(text), 0.9}; }

// Writes an ASS file with a header and one Caption style but no Dialogue events, with PlayRes
// matching the 90x160 small render. Burning it in therefore adds nothing, and colour checks see
// only the picture.
void write_empty_ass(const fs::path& path) {
    testsupport::write_file(
        path,
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 90\nPlayResY: 160\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n"
        "Style: Caption,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,"
        "10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n");
}

}  // namespace

// ---- names and numbers ---------------------------------------------------

TEST(TransitionName, KnownNamesAfterTrimAndAsciiLowercaseElseFadewhite) {
    // Each pair is raw input and expected name: surrounding white space (including a no-break
    // space) is trimmed, ASCII is lower-cased, and anything not a known name becomes "fadewhite".
    const std::pair<const char*, const char*> cases[] = {
        {"  WipeLeft \t", "wipeleft"}, {"FADEBLACK", "fadeblack"}, {"dissolve", "dissolve"},
        {"wipe_left", "fadewhite"},    {"crossfade", "fadewhite"}, {"", "fadewhite"},
        {"fadeblacK\u00a0", "fadeblack"},  // no-break space is Unicode white space
        {"f\u00c4de", "fadewhite"},        // a non-ASCII letter is not lower-cased into a match
    };
    // The input is printed on failure so the failing case is named.
    for (const auto& [in, want] : cases) EXPECT_EQ(edit::transition_name(in), want) << in;
    // Only the fades through a colour count as one-pass transitions. Plain "fade" is left to the
    // two-pass xfade join, as the TwoPassJoin case shows with "Fade".
    EXPECT_TRUE(edit::one_pass_transition("fadewhite"));
    EXPECT_TRUE(edit::one_pass_transition("fadeblack"));
    EXPECT_FALSE(edit::one_pass_transition("fade"));
}

// With default settings the expected numbers fit together as follows. The hook at 20..24 lies 10 s
// into a body trimmed at 10, and the 4 s hook plus the 0.45 s hold (also seen as "tpad ...
// stop_duration=0.450" below) gives a 4.45 s clip. The 0.22 s picture fade then starts at 4.45 -
// 0.22 = 4.23, and the 0.12 s sound fade at 4.45 - 0.12 = 4.33. The body starts 4230 ms in, for a
// total of 4.23 + 30.
TEST(JoinTiming, DefaultsWithAFourSecondHook) {
    const Config cfg;
    auto t = edit::join_timing(cfg, plan(10, 40, 20, 24));
    ASSERT_TRUE(t) << t.error().joined();
    EXPECT_DOUBLE_EQ(t->hook_seconds, 4.0);
    EXPECT_DOUBLE_EQ(t->position, 10.0);
    EXPECT_NEAR(t->hook_clip, 4.45, 1e-12);
    EXPECT_DOUBLE_EQ(t->fade, 0.22);
    EXPECT_NEAR(t->xfade_offset, 4.23, 1e-12);
    EXPECT_DOUBLE_EQ(t->audio_fade, 0.12);
    EXPECT_NEAR(t->sound_fade_start, 4.33, 1e-12);
    EXPECT_EQ(t->body_delay_ms, 4230);
    EXPECT_NEAR(t->total_seconds, 4.23 + 30.0, 1e-9);
    EXPECT_FALSE(t->shortened);
}

// Each row sets transition, gap and hold, then expects the clamped results. A zero transition or
// gap is raised to the floors 0.05 and 0.02; 2.5 and 3.0 are lowered to the ceilings 1.0 and 0.5;
// a negative hold becomes 0. NaN settles on the floors.
TEST(JoinTiming, SettingsAreClampedIntoRange) {
    struct Case {
        double transition, gap, hold;
        double fade, audio_fade, want_hold;
    };
    const Case cases[] = {
        {0.0, 0.0, -1.0, 0.05, 0.02, 0.0},
        {2.5, 3.0, 0.45, 1.0, 0.5, 0.45},
        {NAN, NAN, NAN, 0.05, 0.02, 0.0},
    };
    // A fresh Config per row keeps one row's settings from leaking into the next.
    for (const auto& c : cases) {
        Config cfg;
        cfg.edit.transition_secs = c.transition;
        cfg.edit.audio_gap_secs = c.gap;
        cfg.edit.hook_hold_secs = c.hold;
        auto t = edit::join_timing(cfg, plan(0, 30, 5, 9));
        ASSERT_TRUE(t);
        EXPECT_DOUBLE_EQ(t->fade, c.fade) << c.transition;
        EXPECT_DOUBLE_EQ(t->audio_fade, c.audio_fade) << c.gap;
        EXPECT_DOUBLE_EQ(t->hold, c.want_hold) << c.hold;
    }
    // A negative hold must also reach the hook clip command as zero padding, both for the picture
    // (tpad) and for the sound (apad).
    Config no_hold;
    no_hold.edit.hook_hold_secs = -1;
    // join_timing is dereferenced without a check because the same plan succeeded in the loop
    // above.
    const auto args = edit::hook_clip_args(no_hold, *edit::join_timing(no_hold, plan(0, 30, 5, 9)), "libx264",
                                           "body.mp4", "hook.mp4");
    EXPECT_NE(std::find(args.begin(), args.end(), "tpad=stop_mode=clone:stop_duration=0.000,setsar=1"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "apad=pad_dur=0.000"), args.end());
}

// The hold is zeroed so the numbers below come only from hook length, fade and kept ranges.
TEST(JoinTiming, HookPlacementAndLengthAgainstTheBody) {
    Config cfg;
    cfg.edit.hook_hold_secs = 0;
    // A hook shorter than the fade: the picture overlap is floored, the sound is not.
    auto tiny = edit::join_timing(cfg, plan(0, 30, 5, 5.1));
    ASSERT_TRUE(tiny);
    // The 0.1 s hook minus the 0.22 s fade gives -0.12, kept negative. The picture offset below is
    // held at 0.05 instead.
    EXPECT_NEAR(tiny->overlap_start, -0.12, 1e-9);
    EXPECT_DOUBLE_EQ(tiny->xfade_offset, 0.05);
    EXPECT_EQ(tiny->body_delay_ms, 0);

    // Outside every kept range the hook is cut where it would be in the trim.
    auto outside = edit::join_timing(cfg, plan(2, 30, 12, 14, {{2, 5}, {20, 30}}));
    ASSERT_TRUE(outside);
    EXPECT_DOUBLE_EQ(outside->position, 10.0);
    EXPECT_DOUBLE_EQ(outside->body_seconds, 13.0);
    // Inside a kept range: its place on the stitched timeline.
    EXPECT_DOUBLE_EQ(edit::join_timing(cfg, plan(2, 30, 22, 24, {{2, 5}, {20, 30}}))->position, 5.0);

    // Past the body's end the hook is shortened, and the record says so.
    auto late = edit::join_timing(cfg, plan(0, 30, 28.5, 32.5));
    // The body is 30 s and the hook runs 28.5..32.5, so only 30 - 28.5 = 1.5 s remain. The total
    // subtracts the 0.22 s fade once, because the hold is zero.
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->shortened);
    EXPECT_DOUBLE_EQ(late->hook_seconds, 1.5);
    EXPECT_NEAR(late->total_seconds, 1.5 + 30 - 0.22, 1e-9);

    // Nothing to cut: a clear error instead of an empty or short hook clip.
    for (const auto& p : {plan(0, 10, 12, 14, {{0, 10}}), plan(0, 10, 3, 3), plan(0, 10, 4, 2)}) {
        auto r = edit::join_timing(cfg, p);
        ASSERT_FALSE(r) << p.hook_start << " " << p.hook_end;
        EXPECT_NE(r.error().joined().find("hook"), std::string::npos);
    }
    // Seconds in these messages are plain decimals, never "1.23e+03s".
    EXPECT_EQ(edit::join_timing(cfg, plan(0, 10, 1234.5, 1234.5)).error().joined(),
              "the hook has no length (it runs from 1234.500s to 1234.500s)");
    EXPECT_EQ(edit::join_timing(cfg, plan(0, 10, 1234.5, 1240, {{0, 10}})).error().joined(),
              "the hook at 1234.500s of the body starts at or past the body's end (10.000s)");
}

// ---- records -------------------------------------------------------------

TEST(EditResultRecord, ObjectAndArrayForms) {
    // The key field carries an arbitrary text and must survive the round trip unchanged.
    const edit::EditResult full{"out/c_9x16.mp4", 4.0, 30.5, 34.28, "libx264", "look|[(0.0, 30.5)]|1.000|5.000"};
    auto map = [](const util::Json& v) { return edit::deserialize_edit_result(v); };
    // Serializes to JSON text, then parses it back through the same record parser the cases below
    // use.
    auto back = util::parse_json_record(util::json_text(edit::serialize_edit_result(full)), map);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
    // The expected text fixes field order, two-space indentation, and whole numbers written as
    // 4.0.
    EXPECT_EQ(util::json_text(edit::serialize_edit_result(full)),
              "{\n  \"output\": \"out/c_9x16.mp4\",\n  \"hook_seconds\": 4.0,\n  \"body_seconds\": 30.5,\n"
              "  \"total_seconds\": 34.28,\n  \"encoder\": \"libx264\",\n"
              "  \"key\": \"look|[(0.0, 30.5)]|1.000|5.000\"\n}");

    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // Object form: encoder is required, duplicates and null numbers are rejected by name, and key
    // may be absent. Array form: five or six entries in field order, with the sixth being key. Any
    // other length, or a non-container, fails.
    const Case cases[] = {
        {R"({"output": "o", "hook_seconds": 1, "body_seconds": 2, "total_seconds": 3, "encoder": "e"})", nullptr},
        {R"({"output": "o", "hook_seconds": 1, "body_seconds": 2, "total_seconds": 3})", "missing field `encoder`"},
        {R"({"output": "o", "hook_seconds": 1, "body_seconds": 2, "total_seconds": 3, "encoder": "e", "encoder": "f"})",
         "duplicate field `encoder`"},
        {R"({"output": "o", "hook_seconds": null, "body_seconds": 2, "total_seconds": 3, "encoder": "e"})",
         "hook_seconds"},
        {R"(["o", 1, 2, 3, "e"])", nullptr},
        {R"(["o", 1, 2, 3, "e", "k"])", nullptr},
        {R"(["o", 1, 2, 3])", "invalid length 4"},
        {R"(["o", 1, 2, 3, "e", "k", "x"])", "invalid length 7"},
        {R"("o")", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = util::parse_json_record(c.text, map);
        if (!c.error) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().joined();
            EXPECT_EQ(r->output, "o");
            EXPECT_DOUBLE_EQ(r->total_seconds, 3.0);
            // Only the six-entry array carries "k". Every other accepted case lacks key, which
            // must then read as empty.
            EXPECT_EQ(r->key, std::string(c.text).find("\"k\"") != std::string::npos ? "k" : "");
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << c.text << ": " << r.error().joined();
        }
    }
}

// ---- command lines and graphs --------------------------------------------

TEST(JoinCommands, TwoPassAndOnePassCommandsMatchGolden) {
    // The golden text holds three command lines for one plan (trim 12..48.5, hook 20..24): the
    // hook clip cut, the two-pass join with a wipeleft xfade on h264_nvenc, and the one-pass
    // hooked render at 30/1.
    const Config cfg;
    const HookPlan p = plan(12.0, 48.5, 20.0, 24.0);
    const auto t = *edit::join_timing(cfg, p);
    std::string text;
    text += ffcmd::command_line("ffmpeg", edit::hook_clip_args(cfg, t, "libx264", "w/body.mp4", "w/hook.mp4"));
    text += "\n";
    text += ffcmd::command_line(
        "ffmpeg", edit::join_args(cfg, "h264_nvenc", edit::join_filter(t, "wipeleft"), "w/hook.mp4", "w/body.mp4",
                                  "out/c_9x16.part.mp4"));
    text += "\n";

    // Full-size numbers and a time-dependent x expression, so the golden file shows how a moving
    // crop appears in the hooked graph.
    const reframe::ReframePlan band = [] {
        auto b = band_plan();
        b.main = reframe::CropSpec{608, 1080, 656, 0, std::string("if(lt(t,30),600,700)")};
        b.block_height = 1344;
        b.block_y = 288;
        return b;
    }();
    const auto join = render::make_hook_join(cfg, p);
    const auto layout = render::build_filter("/p", cfg, "/p/work/c/captions.ass", band, 12.0);
    const auto graph = render::hooked_graph(layout, join, "30/1");
    ASSERT_TRUE(graph);
    text += ffcmd::command_line("ffmpeg", render::join_render_args({"clips/c.mp4", render::Span{12.0, 48.5}}, join,
                                                                   "clips/c.mp4", *graph, cfg, "libx264",
                                                                   "out/c_9x16.part.mp4"));
    text += "\n";
    testsupport::expect_golden("edit_join_commands.txt", text);
}

// In the hooked graph the hook is read from input 1 and the body from input 0. Their copies of the
// layout are labelled with h_ and b_ prefixes respectively.
TEST(HookedGraph, CopiesTheLayoutForHookAndBody) {
    Config cfg;
    auto join = render::make_hook_join(cfg, plan(0, 30, 2, 6));

    // A plain chain is wrapped first; one read of the source needs no split.
    const auto chain = render::build_filter("/p", cfg, "/p/c.ass", std::nullopt);
    ASSERT_FALSE(chain.complex);
    auto g = render::hooked_graph(chain, join);
    ASSERT_TRUE(g);
    // rfind with position 0 is a prefix check: the graph must open by shifting the hook's
    // timestamps to start 2 s in.
    EXPECT_EQ(g->rfind("[1:v]setpts=PTS-STARTPTS+2.000000/TB[h_in0];[h_in0]crop=", 0), 0u) << *g;
    EXPECT_NE(g->find("ass='/p/c.ass'[h_v];[0:v]crop="), std::string::npos) << *g;
    EXPECT_NE(g->find("ass='/p/c.ass'[b_v];[h_v]"), std::string::npos) << *g;
    EXPECT_EQ(g->find("split"), std::string::npos);

    // Two reads of the source: the shifted hook is split into two labels.
    auto band = render::hooked_graph(render::build_filter("/p", cfg, "/p/c.ass", band_plan()), join);
    ASSERT_TRUE(band);
    // The band layout reads the source twice (blurred background and sharp band), so the shifted
    // hook is split once into h_in0 and h_in1 instead of being shifted twice.
    EXPECT_EQ(band->rfind("[1:v]setpts=PTS-STARTPTS+2.000000/TB,split=2[h_in0][h_in1];[h_in0]scale=240:426", 0), 0u)
        << *band;
    EXPECT_NE(band->find("[h_in1]crop=80:90:40:0"), std::string::npos);
    EXPECT_NE(band->find("[h_bg][h_fg]overlay=0:20[h_composed];[h_composed]ass="), std::string::npos);
    EXPECT_NE(band->find("[b_bg][b_fg]overlay=0:20[b_composed];[b_composed]ass="), std::string::npos);

    // A negative offset is not a shift into the past.
    join.hook_offset = -3.0;
    EXPECT_NE(render::hooked_graph(chain, join)->find("+0.000000/TB"), std::string::npos);

    // A transition that is not a one-pass fade is refused here with a plain message, leaving the
    // two-pass join to the caller.
    join.transition = "wipeleft";
    auto refused = render::hooked_graph(chain, join);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "the wipeleft transition needs the two-pass join");
}

TEST(HookedGraph, RelabelLeavesQuotedAndEscapedTextAlone) {
    // Brackets inside single quotes and backslash-escaped brackets are text, not labels. Only real
    // pad labels are renamed: [0:v] becomes the given input label, and others gain the prefix. The
    // unterminated "[v" at the end is left as it is.
    const std::string g = "[0:v]drawtext=text='[0:v] [x]':x=1\\[y\\],split[a][b];[a][b]hstack[v";
    EXPECT_EQ(render::relabel_graph(g, "h_", {"[h_in0]"}),
              "[h_in0]drawtext=text='[0:v] [x]':x=1\\[y\\],split[h_a][h_b];[h_a][h_b]hstack[v");
    // More reads than labels fall back to the first label.
    EXPECT_EQ(render::relabel_graph("[0:v]a[p];[0:v]b[q];[0:v][p]c", "h_", {"[h_in0]", "[h_in1]"}),
              "[h_in0]a[h_p];[h_in1]b[h_q];[h_in0][h_p]c");
    // With no labels, [0:v] stays as it is while the other labels are still prefixed.
    EXPECT_EQ(render::relabel_graph("[0:v]a[v]", "b_", {}), "[0:v]a[b_v]");
    EXPECT_EQ(render::split_labels(0, 3), (std::vector<std::string>{"[h_in0]", "[h_in1]", "[h_in2]"}));
}

// Default fade 0.22 s, hold 0.45 s and a 4 s hook at 25 fps. The hook is padded by the hold and
// trimmed to 4.45 - 0.11 = 4.34, fading out over its last 0.11 s from 4.23. The body drops its
// first 0.11 s and fades in over the next 0.11 s. The sound keeps the 0.12 s fades, fading out at
// 4.45 - 0.12 = 4.33.
TEST(HookedGraph, TimingOfTheFadeThroughColour) {
    Config cfg;
    auto g = render::hooked_graph(render::build_filter("/p", cfg, "/p/c.ass", std::nullopt),
                                  render::make_hook_join(cfg, plan(0, 30, 2, 6)), "25/1");
    ASSERT_TRUE(g);
    // Compares only from the hook's post-layout chain onward; the layout part is covered by the
    // previous case.
    const std::string tail = g->substr(g->find(";[h_v]setpts"));
    EXPECT_EQ(tail,
              // The hook's end and the body's start are faded apart from
              // the rest, so only they pass through RGB.
              ";[h_v]setpts=PTS-STARTPTS,fps=25/1,tpad=stop_mode=clone:stop_duration=0.450,trim=end=4.340,setsar=1,"
              "format=yuv420p,split=2[hfk0][hff0];[hfk0]trim=end=4.230[hfk];[hff0]trim=start=4.230,"
              "fade=t=out:st=4.230:d=0.110:color=white,format=yuv420p,setpts=PTS-STARTPTS[hff];"
              "[hfk][hff]concat=n=2:v=1:a=0[hj];[b_v]trim=start=0.110,setpts=PTS-STARTPTS,setsar=1,format=yuv420p,"
              "split=2[bff0][bfk0];[bff0]trim=end=0.110,fade=t=in:st=0:d=0.110:color=white,format=yuv420p[bff];"
              "[bfk0]trim=start=0.110,setpts=PTS-STARTPTS[bfk];[bff][bfk]concat=n=2:v=1:a=0[bj];"
              "[hj][bj]concat=n=2:v=1:a=0[v];[1:a:0]aresample=async=1:min_hard_comp=0.01:first_pts=0,"
              "aformat=channel_layouts=stereo,apad=pad_dur=0.450,asetpts='if(isnan(PTS),N/SR/TB,PTS)',"
              "afade=t=out:st=4.330:d=0.120[ha];[2:a:0]aresample=async=1:min_hard_comp=0.01:first_pts=0,"
              "aformat=channel_layouts=stereo,afade=t=in:st=0:d=0.120,adelay=delays=4240.000:all=1[ba];"
              "[ha][ba]amix=inputs=2:duration=longest:normalize=0[a]");
    // The body's sound starts under its first frame after the fade: the hook
    // keeps 109 frames (4.340 s at 25 fps, the half frame rounded up) and the
    // body loses 3 (those before 0.110 s), so 106 frames in, not X - F.
    EXPECT_EQ(render::hooked_graph_parts(render::build_filter("/p", cfg, "/p/c.ass", std::nullopt),
                                         render::make_hook_join(cfg, plan(0, 30, 2, 6)), "25/1")
                  ->body_delay,
              106.0 / 25.0);
    // A fade through black needs no RGB: it stays on the whole picture.
    cfg.edit.transition = "fadeblack";
    // Through black, the fade and trim sit on the hook's whole chain with no split or RGB segment.
    auto black = render::hooked_graph(render::build_filter("/p", cfg, "/p/c.ass", std::nullopt),
                                      render::make_hook_join(cfg, plan(0, 30, 2, 6)), "25/1");
    EXPECT_NE(black->find(",fade=t=out:st=4.230:d=0.110:color=black,trim=end=4.340,setsar=1[hj];"), std::string::npos)
        << *black;
    // Restored so the short-hook case below uses the white fade.
    cfg.edit.transition = "fadewhite";

    // A hook shorter than the fade, no hold: the cut still keeps a sliver of hook.
    cfg.edit.hook_hold_secs = 0;
    // The 0.1 s hook minus half the 0.22 s fade would be negative, so the trim end is held at
    // 0.050. The body's sound is then delayed by zero.
    auto short_hook = render::hooked_graph(render::build_filter("/p", cfg, "/p/c.ass", std::nullopt),
                                           render::make_hook_join(cfg, plan(0, 30, 2, 2.1)));
    EXPECT_NE(short_hook->find("trim=end=0.050,"), std::string::npos);
    EXPECT_NE(short_hook->find("adelay=delays=0.000:all=1"), std::string::npos);
}

// A successful move leaves the target with the new content and removes the temporary file.
TEST(MoveIntoPlace, OldTargetStaysUntilTheRenameSucceeds) {
    testsupport::TempDir dir;
    const fs::path target = dir / "cut.mp4";
    const fs::path temp = dir / "cut.part.mp4";
    testsupport::write_file(target, "old");
    testsupport::write_file(temp, "new");
    ASSERT_TRUE(render::move_into_place(temp, target, 4, std::chrono::milliseconds(0)));
    EXPECT_EQ(testsupport::read_file(target), "new");
    EXPECT_FALSE(fs::exists(temp));

    // A target that cannot be replaced (a folder with something in it) keeps
    // its content and the rendered file stays where it was.
    const fs::path busy = dir / "busy.mp4";
    // A non-empty folder at the target path is something a file rename cannot replace.
    testsupport::write_file(busy / "inside", "keep");
    testsupport::write_file(temp, "new");
    EXPECT_FALSE(render::move_into_place(temp, busy, 3, std::chrono::milliseconds(1)));
    EXPECT_EQ(testsupport::read_file(busy / "inside"), "keep");
    EXPECT_TRUE(fs::exists(temp));
}

// ---- real ffmpeg ---------------------------------------------------------

TEST(TwoPassJoin, CutOpensOnTheHookAndLastsAsRecorded) {
    // The body is four one-second colours. An existing file at the output path checks that the
    // join replaces it.
    testsupport::TempDir dir;
    const fs::path body = dir / "body.mp4";
    make_colour_clip(body, {"red", "green", "blue", "yellow"});
    const fs::path out = dir / "out" / "clip_9x16.mp4";
    testsupport::write_file(out, "an older cut");
    Config cfg = small_config();
    // The mixed case "Fade" must reach xfade as "fade".
    cfg.edit.transition = "Fade";

    // The hook is the blue third second. Its clip is 1 + 0.45 hold, so the body appears from 1.45
    // - 0.22 = 1.23, giving a total of 1.23 + 4 = 5.23.
    auto r = edit::join_hook_body(cfg, tier::HardwareProfile{}, body, plan(0, 4, 2, 3), dir.path(), out);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->output, util::path_text(out));
    EXPECT_EQ(r->encoder, "libx264");
    EXPECT_DOUBLE_EQ(r->hook_seconds, 1.0);
    EXPECT_DOUBLE_EQ(r->body_seconds, 4.0);
    EXPECT_EQ(r->key, "");
    // One frame of slack allows for rounding the recorded length to whole frames.
    EXPECT_NEAR(picture_seconds(out), r->total_seconds, kFrame + 1e-6);
    EXPECT_EQ(colour_at(out, 0.1), "blue");
    // At 1.8 s the body is 0.57 s past its start, still in its red first second.
    EXPECT_EQ(colour_at(out, 1.8), "red");  // the body, from its start
    EXPECT_EQ(colour_at(out, r->total_seconds - 0.3), "yellow");
    // No part file is left beside the output, while the hook clip stays in the work folder.
    EXPECT_FALSE(fs::exists(util::own_part_path(out)));
    EXPECT_TRUE(fs::exists(dir / "hook.mp4"));
    const std::string cmd = testsupport::read_file(dir / "ffmpeg_edit_cmd.txt");
    // The command file written to the work folder records the 1.23 offset and 0.22 duration worked
    // out above.
    EXPECT_NE(cmd.find("xfade=transition=fade:duration=0.220:offset=1.230"), std::string::npos) << cmd;
}

TEST(TwoPassJoin, HookRunningPastTheBodyIsShortenedNotCutShort) {
    testsupport::TempDir dir;
    const fs::path body = dir / "body.mp4";
    make_colour_clip(body, {"red", "green", "blue", "yellow"});
    const fs::path out = dir / "cut.mp4";
    Config cfg = small_config();
    cfg.edit.transition = "dissolve";

    // The hook 3.5..5.5 over a 4 s body keeps only 4 - 3.5 = 0.5 s, taken from the yellow last
    // second.
    auto r = edit::join_hook_body(cfg, tier::HardwareProfile{}, body, plan(0, 4, 3.5, 5.5), dir.path(), out);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_DOUBLE_EQ(r->hook_seconds, 0.5);
    EXPECT_NEAR(picture_seconds(out), r->total_seconds, kFrame + 1e-6);
    EXPECT_EQ(colour_at(out, 0.1), "yellow");

    // A hook wholly past the body fails before anything is written.
    auto none = edit::join_hook_body(cfg, tier::HardwareProfile{}, body, plan(0, 4, 5, 7, {{0, 4}}), dir.path(),
                                     dir / "never.mp4");
    ASSERT_FALSE(none);
    EXPECT_FALSE(fs::exists(dir / "never.mp4"));
}

// With a two-second body and a hook at 0.5..1, the join gets as far as writing its command file
// before it fails.
TEST(TwoPassJoin, CommandFileWriteErrorIsTheBareSystemError) {
    testsupport::TempDir dir;
    const fs::path body = dir / "body.mp4";
    make_colour_clip(body, {"red", "green"});
    // A folder where the command file goes: writing it fails.
    fs::create_directories(dir / "ffmpeg_edit_cmd.txt" / "inside");
    auto r = edit::join_hook_body(small_config(), tier::HardwareProfile{}, body, plan(0, 2, 0.5, 1), dir.path(),
                                  dir / "cut.mp4");
    ASSERT_FALSE(r);
    // Exactly one entry in the chain means no context message is wrapped around the system error.
    ASSERT_EQ(r.error().chain().size(), 1u) << r.error().joined();
    EXPECT_NE(r.error().joined().find("(os error "), std::string::npos) << r.error().joined();
    EXPECT_FALSE(fs::exists(dir / "cut.mp4"));
}

// The parameter selects the band layout (true) or no layout plan (false).
class OnePassRender : public ::testing::TestWithParam<bool> {};

TEST_P(OnePassRender, CutOpensOnTheHookAndLastsAsPlanned) {
    testsupport::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    make_colour_clip(clip, {"red", "green", "blue", "yellow"});
    const fs::path ass = dir / "captions.ass";
    write_empty_ass(ass);
    Config cfg = small_config();
    // An encoder that cannot run: the cut comes from the libx264 retry.
    cfg.render.encoder = "no_such_encoder";
    // With no plan the render reports "center_fallback"; with the band it reports "game_only".
    const std::optional<reframe::ReframePlan> layout = GetParam() ? std::optional(band_plan()) : std::nullopt;

    // The body is seconds 1 to 4 of the clip; the hook is its blue second.
    const HookPlan p = plan(1, 4, 2, 3);
    const auto join = render::make_hook_join(cfg, p);
    EXPECT_DOUBLE_EQ(join.hook_offset, 1.0);
    const fs::path out = dir / "out" / "clip_9x16.mp4";
    fs::create_directories(out.parent_path());
    // The span restricts the body to 1..4 of the clip, while the same file is read again for the
    // hook.
    auto r = render::render_with_hook(dir.path(), cfg, tier::HardwareProfile{}, {clip, render::Span{1.0, 4.0}}, clip, 4.0,
                                      ass, dir.path(), out, layout, join);
    ASSERT_TRUE(r) << r.error().error.joined();
    EXPECT_EQ(r->encoder, "libx264");
    // The first encoder fails, the render is retried with libx264, and the result records both
    // facts.
    EXPECT_TRUE(r->fell_back);
    EXPECT_EQ(r->layout, GetParam() ? "game_only" : "center_fallback");

    // The length the cut's record claims.
    const double total = edit::join_timing(cfg, p)->total_seconds;
    EXPECT_NEAR(picture_seconds(out), total, kFrame + 1e-6);
    EXPECT_EQ(colour_at(out, 0.1), "blue");
    EXPECT_EQ(colour_at(out, 1.8), "green");  // the body from its start
    EXPECT_EQ(colour_at(out, total - 0.3), "yellow");
    EXPECT_FALSE(fs::exists(util::own_part_path(out)));
    // The render's command file holds the retried encoder.
    const std::string cmd = testsupport::read_file(dir / "ffmpeg_cmd.txt");
    EXPECT_NE(cmd.find("-c:v libx264"), std::string::npos) << cmd;
}

INSTANTIATE_TEST_SUITE_P(Layouts, OnePassRender, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Band" : "CentreCrop"; });

TEST(OnePassRenderFailures, RenderAndReplaceFailuresAreToldApart) {
    testsupport::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    make_colour_clip(clip, {"red", "green"});
    const fs::path ass = dir / "captions.ass";
    write_empty_ass(ass);
    const Config cfg = small_config();

    // A hook past the clip's end would cut the picture short: refused as a
    // render failure, so the caller can still join in two passes.
    auto late = render::make_hook_join(cfg, plan(0, 2, 1.5, 3.5));
    auto r = render::render_with_hook(dir.path(), cfg, tier::HardwareProfile{}, {clip, std::nullopt}, clip, 2.0, ass,
                                      dir.path(), dir / "late.mp4", std::nullopt, late);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, render::HookFailure::Render);
    EXPECT_NE(r.error().error.joined().find("runs past the end of the clip"), std::string::npos)
        << r.error().error.joined();
    EXPECT_FALSE(fs::exists(dir / "late.mp4"));

    // The cut is rendered but the target cannot be replaced: the finished
    // file goes too, leaving nothing beside the target.
    const fs::path held = dir / "held.mp4";
    // A folder with content sits at the target path, so the rendered file can be made but cannot
    // be moved into place.
    testsupport::write_file(held / "inside", "x");
    // The last argument passes a 20 ms duration into the replace step.
    auto replace = render::render_with_hook(dir.path(), cfg, tier::HardwareProfile{}, {clip, std::nullopt}, clip, 2.0, ass,
                                            dir.path(), held, std::nullopt, render::make_hook_join(cfg, plan(0, 2, 1, 1.5)),
                                            std::chrono::milliseconds(20));
    ASSERT_FALSE(replace);
    EXPECT_EQ(replace.error().kind, render::HookFailure::Replace);
    // rfind at position 0 checks that the message begins with this text; the system error follows
    // it.
    EXPECT_EQ(replace.error().error.joined().rfind("rendered, but could not replace " + util::path_text(held) +
                                                       " (is it open somewhere?): ",
                                                   0),
              0u)
        << replace.error().error.joined();
    EXPECT_FALSE(fs::exists(util::own_part_path(held)));

    // The command file cannot be written: the system's error alone, a render
    // failure, and ffmpeg is not started.
    fs::create_directories(dir / "cmd" / "ffmpeg_cmd.txt" / "inside");
    auto unwritten = render::render_with_hook(dir.path(), cfg, tier::HardwareProfile{}, {clip, std::nullopt}, clip, 2.0,
                                              ass, dir / "cmd", dir / "never.mp4", std::nullopt,
                                              render::make_hook_join(cfg, plan(0, 2, 1, 1.5)));
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().kind, render::HookFailure::Render);
    ASSERT_EQ(unwritten.error().error.chain().size(), 1u) << unwritten.error().error.joined();
    EXPECT_NE(unwritten.error().error.joined().find("(os error "), std::string::npos);
    EXPECT_FALSE(fs::exists(util::own_part_path(dir / "never.mp4")));
}

// ---- story stitching -------------------------------------------------------

TEST(StitchCommands, EachRangeIsItsOwnSeekedInput) {
    // Each range becomes its own seeked input, with -t set to the range length: 5.5 - 2 = 3.5 and
    // 12 - 10 = 2. Each sound fades in and fades out 0.03 s before its end: 3.47 and 1.97.
    const std::vector<hook::Range> ranges{{2.0, 5.5}, {10.0, 12.0}};
    EXPECT_EQ(ffcmd::command_line("ffmpeg", edit::stitch_args(ranges, true, "libx264", "c.mp4", "w/s.part.mp4")),
              "ffmpeg -y -hide_banner -loglevel error -threads 2 -ss 2.000 -t 3.500 -i c.mp4 -threads 2 -ss 10.000 "
              "-t 2.000 -i c.mp4 "
              "-filter_complex [0:v]setpts=PTS-STARTPTS[v0];[0:a:0]aresample=async=1:first_pts=0,afade=t=in:d=0.03,"
              "afade=t=out:st=3.470:d=0.03[a0];[1:v]setpts=PTS-STARTPTS[v1];[1:a:0]aresample=async=1:first_pts=0,"
              "afade=t=in:d=0.03,afade=t=out:st=1.970:d=0.03[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a] "
              "-map [v] -map [a] -c:a aac -b:a 256k -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p "
              "w/s.part.mp4");
    // Without sound: no audio pads, maps or codec; a hardware encoder at the same quality.
    EXPECT_EQ(ffcmd::command_line("ffmpeg", edit::stitch_args(ranges, false, "h264_nvenc", "c.mp4", "s.mp4")),
              "ffmpeg -y -hide_banner -loglevel error -threads 2 -ss 2.000 -t 3.500 -i c.mp4 -threads 2 -ss 10.000 "
              "-t 2.000 -i c.mp4 "
              "-filter_complex [0:v]setpts=PTS-STARTPTS[v0];[1:v]setpts=PTS-STARTPTS[v1];[v0][v1]concat=n=2:v=1:a=0[v] "
              "-map [v] -c:v h264_nvenc -preset p4 -rc vbr -cq 16 -b:v 0 -pix_fmt yuv420p s.mp4");
    // A range shorter than both seam fades still fades out from its 0.03 s mark.
    EXPECT_NE(edit::stitch_graph({{4.0, 4.02}}, true).find("afade=t=out:st=0.030:d=0.03[a0]"), std::string::npos);
}

TEST(StitchSegments, RangesThatAreNoStretchOfTheClipFailBeforeFfmpegRuns) {
    testsupport::TempDir dir;
    const probe::MediaInfo media;
    // The rejected lists are: no ranges, a zero-length range, a reversed second range, a negative
    // start, and a NaN start. The source file does not exist, and the media info is empty.
    const std::vector<std::vector<hook::Range>> bad{{}, {{3.0, 3.0}}, {{1.0, 2.0}, {5.0, 4.0}}, {{-1.0, 2.0}},
                                                    {{NAN, 2.0}}};
    for (const auto& ranges : bad) {
        auto st = edit::stitch_segments(tier::HardwareProfile{}, media, dir / "missing.mp4", ranges, dir / "s.mp4");
        ASSERT_FALSE(st) << ranges.size();
        // The error text may not mention ffmpeg, so the check happens before any command runs.
        EXPECT_EQ(st.error().joined().find("ffmpeg"), std::string::npos) << st.error().joined();
    }
    EXPECT_FALSE(fs::exists(dir / "s.mp4"));
}

TEST(FullDisk, JoinAndStitchKeepTheOldFilesAndLeaveNoTemporaryFile) {
    // If the small disk cannot be provided on this machine, the case is skipped with its stated
    // reason.
    testsupport::TinyDisk disk(32);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    testsupport::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    make_colour_clip(clip, {"red", "green", "blue", "yellow"});
    auto media = probe::probe_media(clip);
    ASSERT_TRUE(media) << media.error().joined();
    const fs::path cut = disk.path() / "clip_9x16.mp4";
    const fs::path stitched = disk.path() / "stitched.mp4";
    testsupport::write_file(cut, "an older cut");
    testsupport::write_file(stitched, "an older stitch");

    EXPECT_FALSE(edit::join_hook_body(small_config(), tier::HardwareProfile{}, clip, plan(0, 4, 2, 3), dir.path(), cut));
    // Both calls run out of space. The older files must keep their text, and only those two names
    // may remain on the disk.
    EXPECT_FALSE(edit::stitch_segments(tier::HardwareProfile{}, *media, clip, {{0.5, 1.5}, {2.0, 3.0}}, stitched));
    EXPECT_EQ(testsupport::read_file(cut), "an older cut");
    EXPECT_EQ(testsupport::read_file(stitched), "an older stitch");
    std::set<fs::path> left;
    for (const auto& e : fs::directory_iterator(disk.path())) left.insert(e.path());
    EXPECT_EQ(left, (std::set<fs::path>{cut, stitched}));
}

TEST(StitchSegments, SourceNameThatIsNotUtf8StillOpens) {
    testsupport::TempDir dir;
    // "\xff" and "\xfe" are single bytes that are never valid UTF-8, so the names cannot be held
    // as UTF-8 text.
    const fs::path clip = dir / "clip-\xff.mp4";
    make_colour_clip(dir / "clip.mp4", {"red", "green"});
    fs::rename(dir / "clip.mp4", clip);
    auto media = probe::probe_media(clip);
    ASSERT_TRUE(media) << media.error().joined();
    const fs::path out = dir / "stitched-\xfe.mp4";
    // Two half-second ranges give a 1.0 s stitch.
    auto st = edit::stitch_segments(tier::HardwareProfile{}, *media, clip, {{0.0, 0.5}, {1.0, 1.5}}, out);
    ASSERT_TRUE(st) << st.error().joined();
    fs::rename(out, dir / "stitched.mp4");  // the helpers name files by their text
    EXPECT_NEAR(picture_seconds(dir / "stitched.mp4"), 1.0, kFrame + 1e-6);
}

// Kept ranges read where the clip has no sound (it stops 2 s in): the
// stitched body's sound starts with it, is silent over such a range and
// carries the next range's sound where its picture is; a silent last range
// leaves the sound to end before the picture.
TEST(StitchSegments, RangeWithNoSoundIsSilenceInItsPlace) {
    testsupport::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    // The picture lasts 4 s and the sound only 2 s. The ranges are 2.5..3.5 (silent), 0.5..1.5
    // (sound), then 3.0..3.5 (silent).
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=4", "-f", "lavfi", "-i",
                         "sine=f=330:sample_rate=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", util::path_text(clip)});
    auto media = probe::probe_media(clip);
    ASSERT_TRUE(media) << media.error().joined();
    const fs::path out = dir / "stitched.mp4";
    auto st = edit::stitch_segments(tier::HardwareProfile{}, *media, clip, {{2.5, 3.5}, {0.5, 1.5}, {3.0, 3.5}}, out);
    ASSERT_TRUE(st) << st.error().joined();
    // The first second of the stitch comes from the silent first range.
    testsupport::expect_silent_until(out, 1.0, true);
}

// Kept ranges 5..9 and 20..22 give a 4 + 2 = 6 s timeline. Of the words near the first range's
// edges, "edge" (4.97..5.25) is kept, starting at 0, while "straddles" (8.90..9.06) is dropped.
// "later" at 21.0 maps to 4 + 1 = 5.0, and "there" at 20.5..20.75 maps to 4.5..4.75.
TEST(Retime, WordsMoveOntoTheJoinedTimeline) {
    transcript::Transcript t;
    t.language = "hi";
    t.duration = 30.0;
    transcript::Segment a;
    a.id = 7;
    a.avg_logprob = -0.3;
    a.words = {word(4.97, 5.25, "edge"), word(6.0, 6.4, "inside"), word(8.90, 9.06, "straddles"),
               word(21.0, 21.3, "later")};
    transcript::Segment b;
    b.id = 8;
    b.text = "nothing kept";
    b.words = {word(12.0, 12.5, "gone")};
    transcript::Segment c;
    c.id = 9;
    c.words = {word(20.5, 20.75, "there")};
    t.segments = {a, b, c};

    const auto r = edit::retime_transcript(t, {{5.0, 9.0}, {20.0, 22.0}});
    EXPECT_DOUBLE_EQ(r.duration, 6.0);
    EXPECT_EQ(r.language, "hi");
    ASSERT_EQ(r.segments.size(), 3u);
    // Segment 7 is split between the ranges; segment 8 has no word kept.
    EXPECT_EQ(r.segments[0].id, 7);
    EXPECT_EQ(r.segments[0].text, "edge inside");
    EXPECT_DOUBLE_EQ(r.segments[0].words[0].start, 0.0);
    EXPECT_NEAR(r.segments[0].words[0].end, 0.25, 1e-9);
    EXPECT_DOUBLE_EQ(r.segments[0].avg_logprob, -0.3);
    EXPECT_EQ(r.segments[1].id, 7);
    EXPECT_EQ(r.segments[1].text, "later");
    EXPECT_NEAR(r.segments[1].start, 5.0, 1e-9);
    EXPECT_EQ(r.segments[2].id, 9);
    EXPECT_NEAR(r.segments[2].start, 4.5, 1e-9);
    EXPECT_NEAR(r.segments[2].end, 4.75, 1e-9);
    EXPECT_EQ(t.segments.size(), 3u);  // the input is left alone
    EXPECT_DOUBLE_EQ(t.segments[0].words[0].start, 4.97);

    // Out of order: the later range plays first, and so do its words.
    const auto swapped = edit::retime_transcript(t, {{20.0, 22.0}, {5.0, 9.0}});
    ASSERT_EQ(swapped.segments.size(), 3u);
    EXPECT_EQ(swapped.segments[0].text, "later");
    EXPECT_NEAR(swapped.segments[0].start, 1.0, 1e-9);
    EXPECT_EQ(swapped.segments[2].text, "edge inside");
    EXPECT_NEAR(swapped.segments[2].start, 2.0, 1e-9);

    // No ranges means no segments and a zero duration.
    const auto none = edit::retime_transcript(t, {});
    EXPECT_TRUE(none.segments.empty());
    EXPECT_DOUBLE_EQ(none.duration, 0.0);
}

// Out-of-order ranges of a colour-coded clip (one colour per second) with a
// word spoken in each: the stitched picture plays the ranges in the given
// order, and each retimed caption lands where its word's colour is shown.
TEST(StitchSegments, OutOfOrderRangesPlayInOrderAndCaptionsFollowTheirWords) {
    testsupport::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    make_colour_clip(clip, {"red", "green", "blue", "yellow"});
    auto media = probe::probe_media(clip);
    ASSERT_TRUE(media) << media.error().joined();
    // The ranges are blue (2..3), red into green (0.5..1.5), then yellow (3.2..3.7), for 1 + 1 +
    // 0.5 = 2.5 s.
    const std::vector<hook::Range> ranges{{2.0, 3.0}, {0.5, 1.5}, {3.2, 3.7}};
    const fs::path out = dir / "stitched.mp4";
    testsupport::write_file(out, "an older stitch");

    ASSERT_TRUE(edit::stitch_segments(tier::HardwareProfile{}, *media, clip, ranges, out));
    EXPECT_FALSE(fs::exists(util::own_part_path(out)));
    EXPECT_NEAR(picture_seconds(out), 2.5, kFrame + 1e-6);
    EXPECT_EQ(audio_codec(out), "aac");

    transcript::Transcript t;
    transcript::Segment seg;
    // After the stitch, "blue" sits at 0.3..0.6, "red" at 1 + 0.1 = 1.1, "green" at 1.6, and
    // "yellow" at 2 + 0.1 = 2.1. "dropped" (1.6..1.9) lies in no range.
    seg.words = {word(0.6, 0.9, "red"), word(1.1, 1.4, "green"), word(1.6, 1.9, "dropped"), word(2.3, 2.6, "blue"),
                 word(3.3, 3.6, "yellow")};
    t.segments = {seg};
    const auto retimed = edit::retime_transcript(t, ranges);
    std::vector<std::string> seen;
    for (const auto& s : retimed.segments) {
        for (const auto& w : s.words) {
            seen.push_back(w.word);
            // The word's midpoint on the new timeline must show the colour the word names.
            EXPECT_EQ(colour_at(out, 0.5 * (w.start + w.end)), w.word) << w.start;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"blue", "red", "green", "yellow"}));

    // The captions of the stitched body: one event per word at its new time,
    // and no group runs across a seam.
    Config cfg;
    const fs::path ass = dir / "captions.ass";
    // The expected events place red ending at 1.60, where green begins, within one group. Blue and
    // yellow each form their own group, which gives three groups.
    auto sub = subtitle::write_ass(cfg, retimed, std::nullopt, 0.0, {1.0, 2.0}, ass);
    ASSERT_TRUE(sub) << sub.error().joined();
    EXPECT_EQ(sub->groups, 3u);
    const std::string text = testsupport::read_file(ass);
    for (const char* line : {"Dialogue: 0,0:00:00.30,0:00:00.60,Caption,", "Dialogue: 0,0:00:01.10,0:00:01.60,Caption,",
                             "Dialogue: 0,0:00:01.60,0:00:01.90,Caption,", "Dialogue: 0,0:00:02.10,0:00:02.40,Caption,"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }

    // A source without sound gives a picture-only stitch.
    probe::MediaInfo silent = *media;
    // The same file, described as having no audio tracks, must produce a stitch with no audio
    // stream.
    silent.audio_tracks.clear();
    const fs::path mute = dir / "mute.mp4";
    ASSERT_TRUE(edit::stitch_segments(tier::HardwareProfile{}, silent, clip, ranges, mute));
    EXPECT_EQ(audio_codec(mute), "");
    EXPECT_EQ(colour_at(mute, 0.5), "blue");
}

TEST(StitchedClock, PanningCropsReadTheSourceTimeOfEachRange) {
    // Ranges 3..4, 1..2 and 0..0.5 start at stitched times 0, 1 and 2. Source time is therefore
    // t+3, then t (since 1 - 1 = 0), then t-2.
    EXPECT_EQ(edit::stitched_time_expr("40*t", {{3.0, 4.0}, {1.0, 2.0}, {0.0, 0.5}}),
              "if(lt(t,1.000000),40*(t+3.000000),if(lt(t,2.000000),40*t,40*(t-2.000000)))");
    EXPECT_EQ(edit::stitched_time_expr("40*t", {}), "40*t");

    reframe::ReframePlan plan;
    plan.layout = reframe::Layout::CamGameSplit;
    plan.cam = reframe::CropSpec{80, 90, 10, 0, std::nullopt};
    plan.game = reframe::CropSpec{90, 160, 0, 0, std::string("40*t")};
    // A crop without an expression (cam) passes through unchanged. Only the game crop's x
    // expression is rewritten.
    const auto moved = edit::plan_on_stitched_clock(plan, {{3.0, 4.0}, {1.0, 2.0}});
    EXPECT_EQ(moved.cam, plan.cam);
    EXPECT_EQ(moved.game->x_expr, "if(lt(t,1.000000),40*(t+3.000000),40*t)");
}

// A red bar crossing a green field at 40 px/s, and a crop that follows it on
// the source clock: rendered from an out-of-order stitch with the plan moved
// onto the stitched clock, the bar stays at the crop's left edge throughout.
TEST(StitchedClock, CropFollowsItsSubjectThroughAStitchedBody) {
    testsupport::TempDir dir;
    const fs::path clip = dir / "moving.mp4";
    // A 40 px red bar moves across a 320x180 green field at 40 px/s, at 10 fps. "-g 10" puts a
    // keyframe every second.
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=320x180:r=10:d=4", "-f", "lavfi", "-i",
                         "color=c=red:s=40x180:r=10:d=4", "-f", "lavfi", "-i", "sine=f=440:d=4", "-filter_complex",
                         "[0:v][1:v]overlay=x='40*t':y=0[v]", "-map", "[v]", "-map", "2:a", "-c:v", "libx264",
                         "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                         util::path_text(clip)});
    auto media = probe::probe_media(clip);
    ASSERT_TRUE(media) << media.error().joined();
    const std::vector<hook::Range> ranges{{3.0, 3.8}, {0.5, 1.3}};
    const fs::path stitched = dir / "stitched.mp4";
    ASSERT_TRUE(edit::stitch_segments(tier::HardwareProfile{}, *media, clip, ranges, stitched));

    reframe::ReframePlan plan;
    plan.layout = reframe::Layout::FaceFill;
    // A 90x160 crop whose x follows 40*t on the source clock, so the bar's left edge stays at the
    // crop's left edge.
    plan.main = reframe::CropSpec{90, 160, 0, 10, std::string("40*t")};
    plan.block_height = 160;
    plan.block_y = 0;
    const fs::path ass = dir / "captions.ass";
    write_empty_ass(ass);
    Config cfg = small_config();
    const fs::path body = dir / "body.mp4";
    auto r = render::render_clip(dir.path(), cfg, tier::HardwareProfile{}, stitched, ass, dir.path(), body,
                                 edit::plan_on_stitched_clock(plan, ranges), std::nullopt);
    ASSERT_TRUE(r) << r.error().joined();
    // 0.2 and 0.6 fall in the first range, 1.0 and 1.4 in the second, on both sides of the seam at
    // 0.8.
    for (double at : {0.2, 0.6, 1.0, 1.4}) {
        // Reads one averaged pixel and calls it red when red is high and green low, a margin that
        // tolerates encoding.
        auto grab = [&](const char* crop) {
            const fs::path rgb = dir / "px.rgb";
            testsupport::ffmpeg({"-ss", fmt::format("{:.3f}", at), "-i", util::path_text(body), "-frames:v", "1",
                                 "-vf", crop, "-f", "rawvideo", "-pix_fmt", "rgb24", util::path_text(rgb)});
            const std::string px = testsupport::read_file(rgb);
            return px.size() == 3 && static_cast<unsigned char>(px[0]) > 180 && static_cast<unsigned char>(px[1]) < 90;
        };
        // The samples are x 18..22 inside the 40 px bar, and x 70..74 beyond it.
        EXPECT_TRUE(grab("crop=4:4:18:78,scale=1:1")) << "bar missing at the left, t=" << at;
        EXPECT_FALSE(grab("crop=4:4:70:78,scale=1:1")) << "bar at the right, t=" << at;
    }
}
