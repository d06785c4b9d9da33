// The hook plan of one cut: which stretch of the source the body plays (the
// trim, or the kept story ranges), which seconds open the cut as its hook,
// its JSON form "hook.json", and the mapping of source time onto the body's
// own timeline that the pipeline and the hook-and-body join share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
util::Json serialize_hook_plan(const HookPlan& plan);
util::Json serialize_plans(const std::vector<HookPlan>& plans);

// Strict readers for util::read_json; throw util::JsonError. A range is an
// array of exactly two numbers; `segments` and `segments_for` may be absent,
// every other field is required; a bad element rejects the whole list.
Range deserialize_range(const util::Json& v);
std::vector<Range> deserialize_ranges(const util::Json& v);
HookPlan deserialize_hook_plan(const util::Json& v);
std::vector<HookPlan> visit_hook_plan_list(const util::Json& v);

// "hook.json": "writing {}" / "reading {}" / "parsing {} as JSON" on failure.
Status write_plans(const fs::path& path, const std::vector<HookPlan>& plans);
Result<std::vector<HookPlan>> read_plans(const fs::path& path);

// The kept story of one cut's body in playing order, and one plain-language
// note per change made while finishing it.
struct ContextEdit {
    std::vector<Range> segments;
    std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------
// Reading back "hook.json"

// What a stored plan list was made for: a list chosen under other settings
// would silently give other cuts than asked, so it is chosen again. Only what
// the choice itself reads counts: the body mode and the story length shape
// the stories made from the stored hooks, never the hooks. Kept in
// "hook.for.json" beside "hook.json", whose own form stays as it is.
struct MadeFor {
    unsigned variants = 1;  // the hook count actually asked of the model (1..6)
    std::string trim_mode;
    double trim_pad_secs = 0.0;

