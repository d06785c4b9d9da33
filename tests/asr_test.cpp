#include "asr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "progress.h"
#include "support.h"
#include "transcript.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

fs::path standin(const char* name) { return testsupport::standins_dir() / "asr" / name; }

// A project root whose configuration points the sidecar at the stand-in, as a
// user's config/local.toml would point it at the real one.
class Project {
public:
    // extra_asr is appended after the script line, so its keys land in the same [asr] table and
    // override nothing else.
    explicit Project(const std::string& extra_asr = "") : dir_("asr") {
        testsupport::write_file(dir_ / "config/local.toml",
                                "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                    util::path_text(standin("transcribe.py")) + "\"\n" + extra_asr);
        auto loaded = config::load_config(dir_.path());
        EXPECT_TRUE(loaded) << loaded.error().joined();
        // If loading fails, the failure is recorded and cfg keeps the defaults it was initialised
        // with, so the test goes on with them.
        if (loaded) cfg = *loaded;
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path operator/(const std::string& rel) const { return dir_ / rel; }

    // A short mono speech WAV, as the audio stage writes it.
    fs::path wav(const std::string& name, double seconds) {
        // The clip sits in work/<name>/audio_asr.wav, and its transcript is placed beside it by
        // jobs().
        const fs::path p = dir_ / ("work/" + name + "/audio_asr.wav");
        fs::create_directories(p.parent_path());
        testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(seconds), "-ac", "1", "-ar",
                             "16000", "-c:a", "pcm_s16le", util::path_text(p)});
        return p;
    }
    // Each pair is a clip name and a length in seconds; {"one", 1.2} gives audio
    // work/one/audio_asr.wav and output work/one/transcript.json.
    std::vector<asr::AsrJob> jobs(const std::vector<std::pair<std::string, double>>& clips) {
        std::vector<asr::AsrJob> out;
        for (const auto& [name, secs] : clips)
            out.push_back({util::path_text(wav(name, secs)), util::path_text(dir_ / ("work/" + name + "/transcript.json"))});
        return out;
    }
    // transcribe_batch writes the job list here; the batch test checks its exact text, and a plain
    // file at "work" makes writing it fail.
    fs::path batch_file() const { return dir_ / "work/_asr_batch.json"; }

    // A local CTranslate2-style model folder.
    fs::path local_model(const std::string& rel = "models/whisper") {
        testsupport::write_file(dir_ / (rel + "/model.bin"), std::string(4000, 'w'));
        cfg.asr.model = rel;
        return dir_ / rel;
    }

    // Declared before dir_, so it is built first; the constructor body then replaces it once the
    // config has loaded.
    Config cfg = config::default_config();

private:
    TempDir dir_;
};

// One batch run's status together with everything it printed to stdout and stderr.
struct RunResult {
    Status status;
    std::string out;
    std::string err;
};

// Capture starts before and ends after the call, so everything the run and its sidecar echo lands
// in out and err. The default HardwareProfile gives the cpu/int8 choice that the batch tests
// expect.
RunResult run_batch(Project& p, const std::vector<asr::AsrJob>& jobs,
                    const tier::HardwareProfile& hw = tier::HardwareProfile{}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Status s = asr::transcribe_batch(p.root(), p.cfg, hw, jobs, p.batch_file());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {std::move(s), std::move(out), std::move(err)};
}

std::vector<util::Json> log_lines(const fs::path& log) {
    std::vector<util::Json> out;
    if (!fs::exists(log)) return out;
    std::string text = testsupport::read_file(log);
    std::size_t start = 0;
    // Each pass takes the text from start up to the next newline, then moves start past it;
    // "a\nb\n" yields "a" and "b".
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(*util::parse_json(text.substr(start, nl - start)));
    return out;
}

