// Shared ground of every module: the error value with its context chain, the
// result type, the stage-record store (JSON text in and out) and small path
// and text helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Errors

// An owned chain of messages, outermost first. Layers only ever add messages
// in front; nothing behind is rewritten or dropped.
class AppError {
public:
    AppError() = default;
    explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

    // An outside failure: its own text followed by the causes it reports.
    static AppError outside(std::string text, std::vector<std::string> causes = {});
    // An operating-system error: "<description> (os error N)".
    static AppError from_os(std::error_code ec);
    static AppError from_errno(int err);

    // Puts a context message in front of the chain.
    AppError&& context(std::string message) &&;
    AppError& add_context(std::string message);

    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& outermost() const;
    // Every message joined by ": ".
    std::string joined() const;
    // The multi-line exit report: "Error: ...", then "Caused by:" with the causes.
    // Ends with one line feed.
    std::string report() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, AppError>;
using Status = tl::expected<void, AppError>;

inline tl::unexpected<AppError> fail(std::string message) {
    return tl::unexpected<AppError>(AppError(std::move(message)));
}
inline tl::unexpected<AppError> fail(AppError err) {
    return tl::unexpected<AppError>(std::move(err));
}

namespace util {

// Attaches a context message to a failed result; a success passes through
// untouched and the builder never runs.
template <class T, class F>
Result<T> with_context(Result<T>&& r, F&& build) {
    if (r) return std::move(r);
    return tl::unexpected<AppError>(std::move(r.error()).context(std::string(build())));
}

// Display text of a path: invalid parts become U+FFFD, separators as stored.
std::string path_text(const fs::path& p);
// A path from UTF-8 text (on Windows the text is widened).
fs::path path_from_utf8(std::string_view text);
// A path as a child-process argument: its own bytes on POSIX (so a name that
// is not UTF-8 still opens), UTF-8 text on Windows.
std::string path_arg(const fs::path& p);

// Lossy UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The code point at `i` of text that is valid UTF-8 (as lossy_utf8 makes
// it); its length in bytes goes to `n`.
std::uint32_t code_point_at(std::string_view valid, std::size_t i, std::size_t& n);
// The first `max_chars` code points of valid UTF-8 text: a cap on text from
// outside that never splits a character.
std::string_view first_chars(std::string_view valid, std::size_t max_chars);
// C0, DEL and C1 controls, the Unicode line and paragraph separators and the
// bidirectional overrides: what could fake or reorder a console line (or an
// "@progress" line).
bool is_console_control(std::uint32_t cp);

// Control characters (line breaks included) shown as visible escapes, so text
// from outside can never forge a line of its own on the console.
std::string printable(std::string_view text);
// A line a child program prints, as we echo it to the console: escape
// sequences and control characters that could drive the terminal are
// removed; tab and carriage return stay, so a progress bar redrawn with "\r"
// still redraws in place. Invalid UTF-8 becomes U+FFFD.
std::string console_safe(std::string_view text);

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
bool is_space(char c);
// The text without ASCII white space at either end.
std::string_view trim(std::string_view s);
// Up to the first line feed, without it and without a carriage return before it.
std::string_view first_line(std::string_view text);
// An optional "+" and decimal digits, nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// The decimal grammar [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]:
// no hex, no "inf" or "nan" spellings, nothing around it.
bool is_decimal_number(std::string_view s);

// No size limit for a whole-file read.
inline constexpr std::uint64_t kAnySize = UINT64_MAX;
// Whole-file helpers with the system's context wordings ("reading {}", "writing {}").
// Only a regular file is read (a FIFO would block, a device never end); one
// larger than `max_bytes` is refused, naming its size and the limit.
Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes = kAnySize);  // must be UTF-8
// The whole file's bytes, by the same rules; the bare error on failure.
Result<std::string> read_bytes(const fs::path& path, std::uint64_t max_bytes = kAnySize);
// Writes through a temporary file in the same folder renamed over the target,
// so an interrupted write never destroys what was there before. The
// temporary file is always a new one (open_new_file): a link at its name is
// removed, a file there passed by for the next name.
Status write_file_atomic(const fs::path& path, std::string_view bytes);
// The temporary file of write_file_atomic for `path` in process `pid`, its
// `count`-th write.
fs::path write_temp_path(const fs::path& path, std::int64_t pid, unsigned count);
// The same, failing with the operating system's error alone (no context line).
Status write_file_atomic_bare(const fs::path& path, std::string_view bytes);
// Copies the file's bytes into `to`, a name claim_temp_file claimed, failing
// with the operating system's error alone. The library's copy reports any failure of
// its stream fallback as an input/output error, so a full disk would not be
// named as one.
Status copy_file(const fs::path& from, const fs::path& to);
// Opens a new file at `path` for writing ("wb"): only where nothing lies at
// the name, neither a file nor a folder nor a link (to anything, or
// dangling), so nothing is ever written through a link or into a file that
// was there before. Null with errno set (EEXIST when the name is taken).
std::FILE* open_new_file(const fs::path& path);
// Opens for writing, emptied, the regular file at `path` that claim_temp_file
// made: a link found at the name instead is refused (ELOOP), never followed.
// Null with errno set.
std::FILE* open_claimed_file(const fs::path& path);
// Makes `path`, a temporary name of this process's (util::own_part_path),
// an empty file of its own before a child program or copy_file fills it: the
// child opens whatever it finds at its output's name and would write through
// a link into a file outside the project. A link there is removed (the link
// alone), as is a file this process claimed there before; anything else at
// the name was not made by this run and stays, and the claim fails in one
// line saying so. Other failures are the system's error alone.
Status claim_temp_file(const fs::path& path);
// Whether claim_temp_file could claim `path` now: the same failure when it
// could not, and nothing left at the name either way. A caller that would
// try several ways of writing there asks once, so a name in the way is
// reported once instead of by every attempt.
Status check_temp_name(const fs::path& path);
// Makes `target` a new file: `make` writes it under this process's claimed
// temporary name (own_part_path), renamed over `target` once made. Whatever
// lay at `target` (a hard link, a symbolic one, an older file) is replaced
// as a name, never written through, and a failed `make` leaves it as it was
// and no temporary file behind. The rename's failure is the system's error alone.
Status make_new_file(const fs::path& target, const std::function<Status(const fs::path&)>& make);
// Gives `from` the name `to` only where nothing lies at `to` (no file, folder
// or link): false, and nothing moved, when the name is taken. Done in one step
// where the file system can (a rename that never replaces, else a hard link
// and an unlink); elsewhere a look and a rename, with the moment between them.
// Fails with the operating system's error alone.
Result<bool> rename_if_free(const fs::path& from, const fs::path& to);
// "creating directory {}" on failure.
Status create_dirs(const fs::path& dir);
// The error for a folder on the way to `dir` that could not be made: a link
// there that leads nowhere is named with its target.
AppError creating_dir_failed(const fs::path& dir, std::error_code ec);
// Fails when the entry at `dir` is a link (to anything, or dangling): a
// folder the program fills or empties must be its own, never one a link
// leads to. Nothing at the name, or a real folder, passes.
Status check_not_link(const fs::path& dir);
// create_dirs, then check_not_link: a link found at the name, or put there
// meanwhile, is refused instead of written through.
Status create_own_dir(const fs::path& dir);
// Whether a file can be made in `dir`, or in the nearest of its parents that
// exists when it does not: the system's error alone when not (a read-only
// file system, no right to write there). Nothing is written.
Status check_writable_folder(const fs::path& dir);
// Metadata readable (links followed); any error counts as missing.
bool path_exists(const fs::path& p);
// What tells one version of a file from another without reading it.
struct FileFacts {
    std::uint64_t size = 0;
    double mtime = 0.0;  // seconds since 1970 with the fraction; 0 before 1970

