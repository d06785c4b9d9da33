// The correction pass: the text model proposes single-word fixes for misheard
// words of a transcript, and only fixes that sound almost the same are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "llm.h"
#include "transcript.h"
#include "util.h"

namespace correct {

// One accepted replacement.
struct Correction {
    std::uint64_t segment = 0;  // position in the segment list, wordless segments counted
    std::uint64_t index = 0;    // position of the word in its segment
    std::string from;
    std::string to;
    double start = 0.0;
    std::string why;
};

// What one pass changed and refused; stored as "corrections.json".
struct CorrectionReport {
    std::string model;
    std::uint64_t words = 0;
    std::uint64_t changed = 0;
    std::uint64_t rejected = 0;
    double seconds = 0.0;
    std::vector<Correction> corrections;
};

util::Json serialize_correction(const Correction& c);
util::Json serialize_report(const CorrectionReport& r);

// Runs the pass over a copy of `t`; never fails. A chunk whose request fails
// keeps its words and prints one indented line; every worded segment gets its
// text rebuilt from its words.
std::pair<transcript::Transcript, CorrectionReport> correct_transcript(
    const config::Config& cfg, const llm::LlamaServer& server, const transcript::Transcript& t);

// Writes "transcript_corrected.json", then "corrections.json", into the
// clip's work folder; the first failed write is returned.
Status write_results(const fs::path& work_dir, const transcript::Transcript& corrected,
                     const CorrectionReport& report);

// The lines the run prints after a pass: the counts, the first six changes and
// how many more the report holds. The words came from the model, so they are
// made printable.
std::string summary_text(const CorrectionReport& report);

// Levenshtein distance over code points (exact comparison).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The system prompt, the answer schema and the user text of one chunk.
extern const char* const kSystemPrompt;
util::Json answer_schema();
std::string chunk_prompt(const std::vector<std::string>& words);

}  // namespace correct