// Returns the element after the first match of flag in the logged argv. The bound i + 1 < size
// keeps a flag in last place from reading past the end, so that case and an absent flag both give
// "<absent>".
std::string arg_after(const util::Json& run, const std::string& flag) {
    const auto& argv = run["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == flag) return argv[i + 1].get<std::string>();
    return "<absent>";
}

// Records every progress report the run makes.
class ProgressRecorder {
public:
    // The sink captures this, so the recorder must outlive the run it watches; the mutex keeps
    // appends and reads apart if they come from different threads.
    ProgressRecorder() {
        progress::set_sink([this](double x, std::string_view text) {
            std::lock_guard lock(m_);
            reports_.emplace_back(x, std::string(text));
        });
    }
    // Clearing the sink keeps later progress reports from calling into a destroyed recorder.
    ~ProgressRecorder() { progress::set_sink(nullptr); }
    // Returns a copy, taken under the lock, so the caller can read it after the recorder is gone.
    std::vector<std::pair<double, std::string>> reports() {
        std::lock_guard lock(m_);
        return reports_;
    }

private:
    std::mutex m_;
    std::vector<std::pair<double, std::string>> reports_;
};

}  // namespace

// "auto" device becomes cuda with a GPU and cpu without one, and any other text, "Auto" included,
// passes unchanged. An "auto" compute type on cuda depends on the tier (Lite int8, Balanced
// int8_float16, Quality float16); on anything else it is int8.
TEST(AsrChoices, DeviceAndComputeTypeFollowHardware) {
    using tier::Tier;
    struct Case {
        std::string device, compute;
        bool gpu;
        Tier tier;
        std::string want_device, want_compute;
    };
    const Case cases[] = {
        {"auto", "auto", false, Tier::Quality, "cpu", "int8"},
        {"auto", "auto", true, Tier::Lite, "cuda", "int8"},
        {"auto", "auto", true, Tier::Balanced, "cuda", "int8_float16"},
        {"auto", "auto", true, Tier::Quality, "cuda", "float16"},
        {"Auto", "auto", true, Tier::Quality, "Auto", "int8"},
        {"cuda", "AUTO", false, Tier::Quality, "cuda", "AUTO"},
        {"cpu", "float32", true, Tier::Quality, "cpu", "float32"},
    };
    for (const auto& c : cases) {
        // The compute type is resolved from the resolved device, not from the GPU flag. That is
        // why "Auto" with a GPU still gets int8: its device is not "cuda".
        const std::string device = asr::resolve_device(c.device, c.gpu);
        EXPECT_EQ(device, c.want_device);
        EXPECT_EQ(asr::resolve_compute_type(c.compute, c.tier, device), c.want_compute) << c.device << c.compute;
    }
}

// A whitespace-only hotwords value adds no --hotwords flag, and vad = false becomes --no-vad.
// Without a GPU, an auto device and compute type become cpu and int8.
TEST(AsrChoices, SidecarCommandLine) {
    Project p("language = \"hi\"\nbeam_size = 3\nvad = false\nhotwords = \"   \"\n");
    auto cmd = asr::sidecar_command(p.root(), p.cfg, false, tier::Tier::Lite);
    ASSERT_TRUE(cmd) << cmd.error().joined();
    EXPECT_EQ(cmd->python, fs::path("/usr/bin/python3"));
    const std::vector<std::string> expected = {util::path_text(standin("transcribe.py")),
                                               "--model", p.cfg.asr.model,  // a hub id: handed on unchanged
                                               "--model-dir", util::path_text(p / "models"),
                                               "--device", "cpu",
                                               "--compute-type", "int8",
                                               "--language", "hi",
                                               "--beam-size", "3",
                                               "--no-vad"};
    EXPECT_EQ(cmd->args, expected);

    // Non-blank hotwords are handed on with their spaces, and vad = true adds --vad at the end,
    // before the hotwords.
    p.cfg.asr.hotwords = " bhai, GG ";
    p.cfg.asr.vad = true;
    const fs::path model = p.local_model();
    cmd = asr::sidecar_command(p.root(), p.cfg, false, tier::Tier::Lite);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->args[2], util::path_text(model)) << "a local model folder is passed as a path";
    EXPECT_EQ(std::vector<std::string>(cmd->args.end() - 3, cmd->args.end()),
              (std::vector<std::string>{"--vad", "--hotwords", " bhai, GG "}));
}

