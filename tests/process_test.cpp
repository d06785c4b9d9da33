// The child-process layer: capture of both streams, exit codes, launch
// errors, environment, working folder, stdin handling and child lifetime.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "subprocess.h"
#include "standins/llm/fixture.h"
#include "support.h"

using testsupport::TempDir;

namespace {

process::Launch sh(const std::string& script) {
    process::Launch launch;
    launch.program = "sh";
    launch.args = {"-c", script};
    return launch;
}

// A pid file can be empty: a child killed between the shell opening it and
// echo writing to it. That reads as 0, which kill() takes for the whole
// process group, so it counts as no process at all.
bool pid_alive(std::int64_t pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

TEST(Process, CapturesLargeOutputOnBothStreamsWithoutStalling) {
    // Stderr is filled first: a runner that read stdout to its end before
    // touching stderr would wait forever on a child blocked on a full pipe.
    auto r = process::run_capture(
        sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2500000 /dev/zero | tr '\\0' o; printf 'a\\000b' >&2"));
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->code, 0u);
    EXPECT_EQ(r->out.size(), 2500000u);
    EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
    ASSERT_EQ(r->err.size(), 3000003u);
    EXPECT_EQ(r->err.substr(3000000), std::string("a\0b", 3));  // bytes kept as written
}

// Many children, a few at a time: each result in its launch's place, large
// outputs whole on both streams (a reader per pipe), a launch error only in
// its own slot, and never more children at once than asked.
TEST(Process, RunsManyAFewAtATimeWithResultsInOrder) {
    TempDir dir("proc");
    const std::string running = util::path_text(dir / "running");
    fs::create_directories(dir / "running");
    std::vector<process::Launch> launches;
    for (int i = 0; i < 5; ++i) {
        launches.push_back(sh(fmt::format(
            "touch '{0}/'$$; ls '{0}' | wc -l >> '{0}.counts'; head -c 300000 /dev/zero | tr '\\0' a; "
            "head -c 100000 /dev/zero >&2; rm '{0}/'$$; exit {1}",
            running, i)));
        if (i == 2) launches.back().program = "no-such-program-for-morvencal";
    }
    const auto results = process::run_capture_all(std::move(launches), 2);
    ASSERT_EQ(results.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
            EXPECT_FALSE(results[i]);
            continue;
        }
        ASSERT_TRUE(results[i]) << results[i].error().joined();
        EXPECT_EQ(results[i]->code, static_cast<std::uint32_t>(i));
        EXPECT_EQ(results[i]->out, std::string(300000, 'a'));
        EXPECT_EQ(results[i]->err.size(), 100000u);
    }
    std::istringstream counts(testsupport::read_file(dir / "running.counts"));
    int most = 0, seen = 0;
    for (int n; counts >> n; ++seen) most = std::max(most, n);
    EXPECT_EQ(seen, 4);
    EXPECT_LE(most, 2);
}

// Asked to stop at a failure, the runner ends the children still running as
// soon as one fails (here long before their sleep would end) and starts no
// more; without a failure it lets every run finish.
TEST(Process, AFailureEndsTheOtherRunsWhenAsked) {
    TempDir dir("proc");
    const auto sleeper = [&](int i) {
        return sh(fmt::format("echo $$ > '{}'; exec sleep 120", util::path_text(dir / std::to_string(i))));
    };
    std::vector<process::Launch> launches;
    launches.push_back(sleeper(0));
    launches.push_back(sh("echo 'it broke' >&2; exit 3"));
    for (int i = 2; i < 6; ++i) launches.push_back(sleeper(i));
    const process::StopWhen failed = [](const Result<process::Captured>& r) { return !r || r->code != 0; };
    auto running = std::async(std::launch::async, [&] { return process::run_capture_all(std::move(launches), 3, {}, failed); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the other runs were left to their two minutes of sleep";
    const auto results = running.get();
    ASSERT_EQ(results.size(), 6u);
    ASSERT_TRUE(results[1]) << results[1].error().joined();
    EXPECT_EQ(results[1]->code, 3u);
    EXPECT_EQ(results[1]->err, "it broke\n");
    EXPECT_FALSE(results[1]->stopped);
    for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i]) << results[i].error().joined();
        EXPECT_TRUE(results[i]->stopped);
        const fs::path pid_file = dir / std::to_string(i);
        if (fs::exists(pid_file)) EXPECT_FALSE(pid_alive(std::atoll(testsupport::read_file(pid_file).c_str())));
    }
    // Three at most ran at once, and none of them ended before the failure:
    // the later ones never started.
    for (const char* never : {"3", "4", "5"}) EXPECT_FALSE(fs::exists(dir / never)) << never;

