// The context edit and the story finishing: the text model labels the lines
// around a hook (setup, moment, payoff, other), the kept lines grow outward
// from the hook, and the rough spans become a body a viewer can follow, cut
// on word and sentence boundaries, with a note for each change.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "hook.h"

namespace hook {

using transcript::Segment;
using transcript::Word;
using util::Json;

namespace {

// Uses transcript::split_phrases with the same 6.0 argument as finish_story, so the lines the
// model labels and the sentence times the cuts later land on come from one phrasing of the
// transcript.
std::vector<Segment> phrases_of(const transcript::Transcript& t) {
    return transcript::split_phrases(t, 6.0).segments;
}

// Trailing whitespace is trimmed before the test, so "Wait!  " counts as a sentence end while an
// empty or all-space text never does.
bool text_ends_sentence(const std::string& text) {
    const std::string_view t = transcript::trim_space_end(text);
    return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

// NaN, infinities, zero and negative lengths all become 0.0, which later code treats as a clip
// with no room.
double safe_duration(double d) { return std::isfinite(d) && d > 0.0 ? d : 0.0; }

}  // namespace

// ---------------------------------------------------------------------------
// Context edit

double story_window(double duration, double context_max_secs) {
    // NaN is refused when the configuration loads; here it falls back to the
    // lower bound so the clamp's bounds are never inverted.
    const double hi = context_max_secs >= 20.0 ? context_max_secs : 20.0;
    // For example, a 100s clip with a 45s maximum gives 0.6 * 100 = 60, clamped to 45; a 20s clip
    // gives 12, raised to 20; an invalid length gives 0, also raised to 20.
    return std::clamp(0.6 * safe_duration(duration), 20.0, hi);
}

double shortest_story(double duration, double window) {
    // For example, D = 30 and window = 20 give min(20, 15, 25) = 15; an invalid length gives 0, so
    // lengthening never runs.
    return std::min({window, 0.5 * safe_duration(duration), 25.0});
}

// Removes blank lines and every line that does not reach into the hook widened by pad on both
// sides; the negated comparisons also remove a line whose times are NaN.
void segments_near_hook(std::vector<Segment>& lines, const HookPlan& plan, double pad) {
    std::erase_if(lines, [&](const Segment& s) {
        return transcript::trim_space(s.text).empty() || !(s.end >= plan.hook_start - pad) ||
               !(s.start <= plan.hook_end + pad);
    });
}

std::string screen_note_line(const screen::ScreenEvent& e) {
    // Times are rounded to whole seconds; the text and streamer parts are added only when present,
    // giving for example "     (12s on screen: menu; text \"GG\")".
    std::string out = fmt::format("     ({:.0f}s on screen: {}", e.t, transcript::trim_space(e.description));
    if (!e.on_screen_text.empty()) out += fmt::format("; text \"{}\"", transcript::trim_space(e.on_screen_text));
    if (!e.person_action.empty()) out += fmt::format("; streamer {}", transcript::trim_space(e.person_action));
    out += ")\n";
    return out;
}

// One character per story line, e.g. "ssMMp.", printed for the log in context_edit.
std::string collect_label_chars(const std::vector<char>& letters) { return std::string(letters.begin(), letters.end()); }

Result<StoryLines> story_lines(const transcript::Transcript& transcript,
                               const std::vector<screen::ScreenEvent>& screen_events, const HookPlan& plan,
                               double window) {
    StoryLines out;
    out.lines = phrases_of(transcript);
    // Lines are kept out to window + 20 seconds on each side of the hook, e.g. 50s either way for
    // a 30s window.
    segments_near_hook(out.lines, plan, window + 20.0);
    // Nothing to label means no story, so the caller gets the error instead of an empty model
    // request.
    if (out.lines.empty()) return fail("no speech near the hook");
    const auto& lines = out.lines;
    const double hs = plan.hook_start, he = plan.hook_end;

    // A line must overlap the hook by more than 0.05s, so one that only touches the hook's edge is
    // not marked.
    const auto in_hook = [&](const Segment& s) { return s.end > hs + 0.05 && s.start < he - 0.05; };
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (in_hook(lines[i])) {
            if (!first) first = i;
            last = i;
        }
    }
    if (!first) {
        // A hook wholly inside a pause: the line that follows it, else the last.
        for (std::size_t i = 0; i < lines.size() && !first; ++i) {
            // The first line starting at or after the hook start stands in for the hook.
            if (lines[i].start >= hs) first = i;
        }
        // If all speech ends before the hook, the last line is used; lines is non-empty here.
        if (!first) first = lines.size() - 1;
        last = first;
    }
    // These indices into out.lines are what the prompt marks with ">>" and what story_letters and
    // story_spans treat as the hook.
    out.first_hook = *first;
    out.last_hook = *last;

