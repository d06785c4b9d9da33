// Hook plan record and the body-timeline arithmetic over its kept ranges.
#include "hook.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace hook {

using util::Json;

std::vector<Range> kept_segments(const HookPlan& plan) {
    if (!plan.segments.empty()) return plan.segments;
    return {{plan.trim_start, plan.trim_end}};
}

double kept_seconds(const HookPlan& plan) {
    double total = 0.0;
    for (const auto& [start, end] : kept_segments(plan)) total += end - start;
    return total;
}

OutputTime source_to_output_time(const HookPlan& plan, double t) {
    double total = 0.0;
    for (const auto& [start, end] : kept_segments(plan)) {
        if (t >= start - 0.000001 && t < end) return {true, total + std::max(t - start, 0.0)};
        total += end - start;
    }
    return {false, total};
}

Json serialize_range(const Range& r) { return Json::array({r.first, r.second}); }

Json serialize_hook_plan(const HookPlan& plan) {
    Json j = Json::object();
    j["trim_start"] = plan.trim_start;
    j["trim_end"] = plan.trim_end;
    j["hook_start"] = plan.hook_start;
    j["hook_end"] = plan.hook_end;
    j["hook_style"] = plan.hook_style;
    j["title"] = plan.title;
    j["reasoning"] = plan.reasoning;
    j["adjustments"] = plan.adjustments;
    Json segments = Json::array();
    for (const auto& r : plan.segments) segments.push_back(serialize_range(r));
    j["segments"] = std::move(segments);
    j["segments_for"] = plan.segments_for;
    return j;
}

Json serialize_plans(const std::vector<HookPlan>& plans) {
    Json list = Json::array();
    for (const auto& p : plans) list.push_back(serialize_hook_plan(p));
    return list;
}

