// The small rules the `run` drivers share: when a stored stage output is made
// again, the speech-job list, the damaged-hook-file test, the median face
// width and the vision frame count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeline.h"
#include "support.h"

namespace {

using config::Stage;
using testsupport::TempDir;

TEST(PipelineRules, StageNeedsRunTestsForceThenPresenceThenFrom) {
    TempDir dir("rules");
    const fs::path present = dir / "probe.json";
    testsupport::write_file(present, "{}");
    const fs::path absent = dir / "missing.json";
    // A path whose parent is a file cannot even be queried: counts as missing.
    const fs::path unqueryable = present / "child.json";

    struct Case {
        const char* name;
        fs::path output;
        Stage stage;
        bool force;
        std::optional<Stage> from;
        bool expected;
    };
    const Case cases[] = {
        {"stored and no option: reuse", present, Stage::Audio, false, std::nullopt, false},
        {"force", present, Stage::Probe, true, std::nullopt, true},
        {"missing", absent, Stage::Probe, false, std::nullopt, true},
        {"unqueryable counts as missing", unqueryable, Stage::Probe, false, std::nullopt, true},
        {"from the same stage", present, Stage::Transcribe, false, Stage::Transcribe, true},
        {"from an earlier stage", present, Stage::Render, false, Stage::Probe, true},
        {"from a later stage keeps earlier output", present, Stage::Audio, false, Stage::Transcribe, false},
        {"from render keeps the vision-model pass", present, Stage::Hook, false, Stage::Render, false},
        {"from edit keeps the render", present, Stage::Render, false, Stage::Edit, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipeline::stage_needs_run(c.output, c.stage, c.force, c.from), c.expected) << c.name;
    }
}

TEST(PipelineRules, HookFileIsBrokenOnlyWhenItExistsAndDoesNotRead) {
    TempDir dir("hookfile");
    hook::HookPlan plan{1.0, 9.0, 2.0, 3.5, "verbal", "t", "r", {}, {}, ""};
    ASSERT_TRUE(hook::write_plans(dir / "good.json", {plan}));
    testsupport::write_file(dir / "shape.json", R"({"trim_start": 1})");
    testsupport::write_file(dir / "truncated.json", R"([{"trim_start": 1)");
    testsupport::write_file(dir / "empty_list.json", "[]");

    EXPECT_FALSE(pipeline::hook_file_is_broken(dir / "missing.json"));
    EXPECT_FALSE(pipeline::hook_file_is_broken(dir / "good.json"));
    EXPECT_FALSE(pipeline::hook_file_is_broken(dir / "empty_list.json"));
    EXPECT_TRUE(pipeline::hook_file_is_broken(dir / "shape.json"));
    EXPECT_TRUE(pipeline::hook_file_is_broken(dir / "truncated.json"));
}

// A stored plan list is reused only when it was chosen for the same count
// and edit settings, and holds what the hook stage could have made. A list
// dropped for damage, its own or its settings record's, says why; one dropped
// as the user asked (another setting, --force) says nothing.
TEST(PipelineRules, StoredHooksAreReusedOnlyForTheirSettingsAndWithinTheClip) {
    TempDir dir("stored");
    const fs::path file = dir / "hook.json";
    const std::string record = util::path_text(dir / "hook.for.json");
    // As the choice leaves a 10 s clip: nearly all of it, a hook of 2 s.
    hook::HookPlan plan{0.0, 9.6, 2.0, 4.0, "verbal", "t", "r", {}, {}, ""};
    config::Config cfg = config::default_config();
    const hook::MadeFor three = hook::made_for(cfg, 3);
    auto stored = [&](std::size_t variants, const config::Config& c, double duration = 10.0) {
        return pipeline::stored_hooks(file, false, std::nullopt, duration, hook::made_for(c, variants));
    };
    auto kept = [&](std::size_t variants, const config::Config& c, double duration = 10.0) {
        const auto s = stored(variants, c, duration);
        EXPECT_EQ(s.plans.has_value(), s.damage.empty()) << s.damage;
        return s.plans.has_value();
    };
    auto dropped_as_asked = [&](std::size_t variants, const config::Config& c) {
        const auto s = stored(variants, c);
        return !s.plans && s.damage.empty();
    };

    EXPECT_TRUE(dropped_as_asked(1, cfg)) << "no list yet";
    // Written before the record existed, or by hand, or the record deleted:
    // nothing tells which settings the list was chosen for.
    ASSERT_TRUE(hook::write_plans(file, {plan}));
    EXPECT_EQ(stored(1, cfg).damage, "reading " + record + ": No such file or directory (os error 2)");

    ASSERT_TRUE(hook::write_made_for(file, three));
    EXPECT_TRUE(kept(3, cfg));
    EXPECT_TRUE(dropped_as_asked(1, cfg)) << "another --variants count";
    const auto forced = pipeline::stored_hooks(file, true, std::nullopt, 10.0, three);
    EXPECT_TRUE(!forced.plans && forced.damage.empty()) << "--force";
    struct Change {
        const char* what;
        void (*apply)(config::Config&);
    };
    for (const Change& c : {Change{"trim mode", [](config::Config& x) { x.edit.trim_mode = "llm"; }},
                            Change{"pad", [](config::Config& x) { x.edit.trim_pad_secs = 0.5; }}}) {
        config::Config changed = config::clone_config(cfg);
        c.apply(changed);
        EXPECT_TRUE(dropped_as_asked(3, changed)) << c.what;
    }
    // The choice does not read how the body is made from the hook: the stored
    // hooks stand, and only their stories are made for the new settings.
    for (const Change& c : {Change{"body mode", [](config::Config& x) { x.edit.body_mode = "context"; }},
                            Change{"context length", [](config::Config& x) { x.edit.context_max_secs = 30; }}}) {
        config::Config changed = config::clone_config(cfg);
        c.apply(changed);
        EXPECT_TRUE(kept(3, changed)) << c.what;
    }
    // A record of an earlier version, which also named those two, reads as
    // what it says of the choice.
    util::Json earlier = hook::serialize_made_for(three);
    earlier["body_mode"] = "context";
    earlier["context_max_secs"] = 30.0;
    testsupport::write_file(hook::made_for_path(file), util::json_text(earlier));
    EXPECT_TRUE(kept(3, cfg));
    EXPECT_TRUE(dropped_as_asked(1, cfg));
    // Counts above six ask for six.
    ASSERT_TRUE(hook::write_made_for(file, hook::made_for(cfg, 6)));
    EXPECT_TRUE(kept(40, cfg));

    // A record that does not read: chosen again.
    testsupport::write_file(hook::made_for_path(file), "{\"variants\": ");
    EXPECT_EQ(stored(1, cfg).damage.rfind("parsing " + record + " as JSON: ", 0), 0u) << stored(1, cfg).damage;

    // Plans past the clip's end, or more than the stage makes, are chosen
    // again; a hair past the end is clamped.
    ASSERT_TRUE(hook::write_made_for(file, hook::made_for(cfg, 1)));
    EXPECT_EQ(stored(1, cfg, 5.0).damage, util::path_text(file) + ": plan 1: the trim does not lie inside the clip "
                                                                   "(0.00s to 9.60s of 5.00s)");
    ASSERT_TRUE(hook::write_plans(file, std::vector<hook::HookPlan>(7, plan)));
    EXPECT_EQ(stored(1, cfg).damage, util::path_text(file) + ": 7 plans, at most 6 can be chosen");
    ASSERT_TRUE(hook::write_plans(file, {plan}));
    auto clamped = stored(1, cfg, 9.4);
    ASSERT_TRUE(clamped.plans) << clamped.damage;
    EXPECT_EQ((*clamped.plans)[0].trim_end, 9.4);
}

TEST(PipelineRules, MedianFaceWidthIsTheUpperMiddleOfFirstFaces) {
    auto sample = [](std::vector<double> widths) {
        vision::Sample s;
        for (double w : widths) s.faces.push_back(vision::Face{0.1, 0.1, w, w, 0.9});
        return s;
    };
    // Only the first face of a sample counts; samples without faces are skipped.
    const std::vector<vision::Sample> four = {sample({0.30, 0.9}), sample({}), sample({0.10}), sample({0.20}),
                                              sample({0.40})};
    EXPECT_DOUBLE_EQ(pipeline::median_face_width(four), 0.30);
    EXPECT_DOUBLE_EQ(pipeline::median_face_width({sample({0.25})}), 0.25);
    EXPECT_DOUBLE_EQ(pipeline::median_face_width({sample({}), sample({})}), 0.0);
    EXPECT_DOUBLE_EQ(pipeline::median_face_width({}), 0.0);
}

TEST(PipelineRules, SpeechJobsUseTheWavOfTheClipsOwnWorkFolder) {
    pipeline::ClipJob moved;
    moved.work_dir = fs::path("/projects/now/work/clip_a");
    moved.transcript_json = moved.work_dir / "transcript.json";
    moved.needs_transcript = true;
    // "audio.json" written when the project lived elsewhere.
    moved.audio.asr_wav = "/projects/before/work/clip_a/audio_asr.wav";

    pipeline::ClipJob reused = moved;
    reused.work_dir = fs::path("/projects/now/work/clip_b");
    reused.needs_transcript = false;

    pipeline::ClipJob third = moved;
    third.work_dir = fs::path("/projects/now/work/clip_c");
    third.transcript_json = third.work_dir / "transcript.json";

    std::vector<pipeline::ClipJob> jobs;
    jobs.push_back(std::move(moved));
    jobs.push_back(std::move(reused));
    jobs.push_back(std::move(third));
    const auto list = pipeline::collect_asr_jobs(jobs);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].audio, util::path_text(fs::path("/projects/now/work/clip_a/audio_asr.wav")));
    EXPECT_EQ(list[0].out, util::path_text(fs::path("/projects/now/work/clip_a/transcript.json")));
    EXPECT_EQ(list[1].audio, util::path_text(fs::path("/projects/now/work/clip_c/audio_asr.wav")));
    EXPECT_TRUE(pipeline::collect_asr_jobs({}).empty());
}

