// Moment signals: the loudness envelope of a WAV, peak finding, excitement in
// the transcript, the whole pass over a clip and the timeline the text model
// reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "screen.h"
#include "signals.h"
#include "support.h"

namespace {

using signals::ExcitementEvent;
using signals::Peak;
using testsupport::TempDir;

}  // namespace

namespace signals {
void PrintTo(const ExcitementEvent& e, std::ostream* os) {
    *os << "{" << e.start << ", " << e.end << ", " << e.kind << ", " << e.detail << ", " << e.score << ", "
        << e.loudness_z << "}";
}
void PrintTo(const Peak& p, std::ostream* os) { *os << "{t " << p.t << ", z " << p.z << "}"; }
}  // namespace signals

namespace {

// A WAV written byte by byte, so a test can make the headers real tools
// refuse to write. `declared_bytes` overrides the data chunk's size field.
void write_wav(const fs::path& path, std::uint32_t rate, const std::vector<std::int16_t>& samples,
               std::uint16_t format = 1, std::uint16_t bits = 16,
               std::optional<std::uint32_t> declared_bytes = std::nullopt) {
    std::string b;
    auto u32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>(v >> (8 * k)));
    };
    auto u16 = [&](std::uint16_t v) {
        b.push_back(static_cast<char>(v));
        b.push_back(static_cast<char>(v >> 8));
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    b += "RIFF";
    u32(4 + 8 + 16 + 8 + 8 + 4 + 8 + data_bytes);
    b += "WAVE";
    b += "fmt ";
    u32(16);
    u16(format);
    u16(1);
    u32(rate);
    u32(rate * bits / 8);
    u16(static_cast<std::uint16_t>(bits / 8));
    u16(bits);
    b += "LIST";  // ffmpeg puts one before the data
    u32(4);
    b += "INFO";
    b += "data";
    u32(declared_bytes.value_or(data_bytes));
    for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
    testsupport::write_file(path, b);
}

std::vector<double> repeat(double v, std::size_t n) { return std::vector<double>(n, v); }

// ---------------------------------------------------------------------------
// Loudness envelope

TEST(LoudnessEnvelope, OneLevelPerQuarterSecondWithAPartialLastWindow) {
    TempDir dir("sig");
    // 16000 Hz: windows of 4000 samples. Two full windows (silence, then half
    // scale) and a partial one of 1000 samples at quarter scale.
    std::vector<std::int16_t> s(4000, 0);
    s.insert(s.end(), 4000, 16384);
    s.insert(s.end(), 1000, -8192);
    write_wav(dir / "a.wav", 16000, s);
    auto env = signals::loudness_envelope(dir / "a.wav");
    ASSERT_TRUE(env) << env.error().joined();
    ASSERT_EQ(env->levels.size(), 3u);
    EXPECT_DOUBLE_EQ(env->levels[0], -120.0);
    EXPECT_NEAR(env->levels[1], -6.0206, 1e-4);
    EXPECT_NEAR(env->levels[2], -12.0412, 1e-4);
    EXPECT_DOUBLE_EQ(env->duration, 9000.0 / 16000.0);

    // A sample rate below 4 Hz still makes windows of one sample.
    write_wav(dir / "b.wav", 2, {0, 32767, 0});
    env = signals::loudness_envelope(dir / "b.wav");
    ASSERT_TRUE(env) << env.error().joined();
    EXPECT_EQ(env->levels.size(), 3u);
    EXPECT_DOUBLE_EQ(env->duration, 1.5);
}

TEST(LoudnessEnvelope, HeaderClaimingMoreDataThanTheFileHoldsIsReadAsFarAsItGoes) {
    TempDir dir("sig");
    write_wav(dir / "short.wav", 16000, std::vector<std::int16_t>(6000, 1000), 1, 16, 0xFFFFFFF0u);
    const auto t0 = std::chrono::steady_clock::now();
    auto env = signals::loudness_envelope(dir / "short.wav");
    ASSERT_TRUE(env) << env.error().joined();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(env->levels.size(), 2u);
    EXPECT_DOUBLE_EQ(env->duration, 6000.0 / 16000.0);
}