Range deserialize_range(const Json& v) {
    if (!v.is_array()) throw util::JsonError("invalid type: expected a (start, end) pair as an array of two numbers");
    if (v.size() != 2) {
        throw util::JsonError(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
    }
    return {util::as_f64(v[0]), util::as_f64(v[1])};
}

std::vector<Range> deserialize_ranges(const Json& v) {
    std::vector<Range> out;
    for (const auto& e : util::as_array(v)) out.push_back(deserialize_range(e));
    return out;
}

HookPlan deserialize_hook_plan(const Json& v) {
    util::expect_object(v, "struct HookPlan");
    HookPlan p;
    p.trim_start = util::get_f64(v, "trim_start");
    p.trim_end = util::get_f64(v, "trim_end");
    p.hook_start = util::get_f64(v, "hook_start");
    p.hook_end = util::get_f64(v, "hook_end");
    p.hook_style = util::get_string(v, "hook_style");
    p.title = util::get_string(v, "title");
    p.reasoning = util::get_string(v, "reasoning");
    p.adjustments = util::get_list<std::string>(v, "adjustments", [](const Json& e) { return util::as_string(e); });
    // Absent means "no story ranges yet"; a present key must hold the right kind
    // (a null is a damaged file, not an absent key).
    if (auto it = v.find("segments"); it != v.end()) {
        p.segments = deserialize_ranges(util::as_array(*it, "segments"));
    }
    if (auto it = v.find("segments_for"); it != v.end()) p.segments_for = util::as_string(*it, "segments_for");
    return p;
}

std::vector<HookPlan> visit_hook_plan_list(const Json& v) {
    std::vector<HookPlan> out;
    for (const auto& e : util::as_array(v)) out.push_back(deserialize_hook_plan(e));
    return out;
}

Status write_plans(const fs::path& path, const std::vector<HookPlan>& plans) {
    return util::write_json(path, serialize_plans(plans));
}

Result<std::vector<HookPlan>> read_plans(const fs::path& path) {
    return util::read_json(path, [](const Json& v) { return visit_hook_plan_list(v); });
}

unsigned hook_count(std::size_t wanted) {
    if (wanted == 0) return 1;
    return static_cast<unsigned>(std::min(wanted, kMaxHooks));
}

MadeFor made_for(const config::Config& config, std::size_t wanted) {
    return MadeFor{hook_count(wanted), config.edit.trim_mode, config.edit.trim_pad_secs};
}

fs::path made_for_path(const fs::path& hook_json) { return hook_json.parent_path() / "hook.for.json"; }

Json serialize_made_for(const MadeFor& m) {
    Json j = Json::object();
    j["variants"] = m.variants;
    j["trim_mode"] = m.trim_mode;
    j["trim_pad_secs"] = m.trim_pad_secs;
    return j;
}

MadeFor deserialize_made_for(const Json& v) {
    util::expect_object(v, "struct MadeFor");
    MadeFor m;
    m.variants = util::get_u32(v, "variants");
    m.trim_mode = util::get_string(v, "trim_mode");
    m.trim_pad_secs = util::get_f64(v, "trim_pad_secs");
    // A record of an earlier version also names the body mode and the story
    // length; they are passed over.
    return m;
}

Status write_made_for(const fs::path& hook_json, const MadeFor& m) {
    return util::write_json(made_for_path(hook_json), serialize_made_for(m));
}

Result<MadeFor> read_made_for(const fs::path& hook_json) {
    return util::read_json(made_for_path(hook_json), [](const Json& v) { return deserialize_made_for(v); });
}

namespace {

// A stored time may sit this far past the clip's end (a probe of the same
// file may report its length a frame differently); it is clamped on use.
constexpr double kEndSlack = 0.5;

// Why a stored span is none the hook stage makes: it must run forward,
// start inside the clip and end at most a hair past it, so that clamping
// never leaves an empty range.
std::optional<std::string> span_problem(double start, double end, double duration) {
    if (!std::isfinite(start) || !std::isfinite(end)) return std::string("holds a time that is not a number");
    // A stored time may be anything an edit put there: 1e308 is "1e+308", not
    // three hundred digits.
    const auto time = [](double t) { return util::format_fixed(t, 2); };
    if (!(start < end)) return fmt::format("does not run forward ({}s to {}s)", time(start), time(end));
    if (start < 0.0 || start >= duration || end > duration + kEndSlack) {
        return fmt::format("does not lie inside the clip ({}s to {}s of {:.2f}s)", time(start), time(end), duration);
    }
    return std::nullopt;
}

// The shortest trim and hook the choice's repairs leave on a clip of
// `duration` seconds: a body under 10 s becomes the whole clip, and a hook
// keeps at least 2 s unless the body's 40% cap is smaller.
double shortest_body(double duration) { return std::min(10.0, duration); }
double shortest_hook(double duration) { return std::min(2.0, 0.4 * duration); }

double clamp_time(double t, double duration) { return std::min(std::max(t, 0.0), std::max(duration, 0.0)); }

}  // namespace

std::optional<std::string> stored_plans_problem(const std::vector<HookPlan>& plans, double duration) {
    if (plans.size() > kMaxHooks) return fmt::format("{} plans, at most {} can be chosen", plans.size(), kMaxHooks);
    if (!std::isfinite(duration)) return std::string("the clip's length is unknown");
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const HookPlan& p = plans[i];
        if (auto why = span_problem(p.trim_start, p.trim_end, duration)) {
            return fmt::format("plan {}: the trim {}", i + 1, *why);
        }
        if (auto why = span_problem(p.hook_start, p.hook_end, duration)) {
            return fmt::format("plan {}: the hook {}", i + 1, *why);
        }
        // The same probe slack as for the clip's end: a length measured
        // against a duration a frame longer is no shorter in truth.
        if (p.trim_end - p.trim_start + kEndSlack < shortest_body(duration)) {
            return fmt::format("plan {}: a body of {:.2f}s, shorter than the hook choice leaves one", i + 1,
                               p.trim_end - p.trim_start);
        }
        if (p.hook_end - p.hook_start + kEndSlack < shortest_hook(duration)) {
            return fmt::format("plan {}: a hook of {:.2f}s, shorter than the hook choice leaves one", i + 1,
                               p.hook_end - p.hook_start);
        }
        if (p.segments.size() > kMaxStoryRanges)
            return fmt::format("plan {}: {} story ranges, at most {}", i + 1, p.segments.size(), kMaxStoryRanges);
        for (const auto& [start, end] : p.segments) {
            if (auto why = span_problem(start, end, duration)) {
                return fmt::format("plan {}: a story range {}", i + 1, *why);
            }
        }
    }
    return std::nullopt;
}

void clamp_plans(std::vector<HookPlan>& plans, double duration) {
    for (auto& p : plans) {
        p.trim_start = clamp_time(p.trim_start, duration);
        p.trim_end = clamp_time(p.trim_end, duration);
        p.hook_start = clamp_time(p.hook_start, duration);
        p.hook_end = clamp_time(p.hook_end, duration);
        for (auto& [start, end] : p.segments) {
            start = clamp_time(start, duration);
            end = clamp_time(end, duration);
        }
    }
}

}  // namespace hook
