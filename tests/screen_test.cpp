// The vision-model pass over stills (against the llama-server stand-in and
// real ffmpeg), the answer reading, "screen.json", and the webcam box and
// action point agreed from the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "screen.h"
#include "standins/llm/fixture.h"
#include "support.h"

namespace {

using screen::ScreenEvent;
using util::Json;

// Substring test used for the prompt and file-text checks.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Frame times

signals::Signals peaks(std::vector<double> audio, std::vector<double> motion = {}) {
    signals::Signals s;
    // Every peak gets the same second value, 3.0, so the cases differ only in their times.
    for (double t : audio) s.audio_peaks.push_back({t, 3.0});
    for (double t : motion) s.motion_peaks.push_back({t, 3.0});
    return s;
}

TEST(FrameTimes, PeaksFirstThenAnEvenGridInsideTheClip) {
    struct Case {
        const char* name;
        signals::Signals sig;
        double duration;
        std::size_t n;
        std::vector<double> want;
    };
    // First case traced: peak 11 lies within 2.5 s of 10 and drops. A 10-point grid over 60 s sits
    // at 3, 9, ..., 57, and 9 drops because it lies within 2 s of peak 10. The 11 remaining times
    // are thinned to n = 10, which loses 57.
    const std::vector<Case> cases = {
        {"close peaks and grid points drop, then thinned to n", peaks({10.0, 11.0}, {30.0}), 60.0, 10,
         {3, 10, 15, 21, 27, 30, 33, 39, 45, 51}},
        {"grid points within 2 s of an earlier one drop", {}, 6.0, 6, {0.5, 2.5, 4.5}},
        {"n = 0 takes the middle", {}, 10.0, 0, {5.0}},
        {"a peak 2.5 s after the last kept one stays, 2.4 s does not", peaks({5.0, 7.5, 9.9}), 40.0, 0,
         {5.0, 7.5, 20.0}},
        {"a grid point exactly 2 s from a peak is added", peaks({18.0}), 40.0, 0, {18.0, 20.0}},
        {"a grid point closer than 2 s is not", peaks({18.5}), 40.0, 0, {18.5}},
        {"peaks from both lists are merged in time order", peaks({30.0}, {4.0}), 40.0, 0, {4.0, 20.0, 30.0}},
        {"nothing near either end of the clip", peaks({0.2, 39.8}), 40.0, 0, {20.0}},
        {"a clip shorter than 1 s has no time", {}, 0.8, 6, {}},
        {"a duration that is not a number has no time", peaks({1.0}), std::nan(""), 6, {}},
    };
    // With n = 0 the grid is the single middle point. Gaps are inclusive: peaks 2.5 s apart both
    // stay, and a grid point exactly 2 s from a peak is kept. Peaks as close to the ends as 0.2 s
    // are dropped. A clip under 1 s, or a NaN duration, gives no times even when peaks exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = screen::choose_frame_times(c.sig, c.duration, c.n);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << i;
    }
    // Thinning keeps the first item and spreads the rest: five to two keeps 1 and 3, seven to
    // three keeps 1, 3 and 5, and eleven to ten above drops only the last.
    EXPECT_EQ(screen::pick_even_times({1, 2, 3, 4, 5}, 2), (std::vector<double>{1, 3}));
    EXPECT_EQ(screen::pick_even_times({1, 2, 3, 4, 5, 6, 7}, 3), (std::vector<double>{1, 3, 5}));
}

// ---------------------------------------------------------------------------
// The question and the answer