// The two subfolders are created on disk, and the hub caches point at the models folder itself.
// The comparison is on the whole vector, so the order of the variables is checked too.
TEST(AsrChoices, CacheEnvironmentPointsIntoTheModelsFolder) {
    TempDir dir("asr-env");
    asr::AsrCommand cmd;
    const fs::path m = dir / "deep/models";
    // The path is two levels deep and does not exist yet, so set_cache_env must create the parents
    // as well.
    ASSERT_TRUE(asr::set_cache_env(cmd, m));
    EXPECT_TRUE(fs::is_directory(m / "hf"));
    EXPECT_TRUE(fs::is_directory(m / "xet"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"HF_HOME", util::path_text(m / "hf")},   {"HF_HUB_CACHE", util::path_text(m)},
        {"HF_XET_CACHE", util::path_text(m / "xet")}, {"HUGGINGFACE_HUB_CACHE", util::path_text(m)},
        {"TRANSFORMERS_CACHE", util::path_text(m)}, {"XDG_CACHE_HOME", util::path_text(m / "hf")},
        {"PYTHONUTF8", "1"},                        {"PYTHONIOENCODING", "utf-8"}};
    EXPECT_EQ(cmd.env, expected);
}

// Each case starts a fresh 0..1 band, so the bar equals 0.35 + 0.65 * (file - 1 + fraction) /
// files. For file 2 of 3 at 0.5 that is 0.35 + 0.65 * 1.5 / 3 = 0.675. A line with no
// announcement, or one that announces file 0, counts as file 1.
TEST(AsrOutput, SidecarLinesMoveProgressOrAreEchoed) {
    struct Step {
        std::string line;
        bool echoed;
        // The bar is a running maximum, which is why @progress 0 after an announcement still shows
        // the start of that file.
        double bar;  // the running maximum after the line; < 0: unchanged
    };
    struct Case {
        const char* name;
        double files;
        std::vector<Step> steps;
    };
    // Unreadable announcements keep the earlier counter: after "[2/2]", "[x/2]" leaves file 2.
    // "--- [3" with no slash still sets file 3. "@progress " with no number is echoed, while an
    // unreadable number is swallowed. Matching is case-sensitive, so "Model ready" and "@progres"
    // are plain echoed lines.
    const Case cases[] = {
        {"announced file 2 of 3 at half way", 3,
         {{"model ready", true, -1}, {"--- [2/3] b.wav", true, -1}, {"@progress 0.5", false, 0.675}}},
        {"progress before any announcement counts as file 1", 2, {{"@progress 0.5", false, 0.35 + 0.65 * 0.25}}},
        {"file 0 counts as file 1", 2, {{"--- [0/2]", true, -1}, {"@progress 1", false, 0.35 + 0.65 * 0.5}}},
        {"spaces before the prefix", 1, {{"   @progress 0.5\r", false, 0.675}}},
        {"unreadable number is swallowed", 1, {{"@progress abc", false, 0.0}, {"@progress ", true, 0.0}}},
        {"unreadable announcement keeps the counter", 2,
         {{"--- [2/2]", true, -1}, {"--- [x/2]", true, -1}, {"@progress 0", false, 0.35 + 0.65 * 0.5}}},
        {"announcement without slash", 4, {{"--- [3", true, -1}, {"@progress 0", false, 0.35 + 0.65 * 0.5}}},
        {"model ready with more text", 1, {{"model ready (cpu)", true, -1}}},
        {"other lines", 1, {{"Model ready", true, -1}, {"", true, -1}, {"@progres 0.5", true, -1}}},
    };
    for (const auto& c : cases) {
        // Resetting for each case keeps one case's running maximum from raising the next case's
        // bar.
        progress::reset();
        progress::stage(0.0, 1.0, "band");
        bool ready = false;
        asr::TranscribeOutput st;
        st.file_count = c.files;
        st.model_ready = [&] { ready = true; };
        for (const auto& s : c.steps) {
            EXPECT_EQ(asr::handle_transcribe_line(s.line, st), s.echoed) << c.name << ": " << s.line;
            if (s.bar >= 0) EXPECT_NEAR(progress::snapshot().last, s.bar, 1e-9) << c.name << ": " << s.line;
        }
        // Only a case that opens with a line starting "model ready" expects the callback. Once
        // ready, the file counter is at least 1.
        const bool said_ready = c.steps.front().line.rfind("model ready", 0) == 0;
        EXPECT_EQ(ready, said_ready) << c.name;
        if (said_ready) EXPECT_GE(st.file, 1u);
    }
    progress::reset();
}

