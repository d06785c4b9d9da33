// The correction pass: which model edits are kept, how segments are chunked,
// what the report says, and that a failed chunk only costs that chunk.
#include <gtest/gtest.h>

#include "correct.h"
#include "standins/llm/fixture.h"

namespace {

using llmtest::Project;
using transcript::Segment;
using transcript::Transcript;
using transcript::Word;
using util::Json;

// Builds a segment whose timing comes from its id: it starts at id seconds and lasts one second,
// and word k starts at id + 0.125 * k and lasts 0.1, so word 1 of segment 1 starts at 1.125. The
// text is set apart from the words, so a test can tell whether the output text was rebuilt from
// them.
Segment segment(std::int64_t id, std::string text, const std::vector<std::string>& words) {
    Segment s;
    s.id = id;
    s.start = static_cast<double>(id);
    s.end = s.start + 1.0;
    s.text = std::move(text);
    double t = s.start;
    for (const auto& w : words) {
        s.words.push_back(Word{t, t + 0.1, w, 0.9});
        t += 0.125;
    }
    return s;
}

// Three segments holding 0, 7 and 2 words, so 9 in all. Segment 0 has no words and a padded text,
// and segment 1's text shares nothing with its words, which lets the checks see which texts were
// rebuilt.
Transcript sample() {
    Transcript t;
    t.engine = "faster-whisper";
    t.model = "asr-model";
    t.language = "hi";
    t.segments.push_back(segment(0, "  (music) ", {}));
    t.segments.push_back(segment(1, " not the words", {"Bhai", "yaar", "the", "ok", "kya", "scene", "hai!"}));
    t.segments.push_back(segment(2, "x", {"chalo", "bhai"}));
    return t;
}

// One edit in the answer's shape: the word's position in its chunk as i, the replacement as w and
// the reason as why. Each part is a Json value, so a test can put a wrong type in any slot.
Json edit(Json i, Json w, Json why = "sounds alike") {
    Json e = Json::object();
    e["i"] = std::move(i);
    e["w"] = std::move(w);
    e["why"] = std::move(why);
    return e;
}

// Wraps a list of edits as one scripted chat answer whose parsed content is {"edits": [...]}; the
// script's entries serve the requests one each, in order.
Json edits(std::vector<Json> list) {
    return Json{{"content_json", Json{{"edits", Json(std::move(list))}}}};
}

// Distance counts code points, not bytes: the last pair differs in a single code point, which is
// one step though it spans several UTF-8 bytes. Swapping two letters, bhai to bahi, costs two
// steps, so a transposition is not a single operation.
TEST(Correction, EditDistanceCountsCharacters) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t d;
    };
    for (const auto& c : std::vector<Case>{{"", "", 0},
                                           {"", "abc", 3},
                                           {"abc", "", 3},
                                           {"yaar", "yar", 1},
                                           {"bhai", "bahi", 2},
                                           {"the", "da", 3},
                                           {"kitten", "sitting", 3},
                                           {"क्या", "क्या", 0},
                                           {"क्या", "किया", 1}}) {
        EXPECT_EQ(correct::edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    }
}

// The prompt shows the chunk once as a sentence joined with single spaces, then each word after
// its position from 0, the same positions the model must return as i. The system prompt and schema
// are compared whole, so any change to their text must be made here too; the schema caps why at 90
// characters and forbids extra keys at both levels.
TEST(Correction, PromptAndSchemaAreExact) {
    EXPECT_EQ(correct::chunk_prompt({"kya", "scene"}),
              "Sentence as heard:\nkya scene\n\nWords by index:\n0: kya\n1: scene\n\nReturn the edits.");
    EXPECT_EQ(std::string(correct::kSystemPrompt),
              "You correct romanized Hinglish (Hindi-English code-mixed) speech transcripts from Indian gaming "
              "livestreams. Speech recognition produced these words and some are wrong.\n"
              "\n"
              "A word is wrong when it does not fit the sentence AND a similar-sounding word would. Typical cases:\n"
              "- A Hindi word written as an unrelated English word that happens to sound like it.\n"
              "- An English word the recogniser mangled into something meaningless in context.\n"
              "- A proper noun garbled beyond recognition.\n"
              "\n"
              "Hard rules:\n"
              "- Your replacement must SOUND ALMOST THE SAME as the word you are replacing. You are fixing "
              "spelling and recognition slips, not choosing better words.\n"
              "- Give one edit per word, with that word's index, and a reason of AT MOST 12 WORDS. Never "
              "deliberate or list alternatives; state the conclusion only.\n"
              "- Each replacement is a SINGLE word, no spaces.\n"
              "- Keep casual romanized Hinglish. Never translate to English. Never use Devanagari.\n"
              "- Do NOT fix grammar, filler words, repetition, or informal-but-readable spellings.\n"
              "- Most words are correct. Typical output is between zero and three edits.\n"
              "- If you are not confident a word is wrong, leave it alone. A wrong correction is worse than an "
              "uncorrected word.\n"
              "- Return {\"edits\": []} when nothing needs fixing.");
    EXPECT_EQ(util::json_compact(correct::answer_schema()),
              R"({"type":"object","properties":{"edits":{"type":"array","items":{"type":"object",)"
              R"("properties":{"i":{"type":"integer"},"w":{"type":"string"},"why":{"type":"string",)"
              R"("maxLength":90}},"required":["i","w","why"],"additionalProperties":false}}},)"
              R"("required":["edits"],"additionalProperties":false})");
}

