#include "screen.h"

namespace screen {

util::Json serialize_event(const ScreenEvent& e) {
    util::Json j = util::Json::object();
    j["t"] = e.t;
    j["description"] = e.description;
    j["on_screen_text"] = e.on_screen_text;
    j["person_action"] = e.person_action;
    j["clip_worthy"] = e.clip_worthy;
    j["reason"] = e.reason;
    j["action_x"] = e.action_x;
    j["action_y"] = e.action_y;
    j["action_confidence"] = e.action_confidence;
    j["cam_x"] = e.cam_x;
    j["cam_y"] = e.cam_y;
    j["cam_w"] = e.cam_w;
    j["cam_h"] = e.cam_h;
    j["cam_confidence"] = e.cam_confidence;
    return j;
}

util::Json serialize_result(const ScreenResult& r) {
    util::Json j = util::Json::object();
    j["model"] = r.model;
    j["frames"] = r.frames;
    j["seconds"] = r.seconds;
    util::Json events = util::Json::array();
    for (const auto& e : r.events) events.push_back(serialize_event(e));
    j["events"] = std::move(events);
    return j;
}

ScreenEvent deserialize_event(const util::Json& v) {
    util::expect_object(v, "screen event");
    ScreenEvent e;
    e.t = util::get_f64(v, "t");
    e.description = util::get_string(v, "description");
    e.on_screen_text = util::get_string(v, "on_screen_text");
    e.person_action = util::get_string(v, "person_action");
    e.clip_worthy = util::get_u32(v, "clip_worthy");
    e.reason = util::get_string(v, "reason");
    e.action_x = util::get_u32(v, "action_x");
    e.action_y = util::get_u32(v, "action_y");
    e.action_confidence = util::get_u32(v, "action_confidence");
    e.cam_x = util::get_u32(v, "cam_x");
    e.cam_y = util::get_u32(v, "cam_y");
    e.cam_w = util::get_u32(v, "cam_w");
    e.cam_h = util::get_u32(v, "cam_h");
    e.cam_confidence = util::get_u32(v, "cam_confidence");
    return e;
}

ScreenResult deserialize_result(const util::Json& v) {
    util::expect_object(v, "screen result");
    ScreenResult r;
    r.model = util::get_string(v, "model");
    r.frames = util::get_u64(v, "frames");
    r.seconds = util::get_f64(v, "seconds");
    r.events = util::get_list<ScreenEvent>(v, "events", deserialize_event);
    return r;
}

Status write_result(const fs::path& path, const ScreenResult& result) {
    return util::write_json(path, serialize_result(result));
}

Result<ScreenResult> read_result(const fs::path& path) { return util::read_json(path, deserialize_result); }

Result<ScreenResult> run_vision_pass(const llm::LlamaServer&, const fs::path&, const signals::Signals&, double,
                                     const fs::path&, std::size_t, std::uint32_t,
                                     const std::optional<reframe::CropSpec>&, bool) {
    return fail("vision-model pass is not available yet");
}

// Until the consensus exists no event list yields a box: the planner then
// works from the drawn boxes and the face data alone.
std::optional<NormBox> consensus_cam_box(const std::vector<ScreenEvent>&, std::uint32_t, double) {
    return std::nullopt;
}

std::optional<FocusPoint> action_focus(const std::vector<ScreenEvent>&, std::uint32_t) { return std::nullopt; }

}  // namespace screen
