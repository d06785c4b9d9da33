// Transcript records, their JSON form, and phrase splitting.
#include "transcript.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace transcript {

namespace {

using util::Json;

// Unicode White_Space: what "trimmed" means for segment and word texts.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length, 0 when the bytes
// there are not a well-formed sequence (such bytes are never white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    out = c;
    return len;
}

// The fields of one record in field order: by name from an object (unknown
// keys skipped), by place from an array, the record's positional form.
class Fields {
public:
    // The positional form holds `min` to `max` values; anything but an object
    // or an array is refused as `name`.
    Fields(const Json& v, std::string_view name, std::size_t min, std::size_t max) : v_(v) {
        if (v.is_array()) {
            if (v.size() < min)
                throw util::JsonError(fmt::format("invalid length {}, expected {} with {} elements", v.size(), name, max));
            if (v.size() > max)
                throw util::JsonError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        } else if (!v.is_object()) {
            throw util::JsonError(fmt::format("invalid type: {}, expected {}", util::describe_json(v), name));
        }
    }

    const Json& next(std::string_view key) { return v_.is_array() ? v_[pos_++] : util::field(v_, key); }
    // A field that may be left out: absent from the object, or past the end
    // of a shorter positional form. An object's null is refused like any
    // other wrong kind.
    const Json* next_opt(std::string_view key) {
        if (!v_.is_array()) return util::member(v_, key);
        return pos_ < v_.size() ? &v_[pos_++] : nullptr;
    }

    double f64(std::string_view key) { return util::as_f64(next(key), key); }
    std::int64_t i64(std::string_view key) { return util::as_i64(next(key), key); }
    std::string text(std::string_view key) { return util::as_string(next(key), key); }

private:
    const Json& v_;
    std::size_t pos_ = 0;
};

template <class T, class F>
std::vector<T> list_of(const Json& v, std::string_view key, F&& elem) {
    std::vector<T> out;
    for (const auto& e : util::as_array(v, key)) out.push_back(elem(e));
    return out;
}

std::string as_text(const Json& v) { return util::as_string(v); }

}  // namespace

std::string_view trim_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Back up over continuation bytes to the lead byte (at most 3).
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        if (decode_at(text, start, c) != end - start || !is_white(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::vector<Word> all_words(const Transcript& t) {
    std::vector<Word> out;
    for (const auto& s : t.segments) out.insert(out.end(), s.words.begin(), s.words.end());
    return out;
}

std::string_view trim_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode_at(text, i, c);
        if (len == 0 || !is_white(c)) break;
        i += len;
    }
    return trim_space_end(text.substr(i));
}

// ---------------------------------------------------------------------------
// JSON form

Json serialize_word(const Word& w) {
    Json o = Json::object();
    o["start"] = w.start;
    o["end"] = w.end;
    o["word"] = w.word;
    o["probability"] = w.probability;
    return o;
}

Json serialize_segment(const Segment& s) {
    Json o = Json::object();
    o["id"] = s.id;
    o["start"] = s.start;
    o["end"] = s.end;
    o["text"] = s.text;
    o["avg_logprob"] = s.avg_logprob;
    o["no_speech_prob"] = s.no_speech_prob;
    Json words = Json::array();
    for (const auto& w : s.words) words.push_back(serialize_word(w));
    o["words"] = std::move(words);
    return o;
}

Json serialize_transcript(const Transcript& t) {
    Json o = Json::object();
    o["engine"] = t.engine;
    o["model"] = t.model;
    o["device"] = t.device;
    o["compute_type"] = t.compute_type;
    o["language"] = t.language;
    o["language_probability"] = t.language_probability;
    o["duration"] = t.duration;
    Json dropped = Json::array();
    for (const auto& d : t.dropped_segments) dropped.push_back(d);
    o["dropped_segments"] = std::move(dropped);
    Json segments = Json::array();
    for (const auto& s : t.segments) segments.push_back(serialize_segment(s));
    o["segments"] = std::move(segments);
    return o;
}