TEST(PipelineRules, VisionFrameCountClampsWithoutUndefinedCasts) {
    config::LlmCfg llm;  // 6 s per frame, 6 to 20 frames
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double duration;
        double per_frame;
        std::size_t min, max;
        std::size_t expected;
    };
    const Case cases[] = {
        {45.0, 6.0, 6, 20, 8},    // ceil(7.5)
        {20.0, 6.0, 6, 20, 6},    // below the minimum
        {600.0, 6.0, 6, 20, 20},  // above the maximum
        {-5.0, 6.0, 6, 20, 6},    // a negative quotient counts as 0
        {nan, 6.0, 6, 20, 6},
        {inf, 6.0, 6, 20, 20},
        {45.0, 0.0, 6, 20, 20},   // division by zero: infinite
        {0.0, 0.0, 6, 20, 6},     // 0/0: NaN
        {1e300, 1e-300, 6, 20, 20},
        {45.0, 6.0, 20, 6, 8},    // bounds given the wrong way round are ordered
        {600.0, 6.0, 20, 6, 20},
    };
    for (const auto& c : cases) {
        llm.vision_seconds_per_frame = c.per_frame;
        llm.vision_min_frames = c.min;
        llm.vision_frames = c.max;
        EXPECT_EQ(pipeline::vision_frame_count(c.duration, llm), c.expected)
            << c.duration << " / " << c.per_frame << " in [" << c.min << ", " << c.max << "]";
    }
}

TEST(PipelineRules, InvertedFrameBoundsInTheConfigurationAreRejected) {
    TempDir dir("framebounds");
    testsupport::write_file(dir / "config/local.toml", "[llm]\nvision_min_frames = 9\nvision_frames = 4\n");
    auto loaded = config::load_config(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().joined().find("vision_min_frames"), std::string::npos) << loaded.error().joined();
}

TEST(PipelineRules, DurationShowsMinutesAndTwoDecimalSeconds) {
    EXPECT_EQ(pipeline::format_duration(65.25), "1:05.25");
    EXPECT_EQ(pipeline::format_duration(2.5), "0:02.50");
    EXPECT_EQ(pipeline::format_duration(-3.0), "0:00.00");
    EXPECT_EQ(pipeline::format_duration(std::numeric_limits<double>::quiet_NaN()), "0:00.00");
}

}  // namespace
