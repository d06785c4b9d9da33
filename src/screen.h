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
util::Json serialize_result(const ScreenResult& r);

// Strict readers for util::read_json; throw util::JsonError. Every key is
// required, strings may not be null, the counts must be non-negative integers
// without fraction or exponent that fit their type; unknown keys are skipped.
ScreenEvent deserialize_event(const util::Json& v);
ScreenResult deserialize_result(const util::Json& v);

// "screen.json": "writing {}" / "reading {}" / "parsing {} as JSON" on failure.
Status write_result(const fs::path& path, const ScreenResult& result);
Result<ScreenResult> read_result(const fs::path& path);

// Shows the vision model `frames` stills of the clip chosen around the peaks
// of `signals` (and, with `cam_crop`, a close-up of the webcam) and returns
// one event per answered still. Fails only when the stills folder cannot be
// created inside `work`.
Result<ScreenResult> run_vision_pass(const llm::LlamaServer& server, const fs::path& clip,
                                     const signals::Signals& signals, double duration, const fs::path& work,
                                     std::size_t frames, std::uint32_t frame_width,
                                     const std::optional<reframe::CropSpec>& cam_crop, bool ask_cam);

// The webcam box the events agree on (events with at least `min_confidence`),
// or none when there is none or it is implausible for the face width.
std::optional<NormBox> consensus_cam_box(const std::vector<ScreenEvent>& events, std::uint32_t min_confidence,
                                         double face_width);

// The gameplay action point the events agree on, or none.
std::optional<FocusPoint> action_focus(const std::vector<ScreenEvent>& events, std::uint32_t min_confidence);

}  // namespace screen
