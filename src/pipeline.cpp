#include "pipeline.h"

namespace pipeline {

// Placeholder until the clip pipeline lands; a clear error beats a silent no-op.
Status run_clips(const fs::path&, const std::vector<std::string>&, bool, bool, std::optional<Stage>,
                 std::size_t, const std::vector<std::string>&) {
    return fail("run is not available yet");
}

}  // namespace pipeline
