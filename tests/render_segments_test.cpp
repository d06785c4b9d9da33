// The segmented render against the one-call render of the same cut, on a tiny
// clip with the segment lengths lowered: frames, length, sound (a late one
// too), captions on both sides of every seam and on frame times, the hook's
// fade, the join's checks, the silence that holds a sound ending early or in
// a long packet, and the fallback to one call with its cause (a source that
// needs a rate filter among them).
// Also the hooked graph's own faults: the rate of its hook chain and a white
// fade that must leave every frame outside it as the layout made it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "edit.h"
#include "ffcmd.h"
#include "probe.h"
#include "render.h"
#include "render_hook.h"
#include "render_segments.h"
#include "support.h"

using testsupport::ScopedEnv;
using testsupport::six_threads;
using Tuning = testsupport::SegmentLengths;

namespace {

constexpr int kW = 90, kH = 160;
constexpr double kFps = 25.0;

// A hook through white from `start` of the source, at the body's start.
render::HookJoin white_hook(double start, double seconds, double hold, double fade) {
    render::HookJoin join;
    join.transition = "fadewhite";
    join.hook_start = start;
    join.hook_seconds = seconds;
    join.hook_offset = 0.0;
    join.hold_secs = hold;
    join.fade_secs = fade;
    join.audio_fade_secs = 0.12;
    return join;
}

Config tiny_config() {
    Config cfg;
    cfg.render.width = kW;
    cfg.render.height = kH;
    cfg.render.encoder = "libx264";
    return cfg;
}

// Captions as the layout burns them: big white words on a dark source, so a
// bright pixel in the frame is a caption.
void write_ass(const fs::path& path, const std::vector<std::pair<double, double>>& shown) {
    testsupport::write_ass_captions(path, kW, kH, shown);
}

std::string ffprobe_value(const fs::path& file, const std::vector<std::string>& what) {
    std::vector<std::string> args{"-v", "error"};
    args.insert(args.end(), what.begin(), what.end());
    args.insert(args.end(), {"-of", "csv=p=0", util::path_text(file)});
    auto r = testsupport::run_program("ffprobe", args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ',')) out.pop_back();
    return out;
}

int frame_count(const fs::path& video) {
    return std::atoi(
        ffprobe_value(video, {"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames"})
            .c_str());
}

double video_seconds(const fs::path& video) {
    return std::atof(ffprobe_value(video, {"-select_streams", "v:0", "-show_entries", "stream=duration"}).c_str());
}

// Grey frames of a video, decoded in order.
std::vector<std::string> grey_frames(const fs::path& video) {
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(video), "-map", "0:v:0", "-f", "rawvideo",
                                                 "-pix_fmt", "gray", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> frames;
    const std::size_t size = static_cast<std::size_t>(kW) * kH;
    for (std::size_t at = 0; at + size <= r.out.size(); at += size) frames.push_back(r.out.substr(at, size));
    return frames;
}

int bright_pixels(const std::string& frame) {
    int n = 0;
    for (char c : frame) n += static_cast<unsigned char>(c) > 180;
    return n;
}

// The seek of each later segment, read from the segment command file.
std::vector<double> segment_seeks(const fs::path& cmd_file) {
    std::vector<double> seeks;
    const std::string text = testsupport::read_file(cmd_file);
    std::size_t line_start = 0;
    int line = 0;
    while (line_start < text.size()) {
        const auto end = text.find('\n', line_start);
        const std::string l = text.substr(line_start, end - line_start);
        std::smatch m;
        if (line > 0 && l.find(".seg") != std::string::npos &&
            std::regex_search(l, m, std::regex(" -ss ([0-9.]+) "))) {
            seeks.push_back(std::atof(m[1].str().c_str()));
        }
        ++line;
        if (end == std::string::npos) break;
        line_start = end + 1;
    }
    return seeks;
}

// The hash of every picture a graph puts out, in order: ffmpeg with `args`
// (inputs, graph, map) writing framemd5 instead of encoding.
std::vector<std::string> graph_hashes(std::vector<std::string> args) {
    std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-nostdin"};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"-an", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
    auto r = testsupport::run_program("ffmpeg", full);
    EXPECT_EQ(r.code, 0) << r.err;
    return testsupport::framemd5_hashes(r.out);
}

// Time of the first packet of a file's first sound stream.
double first_sound_time(const fs::path& video) { return std::atof(testsupport::first_sound_packet(video).c_str()); }

// Where the sound is first heard, on the file's clock (a late first packet
// counts as silence before it).
double sound_onset(const fs::path& video) {
    const auto samples = testsupport::sound_samples(video);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) > 1000) return static_cast<double>(i) / 48000.0;
    }
    return -1.0;
}

std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path());
    }
    return out;
}

// A dark moving clip of 8 s at 25 fps with a tone.
class SegmentedRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("segments");
        testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=8,lutyuv=y=val/4", "-f", "lavfi", "-i",
                             "sine=f=330:sample_rate=48000:d=8", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                             "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", util::path_text(clip())});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path clip() { return dir_->path() / "clip.mp4"; }
    static fs::path root() { return dir_->path(); }

    static testsupport::TempDir* dir_;
};
testsupport::TempDir* SegmentedRender::dir_ = nullptr;

// Captions that start just before a seam and end just after it.
std::vector<std::pair<double, double>> around(const std::vector<double>& seams, double offset) {
    std::vector<std::pair<double, double>> shown;
    for (double s : seams) shown.push_back({s + offset - 0.3, s + offset + 0.3});
    return shown;
}

void expect_captions_at_seams(const std::vector<std::string>& frames, const std::vector<double>& seams,
                              double offset, const std::string& what) {
    for (double s : seams) {
        for (double dt : {-0.2, -0.04, 0.04, 0.2}) {
            const auto i = static_cast<std::size_t>(std::floor((s + offset + dt) * kFps + 1e-6));
            ASSERT_LT(i, frames.size()) << what;
            EXPECT_GT(bright_pixels(frames[i]), 30) << what << ": no caption at " << s + offset + dt;
        }
        for (double dt : {-0.6, 0.6}) {
            const auto i = static_cast<std::size_t>(std::floor((s + offset + dt) * kFps + 1e-6));
            EXPECT_LT(bright_pixels(frames[i]), 5) << what << ": a caption at " << s + offset + dt;
        }
    }
}

}  // namespace