TEST(LoudnessEnvelope, RefusesWhatIsNotA16BitPcmWav) {
    TempDir dir("sig");
    struct Case {
        const char* name;
        std::uint16_t format;
        std::uint16_t bits;
        const char* cause;
    };
    const Case cases[] = {
        {"float.wav", 3, 32, "WAV samples are 32-bit float; only 16-bit PCM can be measured"},
        {"pcm24.wav", 1, 24, "WAV samples are 24-bit PCM; only 16-bit PCM can be measured"},
        {"text.wav", 0, 0, "not a WAV file (no RIFF/WAVE header)"},
        {"missing.wav", 0, 0, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        if (c.format != 0) write_wav(p, 16000, std::vector<std::int16_t>(8000, 100), c.format, c.bits);
        if (std::string(c.name) == "text.wav") testsupport::write_file(p, "just some text, long enough to read");
        auto env = signals::loudness_envelope(p);
        ASSERT_FALSE(env) << c.name;
        EXPECT_EQ(env.error().chain(),
                  (std::vector<std::string>{"opening " + util::path_text(p) + " for loudness analysis", c.cause}))
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// Peaks

// `n` windows of 0 with the given spikes (index -> value).
std::vector<double> spikes(std::size_t n, const std::vector<std::pair<std::size_t, double>>& at) {
    auto v = repeat(0.0, n);
    for (auto [i, x] : at) v[i] = x;
    return v;
}

std::vector<double> times(const std::vector<Peak>& peaks) {
    std::vector<double> out;
    for (const auto& p : peaks) out.push_back(p.t);
    return out;
}

TEST(FindPeaks, KeepsTheStrongerOfCloseTopsAndAtMostTwelve) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<double> expected_times;
    };
    const std::vector<Case> cases = {
        {"two tops 1.5 s apart: the higher", spikes(200, {{40, 10}, {46, 12}}), {11.5}},
        {"two tops 1.5 s apart, the first higher", spikes(200, {{40, 12}, {46, 10}}), {10.0}},
        {"rising tops 1.75 s apart collapse into the last", spikes(200, {{40, 10}, {47, 11}, {54, 12}}), {13.5}},
        {"falling tops 1.75 s apart: first and third", spikes(200, {{40, 12}, {47, 11}, {54, 10}}), {10.0, 13.5}},
        {"two tops exactly 2 s apart: both", spikes(200, {{40, 12}, {48, 10}}), {10.0, 12.0}},
        {"equal neighbours both qualify, the first stays", spikes(200, {{40, 10}, {41, 10}}), {10.0}},
        {"two values", {0.0, 100.0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(times(signals::find_peaks(c.values, 0.25, 1.2)), c.expected_times) << c.name;
    }

    // Fifteen tops 2.5 s apart, heights 10 + (7k mod 15): a permutation of
    // 10..24. The three lowest (k with 7k mod 15 < 3) go; the rest stay by time.
    std::vector<std::pair<std::size_t, double>> fifteen;
    std::vector<double> want;
    for (std::size_t k = 0; k < 15; ++k) {
        fifteen.push_back({10 + 10 * k, 10.0 + static_cast<double>((k * 7) % 15)});
        if ((k * 7) % 15 >= 3) want.push_back(static_cast<double>(10 + 10 * k) * 0.25);
    }
    ASSERT_EQ(want.size(), 12u);
    EXPECT_EQ(times(signals::find_peaks(spikes(400, fifteen), 0.25, 1.2)), want);
}

TEST(FindPeaks, FlatListFallsBackToEightTopsTwoSecondsApart) {
    const auto peaks = signals::find_peaks(repeat(-120.0, 240), 0.25, 1.2);
    std::vector<Peak> want;
    for (int k = 0; k < 8; ++k) want.push_back(Peak{0.25 + 2.0 * k, 0.0});
    EXPECT_EQ(peaks, want);
    // Motion samples are half a second apart.
    EXPECT_EQ(times(signals::find_peaks(spikes(20, {{6, 9.0}}), 0.5, 1.5)), std::vector<double>{3.0});
    EXPECT_TRUE(signals::find_peaks({1.0, 5.0}, 0.5, 1.5).empty());
}

// ---------------------------------------------------------------------------
// Excitement

// Words one second apart (ends 0.8 s later), four to a segment.
transcript::Transcript words_at(const std::vector<std::pair<double, std::string>>& words) {
    transcript::Transcript t;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i % 4 == 0) t.segments.emplace_back();
        t.segments.back().words.push_back(
            transcript::Word{words[i].first, words[i].first + 0.8, " " + words[i].second, 0.9});
    }
    return t;
}

transcript::Transcript spoken(const std::vector<std::string>& words, double step = 1.0) {
    std::vector<std::pair<double, std::string>> timed;
    for (std::size_t i = 0; i < words.size(); ++i) timed.push_back({static_cast<double>(i) * step, words[i]});
    return words_at(timed);
}

TEST(Excitement, RepeatedWordsMakeOneRepetitionPerBurst) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<ExcitementEvent> expected;
    };
    const std::vector<std::string> filler = {"game", "round", "start", "team", "push"};
    auto with = [&](std::vector<std::string> w) {
        w.insert(w.end(), filler.begin(), filler.end());
        return w;
    };
    const std::vector<Case> cases = {
        {"bhai three times", with({"bhai", "Bhai!", "bhai"}), {{0.0, 5.8, "repetition", "\"bhai\" x3", 3, 0}}},
        {"a stop word", with({"Hai!", "hai", "hai"}), {}},
        {"two bytes", with({"ha", "ha", "ha"}), {}},
        {"seven words", {"bhai", "bhai", "bhai", "a", "b", "c", "d"}, {}},
        // Bursts from 0 s (bhai x3, wow x3), 1 s and 3 s (wow x4) and 4 s
        // (wow x3) overlap: one event from 0 s to the end of the last burst's
        // last word (9 s), named after the largest count.
        {"overlapping bursts merge",
         with({"bhai", "bhai", "bhai", "wow", "wow", "wow", "wow"}),
         {{0.0, 9.8, "repetition", "\"wow\" x4", 4, 0}}},
        // Counting restarts after 5 s: the third "nice" is 6 s after the first.
        {"too far apart", with({"nice", "x1", "nice", "x2", "x3", "x4", "nice"}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(signals::excitement_events(spoken(c.words)), c.expected) << c.name;
}

TEST(Excitement, FastTalkStandsOutAgainstTheClipsAverage) {
    std::vector<std::pair<double, std::string>> w;
    for (int k = 0; k < 20; ++k) w.push_back({static_cast<double>(k), "w" + std::to_string(k)});
    for (int k = 0; k < 10; ++k) w.push_back({21.0 + 0.3 * k, "f" + std::to_string(k)});
    for (int k = 0; k < 3; ++k) w.push_back({25.0 + k, "t" + std::to_string(k)});
    auto events = signals::excitement_events(words_at(w));
    ASSERT_EQ(events.size(), 1u);
    const double average = 33.0 / 27.8;
    EXPECT_EQ(events[0].kind, "fast");
    EXPECT_EQ(events[0].start, 21.0);
    EXPECT_EQ(events[0].end, 24.0);
    EXPECT_EQ(events[0].detail, "3.3 words/s vs 1.2 normal");
    EXPECT_DOUBLE_EQ(events[0].score, (10.0 / 3.0) / average);

    // Words spanning exactly 10 s never count as fast.
    std::vector<std::pair<double, std::string>> dense;
    for (int k = 0; k < 40; ++k) dense.push_back({0.23 * k, "d" + std::to_string(k)});
    dense.back().first = 9.2;  // ends at exactly 10.0
    EXPECT_TRUE(signals::excitement_events(words_at(dense)).empty());
}

// A hand-edited transcript may hold any number: no hang, no undefined cast.
TEST(Excitement, AbsurdWordTimesAreHarmless) {
    auto t = spoken({"bhai", "bhai", "bhai", "one", "two", "three", "four", "five"});
    t.segments.back().words.back().end = 1e300;
    t.segments.back().words.back().start = std::numeric_limits<double>::quiet_NaN();
    t.segments.front().words.front().start = -1e300;
    const auto t0 = std::chrono::steady_clock::now();
    auto events = signals::excitement_events(t);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, "repetition");
    for (const auto& e : events) {
        EXPECT_TRUE(std::isfinite(e.start) && std::isfinite(e.end)) << e.detail;
    }
}

TEST(Excitement, KeepsLoudEventsAndEveryFastOne) {
    std::vector<ExcitementEvent> events = {
        {0, 1, "repetition", "quiet", 3, -0.25}, {1, 2, "fast", "fast quiet", 2, -1.0},
        {2, 3, "repetition", "normal", 3, -0.24}, {3, 4, "repetition", "loud", 3, 2.0}};
    signals::keep_loud_or_fast(events);
    std::vector<std::string> kept;
    for (const auto& e : events) kept.push_back(e.detail);
    EXPECT_EQ(kept, (std::vector<std::string>{"fast quiet", "normal", "loud"}));
}

// ---------------------------------------------------------------------------
// The whole pass

// A 700 Hz tone at 16 kHz: silent for the first 3 s, then quiet, loud over
// [loud_from, loud_to).
std::vector<std::int16_t> speech_with_burst(double seconds, double loud_from, double loud_to) {
    std::vector<std::int16_t> s;
    const auto n = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double amp = (t >= loud_from && t < loud_to) ? 20000.0 : t < 3.0 ? 0.0 : 600.0;
        s.push_back(static_cast<std::int16_t>(amp * std::sin(2 * std::numbers::pi * 700.0 * t)));
    }
    return s;
}