    bool operator==(const FileFacts&) const = default;
};
// None when the size or the modification time cannot be read.
std::optional<FileFacts> file_facts(const fs::path& p);
// What tells one file from every other on this machine: its device (volume),
// its number there, and when it was made (a number is given again once its
// file is gone; 0 where the file system keeps no such time). A link is taken
// as itself. None when nothing is at the path or it cannot be looked at.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t born = 0;  // nanoseconds since 1970 (Linux), 100 ns ticks since 1601 (Windows)

    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const fs::path& p);
// Removes the folder at `path` only while it is an empty folder: a file put
// at its name meanwhile stays, where std::filesystem::remove would take it.
// False when nothing was removed.
bool remove_empty_folder(const fs::path& path);
// Removes a link (to anything, or dangling; a hard link too: a file that
// shares its bytes with another name), a named pipe, a socket or a device at
// `path`, so the path can be handed to a child process to write: the child
// would write through a link into whatever it names, and a pipe would keep
// it waiting for a reader forever. A file of one name, a folder or nothing
// at all is left as it is. "removing {}" on failure.
Status remove_special_file(const fs::path& path);

// ---------------------------------------------------------------------------
// Numbers in JSON text

// Shortest round-trip text of a 64-bit float: whole values keep ".0", plain
// notation for 1e-5 <= |v| < 1e16, otherwise "1e-7", "1.5e+16". NaN/inf -> "null".
std::string format_f64(double v);
// A number for a console line or a note: fixed-point with `decimals` digits
// ("12.5" for 12.5 and 1), as the lines write seconds. From 1e16 up, where
// fixed-point would run to hundreds of digits (a bogus time from a model or
// the command line), the shortest exponent form of format_f64 ("8.5e+298").
std::string format_fixed(double v, int decimals);
// The same for a 32-bit float (plain range 1e-6 <= |v| < 1e13).
std::string format_f32(float v);
// A 32-bit field is stored in a Json value as the double that prints like the
// float ("0.3", not 0.30000001192092896). The writer lays it out by the 64-bit
// ranges, so a value below 1e-5 or from 1e13 up takes the other notation than
// format_f32 would give; text that must follow the 32-bit ranges exactly (the
// look texts) uses format_f32.
double f32_value(float v);

