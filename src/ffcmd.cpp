// Runner of every ffmpeg and ffprobe job, plus the small texts around it:
// error tails, filter-graph escaping and the display form of a command.
#include "ffcmd.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "progress.h"

namespace ffcmd {

namespace {

std::string launch_context(const std::string& program) {
    return fmt::format("failed to launch `{}` - is it on PATH?", program);
}

AppError exit_error(const std::string& program, std::uint32_t code, const std::string& err_text) {
    return AppError(fmt::format("{} exited with {}\n--- last output ---\n{}", program, exit_status_text(code),
                                tail_lines(err_text, 20)));
}

AppError write_error(const std::string& program, const std::string& err_text) {
    return AppError(fmt::format("{} could not finish writing its output\n--- last output ---\n{}", program,
                                tail_lines(err_text, 20)));
}

// An ffmpeg job's result: its exit code first, then its report of a write
// that failed although it exited with 0.
Result<ToolOutput> judged(const std::string& program, std::uint32_t code, ToolOutput out) {
    if (code != 0) return tl::unexpected<AppError>(exit_error(program, code, out.stderr_text));
    if (program == ffmpeg_program() && reports_write_failure(out.stderr_text))
        return tl::unexpected<AppError>(write_error(program, out.stderr_text));
    return out;
}

}  // namespace

Result<ToolOutput> judge_run(const std::string& program, Result<process::Captured> run) {
    if (!run) return tl::unexpected<AppError>(std::move(run.error()).context(launch_context(program)));
    return judged(program, run->code, ToolOutput{util::lossy_utf8(run->out), util::lossy_utf8(run->err)});
}

namespace {

Result<ToolOutput> run_plain(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<fs::path>& cwd) {
    process::Launch launch;
    launch.program = program;
    launch.args = args;
    launch.cwd = cwd;
    launch.in = process::Stdio::Null;
    return judge_run(program, process::run_capture(launch));
}

Result<ToolOutput> run_with_progress(const std::string& program, const std::vector<std::string>& args,
                                     const std::optional<fs::path>& cwd, double seconds) {
    process::Launch launch;
    launch.program = program;
    launch.args = {"-progress", "pipe:1", "-nostats"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.cwd = cwd;
    // ffmpeg reads keys from its stdin while it encodes: an inherited terminal
    // lets one stray "q" end the job early with exit code 0 and a cut-short
    // file. Progress comes through the pipe, so the null device loses nothing.
    launch.in = process::Stdio::Null;
    auto spawned = process::Child::spawn(launch);
    if (!spawned) return tl::unexpected<AppError>(std::move(spawned.error()).context(launch_context(program)));
    process::Child& child = *spawned;

    std::string err_text;
    std::thread reader;
    try {
        reader = std::thread([&] { err_text = drain_pipe(child.stderr_pipe()); });
    } catch (const std::system_error& e) {
        // Unread stderr could fill and stall the job: end it rather than leave it.
        child.kill();
        (void)child.wait();
        return fail(AppError::outside(e.what()).context("starting the error reader of " + program));
    }

    std::string out_text;
    read_progress_output(child.stdout_pipe(), seconds, out_text);
    auto code = child.wait();
    // The reader ends when the job's stderr closes; joined on every path, since
    // a thread left running would end the whole program when its handle dies.
    reader.join();
    if (!code) return tl::unexpected<AppError>(std::move(code.error()));
    return judged(program, *code, ToolOutput{std::move(out_text), std::move(err_text)});
}

void handle_progress_line(std::string_view line, double seconds, std::string& out) {
    if (line.size() >= 12 && (line.compare(0, 12, "out_time_us=") == 0 || line.compare(0, 12, "out_time_ms=") == 0)) {
        std::string num(util::trim(std::string_view(line).substr(12)));
        if (!num.empty()) {
            char* end = nullptr;
            double us = std::strtod(num.c_str(), &end);
            // ffmpeg writes plain decimals; "N/A" and anything with junk after
            // the number reports nothing.
            if (end == num.c_str() + num.size()) progress::fraction(us / 1'000'000.0 / seconds);
        }
    }
    out += line;
    out += '\n';
}

}  // namespace

std::string ffmpeg_program() { return process::env_var("MORVENCAL_FFMPEG").value_or("ffmpeg"); }
std::string ffprobe_program() { return process::env_var("MORVENCAL_FFPROBE").value_or("ffprobe"); }

std::string exit_status_text(std::uint32_t code) {
    // Windows reports a crash as an NTSTATUS such as 0xc0000005; hex reads better.
    if (code >= 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<fs::path>& cwd) {
    if (program == ffmpeg_program()) {
        if (auto seconds = progress::timed_duration()) return run_with_progress(program, args, cwd, *seconds);
    }
    return run_plain(program, args, cwd);
}

namespace {

// What the kept answers may hold together: a recording's measures are small
// (a few seconds of packets, two frames), but the packets of a whole long
// recording run to tens of megabytes; past this they are measured again.
constexpr std::size_t kKeptMeasureBytes = 256u << 20;

struct KeptMeasures {
    std::mutex lock;
    std::unordered_map<std::string, ToolOutput> said;
    std::size_t bytes = 0;
};

KeptMeasures& kept_measures() {
    static KeptMeasures kept;
    return kept;
}

// The file a link leads to, as the job reads it, by what tells one version
// of it from another.
std::optional<std::string> file_version(const fs::path& file) {
    std::error_code ec;
    const fs::path target = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    const auto id = util::file_id(target);
    const auto size = fs::file_size(target, ec);
    if (!id || ec) return std::nullopt;
    const auto time = fs::last_write_time(target, ec);
    if (ec) return std::nullopt;
    return fmt::format("{}:{}:{}:{}:{}", id->device, id->number, id->born, size, time.time_since_epoch().count());
}

}  // namespace

std::optional<MeasureKey> measure_key(const Measure& measure) {
    auto version = file_version(measure.file);
    if (!version) return std::nullopt;
    // NUL cannot occur in an argument, so the joined job names one job only.
    std::string job = measure.program;
    for (const auto& a : measure.args) {
        job += '\0';
        job += a;
    }
    return MeasureKey{std::move(job), std::move(*version), measure.file};
}

std::optional<ToolOutput> recall_measure(const MeasureKey& key) {
    auto& kept = kept_measures();
    std::lock_guard guard(kept.lock);
    const auto at = kept.said.find(key.job + '\0' + key.version);
    if (at == kept.said.end()) return std::nullopt;
    return at->second;
}

void keep_measure(const MeasureKey& key, const ToolOutput& said) {
    // Looked at again now: the answer is the version's only if the file
    // stayed that version while the job read it.
    if (file_version(key.file) != key.version) return;
    const std::size_t bytes = said.stdout_text.size() + said.stderr_text.size();
    auto& kept = kept_measures();
    std::lock_guard guard(kept.lock);
    if (kept.bytes + bytes > kKeptMeasureBytes) return;
    if (kept.said.emplace(key.job + '\0' + key.version, said).second) kept.bytes += bytes;
}

Result<ToolOutput> run_measure(const Measure& measure) {
    const auto key = measure_key(measure);
    if (key) {
        if (auto said = recall_measure(*key)) return std::move(*said);
    }
    auto out = run_tool(measure.program, measure.args);
    if (out && key) keep_measure(*key, *out);
    return out;
}

void read_progress_output(process::Pipe& pipe, double seconds, std::string& out) {
    pipe.read_lines([&](std::string_view line) { handle_progress_line(line, seconds, out); });
}

std::string drain_pipe(process::Pipe& pipe) {
    std::string bytes = pipe.read_all();
    pipe.close();
    return util::lossy_utf8(bytes);
}

bool reports_write_failure(std::string_view err_text) {
    // ffmpeg's own wordings for an output it could not complete; the last two
    // are the system's texts for a full disk or quota, whatever ffmpeg adds.
    for (std::string_view sign : {"Error writing trailer", "Error closing file", "No space left on device",
                                  "Disk quota exceeded"}) {
        if (err_text.find(sign) != std::string_view::npos) return true;
    }
    return false;
}

bool reports_full_disk(const AppError& failure) {
    for (const auto& message : failure.chain()) {
        for (std::string_view sign : {"No space left on device", "Disk quota exceeded"}) {
            if (message.find(sign) != std::string::npos) return true;
        }
    }
    return false;
}

Status check_media_file(const fs::path& file) {
    auto out = run_plain(ffprobe_program(),
                         {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", media_path_arg(file)},
                         std::nullopt);
    const std::string what = fmt::format("{} is not a playable media file", util::path_text(file));
    if (!out) return fail(std::move(out.error()).context(what));
    const std::string text(util::trim(out->stdout_text));
    char* end = nullptr;
    const double seconds = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(seconds > 0.0) || !std::isfinite(seconds)) {
        const std::string said(util::trim(out->stderr_text));
        return fail(AppError(said.empty() ? "ffprobe found no duration" : tail_lines(said, 4)).context(what));
    }
    return {};
}

std::string media_path_arg(const fs::path& path) {
    const std::string text = util::path_text(path);
    bool risky = !text.empty() && text.front() == '-';
    if (path.is_relative()) {
        const auto sep = text.find_first_of("/\\");
        const auto colon = text.find(':');
        if (colon != std::string::npos && colon < sep) risky = true;
    }
    return util::path_arg(risky && path.is_relative() ? fs::path(".") / path : path);
}

std::optional<std::string> encoder_list() {
    process::Launch launch;
    launch.program = ffmpeg_program();
    launch.args = {"-hide_banner", "-encoders"};
    auto cap = process::run_capture(launch);
    if (!cap) return std::nullopt;
    return util::lossy_utf8(cap->out);
}

bool has_encoder(const std::string& name) {
    const auto listing = encoder_list();
    return listing && listing->find(name) != std::string::npos;
}

std::string filter_text(std::string_view text) {
    // Inner level, the filter's option parser: a backslash takes the next
    // character literally; ':' separates options, '=' would turn a leading
    // part of the value into an option name, a quote opens a quoted run, and
    // white space at either end would be trimmed.
    std::string inner;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool edge_space = util::is_space(c) && (i == 0 || i + 1 == text.size());
        if (c == '\\' || c == '\'' || c == ':' || c == '=' || edge_space) inner += '\\';
        inner += c;
    }
    // Outer level, the graph parser: inside single quotes everything is
    // literal ('[', ']', ',', ';', '=', backslashes and spaces alike) except
    // the quote itself, which closes, is escaped, and reopens.
    std::string out = "'";
    for (char c : inner) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string filter_path(const fs::path& path) {
    std::string text = util::path_text(path);
    if (fs::path::preferred_separator == '\\') {
        for (char& c : text) {
            if (c == '\\') c = '/';
        }
    }
    return filter_text(text);
}

namespace {

// The lines of a child's output. A carriage return ends a line as a line
// feed does (the pair ends one line): ffmpeg redraws its progress line with a
// lone carriage return, and a whole encode's progress counted as one line
// would fill an error message with tens of kilobytes.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// ffmpeg's statistics: the progress line it redraws while it encodes
// ("frame=", or "size=" without video, "Lsize=" in the last report, which
// comes after the error that ended the job) and the size summary after it.
bool is_statistics_line(std::string_view line) {
    return line.starts_with("frame=") || line.starts_with("size=") || line.starts_with("Lsize=") ||
           (line.starts_with("video:") && line.find(" muxing overhead") != std::string_view::npos);
}

}  // namespace

// ffmpeg closes many failures with a bare "Conversion failed!", one it met
// opening an output with "Error initializing output stream 0:0 -- " after
// the line that gave the cause, and a cause it met again and again (a full
// disk) with "    Last message repeated N times": none of these is the
// cause, and neither is a line of its statistics.
std::string last_error_line(std::string_view text) {
    constexpr std::string_view marker = "\n--- last output ---\n";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return {};
    const auto lines = split_lines(text.substr(at + marker.size()));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = util::trim(*it);
        const bool noise = line.empty() || line == "Conversion failed!" || line.ends_with("--") ||
                           (line.starts_with("Last message repeated ") && line.ends_with(" times")) ||
                           is_statistics_line(line);
        if (!noise) return std::string(line);
    }
    return {};
}

std::string failure_line(std::string_view text) {
    std::string line(text.substr(0, text.find('\n')));
    if (const std::string cause = last_error_line(text); !cause.empty()) line += " - " + cause;
    return line;
}

std::string tail_lines(std::string_view text, std::size_t n) {
    const auto lines = split_lines(text);
    const std::size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string quote_arg(std::string_view arg) {
    if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string out = quote_arg(program);
    for (const auto& a : args) {
        out += ' ';
        out += quote_arg(a);
    }
    return out;
}

}  // namespace ffcmd
