// Moment signals of one clip: where it gets loud, where the picture moves and
// where the speech gets excited. Recomputed on every run and written as
// "signals.json" for the user; nothing reads that file back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transcript.h"
#include "util.h"
#include "vision.h"

namespace screen {
struct ScreenEvent;
}

namespace signals {

struct Peak {
    double t = 0.0;  // seconds: window index times window length
    double z = 0.0;  // z-score of the window's value over the whole list

    bool operator==(const Peak&) const = default;
};

struct ExcitementEvent {
    double start = 0.0;
    double end = 0.0;
    std::string kind;    // "repetition" or "fast"
    std::string detail;  // human-readable evidence
    double score = 0.0;
    double loudness_z = 0.0;  // 0 when not measured

    bool operator==(const ExcitementEvent&) const = default;
};

// Field order is the key order of "signals.json".
struct Signals {
    double duration = 0.0;
    std::vector<Peak> audio_peaks;
    std::vector<Peak> motion_peaks;
    std::vector<ExcitementEvent> excitement;
    std::vector<double> loudness;  // dB per window, never below -120
    double window_secs = 0.25;

    bool operator==(const Signals&) const = default;
};

// JSON form: every key always written, in field order.
util::Json serialize_peak(const Peak& p);
util::Json serialize_event(const ExcitementEvent& e);
util::Json serialize_signals(const Signals& s);
// "signals.json" as serialize_signals writes it. The run measures the
// signals afresh each time; it reads the file only to name a damaged one.
Result<Signals> read_signals(const fs::path& path);

// Loudness of a 16-bit PCM WAV: one dB level per 0.25 s window (the last,
// partial window averaged over its own samples), never below -120, and the
// seconds of audio actually present. Every sample counts as one time step.
struct Envelope {
    std::vector<double> levels;
    double duration = 0.0;
};
// Fails with "opening {} for loudness analysis" over the reader's message,
// also when the samples are not 16-bit PCM.
Result<Envelope> loudness_envelope(const fs::path& wav);
// The sound a WAV's header promises, as the loudness reading takes it.
struct WavSound {
    std::uint32_t sample_rate = 0;
    std::uint64_t samples = 0;
    double seconds() const { return static_cast<double>(samples) / sample_rate; }
};
// Whether the loudness reading can open the WAV and finds all the sound its
// header promises, and how much that is; "reading {}" over the reader's
// message when not.
Result<WavSound> check_wav(const fs::path& wav);

// Local tops whose z-score reaches `threshold`, at least 2 s apart (the
// stronger of two close ones wins), at most 12, by time. When none reaches
// it: the eight highest local tops at least 2 s apart. Fewer than 3 values
// give none.
std::vector<Peak> find_peaks(const std::vector<double>& values, double window, double threshold);

// "repetition" bursts (a word said 3 times within 5 s) and "fast" stretches of
// talk, by start; none for fewer than 8 words.
std::vector<ExcitementEvent> excitement_events(const transcript::Transcript& transcript);

// Drops, in place, the events neither louder than usual nor "fast".
void keep_loud_or_fast(std::vector<ExcitementEvent>& events);

// The whole pass over one clip: loudness of the speech WAV, motion of the
// face/motion samples, excitement of the transcript. Also writes
// "audio_speech.wav" into `work`.
Result<Signals> analyze_clip(const fs::path& wav, const std::optional<vision::Vision>& vision,
                             const std::optional<transcript::Transcript>& transcript, const fs::path& work);

// The clip's moments as one timed line each (speech, loudness, motion,
// excitement, what the vision model saw), earliest first, at most
// `max_lines` lines joined by "\n". The text model's only view of the clip.
std::string timeline_text(const transcript::Transcript& transcript, const Signals& signals,
                          const std::vector<screen::ScreenEvent>& screen_events, std::size_t max_lines);

}  // namespace signals
