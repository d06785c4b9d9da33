// The hook plan record: body-timeline arithmetic over the kept ranges, and
// "hook.json" with its all-or-nothing reader.
#include <gtest/gtest.h>

#include "hook.h"
#include "support.h"

using hook::HookPlan;

namespace {

// Builds a plan whose hook is fixed at 5-9 s, with style "verbal" and title "Clip". Only the story
// segments and the trim vary, so the time cases below can reason from a known hook and the default
// trim of 2-32 s.
HookPlan plan_with(std::vector<hook::Range> segments, double trim_start = 2.0, double trim_end = 32.0) {
    HookPlan p;
    p.trim_start = trim_start;
    p.trim_end = trim_end;
    p.hook_start = 5.0;
    p.hook_end = 9.0;
    p.hook_style = "verbal";
    p.title = "Clip";
    p.segments = std::move(segments);
    return p;
}

// Reads a plan list from text, not from a file, so a reader error comes back as a failed Result
// with the visitor's message and without the file-path context that read_plans adds.
Result<std::vector<HookPlan>> parse(const std::string& text) {
    return util::parse_json_record(text, [](const util::Json& v) { return hook::visit_hook_plan_list(v); });
}

// The required fields without braces or brackets, so cases can wrap them in an object, append keys
// after the last field, or cut them at a key with substr. The whole numbers 30 and 4 check that
// integers are accepted as times.
const std::string kRequired =
    R"("trim_start": 1.5, "trim_end": 30, "hook_start": 4, "hook_end": 8.25, "hook_style": "payoff",)"
    R"( "title": "Kya scene hai", "reasoning": "peak", "adjustments": ["note one"])";

}  // namespace

// With no segments, the trim alone is kept: 2-32 s gives 30 s, and source 5 s lands 5 - 2 = 3 s
// into the output.
TEST(HookPlanTime, KeptRangesAndBodyClock) {
    const HookPlan trim_only = plan_with({});
    EXPECT_EQ(hook::kept_segments(trim_only), (std::vector<hook::Range>{{2.0, 32.0}}));
    EXPECT_DOUBLE_EQ(hook::kept_seconds(trim_only), 30.0);
    EXPECT_EQ(hook::source_to_output_time(trim_only, 5.0), (hook::OutputTime{true, 3.0}));

    // Segments replace the trim; they are taken in the given order, unsorted.
    const HookPlan story = plan_with({{10, 20}, {30, 40}});
    // A source time and what the body clock should report for it. Against ranges 10-20 and 30-40,
    // source 35 is the 10 s of the first range plus 5 s into the second, so 15. Any time outside a
    // range reports not kept, together with 20, the kept total.
    struct Case {
        double t;
        hook::OutputTime want;
    };
    // 20 is the first range's end and counts as outside, because the next range starts at 30.
    // 9.9999995 sits a hair under 10 yet maps to output 0, as the range start.
    for (const Case& c : {Case{35, {true, 15}}, Case{25, {false, 20}}, Case{20, {false, 20}},
                          Case{9.9999995, {true, 0}}, Case{10, {true, 0}}, Case{45, {false, 20}}}) {
        EXPECT_EQ(hook::source_to_output_time(story, c.t), c.want) << c.t;
    }
    // The kept length is the sum of the ranges, 10 + 10, not the distance from 10 to 40.
    EXPECT_DOUBLE_EQ(hook::kept_seconds(story), 20.0);
    // A range's end belongs to the next range only when that one starts there.
    EXPECT_EQ(hook::source_to_output_time(plan_with({{10, 20}, {20, 30}}), 20.0), (hook::OutputTime{true, 10}));
    // Listed order sets output order: 30-40 plays first for 10 s, so source 12, in the
    // second-listed range, lands at 10 + (12 - 10) = 12.
    const HookPlan reversed = plan_with({{30, 40}, {10, 20}});
    EXPECT_EQ(hook::source_to_output_time(reversed, 12.0), (hook::OutputTime{true, 12}));
}

// Two plans, one with story fields and notes and one without, must be written and read back equal
// field by field.
TEST(HookPlanFile, WritesEveryFieldAndReadsBackEqual) {
    testsupport::TempDir dir;
    HookPlan a = plan_with({{10.25, 20}, {30, 41.5}});
    // One note holds embedded quotes, so the writer's escaping is part of what the final equality
    // checks.
    a.adjustments = {"hook was 7.2s, clamped to 4.0s", "kept the \"setup\" line"};
    a.segments_for = "context";
    a.reasoning = "raises a question";
    HookPlan b = plan_with({});
    b.hook_style = "freeze";
    // The file sits one folder below the temporary directory, and the write is expected to succeed
    // there.
    const fs::path file = dir / "work" / "hook.json";
    ASSERT_TRUE(hook::write_plans(file, {a, b}));

    const std::string text = testsupport::read_file(file);
    // The first "segments" key must be followed by the pairs in exactly this pretty-printed
    // layout, with the whole time 20 written as 20.0. Comparing against the key's own position
    // pins the layout to the start of that field.
    EXPECT_EQ(text.find("\"segments\": [\n      [\n        10.25,\n        20.0\n      ],"), text.find("\"segments\""))
        << text;
    // Each key is searched from where the previous one was found, so the check fails unless the
    // writer emits the fields in this order.
    const auto keys = std::vector<std::string>{"trim_start", "trim_end", "hook_start", "hook_end", "hook_style",
                                               "title", "reasoning", "adjustments", "segments", "segments_for"};
    std::size_t at = 0;
    for (const auto& k : keys) {
        const auto pos = text.find("\"" + k + "\"", at);
        ASSERT_NE(pos, std::string::npos) << k;
        at = pos;
    }

    // The read-back list must equal both plans, including the second one's empty segments and
    // empty segments_for.
    auto back = hook::read_plans(file);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, (std::vector<HookPlan>{a, b}));
}