TEST(AsrBatch, TranscribesTwoClipsWithTheStandin) {
    Project p;
    const fs::path log = p / "asr-log.jsonl";
    ScopedEnv log_env("MC_ASR_LOG", util::path_text(log));
    // Scripted words: a later reader gets them back exactly.
    testsupport::write_file(p / "words.txt", "क्या बात है bhai ekdum mast");
    ScopedEnv words_env("MC_ASR_WORDS_FILE", util::path_text(p / "words.txt"));
    const auto jobs = p.jobs({{"one", 1.2}, {"two", 2.0}});

    RunResult r;
    std::vector<std::pair<double, std::string>> reports;
    {
        ProgressRecorder rec;
        // The band is set while the recorder is installed, so its own report is part of what is
        // checked.
        progress::stage(0.0, 1.0, "Loading the speech model");
        r = run_batch(p, jobs);
        // Copied inside the block, before the recorder's destructor clears the sink.
        reports = rec.reports();
    }
    ASSERT_TRUE(r.status) << r.status.error().joined() << "\n" << r.err;

    EXPECT_EQ(r.out, "  transcribing 2 clip(s): faster-whisper " + p.cfg.asr.model + " on cpu (int8)\n");
    EXPECT_NE(r.err.find("model ready\n"), std::string::npos);
    EXPECT_NE(r.err.find("--- [2/2] " + jobs[1].audio + "\n"), std::string::npos);
    EXPECT_EQ(r.err.find("@progress"), std::string::npos) << "progress lines are never echoed";

    // The batch file is JSON indented by two spaces, with audio before out in each job, and no
    // newline at the end.
    EXPECT_EQ(testsupport::read_file(p.batch_file()),
              "{\n  \"jobs\": [\n    {\n      \"audio\": \"" + jobs[0].audio + "\",\n      \"out\": \"" + jobs[0].out +
                  "\"\n    },\n    {\n      \"audio\": \"" + jobs[1].audio + "\",\n      \"out\": \"" + jobs[1].out +
                  "\"\n    }\n  ]\n}");

    const double seconds[] = {1.2, 2.0};
    for (std::size_t i = 0; i < 2; ++i) {
        auto t = transcript::read_transcript(jobs[i].out);
        ASSERT_TRUE(t) << t.error().joined();
        EXPECT_NEAR(t->duration, seconds[i], 0.01);
        ASSERT_FALSE(t->segments.empty());
        EXPECT_EQ(t->segments[0].words[0].word, " क्या");
        EXPECT_LE(t->segments.back().words.back().end, seconds[i]);
    }

    const auto runs = log_lines(log);
    // Both clips go through one sidecar process, started with --batch and the batch file's path.
    ASSERT_EQ(runs.size(), 1u) << "one sidecar process for the whole batch";
    EXPECT_EQ(runs[0]["argv"][0], "--batch");
    EXPECT_EQ(runs[0]["argv"][1], util::path_text(p.batch_file()));
    EXPECT_EQ(runs[0]["env"]["HF_HOME"], util::path_text(p / "models/hf"));
    EXPECT_EQ(runs[0]["env"]["PYTHONIOENCODING"], "utf-8");

    // The bar: the model-loading label first, "Transcribing" once the model
    // is ready, the second file's half way at 0.35 + 0.65 * 1.5 / 2, the end at 1.
    ASSERT_FALSE(reports.empty());
    bool loading = false, transcribing = false, half = false;
    double prev = -1.0;
    for (const auto& [x, text] : reports) {
        EXPECT_GE(x, prev) << "the bar never moves back";
        prev = x;
        loading |= text == "Loading the speech model";
        transcribing |= text == "Transcribing";
        // 0.8375 = 0.35 + 0.65 * 1.5 / 2, the second file half done.
        half |= std::fabs(x - 0.8375) < 1e-9;
    }
    EXPECT_TRUE(loading);
    EXPECT_TRUE(transcribing);
    EXPECT_TRUE(half);
    EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
}

