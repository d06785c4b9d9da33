// Audio extraction and the choice of the speech track.
#include "audio.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "ffcmd.h"
#include "signals.h"

namespace audio {

namespace {

bool title_names_voice(const std::string& title) {
    std::string lower = title;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("mic") != std::string::npos || lower.find("voice") != std::string::npos ||
           lower.find("commentary") != std::string::npos;
}

// Whether the clip's audio track `track` holds at least one packet. A
// recording can list a sound track that never received any sound; ffmpeg
// then writes an empty WAV and exits with 0.
bool track_has_sound(const fs::path& clip, std::uint64_t track) {
    auto first = ffcmd::run_tool(ffcmd::ffprobe_program(),
                                 {"-v", "error", "-select_streams", fmt::format("a:{}", track), "-show_entries",
                                  "packet=stream_index", "-read_intervals", "%+#1", "-of", "csv=p=0",
                                  ffcmd::media_path_arg(clip)});
    return !first || !util::trim(first->stdout_text).empty();
}

// A WAV is made under this process's ".part" name and renamed into place
// only when whole, so an interrupted run never leaves a truncated file that a
// later run would take for finished work. A failed attempt leaves no part
// file behind.
Status extract_whole(const fs::path& clip, std::uint64_t track, const fs::path& wav) {
    return util::make_new_file(wav, [&](const fs::path& part) -> Status {
        if (auto made = extract_track(clip, track, part); !made) return made;
        // ffmpeg can exit with 0 and a WAV cut short when the disk fills.
        auto whole = ffcmd::check_media_file(part);
        // The temporary file is no news to the user; the source's empty track is.
        if (!whole && !track_has_sound(clip, track)) {
            return fail(fmt::format("sound track {} of {} holds no sound", track, util::path_text(clip)));
        }
        return whole;
    });
}

}  // namespace

util::Json serialize_audio_result(const AudioResult& r) {
    util::Json o = util::Json::object();
    o["mix_wav"] = r.mix_wav;
    o["asr_wav"] = r.asr_wav;
    o["asr_track_index"] = r.asr_track_index;
    o["isolated_mic"] = r.isolated_mic;
    o["note"] = r.note;
    if (r.asr_samples) o["asr_samples"] = *r.asr_samples;
    return o;
}

AudioResult deserialize_audio_result(const util::Json& v) {
    util::expect_object(v, "struct AudioResult");
    AudioResult r;
    r.mix_wav = util::get_string(v, "mix_wav");
    r.asr_wav = util::get_string(v, "asr_wav");
    r.asr_track_index = util::get_u64(v, "asr_track_index");
    r.isolated_mic = util::get_bool(v, "isolated_mic");
    r.note = util::get_string(v, "note");
    // Records stored before the samples were noted read as they are.
    if (v.contains("asr_samples")) r.asr_samples = util::get_u64(v, "asr_samples");
    return r;
}

Status extract_track(const fs::path& clip, std::uint64_t track, const fs::path& wav) {
    // The paths go to ffmpeg as their own bytes: a clip whose name is not
    // valid UTF-8 must still open, which its display text would not.
    const std::vector<std::string> args = {"-y",  "-hide_banner", "-loglevel", "error",     "-i",
                                           ffcmd::media_path_arg(clip),  "-map",      fmt::format("0:a:{}", track),
                                           "-ac", "1",            "-ar",       "16000",     "-c:a",
                                           "pcm_s16le",           ffcmd::media_path_arg(wav)};
    auto out = ffcmd::run_tool(ffcmd::ffmpeg_program(), args);
    if (!out) return tl::unexpected(std::move(out.error()));
    return {};
}

std::optional<probe::AudioTrack> find_voice_track(const probe::MediaInfo& media) {
    const auto& tracks = media.audio_tracks;
    if (tracks.empty()) return std::nullopt;
    for (const auto& t : tracks)
        if (t.title && title_names_voice(*t.title)) return t;
    return tracks.size() >= 2 ? tracks[1] : tracks[0];
}

namespace {

fs::path mix_path(const fs::path& out_dir) { return out_dir / "audio_mix.wav"; }
fs::path speech_path(const fs::path& out_dir) { return out_dir / "audio_asr.wav"; }

}  // namespace

void place_wavs(AudioResult& r, const fs::path& out_dir) {
    r.mix_wav = util::path_text(mix_path(out_dir));
    r.asr_wav = util::path_text(speech_path(out_dir));
}

Result<AudioResult> prepare_audio(const Config& cfg, const probe::MediaInfo& media, const fs::path& clip,
                                  const fs::path& out_dir) {
    const fs::path mix = mix_path(out_dir);
    const fs::path speech = speech_path(out_dir);
    const auto& tracks = media.audio_tracks;
    if (tracks.empty()) return fail("clip has no audio track - nothing to transcribe");

    if (auto made = util::create_dirs(out_dir); !made) return tl::unexpected(std::move(made.error()));
    if (auto done = extract_whole(clip, 0, mix); !done) return tl::unexpected(std::move(done.error()));

    AudioResult r;
    std::uint64_t position = 0;
    // `asr.track` forces a track only when it is an unsigned decimal number
    // below 2^64; "auto" and anything else is not.
    if (auto forced = util::parse_u64(cfg.asr.track)) {
        position = std::min<std::uint64_t>(*forced, tracks.size() - 1);
        r.note = fmt::format("track {} forced by config", position);
        r.isolated_mic = tracks.size() > 1;
    } else if (tracks.size() >= 2) {
        const probe::AudioTrack voice = *find_voice_track(media);
        position = voice.audio_index;
        // The title comes from the recording's metadata: keep the note one
        // printable line.
        r.note = fmt::format("multi-track replay: using track {} ({}) as isolated mic", position,
                             voice.title ? util::printable(*voice.title) : std::string("untitled"));
        r.isolated_mic = true;
    } else {
        r.note = "single mixed track: mic is not isolated, expect game audio in the transcript";
        r.isolated_mic = false;
    }

    auto copy_mix = [&](const fs::path& part) -> Status {
        return util::copy_file(mix, part);
    };
    auto placed = position == 0 ? util::make_new_file(speech, copy_mix) : extract_whole(clip, position, speech);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    auto sound = signals::check_wav(speech);
    if (!sound) return tl::unexpected(std::move(sound.error()));
    r.asr_samples = sound->samples;
    r.asr_track_index = position;
    place_wavs(r, out_dir);
    return r;
}

}  // namespace audio