TEST(HookPlanFile, ReaderAcceptsOnlyWholeValidLists) {
    // Accepted: optional story fields absent, unknown keys, whole numbers as times.
    auto ok = parse("[{" + kRequired + R"(, "mood": "hype"}])");
    ASSERT_TRUE(ok) << ok.error().joined();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_DOUBLE_EQ((*ok)[0].trim_end, 30.0);
    EXPECT_DOUBLE_EQ((*ok)[0].hook_start, 4.0);
    EXPECT_TRUE((*ok)[0].segments.empty());
    // An absent segments_for reads as empty text.
    EXPECT_EQ((*ok)[0].segments_for, "");
    EXPECT_EQ((*ok)[0].adjustments, std::vector<std::string>{"note one"});

    // Story segments are read from two-element number arrays, and the whole numbers 1 and 7 are
    // accepted as times.
    auto story = parse("[{" + kRequired + R"(, "segments": [[1, 2.5], [7, 9]], "segments_for": "context"}])");
    ASSERT_TRUE(story) << story.error().joined();
    EXPECT_EQ((*story)[0].segments, (std::vector<hook::Range>{{1, 2.5}, {7, 9}}));

    // Each rejected text, paired with the part of the reader's error it must produce.
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // part of the reader's error
    };
    // A single valid plan object. Used bare, it is the top-level-not-a-list case; used as a valid
    // first element, it shows that one bad element refuses the whole list.
    const std::string good = "{" + kRequired + "}";
    const std::vector<Case> rejected = {
        {"top level not a list", good, "invalid type"},
        {"missing title", "[" + good + R"(, {"trim_start": 0, "trim_end": 1, "hook_start": 0, "hook_end": 1,)"
                              R"( "hook_style": "verbal", "reasoning": "", "adjustments": []}])",
         "missing field `title`"},
        {"duplicate key", "[{" + kRequired + R"(, "title": "again"}])", "title"},
        {"time as null", R"([{"trim_start": null, )" + kRequired.substr(kRequired.find("\"trim_end\"")) + "}]",
         "trim_start"},
        {"time as text", R"([{"trim_start": "1.5", )" + kRequired.substr(kRequired.find("\"trim_end\"")) + "}]",
         "trim_start"},
        {"pair of three", "[{" + kRequired + R"(, "segments": [[1, 2, 3]]}])", "invalid length 3"},
        {"pair as object", "[{" + kRequired + R"(, "segments": [{"start": 1, "end": 2}]}])", "invalid type"},
        {"segments null", "[{" + kRequired + R"(, "segments": null}])", "segments"},
        {"adjustment not text", "[{" + kRequired.substr(0, kRequired.find("\"adjustments\"")) +
                                    R"("adjustments": [1]}])",
         "invalid type"},
        {"element not an object", "[" + good + ", 7]", "invalid type"},
    };
    // Every text must fail, and its joined error must contain the expected part; a good first
    // element never lets a list through in part.
    for (const auto& c : rejected) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().joined().find(c.message), std::string::npos) << c.what << ": " << r.error().joined();
    }
}

// The file is valid JSON but lacks required fields. The outermost error context names the file's
// path, and a missing file is refused too.
TEST(HookPlanFile, BrokenFileIsReportedWithItsPath) {
    testsupport::TempDir dir;
    const fs::path file = dir / "hook.json";
    testsupport::write_file(file, "[{\"trim_start\": 1}]");
    auto r = hook::read_plans(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "parsing " + util::path_text(file) + " as JSON");
    EXPECT_FALSE(hook::read_plans(dir / "missing.json"));
}

// ---------------------------------------------------------------------------
// Hook and trim choice

namespace {

using util::Json;

// One transcript word: its start and end in seconds, and its text.
struct W {
    double start, end;
    const char* word;
};

// One segment per word list; the segment's text is its words joined.
transcript::Transcript transcript_of(const std::vector<std::vector<W>>& segments) {
    // Each word, and the segment text, gets a leading space before the word. A segment's start and
    // end come from its first and last words; an empty word list leaves them at the Segment
    // defaults.
    transcript::Transcript t;
    for (const auto& words : segments) {
        transcript::Segment s;
        for (const auto& w : words) {
            s.words.push_back(transcript::Word{w.start, w.end, std::string(" ") + w.word, 0.9});
            s.text += std::string(" ") + w.word;
        }
        if (!words.empty()) {
            s.start = words.front().start;
            s.end = words.back().end;
        }
        t.segments.push_back(std::move(s));
    }
    return t;
}

// Each word its own segment.
transcript::Transcript words_of(const std::vector<W>& words) {
    // Wraps each word in a one-word list, so the transcript has one line per word; the story cases
    // below count their lines this way.
    std::vector<std::vector<W>> segs;
    for (const auto& w : words) segs.push_back({w});
    return transcript_of(segs);
}

// The default config with only the trim mode and the trim pad changed. The 0.4 s pad shows up in
// the dead-air case's numbers.
config::Config with_trim(const std::string& mode, double pad = 0.4) {
    config::Config c = config::default_config();
    c.edit.trim_mode = mode;
    c.edit.trim_pad_secs = pad;
    return c;
}

// A model answer with a single "reaction" hook. The reasoning carries spaces at both ends, so the
// cases can check that it comes back trimmed.
Json answer(double ts, double te, double hs, double he, const std::string& title = "Boss fight") {
    return Json{{"trim_start", ts},
                {"trim_end", te},
                {"hooks", Json::array({Json{{"hook_start", hs},
                                            {"hook_end", he},
                                            {"hook_style", "reaction"},
                                            {"title", title},
                                            {"reasoning", " raises a question "}}})}};
}

}  // namespace