// ---------------------------------------------------------------------------
// The stage-record store

using Json = nlohmann::ordered_json;

// Thrown by the strict readers below while mapping JSON onto a record; caught
// by read_json / parse_json_record and turned into an AppError. Never escapes
// those two. When `node` is a value of the parsed text, the error names the
// line and column where reading stopped: just after that value, or, with
// `before`, just before it (a wrong kind of object or array is refused before
// it is read).
struct JsonError : std::runtime_error {
    explicit JsonError(const std::string& message, const Json* node = nullptr, bool before = false)
        : std::runtime_error(message), node(node), before(before) {}
    const Json* node = nullptr;
    bool before = false;
};

// Which keys may occur twice in one object of a record file. Most records
// refuse every repeated key. A record whose owner lets the keys it does not
// read repeat uses `unread_may_repeat`: the value given last counts, and the
// field readers (field, opt_field, member) refuse a repeated key when the
// record reads it ("duplicate field `k`").
enum class RepeatedKeys { refused, unread_may_repeat };

// Pretty text: two-space indent, keys in insertion order, our number format,
// no trailing line break. Strings escape only '"', '\\' and U+0000..U+001F.
std::string json_text(const Json& v);
// Compact text (no spaces), same number and string format.
std::string json_compact(const Json& v);

// Parses one JSON value strictly: no BOM, nothing but whitespace after the
// value, no duplicate keys. Errors carry the reader's message (line, column).
// With `unread_may_repeat` a repeated key is kept with its last value, as a
// plain JSON value reader does.
Result<Json> parse_json(std::string_view text, RepeatedKeys keys = RepeatedKeys::refused);

// Writes a record: creates the parent folder ("creating directory {}"), then
// the file ("writing {}") atomically.
Status write_json(const fs::path& path, const Json& value);
template <class T, class S>
Status write_record(const fs::path& path, const T& record, S&& serialize) {
    return write_json(path, serialize(record));
}

// The largest record file read back, unless its reader names its own limit:
// far above what a stage writes (a plan, a probe, a list of six hooks), far
// below what would exhaust memory (the parsed form takes some twenty times
// the text).
inline constexpr std::uint64_t kRecordBytes = std::uint64_t{4} << 20;

// Reads a record: "reading {}" for file errors (not a regular file, larger
// than `max_bytes`), "parsing {} as JSON" for text that is not one JSON value
// or does not fit the record. `map` may throw JsonError.
template <class F>
auto read_json(const fs::path& path, F&& map, RepeatedKeys keys = RepeatedKeys::refused,
               std::uint64_t max_bytes = kRecordBytes) -> Result<decltype(map(std::declval<const Json&>()))>;

// What the field readers' messages call a value they found: "null",
// "boolean `true`", "integer `3`", "floating point `0.5`", "string \"x\"",
// "sequence" or "map".
std::string describe_json(const Json& v);

