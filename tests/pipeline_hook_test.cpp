// Hook choice and context edit inside a clip's finishing, against the
// model-server stand-in with scripted answers: the stored plans, the printed
// plan lines, cuts that open on the hook (checked by colour on a
// colour-coded source), the story stitched in order, what a re-run asks
// again, and hostile answers that must never leave a time outside the clip
// or a forged line on the console.
#include <gtest/gtest.h>

#include <array>

#include "hook.h"
#include "pipeline.h"
#include "standins/llm/fixture.h"
#include "support.h"

namespace {

using util::Json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A clip whose picture is red, green, blue and yellow for a quarter of its
// length each, with one spoken word a second (each a sentence of its own).
class HookClip {
public:
    explicit HookClip(double seconds = 12.0) : seconds_(seconds) {
        project_.env.unset("STANDIN_LLM_ANSWERS");
        Config& cfg = project_.cfg;
        cfg.render.width = 180;
        cfg.render.height = 320;
        cfg.render.fps = 10;
        cfg.render.cq = 51;
        cfg.llm.model = "models/gguf/text-model.gguf";

        clip_ = project_.dir / "clips_in/clip.mp4";
        fs::create_directories(clip_.parent_path());
        fs::create_directories(project_.dir / "out");  // made by the batch pass
        const double q = seconds / 4.0;
        std::string graph;
        const std::array<const char*, 4> colours = {"red", "green", "blue", "yellow"};
        for (std::size_t i = 0; i < colours.size(); ++i) {
            graph += fmt::format("color=c={}:s=160x90:r=10:d={}[c{}];", colours[i], q, i);
        }
        graph += "[c0][c1][c2][c3]concat=n=4:v=1:a=0[v]";
        testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=f=300:d={}", seconds), "-filter_complex", graph,
                             "-map", "[v]", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                             util::path_text(clip_)});
        auto media = probe::probe_media(clip_);
        EXPECT_TRUE(media) << media.error().joined();
        if (media) media_ = *media;

        transcript::Transcript t;
        t.language = "hi";
        t.language_probability = 0.9;
        t.duration = seconds;
        for (int k = 0; k < static_cast<int>(seconds); ++k) {
            transcript::Segment s;
            s.id = k;
            s.start = k + 0.1;
            s.end = k + 0.5;
            s.text = fmt::format(" shabd{}.", k);
            s.words.push_back(transcript::Word{s.start, s.end, s.text, 0.9});
            t.segments.push_back(s);
        }
        transcript_ = t;
        EXPECT_TRUE(transcript::write_transcript(work() / "transcript.json", t));
    }

    Config& cfg() { return project_.cfg; }
    fs::path work() const { return project_.dir / "work/clip"; }
    fs::path out(const std::string& name) const { return project_.dir / ("out/" + name); }
    const transcript::Transcript& transcript() const { return transcript_; }
    double duration() const { return media_.duration; }

    // The replies the stand-in gives to hook and label requests.
    void answers(const Json& replies) {
        const fs::path p = project_.dir / "answers.json";
        testsupport::write_file(p, util::json_text(replies));
        project_.env.set("STANDIN_LLM_ANSWERS", util::path_text(p));
    }

    Result<llm::LlamaServer> start() {
        return llm::start_server(project_.root(), project_.cfg, project_.cfg.llm.model, "", project_.cfg.llm.context);
    }

    // The clip's finishing with a fresh server, as `run` does after the batch
    // passes; the printed log goes to `printed`.
    Result<pipeline::Manifest> finish(std::size_t variants, std::string& printed) {
        auto server = start();
        EXPECT_TRUE(server) << server.error().joined();
        if (!server) return fail("no server");
        pipeline::ClipJob job;
        job.clip = clip_;
        job.slug = "clip";
        job.work_dir = work();
        job.media = media_;
        job.transcript_json = work() / "transcript.json";
        job.started = pipeline::Clock::now();
        job.signals = signals::Signals{media_.duration, {}, {}, {}, {}, 0.25};
        testing::internal::CaptureStdout();
        auto m = pipeline::run_clip(project_.root(), project_.cfg, tier::HardwareProfile{}, &*server, std::move(job),
                                    false, std::nullopt, variants);
        printed = testing::internal::GetCapturedStdout();
        return m;
    }

    std::size_t requests() const { return project_.chat_bodies().size(); }
    std::vector<Json> requests_made() const { return project_.chat_bodies(); }

    std::vector<hook::HookPlan> stored() const {
        auto plans = hook::read_plans(work() / "hook.json");
        EXPECT_TRUE(plans) << plans.error().joined();
        return plans ? *plans : std::vector<hook::HookPlan>{};
    }

