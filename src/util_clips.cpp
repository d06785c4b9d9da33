// Finding clip files and naming their results folders so that a clip run
// again lands in its old folder (and reuses its stage files), while no two
// clips of a batch, and no clip and a stranger's folder, ever share a name.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "subprocess.h"
#include "util.h"
#include "worklock.h"

namespace util {

// ---------------------------------------------------------------------------
// Listing

namespace {

bool is_video_file(const fs::path& path) {
    // Undecodable bytes show as U+FFFD, which no video extension holds.
    std::string ext = path_text(path.filename().extension());
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const char* const kVideo[] = {"ts", "webm", "mp4", "mkv", "mov", "flv", "avi"};
    return std::any_of(std::begin(kVideo), std::end(kVideo), [&](const char* v) { return ext == v; });
}

std::optional<fs::path> is_clip_file(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) return std::nullopt;
    if (!is_video_file(entry.path())) return std::nullopt;
    return entry.path();
}

}  // namespace

Result<std::vector<fs::path>> list_clips(const fs::path& dir) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) return std::vector<fs::path>{};
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::from_os(ec).context("reading " + path_text(dir)));
    std::vector<fs::path> clips;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto clip = is_clip_file(*it)) clips.push_back(std::move(*clip));
    }
    // Ordinal order of the names: every entry shares the folder prefix.
    std::sort(clips.begin(), clips.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return clips;
}

// ---------------------------------------------------------------------------
// Slugs