    std::vector<process::Launch> fine{sh("exit 0"), sh("sleep 0.2; echo done")};
    const auto all = process::run_capture_all(std::move(fine), 2, {}, failed);
    ASSERT_TRUE(all[0] && all[1]);
    EXPECT_FALSE(all[0]->stopped || all[1]->stopped);
    EXPECT_EQ(all[1]->out, "done\n");
}

TEST(Process, FeedsInputWhileReadingOutput) {
    // Far more than a pipe holds in each direction at once.
    std::string input(4 << 20, 'x');
    for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = static_cast<char>(i % 256);
    process::Launch launch;
    launch.program = "cat";
    auto r = process::run_capture(launch, input);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->code, 0u);
    EXPECT_TRUE(r->out == input);
}

TEST(Process, ExitCodes) {
    struct Case {
        const char* script;
        std::uint32_t code;
    } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15},
    };
    for (const auto& c : cases) {
        auto r = process::run_capture(sh(c.script));
        ASSERT_TRUE(r) << c.script << ": " << r.error().joined();
        EXPECT_EQ(r->code, c.code) << c.script;
    }
}

TEST(Process, LaunchErrors) {
    TempDir dir("proc");
    auto not_exec = dir / "not_exec.sh";
    testsupport::write_script(not_exec, "echo hi\n", false);

    struct Case {
        std::string program;
        std::string message;
    } cases[] = {
        {"morvencal-no-such-tool-xyz", "program not found"},
        {(dir / "missing" / "tool").string(), "program not found"},
        {"", "program not found"},
        {not_exec.string(), "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        process::Launch launch;
        launch.program = c.program;
        auto r = process::run_capture(launch);
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().joined(), c.message) << c.program;
    }

    // A working folder that does not exist is an OS error, not a missing program.
    auto launch = sh("true");
    launch.cwd = dir / "nowhere";
    auto r = process::run_capture(launch);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().joined().find("(os error 2)"), std::string::npos) << r.error().joined();
}

TEST(Process, PassesEnvironmentAndWorkingFolder) {
    TempDir dir("proc");
    testsupport::ScopedEnv keep("MORVENCAL_PROC_TEST_KEEP", "kept");
    testsupport::ScopedEnv swap("MORVENCAL_PROC_TEST_SWAP", "old");
    auto launch = sh("printf '%s|%s|%s|' \"$MORVENCAL_PROC_TEST_KEEP\" \"$MORVENCAL_PROC_TEST_SWAP\" "
                   "\"$MORVENCAL_PROC_TEST_NEW\"; pwd -P");
    launch.env = {{"MORVENCAL_PROC_TEST_SWAP", "new value"}, {"MORVENCAL_PROC_TEST_NEW", "ünï"}};
    launch.cwd = dir.path();
    auto r = process::run_capture(launch);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "kept|new value|ünï|" + fs::canonical(dir.path()).string() + "\n");
}

TEST(Process, PathLookupUsesTheChildsPath) {
    TempDir dir("proc");
    auto tool = dir / "morvencal-proc-fake";
    testsupport::write_script(tool, "echo fake tool \"$1\"\n");

    EXPECT_FALSE(process::find_program("morvencal-proc-fake"));
    auto sh_path = process::find_program("sh");
    ASSERT_TRUE(sh_path);
    EXPECT_TRUE(sh_path->is_absolute());
    EXPECT_EQ(process::find_program(tool.string()), tool);  // a name with a folder stands as it is

    process::Launch launch;
    launch.program = "morvencal-proc-fake";
    launch.args = {"a b"};
    launch.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
    auto r = process::run_capture(launch);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "fake tool a b\n");
}

