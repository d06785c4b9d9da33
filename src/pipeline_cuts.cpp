// Bodies and cuts: the clip's hook plans grouped into story bodies, each body
// captioned once and rendered at most once, and one cut per plan joined from
// its hook and its body; everything reused across runs while its inputs stand.
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "edit.h"
#include "ffcmd.h"
#include "progress.h"
#include "render_hook.h"
#include "render_segments.h"

namespace pipeline {

using util::Json;

std::vector<BodyGroup> body_groups(const std::vector<hook::HookPlan>& plans, const std::string& body_mode,
                                   double duration) {
    std::vector<BodyGroup> bodies;
    if (body_mode == "context" && !plans.empty()) {
        for (std::size_t i = 0; i < plans.size(); ++i) {
            auto ranges = hook::kept_segments(plans[i]);
            auto same = std::find_if(bodies.begin(), bodies.end(),
                                     [&](const BodyGroup& b) { return same_ranges(b.ranges, ranges); });
            if (same != bodies.end()) {
                same->members.push_back(i);
            } else {
                bodies.push_back(BodyGroup{std::move(ranges), {i}});
            }
        }
        return bodies;
    }
    BodyGroup only;
    if (plans.empty()) {
        only.ranges = {{0.0, duration}};
    } else {
        only.ranges = {{plans.front().trim_start, plans.front().trim_end}};
        for (std::size_t i = 0; i < plans.size(); ++i) only.members.push_back(i);
    }
    bodies.push_back(std::move(only));
    return bodies;
}

bool same_ranges(const std::vector<hook::Range>& a, const std::vector<hook::Range>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first || a[i].second != b[i].second) return false;
    }
    return true;
}

std::string body_tag(const std::string& body_mode, bool has_plans, std::size_t k) {
    if (body_mode == "context" && has_plans) return fmt::format("_g{}", k + 1);
    return "";
}

std::string cut_name(const std::string& slug, std::size_t i, std::size_t n) {
    if (n > 1) return fmt::format("{}_v{}_9x16.mp4", slug, i + 1);
    return fmt::format("{}_9x16.mp4", slug);
}

namespace {

// The size note of a cut is named after the cut's file: a note numbered by
// variant would speak for "clip_9x16.mp4" in one run and "clip_v1_9x16.mp4"
// in the next, and the older file would then pass for the user's change.
fs::path size_note_path(const fs::path& work_dir, const fs::path& cut) {
    return work_dir / util::path_from_utf8(util::path_text(cut.filename()) + ".size.txt");
}

// The n-th name a changed cut is kept under, beside it.
fs::path changed_cut_path(const fs::path& cut, int n) {
    const std::string stem = util::path_text(cut.stem());
    const std::string ext = util::path_text(cut.extension());
    return cut.parent_path() / util::path_from_utf8(n == 1 ? fmt::format("{}.changed{}", stem, ext)
                                                           : fmt::format("{}.changed-{}{}", stem, n, ext));
}

// A file written through temporary files, and those files' names.
void add_with_temps(std::vector<fs::path>& names, const fs::path& file) {
    names.push_back(file);
    for (auto& temp : util::widest_temp_paths(file)) names.push_back(std::move(temp));
}

}  // namespace

std::size_t longest_clip_name(const std::string& slug, std::size_t variants) {
    const fs::path folder = util::path_from_utf8(slug);
    std::vector<fs::path> names{folder};
    // The clip's one cut, and the widest of several; the hooked and the
    // hookless render, the two-pass join and the stand-in copy all write a
    // cut through the same temporary names.
    for (const std::size_t n : {std::size_t{1}, std::max<std::size_t>(variants, 1)}) {
        const fs::path cut = util::path_from_utf8(cut_name(slug, n - 1, n));
        add_with_temps(names, cut);
        for (const auto& piece : render::segment_piece_paths(util::own_part_path(cut, util::kWidestPid))) {
            add_with_temps(names, piece);
        }
        add_with_temps(names, size_note_path(folder, cut).filename());
        names.push_back(changed_cut_path(cut, kLastFreeNumber));
    }
    std::size_t longest = 0;
    for (const auto& name : names) longest = std::max(longest, util::path_text(name.filename()).size());
    return longest;
}

// A name the file system cannot hold fails the clip only once its cut is
// made (the note written after it is the longest name), and again on every
// run: the clip is refused before anything is made for it. Only as many cuts
// as the hook choice gives are counted.
Status names_fit(const fs::path& clip, const std::string& slug, std::size_t variants, bool slugs_option) {
    const std::size_t longest = longest_clip_name(slug, hook::hook_count(variants));
    if (longest <= util::kNameLimit) return {};
    const std::size_t over = longest - util::kNameLimit;
    std::string advice = "rename the clip";
    if (slugs_option) {
        advice += fmt::format(", or give it a results-folder name of at most {} bytes with --slugs",
                              slug.size() > over ? slug.size() - over : 0);
    }
    return fail(fmt::format("{}: the name is too long for the files made from it (the longest would be {} bytes, "
                            "where a file name holds {}); {}",
                            util::printable(util::path_text(clip.filename())), longest, util::kNameLimit, advice));
}

