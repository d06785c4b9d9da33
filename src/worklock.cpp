// What both platforms' work-folder locks share: the file's name, the wording
// of a refusal, and the clean-up of what a killed command left.
#include "worklock.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "styles.h"
#include "subprocess.h"

namespace worklock {

namespace {

// A decimal number as this program writes one: digits, no leading zero.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    return util::parse_u64(digits);
}

// A piece the segmented render keeps beside its temporary file until it joins
// them (render_segments.cpp, piece_path).
bool segment_piece(std::string_view piece) {
    if (piece == "audio.mp4" || piece == "concat.txt") return true;
    if (!piece.starts_with("seg") || !piece.ends_with(".mp4")) return false;
    return decimal(piece.substr(3, piece.size() - 7)).has_value();
}

// "stem.<pid>.part.ext" or "stem.<pid>.part.<piece>".
std::optional<TempName> part_name(std::string_view name) {
    const auto part = name.rfind(".part.");
    if (part == std::string_view::npos || part == 0) return std::nullopt;
    const auto dot = name.rfind('.', part - 1);
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto pid = decimal(name.substr(dot + 1, part - dot - 1));
    if (!pid) return std::nullopt;
    TempName t{std::string(name.substr(0, dot)), std::string(name.substr(part + 6)), *pid};
    if (t.ext->find('.') != std::string::npos) {
        if (!segment_piece(*t.ext)) return std::nullopt;
        t.ext.reset();
    }
    return t;
}

// ".<target>.<pid>-<count>.tmp" (util.cpp, write_through_temp).
std::optional<TempName> write_temp_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    const std::string_view stamp = name.substr(dot + 1);
    const auto dash = stamp.find('-');
    if (dash == std::string_view::npos || !decimal(stamp.substr(dash + 1))) return std::nullopt;
    const auto pid = decimal(stamp.substr(0, dash));
    if (!pid) return std::nullopt;
    const std::string_view target = name.substr(1, dot - 1);
    // The segmented render's list of pieces goes through the atomic writer.
    if (auto piece = part_name(target)) {
        if (piece->pid != *pid) return std::nullopt;
        return piece;
    }
    const auto ext = target.rfind('.');
    if (ext == std::string_view::npos || ext == 0) return std::nullopt;
    return TempName{std::string(target.substr(0, ext)), std::string(target.substr(ext + 1)), *pid};
}

// The names this program writes through a temporary file, per kind of folder.
// "{slug}" is a results folder of the project, "{style}" an option of the
// styles command, "{tag}" a body's tag ("" or "_g<N>"), "{n}" a number. A name
// missing here only leaves its writer's leftovers in place.
constexpr std::string_view kCutNames[] = {"{slug}_9x16.mp4", "{slug}_v{n}_9x16.mp4"};
constexpr std::string_view kPreviewNames[] = {"preview_cli.mp4", "preview_cli.jpg", "{slug}__{style}.jpg",
                                              "preview_{style}.ass"};
constexpr std::string_view kWorkNames[] = {"_asr_batch.json", "outside_pieces.json"};
// The records of a clip's results folder, all made from its recording.
constexpr std::string_view kRecordNames[] = {
    "probe.json", "audio.json", "audio_mix.wav", "audio_asr.wav", "transcript_corrected.json",
    "corrections.json", "signals.json", "screen.json", "reframe.json", "hook.json", "hook.for.json",
    "manifest.json", "look.txt", "captions{tag}.ass", "captions{tag}.edited.txt", "captions{tag}.placement.txt",
    "subtitle{tag}.json", "render{tag}.json", "render{tag}.plan.txt", "body{tag}.ranges.json", "body{tag}.mp4",
    "stitched{tag}.mp4", "edit_{n}.json", "ffmpeg_cmd.txt", "ffmpeg_edit_cmd.txt", "ffmpeg_cmd_segments.txt"};
// The notes of the cuts' sizes, kept across a new recording: they tell a cut
// the user changed in the output folder from one this program wrote.
constexpr std::string_view kSizeNoteNames[] = {"render{tag}.size.txt", "edit_{n}.size.txt",
                                               "{slug}_9x16.mp4.size.txt", "{slug}_v{n}_9x16.mp4.size.txt"};
