/*
 * Checks the audio stage, which turns a clip's sound tracks into two mono 16 kHz 16-bit WAV files
 * in a work folder: a mix, and a speech file taken from the track chosen for recognition. A
 * fixture builds two clips once per suite with ffmpeg. Each test probes a clip, sometimes edits
 * the probe record, then calls prepare_audio. The WAVs are checked by reading them with libsndfile
 * and estimating their pitch from zero crossings. Other tests cover failures that leave no
 * half-written file, the choice of voice track by title, and the JSON round trip of the result
 * record.
 */
#include "audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "support.h"

using testsupport::TempDir;

namespace {

// What read_wav measures. The zero defaults stay when the file cannot be opened, so every check in
// expect_speech_wav then fails and is tagged with the case name.
struct WavFacts {
    int format = 0;
    int channels = 0;
    int rate = 0;
    double seconds = 0.0;
    double hz = 0.0;  // dominant frequency from zero crossings
};

// Reads every sample as a short and counts sign changes between neighbours. A sine crosses zero
// twice per cycle, so hz = crossings / 2 / seconds; for example, a 300 Hz tone over 1.5 s gives
// about 900 crossings, and 900 / 2 / 1.5 = 300.
WavFacts read_wav(const fs::path& path) {
    WavFacts f;
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) {
        // ADD_FAILURE is non-fatal, so the calling test goes on and gets the zeroed facts back.
        ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
        return f;
    }
    // sf_read_short counts items, not frames, so the buffer holds frames times channels
    // interleaved samples.
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_short(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(sf);
    f.format = info.format;
    f.channels = info.channels;
    f.rate = info.samplerate;
    f.seconds = static_cast<double>(info.frames) / info.samplerate;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    f.hz = crossings / 2.0 / f.seconds;
    return f;
}

// Frequencies of the generated tracks, far enough apart to tell them apart
// after lossy coding.
constexpr double kTrackHz[] = {300.0, 1000.0, 2500.0};

// The clips are encoded once and shared through the static dir_ by every test in the suite, so
// they must not be changed in place.
class AudioStage : public ::testing::Test {
protected:
    // single.mkv has one stereo AAC track at 300 Hz. replay.mkv has three: track 0 "Game" at 300
    // Hz, track 1 untitled at 1000 Hz, and track 2 "Voice Chat" at 2500 Hz and 44.1 kHz. Their
    // order matches kTrackHz, so a chosen track index also picks its expected pitch.
    static void SetUpTestSuite() {
        dir_ = new TempDir("audio");
        // One mixed track.
        testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1.5", "-f", "lavfi", "-i",
                             "sine=f=300:d=1.5:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                             "-preset", "ultrafast", "-c:a", "aac", "-ac", "2", util::path_text(*dir_ / "single.mkv")});
        // A replay with game audio, an untitled track and a separate voice track.
        testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1.5",
                             "-f", "lavfi", "-i", "sine=f=300:d=1.5:sample_rate=48000",
                             "-f", "lavfi", "-i", "sine=f=1000:d=1.5:sample_rate=48000",
                             "-f", "lavfi", "-i", "sine=f=2500:d=1.5:sample_rate=44100",
                             "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a",
                             "-metadata:s:a:0", "title=Game", "-metadata:s:a:2", "title=Voice Chat",
                             "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac", "2",
                             util::path_text(*dir_ / "replay.mkv")});
    }
    // Nulled after deletion so that nothing later in the run can reach the freed folder object.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // When probing fails, this records the failure and returns an empty record, so the caller
    // keeps running and its own checks report the consequences.
    static probe::MediaInfo probe_clip(const std::string& name) {
        auto info = probe::probe_media(*dir_ / name);
        EXPECT_TRUE(info) << info.error().joined();
        return info ? *info : probe::MediaInfo{};
    }

    static TempDir* dir_;
};

TempDir* AudioStage::dir_ = nullptr;

// Every WAV the stage writes must be 16-bit PCM, mono, 16 kHz and about 1.5 s long, with its pitch
// within 5 % of hz; for 2500 Hz that allows 2375 to 2625.
void expect_speech_wav(const fs::path& path, double hz, const std::string& name) {
    const WavFacts f = read_wav(path);
    EXPECT_EQ(f.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << name;
    EXPECT_EQ(f.channels, 1) << name;
    EXPECT_EQ(f.rate, 16000) << name;
    EXPECT_NEAR(f.seconds, 1.5, 0.1) << name;
    EXPECT_NEAR(f.hz, hz, hz * 0.05) << name;
}

}  // namespace

