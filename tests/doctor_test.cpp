// The doctor report, end to end through the built program: the whole screen on
// this machine, then each section's misses with tools, interpreters and
// folders bent one way at a time.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doctor.h"
#include "support.h"

namespace {

using testsupport::TempDir;
using testsupport::write_script;

// The CPU thread count the hardware line is expected to show; hardware_concurrency may report 0
// when unknown, and the report is then expected to say 4.
std::string threads() {
    unsigned n = std::thread::hardware_concurrency();
    return std::to_string(n == 0 ? 4 : n);
}

// The binaries lines are expected to show the first line of the program's -version output after
// the tool's name.
std::string first_line_of_version(const std::string& program) {
    auto r = testsupport::run_program(program, {"-version"});
    return r.out.substr(0, r.out.find('\n'));
}

// The lines of one section: after its title line, up to the next blank line.
std::string section(const std::string& out, const std::string& title) {
    // The title must follow a blank line, so the first output line, morvencal doctor, is never
    // taken as a section. A missing section yields a marker text, so the comparison fails with a
    // readable value.
    auto at = out.find("\n\n" + title + "\n");
    if (at == std::string::npos) return "<no section " + title + ">";
    // Skips the blank line pair, the title and its newline: 2 + size + 1 characters, so for
    // hardware the result starts at its first indented line.
    at += title.size() + 3;
    auto end = out.find("\n\n", at);
    // end + 1 keeps the last line's newline and leaves out the blank line; a section with no blank
    // line after it runs to the end of output.
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Runs the built program's doctor command on the given root with extra environment entries.
testsupport::RunOutput doctor(const TempDir& root,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
    // No nvidia-smi on this PATH, whatever the machine has.
    bool has_path = false;
    // A PATH given by the caller wins; otherwise only the two system folders are searched.
    for (const auto& [k, v] : env) has_path |= k == "PATH";
    if (!has_path) env.emplace_back("PATH", "/usr/bin:/bin");
    return testsupport::run_morvencal({"--root", util::path_text(root.path()), "doctor"}, env);
}

// A root with three files in clips_in and a work folder. Only a.mp4 and b.MKV count as waiting
// clips, so the extension match ignores case and notes.txt is left out; out and models are
// reported missing and must still not exist afterwards, since doctor only reports.
TEST(DoctorCommand, ReportsEverySectionOnThisMachineAndChangesNothing) {
    TempDir root;
    testsupport::write_file(root / "clips_in" / "a.mp4", "");
    testsupport::write_file(root / "clips_in" / "b.MKV", "");
    testsupport::write_file(root / "clips_in" / "notes.txt", "");
    fs::create_directories(root / "work");
    const auto p = [&](const char* rel) { return util::path_text(root / rel); };

    auto r = doctor(root);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // With no nvidia-smi on PATH the tier is lite, the NVENC encoders still show as present
    // because they come from ffmpeg's encoder list rather than from the GPU, and each configured
    // file the bare root lacks is a miss with its full path; the sidecar miss adds the setup
    // command to run.
    const std::string expected = fmt::format(
        "morvencal doctor\n"
        "  root: {root}\n"
        "\n"
        "hardware\n"
        "  no NVIDIA GPU detected, {threads} CPU threads -> tier: lite\n"
        "\n"
        "binaries\n"
        "  [ok  ] ffmpeg: {ffmpeg}\n"
        "  [ok  ] ffprobe: {ffprobe}\n"
        "\n"
        "encoders\n"
        "  [ok  ] h264_nvenc\n"
        "  [ok  ] hevc_nvenc\n"
        "  [ok  ] libx264\n"
        "\n"
        "subtitle rendering\n"
        "  [ok  ] libass\n"
        "  [ok  ] libfreetype\n"
        "  [MISS] libharfbuzz\n"
        "  [ok  ] libfribidi\n"
        "\n"
        "asr sidecar\n"
        "  [MISS] interpreter: {python}\n"
        "  [MISS] script: {script}\n"
        "      run: powershell -ExecutionPolicy Bypass -File sidecars\\setup.ps1\n"
        "\n"
        "model server\n"
        "  [MISS] server_bin: {server}\n"
        "  [MISS] model: {model}\n"
        "  [MISS] vision_model: {vision}\n"
        "  [MISS] vision_mmproj: {mmproj}\n"
        "\n"
        "folders\n"
        "  [ok  ] clips_in: {clips}\n"
        "  [ok  ] work: {work}\n"
        "  [MISS] out: {out}\n"
        "  [MISS] models: {models}\n"
        "\n"
        "  2 clip(s) waiting in clips_in\n",
        fmt::arg("root", util::path_text(root.path())), fmt::arg("threads", threads()),
        fmt::arg("ffmpeg", first_line_of_version("ffmpeg")),
        fmt::arg("ffprobe", first_line_of_version("ffprobe")),
        fmt::arg("python", p("sidecars/.venv/Scripts/python.exe")),
        fmt::arg("script", p("sidecars/asr/transcribe.py")), fmt::arg("server", p("tools/llama/llama-server.exe")),
        fmt::arg("model", p("models/gguf/Qwen3-4B-Instruct-2507-Q4_K_M.gguf")),
        fmt::arg("vision", p("models/gguf/Qwen3-VL-4B-Instruct-Q4_K_M.gguf")),
        fmt::arg("mmproj", p("models/gguf/mmproj-F16.gguf")), fmt::arg("clips", p("clips_in")),
        fmt::arg("work", p("work")), fmt::arg("out", p("out")), fmt::arg("models", p("models")));
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fs::exists(root / "out"));
    EXPECT_FALSE(fs::exists(root / "models"));
}

TEST(DoctorCommand, MissingToolsAreMissesNotFailures) {
    TempDir root;
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    // The nvidia-smi script from the test support folder is put first on PATH, so the hardware
    // line names its GPU and the tier becomes quality.
    fs::create_symlink(testsupport::standins_dir() / "nvidia-smi", bin / "nvidia-smi");
    // An absolute path that does not exist and a bare name not on PATH are both reported as not
    // found on PATH.
    const std::string ffmpeg = util::path_text(root / "nowhere" / "ffmpeg");

    auto r = doctor(root, {{"MORVENCAL_FFMPEG", ffmpeg},
                           {"MORVENCAL_FFPROBE", "no-such-ffprobe"},
                           {"PATH", util::path_text(bin) + ":/usr/bin:/bin"}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(section(r.out, "hardware"),
              "  NVIDIA GeForce RTX 3060 (12288 MB VRAM, driver 546.33), " + threads() +
                  " CPU threads -> tier: quality\n");
    EXPECT_EQ(section(r.out, "binaries"), fmt::format("  [MISS] {}: not found on PATH\n"
                                                      "  [MISS] no-such-ffprobe: not found on PATH\n",
                                                      ffmpeg));
    // Without a runnable ffmpeg every encoder and subtitle library is a miss, and the exit code is
    // still 0.
    EXPECT_EQ(section(r.out, "encoders"), "  [MISS] h264_nvenc\n  [MISS] hevc_nvenc\n  [MISS] libx264\n");
    EXPECT_EQ(section(r.out, "subtitle rendering"),
              "  [MISS] libass\n  [MISS] libfreetype\n  [MISS] libharfbuzz\n  [MISS] libfribidi\n");
    // clips_in does not exist in this root; the count line then reports 0 clips at the very end of
    // output.
    EXPECT_EQ(section(r.out, "folders").substr(0, 18), "  [MISS] clips_in:");
    const std::string tail = "\n\n  0 clip(s) waiting in clips_in\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(DoctorCommand, UsesTheConfiguredFfmpegForVersionEncodersAndLibraries) {
    TempDir root;
    // A thin wrapper over the real ffmpeg that bends one answer per mode.
    const fs::path wrapper = root / "tools" / "wrapped ffmpeg";
    // The wrapper's case patterns show the three queries the configured ffmpeg gets: plain
    // -version for the binaries line, -hide_banner -version for the library list and -hide_banner
    // -encoders for the encoders. Its name holds a space, so the path must reach the program as
    // one argument, and any call not matched falls through to the real ffmpeg.
    write_script(wrapper,
                 "case \"$WRAP_MODE:$*\" in\n"
                 "  fail:-version) echo 'cannot run' >&2; exit 1 ;;\n"
                 "  empty:-version) exit 0 ;;\n"
                 "  odd:'-hide_banner -version') ffmpeg \"$@\"; echo 'extra: --enable-libharfbuzz'; exit 0 ;;\n"
                 "  odd:'-hide_banner -encoders') ffmpeg \"$@\" | grep -v nvenc; exit 0 ;;\n"
                 "esac\n"
                 "exec ffmpeg \"$@\"\n");
    const std::string w = util::path_text(wrapper);
    // A failing -version makes the tool a miss reported as not found on PATH; an empty but
    // successful one is ok with the path alone and no detail.
    const std::pair<const char*, std::string> binaries[] = {
        {"fail", fmt::format("  [MISS] {}: not found on PATH\n", w)},
        {"empty", fmt::format("  [ok  ] {}\n", w)},
    };
    for (const auto& [mode, line] : binaries) {
        SCOPED_TRACE(mode);
        auto r = doctor(root, {{"MORVENCAL_FFMPEG", w}, {"WRAP_MODE", mode}});
        ASSERT_EQ(r.code, 0) << r.err;
        // Only the ffmpeg line is compared, as a prefix of the section.
        EXPECT_EQ(section(r.out, "binaries").substr(0, line.size()), line);
    }

    // In odd mode the nvenc lines are filtered out of the encoder list and a libharfbuzz flag is
    // appended to the version text, which turns harfbuzz into ok with a note on Devanagari
    // shaping.
    auto r = doctor(root, {{"MORVENCAL_FFMPEG", w}, {"WRAP_MODE", "odd"}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(section(r.out, "encoders"), "  [MISS] h264_nvenc\n  [MISS] hevc_nvenc\n  [ok  ] libx264\n");
    EXPECT_EQ(section(r.out, "subtitle rendering"),
              "  [ok  ] libass\n  [ok  ] libfreetype\n"
              "  [ok  ] libharfbuzz: Devanagari shaping available\n  [ok  ] libfribidi\n");
}

TEST(DoctorCommand, SpeechSidecarImportTest) {
    // The interpreter script exits 99 unless called with -c and exactly the import line, so a
    // changed command turns into a miss instead of passing by chance.
    const std::string import_args =
        "[ \"$1\" = -c ] && [ \"$2\" = 'import faster_whisper, ctranslate2; "
        "print(faster_whisper.__version__)' ] || exit 99\n";
    struct Case {
        const char* what;
        std::string body;
        bool executable;
        std::string line;  // the faster-whisper line, or its start when `prefix`
        bool prefix;
    };
    // Printed version text is trimmed; no output means ok without detail; on failure the
    // ModuleNotFoundError line is shown without the traceback lines before it or its carriage
    // return; a silent failure gives no detail; and an interpreter that cannot be started is a
    // miss followed by the system's reason.
    const Case cases[] = {
        {"version printed", import_args + "printf '  1.0.3 \\n'\n", true,
         "  [ok  ] faster-whisper: 1.0.3\n", false},
        {"nothing printed", import_args, true, "  [ok  ] faster-whisper\n", false},
        {"packages missing", import_args +
             "printf 'Traceback (most recent call last):\\n  File \"<string>\", line 1\\r\\n"
             "ModuleNotFoundError: No module named '\\''faster_whisper'\\''\\r\\n' >&2; exit 1\n",
         true, "  [MISS] faster-whisper: ModuleNotFoundError: No module named 'faster_whisper'\n", false},
        {"silent failure", import_args + "exit 3\n", true, "  [MISS] faster-whisper\n", false},
        {"cannot be started", "exit 0\n", false, "  [MISS] faster-whisper: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own root, where the interpreter exists but transcribe.py is never
        // written, so the first two lines are always interpreter ok and script miss.
        TempDir root;
        const fs::path python = root / "sidecars" / ".venv" / "Scripts" / "python.exe";
        write_script(python, c.body, c.executable);
        auto r = doctor(root);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string head =
            fmt::format("  [ok  ] interpreter: {}\n  [MISS] script: {}\n", util::path_text(python),
                        util::path_text(root / "sidecars" / "asr" / "transcribe.py"));
        const std::string got = section(r.out, "asr sidecar");
        // The system's reason for a failed start varies, so only the start of the line is compared
        // and some text must follow it.
        if (c.prefix) {
            EXPECT_EQ(got.substr(0, head.size() + c.line.size()), head + c.line);
            EXPECT_GT(got.size(), head.size() + c.line.size() + 1) << "the system's reason is shown";
        } else {
            EXPECT_EQ(got, head + c.line);
        }
    }
}

// A model text that looks like a file (a ".gguf" name, or a folder that is
// there) and names nothing is a miss with the path; a model-hub reference
// is no file to look for; a projector text is always a file.
TEST(DoctorCommand, ModelServerSectionNamesEachMissingFile) {
    struct Case {
        const char* what;
        std::string llm;  // the [llm] lines of config/local.toml
        std::string lines;  // {root} stands for the root
    };
    // gone.GGUF is a miss, so the .gguf match ignores case; a blank vision_mmproj counts as empty
    // and replaces both vision lines with one note; with the server off the section is a single
    // line.
    const Case cases[] = {
        {"files there", "server_bin = \"bin/llama-server\"\nmodel = \"m/text.gguf\"\n"
                        "vision_model = \"m/vision.gguf\"\nvision_mmproj = \"m/proj.gguf\"\n",
         "  [ok  ] server_bin: {root}/bin/llama-server\n  [ok  ] model: {root}/m/text.gguf\n"
         "  [ok  ] vision_model: {root}/m/vision.gguf\n  [ok  ] vision_mmproj: {root}/m/proj.gguf\n"},
        {"paths naming nothing", "server_bin = \"bin/llama-server\"\nmodel = \"m/gone.GGUF\"\n"
                                 "vision_model = \"m/vision-without-ending\"\nvision_mmproj = \"proj\"\n",
         "  [ok  ] server_bin: {root}/bin/llama-server\n  [MISS] model: {root}/m/gone.GGUF\n"
         "  [MISS] vision_model: {root}/m/vision-without-ending\n  [MISS] vision_mmproj: {root}/proj\n"},
        {"model-hub references, no vision pass",
         "server_bin = \"bin/llama-server\"\nmodel = \"org/repo-GGUF:Q4_K_M\"\nvision_mmproj = \" \"\n",
         "  [ok  ] server_bin: {root}/bin/llama-server\n"
         "  [ok  ] model: org/repo-GGUF:Q4_K_M (a model-hub reference the server downloads)\n"
         "  no vision pass: vision_mmproj is empty\n"},
        {"model server off", "enabled = false\n", "  off: [llm] enabled = false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        // All four files are written in every case, so only the configuration varies.
        for (const char* file : {"bin/llama-server", "m/text.gguf", "m/vision.gguf", "m/proj.gguf"})
            testsupport::write_file(root / file, "x");
        // config/local.toml holds just the [llm] table with the case's lines.
        testsupport::write_file(root / "config/local.toml", "[llm]\n" + c.llm);
        auto r = doctor(root);
        ASSERT_EQ(r.code, 0) << r.err;
        std::string want = c.lines;
        // Replaces every {root} placeholder, six characters long, with the root path.
        for (std::size_t at; (at = want.find("{root}")) != std::string::npos;)
            want.replace(at, 6, util::path_text(root.path()));
        EXPECT_EQ(section(r.out, "model server"), want);
    }
}

TEST(DoctorCommand, FailsOnlyOnConfigOrAnUnlistableInputFolder) {
    TempDir root;
    // A configuration that cannot be parsed ends the run with code 1 before any report line is
    // printed, and the error names the file.
    testsupport::write_file(root / "config" / "default.toml", "[paths\n");
    auto r = doctor(root);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(fmt::format("Error: parsing {}\n", util::path_text(root / "config/default.toml")), 0),
              0u)
        << r.err;

    // clips_in then points at a regular file: it exists, so its folder line is ok, but listing it
    // fails, the clip count line is left out and the run exits 1 after printing the report up to
    // that point.
    testsupport::write_file(root / "config" / "default.toml", "[paths]\nclips_in = \"clips.txt\"\n");
    testsupport::write_file(root / "clips.txt", "");
    r = doctor(root);
    EXPECT_EQ(r.code, 1);
    const std::string clips_line = fmt::format("  [ok  ] clips_in: {}\n", util::path_text(root / "clips.txt"));
    EXPECT_EQ(section(r.out, "folders").substr(0, clips_line.size()), clips_line);
    EXPECT_EQ(r.out.find("waiting in clips_in"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind(fmt::format("Error: reading {}\n", util::path_text(root / "clips.txt")), 0), 0u)
        << r.err;
}

TEST(DoctorCheckLine, ShortFormDropsTheColonAndOutsideTextStaysOnOneLine) {
    // An empty detail drops the colon; a newline or tab in the detail is written as a backslash
    // escape, so text from another program cannot start a line such as @progress of its own.
    EXPECT_EQ(doctor::check_line(true, "libass", ""), "  [ok  ] libass");
    EXPECT_EQ(doctor::check_line(false, "work", "/p/work"), "  [MISS] work: /p/work");
    EXPECT_EQ(doctor::check_line(true, "ffmpeg", "v1\n@progress 1.0000\tx"),
              "  [ok  ] ffmpeg: v1\\n@progress 1.0000\\tx");
}

}  // namespace