// Strict field readers for the `map` functions. Missing required field:
// "missing field `k`"; wrong kind: "invalid type ..."; integers accept only
// whole numbers without fraction or exponent that fit the type.
const Json& field(const Json& obj, std::string_view key);              // required, any kind
const Json* opt_field(const Json& obj, std::string_view key);          // missing or null -> nullptr
const Json* member(const Json& obj, std::string_view key);              // missing -> nullptr; null stays
// A JSON integer of 0 or more (either integer kind), else nothing.
std::optional<std::uint64_t> non_negative_int(const Json& v);
void expect_object(const Json& v, std::string_view what = "record");
double as_f64(const Json& v, std::string_view key = "");
float as_f32(const Json& v, std::string_view key = "");
std::int64_t as_i64(const Json& v, std::string_view key = "");
std::uint64_t as_u64(const Json& v, std::string_view key = "");
std::uint32_t as_u32(const Json& v, std::string_view key = "");
std::int32_t as_i32(const Json& v, std::string_view key = "");
bool as_bool(const Json& v, std::string_view key = "");
std::string as_string(const Json& v, std::string_view key = "");
const Json& as_array(const Json& v, std::string_view key = "");

inline double get_f64(const Json& o, std::string_view k) { return as_f64(field(o, k), k); }
inline float get_f32(const Json& o, std::string_view k) { return as_f32(field(o, k), k); }
inline std::int64_t get_i64(const Json& o, std::string_view k) { return as_i64(field(o, k), k); }
inline std::uint64_t get_u64(const Json& o, std::string_view k) { return as_u64(field(o, k), k); }
inline std::uint32_t get_u32(const Json& o, std::string_view k) { return as_u32(field(o, k), k); }
inline std::int32_t get_i32(const Json& o, std::string_view k) { return as_i32(field(o, k), k); }
inline bool get_bool(const Json& o, std::string_view k) { return as_bool(field(o, k), k); }
inline std::string get_string(const Json& o, std::string_view k) { return as_string(field(o, k), k); }
std::optional<double> get_opt_f64(const Json& o, std::string_view k);
std::optional<std::string> get_opt_string(const Json& o, std::string_view k);
template <class T, class F>
std::vector<T> get_list(const Json& o, std::string_view k, F&& elem) {
    std::vector<T> out;
    for (const auto& e : as_array(field(o, k), k)) out.push_back(elem(e));
    return out;
}

// Optional values written as null when absent.
template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Parses `text` and runs `visit` on the value. An error of the mapping names
// the line and column of the value it refused; nothing thrown escapes.
Status map_json_text(std::string_view text, RepeatedKeys keys, const std::function<void(const Json&)>& visit);

// Maps JSON text onto a record with the same error wording as read_json.
template <class F>
auto parse_json_record(std::string_view text, F&& map, RepeatedKeys keys = RepeatedKeys::refused)
    -> Result<decltype(map(std::declval<const Json&>()))> {
    using R = decltype(map(std::declval<const Json&>()));
    std::optional<R> out;
    auto done = map_json_text(text, keys, [&](const Json& v) { out.emplace(map(v)); });
    if (!done) return tl::unexpected<AppError>(std::move(done.error()));
    return std::move(*out);
}

template <class F>
auto read_json(const fs::path& path, F&& map, RepeatedKeys keys, std::uint64_t max_bytes)
    -> Result<decltype(map(std::declval<const Json&>()))> {
    auto text = read_text_file(path, max_bytes);
    if (!text) return tl::unexpected<AppError>(std::move(text.error()));
    return with_context(parse_json_record(*text, map, keys),
                        [&] { return "parsing " + path_text(path) + " as JSON"; });
}

// ---------------------------------------------------------------------------
// Clip files and results-folder names

// The clip files (links followed, a video extension) directly inside a folder,
// sorted by path. A missing folder lists as empty; a folder that cannot be
// listed fails with "reading {}".
Result<std::vector<fs::path>> list_clips(const fs::path& dir);

// ASCII a-z, 0-9, '-', '.'; every run of other characters becomes one '_';
// no '_' at either end. May be empty.
std::string slugify(std::string_view text);
// The slug of the file stem; "clip" when that is empty or dots only.
std::string clip_slug(const fs::path& clip);
// A usable results-folder name: non-empty, not dots only, only a-z 0-9 - . _
bool is_slug(std::string_view name);
// Candidate names of a clip: its slug, then the stem qualified by one, two and
// three parent-folder names (only valid names not already listed).
std::vector<std::string> clip_id(const fs::path& clip);
// "clip" for "clip_v12"; nothing when the name has no version suffix.
std::optional<std::string> strip_version_suffix(std::string_view name);