// The preview folder's own, its finished preview or still among them.
constexpr std::string_view kPreviewFolderNames[] = {"_asr_batch.json", "still.ass", "preview.mp4", "preview.mov",
                                                    "preview.mkv", "still.jpg", "still.jpeg", "still.png",
                                                    "excerpt.mp4", "still_excerpt.mp4"};

// Made from the recording too, by the programs the run starts: the
// sidecars write under the name itself, ffmpeg through a temporary file of
// the run's (util::make_new_file). With kRecordNames, all
// the run writes directly inside a clip's results folder from its
// recording; the stills folders hold only stills the run makes. A file of
// the user's there bears none of these names, and the clean-up of a
// replaced recording leaves it alone.
constexpr std::string_view kChildRecordNames[] = {"audio_speech.wav", "transcript.json", "vision.json", "hook.mp4"};
constexpr std::string_view kResultsFolders[] = {"frames", "screen_frames"};

// Whether `text` is what the pattern's `slot` stands for.
bool fills(std::string_view slot, std::string_view text, const std::set<std::string, std::less<>>& slugs) {
    if (slot == "n") return decimal(text).has_value();
    if (slot == "tag") return text.empty() || (text.starts_with("_g") && decimal(text.substr(2)));
    if (slot == "slug") return slugs.contains(text);
    if (slot == "style") return styles::is_option_id(text);
    return false;
}

// Whether `name` is one `pattern` gives, its slots filled in.
bool matches(std::string_view name, std::string_view pattern, const std::set<std::string, std::less<>>& slugs) {
    const auto open = pattern.find('{');
    if (open == std::string_view::npos) return name == pattern;
    if (name.substr(0, open) != pattern.substr(0, open)) return false;
    const auto close = pattern.find('}', open);
    const std::string_view slot = pattern.substr(open + 1, close - open - 1);
    const std::string_view rest = pattern.substr(close + 1);
    name.remove_prefix(open);
    for (std::size_t k = 0; k <= name.size(); ++k) {
        if (fills(slot, name.substr(0, k), slugs) && matches(name.substr(k), rest, slugs)) return true;
    }
    return false;
}

using Names = std::span<const std::string_view>;

// Whether `target` is a name one of `lists` gives.
bool listed(std::string_view target, const std::vector<Names>& lists,
            const std::set<std::string, std::less<>>& slugs) {
    return std::any_of(lists.begin(), lists.end(), [&](Names list) {
        return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return matches(target, p, slugs); });
    });
}

// A target named by one of the lists. A piece's own extension says nothing
// of its target's; every video written in the project's folders is an mp4.
std::function<bool(const TempName&)> named_by(std::vector<Names> lists,
                                               const std::set<std::string, std::less<>>& slugs) {
    return [lists = std::move(lists), &slugs](const TempName& t) {
        return listed(t.stem + "." + t.ext.value_or("mp4"), lists, slugs);
    };
}

}  // namespace

std::optional<TempName> read_temp_name(std::string_view name) {
    if (auto t = part_name(name)) return t;
    return write_temp_name(name);
}

void remove_leftover_parts(const fs::path& dir, const std::function<bool(const TempName&)>& ours) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        const auto temp = read_temp_name(util::path_text(it->path().filename()));
        // Another project may share this folder and be writing its pieces now:
        // only a process that has ended can no longer want them.
        if (temp && ours(*temp) && !process::is_running(static_cast<std::int64_t>(temp->pid))) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

