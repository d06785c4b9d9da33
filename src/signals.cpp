/*
 * Turns a clip's recording into the moments later stages look at, and reads and writes them as
 * JSON. analyze_clip streams the 16-bit PCM WAV through open_wav into a loudness envelope of
 * quarter-second levels and takes its audio peaks. When a transcript is given, it finds word
 * repetitions and fast talk and weighs them against the loudness of a voice-band copy made with
 * ffmpeg. When vision samples are given, their motion energy yields motion peaks. timeline_text
 * then merges speech, peaks, excitement and screen events into one time-ordered text.
 */
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ffcmd.h"
#include "screen.h"

namespace signals {

util::Json serialize_peak(const Peak& p) {
    util::Json j = util::Json::object();
    j["t"] = p.t;
    j["z"] = p.z;
    return j;
}

util::Json serialize_event(const ExcitementEvent& e) {
    util::Json j = util::Json::object();
    j["start"] = e.start;
    j["end"] = e.end;
    j["kind"] = e.kind;
    j["detail"] = e.detail;
    j["score"] = e.score;
    j["loudness_z"] = e.loudness_z;
    return j;
}

util::Json serialize_signals(const Signals& s) {
    util::Json j = util::Json::object();
    j["duration"] = s.duration;
    util::Json audio = util::Json::array();
    for (const auto& p : s.audio_peaks) audio.push_back(serialize_peak(p));
    j["audio_peaks"] = std::move(audio);
    util::Json motion = util::Json::array();
    for (const auto& p : s.motion_peaks) motion.push_back(serialize_peak(p));
    j["motion_peaks"] = std::move(motion);
    util::Json events = util::Json::array();
    for (const auto& e : s.excitement) events.push_back(serialize_event(e));
    j["excitement"] = std::move(events);
    j["loudness"] = s.loudness;
    j["window_secs"] = s.window_secs;
    return j;
}

namespace {

Peak deserialize_peak(const util::Json& v) {
    util::expect_object(v, "struct Peak");
    return Peak{util::get_f64(v, "t"), util::get_f64(v, "z")};
}

ExcitementEvent deserialize_event(const util::Json& v) {
    util::expect_object(v, "struct ExcitementEvent");
    return ExcitementEvent{util::get_f64(v, "start"),  util::get_f64(v, "end"),   util::get_string(v, "kind"),
                           util::get_string(v, "detail"), util::get_f64(v, "score"), util::get_f64(v, "loudness_z")};
}

// Reads the keys serialize_signals writes; the loudness list is read one number at a time through
// as_f64.
Signals deserialize_signals(const util::Json& v) {
    util::expect_object(v, "struct Signals");
    Signals s;
    s.duration = util::get_f64(v, "duration");
    s.audio_peaks = util::get_list<Peak>(v, "audio_peaks", deserialize_peak);
    s.motion_peaks = util::get_list<Peak>(v, "motion_peaks", deserialize_peak);
    s.excitement = util::get_list<ExcitementEvent>(v, "excitement", deserialize_event);
    s.loudness = util::get_list<double>(v, "loudness", [](const util::Json& e) { return util::as_f64(e); });
    s.window_secs = util::get_f64(v, "window_secs");
    return s;
}

}  // namespace

Result<Signals> read_signals(const fs::path& path) {
    // A long recording's loudness list holds four numbers a second.
    return util::read_json(path, deserialize_signals, util::RepeatedKeys::refused, 8 * util::kRecordBytes);
}

namespace {

// Each loudness level covers a quarter second, so index k of the envelope starts at k × 0.25 s;
// score_by_loudness and find_peaks convert between times and indices with this value.
constexpr double kWindowSecs = 0.25;
constexpr double kMotionWindowSecs = 0.5;  // the face/motion samples come twice a second

// ---------------------------------------------------------------------------
// WAV reading: 16-bit PCM only, streamed.

std::uint32_t le32(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
// Unsigned result; loudness_envelope casts it to int16_t to recover the signed sample.
std::uint16_t le16(const unsigned char* b) {
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

// Only builds the text of the rejection message; tag 3 is float, tag 1 PCM, and anything else is
// shown in hex.
std::string sample_format_text(std::uint16_t tag, std::uint16_t bits) {
    if (tag == 3) return fmt::format("{}-bit float", bits);
    if (tag == 1) return fmt::format("{}-bit PCM", bits);
    return fmt::format("format tag 0x{:04x} with {} bits", tag, bits);
}

// An open WAV positioned at its first sample.
struct WavFile {
    std::ifstream in;
    std::uint32_t sample_rate = 0;
    // 16-bit samples to read: what the header declares, cut to what the file
    // holds (a header of an interrupted write may claim gigabytes).
    std::uint64_t samples = 0;
    // The header promises more sound than the file holds.
    bool cut_short = false;
};

// Walks the RIFF chunks after the 12-byte header until the data chunk. pos tracks the file offset
// so skips can be checked against the file size and so the bytes after the data header can be
// measured. The stream is left at the first sample.
Result<WavFile> open_wav(const fs::path& path) {
    WavFile w;
    // Cleared first so that a leftover errno is not reported for an open that failed without
    // setting it.
    errno = 0;
    w.in.open(path, std::ios::binary);
    if (!w.in) {
        if (errno != 0) return fail(AppError::from_errno(errno));
        return fail("the file cannot be opened");
    }
    std::error_code ec;
    const std::uintmax_t file_size = fs::file_size(path, ec);
    if (ec) return fail(AppError::from_os(ec));

    unsigned char head[12];
    if (!w.in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return fail("not a WAV file (no RIFF/WAVE header)");
    }
    bool have_format = false;
    std::uint64_t pos = 12;
    // Every chunk begins with an 8-byte header: four id bytes, then a little-endian size.
    while (true) {
        unsigned char ch[8];
        if (!w.in.read(reinterpret_cast<char*>(ch), sizeof ch)) return fail("WAV file has no data chunk");
        pos += 8;
        const std::uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) return fail("WAV format chunk is too short");
            // Only the first 26 bytes matter; a header may claim any size.
            unsigned char f[26] = {};
            const std::uint32_t wanted = std::min<std::uint32_t>(size, sizeof f);
            if (!w.in.read(reinterpret_cast<char*>(f), wanted)) return fail("WAV format chunk is cut short");
            // Skips the rest of an oversized format chunk so the next chunk header is read from
            // the right offset.
            w.in.seekg(static_cast<std::streamoff>(size - wanted), std::ios::cur);
            std::uint16_t tag = le16(f);
            const std::uint16_t bits = le16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format GUID.
            if (tag == 0xFFFE && size >= 26) tag = le16(f + 24);
            if (tag != 1 || bits != 16) {
                return fail(fmt::format("WAV samples are {}; only 16-bit PCM can be measured",
                                        sample_format_text(tag, bits)));
            }
            // The sample rate sits at byte 4 of the format chunk; zero is refused because every
            // duration and window size divides or multiplies by it.
            w.sample_rate = le32(f + 4);
            if (w.sample_rate == 0) return fail("WAV header gives a sample rate of 0");
            have_format = true;
            pos += size;
            // RIFF pads chunks of odd size with one byte, which is not counted in the size.
            if (size % 2 == 1) {
                w.in.seekg(1, std::ios::cur);
                ++pos;
            }
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_format) return fail("WAV file has no format chunk before its data");
            // Example: a header that claims 1,000,000 bytes when 400,000 follow it gives 200,000
            // samples and sets cut_short.
            const std::uint64_t held = file_size > pos ? file_size - pos : 0;
            w.samples = std::min<std::uint64_t>(size, held) / 2;
            // A writer that cannot seek back gives the largest size for
            // "to the end of the file".
            w.cut_short = size != 0xFFFFFFFFu && size > held;
            return w;
        } else {
            // Unknown chunks are skipped along with their pad byte; a skip that would pass the end
            // of the file means no data chunk follows.
            const std::uint64_t skip = size + (size % 2);
            pos += skip;
            if (pos > file_size) return fail("WAV file has no data chunk");
            w.in.seekg(static_cast<std::streamoff>(skip), std::ios::cur);
        }
    }
}

// ---------------------------------------------------------------------------
// Statistics

double mean_of(const std::vector<double>& v) {
    // An empty list averages to 0.
    if (v.empty()) return 0.0;
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Population standard deviation, never below 1e-6 so a flat list divides safely.
double spread_of(const std::vector<double>& v, double mean) {
    double sum = 0.0;
    for (double x : v) sum += (x - mean) * (x - mean);
    const double sd = v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
    return std::max(sd, 0.000001);
}

// Word times come from a file the user may edit: anything outside a day-long
// range (or not a number) is pulled into it before it counts windows or
// becomes an index, so a stray 1e300 cannot stall the fast-talk scan.
constexpr double kLatestTime = 86400.0;
// Example: -3 and NaN become 0, and 1e300 becomes 86400.
double sane_time(double t) {
    if (!(t > 0.0)) return 0.0;  // also NaN
    return std::min(t, kLatestTime);
}

// floor/ceil of a window position as an index in [0, n]; NaN gives 0.
std::size_t window_index(double position, std::size_t n) {
    if (!(position > 0.0)) return 0;
    if (position >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(position);
}

struct TimedToken {
    double start = 0.0;
    double end = 0.0;
    std::string token;  // empty when the word does not count
};

// Anything of two characters or fewer, the empty token included, and the listed common words never
// count as repetitions.
bool ignored_token(const std::string& token) {
    static const std::unordered_set<std::string> stop = {
        "hai", "hain", "ho",   "hoon", "to",   "toh",  "ki",  "ka",   "ke",   "ko",     "se",   "me",   "mein",
        "na",  "nahin", "nahi", "yah", "ye",   "vah",  "vo",  "main", "mai",  "aur",    "ek",   "bhi",  "the",
        "a",   "and",  "is",   "it",   "that", "this", "i",   "you",  "thik", "achchha", "haan", "ha"};
    return token.size() <= 2 || stop.count(token) > 0;
}

// Leading and trailing spaces come off first, then non-alphanumeric edges, and the result is
// lower-cased.
std::string normalised_token(const std::string& word) {
    std::string token = util::to_lower(util::trim_non_alnum(transcript::trim_space(word)));
    if (ignored_token(token)) token.clear();
    return token;
}

// For each word, looks at the words starting within 5 s of it and finds its most frequent counted
// token. Three or more of the same token make a "repetition" event whose score is the count. If
// the previous event is a repetition that reaches this word's start, that event is extended
// instead, taking the higher count and its detail.
void add_repetitions(const std::vector<TimedToken>& words, std::vector<ExcitementEvent>& events) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double limit = words[i].start + 5.0;
        std::size_t last = i;
        // Count and first position of each token: on a tie the token heard
        // first in the burst wins.
        std::unordered_map<std::string_view, std::pair<int, std::size_t>> counts;
        for (std::size_t j = i; j < words.size(); ++j) {
            // Stops at the first word past the limit, so the window is read in transcript order;
            // last still moves over uncounted words, so the event ends at the last word inside the
            // window.
            if (j > i && words[j].start > limit) break;
            last = j;
            if (words[j].token.empty()) continue;
            // The string_view keys point into words, which outlives the map.
            auto [it, fresh] = counts.try_emplace(words[j].token, 0, j);
            ++it->second.first;
        }
        // Ties go to the earlier first position, so the hash map's order does not change the
        // result.
        const std::pair<const std::string_view, std::pair<int, std::size_t>>* top = nullptr;
        for (const auto& c : counts) {
            if (!top || c.second.first > top->second.first ||
                (c.second.first == top->second.first && c.second.second < top->second.second)) {
                top = &c;
            }
        }
        if (!top || top->second.first < 3) continue;
        const double count = top->second.first;
        const std::string detail = fmt::format("\"{}\" x{}", top->first, top->second.first);
        if (!events.empty() && events.back().kind == "repetition" && events.back().end >= words[i].start) {
            ExcitementEvent& e = events.back();
            if (count > e.score) {
                e.score = count;
                e.detail = detail;
            }
            e.end = std::max(e.end, words[last].end);
        } else {
            events.push_back(ExcitementEvent{words[i].start, words[last].end, "repetition", detail, count, 0.0});
        }
    }
}

// Needs at least one word; excitement_events only calls it with eight or more. The average rate is
// over the whole span from the first start to the last end. Fixed 3 s windows stepped from the
// first start count word starts in [ws, we). Example: 30 words over 20 s give 1.5 words/s, so a
// window needs at least 8 words and more than 2.4 words/s; 9 words give 3.0 words/s and a score of
// 2.0.
void add_fast_talk(const std::vector<TimedToken>& words, std::vector<ExcitementEvent>& events) {
    const double first = words.front().start;
    const double last_end = words.back().end;
    const double span = last_end - first;
    if (!(span > 10.0)) return;
    const double average = static_cast<double>(words.size()) / span;
    std::vector<double> starts;
    starts.reserve(words.size());
    for (const auto& w : words) starts.push_back(w.start);
    std::sort(starts.begin(), starts.end());
    // sane_time caps times at 86400 s, so this loop runs at most 28800 times.
    for (double ws = first; ws < last_end - 3.0; ws += 3.0) {
        const double we = ws + 3.0;
        const auto c = std::lower_bound(starts.begin(), starts.end(), we) -
                       std::lower_bound(starts.begin(), starts.end(), ws);
        const double rate = static_cast<double>(c) / 3.0;
        if (c < 8 || !(rate > 1.6 * average)) continue;
        // Checked against every event so far, repetitions and earlier fast windows alike, with 1 s
        // of slack on either side.
        const bool near_another = std::any_of(events.begin(), events.end(), [&](const ExcitementEvent& e) {
            return ws < e.end + 1.0 && we > e.start - 1.0;
        });
        if (near_another) continue;
        events.push_back(ExcitementEvent{ws, we, "fast",
                                         fmt::format("{:.1f} words/s vs {:.1f} normal", rate, average),
                                         rate / average, 0.0});
    }
}

// Scales each event by how loud the speech was over it, drops the quiet
// repetitions and keeps the strongest eight, by start.
void score_by_loudness(std::vector<ExcitementEvent>& events, const std::vector<double>& speech) {
    if (speech.empty()) return;
    const double m = mean_of(speech);
    const double s = spread_of(speech, m);
    const std::size_t n = speech.size();
    const double per_sec = 1.0 / kWindowSecs;
    for (auto& e : events) {
        // Example: an event from 2.1 s to 3.4 s covers windows floor(8.4) = 8 through ceil(13.6) -
        // 1 = 13.
        const std::size_t lo = window_index(std::floor(e.start * per_sec), n);
        const std::size_t hi = window_index(std::ceil(e.end * per_sec), n);
        // An event past the end of the envelope keeps loudness_z at the 0 it was built with, so
        // keep_loud_or_fast does not drop it.
        if (hi <= lo) continue;
        double sum = 0.0;
        for (std::size_t k = lo; k < hi; ++k) sum += speech[k];
        const double z = (sum / static_cast<double>(hi - lo) - m) / s;
        e.loudness_z = z;
        // The factor never falls below 0.1, so a score never turns negative; z = 0.5 multiplies
        // the score by 1.5.
        e.score *= std::max(z, -0.9) + 1.0;
    }
    keep_loud_or_fast(events);
    // The stable sorts keep the earlier event first among equal scores, both in the cut to eight
    // and in the final start order.
    std::stable_sort(events.begin(), events.end(),
                     [](const ExcitementEvent& a, const ExcitementEvent& b) { return a.score > b.score; });
    if (events.size() > 8) events.resize(8);
    std::stable_sort(events.begin(), events.end(),
                     [](const ExcitementEvent& a, const ExcitementEvent& b) { return a.start < b.start; });
}

}  // namespace