// The first scripted answer is taken by segment 1, since segment 0 has no words and sends no
// request, and the second by segment 2. Of the sixteen edits in the first answer, four are kept,
// the one equal after trimming is neither kept nor rejected, and the other eleven count as
// rejected.
TEST(Correction, KeepsOnlyCloseSingleWordFixes) {
    Project p;
    p.script(Json::array({
        edits({
            edit(0, "bhai"),                 // case only: rejected
            edit(1, " yar ", "  short form "),  // m 4, d 1: accepted, trimmed
            edit(2, "da"),                   // m 3, d 3: rejected
            edit(3, "okk"),                  // m 3, d 1: accepted
            edit(4, " kya\t"),               // equal after trimming: ignored
            edit(5, "seen"),                 // accepted ...
            edit(5, "sheen", 7),             // ... and tested against "seen": accepted, why not a string
            edit(6, "hai"),                  // punctuation only: rejected
            edit(1, "two words"),            // rejected
            edit(Json::parse("2.0"), "da"),  // not an integer: rejected
            edit(7, "bahar"),                // past the chunk: rejected
            edit(-1, "x"),                   // negative: rejected
            edit(0, 5),                      // w not a string: rejected
            edit(0, "   "),                  // empty after trimming: rejected
            Json("not an object"),           // rejected
            edit(1, "ya\x07" "ar"),           // close, but holds a control character: rejected
        }),
        edits({edit(1, "bahi")}),  // second segment: m 4, d 2, ratio 0.5: accepted
    }));
    // The server must come up before any correction; on failure the assertion prints its joined
    // error.
    auto server = llm::start_server(p.root(), p.cfg, p.cfg.llm.model, "", 4096);
    ASSERT_TRUE(server) << server.error().joined();

    const Transcript input = sample();
    // The input is passed as const and a corrected copy comes back with the report, so the input
    // can be checked afterwards for being untouched.
    auto [out, report] = correct::correct_transcript(p.cfg, *server, input);

    EXPECT_EQ(report.model, "models/gguf/text-model.gguf");
    // 9 words from 0 + 7 + 2; changed is 4 in segment 1 plus 1 in segment 2, and the 11 rejected
    // leave out the ignored no-op edit.
    EXPECT_EQ(report.words, 9u);
    EXPECT_EQ(report.changed, 5u);
    EXPECT_EQ(report.rejected, 11u);
    EXPECT_GE(report.seconds, 0.0);
    // Corrections come in answer order within a segment. Index is the word's position in its
    // segment, start is that word's start time (1.0 + 1 * 0.125 = 1.125), why is trimmed, and a
    // why that is not a string is recorded as empty.
    ASSERT_EQ(report.corrections.size(), 5u);
    const auto& c = report.corrections;
    EXPECT_EQ(c[0].segment, 1u);
    EXPECT_EQ(c[0].index, 1u);
    EXPECT_EQ(c[0].from, "yaar");
    EXPECT_EQ(c[0].to, "yar");
    EXPECT_EQ(c[0].why, "short form");
    EXPECT_DOUBLE_EQ(c[0].start, 1.125);
    EXPECT_EQ(c[1].to, "okk");
    EXPECT_EQ(c[2].from, "scene");
    EXPECT_EQ(c[2].to, "seen");
    // The second edit to position 5 is tested against and recorded from the first one's result,
    // seen, not from the word as heard.
    EXPECT_EQ(c[3].from, "seen");
    EXPECT_EQ(c[3].to, "sheen");
    EXPECT_EQ(c[3].why, "");
    EXPECT_EQ(c[4].segment, 2u);
    EXPECT_EQ(c[4].index, 1u);
    EXPECT_EQ(c[4].to, "bahi");

    // Texts rebuilt from the words; the wordless segment and the input untouched.
    EXPECT_EQ(out.segments[0].text, "  (music) ");
    // A worded segment's text is the corrected words joined with single spaces, which drops the
    // leading space and the unrelated text; segment 0 keeps its padded text as is.
    EXPECT_EQ(out.segments[1].text, "Bhai yar the okk kya sheen hai!");
    EXPECT_EQ(out.segments[2].text, "chalo bahi");
    EXPECT_EQ(out.segments[1].words[5].word, "sheen");
    // The input's words and text are unchanged, so the pass works on a copy.
    EXPECT_EQ(input.segments[1].words[1].word, "yaar");
    EXPECT_EQ(input.segments[1].text, " not the words");

    // One request per worded segment, with the exact user text.
    auto bodies = p.chat_bodies();
    // Only two requests for three segments. The second is segment 2's: system prompt first, then
    // the chunk prompt, with max_tokens 1024.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["messages"][0]["content"], correct::kSystemPrompt);
    EXPECT_EQ(bodies[1]["messages"][1]["content"], correct::chunk_prompt({"chalo", "bhai"}));
    EXPECT_EQ(bodies[1]["max_tokens"], 1024);
}

