// What both platforms' work-folder locks share: the file's name and the
// wording of a refusal.
#include "worklock.h"

#include <fmt/format.h>

namespace worklock {

fs::path lock_file(const fs::path& work) { return work / "morvencal.lock"; }

std::string busy_message(const fs::path& work, std::string_view holder_text) {
    // The file may be written by anything: only a plain process id is quoted.
    const auto pid = util::parse_u64(util::trim(holder_text));
    const std::string who = pid ? fmt::format("another morvencal (process {})", *pid) : "another morvencal";
    return fmt::format("{} is working in {} - wait for it to finish, or close it and run again", who,
                       util::printable(util::path_text(work)));
}

}  // namespace worklock
