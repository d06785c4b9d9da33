// Captions: word choice and grouping, the ASS header and events, escaping,
// case mapping and script detection, and the stored record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <regex>

#include <fmt/format.h>

#include "config.h"
#include "ffcmd.h"
#include "subtitle.h"
#include "support.h"

using transcript::Segment;
using transcript::Transcript;
using transcript::Word;

namespace {

// Puts every word into a single segment, so the caption tests below see only word-level boundaries
// and never a segment break.
Transcript words_transcript(const std::vector<Word>& words) {
    Transcript t;
    Segment s;
    s.words = words;
    t.segments.push_back(s);
    return t;
}

// Builds a word with a confidence of 0.9 unless one is given; only the low-confidence test passes
// its own.
Word w(double start, double end, std::string text, double p = 0.9) { return Word{start, end, std::move(text), p}; }

// Holds what write_ass returned, the file's full text, and each Dialogue line in file order
// without its newline.
struct Written {
    subtitle::SubtitleResult result;
    std::string text;
    std::vector<std::string> events;
};

// Writes into a fresh temporary folder and reads the file back. A write error fails the calling
// test and returns an empty Written, so the checks that follow see no events instead of stale
// ones.
Written write(const Config& cfg, const Transcript& t, double offset = 0.0, const std::vector<double>& breaks = {},
              std::optional<subtitle::CaptionPlacement> placement = std::nullopt) {
    testsupport::TempDir dir;
    auto r = subtitle::write_ass(cfg, t, placement, offset, breaks, dir / "captions.ass");
    EXPECT_TRUE(r) << (r ? "" : r.error().joined());
    Written out;
    if (!r) return out;
    out.result = *r;
    out.text = testsupport::read_file(dir / "captions.ass");
    // Each search resumes at the previous line's newline. If the last Dialogue line had no
    // newline, nl would be npos: substr takes the rest of the text, and the next find from npos
    // ends the loop.
    std::size_t pos = 0;
    while ((pos = out.text.find("Dialogue: ", pos)) != std::string::npos) {
        auto nl = out.text.find('\n', pos);
        out.events.push_back(out.text.substr(pos, nl - pos));
        pos = nl;
    }
    return out;
}

// Start and end seconds of a Dialogue line.
std::pair<double, double> event_times(const std::string& line) {
    // Hours take any number of digits, while minutes, seconds and hundredths take two each. For
    // example, "Dialogue: 0,1:02:05.50,…" gives a start of 3600 + 120 + 5 + 0.50 = 3725.5 s.
    static const std::regex re(R"(Dialogue: 0,(\d+):(\d\d):(\d\d)\.(\d\d),(\d+):(\d\d):(\d\d)\.(\d\d),)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, re)) << line;
    // secs(i) reads the four groups from i onward, so secs(1) is the start and secs(5) is the end.
    auto secs = [&](int i) {
        return std::stod(m[i]) * 3600 + std::stod(m[i + 1]) * 60 + std::stod(m[i + 2]) + std::stod(m[i + 3]) / 100;
    };
    return {secs(1), secs(5)};
}

}  // namespace

// Three words spanning 0.5–2.0 s fit in one group. The golden file fixes every byte of the output,
// and the result fields are checked on their own.
TEST(AssFile, HeaderAndEventsMatchTheGolden) {
    Config cfg;
    auto out = write(cfg, words_transcript({w(0.5, 0.9, " hello "), w(0.9, 1.4, "bhai"), w(1.5, 2.0, "kya")}));
    testsupport::expect_golden("subtitle_default.ass", out.text);
    EXPECT_EQ(out.result.groups, 1u);
    EXPECT_EQ(out.result.words_used, 3u);
    EXPECT_EQ(out.result.script, "latin");
    EXPECT_EQ(out.result.font, "Arial Black");
    EXPECT_FALSE(out.result.uppercase_suppressed);
}

// Each of the three words goes for a different reason: confidence 0.4 under the 0.5 threshold,
// text of whitespace only, and a NaN confidence. All three are still counted as dropped for low
// confidence, and the file ends at the Events Format line.
TEST(AssFile, NoUsableWordsLeavesTheHeaderOnly) {
    Config cfg;
    cfg.captions.min_word_confidence = 0.5f;
    auto out = write(cfg, words_transcript({w(0, 1, "low", 0.4), w(1, 2, " \t ", 1.0), w(2, 3, "nan", std::nan(""))}));
    EXPECT_TRUE(out.events.empty());
    const std::string tail =
        "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    // Guards the substr below, which would throw out_of_range if the text were shorter than the
    // tail.
    ASSERT_GT(out.text.size(), tail.size());
    EXPECT_EQ(out.text.substr(out.text.size() - tail.size()), tail);
    EXPECT_EQ(out.result.groups, 0u);
    EXPECT_EQ(out.result.words_used, 0u);
    EXPECT_EQ(out.result.words_dropped_low_confidence, 3u);
    EXPECT_EQ(out.result.script, "latin");
}

// Word times from a sidecar or a hand-edited transcript can be anything a
// JSON number allows; only words that can really be shown are written and
// counted, and no timestamp overflows.
TEST(AssFile, WordsWithUnusableTimesAreDroppedAndHugeTimesClamped) {
    Config cfg;
    const double inf = std::numeric_limits<double>::infinity();
    // "ok", "huge" and "later" are kept, and the words with a NaN start, an infinite end or an end
    // before their start are dropped, so three words are used. The clamped time checked below,
    // 277777:46:40.00, is 277777·3600 + 46·60 + 40 = 1,000,000,000 s.
    auto out = write(cfg, words_transcript({w(0.0, 0.5, "ok"), w(std::nan(""), 1.0, "nanstart"),
                                            w(1.0, inf, "infend"), w(2.0, 1.5, "reversed"),
                                            w(3.0, 3e22, "huge"), w(4e22, 5e22, "later")}));
    EXPECT_EQ(out.result.words_used, 3u);
    EXPECT_EQ(out.text.find("NANSTART"), std::string::npos);
    EXPECT_EQ(out.text.find("INFEND"), std::string::npos);
    EXPECT_EQ(out.text.find("REVERSED"), std::string::npos);
    ASSERT_FALSE(out.events.empty());
    // A '-' anywhere in an event would mean a negative time, and every event must start no later
    // than it ends.
    for (const auto& e : out.events) {
        EXPECT_EQ(e.find('-'), std::string::npos) << "negative time: " << e;
        const auto [start, end] = event_times(e);
        EXPECT_LE(start, end) << e;
    }
    // The clamp keeps every time a plain, exact count of hundredths.
    for (double t : {3e22, 1e300, inf}) EXPECT_EQ(subtitle::ass_time(t), "277777:46:40.00") << t;
}

// Each case gives the number of groups write_ass must report. Together the cases fix the limits:
// four words per group, 21 characters counting the joining space, a long word alone, characters as
// code points, a pause over 0.8 s, a group longer than 2.2 s, and the given breaks.
TEST(AssFile, GroupingLimits) {
    struct Case {
        const char* name;
        std::vector<Word> words;
        std::vector<double> breaks;
        std::uint64_t groups;
    };
    // In the code-point case, 9 + 1 + 11 = 21 code points fit even though the two words take 40
    // bytes. In the break cases, a break at 10.0 s gives two groups when the last word starts 5 ms
    // before it, but one group when every word starts at or after it.
    const std::vector<Case> cases = {
        {"four-word limit", {w(0, .3, "ab"), w(.3, .6, "cd"), w(.6, .9, "ef"), w(.9, 1.2, "gh"), w(1.2, 1.5, "ij")},
         {}, 2},
        // 10 + 1 + 10 = 21 characters fit; one more letter does not.
        {"21 characters fit", {w(0, .3, "abcdefghij"), w(.3, .6, "klmnopqrst")}, {}, 1},
        {"22 characters do not", {w(0, .3, "abcdefghij"), w(.3, .6, "klmnopqrstu")}, {}, 2},
        {"long first word alone", {w(0, .3, "abcdefghijklmnopqrstuvwxyz"), w(.3, .6, "a")}, {}, 2},
        {"characters are code points", {w(0, .3, "ééééééééé"), w(.3, .6, "ééééééééééé")}, {}, 1},
        {"pause of 0.8 s keeps the group", {w(0, 1.0, "a"), w(1.8, 2.0, "b")}, {}, 1},
        {"pause over 0.8 s splits", {w(0, 1.0, "a"), w(1.81, 2.0, "b")}, {}, 2},
        {"duration over 2.2 s splits", {w(0, .5, "a"), w(.5, 2.21, "b")}, {}, 2},
        {"break splits just before it", {w(9.0, 9.5, "a"), w(9.5, 9.99, "b"), w(9.995, 10.2, "c")}, {10.0}, 2},
        {"break behind the group's last start", {w(10.0, 10.2, "a"), w(10.2, 10.4, "b")}, {10.0}, 1},
    };
    Config cfg;
    for (const auto& c : cases) {
        auto out = write(cfg, words_transcript(c.words), 0.0, c.breaks);
        EXPECT_EQ(out.result.groups, c.groups) << c.name;
    }
}

// With an offset of 5 s, "gone" (4.0–4.5) ends before the offset and is dropped. "late" (5.4–5.9)
// becomes 0.40–0.90. substr(12, 22) skips "Dialogue: 0," and takes the two 11-character times with
// their commas.
TEST(AssFile, OffsetMovesEventsAndDropsThoseBeforeIt) {
    Config cfg;
    auto out = write(cfg, words_transcript({w(4.0, 4.5, "gone"), w(5.4, 5.9, "late")}), 5.0);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].substr(12, 22), "0:00:00.40,0:00:00.90,");

    // A word that straddles the offset, 4.8–5.3, starts at zero and ends at 0.30.
    out = write(cfg, words_transcript({w(4.8, 5.3, "edge")}), 5.0);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].substr(0, 34), "Dialogue: 0,0:00:00.00,0:00:00.30,");
}

