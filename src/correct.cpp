/*
 * Runs a language-model pass over a transcript's words and keeps only the edits that pass local
 * checks. correct_transcript cuts each segment into chunks, builds a prompt with chunk_prompt,
 * asks the server for JSON shaped by answer_schema, then filters each returned edit by index
 * range, single-word form and the closeness test in judge. Accepted edits rewrite the word in a
 * copy of the transcript and are logged as Correction records. write_results and summary_text then
 * turn that copy and its CorrectionReport into files and console lines.
 */
#include "correct.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace correct {

namespace {

// Same value as the [llm] correct_chunk_words default in the configuration, so a zero-filled
// record behaves like a default one.
constexpr std::size_t kDefaultChunkWords = 120;

// Decodes UTF-8 into code points so lengths and distances count characters, not bytes. An
// ill-formed sequence comes back negative from U8_NEXT and is stored as U+FFFD. The byte count is
// an upper bound on the code point count, so the reserve never falls short.
std::vector<UChar32> code_points(std::string_view s) {
    std::vector<UChar32> out;
    out.reserve(s.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// A replacement is one printable word: white space would make it several, and
// a control character (an escape sequence, say) is never part of a heard word
// but would travel on into captions and console lines.
bool has_space_or_control(std::string_view s) {
    for (UChar32 c : code_points(s)) {
        if (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return true;
    }
    return false;
}

// Rebuilds a segment's text from its words with single spaces, so the text matches the corrected
// words.
std::string join_words(const std::vector<transcript::Word>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i].word;
    }
    return out;
}

// A whole number from 0 up, in either of the two integer kinds JSON values keep.
// The tests an edit must pass; the outcome of one edit.
enum class Verdict { Accept, Reject, Ignore };

// Ignore is for a no-op edit and is not counted; Reject is counted in the report. For words of at
// most three code points a single edit is allowed; longer ones allow changes up to half their
// length. For example "bhai" to "bai" gives m = 4 and d = 1, so 0.25 is at most 0.5 and the edit
// is accepted. "teh" to "the" gives m = 3 and d = 2, which is rejected. A pair that trims to
// nothing, such as "..." to "!", has m = 0 and is rejected.
Verdict judge(const std::string& heard, const std::string& replacement) {
    if (replacement == heard) return Verdict::Ignore;
    std::string a = util::to_lower(util::trim_non_alnum(heard));
    std::string b = util::to_lower(util::trim_non_alnum(replacement));
    // Case or surrounding punctuation alone is not a misheard word.
    if (a == b) return Verdict::Reject;
    std::size_t m = std::max(code_points(a).size(), code_points(b).size());
    if (m == 0) return Verdict::Reject;
    std::size_t d = edit_distance(a, b);
    bool close = m <= 3 ? d < 2 : static_cast<double>(d) / static_cast<double>(m) <= 0.5;
    return close ? Verdict::Accept : Verdict::Reject;
}

}  // namespace

// The model is told these rules, but only the checks in correct_transcript and judge enforce them.
const char* const kSystemPrompt =
    "You correct romanized Hinglish (Hindi-English code-mixed) speech transcripts from Indian gaming "
    "livestreams. Speech recognition produced these words and some are wrong.\n\n"
    "A word is wrong when it does not fit the sentence AND a similar-sounding word would. Typical "
    "cases:\n"
    "- A Hindi word written as an unrelated English word that happens to sound like it.\n"
    "- An English word the recogniser mangled into something meaningless in context.\n"
    "- A proper noun garbled beyond recognition.\n\n"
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
    "- Return {\"edits\": []} when nothing needs fixing.";

// The JSON Schema passed with every chunk request: an object whose only key is "edits", an array
// of objects that each carry exactly i (integer), w (string) and why (a string of at most 90
// characters).
util::Json answer_schema() {
    using util::Json;
    Json why = Json::object();
    why["type"] = "string";
    why["maxLength"] = 90;
    Json item_props = Json::object();
    item_props["i"] = Json{{"type", "integer"}};
    item_props["w"] = Json{{"type", "string"}};
    item_props["why"] = std::move(why);
    Json item = Json::object();
    item["type"] = "object";
    item["properties"] = std::move(item_props);
    item["required"] = Json::array({"i", "w", "why"});
    item["additionalProperties"] = false;
    Json edits = Json::object();
    edits["type"] = "array";
    edits["items"] = std::move(item);
    Json props = Json::object();
    props["edits"] = std::move(edits);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"edits"});
    schema["additionalProperties"] = false;
    return schema;
}

// Indices start at 0 in every chunk; correct_transcript adds the chunk's start. For ["kya", "bol"]
// the words section reads "0: kya" and "1: bol", after the line "kya bol".
std::string chunk_prompt(const std::vector<std::string>& words) {
    std::string heard;
    std::string list;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) heard += ' ';
        heard += words[i];
        list += fmt::format("{}: {}\n", i, words[i]);
    }
    return fmt::format("Sentence as heard:\n{}\n\nWords by index:\n{}\nReturn the edits.", heard, list);
}

// Levenshtein distance over code points, where each insertion, deletion or substitution costs 1.
// It keeps two rows of length |b|+1 and swaps them, so after the loop prev holds the last row. An
// empty a returns |b|.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    auto ca = code_points(a);
    auto cb = code_points(b);
    std::vector<std::size_t> prev(cb.size() + 1), cur(cb.size() + 1);
    for (std::size_t j = 0; j <= cb.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= ca.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= cb.size(); ++j) {
            std::size_t subst = prev[j - 1] + (ca[i - 1] == cb[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
        }
        std::swap(prev, cur);
    }
    return prev[cb.size()];
}

