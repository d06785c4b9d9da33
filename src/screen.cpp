#include "screen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "ffcmd.h"
#include "progress.h"
#include "render_grid.h"
#include "subprocess.h"
#include "vision.h"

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

util::Json serialize_screen_result(const ScreenResult& r) {
    util::Json j = util::Json::object();
    j["model"] = r.model;
    j["frames"] = r.frames;
    j["seconds"] = r.seconds;
    util::Json events = util::Json::array();
    for (const auto& e : r.events) events.push_back(serialize_event(e));
    j["events"] = std::move(events);
    return j;
}

namespace {

// The longest texts the answer schema lets the model write. A stored text is
// held to them as well: a file written before they were enforced, or by
// hand, must not paste a megabyte into the hook request.
constexpr std::size_t kTextChars = 140;
constexpr std::size_t kReasonChars = 90;

std::string stored_text(const util::Json& v, const char* key, std::size_t max_chars) {
    return std::string(util::first_chars(util::get_string(v, key), max_chars));
}

}  // namespace

ScreenEvent deserialize_event(const util::Json& v) {
    util::expect_object(v, "screen event");
    ScreenEvent e;
    e.t = util::get_f64(v, "t");
    e.description = stored_text(v, "description", kTextChars);
    e.on_screen_text = stored_text(v, "on_screen_text", kTextChars);
    e.person_action = stored_text(v, "person_action", kTextChars);
    e.clip_worthy = util::get_u32(v, "clip_worthy");
    e.reason = stored_text(v, "reason", kReasonChars);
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

ScreenResult deserialize_screen_result(const util::Json& v) {
    util::expect_object(v, "screen result");
    ScreenResult r;
    r.model = util::get_string(v, "model");
    r.frames = util::get_u64(v, "frames");
    r.seconds = util::get_f64(v, "seconds");
    r.events = util::get_list<ScreenEvent>(v, "events", deserialize_event);
    return r;
}

Status write_result(const fs::path& path, const ScreenResult& result) {
    return util::write_json(path, serialize_screen_result(result));
}

Result<ScreenResult> read_result(const fs::path& path) { return util::read_json(path, deserialize_screen_result); }

// ---------------------------------------------------------------------------
// Frame times

std::vector<double> collect_peak_times(const signals::Signals& signals) {
    std::vector<double> out;
    out.reserve(signals.audio_peaks.size() + signals.motion_peaks.size());
    for (const auto& p : signals.audio_peaks) out.push_back(p.t);
    for (const auto& p : signals.motion_peaks) out.push_back(p.t);
    return out;
}

std::vector<double> pick_even_times(const std::vector<double>& times, std::size_t n) {
    std::vector<double> out;
    if (n == 0 || times.empty()) return out;
    out.reserve(n);
    const std::size_t len = times.size();
    const double step = static_cast<double>(len) / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        // k * step < len, so the floor is a valid, finite index before the cap.
        const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(k) * step));
        out.push_back(times[std::min(at, len - 1)]);
    }
    return out;
}

std::vector<double> choose_frame_times(const signals::Signals& signals, double duration, std::size_t n) {
    std::vector<double> list;
    if (!std::isfinite(duration)) return list;

    // Peaks, thinned so that one moment does not take several stills.
    std::vector<double> peaks = collect_peak_times(signals);
    std::erase_if(peaks, [](double t) { return !std::isfinite(t); });
    std::stable_sort(peaks.begin(), peaks.end());
    for (double t : peaks) {
        if (list.empty() || t - list.back() >= 2.5) list.push_back(t);
    }

    // An even grid fills the quiet stretches.
    const std::size_t m = std::max<std::size_t>(n, 1);
    for (std::size_t i = 0; i < m; ++i) {
        const double g = (static_cast<double>(i) + 0.5) * duration / static_cast<double>(m);
        const bool near = std::any_of(list.begin(), list.end(), [g](double p) { return std::fabs(p - g) < 2.0; });
        if (!near) list.push_back(g);
    }
    std::stable_sort(list.begin(), list.end());

    // A seek right at either end of the clip may find no frame.
    std::erase_if(list, [duration](double t) { return !(t >= 0.5 && t <= duration - 0.5); });
    if (n > 0 && list.size() > n) list = pick_even_times(list, n);
    return list;
}

// ---------------------------------------------------------------------------
// The question

