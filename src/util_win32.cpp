// Windows file operations of util that the standard library cannot express: a
// rename that never replaces what lies at the new name.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "util.h"

namespace util {

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name, in
    // the same step that would otherwise replace it.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const auto code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return fail(AppError::from_os(std::error_code(static_cast<int>(code), std::system_category())));
}

}  // namespace util