// The asr.track text picks the speech track. "auto" chooses by title; a plain number, with an
// optional leading plus, forces a track and is clamped to the last one; any other text, such as
// "-1", " 1" or "", falls back to auto.
TEST_F(AudioStage, ChoosesTheSpeechTrackAndWritesBothWavs) {
    struct Case {
        const char* name;
        const char* clip;
        std::string track;
        bool strip_titles;
        // Expected asr_track_index. It is also the index into kTrackHz for the speech file's
        // pitch.
        std::uint64_t index;
        // In these cases, isolated follows the clip's track count only: it is true for every
        // replay case, including a forced track 0.
        bool isolated;
        std::string note;
    };
    const std::string single_note = "single mixed track: mic is not isolated, expect game audio in the transcript";
    const Case cases[] = {
        {"single track, auto", "single.mkv", "auto", false, 0, false, single_note},
        {"single track, forced 1 is clamped", "single.mkv", "1", false, 0, false, "track 0 forced by config"},
        {"replay, voice title wins", "replay.mkv", "auto", false, 2, true,
         "multi-track replay: using track 2 (Voice Chat) as isolated mic"},
        {"replay, untitled tracks use the second", "replay.mkv", "auto", true, 1, true,
         "multi-track replay: using track 1 (untitled) as isolated mic"},
        {"replay, forced 7 is clamped", "replay.mkv", "7", false, 2, true, "track 2 forced by config"},
        {"replay, forced 0 copies the mix", "replay.mkv", "0", false, 0, true, "track 0 forced by config"},
        {"replay, forced +1", "replay.mkv", "+1", false, 1, true, "track 1 forced by config"},
        {"replay, -1 is no number", "replay.mkv", "-1", false, 2, true,
         "multi-track replay: using track 2 (Voice Chat) as isolated mic"},
        {"replay, spaced number is no number", "replay.mkv", " 1", false, 2, true,
         "multi-track replay: using track 2 (Voice Chat) as isolated mic"},
        {"replay, empty text", "replay.mkv", "", false, 2, true,
         "multi-track replay: using track 2 (Voice Chat) as isolated mic"},
    };
    for (const auto& c : cases) {
        Config cfg = config::default_config();
        cfg.asr.track = c.track;
        probe::MediaInfo media = probe_clip(c.clip);
        // With every title removed, no title can decide, and the stage takes the second track,
        // index 1.
        if (c.strip_titles)
            for (auto& t : media.audio_tracks) t.title.reset();
        TempDir out("audio-out");
        const fs::path work = out / "work/clip";  // not there yet: the stage makes it

        auto r = audio::prepare_audio(cfg, media, *dir_ / c.clip, work);
        ASSERT_TRUE(r) << c.name << ": " << r.error().joined();
        EXPECT_EQ(r->asr_track_index, c.index) << c.name;
        EXPECT_EQ(r->isolated_mic, c.isolated) << c.name;
        EXPECT_EQ(r->note, c.note) << c.name;
        EXPECT_EQ(r->mix_wav, util::path_text(work / "audio_mix.wav"));
        EXPECT_EQ(r->asr_wav, util::path_text(work / "audio_asr.wav"));
        // The mix is always the first track, so its pitch is 300 Hz in every case.
        expect_speech_wav(work / "audio_mix.wav", kTrackHz[0], c.name);
        expect_speech_wav(work / "audio_asr.wav", kTrackHz[c.index], c.name);
        // When track 0 is chosen, the speech file is copied from the mix rather than decoded
        // again.
        if (c.index == 0)
            EXPECT_EQ(testsupport::read_file(work / "audio_mix.wav"), testsupport::read_file(work / "audio_asr.wav"))
                << c.name << ": the speech file is a byte copy of the mix";
        // Exactly two entries means that no temporary file is left beside the two WAVs.
        EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2) << c.name;
    }
}