namespace {

constexpr const char* kSystemPrompt =
    "You look at single frames from an Indian gaming livestream and report what is on screen, factually and "
    "briefly.\n"
    "\n"
    "Report:\n"
    "- description: what is happening on screen, in at most 18 words: the game state and any alert or "
    "notification overlay.\n"
    "- person_action: what the streamer is visibly DOING, in your own words, not picked from a list. Watch the "
    "face but also the whole body and hands: leaning in, jerking back, standing up, throwing hands up, head in "
    "hands, dancing, pointing at the screen, laughing hard, shouting, slumping, sitting still. The webcam is "
    "usually small and in a corner, so look at it closely. Say: no webcam visible - if there is none.\n"
    "- on_screen_text: any prominent text overlay you can read (alerts, subscriber or donation notifications, kill "
    "feed entries, VICTORY or DEFEAT banners, scoreboards), copied exactly. An empty string if there is nothing "
    "notable.\n"
    "- clip_worthy: 0-10. Would someone scrolling stop on this instant? Judge whether something is HAPPENING, not "
    "whether the image is pretty. High: a big reaction, a kill, a win or loss, a chaotic fight, a celebration, "
    "visible shock. Low: menus, lobbies, loading screens, someone sitting still, ordinary calm talking.\n"
    "- reason: at most 12 words on why you gave that score.\n"
    "- action_x, action_y: where the GAMEPLAY action is in image 1, as 0-100 across and 0-100 down (0,0 is "
    "top-left, 100,100 is bottom-right). Point at what a viewer would watch: the player character, the crosshair, "
    "the fight, the thing being interacted with. IGNORE the webcam, the chat box, alert popups, the scrolling "
    "ticker and static HUD furniture - those are overlays, not the action.\n"
    "- action_confidence: 0-10, how sure you are about that location. Use a low number when nothing much is "
    "happening or the screen is a menu, and then centre your guess.\n"
    "\n"
    "Be literal about what is in this frame. Do not guess what happened before or after it.";

constexpr const char* kWebcamParagraph =
    "\n- cam_x, cam_y, cam_w, cam_h: the bounding box of the WEBCAM OVERLAY in image 1 - the rectangular panel "
    "showing the streamer's room and face, composited on top of the game. Give its left edge, top edge, width and "
    "height as 0-100 of the frame. Include the whole panel out to its border, not just the person: the box "
    "contains the room, furniture and any empty space inside the panel. Be generous rather than tight.\n"
    "- cam_confidence: 0-10 for that box; 0 if there is no webcam panel at all.";

util::Json string_prop(std::size_t max_length) {
    util::Json p = util::Json::object();
    p["type"] = "string";
    p["maxLength"] = max_length;
    return p;
}

util::Json int_prop(int maximum) {
    util::Json p = util::Json::object();
    p["type"] = "integer";
    p["minimum"] = 0;
    p["maximum"] = maximum;
    return p;
}

bool is_cam_field(std::string_view name) { return name.rfind("cam_", 0) == 0; }

// The model's text trimmed (Unicode's white space too, as a model may write a
// no-break space) and held to the schema's length, which a server need not
// enforce. Control characters stay: the console escapes them.
std::string answer_text(const util::Json& answer, const char* key, std::size_t max_chars) {
    const util::Json* v = llm::answer_member(&answer, key);
    if (!v || !v->is_string()) return std::string();
    const std::string_view trimmed = transcript::trim_space(v->get_ref<const std::string&>());
    return std::string(transcript::trim_space(util::first_chars(trimmed, max_chars)));
}

std::uint32_t answer_int(const util::Json& answer, const char* key, std::uint32_t fallback, std::uint32_t cap) {
    const util::Json* v = llm::answer_member(&answer, key);
    if (!v) return fallback;
    const auto n = util::non_negative_int(*v);
    if (!n) return fallback;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, cap));
}

// Still grabs run side by side, each a single-threaded decode ("-threads
// 1": the processors are shared out between grabs instead). More than 8 at
// once only adds memory: a decoder of a 4K clip holds a few hundred MB.
constexpr std::size_t kGrabsAtOnce = 8;