// Lower-cased names of the folders directly inside the work folder (a link
// to a folder is none).
std::unordered_set<std::string> existing_folder_names(const fs::path& work);
// Lower-cased names of the links directly inside the work folder, dangling
// ones too: a name taken, never a results folder.
std::unordered_set<std::string> link_names(const fs::path& work);
// The clip a results folder was made for, as its records name it.
struct RecordedClip {
    std::string text;
    // Named by "manifest.json", by its whole path as the run reached it; the
    // probe record names a clip inside the project from the project root.
    bool by_manifest = false;
    // The recording's size and length as the manifest notes them (its
    // media facts).
    std::optional<std::uint64_t> size;
    std::optional<double> length;
};
// A recording's length in seconds, as a probe measures it; none when it
// cannot be measured.
using LengthOf = std::function<std::optional<double>(const fs::path&)>;
// Recorded-source cache of one assignment: name -> recorded clip, if any.
using SourceCache = std::unordered_map<std::string, std::optional<RecordedClip>>;
// The clip recorded in the results folder `name` ("probe.json" "source",
// else "manifest.json" "clip"), read at most once per name through `cache`.
std::optional<RecordedClip> clip_facts(SourceCache& cache, const std::unordered_set<std::string>& existing,
                                       const fs::path& work, const std::string& name);
// Whether the folder `name` of the work folder, which has no recorded source
// (clip_facts), holds anything: then it is not a folder this program made
// (a "config" folder when the work folder is the project's own, a folder of
// the user's with a "manifest.json" of its own), whatever names its files
// bear, and never a clip's results folder. An empty folder is free.
bool others_folder(const fs::path& work, const std::string& name);
// One results-folder name per clip, in input order; reuses a folder whose
// recorded source is the same clip (a relative record read against `root`);
// a folder of the user's (others_folder) is a taken name. Never fails.
std::vector<std::string> assign_result_folders(const std::vector<fs::path>& clips, const fs::path& work,
                                               const fs::path& root, const LengthOf& length_of = {});

// A clip as records store it: relative to the project root when the clip lies
// inside it, so a project copied or moved elsewhere still knows its clips;
// the clip's own path otherwise.
std::string stored_clip_text(const fs::path& clip, const fs::path& root);
// A stored clip as a path of this run: a relative one lies under the root.
fs::path stored_clip_path(const std::string& text, const fs::path& root);
// Whether a stored clip names `clip` of this run.
bool is_stored_clip(const std::string& text, const fs::path& clip, const fs::path& root);
// Whether a results folder's recorded clip is `clip` of this run: a stored
// clip that names it or, from the manifest and for a clip inside the
// project, a whole path that ends in the clip's place in the project (the
// manifest of the project before it was copied or moved) of a recording of
// the size that manifest notes, and of its length when `length_of` is given.
bool is_recorded_clip(const RecordedClip& recorded, const fs::path& clip, const fs::path& root,
                      const LengthOf& length_of = {});

// Whether two paths denote the same file (component-wise, then canonical,
// then a case-insensitive text comparison for paths that do not resolve).
bool same_path(const fs::path& a, const fs::path& b);
// "out/foo.mp4" -> "out/foo.part.mp4": where a video is written until complete.
fs::path part_path(const fs::path& target);
// "out/foo.mp4" -> "out/foo.1234.part.mp4" in process 1234: the temporary
// file this process writes a video or WAV through. Never shared with another
// process, so a leftover writer (of a run killed earlier) can never finish a
// file this one is about to check and rename into place.
fs::path own_part_path(const fs::path& target);
// The widest process id either platform gives (pid_t, DWORD: 32 bits).
inline constexpr std::int64_t kWidestPid = 4294967295;
// own_part_path's name in process `pid`.
fs::path own_part_path(const fs::path& target, std::int64_t pid);
// The longest names of the temporary files the program writes `target`
// through (own_part_path and write_file_atomic's), with the widest process
// id and write count either platform gives: what must fit the file-name limit.
std::vector<fs::path> widest_temp_paths(const fs::path& target);
// The most bytes a file name may hold (NAME_MAX on Linux; Windows counts
// 255 UTF-16 units, never more than the name's UTF-8 bytes).
inline constexpr std::size_t kNameLimit = 255;
// The text from its first to its last Unicode letter or digit.
std::string trim_non_alnum(std::string_view text);
// Full Unicode lower-casing of UTF-8 text.
std::string to_lower(std::string_view text);

}  // namespace util
