// The `preview` command's work: a few seconds (or one frame) of a clip through
// the real pipeline, plus the defaults the command line takes from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "transcript.h"
#include "util.h"
#include "vision.h"

namespace preview {

struct PreviewResult {
    fs::path output;      // the file written
    std::string layout;   // "face_fill", "cam_game_split", "game_only" or "center_fallback"
    std::string reason;   // the framing plan's reason, shown to the user
    std::string caption_reason;
    std::optional<std::string> scene_layout;
    std::size_t count = 0;
    double seconds = 0.0;
};

// The length of a moving preview when the command line gives none; a clip
// shorter than this is previewed whole.
inline constexpr double kDefaultSeconds = 8.0;

// 35 % into the clip, but no later than 9 s before its end and never before 0.
double default_start(double duration);
// The output's kind before any work: never the clip itself (compared as
// files, by any path), nor a folder, and a picture (.jpg, .jpeg, .png, or
// the same JPEG under .mp4) for a still, a video (.mp4, .mov, .mkv) for a
// moving preview; and where it can be put: a name that fits a file name, in
// a folder that takes files. Refused in one line with the path as given (and
// the system's cause).
Status check_output(const fs::path& clip, const fs::path& output, bool still);
// The command line's times against the clip's length and frame rate: a start
// (`at`, when given) outside the clip, or, for a still (no `seconds`), one
// that leaves no frame 0.3 s later (the last frame starts one frame before the
// end), and a length that is not above 0 or longer
// than both the clip and kDefaultSeconds are refused with the clip's length in
// the message, a length shorter than one frame with the frame's, one too
// short for the face/motion analysis with what it needs; ffmpeg
// would otherwise fail on them with words of its own, or quietly make
// something else (a length it reads as 0 is no limit at all). A length
// that runs past the clip's end from the start is kept: the preview ends with
// the clip (cut_short_note).
Status check_times(double duration, double fps, std::optional<double> at, std::optional<double> seconds);
// A moving preview's start against the clip's end: what is left from it must
// hold a frame and a still for the face/motion analysis, or the preview is
// refused, with the clip's end in the message; the steps after the cut would
// otherwise fail on the empty excerpt with words of their own.
Status check_start(double duration, double fps, double start);
// The line that says a moving preview of `seconds` from `start` is cut short
// by the clip's end, with the length it has; none when it loses no frame.
std::optional<std::string> cut_short_note(double duration, double fps, double start, double seconds);
// <root>/<paths.out>/previews
fs::path previews_dir(const fs::path& root, const Config& cfg);

// The sample caption words of the still preview: word i runs from 0.25 i to
// 0.25 (i + 1) seconds with full confidence.
std::vector<transcript::Word> sample_caption_words(const std::vector<std::string>& texts);

// A few seconds from `start` rendered to `output`: the excerpt goes through
// audio, speech recognition, face/motion analysis, framing, captions and the
// render, all inside <work>/_preview, which is emptied first. `vision`, when
// given, stands in for the excerpt's face/motion analysis (the command line
// gives none).
Result<PreviewResult> run_preview(const fs::path& root, const Config& cfg, const fs::path& clip, double start,
                                  double seconds, const fs::path& output,
                                  const std::optional<vision::Vision>& vision = std::nullopt);
// One frame 0.3 s after `start` written to `output`, framed from a six-second
// excerpt's analysis (or `vision`, when given) and captioned with the sample
// words.
Result<PreviewResult> run_still_preview(const fs::path& root, const Config& cfg, const fs::path& clip,
                                        double start, const fs::path& output,
                                        const std::optional<vision::Vision>& vision = std::nullopt);

}  // namespace preview
