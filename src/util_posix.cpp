// POSIX file operations of util that the standard library cannot express: a
// rename that never replaces what lies at the new name, and opening a file
// for writing that never follows a link.
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace util {

namespace {

// The kernel or the file system has no such call, as opposed to refusing it.
bool missing_call(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

namespace {

std::FILE* stream_of(int fd) {
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

}  // namespace

std::FILE* open_new_file(const fs::path& path) {
    // With O_EXCL a link at the name, dangling or not, is a taken name:
    // O_NOFOLLOW says the same again for a system that would look past it.
    return stream_of(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

std::FILE* open_claimed_file(const fs::path& path) {
    return stream_of(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
}

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (!missing_call(errno)) return fail(AppError::from_errno(errno));
#endif
    // A second name, which cannot replace anything, then the first one goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return true;
        const int err = errno;
        ::unlink(to.c_str());
        return fail(AppError::from_errno(err));
    }
    if (errno == EEXIST) return false;
    // EPERM: a file system without hard links (FAT, some network shares).
    if (errno != EPERM && !missing_call(errno)) return fail(AppError::from_errno(errno));
    // Neither: look, then rename, with the moment between them.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (errno != ENOENT) return fail(AppError::from_errno(errno));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(AppError::from_errno(errno));
    return true;
}

std::optional<FileId> file_id(const fs::path& p) {
#ifdef STATX_BTIME
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) == 0) {
        FileId id{(static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino, 0};
        if (sx.stx_mask & STATX_BTIME)
            id.born = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
        return id;
    }
    if (errno != ENOSYS) return std::nullopt;
#endif
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
}

bool remove_empty_folder(const fs::path& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace util