// The request's text, token budget, hook count and schema all follow the number of hooks asked
// for.
TEST(HookRequest, MessageSchemaAndTokensFollowTheHookCount) {
    const transcript::Transcript t;
    const signals::Signals s;
    // An empty transcript and empty signals leave the timeline blank, and the clip length prints
    // at one decimal.
    EXPECT_EQ(hook::hook_user_message(t, s, {}, 60.0, 1),
              "Clip length: 60.0 seconds.\n\nTimeline:\n\n\nChoose the trim and the single best hook.");
    // 12.25 prints as 12.2 at one decimal. Asking for three hooks switches the closing instruction
    // to one that demands separate moments.
    EXPECT_EQ(hook::hook_user_message(t, s, {}, 12.25, 3),
              "Clip length: 12.2 seconds.\n\nTimeline:\n\n\nChoose the trim, then give 3 DIFFERENT hook options, "
              "best first. Each must be a genuinely separate moment - at least several seconds apart, and ideally a "
              "different kind of moment (a spoken line, a reaction, a visible payoff). Do not give 3 variations of "
              "the same instant.");
    // One hook gives 660 tokens and six give 1960; both fit 400 plus 260 per hook.
    EXPECT_EQ(hook::hook_max_tokens(1), 660u);
    EXPECT_EQ(hook::hook_max_tokens(6), 1960u);
    // The asked count is clamped into 1..6: 0 becomes 1 and 9 becomes 6.
    EXPECT_EQ(hook::hook_count(0), 1u);
    EXPECT_EQ(hook::hook_count(9), 6u);
    // The schema's maxItems follows the count, 2 here. The title and reasoning caps of 80 and 200
    // match the lengths the text cleaning enforces below.
    EXPECT_EQ(util::json_compact(hook::hook_schema(2)),
              R"({"type":"object","properties":{"trim_start":{"type":"number"},"trim_end":{"type":"number"},)"
              R"("hooks":{"type":"array","minItems":1,"maxItems":2,"items":{"type":"object","properties":{)"
              R"("hook_start":{"type":"number"},"hook_end":{"type":"number"},"hook_style":{"type":"string",)"
              R"("enum":["verbal","reaction","payoff","freeze"]},"title":{"type":"string","maxLength":80},)"
              R"("reasoning":{"type":"string","maxLength":200}},"required":["hook_start","hook_end","hook_style",)"
              R"("title","reasoning"],"additionalProperties":false}}},"required":["trim_start","trim_end","hooks"],)"
              R"("additionalProperties":false})");
    // Only these fixed parts of the system prompt are checked; the rest of its wording is not
    // asserted here.
    const std::string prompt = hook::hook_system_prompt();
    for (const char* part : {"Weigh these properly. The best moment in a livestream clip is usually NOT the most "
                             "articulate sentence - it is the moment something HAPPENED.",
                             "Choose:", "Rules:", "  verbal   ", "  EXCITED "}) {
        EXPECT_NE(prompt.find(part), std::string::npos) << part;
    }
}

// Every repair of the choice, with its note, one case each.
TEST(HookChoice, RepairsEveryAnswerIntoRangeWithItsNote) {
    // Each case holds the trim mode, the transcript words, the model's answer and the clip length,
    // then the exact notes expected in order, then the repaired trim and hook.
    struct Case {
        const char* what;
        std::string mode;
        std::vector<W> words;
        Json answer;
        double duration;
        std::vector<std::string> notes;
        double ts, te, hs, he;
    };
    // Dead air, traced: the first word at 3.2 s less the 0.4 s pad gives 2.8, and the last word's
    // end at 55.0 plus the pad gives 55.4. So 2.8 + 4.6 = 7.4 s is trimmed, and the 0.35 s
    // sentence extension then gives 55.75. Hook after the trim: the start moves to 0 + 0.3 * 60 =
    // 18, leaving 74 - 18 = 56 s, which is clamped to 4 s.
    const std::vector<Case> cases = {
        {"none, model trims", "none", {}, answer(5, 60, 20, 24), 60,
         {"keeping the whole clip (trim_mode = none)"}, 0, 60, 20, 24},
        {"none, model keeps all", "none", {}, answer(0, 60, 20, 24), 60, {}, 0, 60, 20, 24},
        {"dead air at both ends",
         "dead_air",
         {{3.2, 3.6, "a"}, {20.0, 20.5, "b"}, {54.5, 55.0, "c"}},
         answer(0, 60, 20, 24),
         60,
         {"kept the whole clip, trimmed 7.4s of silence from the ends",
          "clip end extended 0.35s to finish the sentence"},
         2.8, 55.75, 20, 24},
        {"trim out of range", "llm", {}, answer(-5, 80, 20, 24), 60,
         {"trim_start -5.0 out of range, reset to 0", "trim_end 80.0 out of range, reset to 60.0"}, 0, 60, 20, 24},
        {"trim too short", "llm", {}, answer(10, 15, 20, 24), 60,
         {"trimmed body was only 5.0s, using the whole clip"}, 0, 60, 20, 24},
        {"hook after the trim", "llm", {}, answer(0, 60, 70, 74), 60,
         {"hook_start 70.0 outside the trim, moved inside", "hook was 56.0s, clamped to 4.0s"}, 0, 60, 18, 22},
        {"hook too long", "llm", {}, answer(0, 60, 10, 18), 60, {"hook was 8.0s, clamped to 4.0s"}, 0, 60, 10, 14},
        {"times far past any clip", "llm", {}, answer(1e300, -2e300, 8.5e298, 1e308), 60,
         {"trim_start 1e+300 out of range, reset to 0", "trim_end -2e+300 out of range, reset to 60.0",
          "hook_start 8.5e+298 outside the trim, moved inside", "hook was 1e+308s, clamped to 4.0s"},
         0, 60, 18, 22},
        {"hook at the trim end keeps 4 s", "llm", {}, answer(0, 60, 59, 63), 60, {}, 0, 60, 56, 60},
        {"hook snapped onto words",
         "llm",
         {{10.0, 10.6, "w1"}, {20.0, 20.6, "w2"}, {24.1, 24.4, "w3"}, {24.5, 25.0, "w4"}},
         answer(0, 60, 20.3, 24.0),
         60,
         {"hook start moved 0.30s earlier onto a word boundary", "hook extended 1.00s to finish the phrase"},
         0, 60, 20, 25},
        {"hook over the budget", "llm", {{30.0, 36.0, "long"}}, answer(0, 60, 30, 36), 60,
         {"hook capped at 5.0s (60s source -> 5.0s budget)"}, 0, 60, 30, 35},
        {"short clip budget", "llm", {{5.0, 10.0, "x"}}, answer(0, 20, 5, 10), 20,
         {"hook capped at 3.0s (20s source -> 3.0s budget)"}, 0, 20, 5, 8},
        // The cap is 40% of the 20 s body (8 s), not of the trim's end at 120 s.
        {"hook over 40% of a late body",
         "llm",
         {{102.0, 102.5, "a"}, {108.0, 111.0, "b"}},
         answer(100, 120, 102, 108),
         120,
         {"hook extended 3.00s to finish the phrase", "hook capped at 8.0s (120s source -> 10.0s budget)"},
         100, 120, 102, 110},
        // A trim start inside a word moves to just before it, so the body
        // opens on the whole word.
        {"trim start inside a word", "llm", {{10.0, 10.6, "w"}}, answer(10.3, 60, 20, 24), 60, {}, 9.85, 60, 20,
         24},
    };
    // Snapping, traced: start 20.3 lies inside the word at 20.0-20.6, so it moves 0.30 s back. End
    // 24.0 falls just before the close words at 24.1 and 24.5-25.0, so it is extended to 25.0. In
    // the late body, the hook stretched to 111 is capped at 40% of the 100-120 body, 102 + 8 =
    // 110, which is below the 10 s budget.
    for (const auto& c : cases) {
        auto plans = hook::plans_from_answer(with_trim(c.mode), words_of(c.words), c.answer, c.duration, 1);
        ASSERT_TRUE(plans) << c.what << ": " << plans.error().joined();
        ASSERT_EQ(plans->size(), 1u) << c.what;
        const HookPlan& p = plans->front();
        EXPECT_EQ(p.adjustments, c.notes) << c.what;
        EXPECT_NEAR(p.trim_start, c.ts, 1e-9) << c.what;
        EXPECT_NEAR(p.trim_end, c.te, 1e-9) << c.what;
        EXPECT_NEAR(p.hook_start, c.hs, 1e-9) << c.what;
        EXPECT_NEAR(p.hook_end, c.he, 1e-9) << c.what;
        // In every case the style passes through the repairs unchanged, the reasoning comes back
        // trimmed, and a plain choice fills in no story segments.
        EXPECT_EQ(p.hook_style, "reaction");
        EXPECT_EQ(p.reasoning, "raises a question");
        EXPECT_TRUE(p.segments.empty() && p.segments_for.empty());
    }
}