namespace {

// A folder where a cut goes: rendering would only fail at the end, leaving
// the cut's temporary file, on every run.
std::string folder_at_cut_text(const fs::path& cut) {
    return fmt::format("{} is a folder, where a cut of this clip goes; move or rename the folder",
                       util::printable(util::path_text(cut)));
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

Status no_folder_at_cut_names(const fs::path& out_dir, const std::string& slug, std::size_t variants) {
    // The one cut and, with variants, each numbered one: how many plans the
    // hook stage gives is known only after the work.
    const std::size_t cuts = hook::hook_count(variants);
    std::vector<std::string> names{cut_name(slug, 0, 1)};
    if (cuts > 1) {
        for (std::size_t i = 0; i < cuts; ++i) names.push_back(cut_name(slug, i, cuts));
    }
    for (const auto& name : names) {
        const fs::path cut = out_dir / util::path_from_utf8(name);
        if (is_folder(cut)) return fail(folder_at_cut_text(cut));
    }
    return {};
}

std::string ranges_text(const std::vector<hook::Range>& ranges) {
    std::string out = "[";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i) out += ", ";
        out += "(" + util::format_f64(ranges[i].first) + ", " + util::format_f64(ranges[i].second) + ")";
    }
    return out + "]";
}

std::string cut_key(const std::string& fingerprint, const std::vector<hook::Range>& ranges,
                    const hook::HookPlan& plan) {
    return fmt::format("{}|{}|{:.3f}|{:.3f}", fingerprint, ranges_text(ranges), plan.hook_start, plan.hook_end);
}

std::vector<double> cumulative_offsets(const std::vector<hook::Range>& ranges) {
    std::vector<double> out;
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        total += ranges[i].second - ranges[i].first;
        out.push_back(total);
    }
    return out;
}

std::vector<std::string> format_spans(const std::vector<hook::Range>& segments) {
    std::vector<std::string> out;
    for (const auto& [s, e] : segments) out.push_back(fmt::format("{:.1f}-{:.1f}s", s, e));
    return out;
}

std::string edited_fingerprint(const transcript::Transcript& edited) {
    return fmt::format("{:016x}", look_hash(util::json_compact(transcript::serialize_transcript(edited))));
}

namespace {

// Where the plan puts the captions, as the captions' record notes it.
std::string placement_text(const std::optional<reframe::ReframePlan>& plan) {
    if (!plan) return "none";
    return fmt::format("{},{}", plan->caption_align, plan->caption_margin);
}

// What of the plan shapes the picture, hashed like the look.
std::string picture_fingerprint(const std::optional<reframe::ReframePlan>& plan) {
    if (!plan) return "none";
    // The explanations and statistics of a plan change nothing on screen; a
    // new wording of a reason must not remake every cut.
    Json shape = reframe::serialize_reframe_plan(*plan);
    for (const char* key : {"reason", "face_presence", "median_face_width", "caption_reason", "scene"}) {
        shape.erase(key);
    }
    return fmt::format("{:016x}", look_hash(util::json_compact(shape)));
}

// The shapes of the notes of what a body was made with, as their writers
// give them.
bool is_placement_text(std::string_view note) {
    if (note == "none") return true;
    const auto comma = note.find(',');
    const auto number = [](std::string_view digits) {
        return !digits.empty() && digits.size() <= 10 &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return comma != std::string_view::npos && number(note.substr(0, comma)) && number(note.substr(comma + 1));
}

bool is_hash_text(std::string_view note) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return note.size() == 16 && std::all_of(note.begin(), note.end(), hex);
}

bool is_picture_fingerprint(std::string_view note) { return note == "none" || is_hash_text(note); }

// The edit's fingerprint, empty for captions made without one.
bool is_edit_note(std::string_view note) { return note.empty() || is_hash_text(note); }

// A file's size in bytes as text; empty when it cannot be read. A cut's note
// holds no modification time: copying a project renews it without changing
// a byte, and every cut would be made again.
std::string size_text(const fs::path& file) {
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    return ec ? std::string() : std::to_string(bytes);
}

Result<std::vector<hook::Range>> read_ranges(const fs::path& path) {
    return util::read_json(path, [](const Json& v) { return hook::deserialize_ranges(v); });
}

Json ranges_json(const std::vector<hook::Range>& ranges) {
    Json list = Json::array();
    for (const auto& r : ranges) list.push_back(hook::serialize_range(r));
    return list;
}

// Copies through this process's temporary sibling so a failed copy never
// leaves half a video under the cut's name, and the next run knows a killed
// copy's file for debris.
Status copy_into_place(const fs::path& from, const fs::path& to, const render::Placement& place) {
    const fs::path temp = util::own_part_path(to);
    std::error_code cleanup;
    if (auto claimed = util::claim_temp_file(temp); !claimed) return claimed;
    if (auto copied = util::copy_file(from, temp); !copied) {
        fs::remove(temp, cleanup);
        return fail(std::move(copied.error()).context(fmt::format("copying {} to {}", util::path_text(from),
                                                                   util::path_text(to))));
    }
    auto moved = place(temp, to);
    if (!moved) fs::remove(temp, cleanup);
    return moved;
}

// The state of one body while its captions, render and cuts are made.
struct Body {
    Body(const BodyGroup& g, std::string t) : group(g), tag(std::move(t)) {}

