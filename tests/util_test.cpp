// Error values and their display forms, the number formatter and the text
// and path helpers shared by every module.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "support.h"
#include "util.h"

namespace {

// Builds an error whose chain reads in the order given: it starts from the last (innermost)
// message and wraps each earlier one around it as context, so {"a", "b", "c"} gives outermost "a"
// and then causes "b" and "c". It needs at least one message, since back() and rbegin() + 1 read
// past an empty vector.
AppError chain_of(std::vector<std::string> messages) {
    AppError e(messages.back());
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e.add_context(*it);
    return e;
}

// With no causes, report() is the "Error: " line alone, with no blank line and no "Caused by:"
// section, and joined() is the message unchanged.
TEST(ErrorReport, MessageAloneHasNoCausesBlock) {
    AppError e("clip has no video stream");
    EXPECT_EQ(e.outermost(), "clip has no video stream");
    EXPECT_EQ(e.joined(), "clip has no video stream");
    EXPECT_EQ(e.report(), "Error: clip has no video stream\n");
}

// A single cause gets no index and is indented four spaces. joined() links the messages with ": ",
// outermost first.
TEST(ErrorReport, SingleCauseIsIndentedByFour) {
    AppError e = chain_of({"reading /w/probe.json", "No such file or directory (os error 2)"});
    EXPECT_EQ(e.joined(), "reading /w/probe.json: No such file or directory (os error 2)");
    EXPECT_EQ(e.report(),
              "Error: reading /w/probe.json\n"
              "\n"
              "Caused by:\n"
              "    No such file or directory (os error 2)\n");
}

// With two or more causes, each is numbered from 0, counting from the cause just below the
// outermost message and going inward.
TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
    AppError e = chain_of({"stage `audio` failed", "failed to launch `ffmpeg` - is it on PATH?",
                           "No such file or directory (os error 2)"});
    EXPECT_EQ(e.joined(),
              "stage `audio` failed: failed to launch `ffmpeg` - is it on PATH?: No such file or directory "
              "(os error 2)");
    EXPECT_EQ(e.report(),
              "Error: stage `audio` failed\n"
              "\n"
              "Caused by:\n"
              "    0: failed to launch `ffmpeg` - is it on PATH?\n"
              "    1: No such file or directory (os error 2)\n");
}