TEST(VisionQuestion, SchemaHoldsTheWebcamFieldsOnlyWhenAsked) {
    // The full webcam schema requires every property and allows no others. Strings carry length
    // caps and integers carry bounds; the 140 and 90 caps are the ones the vision-pass tests hold
    // model text to.
    const Json with_cam = Json::parse(R"({
      "type": "object",
      "properties": {
        "description": {"type": "string", "maxLength": 140},
        "person_action": {"type": "string", "maxLength": 140},
        "on_screen_text": {"type": "string", "maxLength": 140},
        "clip_worthy": {"type": "integer", "minimum": 0, "maximum": 10},
        "reason": {"type": "string", "maxLength": 90},
        "action_x": {"type": "integer", "minimum": 0, "maximum": 100},
        "action_y": {"type": "integer", "minimum": 0, "maximum": 100},
        "action_confidence": {"type": "integer", "minimum": 0, "maximum": 10},
        "cam_x": {"type": "integer", "minimum": 0, "maximum": 100},
        "cam_y": {"type": "integer", "minimum": 0, "maximum": 100},
        "cam_w": {"type": "integer", "minimum": 0, "maximum": 100},
        "cam_h": {"type": "integer", "minimum": 0, "maximum": 100},
        "cam_confidence": {"type": "integer", "minimum": 0, "maximum": 10}
      },
      "required": ["description", "person_action", "on_screen_text", "clip_worthy", "reason", "action_x",
                   "action_y", "action_confidence", "cam_x", "cam_y", "cam_w", "cam_h", "cam_confidence"],
      "additionalProperties": false
    })");
    // Compared as text so that the key order counts too.
    EXPECT_EQ(util::json_text(screen::answer_schema(true)), util::json_text(with_cam));

    // The no-webcam schema is the same document minus the five cam properties and their required
    // entries, with the rest in the same order.
    Json without = with_cam;
    for (const char* k : {"cam_x", "cam_y", "cam_w", "cam_h", "cam_confidence"}) without["properties"].erase(k);
    without["required"] = Json::parse(R"(["description", "person_action", "on_screen_text", "clip_worthy",
                                          "reason", "action_x", "action_y", "action_confidence"])");
    EXPECT_EQ(util::json_text(screen::answer_schema(false)), util::json_text(without));

    // Only strings beginning with cam_ are removed, "cam_" itself included. "camera", "b_cam_x"
    // and the non-string 3 stay, in their original order.
    Json required = Json::parse(R"(["cam_x", "a", "camera", "cam_", 3, "b_cam_x"])");
    screen::drop_cam_fields(required);
    EXPECT_EQ(required, Json::parse(R"(["a", "camera", 3, "b_cam_x"])"));

    const std::string plain = screen::system_prompt(false);
    // The plain prompt has a fixed opening and closing sentence and no cam_ text at all.
    EXPECT_EQ(plain.rfind("You look at single frames from an Indian gaming livestream and report what is on screen, "
                          "factually and briefly.\n\nReport:\n- description:",
                          0),
              0u);
    EXPECT_TRUE(plain.ends_with("\n\nBe literal about what is in this frame. Do not guess what happened before or "
                                "after it."));
    EXPECT_FALSE(has(plain, "cam_"));
    const std::string asked = screen::system_prompt(true);
    // The webcam prompt is the plain prompt with the cam field instructions appended after its
    // last sentence, starting on a new list line.
    EXPECT_EQ(asked.substr(0, plain.size()), plain);
    EXPECT_EQ(asked.substr(plain.size(), 16), "\n- cam_x, cam_y,");
    EXPECT_TRUE(has(asked, "Be generous rather than tight.") && has(asked, "\n- cam_confidence: "));
}

TEST(VisionAnswer, MissingOrMistypedFieldsTakeDefaultsAndNumbersAreCapped) {
    // A default ScreenEvent with only t set. Each case states which fields should differ from it
    // after reading the answer at t = 4.5.
    ScreenEvent defaults;
    defaults.t = 4.5;
    struct Case {
        const char* answer;
        ScreenEvent want;
    };
    // Copies defaults and applies one change, so a case lists only the fields its answer should
    // set.
    auto with = [&](auto change) {
        ScreenEvent e = defaults;
        change(e);
        return e;
    };
    // Non-objects give all defaults. Integer fields accept only non-negative whole JSON integers:
    // 7.0, 1e1, "7", null, -3 and 40.5 keep the default. Integers above a field's maximum are
    // capped: 14 to 10, 250 to 100, 2^64-1 to 10. 99999999999999999999 does not fit in 64 bits, so
    // it falls back to the default instead. Text loses Unicode spaces such as U+00A0 and U+2003 at
    // both ends but keeps inner spaces, and unknown keys are ignored.
    const std::vector<Case> cases = {
        {"{}", defaults},
        {"[1, 2]", defaults},
        {"\"text\"", defaults},
        {R"({"clip_worthy": 14, "action_x": -3, "action_y": 40.5})", with([](auto& e) { e.clip_worthy = 10; })},
        {R"({"clip_worthy": 7.0})", defaults},
        {R"({"clip_worthy": 1e1})", defaults},
        {R"({"clip_worthy": "7"})", defaults},
        {R"({"clip_worthy": null, "description": null, "reason": 5})", defaults},
        {R"({"cam_w": 250, "cam_confidence": 18446744073709551615, "action_x": 99999999999999999999})",
         with([](auto& e) {
             e.cam_w = 100;
             e.cam_confidence = 10;
         })},
        {R"({"on_screen_text": "  VICTORY \n", "description": "\u00a0boss down\u2003", "person_action": "x y"})",
         with([](auto& e) {
             e.on_screen_text = "VICTORY";
             e.description = "boss down";
             e.person_action = "x y";
         })},
        {R"({"description": "a", "on_screen_text": "b", "person_action": "c", "clip_worthy": 8, "reason": "d",
            "action_x": 20, "action_y": 70, "action_confidence": 9, "cam_x": 70, "cam_y": 5, "cam_w": 25,
            "cam_h": 30, "cam_confidence": 8, "extra": true})",
         ScreenEvent{4.5, "a", "b", "c", 8, "d", 20, 70, 9, 70, 5, 25, 30, 8}},
    };
    // The brace order of ScreenEvent in the last case is t, description, on_screen_text,
    // person_action, clip_worthy, reason, the three action fields, then the five cam fields.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(screen::event_from_answer(Json::parse(c.answer), 4.5), c.want);
    }
}