TEST(HookChoice, ReadsAnyAnswerWithDefaults) {
    const auto cfg = with_trim("llm");
    const transcript::Transcript none;
    // Seven options for three hooks: the first three are used.
    Json seven = answer(0, 60, 1, 5);
    for (int i = 1; i < 7; ++i) {
        // The six added options carry a style outside the four and a blank title, so the second
        // plan shows how each is handled.
        seven["hooks"].push_back(Json{{"hook_start", 8.0 * i}, {"hook_end", 8.0 * i + 4}, {"hook_style", "odd"},
                                      {"title", "   "}, {"reasoning", "r"}});
    }
    // Only the first three of the seven options come back, in order.
    auto three = hook::plans_from_answer(cfg, none, seven, 60, 3);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[1].hook_style, "odd") << "a style outside the four is kept";
    // A title of only spaces becomes the default "Clip".
    EXPECT_EQ((*three)[1].title, "Clip");

    // No trim_end: the clip's end. Wrong kinds take their defaults.
    Json loose = {{"trim_start", 2},
                  {"hooks", Json::array({Json{{"hook_start", "5"}, {"hook_end", true}, {"hook_style", 7},
                                              {"title", Json::array()}}})}};
    // A string time, a boolean end, a numeric style and an array title each fall back to a default
    // instead of failing the answer.
    auto one = hook::plans_from_answer(cfg, none, loose, 60, 1);
    ASSERT_TRUE(one);
    const HookPlan& p = one->front();
    EXPECT_EQ(p.trim_end, 60.0);
    EXPECT_EQ(p.hook_style, "verbal");
    EXPECT_EQ(p.title, "Clip");
    EXPECT_EQ(p.reasoning, "");
    // hook_start 0 lies before the trim at 2: moved inside, at 2 + 0.3 * 58.
    EXPECT_NEAR(p.hook_start, 19.4, 1e-9);

    // Hooks that are not a non-empty array, and answers that are not objects, all fail with the
    // same message.
    for (const Json& bad : {Json{{"trim_start", 0}, {"hooks", "none"}}, Json::array({1, 2}), Json("text"),
                            Json{{"hooks", Json::array()}}}) {
        auto r = hook::plans_from_answer(cfg, none, bad, 60, 1);
        ASSERT_FALSE(r) << bad.dump();
        EXPECT_EQ(r.error().joined(), "the model returned no hooks");
    }
}

TEST(HookChoice, ModelTextIsCleanedAndCapped) {
    // A title that mixes line breaks, a tab, an escape sequence and other control characters,
    // followed by 200 filler bytes, so both the cleaning and the 80-character cap are exercised.
    const std::string forged = "Boss\n@progress 1.0000\tHACKED\x1b[2J\r\xc2\x85\xe2\x80\xae" + std::string(200, 't');
    Json a = answer(0, 60, 20, 24, forged);
    a["hooks"][0]["reasoning"] = forged + std::string(300, 'r');
    a["hooks"][0]["hook_style"] = "\x1b[31mverbal\n";
    auto plans = hook::plans_from_answer(with_trim("llm"), {}, a, 60, 1);
    ASSERT_TRUE(plans);
    const HookPlan& p = plans->front();
    // No cleaned field may keep a byte below 0x20 or DEL, nor either of the two multibyte
    // characters from the input.
    for (const std::string* s : {&p.title, &p.reasoning, &p.hook_style}) {
        for (unsigned char c : *s) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << *s;
        EXPECT_EQ(s->find("\xc2\x85"), std::string::npos);
        EXPECT_EQ(s->find("\xe2\x80\xae"), std::string::npos);
    }
    // The line break, the tab and the escape byte before visible text each become a space rather
    // than being dropped, so the visible words keep their spacing.
    EXPECT_EQ(p.title.rfind("Boss @progress 1.0000 HACKED [2J", 0), 0u) << p.title;
    // These caps match the schema's maxLength values of 80 and 200.
    EXPECT_EQ(p.title.size(), 80u);
    EXPECT_EQ(p.reasoning.size(), 200u);
    // The style is not trimmed: the spaces standing in for the controls at both ends remain.
    EXPECT_EQ(p.hook_style, " [31mverbal ");
    // Characters, not bytes, are counted; a cut never splits one.
    EXPECT_EQ(hook::clean_model_text("कौन है", 3), "कौन");
    // An invalid byte becomes the replacement character, and the surrounding spaces are trimmed.
    EXPECT_EQ(hook::clean_model_text("  \xff ok ", 10), "\xef\xbf\xbd ok");
}