TEST_F(SegmentedRender, PlainCutMatchesTheOneCallRender) {
    const Config cfg = tiny_config();
    const render::Span span{1.0, 7.0};
    // The seams of three segments over 6 s at 25 fps: frames 50 and 100.
    const std::vector<double> seams{2.0, 4.0};
    const fs::path work = dir_->path() / "plain";
    fs::create_directories(work);
    write_ass(work / "captions.ass", around(seams, 0.0));
    reframe::ReframePlan band;  // reads the source twice
    band.layout = reframe::Layout::GameOnly;
    band.main = reframe::CropSpec{80, 90, 40, 0, std::nullopt};
    band.block_height = 120;
    band.block_y = 20;
    band.background = "blur";

    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    {
        Tuning never(true);
        auto r = render::render_clip(root(), cfg, six_threads(), clip(), work / "captions.ass", work, one, band, span);
        ASSERT_TRUE(r) << r.error().joined();
    }
    const std::string one_cmd = testsupport::read_file(work / "ffmpeg_cmd.txt");
    Tuning low;
    testing::internal::CaptureStdout();
    auto r = render::render_clip(root(), cfg, six_threads(), clip(), work / "captions.ass", work, split, band, span);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->layout, "game_only");
    EXPECT_FALSE(r->fell_back);

    // The command file still holds the one call; the segments sit beside it.
    EXPECT_EQ(testsupport::read_file(work / "ffmpeg_cmd.txt"),
              std::regex_replace(one_cmd, std::regex("one\\.[0-9]+\\.part"), "split." +
                                                                                 std::to_string(::getpid()) + ".part"));
    const auto seeks = segment_seeks(work / "ffmpeg_cmd_segments.txt");
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_NEAR(seeks[0], 1.0 + seams[0] - 0.02, 1e-6);
    EXPECT_NEAR(seeks[1], 1.0 + seams[1] - 0.02, 1e-6);

    EXPECT_EQ(frame_count(split), frame_count(one));
    EXPECT_EQ(frame_count(split), 150);
    EXPECT_NEAR(video_seconds(split), video_seconds(one), 1e-3);
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
    expect_captions_at_seams(grey_frames(split), seams, 0.0, "segmented");
    expect_captions_at_seams(grey_frames(one), seams, 0.0, "one call");
    EXPECT_EQ(leftovers(work), std::vector<fs::path>{});
}

TEST_F(SegmentedRender, HookedCutMatchesTheOneCallRender) {
    const Config cfg = tiny_config();
    // Body: seconds 1 to 7; hook: 5.0 to 6.0. The cut is the hook's 25
    // frames and 11 frozen ones up to 1.34 s (34 frames), then the body from
    // 0.12 s (147 frames): 181 frames. The seams fall after the cut's frames
    // 60 and 121, at the body's frames 29 and 90.
    render::HookJoin join;
    join.transition = "fadewhite";
    join.hook_start = 5.0;
    join.hook_seconds = 1.0;
    join.hook_offset = 4.0;
    join.hold_secs = 0.45;
    join.fade_secs = 0.22;
    join.audio_fade_secs = 0.12;
    const double lead = 1.0 + 0.45 - 0.22;  // the body's time 0 on the cut's clock
    const std::vector<double> seams{29 / kFps, 90 / kFps};
    const fs::path work = dir_->path() / "hooked";
    fs::create_directories(work);
    write_ass(work / "captions.ass", around(seams, 0.0));
    const render::MediaInput body{clip(), render::Span{1.0, 7.0}};

    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    {
        Tuning never(true);
        auto r = render::render_with_hook(root(), cfg, six_threads(), body, clip(), 8.0, work / "captions.ass", work,
                                          one, std::nullopt, join);
        ASSERT_TRUE(r) << r.error().error.joined();
    }
    Tuning low;
    testing::internal::CaptureStdout();
    auto r = render::render_with_hook(root(), cfg, six_threads(), body, clip(), 8.0, work / "captions.ass", work,
                                      split, std::nullopt, join);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r) << r.error().error.joined();
    const auto seeks = segment_seeks(work / "ffmpeg_cmd_segments.txt");
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_NEAR(seeks[0], 1.0 + seams[0] - 0.02, 1e-6);
    EXPECT_NEAR(seeks[1], 1.0 + seams[1] - 0.02, 1e-6);

    EXPECT_EQ(frame_count(split), frame_count(one));
    EXPECT_EQ(frame_count(split), 181);
    EXPECT_NEAR(video_seconds(split), video_seconds(one), 1e-3);
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
    const auto frames = grey_frames(split);
    expect_captions_at_seams(frames, seams, lead, "segmented");
    expect_captions_at_seams(grey_frames(one), seams, lead, "one call");
    // The fade through white sits where the hook ends: the last frame of the
    // hook and the first of the body are bright all over, their neighbours a
    // fade's length away are not.
    // The fade through white sits where the hook ends: the hook's last frame
    // (33, at 1.32 s of 1.34) and the body's first are bright all over,
    // their neighbours a few frames away are not.
    const auto bright = [&](std::size_t i) { return bright_pixels(frames.at(i)); };
    EXPECT_GT(bright(33), kW * kH / 3);
    EXPECT_GT(bright(34), kW * kH / 3);
    EXPECT_LT(bright(29), kW * kH / 10);
    EXPECT_LT(bright(39), kW * kH / 10);
    EXPECT_EQ(leftovers(work), std::vector<fs::path>{});
}

// Renders the fixture's seconds 1 to 7 with `hw`, in segments where they are
// taken; what was printed comes back in `printed`.
Result<render::RenderResult> render_plain(const Config& cfg, const tier::HardwareProfile& hw, const fs::path& clip,
                                          const fs::path& work, const fs::path& out, std::string& printed) {
    testing::internal::CaptureStdout();
    auto r = render::render_clip(work.parent_path(), cfg, hw, clip, work / "captions.ass", work, out, std::nullopt,
                                 render::Span{1.0, 7.0});
    printed = testing::internal::GetCapturedStdout();
    return r;
}