std::vector<std::string> remove_project_leftovers(const fs::path& out, const fs::path& previews, const fs::path& work) {
    // The results folders name the clips whose cuts and stills are ours; a
    // cut folder shared with another project holds that project's too, which
    // are its own to tidy. A results folder is known by its records, which
    // name the clip it was made for: a folder's name alone says nothing when
    // the work folder is one the user keeps other folders in (the project's
    // own, with `work = "."`).
    std::set<std::string, std::less<>> slugs;
    const auto existing = util::existing_folder_names(work);
    util::SourceCache sources;
    std::error_code ec;
    for (fs::directory_iterator it(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        const std::string name = util::path_text(it->path().filename());
        // A link to a folder is not one of ours: nothing in it is tidied.
        if (it->symlink_status(kind).type() != fs::file_type::directory || !util::is_slug(name)) continue;
        if (util::clip_facts(sources, existing, work, name)) slugs.insert(name);
    }
    remove_leftover_parts(out, named_by({kCutNames}, slugs));
    remove_leftover_parts(previews, named_by({kPreviewNames}, slugs));
    remove_leftover_parts(work, named_by({kWorkNames}, slugs));
    const auto records = named_by({kRecordNames, kChildRecordNames, kSizeNoteNames, kPreviewFolderNames}, slugs);
    for (const auto& folder : slugs) remove_leftover_parts(work / util::path_from_utf8(folder), records);
    // The previews' own folder, which a preview empties each time it starts.
    const fs::path preview_folder = work / "_preview";
    if (fs::symlink_status(preview_folder, ec).type() == fs::file_type::directory)
        remove_leftover_parts(preview_folder, records);
    return remove_noted_pieces(work);
}

namespace {

struct Note {
    std::string piece;
    std::int64_t writer = 0;
    // The piece its writer made, as it was when noted: a note that came with
    // a project from elsewhere cannot name a file of this machine by it.
    std::optional<util::FileId> made;
    // Its size and modification time when noted. Where the file system keeps
    // no making time ("born" 0), a number is all the id holds, and the system
    // gives it to the next file made there once the piece is gone.
    std::optional<util::FileFacts> facts;
};

fs::path notes_file(const fs::path& work) { return work / "outside_pieces.json"; }

// The notes as written, none when the file is missing. A file that cannot be
// read is left alone: nothing it may note is removed, and nothing is noted.
Result<std::vector<Note>> read_notes(const fs::path& work) {
    const fs::path file = notes_file(work);
    if (!util::path_exists(file)) return std::vector<Note>{};
    return util::read_json(file, [](const util::Json& v) {
        if (!v.is_array()) throw util::JsonError("expected a list of pieces", &v);
        std::vector<Note> out;
        for (const auto& n : v) {
            util::expect_object(n);
            const auto writer = util::non_negative_int(util::field(n, "writer"));
            if (!writer) throw util::JsonError("a writer is a process id");
            Note note{util::get_string(n, "piece"), static_cast<std::int64_t>(*writer), std::nullopt, std::nullopt};
            const util::Json* device = util::opt_field(n, "device");
            const util::Json* inode = util::opt_field(n, "inode");
            const util::Json* born = util::opt_field(n, "born");
            if (device && inode && born) {
                const auto d = util::non_negative_int(*device);
                const auto i = util::non_negative_int(*inode);
                const auto b = util::non_negative_int(*born);
                if (!d || !i || !b) throw util::JsonError("a piece is known by three whole numbers");
                note.made = util::FileId{*d, *i, *b};
            }
            const util::Json* size = util::opt_field(n, "size");
            const util::Json* mtime = util::opt_field(n, "mtime");
            if (size && mtime) {
                const auto bytes = util::non_negative_int(*size);
                const double time = util::as_f64(*mtime, "mtime");
                if (!bytes || !(time >= 0.0)) throw util::JsonError("a piece's size and time are numbers");
                note.facts = util::FileFacts{*bytes, time};
            }
            out.push_back(std::move(note));
        }
        return out;
    });
}

Status write_notes(const fs::path& work, const std::vector<Note>& notes) {
    if (notes.empty()) {
        std::error_code ec;
        fs::remove(notes_file(work), ec);
        return {};
    }
    util::Json list = util::Json::array();
    for (const auto& n : notes) {
        util::Json note{{"piece", n.piece}, {"writer", n.writer}};
        if (n.made) {
            note["device"] = n.made->device;
            note["inode"] = n.made->number;
            note["born"] = n.made->born;
        }
        if (n.facts) {
            note["size"] = n.facts->size;
            note["mtime"] = n.facts->mtime;
        }
        list.push_back(std::move(note));
    }
    return util::write_json(notes_file(work), list);
}

std::string piece_text(const fs::path& piece) {
    std::error_code ec;
    const fs::path whole = fs::absolute(piece, ec);
    return util::path_text(ec ? piece : whole.lexically_normal());
}

}  // namespace

Status note_piece(const fs::path& work, const fs::path& piece, std::int64_t writer) {
    auto notes = read_notes(work);
    if (!notes) return tl::unexpected(std::move(notes.error()));
    notes->push_back(Note{piece_text(piece), writer, util::file_id(piece), util::file_facts(piece)});
    return write_notes(work, *notes);
}

void drop_piece(const fs::path& work, const fs::path& piece) {
    auto notes = read_notes(work);
    if (!notes) return;
    const std::string text = piece_text(piece);
    std::erase_if(*notes, [&](const Note& n) { return n.piece == text; });
    (void)write_notes(work, *notes);
}

namespace {

// The name a preview's copy gets from its writer (util::own_part_path) holds
// that writer's id: a note is only trusted with a name its writer could have
// given. The notes may come with a project from anywhere.
bool writers_piece_name(const fs::path& piece, std::int64_t writer) {
    const auto temp = part_name(util::path_text(piece.filename()));
    return temp && temp->ext && temp->pid == static_cast<std::uint64_t>(writer);
}

// Whether the regular file at `piece` is still the one noted. Without a
// making time, only a file of the size and modification time noted is taken
// for it: a file of the user's made later may hold the piece's number.
enum class Proof { same, other, unprovable };
Proof noted_file(const Note& n, const fs::path& piece) {
    if (!n.made || util::file_id(piece) != n.made) return Proof::other;
    if (n.made->born != 0) return Proof::same;
    return n.facts && util::file_facts(piece) == n.facts ? Proof::same : Proof::unprovable;
}

}  // namespace

std::vector<std::string> remove_noted_pieces(const fs::path& work) {
    auto notes = read_notes(work);
    if (!notes || notes->empty()) return {};
    std::vector<Note> kept;
    std::vector<std::string> told;
    for (const auto& n : *notes) {
        if (process::is_running(n.writer)) {
            kept.push_back(n);
            continue;
        }
        const fs::path piece = util::path_from_utf8(n.piece);
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(piece, ec).type();
        if (type == fs::file_type::not_found) continue;
        if (type == fs::file_type::none && !piece.is_relative()) {
            // Not to be looked at now: the note stays for a later run.
            kept.push_back(n);
            continue;
        }
        // Something else at its name (a folder, a link) is not the piece. A
        // writer notes its piece's whole path: a relative one would name a
        // file wherever the command happens to be started.
        const Proof proof = type != fs::file_type::regular || piece.is_relative() ||
                                    !writers_piece_name(piece, n.writer)
                                ? Proof::other
                                : noted_file(n, piece);
        if (proof == Proof::unprovable) {
            // Most likely the copy itself, stopped while it was written; but
            // nothing shows it, and a guess could cost the user a file.
            told.push_back(fmt::format("{} may be the copy of a stopped preview noted in {}, but its file system "
                                       "keeps no making time to show it: it stays, and the note goes - delete it "
                                       "if it is that copy",
                                       util::printable(n.piece), util::printable(util::path_text(notes_file(work)))));
            continue;
        }
        if (proof == Proof::other) {
            told.push_back(fmt::format("{} is noted in {} as the copy of a stopped preview, which it is not: it "
                                       "stays, and the note goes",
                                       util::printable(n.piece), util::printable(util::path_text(notes_file(work)))));
            continue;
        }
        fs::remove(piece, ec);
        if (ec) kept.push_back(n);
    }
    (void)write_notes(work, kept);
    return told;
}

Status check_noted_pieces(const fs::path& work) {
    const fs::path file = notes_file(work);
    // A folder at the name fails here too: found only when the copy is
    // noted, it would cost the preview all its work.
    auto notes = read_notes(work);
    if (notes) return {};
    return fail(fmt::format("{} cannot be read ({}) - delete it and run again", util::printable(util::path_text(file)),
                            util::printable(notes.error().chain().back())));
}

fs::path lock_file(const fs::path& work) { return work / "morvencal.lock"; }

namespace {

FolderMaker& folder_maker() {
    static FolderMaker maker;
    return maker;
}

bool make_folder(const fs::path& dir, std::error_code& ec) {
    if (const auto& maker = folder_maker()) return maker(dir, ec);
    return fs::create_directory(dir, ec);
}

// Nothing at the name (a folder another command took away meanwhile).
bool nothing_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path.empty() ? fs::path(".") : path, ec).type() == fs::file_type::not_found;
}

}  // namespace

