/*
 * Exercises the transcript record and the two text helpers built on it. Writing and reading are
 * tested through a real file, and the exact serialized text is pinned. Parsing is tested through
 * util::parse_json_record with deserialize_transcript: missing, null, duplicate and unknown
 * fields, structs given as arrays, a byte-order mark and trailing text, plus the file-size limit.
 * full_text's trimming and joining is tested, and so is how split_phrases cuts each segment's
 * words into phrases. Transcripts are compared by the JSON text they serialize to.
 */
#include "transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"

using testsupport::TempDir;
using transcript::Segment;
using transcript::Transcript;
using transcript::Word;

namespace {

// Two transcripts count as equal when every field serializes to the same text in the same order.
bool same(const Transcript& a, const Transcript& b) {
    return util::json_text(transcript::serialize_transcript(a)) == util::json_text(transcript::serialize_transcript(b));
}

Result<Transcript> parse(std::string_view text) {
    return util::parse_json_record(text, transcript::deserialize_transcript);
}

// "<ok>" marks a success, so a case that expected an error shows that it read. Otherwise this
// gives the joined error chain, which the cases search for a fragment.
std::string error_of(const Result<Transcript>& r) { return r ? std::string("<ok>") : r.error().joined(); }

// The header fields without braces, dropped_segments or segments, so with_segments can wrap any
// segments list. The integer duration 3 must read as a float.
const char* kHeader = R"("engine":"e","model":"m","device":"cpu","compute_type":"int8","language":"hi","language_probability":0.9,"duration":3)";

std::string with_segments(const std::string& segments) {
    return std::string("{") + kHeader + R"(,"segments":[)" + segments + "]}";
}

}  // namespace

TEST(TranscriptFile, MixedScriptTranscriptSurvivesWriteAndRead) {
    Transcript t;
    t.engine = "faster-whisper";
    t.model = "hinglish-ct2";
    t.device = "cpu";
    t.compute_type = "int8";
    t.language = "hi";
    t.language_probability = 0.59869;
    t.duration = 2.0;
    // Tab, quote and backslash must survive escaping and unescaping.
    t.dropped_segments = {"tab\there \"quoted\" \\ back"};
    Segment s;
    s.id = -1;
    s.start = 0.0;
    // 1e-7 must be written in exponent form, and 30.0 keeps its fraction.
    s.end = 1e-7;
    s.text = " क्या बात है yaar ";
    s.avg_logprob = -0.3;
    s.no_speech_prob = 0.01;
    s.words = {{0.0, 0.5, " क्या", 0.3}, {0.5, 1.0, " bhai!", 1.0}, {1.0, 30.0, " नमस्ते", 0.123456789}};
    t.segments = {s, Segment{7, 3.0, 4.0, "", 0.0, 0.0, {}}};

    TempDir dir;
    // The folders above the file do not exist yet, so write_transcript must create them for this
    // to succeed.
    const fs::path file = dir / "work/clip/transcript_corrected.json";
    ASSERT_TRUE(transcript::write_transcript(file, t));
    const std::string text = testsupport::read_file(file);
    EXPECT_NE(text.find("क्या बात है yaar"), std::string::npos) << "Devanagari must stay plain UTF-8";
    EXPECT_NE(text.find("\"end\": 1e-7"), std::string::npos);
    EXPECT_NE(text.find("\"end\": 30.0"), std::string::npos);
    EXPECT_NE(text.find("\"id\": -1"), std::string::npos);
    EXPECT_NE(text.find("\"words\": []"), std::string::npos);
    // The written file must not end in a line feed.
    EXPECT_NE(text.back(), '\n');

    auto back = transcript::read_transcript(file);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_TRUE(same(t, *back));
    EXPECT_EQ(back->segments[0].words[2].word, " नमस्ते");
    EXPECT_EQ(back->dropped_segments, t.dropped_segments);
}

TEST(TranscriptFile, WritesEveryKeyInFieldOrder) {
    Transcript t;
    t.engine = "e";
    t.duration = 3.0;
    t.segments = {Segment{0, 0.0, 1.5, "hi", -0.25, 0.0, {Word{0.0, 1.5, "hi", 1.0}}}};
    // Every key is written even when empty or zero, in field order, with two-space indent, and
    // every float keeps a fraction.
    EXPECT_EQ(util::json_text(transcript::serialize_transcript(t)),
              R"({
  "engine": "e",
  "model": "",
  "device": "",
  "compute_type": "",
  "language": "",
  "language_probability": 0.0,
  "duration": 3.0,
  "dropped_segments": [],
  "segments": [
    {
      "id": 0,
      "start": 0.0,
      "end": 1.5,
      "text": "hi",
      "avg_logprob": -0.25,
      "no_speech_prob": 0.0,
      "words": [
        {
          "start": 0.0,
          "end": 1.5,
          "word": "hi",
          "probability": 1.0
        }
      ]
    }
  ]
})");
}

