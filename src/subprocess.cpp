// The platform-neutral part of the process layer: what a pipe does on top of
// its platform's read and close, and the Windows command-line quoting, kept
// here so it is tested on every platform.
#include "subprocess.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

namespace process {

Pipe& Pipe::operator=(Pipe&& o) noexcept {
    if (this != &o) {
        close();
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

std::string Pipe::read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
        long got = read(buf, sizeof buf);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

void Pipe::read_lines(const std::function<void(std::string_view)>& handle) {
    auto emit = [&](std::string_view raw) {
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
        handle(util::lossy_utf8(raw));
    };
    std::string pending;
    char buf[8192];
    for (;;) {
        const long got = read(buf, sizeof buf);
        if (got <= 0) break;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) emit(pending);
    close();
}

namespace {

// One child of run_capture_all with the threads that drain its pipes.
struct Running {
    std::size_t index = 0;
    std::optional<Child> child;
    Captured cap;
    std::thread out_reader;
    std::thread err_reader;

    Result<Captured> finish() {
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
        auto code = child->wait();
        if (!code) return tl::unexpected<AppError>(std::move(code.error()));
        cap.code = *code;
        return std::move(cap);
    }
};

// Starts launch `index` with its readers, or gives the reason it could not.
Result<std::unique_ptr<Running>> start_running(Launch launch, std::size_t index, const OutLines& on_out_line) {
    launch.in = Stdio::Null;
    launch.out = Stdio::Pipe;
    launch.err = Stdio::Pipe;
    auto child = Child::spawn(launch);
    if (!child) return tl::unexpected<AppError>(std::move(child.error()));
    auto run = std::make_unique<Running>();
    run->index = index;
    run->child.emplace(std::move(*child));
    Running* r = run.get();
    try {
        if (on_out_line) {
            r->out_reader = std::thread([r, &on_out_line] {
                r->child->stdout_pipe().read_lines([&](std::string_view line) { on_out_line(r->index, line); });
            });
        } else {
            r->out_reader = std::thread([r] { r->cap.out = r->child->stdout_pipe().read_all(); });
        }
        r->err_reader = std::thread([r] { r->cap.err = r->child->stderr_pipe().read_all(); });
    } catch (const std::system_error& e) {
        // Without a reader the child could stall on a full pipe: it is ended
        // (and reaped by Child's destructor) instead of left unattended.
        r->child->kill();
        if (r->out_reader.joinable()) r->out_reader.join();
        return tl::unexpected(AppError(std::string("starting a pipe reader: ") + e.what()));
    }
    return run;
}

}  // namespace

std::vector<Result<Captured>> run_capture_all(std::vector<Launch> launches, std::size_t max_at_once,
                                              const OutLines& on_out_line) {
    const unsigned processors = std::thread::hardware_concurrency();
    const std::size_t at_once = std::max<std::size_t>(1, std::min<std::size_t>(max_at_once, processors == 0 ? 4 : processors));
    std::vector<Result<Captured>> results(launches.size(), tl::unexpected(AppError("not run")));
    std::deque<std::unique_ptr<Running>> running;
    std::size_t next = 0;
    while (next < launches.size() || !running.empty()) {
        while (next < launches.size() && running.size() < at_once) {
            auto started = start_running(std::move(launches[next]), next, on_out_line);
            if (started) {
                running.push_back(std::move(*started));
            } else {
                results[next] = tl::unexpected(std::move(started.error()));
            }
            ++next;
        }
        if (running.empty()) continue;
        // The oldest first: jobs of one batch take about equally long.
        std::unique_ptr<Running> done = std::move(running.front());
        running.pop_front();
        results[done->index] = done->finish();
    }
    return results;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string cmd;
    if (program.find_first_of(" \t") == std::string_view::npos) {
        cmd += program;
    } else {
        cmd += '"';
        cmd += program;
        cmd += '"';
    }
    for (const auto& arg : args) {
        cmd += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            cmd += arg;
            continue;
        }
        cmd += '"';
        std::size_t slashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped;
            // elsewhere they stand as they are.
            cmd.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            cmd += c;
        }
        cmd.append(slashes * 2, '\\');  // the closing quote follows them
        cmd += '"';
    }
    return cmd;
}

}  // namespace process