Word deserialize_word(const Json& v) {
    Fields f(v, "struct Word", 4, 4);
    Word w;
    w.start = f.f64("start");
    w.end = f.f64("end");
    w.word = f.text("word");
    w.probability = f.f64("probability");
    return w;
}

Segment deserialize_segment(const Json& v) {
    // `words` is last, so the positional form may leave it out.
    Fields f(v, "struct Segment", 6, 7);
    Segment s;
    s.id = f.i64("id");
    s.start = f.f64("start");
    s.end = f.f64("end");
    s.text = f.text("text");
    s.avg_logprob = f.f64("avg_logprob");
    s.no_speech_prob = f.f64("no_speech_prob");
    if (const Json* words = f.next_opt("words")) s.words = list_of<Word>(*words, "words", deserialize_word);
    return s;
}

Transcript deserialize_transcript(const Json& v) {
    // Only the object form may leave out `dropped_segments`.
    Fields f(v, "struct Transcript", 9, 9);
    Transcript t;
    t.engine = f.text("engine");
    t.model = f.text("model");
    t.device = f.text("device");
    t.compute_type = f.text("compute_type");
    t.language = f.text("language");
    t.language_probability = f.f64("language_probability");
    t.duration = f.f64("duration");
    if (const Json* dropped = f.next_opt("dropped_segments"))
        t.dropped_segments = list_of<std::string>(*dropped, "dropped_segments", as_text);
    t.segments = list_of<Segment>(f.next("segments"), "segments", deserialize_segment);
    return t;
}

Result<Transcript> read_transcript(const fs::path& path) {
    // A word takes some 150 bytes of the file: this holds many hours of
    // speech, yet keeps a runaway file from exhausting memory once parsed.
    constexpr std::uint64_t kTranscriptBytes = std::uint64_t{32} << 20;
    return util::read_json(path, deserialize_transcript, util::RepeatedKeys::unread_may_repeat, kTranscriptBytes);
}

Status write_transcript(const fs::path& path, const Transcript& t) {
    return util::write_json(path, serialize_transcript(t));
}

// ---------------------------------------------------------------------------

std::string full_text(const Transcript& t) {
    std::string out;
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
        if (i) out += ' ';
        out += trim_space(t.segments[i].text);
    }
    return out;
}

namespace {

bool ends_sentence(const std::string& word) {
    const std::string_view w = trim_space_end(word);
    if (w.empty()) return false;
    const char last = w.back();
    return last == '.' || last == '?' || last == '!';
}

Segment close_phrase(std::vector<Word>&& words, const Segment& source, std::size_t position) {
    Segment s;
    s.id = static_cast<std::int64_t>(position);
    s.start = words.front().start;
    s.end = words.back().end;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) s.text += ' ';
        s.text += trim_space(words[i].word);
    }
    s.avg_logprob = source.avg_logprob;
    s.no_speech_prob = source.no_speech_prob;
    s.words = std::move(words);
    return s;
}

}  // namespace

Transcript split_phrases(const Transcript& t, double max_seconds) {
    Transcript out = t;
    out.segments.clear();
    for (const Segment& seg : t.segments) {
        if (seg.words.empty()) {
            out.segments.push_back(seg);
            continue;
        }
        std::vector<Word> phrase;
        for (const Word& w : seg.words) {
            if (!phrase.empty()) {
                const Word& first = phrase.front();
                const Word& prev = phrase.back();
                // Written so that a NaN anywhere makes every test false.
                const bool pause = w.start - prev.end >= 0.4;
                const bool too_long = w.end - first.start > max_seconds;
                const bool sentence = ends_sentence(prev.word) && prev.end - first.start > 1.5;
                if (pause || too_long || sentence) {
                    out.segments.push_back(close_phrase(std::move(phrase), seg, out.segments.size()));
                    phrase.clear();
                }
            }
            phrase.push_back(w);
        }
        out.segments.push_back(close_phrase(std::move(phrase), seg, out.segments.size()));
    }
    return out;
}

}  // namespace transcript