    const BodyGroup& group;
    std::string tag;
    fs::path ass, subtitle_json, render_json, ranges_json, edited_txt, placement_txt, picture_txt, stitched, video;
    bool whole = false;
    bool multi = false;
    std::optional<render::Span> span;
    double seconds = 0.0;
    std::optional<render::RenderResult> rendered;  // made during this call
    std::optional<render::RenderResult> result;    // the body's record
    bool captions_made = false;
};

class CutMaker {
public:
    CutMaker(const CutsInput& in) : in_(in) {
        out_dir_ = config::out_dir(in.cfg, in.root);
        n_ = in.hooks.size();
        outcome_.outputs.assign(n_, std::nullopt);
    }

    Result<CutsOutcome> run(std::vector<StageTiming>& timings) {
        const double D = in_.job.media.duration;
        auto groups = body_groups(in_.hooks, in_.cfg.edit.body_mode, D);
        const double w = 0.81 / static_cast<double>(groups.size());
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const double b = 0.19 + static_cast<double>(k) * w;
            Body body(groups[k], body_tag(in_.cfg.edit.body_mode, n_ > 0, k));
            describe(body, D);
            auto sub = caption_body(body, b, w);
            if (!sub) return tl::unexpected(std::move(sub.error()));
            if (auto st = render_body(body, b, w); !st) return tl::unexpected(std::move(st.error()));
            outcome_.subtitle = *sub;
            if (body.result) outcome_.render = *body.result;
        }
        timings.push_back(StageTiming{"subtitle", caption_secs_, !any_captions_});
        timings.push_back(StageTiming{"render", render_secs_, !any_render_});
        return std::move(outcome_);
    }

private:
    // The body's captions, made when due, with their line.
    Result<subtitle::SubtitleResult> caption_body(Body& body, double b, double w) {
        progress::stage(b, b + 0.05 * w, "Writing captions");
        auto clock = Clock::now();
        auto sub = captions(body);
        if (!sub) return sub;
        // A stored record names the captions where an earlier run, perhaps
        // before the project moved, wrote them.
        sub->ass_path = util::path_text(body.ass);
        if (body.captions_made) any_captions_ = true;
        say("    {} caption cards, {} words on screen\n", sub->groups, sub->words_used);
        caption_secs_ += seconds_since(clock);
        return sub;
    }

    // The body's render and cuts. Each cut's test reads its edit record, so it
    // is made once and serves both the render need and the cut.
    Status render_body(Body& body, double b, double w) {
        auto clock = Clock::now();
        std::vector<bool> cut_due;
        for (std::size_t i : body.group.members) cut_due.push_back(variant_needs_edit(i, body));
        bool due = n_ > 0 ? std::find(cut_due.begin(), cut_due.end(), true) != cut_due.end()
                          : stage_needs_run(body.render_json, Stage::Render, in_.force, in_.from) ||
                                is_missing(body.video) || cut_replaced(body.video) || in_.look_changed ||
                                body.captions_made || picture_changed(body) || hooked_cut_left(body);
        if (!due && !stored_render_reads(body)) {
            // Every cut of the body is made again, each through the test that
            // keeps a cut the user changed aside before its name is used.
            due = true;
            cut_due.assign(cut_due.size(), true);
        }
        progress::stage(b + 0.05 * w, b + 0.95 * w, body.multi ? "Stitching the story together" : "Rendering");

        const std::size_t failed_before = outcome_.failed_cuts;
        Status made = !due     ? reuse_body(body)
                      : n_ == 0 ? render_single(body)
                                : make_body_cuts(body, cut_due, b, w);
        if (!made) return made;
        if (!body.result && outcome_.failed_cuts > failed_before) {
            // Every due cut of the body failed before anything was rendered
            // (each with its line): nothing is recorded, and the failed cuts
            // end the clip. A first run has no stored render to fall back on.
            render_secs_ += seconds_since(clock);
            return {};
        }
        if (!body.result) {
            if (auto st = read_stored_render(body); !st) return st;
        }
        if (due) {
            any_render_ = true;
            if (auto st = record_body(body); !st) return st;
        }
        say("    encoded with {}{}\n", body.result->encoder, body.result->fell_back ? " (fallback)" : "");
        render_secs_ += seconds_since(clock);
        return {};
    }

    // A render record damaged by an edit or a crash, or lost, would fail the
    // clip on every run while its cuts stand: it is made again instead.
    bool stored_render_reads(const Body& body) const {
        auto stored = util::read_json(body.render_json, render::deserialize_render_result);
        if (stored) return true;
        say_made_again(stored.error().joined(), "rendering");
        return false;
    }

