// The one child-process layer: every outside program (ffmpeg, ffprobe,
// nvidia-smi, the sidecars, the model server) is started through it with an
// argument vector, never a shell string. subprocess_posix.cpp runs here;
// subprocess_win32.cpp is the Windows branch (CREATE_NO_WINDOW when the program
// has no console, PATH lookup by hand, C-runtime argument quoting);
// subprocess.cpp holds what both share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util.h"

namespace process {

enum class Stdio { Null, Pipe, Inherit };

struct Launch {
    std::string program;                   // a bare name is looked up through PATH
    std::vector<std::string> args;         // without the program itself
    std::optional<fs::path> cwd;
    // Added to (or replacing in) the parent's environment.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::Null;                // children never read the terminal by accident
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
};

// One end of a pipe to a child. Owned; closed on destruction.
class Pipe {
public:
    Pipe() = default;
    explicit Pipe(std::intptr_t handle) : h_(handle) {}
    Pipe(Pipe&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
    Pipe& operator=(Pipe&& o) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() { close(); }

    bool is_open() const { return h_ != -1; }
    std::intptr_t handle() const { return h_; }
    // Bytes read (0 at the end of the stream), or -1 on a read error.
    long read(char* buf, std::size_t n);
    // Reads to the end; a read error keeps what was read before it.
    std::string read_all();
    // Reads to the end, handing over each line as UTF-8 text (invalid bytes as
    // U+FFFD) without its line feed and carriage returns; a last line without
    // a line feed counts too. Closes the pipe.
    void read_lines(const std::function<void(std::string_view)>& handle);
    // Writes all bytes; false on error (e.g. the child closed its end).
    bool write(std::string_view bytes);
    void close();

private:
    std::intptr_t h_ = -1;  // fd on POSIX, HANDLE on Windows
};

// A running child. Destroying a child that has not been waited for kills it
// and waits, so no process outlives its owner. Nor does one outlive the
// program: on Linux each child gets a parent-death signal (SIGKILL when the
// thread that started it ends, so children are started from threads that
// outlive them, as the main thread does); on Windows every child is put in
// one job object that kills its processes when the program's handle to it
// closes, however the program ends.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Launch errors are the platform's text ("program not found" when the
    // name cannot be found), without context; callers add their own.
    static Result<Child> spawn(const Launch& launch);

    std::int64_t pid() const;
    bool running();                      // false once it has exited (reaps it)
    // Exit code; a child ended by a signal gives 128 + the signal number.
    Result<std::uint32_t> wait();
    void kill();                         // forceful; then wait() reaps it

    Pipe& stdin_pipe() { return in_; }
    Pipe& stdout_pipe() { return out_; }
    Pipe& stderr_pipe() { return err_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Pipe in_, out_, err_;
    friend struct ChildAccess;
};

// Runs a program to its end, feeding `input` to its stdin when given (stdin is
// the null device otherwise) and reading stdout and stderr together so neither
// pipe can stall it. Bytes are returned as captured.
struct Captured {
    std::uint32_t code = 0;
    std::string out;
    std::string err;
    // run_capture_all ended it (or never started it) after another run failed.
    bool stopped = false;
};
Result<Captured> run_capture(Launch launch, std::optional<std::string> input = std::nullopt);

// Runs every launch as run_capture does (no input), several at a time: at
// most `max_at_once`, and no more than the machine's logical processors.
// Children are started from the calling thread (see Child) and each one's
// outputs are drained on threads of their own. Results in launch order.
// With `on_out_line`, standard output is handed over line by line as it
// comes (launch index, line; called from the reader threads) instead of
// being captured. With `stop_when`, the first result it calls a failure (in
// the order the runs end, a launch error included) kills every child still
// running and starts no more: their results come back marked `stopped`, with
// whatever they had when ended. A killed child's result arrives once its
// pipes close, so a child that passes them on to children of its own holds
// the call until those end too.
using OutLines = std::function<void(std::size_t, std::string_view)>;
using StopWhen = std::function<bool(const Result<Captured>&)>;
std::vector<Result<Captured>> run_capture_all(std::vector<Launch> launches, std::size_t max_at_once,
                                              const OutLines& on_out_line = {}, const StopWhen& stop_when = {});

// PATH lookup for a bare name (a name with a folder is returned as it is when
// it exists). On Windows also tries PATHEXT endings.
std::optional<fs::path> find_program(const std::string& name);

// The program's own command line as UTF-8 texts, program name first. POSIX
// hands the bytes over as they are; Windows reads the wide command line, since
// `argv` there is in the ANSI code page and loses every other character (an
// unpaired surrogate becomes U+FFFD). Also switches a Windows console to
// UTF-8 output so captions and paths print as they are.
std::vector<std::string> command_line_args(int argc, char** argv);

// Puts standard output and error in binary mode, called once at start: in
// Windows' text mode every "\n" would leave as "\r\n", and the desktop app
// reads our "@progress" lines byte for byte. Nothing to do on POSIX.
void binary_std_streams();

// Makes SIGINT and SIGTERM end every running child before the program ends
// as the signal would (signals ignored at start stay ignored). An orphaned
// ffmpeg would go on writing a cut nobody will check. Nothing to do on
// Windows, where the job object ends them.
void stop_children_on_interrupt();

// This program's process id.
std::int64_t current_pid();

// Whether some process holds the id `pid` now. One that has ended but is not
// yet reaped counts, and so does one this program may not query; an id is
// reused once its process has gone, so "true" may name a stranger. Callers
// that remove a process's files on "false" therefore never touch those of a
// live one. Numbers that cannot be a process id (0, negative) give false.
bool is_running(std::int64_t pid);

// True when the process has a console window (always true on POSIX).
bool has_console();

// Value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// The one command-line string Windows passes to a child, quoted so the C
// runtime's splitter gives back exactly `args` (backslashes are literal unless
// they precede a double quote). The program name is read without escapes, so
// it is only wrapped in quotes when it holds white space. UTF-8 in and out.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// Writes bytes to a stdio stream whole under the stream's lock and flushes.
// A reader that has gone away gives false rather than ending the program.
bool write_stream(std::FILE* stream, std::string_view bytes);

}  // namespace process
