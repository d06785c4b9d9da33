// Hook and trim choice: the text model reads the clip's timeline and names
// the range worth keeping and up to six opening moments; every answer is
// repaired into range, snapped onto word boundaries and capped, with a
// plain-language note for each change.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "hook.h"

namespace hook {

using util::Json;

// ---------------------------------------------------------------------------
// Model text

std::string clean_model_text(std::string_view text, std::size_t max_chars, bool trim) {
    // Invalid bytes are replaced before the walk below, so each step reads one whole character; n
    // starts at 1 on every step and comes back as the character's byte length.
    const std::string valid = util::lossy_utf8(text);
    std::string replaced;
    replaced.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        std::size_t n = 1;
        const std::uint32_t cp = util::code_point_at(valid, i, n);
        // A control character of any byte length becomes a single space, so `replaced` can be
        // shorter in bytes than `valid`; every other character is copied byte for byte.
        if (util::is_console_control(cp)) {
            replaced += ' ';
        } else {
            replaced.append(valid, i, n);
        }
        i += n;
    }
    // Trimming comes before the cut so that leading spaces do not use up the max_chars budget, and
    // again after it because the cut can end on a space, such as a control character turned space
    // right at the limit.
    std::string_view kept = replaced;
    if (trim) kept = transcript::trim_space(kept);
    // max_chars counts characters, not bytes; kWholeText as the limit keeps all of the text.
    const std::string_view out = util::first_chars(kept, max_chars);
    if (trim) return std::string(transcript::trim_space(out));
    return std::string(out);
}

// ---------------------------------------------------------------------------
// The request

std::string hook_system_prompt() {
    // The prompt states the limits build_plan enforces afterwards (a hook of 2.5 to 6 s, a body of
    // at least 10 s); the model can ignore them, so its answer is repaired rather than taken as it
    // stands.
    return "You are an editor who cuts clips from Indian gaming livestreams into short vertical videos for TikTok, "
           "Instagram Reels and YouTube Shorts.\n"
           "\n"
           "You get a timeline of one clip. Each line starts with its time and one of these tags:\n"
           "  SPEECH  what the streamer said, in romanized Hinglish\n"
           "  LOUD    the audio suddenly got much louder\n"
           "  MOTION  sudden movement on screen\n"
           "  EXCITED the streamer repeated a word or phrase rapidly\n"
           "  FAST    the streamer is talking much faster than usual\n"
           "  SCREEN  what a frame actually looked like, and any text on it\n"
           "\n"
           "Weigh these properly. The best moment in a livestream clip is usually NOT the most articulate sentence "
           "- it is the moment something HAPPENED.\n"
           "\n"
           "The strongest signs that something happened, in order:\n"
           "(1) EXCITED lines: a phrase repeated rapidly AND louder than usual marks the exact instant of an event "
           "(a raid arriving, a donation, a clutch kill, a sudden death), so an EXCITED burst is the most likely "
           "hook. A REPEAT line is the same repetition at normal volume: usually emphasis while making a point, and "
           "a weak hook. The loudness figure on the line, not how the words read, tells the two apart.\n"
           "(2) A raid, donation, subscription, new member or viewer milestone being reacted to - a peak even when "
           "no alert is visible on screen.\n"
           "(3) A kill, a win, a loss, a fight, a near-miss, or a rage or laughter reaction.\n"
           "(4) LOUD or MOTION lines that coincide with any of the above.\n"
           "\n"
           "Weak hooks to avoid: someone explaining something calmly, a menu or lobby, general chatting with no "
           "event, and a sentence that merely sounds dramatic in text.\n"
           "\n"
           "Speech recognition can mishear. A repeated word that looks like nonsense may be a mis-transcribed event "
           "word; judge by the delivery pattern, not only by whether the words make sense.\n"
           "\n"
           "Choose:\n"
           "1. trim_start / trim_end: the range worth keeping. Default to the WHOLE clip: the streamer already chose "
           "the moment by pressing the save hotkey. Suggest cutting only the very start or the very end, and only "
           "when it is plainly empty.\n"
           "2. hook_start / hook_end: the single most attention-grabbing moment inside the trimmed range, about five "
           "seconds of hook for every minute of source. Choose where it STARTS carefully; the end is snapped to the "
           "end of the phrase afterwards. The hook plays FIRST, before the clip restarts from trim_start, so it must "
           "make a viewer want to know what is going on. Prefer a moment that raises a question over one that "
           "answers it.\n"
           "3. hook_style, one of:\n"
           "  verbal   a strong spoken line carries it\n"
           "  reaction a big audible or visible reaction, words secondary\n"
           "  payoff   a visible result, shown as a tease before the buildup\n"
           "  freeze   one sharp instant worth freezing on\n"
           "4. title: a short punchy caption for the post, in the same Hinglish register the streamer speaks. No "
           "hashtags, no emoji, under 60 characters.\n"
           "\n"
           "Rules:\n"
           "- All times are seconds from the start of the clip and lie inside it.\n"
           "- hook_start and hook_end lie inside trim_start..trim_end.\n"
           "- The hook is between 2.5 and 6 seconds long.\n"
           "- The trimmed clip is at least 10 seconds long.\n"
           "- reasoning is one sentence on why that moment is the hook.";
}

