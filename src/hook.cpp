// Hook plan record and the body-timeline arithmetic over its kept ranges.
#include "hook.h"

#include <algorithm>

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

Json serialize_plan(const HookPlan& plan) {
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
    for (const auto& p : plans) list.push_back(serialize_plan(p));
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

HookPlan deserialize_plan(const Json& v) {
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

std::vector<HookPlan> deserialize_plans(const Json& v) {
    std::vector<HookPlan> out;
    for (const auto& e : util::as_array(v)) out.push_back(deserialize_plan(e));
    return out;
}

Status write_plans(const fs::path& path, const std::vector<HookPlan>& plans) {
    return util::write_json(path, serialize_plans(plans));
}

Result<std::vector<HookPlan>> read_plans(const fs::path& path) {
    return util::read_json(path, [](const Json& v) { return deserialize_plans(v); });
}

Result<std::vector<HookPlan>> pick_hooks(const config::Config&, const llm::LlamaServer&,
                                         const transcript::Transcript&, const signals::Signals&,
                                         const std::vector<screen::ScreenEvent>&, double, unsigned) {
    return fail("hook choice is not available yet");
}

Result<ContextEdit> context_edit(const config::Config&, const llm::LlamaServer&, const transcript::Transcript&,
                                 const signals::Signals&, const std::vector<screen::ScreenEvent>&, double,
                                 const HookPlan&) {
    return fail("context edit is not available yet");
}

}  // namespace hook