TEST(AssFile, ZeroLengthEventsAreLeftOut) {
    Config cfg;
    // "a" is cut to nothing by "b" starting with it; "blink" has no length.
    auto out = write(cfg, words_transcript({w(1.0, 1.5, "a"), w(1.0, 1.5, "b"), w(3.0, 3.0, "blink")}));
    // Only "b" remains, at 1.0–1.5, and it is drawn as the spoken word: upper-cased and scaled to
    // 112%.
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].substr(12, 22), "0:00:01.00,0:00:01.50,");
    EXPECT_NE(out.events[0].find("\\fscy112}B"), std::string::npos) << out.events[0];
}

// The test expects one event per word. Each event's end is pulled back to the next event's start,
// so no two events overlap.
TEST(AssFile, OverlappingWordsNeverShowTwoLinesAtOnce) {
    Config cfg;
    // The recogniser let words run past the start of their successors, within
    // a group and from a group's last word into the next group's first; the
    // second transcript even has a word starting before its predecessor.
    const std::vector<std::vector<Word>> transcripts = {
        {w(0.0, 1.2, "slow"), w(0.5, 0.9, "b"), w(0.9, 1.5, "c"), w(1.2, 1.9, "d"), w(1.7, 2.0, "e")},
        {w(0.0, 1.2, "slow"), w(0.5, 0.9, "b"), w(0.9, 1.5, "c"), w(1.6, 1.8, "d"), w(1.8, 2.0, "e"),
         w(1.4, 2.3, "back")},
    };
    for (const auto& words : transcripts) {
        auto out = write(cfg, words_transcript(words));
        ASSERT_GE(out.events.size(), 3u);
        for (std::size_t i = 0; i + 1 < out.events.size(); ++i) {
            auto [s0, e0] = event_times(out.events[i]);
            auto [s1, e1] = event_times(out.events[i + 1]);
            EXPECT_LT(s0, e0) << out.events[i];
            EXPECT_LE(e0, s1) << out.events[i] << "\n" << out.events[i + 1];
        }
        // The highlight walks on when the next word starts.
        EXPECT_EQ(out.events[0].substr(12, 22), "0:00:00.00,0:00:00.50,");
    }
    // In the first transcript, "c" (0.9–1.5) is cut at 1.2 where "d" starts. "d" then runs 1.2–1.7
    // until "e" starts, and "e" keeps its own end of 2.0.
    auto out = write(cfg, words_transcript(transcripts[0]));
    ASSERT_EQ(out.events.size(), 5u);
    EXPECT_EQ(out.events[3].substr(12, 22), "0:00:01.20,0:00:01.70,");
    EXPECT_EQ(out.events[4].substr(12, 22), "0:00:01.70,0:00:02.00,");
}