// words and dropped_segments may be absent but not null. Keys match case-sensitively, and integers
// read as floats but 3.0 is refused for id. Unknown keys are ignored and duplicate keys are
// refused. A struct may also be an array in field order: a segment array may leave out only the
// final words (6 of 7), but a transcript array needs all nine, as dropped_segments sits eighth,
// before segments.
TEST(TranscriptFile, ReadingRules) {
    const std::string word = R"({"start":1,"end":2,"word":"w","probability":0.5})";
    const std::string seg_head = R"({"id":0,"start":0,"end":1,"text":"t","avg_logprob":-1,"no_speech_prob":0)";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: must read
    };
    const Case cases[] = {
        {"no dropped_segments, no words", with_segments(seg_head + "}"), ""},
        {"words null", with_segments(seg_head + R"(,"words":null})"), "invalid type: null"},
        {"dropped_segments null", std::string("{") + kHeader + R"(,"dropped_segments":null,"segments":[]})",
         "invalid type: null"},
        {"word without probability",
         with_segments(seg_head + R"(,"words":[{"start":1,"end":2,"word":"w"}]})"), "missing field `probability`"},
        {"word without start and probability", with_segments(seg_head + R"(,"words":[{"end":2,"word":"w"}]})"),
         "missing field `start`"},
        {"capitalised key is not the field",
         with_segments(seg_head + R"(,"words":[{"Start":1,"end":2,"word":"w","probability":1}]})"),
         "missing field `start`"},
        {"id given as 3.0", with_segments(R"({"id":3.0,"start":0,"end":1,"text":"t","avg_logprob":-1,"no_speech_prob":0})"),
         "invalid type: floating point `3.0`"},
        {"extra keys of any kind", with_segments(seg_head + R"(,"x":{"a":[1]},"y":[null],"z":null,"words":[)" + word + "]}"),
         ""},
        {"duplicate table key", with_segments(seg_head + R"(,"start":0})"), "duplicate field `start`"},
        {"missing segments", std::string("{") + kHeader + "}", "missing field `segments`"},
        {"string for a number", with_segments(seg_head + R"(,"words":[{"start":"1","end":2,"word":"w","probability":1}]})"),
         "invalid type: string \"1\""},
        {"not an object", R"("text")", "invalid type: string \"text\", expected struct Transcript"},
        {"segment as array without words", with_segments(R"([4,0,1,"t",-1,0])"), ""},
        {"segment as array with words", with_segments(R"([4,0,1,"t",-1,0,[[0,1,"w",1]]])"), ""},
        {"segment array too short", with_segments(R"([4,0,1,"t",-1])"),
         "invalid length 5, expected struct Segment with 7 elements"},
        {"word array too long", with_segments(R"([4,0,1,"t",-1,0,[[0,1,"w",1,9]]])"), "invalid length 5"},
        {"transcript array without dropped_segments", R"(["e","m","d","c","l",1,2,[]])",
         "invalid length 8, expected struct Transcript with 9 elements"},
        {"transcript as array", R"(["e","m","d","c","l",1,2,["x"],[]])", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + with_segments(""), "byte-order mark"},
        {"text after the value", with_segments("") + " x", "at line"},
    };
    // Failures are reported per case by name and do not stop the loop, so one run lists every
    // broken rule.
    for (const auto& c : cases) {
        auto r = parse(c.text);
        if (c.error.empty())
            EXPECT_TRUE(r) << c.name << ": " << error_of(r);
        else
            EXPECT_NE(error_of(r).find(c.error), std::string::npos) << c.name << ": " << error_of(r);
    }

    // Integers read as floats and are written back with a fraction; a missing
    // dropped_segments comes back as an empty list in eighth place.
    auto r = parse(with_segments(seg_head + R"(,"words":[{"start":3,"end":4,"word":"w","probability":1}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->segments[0].words[0].start, 3.0);
    const std::string again = util::json_text(transcript::serialize_transcript(*r));
    EXPECT_NE(again.find("\"start\": 3.0"), std::string::npos);
    EXPECT_NE(again.find("\"duration\": 3.0,\n  \"dropped_segments\": [],\n  \"segments\""), std::string::npos);
}

TEST(TranscriptFile, NonFiniteNumberIsWrittenAsNullAndThenRefused) {
    Transcript t;
    // A NaN duration is written as null, so the write succeeds. Reading then refuses null for a
    // number, making the file unreadable by this program.
    t.duration = std::numeric_limits<double>::quiet_NaN();
    TempDir dir;
    const fs::path file = dir / "transcript.json";
    ASSERT_TRUE(transcript::write_transcript(file, t));
    EXPECT_NE(testsupport::read_file(file).find("\"duration\": null"), std::string::npos);
    auto back = transcript::read_transcript(file);
    ASSERT_FALSE(back);
    // The outermost context names the file, whatever the inner cause.
    EXPECT_EQ(back.error().outermost(), "parsing " + util::path_text(file) + " as JSON");
}

TEST(TranscriptFile, ReadsPastTheRecordLimitUpToItsOwn) {
    // Hours of speech run past the 4 MiB other records may hold.
    TempDir dir;
    const fs::path file = dir / "transcript.json";
    // 5 MiB of text is more than the 4 MiB other records may hold, yet it must read, since
    // transcripts have their own limit of 32 MiB (33554432 bytes).
    const std::string long_text(5u << 20, 'a');
    testsupport::write_file(file, with_segments(R"({"id":0,"start":0,"end":1,"text":")" + long_text +
                                                R"(","avg_logprob":-1,"no_speech_prob":0})"));
    auto read = transcript::read_transcript(file);
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(read->segments.at(0).text.size(), long_text.size());

    // A runaway file is refused by its size, before it is read.
    fs::resize_file(file, (32u << 20) + 1);
    auto runaway = transcript::read_transcript(file);
    ASSERT_FALSE(runaway);
    EXPECT_EQ(runaway.error().chain().back(), "the file holds 33554433 bytes, more than the limit of 33554432 bytes");
}