TEST_F(AudioStage, FailuresNameTheCauseAndLeaveNoHalfFile) {
    Config cfg = config::default_config();
    TempDir out("audio-fail");

    probe::MediaInfo silent = probe_clip("single.mkv");
    // With no sound tracks, the stage refuses before it creates the work folder.
    silent.audio_tracks.clear();
    auto none = audio::prepare_audio(cfg, silent, *dir_ / "single.mkv", out / "a");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().joined(), "clip has no audio track - nothing to transcribe");
    EXPECT_FALSE(fs::exists(out / "a"));

    // The probe record claims a voice track the file does not have: ffmpeg
    // fails on it after the mix was written, and an earlier speech file stays
    // whole rather than being truncated.
    probe::MediaInfo claimed = probe_clip("single.mkv");
    // Copies track 0's record and points it at a second sound stream that single.mkv lacks. The
    // title "Mic" makes it the voice track, so ffmpeg is asked for a stream that does not exist.
    probe::AudioTrack extra = claimed.audio_tracks[0];
    extra.audio_index = 1;
    extra.title = "Mic";
    claimed.audio_tracks.push_back(extra);
    // A speech file from an earlier run must survive the failure byte for byte, which shows the
    // new file is written under a temporary name first.
    testsupport::write_file(out / "b/audio_asr.wav", "earlier run");
    auto bad = audio::prepare_audio(cfg, claimed, *dir_ / "single.mkv", out / "b");
    ASSERT_FALSE(bad);
    // rfind with a start position of 0 only matches at the beginning, so this checks that the
    // error starts with the prefix.
    EXPECT_EQ(bad.error().joined().rfind("ffmpeg exited with exit code: ", 0), 0u) << bad.error().joined();
    EXPECT_NE(bad.error().joined().find("--- last output ---"), std::string::npos);
    EXPECT_TRUE(fs::exists(out / "b/audio_mix.wav"));
    EXPECT_EQ(testsupport::read_file(out / "b/audio_asr.wav"), "earlier run");
    EXPECT_FALSE(fs::exists(util::own_part_path(out / "b/audio_asr.wav")));

    // A missing source file fails at the mix, leaving neither the mix nor its temporary file
    // behind.
    auto missing = audio::prepare_audio(cfg, probe_clip("single.mkv"), *dir_ / "gone.mkv", out / "c");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(fs::exists(out / "c/audio_mix.wav"));
    EXPECT_FALSE(fs::exists(util::own_part_path(out / "c/audio_mix.wav")));
}

// A recording can list a sound track that never received a packet: ffmpeg
// makes an empty WAV of it and exits with 0. The failure names the recording
// and its empty track, not the temporary WAV the check was made on.
TEST_F(AudioStage, AnEmptySoundTrackIsNamedWithItsRecording) {
    struct Case {
        const char* name;
        const char* clip;
        std::vector<std::string> tracks;  // maps and options after the picture and two sounds
        std::string error;                // after the clip's path
        bool mix_made;
    };
    // In the first clip, the only sound track is the silent source with zero frames. In the
    // second, track 0 is the sine and track 1 is empty and titled "Mic", so it is chosen as voice
    // after the mix has been written.
    const Case cases[] = {
        {"the only track", "empty_only.mkv", {"-map", "2:a", "-frames:a", "0"}, "sound track 0 of ", false},
        {"the voice track", "empty_voice.mkv",
         {"-map", "1:a", "-map", "2:a", "-frames:a:1", "0", "-metadata:s:a:1", "title=Mic"}, "sound track 1 of ", true},
    };
    for (const auto& c : cases) {
        const fs::path clip = *dir_ / c.clip;
        // Three inputs: the picture, a 300 Hz sine and a silent source. c.tracks decide which
        // sounds reach the recording.
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1.5",
                                         "-f", "lavfi", "-i", "sine=f=300:d=1.5:sample_rate=48000",
                                         "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-map", "0:v"};
        args.insert(args.end(), c.tracks.begin(), c.tracks.end());
        // -t bounds the output, since the silent source has no end of its own.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-t", "1.5",
                                 util::path_text(clip)});
        testsupport::ffmpeg(args);
        TempDir out("audio-empty");
        auto r = audio::prepare_audio(config::default_config(), probe_clip(c.clip), clip, out / "w");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().joined(), c.error + util::path_text(clip) + " holds no sound") << c.name;
        EXPECT_EQ(fs::exists(out / "w/audio_mix.wav"), c.mix_made) << c.name;
        EXPECT_FALSE(fs::exists(out / "w/audio_asr.wav")) << c.name;
        // No temporary ".part." file may remain after the empty-track failure.
        for (const auto& e : fs::directory_iterator(out / "w")) {
            EXPECT_EQ(util::path_text(e.path().filename()).find(".part."), std::string::npos) << e.path();
        }
    }
}

TEST_F(AudioStage, FullDiskLeavesNoWavBehind) {
    // ffmpeg reading a file exits with 0 here and leaves a WAV cut short at
    // the disk's end; it must never be taken for the finished mix.
    testsupport::TinyDisk disk(24);
    // The test is skipped where a small disk cannot be set up, so the check is not run at all
    // there.
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    auto r = audio::prepare_audio(config::default_config(), probe_clip("single.mkv"), *dir_ / "single.mkv",
                                  disk.path() / "w");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().joined().find("No space left on device"), std::string::npos) << r.error().joined();
    // The folder must be empty: the WAV cut short by the full disk is removed, not left as a mix.
    EXPECT_TRUE(fs::is_empty(disk.path() / "w"));
}

