// The ffmpeg/ffprobe runner against the real tools (and thin failure
// injectors), media-time progress, error tails, and filter-graph escaping
// checked by ffmpeg's own parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "ffcmd.h"
#include "progress.h"
#include "render_grid.h"
#include "support.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_script;

namespace {

// Progress reports seen by a recording sink.
class Recorder {
public:
    Recorder() {
        progress::set_sink([this](double v, std::string_view) {
            std::lock_guard lock(m_);
            values_.push_back(v);
        });
    }
    ~Recorder() { progress::set_sink({}); }
    std::vector<double> values() {
        std::lock_guard lock(m_);
        return values_;
    }

private:
    std::mutex m_;
    std::vector<double> values_;
};

// A program that notes each call in a log, then does `then` (a shell line).
struct LoggedProgram {
    LoggedProgram(const fs::path& dir, const std::string& name, const std::string& then)
        : log(dir / (name + ".log")),
          program(write_script(dir / name, "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n" + then + "\n")) {}

    std::size_t calls() const {
        std::size_t n = 0;
        if (fs::exists(log)) {
            for (char c : testsupport::read_file(log)) n += c == '\n';
        }
        return n;
    }

    fs::path log;
    fs::path program;
};

}  // namespace

TEST(FfCmd, TailLines) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expect;
    } cases[] = {
        {"", 20, ""},
        {"one", 20, "one"},
        {"a\nb\nc\n", 20, "a\nb\nc"},
        {"a\r\nb\r\nc\r\n", 2, "b\nc"},
        {"a\nb\n\n", 20, "a\nb\n"},  // only one final empty line is dropped
        {"a\nb\nc", 0, ""},
        // ffmpeg redraws its progress line with a lone carriage return: each
        // drawing is a line, and a line feed right after one ends no other.
        {"x\ry\nz", 5, "x\ny\nz"},
        {"f=1\rf=2\rf=3\r", 2, "f=2\nf=3"},
        {"f=1\rf=2\r\nerror\n", 2, "f=2\nerror"},
        {"a\r\rb", 5, "a\n\nb"},
        {"a\n\rb", 5, "a\n\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffcmd::tail_lines(c.text, c.n), c.expect) << c.text;

    std::string fifty;
    for (int i = 1; i <= 50; ++i) fifty += "line " + std::to_string(i) + "\r\n";
    auto tail = ffcmd::tail_lines(fifty, 20);
    EXPECT_EQ(tail.substr(0, 8), "line 31\n");
    EXPECT_EQ(tail.substr(tail.size() - 7), "line 50");
    EXPECT_EQ(tail.find('\r'), std::string::npos);
}

// The one line a fallback is announced with: the failure's first line and
// the line of ffmpeg's output that names the cause, never its closing noise.
TEST(FfCmd, FailureLineNamesFfmpegsLastMeaningfulLine) {
    const std::string head = "ffmpeg exited with exit code: 1\n--- last output ---\n";
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    } cases[] = {
        {"a cause met again and again on a full disk",
         head + "[mp4 @ 0x55] Starting second pass\nav_interleaved_write_frame(): No space left on device\n"
                "    Last message repeated 58 times\nConversion failed!\n",
         "ffmpeg exited with exit code: 1 - av_interleaved_write_frame(): No space left on device"},
        {"the cause before the output that could not open",
         head + "segment refused: No space left on device\nError initializing output stream 0:0 -- \n",
         "ffmpeg exited with exit code: 1 - segment refused: No space left on device"},
        {"a repeat count alone is no cause", head + "    Last message repeated 1 times\n\n",
         "ffmpeg exited with exit code: 1"},
        {"ffmpeg's last report after the error that ended the job",
         head + "frame=    1 fps=0.2 q=29.0 size=     437kB time=00:00:00.00 bitrate=55117415.4kbits/s "
                "speed=1.06e-05x    \n[mp4 @ 0x55] Application provided invalid, non monotonically increasing dts "
                "to muxer in stream 1\nframe=    1 fps=0.2 q=29.0 Lsize=     437kB time=00:00:00.00 "
                "bitrate=55117415.4kbits/s speed=1.06e-05x    \n",
         "ffmpeg exited with exit code: 1 - [mp4 @ 0x55] Application provided invalid, non monotonically "
         "increasing dts to muxer in stream 1"},
        {"a sound-only report and the size summary",
         head + "Error while filtering: Cannot allocate memory\nsize=      12kB time=00:00:01.00 "
                "bitrate=  98.3kbits/s speed=  50x    \rLsize=      12kB time=00:00:01.00 bitrate=  98.3kbits/s "
                "speed=  50x    \nvideo:0kB audio:12kB subtitle:0kB other streams:0kB global headers:0kB muxing "
                "overhead: 1.2%\n",
         "ffmpeg exited with exit code: 1 - Error while filtering: Cannot allocate memory"},
        {"an error on the progress line's own line",
         head + "frame=   20 fps= 25 q=0.0 size=     256kB time=00:00:00.80 bitrate=2621.4kbits/s speed=1x    "
                "\rav_interleaved_write_frame(): No space left on device\n",
         "ffmpeg exited with exit code: 1 - av_interleaved_write_frame(): No space left on device"},
        {"no output", "ffmpeg exited with exit code: 1\n--- last output ---\n", "ffmpeg exited with exit code: 1"},
        {"no ffmpeg output at all", "out.mp4 is not a playable media file: ffprobe found no duration",
         "out.mp4 is not a playable media file: ffprobe found no duration"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffcmd::failure_line(c.text), c.line) << c.name;
}

TEST(FfCmd, ExitStatusText) {
    EXPECT_EQ(ffcmd::exit_status_text(2), "exit code: 2");
    EXPECT_EQ(ffcmd::exit_status_text(0x7fffffffu), "exit code: 2147483647");
    EXPECT_EQ(ffcmd::exit_status_text(0x80000000u), "exit code: 0x80000000");
    EXPECT_EQ(ffcmd::exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST(FfCmd, QuotedCommandLine) {
    struct Case {
        std::string arg, expect;
    } cases[] = {
        {"-i", "-i"}, {"", ""}, {"my clip.mp4", "\"my clip.mp4\""}, {"say\"hi", "\"say\\\"hi\""},
        {"tab\there", "tab\there"},  // only spaces and double quotes count
    };
    for (const auto& c : cases) EXPECT_EQ(ffcmd::quote_arg(c.arg), c.expect) << c.arg;

    EXPECT_EQ(ffcmd::command_line("ffmpeg", {"-y", "-i", "in put.mp4", "", "out.mp4"}),
              "ffmpeg -y -i \"in put.mp4\"  out.mp4");
    EXPECT_EQ(ffcmd::command_line("C:/Program Files/ffmpeg.exe", {}), "\"C:/Program Files/ffmpeg.exe\"");
}

TEST(FfCmd, ProgramNamesFromTheEnvironment) {
    {
        ScopedEnv a("MORVENCAL_FFMPEG", std::nullopt), b("MORVENCAL_FFPROBE", std::nullopt);
        EXPECT_EQ(ffcmd::ffmpeg_program(), "ffmpeg");
        EXPECT_EQ(ffcmd::ffprobe_program(), "ffprobe");
    }
    {
        ScopedEnv a("MORVENCAL_FFMPEG", " /opt/ff mpeg "), b("MORVENCAL_FFPROBE", "");
        EXPECT_EQ(ffcmd::ffmpeg_program(), " /opt/ff mpeg ");  // used unchanged
        EXPECT_EQ(ffcmd::ffprobe_program(), "");
    }
    ScopedEnv a("MORVENCAL_FFMPEG", "bad\xfe");
    EXPECT_EQ(ffcmd::ffmpeg_program(), "ffmpeg");
}

TEST(FfCmd, FilterEscapingText) {
    struct Case {
        std::string text, expect;
    } cases[] = {
        {"/clips/fonts", "'/clips/fonts'"},
        {"C:/clips/fonts", "'C\\:/clips/fonts'"},
        {"it's", "'it\\'\\''s'"},
        {"a,b;c[d]e", "'a,b;c[d]e'"},  // graph separators are literal inside the quotes
        {"k=v", "'k\\=v'"},
        {" pad ", "'\\ pad\\ '"},
        {"back\\slash", "'back\\\\slash'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffcmd::filter_text(c.text), c.expect) << c.text;
    // Separators of this platform's paths; a backslash in a POSIX name is a
    // character of the name and must survive.
    EXPECT_EQ(ffcmd::filter_path("/clips/a\\b.ass"), "'/clips/a\\\\b.ass'");
}

TEST(FfCmd, FilterEscapingSurvivesFfmpegsParser) {
    // Every character the graph syntax gives meaning to, in folder and file
    // names and in a text value; ffmpeg must open the files and hand the text
    // back byte for byte.
    TempDir tmp("ffcmd");
    auto dir = tmp / "it's a, [weird]; dir: =x\\y";
    fs::create_directories(dir);
    auto overlay = dir / "lo'go, 1;[a]:b.png";
    auto subs = dir / "caps 'x', [1]; a:b.ass";
    auto meta = dir / "meta 'out', [2]; c:d.txt";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1", (tmp / "logo.png").string()});
    fs::rename(tmp / "logo.png", overlay);
    testsupport::write_file(subs,
                            "[Script Info]\nScriptType: v4.00+\nPlayResX: 64\nPlayResY: 64\n\n"
                            "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, BackColour, Bold, "
                            "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                            "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H00000000,0,0,1,1,0,2,2,2,2,1\n\n"
                            "[Events]\nFormat: Layer, Start, End, Style, Text\n"
                            "Dialogue: 0,0:00:00.00,0:00:05.00,Default,Hi\n");
    const std::string value = "it's: a, [b]; c=d \\ e";
    std::string graph = "movie=filename=" + ffcmd::filter_path(overlay) + "[logo];[0:v][logo]overlay=8:8," +
                        "ass=filename=" + ffcmd::filter_path(subs) +
                        ",metadata=mode=add:key=note:value=" + ffcmd::filter_text(value) +
                        ",metadata=mode=print:file=" + ffcmd::filter_path(meta);
    auto out = tmp / "frame.png";
    auto r = ffcmd::run_tool(ffcmd::ffmpeg_program(),
                             {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x64:d=1",
                              "-filter_complex", graph, "-frames:v", "1", out.string()});
    ASSERT_TRUE(r) << r.error().joined() << "\ngraph: " << graph;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_NE(testsupport::read_file(meta).find("note=" + value + "\n"), std::string::npos)
        << testsupport::read_file(meta);
}

TEST(FfCmd, FailuresCarryTheTailOfErrorOutput) {
    TempDir tmp("ffcmd");
    // Real ffmpeg failing on a missing input.
    auto missing = tmp / "missing.mp4";
    auto r = ffcmd::run_tool("ffmpeg", {"-hide_banner", "-i", missing.string(), "-f", "null", "-"});
    ASSERT_FALSE(r);
    const auto& msg = r.error().outermost();
    EXPECT_EQ(msg.rfind("ffmpeg exited with exit code: 1\n--- last output ---\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;

    struct Case {
        std::string body;
        std::string expect;
    } cases[] = {
        {"printf 'e1\\ne2\\ne3\\n' >&2; exit 3", "exited with exit code: 3\n--- last output ---\ne1\ne2\ne3"},
        {"i=1; while [ $i -le 50 ]; do printf 'err %d\\r\\n' $i >&2; i=$((i+1)); done; exit 1",
         "exited with exit code: 1\n--- last output ---\nerr 31\n"},
        {"kill -9 $$", "exited with exit code: 137\n--- last output ---\n"},
    };
    for (const auto& c : cases) {
        auto tool = write_script(tmp / "failing-tool", c.body);
        auto res = ffcmd::run_tool(tool.string(), {});
        ASSERT_FALSE(res) << c.body;
        EXPECT_EQ(res.error().chain().size(), 1u);
        auto text = res.error().outermost();
        EXPECT_EQ(text.rfind(tool.string() + " " + c.expect, 0), 0u) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    }

    // Warnings on stderr with exit code 0 are a success that keeps them.
    auto warn = write_script(tmp / "warning-tool", "echo out; echo 'careful' >&2; printf 'bad \\377 byte' >&2\n");
    auto ok = ffcmd::run_tool(warn.string(), {});
    ASSERT_TRUE(ok) << ok.error().joined();
    EXPECT_EQ(ok->stdout_text, "out\n");
    EXPECT_EQ(ok->stderr_text, "careful\nbad \xEF\xBF\xBD byte");
}

TEST(FfCmd, LaunchFailureNamesTheProgram) {
    for (std::string program : {"morvencal-no-such-ffmpeg", "/nowhere/bin/ffmpeg"}) {
        auto r = ffcmd::run_tool(program, {"-version"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().joined(), "failed to launch `" + program + "` - is it on PATH?: program not found");
    }
    // The same in progress mode.
    Recorder rec;
    progress::set_timed(true, 1.0);
    ScopedEnv env("MORVENCAL_FFMPEG", "/nowhere/bin/ffmpeg");
    auto r = ffcmd::run_tool("/nowhere/bin/ffmpeg", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().outermost(), "failed to launch `/nowhere/bin/ffmpeg` - is it on PATH?");
}

TEST(FfCmd, RealEncodeReportsRisingProgressLines) {
    TempDir tmp("ffcmd");
    ScopedEnv ff("MORVENCAL_FFMPEG", std::nullopt);
    ScopedEnv on("MORVENCAL_PROGRESS", "1");
    progress::init_from_env();
    ASSERT_TRUE(progress::is_active());
    progress::set_clip("Clip 1 of 1 - ");
    progress::stage(0.0, 1.0, "Rendering (progress test)");
    progress::set_timed(true, 3.0);
    auto out = tmp / "out.mp4";
    testing::internal::CaptureStdout();
    // A short stats period gives several progress updates even for a clip
    // that encodes in a fraction of a second.
    auto r = ffcmd::run_tool("ffmpeg", {"-hide_banner", "-y", "-stats_period", "0.02", "-f", "lavfi", "-i",
                                        "testsrc=s=320x180:r=25:d=3", "-c:v", "libx264", "-preset", "medium",
                                        out.string()});
    auto lines = testing::internal::GetCapturedStdout();
    progress::set_timed(false, 0.0);
    progress::set_sink({});
    ASSERT_TRUE(r) << r.error().joined();

    // Machine-readable progress arrives in stdout, one line feed per line.
    EXPECT_NE(r->stdout_text.find("\nout_time_us="), std::string::npos) << r->stdout_text;
    EXPECT_NE(r->stdout_text.find("\nout_time_ms="), std::string::npos);
    EXPECT_NE(r->stdout_text.find("progress=end\n"), std::string::npos);
    EXPECT_EQ(r->stdout_text.find('\r'), std::string::npos);

    std::regex line_re("@progress (\\d\\.\\d{4})\tClip 1 of 1 - Rendering \\(progress test\\)");
    std::vector<double> values;
    std::size_t start = 0;
    for (std::size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::smatch m;
        std::string line = lines.substr(start, nl - start);
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        values.push_back(std::stod(m[1]));
    }
    EXPECT_EQ(start, lines.size());  // nothing but whole lines
    ASSERT_GE(values.size(), 2u) << lines;
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]) << lines;
    EXPECT_GE(values.back(), 0.9) << lines;
}

TEST(FfCmd, ProgressModeOnlyForTheConfiguredProgram) {
    TempDir tmp("ffcmd");
    Recorder rec;
    const std::vector<std::string> args = {"-hide_banner", "-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2", "-f", "null", "-"};

    // Timed progress off: plain, nothing on stdout.
    auto plain = ffcmd::run_tool("ffmpeg", args);
    ASSERT_TRUE(plain) << plain.error().joined();
    EXPECT_EQ(plain->stdout_text, "");

    progress::set_timed(true, 0.2);
    auto ffmpeg_path = process::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg_path);
    ScopedEnv env("MORVENCAL_FFMPEG", ffmpeg_path->string());
    auto by_name = ffcmd::run_tool("ffmpeg", args);  // not the configured text: plain
    ASSERT_TRUE(by_name) << by_name.error().joined();
    EXPECT_EQ(by_name->stdout_text, "");
    auto by_path = ffcmd::run_tool(ffmpeg_path->string(), args);
    ASSERT_TRUE(by_path) << by_path.error().joined();
    EXPECT_NE(by_path->stdout_text.find("out_time_us="), std::string::npos);
    progress::set_timed(false, 0.0);
}

TEST(FfCmd, ProgressLinesAreParsedStrictly) {
    TempDir tmp("ffcmd");
    auto fake = write_script(tmp / "fake-ffmpeg",
                             "[ \"$1 $2 $3\" = '-progress pipe:1 -nostats' ] || exit 9\n"
                             "printf 'frame=1\\r\\nout_time_us=N/A\\nout_time_ms=\\n\\nout_time_us= 500000 \\n'\n"
                             "printf 'out_time_ms=250000x\\nout_time_ms=-7\\nout_time_us=9000000\\nprogress=end'\n"
                             "echo warn >&2\n");
    ScopedEnv env("MORVENCAL_FFMPEG", fake.string());
    Recorder rec;
    progress::stage(0.2, 0.6, "render");
    progress::set_timed(true, 2.0);
    auto r = ffcmd::run_tool(fake.string(), {"-i", "x"});
    progress::set_timed(false, 0.0);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->stdout_text,
              "frame=1\nout_time_us=N/A\nout_time_ms=\n\nout_time_us= 500000 \nout_time_ms=250000x\n"
              "out_time_ms=-7\nout_time_us=9000000\nprogress=end\n");
    EXPECT_EQ(r->stderr_text, "warn\n");
    // stage: 0.2; 0.5 s of 2 s: 0.3; negative: the band's start (max stays 0.3); too far: the band's end.
    auto v = rec.values();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_DOUBLE_EQ(v[0], 0.2);
    EXPECT_DOUBLE_EQ(v[1], 0.3);
    EXPECT_DOUBLE_EQ(v[2], 0.3);
    EXPECT_DOUBLE_EQ(v[3], 0.6);
}

TEST(FfCmd, ChildrenNeverReadOurInput) {
    // Our own stdin holds a "q", as a terminal would after a stray key: an
    // ffmpeg that could read it would stop early and still exit 0.
    TempDir tmp("ffcmd");
    auto fake = write_script(tmp / "reading-ffmpeg", "if read k; then echo \"read $k\" >&2; else echo eof >&2; fi\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "q\n", 2), 2);
    ::close(fds[1]);
    int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);

    std::vector<std::string> seen;
    {
        ScopedEnv env("MORVENCAL_FFMPEG", fake.string());
        Recorder rec;
        auto plain = ffcmd::run_tool(fake.string(), {});
        progress::set_timed(true, 1.0);
        auto timed = ffcmd::run_tool(fake.string(), {});
        progress::set_timed(false, 0.0);
        if (plain) seen.push_back(plain->stderr_text);
        if (timed) seen.push_back(timed->stderr_text);
    }
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(seen, (std::vector<std::string>{"eof\n", "eof\n"}));
}

TEST(FfCmd, EncoderTest) {
    {
        ScopedEnv env("MORVENCAL_FFMPEG", std::nullopt);
        EXPECT_TRUE(ffcmd::has_encoder("libx264"));
        EXPECT_TRUE(ffcmd::has_encoder("libx26"));  // a substring of the listing is enough
        EXPECT_TRUE(ffcmd::has_encoder(""));
        EXPECT_FALSE(ffcmd::has_encoder("morvencal_no_such_encoder"));
    }
    ScopedEnv env("MORVENCAL_FFMPEG", "/nowhere/ffmpeg");
    EXPECT_FALSE(ffcmd::has_encoder(""));
}

TEST(FfCmd, WriteFailuresAreFailuresEvenWithExitCodeZero) {
    TempDir tmp("ffcmd");
    // ffmpeg that lost its output's trailer and still exited with 0, in both
    // runner modes; another program's stderr is its own business.
    const fs::path lost = write_script(
        tmp / "ffmpeg-lost-trailer",
        "echo 'Error writing trailer of out.mp4: No space left on device' >&2\necho 'Error closing file out.mp4: "
        "No space left on device' >&2\nexit 0\n");
    ScopedEnv env("MORVENCAL_FFMPEG", lost.string());
    for (bool timed : {false, true}) {
        progress::set_timed(timed, 1.0);
        auto r = ffcmd::run_tool(lost.string(), {});
        ASSERT_FALSE(r) << timed;
        EXPECT_EQ(r.error().outermost(), lost.string() +
                                             " could not finish writing its output\n--- last output ---\nError "
                                             "writing trailer of out.mp4: No space left on device\nError closing "
                                             "file out.mp4: No space left on device")
            << timed;
    }
    progress::set_timed(false, 1.0);
    ScopedEnv other("MORVENCAL_FFMPEG", "ffmpeg");
    EXPECT_TRUE(ffcmd::run_tool(lost.string(), {}));
}

TEST(FfCmd, FullDiskEncodeFailsAndTheFileIsNotPlayable) {
    testsupport::TinyDisk disk(300);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    // Real ffmpeg exits with 0 here, with an mp4 that lacks its index.
    const fs::path out = disk.path() / "big.mp4";
    auto r = ffcmd::run_tool("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc=s=320x240:d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v",
                                        "libx264", "-b:v", "1M", "-c:a", "aac", out.string()});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().outermost().find("ffmpeg could not finish writing its output"), std::string::npos)
        << r.error().joined();
    auto checked = ffcmd::check_media_file(out);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().outermost(), out.string() + " is not a playable media file");
}

namespace {

// The lines after "--- last output ---" of a run_tool failure text.
std::vector<std::string> output_lines(const std::string& text) {
    constexpr std::string_view marker = "\n--- last output ---\n";
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    std::vector<std::string> lines;
    std::string_view rest = std::string_view(text).substr(at + marker.size());
    for (std::size_t start = 0; start <= rest.size();) {
        const auto nl = std::min(rest.find('\n', start), rest.size());
        lines.emplace_back(rest.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// ffmpeg that redrew its progress line with carriage returns for a whole
// encode, then met the error that ended the job and printed its last report
// after it. The message holds 20 short lines; the cause named on one line is
// the error, in both runner modes.
TEST(FfCmd, ProgressRedrawnWithCarriageReturnsIsManyLinesAndNeverTheCause) {
    TempDir tmp("ffcmd");
    const std::string dts =
        "[mp4 @ 0x5581] Application provided invalid, non monotonically increasing dts to muxer in stream 1";
    const std::string last = "frame=    1 fps=0.2 q=29.0 Lsize=     437kB time=00:00:00.00 "
                             "bitrate=55117415.4kbits/s speed=1.06e-05x    ";
    const fs::path tool = write_script(
        tmp / "ffmpeg-dts",
        "i=1; while [ $i -le 400 ]; do printf 'frame=%5d fps=0.2 q=29.0 size=     437kB time=00:00:00.00 "
        "bitrate=55117415.4kbits/s speed=1.06e-05x    \\r' $i >&2; i=$((i+1)); done\n"
        "printf '%s\\n%s\\n' '" + dts + "' '" + last + "' >&2\nexit 1\n");
    ScopedEnv env("MORVENCAL_FFMPEG", tool.string());
    for (bool timed : {false, true}) {
        progress::set_timed(timed, 1.0);
        auto r = ffcmd::run_tool(tool.string(), {});
        ASSERT_FALSE(r) << timed;
        const std::string text = r.error().outermost();
        EXPECT_EQ(text.rfind(tool.string() + " exited with exit code: 1\n--- last output ---\nframe=  383 ", 0), 0u)
            << text.substr(0, 300);
        const auto lines = output_lines(text);
        ASSERT_EQ(lines.size(), 20u) << timed;
        EXPECT_EQ(lines[17].substr(0, 11), "frame=  400") << timed;
        EXPECT_EQ(lines[18], dts);
        EXPECT_EQ(lines[19], last);
        EXPECT_EQ(ffcmd::failure_line(r.error().joined()), tool.string() + " exited with exit code: 1 - " + dts);
    }
    progress::set_timed(false, 1.0);
}

// A real encode that fills its disk after many progress reports: the error
// carries at most 20 short lines, and the one-line text names the full disk.
TEST(FfCmd, FullDiskAfterProgressGivesShortLinesAndNamesTheCause) {
    testsupport::TinyDisk disk(128);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    // Read at the frame rate with frequent reports, so ffmpeg redraws its
    // progress line dozens of times before the disk is full.
    auto r = ffcmd::run_tool("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-stats", "-stats_period",
                                        "0.02", "-re", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=20",
                                        "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M",
                                        (disk.path() / "out.mp4").string()});
    ASSERT_FALSE(r);
    const std::string text = r.error().outermost();
    const auto lines = output_lines(text);
    ASSERT_FALSE(lines.empty()) << text;
    EXPECT_LE(lines.size(), 20u);
    std::size_t reports = 0;
    for (const auto& line : lines) {
        EXPECT_LT(line.size(), 200u) << line.substr(0, 300);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        if (line.starts_with("frame=")) ++reports;
    }
    EXPECT_GE(reports, 2u) << text;
    const std::string line = ffcmd::failure_line(text);
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    EXPECT_EQ(line.find("frame="), std::string::npos) << line;
}

TEST(FfCmd, MediaFileCheck) {
    TempDir tmp("ffcmd");
    const fs::path good = tmp / "good.wav";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", good.string()});
    EXPECT_TRUE(ffcmd::check_media_file(good));
    testsupport::write_file(tmp / "text.mp4", "not a video");
    for (const fs::path& bad : {tmp / "text.mp4", tmp / "missing.mp4"}) {
        auto r = ffcmd::check_media_file(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().outermost(), bad.string() + " is not a playable media file");
        EXPECT_GE(r.error().chain().size(), 2u);
    }
}

TEST(FfCmd, MediaPathsNeverReadAsOptionsOrProtocols) {
    struct Case {
        std::string path, arg;
    } cases[] = {
        {"-cuts/a.mp4", "./-cuts/a.mp4"},
        {"-a.mp4", "./-a.mp4"},
        {"out:1/a.mp4", "./out:1/a.mp4"},
        {"pipe:1", "./pipe:1"},
        {"out/a:b.mp4", "out/a:b.mp4"},
        {"out/-a.mp4", "out/-a.mp4"},
        {"/abs/-x/a.mp4", "/abs/-x/a.mp4"},
        {"plain.mp4", "plain.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffcmd::media_path_arg(c.path), c.arg) << c.path;
    // A name that is not UTF-8 goes as its own bytes.
    EXPECT_EQ(ffcmd::media_path_arg(fs::path("clip\xff.mp4")), "clip\xff.mp4");
}

// A measure of a recording runs once for as long as the file stays what it
// was: asked again, it is answered as before without a new job; asked of a
// file put in its place (renamed over it, grown where it lies, or a link
// turned to another file), it runs again and says what the new file holds.
TEST(FfCmd, AMeasureRunsOncePerVersionOfItsFile) {
    TempDir tmp("ffcmd");
    const LoggedProgram logged(tmp.path(), "ffprobe-logged", "exec ffprobe \"$@\"");
    const fs::path& ffprobe = logged.program;
    const auto calls = [&] { return logged.calls(); };
    const auto clip = [&](const fs::path& out, int seconds) {
        testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=s=32x32:r=5:d={}", seconds), "-c:v",
                             "libx264", "-preset", "ultrafast", "-f", "mpegts", out.string()});
    };
    const fs::path rec = tmp / "rec.ts", link = tmp / "link.ts";
    clip(rec, 1);
    fs::create_symlink(rec, link);
    const auto duration = [&](const fs::path& file) {
        const ffcmd::Measure m{ffprobe.string(), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                                  file.string()}, file};
        auto said = ffcmd::run_measure(m);
        EXPECT_TRUE(said) << said.error().joined();
        return said ? std::string(util::trim(said->stdout_text)) : std::string();
    };

    const std::string one_second = duration(rec);
    EXPECT_EQ(calls(), 1u);
    EXPECT_EQ(duration(rec), one_second);
    EXPECT_EQ(calls(), 1u) << "the same measure of the same file ran again";
    duration(link);
    EXPECT_EQ(calls(), 2u) << "other arguments are another measure";
    duration(link);
    EXPECT_EQ(calls(), 2u);

    // Renamed over it: another file under the same name.
    clip(tmp / "new.ts", 3);
    fs::rename(tmp / "new.ts", rec);
    const std::string three_seconds = duration(rec);
    EXPECT_EQ(calls(), 3u);
    EXPECT_NE(three_seconds, one_second);
    // Grown where it lies: the same file, another version.
    {
        const std::string bytes = testsupport::read_file(rec);
        std::ofstream grow(rec, std::ios::binary | std::ios::app);
        grow << bytes;
    }
    duration(rec);
    EXPECT_EQ(calls(), 4u);
    // The link turned to another file.
    clip(tmp / "other.ts", 2);
    fs::remove(link);
    fs::create_symlink(tmp / "other.ts", link);
    EXPECT_NE(duration(link), three_seconds);
    EXPECT_EQ(calls(), 5u);
}

// A kept answer belongs to one version of its file, whatever its size: a
// file rewritten where it lies with as many bytes (a later modification
// time), and another file renamed over it with as many bytes and the old
// modification time, are measured again; also where the file system keeps
// no making time (ramfs), which leaves the device and the number to tell
// the renamed file. In a batch, a measure asked twice after one answered
// from those kept gets its own answer.
TEST(FfCmd, AKeptMeasureIsNeverAnotherVersionsOrAnotherMeasures) {
    TempDir tmp("ffcmd");
    // What it says is the file's bytes, so an old answer shows as old bytes.
    const LoggedProgram logged(tmp.path(), "read-logged", "exec cat \"$1\"");
    const fs::path& reader = logged.program;
    const auto calls = [&] { return logged.calls(); };
    const auto measure = [&](const fs::path& f) {
        auto said = ffcmd::run_measure({reader.string(), {f.string()}, f});
        EXPECT_TRUE(said) << said.error().joined();
        return said ? said->stdout_text : std::string();
    };
    const auto versions = [&](const fs::path& dir) {
        SCOPED_TRACE(dir.string());
        const fs::path file = dir / "rec.ts";
        const std::size_t before = calls();
        testsupport::write_file(file, "first take");
        const auto first_time = fs::last_write_time(file);
        EXPECT_EQ(measure(file), "first take");
        EXPECT_EQ(measure(file), "first take");
        EXPECT_EQ(calls(), before + 1);

        // Rewritten where it lies: the same file and size, a later time.
        testsupport::write_file(file, "other take");
        fs::last_write_time(file, first_time + std::chrono::seconds(2));
        EXPECT_EQ(measure(file), "other take");
        // Renamed over it: the same size and time, another file.
        const auto second_time = fs::last_write_time(file);
        testsupport::write_file(dir / "new.ts", "third take");
        fs::last_write_time(dir / "new.ts", second_time);
        fs::rename(dir / "new.ts", file);
        ASSERT_EQ(fs::last_write_time(file), second_time);
        EXPECT_EQ(measure(file), "third take");
        EXPECT_EQ(calls(), before + 3);
    };
    versions(tmp.path());
    testsupport::TinyDisk disk(64, false, "ramfs");
    if (!disk.skip_reason()) versions(disk.path());

    // One kept, then another asked twice: three answers, one new job.
    const fs::path file = tmp / "rec.ts", other = tmp / "other.ts";
    testsupport::write_file(other, "other recording");
    const auto probe = [&](const fs::path& f) {
        return render::Probe{reader.string(), {f.string()}, false, f};
    };
    const std::size_t before = calls();
    const auto said = render::run_probes({probe(file), probe(other), probe(other)});
    ASSERT_EQ(said.size(), 3u);
    const std::vector<std::string> expected{"third take", "other recording", "other recording"};
    for (std::size_t i = 0; i < said.size(); ++i) {
        ASSERT_TRUE(said[i]) << said[i].error().joined();
        EXPECT_EQ(*said[i], expected[i]) << "probe " << i;
    }
    EXPECT_EQ(calls(), before + 1);
}