TEST(HookChoice, OptionsTooCloseToAnEarlierOneAreDropped) {
    // A plan carrying only hook times, which are all that drop_close_hooks is shown to compare.
    auto plan = [](double hs, double he) {
        HookPlan p;
        p.hook_start = hs;
        p.hook_end = he;
        return p;
    };
    // An option starting 0.5 s after the earlier one ends is dropped; one starting 1 s after is
    // kept.
    EXPECT_EQ(hook::drop_close_hooks({plan(12, 16), plan(16.5, 20)}).size(), 1u);
    EXPECT_EQ(hook::drop_close_hooks({plan(12, 16), plan(17, 21)}).size(), 2u);
    // Only survivors are compared against: the third is far from the first.
    const auto kept = hook::drop_close_hooks({plan(12, 16), plan(16.5, 20), plan(18, 22), plan(5, 11.5)});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].hook_start, 18);
}

// ---------------------------------------------------------------------------
// Context edit

TEST(ContextEdit, WindowAndShortestLength) {
    // The window keeps the asked 60 s on a 100 s clip but never goes under 20 s, even when the
    // clip itself is only 10 s long.
    EXPECT_EQ(hook::story_window(100, 60), 60);
    // The shortest story is 25 s for a 100 s clip asked for 60 s; it follows an asked 20 s and
    // falls to 5 s on a 10 s clip.
    EXPECT_EQ(hook::shortest_story(100, 60), 25);
    EXPECT_EQ(hook::story_window(100, 10), 20);
    EXPECT_EQ(hook::shortest_story(100, 20), 20);
    EXPECT_EQ(hook::story_window(10, 60), 20);
    EXPECT_EQ(hook::shortest_story(10, 20), 5);
    // A NaN request still yields the 20 s floor rather than a NaN window.
    EXPECT_EQ(hook::story_window(100, std::nan("")), 20) << "bounds never inverted";
}

namespace {

// A plan with a 0-200 s trim, the given hook and title, and no story segments. The trim lies well
// beyond every word used below.
HookPlan hook_at(double hs, double he, const std::string& title = "Kya scene") {
    HookPlan p;
    p.trim_start = 0;
    p.trim_end = 200;
    p.hook_start = hs;
    p.hook_end = he;
    p.title = title;
    return p;
}

}  // namespace

TEST(ContextEdit, NumberedLinesMarkTheHookAndInterleaveScreenNotes) {
    // Three lines: L1 at 10.0-11.9, L2 at 12.0-14.0 with the hook at 12.2-13.5 inside it, and L3
    // at 16.0-17.0.
    const auto t = transcript_of({{{10.0, 11.0, "pehle"}, {11.1, 11.9, "dekho"}},
                                  {{12.0, 13.0, "boss"}, {13.1, 14.0, "aaya!"}},
                                  {{16.0, 17.0, "gg"}}});
    // The padded description comes out trimmed, the on-screen text quoted, and the action prefixed
    // with "streamer".
    screen::ScreenEvent at_line{.t = 12.0, .description = " boss appears ", .on_screen_text = "BOSS",
                                .person_action = "shouts"};
    screen::ScreenEvent bare{.t = 12.4, .description = "smoke"};
    // Events are passed out of order. The one at 6.5 s, before the first line, does not appear;
    // the notes at 12.0 and 12.4 both follow L2, in time order.
    screen::ScreenEvent too_early{.t = 6.5, .description = "menu"};
    auto lines = hook::story_lines(t, {at_line, too_early, bare}, hook_at(12.2, 13.5), 20);
    ASSERT_TRUE(lines);
    // Hook indices count lines from zero, so L2 is index 1.
    EXPECT_EQ(lines->first_hook, 1u);
    EXPECT_EQ(lines->last_hook, 1u);
    EXPECT_EQ(lines->text,
              "   L1 [10.0s] pehle dekho\n"
              ">> L2 [12.0s] boss aaya!\n"
              "     (12s on screen: boss appears; text \"BOSS\"; streamer shouts)\n"
              "     (12s on screen: smoke)\n"
              "   L3 [16.0s] gg\n");
    // The message names the hook by its line labels and times, then gives the numbered lines, then
    // asks for one label per line.
    EXPECT_EQ(hook::story_user_message(*lines, hook_at(12.2, 13.5)),
              "Hook: L2-L2 (12.2-13.5s), \"Kya scene\".\n\n" + lines->text + "\nLabel all 3 lines.");
    // minItems and maxItems both equal the line count, so the model must label every line.
    const Json schema = hook::story_schema(3);
    EXPECT_EQ(util::json_compact(schema),
              R"({"type":"object","properties":{"story":{"type":"string","maxLength":240},"labels":{"type":"array",)"
              R"("minItems":3,"maxItems":3,"items":{"type":"string","enum":["setup","moment","payoff","other"]}}},)"
              R"("required":["story","labels"],"additionalProperties":false})");

    // A hook wholly inside a pause: the next line; past every line: the last.
    auto pause = hook::story_lines(t, {}, hook_at(14.5, 15.5), 20);
    // 14.5-15.5 falls in the pause between L2, which ends at 14.0, and L3, which starts at 16.0,
    // so the hook is placed on L3, index 2.
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->first_hook, 2u);
    EXPECT_EQ(pause->last_hook, 2u);
    // 17.5 is after L3 ends at 17.0, so the last line, index 2, is used.
    auto after = hook::story_lines(t, {}, hook_at(17.5, 18.0), 20);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->first_hook, 2u);

    // A hook at 100 s has no line within the 20 s window, so story_lines fails.
    auto far = hook::story_lines(t, {}, hook_at(100, 104), 20);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().joined(), "no speech near the hook");
}