private:
    llmtest::Project project_;
    double seconds_;
    fs::path clip_;
    probe::MediaInfo media_;
    transcript::Transcript transcript_;
};

// Mean colour of the top-left corner of a frame (captions never reach it).
std::array<int, 3> corner_colour(const fs::path& video, double t) {
    auto r = testsupport::run_program("ffmpeg", {"-v", "error", "-ss", fmt::format("{:.2f}", t), "-i",
                                                 util::path_text(video), "-frames:v", "1", "-vf", "crop=8:8:0:0",
                                                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    std::array<long, 3> sum{};
    const std::string& px = r.out;
    for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(px[i + c]);
    }
    const long n = std::max<long>(static_cast<long>(px.size() / 3), 1);
    return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

std::string colour_name(const std::array<int, 3>& c) {
    const bool r = c[0] > 150, g = c[1] > 100, b = c[2] > 150;
    if (r && g && !b) return "yellow";
    if (r && !g && !b) return "red";
    if (!r && g && !b) return "green";
    if (!r && !g && b) return "blue";
    return fmt::format("({},{},{})", c[0], c[1], c[2]);
}

Json option(double hs, double he, const std::string& title, const std::string& style = "reaction") {
    return Json{{"hook_start", hs}, {"hook_end", he}, {"hook_style", style}, {"title", title},
                {"reasoning", "the boss shows up"}};
}

Json hook_reply(const Json& options) {
    return Json{{"content_json", Json{{"trim_start", 0}, {"trim_end", 12}, {"hooks", options}}}};
}

TEST(HookStage, ChosenHookOpensTheCutAndVariantsGiveOneCutEach) {
    HookClip clip;
    // Each run starts its own server, which takes its replies from the top.
    clip.answers(Json{{"hook", {hook_reply(Json::array({option(8.2, 11.0, "Boss aaya")}))}}});

    // One hook: repaired (onto the word at 8.1 s, capped at the 3 s budget of
    // a 12 s clip), stored with what it was chosen for, printed, and the cut
    // opens on it before the body plays from the start.
    std::string out;
    auto m = clip.finish(1, out);
    ASSERT_TRUE(m) << m.error().joined() << out;
    ASSERT_EQ(clip.requests(), 1u);
    const Json request = clip.requests_made()[0];
    EXPECT_EQ(request["max_tokens"], 660);
    EXPECT_EQ(request["response_format"]["json_schema"]["schema"]["properties"]["hooks"]["maxItems"], 1);
    const auto plans = clip.stored();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_NEAR(plans[0].hook_start, 8.1, 1e-9);
    EXPECT_NEAR(plans[0].hook_end, 11.1, 1e-9);
    const std::vector<std::string> hook_notes = {"hook start moved 0.10s earlier onto a word boundary",
                                                 "hook extended 0.50s to finish the phrase",
                                                 "hook capped at 3.0s (12s source -> 3.0s budget)"};
    ASSERT_GE(plans[0].adjustments.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(plans[0].adjustments.end() - 3, plans[0].adjustments.end()), hook_notes);
    EXPECT_TRUE(has(out, "    hook [8.1-11.1s] reaction | \"Boss aaya\"\n      body [0.0-")) << out;
    EXPECT_TRUE(has(out, "      adjusted: hook start moved 0.10s earlier onto a word boundary\n")) << out;
    EXPECT_TRUE(fs::exists(hook::made_for_path(clip.work() / "hook.json")));
    const fs::path cut = clip.out("clip_9x16.mp4");
    ASSERT_TRUE(fs::exists(cut));
    EXPECT_EQ(colour_name(corner_colour(cut, 0.3)), "blue") << "the cut opens on the hook";
    EXPECT_EQ(colour_name(corner_colour(cut, 4.2)), "red") << "then the body plays from the trim's start";

    // Unchanged: the stored plan is used, nothing is asked.
    m = clip.finish(1, out);
    ASSERT_TRUE(m) << m.error().joined();
    EXPECT_EQ(clip.requests(), 1u);

    // Three variants: the hooks are chosen again, and each cut opens on its own.
    clip.answers(Json{{"hook", {hook_reply(Json::array({option(0.2, 2.8, "Red"), option(4.5, 7.0, "Green"),
                                                         option(8.6, 11.0, "Blue")}))}}});
    m = clip.finish(3, out);
    ASSERT_TRUE(m) << m.error().joined() << out;
    ASSERT_EQ(clip.requests(), 2u);
    EXPECT_EQ(clip.requests_made()[1]["max_tokens"], 1180);
    EXPECT_EQ(clip.stored().size(), 3u);
    EXPECT_TRUE(has(out, "    hook 1/3 [0.1-3.1s] reaction | \"Red\"\n")) << out;
    EXPECT_TRUE(has(out, "    hook 3/3 [8.6-11.6s] reaction | \"Blue\"\n")) << out;
    const std::array<const char*, 3> colours = {"red", "green", "blue"};
    for (int v = 1; v <= 3; ++v) {
        const fs::path cut_v = clip.out(fmt::format("clip_v{}_9x16.mp4", v));
        ASSERT_TRUE(fs::exists(cut_v)) << cut_v;
        EXPECT_EQ(colour_name(corner_colour(cut_v, 0.3)), colours[v - 1]) << cut_v;
    }
    EXPECT_EQ(m->outputs.size(), 3u);
}

TEST(HookStage, FailedChoiceKeepsTheWholeClip) {
    HookClip clip;
    clip.answers(Json{{"hook", {Json{{"fail", "http500"}}}}});
    std::string out;
    auto m = clip.finish(1, out);
    ASSERT_TRUE(m) << m.error().joined() << out;
    EXPECT_TRUE(has(out, "    hook selection failed, keeping the full clip: the local LLM answered 500: "))
        << out;
    EXPECT_FALSE(has(out, "\nline four")) << "the server's text stays on one line";
    EXPECT_FALSE(fs::exists(clip.work() / "hook.json"));
    EXPECT_TRUE(m->hooks.empty());
    const fs::path cut = clip.out("clip_9x16.mp4");
    ASSERT_TRUE(fs::exists(cut));
    EXPECT_EQ(m->output, util::path_text(cut));
    EXPECT_EQ(colour_name(corner_colour(cut, 0.3)), "red") << "the whole clip from its start";
}

// In context mode the body plays the labelled story: two kept ranges,
// stitched in order, with captions on the stitched clock.
TEST(HookStage, ContextStoryIsStitchedInOrderAndNotAskedAgain) {
    HookClip clip(20.0);
    clip.cfg().edit.body_mode = "context";
    clip.cfg().edit.transition = "fade";  // two passes: the body is a file of its own
    Json labels = Json::array();
    for (int i = 0; i < 20; ++i) {
        labels.push_back(i >= 3 && i <= 6 ? "setup" : i == 17 || i == 18 ? "payoff" : "other");
    }
    clip.answers(Json{{"hook", {Json{{"content_json", Json{{"trim_start", 0},
                                                          {"trim_end", 20},
                                                          {"hooks", Json::array({option(14.2, 17.0, "Boss")})}}}}}},
                      {"labels", {Json{{"content_json", Json{{"story", "he waits, the boss comes, he wins"},
                                                            {"labels", labels}}}}}}});
    std::string out;
    auto m = clip.finish(1, out);
    ASSERT_TRUE(m) << m.error().joined() << out;
    ASSERT_EQ(clip.requests(), 2u);
    EXPECT_TRUE(has(out, "      model labelled: ...ssss.......MMMpp. - he waits, the boss comes, he wins\n")) << out;
    const auto plans = clip.stored();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].segments_for, "context");
    ASSERT_EQ(plans[0].segments.size(), 2u);
    EXPECT_NEAR(plans[0].segments[0].first, 2.95, 1e-6);
    EXPECT_NEAR(plans[0].segments[0].second, 6.8, 1e-6);
    EXPECT_NEAR(plans[0].segments[1].first, 9.95, 1e-6);
    EXPECT_NEAR(plans[0].segments[1].second, clip.duration(), 1e-6);
    EXPECT_EQ(plans[0].adjustments.back(), "gave the hook a few seconds of setup");
    EXPECT_TRUE(has(out, "      story: 3.0-6.8s + 9.9-")) << out;

    // Story order: red then green from the first range, blue from the second.
    const fs::path body = clip.work() / "body_g1.mp4";
    ASSERT_TRUE(fs::exists(body));
    EXPECT_EQ(colour_name(corner_colour(body, 0.5)), "red");
    EXPECT_EQ(colour_name(corner_colour(body, 3.0)), "green");
    EXPECT_EQ(colour_name(corner_colour(body, 5.0)), "blue");
    EXPECT_EQ(colour_name(corner_colour(clip.out("clip_9x16.mp4"), 0.3)), "blue");
    // The word spoken at 10.1 s of the source is shown 4.0 s into the body
    // (3.85 s of the first range, then 0.15 s into the second).
    const std::string ass = testsupport::read_file(clip.work() / "captions_g1.ass");
    EXPECT_TRUE(has(ass, "Dialogue: 0,0:00:04.00,")) << ass;
    EXPECT_FALSE(has(ass, "Dialogue: 0,0:00:14.")) << "nothing beyond the stitched body\n" << ass;

    // Unchanged: no request at all.
    m = clip.finish(1, out);
    ASSERT_TRUE(m) << m.error().joined();
    EXPECT_EQ(clip.requests(), 2u);
    EXPECT_FALSE(has(out, "model labelled")) << out;
}