// With three words per chunk the seven words go out as 3, 3 and 1, each chunk numbering its words
// from 0, and the report turns chunk positions back into segment positions: position 0 of the
// second chunk is 3 + 0 = 3, of the third 6 + 0 = 6. The first request fails with HTTP 500, which
// only leaves those three words as heard.
TEST(Correction, ChunksRestartPositionsAndAFailedChunkKeepsItsWords) {
    Project p;
    p.cfg.llm.correct_chunk_words = 3;
    p.script(Json::array({
        Json{{"fail", "http500"}},          // words 0-2 stay as heard
        edits({edit(0, "dekh")}),           // position 0 of the second chunk is word 3
        edits({edit(0, "bhai")}),           // the third chunk holds word 6 alone
    }));
    auto server = llm::start_server(p.root(), p.cfg, p.cfg.llm.model, "", 4096);
    ASSERT_TRUE(server) << server.error().joined();

    Transcript t;
    t.segments.push_back(segment(0, "", {"one", "two", "three", "dekho", "five", "six", "bhay"}));
    // The failure is reported on stdout, so it is captured for the checks below.
    testing::internal::CaptureStdout();
    auto [out, report] = correct::correct_transcript(p.cfg, *server, t);
    std::string printed = testing::internal::GetCapturedStdout();

    // One line, with the answer's line breaks made visible so it cannot start
    // lines of its own on the progress channel.
    EXPECT_EQ(printed.rfind("      correction chunk failed, keeping original: the local LLM answered 500: ", 0), 0u)
        << printed;
    // Exactly one newline: the failure text's own line breaks are escaped rather than printed.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);

    auto bodies = p.chat_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["messages"][1]["content"], correct::chunk_prompt({"one", "two", "three"}));
    EXPECT_EQ(bodies[1]["messages"][1]["content"], correct::chunk_prompt({"dekho", "five", "six"}));
    EXPECT_EQ(bodies[2]["messages"][1]["content"], correct::chunk_prompt({"bhay"}));
    ASSERT_EQ(report.corrections.size(), 2u);
    EXPECT_EQ(report.corrections[0].index, 3u);
    EXPECT_EQ(report.corrections[1].index, 6u);
    EXPECT_EQ(out.segments[0].text, "one two three dekh five six bhai");
}