// A segment that fails once another has started ends the others (here they
// would sleep for minutes), the fallback line names ffmpeg's last error
// line, and the segment commands are kept neither while the segments run nor
// after.
TEST_F(SegmentedRender, AFailedSegmentEndsTheOthersAndTheLineNamesTheCause) {
    const fs::path work = dir_->path() / "failing";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    const fs::path commands = render::segments_command_file(work);
    testsupport::write_file(commands, "an older render's segments\n");
    const fs::path standin = testsupport::write_script(
        dir_->path() / "bin/ffmpeg-seg1-fails",
        fmt::format("case \" $* \" in\n"
                    "*.seg1.mp4\" \"*) i=0; while [ ! -s '{1}.pids' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "  printf '[mp4 @ 0x55] Starting second pass\\n"
                    "segment refused: No space left on device\\nError initializing output stream 0:0 -- \\n"
                    "Conversion failed!\\n' >&2; exit 1 ;;\n"
                    "*.seg?.mp4\" \"*|*.audio.mp4\" \"*) [ -e '{0}' ] && touch '{1}.seen'; echo $$ >> '{1}.pids'; "
                    "exec sleep 120 ;;\n"
                    "esac\nexec ffmpeg \"$@\"\n",
                    util::path_text(commands), util::path_text(work / "standin")));
    ScopedEnv env("MORVENCAL_FFMPEG", standin.string());
    Tuning low;
    const fs::path out = work / "cut.mp4";
    std::string printed;
    auto running = std::async(std::launch::async,
                              [&] { return render_plain(tiny_config(), six_threads(), clip(), work, out, printed); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the render waited for the segments that sleep for 120 s";
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(printed, fmt::format("    segmented render failed, rendering in one call: {} exited with exit code: 1"
                                   " - segment refused: No space left on device\n",
                                   standin.string()));
    EXPECT_EQ(frame_count(out), 150);
    EXPECT_EQ(leftovers(work), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(commands));
    EXPECT_FALSE(fs::exists(work / "standin.seen")) << "the segment commands were written before the segments ran";
    std::istringstream pids(testsupport::read_file(work / "standin.pids"));
    for (long long pid; pids >> pid;) {
        EXPECT_FALSE(::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) << "segment " << pid << " still runs";
    }
}

// The segment commands sit beside a cut only when the segments made it: not
// when the finished cut could not take the target's place, nor after the
// next render of the folder was made in one call.
TEST_F(SegmentedRender, SegmentCommandsOnlyBesideACutTheyMade) {
    const fs::path work = dir_->path() / "commands";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    const fs::path commands = render::segments_command_file(work);
    const fs::path blocked = work / "blocked.mp4";
    testsupport::write_file(blocked / "in the way", "a folder where the cut goes");
    std::string printed;
    {
        Tuning low;
        auto r = render_plain(tiny_config(), six_threads(), clip(), work, blocked, printed);
        ASSERT_FALSE(r);
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(fs::exists(commands)) << "kept beside a cut that was not made";

        r = render_plain(tiny_config(), six_threads(), clip(), work, work / "cut.mp4", printed);
        ASSERT_TRUE(r) << r.error().joined();
        ASSERT_TRUE(fs::exists(commands));
    }
    Tuning never(true);
    auto r = render_plain(tiny_config(), six_threads(), clip(), work, work / "cut.mp4", printed);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_FALSE(fs::exists(commands)) << "kept after a render in one call";
    EXPECT_EQ(leftovers(work), std::vector<fs::path>{});
}

// Links at the names of this process's pieces and temporary cut (an archive
// may bring them, or a user who moves files to another disk): the segments,
// the sound pass, the list and the join each write a file of their own, and
// the files the links name keep every byte.
TEST_F(SegmentedRender, PiecesAreNeverWrittenThroughALink) {
    const fs::path work = dir_->path() / "linked";
    const fs::path users = dir_->path() / "users";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    testsupport::write_file(users / "notes.txt", "the user's notes");
    const fs::path out = work / "cut.mp4";
    const fs::path temp = util::own_part_path(out);
    std::vector<fs::path> names = render::segment_piece_paths(temp);
    names.push_back(temp);
    for (std::size_t i = 0; i < names.size(); ++i) {
        fs::create_symlink(i % 2 == 0 ? users / "notes.txt" : users / names[i].filename(), names[i]);
    }
    Tuning low;
    std::string printed;
    auto r = render_plain(tiny_config(), six_threads(), clip(), work, out, printed);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(printed, "") << "rendered in segments";
    EXPECT_EQ(frame_count(out), 150);
    EXPECT_EQ(testsupport::read_file(users / "notes.txt"), "the user's notes");
    std::vector<fs::path> in_users;
    for (const auto& e : fs::directory_iterator(users)) in_users.push_back(e.path().filename());
    EXPECT_EQ(in_users, std::vector<fs::path>{"notes.txt"});
    // The links left are those at the pieces a three-segment render has no use for.
    for (const auto& left : leftovers(work)) EXPECT_TRUE(fs::is_symlink(left)) << left;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// A real full disk under the output folder: the line says so.
TEST_F(SegmentedRender, AFullDiskIsNamedInTheFallbackLine) {
    testsupport::TinyDisk disk(16);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    const fs::path work = dir_->path() / "full";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    Tuning low;
    std::string printed;
    auto r = render_plain(tiny_config(), six_threads(), clip(), work, disk.path() / "cut.mp4", printed);
    EXPECT_FALSE(r) << "the cut fit on a disk of 16 KiB";
    EXPECT_EQ(printed.rfind("    segmented render failed, rendering in one call: ffmpeg ", 0), 0u) << printed;
    EXPECT_NE(printed.find("No space left on device"), std::string::npos) << printed;
    EXPECT_EQ(leftovers(disk.path()), std::vector<fs::path>{});
}

// The join's check holds every piece and the sound to the one call's cut:
// each fault a stand-in makes falls back with its line, and the one call
// makes the right cut.
struct SpoiledPiece {
    const char* name;
    std::string script;  // the stand-in's body
    const char* line;
};

void PrintTo(const SpoiledPiece& c, std::ostream* os) { *os << c.name; }

class SpoiledPieces : public SegmentedRender, public ::testing::WithParamInterface<SpoiledPiece> {};

TEST_P(SpoiledPieces, TheJoinsCheckFallsBackWithItsLine) {
    const auto& c = GetParam();
    Tuning low;
    const fs::path work = dir_->path() / "check" / c.name;
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    const fs::path standin = testsupport::write_script(work / "ffmpeg", c.script);
    ScopedEnv env("MORVENCAL_FFMPEG", standin.string());
    const fs::path out = work / "cut.mp4";
    std::string printed;
    auto r = render_plain(tiny_config(), six_threads(), clip(), work, out, printed);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(printed, fmt::format("    segmented render failed, rendering in one call: {}\n", c.line));
    EXPECT_EQ(frame_count(out), 150);
    EXPECT_EQ(ffprobe_value(out, {"-select_streams", "v:0", "-show_entries", "stream=width,height"}), "90,160");
    EXPECT_NEAR(std::atof(ffprobe_value(out, {"-select_streams", "a:0", "-show_entries", "stream=duration"}).c_str()),
                6.0, 0.03);
    EXPECT_FALSE(fs::exists(render::segments_command_file(work)));
    EXPECT_EQ(leftovers(work), std::vector<fs::path>{});
}

// The stand-ins run the real ffmpeg, then spoil the piece it wrote.
std::vector<SpoiledPiece> spoiled_pieces() {
    const std::string last_arg = "for last; do :; done\n";
    const std::string redo_seg1 =
        "case \" $* \" in *.seg1.mp4\" \"*) ffmpeg \"$@\" || exit 1\n"
        "  ffmpeg -y -hide_banner -loglevel error {} -i \"$last\" {} -c:v libx264 -preset ultrafast \"$last.x.mp4\"\n"
        "  exec mv \"$last.x.mp4\" \"$last\" ;;\nesac\nexec ffmpeg \"$@\"\n";
    // The sound pass reads only the first `seconds` of the source's span.
    const auto short_sound = [](const char* seconds) {
        return fmt::format("case \"$*\" in *.audio.mp4) exec ffmpeg -t {} \"$@\" ;; esac\nexec ffmpeg \"$@\"\n", seconds);
    };
    return {
        {"short_sound", short_sound("1"), "the joined cut's sound ends at 1.000s, not 6.000s"},
        // Short by less than a sixth of a second: still far more than the
        // encoder's own framing.
        {"sound_short_by_0_12s", short_sound("5.88"), "the joined cut's sound ends at 5.880s, not 6.000s"},
        {"small_segment", last_arg + fmt::format(fmt::runtime(redo_seg1), "", "-vf scale=46:80"),
         "segment 2 of 3 is 46x80, not 90x160"},
        {"slow_segment", last_arg + fmt::format(fmt::runtime(redo_seg1), "-r 20", ""),
         "segment 2 of 3 runs at 20.000 fps, not 25.000"},
        {"frame_short", last_arg + "n=0; prev=; for a; do [ \"$prev\" = -frames:v ] && n=$a; prev=$a; done\n" +
                            fmt::format(fmt::runtime(redo_seg1), "", "-frames:v $((n - 1))"),
         "the joined cut has 149 frames, not 150"},
        // Every sought read (the later segments') lands a frame later than
        // planned, and ends a frame later: the count, the length and the
        // sound are the one call's, the pictures are not.
        {"segments_a_frame_late",
         "case \" $* \" in *\" -ss \"*)\n"
         "  late=\n"
         "  for a; do\n"
         "    shift\n"
         "    [ -n \"$late\" ] && a=$(awk -v t=\"$a\" 'BEGIN { printf \"%.6f\", t + 0.04 }')\n"
         "    case $a in -ss|-to) late=1 ;; *) late= ;; esac\n"
         "    set -- \"$@\" \"$a\"\n"
         "  done ;;\n"
         "esac\n"
         "exec ffmpeg \"$@\"\n",
         "segment 2 of 3 starts on another frame than the one call's"},
    };
}

INSTANTIATE_TEST_SUITE_P(Stand_ins, SpoiledPieces, ::testing::ValuesIn(spoiled_pieces()),
                         [](const ::testing::TestParamInfo<SpoiledPiece>& info) { return info.param.name; });

// Segments are for libx264 only, and never more than four of them however
// many processors there are.
TEST_F(SegmentedRender, SegmentsOnlyForLibx264AndAtMostFour) {
    EXPECT_EQ(render::segment_count(3600.0, 64), 4u);
    EXPECT_EQ(render::segment_count(3600.0, 6), 3u);
    Tuning low;
    tier::HardwareProfile many;
    many.cpu_threads = 16;
    const fs::path work = dir_->path() / "choice";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    std::string printed;
    auto r = render_plain(tiny_config(), many, clip(), work, work / "four.mp4", printed);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(frame_count(work / "four.mp4"), 150);
    const std::string commands = testsupport::read_file(render::segments_command_file(work));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), '\n'), 5) << commands;  // four segments and the sound

    Config x265 = tiny_config();
    x265.render.encoder = "libx265";
    r = render_plain(x265, many, clip(), work, work / "x265.mp4", printed);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(r->encoder, "libx265");
    EXPECT_EQ(frame_count(work / "x265.mp4"), 150);
    EXPECT_FALSE(fs::exists(render::segments_command_file(work))) << "libx265 was rendered in segments";
    EXPECT_EQ(ffprobe_value(work / "x265.mp4", {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}),
              "hevc");
}