// The top message plus eleven causes gives indexes 0 to 10. Each index is right-aligned so that it
// ends in column five: "    9:" has four spaces and "   10:" has three, which keeps the colons in
// one column.
TEST(ErrorReport, IndexIsRightAlignedInFiveColumns) {
    std::vector<std::string> msgs{"top"};
    for (int i = 0; i < 11; ++i) msgs.push_back("c" + std::to_string(i));
    std::string report = chain_of(msgs).report();
    EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

// Later lines of a multi-line cause line up under its text. That is four spaces when unnumbered
// and seven when numbered (the width of "    0: "). An empty line still gets its indent, which is
// why the report shows "    \n".
TEST(ErrorReport, MultiLineCausesContinueUnderTheirText) {
    AppError single = chain_of({"stage `render` failed", "ffmpeg exited with 1\n--- last output ---\n\nbad"});
    EXPECT_EQ(single.report(),
              "Error: stage `render` failed\n\nCaused by:\n"
              "    ffmpeg exited with 1\n"
              "    --- last output ---\n"
              "    \n"
              "    bad\n");
    AppError numbered = chain_of({"a", "b\nc", "d"});
    EXPECT_EQ(numbered.report(),
              "Error: a\n\nCaused by:\n"
              "    0: b\n"
              "       c\n"
              "    1: d\n");
}

// The OS text is followed by " (os error N)", and N is the raw code: ENOENT is 2 and EACCES is 13
// on Linux. outside() puts the top message first and then the given inner messages in order.
TEST(ErrorValues, OsErrorsCarryTheirCode) {
    EXPECT_EQ(AppError::from_errno(ENOENT).outermost(), "No such file or directory (os error 2)");
    auto e = AppError::from_os(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(e.outermost(), "Permission denied (os error 13)");
    auto outside = AppError::outside("top", {"inner"});
    EXPECT_EQ(outside.chain(), (std::vector<std::string>{"top", "inner"}));
}

// with_context calls its message builder only when the result holds an error. The counter proves
// that a success passes its value through without building anything, and that a failure builds
// once and puts the new message in front of the existing chain.
TEST(ErrorValues, ContextOnlyBuildsOnFailure) {
    int built = 0;
    Result<int> ok = 5;
    auto passed = util::with_context(std::move(ok), [&] {
        ++built;
        return std::string("never");
    });
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, 5);
    EXPECT_EQ(built, 0);

    Result<int> bad = fail(AppError::outside("inner", {"root cause"}));
    auto wrapped = util::with_context(std::move(bad), [&] {
        ++built;
        return std::string("outer");
    });
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner", "root cause"}));
}

// Pairs an input double with the exact text the formatter must return.
struct NumberCase {
    double value;
    const char* text;
};

// The expected texts show the rules. Output uses the shortest digits that read back to the same
// double, so 0.1 + 0.2 needs all seventeen. Whole numbers get ".0". Plain notation holds from 1e-5
// up to below 1e16, so 9.99e-6 and 1e16 switch to exponent form. An exponent has no padding and a
// "+" when positive. Negative zero keeps its sign, and NaN and both infinities become "null".
TEST(NumberFormat, DoublesUseShortestRoundTripText) {
    const NumberCase cases[] = {
        {60.0, "60.0"},
        {30.0, "30.0"},
        {0.45, "0.45"},
        {29.97002997002997, "29.97002997002997"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {9.99e-6, "9.99e-6"},
        {1.5e-7, "1.5e-7"},
        {1e-7, "1e-7"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-1.5e300, "-1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::format_f64(c.value), c.text) << c.text;
}

// Float formatting uses the float's own shortest digits, so 0.3f prints "0.3" and not the longer
// text of its double value. Its plain range is its own: 1e-6f stays plain while 1e-7f does not,
// and 9999999000000 stays plain while 1e13 goes to exponent form.
TEST(NumberFormat, FloatsUseTheirOwnShortestTextAndRange) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.3f, "0.3"},
        {0.1f, "0.1"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {9999999000000.0f, "9999999000000.0"},
        {1e13f, "1e+13"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::format_f32(c.value), c.text) << c.text;
}

// f32_value turns a float into the double that has the float's shortest text. 0.3f becomes exactly
// the double 0.3, and 1/3 as a float becomes 0.33333334. That value then prints and serialises to
// JSON as the float would, and NaN passes through as NaN.
TEST(NumberFormat, FloatFieldsPrintLikeTheFloat) {
    EXPECT_EQ(util::f32_value(0.3f), 0.3);
    EXPECT_EQ(util::format_f64(util::f32_value(0.3f)), "0.3");
    EXPECT_EQ(util::format_f64(util::f32_value(1.0f / 3.0f)), "0.33333334");
    EXPECT_TRUE(std::isnan(util::f32_value(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(util::json_compact(util::Json(util::f32_value(0.7f))), "0.7");
}

// Each maximal invalid piece becomes one U+FFFD. A lead byte cut short, with or without a
// following ASCII byte, counts as one piece. The surrogate, overlong and above-U+10FFFF forms give
// one replacement per byte, because their second byte already breaks the sequence. The second
// check ties is_valid_utf8 to the lossy form: a string is valid exactly when conversion leaves it
// unchanged.
TEST(Utf8Text, InvalidSequencesBecomeOneReplacementEach) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"क्या", "क्या"},
        {"a\xff" "b", "a\uFFFDb"},
        {"\xe0\xa4", "\uFFFD"},                          // truncated: one maximal prefix
        {"\xe0\xa4" "x", "\uFFFDx"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},          // surrogate code point
        {"\xc0\xaf", "\uFFFD\uFFFD"},                    // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8Text, PrintableMakesControlsVisible) {
    EXPECT_EQ(util::printable("line\nforged\r\tx"), "line\\nforged\\r\\tx");
    EXPECT_EQ(util::printable("\x1b[31mred"), "\\u{1b}[31mred");
    EXPECT_EQ(util::printable("a\u202Eb\u2028c"), "a\\u{202e}b\\u{2028}c");
    EXPECT_EQ(util::printable("क्या \"ok\" \xff"), "क्या \"ok\" \uFFFD");
}

// console_safe keeps carriage return and tab, so redrawn progress bars and tab-separated columns
// still work. It removes whole escape sequences (CSI, OSC ended by BEL or by ESC backslash,
// two-byte ESC forms, and the charset selection), other C0 controls, DEL, and C1 controls written
// in UTF-8, including the parameters after a C1 CSI. A lone trailing ESC leaves nothing.
TEST(Utf8Text, ConsoleSafeDropsTerminalControlsButKeepsTabAndReturn) {
    const std::pair<std::string, std::string> cases[] = {
        {"10%\r 20%\r 30%", "10%\r 20%\r 30%"},              // a redrawn download bar
        {"name\tsize", "name\tsize"},
        {"\x1b[31mred\x1b[0m", "red"},                       // colour (CSI)
        {"a\x1b[2Jb\x1b[?25lc", "abc"},                      // clear screen, hide cursor
        {"\x1b]0;title\x07" "after", "after"},                  // window title (OSC, BEL)
        {"\x1b]8;;http://x\x1b\\link", "link"},               // OSC ended by ESC backslash
        {"\x1b" "cfresh", "fresh"},                           // full reset
        {"\x1b(Bascii", "ascii"},                             // charset selection
        {"bell\x07 back\x08 del\x7f", "bell back del"},
        {"c1 \xc2\x9b" "31mcsi \xc2\x85nel", "c1 csi nel"},  // C1 CSI and NEL
        {"\x1b", ""},
        {"क्या \xff", "क्या \uFFFD"},
    };
    // Failures print the input through printable so that the escape bytes show up in the test log.
    for (const auto& [in, out] : cases) EXPECT_EQ(util::console_safe(in), out) << util::printable(in);
}

// trim strips ASCII white space only, including \v and \f, so a leading no-break space stays.
// first_line cuts at the first \n and drops a \r just before it, but a lone \r with no \n is kept.
// parse_u64 accepts digits with at most one leading "+" and rejects sign-only, negative, spaced,
// fractional and word inputs. It also rejects any value above UINT64_MAX, for example
// 18446744073709551616.
TEST(PlainText, TrimFirstLineAndUnsignedNumbers) {
    EXPECT_EQ(util::trim(" \t\v\f a b\r\n"), "a b");
    EXPECT_EQ(util::trim(" \n "), "");
    EXPECT_EQ(util::trim("\xc2\xa0x"), "\xc2\xa0x");  // ASCII white space only
    EXPECT_EQ(util::first_line("one\r\ntwo\n"), "one");
    EXPECT_EQ(util::first_line("only\r"), "only\r");
    EXPECT_EQ(util::first_line("\nsecond"), "");

    const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"auto", std::nullopt},
    };
    for (const auto& [text, want] : numbers) EXPECT_EQ(util::parse_u64(text), want) << text;
}

// path_text is the display form, with invalid bytes shown as U+FFFD. path_from_utf8 gives back a
// UTF-8 name unchanged. path_arg keeps the raw bytes, so a child process is handed the name that
// really exists on disk.
TEST(PathText, ShowsInvalidBytesAsReplacement) {
    EXPECT_EQ(util::path_text(fs::path("/w/clip\xff.mp4")), "/w/clip\uFFFD.mp4");
    EXPECT_EQ(util::path_text(util::path_from_utf8("/w/क्या.mp4")), "/w/क्या.mp4");
    EXPECT_EQ(util::path_arg(fs::path("/w/clip\xff.mp4")), "/w/clip\xff.mp4");
}

// A path handed to a child to write: a named pipe there would block the
// child for good, and the child would write through a link into the file it
// names (a hard link: into the bytes it shares), so both go (a link, never
// what it points at); files of one name, folders and nothing at all are left
// to the child.
TEST(ChildOutputPath, OnlyLinksAndSpecialFilesAreRemoved) {
    testsupport::TempDir dir;
    const fs::path pipe = dir / "transcript.json";
    // A named pipe sitting directly at the name.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const fs::path linked_pipe = dir / "elsewhere.fifo";
    ASSERT_EQ(::mkfifo(linked_pipe.c_str(), 0644), 0);
    // A symbolic link to another pipe: only the link may go, and the pipe it names must stay.
    fs::create_symlink(linked_pipe, dir / "audio_speech.wav");
    const fs::path file = dir / "audio_mix.wav";
    testsupport::write_file(file, "RIFF");
    fs::create_directories(dir / "frames");
    // One link leads to a real file; the next leads nowhere, and removing it must not create its
    // target.
    fs::create_symlink(file, dir / "hook.mp4");
    fs::create_symlink(dir / "nowhere.mp4", dir / "still_excerpt.mp4");
    const fs::path shared = dir / "elsewhere.txt";
    testsupport::write_file(shared, "the user's");
    // A hard link shares the bytes of the user's file, so it is removed as a name while the user's
    // file keeps its content.
    fs::create_hard_link(shared, dir / "vision.json");

    // Every call must succeed, including those for a plain file, a folder and a name with nothing
    // at it, which are left alone.
    for (const char* name : {"transcript.json", "audio_speech.wav", "audio_mix.wav", "frames", "missing.wav",
                             "hook.mp4", "still_excerpt.mp4", "vision.json"}) {
        auto st = util::remove_special_file(dir / name);
        EXPECT_TRUE(st) << name << ": " << st.error().joined();
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link left in place would still be seen even when
    // its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe, ec)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "audio_speech.wav", ec)));
    EXPECT_TRUE(fs::is_fifo(linked_pipe)) << "the link goes, not what it points at";
    for (const char* name : {"hook.mp4", "still_excerpt.mp4", "vision.json"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name, ec))) << name;
    EXPECT_FALSE(fs::exists(dir / "nowhere.mp4"));
    EXPECT_EQ(testsupport::read_file(file), "RIFF");
    EXPECT_EQ(testsupport::read_file(shared), "the user's");
    EXPECT_TRUE(fs::is_directory(dir / "frames"));
}

// A folder the program fills or empties is its own: a link at its name is
// refused whatever it leads to (a folder, a file, nothing) and never followed,
// also when it appears after the names were given; a real folder, or nothing
// yet, passes.
TEST(OwnFolder, ALinkAtTheNameIsRefusedWhateverItLeadsTo) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "real");
    testsupport::write_file(dir / "file.txt", "x");
    fs::create_directory_symlink(dir / "real", dir / "to_folder");
    fs::create_symlink(dir / "file.txt", dir / "to_file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The bool says whether the name passes. Only a real folder or an absent name passes; any link
    // fails, whatever it points at.
    const std::pair<const char*, bool> cases[] = {
        {"real", true}, {"missing", true}, {"to_folder", false}, {"to_file", false}, {"dangling", false}};
    for (const auto& [name, passes] : cases) {
        const auto checked = util::check_not_link(dir / name);
        EXPECT_EQ(checked.has_value(), passes) << name;
        if (!checked) {
            // A refusal is reported in one line that names the display form of the path.
            EXPECT_EQ(checked.error().joined(),
                      util::path_text(dir / name) + " is a link: nothing is written or removed through it");
        }
        // create_own_dir gives the same verdict as check_not_link and creates the missing folder.
        // The checks below show that it made nothing through the links.
        EXPECT_EQ(util::create_own_dir(dir / name).has_value(), passes) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "missing"));
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(testsupport::read_file(dir / "file.txt"), "x");
}

