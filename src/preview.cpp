#include "preview.h"

#include <algorithm>

namespace preview {

double default_start(double duration) {
    return std::min(std::max(duration - 9.0, 0.0), std::max(0.35 * duration, 0.0));
}

fs::path previews_dir(const fs::path& root, const Config& cfg) {
    return config::out_dir(cfg, root) / "previews";
}

// Placeholders until the preview renders land.
Result<PreviewResult> run_preview(const fs::path&, const Config&, const fs::path&, double, double,
                                  const fs::path&) {
    return fail("preview is not available yet");
}

Result<PreviewResult> run_still_preview(const fs::path&, const Config&, const fs::path&, double,
                                        const fs::path&) {
    return fail("still preview is not available yet");
}

}  // namespace preview