// A long hook puts the first seam, by shares of frames, inside the body's
// fade in: the seam moves past it, and no frame of the fade comes out unfaded.
TEST_F(SegmentedRender, TheFirstSeamStaysPastTheHooksFade) {
    // Body: seconds 1 to 7 (150 frames); hook: 1.00 to 3.92 s. The cut is
    // 68 hook frames, then the body from its frame 5, fading in over frames
    // 5-9 (0.2 s). Equal shares would start the second segment at the body's
    // frame 8.
    const render::HookJoin join = white_hook(1.0, 2.92, 0.0, 0.4);
    const fs::path work = dir_->path() / "longhook";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    const render::MediaInput body{clip(), render::Span{1.0, 7.0}};
    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    {
        Tuning never(true);
        auto r = render::render_with_hook(root(), tiny_config(), six_threads(), body, clip(), 8.0,
                                          work / "captions.ass", work, one, std::nullopt, join);
        ASSERT_TRUE(r) << r.error().error.joined();
    }
    Tuning low;
    testing::internal::CaptureStdout();
    auto r = render::render_with_hook(root(), tiny_config(), six_threads(), body, clip(), 8.0, work / "captions.ass",
                                      work, split, std::nullopt, join);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r) << r.error().error.joined();
    ASSERT_TRUE(fs::exists(render::segments_command_file(work))) << "not rendered in segments";
    const auto a = grey_frames(one), b = grey_frames(split);
    ASSERT_EQ(a.size(), 213u);
    ASSERT_EQ(b.size(), a.size());
    const auto mean = [](const std::string& f) {
        double sum = 0.0;
        for (char c : f) sum += static_cast<unsigned char>(c);
        return sum / static_cast<double>(f.size());
    };
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(mean(b[i]), mean(a[i]), 6.0) << "frame " << i;
    EXPECT_GT(mean(a[71]), 40.0) << "the fixture's fade is not where the seam would be";
}

