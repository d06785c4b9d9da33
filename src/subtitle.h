// The caption writer: a clip's timed words become an ASS file of short word
// groups in which the spoken word pops in the accent colour; ffmpeg's ass
// filter burns it into the vertical video.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "transcript.h"
#include "util.h"

namespace subtitle {

// Where the framing plan wants the captions instead of the configured default.
struct CaptionPlacement {
    std::uint32_t alignment = 2;  // ASS numpad code: 2 bottom, 5 middle, 8 top centre
    std::uint32_t margin_v = 0;   // pixels of the script resolution
};

struct SubtitleResult {
    std::string ass_path;
    std::uint64_t groups = 0;
    std::uint64_t words_used = 0;
    std::uint64_t words_dropped_low_confidence = 0;
    std::string script;  // "devanagari" or "latin"
    std::string font;
    bool uppercase_suppressed = false;

    bool operator==(const SubtitleResult&) const = default;
};

// Writes the whole file in one piece. `offset` is subtracted from every word
// time (the source time at which the rendered video begins); no group runs
// across a break time (times before the offset). The folder must exist.
Result<SubtitleResult> write_ass(const Config& cfg, const transcript::Transcript& transcript,
                                 const std::optional<CaptionPlacement>& placement, double offset,
                                 const std::vector<double>& break_times, const fs::path& ass_path);

// "RRGGBB" (after any leading '#') -> "&H00BBGGRR"; anything else is white.
std::string ass_color(std::string_view text);

// "H:MM:SS.cc" with the hundredths rounded and not carried further.
std::string ass_time(double t);

// A configured font name as the style line can hold it: commas and control
// characters (line breaks included) become spaces, outer spaces go.
std::string style_font(std::string_view name);

// Whether a caption file write_ass made is still whole: its header, its
// style, its events heading and a last line ended. libass refuses a file
// without them only when a cut burns it in, naming no file. "reading {}"
// over what is missing.
Status check_ass(const fs::path& ass_path);

util::Json serialize_subtitle_result(const SubtitleResult& r);
// Strict reader for util::read_json; throws util::JsonError.
SubtitleResult deserialize_subtitle_result(const util::Json& v);

}  // namespace subtitle
