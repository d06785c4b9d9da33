// ASS caption writer: grouping, the fixed header, one Dialogue line per word.
#include "subtitle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace subtitle {

namespace {

struct UsedWord {
    double start;
    double end;
    std::string text;  // trimmed
};

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool has_devanagari(std::string_view s) {
    std::int32_t i = 0;
    const auto len = static_cast<std::int32_t>(s.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        if (c >= 0x0900 && c <= 0x097F) return true;
    }
    return false;
}

std::string upper(const std::string& s) {
    // The root locale: a streamer's Turkish system locale must not turn i into İ.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Braces would open override tags and a backslash would start an escape
// (\N, \h); a line break would end the Dialogue line early. A carriage return
// ends a line for libass just as a line feed does.
std::string make_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\u2216"; break;
            case '{': out += '('; break;
            case '}': out += ')'; break;
            case '\n':
            case '\r': out += ' '; break;
            default: out += c;
        }
    }
    return out;
}

// min/max that take the other operand when one is not a number.
double nan_min(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
double nan_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

}  // namespace

std::string ass_color(std::string_view text) {
    std::string_view s = transcript::trim_space(text);
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    if (s.size() != 6) return "&H00FFFFFF";
    std::string up;
    for (char c : s) {
        // Non-ASCII bytes cannot be split into colour pairs; treat as unusable.
        if (static_cast<unsigned char>(c) >= 0x80) return "&H00FFFFFF";
        up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return "&H00" + up.substr(4, 2) + up.substr(2, 2) + up.substr(0, 2);
}

std::string ass_time(double t) {
    // Far beyond any recording, but small enough that hours and hundredths
    // convert to integers exactly: a time from a damaged transcript must not
    // overflow into a negative timestamp.
    constexpr double kLatest = 1e9;
    if (!(t > 0)) t = 0;
    t = std::min(t, kLatest);
    const auto h = static_cast<std::int64_t>(std::floor(t / 3600.0));
    const double rest = t - 3600.0 * static_cast<double>(h);
    const auto m = static_cast<std::int64_t>(std::floor(rest / 60.0));
    const auto c = static_cast<std::int64_t>(std::round((rest - 60.0 * static_cast<double>(m)) * 100.0));
    return fmt::format("{}:{:02}:{:02}.{:02}", h, m, c / 100, c % 100);
}

std::string style_font(std::string_view name) {
    // The style line is comma-separated with no escape of its own, and a line
    // break would start a line of its own: either would shift or forge fields.
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += (c == ',' || u < 0x20 || u == 0x7f) ? ' ' : c;
    }
    return std::string(util::trim(out));
}

namespace {

// 1. The words shown: confident enough, not blank, with usable times.
std::vector<UsedWord> used_words(const transcript::Transcript& transcript, double threshold, std::uint64_t& total) {
    std::vector<UsedWord> words;
    for (const auto& seg : transcript.segments) {
        for (const auto& w : seg.words) {
            ++total;
            if (!(w.probability >= threshold)) continue;
            auto text = transcript::trim_space(w.word);
            if (text.empty()) continue;
            // A word without usable times (from a sidecar or an edited
            // transcript) could never be shown; counting it would overstate
            // the words on screen.
            if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.end < w.start) continue;
            words.push_back(UsedWord{w.start, w.end, std::string(text)});
        }
    }
    return words;
}

