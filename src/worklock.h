// The lock on a project's work folder. A command that writes under it
// (`run`, `preview`, `styles`) holds the lock for its whole run, so two of
// them never write the same cuts and records or start two model servers at
// once. It is an operating-system lock on "morvencal.lock": the system drops
// it when its holder ends in any way, so a lock is never left stale.
// worklock_posix.cpp and worklock_win32.cpp hold the platform's locking;
// worklock.cpp what both share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util.h"

namespace worklock {

// A held lock; released when destroyed.
class WorkLock {
public:
    WorkLock();
    WorkLock(WorkLock&&) noexcept;
    WorkLock& operator=(WorkLock&&) noexcept;
    WorkLock(const WorkLock&) = delete;
    WorkLock& operator=(const WorkLock&) = delete;
    ~WorkLock();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend Result<WorkLock> lock_work_folder(const fs::path& work);
};

// Takes the lock of `work` (the folder is created when missing) at once or
// not at all. The holder's process id is written into the lock file so a
// refused command can name it: "another morvencal (process {}) is working in
// {} - wait for it to finish, or close it and run again". Other failures
// carry "locking {}" and the system's error.
Result<WorkLock> lock_work_folder(const fs::path& work);

// Removes the temporary files ("name.<pid>.part.ext", util::own_part_path,
// and the segmented render's pieces beside one: "name.<pid>.part.seg<N>.ext",
// "name.<pid>.part.audio.ext", "name.<pid>.part.concat.ext"; the atomic
// writer's ".name.<pid>-<count>.tmp") left directly inside `dir` by processes
// that are no longer running. Only a run that was killed leaves one, often a
// whole cut's size. The lock does not cover the cut folder, which two projects
// may share, so a live process's files stay, whoever holds the number now.
// Errors are ignored: this is only tidying.
void remove_leftover_parts(const fs::path& dir);

// The lock file of a work folder.
fs::path lock_file(const fs::path& work);

// The refusal's message for the holder named in the lock file's text (a
// process id; anything else is not quoted).
std::string busy_message(const fs::path& work, std::string_view holder_text);

}  // namespace worklock