// Gives the sample rate and the number of 16-bit samples that will be read; errors carry "reading"
// and the path.
Result<WavSound> check_wav(const fs::path& wav) {
    auto opened = open_wav(wav);
    // A file cut short reads, but as less sound than the recording holds:
    // the signals would end early on every run.
    if (opened && opened->cut_short) {
        opened = fail("WAV file is cut short: its header promises more sound than the file holds");
    }
    if (!opened) return tl::unexpected(std::move(opened.error()).context("reading " + util::path_text(wav)));
    return WavSound{opened->sample_rate, opened->samples};
}

// Streams the samples in 64 KiB reads and turns each window of floor(0.25 × rate) samples into its
// RMS level in dB, with 1.0 as full scale. At 44100 Hz a window is 11025 samples, and silence
// floors at -120 dB.
Result<Envelope> loudness_envelope(const fs::path& wav) {
    auto opened = util::with_context(open_wav(wav), [&] {
        return fmt::format("opening {} for loudness analysis", util::path_text(wav));
    });
    if (!opened) return tl::unexpected(std::move(opened.error()));
    WavFile& w = *opened;

    const auto window = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kWindowSecs * w.sample_rate));
    Envelope env;
    // Only a reservation, capped at 2^24 levels so that a huge sample count cannot reserve memory
    // up front.
    env.levels.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(w.samples / window + 1, 1u << 24)));
    const auto level = [](double sum, std::uint64_t count) {
        return 20.0 * std::log10(std::max(std::sqrt(sum / static_cast<double>(count)), 0.000001));
    };
    double sum = 0.0;
    std::uint64_t in_window = 0;
    std::uint64_t taken = 0;
    std::vector<char> buf(1 << 16);
    while (taken < w.samples) {
        const std::uint64_t want = std::min<std::uint64_t>(w.samples - taken, buf.size() / 2);
        w.in.read(buf.data(), static_cast<std::streamsize>(want * 2));
        const auto got = static_cast<std::uint64_t>(w.in.gcount()) / 2;
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        for (std::uint64_t k = 0; k < got; ++k) {
            // Scales a sample into [-1, 1) before squaring.
            const auto x = static_cast<double>(static_cast<std::int16_t>(le16(b + 2 * k))) / 32768.0;
            sum += x * x;
            if (++in_window == window) {
                env.levels.push_back(level(sum, in_window));
                sum = 0.0;
                in_window = 0;
            }
        }
        taken += got;
        if (got < want) break;  // the file ended early after all
    }
    // A trailing partial window still gives a level, averaged over the samples it holds.
    if (in_window > 0) env.levels.push_back(level(sum, in_window));
    // Measured from the samples actually read, not from the header.
    env.duration = static_cast<double>(taken) / static_cast<double>(w.sample_rate);
    return env;
}