// A chunk size of 0 still sends the segment's three words in one request rather than none. Nothing
// is scripted here, so only the request count, the word count and the unchanged text are checked.
TEST(Correction, ZeroChunkSizeStillCorrects) {
    Project p;
    p.cfg.llm.correct_chunk_words = 0;
    auto server = llm::start_server(p.root(), p.cfg, p.cfg.llm.model, "", 4096);
    ASSERT_TRUE(server) << server.error().joined();
    Transcript t;
    t.segments.push_back(segment(0, "", {"a", "b", "c"}));
    auto [out, report] = correct::correct_transcript(p.cfg, *server, t);
    EXPECT_EQ(p.chat_bodies().size(), 1u);
    EXPECT_EQ(report.words, 3u);
    EXPECT_EQ(out.segments[0].text, "a b c");
}

// A segment without words sends nothing to the server, counts nothing in the report and keeps its
// text, padding included.
TEST(Correction, NoWordsMeansNoRequests) {
    Project p;
    auto server = llm::start_server(p.root(), p.cfg, p.cfg.llm.model, "", 4096);
    ASSERT_TRUE(server) << server.error().joined();
    Transcript t;
    t.segments.push_back(segment(0, " left as is ", {}));
    auto [out, report] = correct::correct_transcript(p.cfg, *server, t);
    EXPECT_TRUE(p.chat_bodies().empty());
    EXPECT_EQ(report.words + report.changed + report.rejected, 0u);
    EXPECT_EQ(out.segments[0].text, " left as is ");
}

// Keys come out in the order the report fields are declared, indented by two spaces, and a whole
// number of seconds keeps its decimal point (3.0). The correction is brace-initialised in the
// order segment, index, from, to, start, why.
TEST(Correction, ReportIsWrittenInFieldOrder) {
    correct::CorrectionReport r;
    r.model = "m.gguf";
    r.words = 12;
    r.changed = 1;
    r.rejected = 2;
    r.seconds = 1.5;
    r.corrections.push_back({1, 4, "yaar", "yar", 3.0, "short"});
    EXPECT_EQ(util::json_text(correct::serialize_report(r)),
              "{\n"
              "  \"model\": \"m.gguf\",\n"
              "  \"words\": 12,\n"
              "  \"changed\": 1,\n"
              "  \"rejected\": 2,\n"
              "  \"seconds\": 1.5,\n"
              "  \"corrections\": [\n"
              "    {\n"
              "      \"segment\": 1,\n"
              "      \"index\": 4,\n"
              "      \"from\": \"yaar\",\n"
              "      \"to\": \"yar\",\n"
              "      \"start\": 3.0,\n"
              "      \"why\": \"short\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(Correction, ResultsAreStoredAndSummarised) {
    testsupport::TempDir dir("corr");
    Transcript t = sample();
    correct::CorrectionReport r;
    r.model = "m.gguf";
    r.words = 40;
    r.changed = 9;
    r.seconds = 2.25;
    for (int i = 0; i < 9; ++i) r.corrections.push_back({1, std::uint64_t(i), "heard\nline", "fix", 12.5 + i, ""});

    // Two files are written under the clip folder: transcript_corrected.json, which must read back
    // as a transcript, and corrections.json, whose parsed text must equal the serialised report.
    ASSERT_TRUE(correct::write_results(dir / "clip", t, r));
    auto back = transcript::read_transcript(dir / "clip" / "transcript_corrected.json");
    ASSERT_TRUE(back) << back.error().joined();
    // The stored word is still yaar because the transcript is written as given; write_results does
    // not apply the report's corrections.
    EXPECT_EQ(back->segments[1].words[1].word, "yaar");
    EXPECT_EQ(util::json_text(*util::parse_json(testsupport::read_file(dir / "clip" / "corrections.json"))),
              util::json_text(correct::serialize_report(r)));

    std::string summary = correct::summary_text(r);
    // 2.25 seconds prints as 2.2, each listed line gives the start time and the from and to words,
    // and the newline inside the heard word is shown as a backslash and n, so a correction stays
    // on one line.
    EXPECT_EQ(summary.rfind("    corrected 9 of 40 words in 2.2s\n        12.5s  heard\\nline -> fix\n", 0), 0u)
        << summary;
    // Eight lines: the header, six corrections, and one line for the 3 = 9 - 6 left out, which
    // points to corrections.json.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 8);
    EXPECT_NE(summary.find("\n      ... 3 more in corrections.json\n"), std::string::npos);
    r.rejected = 2;
    // A nonzero rejected count adds a parenthesised note to the header.
    EXPECT_EQ(correct::summary_text(r).substr(0, 50), "    corrected 9 of 40 words in 2.2s (2 edits rejec");
}

}  // namespace
