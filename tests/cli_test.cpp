// The command line: what each accepted form reads as, the exact refusals (and
// their exit status), the help texts, and the exit report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "cli.h"
#include "preview.h"
#include "support.h"

using testsupport::run_morvencal;

namespace {

// Puts the program name in front as argv[0]. On refusal, it records the parser's message and
// returns a default Cli, so the test's later checks fail instead of crashing.
cli::Cli parse_ok(std::vector<std::string> args) {
    args.insert(args.begin(), "morvencal");
    auto r = cli::try_parse(args);
    if (!r) {
        ADD_FAILURE() << "refused: " << r.error().text;
        return {};
    }
    return *r;
}

// Pulls one alternative out of the command variant. On a mismatch, it returns a static default
// object, so the reference handed back stays valid.
template <class T>
const T& command_as(const cli::Cli& c) {
    static const T empty{};
    const T* p = std::get_if<T>(&c.command);
    if (!p) {
        ADD_FAILURE() << "wrong subcommand";
        return empty;
    }
    return *p;
}

// ASSERT_TRUE inside a void helper returns only from the helper; the calling test carries on.
void expect_box(const std::optional<NormBox>& b, double x, double y, double w, double h) {
    ASSERT_TRUE(b.has_value());
    EXPECT_DOUBLE_EQ(b->x, x);
    EXPECT_DOUBLE_EQ(b->y, y);
    EXPECT_DOUBLE_EQ(b->w, w);
    EXPECT_DOUBLE_EQ(b->h, h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Value readers

TEST(ValueReaders, BoxesTrimPiecesAndNeedExactlyFourNumbers) {
    struct Case {
        const char* text;
        std::optional<std::array<double, 4>> box;
        const char* error;
    };
    // Every piece is parsed before the count is checked: "0.1,x,0.3" reports the bad float rather
    // than the count, and a trailing comma adds an empty fifth piece that reports an empty string.
    // Spaces around pieces are trimmed.
    const Case cases[] = {
        {" 0.1 ,0.2,  0.3 , 0.4 ", std::array<double, 4>{0.1, 0.2, 0.3, 0.4}, ""},
        {"0,0,2,-1", std::array<double, 4>{0, 0, 2, -1}, ""},  // no range check
        {"1e-1,.5,5.,+1", std::array<double, 4>{0.1, 0.5, 5, 1}, ""},
        {"0.1,0.2,0.3", std::nullopt, "expected four numbers: x,y,w,h"},
        {"0.1,0.2,0.3,0.4,0.5", std::nullopt, "expected four numbers: x,y,w,h"},
        {"0.1,,0.3,0.4", std::nullopt, "cannot parse float from empty string"},
        {"0.1,0.2,0.3,0.4,", std::nullopt, "cannot parse float from empty string"},
        {"", std::nullopt, "cannot parse float from empty string"},
        {"0.1,x,0.3", std::nullopt, "invalid float literal"},  // the first bad piece wins over the count
        {"0.1,0.2,0.3,nan", std::nullopt, "invalid float literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = cli::parse_box(c.text);
        if (c.box) {
            ASSERT_TRUE(r) << r.error();
            expect_box(*r, (*c.box)[0], (*c.box)[1], (*c.box)[2], (*c.box)[3]);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ValueReaders, FloatsFollowTheDecimalGrammarAndRefuseNonFinite) {
    // "1e-400" underflows to 0 and is accepted, while "1e999" would overflow to infinity and is
    // refused below.
    const std::pair<const char*, double> good[] = {
        {"8", 8}, {"-2.5", -2.5}, {"+3", 3}, {".5", 0.5}, {"5.", 5}, {"1E3", 1000}, {"2e-3", 0.002}, {"1e-400", 0}};
    for (const auto& [text, v] : good) {
        auto r = cli::parse_float(text);
        ASSERT_TRUE(r) << text;
        EXPECT_DOUBLE_EQ(*r, v) << text;
    }
    EXPECT_EQ(cli::parse_float("").error(), "cannot parse float from empty string");
    // Surrounding spaces, hex, digit separators, inf and NaN, overflow, and a decimal comma are
    // all refused with the same message.
    for (const char* bad : {" 1", "1 ", "abc", "1e", "e5", ".", "-", "0x10", "1_0", "inf", "NaN", "1e999", "1,5"})
        EXPECT_EQ(cli::parse_float(bad).error(), "invalid float literal") << bad;
}

// A plus sign and leading zeros are allowed, but a minus never is, not even "-0".
// 18446744073709551615 is the largest 64-bit unsigned value, and one more overflows.
TEST(ValueReaders, CountsAreUnsignedMachineWords) {
    EXPECT_EQ(*cli::parse_count("+3"), 3u);
    EXPECT_EQ(*cli::parse_count("0"), 0u);
    EXPECT_EQ(*cli::parse_count("007"), 7u);
    EXPECT_EQ(*cli::parse_count("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(cli::parse_count("").error(), "cannot parse integer from empty string");
    for (const char* bad : {"3.0", "-1", "+", "-", "++3", " 3", "3x", "-0"})
        EXPECT_EQ(cli::parse_count(bad).error(), "invalid digit found in string") << bad;
    EXPECT_EQ(cli::parse_count("18446744073709551616").error(), "number too large to fit in target type");
    EXPECT_EQ(cli::parse_count("99999999999999999999999").error(), "number too large to fit in target type");
}

// Stage names map to their order, from probe at 0 to edit at 8. Matching is exact, so case or a
// trailing space fails.
TEST(ValueReaders, StageNamesAreExactAndOrdered) {
    EXPECT_EQ(config::stage_index(*cli::parse_stage("probe")), 0);
    EXPECT_EQ(config::stage_index(*cli::parse_stage("hook")), 5);
    EXPECT_EQ(config::stage_index(*cli::parse_stage("edit")), 8);
    EXPECT_FALSE(cli::parse_stage("Hook"));
    EXPECT_FALSE(cli::parse_stage("hook "));
}

// ---------------------------------------------------------------------------
// Accepted command lines

TEST(CommandLine, PreviewWithOnlyAClipTakesTheDefaults) {
    // With only a clip, the window lasts 8 seconds, the start is left to preview set-up, and no
    // option is set.
    auto c = parse_ok({"preview", "clip.mp4"});
    const auto& p = command_as<cli::Preview>(c);
    EXPECT_FALSE(c.root);
    EXPECT_EQ(p.clip, "clip.mp4");
    EXPECT_FALSE(p.at);
    EXPECT_DOUBLE_EQ(p.seconds, 8.0);
    EXPECT_FALSE(p.cam || p.game || p.out || p.split || p.panel);
    EXPECT_FALSE(p.still);
    EXPECT_FALSE(p.game_only);
}

TEST(CommandLine, PreviewReadsEveryOptionInBothValueForms) {
    // Options come both before and after the clip. "--at -1.5" takes the negative number as a
    // value, not as a flag, and the spaced box text is trimmed by the box reader.
    auto c = parse_ok({"preview", "--at", "-1.5", "clip.mp4", "--seconds=3", "--cam", " 0.1, 0.2 ,0.3,0.4",
                       "--game=0,0,2,-1", "--out", "x/y.mp4", "--still", "--split", "0.3", "--panel=fill_dark",
                       "--game-only", "--root", "proj"});
    const auto& p = command_as<cli::Preview>(c);
    EXPECT_EQ(c.root, fs::path("proj"));
    EXPECT_EQ(p.clip, "clip.mp4");
    // Exact equality holds because -1.5 and 0.3 parse to the same doubles as the literals.
    EXPECT_EQ(p.at, -1.5);
    EXPECT_DOUBLE_EQ(p.seconds, 3.0);
    expect_box(p.cam, 0.1, 0.2, 0.3, 0.4);
    expect_box(p.game, 0, 0, 2, -1);
    EXPECT_EQ(p.out, fs::path("x/y.mp4"));
    EXPECT_TRUE(p.still);
    EXPECT_EQ(p.split, 0.3);
    EXPECT_EQ(p.panel, "fill_dark");  // free text, not checked here
    EXPECT_TRUE(p.game_only);
}

TEST(CommandLine, RunReadsListsCountsAndStages) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> clips, slugs;
        bool all, force;
        std::optional<int> from;
        std::size_t variants;
    };
    // Repeated --slugs append. Pieces are split on commas but never trimmed or dropped, so "a, b,"
    // gives "a", " b" and "". variants defaults to 1, --from gives a stage index, and "--" makes
    // the rest clips even when they look like flags.
    const Case cases[] = {
        {{"run"}, {}, {}, false, false, std::nullopt, 1},
        {{"run", "a.mp4", "--all", "b.mp4", "--force"}, {"a.mp4", "b.mp4"}, {}, true, true, std::nullopt, 1},
        {{"run", "--slugs", "a,b", "x", "--slugs=c"}, {"x"}, {"a", "b", "c"}, false, false, std::nullopt, 1},
        {{"run", "--slugs", "a, b,"}, {}, {"a", " b", ""}, false, false, std::nullopt, 1},
        {{"run", "--variants", "+3", "--from", "hook"}, {}, {}, false, false, 5, 3},
        {{"run", "--variants=0", "--from=probe"}, {}, {}, false, false, 0, 0},
        {{"run", "--", "--odd-name.mp4", "-x"}, {"--odd-name.mp4", "-x"}, {}, false, false, std::nullopt, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args));
        auto c = parse_ok(k.args);
        const auto& r = command_as<cli::Run>(c);
        EXPECT_EQ(r.clips, k.clips);
        EXPECT_EQ(r.slugs, k.slugs);
        EXPECT_EQ(r.all, k.all);
        EXPECT_EQ(r.force, k.force);
        // The stage is compared through its index, so a missing stage compares as nullopt on both
        // sides.
        EXPECT_EQ(r.from ? std::optional<int>(config::stage_index(*r.from)) : std::nullopt, k.from);
        EXPECT_EQ(r.variants, k.variants);
    }
}

// --root is accepted before or after the subcommand, and it is never taken as a clip.
TEST(CommandLine, RootIsGlobalAndOtherCommandsParse) {
    EXPECT_EQ(parse_ok({"--root", "r", "run", "a"}).root, fs::path("r"));
    EXPECT_EQ(parse_ok({"run", "a", "--root=r"}).root, fs::path("r"));
    EXPECT_EQ(command_as<cli::Run>(parse_ok({"run", "a", "--root=r"})).clips, std::vector<std::string>{"a"});
    EXPECT_TRUE(std::holds_alternative<cli::Doctor>(parse_ok({"doctor"}).command));
    EXPECT_TRUE(std::holds_alternative<cli::Scan>(parse_ok({"scan", "--root", "r"}).command));
    auto s = parse_ok({"styles", "c.mp4", "--at", "12"});
    EXPECT_EQ(command_as<cli::Styles>(s).clip, "c.mp4");
    EXPECT_EQ(command_as<cli::Styles>(s).at, 12.0);
    EXPECT_FALSE(command_as<cli::Styles>(parse_ok({"styles", "c.mp4"})).at);
}

// ---------------------------------------------------------------------------
// Refused command lines: the program's own binary, so the exit status and the
// streams are the real ones. Progress lines are switched on to show that
// nothing of the program ran.

TEST(CommandLine, RefusedFormsExitWithTwoAndTheExactMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // everything between "error: " and the blank line before the usage
        std::string usage;
    };
    const std::string top = "morvencal [OPTIONS] <COMMAND>";
    const std::string prev = "morvencal preview [OPTIONS] <CLIP>";
    const std::string run = "morvencal run [OPTIONS] [CLIPS]...";
    // Notable cases: "help frob" is refused like an unknown subcommand, a flag right after --out
    // counts as no value, invalid UTF-8 in any argument is refused, and switches such as --all
    // take no "=value".
    const Case cases[] = {
        {{"--root", "x"},
         "'morvencal' requires a subcommand but one was not provided\n"
         "  [subcommands: doctor, scan, styles, preview, run, help]",
         top},
        {{"frob"}, "unrecognized subcommand 'frob'", top},
        {{"help", "frob"}, "unrecognized subcommand 'frob'", top},
        {{"--root", "a", "--root", "b", "doctor"}, "the argument '--root <ROOT>' cannot be used multiple times", top},
        {{"preview"}, "the following required arguments were not provided:\n  <CLIP>", prev},
        {{"preview", "c", "d"}, "unexpected argument 'd' found", prev},
        {{"preview", "c", "--at"}, "a value is required for '--at <AT>' but none was supplied", prev},
        {{"preview", "c", "--out", "--still"}, "a value is required for '--out <OUT>' but none was supplied", prev},
        {{"preview", "c", "--at", "1", "--at", "2"}, "the argument '--at <AT>' cannot be used multiple times", prev},
        {{"preview", "c", "--at", "abc"}, "invalid value 'abc' for '--at <AT>': invalid float literal", prev},
        {{"preview", "c", "--seconds="},
         "invalid value '' for '--seconds <SECONDS>': cannot parse float from empty string", prev},
        {{"preview", "c", "--cam", "0.1,0.2,0.3"},
         "invalid value '0.1,0.2,0.3' for '--cam <CAM>': expected four numbers: x,y,w,h", prev},
        {{"preview", "c", "--game", "0.1,,0.3,0.4"},
         "invalid value '0.1,,0.3,0.4' for '--game <GAME>': cannot parse float from empty string", prev},
        {{"preview", "c", "--still", "--still"}, "the argument '--still' cannot be used multiple times", prev},
        {{"preview", "c", "--cam"}, "a value is required for '--cam <CAM>' but none was supplied", prev},
        {{"preview", "\xff.mp4"}, "invalid UTF-8 was detected in one or more arguments", prev},
        {{"run", "--variants", "3.0"}, "invalid value '3.0' for '--variants <VARIANTS>': invalid digit found in string",
         run},
        {{"run", "--variants", "-1"}, "invalid value '-1' for '--variants <VARIANTS>': invalid digit found in string",
         run},
        {{"run", "--variants="},
         "invalid value '' for '--variants <VARIANTS>': cannot parse integer from empty string", run},
        {{"run", "--variants", "99999999999999999999"},
         "invalid value '99999999999999999999' for '--variants <VARIANTS>': number too large to fit in target type",
         run},
        {{"run", "--from", "Hook"},
         "invalid value 'Hook' for '--from <FROM>'\n"
         "  [possible values: probe, audio, transcribe, correct, reframe, hook, subtitle, render, edit]",
         run},
        {{"run", "--all", "--all"}, "the argument '--all' cannot be used multiple times", run},
        {{"run", "--all=yes"}, "unexpected value 'yes' for '--all' found; no more were expected", run},
        {{"run", "--at", "3"}, "unexpected argument '--at' found", run},
        {{"run", "-x"}, "unexpected argument '-x' found", run},
        {{"doctor", "extra"}, "unexpected argument 'extra' found", "morvencal doctor [OPTIONS]"},
        {{"doctor", "-V"}, "unexpected argument '-V' found", "morvencal doctor [OPTIONS]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The extra environment entry turns progress lines on for this run only.
        auto r = run_morvencal(c.args, {{"MORVENCAL_PROGRESS", "1"}});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        // stderr layout: "error: " and the message, a blank line, the usage line, another blank
        // line, then the hint.
        EXPECT_EQ(r.err, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
    }
}

// ---------------------------------------------------------------------------
// Help and version

namespace {

// Reads an expected help text from the golden folder under MORVENCAL_TESTS_DIR, which the build
// supplies as a macro.
std::string golden(const std::string& name) {
    return testsupport::read_file(fs::path(MORVENCAL_TESTS_DIR) / "golden" / name);
}

}  // namespace

TEST(Help, EveryCommandsHelpMatchesItsGoldenText) {
    // Help prints to stdout with status 0, and it wins even over a missing clip or a --cam value
    // that would be refused.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, "help_top.txt"},          {{"-h"}, "help_top.txt"},
        {{"help"}, "help_top.txt"},            {{"doctor", "--help"}, "help_doctor.txt"},
        {{"scan", "-h"}, "help_scan.txt"},     {{"styles", "--help"}, "help_styles.txt"},
        {{"preview", "--help"}, "help_preview.txt"}, {{"help", "preview"}, "help_preview.txt"},
        {{"run", "--help"}, "help_run.txt"},   {{"help", "run"}, "help_run.txt"},
        // Help wins over a missing CLIP and over a value the reader would refuse later.
        {{"--root", "nowhere", "preview", "--help", "--cam", "1"}, "help_preview.txt"},
    };
    for (const auto& [args, file] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = run_morvencal(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, golden(file));
    }
    // Spot checks on the golden files' content, so empty golden files cannot make the comparisons
    // above pass.
    EXPECT_NE(golden("help_top.txt").find("Local auto-clipping pipeline for game streamers"), std::string::npos);
    EXPECT_NE(golden("help_run.txt").find("- correct: LLM pass that fixes Hinglish word errors the recogniser got wrong"),
              std::string::npos);
}

// A bare invocation counts as a refusal: the top help goes to stderr, with status 2.
TEST(Help, BareInvocationShowsHelpOnStandardErrorWithStatusTwo) {
    auto r = run_morvencal({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, golden("help_top.txt"));
}

TEST(Help, VersionIsPrintedOnStandardOutput) {
    for (const char* flag : {"--version", "-V"}) {
        auto r = run_morvencal({flag});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "morvencal 0.1.0\n");
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------
// The exit report

TEST(ExitReport, LayoutFollowsTheNumberOfCauses) {
    // With no cause, the report is one line. One cause is indented four spaces without a number.
    // Several causes are numbered from 0, outermost first.
    EXPECT_EQ(AppError("clip has no video stream").report(), "Error: clip has no video stream\n");

    AppError one = AppError("inner").context("outer");
    EXPECT_EQ(one.report(), "Error: outer\n\nCaused by:\n    inner\n");

    // Each context wraps what came before, so the last one added is the top line and the chain
    // reads top, a, b, c.
    AppError three = AppError("c").context("b").context("a").context("top");
    EXPECT_EQ(three.report(), "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n");

    // Further lines of a cause stay under its first character, empty ones included.
    AppError single_multi = AppError("ffmpeg exited with 1\n\nlast line").context("stage `render` failed");
    EXPECT_EQ(single_multi.report(),
              "Error: stage `render` failed\n\nCaused by:\n    ffmpeg exited with 1\n    \n    last line\n");
    AppError numbered_multi = AppError("x\ny").context("mid").context("top");
    // Continuation lines line up under the first character after "1: ", which is seven spaces in.
    EXPECT_EQ(numbered_multi.report(), "Error: top\n\nCaused by:\n    0: mid\n    1: x\n       y\n");

    // Twelve messages give eleven causes, numbered 0 to 10. The numbers are right-aligned so the
    // colons line up: "    9:" and "   10:".
    AppError many("m0");
    for (int i = 1; i <= 11; ++i) many.add_context("m" + std::to_string(i));
    const std::string report = many.report();
    EXPECT_NE(report.find("\n    9: m1\n   10: m0\n"), std::string::npos) << report;
}

TEST(ExitReport, CommandErrorsEndWithStatusOneAndTheReport) {
    // Errors after parsing exit with 1, and the report goes to stderr.
    testsupport::TempDir dir("cli");
    // A missing root is accepted; the clip lookup meets the missing folder.
    const fs::path missing_root = dir / "no-such-project";
    auto r = run_morvencal({"--root", missing_root.string(), "preview", "nope.mp4"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: clip not found: " + (missing_root / "clips_in" / "nope.mp4").string() + "\n");

    // A configuration that does not fit fails before the clip is looked up.
    testsupport::write_file(dir / "config/local.toml", "[render]\ncq = \"x\"\n");
    r = run_morvencal({"--root", dir.path().string(), "preview", "nope.mp4"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "Error: config/local.toml does not fit the config schema\n\nCaused by:\n"
              "    invalid type: string \"x\", expected u32\n    in `render.cq`\n");

    // A webcam share outside 0..1 is refused before anything is read.
    for (const char* split : {"1.5", "-0.1", "2"}) {
        r = run_morvencal({"--root", missing_root.string(), "preview", "nope.mp4", "--split", split});
        EXPECT_EQ(r.code, 1) << split;
        EXPECT_EQ(r.err, std::string("Error: --split must be a share of the height between 0 and 1, got ") + split +
                             "\n");
    }
}

// A link that leads nowhere on the way to the work folder (a project moved
// to a disk that is not mounted) is named with where it leads, instead of
// the system's bare "File exists"; nothing is made at either end.
TEST(ExitReport, ALinkLeadingNowhereOnTheWayToTheWorkFolderIsNamed) {
    // In the first case the root itself is a dangling link; in the second, the root is real and
    // its work entry is a dangling link to the same target.
    testsupport::TempDir dir("cli");
    const fs::path target = dir / "unmounted/project";
    const fs::path linked_root = dir / "linked";
    fs::create_symlink(target, linked_root);
    const fs::path real_root = dir / "real";
    fs::create_directories(real_root);
    fs::create_symlink(target, real_root / "work");
    const struct {
        fs::path root;
        fs::path link;
    } cases[] = {{linked_root, linked_root}, {real_root, real_root / "work"}};
    for (const auto& c : cases) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"run", "--all"}, {"styles", "x.mp4"}, {"preview", "x.mp4"}}) {
            std::vector<std::string> args{"--root", c.root.string()};
            args.insert(args.end(), command.begin(), command.end());
            auto r = run_morvencal(args);
            EXPECT_EQ(r.code, 1) << c.root << " " << command[0];
            EXPECT_EQ(r.out, "") << command[0];
            EXPECT_EQ(r.err, "Error: creating directory " + (c.root / "work").string() + "\n\nCaused by:\n    " +
                                 c.link.string() + " is a link to " + target.string() + ", which does not exist\n")
                << command[0];
        }
        // The link stays in place, and the missing target is not created.
        EXPECT_TRUE(fs::is_symlink(c.link));
    }
    EXPECT_FALSE(fs::exists(dir / "unmounted"));
}

// A work folder that cannot be made (a name longer than a file name holds)
// stops the command with the system's reason, and the folders it made on the
// way there go again; a folder that was there stays, holding nothing new.
TEST(ExitReport, AWorkFolderThatCannotBeMadeLeavesNoFolderOnTheWay) {
    // Runs once without and once with the parent folder present. The 300-character name is longer
    // than a file name may be, which gives the system's error 36.
    for (const bool fresh_there : {false, true}) {
        testsupport::TempDir dir("cli");
        const fs::path root = dir / "fresh" / std::string(300, 'a');
        if (fresh_there) fs::create_directory(dir / "fresh");
        const fs::path top = fresh_there ? dir / "fresh" : dir.path();
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"run", "--all"}, {"styles", "x.mp4"}, {"preview", "x.mp4"}}) {
            const std::string what = command[0] + (fresh_there ? " beside a folder that was there" : "");
            std::vector<std::string> args{"--root", root.string()};
            args.insert(args.end(), command.begin(), command.end());
            auto r = run_morvencal(args);
            EXPECT_EQ(r.code, 1) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, "Error: creating directory " + (root / "work").string() +
                                 "\n\nCaused by:\n    File name too long (os error 36)\n")
                << what;
            // The parent must be empty afterwards: a "fresh" folder made on the way is removed,
            // while one that existed before stays, holding nothing.
            EXPECT_TRUE(fs::is_empty(top)) << what;
        }
    }
}

// A work folder in a folder that takes none (/proc) is named with the
// system's error, as one that refuses it for want of rights is: the lock
// never reads "no such folder" there as another command's folder gone
// meanwhile, to look for it again until it says another command is working.
TEST(ExitReport, AWorkFolderWhereNoneCanBeMadeIsNamed) {
    // The test is skipped where no /proc exists.
    if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc here";
    const struct {
        const char* name;
        std::string root;  // under the test's folder when relative
        std::string work;  // [paths] work, when given
        std::string error;
    } cases[] = {
        {"a new root in /proc", "/proc/newproject", "",
         "creating directory /proc/newproject/work\n\nCaused by:\n    No such file or directory (os error 2)"},
        {"a work folder in /proc", "proj", "/proc/x",
         "creating directory /proc/x\n\nCaused by:\n    No such file or directory (os error 2)"},
        {"/proc as the work folder", "proj", "/proc",
         "locking /proc/morvencal.lock\n\nCaused by:\n    No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir("cli");
        // A relative root is placed under the test's temporary folder; an absolute one is used as
        // given.
        const fs::path root = fs::path(c.root).is_absolute() ? fs::path(c.root) : dir / c.root;
        if (!c.work.empty())
            testsupport::write_file(root / "config/local.toml", "[paths]\nwork = \"" + c.work + "\"\n");
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"run", "--all"}, {"styles", "x.mp4"}, {"preview", "x.mp4"}}) {
            std::vector<std::string> args{"--root", root.string()};
            args.insert(args.end(), command.begin(), command.end());
            auto r = run_morvencal(args);
            EXPECT_EQ(r.code, 1) << c.name << " " << command[0];
            EXPECT_EQ(r.out, "") << c.name << " " << command[0];
            EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.name << " " << command[0];
        }
    }
}

