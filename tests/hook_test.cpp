// The hook plan record: body-timeline arithmetic over the kept ranges, and
// "hook.json" with its all-or-nothing reader.
#include <gtest/gtest.h>

#include "hook.h"
#include "support.h"

using hook::HookPlan;

namespace {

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

Result<std::vector<HookPlan>> parse(const std::string& text) {
    return util::parse_json_record(text, [](const util::Json& v) { return hook::deserialize_plans(v); });
}

const std::string kRequired =
    R"("trim_start": 1.5, "trim_end": 30, "hook_start": 4, "hook_end": 8.25, "hook_style": "payoff",)"
    R"( "title": "Kya scene hai", "reasoning": "peak", "adjustments": ["note one"])";

}  // namespace

TEST(HookPlanTime, KeptRangesAndBodyClock) {
    const HookPlan trim_only = plan_with({});
    EXPECT_EQ(hook::kept_segments(trim_only), (std::vector<hook::Range>{{2.0, 32.0}}));
    EXPECT_DOUBLE_EQ(hook::kept_seconds(trim_only), 30.0);
    EXPECT_EQ(hook::source_to_output_time(trim_only, 5.0), (hook::OutputTime{true, 3.0}));

    // Segments replace the trim; they are taken in the given order, unsorted.
    const HookPlan story = plan_with({{10, 20}, {30, 40}});
    struct Case {
        double t;
        hook::OutputTime want;
    };
    for (const Case& c : {Case{35, {true, 15}}, Case{25, {false, 20}}, Case{20, {false, 20}},
                          Case{9.9999995, {true, 0}}, Case{10, {true, 0}}, Case{45, {false, 20}}}) {
        EXPECT_EQ(hook::source_to_output_time(story, c.t), c.want) << c.t;
    }
    EXPECT_DOUBLE_EQ(hook::kept_seconds(story), 20.0);
    // A range's end belongs to the next range only when that one starts there.
    EXPECT_EQ(hook::source_to_output_time(plan_with({{10, 20}, {20, 30}}), 20.0), (hook::OutputTime{true, 10}));
    const HookPlan reversed = plan_with({{30, 40}, {10, 20}});
    EXPECT_EQ(hook::source_to_output_time(reversed, 12.0), (hook::OutputTime{true, 12}));
}

TEST(HookPlanFile, WritesEveryFieldAndReadsBackEqual) {
    testsupport::TempDir dir;
    HookPlan a = plan_with({{10.25, 20}, {30, 41.5}});
    a.adjustments = {"hook was 7.2s, clamped to 4.0s", "kept the \"setup\" line"};
    a.segments_for = "context";
    a.reasoning = "raises a question";
    HookPlan b = plan_with({});
    b.hook_style = "freeze";
    const fs::path file = dir / "work" / "hook.json";
    ASSERT_TRUE(hook::write_plans(file, {a, b}));

    const std::string text = testsupport::read_file(file);
    EXPECT_EQ(text.find("\"segments\": [\n      [\n        10.25,\n        20.0\n      ],"), text.find("\"segments\""))
        << text;
    const auto keys = std::vector<std::string>{"trim_start", "trim_end", "hook_start", "hook_end", "hook_style",
                                               "title", "reasoning", "adjustments", "segments", "segments_for"};
    std::size_t at = 0;
    for (const auto& k : keys) {
        const auto pos = text.find("\"" + k + "\"", at);
        ASSERT_NE(pos, std::string::npos) << k;
        at = pos;
    }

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
    EXPECT_EQ((*ok)[0].segments_for, "");
    EXPECT_EQ((*ok)[0].adjustments, std::vector<std::string>{"note one"});

    auto story = parse("[{" + kRequired + R"(, "segments": [[1, 2.5], [7, 9]], "segments_for": "context"}])");
    ASSERT_TRUE(story) << story.error().joined();
    EXPECT_EQ((*story)[0].segments, (std::vector<hook::Range>{{1, 2.5}, {7, 9}}));

    struct Case {
        const char* what;
        std::string text;
        std::string message;  // part of the reader's error
    };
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
    for (const auto& c : rejected) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().joined().find(c.message), std::string::npos) << c.what << ": " << r.error().joined();
    }
}

TEST(HookPlanFile, BrokenFileIsReportedWithItsPath) {
    testsupport::TempDir dir;
    const fs::path file = dir / "hook.json";
    testsupport::write_file(file, "[{\"trim_start\": 1}]");
    auto r = hook::read_plans(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "parsing " + util::path_text(file) + " as JSON");
    EXPECT_FALSE(hook::read_plans(dir / "missing.json"));
}