// Scores every value as a z-score against the whole list and keeps local tops at or above the
// threshold. A top closer than the gap to the last kept one replaces it only when higher. At most
// the twelve highest are kept, returned in time order, and fewer than three values give none. Each
// t is the start of its window.
std::vector<Peak> find_peaks(const std::vector<double>& values, double window, double threshold) {
    std::vector<Peak> kept;
    const std::size_t n = values.size();
    if (n < 3) return kept;
    const double m = mean_of(values);
    const double sd = spread_of(values, m);
    const auto z = [&](std::size_t i) { return (values[i] - m) / sd; };
    // The gap in windows for 2 s: 8 for 0.25 s windows and 4 for 0.5 s ones.
    const double gap = std::max(std::trunc(2.0 / window), 1.0);
    const auto local_top = [&](std::size_t i) { return values[i] >= values[i - 1] && values[i] >= values[i + 1]; };
    const auto by_z = [](const Peak& a, const Peak& b) { return a.z > b.z; };
    const auto by_t = [](const Peak& a, const Peak& b) { return a.t < b.t; };

    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (z(i) < threshold || !local_top(i)) continue;
        const Peak p{static_cast<double>(i) * window, z(i)};
        // The time difference divided by window is the index difference between the two tops.
        if (!kept.empty() && (p.t - kept.back().t) / window < gap) {
            if (p.z > kept.back().z) kept.back() = p;
        } else {
            kept.push_back(p);
        }
    }
    if (!kept.empty()) {
        std::stable_sort(kept.begin(), kept.end(), by_z);
        if (kept.size() > 12) kept.resize(12);
        std::stable_sort(kept.begin(), kept.end(), by_t);
        return kept;
    }

    // Nothing stands out: the highest local tops, at least 2 s apart, so
    // later stages still have moments to look at.
    std::vector<Peak> candidates;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (local_top(i)) candidates.push_back(Peak{static_cast<double>(i) * window, z(i)});
    }
    std::stable_sort(candidates.begin(), candidates.end(), by_z);
    for (const auto& c : candidates) {
        const bool apart = std::all_of(kept.begin(), kept.end(),
                                       [&](const Peak& k) { return std::abs(c.t - k.t) >= 2.0; });
        if (apart) kept.push_back(c);
        if (kept.size() == 8) break;
    }
    std::stable_sort(kept.begin(), kept.end(), by_t);
    return kept;
}