// Braces become parentheses and a backslash becomes U+2216, so word text cannot open an override
// tag. CR and LF become spaces. Upper-casing turns "ß" into "SS", making the word longer.
TEST(AssFile, WordTextIsMadeSafeAndUpperCased) {
    Config cfg;
    auto out = write(cfg, words_transcript({w(0, .5, "a{b}\\c"), w(.5, 1, "x\ry\nz"), w(1, 1.5, "straße")}));
    ASSERT_EQ(out.events.size(), 3u);
    // The spoken word takes the accent colour &H0000D4FF at 112% scale. Every other word is reset
    // to white at 100%.
    const std::string plain = "{\\c&H00FFFFFF\\fscx100\\fscy100}";
    const std::string pop = "{\\c&H0000D4FF\\fscx112\\fscy112}";
    EXPECT_EQ(out.events[0], "Dialogue: 0,0:00:00.00,0:00:00.50,Caption,,0,0,0,," + pop + "A(B)\u2216C " + plain +
                                 "X Y Z " + plain + "STRASSE");
    // A carriage return inside a word must not end the Dialogue line.
    EXPECT_EQ(out.text.find('\r'), std::string::npos);
    // The 14 newlines come from outside the events and there is one per Dialogue line, so no word
    // text added a line break.
    EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 14 + 3);

    cfg.captions.uppercase = false;
    out = write(cfg, words_transcript({w(0, 1, "Straße")}));
    EXPECT_NE(out.events[0].find("Straße"), std::string::npos);
}