    Status read_stored_render(Body& body) {
        auto stored = util::read_json(body.render_json, render::deserialize_render_result);
        if (!stored) return tl::unexpected(std::move(stored.error()));
        body.result = *stored;
        // Recorded before the project was moved, the path names the old
        // folders: the file is this run's of that name, the body video in
        // the work folder or a cut in out/.
        const fs::path name = util::path_from_utf8(stored->output).filename();
        body.result->output = util::path_text(name == body.video.filename() ? body.video : out_dir_ / name);
        return {};
    }

    // Hooks that went since the last run (the text model off, their list
    // damaged or its settings lost) left their cut, which opens on a hook,
    // under the one cut's name, with its records beside it, or the body
    // video recorded in place of the cut: the whole clip's cut is due.
    bool hooked_cut_left(const Body& body) const {
        if (!edit_records().empty()) return true;
        auto stored = util::read_json(body.render_json, render::deserialize_render_result);
        return stored && util::path_from_utf8(stored->output).filename() != body.video.filename();
    }

    // Nothing is due: the body's record and its cuts stand.
    Status reuse_body(Body& body) {
        if (auto st = read_stored_render(body); !st) return st;
        for (std::size_t i : body.group.members) outcome_.outputs[i] = util::path_text(cut_path(i));
        return {};
    }

    // No hooks: the body is the clip's one cut.
    Status render_single(Body& body) {
        if (auto st = keep_changed_cut(body.video); !st) return st;
        remove_edit_records();
        auto source = stitch_story(body);
        if (!source) return tl::unexpected(std::move(source.error()));
        auto made = render_stage(body, *source);
        if (!made) return tl::unexpected(std::move(made.error()));
        body.result = *made;
        return {};
    }

    // Every due cut of the body's members; the others stand as they are.
    Status make_body_cuts(Body& body, const std::vector<bool>& cut_due, double b, double w) {
        auto source = stitch_story(body);
        if (!source) return tl::unexpected(std::move(source.error()));
        const bool one_pass = edit::one_pass_transition(edit::transition_name(in_.cfg.edit.transition));
        const std::size_t m = std::max<std::size_t>(body.group.members.size(), 1);
        for (std::size_t j = 0; j < body.group.members.size(); ++j) {
            const std::size_t i = body.group.members[j];
            if (!cut_due[j]) {
                outcome_.outputs[i] = util::path_text(cut_path(i));
                continue;
            }
            if (auto cut = make_cut(i, j, m, body, *source, b, w, one_pass); !cut) return cut;
        }
        return {};
    }

    // What the next run compares against: the render record, the ranges of a
    // tagged body, the picture the body was made with and, without hooks, the
    // size of the cut it is.
    Status record_body(const Body& body) {
        if (auto st = util::write_json(body.render_json, render::serialize_render_result(*body.result)); !st) return st;
        if (!body.tag.empty()) {
            if (auto st = util::write_json(body.ranges_json, ranges_json(body.group.ranges)); !st) return st;
        }
        if (n_ == 0) {
            if (auto st = note_size(body.video); !st) return st;
        }
        return util::write_file_atomic(body.picture_txt, picture_fingerprint(in_.plan));
    }

    void describe(Body& body, double D) {
        const auto& wd = in_.job.work_dir;
        body.ass = wd / fmt::format("captions{}.ass", body.tag);
        body.subtitle_json = wd / fmt::format("subtitle{}.json", body.tag);
        body.render_json = wd / fmt::format("render{}.json", body.tag);
        body.ranges_json = wd / fmt::format("body{}.ranges.json", body.tag);
        body.edited_txt = wd / fmt::format("captions{}.edited.txt", body.tag);
        body.placement_txt = wd / fmt::format("captions{}.placement.txt", body.tag);
        body.picture_txt = wd / fmt::format("render{}.plan.txt", body.tag);
        body.stitched = wd / fmt::format("stitched{}.mp4", body.tag);
        body.video = n_ > 0 ? wd / fmt::format("body{}.mp4", body.tag) : out_dir_ / cut_name(in_.job.slug, 0, 1);
        const auto& r = body.group.ranges;
        body.whole = r.size() == 1 && r[0].first <= 0.01 && r[0].second >= D - 0.01;
        body.multi = r.size() >= 2;
        if (r.size() == 1 && !body.whole) body.span = r[0];
        for (const auto& [s, e] : r) body.seconds += e - s;
    }

    // The captions are written for one set of ranges; a stored file made for
    // other ranges (a new trim or story) would drift from the picture, so every
    // body remembers the ranges its captions were made for.
    bool ranges_changed(const Body& body) {
        auto stored = read_ranges(body.ranges_json);
        if (!stored && !is_missing(body.ranges_json)) say_made_again(stored.error().joined(), "writing the captions");
        return !stored || !same_ranges(*stored, body.group.ranges);
    }