std::string hook_user_message(const transcript::Transcript& transcript, const signals::Signals& signals,
                              const std::vector<screen::ScreenEvent>& screen_events, double duration, unsigned n) {
    const std::string timeline = signals::timeline_text(transcript, signals, screen_events, 140);
    // Several hooks are asked to be separate moments because drop_close_hooks later discards any
    // hook within a second of an earlier kept one, so near-duplicate options would only shrink the
    // result.
    const std::string choice =
        n == 1 ? std::string("Choose the trim and the single best hook.")
               : fmt::format("Choose the trim, then give {0} DIFFERENT hook options, best first. Each must be a "
                             "genuinely separate moment - at least several seconds apart, and ideally a different "
                             "kind of moment (a spoken line, a reaction, a visible payoff). Do not give {0} "
                             "variations of the same instant.",
                             n);
    // The length is shown to one decimal: a clip of 93.47 s reads "93.5 seconds".
    return fmt::format("Clip length: {:.1f} seconds.\n\nTimeline:\n{}\n\n{}", duration, timeline, choice);
}

// The schema bounds the answer: each hook entry needs all five fields and nothing else, and the
// list holds 1 to n entries. plans_from_answer still reads at most n entries and defaults any
// missing field.
Json hook_schema(unsigned n) {
    const Json number = {{"type", "number"}};
    Json option = Json::object();
    option["type"] = "object";
    Json props = Json::object();
    props["hook_start"] = number;
    props["hook_end"] = number;
    // The style is held to four values here, but read_option keeps whatever string arrives,
    // cleaned and untrimmed.
    props["hook_style"] = Json{{"type", "string"}, {"enum", {"verbal", "reaction", "payoff", "freeze"}}};
    props["title"] = Json{{"type", "string"}, {"maxLength", 80}};
    props["reasoning"] = Json{{"type", "string"}, {"maxLength", 200}};
    option["properties"] = std::move(props);
    option["required"] = {"hook_start", "hook_end", "hook_style", "title", "reasoning"};
    option["additionalProperties"] = false;

    Json hooks = Json::object();
    hooks["type"] = "array";
    hooks["minItems"] = 1;
    hooks["maxItems"] = n;
    hooks["items"] = std::move(option);

    Json schema = Json::object();
    schema["type"] = "object";
    Json top = Json::object();
    top["trim_start"] = number;
    top["trim_end"] = number;
    top["hooks"] = std::move(hooks);
    schema["properties"] = std::move(top);
    schema["required"] = {"trim_start", "trim_end", "hooks"};
    schema["additionalProperties"] = false;
    return schema;
}

// The budget grows linearly with the hook count: n = 1 allows 660 tokens, n = 6 allows 1960.
std::uint32_t hook_max_tokens(unsigned n) { return 400 + 260 * n; }

// ---------------------------------------------------------------------------
// Reading the answer