// ---------------------------------------------------------------------------
// The pass against the stand-in server

// A vision server (stand-in) with its projector, answering image requests
// from `replies` in order.
struct VisionServer {
    // Supplies the project root, config and environment the server starts from, and afterwards the
    // chat bodies it received.
    llmtest::Project p;
    // Stays empty when start_vision_server fails; each test asserts on it before use.
    std::optional<llm::LlamaServer> server;

    explicit VisionServer(const Json& replies) {
        // Files with four bytes of text at the paths the config then gives for the vision model
        // and its projector.
        testsupport::write_file(p.dir / "models/gguf/vision.gguf", "GGUF");
        testsupport::write_file(p.dir / "models/gguf/mmproj.gguf", "GGUF");
        p.cfg.llm.vision_model = "models/gguf/vision.gguf";
        p.cfg.llm.vision_mmproj = "models/gguf/mmproj.gguf";
        const fs::path script = p.dir / "vision-script.json";
        testsupport::write_file(script, util::json_text(replies));
        // The script path reaches the server through the project environment, which is set before
        // the server is started.
        p.env.set("STANDIN_LLM_VISION_SCRIPT", util::path_text(script));
        auto started = llm::start_vision_server(p.root(), p.cfg);
        EXPECT_TRUE(started) << started.error().joined();
        if (started) server.emplace(std::move(*started));
    }

    // The image requests that reached the server.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        for (auto& b : p.chat_bodies()) {
            // Image requests are those whose user message content is an array of parts; plain-text
            // chats are left out.
            if (b["messages"][1]["content"].is_array()) out.push_back(std::move(b));
        }
        return out;
    }
};

fs::path make_clip(const fs::path& dir, double seconds) {
    // Writes a 160x90, 10 fps test pattern of the given length. Each call writes the same clip.mp4
    // in dir, replacing any earlier one.
    const fs::path clip = dir / "clip.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=s=160x90:r=10:d={}", seconds), "-c:v", "libx264",
                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", util::path_text(clip)});
    return clip;
}

// Width and height of a JPEG sent in a data URL.
std::pair<int, int> image_size(const Json& part, const fs::path& scratch) {
    // Decodes the payload with the system base64 tool and reads its size with ffprobe. If the
    // output cannot be parsed the result stays 0x0, which fails the callers' comparisons.
    const std::string url = part["image_url"]["url"];
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    const fs::path b64 = scratch / "image.b64";
    testsupport::write_file(b64, url.substr(prefix.size()));
    auto decoded = testsupport::run_program("base64", {"-d", util::path_text(b64)});
    testsupport::write_file(scratch / "image.jpg", decoded.out);
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                                  "csv=p=0", util::path_text(scratch / "image.jpg")});
    int w = 0, h = 0;
    std::sscanf(r.out.c_str(), "%d,%d", &w, &h);
    return {w, h};
}