TEST(AsrBatch, LoadTickerCreepsUntilTheSidecarsOutputEnds) {
    Project p;
    const auto jobs = p.jobs({{"one", 0.5}});
    ScopedEnv slow("MC_ASR_LOAD_SECS", "0.7");
    ScopedEnv never("MC_ASR_NO_READY", "1");
    std::vector<std::pair<double, std::string>> reports;
    {
        ProgressRecorder rec;
        progress::stage(0.0, 1.0, "band");
        RunResult r = run_batch(p, jobs);
        ASSERT_TRUE(r.status) << r.status.error().joined();
        reports = rec.reports();
    }
    bool crept = false;
    for (const auto& [x, text] : reports) {
        EXPECT_NE(text, "Transcribing") << "the model never said it was ready";
        crept |= text == "Loading the speech model" && x > 0.0 && x < 0.35;
    }
    EXPECT_TRUE(crept);
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
}

// Even with a local model, which an int8 run would otherwise quantise, an empty job list prints
// nothing and writes no batch file. It also starts no quantisation and makes no cache folders.
TEST(AsrBatch, NoJobsDoesNothing) {
    Project p;
    p.local_model();
    const fs::path qlog = p / "quant.log";
    ScopedEnv q("MC_QUANT_LOG", util::path_text(qlog));
    RunResult r = run_batch(p, {});
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(p.batch_file()));
    EXPECT_FALSE(fs::exists(qlog));
    EXPECT_FALSE(fs::exists(p / "models/hf"));
}

// Each case breaks one thing before any work is done. The outermost error names it, with relative
// config paths resolved against the project root, and no transcript appears.
TEST(AsrBatch, FailuresEndTheRunWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<void(Project&)> arrange;
        std::function<std::string(Project&)> message;  // outermost message
    };
    const Case cases[] = {
        {"interpreter missing", [](Project& p) { p.cfg.asr.python = "sidecars/.venv/Scripts/python.exe"; },
         [](Project& p) {
             return "ASR sidecar interpreter missing: " + util::path_text(p / "sidecars/.venv/Scripts/python.exe") +
                    "\nRun: powershell -ExecutionPolicy Bypass -File sidecars\\setup.ps1";
         }},
        {"script missing", [](Project& p) { p.cfg.asr.script = "sidecars/asr/transcribe.py"; },
         [](Project& p) { return "ASR sidecar script missing: " + util::path_text(p / "sidecars/asr/transcribe.py"); }},
        {"batch file cannot be written", [](Project& p) { testsupport::write_file(p / "work", "a file"); },
         [](Project& p) { return "creating directory " + util::path_text(p / "work"); }},
        {"cache folders cannot be made", [](Project& p) { testsupport::write_file(p / "models", "a file"); },
         [](Project& p) { return "creating directory " + util::path_text(p / "models/hf"); }},
        {"interpreter cannot be started",
         [](Project& p) {
             testsupport::write_file(p / "python-not-runnable", "not a program");
             p.cfg.asr.python = "python-not-runnable";
         },
         [](Project& p) { return "launching ASR sidecar: " + util::path_text(p / "python-not-runnable"); }},
    };
    for (const auto& c : cases) {
        Project p;
        // The WAVs live outside the work folder so that a plain file can stand in its place.
        fs::path wav = p.wav("x", 0.5);
        fs::path audio = p / "a.wav";
        fs::rename(wav, audio);
        fs::remove_all(p / "work");
        c.arrange(p);
        RunResult r = run_batch(p, {{util::path_text(audio), util::path_text(p / "t.json")}});
        ASSERT_FALSE(r.status) << c.name;
        EXPECT_EQ(r.status.error().outermost(), c.message(p)) << c.name;
        EXPECT_FALSE(fs::exists(p / "t.json")) << c.name;
    }
}

TEST(AsrBatch, SidecarExitCodeFailsTheRunAndKeepsWrittenTranscripts) {
    Project p;
    const auto jobs = p.jobs({{"one", 0.6}, {"two", 0.6}});
    ScopedEnv code("MC_ASR_EXIT", "2");
    ScopedEnv after("MC_ASR_EXIT_AFTER", "1");
    RunResult r = run_batch(p, jobs);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().joined(), "ASR sidecar failed with exit code: 2");
    EXPECT_TRUE(transcript::read_transcript(jobs[0].out));
    EXPECT_FALSE(fs::exists(jobs[1].out));
    EXPECT_NE(r.err.find("standin: failing on purpose"), std::string::npos);
}

