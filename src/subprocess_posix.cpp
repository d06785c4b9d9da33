// POSIX branch of the process layer: fork and exec with the child's streams
// set up in between, pipes that no other child inherits, children that die
// with the program, and a capture loop that polls stdout, stderr and stdin
// together so no pipe can stall the child.
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace process {

namespace {

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

// Runs `fn` with SIGPIPE blocked on this thread, so a write to a pipe whose
// reader has gone fails with EPIPE instead of ending the whole program. A
// SIGPIPE raised by our own write is consumed before the mask is restored.
template <class F>
auto without_sigpipe(F&& fn) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    auto result = fn();
    if (!was_pending) {
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return result;
}

// A pipe whose ends are close-on-exec and above the standard descriptors,
// so the dup2 of the file actions always clears the flag in the child.
bool make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= 2) {
            int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                ::close(fds[0]);
                ::close(fds[1]);
                return false;
            }
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    return true;
}

bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(const std::string& name, const char* path_var) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), F_OK) == 0) return fs::path(name);
        return std::nullopt;
    }
    std::string dirs = path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return fs::path(candidate);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// The child's environment: ours, with the launch's entries replacing or added.
std::vector<std::string> build_env(const Launch& launch) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : launch.env) {
            if (k == key) {
                replaced = true;
                break;
            }
        }
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : launch.env) out.push_back(k + "=" + v);
    return out;
}

// A wait status as an exit code; a signal's end counts as 128 + its number.
std::uint32_t exit_code(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1u;
}

// Children still running, so an interrupt can end them before the program
// goes. Slots are read by the signal handler, hence plain atomics and no lock.
std::array<std::atomic<pid_t>, 256> live_children{};

void register_child(pid_t pid) {
    for (auto& slot : live_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
    // All slots taken: the child still dies with us through its parent-death signal.
}

void unregister_child(pid_t pid) {
    for (auto& slot : live_children) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

extern "C" void stop_children_and_exit(int sig) {
    for (auto& slot : live_children) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    // Ends the program as the signal itself would have: it is blocked while
    // this handler runs and taken with its default action on return.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Waits for the child to end without reaping it, takes it off the live list,
// then reaps it: its pid cannot be handed to another process while an
// interrupt might still signal it. False with `block` false while it runs.
bool reap(pid_t pid, bool block, int& status) {
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0) break;
        if (errno == EINTR) continue;
        return false;
    }
    if (info.si_pid == 0) return false;
    unregister_child(pid);
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return true;
        if (r == -1 && errno == EINTR) continue;
        return false;
    }
}