// Runs ffmpeg with each argument list, several at once; true for each run
// that ended well: exit 0 and no report of a failed write (a full disk
// leaves a cut-short file behind an exit code of 0).
std::vector<bool> run_grabs(const std::vector<std::vector<std::string>>& jobs) {
    std::vector<process::Launch> launches;
    for (const auto& args : jobs) {
        process::Launch launch;
        launch.program = ffcmd::ffmpeg_program();
        launch.args = args;
        launches.push_back(std::move(launch));
    }
    std::vector<bool> ok;
    for (const auto& run : process::run_capture_all(std::move(launches), kGrabsAtOnce)) {
        ok.push_back(run && run->code == 0 && !ffcmd::reports_write_failure(run->err));
    }
    return ok;
}

// ffmpeg's arguments for the stills of the frame `read` starts on: the
// whole screen, and with a webcam filter the close-up too, both from one
// seek and one decode (the same frame either way). "-update 1" makes ffmpeg
// take each name as it is, not as a numbered pattern, whatever '%' the
// project path holds.
std::vector<std::string> still_args(const render::InputRead& read, const std::string& scale,
                                    const fs::path& screen_out, const std::optional<std::string>& cam_filter,
                                    const fs::path& cam_out) {
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error", "-threads", "1"};
    const auto input = read.args();
    args.insert(args.end(), input.begin(), input.end());
    for (std::string a : {"-frames:v", "1", "-vf"}) args.push_back(std::move(a));
    args.push_back(scale);
    for (std::string a : {"-q:v", "4", "-update", "1"}) args.push_back(std::move(a));
    args.push_back(ffcmd::media_path_arg(screen_out));
    if (cam_filter) {
        for (std::string a : {"-frames:v", "1", "-vf"}) args.push_back(std::move(a));
        args.push_back(*cam_filter);
        for (std::string a : {"-q:v", "3", "-update", "1"}) args.push_back(std::move(a));
        args.push_back(ffcmd::media_path_arg(cam_out));
    }
    return args;
}

// A written still's bytes, or nothing.
std::optional<std::string> read_still(const fs::path& file) {
    auto bytes = util::read_bytes(file);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

// The images to show for each frame time: the whole screen, then the webcam
// close-up when there is one; an empty list where no still came out. The
// stills folder starts empty: a seek past the last frame makes ffmpeg exit 0
// without writing, and a still left by an earlier call must never be
// described as this instant.
std::vector<std::vector<std::string>> grab_stills(const fs::path& clip, const std::vector<double>& times,
                                                  const fs::path& stills, std::uint32_t frame_width,
                                                  const std::optional<reframe::CropSpec>& cam_crop) {
    const std::string scale = fmt::format("scale={}:-2", frame_width);
    std::optional<std::string> cam_filter;
    if (cam_crop) {
        cam_filter = fmt::format("crop={}:{}:{}:{},{}", cam_crop->w, cam_crop->h, cam_crop->x, cam_crop->y, scale);
    }
    const auto screen_file = [&](std::size_t i) { return stills / fmt::format("{:02}.jpg", i); };
    const auto cam_file = [&](std::size_t i) { return stills / fmt::format("{:02}_cam.jpg", i); };

    // Each still's read is placed on its frame first (in an MPEG-TS from the
    // keyframe before it): the recording is probed once, and only the
    // packets around each time are read, side by side.
    const auto reads = render::read_each_from(render::probe_reading(clip), clip, times);
    std::vector<std::vector<std::string>> jobs;
    for (std::size_t i = 0; i < times.size(); ++i) {
        jobs.push_back(still_args(reads[i].read, scale, screen_file(i), cam_filter, cam_file(i)));
    }
    std::vector<bool> ok = run_grabs(jobs);

    // A close-up that fails (a crop ffmpeg refuses) fails its whole run; the
    // whole screen is then grabbed alone, so the still goes ahead with one image.
    if (cam_filter) {
        std::vector<std::size_t> again;
        std::vector<std::vector<std::string>> retry;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (ok[i]) continue;
            std::error_code ec;
            fs::remove(screen_file(i), ec);
            fs::remove(cam_file(i), ec);
            again.push_back(i);
            retry.push_back(still_args(reads[i].read, scale, screen_file(i), std::nullopt, {}));
        }
        const std::vector<bool> retried = run_grabs(retry);
        for (std::size_t k = 0; k < again.size(); ++k) ok[again[k]] = retried[k];
    }

    std::vector<std::vector<std::string>> images(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!ok[i]) continue;
        auto screen = read_still(screen_file(i));
        if (!screen) continue;
        images[i].push_back(std::move(*screen));
        if (!cam_filter) continue;
        if (auto cam = read_still(cam_file(i))) images[i].push_back(std::move(*cam));
    }
    return images;
}

}  // namespace

