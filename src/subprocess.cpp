// The platform-neutral part of the process layer: what a pipe does on top of
// its platform's read and close, and the Windows command-line quoting, kept
// here so it is tested on every platform.
#include "subprocess.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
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

// Where the readers of run_capture_all tell the calling thread that a
// child's pipes have closed: the child has ended, or is about to.
struct Closings {
    std::mutex lock;
    std::condition_variable changed;
};

// One child of run_capture_all with the threads that drain its pipes.
struct Running {
    std::size_t index = 0;
    std::optional<Child> child;
    Captured cap;
    std::thread out_reader;
    std::thread err_reader;
    int open_pipes = 2;  // under Closings::lock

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
Result<std::unique_ptr<Running>> start_running(Launch launch, std::size_t index, const OutLines& on_out_line,
                                               Closings& closings) {
    launch.in = Stdio::Null;
    launch.out = Stdio::Pipe;
    launch.err = Stdio::Pipe;
    auto child = Child::spawn(launch);
    if (!child) return tl::unexpected<AppError>(std::move(child.error()));
    auto run = std::make_unique<Running>();
    run->index = index;
    run->child.emplace(std::move(*child));
    Running* r = run.get();
    Closings* c = &closings;
    const auto closed = [r, c] {
        {
            std::lock_guard guard(c->lock);
            --r->open_pipes;
        }
        c->changed.notify_all();
    };
    try {
        if (on_out_line) {
            r->out_reader = std::thread([r, &on_out_line, closed] {
                r->child->stdout_pipe().read_lines([&](std::string_view line) { on_out_line(r->index, line); });
                closed();
            });
        } else {
            r->out_reader = std::thread([r, closed] {
                r->cap.out = r->child->stdout_pipe().read_all();
                closed();
            });
        }
        r->err_reader = std::thread([r, closed] {
            r->cap.err = r->child->stderr_pipe().read_all();
            closed();
        });
    } catch (const std::system_error& e) {
        // Without a reader the child could stall on a full pipe: it is ended
        // (and reaped by Child's destructor) instead of left unattended.
        r->child->kill();
        if (r->out_reader.joinable()) r->out_reader.join();
        return tl::unexpected(AppError(std::string("starting a pipe reader: ") + e.what()));
    }
    return run;
}

// Takes the first running child, in start order, whose pipes have both closed,
// waiting for one when none has yet.
std::unique_ptr<Running> take_closed(std::deque<std::unique_ptr<Running>>& running, Closings& closings) {
    std::unique_lock guard(closings.lock);
    auto it = running.end();
    closings.changed.wait(guard, [&] {
        it = std::find_if(running.begin(), running.end(), [](const auto& r) { return r->open_pipes == 0; });
        return it != running.end();
    });
    std::unique_ptr<Running> done = std::move(*it);
    running.erase(it);
    return done;
}

}  // namespace

std::vector<Result<Captured>> run_capture_all(std::vector<Launch> launches, std::size_t max_at_once,
                                              const OutLines& on_out_line, const StopWhen& stop_when) {
    const unsigned processors = std::thread::hardware_concurrency();
    const std::size_t at_once = std::max<std::size_t>(1, std::min<std::size_t>(max_at_once, processors == 0 ? 4 : processors));
    std::vector<Result<Captured>> results(launches.size(), tl::unexpected(AppError("not run")));
    Closings closings;
    std::deque<std::unique_ptr<Running>> running;
    std::size_t next = 0;
    bool stopping = false;
    const auto settle = [&](std::size_t index, Result<Captured> result) {
        results[index] = std::move(result);
        if (stopping || !stop_when || !stop_when(results[index])) return;
        stopping = true;
        for (auto& r : running) {
            r->cap.stopped = true;
            r->child->kill();
        }
        for (; next < launches.size(); ++next) {
            Captured never;
            never.stopped = true;
            results[next] = std::move(never);
        }
    };
    while (next < launches.size() || !running.empty()) {
        while (next < launches.size() && running.size() < at_once) {
            const std::size_t index = next++;
            auto started = start_running(std::move(launches[index]), index, on_out_line, closings);
            if (started) {
                running.push_back(std::move(*started));
            } else {
                settle(index, tl::unexpected(std::move(started.error())));
            }
        }
        if (running.empty()) continue;
        // In the order they end, so a failure is seen while the others still run.
        std::unique_ptr<Running> done = take_closed(running, closings);
        settle(done->index, done->finish());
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
