#include "signals.h"

#include "screen.h"

namespace signals {

util::Json serialize_peak(const Peak& p) {
    util::Json j = util::Json::object();
    j["t"] = p.t;
    j["z"] = p.z;
    return j;
}

util::Json serialize_event(const ExcitementEvent& e) {
    util::Json j = util::Json::object();
    j["start"] = e.start;
    j["end"] = e.end;
    j["kind"] = e.kind;
    j["detail"] = e.detail;
    j["score"] = e.score;
    j["loudness_z"] = e.loudness_z;
    return j;
}

util::Json serialize_signals(const Signals& s) {
    util::Json j = util::Json::object();
    j["duration"] = s.duration;
    util::Json audio = util::Json::array();
    for (const auto& p : s.audio_peaks) audio.push_back(serialize_peak(p));
    j["audio_peaks"] = std::move(audio);
    util::Json motion = util::Json::array();
    for (const auto& p : s.motion_peaks) motion.push_back(serialize_peak(p));
    j["motion_peaks"] = std::move(motion);
    util::Json events = util::Json::array();
    for (const auto& e : s.excitement) events.push_back(serialize_event(e));
    j["excitement"] = std::move(events);
    j["loudness"] = s.loudness;
    j["window_secs"] = s.window_secs;
    return j;
}

Result<Signals> analyze_clip(const fs::path&, const std::optional<vision::Vision>&,
                             const std::optional<transcript::Transcript>&, const fs::path&) {
    return fail("signal analysis is not available yet");
}

std::string timeline_text(const transcript::Transcript&, const Signals&, const std::vector<screen::ScreenEvent>&,
                          std::size_t) {
    return {};
}

}  // namespace signals