    // Only events within 3s of the kept speech are shown; the pointers refer into screen_events
    // and last only for this call.
    std::vector<const screen::ScreenEvent*> waiting;
    for (const auto& e : screen_events) {
        if (e.t >= lines.front().start - 3.0 && e.t <= lines.back().end + 3.0) waiting.push_back(&e);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        while (next < waiting.size() && waiting[next]->t < lines[i].start) out.text += screen_note_line(*waiting[next++]);
        const bool hook_line = i >= out.first_hook && i <= out.last_hook;
        // Lines are numbered from 1 to match the "L1 first" order the prompt asks for and the
        // label array index plus one.
        out.text += fmt::format("{} L{} [{:.1f}s] {}\n", hook_line ? ">>" : "  ", i + 1, lines[i].start,
                                transcript::trim_space(lines[i].text));
    }
    while (next < waiting.size()) out.text += screen_note_line(*waiting[next++]);
    return out;
}

std::string story_system_prompt() {
    // The four label words here must match the enum in story_schema and the strings story_letters
    // recognizes.
    return "You edit raw clips from Indian gaming livestreams into short, self-contained clips for TikTok, Reels "
           "and Shorts.\n"
           "\n"
           "You get part of one raw clip's transcript as numbered lines, with notes on what is on screen, and the "
           "hook: the moment already chosen to open the clip, whose lines are marked \">>\". Label every line by "
           "the part it plays in the hook's story:\n"
           "  setup  - leads up to the moment: what was being tried, said or asked, what the moment answers or "
           "pays off\n"
           "  moment - the hook moment itself\n"
           "  payoff - after it, still about it: the result, the punchline, the reaction, the streamer explaining "
           "or arguing about what just happened\n"
           "  other  - nothing to do with this story: another topic, waiting, menus, chat about something else\n"
           "\n"
           "A story nearly always has several setup lines and several payoff lines; the payoff often runs 10-30 "
           "seconds past the hook. Label by topic, not by excitement: a calm line that explains the moment is still "
           "setup or payoff.\n"
           "\n"
           "First write story, one sentence: the setup, the moment, the payoff. Then labels: one label per line, "
           "in order, L1 first.";
}

std::string story_user_message(const StoryLines& lines, const HookPlan& plan) {
    // Hook line numbers are 1-based like the listing, and the line count is repeated so the model
    // returns exactly that many labels.
    return fmt::format("Hook: L{}-L{} ({:.1f}-{:.1f}s), \"{}\".\n\n{}\nLabel all {} lines.", lines.first_hook + 1,
                       lines.last_hook + 1, plan.hook_start, plan.hook_end, plan.title, lines.text, lines.lines.size());
}

// The labels array is fixed at n items, so a well-formed answer has one label per story line;
// story is capped at 240 characters and no other keys are allowed.
Json story_schema(std::size_t n) {
    Json labels = Json::object();
    labels["type"] = "array";
    labels["minItems"] = n;
    labels["maxItems"] = n;
    labels["items"] = Json{{"type", "string"}, {"enum", {"setup", "moment", "payoff", "other"}}};
    Json props = Json::object();
    props["story"] = Json{{"type", "string"}, {"maxLength", 240}};
    props["labels"] = std::move(labels);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = {"story", "labels"};
    schema["additionalProperties"] = false;
    return schema;
}

std::vector<char> story_letters(const Json& answer, const StoryLines& lines) {
    // '.' marks a line outside the story; "other", a missing label, a non-string entry and any
    // line past the end of a short array all stay '.', and extra array entries are ignored.
    std::vector<char> letters(lines.lines.size(), '.');
    const Json* labels = llm::answer_member(&answer, "labels");
    if (labels && labels->is_array()) {
        for (std::size_t i = 0; i < labels->size() && i < letters.size(); ++i) {
            const Json& l = (*labels)[i];
            if (!l.is_string()) continue;
            const auto& s = l.get_ref<const std::string&>();
            if (s == "setup") letters[i] = 's';
            else if (s == "moment") letters[i] = 'M';
            else if (s == "payoff") letters[i] = 'p';
        }
    }
    // Hook lines are always 'M' whatever the model said, so the outward walks in story_spans
    // always start from kept lines.
    for (std::size_t i = lines.first_hook; i <= lines.last_hook && i < letters.size(); ++i) letters[i] = 'M';
    return letters;
}

std::vector<Range> story_spans(const StoryLines& story, const std::vector<char>& letters, const HookPlan& plan,
                               double duration) {
    const auto& lines = story.lines;
    const std::size_t n = lines.size();
    std::vector<Range> spans;
    // A letter list of the wrong length yields no spans rather than indexing past either vector.
    if (n == 0 || letters.size() != n) return spans;
    std::vector<bool> kept(n, false);
    // The hook lines are kept unconditionally; the walks below only add to them.
    for (std::size_t i = story.first_hook; i <= story.last_hook; ++i) kept[i] = true;

    // Backward from the first hook line, along labelled lines.
    for (std::size_t c = story.first_hook;;) {
        // Finds the nearest earlier labelled line; a gap over 10s ends the walk, so labelled lines
        // beyond it are never reached even if they sit close to each other.
        std::optional<std::size_t> j;
        for (std::size_t k = c; k-- > 0;) {
            if (letters[k] != '.') {
                j = k;
                break;
            }
        }
        if (!j) break;
        const double gap = lines[c].start - lines[*j].end;
        if (gap > 10.0) break;
        kept[*j] = true;
        // Unlabelled lines between are bridged only across a short gap: if the hook line starts at
        // 50.0 and the labelled line ends at 47.0 (gap 3), everything between is kept; at 44.0
        // (gap 6) only the labelled line is.
        if (gap < 4.0) {
            for (std::size_t k = *j + 1; k < c; ++k) kept[k] = true;
        }
        c = *j;
    }
    // Forward from the last hook line.
    for (std::size_t c = story.last_hook;;) {
        // Mirror of the backward walk: the nearest later labelled line, gap measured from the
        // current line's end to its start, with the same 10s and 4s limits.
        std::optional<std::size_t> j;
        for (std::size_t k = c + 1; k < n; ++k) {
            if (letters[k] != '.') {
                j = k;
                break;
            }
        }
        if (!j) break;
        const double gap = lines[*j].start - lines[c].end;
        if (gap > 10.0) break;
        kept[*j] = true;
        if (gap < 4.0) {
            for (std::size_t k = c + 1; k < *j; ++k) kept[k] = true;
        }
        c = *j;
    }

    // Runs of consecutive kept lines become one span each; kept = [no, yes, yes, no, yes] gives
    // (L2 start, L3 end) and (L5 start, L5 end).
    for (std::size_t i = 0; i < n;) {
        if (!kept[i]) {
            ++i;
            continue;
        }
        std::size_t k = i;
        while (k + 1 < n && kept[k + 1]) ++k;
        spans.emplace_back(lines[i].start, lines[k].end);
        i = k + 1;
    }

    // Stretch each span to the sentence around it: the end first, then the start.
    const auto ends = [&](std::size_t i) { return text_ends_sentence(lines[i].text); };
    for (auto& span : spans) {
        const double end0 = span.second;
        for (std::size_t i = 0; i < n; ++i) {
            // Span ends were copied from line ends, so the 0.01 match finds the line the span ends
            // on.
            if (std::abs(lines[i].end - end0) < 0.01) {
                // Extends the end over lines that follow within 1s until a line ends a sentence,
                // but not more than 5s past the original end; a span ending at 30.0 on "and then
                // I" with "died." at 30.4-33.0 ends at 33.0. Stretched spans may now overlap and
                // are joined later by merging.
                while (!ends(i) && i + 1 < n && lines[i + 1].start - lines[i].end < 1.0 &&
                       lines[i + 1].end <= end0 + 5.0) {
                    span.second = lines[i + 1].end;
                    ++i;
                }
                break;
            }
        }
        const double start0 = span.first;
        for (std::size_t i = 0; i < n; ++i) {
            // Same rule backwards: the start moves to earlier lines while the line before does not
            // end a sentence, starts within 1s and no more than 5s earlier.
            if (std::abs(lines[i].start - start0) < 0.01) {
                while (i > 0 && !ends(i - 1) && lines[i].start - lines[i - 1].end < 1.0 &&
                       lines[i - 1].start >= start0 - 5.0) {
                    span.first = lines[i - 1].start;
                    --i;
                }
                break;
            }
        }
    }
    if (spans.empty()) return spans;

    // An end within 2s of the clip's end runs on to the end, e.g. 58.5 in a 60s clip becomes 60.
    if (duration - spans.back().second < 2.0) spans.back().second = duration;

    // A leading line cut off from the rest by a pause is left out: the span
    // starts at the line after the pause while that line precedes the hook.
    for (;;) {
        auto& first = spans.front();
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::abs(lines[i].start - first.first) < 0.01) {
                at = i;
                break;
            }
        }
        if (!at || *at + 1 >= n) break;
        const Segment& after = lines[*at + 1];
        // Stops once the next line starts after the hook start or follows within 3s.
        if (after.start > plan.hook_start || after.start - lines[*at].end < 3.0) break;
        first.first = after.start;
    }
    return spans;
}

