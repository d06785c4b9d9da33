// What both platforms' work-folder locks share: the file's name and the
// wording of a refusal.
#include "worklock.h"

#include <fmt/format.h>

#include "subprocess.h"

namespace worklock {

namespace {

// A piece the segmented render keeps beside its temporary file until it
// joins them (render_segments.cpp, piece_path): "seg<N>", "audio" or "concat",
// before the piece's own extension.
bool segment_piece(std::string_view piece) {
    if (piece == "audio" || piece == "concat") return true;
    if (!piece.starts_with("seg") || piece.size() == 3) return false;
    return piece.find_first_not_of("0123456789", 3) == std::string_view::npos;
}

// A plain decimal number, as process ids are written into file names.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return util::parse_u64(digits);
}

// The process id in "name.<digits>.part.ext" or "name.<digits>.part.<piece>.ext",
// if the name has one of those forms.
std::optional<std::uint64_t> part_owner(std::string_view name) {
    const auto part = name.rfind(".part.");
    if (part == std::string_view::npos) return std::nullopt;
    const auto dot = name.rfind('.', part == 0 ? 0 : part - 1);
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= part) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1, part - dot - 1);
    const std::string_view tail = name.substr(part + 6);
    if (const auto piece_end = tail.find('.'); piece_end != std::string_view::npos) {
        if (tail.find('.', piece_end + 1) != std::string_view::npos) return std::nullopt;
        if (!segment_piece(tail.substr(0, piece_end))) return std::nullopt;
    }
    return decimal(digits);
}

// The process id in the atomic writer's ".<name>.<digits>-<count>.tmp"
// (util.cpp, write_through_temp), if the name has that form.
std::optional<std::uint64_t> write_temp_owner(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    const std::string_view stamp = name.substr(dot + 1);
    const auto dash = stamp.find('-');
    if (dash == std::string_view::npos || !decimal(stamp.substr(dash + 1))) return std::nullopt;
    return decimal(stamp.substr(0, dash));
}

}  // namespace

void remove_leftover_parts(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        const std::string name = util::path_text(it->path().filename());
        auto owner = part_owner(name);
        if (!owner) owner = write_temp_owner(name);
        // Another project may share this folder and be writing its pieces now:
        // only a process that has ended can no longer want them.
        if (owner && !process::is_running(static_cast<std::int64_t>(*owner))) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

fs::path lock_file(const fs::path& work) { return work / "morvencal.lock"; }

std::string busy_message(const fs::path& work, std::string_view holder_text) {
    // The file may be written by anything: only a plain process id is quoted.
    const auto pid = util::parse_u64(util::trim(holder_text));
    const std::string who = pid ? fmt::format("another morvencal (process {})", *pid) : "another morvencal";
    return fmt::format("{} is working in {} - wait for it to finish, or close it and run again", who,
                       util::printable(util::path_text(work)));
}

}  // namespace worklock