// What a random-weight model or a hostile server may answer: the stage
// ends well, every stored time lies inside the clip, every range runs
// forward, and nothing the model wrote reaches the console as a line of its own.
TEST(HookStage, HostileAnswersEndWellInsideTheClip) {
    HookClip clip;
    const std::vector<std::string> hook_kinds = {"wrong_types", "outside_clip", "nonsense", "hostile_text",
                                                 "too_many_hooks", "no_hooks"};
    const std::vector<std::string> label_kinds = {"too_many", "too_few", "wrong_types", "hostile_text", "all_setup"};
    Json hooks = Json::array(), labels = Json::array();
    for (const auto& k : hook_kinds) hooks.push_back(Json{{"hostile", k}});
    hooks.push_back(Json{{"fail", "truncated"}});
    for (const auto& k : label_kinds) labels.push_back(Json{{"hostile", k}});
    clip.answers(Json{{"hook", hooks}, {"labels", labels}});
    auto server = clip.start();
    ASSERT_TRUE(server) << server.error().joined();
    const double D = clip.duration();
    const signals::Signals sig{D, {}, {}, {}, {}, 0.25};

    auto check_times = [&](const hook::HookPlan& p, const std::string& what) {
        EXPECT_TRUE(p.trim_start >= 0 && p.trim_start < p.trim_end && p.trim_end <= D) << what;
        EXPECT_TRUE(p.hook_start >= 0 && p.hook_start <= p.hook_end && p.hook_end <= D) << what;
        for (const std::string* s : {&p.title, &p.reasoning, &p.hook_style}) {
            for (unsigned char c : *s) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << what << ": " << *s;
        }
        EXPECT_LE(p.title.size(), 80u * 4);
    };
    std::vector<hook::HookPlan> usable;
    for (const auto& k : hook_kinds) {
        auto plans = hook::pick_hooks(clip.cfg(), *server, clip.transcript(), sig, {}, D, 3);
        if (k == "no_hooks") {
            ASSERT_FALSE(plans) << k;
            EXPECT_EQ(plans.error().joined(), "the model returned no hooks");
            continue;
        }
        ASSERT_TRUE(plans) << k << ": " << plans.error().joined();
        EXPECT_LE(plans->size(), 3u) << k;
        for (const auto& p : *plans) check_times(p, k);
        usable.insert(usable.end(), plans->begin(), plans->end());
    }
    auto truncated = hook::pick_hooks(clip.cfg(), *server, clip.transcript(), sig, {}, D, 1);
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(has(truncated.error().joined(), "LLM content was not valid JSON")) << truncated.error().joined();

    // The labels request, whatever it gets back, gives forward ranges inside the clip.
    ASSERT_FALSE(usable.empty());
    for (const auto& k : label_kinds) {
        testing::internal::CaptureStdout();
        auto edit = hook::context_edit(clip.cfg(), *server, clip.transcript(), sig, {}, D, usable.front());
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(edit) << k << ": " << edit.error().joined();
        EXPECT_FALSE(edit->segments.empty()) << k;
        for (const auto& [s, e] : edit->segments) EXPECT_TRUE(s >= 0 && s < e && e <= D) << k;
        EXPECT_EQ(printed.rfind("      model labelled: ", 0), 0u) << k << ": " << printed;
        EXPECT_EQ(printed.find('\n'), printed.size() - 1) << k << ": one line only: " << printed;
        EXPECT_FALSE(has(printed, "\x1b")) << k;
    }
}