namespace {

// Lengths the schema allows; a model that ignores them is cut there. The
// style has no length of its own: whatever text the model gave is kept whole.
constexpr std::size_t kTitleChars = 80;
// kTitleChars and kReasoningChars match the schema's maxLength values for title and reasoning.
constexpr std::size_t kReasoningChars = 200;
constexpr std::size_t kWholeText = std::numeric_limits<std::size_t>::max();

// A finite JSON number, else the fallback: an answer may hold any kind of
// value, and a time that is not a number cannot be repaired into range.
double number_or(const Json* v, double fallback) {
    // A missing member, a string, a bool or a non-finite value all give the fallback, so every
    // time that reaches build_plan is finite.
    if (!v || !v->is_number()) return fallback;
    const double d = v->get<double>();
    return std::isfinite(d) ? d : fallback;
}

// One hooks entry as read from the answer, before any repair: its times may lie anywhere.
struct Option {
    double hook_start = 0.0;
    double hook_end = 0.0;
    std::string hook_style;
    std::string title;
    std::string reasoning;
};

// A missing or mistyped field gets a default: times 0, style "verbal", title and reasoning empty
// (build_plan turns an empty title into "Clip").
Option read_option(const Json& entry) {
    Option o;
    o.hook_start = number_or(llm::answer_member(&entry, "hook_start"), 0.0);
    o.hook_end = number_or(llm::answer_member(&entry, "hook_end"), 0.0);
    const Json* style = llm::answer_member(&entry, "hook_style");
    o.hook_style = style && style->is_string() ? clean_model_text(style->get_ref<const std::string&>(), kWholeText, false)
                                               : std::string("verbal");
    const Json* title = llm::answer_member(&entry, "title");
    if (title && title->is_string()) o.title = clean_model_text(title->get_ref<const std::string&>(), kTitleChars);
    const Json* reasoning = llm::answer_member(&entry, "reasoning");
    if (reasoning && reasoning->is_string()) {
        o.reasoning = clean_model_text(reasoning->get_ref<const std::string&>(), kReasoningChars);
    }
    return o;
}

// Among the words whose start lies in [e + lo, e + hi), the one with the
// smallest start (the earliest listed on a tie).
const transcript::Word* earliest_in(const std::vector<transcript::Word>& words, double e, double lo, double hi) {
    // A linear scan over every word; the window is half-open, so a word starting exactly at e + hi
    // is not taken.
    const transcript::Word* best = nullptr;
    for (const auto& w : words) {
        if (w.start >= e + lo && w.start < e + hi && (!best || w.start < best->start)) best = &w;
    }
    return best;
}

// Follows words that continue past `e` for at most `tries` steps.
double finish_phrase(const std::vector<transcript::Word>& words, double e, double reach, int tries) {
    // Each step takes the earliest word starting from 0.05 s before e to `reach` after it and
    // moves e to its end. With e = 10.0, words 9.98 to 10.4 and 10.6 to 11.0 and reach 0.5, e
    // becomes 10.4, then 11.0, then nothing starts in [10.95, 11.5) and the loop stops. It also
    // stops when the earliest word ends at or before e, even if a later word would reach further.
    for (int k = 0; k < tries; ++k) {
        const transcript::Word* w = earliest_in(words, e, -0.05, reach);
        if (!w || !(w->end > e)) break;
        e = w->end;
    }
    return e;
}

// Among the words that end after `x` and start by x + reach, the one with
// the smallest start.
const transcript::Word* word_at(const std::vector<transcript::Word>& words, double x, double reach) {
    // The word that covers x or starts within `reach` after it; callers move a cut only when x >
    // w->start, that is, when x falls inside the word.
    const transcript::Word* best = nullptr;
    for (const auto& w : words) {
        if (w.end > x && w.start <= x + reach && (!best || w.start < best->start)) best = &w;
    }
    return best;
}

// Repairs run in a fixed order: choose the trim by trim_mode, bring it into range, insist on a 10
// s body, move the hook inside the trim and fix its length, then snap the cuts to words and cap
// the hook. Each change leaves a note in adjustments.
HookPlan build_plan(const config::Config& config, const std::vector<transcript::Word>& words, double model_ts,
                    double model_te, const Option& o, double D) {
    HookPlan p;
    auto& notes = p.adjustments;
    double ts = 0.0, te = D;
    const std::string& mode = config.edit.trim_mode;
    // "none" ignores the model's trim and only notes it when the model asked to drop more than
    // 0.01 s at either end; any mode other than "none" or "llm" trims silence.
    if (mode == "none") {
        if (model_ts > 0.01 || model_te < D - 0.01) notes.push_back("keeping the whole clip (trim_mode = none)");
    } else if (mode == "llm") {
        ts = model_ts;
        te = model_te;
    } else {
        // NaN is refused when the configuration loads; a record built in
        // code may still hold it, and it would reach every time below.
        const double pad = std::isnan(config.edit.trim_pad_secs) ? 0.0 : std::max(config.edit.trim_pad_secs, 0.0);
        // Silence trim example: D = 60, words from 3.0 to 55.0, pad 0.5 give start 2.5 and end
        // 55.5; removed is 4.5 + 2.5 = 7.0 s, over 0.5, so a note is added.
        double start = 0.0, end = D;
        if (!words.empty()) {
            start = std::max(words.front().start - pad, 0.0);
            end = std::min(D, words.back().end + pad);
        }
        const double removed = (D - end) + start;
        if (removed > 0.5) notes.push_back(fmt::format("kept the whole clip, trimmed {:.1f}s of silence from the ends", removed));
        ts = start;
        // te is at least one second past start, so the range runs forward even when the padded
        // words span less than that.
        te = std::max(end, start + 1.0);
    }
    if (ts < 0.0 || ts >= D) {
        notes.push_back(fmt::format("trim_start {} out of range, reset to 0", util::format_fixed(ts, 1)));
        ts = 0.0;
    }
    // ts >= te catches an empty or backwards trim from the model as well as an end past the clip.
    if (ts >= te || te > D) {
        notes.push_back(fmt::format("trim_end {} out of range, reset to {:.1f}", util::format_fixed(te, 1), D));
        te = D;
    }
    double L = te - ts;
    // A short body falls back to the whole clip, so on a clip under 10 s the body is the clip
    // itself; this is the lower bound that stored_plans_problem checks.
    if (L < 10.0) {
        notes.push_back(fmt::format("trimmed body was only {:.1f}s, using the whole clip", L));
        ts = 0.0;
        te = D;
        L = D;
    }
    double hs = o.hook_start;
    // A hook outside the trim moves 30% into the body: a trim of 0 to 50 puts it at 15.0.
    if (hs < ts || hs >= te) {
        notes.push_back(fmt::format("hook_start {} outside the trim, moved inside", util::format_fixed(hs, 1)));
        hs = ts + 0.3 * L;
    }
    double H = o.hook_end - hs;
    // Any length outside 2.5 to 6 s becomes 4 s: a model hook of 12.0 to 20.0 is 8.0 s and is set
    // to 4.0.
    if (!(H >= 2.5 && H <= 6.0)) {
        notes.push_back(fmt::format("hook was {}s, clamped to 4.0s", util::format_fixed(H, 1)));
        H = 4.0;
    }
    // The hook cannot run past the body's end; if that leaves it under 2 s the start moves back.
    // With te = 50, hs = 49 and H = 4, he is 50 and hs becomes 46.
    double he = std::min(te, hs + H);
    if (he - hs < 2.0) hs = std::max(ts, he - 4.0);

    p.hook_style = o.hook_style;
    p.title = o.title.empty() ? std::string("Clip") : o.title;
    p.reasoning = o.reasoning;

    if (!words.empty()) {
        // The body end follows words that carry on with gaps under 0.5 s, for at most 60 steps,
        // plus a 0.35 s tail, never past D; the note appears only when the end moves more than
        // 0.05 s.
        double e = std::min(D, finish_phrase(words, te, 0.5, 60) + 0.35);
        if (e > te + 0.05) notes.push_back(fmt::format("clip end extended {:.2f}s to finish the sentence", e - te));
        te = e;

        // A trim start inside a word moves to 0.15 s before that word (not below 0) without a
        // note.
        if (const transcript::Word* w = word_at(words, ts, 0.4); w && ts > w->start) ts = std::max(w->start - 0.15, 0.0);

        // A hook start inside a word moves to that word's start, and the move is noted.
        if (const transcript::Word* w = word_at(words, hs, 0.35); w && hs > w->start) {
            notes.push_back(fmt::format("hook start moved {:.2f}s earlier onto a word boundary", hs - w->start));
            hs = w->start;
        }

        // The note reports the phrase extension before the hook end is clamped to te and D.
        const double he2 = finish_phrase(words, he, 0.45, 40);
        if (he2 > he) notes.push_back(fmt::format("hook extended {:.2f}s to finish the phrase", he2 - he));
        he = std::min({he2, te, D});

        // Five seconds of hook per minute of source, within 3 to 15 s, and
        // never more than 40% of the body.
        const double budget = std::min(std::max(D / 12.0, 3.0), 15.0);
        const double cap = std::min(budget, 0.4 * (te - ts));
        if (he - hs > cap) {
            he = hs + cap;
            notes.push_back(
                fmt::format("hook capped at {:.1f}s ({:.0f}s source -> {:.1f}s budget)", cap, D, budget));
        }
    }
    // Without words none of the snapping or capping runs, and the plan keeps the times repaired
    // above.
    p.trim_start = ts;
    p.trim_end = te;
    p.hook_start = hs;
    p.hook_end = he;
    return p;
}

}  // namespace