// What a temporary name may hold when the program comes to it: a link the
// user or an archive put there (to a file, a folder, or dangling), a file of
// an earlier process, or a folder. Only a new file is ever written; what a
// link names keeps every byte.
enum class AtName { nothing, link_to_file, dangling_link, link_to_folder, file, folder };

// The name labels the case both in failure output and in the generated test name.
struct TempNameCase {
    const char* name;
    AtName at;
};

// GoogleTest calls this to print the parameter, so failures show the case name instead of the
// struct's raw bytes.
void PrintTo(const TempNameCase& c, std::ostream* os) { *os << c.name; }

// Each parameter puts one kind of entry at a fixed temporary name before the test. TearDown then
// checks that nothing was written through that entry into the user's files.
class TemporaryName : public ::testing::TestWithParam<TempNameCase> {
protected:
    // The user's area always holds notes.txt and a folder holding one file. The dangling link
    // points at users/made.mp4, so a write that followed it would create that file, and TearDown
    // checks for exactly that.
    void SetUp() override {
        testsupport::write_file(users() / "notes.txt", "the user's notes");
        testsupport::write_file(users() / "folder/keep.txt", "kept");
        switch (GetParam().at) {
            case AtName::nothing: break;
            case AtName::link_to_file: fs::create_symlink(users() / "notes.txt", name()); break;
            case AtName::dangling_link: fs::create_symlink(users() / "made.mp4", name()); break;
            case AtName::link_to_folder: fs::create_symlink(users() / "folder", name()); break;
            case AtName::file: testsupport::write_file(name(), "an older file"); break;
            case AtName::folder: fs::create_directories(name()); break;
        }
    }
    // The one-entry count catches a file written into the folder through the folder link. The last
    // check catches a file created through the dangling link.
    void TearDown() override {
        EXPECT_EQ(testsupport::read_file(users() / "notes.txt"), "the user's notes");
        EXPECT_EQ(testsupport::read_file(users() / "folder/keep.txt"), "kept");
        EXPECT_EQ(std::distance(fs::directory_iterator(users() / "folder"), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists(users() / "made.mp4"));
    }
    fs::path users() const { return dir_ / "users"; }
    fs::path name() const { return dir_ / "cut_9x16.4242.part.mp4"; }
    // True for the three link cases. Only in those does the claim test plant a link again later.
    bool is_link() const {
        const AtName at = GetParam().at;
        return at == AtName::link_to_file || at == AtName::dangling_link || at == AtName::link_to_folder;
    }

    // Built before SetUp runs, so users() and name() point inside a fresh folder for each
    // parameter.
    testsupport::TempDir dir_{"tempname"};
};

TEST_P(TemporaryName, ANewFileIsOpenedOnlyWhereNothingIsAtTheName) {
    const AtName at = GetParam().at;
    // The entry's type is recorded without following links, so it can be checked to be unchanged
    // afterwards.
    const fs::file_type was = fs::symlink_status(name()).type();
    // errno is cleared first, so a value left over from an earlier call cannot satisfy the EEXIST
    // check.
    errno = 0;
    // open_new_file succeeds only where nothing at all is at the name. A dangling link also counts
    // as present and gives a null handle with errno EEXIST.
    std::FILE* f = util::open_new_file(name());
    if (at == AtName::nothing) {
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fputs("mine", f), 1);
        std::fclose(f);
        EXPECT_EQ(testsupport::read_file(name()), "mine");
        return;
    }
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fs::symlink_status(name()).type(), was) << "what is there stays";
    if (at == AtName::file) EXPECT_EQ(testsupport::read_file(name()), "an older file");
}