    // The user's edited captions are read on every run, but the captions are
    // only made when due: each body remembers which edit (if any) its
    // captions were made from. Captions stored without that note were made
    // without an edit.
    bool edit_changed(const Body& body) {
        if (is_missing(body.edited_txt)) return !in_.edited_from.empty();
        return whole_note(body.edited_txt, is_edit_note, "writing the captions") != in_.edited_from;
    }

    // A stored record's text, trimmed; none when it does not read.
    static std::optional<std::string> stored_note(const fs::path& path) {
        auto stored = util::read_text_file(path);
        if (!stored) return std::nullopt;
        return std::string(util::trim(*stored));
    }

    // The framing plan is made again on every run with vision data, and a
    // clip whose face/motion analysis failed once gets a real plan later:
    // captions placed for another plan, and a picture framed by one, are
    // stale. Records made before these notes existed count as stale too.
    bool placement_changed(const Body& body) {
        return whole_note(body.placement_txt, is_placement_text, "writing the captions") != placement_text(in_.plan);
    }
    bool picture_changed(const Body& body) {
        return whole_note(body.picture_txt, is_picture_fingerprint, "rendering") != picture_fingerprint(in_.plan);
    }

    // A stored note of a shape its writer never gives (cut short, edited) is
    // damaged: named once, with what is done again, and taken as changed.
    std::optional<std::string> whole_note(const fs::path& path, bool (*whole)(std::string_view),
                                          std::string_view doing) {
        auto note = stored_note(path);
        if (!note || whole(*note)) return note;
        if (std::find(named_notes_.begin(), named_notes_.end(), path) == named_notes_.end()) {
            named_notes_.push_back(path);
            say_made_again(fmt::format("reading {}: not a note this program writes", util::path_text(path)), doing);
        }
        return std::nullopt;
    }

    // A finished cut stands only while it is the file this program wrote: one
    // replaced or damaged since has another size than its note. A file with
    // no note cannot be told from the user's: it is made again (and the file
    // kept aside first).
    bool cut_replaced(const fs::path& cut) const {
        const std::string size = size_text(cut);
        return size.empty() || stored_note(size_note(cut)) != size;
    }

    fs::path size_note(const fs::path& cut) const { return size_note_path(in_.job.work_dir, cut); }
    Status note_size(const fs::path& cut) const { return util::write_file_atomic(size_note(cut), size_text(cut)); }

    // A file under a cut's name is this program's while its note gives its
    // size. Any other (the user's trim saved over the cut, or a file no run
    // of this project noted: its work folder deleted, another project's cut
    // in a shared out folder) is their work: before a new cut takes its name
    // it is moved aside.
    Status keep_changed_cut(const fs::path& cut) const {
        const std::string size = size_text(cut);
        const auto note = stored_note(size_note(cut));
        if (size.empty() || note == size) return {};
        auto kept = set_aside(cut, "keeping your changed {} aside");
        if (!kept) return fail(std::move(kept.error()));
        if (*kept) say_kept(cut, **kept, note.has_value());
        return {};
    }

    // Moves whatever lies at the cut's name to the first free changed-cut
    // name, never over another file; none when nothing was there by then.
    // A failure is worded by `doing`, with the cut's path in it; `for_good`,
    // when given, tells the one no wait mends (every name taken) from the
    // system's.
    Result<std::optional<fs::path>> set_aside(const fs::path& cut, fmt::format_string<std::string> doing,
                                              bool* for_good = nullptr) const {
        auto kept = move_to_free_name(cut, [&](int n) { return changed_cut_path(cut, n); });
        const auto context = [&] { return fmt::format(doing, util::printable(util::path_text(cut))); };
        if (!kept) {
            if (is_missing(cut)) return std::optional<fs::path>();
            return tl::unexpected(std::move(kept.error()).context(context()));
        }
        if (!*kept) {
            if (for_good) *for_good = true;
            return fail(AppError(fmt::format("every name from {} to {} is taken; the file stays, and this cut is not "
                                             "made",
                                             util::printable(util::path_text(changed_cut_path(cut, 1).filename())),
                                             util::printable(util::path_text(
                                                 changed_cut_path(cut, kLastFreeNumber).filename()))))
                            .context(context()));
        }
        return kept;
    }

    // Only a noted cut is known to be one this project made: of a file with
    // no note (its work folder deleted, another project's cut, a run stopped
    // before its note) the line says no more than that.
    void say_kept(const fs::path& cut, const fs::path& kept, bool noted) const {
        const std::string at = util::printable(util::path_text(cut)), as = util::printable(util::path_text(kept));
        if (noted) {
            say("    {} was changed after it was made; your file is kept as {}\n", at, as);
        } else {
            say("    {} was not noted by any run of this project; your file is kept as {}\n", at, as);
        }
    }

