// The doctor report. Every child here is started directly (not through the
// tool runner) with a null stdin and waited for before the next one starts.
#include "doctor.h"

#include <iostream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config.h"
#include "ffcmd.h"
#include "llm.h"
#include "subprocess.h"
#include "tier.h"
#include "transcript.h"

namespace doctor {

namespace {

// Flushes after every line, so each check shows up before the next child process is started and
// waited for.
void emit(std::ostream& out, std::string_view line) {
    out << line << '\n';
    out.flush();
}

// A blank line, then the title, separates each section from the one before.
void section(std::ostream& out, std::string_view title) {
    emit(out, "");
    emit(out, title);
}

// Only the program and its arguments are set on the launch. The result is an error when the launch
// itself fails; otherwise it holds the exit code and the captured output and error streams.
Result<process::Captured> run(const std::string& program, std::vector<std::string> args) {
    process::Launch launch;
    launch.program = program;
    launch.args = std::move(args);
    return process::run_capture(std::move(launch));
}

void path_check(std::ostream& out, std::string_view label, const fs::path& p) {
    emit(out, check_line(util::path_exists(p), label, util::path_text(p)));
}

// Both paths are printed first. A missing interpreter prints the setup command and stops there,
// since the probe could not start anyway.
void check_asr_sidecar(std::ostream& out, const fs::path& python, const fs::path& script) {
    path_check(out, "interpreter", python);
    path_check(out, "script", script);
    if (!util::path_exists(python)) {
        emit(out, "      run: powershell -ExecutionPolicy Bypass -File sidecars\\setup.ps1");
        return;
    }
    // The one-liner prints the version only when both imports succeed. A failed import exits
    // non-zero, and the last line of its error output becomes the detail.
    auto probe = run(util::path_text(python),
                     {"-c", "import faster_whisper, ctranslate2; print(faster_whisper.__version__)"});
    if (!probe) {
        emit(out, check_line(false, "faster-whisper", probe.error().joined()));
    } else if (probe->code != 0) {
        emit(out, check_line(false, "faster-whisper",
                             ffcmd::tail_lines(util::lossy_utf8(probe->err), 1)));
    } else {
        emit(out, check_line(true, "faster-whisper", util::trim(util::lossy_utf8(probe->out))));
    }
}

// A model text names a file or a model-hub reference; only a file can be
// looked for here.
void model_check(std::ostream& out, std::string_view label, const fs::path& root, const std::string& text,
                 bool projector) {
    // A missing local file is a MISS that shows the path it looked for. Otherwise an existing
    // joined path is a file, and any other text is passed as a hub reference and still counts as
    // ok.
    if (auto missing = llm::missing_model_file(root, text, projector)) {
        emit(out, check_line(false, label, util::path_text(*missing)));
        return;
    }
    const fs::path path = config::join_root(root, text);
    if (util::path_exists(path)) {
        emit(out, check_line(true, label, util::path_text(path)));
    } else {
        emit(out, check_line(true, label, text + " (a model-hub reference the server downloads)"));
    }
}

// A disabled server prints one line and checks nothing else. An empty or blank projector skips
// both vision checks, so the vision model is never looked at without one.
void check_model_server(std::ostream& out, const fs::path& root, const config::LlmCfg& llm) {
    if (!llm.enabled) {
        emit(out, "  off: [llm] enabled = false");
        return;
    }
    path_check(out, "server_bin", config::join_root(root, llm.server_bin));
    model_check(out, "model", root, llm.model, false);
    if (transcript::trim_space(llm.vision_mmproj).empty()) {
        emit(out, "  no vision pass: vision_mmproj is empty");
        return;
    }
    model_check(out, "vision_model", root, llm.vision_model, false);
    model_check(out, "vision_mmproj", root, llm.vision_mmproj, true);
}

}  // namespace

// "ok  " is padded to the width of "MISS" so the labels line up. An empty detail drops the colon
// as well.
std::string check_line(bool ok, std::string_view label, std::string_view detail) {
    const char* status = ok ? "ok  " : "MISS";
    if (detail.empty()) return fmt::format("  [{}] {}", status, util::printable(label));
    return fmt::format("  [{}] {}: {}", status, util::printable(label), util::printable(detail));
}

// Only the first line of standard output is shown, for example the line that names the tool and
// its version.
void check_tool_version(const std::string& program, std::ostream& out) {
    auto answer = run(program, {"-version"});
    // A tool that starts but fails on -version is as useless to the pipeline
    // as a missing one, so both get the same words.
    if (!answer || answer->code != 0) {
        emit(out, check_line(false, program, "not found on PATH"));
        return;
    }
    std::string text = util::lossy_utf8(answer->out);
    emit(out, check_line(true, program, util::first_line(text)));
}

void check_tool_version(const std::string& program) { check_tool_version(program, std::cout); }

Status run_doctor(const fs::path& root) { return run_doctor(root, std::cout); }

// The configuration is loaded before any line is printed, so a bad config produces no partial
// report.
Status run_doctor(const fs::path& root, std::ostream& out) {
    auto loaded = config::load_config(root);
    if (!loaded) return fail(std::move(loaded.error()));
    const config::Config& cfg = *loaded;

    const tier::HardwareProfile hardware = tier::detect_hardware();

    emit(out, "morvencal doctor");
    emit(out, fmt::format("  root: {}", util::printable(util::path_text(root))));

    section(out, "hardware");
    emit(out, fmt::format("  {}", tier::describe_hardware(hardware)));

    const std::string ffmpeg = ffcmd::ffmpeg_program();
    section(out, "binaries");
    check_tool_version(ffmpeg, out);
    check_tool_version(ffcmd::ffprobe_program(), out);

    section(out, "encoders");
    // If the encoder list cannot be read, all three encoders show as MISS. Each name is matched as
    // a substring of the listing.
    const auto encoders = ffcmd::encoder_list();
    for (const char* encoder : {"h264_nvenc", "hevc_nvenc", "libx264"}) {
        emit(out, check_line(encoders && encoders->find(encoder) != std::string::npos, encoder, ""));
    }

    section(out, "subtitle rendering");
    std::string version_text;
    // If the launch fails, the text stays empty and all four libraries show as MISS. The text is
    // kept whenever the launch succeeds.
    if (auto answer = run(ffmpeg, {"-hide_banner", "-version"})) {
        version_text = util::lossy_utf8(answer->out);
    }
    for (const char* lib : {"libass", "libfreetype", "libharfbuzz", "libfribidi"}) {
        const bool ok = version_text.find(lib) != std::string::npos;
        // Only libharfbuzz, when found, gets a detail line.
        const bool shaping = ok && std::string_view(lib) == "libharfbuzz";
        emit(out, check_line(ok, lib, shaping ? "Devanagari shaping available" : ""));
    }

    section(out, "asr sidecar");
    check_asr_sidecar(out, config::join_root(root, cfg.asr.python),
                      config::join_root(root, cfg.asr.script));

    section(out, "model server");
    check_model_server(out, root, cfg.llm);

    // Computed once, so the folder check and the clip listing use the same path.
    const fs::path clips_in = config::clips_in_dir(cfg, root);
    section(out, "folders");
    path_check(out, "clips_in", clips_in);
    path_check(out, "work", config::work_dir(cfg, root));
    path_check(out, "out", config::out_dir(cfg, root));
    path_check(out, "models", config::models_dir(cfg, root));

    // A listing failure is returned only after every section has been printed. On success the
    // count follows a blank line.
    auto clips = util::list_clips(clips_in);
    if (!clips) return fail(std::move(clips.error()));
    emit(out, "");
    emit(out, fmt::format("  {} clip(s) waiting in clips_in", clips->size()));
    return {};
}

}  // namespace doctor