TEST(ContextEdit, LabelsBecomeLettersWhateverTheAnswerHolds) {
    // Five one-word lines; the hook at 2.0-3.0 is line "b", index 1.
    const auto t = words_of({{0, 1, "a"}, {2, 3, "b"}, {4, 5, "c"}, {6, 7, "d"}, {8, 9, "e"}});
    auto lines = hook::story_lines(t, {}, hook_at(2.0, 3.0), 20);
    ASSERT_TRUE(lines);
    struct Case {
        Json answer;
        std::string letters;
    };
    // Setup maps to s, payoff to p, moment to M, and anything else to ".". The hook line is M
    // whatever its label. Missing labels read ".", extra labels are ignored, and non-string labels
    // or an answer without a labels array leave only the hook's M.
    const std::vector<Case> cases = {
        {Json{{"labels", {"setup", "other", "payoff", "moment", "junk"}}}, "sMpM."},
        {Json{{"labels", {"payoff", "payoff"}}}, "pM..."},
        {Json{{"labels", {"setup", "setup", "setup", "setup", "setup", "payoff", "payoff"}}}, "sMsss"},
        {Json{{"labels", {1, nullptr, "payoff", Json::object(), "setup"}}}, ".Mp.s"},
        {Json{{"labels", "setup"}}, ".M..."},
        {Json::array({"setup"}), ".M..."},
    };
    for (const auto& c : cases) {
        // collect_label_chars turns the letter list into a string so it can be compared.
        EXPECT_EQ(hook::collect_label_chars(hook::story_letters(c.answer, *lines)), c.letters) << c.answer.dump();
    }
}

TEST(ContextEdit, KeptLinesGrowAlongLabelsAndStopAtLongGaps) {
    // Each case gives one line per word, a letter per line, the hook, and the spans story_spans
    // should keep.
    struct Case {
        const char* what;
        std::vector<W> words;  // one line each
        std::string letters;
        double hs, he;
        std::vector<hook::Range> spans;
    };
    // In the first case, s2 ends 11 s before the hook at 17, so growth stops and only the hook and
    // payoff, 17-20, remain. A setup 6 s back is kept as its own span while the unlabelled line
    // between stays out, but at 3 s back the gap is bridged into one span, 10-16. A payoff runs on
    // through unlabelled lines to "done.", ending at 15.
    const std::vector<Case> cases = {
        {"setup 11 s before the hook stops growth",
         {{0, 1, "s1"}, {5, 6, "s2"}, {17, 18, "hook"}, {19, 20, "p"}},
         "ssMp", 17, 18, {{17, 20}}},
        {"setup 6 s before, a line between stays out",
         {{10, 12, "s"}, {14, 16, "x"}, {18, 19, "hook"}},
         "s.M", 18, 19, {{10, 12}, {18, 19}}},
        {"setup 3 s before takes the line between",
         {{10, 12, "s"}, {13, 14, "x"}, {15, 16, "hook"}},
         "s.M", 15, 16, {{10, 16}}},
        {"payoff grows forward, stretched to the sentence end",
         {{10, 11, "hook"}, {12, 13, "p"}, {13.5, 14, "and"}, {14.2, 15, "done."}, {15.5, 16, "next"}},
         "Mp...", 10, 11, {{10, 15}}},
        {"an opening line cut off by a pause before the hook is left out",
         {{0, 1, "a"}, {5, 6, "b"}, {6.5, 7.5, "hook"}},
         "ssM", 6.5, 7.5, {{5, 7.5}}},
    };
    // The 100 s clip length is far past every word, so no span here is stretched to the clip's
    // end.
    for (const auto& c : cases) {
        auto lines = hook::story_lines(words_of(c.words), {}, hook_at(c.hs, c.he), 20);
        ASSERT_TRUE(lines) << c.what;
        std::vector<char> letters(c.letters.begin(), c.letters.end());
        EXPECT_EQ(hook::story_spans(*lines, letters, hook_at(c.hs, c.he), 100), c.spans) << c.what;
    }
    // The last span reaches the clip's end when it stops within 2 s of it.
    auto lines = hook::story_lines(words_of({{10, 11, "hook"}, {12, 13, "p"}}), {}, hook_at(10, 11), 20);
    ASSERT_TRUE(lines);
    // The last span stops at 13 s, within 2 s of the 14.5 s end, so it reaches 14.5.
    EXPECT_EQ(hook::story_spans(*lines, {'M', 'p'}, hook_at(10, 11), 14.5), (std::vector<hook::Range>{{10, 14.5}}));
}

// ---------------------------------------------------------------------------
// Story finishing

TEST(StoryFinishing, SnapsWithoutWords) {
    // Without words, a start moves 0.15 s earlier and an end 0.3 s later, clamped to 0 and to the
    // clip length.
    EXPECT_NEAR(hook::snap_start(10, {}), 9.85, 1e-9);
    EXPECT_EQ(hook::snap_start(0.1, {}), 0.0);
    EXPECT_NEAR(hook::snap_end(10, {}, 60), 10.3, 1e-9);
    EXPECT_EQ(hook::snap_end(59.9, {}, 60), 60.0);
}