// Fewer than eight timed words give no events. Repetitions are found first so that fast-talk
// windows can avoid them. loudness_z stays 0 until score_by_loudness runs.
std::vector<ExcitementEvent> excitement_events(const transcript::Transcript& transcript) {
    std::vector<TimedToken> words;
    for (const auto& seg : transcript.segments) {
        for (const auto& w : seg.words) {
            words.push_back(TimedToken{sane_time(w.start), sane_time(w.end), normalised_token(w.word)});
        }
    }
    std::vector<ExcitementEvent> events;
    if (words.size() < 8) return events;
    add_repetitions(words, events);
    add_fast_talk(words, events);
    std::stable_sort(events.begin(), events.end(),
                     [](const ExcitementEvent& a, const ExcitementEvent& b) { return a.start < b.start; });
    return events;
}

// Repetitions need loudness above -0.25 sd; fast talk is always kept.
void keep_loud_or_fast(std::vector<ExcitementEvent>& events) {
    std::erase_if(events, [](const ExcitementEvent& e) { return !(e.loudness_z > -0.25 || e.kind == "fast"); });
}

// Only a failure to read the full-band WAV fails the analysis. Audio peaks use a 1.2 sd threshold
// on quarter-second levels, and motion peaks 1.5 sd on half-second samples. The stored loudness is
// the full band even when excitement was scored on the voice band.
Result<Signals> analyze_clip(const fs::path& wav, const std::optional<vision::Vision>& vision,
                             const std::optional<transcript::Transcript>& transcript, const fs::path& work) {
    auto full = loudness_envelope(wav);
    if (!full) return tl::unexpected(std::move(full.error()));

    Signals s;
    s.duration = full->duration;
    s.audio_peaks = find_peaks(full->levels, kWindowSecs, 1.2);

    // Excitement is judged against the voice band, so music and game sound
    // under the speech weigh less. Any failure here quietly measures the full band.
    const fs::path speech_path = work / "audio_speech.wav";
    std::vector<double> banded_levels;
    // Made new and renamed into place: a link at the name (a hard one too)
    // is replaced, never written through.
    const auto band_pass = [&](const fs::path& part) -> Status {
        const std::vector<std::string> args = {"-y",  "-hide_banner", "-loglevel", "error", "-i", util::path_arg(wav),
                                               "-af", "highpass=f=250,lowpass=f=3400", "-ac", "1", "-c:a",
                                               "pcm_s16le", util::path_arg(part)};
        return ffcmd::run_tool(ffcmd::ffmpeg_program(), args).map([](auto&&) {});
    };
    // Stays on the full band unless both the ffmpeg run and the reading of its output succeed.
    const std::vector<double>* speech = &full->levels;
    if (util::make_new_file(speech_path, band_pass)) {
        if (auto band = loudness_envelope(speech_path)) {
            banded_levels = std::move(band->levels);
            speech = &banded_levels;
        }
    }

    if (transcript) {
        s.excitement = excitement_events(*transcript);
        score_by_loudness(s.excitement, *speech);
    }
    if (vision) {
        std::vector<double> energy;
        energy.reserve(vision->samples.size());
        for (const auto& sample : vision->samples) energy.push_back(sample.motion_energy);
        s.motion_peaks = find_peaks(energy, kMotionWindowSecs, 1.5);
    }
    s.loudness = std::move(full->levels);
    s.window_secs = kWindowSecs;
    return s;
}

