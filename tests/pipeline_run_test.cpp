// The `run` command end to end: the built program over generated clips with
// speech, the speech-sidecar and model-server stand-ins configured in
// "config/local.toml" as a user would configure the real ones, and real
// ffmpeg behind a thin wrapper that logs every call so a test can tell
// whether anything was encoded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "pipeline.h"
#include "standins/llm/fixture.h"
#include "support.h"

namespace {

using testsupport::count_of;
using testsupport::RunOutput;
using testsupport::TempDir;
using util::Json;

// A project root with the stand-ins configured and the cheapest render that
// still makes the full 1080x1920 frame: few frames in, few frames out.
class Project {
public:
    Project() {
        testsupport::write_file(dir_ / "models/gguf/text.gguf", "GGUF");
        write_config("");
        // ffmpeg behind a wrapper that notes each call, one line per call, and
        // fails a call whose arguments match the shell pattern MC_FFMPEG_FAIL_ON,
        // with MC_FFMPEG_FAIL_TEXT (else "injected failure") as its output; with
        // MC_FFMPEG_FAIL_BLOCKS that call also leaves a folder where its output
        // (the last argument, the file the run made there) goes, so the next
        // writer there fails too. A finished call whose arguments match
        // MC_FFMPEG_DROP_ON then writes MC_FFMPEG_DROP_TEXT to the file
        // MC_FFMPEG_DROP_AT (its folder made first), as a user saving a file
        // there while the run works.
        wrapper_ = dir_ / "tools/ffmpeg-logged";
        testsupport::write_script(wrapper_, "printf '%s\\n' \"$*\" >> '" + util::path_text(ffmpeg_log_) +
                                              "'\nif [ -n \"$MC_FFMPEG_FAIL_ON\" ]; then case \"$*\" in "
                                              "*$MC_FFMPEG_FAIL_ON*) printf '%s\\n' \"${MC_FFMPEG_FAIL_TEXT:-injected "
                                              "failure}\" >&2; "
                                              "if [ -n \"$MC_FFMPEG_FAIL_BLOCKS\" ]; then for last; do :; done; "
                                              "rm -f \"$last\"; mkdir -p \"$last/in-the-way\"; fi; exit 1;; "
                                              "esac; fi\nif [ -n \"$MC_FFMPEG_DROP_ON\" ]; then case \"$*\" in "
                                              "*$MC_FFMPEG_DROP_ON*) ffmpeg \"$@\" || exit; "
                                              "mkdir -p \"$(dirname \"$MC_FFMPEG_DROP_AT\")\"; "
                                              "printf '%s' \"$MC_FFMPEG_DROP_TEXT\" > \"$MC_FFMPEG_DROP_AT\"; exit;; "
                                              "esac; fi\nexec ffmpeg \"$@\"\n");
    }

    const fs::path& root() const { return dir_.path(); }
    fs::path operator/(const std::string& rel) const { return dir_ / rel; }
    fs::path work(const std::string& slug) const { return dir_ / ("work/" + slug); }
    // The results folder of the clip "clips_in/<slug>.*" made ahead of its
    // first run, as that run's first write makes it: records put there are
    // then the clip's own (a folder holding them alone is a folder of the user's).
    fs::path results(const std::string& slug) const {
        for (const auto& e : fs::directory_iterator(dir_ / "clips_in")) {
            if (e.path().stem() == slug) testsupport::own_results_folder(work(slug), e.path(), root());
        }
        return work(slug);
    }

    static bool has_key(const std::string& toml, const std::string& key) {
        return toml.find(key) != std::string::npos;
    }

    // Rewrites "config/local.toml" with the stand-ins, the cheap render,
    // `llm_more` inside [llm] and `more` after it all. The vision-model pass
    // is off unless `llm_more` sets a projector.
    void write_config(const std::string& more, const std::string& llm_more = "") {
        testsupport::write_file(
            dir_ / "config/local.toml",
            "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                "\"\n\n[llm]\nserver_bin = \"" + util::path_text(testsupport::standins_dir() / "llama-server") +
                "\"\nmodel = \"models/gguf/text.gguf\"\nport = " + std::to_string(port_) +
                (has_key(llm_more, "vision_mmproj") ? "" : "\nvision_mmproj = \"\"") +
                "\nstartup_timeout_secs = 30\n" + llm_more + "\n[render]\nfps = 5\ncq = 51\n" + render_more_ + "\n" +
                more);
    }

    // For tests that look at no picture: a small output frame keeps their
    // renders cheap.
    void small_frames() {
        render_more_ = "width = 270\nheight = 480\n";
        // The caption margin scales with the frame: the default one (420)
        // leaves no room for a caption line in 480 rows.
        testsupport::write_file(dir_ / "config/default.toml", "[captions]\nmargin_v = 105\n");
        write_config("");
    }

    // A clip of espeak-ng speech over a flat dark picture (so burned captions
    // are the only bright pixels of the cut), small and at 5 fps: every
    // source frame goes through the full-size filter graph. Its sound lasts
    // as long as its picture, or stops after `sound_seconds` (a microphone
    // that dropped out).
    fs::path clip(const std::string& name, const std::string& words, double seconds,
                  std::optional<double> sound_seconds = std::nullopt) {
        const fs::path wav = dir_ / ("speech_" + name + ".wav");
        auto spoken = testsupport::run_program("espeak-ng", {"-w", util::path_text(wav), words});
        EXPECT_EQ(spoken.code, 0) << spoken.err;
        const fs::path out = dir_ / ("clips_in/" + name);
        fs::create_directories(out.parent_path());
        const std::string sound =
            sound_seconds ? fmt::format("[1:a]apad,atrim=end={}[a]", *sound_seconds) : std::string("[1:a]apad[a]");
        testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c=0x203060:s=160x90:r=5:d={}", seconds),
                             "-i", util::path_text(wav), "-filter_complex", sound, "-map", "0:v", "-map", "[a]", "-t",
                             fmt::format("{}", seconds), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                             util::path_text(out)});
        return out;
    }

    // Added to the environment of every run.
    std::vector<std::pair<std::string, std::string>> every_run_env;
    // When set, a run still going after this many seconds is killed (and
    // fails the test) rather than hanging it; only for runs with no `cwd`.
    std::optional<int> deadline_secs;

    // Makes the model server fail every hook-choice request, so each clip
    // keeps its whole length and gives one cut.
    void fail_hook_choice() {
        std::string fails;
        for (int i = 0; i < 10; ++i) fails += std::string(i ? ", " : "") + R"({"fail": "http500"})";
        testsupport::write_file(dir_ / "hook_answers.json", R"({"hook": [)" + fails + "]}");
        every_run_env.emplace_back("STANDIN_LLM_ANSWERS", util::path_text(dir_ / "hook_answers.json"));
    }

    RunOutput run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        return run_at(std::nullopt, util::path_text(root()), std::move(args), std::move(env));
    }

    // The same, started in `cwd` with the root written as `root_text`.
    RunOutput run_at(const std::optional<fs::path>& cwd, const std::string& root_text, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> full{"--root", root_text, "run"};
        full.insert(full.end(), args.begin(), args.end());
        env.emplace_back("MORVENCAL_FFMPEG", util::path_text(wrapper_));
        env.emplace_back("MC_ASR_LOG", util::path_text(asr_log_));
        env.insert(env.end(), every_run_env.begin(), every_run_env.end());
        bool progress_given = false;
        for (const auto& [k, v] : env) progress_given |= k == "MORVENCAL_PROGRESS";
        if (!progress_given) env.emplace_back("MORVENCAL_PROGRESS", "0");
        const std::size_t calls_before = lines(ffmpeg_log_).size();
        const std::size_t asr_before = lines(asr_log_).size();
        RunOutput r;
        if (deadline_secs) {
            // timeout(1) kills the program's whole process group, so a child
            // blocked for good ends with it and the test goes on.
            std::vector<std::string> timed{"-s", "KILL", std::to_string(*deadline_secs), MORVENCAL_BINARY};
            timed.insert(timed.end(), full.begin(), full.end());
            r = testsupport::run_program("timeout", timed, env);
        } else {
            r = testsupport::run_morvencal(full, env, cwd);
        }
        last_ffmpeg_calls_.clear();
        auto calls = lines(ffmpeg_log_);
        last_ffmpeg_calls_.assign(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
        last_asr_runs_ = lines(asr_log_).size() - asr_before;
        return r;
    }

    // The arguments of each ffmpeg call of the last run.
    const std::vector<std::string>& ffmpeg_calls() const { return last_ffmpeg_calls_; }
    // ffmpeg calls of the last run that encoded video.
    std::size_t encodes() const {
        std::size_t n = 0;
        for (const auto& c : last_ffmpeg_calls_) n += c.find("-c:v") != std::string::npos;
        return n;
    }
    std::size_t asr_runs() const { return last_asr_runs_; }
    // ffmpeg calls of the last run whose arguments hold `part`.
    std::size_t calls_with(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& c : last_ffmpeg_calls_) n += c.find(part) != std::string::npos;
        return n;
    }
    // ffmpeg calls of the last run that write the temporary file of `name`
    // ("body_g1" for "body_g1.<pid>.part.mp4").
    std::size_t calls_writing_part_of(const std::string& name) const {
        const std::regex part(name + "\\.[0-9]+\\.part\\.mp4$");
        std::size_t n = 0;
        for (const auto& c : last_ffmpeg_calls_) n += std::regex_search(c, part);
        return n;
    }

    Json manifest(const std::string& slug) const {
        return Json::parse(testsupport::read_file(work(slug) / "manifest.json"));
    }

private:
    static std::vector<std::string> lines(const fs::path& p) {
        std::vector<std::string> out;
        if (!fs::exists(p)) return out;
        std::istringstream in(testsupport::read_file(p));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    TempDir dir_{"run"};
    std::string render_more_;
    std::uint16_t port_ = llmtest::free_port();
    fs::path wrapper_;
    fs::path ffmpeg_log_ = dir_ / "ffmpeg-calls.log";
    fs::path asr_log_ = dir_ / "asr-runs.log";
    std::vector<std::string> last_ffmpeg_calls_;
    std::size_t last_asr_runs_ = 0;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(util::path_text(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// "stage" -> cached, for the entries of a manifest's timings (the last entry
// of a name wins: the finishing driver's "reframe" follows the batch's).
std::map<std::string, bool> cached_stages(const Json& manifest) {
    std::map<std::string, bool> out;
    for (const auto& t : manifest["timings"]) out[t["stage"].get<std::string>()] = t["cached"].get<bool>();
    return out;
}

std::vector<std::string> timing_names(const Json& manifest) {
    std::vector<std::string> out;
    for (const auto& t : manifest["timings"]) out.push_back(t["stage"].get<std::string>());
    return out;
}

std::pair<int, int> video_size(const fs::path& video) {
    auto r = testsupport::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "stream=width,height", "-of", "csv=p=0", util::path_text(video)});
    int w = 0, h = 0;
    std::sscanf(r.out.c_str(), "%d,%d", &w, &h);
    return {w, h};
}

// The run kept the `bytes` found at `cut` aside as `kept`, said so in its
// line, and put a new cut in place. The line says the file was changed only
// where a run of this project `noted` a cut of its own under that name.
void expect_kept_aside(const std::string& out, const fs::path& cut, const fs::path& kept, const std::string& bytes,
                       bool noted) {
    const std::string said = noted ? " was changed after it was made; your file is kept as "
                                   : " was not noted by any run of this project; your file is kept as ";
    EXPECT_TRUE(has(out, "    " + util::path_text(cut) + said + util::path_text(kept) + "\n")) << out;
    EXPECT_EQ(count_of(out, "your file is kept as"), 1u) << out;
    EXPECT_EQ(testsupport::read_file(kept), bytes);
    EXPECT_EQ(video_size(cut), (std::pair<int, int>{270, 480}));
}

// The most near-white pixels in a frame of the video at any of the times.
std::size_t bright_pixels(const fs::path& video, const fs::path& scratch, std::vector<double> times) {
    std::size_t best = 0;
    for (double t : times) {
        const fs::path raw = scratch / "frame.gray";
        testsupport::ffmpeg({"-ss", fmt::format("{:.2f}", t), "-i", util::path_text(video), "-frames:v", "1", "-f",
                             "rawvideo", "-pix_fmt", "gray", util::path_text(raw)});
        const std::string px = testsupport::read_file(raw);
        std::size_t n = 0;
        for (unsigned char c : px) n += c > 200;
        best = std::max(best, n);
    }
    return best;
}

std::vector<double> progress_values(const std::string& out) {
    std::vector<double> values;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("@progress ", 0) == 0) values.push_back(std::stod(l.substr(10, l.find('\t') - 10)));
    }
    return values;
}

// The log as a person sees it: the output without the "@progress" lines.
std::string console(const std::string& out) {
    std::string text;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("@progress ", 0) != 0) text += l + "\n";
    }
    return text;
}

std::string last_progress_line(const std::string& out) {
    std::string last;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("@progress ", 0) == 0) last = l;
    }
    return last;
}

// Two clips of speech; the hook choice fails, so each is one whole cut.
void two_clips(Project& p) {
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello friends this is a big win today", 3.0);
    p.clip("clip_b.mp4", "watch this jump right now", 2.0);
}