    // The last step of every cut: the finished file takes the cut's name only
    // where nothing lies, so a file put there while the cut rendered (the
    // user's export, another project's cut in a shared out folder) is never
    // replaced. Whatever is found there is moved aside first; this run's own
    // earlier cut, known by its noted size, is then removed, anything else
    // kept as a changed cut.
    Status place_cut(const fs::path& temp, const fs::path& cut) const {
        for (int tries = 0; tries < 3; ++tries) {
            auto placed = util::rename_if_free(temp, cut);
            if (!placed) return fail(std::move(placed.error()));
            if (*placed) return {};
            if (auto st = clear_cut_name(temp, cut); !st) return st;
        }
        return fail(AppError::from_errno(EEXIST));
    }

    // Where no wait can free the cut's name (a folder there, every name a
    // found file is kept under taken), the finished file goes at once: a
    // placement that took it away is not tried again, and no piece of the
    // cut is left in the out folder.
    Status clear_cut_name(const fs::path& temp, const fs::path& cut) const {
        const auto give_up = [&](AppError why) -> Status {
            std::error_code ec;
            fs::remove(temp, ec);
            return fail(std::move(why));
        };
        if (is_folder(cut)) return give_up(AppError(folder_at_cut_text(cut)));
        // It may be this run's own earlier cut: not called the user's yet.
        bool for_good = false;
        auto kept = set_aside(cut, "moving {} aside", &for_good);
        if (!kept) return for_good ? give_up(std::move(kept.error())) : fail(std::move(kept.error()));
        if (!*kept) return {};
        const std::string size = size_text(**kept);
        const auto note = stored_note(size_note(cut));
        if (!size.empty() && note == size) {
            std::error_code ec;
            fs::remove(**kept, ec);
            return {};
        }
        say_kept(cut, **kept, note.has_value());
        return {};
    }

    render::Placement placement() const {
        return [this](const fs::path& temp, const fs::path& cut) { return place_cut(temp, cut); };
    }

    Result<subtitle::SubtitleResult> captions(Body& body) {
        // Captions made from an earlier transcript would show its words over
        // this run's transcript, so a fresh transcription re-makes them too.
        const bool due = stage_needs_run(body.subtitle_json, Stage::Subtitle, in_.force, in_.from) ||
                         is_missing(body.ass) || in_.look_changed || ranges_changed(body) ||
                         in_.job.fresh_transcript || edit_changed(body) || placement_changed(body);
        if (!due) {
            auto stored = util::read_json(body.subtitle_json, subtitle::deserialize_subtitle_result);
            Status whole = stored ? subtitle::check_ass(body.ass) : Status(tl::unexpected(stored.error()));
            if (whole) return stored;
            // Damaged by an edit or a crash, the captions would fail the clip
            // on every run, or a cut only when it is made again: they are
            // made again now, as any record derived from the transcript.
            say_made_again(whole.error().joined(), "writing the captions");
        }

        std::optional<subtitle::CaptionPlacement> placement;
        if (in_.plan) placement = subtitle::CaptionPlacement{in_.plan->caption_align, in_.plan->caption_margin};
        Result<subtitle::SubtitleResult> written;
        if (body.multi || !body.tag.empty()) {
            auto retimed = edit::retime_transcript(in_.transcript, body.group.ranges);
            written = subtitle::write_ass(in_.cfg, retimed, placement, 0.0, cumulative_offsets(body.group.ranges),
                                          body.ass);
        } else {
            written = subtitle::write_ass(in_.cfg, in_.transcript, placement, body.span ? body.span->first : 0.0, {},
                                          body.ass);
        }
        if (!written) return tl::unexpected(std::move(written.error()).context("stage `subtitle` failed"));
        if (auto st = util::write_json(body.subtitle_json, subtitle::serialize_subtitle_result(*written)); !st) {
            return tl::unexpected(std::move(st.error()));
        }
        if (auto st = util::write_json(body.ranges_json, ranges_json(body.group.ranges)); !st) {
            return tl::unexpected(std::move(st.error()));
        }
        if (auto st = util::write_file_atomic(body.edited_txt, in_.edited_from); !st) {
            return tl::unexpected(std::move(st.error()));
        }
        if (auto st = util::write_file_atomic(body.placement_txt, placement_text(in_.plan)); !st) {
            return tl::unexpected(std::move(st.error()));
        }
        body.captions_made = true;
        return written;
    }

    // Plan i's finished cut and its record.
    fs::path cut_path(std::size_t i) const { return out_dir_ / cut_name(in_.job.slug, i, n_); }
    fs::path edit_record(std::size_t i) const { return in_.job.work_dir / fmt::format("edit_{}.json", i + 1); }

    // `--from edit` re-runs the edit stage itself: every cut is made again.
    bool from_edit() const { return in_.from && *in_.from == Stage::Edit; }