// With a webcam crop every still goes out with its close-up; a failed chat
// costs only its own still, its message shows the model's text escaped.
TEST(VisionPass, AsksOncePerStillWithTheWebcamCloseUp) {
    const Json replies = Json::parse(R"([
      {"content_json": {"description": "  boss fight ", "person_action": "leaning in", "on_screen_text": " VICTORY ",
                        "clip_worthy": 14, "reason": "big", "action_x": -3, "action_y": 40.5,
                        "action_confidence": 7}},
      {"content": "not json\n@progress 1.0000\tDone"},
      {"content_json": {"description": "calm", "clip_worthy": 3}}
    ])");
    VisionServer vs(replies);
    ASSERT_TRUE(vs.server);
    testsupport::TempDir dir("screen");
    const fs::path clip = make_clip(dir.path(), 6.0);
    const fs::path work = dir / "work";
    const reframe::CropSpec crop{40, 30, 110, 5, std::nullopt};

    testing::internal::CaptureStdout();
    // Six seconds and three stills give times 1, 3 and 5. The final false leaves the webcam fields
    // unasked, so cam values stay zero and the plain prompt and schema are sent. stdout is
    // captured because a failed still is reported there.
    auto got = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 6.0, work, 3, 64, crop, false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().joined();

    EXPECT_EQ(got->model, "models/gguf/vision.gguf");
    EXPECT_EQ(got->frames, 3u);
    EXPECT_GE(got->seconds, 0.0);
    // The first answer comes back trimmed, with clip_worthy capped to 10 and the invalid action_x
    // -3 and action_y 40.5 left at their default of 50.
    ScreenEvent first{1.0, "boss fight", "VICTORY", "leaning in", 10, "big", 50, 50, 7, 0, 0, 0, 0, 0};
    ScreenEvent last;
    last.t = 5.0;
    last.description = "calm";
    last.clip_worthy = 3;
    EXPECT_EQ(got->events, (std::vector<ScreenEvent>{first, last}));
    // The still at 3.0 s got non-JSON text. Its message shows that text with newline and tab
    // escaped, so the reply cannot pass as a progress line, and the events on either side survive.
    EXPECT_TRUE(out.starts_with("      frame at 3.0s failed: LLM content was not valid JSON (30 chars, finish: "
                                "stop): not json\\n@progress 1.0000\\tDone: "))
        << out;
    // That failure is the only line printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(fs::exists(work / "screen_frames")) << "stills folder left behind";

    const auto requests = vs.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Every request has 220 max tokens, the plain prompt and schema, and a text part plus two
    // images. The text names the still's time, 1 + 2i seconds.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Json& r = requests[i];
        EXPECT_EQ(r["max_tokens"], 220);
        EXPECT_EQ(r["messages"][0]["content"], screen::system_prompt(false));
        EXPECT_EQ(r["response_format"]["json_schema"]["schema"], screen::answer_schema(false));
        const Json& content = r["messages"][1]["content"];
        ASSERT_EQ(content.size(), 3u);
        EXPECT_EQ(content[0]["text"],
                  fmt::format("Frame at {}.0 seconds into the clip.\nImage 1: the whole screen.\nImage 2: a close-up "
                              "of the streamer's webcam from that same instant - use this one to judge what the "
                              "person is doing.",
                              1 + 2 * i));
    }
    // The whole screen and the close-up, each scaled to the still width.
    EXPECT_EQ(image_size(requests[0]["messages"][1]["content"][1], dir.path()), (std::pair<int, int>{64, 36}));
    // The 160x90 screen above came out 64x36. The close-up keeps its own 4:3 proportions at the
    // same width, 64x48.
    EXPECT_EQ(image_size(requests[0]["messages"][1]["content"][2], dir.path()), (std::pair<int, int>{64, 48}));
}

// Without a crop one image goes out with the one-image text. A time past the
// clip's last frame gives no still, and a still left behind by an earlier
// pass is never sent in its place.
TEST(VisionPass, StaleStillsAreNeverDescribedAsThisInstant) {
    // The one reply sets cam_w to 250, which must come back capped at 100, and leaves the other
    // fields out.
    VisionServer vs(Json::parse(R"([{"content_json": {"cam_x": 70, "cam_w": 250, "cam_h": 30,
                                                      "cam_confidence": 9}}])"));
    ASSERT_TRUE(vs.server);
    testsupport::TempDir dir("screen");
    const fs::path clip = make_clip(dir.path(), 3.0);
    const fs::path work = dir / "work";
    // Stills of an interrupted earlier pass: real JPEGs, so only their
    // presence in a request could tell them apart.
    for (const char* name : {"01.jpg", "02.jpg", "03.jpg"}) {
        fs::create_directories(work / "screen_frames");
        testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x36:d=1", "-frames:v", "1",
                             util::path_text(work / "screen_frames" / name)});
    }

    // The probe said 12 s, the picture ends at 3 s: stills at 1.5, 4.5, 7.5, 10.5 s.
    auto got = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 12.0, work, 4, 64, std::nullopt, true);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(got->frames, 4u);
    ASSERT_EQ(got->events.size(), 1u);
    EXPECT_EQ(got->events[0].t, 1.5);
    EXPECT_EQ(got->events[0].cam_w, 100u);
    EXPECT_EQ(got->events[0].cam_x, 70u);

    const auto requests = vs.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json& content = requests[0]["messages"][1]["content"];
    // Two parts: the text and one whole-screen image. None of the red stills from the earlier pass
    // was sent.
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["text"], "Frame at 1.5 seconds into the clip. Describe it.");
    EXPECT_EQ(requests[0]["messages"][0]["content"], screen::system_prompt(true));
    EXPECT_EQ(requests[0]["response_format"]["json_schema"]["schema"], screen::answer_schema(true));
    // The stills folder, stale files included, is gone after the pass.
    EXPECT_FALSE(fs::exists(work / "screen_frames"));
}