TEST(Process, ChildWithoutInputSeesEndOfInput) {
    // Default stdin is the null device, so a reader of stdin ends at once
    // instead of waiting on (or stealing from) the terminal.
    auto r = process::run_capture(sh("if read line; then echo got \"$line\"; else echo eof; fi"));
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "eof\n");

    process::Launch launch = sh("cat; echo done >&2");
    auto child = process::Child::spawn(launch);
    ASSERT_TRUE(child) << child.error().joined();
    EXPECT_FALSE(child->stdin_pipe().is_open());
    EXPECT_EQ(child->stdout_pipe().read_all(), "");
    EXPECT_EQ(child->stderr_pipe().read_all(), "done\n");
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u);
}

TEST(Process, PipedStdinAndStreamedOutput) {
    process::Launch launch;
    launch.program = "tr";
    launch.args = {"a-z", "A-Z"};
    launch.in = process::Stdio::Pipe;
    launch.err = process::Stdio::Null;
    auto child = process::Child::spawn(launch);
    ASSERT_TRUE(child) << child.error().joined();
    EXPECT_FALSE(child->stderr_pipe().is_open());
    ASSERT_TRUE(child->stdin_pipe().write("hello\n"));
    child->stdin_pipe().close();
    EXPECT_EQ(child->stdout_pipe().read_all(), "HELLO\n");
    EXPECT_EQ(child->wait().value(), 0u);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->wait().value(), 0u);  // waiting again gives the same code
}

TEST(Process, WritingToAChildThatStoppedReadingFailsQuietly) {
    process::Launch launch = sh("exit 0");
    launch.in = process::Stdio::Pipe;
    auto child = process::Child::spawn(launch);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    // Without care this write raises SIGPIPE and ends the test program.
    EXPECT_FALSE(child->stdin_pipe().write(std::string(200000, 'x')));
}

TEST(Process, KillAndDestructionEndTheChild) {
    std::int64_t pid = -1;
    {
        auto child = process::Child::spawn(sh("sleep 30"));
        ASSERT_TRUE(child) << child.error().joined();
        pid = child->pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(child->running());
        process::Child moved = std::move(*child);  // ownership moves with the child
        EXPECT_TRUE(moved.running());
    }
    // Destroyed unwaited: killed and reaped, so the pid no longer exists.
    EXPECT_FALSE(pid_alive(pid));

    auto child = process::Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    auto start = std::chrono::steady_clock::now();
    child->kill();
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128u + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    child->kill();  // after reaping: must not signal a recycled pid
}

// The clean-up of a cut folder other projects share removes a process's files
// only on "not running": a process keeps that answer until it has ended, and
// numbers that would address a group of processes never give "running".
TEST(Process, TellsARunningProcessFromOneThatHasEnded) {
    auto child = process::Child::spawn(sh("sleep 600"));
    ASSERT_TRUE(child) << child.error().joined();
    EXPECT_TRUE(process::is_running(child->pid()));
    EXPECT_TRUE(process::is_running(process::current_pid()));
    EXPECT_TRUE(process::is_running(1));  // the namespace's first process, whoever owns it
    child->kill();
    ASSERT_TRUE(child->wait());
    EXPECT_FALSE(process::is_running(child->pid()));
    for (const std::int64_t not_one : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 32})
        EXPECT_FALSE(process::is_running(not_one)) << not_one;
}

// kill() answers a process of another user with EPERM: it is running all
// the same. As root every kill() is allowed, so a child that has dropped to
// an unprivileged user asks about this (root's) process and answers in its
// exit code.
TEST(Process, AnotherUsersProcessIsRunning) {
    if (::geteuid() != 0) {
        struct stat first {};
        if (::stat("/proc/1", &first) != 0 || first.st_uid == ::geteuid())
            GTEST_SKIP() << "no process of another user to ask about";
        EXPECT_TRUE(process::is_running(1));
        return;
    }
    const pid_t owner = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        if (::kill(owner, 0) == 0 || errno != EPERM) ::_exit(4);
        ::_exit(process::is_running(owner) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this machine does not let root drop to user 65534";
    ASSERT_NE(WEXITSTATUS(status), 4) << "kill() did not answer the unprivileged child with EPERM";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a process of another user was taken for gone";
}

TEST(Process, WriteStreamSurvivesAClosedReader) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* w = ::fdopen(fds[1], "w");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(process::write_stream(w, "line one\n"));
    char buf[32] = {};
    ASSERT_EQ(::read(fds[0], buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf), "line one\n");
    ::close(fds[0]);
    EXPECT_FALSE(process::write_stream(w, "line two\n"));
    EXPECT_FALSE(process::write_stream(w, "line three\n"));
    std::fclose(w);
}