    bool variant_needs_edit(std::size_t i, const Body& body) {
        const fs::path record = edit_record(i);
        // The edit is the last stage: any --from makes the cut again.
        if (stage_needs_run(record, Stage::Edit, in_.force, in_.from)) return true;
        if (is_missing(cut_path(i))) return true;
        if (cut_replaced(cut_path(i))) return true;
        // Captions made in this run are not yet burned into the stored cut.
        if (body.captions_made) return true;
        if (picture_changed(body)) return true;
        auto stored = util::read_json(record, edit::deserialize_edit_result);
        if (!stored) {
            say_made_again(stored.error().joined(), "making the cut");
            return true;
        }
        return stored->key != cut_key(in_.fingerprint, body.group.ranges, in_.hooks[i]);
    }

    // The records of earlier cuts, "edit_<n>.json" as edit_record names
    // them; any other file there (a note of the user's) stays.
    void remove_edit_records() {
        for (const auto& record : edit_records()) {
            std::error_code rm;
            fs::remove(record, rm);
        }
    }

    std::vector<fs::path> edit_records() const {
        std::vector<fs::path> found;
        std::error_code ec;
        fs::directory_iterator it(in_.job.work_dir, ec);
        if (ec) return found;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!is_edit_record_name(util::path_text(it->path().filename()))) continue;
            std::error_code st;
            if (!fs::is_regular_file(it->symlink_status(st)) || st) continue;  // never written as a link
            found.push_back(it->path());
        }
        return found;
    }

    static bool is_edit_record_name(std::string_view name) {
        constexpr std::string_view head = "edit_", tail = ".json";
        if (!name.starts_with(head) || !name.ends_with(tail)) return false;
        const std::string_view n = name.substr(head.size(), name.size() - head.size() - tail.size());
        if (n.empty() || n.size() > 20 || n.front() == '0') return false;
        return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    Result<fs::path> stitch_story(const Body& body) {
        if (!body.multi) return in_.job.clip;
        auto st = edit::stitch_segments(in_.hw, in_.job.media, in_.job.clip, body.group.ranges, body.stitched);
        if (!st) return tl::unexpected(std::move(st.error()).context("stitching the edit"));
        progress::set_label("Rendering");
        return body.stitched;
    }

    // How the body video's picture starts in the recording: a stitched
    // story's from its first range, read as the stitch reads it.
    render::MediaInput body_read(const Body& body, const fs::path& source) const {
        if (body.multi) return render::MediaInput{in_.job.clip, render::Span{body.group.ranges.front()}};
        return render::MediaInput{source, body.span};
    }

    // The plan as the body's picture sees it: a stitched body plays the kept
    // ranges end to end, so a panning crop must follow its own clock there.
    std::optional<reframe::ReframePlan> body_plan(const Body& body) const {
        if (in_.plan && body.multi) return edit::plan_on_stitched_clock(*in_.plan, body.group.ranges);
        return in_.plan;
    }

    // With `--from edit` the cuts are joined again from the body video of an
    // earlier run, as long as nothing changed what it shows (captions made
    // this run or after it, the look) and its record reads.
    std::optional<render::RenderResult> existing_body(const Body& body) {
        if (!from_edit() || in_.force || n_ == 0 || body.captions_made || in_.look_changed || picture_changed(body))
            return std::nullopt;
        std::error_code ec_video, ec_ass;
        const auto video_time = fs::last_write_time(body.video, ec_video);
        const auto ass_time = fs::last_write_time(body.ass, ec_ass);
        if (ec_video || ec_ass || video_time < ass_time) return std::nullopt;
        auto stored = util::read_json(body.render_json, render::deserialize_render_result);
        if (!stored) return std::nullopt;
        return *stored;
    }

    Result<render::RenderResult> render_stage(Body& body, const fs::path& source) {
        if (body.rendered) return *body.rendered;
        if (auto kept = existing_body(body)) {
            body.rendered = *kept;
            return *kept;
        }
        progress::set_timed(true, body.seconds);
        // Without hooks the body is the clip's cut.
        const render::Placement place = n_ == 0 ? placement() : render::Placement(render::replace_output);
        auto made = render::render_clip(in_.root, in_.cfg, in_.hw, source, body.ass, in_.job.work_dir, body.video,
                                        body_plan(body), body.span, place);
        progress::set_timed(false, 0.0);
        if (!made) return tl::unexpected(std::move(made.error()).context("stage `render` failed"));
        body.rendered = *made;
        return *made;
    }

    // The cut's record, then its size: a run stopped between the two leaves
    // a cut without a note, which the next run keeps aside and makes again.
    Status record_cut(std::size_t i, const edit::EditResult& r) {
        if (auto st = util::write_json(edit_record(i), edit::serialize_edit_result(r)); !st) return st;
        return note_size(cut_path(i));
    }

    // Makes cut i, the j-th of the body's m members; only called for a cut
    // whose test found it due.
    Status make_cut(std::size_t i, std::size_t j, std::size_t m, Body& body, const fs::path& source, double b,
                    double w, bool one_pass) {
        const std::string name = cut_name(in_.job.slug, i, n_);
        const fs::path cut = out_dir_ / name;
        const auto& plan = in_.hooks[i];
        if (auto kept = keep_changed_cut(cut); !kept) {
            // The user's file stays under the cut's name: no new cut over it.
            say("    v{}: {}\n", i + 1, kept.error().joined());
            ++outcome_.failed_cuts;
            return {};
        }
        // One pass, two passes and the body standing in all write the cut
        // through the same temporary name: a file of someone else's there
        // is told once, and ends the clip.
        if (auto free = util::check_temp_name(util::own_part_path(cut)); !free) return free;
        std::error_code ec;
        fs::remove(edit_record(i), ec);

        const double lo = b + 0.05 * w + static_cast<double>(j) * 0.9 * w / static_cast<double>(m);
        const double hi = b + 0.05 * w + static_cast<double>(j + 1) * 0.9 * w / static_cast<double>(m);
        progress::stage(lo, hi, n_ >= 2 ? "Rendering the cuts" : "Rendering");
        const render::HookJoin join = render::make_hook_join(in_.cfg, plan);
        const double total = join.hook_seconds + join.hold_secs + body.seconds - join.fade_secs;
        progress::set_timed(true, total);
        render::HookRenderResult attempt;
        // The one-pass graph shares one crop between the hook (source clock)
        // and the body; a stitched body's panning crop runs on another clock,
        // so that case goes through the two-pass join.
        const bool pans_over_stitch = body.multi && in_.plan && in_.plan->moving;
        if (one_pass && !pans_over_stitch) {
            attempt = render::render_with_hook(in_.root, in_.cfg, in_.hw, render::MediaInput{source, body.span},
                                               in_.job.clip, in_.job.media.duration, body.ass, in_.job.work_dir, cut,
                                               in_.plan, join, render::kReplaceWait, placement());
        } else {
            attempt = tl::unexpected(render::HookRenderError{render::HookFailure::Render,
                                                             AppError("using the two-pass join")});
        }
        progress::set_timed(false, 0.0);

        if (attempt) {
            edit::EditResult er{attempt->output, join.hook_seconds, body.seconds, total, attempt->encoder,
                                cut_key(in_.fingerprint, body.group.ranges, plan)};
            say("    v{}: hook {:.1f}s + body {:.1f}s = {:.1f}s -> {}\n", i + 1, join.hook_seconds, body.seconds,
                total, name);
            if (auto st = record_cut(i, er); !st) return st;
            if (!body.result) body.result = *attempt;
            outcome_.outputs[i] = attempt->output;
            return {};
        }
        if (attempt.error().kind == render::HookFailure::Replace) {
            // The new cut exists only as its temporary file; what sits under
            // the cut's name is the old one, which must not be reported as made.
            say("    v{}: {}\n", i + 1, attempt.error().error.joined());
            ++outcome_.failed_cuts;
            return {};
        }
        // A full disk takes the two-pass join's cut as it took this one.
        if (ffcmd::reports_full_disk(attempt.error().error))
            return fail(std::move(attempt.error().error).context("stage `render` failed"));
        if (one_pass && !pans_over_stitch) {
            say("    v{} one-pass render failed, using two passes: {}\n", i + 1,
                util::printable(ffcmd::failure_line(attempt.error().error.joined())));
        }
        auto video = render_stage(body, source);
        if (!video) return tl::unexpected(std::move(video.error()));
        auto joined = edit::join_hook_body(in_.cfg, in_.hw, body.video, plan, in_.job.work_dir, cut, placement(),
                                           body_read(body, source));
        if (joined) {
            joined->key = cut_key(in_.fingerprint, body.group.ranges, plan);
            if (auto st = record_cut(i, *joined); !st) return st;
            outcome_.outputs[i] = joined->output;
            if (!body.result) body.result = *video;
            return {};
        }
        // The body's copy would not fit where the join's cut did not.
        if (ffcmd::reports_full_disk(joined.error())) return fail(std::move(joined.error()).context("stage `render` failed"));
        say("    v{} edit failed: {}\n", i + 1, util::printable(ffcmd::failure_line(joined.error().joined())));
        if (!body.result) body.result = *video;
        if (auto copied = copy_into_place(body.video, cut, placement()); copied) {
            // The stand-in is this run's file like any cut: without its size
            // noted, the next run would keep it aside as the user's change.
            if (auto st = note_size(cut); !st) return st;
            outcome_.outputs[i] = util::path_text(cut);
        } else {
            say("    v{}: the body video could not stand in for the cut: {}\n", i + 1, copied.error().joined());
            ++outcome_.failed_cuts;
        }
        return {};
    }

    const CutsInput& in_;
    fs::path out_dir_;
    std::size_t n_ = 0;
    CutsOutcome outcome_;
    double caption_secs_ = 0.0, render_secs_ = 0.0;
    bool any_captions_ = false, any_render_ = false;
    std::vector<fs::path> named_notes_;  // damaged notes told this run
};

}  // namespace

Result<CutsOutcome> make_cuts(const CutsInput& in, std::vector<StageTiming>& timings) {
    CutMaker maker(in);
    return maker.run(timings);
}

}  // namespace pipeline