namespace {

// Events that are not repetitions are labelled FAST. Repetitions split at 0.6 sd and 0 sd of
// loudness into EXCITED, REPEAT at normal volume, and quiet REPEAT.
std::string excitement_line(const ExcitementEvent& e) {
    const char* tag = "FAST";
    const char* gloss = "talking much faster than usual";
    if (e.kind == "repetition") {
        if (e.loudness_z >= 0.6) {
            tag = "EXCITED";
            gloss = "repeated AND noticeably louder - a live event almost certainly happened here";
        } else if (e.loudness_z >= 0.0) {
            tag = "REPEAT";
            gloss = "repeated at normal volume - possibly emphasis rather than an event";
        } else {
            tag = "REPEAT";
            gloss = "repeated quietly - probably just conversation";
        }
    }
    return fmt::format("[{:>6.1f}s] {} {} ({:+.1f} sd loudness) - {}", e.start, tag, e.detail, e.loudness_z, gloss);
}

}  // namespace

// Builds one line per non-blank speech segment, audio peak, motion peak, excitement event and
// screen event. The stable sort keeps entries with the same time in that group order. The lines
// are joined with newlines and no trailing one; a max_lines of 0 gives an empty string.
std::string timeline_text(const transcript::Transcript& transcript, const Signals& signals,
                          const std::vector<screen::ScreenEvent>& screen_events, std::size_t max_lines) {
    struct Entry {
        double t;
        std::string line;
    };
    std::vector<Entry> entries;
    for (const auto& seg : transcript.segments) {
        const std::string_view text = transcript::trim_space(seg.text);
        if (text.empty()) continue;
        entries.push_back({seg.start, fmt::format("[{:>6.1f}s] SPEECH  {}", seg.start, text)});
    }
    for (const auto& p : signals.audio_peaks) {
        entries.push_back({p.t, fmt::format("[{:>6.1f}s] LOUD    audio spike (+{:.1f} sd)", p.t, p.z)});
    }
    for (const auto& p : signals.motion_peaks) {
        entries.push_back(
            {p.t, fmt::format("[{:>6.1f}s] MOTION  sudden on-screen movement (+{:.1f} sd)", p.t, p.z)});
    }
    for (const auto& e : signals.excitement) entries.push_back({e.start, excitement_line(e)});
    for (const auto& e : screen_events) {
        const std::string streamer = e.person_action.empty() ? "" : " | streamer: " + e.person_action;
        const std::string shown = e.on_screen_text.empty() ? "" : " | text on screen: \"" + e.on_screen_text + "\"";
        entries.push_back({e.t, fmt::format("[{:>6.1f}s] SCREEN  {} (clip-worthy {}/10: {}){}{}", e.t,
                                            e.description, e.clip_worthy, e.reason, streamer, shown)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.t < b.t; });
    // The earliest entries stay: the hook is looked for from the start.
    if (entries.size() > max_lines) entries.resize(max_lines);
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += '\n';
        out += e.line;
    }
    return out;
}

}  // namespace signals
