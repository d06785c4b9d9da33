// Runner of every ffmpeg and ffprobe job: captured output, error tails, and
// ffmpeg's media time turned into progress when a caller asked for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"
#include "util.h"

namespace ffcmd {

struct ToolOutput {
    std::string stdout_text;  // decoded, invalid UTF-8 as U+FFFD
    std::string stderr_text;
};

// MORVENCAL_FFMPEG / MORVENCAL_FFPROBE when set, else "ffmpeg" / "ffprobe".
std::string ffmpeg_program();
std::string ffprobe_program();

// "exit code: N", or "exit code: 0x..." when the top bit is set (a Windows
// crash status); the text every failed child's message uses.
std::string exit_status_text(std::uint32_t code);

// Runs one job to its end. Fails with "failed to launch `{}` - is it on PATH?"
// or "{} exited with {}\n--- last output ---\n{}". An ffmpeg job that exits
// with 0 but reports that it could not write its output (a full disk makes
// ffmpeg lose the file's trailer and still exit 0) fails too, with
// "{} could not finish writing its output\n--- last output ---\n{}".
Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<fs::path>& cwd = std::nullopt);

// run_tool's verdict on a job the caller started itself (one of several run
// side by side through process::run_capture_all): the same failures, with
// the same messages.
Result<ToolOutput> judge_run(const std::string& program, Result<process::Captured> run);

// ---- measures of a recording, each taken once a run

// One ffprobe or ffmpeg job that measures a file it reads (a recording's
// timing, its packets, the first frames a read of it shows): what it says
// depends on nothing but its arguments and the file's bytes. The readers of
// one moment ask the same of a recording again and again (each variant of
// a cut, each stage), so a run keeps what each measure said.
struct Measure {
    std::string program;
    std::vector<std::string> args;
    fs::path file;
};

// A measure's place among those kept: its program and arguments, and the
// file as it was when looked at (the file a link leads to: its device, its
// number there, its size and modification time). None where the file
// cannot be looked at; such a measure is always run.
struct MeasureKey {
    std::string job;
    std::string version;
    fs::path file;
};
std::optional<MeasureKey> measure_key(const Measure& measure);
// What the same measure of the same version of the file said earlier in
// this process; nothing when it has not been run on it (a file replaced or
// changed since is another version).
std::optional<ToolOutput> recall_measure(const MeasureKey& key);
// Keeps what a measure that succeeded said for the rest of the process
// (never on disk): only while its file is still the version the key names,
// so a file changed while it was measured is measured again, and only as
// long as all kept answers together stay small beside the recording.
void keep_measure(const MeasureKey& key, const ToolOutput& said);
// run_tool for a measure, its answer recalled or kept as above.
Result<ToolOutput> run_measure(const Measure& measure);

// Whether ffmpeg's error output reports a failed write of an output file.
bool reports_write_failure(std::string_view err_text);
// Whether a failure (any message of its chain: ffmpeg's output tail or the
// system's own text) says the disk or the quota is full. Another way of
// writing the same file would not fit either, so no fallback is tried.
bool reports_full_disk(const AppError& failure);

// Checks a media file ffmpeg has just written before it replaces anything:
// ffprobe must read it and find a positive duration. Fails with
// "{} is not a playable media file" and ffprobe's complaint.
Status check_media_file(const fs::path& file);

// A path as an ffmpeg or ffprobe argument: its own bytes (util::path_arg), and
// a relative path that ffmpeg would take for an option ("-name") or a
// protocol ("name:rest") is given as "./path" so it always names the file.
std::string media_path_arg(const fs::path& path);

// ffmpeg's "-encoders" listing; nothing when ffmpeg cannot be run. A check of
// several encoders reads one listing instead of starting ffmpeg for each.
std::optional<std::string> encoder_list();
// Whether the listing names the encoder (a substring match).
bool has_encoder(const std::string& name);

// A path quoted for an option value inside an ffmpeg filter graph. Escapes
// every character either level of the graph syntax gives meaning to.
// Windows separators become '/'; elsewhere a backslash is part of a name.
std::string filter_path(const fs::path& path);
// Any text (e.g. a font name) escaped the same way for a filter option value.
// drawtext's text expansion ('%' and backslash) is a third level this does not cover.
std::string filter_text(std::string_view text);

// The last n lines of a child's output joined by line feeds. A line ends at
// a line feed, a carriage return, or the two together; a final line end
// gives no empty last line. The one way any caller takes "the last lines".
std::string tail_lines(std::string_view text, std::size_t n);

// The line of ffmpeg's own output that names the cause of a failure, from a
// run_tool failure text ("--- last output ---" and that output); empty when
// the text holds no such output or no line that says something. A line of
// ffmpeg's progress statistics is never the cause.
std::string last_error_line(std::string_view text);
// A failure text as one line: its first line, then " - " and
// last_error_line when there is one. For the lines that announce a fallback,
// which must not spill ffmpeg's raw output onto lines of their own.
std::string failure_line(std::string_view text);
std::string quote_arg(std::string_view arg);
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// Pieces of run_tool's progress mode, open for tests: the reader of ffmpeg's
// "-progress pipe:1" lines (media time reported as progress over `seconds`,
// every line appended to `out` with one line feed), and the drain of stderr.
void read_progress_output(process::Pipe& pipe, double seconds, std::string& out);
std::string drain_pipe(process::Pipe& pipe);

}  // namespace ffcmd