util::Json serialize_correction(const Correction& c) {
    util::Json j = util::Json::object();
    j["segment"] = c.segment;
    j["index"] = c.index;
    j["from"] = c.from;
    j["to"] = c.to;
    j["start"] = c.start;
    j["why"] = c.why;
    return j;
}

// The body of corrections.json: the run's counts and timing, then every accepted correction in the
// order it was made.
util::Json serialize_report(const CorrectionReport& r) {
    util::Json j = util::Json::object();
    j["model"] = r.model;
    j["words"] = r.words;
    j["changed"] = r.changed;
    j["rejected"] = r.rejected;
    j["seconds"] = r.seconds;
    util::Json list = util::Json::array();
    for (const auto& c : r.corrections) list.push_back(serialize_correction(c));
    j["corrections"] = std::move(list);
    return j;
}

// The corrected transcript is written first; if that fails, corrections.json is not written.
Status write_results(const fs::path& work_dir, const transcript::Transcript& corrected,
                     const CorrectionReport& report) {
    if (auto s = transcript::write_transcript(work_dir / "transcript_corrected.json", corrected); !s) return s;
    return util::write_json(work_dir / "corrections.json", serialize_report(report));
}

// Lists at most six corrections. With nine, six lines are printed, then "... 3 more in
// corrections.json". The from and to words go through util::printable because they can hold text
// from the model.
std::string summary_text(const CorrectionReport& report) {
    std::string out = fmt::format("    corrected {} of {} words in {:.1f}s{}\n", report.changed, report.words,
                                  report.seconds,
                                  report.rejected > 0 ? fmt::format(" ({} edits rejected)", report.rejected)
                                                      : std::string());
    const std::size_t shown = std::min<std::size_t>(report.corrections.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& c = report.corrections[i];
        out += fmt::format("      {:>6.1f}s  {} -> {}\n", c.start, util::printable(c.from), util::printable(c.to));
    }
    if (report.corrections.size() > 6) {
        out += fmt::format("      ... {} more in corrections.json\n", report.corrections.size() - 6);
    }
    return out;
}

// Works on a copy, so t is left unchanged. With 250 words and chunks of 120, the model sees the
// ranges [0,120), [120,240) and [240,250).
std::pair<transcript::Transcript, CorrectionReport> correct_transcript(
    const config::Config& cfg, const llm::LlamaServer& server, const transcript::Transcript& t) {
    const auto started = std::chrono::steady_clock::now();
    const util::Json schema = answer_schema();
    // A chunk size of 0 cannot cut anything; the configuration refuses it at
    // load, and anything built in code falls back to the default here.
    const std::size_t chunk_words =
        cfg.llm.correct_chunk_words == 0 ? kDefaultChunkWords : cfg.llm.correct_chunk_words;

    transcript::Transcript out = t;
    CorrectionReport report;
    report.model = server.model;

    for (std::size_t s = 0; s < out.segments.size(); ++s) {
        auto& words = out.segments[s].words;
        const std::size_t n = words.size();
        // An empty segment is skipped, adds nothing to report.words and keeps its text unchanged.
        if (n == 0) continue;
        report.words += n;
        for (std::size_t from = 0; from < n; from += chunk_words) {
            const std::size_t to = std::min(from + chunk_words, n);
            std::vector<std::string> chunk;
            for (std::size_t i = from; i < to; ++i) chunk.push_back(words[i].word);
            auto answer = llm::chat_json(server, kSystemPrompt, util::Json(chunk_prompt(chunk)), schema, 1024);
            if (!answer) {
                // The error may quote the model's answer: never let it write
                // lines of its own (a forged "@progress" line, say).
                fmt::print("      correction chunk failed, keeping original: {}\n",
                           util::printable(answer.error().joined()));
                std::fflush(stdout);
                continue;
            }
            // A missing or non-array "edits" member drops the chunk quietly, without counting any
            // rejections.
            const util::Json* edits = llm::answer_member(&*answer, "edits");
            if (!edits || !edits->is_array()) continue;
            for (const auto& edit : *edits) {
                const util::Json* index = llm::answer_member(&edit, "i");
                const auto i = index ? util::non_negative_int(*index) : std::nullopt;
                const util::Json* w = llm::answer_member(&edit, "w");
                // The index is checked against the chunk size, not the segment size, so an edit
                // can never reach a word outside its own chunk.
                if (!i || *i >= to - from || !w || !w->is_string()) {
                    ++report.rejected;
                    continue;
                }
                std::string replacement(transcript::trim_space(w->get_ref<const std::string&>()));
                if (replacement.empty() || has_space_or_control(replacement)) {
                    ++report.rejected;
                    continue;
                }
                const std::size_t at = from + static_cast<std::size_t>(*i);
                auto& word = words[at];
                // Words are replaced in place, so a second edit aimed at the same index is judged
                // against the first edit's replacement, not the heard word.
                Verdict v = judge(word.word, replacement);
                if (v == Verdict::Ignore) continue;
                if (v == Verdict::Reject) {
                    ++report.rejected;
                    continue;
                }
                Correction c;
                c.segment = s;
                c.index = at;
                c.from = word.word;
                c.to = replacement;
                c.start = word.start;
                if (const util::Json* why = llm::answer_member(&edit, "why"); why && why->is_string())
                    c.why = std::string(transcript::trim_space(why->get_ref<const std::string&>()));
                word.word = replacement;
                report.corrections.push_back(std::move(c));
                ++report.changed;
            }
        }
        // Runs for every non-empty segment, even one with no accepted edits, so its text is always
        // rebuilt from its words.
        out.segments[s].text = join_words(words);
    }

    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return {std::move(out), std::move(report)};
}

}  // namespace correct