// A claim removes a link (the link alone) and makes the file; a file or a
// folder it did not make stays, and the claim says so in one line. The file
// it made is its own to claim again, and copy_file fills it, but never
// through a link put at its name meanwhile.
TEST_P(TemporaryName, AClaimRemovesOnlyALinkOrItsOwnFile) {
    const AtName at = GetParam().at;
    // Only a file or folder that is already at the name makes the claim fail. A link is removed
    // (the link alone) and an empty regular file is made.
    auto claimed = util::claim_temp_file(name());
    if (at == AtName::file || at == AtName::folder) {
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().joined(),
                  util::path_text(name()) +
                      " is in the way of a temporary file and was not made by this run: it stays as it is - move "
                      "it away and run again");
        if (at == AtName::file) EXPECT_EQ(testsupport::read_file(name()), "an older file");
        if (at == AtName::folder) EXPECT_TRUE(fs::is_directory(fs::symlink_status(name())));
        return;
    }
    ASSERT_TRUE(claimed) << claimed.error().joined();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name())));
    EXPECT_EQ(fs::file_size(name()), 0u);

    // A second claim on a file this run made must succeed, and copy_file must fill that same file.
    testsupport::write_file(dir_ / "made.mp4", "the cut");
    ASSERT_TRUE(util::copy_file(dir_ / "made.mp4", name()));
    ASSERT_TRUE(util::claim_temp_file(name())) << "its own file, claimed again";
    ASSERT_TRUE(util::copy_file(dir_ / "made.mp4", name()));
    EXPECT_EQ(testsupport::read_file(name()), "the cut");

    // The rest applies only to the link cases: a link planted at the name after the claim must
    // make copy_file fail with the ELOOP text. The user's notes stay as TearDown checks.
    if (!is_link()) return;
    fs::remove(name());
    fs::create_symlink(users() / "notes.txt", name());
    auto copied = util::copy_file(dir_ / "made.mp4", name());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().joined(), AppError::from_errno(ELOOP).joined());
}

