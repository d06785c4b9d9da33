// The hook plan of one cut: which stretch of the source the body plays (the
// trim, or the kept story ranges), which seconds open the cut as its hook,
// its JSON form "hook.json", and the mapping of source time onto the body's
// own timeline that the pipeline and the hook-and-body join share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "llm.h"
#include "screen.h"
#include "signals.h"
#include "transcript.h"
#include "util.h"

namespace hook {

// (start, end) seconds of the source clip.
using Range = std::pair<double, double>;

struct HookPlan {
    double trim_start = 0.0;
    double trim_end = 0.0;
    double hook_start = 0.0;
    double hook_end = 0.0;
    std::string hook_style;  // "verbal", "reaction", "payoff", "freeze" (stored as the model gave it)
    std::string title;
    std::string reasoning;
    std::vector<std::string> adjustments;  // one plain-language note per automatic repair
    std::vector<Range> segments;           // kept story ranges in playing order; empty: the trim
    std::string segments_for;              // "context" once the context edit filled `segments`

    bool operator==(const HookPlan&) const = default;
};

// The ranges the body plays, in order: `segments`, or the trim when empty.
std::vector<Range> kept_segments(const HookPlan& plan);
// The body's length: sum of end - start over the kept ranges, unclamped.
double kept_seconds(const HookPlan& plan);

struct OutputTime {
    bool found = false;
    double seconds = 0.0;

    bool operator==(const OutputTime&) const = default;
};
// Where source time t falls on the body's timeline; not found gives the
// body's whole length. A time a microsecond before a range's start counts
// as that range's first instant.
OutputTime source_to_output_time(const HookPlan& plan, double t);

// JSON form: all ten keys in field order, each range a two-number array.
util::Json serialize_range(const Range& r);
util::Json serialize_plan(const HookPlan& plan);
util::Json serialize_plans(const std::vector<HookPlan>& plans);

// Strict readers for util::read_json; throw util::JsonError. A range is an
// array of exactly two numbers; `segments` and `segments_for` may be absent,
// every other field is required; a bad element rejects the whole list.
Range deserialize_range(const util::Json& v);
std::vector<Range> deserialize_ranges(const util::Json& v);
HookPlan deserialize_plan(const util::Json& v);
std::vector<HookPlan> deserialize_plans(const util::Json& v);

// "hook.json": "writing {}" / "reading {}" / "parsing {} as JSON" on failure.
Status write_plans(const fs::path& path, const std::vector<HookPlan>& plans);
Result<std::vector<HookPlan>> read_plans(const fs::path& path);

// The kept story of one cut's body in playing order, and one plain-language
// note per change made while finishing it.
struct ContextEdit {
    std::vector<Range> segments;
    std::vector<std::string> notes;
};

// Hook choice with the text model: at least one plan, best first, at most
// six. Not built yet: fails, and the pipeline keeps the whole clip.
Result<std::vector<HookPlan>> pick_hooks(const config::Config& config, const llm::LlamaServer& server,
                                         const transcript::Transcript& transcript, const signals::Signals& signals,
                                         const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                         unsigned wanted);

// The story around one plan's hook. Not built yet: fails, and the body stays
// the whole trim.
Result<ContextEdit> context_edit(const config::Config& config, const llm::LlamaServer& server,
                                 const transcript::Transcript& transcript, const signals::Signals& signals,
                                 const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                 const HookPlan& plan);

}  // namespace hook
