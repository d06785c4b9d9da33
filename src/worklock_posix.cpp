// POSIX work-folder lock: flock on a descriptor that no child inherits.
#include "worklock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace worklock {

struct WorkLock::Impl {
    int fd = -1;
    fs::path work;
    std::vector<MadeFolder> made;  // folders the lock made, in the order made
    std::optional<util::FileId> file;  // the lock file taken
    bool created = false;  // the lock file was made by this command
    ~Impl() {
        // Still held while the folders go: a command that opened the file
        // meanwhile finds it gone once it gets the lock, and makes its own.
        if (fd != -1 && (!made.empty() || created) && wrote_nothing(work)) remove_made_folders(work, made, file, created);
        // Closing the descriptor releases the lock.
        if (fd != -1) ::close(fd);
    }
};

WorkLock::WorkLock() = default;
WorkLock::WorkLock(WorkLock&&) noexcept = default;
WorkLock& WorkLock::operator=(WorkLock&&) noexcept = default;
WorkLock::~WorkLock() = default;

namespace {

std::string read_holder(int fd) {
    std::string text;
    char buf[64];
    off_t at = 0;
    while (text.size() < 256) {
        ssize_t got = ::pread(fd, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

}  // namespace

Result<WorkLock> lock_work_folder(const fs::path& work) {
    const fs::path file = lock_file(work);
    const auto context = [&] { return "locking " + util::path_text(file); };
    // A command that took the lock of a folder it made may take the folder
    // away again as it ends: the lock is ours only while the file locked is
    // the one at the name.
    std::vector<MadeFolder> made;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto impl = std::make_unique<WorkLock::Impl>();
        impl->work = work;
        bool gone = false;
        // Called in the work folder where it is made: a folder made here is
        // locked before it appears at its name.
        const auto take = [&](const fs::path& at) -> Status {
            // Close-on-exec: a child (the model server, ffmpeg) must not carry
            // the lock on after this program has gone. A link at the name is
            // never followed: the process id written below would truncate the
            // file it names, or make one wherever a dangling link points.
            // Made anew where there was none: a command that did no work
            // takes it away again.
            const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
            int fd = ::open(lock_file(at).c_str(), flags | O_CREAT | O_EXCL, 0644);
            impl->created = fd >= 0;
            if (fd < 0 && errno == EEXIST) fd = ::open(lock_file(at).c_str(), flags);
            // The folder went meanwhile, taken away by the command that made it.
            if (fd < 0 && errno == ENOENT) {
                gone = true;
                return {};
            }
            if (fd < 0 && errno == ELOOP) return fail(not_a_lock(file));
            if (fd < 0) return fail(AppError::from_errno(errno).context(context()));
            impl->fd = fd;
            // A named pipe or a device there is no lock file either, nor a file
            // with a second name: a hard link to a file elsewhere, whose text
            // the process id would replace.
            struct stat st {};
            if (::fstat(fd, &st) != 0) return fail(AppError::from_errno(errno).context(context()));
            if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return fail(not_a_lock(file));
            int rc;
            do {
                rc = ::flock(fd, LOCK_EX | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                if (errno == EWOULDBLOCK) return fail(busy_message(work, read_holder(fd)));
                return fail(AppError::from_errno(errno).context(context()));
            }
            return {};
        };
        auto placing = place_work_folder(work, take);
        if (!placing) return tl::unexpected(std::move(placing.error()));
        made.insert(made.end(), placing->made.begin(), placing->made.end());
        if (gone || placing->again) continue;
        struct stat st {};
        struct stat named {};
        if (::fstat(impl->fd, &st) != 0 || ::lstat(file.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            continue;
        impl->file = util::file_id(file);
        impl->made = made;
        // The holder's id, for the message of whoever comes next. Only a note:
        // failing to write it does not take the lock away.
        const std::string pid = fmt::format("{}\n", static_cast<long long>(::getpid()));
        if (::ftruncate(impl->fd, 0) == 0) (void)!::pwrite(impl->fd, pid.data(), pid.size(), 0);
        WorkLock lock;
        lock.impl_ = std::move(impl);
        return lock;
    }
    return fail(busy_message(work, ""));
}

}  // namespace worklock