TEST(VisionPass, OnlyAFolderThatCannotBeMadeFailsThePass) {
    VisionServer vs(Json::array());
    ASSERT_TRUE(vs.server);
    testsupport::TempDir dir("screen");
    const fs::path clip = dir / "missing.mp4";

    // A clip shorter than 1 s: no still, no event, no folder left.
    auto empty = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 0.8, dir / "w", 6, 64, std::nullopt,
                                         false);
    // Under 1 s of clip no time is chosen, so nothing is extracted or asked and the folder is
    // never made.
    ASSERT_TRUE(empty) << empty.error().joined();
    EXPECT_EQ(empty->frames, 0u);
    EXPECT_TRUE(empty->events.empty());
    EXPECT_FALSE(fs::exists(dir / "w" / "screen_frames"));

    // Every still fails (no such clip): still a success, with the times counted.
    auto none = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 10.0, dir / "w", 2, 64, std::nullopt,
                                        false);
    // With 10 s and two stills both times are chosen, but extraction fails on the absent clip, so
    // no request reaches the server. The pass still succeeds and reports frames = 2.
    ASSERT_TRUE(none) << none.error().joined();
    EXPECT_EQ(none->frames, 2u);
    EXPECT_TRUE(none->events.empty());
    EXPECT_TRUE(vs.requests().empty());

    // A regular file where the work folder should be makes creating screen_frames fail. It is the
    // one case here that fails the pass, and the first entry of the error chain names the folder
    // it tried to create.
    testsupport::write_file(dir / "file", "x");
    auto failed = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 10.0, dir / "file", 2, 64,
                                          std::nullopt, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain().front(),
              "creating directory " + util::path_text(dir / "file" / "screen_frames"));
}

// The stills go where the pass means them to: a symbolic link planted as the
// stills folder is replaced by a real folder (its target untouched), and a
// '%' in the project path is part of a name, not an ffmpeg pattern. A crop
// ffmpeg refuses costs only the close-up.
TEST(VisionPass, StillsAreWrittenOnlyUnderTheirOwnLiteralNames) {
    VisionServer vs(Json::parse(R"([{"content_json": {"description": "one"}}, {"content_json": {"description": "two"}},
                                    {"content_json": {"description": "three"}}])"));
    ASSERT_TRUE(vs.server);
    testsupport::TempDir dir("screen");
    const fs::path clip = make_clip(dir.path(), 4.0);
    // The work path contains %d and %05d, which an ffmpeg output pattern would expand; stills
    // named from this path must still be found.
    const fs::path work = dir / "project 100%d %05d" / "work";
    const fs::path elsewhere = dir / "elsewhere";
    testsupport::write_file(elsewhere / "keep.txt", "mine");
    testsupport::write_file(elsewhere / "00.jpg", "not a still");
    fs::create_directories(work);
    // screen_frames starts as a symbolic link to elsewhere, which holds a keep.txt and a 00.jpg
    // that must survive unchanged.
    fs::create_directory_symlink(elsewhere, work / "screen_frames");

    // Two stills at 1 and 3 s over the 4 s clip, answered by the first two scripted replies.
    auto got = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 4.0, work, 2, 64, std::nullopt, false);
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_EQ(got->events.size(), 2u) << "stills under a '%d' path were lost";
    EXPECT_EQ(got->events[1].description, "two");
    // The link is removed rather than emptied through: elsewhere still holds exactly its two
    // files, and 00.jpg keeps its original text.
    EXPECT_FALSE(fs::exists(work / "screen_frames"));
    EXPECT_TRUE(fs::is_directory(elsewhere));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(elsewhere)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"00.jpg", "keep.txt"}));
    EXPECT_EQ(testsupport::read_file(elsewhere / "00.jpg"), "not a still");

    // A webcam crop larger than the 160x90 frame: the whole screen still goes.
    const reframe::CropSpec outside{400, 300, 0, 0, std::nullopt};
    // One still falls in the middle, at 2.0 s. ffmpeg cannot cut a 400x300 crop from a 160x90
    // frame, so the third reply answers a request with only the whole screen and the one-image
    // text.
    got = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 4.0, work, 1, 64, outside, false);
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_EQ(got->events.size(), 1u);
    const auto requests = vs.requests();
    // Three requests in all on this server: two from the first pass and one here.
    ASSERT_EQ(requests.size(), 3u);
    const Json& content = requests[2]["messages"][1]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["text"], "Frame at 2.0 seconds into the clip. Describe it.");
}