// 2. Groups, on the words' own times.
std::vector<std::vector<std::size_t>> group_words(const std::vector<UsedWord>& words, const config::Captions& cap,
                                                  const std::vector<double>& break_times) {
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> current;
    std::size_t running = 0;
    const double max_dur = static_cast<double>(cap.max_dur_ms);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        const std::size_t chars = code_points(w.text);
        if (!current.empty()) {
            const auto& first = words[current.front()];
            const auto& last = words[current.back()];
            bool close = current.size() >= cap.max_words || running + chars + 1 > cap.max_chars ||
                         (w.end - first.start) * 1000.0 > max_dur || w.start - last.end > 0.8;
            for (double u : break_times) {
                if (last.start < u && w.start >= u - 0.01) close = true;
            }
            if (close) {
                groups.push_back(std::move(current));
                current.clear();
                running = 0;
            }
        }
        current.push_back(i);
        running += chars + 1;
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

// 7. Header, with the one caption style.
std::string ass_header(const Config& cfg, const std::string& font, std::uint32_t alignment, std::uint32_t margin_v) {
    const auto& cap = cfg.captions;
    const std::string primary = ass_color(cap.primary_color);
    const std::string accent = ass_color(cap.accent_color);
    const std::string outline = ass_color(cap.outline_color);
    const std::uint64_t diff = cap.shadow_opacity > 100 ? 0 : 100 - cap.shadow_opacity;
    const auto alpha = static_cast<std::uint64_t>(std::round(static_cast<double>(diff * 255) / 100.0));
    const std::string back = fmt::format("&H{:02X}{}", alpha, ass_color(cap.shadow_color).substr(4));

    std::string out;
    out += "[Script Info]\n";
    out += "ScriptType: v4.00+\n";
    out += fmt::format("PlayResX: {}\n", cfg.render.width);
    out += fmt::format("PlayResY: {}\n", cfg.render.height);
    out += "ScaledBorderAndShadow: yes\n";
    out += "WrapStyle: 2\n";
    out += "YCbCr Matrix: TV.709\n";
    out += "\n";
    out += "[V4+ Styles]\n";
    out += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
           "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
           "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
    out += fmt::format("Style: Caption,{},{},{},{},{},{},-1,0,0,0,100,100,0,0,1,{},{},{},60,60,{},1\n", font,
                       cap.font_size, primary, accent, outline, back, cap.outline, cap.shadow, alignment,
                       margin_v);
    out += "\n";
    out += "[Events]\n";
    out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    return out;
}

// 8-9. One event per word: its group with that word popped.
std::string dialogue_lines(const config::Captions& cap, const std::vector<UsedWord>& words,
                           const std::vector<std::vector<std::size_t>>& groups, bool uppercase, double offset) {
    const std::string primary = ass_color(cap.primary_color);
    const std::string accent = ass_color(cap.accent_color);
    std::vector<std::string> shown(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        shown[i] = make_safe(words[i].text);
        if (uppercase) shown[i] = upper(shown[i]);
    }
    const std::string pop = fmt::format("{{\\c{}\\fscx{}\\fscy{}}}", accent, cap.pop_scale, cap.pop_scale);
    const std::string plain = fmt::format("{{\\c{}\\fscx100\\fscy100}}", primary);
    // An event never outlasts the start of any later word, in its group or the
    // next: a word the recogniser let run into its successor would otherwise
    // stack two caption lines on screen.
    std::vector<double> later_start(words.size() + 1, std::numeric_limits<double>::infinity());
    for (std::size_t i = words.size(); i-- > 0;) later_start[i] = nan_min(words[i].start, later_start[i + 1]);
    std::string out;
    for (const auto& group : groups) {
        const auto& last = words[group.back()];
        for (std::size_t k = 0; k < group.size(); ++k) {
            const std::size_t idx = group[k];
            const auto& w = words[idx];
            const double next = k + 1 < group.size() ? words[group[k + 1]].start : last.end;
            double start = w.start - offset;
            double end = nan_max(nan_min(w.end, last.end), next);
            end = nan_min(end, later_start[idx + 1]);
            end -= offset;
            if (!(start < end) || end <= 0) continue;
            start = std::max(start, 0.0);
            std::string text;
            for (std::size_t j = 0; j < group.size(); ++j) {
                if (j > 0) text += ' ';
                text += j == k ? pop : plain;
                text += shown[group[j]];
            }
            out += fmt::format("Dialogue: 0,{},{},Caption,,0,0,0,,{}\n", ass_time(start), ass_time(end), text);
        }
    }
    return out;
}

}  // namespace