// ---------------------------------------------------------------------------
// Preview set-up

TEST(PreviewSetup, DefaultStartIsAThirdInButNotTooLate) {
    // For the longer clips, the start is 0.35 of the duration (100 → 35, 30 → 10.5). Short clips
    // are pulled earlier (10 → 1), and the start never goes below 0.
    const std::pair<double, double> cases[] = {{100, 35}, {30, 10.5}, {20, 7}, {10, 1}, {5, 0}, {0, 0}};
    for (const auto& [duration, start] : cases) EXPECT_DOUBLE_EQ(preview::default_start(duration), start) << duration;
}

// Setting only --game clears the configured webcam box as well. Without --game-only, game_only
// stays "auto".
TEST(PreviewSetup, OverridesReplaceBothBoxesTogether) {
    Config cfg;
    cfg.layout.cam_box = NormBox{0.7, 0.7, 0.2, 0.2};
    cfg.layout.game_box = NormBox{0, 0, 0.5, 0.5};
    cli::Preview p;
    p.game = NormBox{0, 0, 1, 1};
    cli::apply_preview_overrides(cfg, p);
    EXPECT_FALSE(cfg.layout.cam_box);
    expect_box(cfg.layout.game_box, 0, 0, 1, 1);
    EXPECT_EQ(cfg.style.game_only, "auto");

    Config kept;
    kept.layout.cam_box = NormBox{0.7, 0.7, 0.2, 0.2};
    cli::Preview q;
    // The out-of-range split is stored as given; range checking happens later.
    q.split = 1.7;  // not validated here
    q.panel = "weird";
    q.game_only = true;
    cli::apply_preview_overrides(kept, q);
    expect_box(kept.layout.cam_box, 0.7, 0.7, 0.2, 0.2);
    EXPECT_DOUBLE_EQ(kept.layout.split_cam_fraction, 1.7);
    EXPECT_EQ(kept.layout.cam_panel, "weird");
    // --game-only maps to the config value "always".
    EXPECT_EQ(kept.style.game_only, "always");
}