TEST(AsrBatch, EchoedSidecarTextCannotForgeConsoleLines) {
    Project p;
    const auto jobs = p.jobs({{"one", 0.5}});
    ScopedEnv extra("MC_ASR_EXTRA_STDERR", "file \x1b[2Jname\x1b]0;t\x07\t10%\r20%\n\xff bad");
    ScopedEnv said("MC_ASR_STDOUT", "said on standard output");
    RunResult r = run_batch(p, jobs);
    ASSERT_TRUE(r.status) << r.status.error().joined();
    EXPECT_NE(r.out.find("\nsaid on standard output\n"), std::string::npos) << "the sidecar's own output is ours";
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    // The escape sequences go; a tab and a bar redrawn with "\r" stay as they are.
    EXPECT_NE(r.err.find("file name\t10%\r20%\n"), std::string::npos) << util::printable(r.err);
    // EF BF BD is the UTF-8 form of U+FFFD.
    EXPECT_NE(r.err.find("\xEF\xBF\xBD bad\n"), std::string::npos) << "invalid UTF-8 becomes U+FFFD";
}

// --- int8 copy ---------------------------------------------------------------

TEST(AsrInt8, FolderAndValidityMarker) {
    // Trailing slashes and a trailing "." are dropped before "-local-int8" is added to the last
    // name, which makes the copy a sibling folder. "models/.." has no name to extend, so the
    // suffix stands alone.
    EXPECT_EQ(asr::int8_dir("models/whisper"), fs::path("models/whisper-local-int8"));
    EXPECT_EQ(asr::int8_dir("models/whisper/"), fs::path("models/whisper-local-int8"));
    EXPECT_EQ(asr::int8_dir("models/whisper//"), fs::path("models/whisper-local-int8"));
    EXPECT_EQ(asr::int8_dir("models/whisper/."), fs::path("models/whisper-local-int8"));
    EXPECT_EQ(asr::int8_dir("models/.."), fs::path("models/../-local-int8")) << "no name of its own";

    TempDir dir("int8");
    const fs::path m = dir / "m";
    const fs::path d = asr::int8_dir(m);
    testsupport::write_file(m / "model.bin", "12345678");
    testsupport::write_file(d / "model.bin", "1234");
    const auto mtime = fs::last_write_time(m / "model.bin");
    const double secs =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
    // The signature is the source model.bin's size and its modification time in whole seconds;
    // here "8 <seconds>". A folder with no model.bin gives "".
    EXPECT_EQ(asr::model_signature(m), fmt::format("8 {}", static_cast<long long>(std::floor(secs))));
    EXPECT_EQ(asr::model_signature(dir / "none"), "");

    struct Case {
        std::string marker;
        bool valid;
    };
    // A valid marker needs an integer format of 1, the sizes of both model.bin files (8 and 4) and
    // a numeric src_mtime. A time 0.6 s later still matches, but one a whole second earlier does
    // not. Extra keys are ignored, a repeated key keeps its last value, and 1.0, quoted numbers,
    // missing keys, arrays and non-JSON are rejected.
    const Case cases[] = {
        {fmt::format(R"({{"format":1,"src_size":8,"dst_size":4,"src_mtime":{},"extra":[1]}})", secs), true},
        {fmt::format(R"({{"format":1,"src_size":8,"dst_size":4,"src_mtime":{}}})", secs + 0.6), true},
        // Plain JSON: a key given twice keeps its last value.
        {fmt::format(R"({{"format":2,"format":1,"src_size":8,"dst_size":4,"src_mtime":{}}})", secs), true},
        {fmt::format(R"({{"format":1,"src_size":8,"dst_size":4,"src_mtime":{},"format":2}})", secs), false},
        {fmt::format(R"({{"format":1,"src_size":8,"dst_size":4,"src_mtime":{}}})", secs - 1.0), false},
        {fmt::format(R"({{"format":1.0,"src_size":8,"dst_size":4,"src_mtime":{}}})", secs), false},
        {fmt::format(R"({{"format":"1","src_size":8,"dst_size":4,"src_mtime":{}}})", secs), false},
        {fmt::format(R"({{"format":1,"src_size":"8","dst_size":4,"src_mtime":{}}})", secs), false},
        {fmt::format(R"({{"format":1,"src_size":8,"dst_size":5,"src_mtime":{}}})", secs), false},
        {fmt::format(R"({{"format":1,"src_size":8,"dst_size":4,"src_mtime":"{}"}})", secs), false},
        {R"({"format":1,"src_size":8,"dst_size":4})", false},
        {"[1,8,4]", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        testsupport::write_file(d / "morvencal-int8.json", c.marker);
        EXPECT_EQ(asr::int8_is_valid(m, d), c.valid) << c.marker;
    }
    // A good marker is not enough once the int8 weights are gone.
    fs::remove(d / "model.bin");
    testsupport::write_file(d / "morvencal-int8.json", cases[0].marker);
    EXPECT_FALSE(asr::int8_is_valid(m, d)) << "no int8 weights";
}

// A project with a local model `m` whose int8 copy `d` a run may make, the
// quantize script's and the sidecar's call logs, and one short clip.
class AsrInt8Copy : public ::testing::Test {
protected:
    // Members are built in declaration order: p first, then m, which needs p and sets
    // cfg.asr.model, then d from m. The environment variables are set before jobs makes its clip.
    Project p;
    const fs::path m = p.local_model();
    const fs::path d = asr::int8_dir(m);
    const fs::path qlog = p / "quant.log", alog = p / "asr.log";
    ScopedEnv q{"MC_QUANT_LOG", util::path_text(qlog)};
    ScopedEnv a{"MC_ASR_LOG", util::path_text(alog)};
    const std::vector<asr::AsrJob> jobs = p.jobs({{"one", 0.5}});
};

// With the band set to 0..0.5, the quantize script's @progress 0.25 shows as 0.125.
TEST_F(AsrInt8Copy, IsMadeOnceAndUsedByTheSidecar) {
    RunResult first;
    {
        ProgressRecorder rec;
        progress::stage(0.0, 0.5, "band");
        first = run_batch(p, jobs);
        bool quarter = false;
        for (const auto& [x, text] : rec.reports()) quarter |= std::fabs(x - 0.125) < 1e-9;
        EXPECT_TRUE(quarter) << "the script's @progress 0.25 fills a quarter of the band";
    }
    ASSERT_TRUE(first.status) << first.status.error().joined();
    EXPECT_EQ(first.out.rfind("  preparing the int8 speech model (one time, a few minutes)...\n"
                              "  quantizing " +
                                  util::path_text(m / "model.bin") + "\n",
                              0),
              0u)
        << first.out;
    EXPECT_EQ(first.out.find("@progress"), std::string::npos);
    EXPECT_TRUE(asr::int8_is_valid(m, d));

    // The second run finds a valid copy and skips preparation. The quantize log holds one line,
    // and both sidecar runs were given the int8 folder as --model.
    RunResult second = run_batch(p, jobs);
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.out.find("preparing"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(qlog),
              "--src " + util::path_text(m) + " --dst " + util::path_text(d) + "\n")
        << "one quantisation only";
    const auto runs = log_lines(alog);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) EXPECT_EQ(arg_after(run, "--model"), util::path_text(d));

    // Not an int8 run: the copy is neither made nor used.
    p.cfg.asr.compute_type = "float16";
    fs::remove_all(d);
    ASSERT_TRUE(run_batch(p, jobs).status);
    EXPECT_FALSE(fs::exists(d));
    EXPECT_EQ(arg_after(log_lines(alog).back(), "--model"), util::path_text(m));
}

