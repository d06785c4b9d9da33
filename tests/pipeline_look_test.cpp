// The look fingerprint and "look.txt", the manifest record with its local
// timestamp, and the pure helpers that name bodies and cuts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "pipeline.h"
#include "support.h"

namespace {

using testsupport::TempDir;

// Pins look_hash to one fixed value, checks that nearby input lengths give distinct hashes, and
// checks that the fingerprint of the default config is exactly 16 lowercase hex digits.
TEST(LookFingerprint, HashesTheTextWithSipHash13AndKeysZero) {
    // Formatting with {:016x} keeps leading zeros, the same 16-digit shape the fingerprint string
    // has.
    EXPECT_EQ(fmt::format("{:016x}", pipeline::look_hash("abc")), "ef09e0f4895a251d");
    // Lengths around the 8-byte block edge (the 0xFF byte fills the 8th).
    std::set<std::uint64_t> seen;
    // These lengths are 0, 7, 8, 15 and 16. All five hashes must differ, so a hash that dropped a
    // partial last block or ignored the length would collide here and the set would come out
    // smaller than five.
    for (const char* t : {"", "abcdefg", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop"}) {
        seen.insert(pipeline::look_hash(t));
    }
    EXPECT_EQ(seen.size(), 5u);
    const std::string fp = pipeline::look_fingerprint(config::default_config());
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{16}"))) << fp;
}

// The default look, written out key by key from the settings' documented
// defaults; its fingerprint was worked out with a separate SipHash-1-3.
TEST(LookFingerprint, DefaultLookTextAndFingerprintAreExact) {
    const Config cfg = config::default_config();
    // The look text is a JSON array: a leading 2, then the layout, style, captions, render and
    // edit settings, each with its keys in a fixed order. Any change to a value, a key or the
    // order changes the fingerprint.
    EXPECT_EQ(pipeline::look_text(cfg),
              R"([2,{"subject_width_factor":2.2,"subject_padding":1.15,"face_anchor":0.36,)"
              R"("min_block_fraction":0.55,"max_block_fraction":0.82,"background":"blur","overlay_margin":0.035,)"
              R"("overlay_exclusion":3.2,"game_min_width":0.3,"cam_face_factor":3.0,"split_cam_fraction":0.4,)"
              R"("cam_panel":"fill_game","cam_fill_blur":18,"cam_portrait_aspect":0.72,"use_vision_cam_box":false,)"
              R"("game_focus":"auto","game_motion_bias":0.25,"cam_box":null,"game_box":null,"frame_ref":null},)"
              R"({"face_fill":"auto","cam_game_split":"auto","game_only":"auto","caption_position":"auto"},)"
              R"({"font":"Arial Black","font_devanagari":"Nirmala UI","font_size":84,"primary_color":"FFFFFF",)"
              R"("accent_color":"FFD400","outline_color":"000000","outline":7,"shadow":5,"shadow_color":"000000",)"
              R"("shadow_opacity":70,"margin_v":420,"max_words":4,"max_chars":22,"max_dur_ms":2200,"uppercase":true,)"
              R"("pop_scale":112,"min_word_confidence":0.0},)"
              R"({"width":1080,"height":1920,"fps":0,"encoder":"auto","cq":23,"audio_bitrate":"192k",)"
              R"("layout":"center_crop"},)"
              R"({"hook_hold_secs":0.45,"transition":"fadewhite","transition_secs":0.22,"audio_gap_secs":0.12,)"
              R"("trim_mode":"dead_air","body_mode":"whole","context_max_secs":60.0,"trim_pad_secs":0.4}])");
    // The fingerprint is pinned to the exact text above, so this fails whenever the text or the
    // hash changes.
    EXPECT_EQ(pipeline::look_fingerprint(cfg), "326140eed83b351d");
}

TEST(LookFingerprint, FollowsTheFiveLookSectionsOnly) {
    const Config base = config::default_config();
    const std::string text = pipeline::look_text(base);
    // rfind with a start position of 0 only matches at index 0, so this is a starts-with test.
    EXPECT_EQ(text.rfind("[2,{\"subject_width_factor\":2.2,", 0), 0u) << text;
    EXPECT_NE(text.find("\"cam_box\":null"), std::string::npos);
    // An unset solo_box is left out of the text entirely, while the unset cam_box is written as
    // null. Setting solo_box adds it to the text, as checked at the end of this test.
    EXPECT_EQ(text.find("solo_box"), std::string::npos);
    EXPECT_EQ(text.back(), ']');
    const std::string fp = pipeline::look_fingerprint(base);

    // Each case is a named edit to a config and whether that edit must move the fingerprint.
    struct Case {
        const char* name;
        void (*change)(Config&);
        bool changes;
    };
    // Paths, speech-recognition and model settings lie outside the five look sections, so editing
    // them must leave the fingerprint as it was.
    const Case cases[] = {
        {"paths.work", [](Config& c) { c.paths.work = "elsewhere"; }, false},
        {"asr.beam_size", [](Config& c) { c.asr.beam_size = 1; }, false},
        {"llm.model", [](Config& c) { c.llm.model = "other.gguf"; }, false},
        {"captions.font_size", [](Config& c) { c.captions.font_size = 90; }, true},
        {"edit.transition", [](Config& c) { c.edit.transition = "fadeblack"; }, true},
        {"render.cq", [](Config& c) { c.render.cq = 30; }, true},
        {"style.caption_position", [](Config& c) { c.style.caption_position = "top"; }, true},
        {"layout.solo_box", [](Config& c) { c.layout.solo_box = NormBox{0.1, 0.1, 0.5, 0.5}; }, true},
    };
    for (const auto& c : cases) {
        // Each case edits its own clone, so one case's change never leaks into base or into the
        // next case.
        Config changed = config::clone_config(base);
        c.change(changed);
        EXPECT_EQ(pipeline::look_fingerprint(changed) != fp, c.changes) << c.name;
    }
    Config solo = config::clone_config(base);
    solo.layout.solo_box = NormBox{0.1, 0.1, 0.5, 0.5};
    EXPECT_NE(pipeline::look_text(solo).find("\"solo_box\":[0.1,0.1,0.5,0.5]"), std::string::npos);
}

// look_changed reports a change only when manifest.json exists and look.txt is missing, is not
// UTF-8, or differs from the fingerprint once surrounding spaces and line ends are trimmed.
// Without a manifest it always reports no change.
TEST(LookFingerprint, ChangeTestAgainstTheStoredLook) {
    const std::string fp = "0123456789abcdef";
    struct Case {
        const char* name;
        std::optional<std::string> look;  // "look.txt" content, none: absent
        bool manifest;
        bool changed;
    };
    const Case cases[] = {
        {"never finished", std::nullopt, false, false},
        {"finished before without a look file", std::nullopt, true, true},
        {"same look", fp, true, false},
        {"same look with a line end and spaces", "  " + fp + "\r\n", true, false},
        {"other look", "fedcba9876543210", true, true},
        {"look file that is not UTF-8", std::string("\xff\xfe", 2), true, true},
        {"look file that is not UTF-8, never finished", std::string("\xff\xfe", 2), false, false},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps files written by earlier cases out of later ones.
        TempDir dir("look");
        if (c.look) testsupport::write_file(dir / "look.txt", *c.look);
        if (c.manifest) testsupport::write_file(dir / "manifest.json", "{}");
        testing::internal::CaptureStdout();
        const bool changed = pipeline::look_changed(dir.path(), fp);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(changed, c.changed) << c.name;
        // The notice, with its four leading spaces, is printed exactly when the result is true and
        // never otherwise.
        EXPECT_EQ(out, c.changed ? "    the look changed since this clip was made - re-rendering it\n" : "")
            << c.name;
    }
}

// Checks rfc3339(time, nanoseconds, offset in seconds). The fraction is left out at zero, and
// otherwise shows 3, 6 or 9 digits, the fewest that hold it exactly. The offset is always written
// as signed hours and minutes, never as a letter.
TEST(Manifest, CreatedIsRfc3339WithTheShortestFractionAndANumericOffset) {
    // tm{} zeroes every field. tm_year counts from 1900 and tm_mon is zero-based, so 2 is March.
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 18;
    t.tm_min = 4;
    t.tm_sec = 5;
    struct Case {
        long nanos;
        long offset;
        const char* expected;
    };
    // For example, 250000000 ns becomes .250 and 1000 ns becomes .000001. An offset of 19800 s is
    // 5 h 30 min, written +05:30, and -12600 s is written -03:30.
    const Case cases[] = {
        {0, 0, "2025-03-01T18:04:05+00:00"},
        {250000000, 19800, "2025-03-01T18:04:05.250+05:30"},
        {1000, -12600, "2025-03-01T18:04:05.000001-03:30"},
        {123456789, 3600, "2025-03-01T18:04:05.123456789+01:00"},
        {120000, -28800, "2025-03-01T18:04:05.000120-08:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline::rfc3339(t, c.nanos, c.offset), c.expected);
    // The local time changes from run to run, so only its shape is checked.
    const std::string now = pipeline::rfc3339_local_now();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << now;
}

// serialize_manifest writes its members in a fixed order. An unset hook becomes null, the empty
// lists become [], and a non-finite total becomes null.
TEST(Manifest, MembersInOrderWithNullHookAndNonFiniteAsNull) {
    pipeline::Manifest m;
    m.clip = "clips_in/a.mp4";
    m.slug = "a";
    m.output = "out/a_9x16.mp4";
    m.timings = {{"probe", 0.5, false}, {"transcribe", 0.0, true}};
    m.total_seconds = std::numeric_limits<double>::infinity();
    const util::Json j = pipeline::serialize_manifest(m);
    std::vector<std::string> keys;
    // The key list is compared with an exact sequence, so the JSON type must give back its members
    // in the order they were written.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"clip", "slug", "created", "tier", "media", "audio",
                                              "transcript_summary", "subtitle", "render", "hook", "hooks", "output",
                                              "outputs", "timings", "total_seconds"}));
    EXPECT_TRUE(j["hook"].is_null());
    EXPECT_TRUE(j["hooks"].is_array() && j["hooks"].empty());
    EXPECT_TRUE(j["outputs"].is_array() && j["outputs"].empty());
    std::vector<std::string> summary_keys;
    for (const auto& [k, v] : j["transcript_summary"].items()) summary_keys.push_back(k);
    EXPECT_EQ(summary_keys,
              (std::vector<std::string>{"language", "language_probability", "words", "mean_confidence", "text"}));

    TempDir dir("manifest");
    ASSERT_TRUE(util::write_json(dir / "manifest.json", j));
    const std::string text = testsupport::read_file(dir / "manifest.json");
    // write_json indents nested objects and writes 0.0 with its decimal point, so the cached
    // timing entry appears in exactly this text.
    EXPECT_NE(text.find("\"total_seconds\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("{\n      \"stage\": \"transcribe\",\n      \"seconds\": 0.0,\n      \"cached\": true\n    }"),
              std::string::npos)
        << text;
}

TEST(Manifest, WordStatsCountEveryWordAndAverageTheirProbability) {
    transcript::Transcript t;
    // With no words the mean is 0.0 rather than a division by zero.
    EXPECT_EQ(pipeline::word_stats(t), (std::pair<std::uint64_t, double>{0, 0.0}));
    t.segments.resize(2);
    t.segments[0].words = {{0.0, 0.5, " a", 0.5}, {0.5, 1.0, " b", 1.0}};
    t.segments[1].words = {{1.0, 1.5, " c", 0.3}};
    auto [n, mean] = pipeline::word_stats(t);
    EXPECT_EQ(n, 3u);
    // The mean is (0.5 + 1.0 + 0.3) / 3 = 0.6, taken over every word in every segment.
    EXPECT_DOUBLE_EQ(mean, 0.6);
}

// Builds a plan whose hook lasts 1.5 s from hook_start. The optional segments are the stretches a
// context body keeps.
hook::HookPlan plan(double trim_start, double trim_end, double hook_start, std::vector<hook::Range> segments = {}) {
    return hook::HookPlan{trim_start, trim_end, hook_start, hook_start + 1.5, "verbal", "t", "r", {}, segments, ""};
}

TEST(Cuts, BodiesGroupPlansThatKeepTheSameStretches) {
    // Context mode: plans 1 and 3 keep the same stretches and share a body.
    const std::vector<hook::HookPlan> plans = {plan(0, 30, 5, {{1, 4}, {10, 20}}), plan(0, 30, 12),
                                               plan(2, 28, 25, {{1, 4}, {10, 20}})};
    // Plans 0 and 2 list the same stretches, so they share the first group. Plan 1 has no
    // stretches and gets its own body made from its trim, 0 to 30.
    auto ctx = pipeline::body_groups(plans, "context", 40.0);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0].members, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(ctx[1].members, (std::vector<std::size_t>{1}));
    EXPECT_EQ(ctx[1].ranges, (std::vector<hook::Range>{{0, 30}}));
    // With true and group index 1, the tag is "_g2", a one-based group number.
    EXPECT_EQ(pipeline::body_tag("context", true, 1), "_g2");

    // Any other mode: one body, the first plan's trim, for every plan.
    auto whole = pipeline::body_groups(plans, "whole", 40.0);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].ranges, (std::vector<hook::Range>{{0, 30}}));
    EXPECT_EQ(whole[0].members, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(pipeline::body_tag("whole", true, 0), "");

    // No plan: the whole clip, no member, no tag.
    auto none = pipeline::body_groups({}, "context", 40.0);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].ranges, (std::vector<hook::Range>{{0, 40}}));
    EXPECT_TRUE(none[0].members.empty());
    EXPECT_EQ(pipeline::body_tag("context", false, 0), "");
}