// The generator turns each case's name into the test name, for example
// Entries/TemporaryName.AClaimRemovesOnlyALinkOrItsOwnFile/DanglingLink.
INSTANTIATE_TEST_SUITE_P(Entries, TemporaryName,
                         ::testing::Values(TempNameCase{"Nothing", AtName::nothing},
                                           TempNameCase{"LinkToAFile", AtName::link_to_file},
                                           TempNameCase{"DanglingLink", AtName::dangling_link},
                                           TempNameCase{"LinkToAFolder", AtName::link_to_folder},
                                           TempNameCase{"File", AtName::file},
                                           TempNameCase{"Folder", AtName::folder}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record's temporary copy takes a name with this process's id and a count:
// links at those names go (the links alone), files there are passed by, and
// the record is a file of its own.
TEST(TemporaryRecord, IsNeverWrittenThroughALinkAtItsTemporaryName) {
    testsupport::TempDir dir("tempname");
    const fs::path record = dir / "work/probe.json";
    testsupport::write_file(dir / "users/notes.txt", "the user's notes");
    fs::create_directories(record.parent_path());
    std::vector<fs::path> kept;
    // Plants something at the first 400 temporary names for this process. Every fifth name (k = 4,
    // 9, ...) gets a regular file that must stay. Other even k get a link to the user's notes.
    // Other odd k get a dangling link into the user's folder under the temporary file's own name,
    // so writing through it would add a file there.
    for (unsigned k = 0; k < 400; ++k) {
        const fs::path at = util::write_temp_path(record, ::getpid(), k);
        if (k % 5 == 4) {
            testsupport::write_file(at, "an older file");
            kept.push_back(at);
        } else {
            fs::create_symlink(k % 2 == 0 ? dir / "users/notes.txt" : dir / "users" / at.filename(), at);
        }
    }
    // Three writes in a row must each get past the planted names and replace the record.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(util::write_file_atomic(record, "{}")) << i;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_EQ(testsupport::read_file(record), "{}");
    std::vector<std::string> users;
    for (const auto& e : fs::directory_iterator(dir / "users")) users.push_back(util::path_text(e.path().filename()));
    // The user's folder still holds notes.txt alone, so no dangling link was written through.
    EXPECT_EQ(users, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(testsupport::read_file(dir / "users/notes.txt"), "the user's notes");
    for (const auto& at : kept) EXPECT_EQ(testsupport::read_file(at), "an older file") << at;
}

}  // namespace