TEST(PreviewSetup, ClipPathsAndDefaultOutput) {
    testsupport::TempDir dir("cli");
    testsupport::write_file(dir / "here.mp4", "x");
    const fs::path root = dir / "proj";
    Config cfg;
    // A relative path that exists from the working directory wins over the input folder.
    const fs::path rel = fs::relative(dir / "here.mp4", fs::current_path());
    ASSERT_TRUE(rel.is_relative());
    EXPECT_EQ(config::resolve_clip(cfg, root, rel.string()), rel);
    EXPECT_EQ(config::resolve_clip(cfg, root, (dir / "gone.mp4").string()), dir / "gone.mp4");
    EXPECT_EQ(config::resolve_clip(cfg, root, "clip.mp4"), root / "clips_in" / "clip.mp4");

    // The default output is <out>/previews/preview_cli.<extension>, with out defaulting to
    // root/out; an absolute paths.out replaces that base.
    EXPECT_EQ(cli::default_preview_path(root, cfg, "jpg"), root / "out" / "previews" / "preview_cli.jpg");
    cfg.paths.out = (dir / "elsewhere").string();
    EXPECT_EQ(cli::default_preview_path(root, cfg, "mp4"), dir / "elsewhere" / "previews" / "preview_cli.mp4");
}

TEST(PreviewSetup, PrintedLinesCannotForgeAProgressLine) {
    preview::PreviewResult r;
    r.output = "out/previews/preview_cli.mp4";
    r.layout = "cam_game_split";
    // The newline and carriage return in reason try to start a line with "@progress".
    r.reason = "webcam found\n@progress 1.0000\tdone\r";
    const std::string text = cli::preview_lines(r);
    EXPECT_EQ(text.find("\n@progress"), std::string::npos) << text;
    // Two newlines means the reason's own line breaks were removed. The text opens with the output
    // path line, then "layout <name>: reason".
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.rfind("out/previews/preview_cli.mp4\nlayout cam_game_split: webcam found", 0), 0u) << text;
}