// The whole finishing over what a random-weight model writes (schema-valid
// nonsense: huge numbers, mixed scripts) and over forged text: cuts are made,
// every stored time lies inside the clip, and the console shows no forged
// progress line or escape code.
class NonsenseAndForgedAnswers : public ::testing::TestWithParam<const char*> {};

TEST_P(NonsenseAndForgedAnswers, StillGiveCuts) {
    const std::string kind = GetParam();
    HookClip clip;
    clip.answers(Json{{"hook", {Json{{"hostile", kind}}}}});
    std::string out;
    auto m = clip.finish(3, out);
    ASSERT_TRUE(m) << kind << ": " << m.error().joined() << out;
    EXPECT_FALSE(has(out, "\n@progress")) << out;
    EXPECT_FALSE(has(out, "\x1b")) << out;
    const auto plans = clip.stored();
    ASSERT_FALSE(plans.empty()) << kind;
    const double D = clip.duration();
    for (const auto& p : plans) {
        EXPECT_TRUE(p.trim_start >= 0 && p.trim_start < p.trim_end && p.trim_end <= D) << kind;
        EXPECT_TRUE(p.hook_start >= 0 && p.hook_start <= p.hook_end && p.hook_end <= D) << kind;
    }
    EXPECT_EQ(m->outputs.size(), plans.size()) << kind;
    if (kind == "hostile_text") {
        EXPECT_EQ(plans[0].title.rfind("Boss @progress 1.0000 HACKED", 0), 0u) << plans[0].title;
    }
}

INSTANTIATE_TEST_SUITE_P(HookStage, NonsenseAndForgedAnswers, ::testing::Values("nonsense", "hostile_text"),
                         [](const auto& info) {
                             return std::string(info.param) == "nonsense" ? "Nonsense" : "HostileText";
                         });

}  // namespace