const char* find_in_env(const std::vector<std::string>& env, std::string_view key) {
    for (const auto& e : env) {
        if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
            return e.c_str() + key.size() + 1;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipe

long Pipe::read(char* buf, std::size_t n) {
    if (h_ == -1) return -1;
    for (;;) {
        ssize_t got = ::read(fd_of(h_), buf, n);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_of(h_), POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return -1;
    }
}

bool Pipe::write(std::string_view bytes) {
    if (h_ == -1) return false;
    return without_sigpipe([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t put = ::write(fd_of(h_), bytes.data() + done, bytes.size() - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    pollfd p{fd_of(h_), POLLOUT, 0};
                    ::poll(&p, 1, -1);
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        return true;
    });
}

void Pipe::close() {
    if (h_ != -1) {
        ::close(fd_of(h_));
        h_ = -1;
    }
}

// ---------------------------------------------------------------------------
// Child

struct Child::Impl {
    pid_t pid = -1;
    bool reaped = false;
    std::uint32_t code = 0;
};

Child::Child(Child&& o) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (impl_ && !impl_->reaped) {
            kill();
            (void)wait();
        }
        impl_ = std::move(o.impl_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() {
    if (impl_ && !impl_->reaped) {
        kill();
        (void)wait();
    }
}

namespace {

// Everything the child needs between fork and exec, made before the fork.
struct ExecPlan {
    const char* exe;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // nullptr: the parent's folder
    const Stdio* modes;
    const int (*pipes)[2];
    int report;
    pid_t parent;
};

[[noreturn]] void report_and_exit(int report, int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

// The forked child's road to exec: only async-signal-safe calls (no
// allocation) until then. A failure is reported as its errno.
[[noreturn]] void exec_child(const ExecPlan& plan) {
    const auto die = [&](int err) { report_and_exit(plan.report, err); };
    // The child starts with default signal handling and nothing blocked,
    // even when this program ignores SIGPIPE or handles interrupts.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
#ifdef __linux__
    // A program killed outright (SIGKILL, a crash) cannot end its
    // children itself: the kernel does it for this one. Set before the
    // mask opens, and checked against a parent already gone meanwhile.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        if (plan.modes[fd] == Stdio::Pipe) {
            // The pipe ends sit above the standard descriptors, so dup2
            // always makes a new descriptor without close-on-exec.
            if (::dup2(plan.pipes[fd][1], fd) < 0) die(errno);
        } else if (plan.modes[fd] == Stdio::Null) {
            int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd < 0) die(errno);
            if (null_fd != fd) {
                if (::dup2(null_fd, fd) < 0) die(errno);
                ::close(null_fd);
            }
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) die(errno);
    ::execve(plan.exe, plan.argv, plan.envp);
    report_and_exit(plan.report, errno);
}

}  // namespace

Result<Child> Child::spawn(const Launch& launch) {
    std::vector<std::string> env = build_env(launch);
    auto exe = search_path(launch.program, find_in_env(env, "PATH"));
    if (!exe) return fail("program not found");
    if (launch.cwd) {
        std::error_code ec;
        if (!fs::is_directory(*launch.cwd, ec)) return fail(AppError::from_errno(ENOENT));
    }

    // Parent ends first, child ends second; -1 where the stream is not piped.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto& p : pipes) {
            for (int& fd : p) {
                if (fd != -1) ::close(fd);
                fd = -1;
            }
        }
    };
    const Stdio modes[3] = {launch.in, launch.out, launch.err};
    for (int fd = 0; fd < 3; ++fd) {
        if (modes[fd] != Stdio::Pipe) continue;
        int raw[2];
        if (!make_pipe(raw)) {
            int err = errno;
            close_all();
            return fail(AppError::from_errno(err));
        }
        // raw[0] reads, raw[1] writes; the child reads its stdin.
        pipes[fd][0] = fd == 0 ? raw[1] : raw[0];
        pipes[fd][1] = fd == 0 ? raw[0] : raw[1];
    }
    // The child reports a failed exec (its errno) here; a successful exec
    // closes the pipe unwritten.
    int report[2];
    if (!make_pipe(report)) {
        int err = errno;
        close_all();
        return fail(AppError::from_errno(err));
    }

    // Everything the child needs is made before the fork: between fork and
    // exec it may only make async-signal-safe calls (no allocation).
    std::vector<char*> argv;
    std::string argv0 = launch.program;
    argv.push_back(argv0.data());
    std::vector<std::string> args = launch.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe_text = exe->string();
    const std::string cwd_text = launch.cwd ? launch.cwd->string() : std::string();
    const bool change_dir = launch.cwd.has_value();
    const pid_t parent = ::getpid();

    // No signal handler of ours may run in the child before exec.
    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    const ExecPlan plan{exe_text.c_str(), argv.data(), envp.data(), change_dir ? cwd_text.c_str() : nullptr,
                        modes,            pipes,       report[1],   parent};
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    const int fork_err = pid < 0 ? errno : 0;
    if (pid > 0) register_child(pid);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    ::close(report[1]);
    for (auto& p : pipes) {
        if (p[1] != -1) ::close(p[1]);
        p[1] = -1;
    }
    if (pid < 0) {
        ::close(report[0]);
        close_all();
        return fail(AppError::from_errno(fork_err));
    }
    int exec_err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &exec_err, sizeof exec_err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        int status = 0;
        reap(pid, true, status);
        close_all();
        if (exec_err == ENOENT) return fail("program not found");
        return fail(AppError::from_errno(exec_err));
    }

    Child child;
    child.impl_ = std::make_unique<Impl>();
    child.impl_->pid = pid;
    if (pipes[0][0] != -1) child.in_ = Pipe(pipes[0][0]);
    if (pipes[1][0] != -1) child.out_ = Pipe(pipes[1][0]);
    if (pipes[2][0] != -1) child.err_ = Pipe(pipes[2][0]);
    return child;
}