// One Devanagari word switches the whole file to Nirmala UI and keeps the case of every word,
// including the Latin "bhai". The result reports that upper-casing was suppressed.
TEST(AssFile, DevanagariSwitchesFontAndKeepsCase) {
    Config cfg;
    auto out = write(cfg, words_transcript({w(0, 1, "bhai"), w(1, 2, "क्या"), w(2, 3, "ok")}));
    EXPECT_EQ(out.result.script, "devanagari");
    EXPECT_EQ(out.result.font, "Nirmala UI");
    EXPECT_TRUE(out.result.uppercase_suppressed);
    EXPECT_NE(out.text.find("Style: Caption,Nirmala UI,84,"), std::string::npos);
    EXPECT_NE(out.events[0].find("bhai"), std::string::npos);
    EXPECT_NE(out.events[0].find("क्या"), std::string::npos);

    // With upper-casing switched off there is nothing to suppress, so the flag stays false.
    cfg.captions.uppercase = false;
    EXPECT_FALSE(write(cfg, words_transcript({w(0, 1, "क्या")})).result.uppercase_suppressed);
}

// In the style line, the primary colour " ##00ff80 " is written as &H0080FF00 in the
// blue-green-red order. The accent goes into the secondary colour, and a shadow opacity of 0 gives
// the fully transparent back colour &HFF000000. The placement {8, 120} appears as alignment 8 and
// MarginV 120.
TEST(AssFile, PlacementAndColoursInTheStyle) {
    Config cfg;
    cfg.captions.shadow_opacity = 0;
    cfg.captions.primary_color = " ##00ff80 ";
    auto out = write(cfg, words_transcript({w(0, 1, "a")}), 0.0, {}, subtitle::CaptionPlacement{8, 120});
    EXPECT_NE(out.text.find("Style: Caption,Arial Black,84,&H0080FF00,&H0000D4FF,&H00000000,&HFF000000,"
                            "-1,0,0,0,100,100,0,0,1,7,5,8,60,60,120,1\n"),
              std::string::npos)
        << out.text;
    // Opacities of 100 and above all give alpha 00, and 50 gives 0x80, about half transparent. A
    // file with no words still carries the style line.
    for (auto [opacity, alpha] : {std::pair{100u, "&H00000000"}, {150u, "&H00000000"}, {50u, "&H80000000"}}) {
        cfg.captions.shadow_opacity = opacity;
        EXPECT_NE(write(cfg, words_transcript({})).text.find(std::string(",") + alpha + ",-1,"), std::string::npos)
            << opacity;
    }
}