TEST(Process, EnvVarNeedsValidText) {
    ::setenv("MORVENCAL_PROC_TEST_VAR", "plain", 1);
    EXPECT_EQ(process::env_var("MORVENCAL_PROC_TEST_VAR"), "plain");
    ::setenv("MORVENCAL_PROC_TEST_VAR", "", 1);
    EXPECT_EQ(process::env_var("MORVENCAL_PROC_TEST_VAR"), "");
    ::setenv("MORVENCAL_PROC_TEST_VAR", "bad\xff", 1);
    EXPECT_EQ(process::env_var("MORVENCAL_PROC_TEST_VAR"), std::nullopt);
    ::unsetenv("MORVENCAL_PROC_TEST_VAR");
    EXPECT_EQ(process::env_var("MORVENCAL_PROC_TEST_VAR"), std::nullopt);
}

namespace {

// The C runtime's splitting of a command line (the arguments after the
// program name), as documented for the Microsoft C runtime since 2008.
std::vector<std::string> crt_split(const std::string& cmd) {
    std::size_t i = 0;
    if (!cmd.empty() && cmd[0] == '"') {
        i = cmd.find('"', 1);
        i = i == std::string::npos ? cmd.size() : i + 1;
    } else {
        while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t') ++i;
    }
    std::vector<std::string> out;
    for (;;) {
        while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
        if (i >= cmd.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < cmd.size()) {
            char c = cmd[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t k = 0;
                while (i < cmd.size() && cmd[i] == '\\') ++k, ++i;
                if (i < cmd.size() && cmd[i] == '"') {
                    arg.append(k / 2, '\\');
                    if (k % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(k, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        out.push_back(arg);
    }
    return out;
}

}  // namespace

TEST(Process, WindowsCommandLineSplitsBackToTheArguments) {
    std::vector<std::string> args = {
        "plain", "", "two words", "trail\\", "trail space\\", "\"", "a\\\"b", "C:\\Program Files\\dir\\",
        "tab\there", "\\\\server\\share\\x", "\\\\\"", "movie='it''s, [x]'", "üñï ∂", "-i", "x\"\" \"",
    };
    auto cmd = process::windows_command_line("C:/Program Files/ffmpeg/bin/ffmpeg.exe", args);
    EXPECT_EQ(cmd.rfind("\"C:/Program Files/ffmpeg/bin/ffmpeg.exe\" plain \"\" \"two words\" trail\\ ", 0), 0u) << cmd;
    EXPECT_EQ(crt_split(cmd), args) << cmd;
    EXPECT_EQ(process::windows_command_line("ffmpeg", {"-y"}), "ffmpeg -y");
}

// ---- the program's children end with it -------------------------------------

namespace {

// A project whose `run` goes the whole road on the stand-ins, with ffmpeg
// behind a wrapper that notes the pid of the first job writing a temporary
// video and lets that job read its input at playing speed, so the test can
// stop the program in the middle of a render.
struct KillProject {
    TempDir dir{"kill"};
    fs::path marker = dir / "render.pid";

    KillProject() {
        testsupport::write_file(dir / "models/gguf/text.gguf", "GGUF");
        testsupport::write_file(
            dir / "config/local.toml",
            "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                util::path_text(testsupport::standins_dir() / "asr/transcribe.py") + "\"\n\n[llm]\nserver_bin = \"" +
                util::path_text(testsupport::standins_dir() / "llama-server") +
                "\"\nmodel = \"models/gguf/text.gguf\"\nvision_mmproj = \"\"\nport = " +
                std::to_string(llmtest::free_port()) +
                "\nstartup_timeout_secs = 30\n\n[render]\nfps = 10\ncq = 51\nwidth = 270\nheight = 480\n\n"
                "[captions]\nmargin_v = 105\n");
        testsupport::write_script(dir / "tools/ffmpeg-slow",
                                  "case \"$*\" in *.part.mp4*) if [ ! -e '" + util::path_text(marker) +
                                      "' ]; then echo $$ > '" + util::path_text(marker) +
                                      "'; exec ffmpeg -re \"$@\"; fi;; esac\nexec ffmpeg \"$@\"\n");
        const fs::path wav = dir / "speech.wav";
        fs::create_directories(dir / "clips_in");
        auto spoken = testsupport::run_program("espeak-ng", {"-w", util::path_text(wav), "we won the round"});
        EXPECT_EQ(spoken.code, 0) << spoken.err;
        testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x203060:s=320x180:r=15:d=4", "-i", util::path_text(wav),
                             "-filter_complex", "[1:a]apad[a]", "-map", "0:v", "-map", "[a]", "-t", "4", "-c:v",
                             "libx264", "-preset", "ultrafast", "-c:a", "aac", util::path_text(dir / "clips_in/a.mp4")});
    }

    // Only one job writes a video at a time, so a temporary video in the
    // cut or work folder is the slowed render's.
    bool render_part_exists() const {
        for (const fs::path& folder : {dir / "out", dir / "work/a"}) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (it->path().filename().string().find(".part.mp4") != std::string::npos) return true;
            }
        }
        return false;
    }

    process::Launch run() const {
        process::Launch launch;
        launch.program = MORVENCAL_BINARY;
        launch.args = {"--root", util::path_text(dir.path()), "run", "--all"};
        launch.env = {{"MORVENCAL_FFMPEG", util::path_text(dir / "tools/ffmpeg-slow")}, {"MORVENCAL_PROGRESS", "0"}};
        launch.out = process::Stdio::Null;
        launch.err = process::Stdio::Null;
        return launch;
    }
};

// Fields of /proc/<pid>/stat after the command name: state, then parent.
std::optional<std::pair<char, std::int64_t>> proc_state(std::int64_t pid) {
    std::string stat;
    try {
        stat = testsupport::read_file(fmt::format("/proc/{}/stat", pid));
    } catch (...) {
        return std::nullopt;
    }
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
    char state = stat[close + 2];
    long long parent = std::atoll(stat.c_str() + close + 4);
    return std::make_pair(state, static_cast<std::int64_t>(parent));
}

std::vector<std::int64_t> children_of(std::int64_t pid) {
    std::vector<std::int64_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto st = proc_state(std::stoll(name));
        if (st && st->second == pid) out.push_back(std::stoll(name));
    }
    return out;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool ended(std::int64_t pid) {
    auto st = proc_state(pid);
    return !st || st->first == 'Z' || st->first == 'X';
}

}  // namespace

// Killed outright or asked to stop: either way no child outlives the program.
class ProgramChildren : public ::testing::TestWithParam<int> {};

TEST_P(ProgramChildren, EndWithTheProgramAndARerunMakesAGoodCut) {
    const int sig = GetParam();
    KillProject p;
    auto child = process::Child::spawn(p.run());
    ASSERT_TRUE(child) << child.error().joined();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(p.marker) && child->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(p.marker)) << "no render started";
    // The render is under way once ffmpeg has opened its temporary file.
    while (!p.render_part_exists() && child->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(p.render_part_exists()) << "the render never opened its temporary file";
    const auto kids = children_of(child->pid());
    const std::int64_t render_pid = std::stoll(testsupport::read_file(p.marker));
    EXPECT_NE(std::find(kids.begin(), kids.end(), render_pid), kids.end());
    EXPECT_GE(kids.size(), 2u) << "the text model's server should run beside the render";

    ::kill(static_cast<pid_t>(child->pid()), sig);
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128u + static_cast<std::uint32_t>(sig));
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto kid : kids) {
        while (!ended(kid) && std::chrono::steady_clock::now() < gone_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended(kid)) << "child " << kid << " outlived the program (signal " << sig << ")";
    }
    if (sig != SIGKILL) return;

    // At once again: the cut is whole.
    fs::remove(p.marker);
    std::size_t parts = 0;
    for (const fs::path& folder : {p.dir / "out", p.dir / "work/a"}) {
        for (const auto& e : fs::directory_iterator(folder))
            parts += e.path().filename().string().find(".part.") != std::string::npos;
    }
    EXPECT_GE(parts, 1u) << "the killed render should have left its temporary file";
    auto again = testsupport::run_morvencal({"--root", util::path_text(p.dir.path()), "run", "--all"},
                                            {{"MORVENCAL_PROGRESS", "0"}});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    const fs::path cut = p.dir / "out/a_9x16.mp4";
    ASSERT_TRUE(fs::exists(cut)) << again.out;
    auto decoded = testsupport::run_program("ffmpeg", {"-v", "error", "-i", util::path_text(cut), "-f", "null", "-"});
    EXPECT_EQ(decoded.code, 0);
    EXPECT_EQ(decoded.err, "");
    // The killed run's half-written files are gone too.
    for (const fs::path& folder : {p.dir / "out", p.dir / "work/a"}) {
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(".part."), std::string::npos) << e.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramChildren, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "Killed" : "Terminated"; });