TEST(TranscriptText, FullTextTrimsAndJoinsSegmentTexts) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    // Each text is trimmed of ASCII and Unicode white space (NBSP, U+3000, U+2028), then the texts
    // are joined with one space each. The empty middle text still takes its join, so " hello ",
    // "", "world" gives two spaces, and no segments gives "".
    const Case cases[] = {
        {{}, ""},
        {{" hello ", "", "world"}, "hello  world"},
        {{"\u00A0\u3000नमस्ते\u2028", "\t yaar\r\n"}, "नमस्ते yaar"},
    };
    for (const auto& c : cases) {
        Transcript t;
        for (const auto& s : c.texts) t.segments.push_back(Segment{0, 0, 0, s, 0, 0, {}});
        EXPECT_EQ(transcript::full_text(t), c.expected);
    }
}

namespace {

// One segment, id 42, spanning 0 to 100 s, with header and score fields set, so the tests can see
// what split_phrases carries into each phrase.
Transcript one_segment(std::vector<Word> words) {
    Transcript t;
    t.engine = "e";
    t.language = "hi";
    t.duration = 99.0;
    t.dropped_segments = {"d"};
    t.segments = {Segment{42, 0.0, 100.0, "source text", -0.5, 0.2, std::move(words)}};
    return t;
}

std::vector<std::string> phrase_texts(const Transcript& t) {
    std::vector<std::string> out;
    for (const auto& s : t.segments) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(PhraseSplitting, SplitsAtPausesLengthAndSentenceEnds) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<Word> words;
        double max_seconds;
        V expected;
    };
    // A gap of 0.4 s or more between words splits: 0.5 − 0.1 computes to exactly 0.4 and splits. A
    // phrase from 10 s may end at 16.0 s with a limit of 6 but not at 16.01 s. A word ending in
    // "?", or in "." once trimmed, splits only after the phrase has run past 1.5 s, so 0 to 1.5 s
    // goes on and 0 to 1.6 s splits. NaN comparisons are false, so NaN times never split.
    const Case cases[] = {
        {"pause of 0.5 splits, 0.3 does not",
         {{0.0, 0.5, "a", 1}, {0.8, 1.0, "b", 1}, {1.5, 1.8, "c", 1}}, 6.0, V{"a b", "c"}},
        {"pause computing to exactly 0.4 splits", {{0.0, 0.1, "a", 1}, {0.5, 0.6, "b", 1}}, 6.0, V{"a", "b"}},
        {"word ending at the limit joins", {{10.0, 11.0, "a", 1}, {11.1, 16.0, "b", 1}}, 6.0, V{"a b"}},
        {"word ending past the limit splits", {{10.0, 11.0, "a", 1}, {11.1, 16.01, "b", 1}}, 6.0, V{"a", "b"}},
        {"overlong first word stands alone", {{0.0, 9.0, "long", 1}, {9.1, 9.5, "x", 1}}, 6.0, V{"long", "x"}},
        {"sentence end at 1.5 s goes on", {{0.0, 1.0, "kya", 1}, {1.0, 1.5, "hua?", 1}, {1.5, 1.9, "bas", 1}}, 6.0,
         V{"kya hua? bas"}},
        {"sentence end at 1.6 s splits", {{0.0, 1.0, "kya", 1}, {1.0, 1.6, "hua?", 1}, {1.6, 1.9, "bas", 1}}, 6.0,
         V{"kya hua?", "bas"}},
        {"full stop followed by spaces ends a sentence",
         {{0.0, 1.0, "a", 1}, {1.0, 1.7, "b.  ", 1}, {1.7, 1.9, "c", 1}}, 6.0, V{"a b.", "c"}},
        {"danda and quoted full stop do not end a sentence",
         {{0.0, 1.0, "a", 1}, {1.0, 1.7, "है।", 1}, {1.7, 2.0, "\"b.\"", 1}, {2.0, 2.2, "c", 1}}, 6.0,
         V{"a है। \"b.\" c"}},
        {"blank word leaves two spaces", {{0.0, 0.2, " a ", 1}, {0.2, 0.3, "  ", 1}, {0.3, 0.5, " b", 1}}, 6.0,
         V{"a  b"}},
        {"NaN times never split", {{0.0, NAN, "a", 1}, {NAN, 1.0, "b", 1}}, 6.0, V{"a b"}},
    };
    for (const auto& c : cases) {
        const Transcript in = one_segment(c.words);
        const Transcript out = transcript::split_phrases(in, c.max_seconds);
        EXPECT_EQ(phrase_texts(out), c.expected) << c.name;
        std::size_t words = 0;
        // Phrase ids are renumbered from 0 in output order. The scores come from the source
        // segment, each phrase starts at its first word, and the word count proves no word is lost
        // or doubled.
        for (std::size_t i = 0; i < out.segments.size(); ++i) {
            const Segment& s = out.segments[i];
            EXPECT_EQ(s.id, static_cast<std::int64_t>(i)) << c.name;
            EXPECT_EQ(s.avg_logprob, -0.5);
            EXPECT_EQ(s.no_speech_prob, 0.2);
            if (!std::isnan(s.words.front().start)) EXPECT_EQ(s.start, s.words.front().start) << c.name;
            words += s.words.size();
        }
        EXPECT_EQ(words, c.words.size()) << c.name;
    }
}

