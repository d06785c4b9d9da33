// The `run` command: the batch-first walk of every stage over the chosen clips.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "util.h"

namespace pipeline {

// The whole `run` command: loads the configuration, selects the clips (names,
// paths or `all`), runs every stage and prints its own log. Fails with
// "{} clip(s) failed" when any clip failed.
Status run_clips(const fs::path& root, const std::vector<std::string>& clips, bool all, bool force,
                 std::optional<Stage> from, std::size_t variants, const std::vector<std::string>& slugs);

}  // namespace pipeline