Result<SubtitleResult> write_ass(const Config& cfg, const transcript::Transcript& transcript,
                                 const std::optional<CaptionPlacement>& placement, double offset,
                                 const std::vector<double>& break_times, const fs::path& ass_path) {
    const auto& cap = cfg.captions;

    // 1. Words used.
    std::uint64_t total = 0;
    const std::vector<UsedWord> words = used_words(transcript, static_cast<double>(cap.min_word_confidence), total);

    // 2. Groups, on the words' own times.
    const std::vector<std::vector<std::size_t>> groups = group_words(words, cap, break_times);

    // 3. Script and font.
    bool devanagari = false;
    for (const auto& w : words) {
        if (has_devanagari(w.text)) {
            devanagari = true;
            break;
        }
    }
    const std::string font = style_font(devanagari ? cap.font_devanagari : cap.font);
    const bool uppercase = cap.uppercase && !devanagari;

    // 4-6. Placement (the colours go with the header and the events).
    const std::uint32_t alignment = placement ? placement->alignment : 2;
    const std::uint32_t margin_v = placement ? placement->margin_v : cap.margin_v;

    // 7. Header; 8-9. one event per word.
    const std::string out =
        ass_header(cfg, font, alignment, margin_v) + dialogue_lines(cap, words, groups, uppercase, offset);

    // 11. One write; a temporary sibling renamed over the target keeps an
    // older caption file whole if the write fails halfway. The caller names
    // the stage, so the operating system's error goes back as it is.
    if (auto st = util::write_file_atomic_bare(ass_path, out); !st) return tl::unexpected(std::move(st.error()));

    SubtitleResult r;
    r.ass_path = util::path_text(ass_path);
    r.groups = groups.size();
    r.words_used = words.size();
    r.words_dropped_low_confidence = total - words.size();
    r.script = devanagari ? "devanagari" : "latin";
    r.font = font;
    r.uppercase_suppressed = cap.uppercase && devanagari;
    return r;
}

Status check_ass(const fs::path& ass_path) {
    auto text = util::read_text_file(ass_path);
    if (!text) return tl::unexpected(std::move(text.error()));
    // Read as an editor may save the file too: a BOM, CR LF.
    std::string_view rest = *text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const auto after = [&](std::string_view heading, std::string_view head) {
        const auto at = std::find(lines.begin(), lines.end(), heading);
        return at != lines.end() && std::find_if(at + 1, lines.end(), [&](std::string_view l) {
                                        return l.starts_with(head);
                                    }) != lines.end();
    };
    const char* missing = nullptr;
    if (lines.empty() || lines.front() != "[Script Info]") {
        missing = "it does not start with [Script Info]";
    } else if (!after("[V4+ Styles]", "Style:")) {
        missing = "no [V4+ Styles] section with a style";
    } else if (!after("[Events]", "Format:")) {
        missing = "no [Events] section with its Format line";
    } else if (!text->ends_with('\n')) {
        missing = "its last line is cut short";
    }
    if (!missing) return {};
    return fail(AppError(fmt::format("not a whole caption file ({})", missing))
                    .context("reading " + util::path_text(ass_path)));
}

util::Json serialize_subtitle_result(const SubtitleResult& r) {
    util::Json j = util::Json::object();
    j["ass_path"] = r.ass_path;
    j["groups"] = r.groups;
    j["words_used"] = r.words_used;
    j["words_dropped_low_confidence"] = r.words_dropped_low_confidence;
    j["script"] = r.script;
    j["font"] = r.font;
    j["uppercase_suppressed"] = r.uppercase_suppressed;
    return j;
}

SubtitleResult deserialize_subtitle_result(const util::Json& v) {
    util::expect_object(v, "struct SubtitleResult");
    SubtitleResult r;
    r.ass_path = util::get_string(v, "ass_path");
    r.groups = util::get_u64(v, "groups");
    r.words_used = util::get_u64(v, "words_used");
    r.words_dropped_low_confidence = util::get_u64(v, "words_dropped_low_confidence");
    r.script = util::get_string(v, "script");
    r.font = util::get_string(v, "font");
    r.uppercase_suppressed = util::get_bool(v, "uppercase_suppressed");
    return r;
}

}  // namespace subtitle