Result<ContextEdit> context_edit(const config::Config& config, const llm::LlamaServer& server,
                                 const transcript::Transcript& transcript, const signals::Signals&,
                                 const std::vector<screen::ScreenEvent>& screen_events, double duration,
                                 const HookPlan& plan) {
    // The cleaned length is used everywhere below, so window, shortest and the final edit agree on
    // the clip's length.
    const double D = safe_duration(duration);
    const double window = story_window(D, config.edit.context_max_secs);
    const double shortest = shortest_story(D, window);
    auto story = story_lines(transcript, screen_events, plan, window);
    if (!story) return tl::unexpected(std::move(story.error()));
    const std::size_t n = story->lines.size();
    // The reply budget grows with the line count: 40 lines allow 300 + 8 * 40 = 620 tokens.
    auto answer = llm::chat_json(server, story_system_prompt(), Json(story_user_message(*story, plan)),
                                 story_schema(n), static_cast<std::uint32_t>(300 + 8 * n));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    const auto letters = story_letters(*answer, *story);
    auto spans = story_spans(*story, letters, plan, D);

    // The model's story sentence is used only for this log line, cleaned and cut to the same 240
    // characters as the schema allows.
    const Json* told = llm::answer_member(&*answer, "story");
    const std::string told_text = told && told->is_string() ? clean_model_text(told->get_ref<const std::string&>(), 240) : "";
    fmt::print("      model labelled: {} - {}\n", collect_label_chars(letters), told_text);
    // Flushed so the log line appears before any later output.
    std::fflush(stdout);

    // The window doubles as the longest length the finished story aims for.
    return finish_story(std::move(spans), plan, transcript, D, shortest, window);
}