// Two stories share a body only when every stretch starts and ends at the
// same time: a body cut short at one end would play the wrong story.
TEST(Cuts, StoriesThatDifferInAnyEndGetTheirOwnBodies) {
    using Ranges = std::vector<hook::Range>;
    const struct {
        const char* name;
        Ranges a, b;
        std::size_t bodies;
    } cases[] = {
        {"the same stretches", {{1, 4}, {10, 20}}, {{1, 4}, {10, 20}}, 1},
        {"a later end", {{1, 4}, {10, 20}}, {{1, 4}, {10, 18}}, 2},
        {"a first end", {{1, 4}, {10, 20}}, {{1, 3}, {10, 20}}, 2},
        {"a start", {{1, 4}, {10, 20}}, {{2, 4}, {10, 20}}, 2},
        {"one stretch more", {{1, 4}}, {{1, 4}, {10, 20}}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipeline::same_ranges(c.a, c.b), c.bodies == 1) << c.name;
        // In every case the last body holds b's stretches: a separate body of its own when they
        // differ, or the single shared body when they are the same.
        const auto bodies = pipeline::body_groups({plan(0, 30, 5, c.a), plan(0, 30, 12, c.b)}, "context", 40.0);
        ASSERT_EQ(bodies.size(), c.bodies) << c.name;
        EXPECT_EQ(bodies.back().ranges, c.b) << c.name;
    }
}

