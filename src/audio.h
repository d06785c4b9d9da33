// Audio stage: the clip's audio as two mono 16 kHz WAV files, the mix and the
// track that carries the streamer's voice, and the record of that choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config.h"
#include "probe.h"
#include "util.h"

namespace audio {

// "audio.json"
struct AudioResult {
    std::string mix_wav;               // "audio_mix.wav": always audio track 0
    std::string asr_wav;               // "audio_asr.wav": the speech track
    std::uint64_t asr_track_index = 0; // 0 when the speech file is a copy of the mix
    bool isolated_mic = false;
    std::string note;                  // one line explaining the choice
    // The samples "audio_asr.wav" held when it was made: a header damaged
    // later may promise less sound, which reads as a shorter clip. None in a
    // record stored before this was noted.
    std::optional<std::uint64_t> asr_samples;
};

util::Json serialize_audio_result(const AudioResult& r);
// Strict mapping for the store's reader; throws util::JsonError.
AudioResult deserialize_audio_result(const util::Json& v);

// Points the record at its two WAV files in `out_dir`, where prepare_audio
// writes them.
void place_wavs(AudioResult& r, const fs::path& out_dir);

// Writes both WAV files into `out_dir` and returns the record; prints nothing.
// Errors: "clip has no audio track - nothing to transcribe", the runner's
// ffmpeg error, the file system's copy error, the WAV reader's error on the
// speech file made.
Result<AudioResult> prepare_audio(const Config& cfg, const probe::MediaInfo& media, const fs::path& clip,
                                  const fs::path& out_dir);

// ffmpeg: audio track `track` of the clip as mono 16 kHz s16le WAV.
Status extract_track(const fs::path& clip, std::uint64_t track, const fs::path& wav);

// The track whose title names a mic, voice or commentary; else the second
// track when there are several, else the first; none without tracks.
std::optional<probe::AudioTrack> find_voice_track(const probe::MediaInfo& media);

}  // namespace audio
