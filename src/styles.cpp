#include "styles.h"

namespace styles {

// Placeholder until the style stills land.
Status run_styles(const fs::path&, const std::string&, std::optional<double>) {
    return fail("styles is not available yet");
}

}  // namespace styles