TEST(PhraseSplitting, KeepsHeaderCopiesWordlessSegmentsAndNeverJoinsSegments) {
    Transcript t = one_segment({{0.0, 0.5, " a", 1}, {0.5, 1.0, "b ", 1}});
    // A wordless segment is copied as it stands: its id 5 and its untrimmed text are kept.
    t.segments.insert(t.segments.begin(), Segment{5, 0.0, 0.0, " silence ", -1.0, 0.9, {}});
    // Segment 9's word starts at 1.0, exactly where "b" ends. It lands in its own phrase, which
    // shows that segments are never joined.
    t.segments.push_back(Segment{9, 1.0, 2.0, "x", -0.1, 0.0, {{1.0, 1.5, "c", 1}}});

    const Transcript out = transcript::split_phrases(t, 6.0);
    ASSERT_EQ(out.segments.size(), 3u);
    EXPECT_EQ(out.segments[0].id, 5);
    EXPECT_EQ(out.segments[0].text, " silence ");
    // Phrase ids are output positions, so the split phrases after the copied segment get 1 and 2,
    // not their source ids.
    EXPECT_EQ(out.segments[1].id, 1);
    EXPECT_EQ(out.segments[1].text, "a b");
    EXPECT_EQ(out.segments[1].words[0].word, " a") << "words keep their own spacing";
    // A phrase ends at its last word's end, 1.0, not at its source segment's end of 100.
    EXPECT_EQ(out.segments[1].end, 1.0);
    EXPECT_EQ(out.segments[2].id, 2);
    EXPECT_EQ(out.segments[2].text, "c");
    EXPECT_EQ(out.segments[2].avg_logprob, -0.1);
    EXPECT_EQ(out.engine, "e");
    EXPECT_EQ(out.duration, 99.0);
    EXPECT_EQ(out.dropped_segments, std::vector<std::string>{"d"});
    EXPECT_EQ(t.segments.size(), 3u) << "the input is untouched";

    EXPECT_TRUE(transcript::split_phrases(Transcript{}, 6.0).segments.empty());
}