// The missing face model's two lines reach the progress reader as two lines,
// while a line break in the models folder's name (outside text) stays
// escaped and never starts a progress line of its own.
TEST(RunCommand, MissingFaceModelIsToldOnTwoLinesWithItsPathEscaped) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.write_config("[paths]\nmodels = \"weights\\n@progress 0.9999\\tforged\"\n");
    p.clip("clip_a.mp4", "hello there", 1.5);
    auto r = p.run({"--all"}, {{"MORVENCAL_PROGRESS", "1"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\n    vision analysis failed (YuNet model missing: " + util::path_text(p.root()) +
                               "/weights\\n@progress 0.9999\\tforged/vision/face_detection_yunet_2023mar.onnx\n"
                               "Download face_detection_yunet_2023mar.onnx from the OpenCV zoo into models/vision/); "
                               "falling back to centre crop\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "\n@progress 0.9999\tforged")) << r.out;
}

// Two clips through the whole road at the full frame, then again with
// nothing changed, and with a broken clip beside them.
TEST(RunCommand, FinishesTwoClipsThenReusesThem) {
    Project p;
    two_clips(p);

    // 1. First run, with the progress lines on.
    auto r = p.run({"--all"}, {{"MORVENCAL_PROGRESS", "1"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    EXPECT_TRUE(std::regex_search(out, std::regex("^hardware: .*CPU threads -> tier: (lite|balanced|quality)\n\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\[1/2\\] clip_a\\.mp4\n    160x90 @ 5\\.00fps, 0:0[23]\\.\\d\\d, 1 audio track\\(s\\)\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\[2/2\\] clip_b\\.mp4\n    160x90 @ 5\\.00fps, 0:0[12]\\.\\d\\d, 1 audio track\\(s\\)\n")))
        << out;
    // No face model in this project: the path, then on a line of its own what to fetch.
    EXPECT_TRUE(has(out, "    vision analysis failed (YuNet model missing: " +
                             util::path_text(p / "models/vision/face_detection_yunet_2023mar.onnx") +
                             "\nDownload face_detection_yunet_2023mar.onnx from the OpenCV zoo into models/vision/); "
                             "falling back to centre crop\n"))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n\nclip_a: \\d+ loudness peaks, 0 motion peaks, \\d+ excitement "
                                                  "burst\\(s\\)\nclip_b: ")))
        << out;
    EXPECT_TRUE(fs::exists(p.work("clip_a") / "signals.json"));
    EXPECT_TRUE(has(out, "starting text model (models/gguf/text.gguf)...\n  ready\n\n")) << out;
    EXPECT_TRUE(has(out, "clip_a.mp4\n    language hi (88%), ")) << out;
    EXPECT_TRUE(has(out, "    no vision data; using centre crop\n"));
    EXPECT_TRUE(std::regex_search(out, std::regex("    \\d+ caption cards, \\d+ words on screen\n    encoded with "
                                                  "libx264\n  done in \\d+\\.\\ds -> clip_a_9x16\\.mp4\n\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("done in \\d+\\.\\ds -> clip_b_9x16\\.mp4\n\nrun finished in "
                                                  "\\d+\\.\\ds\n")))
        << out;
    EXPECT_EQ(p.asr_runs(), 1u) << "one speech run for the batch";
    EXPECT_EQ(p.encodes(), 2u);

    const auto values = progress_values(r.out);
    ASSERT_FALSE(values.empty());
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]) << "at line " << i;
    EXPECT_EQ(last_progress_line(r.out), "@progress 1.0000\tClip 2 of 2 - Done");

    for (const std::string slug : {"clip_a", "clip_b"}) {
        const fs::path wd = p.work(slug);
        for (const char* f : {"probe.json", "audio.json", "audio_mix.wav", "audio_asr.wav", "transcript.json",
                              "manifest.json", "look.txt", "captions.ass"}) {
            EXPECT_TRUE(fs::exists(wd / f)) << slug << "/" << f;
        }
        const fs::path cut = p / ("out/" + slug + "_9x16.mp4");
        ASSERT_TRUE(fs::exists(cut)) << cut;
        EXPECT_EQ(video_size(cut), (std::pair<int, int>{1080, 1920}));
        EXPECT_GT(bright_pixels(cut, p.root(), {0.6, 1.1, 1.6}), 500u) << "no caption burned into " << slug;
        for (const auto& e : fs::directory_iterator(p / "out")) {
            EXPECT_EQ(util::path_text(e.path().filename()).find(".part."), std::string::npos) << e.path();
        }

        const Json m = p.manifest(slug);
        EXPECT_EQ(m["slug"], slug);
        EXPECT_EQ(m["output"], util::path_text(cut));
        EXPECT_TRUE(m["hook"].is_null());
        EXPECT_EQ(m["outputs"], Json::array());
        EXPECT_GT(m["transcript_summary"]["words"].get<int>(), 0);
        EXPECT_EQ(timing_names(m), (std::vector<std::string>{"probe", "audio", "reframe", "transcribe", "correct",
                                                             "reframe", "hook", "subtitle", "render"}));
        EXPECT_EQ(testsupport::read_file(wd / "look.txt"), pipeline::look_fingerprint(*config::load_config(p.root())));
    }
    const std::string created_before = p.manifest("clip_a")["created"];

    // 2. Nothing changed: every stored stage is reused and nothing is encoded.
    //    With a vision projector configured the vision model is started for
    //    the clips without "screen.json", and stopped before the text model
    //    starts on the same port.
    testsupport::write_file(p / "models/gguf/vision.gguf", "GGUF");
    testsupport::write_file(p / "models/gguf/mmproj.gguf", "GGUF");
    p.write_config("", "vision_model = \"models/gguf/vision.gguf\"\nvision_mmproj = \"models/gguf/mmproj.gguf\"\n");
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\nstarting vision model \\(models/gguf/vision\\.gguf\\)\\.\\.\\.\n  "
                                                    "ready\n(  .*\n)*\nstarting text model "
                                                    "\\(models/gguf/text\\.gguf\\)\\.\\.\\.\n  ready\n\n")))
        << r.out;
    p.write_config("");
    EXPECT_EQ(p.encodes(), 0u);
    EXPECT_EQ(p.asr_runs(), 0u);
    EXPECT_FALSE(has(r.out, "look changed")) << r.out;
    for (const std::string slug : {"clip_a", "clip_b"}) {
        const Json m = p.manifest(slug);
        auto cached = cached_stages(m);
        for (const char* s : {"probe", "audio", "transcribe", "subtitle", "render"}) {
            EXPECT_TRUE(cached[s]) << slug << " " << s;
        }
        EXPECT_EQ(m["timings"][3]["seconds"].get<double>(), 0.0);
    }
    EXPECT_NE(p.manifest("clip_a")["created"], created_before);

    // 3. A broken clip fails alone; the others still finish and the run says so.
    testsupport::write_file(p / "clips_in/aaa_broken.mp4", "not a video at all");
    r = p.run({"--all"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.out, "[1/3] aaa_broken.mp4\n  FAILED: stage `probe` failed: ")) << r.out;
    EXPECT_TRUE(has(r.out, "-> clip_a_9x16.mp4\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("-> clip_b_9x16.mp4\n\nrun finished in \\d+\\.\\ds\n$"))) << r.out;
    EXPECT_TRUE(has(r.err, "Error: 1 clip(s) failed")) << r.err;
}

// The re-run rules for the words on a finished project of two clips:
// edited captions and a transcript made afresh redo what they touch and
// nothing more.
TEST(RunCommand, RedoesWhatChangedWordsTouch) {
    Project p;
    p.small_frames();
    two_clips(p);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // 4. --from subtitle with the user's edited captions: captions and cut
    //    are made again from the edited words; nothing earlier is redone.
    const std::string raw = testsupport::read_file(p.work("clip_a") / "transcript.json");
    ASSERT_TRUE(has(raw, "alpha"));
    testsupport::write_file(p.work("clip_a") / "transcript_edited.json",
                            std::regex_replace(raw, std::regex("alpha"), "zulu"));
    const auto b_cut_time = fs::last_write_time(p / "out/clip_b_9x16.mp4");
    r = p.run({"clip_a.mp4", "--from", "subtitle"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    using your edited captions\n")) << r.out;
    EXPECT_EQ(p.encodes(), 1u);
    EXPECT_TRUE(has(testsupport::read_file(p.work("clip_a") / "captions.ass"), "ZULU"));
    {
        const Json m = p.manifest("clip_a");
        EXPECT_TRUE(has(m["transcript_summary"]["text"].get<std::string>(), "zulu"));
        auto cached = cached_stages(m);
        EXPECT_TRUE(cached["probe"] && cached["audio"] && cached["transcribe"]);
        EXPECT_FALSE(cached["subtitle"]);
        EXPECT_FALSE(cached["render"]);
    }
    EXPECT_EQ(fs::last_write_time(p / "out/clip_b_9x16.mp4"), b_cut_time);

    // 4b. Edited again after a finished run: a plain run makes the captions
    //     and the cut again from the new words, and the run after that
    //     makes nothing.
    testsupport::write_file(p.work("clip_a") / "transcript_edited.json",
                            std::regex_replace(raw, std::regex("alpha"), "xray"));
    r = p.run({"clip_a.mp4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    using your edited captions\n")) << r.out;
    EXPECT_EQ(p.encodes(), 1u);
    EXPECT_TRUE(has(testsupport::read_file(p.work("clip_a") / "captions.ass"), "XRAY"));
    EXPECT_FALSE(cached_stages(p.manifest("clip_a"))["subtitle"]);
    r = p.run({"clip_a.mp4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u);
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["subtitle"]);

    // 5. The transcript is made afresh (its file is gone): an older corrected
    //    transcript and its report no longer stand in for it, and the user's
    //    edit of the old words is moved aside, not deleted.
    const fs::path wd = p.work("clip_a");
    testsupport::write_file(wd / "transcript_corrected.json", std::regex_replace(raw, std::regex("alpha"), "yankee"));
    testsupport::write_file(wd / "corrections.json", "{}");
    fs::remove(wd / "transcript.json");
    r = p.run({"clip_a.mp4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.asr_runs(), 1u);
    EXPECT_TRUE(has(r.out, "clip_a: your edited captions belong to the old transcript; kept as "
                           "transcript_edited.old.json\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "using your edited captions")) << r.out;
    EXPECT_FALSE(fs::exists(wd / "transcript_edited.json"));
    EXPECT_TRUE(has(testsupport::read_file(wd / "transcript_edited.old.json"), "xray"));
    EXPECT_FALSE(fs::exists(wd / "transcript_corrected.json"));
    EXPECT_FALSE(fs::exists(wd / "corrections.json"));
    {
        const std::string text = p.manifest("clip_a")["transcript_summary"]["text"];
        EXPECT_TRUE(has(text, "alpha")) << text;
        EXPECT_FALSE(has(text, "xray") || has(text, "yankee")) << text;
        const std::string ass = testsupport::read_file(wd / "captions.ass");
        EXPECT_TRUE(has(ass, "ALPHA") && !has(ass, "XRAY")) << "captions follow the new transcript";
    }
    EXPECT_EQ(p.encodes(), 1u);
}

// The re-run rules for the settings on a finished project of two clips: a
// changed look, --force and corrections redo what they touch and nothing more.
TEST(RunCommand, RedoesWhatChangedSettingsTouch) {
    Project p;
    p.small_frames();
    two_clips(p);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // 6. A setting of the look changes: every clip is captioned and encoded again.
    p.write_config("[captions]\nfont_size = 70\n");
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "clip_a.mp4\n    language ")) << r.out;
    std::size_t messages = 0;
    for (std::size_t at = 0; (at = r.out.find("    the look changed since this clip was made - re-rendering it\n",
                                              at)) != std::string::npos;
         ++at) {
        ++messages;
    }
    EXPECT_EQ(messages, 2u) << r.out;
    EXPECT_EQ(p.encodes(), 2u);
    EXPECT_FALSE(cached_stages(p.manifest("clip_b"))["subtitle"]);

    // 7. --force redoes every stage of the named clip, and only of it.
    r = p.run({"clip_b.mp4", "--force"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.asr_runs(), 1u);
    EXPECT_EQ(p.encodes(), 1u);
    for (const auto& [stage, cached] : cached_stages(p.manifest("clip_b"))) EXPECT_FALSE(cached) << stage;
    EXPECT_TRUE(has(r.out, "[1/1] clip_b.mp4\n")) << r.out;

    // 8. Corrections switched on (not a look setting): the text model corrects
    //    the transcript once; the next run reuses the stored correction.
    p.write_config("[captions]\nfont_size = 70\n", "correct_enabled = true\n");
    r = p.run({"clip_b.mp4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "starting text model")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    corrected \\d+ of \\d+ words in \\d+\\.\\ds\n"))) << r.out;
    EXPECT_TRUE(fs::exists(p.work("clip_b") / "transcript_corrected.json"));
    EXPECT_TRUE(fs::exists(p.work("clip_b") / "corrections.json"));
    EXPECT_FALSE(cached_stages(p.manifest("clip_b"))["correct"]);
    EXPECT_EQ(p.encodes(), 0u);
    r = p.run({"clip_b.mp4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "corrected ")) << r.out;
    EXPECT_TRUE(cached_stages(p.manifest("clip_b"))["correct"]);
}

std::vector<std::string> dialogue_lines(const fs::path& ass) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(ass));
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("Dialogue:", 0) == 0) out.push_back(l);
    }
    return out;
}

// A 3 s 320x180 clip with a tone: flat gameplay and a white-bordered panel
// (200,20) 100x76 around a dark picture (204,24) 92x68.
fs::path panel_clip(const Project& p, const std::string& name) {
    const fs::path out = p / ("clips_in/" + name);
    fs::create_directories(out.parent_path());
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x2a3a2a:s=320x180:r=10:d=3", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=3", "-vf",
                         "drawbox=x=200:y=20:w=100:h=76:color=white:t=fill,"
                         "drawbox=x=204:y=24:w=92:h=68:color=0x283240:t=fill",
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                         util::path_text(out)});
    return out;
}

TEST(RunCommand, FaceMotionSidecarFeedsTheFramingAndTheDrawnBoxSnaps) {
    Project p;
    testsupport::install_vision_standin(p.root());
    panel_clip(p, "panel.mp4");
    // Drawn about two pixels inside the picture's edges.
    p.write_config(fmt::format("[layout]\ncam_box = [{}, {}, {}, {}]\n", 206.0 / 320, 26.0 / 180, 88.0 / 320,
                               64.0 / 180));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    EXPECT_FALSE(has(out, "vision analysis failed")) << out;
    EXPECT_FALSE(has(out, "no vision data")) << out;
    EXPECT_TRUE(has(out, "\n    facecam box fitted to the overlay's edge\n")) << out;
    EXPECT_TRUE(vision::read_vision(p.work("panel") / "vision.json")) << "the sidecar's record stays for later runs";
    EXPECT_FALSE(fs::exists(p.work("panel") / "frames"));
    EXPECT_TRUE(fs::exists(p / "out/panel_9x16.mp4"));
}

// Each way the face/motion sidecar can fail: one line says why, and the
// clip is cut with a centre crop.
struct FaceMotionFault {
    const char* name;
    const char* env;
    const char* value;
    // The line's start; "{json}" stands for the path of "vision.json".
    const char* line;
    // The sidecar wrote a file that does not read.
    bool leaves_file;
};

void PrintTo(const FaceMotionFault& c, std::ostream* os) { *os << c.name; }

class FaceMotionFailure : public ::testing::TestWithParam<FaceMotionFault> {};

TEST_P(FaceMotionFailure, FallsBackToACentreCrop) {
    const FaceMotionFault& c = GetParam();
    Project p;
    p.small_frames();
    testsupport::install_vision_standin(p.root());
    panel_clip(p, "panel.mp4");
    const std::string json = util::path_text(p.work("panel") / "vision.json");
    std::string line = c.line;
    if (const auto at = line.find("{json}"); at != std::string::npos) line.replace(at, 6, json);
    auto r = p.run({"--all"}, {{c.env, c.value}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string first = console(r.out);
    EXPECT_TRUE(has(first, line)) << first;
    EXPECT_TRUE(has(first, "    no vision data; using centre crop\n")) << first;
    EXPECT_TRUE(fs::exists(p / "out/panel_9x16.mp4"));
    // A file the sidecar wrote stays, readable or not; a sidecar that
    // failed or wrote nothing leaves none.
    EXPECT_EQ(fs::exists(json), c.leaves_file);
    if (!c.leaves_file) return;

    // The damaged record is named on the next run, and the clip is analysed
    // again instead of going without face data for good.
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    const auto named = out.find("\n    parsing " + json + " as JSON: ");
    ASSERT_NE(named, std::string::npos) << out;
    const auto line_end = out.find('\n', named + 1);
    EXPECT_EQ(out.substr(line_end - 26, 27), "; analysing the clip again\n") << out;
    EXPECT_FALSE(has(out, "no vision data")) << out;
    EXPECT_TRUE(vision::read_vision(json)) << "the sidecar wrote a new record";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, FaceMotionFailure,
    ::testing::Values(FaceMotionFault{"ExitCode", "MC_VISION_EXIT", "3",
                                        "    vision analysis failed (vision sidecar failed with exit code: 3); "
                                        "falling back to centre crop\n",
                                        false},
                      FaceMotionFault{"NoOutput", "MC_VISION_NO_OUTPUT", "1",
                                        "    vision analysis failed (reading {json}: ", false},
                      FaceMotionFault{"Malformed", "MC_VISION_MALFORMED", "1",
                                        "    vision analysis failed (parsing {json} as JSON: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed face/motion analysis names what frames the clip instead: the plan
// an earlier run stored when one reads, else the centre crop.
class FailedAnalysis : public ::testing::TestWithParam<bool> {};

TEST_P(FailedAnalysis, NamesWhatFramesTheClipInstead) {
    const bool stored = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    testsupport::install_vision_standin(p.root());
    panel_clip(p, "panel.mp4");
    if (stored) {
        const auto plan = reframe::gameplay_plan(100, 480, reframe::Layout::GameOnly, 0.0, 0.0,
                                                 reframe::CropSpec{100, 180, 110, 0, std::nullopt}, false, false,
                                                 "the framing of an earlier run");
        ASSERT_TRUE(reframe::write_plan(p.results("panel") / "reframe.json", plan));
    }
    auto r = p.run({"--all"}, {{"MC_VISION_EXIT", "3"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    EXPECT_TRUE(has(out, std::string("    vision analysis failed (vision sidecar failed with exit code: 3); ") +
                             (stored ? "using the stored framing plan\n" : "falling back to centre crop\n")))
        << out;
    EXPECT_EQ(has(out, "centre crop"), !stored) << out;
    EXPECT_EQ(has(out, "    layout game_only: the framing of an earlier run\n"), stored) << out;
    EXPECT_EQ(Json::parse(testsupport::read_file(p.work("panel") / "render.json"))["layout"],
              stored ? "game_only" : "center_fallback");
}

INSTANTIATE_TEST_SUITE_P(Run, FailedAnalysis, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "StoredPlan" : "NoStoredPlan";
                         });

// The work folder's disk is full when the face/motion pass writes its
// stills: the clip stops at that first "No space left on device", as at any
// write that finds the disk full. Nothing frames it as a clip without faces
// (no centre crop in their place), and the cut of the last run stays.
// The disk fills before the stills are sampled, or while the sidecar
// writes its record (it only exits with an error then).
class FullDiskInTheFaceMotionPass : public ::testing::TestWithParam<bool> {};

TEST_P(FullDiskInTheFaceMotionPass, StopsTheClip) {
    const bool in_the_sidecar = GetParam();
    testsupport::TinyDisk disk(8192);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    testsupport::install_vision_standin(p.root());
    p.write_config("[paths]\nwork = \"" + util::path_text(disk.path()) + "\"\n");
    p.clip("clip_a.mp4", "hello friends", 2.0);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path cut = p / "out/clip_a_9x16.mp4";
    const std::string cut_before = testsupport::read_file(cut);
    const fs::path wd = disk.path() / "clip_a";
    ASSERT_TRUE(fs::remove(wd / "vision.json")) << r.out;
    if (!in_the_sidecar) {
        std::ofstream filler(disk.path() / "filler.bin", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }

    r = in_the_sidecar ? p.run({"--all"}, {{"MC_VISION_FILL_DISK", "1"}}) : p.run({"--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string out = console(r.out);
    const auto failed = out.find("\n  FAILED: vision analysis failed: ");
    ASSERT_NE(failed, std::string::npos) << out;
    const std::string line = out.substr(failed + 1, out.find('\n', failed + 1) - failed - 1);
    EXPECT_TRUE(has(line, "No space left on device")) << "one line, with the cause\n" << out;
    EXPECT_FALSE(has(out, "centre crop")) << out;
    EXPECT_FALSE(has(out, "layout ")) << out;
    EXPECT_EQ(p.encodes(), 0u) << out;
    EXPECT_EQ(testsupport::read_file(cut), cut_before);
}

INSTANTIATE_TEST_SUITE_P(RunCommand, FullDiskInTheFaceMotionPass, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WhileTheSidecarWritesItsRecord" : "BeforeTheStills";
                         });

// A 3 s 640x360 clip at 5 fps with a tone: flat gameplay and a small drawn
// face in a webcam panel at its top right corner.
fs::path webcam_clip(const Project& p, const std::string& name) {
    const fs::path face = p / "face.png";
    testsupport::draw_face(face, 80, 60);
    const fs::path out = p / ("clips_in/" + name);
    fs::create_directories(out.parent_path());
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x2a3a2a:s=640x360:r=5:d=3", "-i", util::path_text(face), "-f",
                         "lavfi", "-i", "sine=frequency=440:duration=3", "-filter_complex", "[0:v][1:v]overlay=540:20[v]",
                         "-map", "[v]", "-map", "2:a", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                         "-pix_fmt", "yuv420p", "-c:a", "aac", util::path_text(out)});
    return out;
}

bool subtitle_cached(const Json& manifest) {
    for (const auto& t : manifest["timings"]) {
        if (t["stage"] == "subtitle") return t["cached"].get<bool>();
    }
    ADD_FAILURE() << "no subtitle timing";
    return false;
}

TEST(RunCommand, ACutMadeWithoutVisionIsRemadeOnceTheFramingKnowsTheWebcam) {
    Project p;
    testsupport::install_vision_standin(p.root());
    // The picture's layout is what counts here, not its size.
    p.small_frames();
    webcam_clip(p, "cam.mp4");
    ASSERT_TRUE(testsupport::store_hook_choice(p.results("cam") / "hook.json",
                                               {{0.0, 3.0, 0.5, 3.0, "verbal", "Cam", "the face", {}, {}, ""}}));
    const fs::path render_json = p.work("cam") / "render.json";

    auto r = p.run({"--all"}, {{"MC_VISION_EXIT", "3"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(has(console(r.out), "    no vision data; using centre crop\n")) << r.out;
    EXPECT_EQ(Json::parse(testsupport::read_file(render_json))["layout"], "center_fallback");

    // The analysis works now: the new plan is a split, and the cut, its
    // render record and the manifest follow it.
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    ASSERT_TRUE(has(out, "    layout cam_game_split: ")) << out;
    EXPECT_EQ(p.encodes(), 1u) << out;
    EXPECT_EQ(Json::parse(testsupport::read_file(render_json))["layout"], "cam_game_split");
    EXPECT_EQ(p.manifest("cam")["render"]["layout"], "cam_game_split");
    EXPECT_FALSE(subtitle_cached(p.manifest("cam"))) << "the captions move to the split's place";
    const std::string graph = testsupport::read_file(p.work("cam") / "ffmpeg_cmd.txt");
    EXPECT_TRUE(has(graph, "vstack")) << graph;

    // Nothing changed: nothing is made again.
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u) << console(r.out);

    // The analysis fails from now on: the stored split still frames the
    // clip, so no centre crop is announced and the cut stands.
    fs::remove(p.work("cam") / "vision.json");
    r = p.run({"--all"}, {{"MC_VISION_EXIT", "3"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string again = console(r.out);
    EXPECT_FALSE(has(again, "no vision data")) << again;
    EXPECT_TRUE(has(again, "    layout cam_game_split: ")) << again;
    EXPECT_EQ(p.encodes(), 0u) << again;

    // A stored plan with captions aligned off the numpad does not read: the
    // centre crop is used, said, and the cut follows it.
    const fs::path reframe_json = p.work("cam") / "reframe.json";
    Json stored = Json::parse(testsupport::read_file(reframe_json));
    stored["caption_align"] = 99;
    testsupport::write_file(reframe_json, stored.dump());
    r = p.run({"--all"}, {{"MC_VISION_EXIT", "3"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    again = console(r.out);
    EXPECT_TRUE(has(again, "    no vision data; using centre crop\n")) << again;
    EXPECT_FALSE(has(again, "    layout ")) << again;
    EXPECT_EQ(p.encodes(), 1u) << again;
    EXPECT_EQ(Json::parse(testsupport::read_file(render_json))["layout"], "center_fallback");
}

// An 11 s clip of speech whose hook plan is already stored: long enough for a
// trimmed body, as the hook choice keeps at least 10 s.
hook::HookPlan stored_hook_clip(Project& p) {
    p.clip("clip_a.mp4", "hello friends this is a big win today", 11.0);
    hook::HookPlan plan{0.5, 10.8, 1.0, 3.0, "verbal", "Big win", "the loudest moment", {}, {}, ""};
    EXPECT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json", {plan}));
    return plan;
}

// The cut joins the stored hook in front of the trimmed body, follows a
// changed trim, and falls back to the body video when the join fails.
TEST(RunCommand, CutsFollowTheStoredHookPlan) {
    Project p;
    p.small_frames();
    hook::HookPlan plan = stored_hook_clip(p);
    const fs::path wd = p.work("clip_a");
    const fs::path cut = p / "out/clip_a_9x16.mp4";

    // One plan, "fadewhite": made in one pass.
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "starting text model")) << "a stored plan needs no text model\n" << r.out;
    EXPECT_TRUE(has(r.out, "    hook [1.0-3.0s] verbal | \"Big win\"\n      body [0.5-10.8s]\n      why: the loudest "
                           "moment\n"))
        << r.out;
    // The total is the joined file's own length, a frame or two more.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    v1: hook 2\\.0s \\+ body 10\\.3s = 12\\.[3-6]s -> "
                                                    "clip_a_9x16\\.mp4\n")))
        << r.out;
    EXPECT_EQ(p.encodes(), 1u);
    EXPECT_FALSE(fs::exists(wd / "body.mp4")) << "a one-pass cut makes no body video";
    EXPECT_EQ(video_size(cut), (std::pair<int, int>{270, 480}));
    const std::string fp = testsupport::read_file(wd / "look.txt");
    auto key = [&] { return Json::parse(testsupport::read_file(wd / "edit_1.json"))["key"].get<std::string>(); };
    EXPECT_EQ(key(), fp + "|[(0.5, 10.8)]|1.000|3.000");
    Json m = p.manifest("clip_a");
    EXPECT_EQ(m["outputs"], Json::array({util::path_text(cut)}));
    EXPECT_EQ(m["hook"]["title"], "Big win");
    const auto captions_before = dialogue_lines(wd / "captions.ass");
    ASSERT_FALSE(captions_before.empty());

    // Unchanged: nothing is made again.
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u);
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["subtitle"]);
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["hook"]);

    // A new trim: the captions are written again for the new span (their
    // times move with its start), and the cut is made again.
    plan.trim_start = 0.3;
    ASSERT_TRUE(testsupport::store_hook_choice(wd / "hook.json", {plan}));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 1u);
    EXPECT_FALSE(cached_stages(p.manifest("clip_a"))["subtitle"]);
    EXPECT_NE(dialogue_lines(wd / "captions.ass"), captions_before);
    EXPECT_EQ(key(), fp + "|[(0.3, 10.8)]|1.000|3.000");

    // The one-pass render and the join both fail: the body video stands in
    // for the cut, which is listed, but keeps no record so the next run tries again.
    r = p.run({"--all", "--from", "render"}, {{"MC_FFMPEG_FAIL_ON", "_9x16.*.part.mp4"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    v1 one-pass render failed, using two passes: ")) << r.out;
    EXPECT_TRUE(has(r.out, "    v1 edit failed: ")) << r.out;
    EXPECT_FALSE(fs::exists(wd / "edit_1.json"));
    EXPECT_EQ(fs::file_size(cut), fs::file_size(wd / "body.mp4"));
    EXPECT_EQ(p.manifest("clip_a")["outputs"], Json::array({util::path_text(cut)}));

    // The stand-in is the run's own file, not the user's change: the next
    // plain run makes the cut over it and keeps no copy of it.
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
    EXPECT_EQ(p.encodes(), 1u) << r.out;
    EXPECT_TRUE(fs::exists(wd / "edit_1.json"));
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{"clip_a_9x16.mp4"});
}

// A hooked cut that cannot be put in place: each way of failing, after a
// finished run, is neither listed nor reported as done, and the cut is made
// and recorded once its place is free again.
struct BlockedCut {
    const char* name;
    const char* transition;
    // A folder takes the cut's place while the cut renders, or else the
    // one-pass render and the join fail and the join leaves a folder under
    // the temporary name, the run's own, that the body video's stand-in copy
    // is written to.
    bool join_fails;
    const char* line;
    // The out folder's one entry after the failed run: the folder in the
    // way, at the cut's name or at the temporary name (the run's id in it).
    const char* left;
};

// The row's name stands for it in the test's listed name.
void PrintTo(const BlockedCut& c, std::ostream* os) { *os << c.name; }

class HookedCutBlocked : public ::testing::TestWithParam<BlockedCut> {};

TEST_P(HookedCutBlocked, FailsTheClipAndKeepsItsLastRun) {
    const BlockedCut& c = GetParam();
    Project p;
    p.small_frames();
    stored_hook_clip(p);
    const fs::path wd = p.work("clip_a");
    const fs::path cut = p / "out/clip_a_9x16.mp4";
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    fs::remove(cut);
    const std::string look_before = testsupport::read_file(wd / "look.txt");
    const std::string manifest_before = testsupport::read_file(wd / "manifest.json");
    p.write_config(std::string("[edit]\ntransition = \"") + c.transition + "\"\n");
    std::vector<std::pair<std::string, std::string>> env;
    if (c.join_fails) {
        env = {{"MC_FFMPEG_FAIL_ON", "_9x16.*.part.mp4"}, {"MC_FFMPEG_FAIL_BLOCKS", "1"}};
    } else {
        env = {{"MC_FFMPEG_DROP_ON", "_9x16.*.part.mp4"},
               {"MC_FFMPEG_DROP_AT", util::path_text(cut / "in-the-way.txt")},
               {"MC_FFMPEG_DROP_TEXT", "x"}};
    }
    r = p.run({"--all"}, env);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, c.line)) << r.out;
    // What is in the way stays as it was, and nothing of the cut lies beside it.
    const auto left = names_in(p / "out");
    ASSERT_EQ(left.size(), 1u) << fmt::format("{}", fmt::join(left, ", ")) << "\n" << r.out;
    EXPECT_TRUE(std::regex_match(left[0], std::regex(c.left))) << left[0];
    if (c.join_fails) {
        EXPECT_EQ(names_in(p / "out" / left[0]), std::vector<std::string>{"in-the-way"});
    } else {
        EXPECT_EQ(names_in(cut), std::vector<std::string>{"in-the-way.txt"});
        EXPECT_EQ(testsupport::read_file(cut / "in-the-way.txt"), "x");
    }
    // The line names the failure's own cause, not the clean-up's.
    EXPECT_FALSE(has(r.out, "(os error 0)")) << r.out;
    EXPECT_TRUE(has(r.out, "  FAILED: ")) << r.out;
    EXPECT_FALSE(has(r.out, "done in")) << r.out;
    EXPECT_TRUE(has(r.err, "Error: 1 clip(s) failed")) << r.err;
    EXPECT_EQ(testsupport::read_file(wd / "manifest.json"), manifest_before)
        << "a failed clip keeps the manifest of its last finished run";
    EXPECT_FALSE(fs::exists(wd / "edit_1.json"));
    EXPECT_EQ(testsupport::read_file(wd / "look.txt"), look_before) << "a failed clip keeps its last look";

    // Out of the way again: the cut is made and recorded.
    fs::remove_all(cut);
    for (const auto& e : fs::directory_iterator(p / "out")) {
        // Left by the failed join, under that run's own name.
        if (util::path_text(e.path().filename()).find(".part.") != std::string::npos) fs::remove_all(e.path());
    }
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(cut));
    EXPECT_TRUE(fs::exists(wd / "edit_1.json"));
    EXPECT_EQ(p.manifest("clip_a")["outputs"], Json::array({util::path_text(cut)}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HookedCutBlocked,
    ::testing::Values(
        BlockedCut{"TwoPassCopy", "fade", false, "    v1: the body video could not stand in for the cut: ",
                   "clip_a_9x16\\.mp4"},
        BlockedCut{"OnePassReplace", "fadewhite", false,
                   "/out/clip_a_9x16.mp4 is a folder, where a cut of this clip goes; move or rename the folder\n",
                   "clip_a_9x16\\.mp4"},
        BlockedCut{"StandInCopy", "fade", true,
                   ".part.mp4 is in the way of a temporary file and was not made by this run: it stays as it is - "
                   "move it away and run again\n",
                   "clip_a_9x16\\.[1-9][0-9]*\\.part\\.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The one-pass render fails as ffmpeg does when its output cannot be
// written (a network share that drops), its cause repeated many times: the
// two-pass fallback is one line with the cause, and none of ffmpeg's raw
// lines reaches the log.
TEST(RunCommand, TheTwoPassFallbackIsOneLineWithFfmpegsCause) {
    Project p;
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    ASSERT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                               {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
    // Only the one-pass render reads the clip and writes the cut; the join
    // reads the body and the hook from the work folder.
    auto r = p.run({"--all"}, {{"MC_FFMPEG_FAIL_ON", "clips_in*_9x16.*.part."},
                               {"MC_FFMPEG_FAIL_TEXT", "[mp4 @ 0x55d0c8a4e2c0] Starting second pass\n"
                                                       "av_interleaved_write_frame(): Input/output error\n"
                                                       "    Last message repeated 58 times\n"
                                                       "Conversion failed!"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    EXPECT_TRUE(std::regex_search(out, std::regex("\n    v1 one-pass render failed, using two passes: [^\n]*ffmpeg-logged "
                                                  "exited with exit code: 1 - av_interleaved_write_frame\\(\\): "
                                                  "Input/output error\n    ")))
        << out;
    for (const char* raw : {"Last message repeated", "--- last output ---", "\nConversion failed!", "\n[mp4 @"}) {
        EXPECT_FALSE(has(out, raw)) << raw << "\n" << out;
    }
    EXPECT_TRUE(fs::exists(p / "out/clip_a_9x16.mp4"));
    EXPECT_TRUE(fs::exists(p.work("clip_a") / "edit_1.json")) << "the two passes made the cut";

    // The join fails too, as ffmpeg does when out/ stops taking writes
    // while it encodes: its progress lines, then the cause. The body stands
    // in, and the failed join is one line with the cause as well.
    std::string failed_write;
    for (int i = 1; i <= 20; ++i) {
        failed_write += fmt::format("frame={:5} fps=0.0 q=-1.0 size={:8}kB time=00:00:{:05.2f} bitrate=N/A speed=1x\n",
                                 i * 5, i * 64, i * 0.2);
    }
    failed_write += "av_interleaved_write_frame(): Input/output error\n"
                 "frame=  100 fps=0.0 q=-1.0 Lsize=    1280kB time=00:00:04.00 bitrate=N/A speed=1x\n"
                 "Conversion failed!";
    r = p.run({"--all", "--from", "render"},
              {{"MC_FFMPEG_FAIL_ON", "_9x16.*.part.mp4"}, {"MC_FFMPEG_FAIL_TEXT", failed_write}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string joined = console(r.out);
    EXPECT_TRUE(std::regex_search(joined, std::regex("\n    v1 edit failed: [^\n]*ffmpeg-logged exited with exit code: "
                                                     "1 - av_interleaved_write_frame\\(\\): Input/output "
                                                     "error\n    ")))
        << joined;
    for (const char* raw : {"--- last output ---", "frame=", "Lsize=", "\nConversion failed!"}) {
        EXPECT_FALSE(has(joined, raw)) << raw << "\n" << joined;
    }
    EXPECT_TRUE(fs::exists(p / "out/clip_a_9x16.mp4")) << "the body stands in for the cut";
}

// The out folder's disk is full: every ffmpeg run that writes there fails
// as ffmpeg does then. No other way of making the cut would fit either (one
// pass, two passes, the body standing in), so the first failure ends the
// clip, in one line with the cause.
class FullDiskUnderOut : public ::testing::TestWithParam<const char*> {};

TEST_P(FullDiskUnderOut, TheFirstFailedWriteEndsTheClip) {
    Project p;
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    ASSERT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                               {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
    p.write_config(std::string("[edit]\ntransition = \"") + GetParam() + "\"\n");
    const std::string out_dir = util::path_text(p / "out") + "/";

    auto r = p.run({"--all"}, {{"MC_FFMPEG_FAIL_ON", out_dir},
                               {"MC_FFMPEG_FAIL_TEXT", "av_interleaved_write_frame(): No space left on device\n"
                                                       "Conversion failed!"}});

    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(p.calls_with(out_dir), 1u) << r.out;
    const std::string out = console(r.out);
    const auto failed = out.find("  FAILED: stage `render` failed: ");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_NE(out.find("No space left on device", failed), std::string::npos) << out;
    for (const char* retry : {"using two passes", "edit failed", "stand in", "retrying with"}) {
        EXPECT_FALSE(has(out, retry)) << retry << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(p / "out/clip_a_9x16.mp4"));
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Joins, FullDiskUnderOut, ::testing::Values("fadewhite", "fade"),
                         [](const auto& info) { return std::string(info.param); });

// A real full disk under the out folder while the cut renders: the clip's
// one failing line names it, with none of ffmpeg's progress reports.
TEST(RunCommand, AFullOutFolderIsTheRendersOneLine) {
    testsupport::TinyDisk disk(16);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    Project p;
    p.fail_hook_choice();
    p.write_config("[paths]\nout = \"" + util::path_text(disk.path()) + "\"\n");
    p.clip("clip_a.mp4", "hello friends this is a long clip to fill the disk", 6.0);

    auto r = p.run({"--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string out = console(r.out);
    const auto failed = out.find("  FAILED: stage `render` failed: ");
    ASSERT_NE(failed, std::string::npos) << out;
    const std::string line = out.substr(failed, out.find('\n', failed) - failed);
    EXPECT_TRUE(has(line, "No space left on device")) << out;
    EXPECT_TRUE(out.compare(failed + line.size(), 2, "\n\n") == 0) << "one line\n" << out;
    EXPECT_FALSE(has(out, "frame=")) << out;
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{});
}

// Seconds of an ASS time "H:MM:SS.CC".
double ass_seconds(const std::string& t) {
    int h = 0, m = 0;
    double s = 0.0;
    EXPECT_EQ(std::sscanf(t.c_str(), "%d:%d:%lf", &h, &m, &s), 3) << t;
    return h * 3600.0 + m * 60.0 + s;
}

// A body trimmed to 0.4-2.0 s of a 2 s clip: its captions are on the body's
// clock, so each word shows 0.4 s earlier than in the clip, and none runs
// past the body's 1.6 s.
TEST(RunCommand, TrimmedBodyCaptionsAreShiftedByTheTrimStart) {
    Project p;
    p.small_frames();
    // The speech stand-in hears two words a second, each 0.4 s long: the
    // first ends about where the body starts.
    p.clip("clip_a.mp4", "hello friends", 2.0);
    const double trim_start = 0.4, trim_end = 2.0;
    ASSERT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                               {{trim_start, trim_end, 0.5, 1.5, "verbal", "Hi", "greeting", {}, {}, ""}}));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The first word that starts after the trim's start, from the clip's
    // transcript (the word before it ends about where the body starts).
    const Json transcript = Json::parse(testsupport::read_file(p.work("clip_a") / "transcript.json"));
    std::optional<double> first_kept;
    for (const auto& segment : transcript["segments"]) {
        for (const auto& w : segment["words"]) {
            if (!first_kept && w["start"].get<double>() > trim_start) first_kept = w["start"].get<double>();
        }
    }
    ASSERT_TRUE(first_kept);

    const auto events = dialogue_lines(p.work("clip_a") / "captions.ass");
    ASSERT_FALSE(events.empty());
    // ASS times are in hundredths of a second.
    const double tick = 0.011;
    bool seen_word = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // "Dialogue: 0,{start},{end},..."
        std::vector<std::string> fields;
        std::istringstream in(events[i].substr(std::string("Dialogue: ").size()));
        for (std::string f; fields.size() < 3 && std::getline(in, f, ',');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 3u) << events[i];
        const double start = ass_seconds(fields[1]), end = ass_seconds(fields[2]);
        if (start > tick && !seen_word) {
            seen_word = true;
            EXPECT_NEAR(start, *first_kept - trim_start, tick) << events[i];
        }
        EXPECT_LE(end, trim_end - trim_start + tick) << events[i];
    }
    EXPECT_TRUE(seen_word) << "no caption after the body's start";
}

// A clip whose microphone dropped out 6 s in, hooked after that: the
// one-pass render fails, and the cut joined in two passes is silent over the
// hook until the body's speech comes in where the join delays it (2 s of hook
// and 0.45 s held, less the 0.22 s fade).
TEST(RunCommand, TwoPassCutHookedWhereTheSoundStoppedIsSilentOverItsHook) {
    Project p;
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends this is a big win today", 11.0, 6.0);
    ASSERT_TRUE(testsupport::store_hook_choice(
        p.results("clip_a") / "hook.json",
        {{0.5, 10.8, 8.0, 10.0, "verbal", "Big win", "the loudest moment", {}, {}, ""}}));
    auto r = p.run({"--all"}, {{"MC_FFMPEG_FAIL_ON", "clips_in*_9x16.*.part."}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    v1 one-pass render failed, using two passes: ")) << r.out;
    EXPECT_TRUE(fs::exists(p.work("clip_a") / "edit_1.json")) << "the two passes made the cut";
    testsupport::expect_silent_until(p / "out/clip_a_9x16.mp4", 2.23, true);
}

// Three cuts joined in two passes, with a pipe where the hook's work file
// goes (ffmpeg would wait on it for a reader for good): the pipe is removed,
// the run ends, and the manifest's output is the first cut.
TEST(RunCommand, ThreeCutsJoinedInTwoPassesOverAPipeAtTheHookFile) {
    Project p;
    p.small_frames();
    p.write_config("[edit]\ntransition = \"fade\"\n");
    p.clip("clip_a.mp4", "hello friends", 2.0);
    const fs::path wd = p.results("clip_a");
    ASSERT_TRUE(testsupport::store_hook_choice(wd / "hook.json",
                                               {{0.0, 2.0, 0.5, 1.5, "verbal", "One", "r1", {}, {}, ""},
                                                {0.0, 2.0, 0.2, 1.2, "reaction", "Two", "r2", {}, {}, ""},
                                                {0.0, 2.0, 0.8, 1.8, "payoff", "Three", "r3", {}, {}, ""}}));
    ASSERT_EQ(::mkfifo((wd / "hook.mp4").c_str(), 0600), 0) << std::strerror(errno);
    p.deadline_secs = 120;
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << "137: killed at the deadline\n" << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(wd / "hook.mp4"));
    std::vector<std::string> cuts;
    for (int v = 1; v <= 3; ++v) cuts.push_back(util::path_text(p / fmt::format("out/clip_a_v{}_9x16.mp4", v)));
    const Json m = p.manifest("clip_a");
    EXPECT_EQ(m["outputs"], Json(cuts));
    EXPECT_EQ(m["output"], cuts.front());
}

// A cut that is no longer the file the run wrote (here replaced by 8 bytes
// of text) is made again by the next run and kept by the one after, with
// hooks and without.
class ACutThatIsNotWhatTheRunWrote : public ::testing::TestWithParam<bool> {};

TEST_P(ACutThatIsNotWhatTheRunWrote, IsMadeAgain) {
    Project p;
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    if (GetParam()) {
        ASSERT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                                   {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
    } else {
        p.fail_hook_choice();
    }
    const fs::path cut = p / "out/clip_a_9x16.mp4";
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_GE(p.encodes(), 1u);

    testsupport::write_file(cut, "damaged\n");
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_GE(p.encodes(), 1u) << r.out;
    EXPECT_EQ(video_size(cut), (std::pair<int, int>{270, 480}));
    auto decoded = testsupport::run_program("ffmpeg", {"-v", "error", "-i", util::path_text(cut), "-f", "null", "-"});
    EXPECT_EQ(decoded.code, 0) << decoded.err;
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ACutThatIsNotWhatTheRunWrote, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithAHook" : "WithoutHooks"; });

// A 2 s clip of speech that gives one cut, out/clip_a_9x16.mp4: from a
// stored hook plan, or, without one, of the whole clip.
fs::path one_cut_clip(Project& p, bool hooked) {
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    if (hooked) {
        EXPECT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                                   {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
    } else {
        p.fail_hook_choice();
    }
    return p / "out/clip_a_9x16.mp4";
}

// A cut the user changed in out/ is made again, and their file is moved
// aside first, each time under a name of its own; a cut the run made itself
// is made again over itself. Rows: with a hook or without.
class ChangedCut : public ::testing::TestWithParam<bool> {};

TEST_P(ChangedCut, OnlyTheUsersChangeIsKeptAside) {
    Project p;
    const fs::path cut = one_cut_clip(p, GetParam());
    const fs::path first_kept = p / "out/clip_a_9x16.changed.mp4";
    const fs::path second_kept = p / "out/clip_a_9x16.changed-2.mp4";
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // A new look: the run's own cut is made again and nothing is kept.
    p.write_config("[captions]\nfont_size = 70\n");
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 1u) << r.out;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{"clip_a_9x16.mp4"});

    // The user saves `bytes` over the cut; the next run keeps them as `kept`
    // and puts a new cut in place.
    const auto save_over_and_run = [&](const std::string& bytes, const fs::path& kept) {
        testsupport::write_file(cut, bytes);
        r = p.run({"--all"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        expect_kept_aside(r.out, cut, kept, bytes, true);
    };
    save_over_and_run("the user's first trim\n", first_kept);
    save_over_and_run("the user's second, longer trim\n", second_kept);
    EXPECT_EQ(testsupport::read_file(first_kept), "the user's first trim\n");

    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ChangedCut, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithAHook" : "WithoutHooks"; });

// One cut, then three variants, then one cut again: the first cut's file is
// still the run's own when its name comes back, so nothing is kept aside.
TEST(RunCommand, ACutWhoseNameComesBackAfterVariantsIsStillTheRunsOwn) {
    Project p;
    const fs::path cut = one_cut_clip(p, true);
    const fs::path plans = p.work("clip_a") / "hook.json";
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    ASSERT_TRUE(testsupport::store_hook_choice(plans, {{0.0, 2.0, 0.1, 0.6, "verbal", "One", "r1", {}, {}, ""},
                                                       {0.0, 2.0, 0.2, 1.2, "reaction", "Two", "r2", {}, {}, ""},
                                                       {0.0, 2.0, 0.8, 1.8, "payoff", "Three", "r3", {}, {}, ""}}));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(p / "out/clip_a_v1_9x16.mp4")) << r.out;

    ASSERT_TRUE(testsupport::store_hook_choice(plans, {{0.0, 2.0, 0.4, 1.4, "verbal", "Back", "r4", {}, {}, ""}}));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 1u) << r.out;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
    EXPECT_FALSE(fs::exists(p / "out/clip_a_9x16.changed.mp4"));
    EXPECT_EQ(video_size(cut), (std::pair<int, int>{270, 480}));

    // Two hooks chosen afresh: the first variant's name was the run's own.
    r = p.run({"--all", "--variants", "2", "--from", "hook"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
    EXPECT_EQ(names_in(p / "out"), (std::vector<std::string>{"clip_a_9x16.mp4", "clip_a_v1_9x16.mp4",
                                                              "clip_a_v2_9x16.mp4", "clip_a_v3_9x16.mp4"}))
        << r.out;
}

// Hooks that go leave no hooked cut under the one cut's name: with the text
// model off or failing to start, stored hooks whose settings record was
// deleted, or whose list is damaged, are dropped, and the run makes the
// whole clip's cut again in out/, names that cut in the manifest (through
// the two-pass join too, whose body video is no cut) and keeps none of the
// hooks' cut records. The next run keeps that cut.
struct HooksGone {
    const char* name;
    const char* transition;
    bool server_exits;  // else the text model is switched off
    bool damage_list;   // else the settings record is deleted
    // The hooked cut's records deleted too: only the render record, which
    // names another file than the cut, tells that cut from the whole clip's.
    bool drop_cut_records = false;
};

class HooksThatGo : public ::testing::TestWithParam<HooksGone> {};

TEST_P(HooksThatGo, LeaveTheWholeClipsCut) {
    const HooksGone& row = GetParam();
    Project p;
    const fs::path cut = one_cut_clip(p, true);
    const fs::path wd = p.work("clip_a");
    const std::string edit = fmt::format("[edit]\ntransition = \"{}\"\n", row.transition);
    p.write_config(edit);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(wd / "edit_1.json")) << r.out;
    auto length = [](const fs::path& video) {
        auto media = probe::probe_media(video);
        return media ? media->duration : 0.0;
    };
    const double clip_seconds = length(p / "clips_in/clip_a.mp4");
    ASSERT_GT(length(cut), clip_seconds + 0.5) << "the first cut opens on its hook";

    if (row.damage_list) {
        testsupport::write_file(wd / "hook.json", "[{\"trim_start\": 0.0,");
    } else {
        fs::remove(hook::made_for_path(wd / "hook.json"));
    }
    if (row.drop_cut_records) ASSERT_TRUE(fs::remove(wd / "edit_1.json"));
    std::vector<std::pair<std::string, std::string>> env;
    if (row.server_exits) {
        env.emplace_back("STANDIN_LLM_MODE", "exit");
    } else {
        p.write_config(edit, "enabled = false\n");
    }
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "keeping the full clip\n")) << r.out;
    EXPECT_EQ(p.encodes(), 1u) << r.out;
    EXPECT_NEAR(length(cut), clip_seconds, 0.3) << r.out;
    const Json m = p.manifest("clip_a");
    EXPECT_EQ(m["hooks"], Json::array());
    EXPECT_EQ(m["output"], util::path_text(cut));
    EXPECT_FALSE(fs::exists(wd / "edit_1.json")) << "the hooked cut's record goes with it";
    EXPECT_FALSE(has(r.out, "your file is kept as")) << "the hooked cut was the run's own\n" << r.out;
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{"clip_a_9x16.mp4"});

    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_EQ(p.manifest("clip_a")["output"], util::path_text(cut));
}

INSTANTIATE_TEST_SUITE_P(Cuts, HooksThatGo,
                         ::testing::Values(HooksGone{"ModelOffSettingsDeleted", "fadewhite", false, false},
                                           HooksGone{"ServerExitsListDamaged", "fadewhite", true, true},
                                           HooksGone{"TwoPassJoinModelOff", "fade", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A model server that cannot start is named in the run's one line with what
// tells the user why: the last lines of a server that exited while starting
// (a copied build that cannot find its shared libraries), or the model or
// projector file that is not there, before any server is started.
struct ServerStart {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool remove_text_model;
    bool vision;  // a vision model is there, its projector is not
    const char* line;  // {root} stands for the root
};

void PrintTo(const ServerStart& row, std::ostream* os) { *os << row.name; }

class ModelServerThatCannotStart : public ::testing::TestWithParam<ServerStart> {};

TEST_P(ModelServerThatCannotStart, IsNamedInTheRunsLine) {
    const ServerStart& row = GetParam();
    Project p;
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends", 1.5);
    if (row.remove_text_model) ASSERT_TRUE(fs::remove(p / "models/gguf/text.gguf"));
    if (row.vision) {
        testsupport::write_file(p / "models/gguf/vision.gguf", "GGUF");
        p.write_config("", "vision_model = \"models/gguf/vision.gguf\"\nvision_mmproj = \"models/gguf/mmproj-F16.gguf\"\n");
    }
    auto env = row.env;
    const fs::path log = p / "llm.log";
    env.emplace_back("STANDIN_LLM_LOG", util::path_text(log));
    auto r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string line = row.line;
    if (auto at = line.find("{root}"); at != std::string::npos) line.replace(at, 6, util::path_text(p.root()));
    EXPECT_TRUE(has(r.out, line)) << r.out;
    EXPECT_TRUE(fs::exists(p / "out/clip_a_9x16.mp4")) << r.out;
    if (!row.env.empty()) return;
    // Only the server whose files are all there was started.
    const std::string started = fs::exists(log) ? testsupport::read_file(log) : std::string();
    EXPECT_EQ(started.find("\"argv\"") != std::string::npos, row.vision) << started;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ModelServerThatCannotStart,
    ::testing::Values(
        ServerStart{"ExitsSayingWhy",
                    {{"STANDIN_LLM_MODE", "exit"},
                     {"STANDIN_LLM_EXIT_CODE", "127"},
                     {"STANDIN_LLM_STDERR", "tools/llama/llama-server: error while loading shared libraries: "
                                            "libllama.so: cannot open shared object file: No such file or directory\n"}},
                    false, false,
                    "\n  unavailable, continuing without correction or hooks: llama-server exited during startup "
                    "with exit code: 127\n    tools/llama/llama-server: error while loading shared libraries: "
                    "libllama.so: cannot open shared object file: No such file or directory\n\n"},
        ServerStart{"TextModelFileMissing", {}, true, false,
                    "\n  unavailable, continuing without correction or hooks: model file missing: "
                    "{root}/models/gguf/text.gguf\n\n"},
        ServerStart{"ProjectorFileMissing", {}, false, true,
                    "\n  vision model unavailable, continuing without it: projector file missing: "
                    "{root}/models/gguf/mmproj-F16.gguf\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// "[asr] track" written as a bare number, as the settings page shows it,
// picks that track: of two untitled tracks the first, where "auto" would
// take the second.
TEST(RunCommand, ABareTrackNumberPicksThatTrack) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    const fs::path one = p.clip("one_track.mp4", "hello friends", 1.5);
    testsupport::ffmpeg({"-i", util::path_text(one), "-map", "0:v", "-map", "0:a", "-map", "0:a", "-c", "copy",
                         util::path_text(p / "clips_in/clip_a.mp4")});
    fs::remove(one);
    // In the base settings: the project's own file already holds an [asr] table.
    const fs::path base = p / "config/default.toml";
    testsupport::write_file(base, testsupport::read_file(base) + "\n[asr]\ntrack = 0\n");
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const Json audio = Json::parse(testsupport::read_file(p.work("clip_a") / "audio.json"));
    EXPECT_EQ(audio["asr_track_index"], 0) << audio;
}

// A run asks each measure of a recording once: the three variants of a
// hooked cut of an MPEG-TS (read from its keyframes; three hooks from the
// model) read the same body and the same source, and no ffprobe job, nor
// any ffmpeg decode that measures the clip, runs twice with the same
// arguments.
TEST(RunCommand, AHookedRunOfThreeVariantsMeasuresItsRecordingOnce) {
    Project p;
    p.small_frames();
    const fs::path clip =
        p.clip("clip_a.ts", "hello friends this is a big win today and we go on to the final round now", 12.0);
    testsupport::write_file(p / "answers.json",
                            R"({"hook": [{"content_json": {"trim_start": 0, "trim_end": 12, "hooks": [)"
                            R"({"hook_start": 1.0, "hook_end": 2.5, "hook_style": "verbal", "title": "One"},)"
                            R"({"hook_start": 5.0, "hook_end": 6.5, "hook_style": "reaction", "title": "Two"},)"
                            R"({"hook_start": 9.0, "hook_end": 10.5, "hook_style": "payoff", "title": "Three"}]}}],)"
                            R"( "labels": [{"fail": "http500"}]})");
    const fs::path log = p / "ffprobe-calls.log";
    const fs::path ffprobe = testsupport::write_script(
        p / "tools/ffprobe-logged", "printf '%s\\n' \"$*\" >> '" + util::path_text(log) + "'\nexec ffprobe \"$@\"\n");
    auto r = p.run({"--all", "--variants", "3"}, {{"MORVENCAL_FFPROBE", util::path_text(ffprobe)},
                                                  {"STANDIN_LLM_ANSWERS", util::path_text(p / "answers.json")}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(p / "out/clip_a_v3_9x16.mp4")) << r.out;

    std::vector<std::string> measures;
    std::istringstream probes(testsupport::read_file(log));
    for (std::string line; std::getline(probes, line);) measures.push_back(line);
    for (const auto& call : p.ffmpeg_calls()) {
        if (call.ends_with(" -f null -")) measures.push_back(call);
    }
    std::map<std::string, int> asked;
    for (const auto& m : measures) {
        if (has(m, util::path_text(clip))) ++asked[m];
    }
    ASSERT_FALSE(asked.empty());
    for (const auto& [m, times] : asked) EXPECT_EQ(times, 1) << m;
}

// A file under a cut's name that no run noted (the user trimmed the cut,
// then deleted the clip's work folder; or only the note is gone) cannot be
// told from the user's own: it is kept aside as a changed cut is, and a new
// cut takes its place; the line says only that no run noted it, not that the
// program made it.
struct UnnotedCut {
    const char* name;
    bool hooked;
    bool whole_work_folder;  // else the size note alone
};

void PrintTo(const UnnotedCut& c, std::ostream* os) { *os << c.name; }

class UnnotedFileAtACutsName : public ::testing::TestWithParam<UnnotedCut> {};

TEST_P(UnnotedFileAtACutsName, IsKeptAside) {
    const UnnotedCut& c = GetParam();
    Project p;
    const fs::path cut = one_cut_clip(p, c.hooked);
    const fs::path kept = p / "out/clip_a_9x16.changed.mp4";
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    const std::string trim = "the user's trim\n";
    testsupport::write_file(cut, trim);
    if (c.whole_work_folder) {
        fs::remove_all(p.work("clip_a"));
        if (c.hooked) {
            ASSERT_TRUE(testsupport::store_hook_choice(
                p.results("clip_a") / "hook.json", {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
        }
    } else {
        ASSERT_TRUE(fs::remove(p.work("clip_a") / "clip_a_9x16.mp4.size.txt"));
    }
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_kept_aside(r.out, cut, kept, trim, false);
    EXPECT_EQ(names_in(p / "out"), (std::vector<std::string>{"clip_a_9x16.changed.mp4", "clip_a_9x16.mp4"}));

    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cuts, UnnotedFileAtACutsName,
                         ::testing::Values(UnnotedCut{"WorkFolderDeletedWithoutHooks", false, true},
                                           UnnotedCut{"WorkFolderDeletedWithAHook", true, true},
                                           UnnotedCut{"NoteDeletedWithAHook", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file saved at a cut's name while the cut renders (the user's export, or
// another project's fresh cut in a shared out folder) is kept aside when the
// cut takes its name, whichever way the cut was made: said to be changed
// where it took the place of the run's own noted cut, said to be unnoted
// where no run made one; the run's own earlier cut found there goes without
// a line.
// The ffmpeg call matching `drop_on` writes the file once it has finished.
struct SavedMidRender {
    const char* name;
    bool hooked;
    bool over_own_cut;    // a first run made the cut; the second, forced, meets the file
    const char* fail_on;  // ffmpeg calls that fail, to reach the two-pass join or the stand-in copy
    const char* drop_on;
};

void PrintTo(const SavedMidRender& c, std::ostream* os) { *os << c.name; }

class FileSavedAtACutsNameMidRender : public ::testing::TestWithParam<SavedMidRender> {};

TEST_P(FileSavedAtACutsNameMidRender, IsKeptAside) {
    const SavedMidRender& c = GetParam();
    Project p;
    const fs::path cut = one_cut_clip(p, c.hooked);
    const fs::path kept = p / "out/clip_a_9x16.changed.mp4";
    if (c.over_own_cut) {
        auto first = p.run({"--all"});
        ASSERT_EQ(first.code, 0) << first.out << first.err;
    }
    const std::string saved = "the user's export\n";
    std::vector<std::pair<std::string, std::string>> env{
        {"MC_FFMPEG_DROP_ON", c.drop_on}, {"MC_FFMPEG_DROP_AT", util::path_text(cut)}, {"MC_FFMPEG_DROP_TEXT", saved}};
    if (*c.fail_on) env.emplace_back("MC_FFMPEG_FAIL_ON", c.fail_on);
    std::vector<std::string> args{"--all"};
    if (c.over_own_cut) args.push_back("--force");
    auto r = p.run(args, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_kept_aside(r.out, cut, kept, saved, c.over_own_cut);
    EXPECT_EQ(names_in(p / "out"), (std::vector<std::string>{"clip_a_9x16.changed.mp4", "clip_a_9x16.mp4"}));

    // The new cut is the run's own (a stand-in for a failed join is made
    // again, over itself).
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "your file is kept as")) << r.out;
    EXPECT_EQ(names_in(p / "out"), (std::vector<std::string>{"clip_a_9x16.changed.mp4", "clip_a_9x16.mp4"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FileSavedAtACutsNameMidRender,
    ::testing::Values(SavedMidRender{"WithoutHooks", false, false, "", "_9x16.*.part.mp4"},
                      SavedMidRender{"OnePass", true, false, "", "_9x16.*.part.mp4"},
                      SavedMidRender{"TwoPassJoin", true, false, "clips_in*_9x16.*.part.", "_9x16.*.part.mp4"},
                      SavedMidRender{"BodyStandingIn", true, false, "_9x16.*.part.", "body.*.part.mp4"},
                      SavedMidRender{"OverTheRunsOwnCutWithoutHooks", false, true, "", "_9x16.*.part.mp4"},
                      SavedMidRender{"OverTheRunsOwnCutOnePass", true, true, "", "_9x16.*.part.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills every name a changed cut of `cut` is kept under but `free_number`
// (none: 0), each with a text of its own.
void take_kept_names(const fs::path& cut, int free_number = 0) {
    const fs::path out = cut.parent_path();
    if (free_number != 1) testsupport::write_file(out / "clip_a_9x16.changed.mp4", "kept 1\n");
    for (int n = 2; n <= 9999; ++n) {
        if (n != free_number)
            testsupport::write_file(out / fmt::format("clip_a_9x16.changed-{}.mp4", n), fmt::format("kept {}\n", n));
    }
}

// With every name a changed cut is kept under taken, the file at the cut's
// name stays as it is, and so do all the kept ones: that cut fails in one
// line. Found before the work, nothing is encoded for it; saved there while
// the cut renders (the user's export), the rendered cut is dropped at once,
// leaving no piece of it behind.
struct KeptNamesTaken {
    const char* name;
    bool hooked;
    bool mid_render;
};

void PrintTo(const KeptNamesTaken& c, std::ostream* os) { *os << c.name; }

class EveryKeptNameTaken : public ::testing::TestWithParam<KeptNamesTaken> {};

TEST_P(EveryKeptNameTaken, LeavesTheFileAndFailsTheCut) {
    const KeptNamesTaken& c = GetParam();
    Project p;
    const fs::path cut = one_cut_clip(p, c.hooked);
    const std::string trim = "the user's trim\n";
    take_kept_names(cut);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.mid_render) {
        env = {{"MC_FFMPEG_DROP_ON", "_9x16.*.part.mp4"},
               {"MC_FFMPEG_DROP_AT", util::path_text(cut)},
               {"MC_FFMPEG_DROP_TEXT", trim}};
    } else {
        testsupport::write_file(cut, trim);
    }
    auto r = p.run({"--all"}, env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string taken = "every name from clip_a_9x16.changed.mp4 to clip_a_9x16.changed-9999.mp4 is taken; the "
                              "file stays, and this cut is not made\n";
    const std::string out = console(r.out);
    if (c.mid_render) {
        // The hooked cut's own line, or the clip's: a plain cut is the render.
        const std::string line = c.hooked ? "\n    v1: moving " : "\n  FAILED: stage `render` failed: moving ";
        EXPECT_TRUE(has(out, line + util::path_text(cut) + " aside: " + taken)) << out;
        EXPECT_EQ(p.encodes(), 1u) << out;
    } else {
        EXPECT_TRUE(has(out, "keeping your changed " + util::path_text(cut) + " aside: " + taken)) << out;
        EXPECT_EQ(p.encodes(), 0u) << out;
    }
    EXPECT_EQ(count_of(out, util::path_text(cut)), 1u) << out;
    EXPECT_EQ(count_of(out, "every name from"), 1u) << out;
    EXPECT_FALSE(has(out, "render.json")) << out;
    EXPECT_EQ(testsupport::read_file(cut), trim);
    EXPECT_EQ(testsupport::read_file(p / "out/clip_a_9x16.changed.mp4"), "kept 1\n");
    EXPECT_EQ(testsupport::read_file(p / "out/clip_a_9x16.changed-9999.mp4"), "kept 9999\n");
    EXPECT_EQ(names_in(p / "out").size(), 10000u) << "no piece of the cut is left";
}

INSTANTIATE_TEST_SUITE_P(Cuts, EveryKeptNameTaken,
                         ::testing::Values(KeptNamesTaken{"WithoutHooks", false, false},
                                           KeptNamesTaken{"WithAHook", true, false},
                                           KeptNamesTaken{"SavedMidRenderWithoutHooks", false, true},
                                           KeptNamesTaken{"SavedMidRenderOnePass", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last name a changed cut is kept under is used like any other: the
// user's file goes there and the cut is made.
TEST(RunCommand, AChangedCutTakesTheLastFreeKeptName) {
    Project p;
    const fs::path cut = one_cut_clip(p, false);
    const std::string trim = "the user's trim\n";
    testsupport::write_file(cut, trim);
    take_kept_names(cut, 9999);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_kept_aside(r.out, cut, p / "out/clip_a_9x16.changed-9999.mp4", trim, false);
    EXPECT_EQ(testsupport::read_file(p / "out/clip_a_9x16.changed-9998.mp4"), "kept 9998\n");
    EXPECT_EQ(names_in(p / "out").size(), 10000u);
}

// A folder at a name a cut of the clip takes (the one cut's, or with
// --variants a numbered one's) refuses the clip before any work, naming the
// folder; the folder keeps what it holds and nothing is left beside it.
struct FolderAtCut {
    const char* name;
    std::size_t variants;
    const char* folder;
};

void PrintTo(const FolderAtCut& c, std::ostream* os) { *os << c.name; }

class FolderAtACutsName : public ::testing::TestWithParam<FolderAtCut> {};

TEST_P(FolderAtACutsName, RefusesTheClipAtItsStart) {
    const FolderAtCut& c = GetParam();
    Project p;
    one_cut_clip(p, false);
    const fs::path folder = p / "out" / c.folder;
    testsupport::write_file(folder / "notes.txt", "the user's notes\n");
    auto r = p.run({"--all", "--variants", std::to_string(c.variants)});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  FAILED: clip_a.mp4: " + util::path_text(folder) +
                               " is a folder, where a cut of this clip goes; move or rename the folder\n"))
        << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{c.folder});
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(testsupport::read_file(folder / "notes.txt"), "the user's notes\n");
    EXPECT_FALSE(fs::exists(p.work("clip_a")));
}

INSTANTIATE_TEST_SUITE_P(Cuts, FolderAtACutsName,
                         ::testing::Values(FolderAtCut{"TheOneCut", 1, "clip_a_9x16.mp4"},
                                           FolderAtCut{"TheOneCutWithVariants", 3, "clip_a_9x16.mp4"},
                                           FolderAtCut{"ANumberedCut", 3, "clip_a_v3_9x16.mp4"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stops even root from renaming a file: the immutable flag where the
// filesystem keeps one; for another user, a folder without write permission.
// Undone when it goes.
class PinnedFile {
public:
    explicit PinnedFile(fs::path file) : file_(std::move(file)) {
        if (::geteuid() != 0) {
            std::error_code ec;
            fs::permissions(file_.parent_path(), fs::perms::owner_write | fs::perms::group_write |
                                                     fs::perms::others_write,
                            fs::perm_options::remove, ec);
            if (ec) why_ = ec.message();
            folder_ = !ec;
            return;
        }
        if (set_immutable(true)) {
            immutable_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~PinnedFile() {
        if (immutable_) set_immutable(false);
        std::error_code ec;
        if (folder_) fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    bool pinned() const { return immutable_ || folder_; }
    const std::string& why_not() const { return why_; }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        const int err = errno;
        ::close(fd);
        errno = err;
        return done;
    }

    fs::path file_;
    bool immutable_ = false, folder_ = false;
    std::string why_;
};

// A changed cut that cannot be moved aside stays where it is, untouched,
// and no cut is made over it: the clip fails with the move's failure.
// Rows: with a hook or without.
class ChangedCutThatCannotMove : public ::testing::TestWithParam<bool> {};

TEST_P(ChangedCutThatCannotMove, StaysAndFailsTheClip) {
    Project p;
    const fs::path cut = one_cut_clip(p, GetParam());
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    const std::string bytes = "the user's own trim\n";
    testsupport::write_file(cut, bytes);
    PinnedFile pin(cut);
    if (!pin.pinned()) GTEST_SKIP() << "this machine cannot stop the move of " << cut << ": " << pin.why_not();
    r = p.run({"--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "keeping your changed " + util::path_text(cut) + " aside: ")) << r.out;
    EXPECT_TRUE(has(r.out, "  FAILED: ")) << r.out;
    EXPECT_FALSE(has(r.out, "kept as")) << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_EQ(testsupport::read_file(cut), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ChangedCutThatCannotMove, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithAHook" : "WithoutHooks"; });

// Of three cuts, the second cannot be put in place (a folder holds its
// name): the clip fails although the other two are made, and keeps the
// manifest and the look of its last finished run.
TEST(RunCommand, OneCutOfThreeNotWrittenFailsTheClip) {
    Project p;
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    const fs::path wd = p.results("clip_a");
    ASSERT_TRUE(testsupport::store_hook_choice(wd / "hook.json",
                                               {{0.0, 2.0, 0.5, 1.5, "verbal", "One", "r1", {}, {}, ""},
                                                {0.0, 2.0, 0.2, 1.2, "reaction", "Two", "r2", {}, {}, ""},
                                                {0.0, 2.0, 0.8, 1.8, "payoff", "Three", "r3", {}, {}, ""}}));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string manifest_before = testsupport::read_file(wd / "manifest.json");
    const std::string look_before = testsupport::read_file(wd / "look.txt");

    const fs::path v2 = p / "out/clip_a_v2_9x16.mp4";
    fs::remove(v2);
    testsupport::write_file(v2 / "in-the-way.txt", "x");
    p.write_config("[captions]\nfont_size = 70\n");
    r = p.run({"--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  FAILED: 1 of 3 cut(s) could not be written\n")) << r.out;
    EXPECT_EQ(testsupport::read_file(wd / "manifest.json"), manifest_before);
    EXPECT_EQ(testsupport::read_file(wd / "look.txt"), look_before);
    EXPECT_TRUE(fs::exists(wd / "edit_1.json") && fs::exists(wd / "edit_3.json")) << "the other cuts are made";
    EXPECT_FALSE(fs::exists(wd / "edit_2.json"));
}

// Three stored context plans over a 3 s clip: the first and the third keep
// the same story, the second has none yet and the model server fails its
// story request. Returns what every run of the project is given.
std::vector<std::pair<std::string, std::string>> context_plans(Project& p) {
    p.small_frames();
    p.write_config("[edit]\nbody_mode = \"context\"\ntransition = \"fade\"\n");
    p.clip("clip_a.mp4", "hello friends this is a big win today", 3.0);
    const std::vector<hook::Range> story = {{0.2, 1.0}, {1.5, 2.6}};
    // The hook choice keeps the whole of a clip this short, and a hook of at
    // least 40% of it.
    const std::vector<hook::HookPlan> plans = {
        {0.0, 3.0, 2.0, 3.0, "payoff", "One", "r1", {}, story, "context"},
        // Not yet given a story: the context edit is tried and falls back.
        {0.0, 3.0, 0.5, 1.7, "verbal", "Two", "r2", {}, {}, ""},
        {0.0, 3.0, 1.6, 2.8, "reaction", "Three", "r3", {}, story, "context"},
    };
    EXPECT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json", plans));
    testsupport::write_file(p / "answers.json", R"({"labels": [{"fail": "http500"}]})");
    return {{"STANDIN_LLM_ANSWERS", util::path_text(p / "answers.json")}};
}

// Story bodies: plans that keep the same stretches share one body, captioned
// and rendered once per run, and every plan gets its own cut from it.
TEST(RunCommand, ContextPlansShareBodiesAndEachGetsACut) {
    Project p;
    const auto failing_story = context_plans(p);
    const fs::path wd = p.work("clip_a");
    auto r = p.run({"--all"}, failing_story);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The plan without a story is given the whole clip when the context edit
    // cannot make one.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    context edit .*keeping the whole clip.*\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "    hook 1/3 [2.0-3.0s] payoff | \"One\"\n      story: 0.2-1.0s + 1.5-2.6s (2s)\n      why: "
                           "r1\n    hook 2/3 [0.5-1.7s] verbal | \"Two\"\n      why: r2\n"))
        << r.out;
    std::vector<std::string> outputs;
    for (int v = 1; v <= 3; ++v) {
        const fs::path cut = p / fmt::format("out/clip_a_v{}_9x16.mp4", v);
        EXPECT_TRUE(fs::exists(cut)) << cut;
        EXPECT_TRUE(fs::exists(wd / fmt::format("edit_{}.json", v)));
        outputs.push_back(util::path_text(cut));
    }
    EXPECT_EQ(video_size(p / "out/clip_a_v3_9x16.mp4"), (std::pair<int, int>{270, 480}));
    EXPECT_EQ(p.manifest("clip_a")["outputs"], Json(outputs));
    for (const char* f : {"captions_g1.ass", "captions_g2.ass", "body_g1.mp4", "body_g2.mp4", "stitched_g1.mp4",
                          "body_g1.ranges.json", "body_g2.ranges.json"}) {
        EXPECT_TRUE(fs::exists(wd / f)) << f;
    }
    EXPECT_FALSE(fs::exists(wd / "stitched_g2.mp4")) << "a single range needs no stitching";
    EXPECT_EQ(p.calls_writing_part_of("body_g1"), 1u) << "the shared body is rendered once";

    // Nothing changed: nothing is encoded.
    r = p.run({"--all"}, failing_story);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u);
}

// Of the cuts of shared story bodies, only the one that is gone is made again.
TEST(RunCommand, ContextPlansRemakeOnlyTheCutThatIsGone) {
    Project p;
    const auto failing_story = context_plans(p);
    auto r = p.run({"--all"}, failing_story);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // One cut's video is gone: its body is rendered again and only that cut is made.
    fs::remove(p / "out/clip_a_v2_9x16.mp4");
    r = p.run({"--all"}, failing_story);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(p / "out/clip_a_v2_9x16.mp4"));
    EXPECT_EQ(p.calls_writing_part_of("body_g2"), 1u);
    EXPECT_EQ(p.calls_with("body_g1"), 0u);
    EXPECT_EQ(p.calls_with("_v1_9x16"), 0u);
    EXPECT_EQ(p.calls_with("_v3_9x16"), 0u);
}

TEST(RunCommand, ContextPlansJoinedAgainFromTheirBodiesWhenAsked) {
    Project p;
    const auto failing_story = context_plans(p);
    auto r = p.run({"--all"}, failing_story);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // --from edit joins every cut again from the bodies already made.
    r = p.run({"--all", "--from", "edit"}, failing_story);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.calls_writing_part_of("body_g1") + p.calls_writing_part_of("body_g2"), 0u) << r.out;
    for (int v = 1; v <= 3; ++v) {
        EXPECT_EQ(p.calls_writing_part_of(fmt::format("clip_a_v{}_9x16", v)), 1u) << v << "\n" << r.out;
    }
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["subtitle"]);
}

// The kinds of the chat requests the model-server stand-in logged at `log`,
// in order: "hook" for a hook choice, "labels" for a story's labels.
std::vector<std::string> chat_kinds(const fs::path& log) {
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    std::istringstream in(testsupport::read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const Json e = Json::parse(line);
        if (e.value("method", "") != "POST") continue;
        const Json body = Json::parse(e["body"].get<std::string>());
        const Json& props = body["response_format"]["json_schema"]["schema"]["properties"];
        out.push_back(props.contains("hooks") ? "hook" : props.contains("labels") ? "labels" : "other");
    }
    return out;
}

// A 3 s clip of speech and a model server whose one hook answer is "Big win"
// in the given style, and whose story request fails. Returns what every run
// of the project is given.
std::vector<std::pair<std::string, std::string>> one_hook_answer(Project& p, const std::string& style_json) {
    p.small_frames();
    p.clip("clip_a.mp4", "hello friends this is a big win today", 3.0);
    testsupport::write_file(p / "answers.json",
                            R"({"hook": [{"content_json": {"trim_start": 0, "trim_end": 3, "hooks": [)"
                            R"({"hook_start": 1.0, "hook_end": 2.0, "hook_style": )" +
                                style_json +
                                R"(, "title": "Big win", "reasoning": "the loudest moment"}]}}],)"
                                R"( "labels": [{"fail": "http500"}]})");
    return {{"STANDIN_LLM_ANSWERS", util::path_text(p / "answers.json")},
            {"STANDIN_LLM_LOG", util::path_text(p / "llm.log")}};
}

// The hooks a run chose stay when only the way a body is made from them
// changes (the body mode, the story length): the choice reads neither. A
// changed trim setting, which it reads, has them chosen again.
TEST(RunCommand, StoredHooksStayWhenOnlyTheBodyModeOrStoryLengthChanges) {
    Project p;
    const auto env = one_hook_answer(p, R"("payoff")");
    const fs::path hook_json = p.work("clip_a") / "hook.json";
    auto r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(chat_kinds(p / "llm.log"), std::vector<std::string>{"hook"}) << r.out;
    ASSERT_EQ(p.manifest("clip_a")["hook"]["title"], "Big win");
    const std::string chosen = testsupport::read_file(hook_json);

    // Stories wanted, the text model switched off: the stored hook still
    // opens the cut, over the whole clip.
    p.write_config("[edit]\nbody_mode = \"context\"\n", "enabled = false\n");
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    context edit needs the text model; keeping the whole clip\n")) << r.out;
    EXPECT_TRUE(has(r.out, "] payoff | \"Big win\"\n      body [")) << r.out;
    EXPECT_EQ(p.manifest("clip_a")["hook"]["title"], "Big win");
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["hook"]);
    EXPECT_EQ(testsupport::read_file(hook_json), chosen);

    // With the text model and another story length: only the story is asked for.
    p.write_config("[edit]\nbody_mode = \"context\"\ncontext_max_secs = 90\n");
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(chat_kinds(p / "llm.log"), (std::vector<std::string>{"hook", "labels"})) << r.out;
    EXPECT_TRUE(has(r.out, "    context edit failed, keeping the whole clip: ")) << r.out;
    EXPECT_EQ(p.manifest("clip_a")["hook"]["title"], "Big win");
    EXPECT_EQ(testsupport::read_file(hook_json), chosen);

    // Another pad around the speech changes the trim the choice makes.
    p.write_config("[edit]\ntrim_pad_secs = 0.1\n");
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(chat_kinds(p / "llm.log"), (std::vector<std::string>{"hook", "labels", "hook"})) << r.out;
    EXPECT_FALSE(cached_stages(p.manifest("clip_a"))["hook"]);
}

// A style outside the four the prompt names is stored, shown and written to
// the manifest whole; only a control character in it becomes a space.
TEST(RunCommand, AHookStyleIsKeptAsTheModelGaveIt) {
    Project p;
    const auto env = one_hook_answer(p, R"("dramatic-reaction-shot\tslow")");
    auto r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string style = "dramatic-reaction-shot slow";
    EXPECT_TRUE(has(r.out, "] " + style + " | \"Big win\"\n")) << r.out;
    auto plans = hook::read_plans(p.work("clip_a") / "hook.json");
    ASSERT_TRUE(plans) << plans.error().joined();
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ((*plans)[0].hook_style, style);
    EXPECT_EQ(p.manifest("clip_a")["hook"]["hook_style"], style);
}

// The hooks a run chose stand on the record of the settings they were chosen
// for: with it deleted nothing tells them from hooks of other settings, so a
// changed trim setting would cut around the old hooks for good. They are
// chosen again, once, with one line, and the record is made again.
TEST(RunCommand, HooksWhoseSettingsRecordIsLostAreChosenAgain) {
    Project p;
    const auto env = one_hook_answer(p, R"("payoff")");
    const fs::path hook_json = p.work("clip_a") / "hook.json";
    const fs::path record = p.work("clip_a") / "hook.for.json";
    auto r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(record)) << r.out;

    fs::remove(record);
    p.write_config("[edit]\ntrim_pad_secs = 0.1\n");
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\n    reading " + util::path_text(record) +
                               ": No such file or directory (os error 2); choosing the hooks again\n"))
        << r.out;
    EXPECT_EQ(chat_kinds(p / "llm.log"), (std::vector<std::string>{"hook", "hook"})) << r.out;
    EXPECT_FALSE(cached_stages(p.manifest("clip_a"))["hook"]);
    auto made_for = hook::read_made_for(hook_json);
    ASSERT_TRUE(made_for) << made_for.error().joined();
    EXPECT_EQ(made_for->trim_pad_secs, 0.1);

    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "hook.for.json")) << r.out;
    EXPECT_EQ(chat_kinds(p / "llm.log").size(), 2u) << r.out;
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["hook"]);
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

// A damaged hook list, or one the hook stage could not have made, is named
// in one line, as any damaged record is, and chosen again; without the text
// model the clip is cut whole and the line says so.
struct DamagedHooks {
    const char* name;
    // "hook.json" as the damage leaves it: the whole text, or, when none,
    // the run's own list with the first plan's members set to raw JSON texts.
    const char* text;
    std::vector<std::pair<const char*, const char*>> members;
    const char* cause;  // what the line says of it, "{hook}" standing for the file's path
    bool text_model = true;
    bool deleted = false;  // the list deleted beside the note of its settings
};

const char* const kHooksCutShort = "parsing {hook} as JSON: parse error at line 1, column 2: syntax error while "
                                   "parsing object key - unexpected end of input; expected string literal";

void PrintTo(const DamagedHooks& c, std::ostream* os) { *os << c.name; }

class DamagedHookList : public ::testing::TestWithParam<DamagedHooks> {};

TEST_P(DamagedHookList, IsNamedAndChosenAgain) {
    const DamagedHooks& c = GetParam();
    Project p;
    const auto env = one_hook_answer(p, R"("payoff")");
    const fs::path hook_json = p.work("clip_a") / "hook.json";
    auto r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string damaged = c.text ? c.text : "";
    if (!c.text) {
        Json plans = Json::parse(testsupport::read_file(hook_json));
        for (const auto& [member, raw] : c.members) plans[0][member] = std::string("@") + member + "@";
        damaged = plans.dump();
        for (const auto& [member, raw] : c.members) {
            const std::string slot = std::string("\"@") + member + "@\"";
            damaged.replace(damaged.find(slot), slot.size(), raw);
        }
    }
    if (c.deleted) {
        ASSERT_TRUE(fs::remove(hook_json));
    } else {
        testsupport::write_file(hook_json, damaged);
    }
    if (!c.text_model) p.write_config("", "enabled = false\n");

    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string line = std::string("\n    ") + c.cause + "; " +
                       (c.text_model ? "choosing the hooks again" : "keeping the full clip") + "\n";
    line.replace(line.find("{hook}"), 6, util::path_text(hook_json));
    const auto at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "one line: " << r.out;
    ASSERT_TRUE(fs::exists(p / "out/clip_a_9x16.mp4"));
    if (!c.text_model) {
        EXPECT_TRUE(p.manifest("clip_a")["hooks"].empty());
        EXPECT_EQ(testsupport::read_file(hook_json), damaged) << "nothing chose another list";
        return;
    }
    EXPECT_EQ(chat_kinds(p / "llm.log"), (std::vector<std::string>{"hook", "hook"})) << r.out;
    EXPECT_EQ(p.manifest("clip_a")["hook"]["title"], "Big win");
    EXPECT_TRUE(hook::read_plans(hook_json)) << "the list is whole again";

    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "hook.json")) << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedHookList,
    ::testing::Values(
        DamagedHooks{"CutShort", "{", {}, kHooksCutShort},
        DamagedHooks{"Deleted", nullptr, {}, "reading {hook}: No such file or directory (os error 2)", true, true},
        DamagedHooks{"NotANumber", nullptr, {{"trim_start", "NaN"}},
                     "parsing {hook} as JSON: parse error at line 1, column 16: syntax error while parsing value - "
                     "invalid literal; last read: '\"trim_start\":N'"},
        DamagedHooks{"TimesAsText", nullptr, {{"trim_start", "\"0.0\""}},
                     "parsing {hook} as JSON: invalid type: string \"0.0\", expected f64 for field `trim_start` at "
                     "line 1 column 20"},
        DamagedHooks{"ReversedTimes", nullptr, {{"trim_start", "2.5"}, {"trim_end", "0.5"}},
                     "{hook}: plan 1: the trim does not run forward (2.50s to 0.50s)"},
        // A time far past the clip is shown short, never as 309 digits.
        DamagedHooks{"FarPastTheClip", nullptr, {{"hook_end", "1e308"}},
                     "{hook}: plan 1: the hook does not lie inside the clip (1.00s to 1e+308s of 3.00s)"},
        DamagedHooks{"FourStoryRanges", nullptr, {{"segments", "[[0, 0.5], [0.6, 1], [1.1, 2], [2.1, 3]]"}},
                     "{hook}: plan 1: 4 story ranges, at most 3"},
        DamagedHooks{"WithoutTheTextModel", "{", {}, kHooksCutShort, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A cut made again without hooks clears the records of earlier cuts
// ("edit_<n>.json") from the results folder, and nothing else there.
TEST(RunCommand, ClearingTheCutRecordsLeavesTheUsersFiles) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello friends this is a big win today", 3.0);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path wd = p.work("clip_a");
    const std::vector<std::string> records = {"edit_2.json", "edit_17.json"};
    const std::vector<std::string> users = {"edit_notes.json", "edit_02.json", "edit_.json", "edit_2.json.bak",
                                            "edit_2x.json", "my_edit_2.json"};
    for (const auto& name : records) testsupport::write_file(wd / name, R"({"old": "cut"})");
    for (const auto& name : users) testsupport::write_file(wd / name, "mine: " + name);
    // A link under a record's name is none the run wrote.
    fs::create_symlink("edit_notes.json", wd / "edit_3.json");

    r = p.run({"--all", "--from", "hook"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(p / "out/clip_a_9x16.mp4"));
    for (const auto& name : records) EXPECT_FALSE(fs::exists(wd / name)) << name;
    EXPECT_TRUE(fs::is_symlink(wd / "edit_3.json"));
    for (const auto& name : users) {
        ASSERT_TRUE(fs::exists(wd / name)) << name;
        EXPECT_EQ(testsupport::read_file(wd / name), "mine: " + name);
    }
}

// Edited captions that do not read stop the clip with one line naming them,
// and are not said to be in use before it; the cut of the last run stays.
TEST(RunCommand, EditedCaptionsThatDoNotReadAreNamedNotUsed) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string cut = testsupport::read_file(p / "out/clip_a_9x16.mp4");
    testsupport::write_file(p.work("clip_a") / "transcript_edited.json", "{\"segments\": [");

    r = p.run({"--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string out = console(r.out);
    EXPECT_TRUE(has(out, "clip_a.mp4\n  FAILED: your edited captions do not read - correct them, or delete "
                         "transcript_edited.json: parsing " +
                             util::path_text(p.work("clip_a") / "transcript_edited.json") + " as JSON: "))
        << out;
    EXPECT_FALSE(has(out, "using your edited captions")) << out;
    EXPECT_EQ(p.encodes(), 0u) << out;
    EXPECT_EQ(testsupport::read_file(p / "out/clip_a_9x16.mp4"), cut);
}

// Transcripts that must be used but do not read, and cannot be made again,
// end the clip before anything is rendered: the user's edit is named with
// what to do about it. (A damaged corrected transcript is made again.)
TEST(RunClip, UnreadableTranscriptsEndTheClip) {
    struct Case {
        const char* name;
        bool transcript;
        const char* broken;  // a file of the work folder holding bad JSON
        const char* printed;
        const char* error;
    };
    const Case cases[] = {
        {"no transcript", false, nullptr, "", "reading transcript.json - did the ASR stage run?: reading "},
        {"edited transcript", true, "transcript_edited.json", "",
         "your edited captions do not read - correct them, or delete transcript_edited.json: parsing "},
    };
    for (const auto& c : cases) {
        TempDir dir("runclip");
        const Config cfg = config::default_config();
        pipeline::ClipJob job;
        job.clip = dir / "clips_in/a.mp4";
        job.slug = "a";
        job.work_dir = dir / "work/a";
        job.transcript_json = job.work_dir / "transcript.json";
        job.started = pipeline::Clock::now();
        fs::create_directories(job.work_dir);
        if (c.transcript) {
            transcript::Transcript t;
            t.language = "en";
            ASSERT_TRUE(transcript::write_transcript(job.transcript_json, t));
        }
        if (c.broken) testsupport::write_file(job.work_dir / c.broken, "{\"segments\": [");
        testing::internal::CaptureStdout();
        auto m = pipeline::run_clip(dir.path(), cfg, tier::HardwareProfile{}, nullptr, std::move(job), false,
                                    std::nullopt, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error().joined().rfind(c.error, 0), 0u) << c.name << ": " << m.error().joined();
        EXPECT_EQ(out, c.printed) << c.name;
        EXPECT_FALSE(fs::exists(dir / "work/a/manifest.json")) << c.name;
    }
}

// A 64x36 5 fps clip of `seconds` whose audio is the given lavfi expression.
fs::path tiny_clip(Project& p, const std::string& name, const std::string& audio_expr, int seconds) {
    const fs::path out = p / ("clips_in/" + name);
    fs::create_directories(out.parent_path());
    testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c=0x203060:s=64x36:r=5:d={}", seconds), "-f",
                         "lavfi", "-i", fmt::format("aevalsrc=exprs='{}':s=16000:d={}", audio_expr, seconds),
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", util::path_text(out)});
    return out;
}

// Signals are measured on every run from the stored audio, transcript and
// face/motion data; a transcript that does not read is made again.
TEST(RunCommand, MeasuresEachClipsMomentsOnEveryRun) {
    Project p;
    p.small_frames();
    tiny_clip(p, "loud.mp4", "if(between(t,30,30.5),0.8*sin(2*PI*440*t),0)", 60);
    tiny_clip(p, "quiet.mp4", "0", 60);
    // Sixty words, one a second; "bhai" three times from 10 s.
    std::string words;
    for (int k = 0; k < 60; ++k) words += (k >= 10 && k < 13) ? "bhai " : fmt::format("word{:02} ", k);
    testsupport::write_file(p / "words.txt", words);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"MC_ASR_WORDS_FILE", util::path_text(p / "words.txt")}};
    // A stored plan as short as the hook choice makes keeps the renders small
    // and needs no text model.
    for (const std::string slug : {"loud", "quiet"}) {
        ASSERT_TRUE(testsupport::store_hook_choice(p.results(slug) / "hook.json",
                                                   {{0.5, 10.5, 1.0, 3.0, "verbal", "Hi", "why", {}, {}, ""}}));
    }
    auto signals_of = [&](const std::string& slug) {
        return Json::parse(testsupport::read_file(p.work(slug) / "signals.json"));
    };

    auto r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "starting text model")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nloud: 1 loudness peaks, 0 motion peaks, 1 excitement burst\\(s\\)\n"
                                                    "       8\\.0s  repetition \"bhai\" x3 \\([-+]\\d\\.\\d sd loud\\)\n"
                                                    "quiet: 8 loudness peaks, 0 motion peaks, 1 excitement burst\\(s\\)\n"
                                                    "       8\\.0s  repetition \"bhai\" x3 \\(\\+0\\.0 sd loud\\)\n")))
        << r.out;
    {
        const Json s = signals_of("loud");
        std::vector<std::string> keys;
        for (const auto& [k, v] : s.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"duration", "audio_peaks", "motion_peaks", "excitement", "loudness",
                                                  "window_secs"}));
        ASSERT_EQ(s["audio_peaks"].size(), 1u) << s["audio_peaks"];
        const double t = s["audio_peaks"][0]["t"];
        EXPECT_GE(t, 30.0);
        EXPECT_LT(t, 30.5);
        EXPECT_NEAR(s["duration"].get<double>(), 60.0, 0.1);
        EXPECT_EQ(s["window_secs"], 0.25);
        ASSERT_EQ(s["excitement"].size(), 1u);
        EXPECT_EQ(s["excitement"][0]["kind"], "repetition");
        EXPECT_EQ(s["excitement"][0]["detail"], "\"bhai\" x3");
        EXPECT_TRUE(fs::exists(p.work("loud") / "audio_speech.wav"));
    }
    {
        const Json s = signals_of("quiet");
        Json fallback = Json::array();
        for (int k = 0; k < 8; ++k) fallback.push_back(Json{{"t", 0.25 + 2.0 * k}, {"z", 0.0}});
        EXPECT_EQ(s["audio_peaks"], fallback);
        for (const auto& level : s["loudness"]) ASSERT_EQ(level, -120.0);
    }

    // Again, now with face/motion data that moves in a burst at 40 s: the
    // signals are measured afresh, nothing else is made again.
    vision::Vision v;
    for (int i = 0; i < 120; ++i) {
        vision::Sample smp;
        smp.t = 0.5 * i;
        smp.motion_energy = (i >= 80 && i < 84) ? 30.0 : 1.0 + 0.2 * (i % 4);
        v.samples.push_back(smp);
    }
    ASSERT_TRUE(util::write_json(p.work("loud") / "vision.json", vision::serialize_vision(v)));
    fs::remove(p.work("loud") / "signals.json");
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.asr_runs(), 0u);
    EXPECT_TRUE(has(r.out, "\nloud: 1 loudness peaks, 1 motion peaks, 1 excitement burst(s)\n")) << r.out;
    {
        const Json s = signals_of("loud");
        ASSERT_EQ(s["motion_peaks"].size(), 1u);
        const double t = s["motion_peaks"][0]["t"];
        EXPECT_GE(t, 40.0);
        EXPECT_LT(t, 42.0);
        auto cached = cached_stages(p.manifest("loud"));
        EXPECT_TRUE(cached["probe"] && cached["audio"] && cached["transcribe"]);
    }

    // A transcript left half-written by an earlier run counts as missing: the
    // clip is transcribed again instead of failing on every later run, with
    // a line naming the file.
    const fs::path tj = p.work("quiet") / "transcript.json";
    const std::string whole = testsupport::read_file(tj);
    testsupport::write_file(tj, whole.substr(0, whole.size() / 2));
    r = p.run({"--all"}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto said = r.out.find("\n    parsing " + util::path_text(tj) + " as JSON: ");
    ASSERT_NE(said, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n', said + 1) - 29, 30), "; transcribing the clip again\n") << r.out;
    EXPECT_EQ(p.asr_runs(), 1u);
    EXPECT_TRUE(transcript::read_transcript(tj)) << "the transcript was written again";
    EXPECT_FALSE(cached_stages(p.manifest("quiet"))["transcribe"]);
    EXPECT_TRUE(cached_stages(p.manifest("loud"))["probe"]);
}

TEST(RunCommand, SameProjectFromAnotherFolderFindsItsResults) {
    Project p;
    p.clip("clip_a.mp4", "hello there", 1.5);
    const fs::path parent = p.root().parent_path();
    const std::string rel = util::path_text(p.root().filename());
    auto first = p.run_at(parent, rel, {"--all"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // Run from inside the project: the clip keeps its folder and nothing is made again.
    auto again = p.run_at(p.root(), ".", {"--all"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(p.encodes(), 0u) << again.out;
    EXPECT_EQ(p.asr_runs(), 0u);
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(p / "work"))
        if (e.is_directory()) folders.push_back(util::path_text(e.path().filename()));
    EXPECT_EQ(folders, std::vector<std::string>{"clip_a"});
}

// Run from the project's parent with a relative root, the manifest names the
// clip as the run reached it, like the cuts, so a reader in that folder finds
// both; a later run whose probe record was damaged still knows the folder by it.
TEST(RunCommand, ManifestNamesTheClipAsTheRunReachedIt) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello there", 1.5);
    const fs::path parent = p.root().parent_path();
    const std::string rel = util::path_text(p.root().filename());
    auto first = p.run_at(parent, rel, {"--all"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const Json m = p.manifest("clip_a");
    EXPECT_EQ(m["clip"], util::path_text(p / "clips_in/clip_a.mp4"));
    EXPECT_EQ(m["media"]["source"], m["clip"]);
    EXPECT_EQ(m["output"], rel + "/out/clip_a_9x16.mp4");
    EXPECT_TRUE(fs::is_regular_file(parent / std::string(m["clip"])));
    const Json probe = Json::parse(testsupport::read_file(p.work("clip_a") / "probe.json"));
    EXPECT_EQ(probe["source"], "clips_in/clip_a.mp4");

    fs::resize_file(p.work("clip_a") / "probe.json", 10);
    auto again = p.run_at(parent, rel, {"--all"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(p / "work"))
        if (e.is_directory()) folders.push_back(util::path_text(e.path().filename()));
    EXPECT_EQ(folders, std::vector<std::string>{"clip_a"}) << again.out;
}

TEST(RunCommand, CopiedProjectFindsItsResults) {
    Project p;
    p.clip("clip_a.mp4", "hello there", 1.5);
    auto first = p.run({"--all"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // The probe record names the clip from the project root; the manifest as
    // the run reached it.
    const Json probe = Json::parse(testsupport::read_file(p.work("clip_a") / "probe.json"));
    EXPECT_EQ(probe["source"], "clips_in/clip_a.mp4");
    EXPECT_EQ(p.manifest("clip_a")["clip"], util::path_text(p / "clips_in/clip_a.mp4"));

    TempDir elsewhere("moved");
    const fs::path copy = elsewhere / "project";
    fs::copy(p.root(), copy, fs::copy_options::recursive);
    auto again = p.run_at(std::nullopt, util::path_text(copy), {"--all"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(p.encodes(), 0u) << again.out;
    EXPECT_EQ(p.asr_runs(), 0u);
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(copy / "work"))
        if (e.is_directory()) folders.push_back(util::path_text(e.path().filename()));
    EXPECT_EQ(folders, std::vector<std::string>{"clip_a"});
    // Its manifest names the copy's files, none of the original's.
    const Json m = Json::parse(testsupport::read_file(copy / "work/clip_a/manifest.json"));
    const fs::path wd = copy / "work/clip_a";
    const std::string cut = util::path_text(copy / "out/clip_a_9x16.mp4");
    EXPECT_EQ(m["clip"], util::path_text(copy / "clips_in/clip_a.mp4"));
    EXPECT_EQ(m["output"], cut);
    EXPECT_EQ(m["render"]["output"], cut);
    EXPECT_EQ(m["audio"]["mix_wav"], util::path_text(wd / "audio_mix.wav"));
    EXPECT_EQ(m["audio"]["asr_wav"], util::path_text(wd / "audio_asr.wav"));
    EXPECT_EQ(m["subtitle"]["ass_path"], util::path_text(wd / "captions.ass"));
}

// A project copied with `cp -a` (or moved) whose "probe.json" was damaged or
// deleted knows its clip's results folder by the manifest, which names the
// clip by its whole path from before the copy: the clip keeps its folder and
// its cut's name, and, as in place, counts as a replaced recording.
class CopiedProjectWithoutItsProbeRecord : public ::testing::TestWithParam<bool> {};

TEST_P(CopiedProjectWithoutItsProbeRecord, KeepsItsFolderAndRunsEveryStage) {
    const bool deleted = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello there", 1.5);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    TempDir elsewhere("moved");
    const fs::path copy = elsewhere / "project";
    auto copied = testsupport::run_program("cp", {"-a", util::path_text(p.root()), util::path_text(copy)});
    ASSERT_EQ(copied.code, 0) << copied.err;
    const fs::path probe_record = copy / "work/clip_a/probe.json";
    if (deleted) {
        fs::remove(probe_record);
    } else {
        fs::resize_file(probe_record, 0);
    }
    r = p.run_at(std::nullopt, util::path_text(copy), {"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string cause = deleted ? "reading " + util::path_text(probe_record) +
                                            ": No such file or directory (os error 2)"
                                      : "parsing " + util::path_text(probe_record) +
                                            " as JSON: parse error at line 1, column 1: syntax error while parsing "
                                            "value - unexpected end of input; expected '[', '{', or a literal";
    EXPECT_TRUE(has(console(r.out), "[1/1] clip_a.mp4\n    " + cause +
                                        "; the clip may not be the recording its stored results were made from; "
                                        "every stage runs again\n    160x90 @ 5.00fps"))
        << r.out;
    EXPECT_EQ(p.asr_runs(), 1u);
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(copy / "work"))
        if (e.is_directory()) folders.push_back(util::path_text(e.path().filename()));
    EXPECT_EQ(folders, std::vector<std::string>{"clip_a"});
    EXPECT_EQ(names_in(copy / "out"), std::vector<std::string>{"clip_a_9x16.mp4"});
    EXPECT_EQ(p.manifest("clip_a")["clip"], util::path_text(p / "clips_in/clip_a.mp4")) << "the original is its own";

    r = p.run_at(std::nullopt, util::path_text(copy), {"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "every stage runs again")) << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(RunCommand, CopiedProjectWithoutItsProbeRecord, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Deleted" : "Damaged"); });

// A recording replaced under the same name is another clip: nothing stored
// for the old one stands in for it, also when the run is asked to start late,
// when the two files are of one size, and when "probe.json", which told the
// recordings apart, was damaged or deleted meanwhile.
struct Replacement {
    const char* name;
    std::vector<std::string> args;  // the run's arguments after "--all"
    // The old recording is padded to the new one's exact size, so only the
    // modification time and the content tell them apart.
    bool same_size;
    // The bytes of "probe.json" a crash left after the recording was
    // replaced; none: the record stays whole.
    std::optional<std::size_t> probe_left;
    // What the run says of the clip, "{probe}" standing for the record's path.
    const char* said;
    // "probe.json" deleted after the recording was replaced, the other
    // records left in place.
    bool probe_deleted = false;
};

const char* const kProbeLost =
    "parsing {probe} as JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
    "input; expected '[', '{', or a literal; the clip may not be the recording its stored results were made from; "
    "every stage runs again";
const char* const kProbeCut =
    "parsing {probe} as JSON: parse error at line 3, column 4: syntax error while parsing object key - invalid "
    "string: missing closing quote; last read: '\"'; expected string literal; the clip may not be the recording its "
    "stored results were made from; every stage runs again";
const char* const kProbeGone =
    "reading {probe}: No such file or directory (os error 2); the clip may not be the recording its stored results "
    "were made from; every stage runs again";
const char* const kReplaced = "the clip is not the recording its stored results were made from (its size or "
                              "modification time changed); every stage runs again";

void PrintTo(const Replacement& c, std::ostream* os) { *os << c.name; }

// Appends an MP4 "free" box to the file, which every reader skips, so that
// it is `size` bytes long.
void pad_mp4_to(const fs::path& file, std::uintmax_t size) {
    const std::uintmax_t now = fs::file_size(file);
    ASSERT_GE(size, now + 8) << file;
    const auto box = static_cast<std::uint32_t>(size - now);
    std::string pad{static_cast<char>(box >> 24), static_cast<char>(box >> 16), static_cast<char>(box >> 8),
                    static_cast<char>(box)};
    pad += "free";
    pad.resize(box, '\0');
    std::ofstream(file, std::ios::binary | std::ios::app) << pad;
    ASSERT_EQ(fs::file_size(file), size);
}

// The files of a results folder, by name, with their bytes.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) files[util::path_text(e.path().filename())] = testsupport::read_file(e.path());
    }
    return files;
}

// A folder of the clip's name that no longer tells it holds this clip's
// results is passed over, with one line saying why and where the clip's
// results go now; that folder and its cut stay as they were. Rows: the
// folder holds the results of a clip run from outside the project
// ("/other/clips_in/x.mp4", 3 s), its probe record damaged, so that only its
// manifest's whole path names it, ending in the project's own
// "clips_in/x.mp4" (1.5 s, or padded to the other's size); or the project's
// own clip lost both records that name it ("probe.json" and "manifest.json"
// deleted).
enum class PassedOver { other_recording, other_recording_same_size, records_naming_no_clip };

class PassedOverFolder : public ::testing::TestWithParam<PassedOver> {};

TEST_P(PassedOverFolder, IsLeftAsItWasWithALine) {
    const bool other_recording = GetParam() != PassedOver::records_naming_no_clip;
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    TempDir other("other");
    const fs::path outside = other / "clips_in/x.mp4";
    const fs::path wd = p.work("x");
    const fs::path cut = p / "out/x_9x16.mp4";
    RunOutput r;
    if (other_recording) {
        const fs::path made = p.clip("x.mp4", "hello there friends, this is the other one", 3.0);
        fs::create_directories(outside.parent_path());
        fs::copy_file(made, outside);
        fs::remove(made);
        r = p.run({util::path_text(outside)});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        fs::resize_file(wd / "probe.json", 0);
        const fs::path own = p.clip("x.mp4", "hello there", 1.5);
        if (GetParam() == PassedOver::other_recording_same_size) pad_mp4_to(own, fs::file_size(outside));
    } else {
        p.clip("x.mp4", "hello there", 1.5);
        r = p.run({"--all"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        fs::remove(wd / "probe.json");
        fs::remove(wd / "manifest.json");
    }
    const auto records = folder_files(wd);
    const std::string cut_bytes = testsupport::read_file(cut);

    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string why = other_recording
                                ? " holds the results of " + util::path_text(outside)
                                : " holds files but no probe.json or manifest.json naming their clip";
    EXPECT_TRUE(has(console(r.out), "[1/1] x.mp4\n    " + util::path_text(wd) + why +
                                        ": it stays as it is, and this clip's results go to " +
                                        util::path_text(p.work("clips_in_x")) + "\n"))
        << r.out;
    EXPECT_TRUE(folder_files(wd) == records) << "the passed-over folder's files changed\n" << r.out;
    EXPECT_EQ(testsupport::read_file(cut), cut_bytes);
    EXPECT_TRUE(fs::exists(p / "out/clips_in_x_9x16.mp4")) << r.out;
    EXPECT_EQ(p.manifest("clips_in_x")["clip"], util::path_text(p / "clips_in/x.mp4"));

    // Told once: the next run finds the clip's own folder.
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "it stays as it is")) << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(RunCommand, PassedOverFolder,
                         ::testing::Values(PassedOver::other_recording, PassedOver::other_recording_same_size,
                                           PassedOver::records_naming_no_clip),
                         [](const auto& info) {
                             switch (info.param) {
                                 case PassedOver::other_recording: return "AnotherRecordingsResults";
                                 case PassedOver::other_recording_same_size: return "AnotherRecordingOfTheSameSize";
                                 default: return "RecordsNamingNoClip";
                             }
                         });

class ReplacedRecording : public ::testing::TestWithParam<Replacement> {};

TEST_P(ReplacedRecording, IsMadeNewWhileAnUnchangedOneIsReused) {
    const Replacement& c = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    const std::string new_words = "a different recording with other words";
    const fs::path new_recording = p / "new_recording.mp4";
    if (c.same_size) fs::rename(p.clip("clip_a.mp4", new_words, 4.0), new_recording);
    const fs::path clip = p.clip("clip_a.mp4", "hello friends", 2.0);
    if (c.same_size) {
        pad_mp4_to(clip, fs::file_size(new_recording));
        fs::last_write_time(clip, fs::last_write_time(clip) - std::chrono::hours(1));
    }
    // A hook plan the failing text model cannot make again: only the old
    // recording's results hold one.
    ASSERT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                               {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(p.manifest("clip_a")["hooks"].size(), 1u);
    testsupport::write_file(p.work("clip_a") / "transcript_edited.json",
                            testsupport::read_file(p.work("clip_a") / "transcript.json"));

    if (c.same_size) {
        fs::copy_file(new_recording, clip, fs::copy_options::overwrite_existing);
    } else {
        p.clip("clip_a.mp4", new_words, 4.0);
    }
    const fs::path probe_record = p.work("clip_a") / "probe.json";
    if (c.probe_left) fs::resize_file(probe_record, *c.probe_left);
    if (c.probe_deleted) fs::remove(probe_record);
    std::vector<std::string> args{"--all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = p.run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = console(r.out);
    std::string said = c.said;
    if (const auto at = said.find("{probe}"); at != std::string::npos) said.replace(at, 7, util::path_text(probe_record));
    EXPECT_TRUE(has(out, "[1/1] clip_a.mp4\n    " + said + "\n    160x90 @ 5.00fps, 0:04.00, 1 audio track(s)\n"))
        << out;
    EXPECT_EQ(p.asr_runs(), 1u);
    EXPECT_GE(p.encodes(), 1u);
    const Json m = p.manifest("clip_a");
    for (const auto& [stage, cached] : cached_stages(m)) EXPECT_FALSE(cached) << stage;
    EXPECT_EQ(m["hooks"].size(), 0u) << "the old recording's hook plan must not cut the new one";
    auto cut = probe::probe_media(p / "out/clip_a_9x16.mp4");
    ASSERT_TRUE(cut) << cut.error().joined();
    EXPECT_NEAR(cut->duration, 4.0, 0.3);
    const Json probe = Json::parse(testsupport::read_file(p.work("clip_a") / "probe.json"));
    EXPECT_EQ(probe["source_size"], fs::file_size(clip));
    // The user's edited captions belong to the old words: kept, not used.
    EXPECT_TRUE(has(out, "clip_a: your edited captions belong to the old transcript; kept as "
                         "transcript_edited.old.json\n"))
        << out;
    EXPECT_TRUE(fs::exists(p.work("clip_a") / "transcript_edited.old.json"));

    r = p.run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "not the recording")) << r.out;
    EXPECT_EQ(p.asr_runs(), 0u);
    if (c.args.empty()) EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Starts, ReplacedRecording,
                         ::testing::Values(Replacement{"Run", {}, false, std::nullopt, kReplaced},
                                           Replacement{"FromRender", {"--from", "render"}, false, std::nullopt,
                                                       kReplaced},
                                           Replacement{"OfTheSameSize", {}, true, std::nullopt, kReplaced},
                                           Replacement{"WithAnEmptyProbeRecord", {}, false, 0, kProbeLost},
                                           Replacement{"WithATruncatedProbeRecord", {}, false, 40, kProbeCut},
                                           Replacement{"WithTheProbeRecordDeleted", {}, false, std::nullopt,
                                                       kProbeGone, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every entry under the folder: a file's bytes, "<folder>" for a folder and
// "-> target" for a link.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = util::path_text(e.path().lexically_relative(root));
        if (e.is_symlink()) {
            out[rel] = "-> " + util::path_text(fs::read_symlink(e.path()));
        } else if (e.is_directory()) {
            out[rel] = "<folder>";
        } else {
            out[rel] = testsupport::read_file(e.path());
        }
    }
    return out;
}

// With the work folder at the project root, a clip named after a folder of
// the project or of the user's is given another name, whatever names the
// folder's files bear (the project's "config"; a site with a "manifest.json"
// of its own; subtitles and notes named as the run's "captions.ass" and
// "look.txt"), and a replaced recording's clean-up removes only what the runs
// wrote: the user's files in its results folder, the user's folder and a
// folder outside stay as they were.
struct UsersFolder {
    const char* name;                                        // the folder's, and the clip's stem
    std::vector<std::pair<const char*, const char*>> files;  // put in the folder: name, bytes
};

void PrintTo(const UsersFolder& c, std::ostream* os) { *os << c.name; }

class UsersFolderInTheWorkFolder : public ::testing::TestWithParam<UsersFolder> {};

TEST_P(UsersFolderInTheWorkFolder, IsNeverTakenAndAReplacedRecordingRemovesOnlyWhatTheRunWrote) {
    const UsersFolder& c = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    TempDir outside("outside");
    const fs::path clips_in = outside / "clips_in";
    fs::create_directories(clips_in);
    testsupport::write_file(outside / "decoy/holiday.txt", "my holiday");
    testsupport::write_file(outside / "decoy/photos/one.jpg", "a photo");
    p.write_config("[paths]\nwork = \".\"\nclips_in = \"" + util::path_text(clips_in) + "\"\nout = \"" +
                   util::path_text(outside / "out") + "\"\n");
    for (const auto& [file, bytes] : c.files) testsupport::write_file(p / c.name / file, bytes);
    const std::string clip = std::string(c.name) + ".mp4";
    const auto record = [&](const std::string& words, double seconds) {
        fs::rename(p.clip(clip, words, seconds), clips_in / clip);
    };
    record("hello friends", 2.0);
    const auto users_before = contents(p / c.name);
    const auto decoy_before = contents(outside / "decoy");

    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path results = p / ("clips_in_" + std::string(c.name));
    ASSERT_TRUE(fs::exists(results / "manifest.json")) << r.out;
    EXPECT_EQ(contents(p / c.name), users_before);
    testsupport::write_file(results / "my_notes.txt", "notes of mine");
    testsupport::write_file(results / "probe.json.bak", "{}");
    testsupport::write_file(results / "drafts/hook.json", "my draft");
    const auto mine = [&] {
        auto all = contents(results);
        std::erase_if(all, [](const auto& e) { return e.first.find("my_notes") == std::string::npos &&
                                                      e.first.find(".bak") == std::string::npos &&
                                                      e.first.find("drafts") == std::string::npos; });
        return all;
    };
    const auto mine_before = mine();
    ASSERT_EQ(mine_before.size(), 4u);

    record("a different recording with other words", 3.0);
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "every stage runs again\n")) << r.out;
    EXPECT_EQ(p.asr_runs(), 1u);
    EXPECT_TRUE(fs::exists(results / "manifest.json")) << r.out;
    EXPECT_EQ(mine(), mine_before);
    EXPECT_EQ(contents(p / c.name), users_before);
    EXPECT_EQ(contents(outside / "decoy"), decoy_before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UsersFolderInTheWorkFolder,
    ::testing::Values(UsersFolder{"config", {}},
                      UsersFolder{"site", {{"index.html", "<h1>my site</h1>"}, {"manifest.json", R"({"name": "mine"})"}}},
                      UsersFolder{"subs", {{"captions.ass", "[Script Info]\nTitle: mine\n"}, {"look.txt", "warm"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that a crash or an edit left damaged is made again with one line,
// and the clip goes on; nothing but that stage is redone (new captions are
// burned in again). The probe record alone tells the recording the others
// were made from: without it every stage runs again.
struct DamagedRecord {
    const char* name;
    const char* file;
    const char* member;  // the member given the wrong type; none: the whole record is `value`
    const char* value;   // JSON text, or the whole file where it is not a JSON record
    const char* cause;   // the reader's words
    const char* doing;   // what the line says is done again
    bool hooked = false;
    bool every_stage = false;
    bool json = true;      // the line says "parsing {file} as JSON", else "reading {file}"
    bool correct = false;  // the text model corrects the transcript
    bool from_edit = false;  // the damage found by `run --from edit`, which makes the cuts again
    std::size_t keep_bytes = 0;  // else the file is cut to its first bytes (`value` unused)
    const char* lead = "    ";    // what the line starts with
    bool vision = false;          // the face/motion stand-in frames the clip
    // A WAV whose header gives its data this share of the sound it holds
    // (the file otherwise whole); negative: not so.
    double data_share = -1.0;
    bool older_record = false;  // "audio.json" as stored before it noted the speech sound's samples
};

const char* const kEveryStage =
    "the clip may not be the recording its stored results were made from; every stage runs";

void PrintTo(const DamagedRecord& c, std::ostream* os) { *os << c.name; }

// Where the size of a WAV's data chunk stands, and that size; nothing when
// the file has no such chunk.
std::optional<std::pair<std::size_t, std::uint32_t>> wav_data_size(const std::string& bytes) {
    const auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + le32(at + 4) + (le32(at + 4) % 2)) {
        if (bytes.compare(at, 4, "data") == 0) return std::pair{at + 4, le32(at + 4)};
    }
    return std::nullopt;
}

void put_le32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// Gives the WAV's data chunk `share` of its size in the header, the sound
// left as it is.
void shrink_wav_header(const fs::path& wav, double share) {
    std::string bytes = testsupport::read_file(wav);
    const auto data = wav_data_size(bytes);
    ASSERT_TRUE(data) << wav;
    put_le32(bytes, data->first, static_cast<std::uint32_t>(data->second * share) & ~1u);
    testsupport::write_file(wav, bytes);
}

// "audio.json" as a run stored it before it noted the speech sound's samples.
void make_older_audio_record(const fs::path& record) {
    Json older = Json::parse(testsupport::read_file(record));
    ASSERT_EQ(older.erase("asr_samples"), 1u) << older.dump();
    testsupport::write_file(record, older.dump(2));
}

class DamagedRecordIsMadeAgain : public ::testing::TestWithParam<DamagedRecord> {};

TEST_P(DamagedRecordIsMadeAgain, AndTheClipGoesOn) {
    const DamagedRecord& c = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    if (c.hooked) {
        ASSERT_TRUE(testsupport::store_hook_choice(p.results("clip_a") / "hook.json",
                                                   {{0.0, 2.0, 0.5, 1.5, "verbal", "Hi", "the greeting", {}, {}, ""}}));
    }
    if (c.correct) p.write_config("", "correct_enabled = true\n");
    if (c.vision) testsupport::install_vision_standin(p.root());
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path record = p.work("clip_a") / c.file;
    ASSERT_TRUE(fs::exists(record));
    const auto whole_size = fs::file_size(record);
    const auto whole_data = wav_data_size(testsupport::read_file(record));
    if (c.older_record) make_older_audio_record(p.work("clip_a") / "audio.json");
    if (c.data_share >= 0.0) {
        shrink_wav_header(record, c.data_share);
    } else if (c.keep_bytes > 0) {
        ASSERT_LT(c.keep_bytes, whole_size);
        fs::resize_file(record, c.keep_bytes);
    } else if (c.member) {
        Json damaged = Json::parse(testsupport::read_file(record));
        ASSERT_TRUE(damaged.contains(c.member)) << damaged.dump();
        damaged[c.member] = Json::parse(c.value);
        testsupport::write_file(record, damaged.dump(2));
    } else {
        testsupport::write_file(record, c.value);
    }

    r = c.from_edit ? p.run({"--all", "--from", "edit"}) : p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string read = c.json ? "parsing " + util::path_text(record) + " as JSON: "
                                    : "reading " + util::path_text(record) + ": ";
    EXPECT_TRUE(has(r.out, "\n" + std::string(c.lead) + read + c.cause + "; " + c.doing + " again\n")) << r.out;
    const std::string doing = c.doing;
    EXPECT_EQ(p.encodes() > 0, c.every_stage || doing == "rendering" || doing == "writing the captions" ||
                                   doing == "making the cut")
        << r.out;
    EXPECT_EQ(p.asr_runs(), c.every_stage ? 1u : 0u);
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{"clip_a_9x16.mp4"});
    if (c.data_share >= 0.0) {
        EXPECT_EQ(wav_data_size(testsupport::read_file(record)), whole_data);
    } else if (c.keep_bytes > 0) {
        EXPECT_EQ(fs::file_size(record), whole_size);
    } else if (!c.json) {
        EXPECT_NE(testsupport::read_file(record), c.value);
    } else if (Json made_again = Json::parse(testsupport::read_file(record)); c.member) {
        EXPECT_NE(made_again[c.member], Json::parse(c.value)) << made_again.dump();
    } else {
        // A whole value of the wrong kind, or text cut short (no value at
        // all): made again as the record's own.
        EXPECT_NE(made_again.type(), Json::parse(c.value, nullptr, false).type()) << made_again.dump();
    }

    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, " again\n")) << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Records, DamagedRecordIsMadeAgain,
    ::testing::Values(
        DamagedRecord{"ProbeAList", "probe.json", nullptr, "[]",
                      "invalid type: sequence, expected media info (an object) at line 1 column 0", kEveryStage,
                      false, true},
        DamagedRecord{"ProbeWidthAsText", "probe.json", "width", "\"wide\"",
                      "invalid type: string \"wide\", expected u32 for field `width` at line 4 column 17",
                      kEveryStage, false, true},
        DamagedRecord{"AudioAList", "audio.json", nullptr, "[]",
                      "invalid type: sequence, expected struct AudioResult (an object) at line 1 column 0",
                      "preparing the audio"},
        DamagedRecord{"AudioTrackAsText", "audio.json", "asr_track_index", "\"second\"",
                      "invalid type: string \"second\", expected u64 for field `asr_track_index` at line 4 column 29",
                      "preparing the audio"},
        DamagedRecord{"RenderAList", "render.json", nullptr, "[]",
                      "invalid type: sequence, expected struct RenderResult (an object) at line 1 column 0",
                      "rendering"},
        DamagedRecord{"RenderEncoderAsNumber", "render.json", "encoder", "5",
                      "invalid type: integer `5`, expected a string for field `encoder` at line 3 column 14",
                      "rendering"},
        // With a hook the cut is made from the body's render.
        DamagedRecord{"HookedRenderAList", "render.json", nullptr, "[1]",
                      "invalid type: sequence, expected struct RenderResult (an object) at line 1 column 0",
                      "rendering", true},
        DamagedRecord{"CorrectedTranscriptCutShort", "transcript_corrected.json", nullptr, "{\"segments\": [",
                      "parse error at line 1, column 15: syntax error while parsing value - unexpected end of input; "
                      "expected '[', '{', or a literal",
                      "correcting the words", false, false, true, true},
        DamagedRecord{"CaptionsRecordAList", "subtitle.json", nullptr, "[]",
                      "invalid type: sequence, expected struct SubtitleResult (an object) at line 1 column 0",
                      "writing the captions"},
        // The caption and sound files are no records, but derived all the same.
        DamagedRecord{"CaptionsCutShort", "captions.ass", nullptr, "[Script Info]\nScriptType: v4.00+\nPlayR",
                      "not a whole caption file (no [V4+ Styles] section with a style)", "writing the captions",
                      false, false, false},
        DamagedRecord{"HookedCaptionsWithoutEvents", "captions.ass", nullptr,
                      "[Script Info]\n\n[V4+ Styles]\nStyle: Caption,DejaVu Sans\n",
                      "not a whole caption file (no [Events] section with its Format line)", "writing the captions",
                      true, false, false, false, true},
        DamagedRecord{"SpeechSoundNotAWav", "audio_asr.wav", nullptr, "RIFF", "not a WAV file (no RIFF/WAVE header)",
                      "preparing the audio", false, false, false},
        // Cut short with its header whole, the sound would read as a shorter
        // recording, and the signals end early.
        DamagedRecord{.name = "SpeechSoundCutTo100Bytes", .file = "audio_asr.wav", .member = nullptr, .value = "",
                      .cause = "WAV file is cut short: its header promises more sound than the file holds",
                      .doing = "preparing the audio", .json = false, .keep_bytes = 100},
        DamagedRecord{.name = "SpeechSoundCutToHalf", .file = "audio_asr.wav", .member = nullptr, .value = "",
                      .cause = "WAV file is cut short: its header promises more sound than the file holds",
                      .doing = "preparing the audio", .json = false, .keep_bytes = 32000},
        // Whole, with a header that promises less: it would read as a
        // shorter recording too, held against the sound it was made with
        // or, in an older record, against the clip's length.
        DamagedRecord{.name = "SpeechSoundHeaderPromisesNone", .file = "audio_asr.wav", .member = nullptr,
                      .value = "", .cause = "WAV header promises 0.00 s of sound, not the 2.04 s it was made with",
                      .doing = "preparing the audio", .json = false, .data_share = 0.0},
        DamagedRecord{.name = "SpeechSoundHeaderPromisesAQuarter", .file = "audio_asr.wav", .member = nullptr,
                      .value = "", .cause = "WAV header promises 0.51 s of sound, not the 2.04 s it was made with",
                      .doing = "preparing the audio", .json = false, .data_share = 0.25},
        DamagedRecord{.name = "OlderRecordsSpeechSoundHeaderPromisesAQuarter", .file = "audio_asr.wav",
                      .member = nullptr, .value = "", .cause = "WAV header promises 0.51 s of sound, not the clip's 2.00 s",
                      .doing = "preparing the audio", .json = false, .data_share = 0.25, .older_record = true},
        // Made afresh on every run, and named all the same.
        DamagedRecord{.name = "SignalsAList", .file = "signals.json", .member = nullptr, .value = "[]",
                      .cause = "invalid type: sequence, expected struct Signals (an object) at line 1 column 0",
                      .doing = "measuring the signals", .lead = "clip_a: "},
        DamagedRecord{.name = "FramingPlanAList", .file = "reframe.json", .member = nullptr, .value = "[]",
                      .cause = "invalid type: sequence, expected struct ReframePlan (an object) at line 1 column 0",
                      .doing = "planning the framing", .vision = true},
        DamagedRecord{.name = "ManifestAList", .file = "manifest.json", .member = nullptr, .value = "[]",
                      .cause = "invalid type: sequence, expected struct Manifest (an object) at line 1 column 0",
                      .doing = "writing the manifest"},
        DamagedRecord{.name = "CutRecordAList", .file = "edit_1.json", .member = nullptr, .value = "[]",
                      .cause = "invalid length 0, expected struct EditResult with 6 elements",
                      .doing = "making the cut", .hooked = true},
        DamagedRecord{.name = "FramingNoteCutShort", .file = "render.plan.txt", .member = nullptr, .value = "3f2a",
                      .cause = "not a note this program writes", .doing = "rendering", .json = false},
        DamagedRecord{.name = "CaptionPlacementNoteCutShort", .file = "captions.placement.txt", .member = nullptr,
                      .value = "2,", .cause = "not a note this program writes", .doing = "writing the captions",
                      .json = false},
        DamagedRecord{.name = "CaptionEditNoteDamaged", .file = "captions.edited.txt", .member = nullptr,
                      .value = "not mine", .cause = "not a note this program writes", .doing = "writing the captions",
                      .json = false},
        DamagedRecord{.name = "BodyRangesAMap", .file = "body.ranges.json", .member = nullptr, .value = "{}",
                      .cause = "invalid type: map, expected a sequence at line 1 column 0",
                      .doing = "writing the captions"},
        // With hooks stored, only the damaged correction calls for the text model.
        DamagedRecord{"HookedCorrectedTranscriptCutShort", "transcript_corrected.json", nullptr, "{\"segments\": [",
                      "parse error at line 1, column 15: syntax error while parsing value - unexpected end of input; "
                      "expected '[', '{', or a literal",
                      "correcting the words", true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole speech WAV is used as it is: one with a chunk after its sound (a
// valid WAV may hold one), and one that an older "audio.json" noted no
// samples for.
class WholeSpeechSound : public ::testing::TestWithParam<bool> {};

TEST_P(WholeSpeechSound, IsUsedAsItIs) {
    const bool chunk_after = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello friends", 2.0);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path wav = p.work("clip_a") / "audio_asr.wav";
    if (chunk_after) {
        std::string bytes = testsupport::read_file(wav);
        ASSERT_EQ(wav_data_size(bytes)->first + 4 + wav_data_size(bytes)->second, bytes.size());
        bytes += std::string("LIST\x0e\0\0\0INFOISFT\x02\0\0\0x\0", 22);
        put_le32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
        testsupport::write_file(wav, bytes);
    } else {
        make_older_audio_record(p.work("clip_a") / "audio.json");
    }
    const std::string kept = testsupport::read_file(wav);

    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, " again\n")) << r.out;
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["audio"]) << r.out;
    EXPECT_EQ(testsupport::read_file(wav), kept);
    EXPECT_EQ(p.encodes(), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(RunCommand, WholeSpeechSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithAChunkAfterItsSound" : "OfAnOlderRecord";
                         });

// A "probe.json" stored before the source's facts were noted is read as it
// is and gains them, so a later replacement is seen; a file whose times alone
// changed (touched, copied) is still the same recording.
TEST(RunCommand, AProbeRecordWithoutTheSourceFactsIsReadAsItIsAndGainsThem) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    const fs::path clip = p.clip("clip_a.mp4", "hello friends", 2.0);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::hours(1));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "not the recording")) << r.out;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_EQ(p.asr_runs(), 0u);

    const fs::path record = p.work("clip_a") / "probe.json";
    Json older = Json::parse(testsupport::read_file(record));
    ASSERT_TRUE(older.contains("source_size") && older.contains("source_mtime")) << older.dump();
    older.erase("source_size");
    older.erase("source_mtime");
    older["video_codec"] = "as stored";
    testsupport::write_file(record, older.dump(2));
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(p.encodes(), 0u) << r.out;
    EXPECT_TRUE(cached_stages(p.manifest("clip_a"))["probe"]);
    const Json gained = Json::parse(testsupport::read_file(record));
    EXPECT_EQ(gained["video_codec"], "as stored");
    EXPECT_EQ(gained["source_size"], fs::file_size(clip));
    EXPECT_TRUE(gained["source_mtime"].is_number_float()) << gained.dump();

    p.clip("clip_a.mp4", "another recording", 3.0);
    r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "every stage runs again\n")) << r.out;
    EXPECT_EQ(p.asr_runs(), 1u);
}

// A correction the text model makes reaches the captions burned into the cut.
TEST(RunCommand, CorrectedWordsReachTheCaptions) {
    Project p;
    p.write_config("", "correct_enabled = true\n");
    p.clip("clip_a.mp4", "hello there", 1.5);
    const fs::path script = p / "llm-script.json";
    testsupport::write_file(script, R"([{"content_json": {"edits": [{"i": 0, "w": "alfa", "why": "spelling"}]}}])");
    auto r = p.run({"--all"}, {{"STANDIN_LLM_SCRIPT", util::path_text(script)}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "    corrected 1 of ")) << r.out;
    const std::string ass = testsupport::read_file(p.work("clip_a") / "captions.ass");
    EXPECT_TRUE(has(ass, "ALFA")) << ass;
    EXPECT_FALSE(has(ass, "ALPHA")) << ass;
}

TEST(RunCommand, FailingSpeechSidecarEndsTheWholeRun) {
    Project p;
    p.clip("clip_a.mp4", "hello there", 1.5);
    auto r = p.run({"--all"}, {{"MC_ASR_EXIT", "3"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "\nError: ASR sidecar failed with exit code: 3\n")) << r.err;
    EXPECT_FALSE(has(r.out, "starting text model")) << r.out;
    EXPECT_FALSE(has(r.out, "run finished")) << r.out;
    EXPECT_FALSE(fs::exists(p.work("clip_a") / "manifest.json"));
    EXPECT_EQ(p.encodes(), 0u);
}

TEST(RunCommand, SidecarThatLeavesNoUsableTranscriptFailsTheClip) {
    struct Case {
        const char* switch_name;
        const char* error;
    };
    const Case cases[] = {
        {"MC_ASR_NO_OUTPUT", "reading transcript.json - did the ASR stage run?"},
        {"MC_ASR_BROKEN_JSON", "parsing "},
    };
    for (const auto& c : cases) {
        Project p;
        p.clip("clip_a.mp4", "hello there", 1.5);
        auto r = p.run({"--all"}, {{c.switch_name, "1"}});
        EXPECT_EQ(r.code, 1) << c.switch_name;
        EXPECT_TRUE(has(r.out, "  FAILED: ")) << r.out;
        EXPECT_TRUE(has(r.out + r.err, c.error)) << c.switch_name << "\n" << r.out << r.err;
        EXPECT_FALSE(fs::exists(p.work("clip_a") / "manifest.json"));
        EXPECT_EQ(p.encodes(), 0u);
    }
}

// A named pipe where a child writes (the speech sidecar's transcript, the
// voice-band WAV ffmpeg makes for the signals) kept that child, and the run,
// waiting for a reader forever.
TEST(RunCommand, PipesWhereChildrenWriteDoNotHangTheRun) {
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip("clip_a.mp4", "hello there", 1.5);
    for (const char* name : {"transcript.json", "audio_speech.wav"})
        ASSERT_EQ(::mkfifo((p.results("clip_a") / name).c_str(), 0644), 0) << name;
    p.deadline_secs = 120;
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << "a run killed at its deadline exits 137\n" << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(p.work("clip_a") / "transcript.json"));
    EXPECT_TRUE(fs::is_regular_file(p.work("clip_a") / "audio_speech.wav"));
    EXPECT_TRUE(fs::exists(p.work("clip_a") / "manifest.json"));
    EXPECT_FALSE(has(r.out, "signal analysis failed")) << r.out;
}

// Every name a run makes from a clip's name (its cut, the cut's temporary
// files and segment pieces, its size note and that note's temporary file,
// the names a changed cut is kept under) fits the 255 bytes of a file name.
// A clip whose name is too long for them is refused before anything is made
// for it, in one line; the clip beside it is made. The longest name that
// fits (the cut's segment list's temporary file, 59 bytes longer than the
// name, 62 with the "_v1" of several cuts) is run as a real clip. No more
// cuts are counted than the hook choice can give.
struct LongName {
    const char* name;
    std::size_t stem_bytes;
    const char* variants;
    std::size_t longest;  // the longest name made from it; 0 when it fits
    std::size_t slug_limit;
};

void PrintTo(const LongName& c, std::ostream* os) { *os << c.name; }

class ClipNameLength : public ::testing::TestWithParam<LongName> {};

TEST_P(ClipNameLength, IsRefusedWhenTheNamesMadeFromItCannotFit) {
    const LongName& c = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    const std::string stem = "clip_" + std::string(c.stem_bytes - 5, 'x');
    // espeak-ng cannot write beside so long a name: the clip is renamed.
    fs::rename(p.clip("clip_long.mp4", "hello friends", 2.0), p / ("clips_in/" + stem + ".mp4"));
    p.clip("clip_b.mp4", "watch this", 2.0);
    auto r = p.run({"--all", "--variants", c.variants});
    EXPECT_TRUE(fs::exists(p / "out/clip_b_9x16.mp4")) << r.out;
    if (c.longest == 0) {
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(fs::exists(p / ("out/" + stem + "_9x16.mp4"))) << r.out;
        return;
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, fmt::format("[2/2] {}.mp4\n  FAILED: {}.mp4: the name is too long for the files made "
                                       "from it (the longest would be {} bytes, where a file name holds 255); rename "
                                       "the clip, or give it a results-folder name of at most {} bytes with "
                                       "--slugs\n\n",
                                       stem, stem, c.longest, c.slug_limit)))
        << r.out;
    EXPECT_TRUE(has(r.err, "Error: 1 clip(s) failed")) << r.err;
    EXPECT_EQ(names_in(p / "out"), std::vector<std::string>{"clip_b_9x16.mp4"});
    EXPECT_FALSE(fs::exists(p.work(stem)));
}

INSTANTIATE_TEST_SUITE_P(Names, ClipNameLength,
                         ::testing::Values(LongName{"LongestThatFits", 196, "1", 0, 0},
                                           LongName{"OneByteTooLong", 197, "1", 256, 196},
                                           LongName{"NoteNameTooLong", 225, "1", 284, 196},
                                           LongName{"LongestThatFitsManyVariants", 193, "12", 0, 0},
                                           LongName{"OneByteTooLongWithVariants", 194, "3", 256, 193}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clip named like a file the work folder keeps for itself gets a results
// folder of another name, as a clip whose name another clip's folder holds
// does; the work folder's own file stays a file.
class WorkFolderName : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkFolderName, IsNeverAClipsResultsFolder) {
    const std::string name = GetParam();
    Project p;
    p.small_frames();
    p.fail_hook_choice();
    p.clip(name + ".mp4", "hello friends", 2.0);
    auto r = p.run({"--all"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "-> clips_in_" + name + "_9x16.mp4\n")) << r.out;
    EXPECT_TRUE(fs::exists(p.work("clips_in_" + name) / "probe.json"));
    EXPECT_FALSE(fs::is_directory(p.work(name)));
}

INSTANTIATE_TEST_SUITE_P(Names, WorkFolderName, ::testing::Values("morvencal.lock", "outside_pieces.json"),
                         [](const auto& info) {
                             std::string id = info.param;
                             std::replace(id.begin(), id.end(), '.', '_');
                             return id;
                         });

TEST(RunCommand, AClipNamedTwiceIsProcessedOnce) {
    Project p;
    testsupport::write_file(p / "clips_in/a.mp4", "x");  // fails at its probe, which is enough here
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"a.mp4", "a.mp4"}},
        {{"a.mp4", util::path_text(p / "clips_in/a.mp4"), "./clips_in/../clips_in/a.mp4"}},
        {{"a.mp4", "a.mp4", "--slugs", "first,second"}},
    };
    for (const auto& c : cases) {
        auto r = p.run_at(p.root(), util::path_text(p.root()), c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.out, "[1/1] a.mp4\n")) << r.out;
        EXPECT_FALSE(has(r.out, "[1/2]")) << r.out;
        EXPECT_TRUE(has(r.err, "Error: 1 clip(s) failed")) << r.err;
    }
    EXPECT_FALSE(fs::exists(p.work("second")));
}

TEST(RunCommand, ResultsFolderNamesAreCheckedBeforeAnyWork) {
    Project p;
    testsupport::write_file(p / "clips_in/a.mp4", "x");
    testsupport::write_file(p / "clips_in/b.mp4", "x");
    // A results folder that already holds another clip's results.
    probe::MediaInfo other;
    other.source = util::path_text(p / "clips_in/elsewhere.mp4");
    ASSERT_TRUE(util::write_json(p.work("taken") / "probe.json", probe::serialize_media_info(other)));
    // Folders of the user's in the work folder, holding none of the program's
    // records, or a file of the user's under a record's name.
    testsupport::write_file(p.work("notes") / "ideas.txt", "my ideas");
    testsupport::write_file(p.work("site") / "manifest.json", R"({"name": "my site"})");

    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::vector<std::string> not_made;  // folders under work/
    };
    const std::vector<Case> cases = {
        {{"a.mp4", "b.mp4", "--slugs", "same,same"}, "--slugs gives the name \"same\" to two clips", {"same"}},
        {{"a.mp4", "b.mp4", "--slugs", "fresh,taken"}, "results folder \"taken\" already holds another clip",
         {"fresh"}},
        {{"a.mp4", "b.mp4", "--slugs", "only"}, "--slugs needs one name per clip (1 names, 2 clips)", {"only"}},
        {{"a.mp4", "--slugs", "bad/name"}, "not a usable results-folder name: \"bad/name\"", {"bad"}},
        {{"a.mp4", "--slugs", "notes"}, "folder \"notes\" holds files that are not this program's; choose another "
                                        "name for " + util::path_text(p / "clips_in/a.mp4"), {}},
        {{"a.mp4", "--slugs", "site"}, "folder \"site\" holds files that are not this program's; choose another "
                                       "name for " + util::path_text(p / "clips_in/a.mp4"), {}},
        // Names the work folder keeps for itself.
        {{"a.mp4", "--slugs", "_preview"}, "not a usable results-folder name: \"_preview\"", {}},
        {{"a.mp4", "--slugs", "morvencal.lock"}, "not a usable results-folder name: \"morvencal.lock\"", {}},
        {{"a.mp4", "--slugs", "outside_pieces.json"}, "not a usable results-folder name: \"outside_pieces.json\"",
         {"outside_pieces.json"}},
    };
    for (const auto& c : cases) {
        auto r = p.run(c.args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(has(r.err, c.error)) << r.err;
        EXPECT_EQ(r.out, "") << "nothing may be printed or done before the names are checked";
        for (const auto& f : c.not_made) EXPECT_FALSE(fs::exists(p.work(f))) << f;
    }
    EXPECT_FALSE(fs::exists(p / "out"));
    EXPECT_EQ(names_in(p.work("notes")), std::vector<std::string>{"ideas.txt"});
    EXPECT_EQ(testsupport::read_file(p.work("notes") / "ideas.txt"), "my ideas");
    EXPECT_EQ(names_in(p.work("site")), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(testsupport::read_file(p.work("site") / "manifest.json"), R"({"name": "my site"})");

    // A folder that holds this very clip's results is the clip's own: the
    // run goes on with its stored probe (and fails later, the clip has no audio).
    probe::MediaInfo same;
    same.source = util::path_text(p / "clips_in/a.mp4");
    ASSERT_TRUE(util::write_json(p.work("mine") / "probe.json", probe::serialize_media_info(same)));
    auto r = p.run({"a.mp4", "--slugs", "mine"});
    EXPECT_EQ(r.out.rfind("hardware: ", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "[1/1] a.mp4\n    0x0 @ 0.00fps, 0:00.00, 0 audio track(s)\n  FAILED: ")) << r.out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The vision-model pass of the batch and what the framing takes from it

namespace {

// A clip job as the batch passes leave it, with moment signals but without
// face data (so no webcam crop is asked for).
pipeline::ClipJob vision_job(const fs::path& root, const std::string& slug, double seconds) {
    pipeline::ClipJob job;
    job.slug = slug;
    job.work_dir = root / "work" / slug;
    job.clip = root / (slug + ".mp4");
    job.media.duration = seconds;
    job.media.width = 160;
    job.media.height = 90;
    job.signals = signals::Signals{};
    job.signals->audio_peaks.push_back({1.0, 3.0});
    fs::create_directories(job.work_dir);
    testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=s=160x90:r=10:d={}", seconds), "-c:v", "libx264",
                         "-preset", "ultrafast", util::path_text(job.clip)});
    return job;
}

bool process_gone(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

}  // namespace

// Stills of each clip that needs them go to the vision model; its events are
// capped, printed with the model's text escaped, stored and kept with the
// clip; a stored file that reads is reused and a damaged one is redone; the
// server is gone when the pass returns.
TEST(VisionModelPass, WritesEachClipsEventsAndStopsTheServer) {
    llmtest::Project p;
    testsupport::write_file(p.dir / "models/gguf/vision.gguf", "GGUF");
    testsupport::write_file(p.dir / "models/gguf/mmproj.gguf", "GGUF");
    p.cfg.llm.vision_model = "models/gguf/vision.gguf";
    p.cfg.llm.vision_mmproj = "models/gguf/mmproj.gguf";
    p.cfg.llm.vision_seconds_per_frame = 2.0;
    p.cfg.llm.vision_min_frames = 1;
    const fs::path script = p.dir / "vision-script.json";
    // Clip a: two stills (1.0 and 3.0 s); clip c: one still, whose chat fails.
    testsupport::write_file(script, R"([
      {"content_json": {"description": "boss\n@progress 1.0000\tDone", "person_action": "leaning in",
                        "clip_worthy": 14, "action_x": 130, "action_y": 20, "action_confidence": 8}},
      {"content_json": {"description": "menu", "person_action": "", "clip_worthy": 2}},
      {"fail": "http500"}
    ])");
    p.env.set("STANDIN_LLM_VISION_SCRIPT", util::path_text(script));

    std::vector<pipeline::ClipJob> jobs;
    jobs.push_back(vision_job(p.root(), "a", 4.0));
    jobs.push_back(vision_job(p.root(), "b", 2.0));
    jobs.push_back(vision_job(p.root(), "c", 2.0));
    // b keeps its stored events; c's stored file is damaged.
    screen::ScreenEvent stored;
    stored.t = 1.0;
    stored.description = "stored";
    ASSERT_TRUE(screen::write_result(jobs[1].work_dir / "screen.json", {"m", 1, 1.0, {stored}}));
    testsupport::write_file(jobs[2].work_dir / "screen.json", R"({"model": "m", "events": []})");

    testing::internal::CaptureStdout();
    auto st = pipeline::vision_model_pass(p.root(), p.cfg, jobs, false, std::nullopt);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().joined();

    // The seconds vary; the parser's position after "frames" too.
    std::string shown = std::regex_replace(out, std::regex("frames in \\d+s\n"), "frames in Ns\n");
    shown = std::regex_replace(shown, std::regex("missing field `frames`[^;\n]*;"), "missing field `frames`;");
    EXPECT_EQ(shown, "  c: parsing " + util::path_text(jobs[2].work_dir / "screen.json") +
                         " as JSON: missing field `frames`; looking at the clip again\n"
                         "\nstarting vision model (models/gguf/vision.gguf)...\n  ready\n"
                         "  a: looked at 2 frames in Ns\n"
                         "       1.0s  10/10  boss\\n@progress 1.0000\\tDone | leaning in\n"
                         "       3.0s  2/10  menu | \n"
                         "      frame at 1.0s failed: the local LLM answered 500: line three\\nline four\\nline five\n"
                         "  c: the vision pass saw nothing; continuing without it\n");

    auto a = screen::read_result(jobs[0].work_dir / "screen.json");
    ASSERT_TRUE(a) << a.error().joined();
    EXPECT_EQ(a->model, "models/gguf/vision.gguf");
    EXPECT_EQ(a->frames, 2u);
    ASSERT_EQ(a->events.size(), 2u);
    EXPECT_EQ(a->events[0].description, "boss\n@progress 1.0000\tDone");
    EXPECT_EQ(a->events[0].clip_worthy, 10u);
    EXPECT_EQ(a->events[0].action_x, 100u);
    EXPECT_EQ(a->events, jobs[0].screen_events);
    EXPECT_EQ(jobs[1].screen_events, (std::vector<screen::ScreenEvent>{stored}));
    EXPECT_TRUE(jobs[2].screen_events.empty());
    EXPECT_EQ(testsupport::read_file(jobs[2].work_dir / "screen.json"), R"({"model": "m", "events": []})")
        << "a pass without events writes nothing";
    EXPECT_TRUE(process_gone(p.server_pid())) << "vision server outlived the pass";

    // Without a projector nothing is started, silently; the damaged file is
    // still named.
    p.cfg.llm.vision_mmproj = "  ";
    testing::internal::CaptureStdout();
    st = pipeline::vision_model_pass(p.root(), p.cfg, jobs, true, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(st);
    testing::internal::CaptureStdout();
    st = pipeline::vision_model_pass(p.root(), p.cfg, jobs, false, std::nullopt);
    shown = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st);
    EXPECT_TRUE(shown.starts_with("  c: parsing ") && shown.ends_with("; continuing without screen events\n"))
        << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
}

// The action point is agreed from every clip's events; the webcam box only
// when the configuration asks the vision model for it, and then checked
// against the median face width.
TEST(RunClip, ActionPointAndWebcamBoxFromTheVisionModel) {
    auto ev = [](std::uint32_t ax, std::uint32_t ay, std::uint32_t ac, std::uint32_t cx, std::uint32_t cy,
                 std::uint32_t cw, std::uint32_t ch, std::uint32_t cc) {
        screen::ScreenEvent e;
        e.action_x = ax, e.action_y = ay, e.action_confidence = ac;
        e.cam_x = cx, e.cam_y = cy, e.cam_w = cw, e.cam_h = ch, e.cam_confidence = cc;
        return e;
    };
    const std::vector<screen::ScreenEvent> agreeing = {ev(30, 60, 6, 70, 5, 25, 30, 8), ev(50, 40, 8, 72, 4, 24, 28, 7),
                                                       ev(90, 50, 1, 10, 10, 10, 10, 2)};
    const std::string focus = "    gameplay framed on the action at 50% across\n";
    const std::string located = "    webcam overlay located by the vision model: 461x324 at (1382,54)\n";
    const std::string rejected = "    vision model's webcam box rejected as implausible; using the estimate\n";
    struct Case {
        const char* name;
        bool use_box;
        std::vector<screen::ScreenEvent> events;
        double face_w;  // 0: no faces
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"the box is not asked for", false, agreeing, 0.06, focus},
        {"an agreed box of a plausible size", true, agreeing, 0.06, focus + located},
        {"a box far too wide for the face", true, agreeing, 0.01, focus + rejected},
        {"no events, faces seen", true, {}, 0.06, rejected},
        {"no events, no faces", true, {}, 0.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("runclip");
        Config cfg = config::default_config();
        cfg.layout.use_vision_cam_box = c.use_box;
        pipeline::ClipJob job;
        job.clip = dir / "clips_in/a.mp4";  // missing: the clip fails after framing
        job.slug = "a";
        job.work_dir = dir / "work/a";
        job.transcript_json = job.work_dir / "transcript.json";
        job.started = pipeline::Clock::now();
        job.media.width = 1920;
        job.media.height = 1080;
        job.media.duration = 10.0;
        job.vision = vision::Vision{};
        for (double t : {1.0, 2.0, 3.0}) {
            vision::Sample s;
            s.t = t;
            if (c.face_w > 0) s.faces.push_back(vision::Face{0.8, 0.1, c.face_w, c.face_w, 0.9});
            job.vision->samples.push_back(s);
        }
        job.screen_events = c.events;
        fs::create_directories(job.work_dir);
        ASSERT_TRUE(transcript::write_transcript(job.transcript_json, transcript::Transcript{}));
        testing::internal::CaptureStdout();
        (void)pipeline::run_clip(dir.path(), cfg, tier::HardwareProfile{}, nullptr, std::move(job), false,
                                 std::nullopt, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        const auto from = out.find("    no speech detected - rendering without captions\n");
        ASSERT_NE(from, std::string::npos) << out;
        const auto to = out.find("    layout ");
        ASSERT_NE(to, std::string::npos) << out;
        const std::string head = "    no speech detected - rendering without captions\n";
        EXPECT_EQ(out.substr(from + head.size(), to - from - head.size()), c.printed) << out;
    }
}

// A whole run with the vision model: it looks at the stills between the
// signals and the text model, and is gone before the text model starts.
TEST(RunCommand, VisionModelLooksAtStillsBeforeTheTextModelStarts) {
    Project p;
    p.clip("clip_a.mp4", "hello friends this is a big win today", 4.0);
    testsupport::write_file(p / "models/gguf/vision.gguf", "GGUF");
    testsupport::write_file(p / "models/gguf/mmproj.gguf", "GGUF");
    p.write_config("", "vision_model = \"models/gguf/vision.gguf\"\nvision_mmproj = \"models/gguf/mmproj.gguf\"\n"
                       "vision_seconds_per_frame = 2.0\nvision_min_frames = 1\n");
    const fs::path script = p / "vision-script.json";
    testsupport::write_file(script, R"([{"content_json": {"description": "boss down", "person_action": "jumps up",
        "on_screen_text": " VICTORY ", "clip_worthy": 14, "reason": "a win", "action_x": 130, "action_y": 40,
        "action_confidence": 9}}])");
    const fs::path log = p / "llm.log";
    auto r = p.run({"--all"}, {{"STANDIN_LLM_LOG", util::path_text(log)},
                               {"STANDIN_LLM_VISION_SCRIPT", util::path_text(script)}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\nstarting vision model (models/gguf/vision.gguf)...\n  ready\n")) << r.out;

    // One server at a time: the text server found no earlier one alive.
    std::vector<Json> starts, bodies;
    std::istringstream in(testsupport::read_file(log));
    for (std::string line; std::getline(in, line);) {
        Json e = Json::parse(line);
        if (e.contains("argv")) starts.push_back(e);
        if (e.value("method", "") == "POST") bodies.push_back(Json::parse(e["body"].get<std::string>()));
    }
    ASSERT_EQ(starts.size(), 2u) << r.out;
    const auto argv0 = starts[0]["argv"].get<std::vector<std::string>>();
    const auto argv1 = starts[1]["argv"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(argv0.begin(), argv0.end(), "--mmproj"), argv0.end());
    EXPECT_EQ(std::find(argv1.begin(), argv1.end(), "--mmproj"), argv1.end());
    EXPECT_NE(starts[0]["pid"], starts[1]["pid"]);
    EXPECT_EQ(starts[1]["peers_alive"], Json::array()) << "the vision server still ran when the text server started";

    const Json screen = Json::parse(testsupport::read_file(p.work("clip_a") / "screen.json"));
    ASSERT_FALSE(screen["events"].empty());
    const Json& e = screen["events"][0];
    EXPECT_EQ(e["description"], "boss down");
    EXPECT_EQ(e["on_screen_text"], "VICTORY");
    EXPECT_EQ(e["clip_worthy"], 10);
    EXPECT_EQ(e["action_x"], 100);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  clip_a: looked at \\d+ frames in \\d+s\n    [ \\d]{4}\\.\\ds  "
                                                    "10/10  boss down \\| jumps up\n")))
        << r.out;

    // The hook choice reads the events in its timeline.
    bool seen = false;
    for (const auto& b : bodies) {
        const std::string text = b.dump();
        seen |= has(text, "Timeline:") && has(text, "SCREEN  boss down (clip-worthy 10/10: a win) | streamer: jumps up "
                                                    "| text on screen: \\\"VICTORY\\\"");
    }
    EXPECT_TRUE(seen) << "no hook request showed the screen events";
}