FolderMaker set_folder_maker(FolderMaker maker) { return std::exchange(folder_maker(), std::move(maker)); }

void remove_empty_made(const std::vector<MadeFolder>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (it->id && util::file_id(it->path) == it->id) util::remove_empty_folder(it->path);
    }
}

Result<std::vector<MadeFolder>> make_folders(const fs::path& dir, bool* vanished, std::size_t there) {
    std::vector<MadeFolder> made;
    const auto went = [&](std::error_code ec) -> Result<std::vector<MadeFolder>> {
        remove_empty_made(made);
        if (vanished) *vanished = true;
        return fail(util::creating_dir_failed(dir, ec));
    };
    // Each folder on the way, as named: "new/x/.." is a folder made on the
    // way to "new/x/../work", though the name normalised has no "x".
    fs::path at = dir.root_path();
    std::size_t looked = 0;
    for (const auto& part : dir.relative_path()) {
        if (part.empty()) continue;
        const fs::path above = at;
        at /= part;
        const bool was_there = looked++ < there;
        const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
        std::error_code ec;
        if (was_there) {
            // Not made, not even for a moment: another command's looks
            // could find it and make their folders in it.
            if (fs::is_directory(fs::symlink_status(at, ec))) continue;
            if (nothing_at(at)) return went(missing);
        }
        if (make_folder(at, ec)) {
            if (was_there) {
                util::remove_empty_folder(at);
                return went(missing);
            }
            made.push_back({at, util::file_id(at)});
            continue;
        }
        std::error_code kind;
        if (!ec || fs::is_directory(at, kind)) continue;
        // A folder on the way, there a moment ago, went: another command
        // took away the folders it had made as it ended. It may go between
        // the making's "there already" and its look at what is there, which
        // then finds nothing and says "File exists". A folder that is still
        // there and refuses one in it (/proc) is no such moment.
        if (ec == std::errc::no_such_file_or_directory && nothing_at(above)) return went(ec);
        if (ec == std::errc::file_exists && nothing_at(at)) return went(ec);
        remove_empty_made(made);
        return fail(util::creating_dir_failed(dir, ec));
    }
    return made;
}