// A comma separates style fields, so commas become spaces. Newlines, CR and tabs also become
// spaces, and the ends are trimmed. An injected Dialogue line stays inert inside the font name:
// each ",," becomes two spaces.
TEST(AssFile, FontNamesCannotBreakTheStyleLine) {
    struct Case {
        std::string configured, written;
    } cases[] = {
        {"Arial Black", "Arial Black"},
        {"Arial,Bold", "Arial Bold"},
        {"Evil\nDialogue: 0,0:00:00.00,9:00:00.00,Caption,,0,0,0,,pwned",
         "Evil Dialogue: 0 0:00:00.00 9:00:00.00 Caption  0 0 0  pwned"},
        {" Tab\tName\r ", "Tab Name"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.captions.font = c.configured;
        auto out = write(cfg, words_transcript({w(0, 1, "hi")}));
        EXPECT_EQ(out.result.font, c.written) << c.configured;
        EXPECT_NE(out.text.find("Style: Caption," + c.written + ",84,"), std::string::npos) << out.text;
        // Only the one real event for "hi" may start a line with "Dialogue: ".
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = out.text.find("\nDialogue: ", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << out.text;
        // Searching again from just after the first Style line must find no second one.
        EXPECT_EQ(out.text.find("\nStyle: ", out.text.find("\nStyle: ") + 1), std::string::npos) << out.text;
    }
}

// ass_color accepts six hex digits in either case, after any number of '#' signs and within
// surrounding spaces. Everything else, including six bytes of "ééé" that are not hex, falls back
// to white.
TEST(AssColour, SixHexDigitsOrWhite) {
    for (const char* in : {"#ffd400", "ffd400", " ##FFD400 "}) EXPECT_EQ(subtitle::ass_color(in), "&H0000D4FF") << in;
    for (const char* in : {"red", "", "#ffd40", "ffd4000"}) EXPECT_EQ(subtitle::ass_color(in), "&H00FFFFFF") << in;
    EXPECT_EQ(subtitle::ass_color("ééé"), "&H00FFFFFF");
}

// Seconds are rounded to hundredths without carrying: 59.996 rounds to 60.00 and stays in the
// seconds field. 0.125 is exact in binary and rounds up to .13, and 3725.5 s is 1 h 2 min 5.5 s.
TEST(AssTime, HundredthsRoundedNotCarried) {
    EXPECT_EQ(subtitle::ass_time(3725.5), "1:02:05.50");
    EXPECT_EQ(subtitle::ass_time(59.996), "0:00:60.00");
    EXPECT_EQ(subtitle::ass_time(0.125), "0:00:00.13");
    EXPECT_EQ(subtitle::ass_time(0.0), "0:00:00.00");
}

// The record fixes the field order and two-space indentation, and it reads back equal. Reading is
// strict: a missing field is named, and a negative count is refused.
TEST(SubtitleRecord, RoundTripAndStrictRead) {
    subtitle::SubtitleResult r{"/w/captions.ass", 3, 9, 1, "latin", "Arial Black", false};
    auto text = util::json_text(subtitle::serialize_subtitle_result(r));
    EXPECT_EQ(text,
              "{\n  \"ass_path\": \"/w/captions.ass\",\n  \"groups\": 3,\n  \"words_used\": 9,\n"
              "  \"words_dropped_low_confidence\": 1,\n  \"script\": \"latin\",\n  \"font\": \"Arial Black\",\n"
              "  \"uppercase_suppressed\": false\n}");
    auto back = util::parse_json_record(text, subtitle::deserialize_subtitle_result);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    auto missing = util::parse_json_record(R"({"ass_path":"a","groups":1,"words_used":1,
        "words_dropped_low_confidence":0,"script":"latin","font":"f"})",
                                           subtitle::deserialize_subtitle_result);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().joined().find("missing field `uppercase_suppressed`"), std::string::npos);
    EXPECT_FALSE(util::parse_json_record(R"({"ass_path":"a","groups":-1,"words_used":1,
        "words_dropped_low_confidence":0,"script":"latin","font":"f","uppercase_suppressed":false})",
                                         subtitle::deserialize_subtitle_result));
}