// A hooked cut's sound pass cut short fails the joined cut's check, as a
// plain cut's does: the hook's and the body's sound are reckoned on their own
// clocks, which leaves no room for a sound that stops 5 s early.
TEST_F(SegmentedRender, AHookedCutWhoseSoundStopsShortKeepsTheOneCall) {
    const render::HookJoin join = white_hook(2.0, 1.0, 0.45, 0.22);
    const fs::path work = dir_->path() / "shorthooked";
    fs::create_directories(work);
    write_ass(work / "captions.ass", {});
    const fs::path standin = testsupport::write_script(
        work / "ffmpeg", "for last; do :; done\n"
                         "case \"$*\" in *.audio.mp4) ffmpeg \"$@\" || exit 1\n"
                         "  ffmpeg -y -hide_banner -loglevel error -i \"$last\" -t 2 -c copy \"$last.x.mp4\" || exit 1\n"
                         "  exec mv \"$last.x.mp4\" \"$last\" ;;\nesac\nexec ffmpeg \"$@\"\n");
    ScopedEnv env("MORVENCAL_FFMPEG", standin.string());
    Tuning low;
    const fs::path out = work / "cut.mp4";
    testing::internal::CaptureStdout();
    auto r = render::render_with_hook(root(), tiny_config(), six_threads(), {clip(), render::Span{1.0, 7.0}}, clip(),
                                      8.0, work / "captions.ass", work, out, std::nullopt, join);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().error.joined();
    EXPECT_EQ(printed.rfind("    segmented render failed, rendering in one call: the joined cut's sound ends at 2.", 0),
              0u)
        << printed;
    EXPECT_FALSE(fs::exists(render::segments_command_file(work)));
    EXPECT_GT(std::atof(ffprobe_value(out, {"-select_streams", "a:0", "-show_entries", "stream=duration"}).c_str()), 7.0);
}

// Captions whose events start exactly on frame times, in a cut split into
// three: the graph of every segment puts out exactly the one call's
// pictures, frame for frame (the encoder left out).
class SegmentGraphs : public ::testing::TestWithParam<const char*> {};

TEST_P(SegmentGraphs, PutOutTheOneCallsPicturesAtEveryRate) {
    const char* rate = GetParam();
    testsupport::TempDir dir("seggraph");
    const fs::path clip = dir / "clip.mp4";
    // With sound: the render maps it, and reading it may move where
    // ffmpeg starts the clock.
    testsupport::ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=160x90:r={}:d=8,lutyuv=y=val/4", rate),
                         "-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=8", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                         util::path_text(clip)});
    // A new caption every 0.2 s (six frames at 30 fps, five at 25).
    std::vector<std::pair<double, double>> shown;
    for (int i = 0; i < 30; ++i) shown.push_back({0.2 * i, 0.2 * (i + 1)});
    write_ass(dir / "captions.ass", shown);
    const std::string text = testsupport::read_file(dir / "captions.ass");
    std::string numbered;
    int n = 10;
    for (std::size_t at = 0, next; (next = text.find("WWW", at)) != std::string::npos; at = next + 3) {
        numbered += text.substr(at, next - at) + std::to_string(n++);
    }
    numbered += text.substr(text.rfind("WWW") + 3);
    testsupport::write_file(dir / "captions.ass", numbered);

    const Config cfg = tiny_config();
    const render::MediaInput input{clip, render::Span{1.0, 7.0}};
    const auto graph =
        render::build_filter(dir.path(), cfg, dir / "captions.ass", std::nullopt, render::seek_offset(input.span));
    Tuning low;
    const auto plan = render::plan_plain_segments(cfg, six_threads(), input, graph, "libx264", dir / "cut.part.mp4");
    ASSERT_TRUE(plan) << plan.error().reason;
    ASSERT_EQ(plan->video.size(), 3u);

    std::vector<std::string> one_call;
    render::push_input_args(input, one_call);
    one_call.insert(one_call.end(), {"-vf", graph.text});
    const auto expected = graph_hashes(one_call);
    std::vector<std::string> got;
    for (const auto& job : plan->video) {
        // The segment's own inputs, graph and frame count; no encoder.
        const auto codec = std::find(job.args.begin(), job.args.end(), "-c:v");
        ASSERT_NE(codec, job.args.end());
        const auto hashes = graph_hashes(std::vector<std::string>(job.args.begin(), codec));
        got.insert(got.end(), hashes.begin(), hashes.end());
    }
    ASSERT_GE(expected.size(), 150u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, SegmentGraphs, ::testing::Values("30", "25", "30000/1001"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = std::string("fps_") + info.param;
                             std::replace(name.begin(), name.end(), '/', '_');
                             return name;
                         });

// A source whose sound starts half a second after its picture: the
// segmented cut's sound starts where the one call's does, for a cut of the
// source and for a body stitched from ranges of it, whose sound is heard
// where it is in the source's own cut.
class LateSound : public ::testing::TestWithParam<bool> {};

TEST_P(LateSound, StartsWhereTheOneCallPutsIt) {
    const bool stitch = GetParam();
    testsupport::TempDir dir("latesound");
    const fs::path source = dir / "late.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=8,lutyuv=y=val/4", "-itsoffset", "0.5", "-f",
                         "lavfi", "-i", "sine=f=330:sample_rate=48000:d=7.5", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", util::path_text(source)});
    fs::path input = source;
    if (stitch) {
        input = dir / "stitched.mp4";
        auto media = probe::probe_media(source);
        ASSERT_TRUE(media) << media.error().joined();
        auto st = edit::stitch_segments(six_threads(), *media, source, {{0.0, 3.0}, {4.0, 7.0}}, input);
        ASSERT_TRUE(st) << st.error().joined();
    }
    write_ass(dir / "captions.ass", {});
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    {
        Tuning never(true);
        auto r = render::render_clip(dir.path(), tiny_config(), six_threads(), input, dir / "captions.ass", work, one,
                                     std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << r.error().joined();
    }
    Tuning low;
    testing::internal::CaptureStdout();
    auto r = render::render_clip(dir.path(), tiny_config(), six_threads(), input, dir / "captions.ass", work, split,
                                 std::nullopt, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r) << r.error().joined();
    ASSERT_TRUE(fs::exists(render::segments_command_file(work))) << "not rendered in segments";
    EXPECT_EQ(frame_count(split), frame_count(one));
    EXPECT_NEAR(first_sound_time(split), first_sound_time(one), 1.0 / kFps);
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
    EXPECT_NEAR(sound_onset(split), sound_onset(one), 1.0 / kFps);
    // Heard half a second in as a player plays it too, sample after sample.
    EXPECT_NEAR(sound_onset(testsupport::as_played(one, dir.path())), 0.5, 1.0 / kFps);
    // The stitched body's sound is heard where the source's is.
    EXPECT_NEAR(sound_onset(one), sound_onset(source), 1.0 / kFps);
    EXPECT_NEAR(sound_onset(source), 0.5, 1.0 / kFps);
}

INSTANTIATE_TEST_SUITE_P(Bodies, LateSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "stitched" : "source"; });