std::int64_t Child::pid() const { return impl_ ? impl_->pid : -1; }

bool Child::running() {
    if (!impl_ || impl_->reaped) return false;
    int status = 0;
    if (!reap(impl_->pid, false, status)) {
        // Still running, or no longer ours to wait for.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0;
    }
    impl_->reaped = true;
    impl_->code = exit_code(status);
    return false;
}

Result<std::uint32_t> Child::wait() {
    if (!impl_) return fail("no child process");
    if (impl_->reaped) return impl_->code;
    int status = 0;
    if (!reap(impl_->pid, true, status)) return fail(AppError::from_errno(errno));
    impl_->reaped = true;
    impl_->code = exit_code(status);
    return impl_->code;
}

void Child::kill() {
    // Never signal a reaped pid: the number may already belong to another process.
    if (impl_ && !impl_->reaped && impl_->pid > 0) ::kill(impl_->pid, SIGKILL);
}

// ---------------------------------------------------------------------------
// Running to the end

Result<Captured> run_capture(Launch launch, std::optional<std::string> input) {
    launch.out = Stdio::Pipe;
    launch.err = Stdio::Pipe;
    if (input) launch.in = Stdio::Pipe;
    auto spawned = Child::spawn(launch);
    if (!spawned) return tl::unexpected<AppError>(std::move(spawned.error()));
    Child& child = *spawned;

    Captured cap;
    std::size_t fed = 0;
    if (input && child.stdin_pipe().is_open()) {
        int fd = static_cast<int>(child.stdin_pipe().handle());
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (input->empty()) child.stdin_pipe().close();
    }

    char buf[65536];
    without_sigpipe([&] {
        for (;;) {
            pollfd fds[3];
            Pipe* owners[3];
            int n = 0;
            if (child.stdout_pipe().is_open()) {
                fds[n] = {static_cast<int>(child.stdout_pipe().handle()), POLLIN, 0};
                owners[n++] = &child.stdout_pipe();
            }
            if (child.stderr_pipe().is_open()) {
                fds[n] = {static_cast<int>(child.stderr_pipe().handle()), POLLIN, 0};
                owners[n++] = &child.stderr_pipe();
            }
            if (child.stdin_pipe().is_open()) {
                fds[n] = {static_cast<int>(child.stdin_pipe().handle()), POLLOUT, 0};
                owners[n++] = &child.stdin_pipe();
            }
            if (n == 0) break;
            if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                Pipe* p = owners[i];
                if (p == &child.stdin_pipe()) {
                    ssize_t put = ::write(fds[i].fd, input->data() + fed, input->size() - fed);
                    if (put > 0) fed += static_cast<std::size_t>(put);
                    // A child that stops reading early is its own business: its
                    // output and exit code still tell what happened.
                    if (fed >= input->size() || (put < 0 && errno != EAGAIN && errno != EINTR)) p->close();
                    continue;
                }
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    (p == &child.stdout_pipe() ? cap.out : cap.err).append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    p->close();
                }
            }
        }
        return 0;
    });

    auto code = child.wait();
    if (!code) return tl::unexpected<AppError>(std::move(code.error()));
    cap.code = *code;
    return cap;
}

std::optional<fs::path> find_program(const std::string& name) { return search_path(name, std::getenv("PATH")); }

std::vector<std::string> command_line_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

void binary_std_streams() {}

bool has_console() { return true; }

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

bool is_running(std::int64_t pid) {
    // kill() reads 0 and negative numbers as process groups, not one process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;  // EPERM: another user's process, alive all the same
}

void stop_children_on_interrupt() {
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        // An interrupt the caller chose to ignore (nohup, a background job) stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = stop_children_and_exit;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!util::is_valid_utf8(s)) return std::nullopt;
    return s;
}

bool write_stream(std::FILE* stream, std::string_view bytes) {
    return without_sigpipe([&] {
        ::flockfile(stream);
        std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), stream);
        bool ok = put == bytes.size();
        if (std::fflush(stream) != 0) ok = false;
        if (!ok) std::clearerr(stream);
        ::funlockfile(stream);
        return ok;
    });
}

}  // namespace process