Result<std::vector<HookPlan>> plans_from_answer(const config::Config& config, const transcript::Transcript& transcript,
                                                const Json& answer, double duration, unsigned n) {
    // A clip length that is not a number (or negative) cannot bound anything.
    const double D = std::isfinite(duration) && duration > 0.0 ? duration : 0.0;
    // With a missing or unusable trim_end the trim defaults to the whole clip, 0 to D.
    const double model_ts = number_or(llm::answer_member(&answer, "trim_start"), 0.0);
    const double model_te = number_or(llm::answer_member(&answer, "trim_end"), D);
    const Json* hooks = llm::answer_member(&answer, "hooks");
    // The words are gathered once and shared by every plan; the trim depends only on them, the
    // config, the model's trim and D, so every plan gets the same trim.
    const std::vector<transcript::Word> words = transcript::all_words(transcript);
    std::vector<HookPlan> plans;
    if (hooks && hooks->is_array()) {
        // At most n entries are read, in the answer's order, whatever the answer's length.
        for (std::size_t i = 0; i < hooks->size() && i < n; ++i) {
            plans.push_back(build_plan(config, words, model_ts, model_te, read_option((*hooks)[i]), D));
        }
    }
    // A missing, non-array or empty hooks member ends here.
    if (plans.empty()) return fail("the model returned no hooks");
    return plans;
}