// A stored caption file is reused only while it is whole: what libass
// needs of it (header, style, events heading) and a last line ended. The
// same file saved by an editor (a BOM, CR LF) is still whole.
TEST(AssFile, ADamagedCaptionFileIsToldFromAWholeOne) {
    // whole has two events, header_only has none, and saved is whole with a UTF-8 BOM and CR LF
    // line ends.
    Config cfg;
    const std::string whole = write(cfg, words_transcript({w(0.5, 0.9, "hello"), w(0.9, 1.4, "bhai")})).text;
    const std::string header_only = write(cfg, words_transcript({})).text;
    const std::string events = "\n[Events]\n";
    const std::string saved = "\xEF\xBB\xBF" + std::regex_replace(whole, std::regex("\n"), "\r\n");
    struct Case {
        const char* name;
        std::string text;
        const char* missing;  // none: whole
    };
    const Case cases[] = {
        {"as written", whole, nullptr},
        {"no words", header_only, nullptr},
        {"saved by an editor", saved, nullptr},
        {"empty", "", "it does not start with [Script Info]"},
        {"events heading alone", "[Events]\n", "it does not start with [Script Info]"},
        {"cut before the style", whole.substr(0, whole.find("Style:")), "no [V4+ Styles] section with a style"},
        {"cut in the events heading", whole.substr(0, whole.find(events) + events.size()),
         "no [Events] section with its Format line"},
        {"cut in the last line", whole.substr(0, whole.size() - 3), "its last line is cut short"},
    };
    testsupport::TempDir dir;
    const fs::path ass = dir / "captions.ass";
    for (const auto& c : cases) {
        testsupport::write_file(ass, c.text);
        // check_ass reports its reason inside a fixed "not a whole caption file (…)" message.
        // Invalid UTF-8 instead gives the reader's own message, shown at the end.
        const auto checked = subtitle::check_ass(ass);
        if (!c.missing) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().joined();
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().joined(),
                  "reading " + util::path_text(ass) + ": not a whole caption file (" + c.missing + ")")
            << c.name;
    }
    testsupport::write_file(ass, "[Script Info]\n\xff\n");
    const auto not_text = subtitle::check_ass(ass);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().joined(), "reading " + util::path_text(ass) + ": stream did not contain valid UTF-8");
}

// The folder "missing" is never created, so opening the file fails. The error chain holds only the
// operating system's message.
TEST(AssFile, WriteFailureIsReturned) {
    Config cfg;
    testsupport::TempDir dir;
    auto r = subtitle::write_ass(cfg, words_transcript({w(0, 1, "a")}), std::nullopt, 0.0, {},
                                 dir / "missing" / "captions.ass");
    ASSERT_FALSE(r);
    // The operating system's error as it is; the caption stage names itself.
    EXPECT_EQ(r.error().chain().size(), 1u) << r.error().joined();
    EXPECT_NE(r.error().outermost().find("(os error "), std::string::npos) << r.error().joined();
}

