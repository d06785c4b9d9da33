// What the local vision model saw on chosen stills of a clip ("screen.json"),
// the pass that asks it, and the webcam box and action point agreed from its
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm.h"
#include "reframe.h"
#include "signals.h"
#include "snap.h"
#include "util.h"

namespace screen {

// One answered still. Positions and sizes are hundredths of the whole-screen
// still, confidences 0 to 10; the ranges hold for what the pass builds, not
// for what a file may hold.
struct ScreenEvent {
    double t = 0.0;  // seconds from the start of the clip
    std::string description;
    std::string on_screen_text;
    std::string person_action;
    std::uint32_t clip_worthy = 0;
    std::string reason;
    std::uint32_t action_x = 50;
    std::uint32_t action_y = 50;
    std::uint32_t action_confidence = 0;
    std::uint32_t cam_x = 0;
    std::uint32_t cam_y = 0;
    std::uint32_t cam_w = 0;
    std::uint32_t cam_h = 0;
    std::uint32_t cam_confidence = 0;

    bool operator==(const ScreenEvent&) const = default;
};

struct ScreenResult {
    std::string model;         // the model text the vision server was started with
    std::uint64_t frames = 0;  // stills the pass set out to look at, answered or not
    double seconds = 0.0;      // wall-clock time of the whole pass
    std::vector<ScreenEvent> events;  // answered stills, ascending t

    bool operator==(const ScreenResult&) const = default;
};

// JSON form: every key always written, in field order.
util::Json serialize_event(const ScreenEvent& e);
util::Json serialize_screen_result(const ScreenResult& r);

// Strict readers for util::read_json; throw util::JsonError. Every key is
// required, strings may not be null, the counts must be non-negative integers
// without fraction or exponent that fit their type; unknown keys are skipped.
ScreenEvent deserialize_event(const util::Json& v);
ScreenResult deserialize_screen_result(const util::Json& v);

// "screen.json": "writing {}" / "reading {}" / "parsing {} as JSON" on failure.
Status write_result(const fs::path& path, const ScreenResult& result);
Result<ScreenResult> read_result(const fs::path& path);

// ---------------------------------------------------------------------------
// The pass over stills, in its steps

// The still times: peaks (thinned to 2.5 s apart) topped up with an even grid
// of max(n, 1) points, kept inside [0.5, duration - 0.5] and thinned evenly to
// n when n > 0. Ascending. A duration that is not finite gives no times.
std::vector<double> choose_frame_times(const signals::Signals& signals, double duration, std::size_t n);
// The t of every loudness peak, then of every motion peak.
std::vector<double> collect_peak_times(const signals::Signals& signals);
// n of the times spread evenly over the list (for 0 < n < times.size()).
std::vector<double> pick_even_times(const std::vector<double>& times, std::size_t n);
// Removes every "cam_..." entry of a schema's "required" array, in place.
void drop_cam_fields(util::Json& required);

// The system prompt, with the webcam paragraph when the box is asked for.
std::string system_prompt(bool ask_cam);
// The schema every answer must follow; without the webcam fields unless asked.
util::Json answer_schema(bool ask_cam);
// One event from one answer taken at `t`: strings trimmed, integers only when
// written as non-negative integers and then capped, defaults otherwise.
ScreenEvent event_from_answer(const util::Json& answer, double t);

// Shows the vision model `frames` stills of the clip chosen around the peaks
// of `signals` (and, with `cam_crop`, a close-up of the webcam) and returns
// one event per answered still. Fails only when the stills folder cannot be
// created inside `work`.
Result<ScreenResult> run_vision_pass(const llm::LlamaServer& server, const fs::path& clip,
                                     const signals::Signals& signals, double duration, const fs::path& work,
                                     std::size_t frames, std::uint32_t frame_width,
                                     const std::optional<reframe::CropSpec>& cam_crop, bool ask_cam);

// ---------------------------------------------------------------------------
// What the events agree on

// One edge of an event's webcam box as a fraction of the frame.
enum class CamEdge { left, top, right, bottom };
double cam_box_edge(const ScreenEvent& e, CamEdge edge);

// Events sure enough of their webcam box (and with a box of at least 4x4
// hundredths), in input order.
std::vector<const ScreenEvent*> filter_cam_events(const std::vector<ScreenEvent>& events,
                                                  std::uint32_t min_confidence);
// Events sure enough of their action point, in input order.
std::vector<const ScreenEvent*> filter_action_events(const std::vector<ScreenEvent>& events,
                                                     std::uint32_t min_confidence);
// Upper median of one edge over the kept events (at least one).
double median_event_value(const std::vector<const ScreenEvent*>& kept, CamEdge edge);

// The webcam box the events agree on (events with at least `min_confidence`),
// or none when there is none or it is implausible for the face width.
std::optional<NormBox> consensus_cam_box(const std::vector<ScreenEvent>& events, std::uint32_t min_confidence,
                                         double face_width);

// The gameplay action point the events agree on, or none.
std::optional<FocusPoint> action_focus(const std::vector<ScreenEvent>& events, std::uint32_t min_confidence);

}  // namespace screen