std::string system_prompt(bool ask_cam) {
    std::string prompt = kSystemPrompt;
    if (ask_cam) prompt += kWebcamParagraph;
    return prompt;
}

void drop_cam_fields(util::Json& required) {
    if (!required.is_array()) return;
    util::Json kept = util::Json::array();
    for (auto& entry : required) {
        if (entry.is_string() && is_cam_field(entry.get<std::string>())) continue;
        kept.push_back(std::move(entry));
    }
    required = std::move(kept);
}

util::Json answer_schema(bool ask_cam) {
    util::Json props = util::Json::object();
    props["description"] = string_prop(kTextChars);
    props["person_action"] = string_prop(kTextChars);
    props["on_screen_text"] = string_prop(kTextChars);
    props["clip_worthy"] = int_prop(10);
    props["reason"] = string_prop(kReasonChars);
    props["action_x"] = int_prop(100);
    props["action_y"] = int_prop(100);
    props["action_confidence"] = int_prop(10);
    props["cam_x"] = int_prop(100);
    props["cam_y"] = int_prop(100);
    props["cam_w"] = int_prop(100);
    props["cam_h"] = int_prop(100);
    props["cam_confidence"] = int_prop(10);
    util::Json required = util::Json::array();
    for (const auto& [name, _] : props.items()) required.push_back(name);

    if (!ask_cam) {
        for (const char* name : {"cam_x", "cam_y", "cam_w", "cam_h", "cam_confidence"}) props.erase(name);
        drop_cam_fields(required);
    }
    util::Json schema = util::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

ScreenEvent event_from_answer(const util::Json& answer, double t) {
    ScreenEvent e;
    e.t = t;
    if (!answer.is_object()) return e;
    e.description = answer_text(answer, "description", kTextChars);
    e.on_screen_text = answer_text(answer, "on_screen_text", kTextChars);
    e.person_action = answer_text(answer, "person_action", kTextChars);
    e.clip_worthy = answer_int(answer, "clip_worthy", 0, 10);
    e.reason = answer_text(answer, "reason", kReasonChars);
    e.action_x = answer_int(answer, "action_x", 50, 100);
    e.action_y = answer_int(answer, "action_y", 50, 100);
    e.action_confidence = answer_int(answer, "action_confidence", 0, 10);
    e.cam_x = answer_int(answer, "cam_x", 0, 100);
    e.cam_y = answer_int(answer, "cam_y", 0, 100);
    e.cam_w = answer_int(answer, "cam_w", 0, 100);
    e.cam_h = answer_int(answer, "cam_h", 0, 100);
    e.cam_confidence = answer_int(answer, "cam_confidence", 0, 10);
    return e;
}

// ---------------------------------------------------------------------------
// The pass

Result<ScreenResult> run_vision_pass(const llm::LlamaServer& server, const fs::path& clip,
                                     const signals::Signals& signals, double duration, const fs::path& work,
                                     std::size_t frames, std::uint32_t frame_width,
                                     const std::optional<reframe::CropSpec>& cam_crop, bool ask_cam) {
    const auto started = std::chrono::steady_clock::now();
    const std::string system = system_prompt(ask_cam);
    const std::vector<double> times = choose_frame_times(signals, duration, frames);
    const util::Json schema = answer_schema(ask_cam);

    const fs::path stills = work / "screen_frames";
    if (auto st = vision::fresh_stills_folder(stills); !st) return tl::unexpected(std::move(st.error()));
    std::vector<std::vector<std::string>> stills_at = grab_stills(clip, times, stills, frame_width, cam_crop);

    ScreenResult result;
    result.model = server.model;
    result.frames = times.size();
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        progress::fraction(static_cast<double>(i) / static_cast<double>(times.size()));
        std::vector<std::string>& images = stills_at[i];
        if (images.empty()) continue;
        const std::string prompt =
            images.size() == 2
                ? fmt::format("Frame at {:.1f} seconds into the clip.\nImage 1: the whole screen.\nImage 2: a "
                              "close-up of the streamer's webcam from that same instant - use this one to judge "
                              "what the person is doing.",
                              t)
                : fmt::format("Frame at {:.1f} seconds into the clip. Describe it.", t);
        auto answer = llm::chat_with_images(server, system, prompt, images, schema, 220);
        if (!answer) {
            // The error may quote the model's own text: no line of it may pass
            // for one of ours (or for a progress line).
            fmt::print("      frame at {:.1f}s failed: {}\n", t, util::printable(answer.error().joined()));
            std::fflush(stdout);
            continue;
        }
        result.events.push_back(event_from_answer(*answer, t));
    }

    std::error_code ec;
    fs::remove_all(stills, ec);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// ---------------------------------------------------------------------------
// Consensus and focus

double cam_box_edge(const ScreenEvent& e, CamEdge edge) {
    switch (edge) {
        case CamEdge::left: return static_cast<double>(e.cam_x) / 100.0;
        case CamEdge::top: return static_cast<double>(e.cam_y) / 100.0;
        case CamEdge::right: return (static_cast<double>(e.cam_x) + static_cast<double>(e.cam_w)) / 100.0;
        case CamEdge::bottom: return (static_cast<double>(e.cam_y) + static_cast<double>(e.cam_h)) / 100.0;
    }
    return 0.0;
}

std::vector<const ScreenEvent*> filter_cam_events(const std::vector<ScreenEvent>& events,
                                                  std::uint32_t min_confidence) {
    std::vector<const ScreenEvent*> kept;
    for (const auto& e : events) {
        if (e.cam_confidence >= min_confidence && e.cam_w >= 4 && e.cam_h >= 4) kept.push_back(&e);
    }
    return kept;
}

std::vector<const ScreenEvent*> filter_action_events(const std::vector<ScreenEvent>& events,
                                                     std::uint32_t min_confidence) {
    std::vector<const ScreenEvent*> kept;
    for (const auto& e : events) {
        if (e.action_confidence >= min_confidence) kept.push_back(&e);
    }
    return kept;
}

double median_event_value(const std::vector<const ScreenEvent*>& kept, CamEdge edge) {
    std::vector<double> values;
    values.reserve(kept.size());
    for (const auto* e : kept) values.push_back(cam_box_edge(*e, edge));
    return reframe::median(std::move(values));
}

std::optional<NormBox> consensus_cam_box(const std::vector<ScreenEvent>& events, std::uint32_t min_confidence,
                                         double face_width) {
    const auto kept = filter_cam_events(events, min_confidence);
    if (kept.size() < 2) return std::nullopt;
    const double left = median_event_value(kept, CamEdge::left);
    const double top = median_event_value(kept, CamEdge::top);
    const double right = median_event_value(kept, CamEdge::right);
    const double bottom = median_event_value(kept, CamEdge::bottom);
    const double w = std::max(right - left, 0.02);
    const double h = std::max(bottom - top, 0.02);
    if (w > 0.9 || h > 0.9) return std::nullopt;
    // The face must fill a plausible share of the panel: a box far wider than
    // the face is a whole scene, one narrower is a part of the face.
    if (face_width > 0.0) {
        const double ratio = face_width / w;
        if (ratio < 0.15 || ratio > 0.55) return std::nullopt;
    }
    return NormBox{std::clamp(left, 0.0, 1.0), std::clamp(top, 0.0, 1.0), w, h};
}

std::optional<FocusPoint> action_focus(const std::vector<ScreenEvent>& events, std::uint32_t min_confidence) {
    const auto kept = filter_action_events(events, min_confidence);
    if (kept.size() < 2) return std::nullopt;
    std::vector<double> xs, ys;
    double confidence = 0.0;
    for (const auto* e : kept) {
        xs.push_back(static_cast<double>(e->action_x) / 100.0);
        ys.push_back(static_cast<double>(e->action_y) / 100.0);
        confidence += static_cast<double>(e->action_confidence);
    }
    const double mx = reframe::median(std::move(xs));
    const double my = reframe::median(std::move(ys));
    // An unsure model pulls the point toward the centre in proportion.
    const double s = std::clamp(confidence / static_cast<double>(kept.size()) / 10.0, 0.0, 1.0);
    return FocusPoint{0.5 + s * (mx - 0.5), 0.5 + s * (my - 0.5)};
}

}  // namespace screen