namespace {

bool made_here(const std::optional<util::FileId>& id, const std::vector<MadeFolder>& made) {
    return id && std::any_of(made.begin(), made.end(), [&](const MadeFolder& m) { return m.id == id; });
}

// The entries of `dir`, listed whole before any goes; nothing when it
// cannot be read.
std::optional<std::vector<fs::path>> entries_of(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) return std::nullopt;
    return entries;
}

// Whether `dir` holds nothing but folders in `made` and the lock file
// `lock`, all the way down; when `remove`, also empties and removes it. A
// removal that meets anything else leaves that in place and returns false.
bool own_branch(const fs::path& dir, const std::vector<MadeFolder>& made, const std::optional<util::FileId>& lock,
                bool remove) {
    const auto entries = entries_of(dir);
    if (!entries) return false;
    std::error_code ec;
    bool own = true;
    for (const auto& entry : *entries) {
        const auto id = util::file_id(entry);
        const fs::file_type type = fs::symlink_status(entry, ec).type();
        if (type == fs::file_type::directory && made_here(id, made)) {
            own = own_branch(entry, made, lock, remove) && own;
        } else if (type == fs::file_type::regular && lock && id == lock &&
                   entry.filename() == lock_file({}).filename()) {
            if (remove && !fs::remove(entry, ec)) own = false;
        } else {
            own = false;
        }
        if (!own && !remove) return false;
    }
    return own && (!remove || util::remove_empty_folder(dir));
}

// The hidden names of this process's own branches while a call works with
// them: one of them outside this set is a leftover, like a killed command's.
struct InFlight {
    std::mutex mutex;
    std::set<std::uint64_t> counts;
};
InFlight& in_flight() {
    static InFlight names;
    return names;
}

// A name of this call's beside the folders it makes or takes away (two
// threads of one process may be at it at once too), taken for the call
// until it ends.
class OwnFolder {
public:
    OwnFolder(const fs::path& beside, std::string_view what) {
        static std::atomic<std::uint64_t> count{0};
        count_ = ++count;
        {
            std::lock_guard hold(in_flight().mutex);
            in_flight().counts.insert(count_);
        }
        const auto space = process_space();
        path_ = beside / util::path_from_utf8(fmt::format(".morvencal.{}-{}{}.{}", process::current_pid(), count_,
                                                          space ? "-" + *space : "", what));
    }
    ~OwnFolder() {
        std::lock_guard hold(in_flight().mutex);
        in_flight().counts.erase(count_);
    }
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    std::uint64_t count_ = 0;
    fs::path path_;
};

// What a branch's hidden name tells of its maker.
struct BranchName {
    std::uint64_t pid = 0;
    std::uint64_t count = 0;
    std::optional<std::string> space;  // process_space(), where its maker's system told
};