TEST(HookedGraphFaults, NoSourceRateAndAWhiteFadeThatTouchesOnlyItsFrames) {
    testsupport::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=4", "-f", "lavfi", "-i",
                         "sine=f=330:sample_rate=48000:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", "-shortest", util::path_text(clip)});
    const Config cfg = tiny_config();
    const fs::path ass = dir / "captions.ass";
    write_ass(ass, {});
    const auto layout = render::build_filter(dir.path(), cfg, ass, std::nullopt);
    render::HookJoin join;
    join.transition = "fadewhite";
    join.hook_start = 2.0;
    join.hook_seconds = 1.0;
    join.hook_offset = 1.0;
    join.hold_secs = 0.0;
    join.fade_secs = 0.4;
    join.audio_fade_secs = 0.12;
    auto parts = render::hooked_graph_parts(layout, join, "25/1");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->text().find("source_fps"), std::string::npos) << parts->text();
    EXPECT_NE(parts->text().find("fps=25/1,"), std::string::npos) << parts->text();

    const auto hashes = graph_hashes;
    const std::string c = util::path_text(clip);
    // The cut's picture: 1 s of hook (fading from 0.8 s), then the body
    // (seconds 1 to 3 of the clip) from 0.2 s.
    const auto cut = hashes({"-ss", "1.000", "-to", "3.000", "-i", c, "-ss", "2.000", "-t", "1.000", "-i", c,
                             "-filter_complex", parts->video, "-map", "[v]"});
    const auto hook_alone = hashes({"-ss", "2.000", "-t", "1.000", "-i", c, "-vf", layout.text});
    const auto body_alone = hashes({"-ss", "1.000", "-to", "3.000", "-i", c, "-vf", layout.text});
    ASSERT_EQ(hook_alone.size(), 25u);
    ASSERT_EQ(body_alone.size(), 50u);
    ASSERT_EQ(cut.size(), 25u - 5 + 50 - 5);  // the hook ends at 0.8 s, the body starts at 0.2 s
    // The hook fades out from 0.6 s to 0.8 s, the body in from 0.2 s to 0.4 s.
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(cut[i], hook_alone[i]) << "hook frame " << i;
    for (std::size_t i = 25; i < cut.size(); ++i) EXPECT_EQ(cut[i], body_alone[i - 20 + 5]) << "body frame " << i;
    // The faded frames are faded.
    EXPECT_NE(cut[15], hook_alone[15]);
    EXPECT_NE(cut[20], body_alone[5]);
}

TEST(HookedRenderPaths, BracketsAndQuotesInTheProjectPathReachTheCaptionFilter) {
    testsupport::TempDir dir;
    const fs::path root = dir / "proj [x]'s [0:v]";
    const fs::path work = root / "work/clip";
    fs::create_directories(work);
    const fs::path clip = root / "clip.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=2", "-f", "lavfi", "-i",
                         "sine=f=330:sample_rate=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", "-shortest", util::path_text(clip)});
    write_ass(work / "captions.ass", {{0.0, 5.0}});
    render::HookJoin join;
    join.transition = "fadeblack";
    join.hook_start = 1.0;
    join.hook_seconds = 0.5;
    join.hook_offset = 1.0;
    join.hold_secs = 0.0;
    join.fade_secs = 0.2;
    join.audio_fade_secs = 0.12;
    const fs::path out = root / "cut.mp4";
    auto r = render::render_with_hook(root, tiny_config(), tier::HardwareProfile{}, {clip, std::nullopt}, clip, 2.0,
                                      work / "captions.ass", work, out, std::nullopt, join);
    ASSERT_TRUE(r) << r.error().error.joined();
    // The captions were burned in: the path inside the quotes stayed whole.
    const auto frames = grey_frames(out);
    ASSERT_GT(frames.size(), 30u);
    EXPECT_GT(bright_pixels(frames[30]), 30);
}

TEST(RelabelGraph, BackslashesInsideQuotesAreLiteralAsFfmpegReadsThem) {
    // 'a\'\''b' is one quoted run a\, an escaped quote, and a quoted b: the
    // label after it is outside quotes.
    EXPECT_EQ(render::relabel_graph("[0:v]ass='a\\'\\''b[c]'[v]", "h_", {"[h_in0]"}),
              "[h_in0]ass='a\\'\\''b[c]'[h_v]");
}

// Renders `body` (a hooked cut where `join` is given, its hook from the
// same recording) into "one.mp4" in `work` in one call, then into
// "split.mp4" with the segment lengths lowered: in segments, with nothing
// printed, unless `one_call` gives the line that keeps the one call.
void render_in_segments(const fs::path& dir, const Config& cfg, const render::HookJoin* join,
                        const render::MediaInput& body, const fs::path& work, const std::string& one_call = "") {
    fs::create_directories(work);
    auto render_to = [&](const fs::path& out) -> Status {
        if (join) {
            auto r = render::render_with_hook(dir, cfg, six_threads(), body, body.path, 8.0, dir / "captions.ass",
                                              work, out, std::nullopt, *join);
            if (!r) return tl::unexpected(r.error().error);
            return {};
        }
        auto r = render::render_clip(dir, cfg, six_threads(), body.path, dir / "captions.ass", work, out,
                                     std::nullopt, body.span);
        if (!r) return tl::unexpected(r.error());
        return {};
    };
    {
        Tuning never(true);
        auto st = render_to(work / "one.mp4");
        ASSERT_TRUE(st) << st.error().joined();
    }
    Tuning low;
    testing::internal::CaptureStdout();
    auto st = render_to(work / "split.mp4");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), one_call);
    ASSERT_TRUE(st) << st.error().joined();
    EXPECT_EQ(fs::exists(render::segments_command_file(work)), one_call.empty()) << "rendered in segments or not";
}

// At 60 fps a frame is shorter than the sound's last, padded AAC frame: the
// one call's own sound ends a little past its picture (44.1 kHz, whose
// seconds are no whole number of AAC frames), and a segmented cut with the
// same sound must not be taken for a failed one.
class HighRateSound : public ::testing::TestWithParam<bool> {};

