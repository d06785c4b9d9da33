// The `styles` command: one still per composition option of a clip, so the
// streamer can pick a look to keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util.h"

namespace styles {

// The whole `styles` command; `at` is the instant in seconds (default: 25 %
// into the clip).
Status run_styles(const fs::path& root, const std::string& clip, std::optional<double> at);

// Whether `id` names one of the compositions, as in the stills' file names.
bool is_option_id(std::string_view id);

}  // namespace styles