// ---------------------------------------------------------------------------
// Story finishing

bool ends_sentence(const Segment& phrase, const Segment& next) {
    // A phrase ends a sentence by its punctuation or by a pause of 0.4s or more before the next
    // phrase.
    return text_ends_sentence(phrase.text) || next.start - phrase.end >= 0.4;
}

// The first phrase is never listed; each later phrase is listed when the one before it ends a
// sentence, in phrase order.
std::vector<double> sentence_start_times(const std::vector<Segment>& phrases) {
    std::vector<double> out;
    for (std::size_t i = 1; i < phrases.size(); ++i) {
        if (ends_sentence(phrases[i - 1], phrases[i])) out.push_back(phrases[i].start);
    }
    return out;
}

// Unlike the starts, ends count only punctuation, not pauses; the passes below take the first or
// last match, which is the earliest or latest time when phrases are in time order.
std::vector<double> sentence_end_times(const std::vector<Segment>& phrases) {
    std::vector<double> out;
    for (const auto& p : phrases) {
        if (text_ends_sentence(p.text)) out.push_back(p.end);
    }
    return out;
}

// A cut inside a word moves to its start, then back to the latest word within 2.5s that follows a
// pause of 0.5s or more, then up to 0.15s into the silence before it but not past the previous
// word's end or below 0. For x = 12.3 in a word at 12.1-12.5 whose predecessor ends at 11.2: s =
// 12.1, e = 11.2, result max(11.2, 11.95) = 11.95.
double snap_start(double x, const std::vector<Word>& words) {
    double s1 = x;
    for (const auto& w : words) {
        if (w.start < x && x < w.end) {
            s1 = w.start;
            break;
        }
    }
    double s = s1;
    if (words.size() >= 2) {
        for (std::size_t i = words.size(); i-- > 1;) {
            const Word& w = words[i];
            if (w.start >= s1 - 2.5 && w.start <= s1 + 0.01 && w.start - words[i - 1].end >= 0.5) {
                s = w.start;
                break;
            }
        }
    }
    double e = 0.0;
    bool any = false;
    for (const auto& w : words) {
        if (w.end <= s + 0.01 && (!any || w.end > e)) {
            e = w.end;
            any = true;
        }
    }
    return std::max(std::max(std::min(s, e), s - 0.15), 0.0);
}