// ---- a killed run's pieces go with the next run ------------------------------

namespace {

// A project whose one clip becomes a single cut without hooks (no text model),
// at a small output size. A clip of 20 s or more is rendered in segments side
// by side; behind the wrapper each segment reads its input at playing speed,
// so a test can stop the program among them.
struct PiecesProject {
    TempDir dir{"pieces"};
    fs::path wrapper = dir / "tools/ffmpeg-slow-segments";
    std::string clip;
    fs::path out;

    // `shared_out`: a cut folder outside the project (`[paths] out`).
    explicit PiecesProject(double seconds, std::string clip_name = "a",
                           const std::optional<fs::path>& shared_out = std::nullopt)
        : clip(std::move(clip_name)), out(shared_out.value_or(dir / "out")) {
        testsupport::write_file(dir / "config/local.toml",
                                "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                                    util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                                    "\"\n\n[llm]\nenabled = false\n\n[render]\nwidth = 270\nheight = 480\ncq = 51\n\n"
                                    "[captions]\nmargin_v = 105\n" +
                                    (shared_out ? "\n[paths]\nout = '" + util::path_text(*shared_out) + "'\n" : ""));
        testsupport::write_script(wrapper, "case \"$*\" in *.part.seg*) exec ffmpeg -re \"$@\";; esac\n"
                                           "exec ffmpeg \"$@\"\n");
        fs::create_directories(dir / "clips_in");
        testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c=0x203060:s=160x90:r=5:d={}", seconds), "-f",
                             "lavfi", "-i", fmt::format("sine=frequency=300:duration={}", seconds), "-t",
                             fmt::format("{}", seconds), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                             util::path_text(dir / ("clips_in/" + clip + ".mp4"))});
    }

    // Files of the cut and work folders whose names hold `part`.
    std::vector<std::string> files_with(const std::string& part) const {
        std::vector<std::string> found;
        for (const fs::path& folder : {out, dir / ("work/" + clip)}) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.find(part) != std::string::npos) found.push_back(name);
            }
        }
        return found;
    }

    testsupport::RunOutput run(std::vector<std::string> command = {"run", "--all"}) const {
        command.insert(command.begin(), {"--root", util::path_text(dir.path())});
        return testsupport::run_morvencal(command, {{"MORVENCAL_PROGRESS", "0"}});
    }

    // `run --all` behind the wrapper that slows the segments down.
    process::Launch slow_run() const {
        process::Launch launch;
        launch.program = MORVENCAL_BINARY;
        launch.args = {"--root", util::path_text(dir.path()), "run", "--all"};
        launch.env = {{"MORVENCAL_FFMPEG", util::path_text(wrapper)}, {"MORVENCAL_PROGRESS", "0"}};
        return launch;
    }
};

}  // namespace