// Kept greedily in the given order, so an earlier plan wins over a later one. Two hooks are close
// when their gap is under one second: with 10 to 14 kept, 14.8 to 18 is dropped (14.8 < 15) while
// 15.0 to 18 is kept.
std::vector<HookPlan> drop_close_hooks(std::vector<HookPlan> plans) {
    std::vector<HookPlan> kept;
    for (auto& p : plans) {
        bool close = false;
        for (const auto& k : kept) close |= p.hook_start < k.hook_end + 1.0 && p.hook_end + 1.0 > k.hook_start;
        if (!close) kept.push_back(std::move(p));
    }
    return kept;
}

Result<std::vector<HookPlan>> choose_hooks(const config::Config& config, const llm::LlamaServer& server,
                                           const transcript::Transcript& transcript, const signals::Signals& signals,
                                           const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                           unsigned n) {
    // One model call for all n options; its error is passed on unchanged.
    auto answer = llm::chat_json(server, hook_system_prompt(),
                                 Json(hook_user_message(transcript, signals, screen_events, duration, n)),
                                 hook_schema(n), hook_max_tokens(n));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    return plans_from_answer(config, transcript, *answer, duration, n);
}

Result<std::vector<HookPlan>> pick_hooks(const config::Config& config, const llm::LlamaServer& server,
                                         const transcript::Transcript& transcript, const signals::Signals& signals,
                                         const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                         unsigned wanted) {
    // hook_count turns 0 into 1 and caps the request at kMaxHooks.
    const unsigned n = hook_count(wanted);
    auto plans = choose_hooks(config, server, transcript, signals, screen_events, duration, n);
    if (!plans) return plans;
    auto kept = drop_close_hooks(std::move(*plans));
    if (kept.empty()) return fail("no usable hook candidates");
    return kept;
}

}  // namespace hook