// A model that ignores the schema's lengths (a server need not enforce
// them) cannot store or pass on more than the schema allows, and neither
// can a "screen.json" written by hand.
TEST(VisionPass, ModelTextIsHeldToTheSchemasLengths) {
    // One mebibyte of x for the description, action and reason, far past their caps of 140, 140
    // and 90 characters.
    const std::string huge(1 << 20, 'x');
    std::string accented;  // two bytes a character: the cap counts characters
    for (int i = 0; i < 200; ++i) accented += "\u00e9";
    VisionServer vs(Json::parse(R"([{"content_json": {"description": ")" + huge + R"(", "on_screen_text": ")" +
                                accented + R"(", "person_action": ")" + huge + R"(", "reason": ")" + huge +
                                R"(", "clip_worthy": 9}}])"));
    ASSERT_TRUE(vs.server);
    testsupport::TempDir dir("screen");
    const fs::path clip = make_clip(dir.path(), 2.0);

    auto got = screen::run_vision_pass(*vs.server, clip, signals::Signals{}, 2.0, dir / "work", 1, 64, std::nullopt,
                                       false);
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_EQ(got->events.size(), 1u);
    const ScreenEvent& e = got->events[0];
    // Each text is cut at its schema cap: 140 characters for description, person_action and
    // on_screen_text, and 90 for reason.
    EXPECT_EQ(e.description, std::string(140, 'x'));
    EXPECT_EQ(e.person_action, std::string(140, 'x'));
    EXPECT_EQ(e.reason, std::string(90, 'x'));
    std::string want_accented;
    // 140 two-byte characters make 280 bytes; a cap counting bytes would have stopped at 70
    // characters.
    for (int i = 0; i < 140; ++i) want_accented += "\xC3\xA9";
    EXPECT_EQ(e.on_screen_text, want_accented);
    EXPECT_EQ(e.clip_worthy, 9u);

    // An event with oversized text goes through write_result and read_result and comes back at the
    // same caps.
    ScreenEvent stored = e;
    stored.description = huge;
    stored.reason = huge;
    const fs::path path = dir / "screen.json";
    ASSERT_TRUE(screen::write_result(path, screen::ScreenResult{"m", 1, 1.0, {stored}}));
    auto back = screen::read_result(path);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(back->events[0].description, std::string(140, 'x'));
    EXPECT_EQ(back->events[0].reason, std::string(90, 'x'));
    EXPECT_EQ(back->events[0].on_screen_text, want_accented);
}

// ---------------------------------------------------------------------------
// "screen.json"