namespace {

// Row by row, how many pixels of a width x height frame of captions burned
// by libass over black are lit: the frame at 0.1 s of the captions file.
std::vector<int> lit_rows(const fs::path& ass, int width, int height) {
    // The output seek of 0.1 s picks the first frame of the one-second black clip at 10 fps, with
    // the captions burned in, as one gray byte per pixel.
    auto r = testsupport::run_program(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                   fmt::format("color=c=black:s={}x{}:r=10:d=1", width, height), "-vf",
                   "ass=filename=" + ffcmd::filter_path(ass), "-ss", "0.1", "-frames:v", "1", "-pix_fmt", "gray",
                   "-f", "rawvideo", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<int> rows(height, 0);
    // A frame of the wrong size fails the test and returns all zeros, so any sum taken from it is
    // 0.
    if (r.out.size() != static_cast<std::size_t>(width) * height) {
        ADD_FAILURE() << "a frame of " << r.out.size() << " bytes";
        return rows;
    }
    for (int y = 0; y < height; ++y) {
        // A pixel brighter than 96 counts as lit, and the comparison adds 1 or 0.
        for (int x = 0; x < width; ++x) rows[y] += static_cast<unsigned char>(r.out[y * width + x]) > 96;
    }
    return rows;
}

}  // namespace

// libass sets a caption line as tall as the font size on the margin. At the
// largest margin the configuration accepts, a caption (its spoken word drawn
// larger) is on the picture as whole as in the middle of it; one pixel more
// is refused when the configuration is read.
TEST(AssFile, TheLargestAcceptedMarginStillShowsTheWholeCaption) {
    // The config keeps outline and shadow at zero so only glyph pixels are counted. load returns
    // an error for a margin the configuration refuses.
    testsupport::TempDir dir("ass");
    constexpr int kW = 360, kH = 320;
    auto load = [&](std::uint32_t margin) {
        testsupport::write_file(dir / "config/local.toml",
                                fmt::format("[render]\nwidth = {}\nheight = {}\n[captions]\nfont_size = 48\n"
                                            "outline = 0\nshadow = 0\nmargin_v = {}\n",
                                            kW, kH, margin));
        return config::load_config(dir.path());
    };
    // Tries margins downward from kH − 1 until one is accepted. The first accepted margin is
    // expected to be 320 − 48 = 272.
    std::uint32_t largest = kH - 1;
    while (largest > 0 && !load(largest)) --largest;
    EXPECT_EQ(largest, static_cast<std::uint32_t>(kH - 48));
    auto cfg = load(largest);
    ASSERT_TRUE(cfg) << cfg.error().joined();

    // At the sampled 0.1 s, "HEY" is the spoken word and is drawn larger than "THERE".
    const Transcript said = words_transcript({w(0.0, 0.5, "HEY"), w(0.5, 1.0, "THERE")});
    // edge.ass uses the style's margin of 272, and middle.ass uses alignment 2 with a margin of
    // 136. The middle caption therefore sits well inside the frame and sets the reference count.
    ASSERT_TRUE(subtitle::write_ass(*cfg, said, std::nullopt, 0.0, {}, dir / "edge.ass"));
    ASSERT_TRUE(subtitle::write_ass(*cfg, said, subtitle::CaptionPlacement{2, (kH - 48) / 2}, 0.0, {},
                                    dir / "middle.ass"));
    const auto edge = lit_rows(dir / "edge.ass", kW, kH);
    const auto middle = lit_rows(dir / "middle.ass", kW, kH);
    const int edge_lit = std::accumulate(edge.begin(), edge.end(), 0);
    const int middle_lit = std::accumulate(middle.begin(), middle.end(), 0);
    ASSERT_GT(middle_lit, 200);
    // The edge caption must show at least 97% of the middle one's lit pixels, so the larger spoken
    // word is not clipped at the top.
    EXPECT_GE(edge_lit, middle_lit * 97 / 100) << "lit pixels at the edge " << edge_lit << ", in the middle "
                                              << middle_lit;
    // Row 0 must stay dark, and the rows checked below fix the caption to the 48 rows above the
    // 272-row margin.
    EXPECT_EQ(edge[0], 0) << "the caption touches the top edge";
    // The caption sits in the top line's room, font_size rows at the top.
    for (int y = 48; y < kH; ++y) EXPECT_EQ(edge[y], 0) << "row " << y;
}