// What a killed run left in the cut folder and in the clip's work folder (a
// cut's temporary file, a segmented render's pieces beside it) goes with the
// next run; files that only look alike stay.
TEST(LeftoverParts, ADeadRunsPiecesGoWithTheNextRun) {
    PiecesProject p(1.0);
    const std::string dead = std::to_string(testsupport::dead_pid());
    std::vector<fs::path> planted, kept;
    for (const char* folder : {"out/a_9x16.", "work/a/body."}) {
        for (const char* piece : {"part.mp4", "part.seg0.mp4", "part.seg1.mp4", "part.audio.mp4", "part.concat.txt"})
            planted.push_back(p.dir / (folder + dead + "." + piece));
    }
    kept = {p.dir / ("out/notes." + dead + ".part.txt.bak"), p.dir / ("work/a/body." + dead + ".part.video.mp4"),
            p.dir / "work/a/body.part.seg0.mp4", p.dir / "out/keep.txt"};
    // The killed run got as far as the render: its results folder names the clip.
    testsupport::own_results_folder(p.dir / "work/a", p.dir / "clips_in/a.mp4", p.dir.path());
    for (const auto& f : planted) testsupport::write_file(f, "half a video");
    for (const auto& f : kept) testsupport::write_file(f, "mine");

    auto r = p.run();
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const auto& f : planted) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(LeftoverParts, ARunKilledAmongItsSegmentsLeavesNothingAfterTheNextRun) {
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 4) {
        GTEST_SKIP() << "the render runs in segments only with 4 or more logical CPUs; this machine has " << cpus;
    }
    PiecesProject p(22.0);
    process::Launch launch = p.slow_run();
    launch.out = process::Stdio::Null;
    launch.err = process::Stdio::Null;
    auto child = process::Child::spawn(launch);
    ASSERT_TRUE(child) << child.error().joined();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (p.files_with(".part.seg").empty() && child->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(p.files_with(".part.seg").empty()) << "the render never wrote a segment";

    const auto kids = children_of(child->pid());
    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
    ASSERT_TRUE(child->wait());
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto kid : kids) {
        while (!ended(kid) && std::chrono::steady_clock::now() < gone_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ended(kid)) << "child " << kid << " outlived the program";
    }
    ASSERT_FALSE(p.files_with(".part.seg").empty()) << "the killed render should have left its segments";

    auto again = p.run();
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(fs::exists(p.dir / "out/a_9x16.mp4")) << again.out;
    EXPECT_EQ(p.files_with(".part"), std::vector<std::string>{});
}