    bool operator==(const MadeFor&) const = default;
};
// What the hook stage can make: at most this many plans per clip, and this
// many kept story ranges per plan.
inline constexpr std::size_t kMaxHooks = 6;
inline constexpr std::size_t kMaxStoryRanges = 3;

// The hook count for `wanted` cuts: 0 counts as 1, more than kMaxHooks as kMaxHooks.
unsigned hook_count(std::size_t wanted);
MadeFor made_for(const config::Config& config, std::size_t wanted);
fs::path made_for_path(const fs::path& hook_json);
util::Json serialize_made_for(const MadeFor& m);
MadeFor deserialize_made_for(const util::Json& v);
Status write_made_for(const fs::path& hook_json, const MadeFor& m);
// The stored record; an error when it does not read or is missing: a list
// without it (deleted, from before the record existed, written by hand)
// says nothing of the settings it was chosen for.
Result<MadeFor> read_made_for(const fs::path& hook_json);

// Whether a stored list is one the hook stage itself could have made for a
// clip of `duration` seconds: at most six plans, every time finite, trim,
// hook and ranges running forward inside the clip, at most three ranges, and a
// trim and a hook no shorter than the choice's repairs ever leave them
// (10 s of body and 2 s of hook, or less only on a clip too short for that).
// The reason when it is not.
std::optional<std::string> stored_plans_problem(const std::vector<HookPlan>& plans, double duration);
// Every time brought into 0..duration (a stored list may be a hair outside).
void clamp_plans(std::vector<HookPlan>& plans, double duration);

// ---------------------------------------------------------------------------
// Hook and trim choice

// Model text as it may be stored and shown: invalid UTF-8 replaced, every
// control character (line breaks, escape codes, bidirectional overrides)
// replaced by a space, trimmed when `trim` is set, at most `max_chars`
// characters.
std::string clean_model_text(std::string_view text, std::size_t max_chars, bool trim = true);

// The request of the hook choice for `n` hooks.
std::string hook_system_prompt();
std::string hook_user_message(const transcript::Transcript& transcript, const signals::Signals& signals,
                              const std::vector<screen::ScreenEvent>& screen_events, double duration, unsigned n);
util::Json hook_schema(unsigned n);
std::uint32_t hook_max_tokens(unsigned n);

// The model's answer turned into repaired plans, one per used entry, in the
// answer's order; every repair leaves its note. Fails with "the model
// returned no hooks" when no entry is usable.
Result<std::vector<HookPlan>> plans_from_answer(const config::Config& config, const transcript::Transcript& transcript,
                                                const util::Json& answer, double duration, unsigned n);
// Drops every plan whose hook lies within a second of an earlier kept one.
std::vector<HookPlan> drop_close_hooks(std::vector<HookPlan> plans);

// Hook choice with the text model: at least one plan, best first, at most
// six (fewer when options lie too close together).
Result<std::vector<HookPlan>> pick_hooks(const config::Config& config, const llm::LlamaServer& server,
                                         const transcript::Transcript& transcript, const signals::Signals& signals,
                                         const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                         unsigned wanted);
// The one model call for n (1..6) hooks and the plans built from its answer.
Result<std::vector<HookPlan>> choose_hooks(const config::Config& config, const llm::LlamaServer& server,
                                           const transcript::Transcript& transcript, const signals::Signals& signals,
                                           const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                           unsigned n);

// ---------------------------------------------------------------------------
// Context edit

// The story window W (how far from the hook lines reach; the longest body)
// and the shortest body, from the clip's length.
double story_window(double duration, double context_max_secs);
double shortest_story(double duration, double window);

// Keeps the phrases with text that reach within `pad` seconds of the hook.
void segments_near_hook(std::vector<transcript::Segment>& lines, const HookPlan& plan, double pad);
// One note of what the vision model saw, for the numbered lines.
std::string screen_note_line(const screen::ScreenEvent& event);
std::string collect_label_chars(const std::vector<char>& letters);

// The numbered lines of the labels request and what the model's answer
// turns into.
struct StoryLines {
    std::vector<transcript::Segment> lines;
    std::size_t first_hook = 0;  // index of the first and last hook line
    std::size_t last_hook = 0;
    std::string text;  // the lines with the screen notes between them
};
Result<StoryLines> story_lines(const transcript::Transcript& transcript,
                               const std::vector<screen::ScreenEvent>& screen_events, const HookPlan& plan,
                               double window);
std::string story_system_prompt();
std::string story_user_message(const StoryLines& lines, const HookPlan& plan);
util::Json story_schema(std::size_t n);
// One letter per line from the answer ("s", "M", "p", "."), hook lines "M".
std::vector<char> story_letters(const util::Json& answer, const StoryLines& lines);
// The kept lines grown from the hook along the labels, as time spans,
// stretched to sentence ends, before the finishing.
std::vector<Range> story_spans(const StoryLines& lines, const std::vector<char>& letters, const HookPlan& plan,
                               double duration);

// The story around one plan's hook: one model call, then the finishing.
// Prints the model's labels and story line.
Result<ContextEdit> context_edit(const config::Config& config, const llm::LlamaServer& server,
                                 const transcript::Transcript& transcript, const signals::Signals& signals,
                                 const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                 const HookPlan& plan);

// ---------------------------------------------------------------------------
// Story finishing

bool ends_sentence(const transcript::Segment& phrase, const transcript::Segment& next);
std::vector<double> sentence_start_times(const std::vector<transcript::Segment>& phrases);
std::vector<double> sentence_end_times(const std::vector<transcript::Segment>& phrases);
double snap_start(double x, const std::vector<transcript::Word>& words);
double snap_end(double x, const std::vector<transcript::Word>& words, double duration);
void sort_spans_by_start(std::vector<Range>& spans);
std::vector<Range> merge_spans(std::vector<Range> spans);
void fit_spans(std::vector<Range>& spans, double hs, double he, const std::vector<transcript::Word>& words,
               double duration);

// Rough story spans made into a body a viewer can follow; never fails. An
// empty result (only when the hook lies outside the clip) means the trim.
ContextEdit finish_story(std::vector<Range> spans, const HookPlan& plan, const transcript::Transcript& transcript,
                         double duration, double shortest, double longest);

}  // namespace hook