TEST(AnalyzeClip, FindsTheLoudSpotScoresRepetitionByLoudnessAndWritesTheSpeechBand) {
    TempDir dir("sig");
    write_wav(dir / "audio_asr.wav", 16000, speech_with_burst(20.0, 12.0, 13.0));
    // "bhai" three times inside the loud second, "okay" three times in the quiet.
    std::vector<std::pair<double, std::string>> w = {
        {1.0, "okay"}, {1.5, "okay"}, {2.0, "okay"}, {4.0, "so"}, {5.5, "then"}, {6.5, "we"}, {7.0, "go"},
        {12.0, "bhai"}, {12.2, "bhai"}, {12.4, "bhai"}, {18.0, "done"}};
    auto t = words_at(w);
    for (auto& seg : t.segments) {
        for (auto& word : seg.words) word.end = word.start + 0.15;
    }
    auto s = signals::analyze_clip(dir / "audio_asr.wav", std::nullopt, t, dir.path());
    ASSERT_TRUE(s) << s.error().joined();
    EXPECT_DOUBLE_EQ(s->duration, 20.0);
    EXPECT_EQ(s->loudness.size(), 80u);
    EXPECT_EQ(s->window_secs, 0.25);
    ASSERT_FALSE(s->audio_peaks.empty());
    for (const auto& p : s->audio_peaks) {
        EXPECT_GE(p.t, 12.0);
        EXPECT_LT(p.t, 13.0);
    }
    EXPECT_TRUE(s->motion_peaks.empty());
    // The quiet repetition is dropped; the loud one is scaled up.
    ASSERT_EQ(s->excitement.size(), 1u);
    const auto& e = s->excitement[0];
    EXPECT_EQ(e.detail, "\"bhai\" x3");
    EXPECT_EQ(e.start, 12.0);
    EXPECT_EQ(e.end, 12.55);
    EXPECT_GT(e.loudness_z, 0.6);
    EXPECT_DOUBLE_EQ(e.score, 3.0 * (e.loudness_z + 1.0));
    auto band = signals::loudness_envelope(dir / "audio_speech.wav");
    ASSERT_TRUE(band) << band.error().joined();
    EXPECT_EQ(band->levels.size(), 80u);

    // Without the speech band (ffmpeg fails) the full band stands in, silently.
    testsupport::ScopedEnv broken("MORVENCAL_FFMPEG",
                                  util::path_text(testsupport::write_script(dir / "ffmpeg", "exit 1\n")));
    fs::remove(dir / "audio_speech.wav");
    auto again = signals::analyze_clip(dir / "audio_asr.wav", std::nullopt, t, dir.path());
    ASSERT_TRUE(again) << again.error().joined();
    ASSERT_EQ(again->excitement.size(), 1u);
    const auto& full = again->loudness;
    double m = 0, ss = 0, over = 0;
    for (double x : full) m += x;
    m /= static_cast<double>(full.size());
    for (double x : full) ss += (x - m) * (x - m);
    for (std::size_t k = 48; k < 51; ++k) over += full[k];  // 12.0 s to 12.55 s: windows 48 to 50
    const double z = (over / 3.0 - m) / std::sqrt(ss / static_cast<double>(full.size()));
    EXPECT_NEAR(again->excitement[0].loudness_z, z, 1e-9);
}