TEST(Cuts, NamesKeysAndOffsets) {
    // The only cut of one gets no version suffix. Index 1 of 2 is written as _v2.
    EXPECT_EQ(pipeline::cut_name("clip", 0, 1), "clip_9x16.mp4");
    EXPECT_EQ(pipeline::cut_name("clip", 1, 2), "clip_v2_9x16.mp4");
    // Every number keeps at least one decimal, so 20 is written 20.0, while 31.25 is written in
    // full.
    EXPECT_EQ(pipeline::ranges_text({{12.5, 20}, {31.25, 40}}), "[(12.5, 20.0), (31.25, 40.0)]");
    EXPECT_EQ(pipeline::ranges_text({}), "[]");
    EXPECT_EQ(pipeline::ranges_text({{0, 0.1}}), "[(0.0, 0.1)]");
    // The key joins the fingerprint, the ranges text, and the hook start and end at three
    // decimals: 1.0 and 1.0 + 1.5 give 1.000 and 2.500.
    EXPECT_EQ(pipeline::cut_key("0123456789abcdef", {{0.5, 3}}, plan(0.5, 3, 1.0)),
              "0123456789abcdef|[(0.5, 3.0)]|1.000|2.500");
    // Offsets are running sums of range lengths, one fewer than the ranges: 20 − 12.5 = 7.5, then
    // 7.5 + (40 − 31.25) = 16.25. The last range's length is never added.
    EXPECT_EQ(pipeline::cumulative_offsets({{12.5, 20}, {31.25, 40}, {50, 51}}), (std::vector<double>{7.5, 16.25}));
    EXPECT_TRUE(pipeline::cumulative_offsets({{1, 2}}).empty());
    // Spans are shown with one decimal, so 1.25 appears as 1.2 and 20.06 as 20.1.
    EXPECT_EQ(pipeline::format_spans({{1.25, 4}, {10, 20.06}}), (std::vector<std::string>{"1.2-4.0s", "10.0-20.1s"}));
}

}  // namespace