// ".morvencal.<pid>-<count>-<space>.new" or ".gone", or without the space:
// a branch's hidden name.
std::optional<BranchName> branch_name(std::string_view name) {
    constexpr std::string_view head = ".morvencal.";
    if (!name.starts_with(head)) return std::nullopt;
    name.remove_prefix(head.size());
    if (name.ends_with(".new")) {
        name.remove_suffix(4);
    } else if (name.ends_with(".gone")) {
        name.remove_suffix(5);
    } else {
        return std::nullopt;
    }
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    BranchName branch;
    const auto pid = decimal(name.substr(0, dash));
    name.remove_prefix(dash + 1);
    const auto space_dash = name.find('-');
    const auto count = decimal(name.substr(0, space_dash));
    if (!pid || !count) return std::nullopt;
    if (space_dash != std::string_view::npos) {
        const std::string_view space = name.substr(space_dash + 1);
        if (space.empty() || space.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
            return std::nullopt;
        branch.space = std::string(space);
    }
    branch.pid = *pid;
    branch.count = *count;
    return branch;
}

// Whether a branch of that name is left by a call that no longer works with
// it: its process has ended, or it is this process's and none of its calls
// holds the name. Only a number given in this boot's process-number space
// can tell: a branch made in a container sharing the folder, or by a
// system that does not say where it numbers its processes, stays.
bool branch_left(const BranchName& branch) {
    const auto here = process_space();
    if (!here || branch.space != here) return false;
    if (branch.pid == static_cast<std::uint64_t>(process::current_pid())) {
        std::lock_guard hold(in_flight().mutex);
        return !in_flight().counts.contains(branch.count);
    }
    return branch.pid <= static_cast<std::uint64_t>(INT64_MAX) &&
           !process::is_running(static_cast<std::int64_t>(branch.pid));
}

// A lock file as a branch holds one: a regular file of one name, holding a
// process id or nothing yet.
bool branch_lock_file(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular || file.filename() != lock_file({}).filename() ||
        fs::hard_link_count(file, ec) != 1)
        return false;
    const auto text = util::read_bytes(file, 32);
    return text && text->find_first_not_of("0123456789\n") == std::string::npos;
}

// Lists what `dir` holds, all the way down, as it can be taken away: files
// first, then each folder after those inside it. None unless every entry is
// what a branch ever holds (folders and its lock files) and can be read.
std::optional<std::vector<fs::path>> lock_tree(const fs::path& dir) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    const std::function<bool(const fs::path&)> walk = [&](const fs::path& at) {
        const auto entries = entries_of(at);
        if (!entries) return false;
        for (const auto& entry : *entries) {
            std::error_code ec;
            const fs::file_type type = fs::symlink_status(entry, ec).type();
            if (type == fs::file_type::directory) {
                if (!walk(entry)) return false;
            } else if (branch_lock_file(entry)) {
                files.push_back(entry);
            } else {
                return false;
            }
        }
        folders.push_back(at);
        return true;
    };
    if (!walk(dir)) return std::nullopt;
    files.insert(files.end(), folders.begin(), folders.end());
    return files;
}

// Empties and removes `dir` only when all it holds is what a branch ever
// holds: a folder that holds anything else is left whole, untouched.
bool remove_lock_tree(const fs::path& dir) {
    const auto tree = lock_tree(dir);
    if (!tree) return false;
    std::error_code ec;
    for (const auto& entry : *tree) {
        // Something put in meanwhile stops it where it is met.
        if (fs::is_directory(fs::symlink_status(entry, ec)) ? !util::remove_empty_folder(entry) : !fs::remove(entry, ec))
            return false;
    }
    return true;
}

// Removes the hidden branches that calls killed (or failed) while placing
// or taking away their folders left in `dir`: only a folder under such a
// name, and only when all it holds is what a branch ever holds.
void remove_left_branches(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = branch_name(util::path_text(it->path().filename()));
        std::error_code kind;
        if (name && branch_left(*name) && fs::symlink_status(it->path(), kind).type() == fs::file_type::directory &&
            lock_tree(it->path()))
            left.push_back(it->path());
    }
    for (const auto& branch : left) {
        // Away from its name first, as a branch always goes: another
        // command's look must not meet it half emptied.
        const OwnFolder away(dir, "gone");
        auto moved = util::rename_if_free(branch, away.path());
        if (!moved || !*moved) continue;
        if (!remove_lock_tree(away.path())) (void)util::rename_if_free(away.path(), branch);
    }
}