// Two projects whose `[paths] out` name one folder: a run started on the
// second while the first renders its segments there removes none of the
// first's pieces (the segments still make the first's cut, with no fall back
// to one call), and still clears what its own dead run left in that folder;
// a dead run's pieces of another project's clips are that project's to clear.
TEST(LeftoverParts, ARunBesideAnotherProjectsRenderInTheSameCutFolderKeepsItsPieces) {
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 4) {
        GTEST_SKIP() << "the render runs in segments only with 4 or more logical CPUs; this machine has " << cpus;
    }
    TempDir shared("shared-out");
    PiecesProject first(22.0, "a", shared.path());
    PiecesProject second(1.0, "b", shared.path());
    auto rendering = std::async(std::launch::async, [launch = first.slow_run()] { return process::run_capture(launch); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (first.files_with(".part.seg").empty() && std::chrono::steady_clock::now() < deadline &&
           rendering.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    ASSERT_FALSE(first.files_with(".part.seg").empty()) << "the first project's render never wrote a segment";
    const std::string dead = std::to_string(testsupport::dead_pid());
    const fs::path debris = shared / ("b_9x16." + dead + ".part.seg0.mp4");
    const fs::path others = shared / ("a_9x16." + dead + ".part.seg0.mp4");
    const fs::path unknown = shared / ("gone_9x16." + dead + ".part.seg0.mp4");
    for (const auto& f : {debris, others, unknown}) testsupport::write_file(f, "half a video");
    // The killed run's results folder, which names its clip.
    testsupport::own_results_folder(second.dir / "work/b", second.dir / "clips_in/b.mp4", second.dir.path());

    auto beside = second.run();
    ASSERT_EQ(beside.code, 0) << beside.out << beside.err;
    EXPECT_FALSE(fs::exists(debris));
    EXPECT_TRUE(fs::exists(others));
    EXPECT_TRUE(fs::exists(unknown));
    EXPECT_TRUE(fs::exists(shared / "b_9x16.mp4"));
    auto rendered = rendering.get();
    ASSERT_TRUE(rendered) << rendered.error().joined();
    ASSERT_EQ(rendered->code, 0u) << rendered->out << rendered->err;
    EXPECT_EQ((rendered->out + rendered->err).find("rendering in one call"), std::string::npos) << rendered->out;
    EXPECT_TRUE(fs::exists(first.dir / "work/a/ffmpeg_cmd_segments.txt")) << "the segments should have made the cut";
    EXPECT_TRUE(fs::exists(shared / "a_9x16.mp4"));
}

// Every temporary file a run writes through, seen as it is made, is one the
// next run removes once its writer is gone: each is made again after the run,
// as a kill would have left it, and none survives the next run.
TEST(LeftoverParts, EveryTemporaryFileOfAKilledRunGoesWithTheNextRun) {
    PiecesProject p(1.0);
    auto made_folders = p.run();
    ASSERT_EQ(made_folders.code, 0) << made_folders.out << made_folders.err;

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::map<int, fs::path> watched;
    for (const fs::path& folder : {p.out, p.dir / "work", p.dir / "work/a"}) {
        const int wd = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        ASSERT_GE(wd, 0) << folder;
        watched[wd] = folder;
    }
    std::set<fs::path> made;
    const auto drain = [&] {
        alignas(inotify_event) char buf[64 * 1024];
        for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
            for (const char* at = buf; at < buf + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && !(event->mask & IN_ISDIR)) made.insert(watched[event->wd] / event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
    };
    auto forced = std::async(std::launch::async, [&] { return p.run({"run", "--all", "--force"}); });
    while (forced.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) drain();
    const auto remade = forced.get();
    drain();
    ::close(fd);
    ASSERT_EQ(remade.code, 0) << remade.out << remade.err;

    std::vector<fs::path> temporaries;
    for (const auto& f : made) {
        const std::string name = f.filename().string();
        if (!fs::exists(f) && (name.find(".part.") != std::string::npos || name.ends_with(".tmp")))
            temporaries.push_back(f);
    }
    const auto any_ending = [&](const std::string& end) {
        return std::any_of(temporaries.begin(), temporaries.end(),
                           [&](const fs::path& f) { return f.filename().string().ends_with(end); });
    };
    ASSERT_TRUE(any_ending(".tmp") && any_ending(".part.mp4")) << "the run wrote no record or cut through a temporary";
    for (const auto& f : temporaries) testsupport::write_file(f, "half written");

    auto next = p.run();
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    for (const auto& f : temporaries) EXPECT_FALSE(fs::exists(f)) << f;
}

// What a kill leaves where each command that takes the work lock clears it:
// a preview's temporary file in out/previews, a cut's copy (the body video
// standing in for it) in out/, the atomic writer's hidden file in the work
// folder and in a clip's folder. The user's own files in out/ that only look
// alike stay, whatever their digits.
class LeftoverPartsOfAKill : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LeftoverPartsOfAKill, GoWithTheNextCommand) {
    PiecesProject p(1.0);
    testsupport::install_vision_standin(p.dir.path());  // `preview` and `styles` need the face analysis
    const std::string dead = std::to_string(testsupport::dead_pid());
    const std::vector<fs::path> debris = {
        p.out / ("previews/preview_cli." + dead + ".part.mp4"),
        p.out / ("a_9x16." + dead + ".part.mp4"),
        p.dir / ("work/._asr_batch.json." + dead + "-1.tmp"),
        p.dir / ("work/a/.probe.json." + dead + "-0.tmp"),
    };
    std::vector<fs::path> users;
    for (const std::string& name : {std::string("notes.54321.part.txt"), std::string("holiday.2019.part.mp4"),
                                    std::string("stream highlights.2019.part.mp4"), std::string("finale.98765.part.mkv"),
                                    std::string(".budget.77777-1.tmp"), "notes." + dead + ".part.txt",
                                    "holiday." + dead + ".part.mp4", ".budget." + dead + "-1.tmp"})
        users.push_back(p.out / name);
    for (const auto& f : debris) testsupport::write_file(f, "half written");
    for (const auto& f : users) testsupport::write_file(f, "mine");
    // The clip's results folder of an earlier run, whose record names the clip.
    testsupport::own_results_folder(p.dir / "work/a", p.dir / "clips_in/a.mp4", p.dir.path());
    auto r = p.run(GetParam());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const auto& f : debris) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : users) EXPECT_EQ(testsupport::read_file(f), "mine") << f;
}

INSTANTIATE_TEST_SUITE_P(Commands, LeftoverPartsOfAKill,
                         ::testing::Values(std::vector<std::string>{"run", "--all"},
                                           std::vector<std::string>{"preview", "a.mp4"},
                                           std::vector<std::string>{"styles", "a.mp4"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param.front();
                         });
