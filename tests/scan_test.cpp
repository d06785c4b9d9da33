// The scan command, end to end through the built program with real ffprobe
// over tiny generated clips; plus the duration and size texts.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "scan.h"
#include "support.h"

namespace {

using testsupport::TempDir;

// Splits output into lines without their newlines. A final newline adds no empty entry, but a
// blank line inside the text becomes an empty string, and the tests below use those to find where
// blocks end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts a newline after every line, so for text ending in a newline joined(lines_of(text)) gives
// the text back; used to compare a tail of the output as one string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(ScanTexts, DurationTakesMinutesBeforeRounding) {
    // Minutes come from the unrounded seconds and only the remainder is rounded to two places. So
    // 59.999 s gives 0 minutes, the remainder rounds to 60.00, and the text is "0:60.00". Negative
    // and NaN inputs both print as zero.
    const std::pair<double, const char*> cases[] = {
        {65.3, "1:05.30"},   {0.0, "0:00.00"},  {754.5, "12:34.50"}, {59.999, "0:60.00"},
        {-3.0, "0:00.00"},   {std::nan(""), "0:00.00"}, {1.021, "0:01.02"}, {3600.0, "60:00.00"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(scan::duration_text(secs), text) << secs;
    // Far beyond any real clip: the minutes saturate instead of overflowing.
    EXPECT_EQ(scan::duration_text(1e300).substr(0, 20), "9223372036854775807:");
}

TEST(ScanTexts, SizeStepsUpOnlyWhenTheUnroundedValueReaches1024) {
    // The unit steps up only when the value before rounding reaches 1024. 1048575 bytes is
    // 1023.999 KB, still under 1024, so it stays in KB and prints as "1024.0 KB". 5000000 bytes is
    // 4.768 MB and prints "4.8 MB". GB is the largest unit, so 5 TiB prints as 5120.0 GB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.0 B"},
        {512, "512.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5000000, "4.8 MB"},
        {1073741824, "1.0 GB"},
        {5ull << 40, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(scan::size_text(bytes), text) << bytes;
}

TEST(ScanCommand, NoClipsPrintsWhereToPutThem) {
    TempDir root;
    const std::string expected = fmt::format(
        "No clips found in {}\nDrop your OBS replay files there and run this again.\n",
        util::path_text(root / "clips_in"));
    {
        // With no clips_in folder at all the command still exits 0 with the hint, and it must not
        // create the folder.
        SCOPED_TRACE("input folder missing");
        auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_FALSE(fs::exists(root / "clips_in")) << "scan must create nothing";
    }
    {
        // A text file and a directory whose name ends in .mp4 give the same result, so a name with
        // a clip extension is not enough when the entry is a directory.
        SCOPED_TRACE("only files that are not clips");
        testsupport::write_file(root / "clips_in" / "notes.txt", "hello");
        fs::create_directories(root / "clips_in" / "folder.mp4");
        auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
}

// Expected size text for a clip, in the form size_text uses for kilobytes; this assumes each
// generated clip is between 1 KB and 1 MB.
std::string kb(const fs::path& p) {
    return fmt::format("{:.1f} KB", static_cast<double>(fs::file_size(p)) / 1024.0);
}

TEST(ScanCommand, ListsEveryClipWithFactsAudioAndFailures) {
    TempDir root;
    const fs::path in = root / "clips_in";
    fs::create_directories(in);
    // A one-second 160x90 test pattern at 25 fps and a one-second 440 Hz tone at 48 kHz, reused by
    // every generated clip below.
    const std::string video = "testsrc=size=160x90:rate=25:duration=1";
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=1";
    // Sorted order puts the broken file first: its failure must not stop the rest.
    testsupport::write_file(in / "a_broken.mp4", "not a video at all\n");
    // b_two: one video stream and two mono AAC tracks from separate tone inputs, the second titled
    // "Mic", which the scan reports as an isolated mic.
    testsupport::ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-f", "lavfi", "-i",
                         tone, "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264",
                         "-c:a", "aac", "-metadata:s:a:1", "title=Mic", util::path_text(in / "b_two.mkv")});
    // c_mix has one video stream and a single stereo track. d_silent has no audio, which is the
    // case the scan marks as not transcribable.
    testsupport::ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "libx264",
                         "-c:a", "aac", "-ac", "2", util::path_text(in / "c_mix.mkv")});
    testsupport::ffmpeg({"-f", "lavfi", "-i", video, "-c:v", "libx264", util::path_text(in / "d_silent.mp4")});

    auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = lines_of(r.out);

    // The broken clip's block: its name, the outermost message, and the
    // tool's error tail as indented sub-notes, then the blank line.
    ASSERT_GE(lines.size(), 5u) << r.out;
    // The header counts all four files, the broken one included.
    EXPECT_EQ(lines[0], fmt::format("4 clip(s) in {}", util::path_text(in)));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "  a_broken.mp4");
    EXPECT_EQ(lines[3], "    probe failed: ffprobe exited with exit code: 1");
    // Walks the broken clip's indented tail up to the blank separator. Every line must carry the
    // six-space indent, and at least one must contain ffprobe's "Invalid data found" text.
    std::size_t i = 4;
    bool named_file = false;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        EXPECT_EQ(lines[i].rfind("      ", 0), 0u) << lines[i];
        named_file |= lines[i].find("Invalid data found") != std::string::npos;
    }
    EXPECT_TRUE(named_file) << r.out;
    // The blank separator must exist, or the slice below would start inside the failure block.
    ASSERT_LT(i, lines.size());

    // The slice starts at that blank line, which is why the expected text opens with a newline.
    const std::vector<std::string> rest(lines.begin() + static_cast<long>(i), lines.end());
    const std::string expected = fmt::format(
        "\n"
        "  b_two.mkv\n"
        "    160x90 @ 25.00fps  0:01.02  h264  {}\n"
        "    audio: 2 track(s)\n"
        "      [0] aac 1ch 48000Hz\n"
        "      [1] aac 1ch 48000Hz \"Mic\"\n"
        "      -> multi-track: isolated mic available\n"
        "\n"
        "  c_mix.mkv\n"
        "    160x90 @ 25.00fps  0:01.02  h264  {}\n"
        "    audio: 1 track(s)\n"
        "      [0] aac 2ch 48000Hz\n"
        "      -> single mix: mic not isolated\n"
        "\n"
        "  d_silent.mp4\n"
        "    160x90 @ 25.00fps  0:01.00  h264  {}\n"
        "    audio: NONE - this clip cannot be transcribed\n"
        "\n",
        kb(in / "b_two.mkv"), kb(in / "c_mix.mkv"), kb(in / "d_silent.mp4"));
    EXPECT_EQ(joined(rest), expected);
}