// One case per pass, with the notes it writes.
TEST(StoryFinishing, EachPassWithItsNotes) {
    // Each case holds the spans, the hook, the clip length and the shortest and longest story
    // lengths, then the wanted segments and notes. The numbers in a case's name point at the
    // finishing passes it exercises.
    struct Case {
        const char* what;
        std::vector<W> words;
        std::vector<hook::Range> spans;
        double hs, he, duration, shortest, longest;
        std::vector<hook::Range> want;
        std::vector<std::string> notes;
    };
    // Most ends show the plain word-free snap, so 10-30 becomes 9.85-30.3. In the first "12" case
    // the span opens at 10.15 but the first word starts at 12.0, so the start moves to 11.7. With
    // that word at 11.2 instead, the 1.2 s gap is kept and only the snap to 10.0 applies. In "13",
    // the last word ends at 38.0 and the span's end at 40 becomes 38.4.
    const std::vector<Case> cases = {
        {"1: a short span is dropped silently", {}, {{3, 4}, {10, 30}}, 20, 24, 90, 5, 60, {{9.85, 30.3}}, {}},
        {"1, 4, 5: a short span holding the hook survives, gets setup and reaction",
         {}, {{3, 4}}, 3.2, 3.8, 90, 5, 60, {{0, 8.1}},
         {"gave the hook a few seconds of setup", "kept the reaction after the hook"}},
        {"3: the hook is added", {}, {{10, 20}}, 50, 54, 90, 20, 60, {{9.85, 20.3}, {45.85, 57.3}},
         {"added the hook moment, which the edit had left out"}},
        {"4: no setup for a hook in the first 2 s", {}, {{1, 10}}, 1.5, 4, 30, 5, 60, {{0.85, 10.3}}, {}},
        {"5: the reaction runs to the sentence end",
         {{16.0, 16.4, "so"}, {20.0, 20.5, "big"}, {27.0, 27.5, "we"}, {27.6, 28.0, "did it."}},
         {{16, 24.5}}, 20, 24, 60, 5, 60, {{15.85, 28.0}}, {"kept the reaction after the hook"}},
        {"7: a scrap is dropped",
         {{9.5, 10.0, "a"}, {12.49, 12.495, "b"}, {13.5, 14.0, "c"}, {26.0, 26.5, "d"}, {39.0, 39.5, "e"}},
         {{10, 12.5}, {26, 40}}, 30, 34, 60, 5, 60, {{25.85, 40.3}}, {"dropped pieces too short to follow"}},
        {"8: five pieces become three without a note",
         {}, {{0, 10}, {15, 25}, {27, 37}, {46, 56}, {58.2, 68}}, 30, 33, 100, 25, 60,
         {{0, 10.3}, {14.85, 37.3}, {45.85, 68.3}}, {}},
        {"9: lengthened at the start", {}, {{10, 30}}, 12, 16, 60, 25, 60, {{3.4, 30.3}},
         {"lengthened to at least 25s"}},
        {"9: nothing to lengthen still notes it", {}, {{0, 20}}, 5, 9, 30, 25, 60, {{0, 20.3}},
         {"lengthened to at least 25s"}},
        {"10, 11: the farthest piece goes, then the length is noted",
         {}, {{0, 20}, {30, 50}, {70, 95}}, 35, 39, 100, 5, 40, {{0, 20.3}, {29.85, 50.3}},
         {"left out the part least tied to the hook", "shortened to about 40s"}},
        {"11: the setup is cut toward a third", {}, {{0, 90}}, 40, 44, 100, 25, 60, {{19.85, 86.15}},
         {"shortened to about 60s"}},
        {"12: silence at the start",
         {{12.0, 12.5, "a"}, {22.0, 22.5, "b"}, {22.6, 25.0, "c"}, {28.0, 29.5, "d"}},
         {{10.15, 30}}, 22, 25, 60, 5, 60, {{11.7, 30.3}}, {"trimmed silence at the start"}},
        {"12: 1.2 s of silence stays",
         {{11.2, 12.5, "a"}, {22.0, 22.5, "b"}, {22.6, 25.0, "c"}, {28.0, 29.5, "d"}},
         {{10.15, 30}}, 22, 25, 60, 5, 60, {{10.0, 30.3}}, {}},
        {"13: silence at the end",
         {{10.0, 10.5, "a"}, {12.0, 16.0, "b"}, {37.0, 38.0, "c"}},
         {{10, 40}}, 12, 16, 60, 5, 60, {{9.85, 38.4}}, {"trimmed silence at the end"}},
    };
    // finish_story gets the spans, the hook, a one-line-per-word transcript, the clip length and
    // the story bounds. Notes must match exactly and in order, and segments must match within
    // 1e-6.
    for (const auto& c : cases) {
        const auto edit = hook::finish_story(c.spans, hook_at(c.hs, c.he), words_of(c.words), c.duration, c.shortest,
                                             c.longest);
        EXPECT_EQ(edit.notes, c.notes) << c.what;
        ASSERT_EQ(edit.segments.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_NEAR(edit.segments[i].first, c.want[i].first, 1e-6) << c.what << " #" << i;
            EXPECT_NEAR(edit.segments[i].second, c.want[i].second, 1e-6) << c.what << " #" << i;
        }
    }
}