// Whether "new/x/../work" stays under its first missing folder ("new") once
// past it: ".." never climbs above it.
bool stays_below(std::span<const fs::path> rest) {
    int depth = 0;
    for (const auto& part : rest) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != ".") {
            ++depth;
        }
    }
    return true;
}

// Makes `work` in place, as named, and takes its lock there. A folder that
// was there at the look (the first `there` on the way) and went meanwhile
// is not made again in place, where it could be another command's placed
// branch, made again without the folders in it: the caller looks again.
Result<Placed> place_as_named(const fs::path& work, const std::function<Status(const fs::path&)>& take,
                              std::size_t there) {
    bool vanished = false;
    auto made = make_folders(work, &vanished, there);
    if (!made && vanished) return Placed{{}, true};
    if (!made) return tl::unexpected(std::move(made.error()));
    if (auto st = take(work); !st) {
        remove_empty_made(*made);
        return tl::unexpected(std::move(st.error()));
    }
    return Placed{std::move(*made), false};
}

}  // namespace

Result<Placed> place_work_folder(const fs::path& work, const std::function<Status(const fs::path&)>& take) {
    std::vector<fs::path> parts;
    for (const auto& part : work.relative_path())
        if (!part.empty()) parts.push_back(part);
    fs::path at = work.root_path();
    std::size_t first = 0;
    std::error_code ec;
    for (; first < parts.size(); ++first) {
        if (fs::symlink_status(at / parts[first], ec).type() == fs::file_type::not_found) break;
        at /= parts[first];
    }
    if (first == parts.size()) return place_as_named(work, take, first);
    // The folder it was to be made in went since the look: look again.
    if (nothing_at(at)) return Placed{{}, true};
    // A file or a dangling link on the way is named by the making in place.
    const bool beside_ok = at.empty() || fs::is_directory(at, ec);
    if (!beside_ok || !stays_below(std::span(parts).subspan(first + 1))) return place_as_named(work, take, first);

    const fs::path top = at / parts[first];
    remove_left_branches(at);
    const OwnFolder own(at, "new");
    const fs::path& branch = own.path();
    if (!make_folder(branch, ec)) {
        // The folder it was to be made in went meanwhile: look again. One
        // still there that takes no folder in it (/proc) is named instead.
        if (ec == std::errc::no_such_file_or_directory && nothing_at(at)) return Placed{{}, true};
        if (ec) return fail(util::creating_dir_failed(work, ec));
        // A killed command's, under this process's number.
        return place_as_named(work, take, first);
    }
    std::vector<MadeFolder> made{{top, util::file_id(branch), true}};
    std::optional<util::FileId> lock;
    const auto undo = [&](AppError error) -> Result<Placed> {
        own_branch(branch, made, lock, true);
        return tl::unexpected(std::move(error));
    };
    fs::path rest;
    for (std::size_t i = first + 1; i < parts.size(); ++i) {
        rest /= parts[i];
        if (parts[i] == "." || parts[i] == "..") continue;
        std::error_code making;
        if (!make_folder(branch / rest, making)) {
            // The branch went with the folder it is in, which another
            // command was taking away: look again. The branch, where it
            // comes back, goes with the next look there.
            if (making == std::errc::no_such_file_or_directory && nothing_at(branch)) {
                own_branch(branch, made, lock, true);
                return Placed{{}, true};
            }
            if (making) return undo(util::creating_dir_failed(work, making));
            continue;  // made already on this way ("new/x/../x")
        }
        // Named as it will be once in place: the ".." in the rest pass only
        // through the folders made here.
        const fs::path normal = rest.lexically_normal();
        made.push_back({normal == "." ? top : top / normal, util::file_id(branch / rest), true});
    }
    Status taken = take(branch / rest);
    lock = util::file_id(lock_file(branch / rest));
    if (!taken) return undo(std::move(taken.error()));
    auto moved = util::rename_if_free(branch, top);
    if (!moved) return undo(std::move(moved.error()).context("creating directory " + util::path_text(work)));
    if (*moved) return Placed{std::move(made), false};
    // Another command made the folder meanwhile: its lock decides.
    own_branch(branch, made, lock, true);
    return Placed{{}, true};
}