TEST_P(HighRateSound, SegmentsOfA60FpsCutAreKept) {
    const bool hooked = GetParam();
    testsupport::TempDir dir("rate60");
    const fs::path clip = dir / "clip.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=60:d=8,lutyuv=y=val/4", "-f", "lavfi", "-i",
                         "sine=f=330:sample_rate=44100:d=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", util::path_text(clip)});
    write_ass(dir / "captions.ass", {});
    // The default hold and fades, a 3 s hook from the clip's start and the
    // whole clip as the body: the one call's sound ends about 0.03 s after
    // its picture.
    const render::HookJoin join = testsupport::default_hook_join("fadewhite", 0.0, 3.0);
    const render::MediaInput body{clip, std::nullopt};
    const fs::path work = dir / (hooked ? "hooked" : "plain");
    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    ASSERT_NO_FATAL_FAILURE(render_in_segments(dir.path(), tiny_config(), hooked ? &join : nullptr, body, work));
    EXPECT_EQ(frame_count(split), frame_count(one));
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
}

INSTANTIATE_TEST_SUITE_P(Cuts, HighRateSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "hooked" : "plain"; });

// A 60 fps recording whose frame times jitter by up to 3 ms on a 1/90000
// clock, its header stating the clock as its rate and its frames coded out of
// order (as game-capture tools write them): at its own rate the one call
// puts its frames on their grid, and the segments, each putting its own
// frames on it, show the one call's pictures, frame for frame, with its
// sound, for a stretch of it and for the whole recording, whose last frame
// the muxer gave a single tick. Where a body frame of a hooked cut lies
// within 0.05 of a tick of half a tick off the body's first (frames off by
// -3.9, 0 and +3.9 ms in turn), the join's rounding could put it on either
// tick: the cut keeps the one call. A stretch whose first frame lies so far
// off the others' grid that counting from it would move one of them is
// counted from the grid, in segments too.
struct GridTailRow {
    const char* name;
    bool hooked;
    bool whole;  // the whole recording, or seconds 1 to 7.5
    const char* jitter = "0.003*sin(N*2.1)";  // seconds, of frame N
};
void PrintTo(const GridTailRow& row, std::ostream* os) { *os << row.name; }

class GridTail : public ::testing::TestWithParam<GridTailRow> {};

// The seconds given to `option` (-ss, -to) first in a command line; nothing where it has none.
std::optional<double> option_seconds(const std::string& line, const std::string& option) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + option + " ([0-9.]+) "))) return std::nullopt;
    return std::stod(m[1].str());
}

// Fails unless each picture segment but the last (the commands written
// beside the cut, one a line) reads past the next one's first frame: the
// rate filter shows a frame up to the next one's tick, and a read ending on
// that frame could end its own last frame early.
void expect_reads_past_each_seam(const fs::path& commands) {
    std::vector<std::string> pictures;
    std::istringstream lines(testsupport::read_file(commands));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" -filter_complex ") != std::string::npos) pictures.push_back(line);
    }
    ASSERT_GE(pictures.size(), 2u) << testsupport::read_file(commands);
    for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
        const auto to = option_seconds(pictures[i], "-to");
        const auto next = option_seconds(pictures[i + 1], "-ss");
        ASSERT_TRUE(to && next) << pictures[i] << "\n" << pictures[i + 1];
        EXPECT_GT(*to, *next + 0.002) << "segment " << i << " ends its read at " << *to
                                           << " s, on the next one's first frame at " << *next << " s";
    }
}

TEST_P(GridTail, SegmentsOfAJitteringRecordingShowTheOneCallsPictures) {
    const GridTailRow& row = GetParam();
    const bool hooked = row.hooked;
    testsupport::TempDir dir("gridtail");
    const fs::path clip = dir / "jitter.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i",
                         fmt::format("testsrc2=s=160x90:r=60:d=8,lutyuv=y=val/4,settb=1/90000,"
                                     "setpts='(N/60+{})/TB'",
                                     row.jitter),
                         "-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=8", "-c:v", "libx264", "-preset",
                         "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-fps_mode", "passthrough",
                         "-enc_time_base", "1/90000", "-video_track_timescale", "90000", util::path_text(clip)});
    // A clock stated as the rate: 90000/1, or 240/1 for frames off by a few steps.
    ASSERT_GT(render::rate_fps(ffprobe_value(clip, {"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate"})),
              210.0);
    write_ass(dir / "captions.ass", {});
    const render::HookJoin join = testsupport::default_hook_join("fadewhite", 4.0, 2.0);
    const render::MediaInput body{clip, row.whole ? std::nullopt : std::optional(render::Span{1.0, 7.5})};
    const fs::path work = dir / (hooked ? "hooked" : "plain");
    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    // Lossless, so the pictures compare whatever the encoders' threads.
    Config cfg = tiny_config();
    cfg.render.cq = 0;
    ASSERT_NO_FATAL_FAILURE(render_in_segments(dir.path(), cfg, hooked ? &join : nullptr, body, work));
    expect_reads_past_each_seam(render::segments_command_file(work));
    EXPECT_NE(testsupport::read_file(work / "ffmpeg_cmd.txt").find("fps=60/1:start_time=0:round=up"),
              std::string::npos);
    const auto want = testsupport::picture_hashes(one);
    ASSERT_GE(want.size(), 380u);
    testsupport::expect_same_pictures(testsupport::picture_hashes(split), want);
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
}

INSTANTIATE_TEST_SUITE_P(Recordings, GridTail,
                         ::testing::Values(GridTailRow{"Stretch", false, false}, GridTailRow{"Whole", false, true},
                                           GridTailRow{"HookedStretch", true, false},
                                           GridTailRow{"HookedWhole", true, true},
                                           GridTailRow{"HookedWholeNearHalfATick", true, true,
                                                       "0.0039*(mod(N,3)-1)+0.0002*sin(N*1.7)"},
                                           GridTailRow{"StretchFromAFrameFarOffTheOthersGrid", false, false,
                                                       "0.007*eq(N,60)+0.003*sin(N*2.1)"},
                                           GridTailRow{"StretchJitteringBy6ms", false, false,
                                                       "0.006*gt(N,0)*(2*random(0)-1)"},
                                           GridTailRow{"HookedStretchJitteringBy6ms", true, false,
                                                       "0.006*gt(N,0)*(2*random(0)-1)"},
                                           GridTailRow{"HookedStretchWithABodyFrameJitteringOverTheFadesMiddle", true,
                                                       false, "0.006*gt(N,0)*sin(N*1.3)"}),
                         [](const ::testing::TestParamInfo<GridTailRow>& info) { return std::string(info.param.name); });

namespace {

// The sound packets' start and length in a file's first sound stream, on the
// file's clock.
std::vector<std::pair<double, double>> sound_packets(const fs::path& video) {
    const std::string text =
        ffprobe_value(video, {"-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time"});
    std::vector<std::pair<double, double>> packets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        double start = 0.0, length = 0.0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &start, &length) == 2) packets.emplace_back(start, length);
    }
    return packets;
}