TEST_F(AsrInt8Copy, FailureIsRememberedForTheSameSourceModel) {
    // Counts newline-ended lines in the quantize log, one for each time the script ran.
    auto attempts = [&] {
        const std::string text = fs::exists(qlog) ? testsupport::read_file(qlog) : "";
        return std::count(text.begin(), text.end(), '\n');
    };

    {
        // A quantize exit code of 3 does not fail the batch. The failure marker holds exactly the
        // source's signature, no partial model.bin is left behind, and the sidecar gets the
        // original model.
        ScopedEnv fail_exit("MC_QUANT_EXIT", "3");
        RunResult r = run_batch(p, jobs);
        ASSERT_TRUE(r.status) << "the run goes on with the original model";
        EXPECT_NE(r.out.find("  standin: failing on purpose\n"), std::string::npos);
        EXPECT_NE(r.out.find("  could not prepare the int8 speech model, using the original: "
                             "quantize script exited with exit code: 3\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(testsupport::read_file(d / "morvencal-int8.failed"), asr::model_signature(m));
        EXPECT_FALSE(fs::exists(d / "model.bin.part"));
        EXPECT_EQ(arg_after(log_lines(alog).back(), "--model"), util::path_text(m));
    }

    // The second run reads the marker and skips quantising, so the attempt count stays at 1.
    RunResult again = run_batch(p, jobs);
    ASSERT_TRUE(again.status);
    EXPECT_NE(again.out.find("  the int8 speech model could not be made last time; using the original\n"),
              std::string::npos);
    EXPECT_EQ(attempts(), 1);

    // A hand-edited marker no longer matches: one new attempt, which here
    // finishes without a valid marker and writes the failure marker afresh.
    testsupport::write_file(d / "morvencal-int8.failed", asr::model_signature(m) + "\n");
    {
        // MC_QUANT_BAD_MARKER has the script exit 0 without a valid marker. That is reported as a
        // failure with exit code 0, and the failure marker is written again, exactly.
        ScopedEnv bad("MC_QUANT_BAD_MARKER", "1");
        RunResult r = run_batch(p, jobs);
        ASSERT_TRUE(r.status);
        EXPECT_NE(r.out.find("quantize script exited with exit code: 0\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(attempts(), 2);
    EXPECT_EQ(testsupport::read_file(d / "morvencal-int8.failed"), asr::model_signature(m));
}

// Failures that stop the script from being found or started write no failure marker, so the next
// run tries again.
TEST(AsrInt8, SetupFailuresWriteNoFailureMarker) {
    struct Case {
        const char* name;
        std::function<void(Project&)> arrange;
        std::function<std::string(Project&)> message;
    };
    const Case cases[] = {
        // The quantisation script is looked for beside the sidecar script.
        {"script missing",
         [](Project& p) {
             p.cfg.asr.script = util::path_text(p / "elsewhere/transcribe.py");
             testsupport::write_file(p / "elsewhere/transcribe.py", "");
         },
         [](Project& p) { return "quantize script missing: " + util::path_text(p / "elsewhere/quantize_model.py"); }},
        {"interpreter missing names the script", [](Project& p) { p.cfg.asr.python = "no/python"; },
         [](Project&) { return "quantize script missing: " + util::path_text(standin("quantize_model.py")); }},
        {"interpreter cannot be started",
         [](Project& p) {
             testsupport::write_file(p / "python-not-runnable", "not a program");
             p.cfg.asr.python = "python-not-runnable";
         },
         [](Project&) { return std::string("launching the quantize script"); }},
    };
    for (const auto& c : cases) {
        Project p;
        const fs::path d = asr::int8_dir(p.local_model());
        c.arrange(p);
        auto r = asr::prepare_int8(p.root(), p.cfg, tier::HardwareProfile{});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().outermost(), c.message(p)) << c.name;
        EXPECT_FALSE(fs::exists(d / "morvencal-int8.failed")) << c.name << ": tried again next time";
    }
}

// Only a line that starts with @progress followed by a readable number moves the bar; spaces
// around the number are allowed. Unlike the sidecar's lines, a leading space makes it plain text.
// Text is printed with two leading spaces, and escape sequences are removed while tab and carriage
// return stay. A line of only whitespace prints nothing.
TEST(AsrInt8, ScriptOutputMovesTheBarOrIsPrintedIndented) {
    struct Case {
        std::string line;
        std::string printed;
        double bar;  // the bar after the line
    };
    const Case cases[] = {
        {"@progress 0.25", "", 0.25},
        {"@progress  0.5 ", "", 0.5},
        {" @progress 0.75", "   @progress 0.75\n", 0.0},
        {"@progress most", "  @progress most\n", 0.0},
        {"converting layer 3", "  converting layer 3\n", 0.0},
        {"\x1b[1mfetching\x1b[0m\t40%\r60%", "  fetching\t40%\r60%\n", 0.0},
        {" \t ", "", 0.0},
    };
    for (const auto& c : cases) {
        progress::reset();
        progress::stage(0.0, 1.0, "band");
        testing::internal::CaptureStdout();
        asr::handle_quantize_line(c.line);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.line;
        // The stage is reset to 0..1 for each line, so a non-progress line leaves the bar at 0.
        EXPECT_DOUBLE_EQ(progress::snapshot().last, c.bar) << c.line;
    }
    progress::reset();
}
