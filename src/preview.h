// The `preview` command's work: a few seconds (or one frame) of a clip through
// the real pipeline, plus the defaults the command line takes from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "config.h"
#include "util.h"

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

// 35 % into the clip, but no later than 9 s before its end and never before 0.
double default_start(double duration);
// <root>/<paths.out>/previews
fs::path previews_dir(const fs::path& root, const Config& cfg);

// A few seconds from `start` rendered to `output`.
Result<PreviewResult> run_preview(const fs::path& root, const Config& cfg, const fs::path& clip, double start,
                                  double seconds, const fs::path& output);
// One frame at `start` written to `output`.
Result<PreviewResult> run_still_preview(const fs::path& root, const Config& cfg, const fs::path& clip,
                                        double start, const fs::path& output);

}  // namespace preview
