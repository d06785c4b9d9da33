// The timed transcript of a clip as the speech sidecar writes it
// ("transcript.json") and every later stage reads or rewrites it, plus the
// re-cutting of its segments into short phrases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace transcript {

struct Word {
    double start = 0.0;
    double end = 0.0;
    std::string word;  // as recognised: may carry spaces and punctuation
    double probability = 0.0;
};

struct Segment {
    std::int64_t id = 0;
    double start = 0.0;
    double end = 0.0;
    std::string text;  // independent of the words; may carry spaces at its ends
    double avg_logprob = 0.0;
    double no_speech_prob = 0.0;
    std::vector<Word> words;
};

struct Transcript {
    std::string engine;
    std::string model;
    std::string device;
    std::string compute_type;
    std::string language;
    double language_probability = 0.0;
    double duration = 0.0;
    std::vector<std::string> dropped_segments;
    std::vector<Segment> segments;
};

// JSON form: every key always written, in field order; numbers go through the
// store's writer (non-finite values become null).
util::Json serialize_word(const Word& w);
util::Json serialize_segment(const Segment& s);
util::Json serialize_transcript(const Transcript& t);

// Mappers for util::read_json / util::parse_json_record. A record is an
// object (unknown keys skipped) or an array of its values in field order.
// They throw util::JsonError; the store's readers turn that into an error.
Word deserialize_word(const util::Json& v);
Segment deserialize_segment(const util::Json& v);
Transcript deserialize_transcript(const util::Json& v);

// "reading {}" / "parsing {} as JSON" on failure; nothing is read partially.
Result<Transcript> read_transcript(const fs::path& path);
Status write_transcript(const fs::path& path, const Transcript& t);

// Segment texts trimmed of Unicode white space and joined by single spaces
// (an empty segment still leaves its empty piece between two spaces).
std::string full_text(const Transcript& t);

// Every word of every segment, in stored order.
std::vector<Word> all_words(const Transcript& t);

// Unicode White_Space trimmed from both ends / from the end only.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_end(std::string_view text);

// Re-cuts worded segments into phrases at pauses of 0.4 s or more, at the
// length limit and at sentence ends once a phrase runs over 1.5 s. Wordless
// segments are copied unchanged. The header is kept; never fails.
Transcript split_phrases(const Transcript& t, double max_seconds);

}  // namespace transcript