TEST(AnalyzeClip, SilenceGivesTheFallbackPeaksAndSurvivingEventsAreCappedAtEight) {
    TempDir dir("sig");
    // 1000 Hz keeps the file small: windows of 250 samples.
    write_wav(dir / "silent.wav", 1000, std::vector<std::int16_t>(120'000, 0));
    // Eleven bursts ten seconds apart; counts 3 or 4.
    const int counts[] = {3, 4, 3, 4, 3, 4, 3, 3, 3, 3, 4};
    std::vector<std::pair<double, std::string>> w;
    for (int b = 0; b < 11; ++b) {
        for (int k = 0; k < counts[b]; ++k) w.push_back({10.0 * b + 0.5 * k, "word" + std::to_string(b)});
    }
    auto s = signals::analyze_clip(dir / "silent.wav", std::nullopt, words_at(w), dir.path());
    ASSERT_TRUE(s) << s.error().joined();
    EXPECT_EQ(s->loudness, repeat(-120.0, 480));
    std::vector<Peak> fallback;
    for (int k = 0; k < 8; ++k) fallback.push_back(Peak{0.25 + 2.0 * k, 0.0});
    EXPECT_EQ(s->audio_peaks, fallback);
    // All four bursts of 4 and the first four of 3, by start.
    std::vector<double> starts;
    for (const auto& e : s->excitement) starts.push_back(e.start);
    EXPECT_EQ(starts, (std::vector<double>{0, 10, 20, 30, 40, 50, 60, 100}));
}

TEST(AnalyzeClip, MotionPeaksFallInTheBurstTimedBySamplePosition) {
    TempDir dir("sig");
    write_wav(dir / "a.wav", 1000, std::vector<std::int16_t>(30'000, 0));
    vision::Vision v;
    for (int i = 0; i < 60; ++i) {
        vision::Sample s;
        s.t = 100.0 + 0.5 * i;  // the sample's own clock is not used
        s.motion_energy = (i >= 30 && i < 34) ? 40.0 + i : 1.0 + 0.1 * (i % 3);
        v.samples.push_back(s);
    }
    auto s = signals::analyze_clip(dir / "a.wav", v, std::nullopt, dir.path());
    ASSERT_TRUE(s) << s.error().joined();
    ASSERT_EQ(s->motion_peaks.size(), 1u);
    EXPECT_EQ(s->motion_peaks[0].t, 16.5);  // sample 33, the strongest of the burst
    EXPECT_TRUE(s->excitement.empty());

    v.samples.resize(2);
    s = signals::analyze_clip(dir / "a.wav", v, std::nullopt, dir.path());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->motion_peaks.empty());
}

TEST(AnalyzeClip, UnreadableWavFailsTheCall) {
    TempDir dir("sig");
    write_wav(dir / "f.wav", 16000, std::vector<std::int16_t>(100, 0), 3, 32);
    auto s = signals::analyze_clip(dir / "f.wav", std::nullopt, std::nullopt, dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outermost(), "opening " + util::path_text(dir / "f.wav") + " for loudness analysis");
}

// The check a stored speech WAV passes before a run reuses it: one cut
// short, its header whole, would read as a shorter recording.
TEST(CheckWav, AHeaderPromisingMoreSoundThanTheFileHoldsIsCutShort) {
    TempDir dir("sig");
    const std::vector<std::int16_t> samples(6000, 1000);
    const fs::path wav = dir / "a.wav";
    write_wav(wav, 16000, samples);
    EXPECT_TRUE(signals::check_wav(wav));
    write_wav(wav, 16000, samples, 1, 16, 12002);
    auto cut = signals::check_wav(wav);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().joined(), "reading " + util::path_text(wav) +
                                        ": WAV file is cut short: its header promises more sound than the file holds");
    // A writer that could not seek back to the header gives the largest size
    // for "to the end of the file"; bytes past the data chunk are no harm.
    for (std::uint32_t declared : {0xFFFFFFFFu, 11000u}) {
        write_wav(wav, 16000, samples, 1, 16, declared);
        EXPECT_TRUE(signals::check_wav(wav)) << declared;
    }
}

TEST(SignalsRecord, WritesItsKeysInOrder) {
    signals::Signals s;
    s.duration = 1.5;
    s.audio_peaks = {{0.25, 1.5}};
    s.excitement = {{0.0, 1.0, "fast", "d", 2.0, -0.5}};
    s.loudness = {-120.0, -3.5};
    EXPECT_EQ(util::json_compact(signals::serialize_signals(s)),
              "{\"duration\":1.5,\"audio_peaks\":[{\"t\":0.25,\"z\":1.5}],\"motion_peaks\":[],\"excitement\":[{"
              "\"start\":0.0,\"end\":1.0,\"kind\":\"fast\",\"detail\":\"d\",\"score\":2.0,\"loudness_z\":-0.5}],"
              "\"loudness\":[-120.0,-3.5],\"window_secs\":0.25}");

    // Read back only to tell a damaged file, which another kind of value is.
    TempDir dir("sig");
    ASSERT_TRUE(util::write_json(dir / "signals.json", signals::serialize_signals(s)));
    auto back = signals::read_signals(dir / "signals.json");
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, s);
    testsupport::write_file(dir / "signals.json", "{\"duration\": 1.5}");
    back = signals::read_signals(dir / "signals.json");
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().joined(), "parsing " + util::path_text(dir / "signals.json") +
                                         " as JSON: missing field `audio_peaks` at line 1 column 17");
}