TEST_F(AudioStage, FullDiskWhileCopyingTheMixIsNamedAsSuch) {
    // Room for the 1.5 s mix (about 48 KB) but not for its copy as the speech WAV.
    testsupport::TinyDisk disk(72);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    const fs::path out = disk.path() / "w";
    auto r = audio::prepare_audio(config::default_config(), probe_clip("single.mkv"), *dir_ / "single.mkv", out);
    ASSERT_FALSE(r);
    // The copy fails outside ffmpeg, so the error is the system's text alone, with no ffmpeg
    // prefix or output.
    EXPECT_EQ(r.error().joined(), "No space left on device (os error 28)");
    EXPECT_TRUE(fs::exists(out / "audio_mix.wav"));
    EXPECT_FALSE(fs::exists(out / "audio_asr.wav"));
    EXPECT_FALSE(fs::exists(util::own_part_path(out / "audio_asr.wav")));
}

// The \xff byte is not valid UTF-8. The probe uses the normal name, while the stage gets the odd
// path, which it must pass on unchanged.
TEST_F(AudioStage, ClipNameThatIsNotUtf8StillOpens) {
    const fs::path odd = *dir_ / "replay-\xff.mkv";
    fs::copy_file(*dir_ / "single.mkv", odd, fs::copy_options::overwrite_existing);
    TempDir out("audio-odd");
    auto r = audio::prepare_audio(config::default_config(), probe_clip("single.mkv"), odd, out / "w");
    ASSERT_TRUE(r) << r.error().joined();
    expect_speech_wav(out / "w/audio_asr.wav", kTrackHz[0], "odd name");
}

// A recognised title decides the voice track: "mic" matches inside longer words ("Comic sounds")
// and in any ASCII case, and "Commentary" also counts. With no match, the second track is chosen;
// with no tracks, none is chosen. Non-ASCII letters are not folded, so "mİc" does not match.
TEST(VoiceTrack, TitlesDecideThenTheSecondTrack) {
    using Titles = std::vector<std::optional<std::string>>;
    struct Case {
        Titles titles;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"Mic"}, 0},
        {{"Game", "Music"}, 1},
        {{"Mic/Desktop", "Game"}, 0},
        {{"Game", "Music", "MICROPHONE"}, 2},
        {{"Game", "Music", "Comic sounds"}, 2},
        {{std::nullopt, std::nullopt}, 1},
        {{std::nullopt, "Game", "Commentary"}, 2},
        {{"Game", "mİc"}, 1},  // only ASCII letters are folded
    };
    for (const auto& c : cases) {
        // Each track's audio_index is its position, so the expected value is also a position in
        // titles.
        probe::MediaInfo m;
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            probe::AudioTrack t;
            t.audio_index = i;
            t.title = c.titles[i];
            m.audio_tracks.push_back(t);
        }
        auto got = audio::find_voice_track(m);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Failures are tagged with the last title, or "-" when it is untitled.
        if (got) EXPECT_EQ(got->audio_index, *c.expected) << (c.titles.empty() ? "" : c.titles.back().value_or("-"));
    }
}

TEST(AudioRecord, RoundTripsAndRequiresEveryField) {
    // Aggregate order is mix, speech, index, isolated, note; asr_samples is left unset here.
    audio::AudioResult r{"w/audio_mix.wav", "w/audio_asr.wav", 2, true, "track 2 forced by config"};
    const std::string text = util::json_text(audio::serialize_audio_result(r));
    // The layout is fixed: two-space indent, five keys in this order, no trailing newline.
    EXPECT_EQ(text, R"({
  "mix_wav": "w/audio_mix.wav",
  "asr_wav": "w/audio_asr.wav",
  "asr_track_index": 2,
  "isolated_mic": true,
  "note": "track 2 forced by config"
})");
    auto back = util::parse_json_record(text, audio::deserialize_audio_result);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asr_track_index, 2u);
    EXPECT_EQ(back->note, r.note);
    // A record without asr_samples reads back as nullopt, so the key is optional.
    EXPECT_EQ(back->asr_samples, std::nullopt);
    // The speech sound's samples as made, noted after the five keys.
    r.asr_samples = 32640;
    const std::string noted = util::json_text(audio::serialize_audio_result(r));
    // When set, asr_samples is written as a sixth key after note.
    EXPECT_TRUE(noted.ends_with("\"note\": \"track 2 forced by config\",\n  \"asr_samples\": 32640\n}")) << noted;
    back = util::parse_json_record(noted, audio::deserialize_audio_result);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asr_samples, std::optional<std::uint64_t>(32640));
    // isolated_mic is absent while an unknown key "x" is present; the error must still name the
    // missing field.
    auto missing = util::parse_json_record(R"({"mix_wav":"a","asr_wav":"b","asr_track_index":0,"note":"n","x":1})",
                                           audio::deserialize_audio_result);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().joined().find("missing field `isolated_mic`"), std::string::npos);
}