bool wrote_nothing(const fs::path& work) {
    std::error_code ec;
    fs::directory_iterator it(work, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = util::path_text(it->path().filename());
        if (it->path().filename() == lock_file({}).filename()) continue;
        if (is_work_folder_name(name)) return false;
        // A clip's results folder holds one of its records.
        std::error_code in;
        if (fs::symlink_status(it->path(), in).type() != fs::file_type::directory) continue;
        for (fs::directory_iterator r(it->path(), in); !in && r != fs::directory_iterator(); r.increment(in)) {
            if (results_entry(util::path_text(r->path().filename())) != ResultsEntry::none) return false;
        }
    }
    return !ec;
}

void remove_made_folders(const fs::path& work, const std::vector<MadeFolder>& made,
                         const std::optional<util::FileId>& lock, bool lock_made) {
    // The work folder as made: its name as given may pass through a folder
    // taken away below ("new/x/../work").
    const auto work_id = util::file_id(work);
    const auto as_made = std::find_if(made.begin(), made.end(), [&](const MadeFolder& m) { return m.id == work_id; });
    // The highest made folder that is all this command's goes away from its
    // name first: removed in place, a command started meanwhile could put
    // its lock (or its folders) into it between two removals, and would
    // then be left holding folders nobody takes away. Only a branch placed
    // whole goes so: a folder made in place under a name with ".." in it
    // ("new/../other") goes in place, below, since a folder its name passes
    // through, taken away first, would leave that name naming nothing.
    for (const auto& m : made) {
        if (!m.whole || !m.id || util::file_id(m.path) != m.id || !own_branch(m.path, made, lock, false)) continue;
        const OwnFolder own(m.path.parent_path(), "gone");
        const fs::path& away = own.path();
        auto moved = util::rename_if_free(m.path, away);
        if (!moved || !*moved) continue;
        // Something put into it between the look and the rename goes back.
        if (!own_branch(away, made, lock, true)) (void)util::rename_if_free(away, m.path);
    }
    // A work folder made here that holds the user's things keeps them, not
    // the lock file; nor does one that was there before, where this command
    // made the lock file.
    std::error_code ec;
    if (lock && work_id && as_made != made.end() && util::file_id(lock_file(as_made->path)) == lock)
        fs::remove(lock_file(as_made->path), ec);
    else if (lock && lock_made && util::file_id(lock_file(work)) == lock)
        fs::remove(lock_file(work), ec);
    // A folder that is not empty (a file of the user's, another command's
    // folder since) stays, and so does every folder above it.
    remove_empty_made(made);
}

bool is_work_folder_name(std::string_view name) {
    // The previews' folder is named in preview.cpp (preview_dir).
    if (name == "_preview" || name == util::path_text(lock_file({}).filename())) return true;
    const auto written_here = [](std::string_view n) {
        return std::find(std::begin(kWorkNames), std::end(kWorkNames), n) != std::end(kWorkNames);
    };
    if (written_here(name)) return true;
    const auto temp = read_temp_name(name);
    return temp && temp->ext && written_here(temp->stem + "." + *temp->ext);
}

std::string not_a_lock(const fs::path& file) {
    // Replacing it would delete a link or a device the program did not make.
    return fmt::format("{} is a link or a special file, not a lock file - remove it and run again",
                       util::printable(util::path_text(file)));
}

ResultsEntry results_entry(std::string_view name) {
    const std::set<std::string, std::less<>> no_slugs;
    const auto ours = [&](std::string_view target) { return listed(target, {kRecordNames, kChildRecordNames}, no_slugs); };
    if (std::find(std::begin(kResultsFolders), std::end(kResultsFolders), name) != std::end(kResultsFolders))
        return ResultsEntry::folder;
    if (ours(name)) return ResultsEntry::file;
    // A temporary file, or a piece of a segmented render, of one of them.
    if (const auto temp = read_temp_name(name); temp && ours(temp->stem + "." + temp->ext.value_or("mp4")))
        return ResultsEntry::file;
    return ResultsEntry::none;
}

std::string busy_message(const fs::path& work, std::string_view holder_text) {
    // The file may be written by anything: only a plain process id is quoted.
    const auto pid = util::parse_u64(util::trim(holder_text));
    const std::string who = pid ? fmt::format("another morvencal (process {})", *pid) : "another morvencal";
    return fmt::format("{} is working in {} - wait for it to finish, or close it and run again", who,
                       util::printable(util::path_text(work)));
}

}  // namespace worklock
