// Windows work-folder lock: LockFileEx on one byte far past the file's text,
// so a refused command can still read the holder's process id (a locked
// range cannot be read by others). The handle is not inheritable.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fmt/format.h>

#include "worklock.h"

namespace worklock {

struct WorkLock::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool locked = false;
    fs::path work;
    std::vector<MadeFolder> made;  // folders the lock made, in the order made
    std::optional<util::FileId> taken;  // the lock file taken
    bool created = false;  // the lock file was made by this command
    ~Impl() {
        if (file == INVALID_HANDLE_VALUE) return;
        // Looked at while still held; a file open here cannot be removed
        // with its folder, so it goes once the handle is closed. A command
        // that opened it meanwhile finds it gone once it gets the lock.
        const bool unmake = locked && (!made.empty() || created) && wrote_nothing(work);
        if (locked) {
            OVERLAPPED at{};
            at.OffsetHigh = 1;
            UnlockFileEx(file, 0, 1, 0, &at);
        }
        CloseHandle(file);
        if (unmake) remove_made_folders(work, made, taken, created);
    }
};

WorkLock::WorkLock() = default;
WorkLock::WorkLock(WorkLock&&) noexcept = default;
WorkLock& WorkLock::operator=(WorkLock&&) noexcept = default;
WorkLock::~WorkLock() = default;

std::optional<std::string> process_space() {
    // The lock makes its folders in place here, never under a hidden name:
    // no hidden folder is ever taken for one a killed command left.
    return std::nullopt;
}

namespace {

AppError os_error(DWORD code) {
    return AppError::from_os(std::error_code(static_cast<int>(code), std::system_category()));
}

std::string read_holder(HANDLE file) {
    char buf[256];
    DWORD got = 0;
    OVERLAPPED at{};
    if (!ReadFile(file, buf, sizeof buf, &got, &at)) return {};
    return std::string(buf, got);
}

// A file on disk that is neither a link nor a folder, and has no second
// name: a hard link to a file elsewhere, whose text the process id would
// replace.
bool plain_file(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
           info.nNumberOfLinks <= 1;
}

// Whether the entry at `path` is the file open as `file`.
bool same_file(HANDLE file, const fs::path& path) {
    HANDLE named = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = GetFileInformationByHandle(file, &a) && GetFileInformationByHandle(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

}  // namespace

Result<WorkLock> lock_work_folder(const fs::path& work) {
    const fs::path path = lock_file(work);
    const auto context = [&] { return "locking " + util::path_text(path); };
    // A command that took the lock of a folder it made may take the folder
    // away again as it ends: the lock is ours only while the file locked is
    // the one at the name.
    std::vector<MadeFolder> made;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto impl = std::make_unique<WorkLock::Impl>();
        impl->work = work;
        bool vanished = false;
        auto making = make_folders(work, &vanished);
        if (!making && vanished) continue;
        if (!making) return tl::unexpected(std::move(making.error()));
        made.insert(made.end(), making->begin(), making->end());
        // A link (or junction) at the name is opened as itself, never followed:
        // the process id written below would truncate the file it names.
        impl->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (impl->file == INVALID_HANDLE_VALUE) return fail(os_error(GetLastError()).context(context()));
        // Made anew where there was none: a command that did no work takes
        // it away again.
        impl->created = GetLastError() != ERROR_ALREADY_EXISTS;
        if (!plain_file(impl->file)) return fail(not_a_lock(path));
        OVERLAPPED at{};
        at.OffsetHigh = 1;  // the byte at 4 GiB: never part of the text
        if (!LockFileEx(impl->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            const DWORD err = GetLastError();
            if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION)
                return fail(busy_message(work, read_holder(impl->file)));
            return fail(os_error(err).context(context()));
        }
        impl->locked = true;
        if (!same_file(impl->file, path)) continue;
        impl->taken = util::file_id(path);
        impl->made = made;
        // The holder's id, for the message of whoever comes next; only a note.
        const std::string pid = fmt::format("{}\n", static_cast<unsigned long>(GetCurrentProcessId()));
        DWORD put = 0;
        if (SetFilePointer(impl->file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(impl->file))
            (void)WriteFile(impl->file, pid.data(), static_cast<DWORD>(pid.size()), &put, nullptr);
        WorkLock lock;
        lock.impl_ = std::move(impl);
        return lock;
    }
    return fail(busy_message(work, ""));
}

}  // namespace worklock