double snap_end(double x, const std::vector<Word>& words, double duration) {
    double x1 = x;
    for (const auto& w : words) {
        if (w.start < x && x < w.end) {
            x1 = w.end;
            break;
        }
    }
    double x2 = x1;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const Word& w = words[i];
        if (w.end >= x1 - 0.01 && w.end <= x1 + 3.0 && words[i + 1].start - w.end >= 0.5) {
            x2 = w.end;
            break;
        }
    }
    double next = duration;
    for (const auto& w : words) {
        if (w.start >= x2 - 0.01) {
            next = w.start - 0.05;
            break;
        }
    }
    return std::min(duration, std::min(std::max(x2, next), x2 + 0.3));
}

void sort_spans_by_start(std::vector<Range>& spans) {
    // A stable sort keeps spans with equal starts in their given order.
    std::stable_sort(spans.begin(), spans.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
}

// Takes its own copy; gaps of 1.5s or less are closed, so (10, 20) and (21, 30) become (10, 30)
// while (10, 20) and (22, 30) stay apart.
std::vector<Range> merge_spans(std::vector<Range> spans) {
    sort_spans_by_start(spans);
    std::vector<Range> out;
    for (const auto& s : spans) {
        if (!out.empty() && s.first <= out.back().second + 1.5) {
            out.back().second = std::max(out.back().second, s.second);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

void fit_spans(std::vector<Range>& spans, double hs, double he, const std::vector<Word>& words, double duration) {
    std::vector<Range> out;
    for (auto [start, end] : spans) {
        start = std::min(std::max(start, 0.0), duration);
        end = std::min(std::max(end, 0.0), duration);
        // The 2.5s test uses the clamped ends before snapping; a shorter span survives only if it
        // covers the whole hook.
        if (!(end - start >= 2.5 || (start <= hs && end >= he))) continue;
        const double s = snap_start(start, words), e = snap_end(end, words, duration);
        // Snapping moves each end by at most a hundredth the wrong way; a
        // span it would turn around keeps its own ends.
        if (s <= e) out.emplace_back(s, e);
        else out.emplace_back(start, end);
    }
    spans = std::move(out);
}

namespace {

// After merging no spans overlap, so this sum is the clip's playing time.
double total_of(const std::vector<Range>& spans) {
    double t = 0.0;
    for (const auto& [s, e] : spans) t += e - s;
    return t;
}

// The story being finished: its spans and notes, the hook (hs to he) inside
// the clip's length D, and the word and sentence times the cuts land on.
struct Story {
    // Kept in time order by merge(); the first and last spans are the ones the trims and shorten
    // work on.
    std::vector<Range> spans;
    // One plain sentence per change, returned to the caller with the spans.
    std::vector<std::string> notes;
    double hs = 0.0, he = 0.0, D = 0.0;
    std::vector<Word> words;
    std::vector<double> starts, ends;

    // loose allows 0.01s of slack and picks the span that carries the hook; strict needs exact
    // cover and protects a span from being dropped or left out.
    bool loose(const Range& r) const { return r.first <= hs + 0.01 && r.second >= he - 0.01; }
    bool strict(const Range& r) const { return r.first <= hs && r.second >= he; }
    // The earliest span in vector order that covers the hook, or none.
    std::optional<std::size_t> first_loose() const {
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (loose(spans[i])) return i;
        }
        return std::nullopt;
    }
    void merge() { spans = merge_spans(std::move(spans)); }
};

// 3. The hook moment itself.
void add_hook_moment(Story& st) {
    // Nothing to do when a span already carries the hook.
    if (st.first_loose()) return;
    // Adds about 4s before and 3s after the hook, e.g. a hook at 30-34 gives roughly 26 to 37
    // after snapping, clamped to the clip.
    st.spans.emplace_back(snap_start(std::max(st.hs - 4.0, 0.0), st.words),
                          snap_end(std::min(st.he + 3.0, st.D), st.words, st.D));
    // Merging joins the new span to any piece within 1.5s of it.
    st.merge();
    st.notes.push_back("added the hook moment, which the edit had left out");
}

// 4. Setup before the hook, 5. the reaction after it.
void give_setup_and_reaction(Story& st) {
    auto h = st.first_loose();
    if (!h) return;
    Range& span = st.spans[*h];
    // Only when the hook starts more than 2s into the clip and the span starts less than 2s before
    // it: a hook at 15 in a span from 14 gets a start snapped from 11.
    if (st.hs > 2.0 && st.hs - span.first < 2.0) {
        span.first = snap_start(std::max(st.hs - 4.0, 0.0), st.words);
        st.notes.push_back("gave the hook a few seconds of setup");
    }
    // Only when the span ends less than 2s after the hook and the clip runs more than 2s past it;
    // the first sentence end 2-8s after the hook wins, so with the hook ending at 40 and sentence
    // ends at 41.0 and 43.5 the end becomes 43.5.
    if (st.he + 2.0 > span.second && st.D > st.he + 2.0) {
        std::optional<double> found;
        for (double t : st.ends) {
            if (t >= st.he + 2.0 && t <= st.he + 8.0) {
                found = t;
                break;
            }
        }
        span.second = found ? *found : snap_end(std::min(st.D, st.he + 4.0), st.words, st.D);
        st.notes.push_back("kept the reaction after the hook");
    }
}

// 7. Scraps.
void drop_scraps(Story& st) {
    const std::size_t before = st.spans.size();
    // Spans under 2.5s go unless they strictly cover the hook; one note covers all removals.
    std::erase_if(st.spans, [&](const Range& r) { return r.second - r.first < 2.5 && !st.strict(r); });
    if (st.spans.size() != before) st.notes.push_back("dropped pieces too short to follow");
}

// 8. At most three pieces: close the smallest gaps.
void keep_three_pieces(Story& st) {
    auto& spans = st.spans;
    // The smallest gap between neighbours is closed first, ties going to the earliest.
    while (spans.size() > kMaxStoryRanges) {
        std::size_t at = 1;
        for (std::size_t i = 2; i < spans.size(); ++i) {
            if (spans[i].first - spans[i - 1].second < spans[at].first - spans[at - 1].second) at = i;
        }
        // Joining takes in whatever lay in the gap: (30, 40) and (41, 50) become (30, 50).
        spans[at - 1].second = spans[at].second;
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// 9. Lengthen toward the shortest length.
void lengthen(Story& st, double shortest) {
    const auto& words = st.words;
    int tries = 0;
    // At most 40 rounds; each round works on the hook span, or the first span if none covers the
    // hook, chosen afresh after merging.
    while (tries < 40 && !st.spans.empty() && total_of(st.spans) < shortest) {
        ++tries;
        const std::size_t t = st.first_loose().value_or(0);
        const double s = st.spans[t].first, e = st.spans[t].second;
        double new_end = e;
        const Word* w = nullptr;
        for (const auto& word : words) {
            // The first word starting after the span's end; words are searched in transcript
            // order.
            if (word.start > e + 0.05) {
                w = &word;
                break;
            }
        }
        // A word within 10s pulls the end to the first sentence end up to 8s past that word, else
        // to 2s past the word, both snapped.
        if (w && w->start - e <= 10.0) {
            std::optional<double> found;
            for (double x : st.ends) {
                if (x >= w->end - 0.01 && x <= w->end + 8.0) {
                    found = x;
                    break;
                }
            }
            new_end = found ? snap_end(*found, words, st.D) : snap_end(std::min(st.D, w->end + 2.0), words, st.D);
        }
        double new_start = s;
        // When the end cannot move forward, the start moves 2s earlier instead.
        if (!(new_end > e + 0.01)) {
            new_end = e;
            new_start = snap_start(std::max(s - 2.0, 0.0), words);
        }
        // Neither end moved, for example a span already running from 0 to the last word, so
        // further rounds would change nothing.
        if (new_start == s && new_end == e) break;
        st.spans[t] = {new_start, new_end};
        st.merge();
    }
    // The note is added whenever a round ran, including one that changed nothing.
    if (tries > 0) st.notes.push_back(fmt::format("lengthened to at least {:.0f}s", shortest));
}

// 10. Leave out what is least tied to the hook.
void leave_out_least_tied(Story& st, double L) {
    auto& spans = st.spans;
    // Stops once within 10% over the longest length or when one span is left.
    while (total_of(spans) > 1.1 * L && spans.size() >= 2) {
        std::optional<std::size_t> far;
        double far_distance = 0.0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (st.strict(spans[i])) continue;
            // Spans after the hook count half their distance, so later material outlasts earlier
            // material at the same distance: with the hook at 30-35, (5, 10) scores 20 and (60,
            // 70) scores 12.5, so (5, 10) goes.
            const double d = spans[i].first >= st.he ? (spans[i].first - st.he) * 0.5 : st.hs - spans[i].second;
            // Ties go to the later span, and a span overlapping the hook scores below zero.
            if (!far || d >= far_distance) {
                far = i;
                far_distance = d;
            }
        }
        if (!far) break;
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(*far));
        st.notes.push_back("left out the part least tied to the hook");
    }
}

// 11.2: the end of a first span still too long, on the latest sentence end
// after the reaction with its tail, else on a phrase end.
double shortened_end(const Story& st, double start, double L) {
    // For a hook ending at 40, start 20 and L = 30: x = max(44, 53) = 53; with sentence ends 42,
    // 47 and 55 the latest in range is 47.
    const double x = std::max(st.he + 4.0, start + 1.1 * L);
    std::optional<double> t;
    for (double y : st.ends) {
        if (y >= st.he + 2.0 && y <= x + 0.01) t = y;
    }
    if (!t) return snap_end(x, st.words, st.D);
    double next = st.D;
    for (const auto& w : st.words) {
        if (w.start > *t + 0.01) {
            next = w.start - 0.05;
            break;
        }
    }
    // Same tail as snap_end: with the next word at 47.6, the end is min(47.55, 47.3) = 47.3.
    return std::min(st.D, std::min(std::max(*t, next), *t + 0.3));
}

// 11. Shorten the first span toward the longest length.
void shorten(Story& st, double L) {
    if (st.spans.empty() || !(total_of(st.spans) > L)) return;
    Range& span = st.spans.front();
    const double s0 = span.first, e0 = span.second;
    // Cuts the first span's excess over L, but leaves at least L/3 before the hook: start 0, end
    // 60, L = 30, hook at 25 gives min(30, 15) = 15.
    const double cut = std::min((e0 - s0) - L, std::max(st.hs - s0 - L / 3.0, 0.0));
    if (cut > 0.0) {
        const double s = s0 + cut;
        std::optional<double> q;
        for (double x : st.starts) {
            // Prefers the first sentence start up to 6s later, but not within 2s of the hook.
            if (x >= s - 0.01 && x <= std::min(st.hs - 2.0, s + 6.0)) {
                q = x;
                break;
            }
        }
        span.first = q ? *q : snap_start(s, st.words);
    }
    // The end is moved only if the span is still more than 10% too long.
    if (span.second - span.first > 1.1 * L) {
        const double new_end = shortened_end(st, span.first, L);
        // A first span that lies after the hook could be given an end
        // before its start; it keeps its own end then.
        if (new_end > span.first) span.second = new_end;
    }
    // The note is added whenever the total was over L, even if neither end moved.
    st.notes.push_back(fmt::format("shortened to about {:.0f}s", L));
}

// 12. Silence at the start. The next word may lie beyond a span that holds
// none; the start never moves past the span's own end.
void trim_silence_at_start(Story& st) {
    if (st.spans.empty()) return;
    Range& span = st.spans.front();
    for (const auto& w : st.words) {
        // Only the first word at or after the start is checked.
        if (w.start >= span.first - 0.01) {
            if (w.start - span.first > 1.5) {
                // More than 1.5s of silence is trimmed to 0.3s before the word but never later
                // than 1s before the hook: a start at 10 with the word at 13 and the hook at 20
                // becomes 12.7.
                const double candidate = std::min(w.start - 0.3, st.hs - 1.0);
                if (candidate > span.first + 0.5 && candidate < span.second) {
                    span.first = candidate;
                    st.notes.push_back("trimmed silence at the start");
                }
            }
            break;
        }
    }
}

// 13. Silence at the end; likewise the end never moves before the start.
void trim_silence_at_end(Story& st) {
    if (st.spans.empty()) return;
    Range& span = st.spans.back();
    const Word* last = nullptr;
    for (const auto& w : st.words) {
        // The latest-ending word at or before the span's end, which may lie in an earlier span.
        if (w.end <= span.second + 0.01 && (!last || w.end >= last->end)) last = &w;
    }
    if (last && span.second - last->end > 1.5) {
        // New end 0.4s after that word but never earlier than 1s after the hook: with the span
        // ending at 50, the last word at 46 and the hook ending at 40, the end becomes 46.4;
        // applied only if it trims more than 0.5s.
        const double candidate = std::max(last->end + 0.4, st.he + 1.0);
        if (span.second - 0.5 > candidate && candidate > span.first) {
            span.second = candidate;
            st.notes.push_back("trimmed silence at the end");
        }
    }
}

}  // namespace

ContextEdit finish_story(std::vector<Range> spans, const HookPlan& plan, const transcript::Transcript& transcript,
                         double duration, double shortest, double longest) {
    Story st;
    st.D = safe_duration(duration);
    // The hook choice keeps the hook inside the clip; a plan from elsewhere
    // is brought there so no pass works on times outside it.
    st.hs = std::min(std::max(plan.hook_start, 0.0), st.D);
    st.he = std::min(std::max(plan.hook_end, st.hs), st.D);
    // Words and sentence times come from the full transcript, not only the story lines, so cuts
    // can land anywhere in the clip.
    st.words = transcript::all_words(transcript);
    const std::vector<Segment> phrases = phrases_of(transcript);
    st.starts = sentence_start_times(phrases);
    st.ends = sentence_end_times(phrases);
    st.spans = std::move(spans);

    fit_spans(st.spans, st.hs, st.he, st.words, st.D);  // 1
    // Snapping and clamping can bring spans within 1.5s of each other or out of order, so they are
    // merged before the hook is looked for.
    st.merge();                                         // 2
    // The hook must be carried by a span before setup and reaction can be added to it.
    add_hook_moment(st);                                // 3
    give_setup_and_reaction(st);                        // 4, 5
    // Setup and reaction can reach neighbouring spans, hence a second merge.
    st.merge();                                         // 6
    // Scraps are dropped before the piece limit so they are not joined into the story.
    drop_scraps(st);                                    // 7
    keep_three_pieces(st);                              // 8
    // Lengthening comes before the cuts to the longest length, which can then undo part of it.
    lengthen(st, shortest);                             // 9
    leave_out_least_tied(st, longest);                  // 10
    shorten(st, longest);                               // 11
    // The trims run last, on the first and last spans as every length change left them.
    trim_silence_at_start(st);                          // 12
    trim_silence_at_end(st);                            // 13
    return ContextEdit{std::move(st.spans), std::move(st.notes)};
}

}  // namespace hook
