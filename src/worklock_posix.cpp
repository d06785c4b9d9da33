// POSIX work-folder lock: flock on a descriptor that no child inherits.
#include "worklock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

std::optional<std::string> process_space() {
#ifdef __linux__
    // The boot, so that a number from before a restart is not read as one
    // of now, and the process-number space, which a container has its own of.
    static const auto space = []() -> std::optional<std::string> {
        std::ifstream boot("/proc/sys/kernel/random/boot_id");
        std::string id;
        struct stat ns {};
        if (!std::getline(boot, id) || ::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
        std::erase(id, '-');
        if (id.size() < 12 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
        return fmt::format("{}p{:x}", id.substr(0, 12), static_cast<unsigned long long>(ns.st_ino));
    }();
    return space;
#else
    return std::nullopt;
#endif
}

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

const std::string& holder_text() {
    static const std::string pid = fmt::format("{}\n", static_cast<long long>(::getpid()));
    return pid;
}

// Opens the lock file in `at`, made anew (`created`) where there is none. A
// new one appears at its name already locked, with this process's id in
// it: made first with no name, then given one that replaces nothing. Made
// at its name and locked after, another command could open it in between
// and lock it first; neither would then hold the lock file it made, and a
// command that did no work would leave it behind. Where the system makes
// no file without a name, it is made at its name. `went`: the folder, or
// the file found there, went meanwhile (taken away by the command that made
// it): look again.
int open_lock(const fs::path& at, bool& created, bool& went) {
    const fs::path file = lock_file(at);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    created = false;
    const auto folder = util::file_id(at);
#ifdef O_TMPFILE
    if (const int fd = ::open(at.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); fd >= 0) {
        const std::string self = fmt::format("/proc/self/fd/{}", fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::pwrite(fd, holder_text().data(), holder_text().size(), 0) == static_cast<ssize_t>(holder_text().size()) &&
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            created = true;
            return fd;
        }
        const int err = errno;
        ::close(fd);
        // Another command's is there: that one is opened, never made anew
        // at its name should it go meanwhile (the take then looks again).
        if (err == EEXIST) {
            const int existing = ::open(file.c_str(), flags);
            went = existing < 0 && errno == ENOENT;
            return existing;
        }
    }
#endif
    int fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(file.c_str(), flags);
        went = fd < 0 && errno == ENOENT;
    } else if (fd < 0 && errno == ENOENT) {
        // The same folder still there, one that takes no file (/proc), is
        // no such moment; another one at its name came meanwhile.
        const int err = errno;
        went = !folder || util::file_id(at) != folder;
        errno = err;
    }
    return fd;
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
            bool went = false;
            int fd = open_lock(at, impl->created, went);
            if (went) {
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
        const std::string& pid = holder_text();
        if (::ftruncate(impl->fd, 0) == 0) (void)!::pwrite(impl->fd, pid.data(), pid.size(), 0);
        WorkLock lock;
        lock.impl_ = std::move(impl);
        return lock;
    }
    return fail(busy_message(work, ""));
}

}  // namespace worklock
