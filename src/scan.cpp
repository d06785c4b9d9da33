// The scan listing. Clip names, codecs and track titles come from the file
// system and from ffprobe, so all of them are made printable before they
// reach stdout, where the desktop app reads "@progress" lines.
#include "scan.h"

#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "config.h"
#include "probe.h"
#include "render_grid.h"

namespace scan {

namespace {

void emit(std::ostream& out, std::string_view line) {
    out << line << '\n';
    out.flush();
}

std::string clip_name(const fs::path& clip) {
    return util::printable(util::path_text(clip.filename()));
}

void print_audio(std::ostream& out, const probe::MediaInfo& info) {
    if (info.audio_tracks.empty()) {
        emit(out, "    audio: NONE - this clip cannot be transcribed");
        return;
    }
    emit(out, fmt::format("    audio: {} track(s)", info.audio_tracks.size()));
    for (const auto& track : info.audio_tracks) {
        std::string title;
        if (track.title) title = fmt::format(" \"{}\"", util::printable(*track.title));
        emit(out, fmt::format("      [{}] {} {}ch {}Hz{}", track.audio_index,
                              util::printable(track.codec), track.channels, track.sample_rate,
                              title));
    }
    emit(out, info.audio_tracks.size() >= 2 ? "      -> multi-track: isolated mic available"
                                            : "      -> single mix: mic not isolated");
}

// The outermost message may span lines (a tool's error tail, which can
// quote the clip's path). Each line is made printable and continuation lines
// are indented as sub-notes, so no text from outside starts a line of its own.
void print_failure(std::ostream& out, std::string_view message) {
    std::string_view rest = message;
    bool first = true;
    while (true) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        emit(out, fmt::format("{}{}", first ? "    probe failed: " : "      ", util::printable(line)));
        first = false;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
}

}  // namespace

std::string duration_text(double seconds) {
    double d = (std::isnan(seconds) || seconds < 0) ? 0.0 : seconds;
    // The minutes saturate instead of overflowing: a double at or beyond 2^63
    // would be undefined behaviour to convert.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double whole = std::floor(d / 60.0);
    const std::int64_t minutes =
        whole >= kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(whole);
    const double rest = d - 60.0 * static_cast<double>(minutes);
    return fmt::format("{}:{:05.2f}", minutes, rest);
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{:.1f} B", static_cast<double>(bytes));
    static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Status run_scan(const fs::path& root) { return run_scan(root, std::cout); }

Status run_scan(const fs::path& root, std::ostream& out) {
    auto loaded = config::load_config(root);
    if (!loaded) return fail(std::move(loaded.error()));
    const fs::path clips_in = config::clips_in_dir(*loaded, root);

    auto clips = util::list_clips(clips_in);
    if (!clips) return fail(std::move(clips.error()));

    const std::string folder = util::printable(util::path_text(clips_in));
    if (clips->empty()) {
        emit(out, fmt::format("No clips found in {}", folder));
        emit(out, "Drop your OBS replay files there and run this again.");
        return {};
    }

    emit(out, fmt::format("{} clip(s) in {}", clips->size(), folder));
    emit(out, "");
    for (const fs::path& clip : *clips) {
        emit(out, fmt::format("  {}", clip_name(clip)));
        auto info = probe::probe_media(clip);
        if (!info) {
            print_failure(out, info.error().outermost());
        } else {
            emit(out, fmt::format("    {}x{} @ {:.2f}fps  {}  {}  {}", info->width, info->height,
                                  render::shown_fps(clip, info->fps), duration_text(info->duration),
                                  util::printable(info->video_codec), size_text(info->size_bytes)));
            print_audio(out, *info);
        }
        emit(out, "");
    }
    return {};
}

}  // namespace scan