TEST(ScanCommand, MissingFfprobeFailsEachClipButNotTheCommand) {
    TempDir root;
    testsupport::write_file(root / "clips_in" / "one.mp4", "x");
    testsupport::write_file(root / "clips_in" / "Two.MOV", "x");
    const std::string ffprobe = util::path_text(root / "no-such-ffprobe");
    // MORVENCAL_FFPROBE points the program at a path that does not exist, so each probe fails to
    // launch. Each clip still gets its own failure line, and the command exits 0.
    auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"},
                                        {{"MORVENCAL_FFPROBE", ffprobe}});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string failed =
        fmt::format("    probe failed: failed to launch `{}` - is it on PATH?\n", ffprobe);
    // Two.MOV sorts before one.mp4 because uppercase comes first byte-wise, and the upper-case
    // .MOV extension still counts as a clip.
    EXPECT_EQ(r.out, fmt::format("2 clip(s) in {}\n\n  Two.MOV\n{}\n  one.mp4\n{}\n",
                                 util::path_text(root / "clips_in"), failed, failed));
}

TEST(ScanCommand, ClipNamesCannotForgeProgressLines) {
    TempDir root;
    // ffprobe quotes the path in its error, so both the name line and the
    // failure's tail carry the hostile text.
    testsupport::write_file(root / "clips_in" / "evil\n@progress 0.9000\tfake.mp4", "junk");
    auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The newline and tab in the name appear as backslash-n and backslash-t escapes, so the name
    // stays on one line.
    EXPECT_NE(r.out.find("  evil\\n@progress 0.9000\\tfake.mp4\n"), std::string::npos) << r.out;
    // rfind(prefix, 0) == 0 is a starts-with test: no line of the output, whether name or failure
    // tail, may begin with @progress.
    for (const auto& line : lines_of(r.out)) EXPECT_NE(line.rfind("@progress", 0), 0u) << line;
}

TEST(ScanCommand, ConfigAndListingErrorsEndItBeforeAnyOutput) {
    TempDir root;
    // A number given for clips_in instead of a string breaks the schema. The command exits 1 with
    // nothing on stdout, and stderr starts with the schema message.
    testsupport::write_file(root / "config" / "local.toml", "[paths]\nclips_in = 3\n");
    auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: config/local.toml does not fit the config schema\n", 0), 0u) << r.err;

    // An input "folder" that is a file exists but cannot be listed.
    testsupport::write_file(root / "config" / "local.toml", "[paths]\nclips_in = \"clips.txt\"\n");
    testsupport::write_file(root / "clips.txt", "x");
    r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The listing failure names the path it tried to read and, like the config error, leaves
    // stdout empty.
    EXPECT_EQ(r.err.rfind(fmt::format("Error: reading {}\n", util::path_text(root / "clips.txt")), 0), 0u)
        << r.err;
}

}  // namespace

namespace {

// A 60 fps recording whose frames are off their grid by up to 6 ms at
// random, on a 1/90000 clock its header states as the rate.
void write_clocked_clip(const fs::path& path) {
    // settb moves timestamps onto a 1/90000 clock. setpts puts frame N at N/60 s, shifted by up to
    // 6 ms either way; gt(N,0) keeps frame 0 at exactly zero, and the escaped comma stops the
    // filter graph from splitting there. passthrough keeps ffmpeg from regularising those times,
    // and the 90000 timescale is what the header then carries.
    testsupport::ffmpeg({"-f", "lavfi", "-i",
                         "color=c=gray:s=160x90:r=60:d=3,settb=1/90000,"
                         "setpts='(N/60+0.006*gt(N\\,0)*(2*random(0)-1))/TB'",
                         "-c:v", "libx264", "-preset", "ultrafast", "-fps_mode", "passthrough", "-enc_time_base",
                         "1/90000", "-video_track_timescale", "90000", util::path_text(path)});
}

}  // namespace

// The clock a header states as the rate is not shown as one: the rate the
// frames come at is, 60 fps, not their count over their span.
TEST(ScanCommand, ShowsTheFramesPaceWhereTheHeaderStatesAClock) {
    TempDir root;
    fs::create_directories(root / "clips_in");
    write_clocked_clip(root / "clips_in" / "phone.mp4");
    auto r = testsupport::run_morvencal({"--root", util::path_text(root.path()), "scan"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the 60.00 fps text and the start of the duration are checked, because random jitter
    // makes the exact duration vary from run to run.
    EXPECT_NE(r.out.find("    160x90 @ 60.00fps  0:0"), std::string::npos) << r.out;
}
