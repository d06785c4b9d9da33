// The lock on a project's work folder. A command that writes under it
// (`run`, `preview`, `styles`) holds the lock for its whole run, so two of
// them never write the same cuts and records or start two model servers at
// once. It is an operating-system lock on "morvencal.lock": the system drops
// it when its holder ends in any way, so a lock is never left stale.
// worklock_posix.cpp and worklock_win32.cpp hold the platform's locking;
// worklock.cpp what both share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a temporary file's name tells of the file it was written for: the
// target's stem, its extension (none for a piece of a segmented render, whose
// own extension is the piece's kind), and the writing process.
struct TempName {
    std::string stem;
    std::optional<std::string> ext;
    std::uint64_t pid = 0;
};

// Reads the names this program gives its temporary files: util::own_part_path's
// "name.<pid>.part.ext"; the segmented render's pieces beside one
// ("name.<pid>.part.seg<N>.mp4", "name.<pid>.part.audio.mp4",
// "name.<pid>.part.concat.txt"); the atomic writer's ".name.ext.<pid>-<count>.tmp",
// of any file or of such a piece (same process). Any other name gives none.
std::optional<TempName> read_temp_name(std::string_view name);

// Removes the temporary files left directly inside `dir` by processes that are
// no longer running, of the targets `ours` accepts. Only a run that was killed
// leaves one, often a whole cut's size. A live process's files stay, whoever
// holds the number now: the lock does not cover a cut folder that two projects
// may share. Errors are ignored: this is only tidying.
void remove_leftover_parts(const fs::path& dir, const std::function<bool(const TempName&)>& ours);

// What killed commands of this project left: in `out`, pieces of the cuts of
// its clips (a results folder of `work` names each); in `previews`, of the
// previews and stills; in `work`, of the speech batch; in each results folder
// and "_preview", of the records; anywhere, the pieces noted in `work`
// (note_piece). `out` may be any folder the user keeps videos in, shared with
// other projects: a file whose name this project's runs could not have given
// stays, whatever digits it holds. Returns remove_noted_pieces's lines.
std::vector<std::string> remove_project_leftovers(const fs::path& out, const fs::path& previews,
                                                  const fs::path& work);

// A piece written outside the project's folders (a preview's copy beside an
// `--out` on another file system), noted in `work` by its writer once it is
// made and before anything is written into it. A name there cannot tell the
// program's piece from a file of the user's: only a noted piece goes, only
// while it is the file noted (its device and number), and only once its
// writer has ended.
Status note_piece(const fs::path& work, const fs::path& piece, std::int64_t writer);
// The piece is gone or has taken its target's place: its note goes.
void drop_piece(const fs::path& work, const fs::path& piece);
// Removes each noted piece whose writer has ended, and its note: only a
// regular file under the name its writer gave it (util::own_part_path's, with
// the writer's id), noted by its whole path, that is still the file noted.
// Any other note goes alone; for
// each that named something (a file of the user's, a link, a folder) a line
// is returned that says it stays. Errors are ignored: this is only tidying.
std::vector<std::string> remove_noted_pieces(const fs::path& work);
// Fails, before a preview does any work, when the notes cannot be read (a
// folder or a damaged file at their name): its copy onto another file system
// could not be noted. One line that says to delete the file.
Status check_noted_pieces(const fs::path& work);

// What a name directly inside a clip's results folder is to this program:
// one of the files it writes there (a record, a sound, a video, a command
// text, or a temporary file of one), one of its stills folders, or neither
// (the user's).
enum class ResultsEntry { none, file, folder };
ResultsEntry results_entry(std::string_view name);

// The lock file of a work folder.
fs::path lock_file(const fs::path& work);

// A folder that a command made: the name it was made under, and what tells
// that folder from one made later at the name.
struct MadeFolder {
    fs::path path;
    std::optional<util::FileId> id;
    // Made in a branch that appeared at its name at once (place_work_folder):
    // its name has no ".." left, and it may go away from it whole.
    bool whole = false;
};
// Makes `dir` and each folder above it that is missing, one at a time under
// the names as given ("new/x/../work" makes new, new/x and new/work), and
// returns those this call made, in the order made: a folder another process
// made meanwhile is not among them. On failure ("creating directory {}")
// what it made is taken away again. A folder on the way that was there a
// moment ago and went meanwhile sets `vanished`: look again. The first
// `there` folders on the way were there at the caller's look: one of them
// missing now went meanwhile, and is not made.
Result<std::vector<MadeFolder>> make_folders(const fs::path& dir, bool* vanished = nullptr, std::size_t there = 0);
// Takes away `made`, last made first: each only while it is the folder made
// (not one made at its name since) and empty. Errors are ignored: what stays
// is only an empty folder.
void remove_empty_made(const std::vector<MadeFolder>& made);

// What placing the work folder made, for its lock to take away again.
struct Placed {
    std::vector<MadeFolder> made;
    // Another command's folder took the name meanwhile, or went from it:
    // look again.
    bool again = false;
};
// Makes the work folder where missing and calls `take` (the taking of the
// lock) in it. Missing folders are made under a name of this process's
// beside the first of them, `take` is called there, and the whole new branch
// is then renamed into place at once: no other command ever finds one of
// them without the lock held in it, nor puts its own lock into a folder this
// one is about to take away. A folder that must be made above the first
// missing one ("new/../x" where new is missing) is made in place as named.
Result<Placed> place_work_folder(const fs::path& work, const std::function<Status(const fs::path&)>& take);
// What tells this machine's boot and process-number space apart in the
// hidden names place_work_folder gives its folders: a container sharing a
// folder numbers its processes on its own, and a number read there means
// nothing here. None where the system does not tell: a hidden folder is
// then never taken for one a killed command left.
std::optional<std::string> process_space();
// The call that makes one folder (std::filesystem::create_directory's), through
// which the lock makes its folders: a test puts in its own to play another
// command's step at the moment it matters. Returns the one it replaced;
// none puts the usual one back.
using FolderMaker = std::function<bool(const fs::path&, std::error_code&)>;
FolderMaker set_folder_maker(FolderMaker maker);
// Whether `work` holds nothing this program writes there, its lock file
// aside: a command that left it so did no work. A folder or file of the
// user's put there meanwhile is no work of a command.
bool wrote_nothing(const fs::path& work);
// What a command that did no work made for its lock goes again: each made
// folder that holds nothing but made folders and the lock file `lock` is
// first renamed away from its name, so that no other command takes it for
// its own meanwhile, and then emptied and removed; then the lock file, where
// the work folder was made or (`lock_made`) the file was, and the other made
// folders while they are empty and still the folder made. Errors are
// ignored: what stays is only an empty folder or a lock file.
void remove_made_folders(const fs::path& work, const std::vector<MadeFolder>& made,
                         const std::optional<util::FileId>& lock, bool lock_made = false);

// Whether `name` is one the work folder uses for itself beside the clips'
// results folders (its lock, its notes, the speech batch, the previews'
// folder, or a temporary name one of them is written under): no results
// folder may take it.
bool is_work_folder_name(std::string_view name);

// The refusal's message for a lock file that is not a regular file (a link,
// dangling or not, a pipe, a device): never followed, never replaced.
std::string not_a_lock(const fs::path& file);

// The refusal's message for the holder named in the lock file's text (a
// process id; anything else is not quoted).
std::string busy_message(const fs::path& work, std::string_view holder_text);

}  // namespace worklock
