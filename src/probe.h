// Media facts of a clip as ffprobe reports them, kept as "probe.json" so a
// later run need not probe again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace probe {

// One audio stream of a clip.
struct AudioTrack {
    std::uint64_t audio_index = 0;   // position among the file's audio streams, from 0
    std::uint64_t stream_index = 0;  // the stream's own index in the file
    std::string codec = "?";
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<std::string> language;
    std::optional<std::string> title;

    bool operator==(const AudioTrack&) const = default;
};

// The media facts of one clip; field order is the key order of "probe.json".
struct MediaInfo {
    std::string source;
    double duration = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::string video_codec = "?";
    std::uint64_t size_bytes = 0;
    std::vector<AudioTrack> audio_tracks;
    // The file's size and modification time when it was probed: a recording
    // replaced under the same name must not inherit the old one's results.
    // None in a record stored before this was noted.
    std::optional<util::FileFacts> source_facts;
    // Where the header states a clock as the rate (90000/1), the rate the
    // frames come at, read from their packets once and kept here so a later
    // run prints it without reading them again. None elsewhere.
    std::optional<double> frames_fps;

    bool operator==(const MediaInfo&) const = default;
};

// Runs ffprobe on the clip and notes the file's facts. Fails only when the file is missing, ffprobe fails
// or prints no JSON, or the file has no video stream; any other missing or
// malformed value takes its fallback.
Result<MediaInfo> probe_media(const fs::path& clip);
// The clip's length as probe_media measures it; none when it cannot be probed.
std::optional<double> measured_length(const fs::path& clip);

// Builds the record from ffprobe's JSON output (already parsed); `source` is
// the clip path as text. Fails with "clip has no video stream".
Result<MediaInfo> media_info_from_ffprobe(const util::Json& doc, std::string source);

util::Json serialize_audio_track(const AudioTrack& track);
util::Json serialize_media_info(const MediaInfo& info);
// Strict mapping for the store's reader; throws util::JsonError.
AudioTrack deserialize_audio_track(const util::Json& v);
MediaInfo deserialize_media_info(const util::Json& v);

}  // namespace probe
