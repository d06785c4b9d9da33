// Windows file operations of util that the standard library cannot express: a
// rename that never replaces what lies at the new name, and opening a file
// for writing that never follows a link.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "util.h"

namespace util {

namespace {

int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

std::FILE* stream_of(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EIO;
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::_close(fd);
        errno = err;
    }
    return f;
}

}  // namespace

std::FILE* open_new_file(const fs::path& path) {
    // CREATE_NEW fails on any entry at the name; with the reparse-point flag
    // a link or a junction there is that entry, never what it leads to.
    return stream_of(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::FILE* open_claimed_file(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return stream_of(h);
    // Opened as the entry itself: a link put there since the claim is
    // refused rather than written through.
    BY_HANDLE_FILE_INFORMATION info{};
    int err = 0;
    if (!::GetFileInformationByHandle(h, &info))
        err = errno_of(::GetLastError());
    else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        err = ELOOP;
    else if (!::SetEndOfFile(h))
        err = errno_of(::GetLastError());
    if (err != 0) {
        ::CloseHandle(h);
        errno = err;
        return nullptr;
    }
    return stream_of(h);
}

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name, in
    // the same step that would otherwise replace it.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const auto code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return fail(AppError::from_os(std::error_code(static_cast<int>(code), std::system_category())));
}

std::optional<FileId> file_id(const fs::path& p) {
    // Opened as the entry itself, for its facts only.
    HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!read) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                  (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) |
                      info.ftCreationTime.dwLowDateTime};
}

bool remove_empty_folder(const fs::path& path) { return ::RemoveDirectoryW(path.c_str()) != 0; }

}  // namespace util