std::string slugify(std::string_view text) {
    // Byte-wise is exact here: every byte of a non-ASCII character is a
    // separator, and a run of separators collapses to one '_'.
    std::string out;
    bool in_run = false;
    for (char ch : text) {
        char c = ch;
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            keep = true;
        }
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return "";
    auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

namespace {

bool dots_only(std::string_view s) {
    return s.find_first_not_of('.') == std::string_view::npos;
}

std::string stem_text(const fs::path& clip) {
    fs::path name = clip.filename();
    if (name.empty()) return "";
    return path_text(name.stem());
}

}  // namespace

std::string clip_slug(const fs::path& clip) {
    std::string slug = slugify(stem_text(clip));
    if (slug.empty() || dots_only(slug)) return "clip";
    return slug;
}

bool is_slug(std::string_view name) {
    if (name.empty() || dots_only(name)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

std::vector<std::string> clip_id(const fs::path& clip) {
    std::vector<std::string> ids{clip_slug(clip)};
    const std::string stem = stem_text(clip);
    std::vector<std::string> folders;  // nearest first
    fs::path dir = clip.parent_path();
    while (folders.size() < 3 && !dir.empty()) {
        fs::path name = dir.filename();
        if (name == ".") {  // "a/./b.mp4" lies in "a"
            fs::path up = dir.parent_path();
            if (up == dir) break;
            dir = up;
            continue;
        }
        // A root, a drive root or ".." has no name of its own.
        if (name.empty() || name == "..") break;
        folders.push_back(path_text(name));
        std::string joined;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            if (!joined.empty()) joined += '_';
            joined += *it;
        }
        std::string candidate = slugify(fmt::format("{}_{}", joined, stem));
        if (is_slug(candidate) && std::find(ids.begin(), ids.end(), candidate) == ids.end()) {
            ids.push_back(std::move(candidate));
        }
        fs::path up = dir.parent_path();
        if (up == dir) break;
        dir = up;
    }
    return ids;
}

std::optional<std::string> strip_version_suffix(std::string_view name) {
    auto pos = name.rfind("_v");
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    std::string_view digits = name.substr(pos + 2);
    if (digits.empty()) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::string(name.substr(0, pos));
}

// ---------------------------------------------------------------------------
// Unicode helpers

std::string to_lower(std::string_view text) {
    std::string valid = lossy_utf8(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim_non_alnum(std::string_view text) {
    std::string valid = lossy_utf8(text);
    const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
    const auto len = static_cast<int32_t>(valid.size());
    // Alphabetic (not just "letter") keeps combining vowel signs such as the
    // Devanagari matras; numeric covers Nd, Nl and No.
    const auto alnum = [](UChar32 c) {
        if (u_isUAlphabetic(c)) return true;
        auto t = u_charType(c);
        return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
    };
    // A combining mark right after the last letter belongs to that letter:
    // the nukta and the virama are not alphabetic themselves, yet cutting them
    // off would turn "पढ़" into another word.
    const auto mark = [](UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; };
    int32_t begin = -1, end = -1;
    bool attached = false;  // still inside the marks that follow the last letter
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c >= 0 && alnum(c)) {
            if (begin < 0) begin = start;
            end = i;
            attached = true;
        } else if (attached && c >= 0 && mark(c)) {
            end = i;
        } else {
            attached = false;
        }
    }
    if (begin < 0) return "";
    return valid.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// ---------------------------------------------------------------------------
// Paths

namespace {

// Path components as Rust-like equality sees them: repeated separators, a
// trailing separator and non-leading "." components do not count.
std::vector<fs::path::string_type> components(const fs::path& p) {
    std::vector<fs::path::string_type> out;
    if (p.has_root_name()) out.push_back(p.root_name().native());
    if (p.has_root_directory()) out.push_back(fs::path::string_type(1, fs::path::preferred_separator));
    bool first = out.empty();
    for (const auto& part : p.relative_path()) {
        const auto& s = part.native();
        if (s.empty()) continue;
        const bool is_dot = s.size() == 1 && s[0] == '.';
        if (is_dot && !first) continue;
        out.push_back(s);
        first = false;
    }
    return out;
}

std::string normalised_text(const fs::path& p) {
    std::string t = path_text(p);
    std::replace(t.begin(), t.end(), '/', '\\');
    while (!t.empty() && t.back() == '\\') t.pop_back();
    return to_lower(t);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    if (components(a) == components(b)) return true;
    std::error_code ea, eb;
    fs::path ca = fs::canonical(a, ea);
    fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb) return components(ca) == components(cb);
    return normalised_text(a) == normalised_text(b);
}

namespace {

// "name{infix}ext" beside `target` ("name.ext"); `infix` ends in ".part.".
fs::path with_part_infix(const fs::path& target, const std::string& infix) {
    fs::path name = target.filename().stem();
    name += infix;
    fs::path ext = target.filename().extension();
    if (!ext.empty()) name += ext.native().substr(1);
    return target.parent_path() / name;
}

}  // namespace

fs::path part_path(const fs::path& target) { return with_part_infix(target, ".part."); }

fs::path own_part_path(const fs::path& target) { return own_part_path(target, process::current_pid()); }

fs::path own_part_path(const fs::path& target, std::int64_t pid) {
    return with_part_infix(target, fmt::format(".{}.part.", pid));
}

std::vector<fs::path> widest_temp_paths(const fs::path& target) {
    return {own_part_path(target, kWidestPid), write_temp_path(target, kWidestPid, std::numeric_limits<unsigned>::max())};
}

// ---------------------------------------------------------------------------
// Stored clip paths

namespace {

// `path` relative to `base` when it lies below it (never "." or "..").
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
    const fs::path rel = path.lexically_relative(base);
    if (rel.empty()) return std::nullopt;
    const fs::path first = *rel.begin();
    if (first == ".." || first == ".") return std::nullopt;
    return rel;
}

// The clip's place in the project: its path from the root when it lies
// inside it.
std::optional<fs::path> place_in_project(const fs::path& clip, const fs::path& root) {
    if (root.empty()) return std::nullopt;
    std::error_code ec1, ec2;
    const fs::path c = fs::absolute(clip, ec1).lexically_normal();
    const fs::path r = fs::absolute(root, ec2).lexically_normal();
    if (ec1 || ec2) return std::nullopt;
    if (auto rel = below(c, r)) return rel;
    // The root or the clip may be reached through a link.
    const fs::path cc = fs::weakly_canonical(c, ec1);
    const fs::path rc = fs::weakly_canonical(r, ec2);
    if (!ec1 && !ec2) return below(cc, rc);
    return std::nullopt;
}

// A whole path a record holds, read as if its project lay at today's root:
// its last components, as many as the clip's place in the project has,
// joined to the root. Only for a clip inside the project.
std::optional<fs::path> at_todays_root(const std::string& text, const fs::path& clip, const fs::path& root) {
    const auto place = place_in_project(clip, root);
    if (!place) return std::nullopt;
    const auto recorded = components(path_from_utf8(text).lexically_normal());
    const std::size_t n = components(*place).size();
    if (n == 0 || recorded.size() < n) return std::nullopt;
    fs::path tail;
    for (std::size_t i = recorded.size() - n; i < recorded.size(); ++i) tail /= fs::path(recorded[i]);
    return stored_clip_path(path_text(tail), root);
}

}  // namespace

std::string stored_clip_text(const fs::path& clip, const fs::path& root) {
    if (auto place = place_in_project(clip, root)) return path_text(*place);
    return path_text(clip);
}

fs::path stored_clip_path(const std::string& text, const fs::path& root) {
    fs::path p = path_from_utf8(text);
    if (p.is_relative() && !root.empty()) {
        std::error_code ec;
        fs::path r = fs::absolute(root, ec);
        return (ec ? root : r) / p;
    }
    return p;
}

bool is_stored_clip(const std::string& text, const fs::path& clip, const fs::path& root) {
    return same_path(stored_clip_path(text, root), clip);
}

bool is_recorded_clip(const RecordedClip& recorded, const fs::path& clip, const fs::path& root,
                      const LengthOf& length_of) {
    if (is_stored_clip(recorded.text, clip, root)) return true;
    // The manifest names the clip by its whole path, which a project copied
    // or moved elsewhere no longer has: the clip in the same place of the
    // project is the same clip. The probe record names a clip inside the
    // project from its root, so its whole paths are of clips outside it.
    if (!recorded.by_manifest) return false;
    const auto moved = at_todays_root(recorded.text, clip, root);
    if (!moved || !same_path(*moved, clip)) return false;
    // The place alone does not make the recording: a clip run from another
    // folder of the same name ("/other/clips_in/x.mp4") has its manifest
    // end in the same place as the project's own "clips_in/x.mp4". A copy
    // keeps every byte and every second, so only a recording of the size
    // and length the manifest notes is taken for the one it names; the
    // length is measured only for a recording of that size.
    const auto now = file_facts(clip);
    if (!recorded.size || !now || now->size != *recorded.size) return false;
    if (!length_of || !recorded.length) return true;
    const auto length = length_of(clip);
    return length && std::abs(*length - *recorded.length) < 1e-3;
}

// ---------------------------------------------------------------------------
// Results folders

namespace {

// Lower-cased names of the entries of `type` directly inside the work folder,
// links taken as themselves.
std::unordered_set<std::string> names_of_type(const fs::path& work, fs::file_type type) {
    std::unordered_set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(work, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || st.type() != type) continue;
        names.insert(to_lower(path_text(it->path().filename())));
    }
    return names;
}

}  // namespace

std::unordered_set<std::string> existing_folder_names(const fs::path& work) {
    // A link to a folder is not a results folder of ours.
    return names_of_type(work, fs::file_type::directory);
}

std::unordered_set<std::string> link_names(const fs::path& work) {
    return names_of_type(work, fs::file_type::symlink);
}

namespace {

// A record file as a plain JSON value; none when it does not read.
std::optional<Json> record_value(const fs::path& file) {
    // A manifest carries the transcript's text, so more than other records.
    auto text = read_text_file(file, 4 * kRecordBytes);
    if (!text) return std::nullopt;
    // A plain JSON value: a key given twice keeps its last value.
    auto parsed = parse_json(*text, RepeatedKeys::unread_may_repeat);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The top-level string member `key` of a record, when it holds text.
std::optional<std::string> recorded_member(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
    }
    return std::nullopt;
}

// The member `key` of the manifest's media facts.
const Json* media_fact(const Json& manifest, const char* key) {
    if (!manifest.is_object()) return nullptr;
    auto media = manifest.find("media");
    if (media == manifest.end() || !media->is_object()) return nullptr;
    auto fact = media->find(key);
    return fact == media->end() ? nullptr : &*fact;
}

// The recording's size and length as the manifest's media facts give them.
RecordedClip manifest_clip(std::string text, const Json& manifest) {
    RecordedClip recorded{std::move(text), true, std::nullopt, std::nullopt};
    if (const Json* size = media_fact(manifest, "size_bytes"); size && size->is_number_unsigned()) {
        recorded.size = size->get<std::uint64_t>();
    }
    if (const Json* length = media_fact(manifest, "duration"); length && length->is_number()) {
        recorded.length = length->get<double>();
    }
    return recorded;
}

}  // namespace

std::optional<RecordedClip> clip_facts(SourceCache& cache, const std::unordered_set<std::string>& existing,
                                       const fs::path& work, const std::string& name) {
    if (auto hit = cache.find(name); hit != cache.end()) return hit->second;
    std::optional<RecordedClip> source;
    if (existing.count(to_lower(name))) {
        const fs::path folder = work / path_from_utf8(name);
        std::error_code ec;
        const bool has_manifest = fs::is_regular_file(folder / "manifest.json", ec);
        // A probe record that names no clip is a damaged one (this program
        // always writes the source): the manifest may still name it.
        const auto probe = record_value(folder / "probe.json");
        if (auto named = probe ? recorded_member(*probe, "source") : std::nullopt) {
            source = RecordedClip{std::move(*named), false, std::nullopt, std::nullopt};
        } else if (has_manifest) {
            if (auto manifest = record_value(folder / "manifest.json")) {
                if (auto named = recorded_member(*manifest, "clip")) {
                    source = manifest_clip(std::move(*named), *manifest);
                }
            }
        }
    }
    cache.emplace(name, source);
    return source;
}

bool others_folder(const fs::path& work, const std::string& name) {
    const fs::path folder = work / path_from_utf8(name);
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return false;
    // Names alone say nothing: a user's folder may hold a "manifest.json" or
    // a "captions.ass" of its own. A folder this program made holds its probe
    // record from the first write on; one left empty (a run stopped before
    // that write, or a folder made ahead) holds nothing to lose.
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be looked into is not one to write in either.
    return ec || it != fs::directory_iterator();
}

namespace {

// True when every clip of `group` has a candidate at `depth` and they all differ.
bool all_distinct(const std::vector<std::size_t>& group, const std::vector<std::vector<std::string>>& ids,
                  std::size_t depth) {
    std::unordered_set<std::string> seen;
    for (std::size_t m : group) {
        if (ids[m].size() <= depth) return false;
        if (!seen.insert(ids[m][depth]).second) return false;
    }
    return true;
}

// State of one results-folder assignment.
struct AssignState {
    fs::path work;
    fs::path root;
    std::unordered_set<std::string> existing;
    std::unordered_set<std::string> links;
    SourceCache cache;
    std::unordered_set<std::string> batch_names;
    std::unordered_set<std::string> reserved_bases;
    LengthOf length_of;
};

// Whether `name` may be given to `clip` now.
bool name_usable(AssignState& state, const std::string& name, const fs::path& clip) {
    if (state.batch_names.count(name) || state.reserved_bases.count(name)) return false;
    if (worklock::is_work_folder_name(name)) return false;
    // Whatever a link names (a folder of the user's, the project's own
    // parent) is not this program's to fill, nor to empty.
    if (state.links.count(to_lower(name))) return false;
    if (auto base = strip_version_suffix(name)) {
        if (state.batch_names.count(*base) || state.existing.count(*base)) return false;
    }
    if (auto source = clip_facts(state.cache, state.existing, state.work, name)) {
        return is_recorded_clip(*source, clip, state.root, state.length_of);
    }
    return !(state.existing.count(to_lower(name)) && others_folder(state.work, name));
}

// The first of base_2, base_3, ... usable for the clip.
std::string next_free_name(const std::string& base, const fs::path& clip, AssignState& state) {
    for (long long n = 2;; ++n) {
        std::string name = fmt::format("{}_{}", base, n);
        if (name_usable(state, name, clip)) return name;
    }
}

}  // namespace

std::vector<std::string> assign_result_folders(const std::vector<fs::path>& clips, const fs::path& work,
                                               const fs::path& root, const LengthOf& length_of) {
    AssignState state;
    state.work = work;
    state.root = root;
    state.length_of = length_of;
    state.existing = existing_folder_names(work);
    state.links = link_names(work);
    for (const auto& name : state.existing) {
        if (auto base = strip_version_suffix(name)) state.reserved_bases.insert(*base);
    }

    const std::size_t n = clips.size();
    std::vector<std::string> slugs(n);
    std::vector<std::vector<std::string>> ids(n);
    std::unordered_map<std::string, std::size_t> slug_count;
    for (std::size_t i = 0; i < n; ++i) {
        slugs[i] = clip_slug(clips[i]);
        ids[i] = clip_id(clips[i]);
        ++slug_count[slugs[i]];
    }

    std::vector<std::string> names(n);
    const auto give = [&](std::size_t i, const std::string& name) {
        names[i] = name;
        state.batch_names.insert(name);
        if (auto base = strip_version_suffix(name)) state.reserved_bases.insert(*base);
    };

    // Pass 1: a clip seen before gets its old folder back.
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& candidate : ids[i]) {
            if (state.batch_names.count(candidate) || worklock::is_work_folder_name(candidate)) continue;
            auto source = clip_facts(state.cache, state.existing, work, candidate);
            if (source && is_recorded_clip(*source, clips[i], root, length_of)) {
                give(i, candidate);
                break;
            }
        }
    }

    // Pass 2: clips sharing a slug are qualified by as many parent folders as
    // it takes to tell them apart.
    std::unordered_map<std::string, std::size_t> depth_of;
    for (std::size_t i = 0; i < n; ++i) {
        if (slug_count[slugs[i]] < 2 || depth_of.count(slugs[i])) continue;
        std::vector<std::size_t> group;
        for (std::size_t j = i; j < n; ++j) {
            if (slugs[j] == slugs[i] && names[j].empty()) group.push_back(j);
        }
        std::size_t depth = 1;
        for (std::size_t d = 1; d <= 3; ++d) {
            if (all_distinct(group, ids, d)) {
                depth = d;
                break;
            }
        }
        depth_of[slugs[i]] = depth;
    }

    // Pass 3: new names.
    for (std::size_t i = 0; i < n; ++i) {
        if (!names[i].empty()) continue;
        std::vector<std::string> candidates = ids[i];
        if (auto it = depth_of.find(slugs[i]); it != depth_of.end()) {
            std::size_t drop = std::min(it->second, candidates.size() - 1);
            candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        std::string chosen;
        for (const auto& candidate : candidates) {
            if (name_usable(state, candidate, clips[i])) {
                chosen = candidate;
                break;
            }
        }
        if (chosen.empty()) chosen = next_free_name(candidates.back(), clips[i], state);
        give(i, chosen);
    }
    return names;
}

}  // namespace util