// A span that holds no word must not be turned around by the silence passes,
// and odd inputs never leave a span outside the clip or reversed.
TEST(StoryFinishing, NeverReversesASpanOrLeavesTheClip) {
    // An empty want means only the order and range of the segments are checked.
    struct Case {
        const char* what;
        std::vector<W> words;
        std::vector<hook::Range> spans;
        double hs, he, duration;
        std::vector<hook::Range> want;  // empty: only checked for order and range
    };
    // The first case's span, 10-14.3, holds no word, so the start-silence pass must not push its
    // start past its end; it comes out as the plain snap, 9.85-14.6.
    const std::vector<Case> cases = {
        {"first span holds no word, the next word lies beyond it",
         {{20.0, 20.5, "x"}, {26.0, 26.5, "y"}, {39.0, 39.5, "z"}},
         {{10, 14.3}, {26, 40}}, 30, 34, 60, {{9.85, 14.6}, {25.85, 40.3}}},
        {"last span holds no word, the last word lies before it",
         {{10.0, 10.5, "a"}, {12.0, 16.0, "b"}, {19.0, 20.0, "c"}},
         {{10, 20}, {40, 50}}, 12, 16, 60, {{9.85, 20.3}, {39.85, 50.3}}},
        {"no spans at all", {{5, 6, "a"}}, {}, 20, 24, 60, {}},
        {"hook past the clip's end", {}, {{10, 20}}, 120, 125, 90, {}},
        {"reversed and outside spans", {}, {{50, 40}, {-30, -10}, {200, 300}}, 5, 9, 60, {}},
        {"a clip of no length", {}, {{0, 5}}, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // Every case runs with a shortest story of 5 s and a longest of 60 s.
        const auto edit = hook::finish_story(c.spans, hook_at(c.hs, c.he), words_of(c.words), c.duration, 5, 60);
        // Each segment must run forward and lie between 0 and the clip length, whatever the input.
        for (const auto& [s, e] : edit.segments) {
            EXPECT_LE(s, e) << c.what;
            EXPECT_GE(s, 0.0) << c.what;
            EXPECT_LE(e, c.duration) << c.what;
        }
        if (!c.want.empty()) {
            ASSERT_EQ(edit.segments.size(), c.want.size()) << c.what;
            for (std::size_t i = 0; i < c.want.size(); ++i) {
                EXPECT_NEAR(edit.segments[i].first, c.want[i].first, 1e-6) << c.what;
                EXPECT_NEAR(edit.segments[i].second, c.want[i].second, 1e-6) << c.what;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reading "hook.json" back

TEST(StoredPlans, OnlyWhatTheHookStageCouldHaveMade) {
    // A plan trimmed to 2-30 s, with hook 5-9 and two story ranges, inside a 40 s clip; each case
    // below changes one field of it.
    const HookPlan good = plan_with({{2, 10}, {12, 20}}, 2, 30);
    struct Case {
        const char* what;
        std::vector<HookPlan> plans;
        // The reason the list is refused, in the words of the line a run
        // prints; none: usable.
        std::optional<std::string> problem;
    };
    // Seven copies: one more than the six plans a choice can hold.
    std::vector<HookPlan> seven(7, good);
    HookPlan reversed_trim = good;
    reversed_trim.trim_start = 31;
    HookPlan outside_hook = good;
    outside_hook.hook_end = 300;
    HookPlan many_ranges = good;
    many_ranges.segments.assign(4, {1, 2});
    HookPlan reversed_range = good;
    reversed_range.segments = {{20, 12}};
    HookPlan negative = good;
    negative.segments = {{-1, 5}};
    HookPlan hair_past = good;
    // A trim end 0.2 s past the 40 s clip is tolerated, while a story range starting 0.1 s past it
    // is refused below.
    hair_past.trim_end = 40.2;
    HookPlan range_past_end = good;
    range_past_end.segments = {{40.1, 40.3}};
    const std::vector<Case> cases = {
        {"six plans", std::vector<HookPlan>(6, good), std::nullopt},
        {"no plans", {}, std::nullopt},
        {"seven plans", seven, "7 plans, at most 6 can be chosen"},
        {"reversed trim", {good, reversed_trim}, "plan 2: the trim does not run forward (31.00s to 30.00s)"},
        {"hook past the clip", {outside_hook},
         "plan 1: the hook does not lie inside the clip (5.00s to 300.00s of 40.00s)"},
        {"four ranges", {many_ranges}, "plan 1: 4 story ranges, at most 3"},
        {"reversed range", {reversed_range}, "plan 1: a story range does not run forward (20.00s to 12.00s)"},
        {"range before the clip", {negative},
         "plan 1: a story range does not lie inside the clip (-1.00s to 5.00s of 40.00s)"},
        {"a hair past the end", {hair_past}, std::nullopt},
        {"a range wholly past the end", {range_past_end},
         "plan 1: a story range does not lie inside the clip (40.10s to 40.30s of 40.00s)"},
    };
    // stored_plans_problem returns the refusal text, numbering plans from 1 and printing times to
    // two decimals, or nothing when the list is usable.
    for (const auto& c : cases) {
        EXPECT_EQ(hook::stored_plans_problem(c.plans, 40.0), c.problem) << c.what;
    }
    // clamp_plans pulls the tolerated 40.2 s trim end back to the 40 s clip length.
    std::vector<HookPlan> clamped = {hair_past};
    hook::clamp_plans(clamped, 40.0);
    EXPECT_EQ(clamped[0].trim_end, 40.0);
}

// A stored trim of 4.95-5.0 s gave a 0.55 s cut while its notes said "using
// the whole clip": a body or hook shorter than the choice's repairs ever
// leave is no plan of this clip, and the hooks are chosen again.
TEST(StoredPlans, NoShorterThanTheHookChoiceLeavesThem) {
    // A trim-only plan with the given trim and hook times.
    auto plan = [](double ts, double te, double hs, double he) {
        HookPlan p = plan_with({}, ts, te);
        p.hook_start = hs;
        p.hook_end = he;
        return p;
    };
    // A body under 10 s is refused unless it is the whole clip: 0-6 of a 6 s clip is usable, 1-6
    // is not. A hook under 2 s is refused unless, on a tiny clip, it reaches 40% of the body, as
    // 0.8 s of 2 s does and 0.2 s does not.
    const struct {
        const char* what;
        HookPlan plan;
        double duration;
        bool usable;
    } cases[] = {
        {"trim of 0.05 s", plan(4.95, 5.0, 4.95, 5.0), 60, false},
        {"trim of 9 s", plan(0, 9, 2, 4), 60, false},
        {"trim of 10 s", plan(0, 10, 2, 4), 60, true},
        {"hook of 1 s", plan(0, 30, 2, 3), 60, false},
        {"hook of 2 s", plan(0, 30, 2, 4), 60, true},
        {"part of a short clip", plan(1, 6, 2, 4), 6, false},
        {"all of a short clip", plan(0, 6, 2, 4), 6, true},
        {"a hook of 40% of a tiny clip", plan(0, 2, 0.5, 1.3), 2, true},
        {"a shorter hook on a tiny clip", plan(0, 2, 0.5, 0.7), 2, false},
    };
    for (const auto& c : cases) {
        // Usable means stored_plans_problem gives no text.
        EXPECT_EQ(!hook::stored_plans_problem({c.plan}, c.duration), c.usable) << c.what;
    }

    // Whatever the model answers, what the choice makes reads back.
    const std::vector<W> words = {{0.3, 0.5, "a"}, {1.0, 1.4, "b"}, {2.5, 3.0, "c"}, {7.0, 7.9, "d"}};
    // The words lie near the start and at 7 s, so short durations cut through them and long ones
    // hold them all. Across lengths from half a second to ten minutes, every trim mode, and
    // answers that are exact, nearly empty, reversed, late or not an object, every plan the choice
    // makes must pass the stored-plan check.
    for (double d : {0.5, 1.0, 2.0, 3.0, 6.0, 9.9, 10.0, 12.0, 60.0, 600.0}) {
        for (const char* mode : {"none", "llm", "dead_air"}) {
            for (const auto& a : {answer(0, d, 0, d), answer(d / 2, d / 2 + 0.01, d - 0.1, d), answer(-1, 1e9, 1e9, -1),
                                  answer(d * 0.9, d, 0.1, 0.2), Json("nonsense")}) {
                for (const auto& t : {words_of({}), words_of(words)}) {
                    auto plans = hook::plans_from_answer(with_trim(mode), t, a, d, 1);
                    // A failed choice, such as the "no hooks" error for the non-object answer, is
                    // skipped; only plans that were made are checked.
                    if (!plans) continue;
                    auto problem = hook::stored_plans_problem(*plans, d);
                    EXPECT_FALSE(problem) << d << " s, " << mode << ", " << a.dump() << ": " << *problem;
                }
            }
        }
    }
}
