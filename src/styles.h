// The `styles` command: one still per composition option of a clip, so the
// streamer can pick a look to keep.
#pragma once

#include <optional>
#include <string>

#include "util.h"

namespace styles {

// The whole `styles` command; `at` is the instant in seconds (default: 25 %
// into the clip).
Status run_styles(const fs::path& root, const std::string& clip, std::optional<double> at);

}  // namespace styles