// ---------------------------------------------------------------------------
// Timeline

TEST(Timeline, EveryKindOfLineInTimeOrderCutToTheEarliest) {
    transcript::Transcript t;
    auto seg = [&](double start, const std::string& text) {
        transcript::Segment s;
        s.start = start;
        s.text = text;
        t.segments.push_back(s);
    };
    seg(0.0, "  hello bhai  ");
    seg(2.5, "   ");
    seg(5.0, "kya baat hai");
    seg(1234.5, "late words");
    signals::Signals s;
    s.audio_peaks = {{5.0, 2.345}, {7.25, -0.5}};
    s.motion_peaks = {{5.0, 1.8}, {12.0, 3.14}, {1600.0, 2.0}};
    s.excitement = {{5.0, 9.0, "repetition", "\"bhai\" x3", 3, 0.6},
                    {20.0, 25.0, "repetition", "\"nice\" x4", 4, 0.0},
                    {30.0, 33.0, "repetition", "\"okay\" x3", 3, -0.3},
                    {40.0, 43.0, "fast", "4.3 words/s vs 1.9 normal", 2.2, -1.0}};
    auto screen_event = [](double at, std::string what, std::uint32_t worth, std::string why, std::string action,
                           std::string text) {
        screen::ScreenEvent e;
        e.t = at;
        e.description = std::move(what);
        e.clip_worthy = worth;
        e.reason = std::move(why);
        e.person_action = std::move(action);
        e.on_screen_text = std::move(text);
        return e;
    };
    const std::vector<screen::ScreenEvent> screen = {
        screen_event(5.0, "Boss fight starts", 8, "big moment", "leans in", "VICTORY"),
        screen_event(50.0, "Menu", 1, "nothing", "", ""),
        screen_event(60.0, "Loot", 5, "rare drop", "", "GOLD"),
        screen_event(1500.0, "Credits", 2, "end", "waves", ""),
    };
    // 16 entries, room for 14: the two latest go.
    testsupport::expect_golden("signals_timeline.txt", signals::timeline_text(t, s, screen, 14));
    EXPECT_EQ(signals::timeline_text(transcript::Transcript{}, signals::Signals{}, {}, 140), "");
}

}  // namespace