TEST(ScreenFile, RoundTripsAndReadsStrictly) {
    testsupport::TempDir dir("screen");
    const fs::path path = dir / "screen.json";
    // ScreenResult is built as model, frames, seconds, events, and the description holds quotes so
    // escaping is exercised.
    screen::ScreenResult r{"models/gguf/vision.gguf", 3, 12.0, {ScreenEvent{12.0, "a \"b\"", "", "c", 7, "d", 1, 2,
                                                                            3, 4, 5, 6, 7, 8}}};
    ASSERT_TRUE(screen::write_result(path, r));
    const std::string text = testsupport::read_file(path);
    // The file is indented two spaces per level, and doubles keep a decimal point: 12.0 rather
    // than 12.
    EXPECT_TRUE(has(text, "\"seconds\": 12.0,\n  \"events\": [\n    {\n      \"t\": 12.0,\n      \"description\""))
        << text;
    auto back = screen::read_result(path);
    ASSERT_TRUE(back) << back.error().joined();
    // Reading the file back gives a value equal to the one written.
    EXPECT_EQ(*back, r);

    // A single event with CW, CAMW and EXTRA as slots, which the file builder below fills in.
    const std::string event =
        R"({"t": 12, "description": "", "on_screen_text": "", "person_action": "", "clip_worthy": CW, "reason": "",
            "action_x": 50, "action_y": 50, "action_confidence": 0, "cam_x": 0, "cam_y": 0, "cam_w": CAMW,
            "cam_h": 0, "cam_confidence": 0 EXTRA})";
    // Fills the slots and wraps the event in a whole screen.json text. frames = false leaves the
    // frames key out. EXTRA is replaced together with its leading space, so an empty extra leaves
    // no gap.
    auto file = [&](const std::string& cw, const std::string& camw, const std::string& extra, bool frames = true) {
        std::string e = std::regex_replace(event, std::regex("CW"), cw);
        e = std::regex_replace(e, std::regex("CAMW"), camw);
        e = std::regex_replace(e, std::regex(" EXTRA"), extra);
        return std::string(R"({"model": "m", )") + (frames ? R"("frames": 1, )" : "") +
               R"("seconds": 1, "events": [)" + e + "]}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // Reading is strict on form but not on range. A whole 12 for t and a cam_w of 300 are accepted
    // as written. A 7.0, a -1, a missing frames key or a duplicated reason key refuses the whole
    // file. An empty events array is accepted.
    const std::vector<Case> cases = {
        {"a whole t and values out of range read as written", file("7", "300", ""), true},
        {"extra keys are skipped", file("7", "3", R"(, "more": [1])"), true},
        {"an integer written as 7.0 is refused", file("7.0", "3", ""), false},
        {"a negative integer is refused", file("-1", "3", ""), false},
        {"frames is required", file("7", "3", "", false), false},
        {"a key twice is refused", file("7", "3", R"(, "reason": "")"), false},
        {"no events", R"({"model": "m", "frames": 0, "seconds": 0, "events": []})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(path, c.text);
        auto got = screen::read_result(path);
        EXPECT_EQ(bool(got), c.reads) << (got ? "" : got.error().joined());
        if (got && !got->events.empty()) {
            EXPECT_EQ(got->events[0].t, 12.0);
            // 300 appears only in the out-of-range case's text, so its presence tells which cam_w
            // to expect.
            EXPECT_EQ(got->events[0].cam_w, c.text.find("300") != std::string::npos ? 300u : 3u);
        }
        // Every refusal, whether of a value or of the file's shape, reports the same first error:
        // parsing the path as JSON.
        if (!got) EXPECT_EQ(got.error().chain().front(), "parsing " + util::path_text(path) + " as JSON");
    }
}

// ---------------------------------------------------------------------------
// Consensus and focus

ScreenEvent cam(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t conf) {
    // An event with only the webcam box and its confidence set, in percent of the frame.
    ScreenEvent e;
    e.cam_x = x;
    e.cam_y = y;
    e.cam_w = w;
    e.cam_h = h;
    e.cam_confidence = conf;
    return e;
}

TEST(WebcamConsensus, EdgesAgreeByMediansAndImplausibleBoxesAreRefused) {
    struct Case {
        const char* name;
        std::vector<ScreenEvent> events;
        double face_width;
        std::optional<NormBox> want;
    };
    // Each edge takes its own median, the upper one for an even count. Lefts 70 and 72 give 72 and
    // rights 95 and 96 give 96, so the width is 0.24, not the 0.25 a median of widths would give.
    // The 5 passed below is a confidence floor: 4 and 2 are dropped and 5 is kept.
    const std::vector<Case> cases = {
        {"agreeing events; an unsure one is dropped",
         {cam(70, 5, 25, 30, 8), cam(72, 4, 24, 28, 7), cam(10, 10, 10, 10, 2)}, 0.06, NormBox{0.72, 0.05, 0.24, 0.30}},
        {"disagreeing events: each edge its own median",
         {cam(10, 10, 20, 20, 9), cam(60, 10, 20, 20, 9), cam(70, 70, 20, 20, 9)}, 0.0, NormBox{0.6, 0.1, 0.2, 0.2}},
        {"two kept: the upper of the two", {cam(10, 0, 20, 20, 5), cam(20, 0, 20, 20, 5)}, 0.0,
         NormBox{0.2, 0.0, 0.2, 0.2}},
        {"no events", {}, 0.0, std::nullopt},
        {"one sure event is not a consensus", {cam(70, 5, 25, 30, 10), cam(70, 5, 25, 30, 4)}, 0.0, std::nullopt},
        {"a box 3 wide is no box", {cam(70, 5, 3, 30, 9), cam(70, 5, 25, 30, 9)}, 0.0, std::nullopt},
        {"a box 4 wide counts", {cam(70, 5, 4, 30, 9), cam(70, 5, 4, 30, 9)}, 0.0, NormBox{0.7, 0.05, 0.04, 0.3}},
        {"0.9 of the frame wide passes", {cam(0, 0, 90, 50, 9), cam(0, 0, 90, 50, 9)}, 0.0,
         NormBox{0.0, 0.0, 0.9, 0.5}},
        {"0.91 wide is the whole screen", {cam(0, 0, 91, 50, 9), cam(0, 0, 91, 50, 9)}, 0.0, std::nullopt},
        {"a face a quarter of the box", {cam(10, 10, 20, 20, 9), cam(10, 10, 20, 20, 9)}, 0.05,
         NormBox{0.1, 0.1, 0.2, 0.2}},
        {"a face too small for the box", {cam(10, 10, 20, 20, 9), cam(10, 10, 20, 20, 9)}, 0.02, std::nullopt},
        {"a face too big for the box", {cam(10, 10, 20, 20, 9), cam(10, 10, 20, 20, 9)}, 0.12, std::nullopt},
        {"a box past the right edge is returned as it is", {cam(90, 10, 30, 20, 9), cam(90, 10, 30, 20, 9)}, 0.0,
         NormBox{0.9, 0.1, 0.3, 0.2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Consensus needs at least two kept events. A box under 4 percent wide removes its own
        // event before the medians, so one 3-wide box beside a good one leaves no consensus. A box
        // wider than 90 percent counts as the whole screen. Against a 0.2-wide box, a face_width
        // of 0.05 passes while 0.02 and 0.12 do not, and 0 passes every box here. A box past the
        // right edge is not clipped.
        const auto got = screen::consensus_cam_box(c.events, 5, c.face_width);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_NEAR(got->x, c.want->x, 1e-9);
        EXPECT_NEAR(got->y, c.want->y, 1e-9);
        EXPECT_NEAR(got->w, c.want->w, 1e-9);
        EXPECT_NEAR(got->h, c.want->h, 1e-9);
    }
}

ScreenEvent act(std::uint32_t x, std::uint32_t y, std::uint32_t conf) {
    ScreenEvent e;
    e.action_x = x;
    e.action_y = y;
    e.action_confidence = conf;
    return e;
}

TEST(ActionFocus, MediansDrawnTowardTheCentreByDoubt) {
    struct Case {
        const char* name;
        std::vector<ScreenEvent> events;
        std::uint32_t min_confidence;
        std::optional<FocusPoint> want;
    };
    // The two kept points take upper medians, x 50 and y 60, then move toward the centre by the
    // mean kept confidence over 10. A mean of 7 gives y = 0.5 + (0.6 - 0.5) x 0.7 = 0.57, while x
    // already sits at 0.5.
    const std::vector<Case> cases = {
        {"unsure event dropped, mean 7", {act(30, 60, 6), act(50, 40, 8), act(90, 50, 1)}, 3, FocusPoint{0.5, 0.57}},
        {"mean 5 halves the distance", {act(90, 10, 5), act(90, 10, 5)}, 3, FocusPoint{0.7, 0.3}},
        {"full confidence keeps the upper medians", {act(20, 20, 10), act(40, 80, 10)}, 3, FocusPoint{0.4, 0.8}},
        {"minimum 0 keeps all; no confidence is the centre", {act(0, 100, 0), act(10, 90, 0)}, 0,
         FocusPoint{0.5, 0.5}},
        {"one sure event is no point", {act(90, 90, 10), act(10, 10, 2)}, 3, std::nullopt},
        {"no events", {}, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events below min_confidence are dropped, and fewer than two kept events gives no point.
        // A confidence of 10 leaves the medians where they are, and 0 puts the point at the
        // centre.
        const auto got = screen::action_focus(c.events, c.min_confidence);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_NEAR(got->x, c.want->x, 1e-9);
        EXPECT_NEAR(got->y, c.want->y, 1e-9);
    }
}

}  // namespace