// The cut of `span` rendered into `one` in one call, and into `split` (in
// the same folder) where segments may be short; what the second printed.
void render_both_ways(const fs::path& dir, const fs::path& source, const render::Span& span, const fs::path& one,
                      const fs::path& split, std::string& printed) {
    write_ass(dir / "captions.ass", {});
    const fs::path work = one.parent_path();
    fs::create_directories(work);
    {
        Tuning never(true);
        auto r = render::render_clip(dir, tiny_config(), six_threads(), source, dir / "captions.ass", work, one,
                                     std::nullopt, span);
        ASSERT_TRUE(r) << r.error().joined();
    }
    Tuning low;
    testing::internal::CaptureStdout();
    auto r = render::render_clip(dir, tiny_config(), six_threads(), source, dir / "captions.ass", work, split,
                                 std::nullopt, span);
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().joined();
}

// A segmented plain cut whose sound pass is held with silence as the one
// call holds its sound (a two-pass body is such a cut): the joined cut's
// sound is the one call's, sample for sample.
struct HeldSoundCase {
    const char* name;
    // Writes the source into `dir` and gives it with the cut's span.
    std::function<std::pair<fs::path, render::Span>(const fs::path& dir)> make;
};

void PrintTo(const HeldSoundCase& c, std::ostream* os) { *os << c.name; }

class HeldSound : public ::testing::TestWithParam<HeldSoundCase> {};

TEST_P(HeldSound, TheSegmentedCutsSoundIsTheOneCalls) {
    testsupport::TempDir dir("heldsound");
    const auto [source, span] = GetParam().make(dir.path());
    const fs::path work = dir / "work", one = work / "one.mp4", split = work / "split.mp4";
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(render_both_ways(dir.path(), source, span, one, split, printed));
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(fs::exists(render::segments_command_file(work))) << "not rendered in segments";
    EXPECT_EQ(frame_count(split), frame_count(one));
    EXPECT_EQ(testsupport::sound_samples(split).size(), testsupport::sound_samples(one).size()) << "samples of sound";
    EXPECT_EQ(testsupport::sound_md5(split), testsupport::sound_md5(one));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, HeldSound,
    ::testing::Values(
        // The sound stops 1.5 s before the cut's end: the sound pass is
        // padded with what the source lacks after its last packet.
        HeldSoundCase{"SoundStoppingBeforeTheCutsEnd",
                      [](const fs::path& dir) {
                          const fs::path src = dir / "short.mp4";
                          testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=8,lutyuv=y=val/4",
                                               "-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=5.5", "-c:v",
                                               "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                                               "-c:a", "aac", util::path_text(src)});
                          return std::pair{src, render::Span{1.0, 7.0}};
                      }},
        // Opus in Matroska, its packets 60 ms long, then 100 ms: the cut
        // ends 90 ms into a long one, which sounds to the cut's end. Taken
        // for a usual one, it would leave more than an AAC frame to hold with
        // silence.
        HeldSoundCase{"OpusPacketsOfTwoLengths",
                      [](const fs::path& dir) {
                          const std::string a = util::path_text(dir / "a.mka"), b = util::path_text(dir / "b.mka");
                          const std::string sound = util::path_text(dir / "sound.mka");
                          testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=5", "-c:a",
                                               "libopus", "-frame_duration", "60", a});
                          testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=330:sample_rate=48000:d=2.5", "-c:a",
                                               "libopus", "-frame_duration", "100", b});
                          testsupport::write_file(dir / "sound.txt", "file 'a.mka'\nfile 'b.mka'\n");
                          testsupport::ffmpeg({"-f", "concat", "-safe", "0", "-i", util::path_text(dir / "sound.txt"),
                                               "-c", "copy", sound});
                          // The cut reads up to the time of the frame after
                          // its last (frames every 40 ms from 0): the sound
                          // is moved so that one falls 90 ms into the first
                          // long packet from 6 s on.
                          double first = 0.0;
                          for (const auto& [at, length] : sound_packets(sound)) {
                              if (at >= 6.0 && std::abs(length - 0.1) < 1e-6) {
                                  first = at;
                                  break;
                              }
                          }
                          EXPECT_GT(first, 6.0) << "no 100 ms packet after 6 s";
                          const double frame = std::ceil((first + 0.09) / 0.04) * 0.04;
                          const double later = std::round((frame - 0.09 - first) * 1000.0) / 1000.0;
                          const fs::path src = dir / "opus.mkv";
                          testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=8,lutyuv=y=val/4",
                                               "-itsoffset", fmt::format("{:.3f}", later), "-i", sound, "-map", "0:v",
                                               "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                               "-pix_fmt", "yuv420p", "-c:a", "copy", util::path_text(src)});
                          const auto packets = sound_packets(src);
                          EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [&](const auto& p) {
                              return std::abs(p.first - (frame - 0.09)) < 0.0015 && std::abs(p.second - 0.1) < 1e-6;
                          })) << "no 100 ms packet 90 ms before " << frame << " s";
                          const double end = frame - 0.01;
                          return std::pair{src, render::Span{1.0, end}};
                      }}),
    [](const ::testing::TestParamInfo<HeldSoundCase>& info) { return std::string(info.param.name); });

// A source that lacks frames early in the cut is rendered at its rate by a
// rate filter counting from the cut's first frame: segments, each counting
// from its own, would show other frames. The cut keeps the one call's
// pictures.
TEST(RateTail, ACutWithFramesMissingEarlyKeepsTheOneCallsPictures) {
    testsupport::TempDir dir("ratetail");
    const fs::path source = dir / "gap.mp4";
    // Frames 30 to 40 (1.2 s to 1.6 s) left out, the rest of the frames even.
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=8,lutyuv=y=val/4", "-f", "lavfi", "-i",
                         "sine=f=330:sample_rate=48000:d=8", "-vf", "select='not(between(n,30,40))'", "-fps_mode",
                         "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", util::path_text(source)});
    const fs::path work = dir / "work", one = work / "one.mp4", split = work / "split.mp4";
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(render_both_ways(dir.path(), source, render::Span{1.0, 7.0}, one, split, printed));
    EXPECT_EQ(printed, "    rendering in one call: the source's frame rate varies\n");
    const auto want = testsupport::picture_hashes(one);
    ASSERT_EQ(want.size(), 150u);
    testsupport::expect_same_pictures(testsupport::picture_hashes(split), want);
}

}  // namespace
