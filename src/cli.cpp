/*
 * Turns the command line into a typed Cli and runs the chosen command. build_command describes the
 * program as data: global options, five subcommands and their arguments. match_args walks the raw
 * words against that definition and collects text values per argument id, checking each one with
 * its reader as it goes. cli_from_matches then reads those texts a second time into the typed
 * records. Help, version and every usage error come back as a ParseExit, which parse_cli prints
 * and exits with. start_main and main parse first and then dispatch, holding the work-folder lock
 * for styles, preview and run.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "doctor.h"
#include "pipeline.h"
#include "preview.h"
#include "probe.h"
#include "progress.h"
#include "scan.h"
#include "styles.h"
#include "subprocess.h"
#include "worklock.h"

namespace cli {

// ---------------------------------------------------------------------------
// Value readers

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Empty and non-decimal text is refused before strtod sees it. The copy gives strtod a
// NUL-terminated string, which a string_view does not promise. Text such as "1e999" passes the
// grammar, but strtod gives infinity, which is refused.
ValueResult<double> parse_float(std::string_view text) {
    if (text.empty()) return tl::unexpected<std::string>("cannot parse float from empty string");
    if (!util::is_decimal_number(text)) return tl::unexpected<std::string>("invalid float literal");
    // strtod in the "C" locale (the program never changes it); the grammar
    // already ruled out hex, inf and nan spellings.
    const std::string copy(text);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return tl::unexpected<std::string>("invalid float literal");
    return v;
}

// Splits at every comma, trims each piece and reads it with parse_float. The first bad piece's
// error wins, before the count is checked. "0.1, 0.2,0.3,0.4" is a box; "1,2,3" gives "expected
// four numbers"; "1,,2,3" fails on the empty piece.
ValueResult<NormBox> parse_box(std::string_view text) {
    std::vector<double> numbers;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const auto piece = util::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        auto v = parse_float(piece);
        if (!v) return tl::unexpected(v.error());
        numbers.push_back(*v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 4) return tl::unexpected<std::string>("expected four numbers: x,y,w,h");
    return NormBox{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// Accepts one optional '+' and then only ASCII digits. "-1" and "+" both give "invalid digit found
// in string".
ValueResult<std::size_t> parse_count(std::string_view text) {
    if (text.empty()) return tl::unexpected<std::string>("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected<std::string>("invalid digit found in string");
    std::size_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (!is_digit(c)) return tl::unexpected<std::string>("invalid digit found in string");
        const std::size_t d = static_cast<std::size_t>(c - '0');
        // value * 10 + d fits exactly when value <= (max - d) / 10. Once too large, the value
        // stops growing, but the scan goes on, so a bad digit later still reports as an invalid
        // digit.
        if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) too_large = true;
        else value = value * 10 + d;
    }
    if (too_large) return tl::unexpected<std::string>("number too large to fit in target type");
    return value;
}

ValueResult<Stage> parse_stage(std::string_view text) {
    if (auto s = config::parse_stage_name(text)) return *s;
    return tl::unexpected<std::string>("invalid stage name");
}

// ---------------------------------------------------------------------------
// The definition

namespace {

// The reader's value is thrown away. Matching only validates, and command_from_matches runs the
// same reader again for the value.
template <class F>
std::function<std::optional<std::string>(std::string_view)> checker(F reader) {
    return [reader](std::string_view v) -> std::optional<std::string> {
        auto r = reader(v);
        if (r) return std::nullopt;
        return r.error();
    };
}

// The three builders fill only their own fields; check, default_value, possible, global and
// delimiter keep their defaults.
ArgDef positional(std::string id, std::string value_name, std::string help, bool required, bool multiple) {
    ArgDef a;
    a.kind = ArgDef::Kind::Positional;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.required = required;
    a.multiple = multiple;
    return a;
}

ArgDef flag(std::string id, std::string long_name, std::string help) {
    ArgDef a;
    a.kind = ArgDef::Kind::Flag;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    return a;
}

ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help) {
    ArgDef a;
    a.kind = ArgDef::Kind::Option;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

ArgDef float_option(std::string id, std::string long_name, std::string value_name, std::string help) {
    ArgDef a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
    a.check = checker(parse_float);
    return a;
}

ArgDef box_option(std::string id, std::string long_name, std::string value_name, std::string help) {
    ArgDef a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
    a.check = checker(parse_box);
    return a;
}

const char* kClipHelp = "Clip file name inside clips_in, or a full path";

// A command about one clip, seen from a moment of it: CLIP and --at.
CommandDef clip_at_command(std::string name, std::string about, std::string at_help) {
    CommandDef c{std::move(name), std::move(about), "", {}, {}};
    c.args.push_back(positional("clip", "CLIP", kClipHelp, true, false));
    c.args.push_back(float_option("at", "--at", "AT", std::move(at_help)));
    return c;
}

}  // namespace

// The definition drives help, usage, matching and defaults alike, so a new argument needs only an
// entry here and a read in command_from_matches.
CommandDef build_command() {
    CommandDef top;
    top.name = "morvencal";
    top.version = "0.1.0";
    top.about = "Local auto-clipping pipeline for game streamers";
    ArgDef root = option("root", "--root", "ROOT", "Project root (defaults to the current directory)");
    // Global, so --root is found both before and after the subcommand name.
    root.global = true;
    // text = false skips the UTF-8 check in check_value, so a path whose bytes are not UTF-8 still
    // gets through.
    root.text = false;
    top.args.push_back(std::move(root));

    CommandDef doctor{"doctor", "Check every external dependency and report the detected hardware tier", "", {}, {}};
    CommandDef scan{"scan", "List the clips in clips_in with their media properties", "", {}, {}};

    CommandDef styles = clip_at_command("styles",
                                        "Render one preview frame per composition option, so you can pick the "
                                        "style you want kept for every clip of that kind",
                                        "Timestamp to preview, in seconds (default: 25% into the clip)");

    CommandDef preview = clip_at_command("preview",
                                         "Render a few seconds through the real pipeline - the same preview the "
                                         "app shows - optionally with hand-drawn boxes",
                                         "Where to start, in seconds (default: 35% into the clip)");
    ArgDef seconds = float_option("seconds", "--seconds", "SECONDS", "");
    // The default goes through parse_float in fill_defaults, so "seconds" is always present when
    // command_from_matches requires it.
    seconds.default_value = fmt::format("{}", preview::kDefaultSeconds);
    preview.args.push_back(std::move(seconds));
    preview.args.push_back(box_option("cam", "--cam", "CAM", "Facecam box, normalised: x,y,w,h"));
    preview.args.push_back(box_option("game", "--game", "GAME", "Gameplay box, normalised: x,y,w,h"));
    ArgDef out = option("out", "--out", "OUT", "Output file (default: out/previews/preview_cli.mp4)");
    // An output path may be any bytes, as with --root.
    out.text = false;
    preview.args.push_back(std::move(out));
    preview.args.push_back(
        flag("still", "--still", "One frame instead of a few seconds - what the app's preview shows"));
    preview.args.push_back(
        float_option("split", "--split", "SPLIT", "Share of the height the camera panel takes in split looks"));
    preview.args.push_back(option("panel", "--panel", "PANEL", "Camera panel look: stretch, fill_game or fill_dark"));
    preview.args.push_back(flag("game_only", "--game-only", "Gameplay only, no camera panel"));

    CommandDef run{"run",
                   "Run the pipeline over one clip, several, or all of them. Several clips in one run load each "
                   "model once for the whole batch",
                   "",
                   {},
                   {}};
    run.args.push_back(positional("clips", "CLIPS", "Clip file names inside clips_in, or full paths", false, true));
    run.args.push_back(flag("all", "--all", "Process every clip in clips_in"));
    run.args.push_back(flag("force", "--force", "Re-run stages even when their output already exists"));
    ArgDef from = option("from", "--from", "FROM", "Re-run starting from this stage (later stages always re-run)");
    // The stage names and their help appear under "Possible values:". A bad value's error lists
    // the names instead of the reader's message.
    for (Stage s : config::kStages)
        from.possible.emplace_back(std::string(config::stage_name(s)), std::string(config::stage_help(s)));
    from.check = checker(parse_stage);
    run.args.push_back(std::move(from));
    ArgDef variants = option("variants", "--variants", "VARIANTS",
                             "Produce this many cuts of each clip, each opening on a different hook, so you can "
                             "pick the one that lands. Nearly free: the body is rendered once and shared");
    // Read like a typed value, so --variants is always present for required_value.
    variants.default_value = "1";
    variants.check = checker(parse_count);
    run.args.push_back(std::move(variants));
    ArgDef slugs = option("slugs", "--slugs", "SLUGS",
                          "Results-folder name for each clip, comma separated, in the same order as the clips. "
                          "Without it the names follow the shared rule: the file name, or <folder>_<name> when two "
                          "clips share a name");
    // As a repeatable option with a delimiter, "--slugs a,b --slugs c" collects a, b, c in that
    // order. Empty pieces are kept.
    slugs.multiple = true;
    slugs.delimiter = ',';
    run.args.push_back(std::move(slugs));

    // This order is the one the Commands help and the missing-subcommand error list.
    top.subcommands = {std::move(doctor), std::move(scan), std::move(styles), std::move(preview), std::move(run)};
    return top;
}

// ---------------------------------------------------------------------------
// Help and usage texts

namespace {

const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string positional_display(const ArgDef& a) {
    std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.multiple) s += "...";
    return s;
}

std::string option_display(const ArgDef& a) {
    if (a.kind == ArgDef::Kind::Flag) return a.long_name;
    return a.long_name + " <" + a.value_name + ">";
}

const CommandDef* find_sub(const CommandDef& def, std::string_view name) {
    for (const auto& s : def.subcommands)
        if (s.name == name) return &s;
    return nullptr;
}

std::string usage_of(const CommandDef& def, const CommandDef* sub) {
    if (!sub) return def.name + " [OPTIONS] <COMMAND>";
    std::string u = def.name + " " + sub->name + " [OPTIONS]";
    for (const auto& a : sub->args)
        if (a.kind == ArgDef::Kind::Positional) u += " " + positional_display(a);
    return u;
}

std::string error_text(const std::string& message, const std::string& usage) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

// Two columns: the left texts padded to one width, the help after two spaces;
// further help lines start under the first.
struct Row {
    std::string left;
    std::vector<std::string> help;
};

// Width is the longest left text. The first help line starts two spaces past it, and later lines
// start at that same column. With a longest left of 12, "  help" (6) gets 8 spaces. An empty first
// help line leaves the row as its left text alone.
void put_rows(std::string& out, const std::string& title, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    out += "\n" + title + ":\n";
    for (const auto& r : rows) {
        std::string line = r.left;
        if (!r.help.empty() && !r.help.front().empty()) line += std::string(width - r.left.size() + 2, ' ') + r.help.front();
        out += line + "\n";
        for (std::size_t i = 1; i < r.help.size(); ++i) out += std::string(width + 2, ' ') + r.help[i] + "\n";
    }
}

// A default is appended as "[default: 1]". Possible values follow on their own lines as "- name:
// help".
Row option_row(const ArgDef& a) {
    Row r;
    r.left = "      " + option_display(a);
    std::string text = a.help;
    if (a.default_value) text += (text.empty() ? "" : " ") + fmt::format("[default: {}]", *a.default_value);
    r.help.push_back(text);
    if (!a.possible.empty()) {
        r.help.push_back("Possible values:");
        for (const auto& [name, help] : a.possible) r.help.push_back(help.empty() ? "- " + name : "- " + name + ": " + help);
    }
    return r;
}

// The subcommand's own options come first, then the top level's: only global ones under a
// subcommand, all of them without one. -V is listed only at the top level, matching match_args.
std::vector<Row> options_rows(const CommandDef& def, const CommandDef* sub) {
    std::vector<Row> rows;
    if (sub)
        for (const auto& a : sub->args)
            if (a.kind != ArgDef::Kind::Positional) rows.push_back(option_row(a));
    for (const auto& a : def.args)
        if (a.global || !sub) rows.push_back(option_row(a));
    rows.push_back({"  -h, --help", {"Print help"}});
    if (!sub) rows.push_back({"  -V, --version", {"Print version"}});
    return rows;
}

std::string help_of_help(const CommandDef& def) {
    std::string out = std::string(kHelpAbout) + "\n\nUsage: " + def.name + " help [COMMAND]\n";
    put_rows(out, "Arguments", {{"  [COMMAND]", {"Print help for the subcommand(s)"}}});
    return out;
}

}  // namespace

// A name that is not a subcommand yields the top-level help, as an empty name does.
std::string help_text(const CommandDef& def, const std::string& subcommand) {
    if (subcommand == "help") return help_of_help(def);
    const CommandDef* sub = subcommand.empty() ? nullptr : find_sub(def, subcommand);
    std::string out = (sub ? sub->about : def.about) + "\n\nUsage: " + usage_of(def, sub) + "\n";
    if (!sub) {
        std::vector<Row> rows;
        for (const auto& s : def.subcommands) rows.push_back({"  " + s.name, {s.about}});
        rows.push_back({"  help", {kHelpAbout}});
        put_rows(out, "Commands", rows);
    } else {
        std::vector<Row> rows;
        for (const auto& a : sub->args)
            if (a.kind == ArgDef::Kind::Positional) rows.push_back({"  " + positional_display(a), {a.help}});
        if (!rows.empty()) put_rows(out, "Arguments", rows);
    }
    put_rows(out, "Options", options_rows(def, sub));
    return out;
}

// ---------------------------------------------------------------------------
// Matching

const std::vector<std::string>* Matches::get(const std::string& id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
}

namespace {

// "-3" or "-.5" after an option is its value, not an unknown short flag, so
// a negative number reaches the reader and gets the reader's message.
bool looks_negative_number(std::string_view s) {
    // "-3" and "-.5" count as numbers; "-.", "-x" and "-" do not.
    return s.size() > 1 && s[0] == '-' && (is_digit(s[1]) || (s[1] == '.' && s.size() > 2 && is_digit(s[2])));
}

// A lone "-" is not a flag, so it can be a value or a positional.
bool looks_like_flag(std::string_view s) { return s.size() > 1 && s[0] == '-' && !looks_negative_number(s); }

std::string quote_value(std::string_view raw) { return "'" + util::lossy_utf8(raw) + "'"; }

// Runs the argument's reader; the error names the option as the usage shows it.
std::optional<std::string> check_value(const ArgDef& a, const std::string& v) {
    // Text arguments are checked for UTF-8 first, then by their reader. For arguments with
    // possible values, the error lists those names in place of the reader's message.
    const std::string name = a.kind == ArgDef::Kind::Positional ? positional_display(a) : option_display(a);
    if (a.text && !util::is_valid_utf8(v)) return "invalid UTF-8 was detected in one or more arguments";
    if (a.check) {
        if (auto err = a.check(v)) {
            if (!a.possible.empty()) {
                std::string names;
                for (const auto& p : a.possible) names += (names.empty() ? "" : ", ") + p.first;
                return fmt::format("invalid value {} for '{}'\n  [possible values: {}]", quote_value(v), name, names);
            }
            return fmt::format("invalid value {} for '{}': {}", quote_value(v), name, *err);
        }
    }
    return std::nullopt;
}

// An option's value, cut at its delimiter when it has one.
std::vector<std::string> value_pieces(const ArgDef& a, const std::string& value) {
    // Without a delimiter the value stays whole. With one, empty pieces are kept: "a,,b" gives
    // "a", "", "b", and "" gives one empty piece.
    std::vector<std::string> pieces;
    if (!a.delimiter) {
        pieces.push_back(value);
        return pieces;
    }
    std::size_t start = 0;
    for (;;) {
        const auto d = value.find(a.delimiter, start);
        pieces.push_back(value.substr(start, d == std::string::npos ? std::string::npos : d - start));
        if (d == std::string::npos) break;
        start = d + 1;
    }
    return pieces;
}

// Defaults go through the same readers as typed values; flags not given read as off.
std::optional<std::string> fill_defaults(const std::vector<ArgDef>& defs, Matches& m) {
    // Runs after all words are matched, so any given value wins over a default. Options without a
    // default stay absent, which optional_value reads as none.
    for (const auto& a : defs) {
        if (m.values.count(a.id)) continue;
        if (a.default_value) {
            if (auto err = check_value(a, *a.default_value)) return err;
            m.values[a.id] = {*a.default_value};
        } else if (a.kind == ArgDef::Kind::Flag) {
            m.values[a.id] = {"false"};
        }
    }
    return std::nullopt;
}

// The required positionals not given, one "\n  <name>" line each.
std::string missing_positionals(const CommandDef& sub, const std::set<std::string>& given) {
    std::string missing;
    for (const auto& a : sub.args)
        if (a.kind == ArgDef::Kind::Positional && a.required && !given.count(a.id))
            missing += "\n  " + positional_display(a);
    return missing;
}

}  // namespace

tl::expected<Matches, ParseExit> match_args(const CommandDef& def, const std::vector<std::string>& args) {
    // args[0] is the program name. With nothing after it, the help goes to standard error with
    // exit code 2.
    if (args.size() <= 1) return tl::unexpected(ParseExit{2, help_text(def), false});

    Matches top;
    const CommandDef* sub = nullptr;
    // Shared, so top.sub points at the very object filled while matching goes on.
    std::shared_ptr<Matches> sub_m;
    std::set<std::string> given_top, given_sub;
    // Index into the subcommand's positionals. A multiple positional never advances it, so it
    // takes every later positional word.
    std::size_t next_positional = 0;
    bool only_positionals = false;

    const auto usage_error = [&](const std::string& message) {
        return tl::unexpected(ParseExit{2, error_text(message, usage_of(def, sub)), false});
    };
    const auto printed = [](std::string text) { return tl::unexpected(ParseExit{0, std::move(text), true}); };
    const auto own_help = [&] { return printed(help_text(def, sub ? sub->name : "")); };
    const auto version = [&] { return printed(def.name + " " + def.version + "\n"); };
    // The subcommand's options are searched first, then the top level's: under a subcommand only
    // global ones, before it all of them.
    const auto find_option = [&](std::string_view name) -> const ArgDef* {
        if (sub)
            for (const auto& a : sub->args)
                if (a.kind != ArgDef::Kind::Positional && a.long_name == name) return &a;
        for (const auto& a : def.args)
            if (a.long_name == name && (a.global || !sub)) return &a;
        return nullptr;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--", every word is a positional, even one that starts with a dash. The "--"
        // itself is not recorded.
        if (!only_positionals && arg == "--") {
            only_positionals = true;
            continue;
        }
        // Long options come as "--name" or "--name=value". "--help=x" is not help; it falls
        // through to find_option and fails there.
        if (!only_positionals && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            std::optional<std::string> inline_value;
            if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
            if (name == "--help" && !inline_value) return own_help();
            if (name == "--version" && !sub && !inline_value) return version();
            const ArgDef* a = find_option(name);
            if (!a) return usage_error(fmt::format("unexpected argument {} found", quote_value(name)));
            Matches& target = a->global ? top : *sub_m;
            auto& given = a->global ? given_top : given_sub;
            // Repeating an option is refused unless it is marked multiple. Flags are never
            // multiple here.
            if (given.count(a->id) && !a->multiple)
                return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*a)));
            given.insert(a->id);
            if (a->kind == ArgDef::Kind::Flag) {
                if (inline_value)
                    return usage_error(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                                   quote_value(*inline_value), a->long_name));
                target.values[a->id] = {"true"};
                continue;
            }
            std::string value;
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size() && !looks_like_flag(args[i + 1])) {
                value = args[++i];
            } else {
                return usage_error(
                    fmt::format("a value is required for '{}' but none was supplied", option_display(*a)));
            }
            const std::vector<std::string> pieces = value_pieces(*a, value);
            for (const auto& p : pieces)
                if (auto err = check_value(*a, p)) return usage_error(*err);
            auto& slot = target.values[a->id];
            if (!a->multiple) slot.clear();
            slot.insert(slot.end(), pieces.begin(), pieces.end());
            continue;
        }
        // Only -h, and -V before a subcommand, are known in short form. Short flags cannot be
        // bundled.
        if (!only_positionals && looks_like_flag(arg)) {
            if (arg == "-h") return own_help();
            if (arg == "-V" && !sub) return version();
            return usage_error(fmt::format("unexpected argument {} found", quote_value(arg)));
        }

        // A positional: the subcommand's name first, then its own arguments.
        if (!sub) {
            // "help" shows the top-level help; "help run" shows run's; "help help" shows
            // help_of_help. Any word after the name is an error naming that word. All of these
            // print to standard output with code 0.
            if (arg == "help") {
                if (i + 1 >= args.size()) return printed(help_text(def));
                const std::string& name = args[i + 1];
                if ((name != "help" && !find_sub(def, name)) || i + 2 < args.size()) {
                    const std::string& bad = (name != "help" && !find_sub(def, name)) ? name : args[i + 2];
                    return usage_error(fmt::format("unrecognized subcommand {}", quote_value(bad)));
                }
                return printed(help_text(def, name));
            }
            sub = find_sub(def, arg);
            if (!sub) return usage_error(fmt::format("unrecognized subcommand {}", quote_value(arg)));
            top.subcommand = arg;
            sub_m = std::make_shared<Matches>();
            top.sub = sub_m;
            continue;
        }
        std::vector<const ArgDef*> positionals;
        for (const auto& a : sub->args)
            if (a.kind == ArgDef::Kind::Positional) positionals.push_back(&a);
        // A word beyond the last positional is refused, unless the last one is multiple and so
        // still collecting.
        if (next_positional >= positionals.size())
            return usage_error(fmt::format("unexpected argument {} found", quote_value(arg)));
        const ArgDef& a = *positionals[next_positional];
        if (auto err = check_value(a, arg)) return usage_error(*err);
        sub_m->values[a.id].push_back(arg);
        given_sub.insert(a.id);
        if (!a.multiple) ++next_positional;
    }

    // Options alone are not enough; a subcommand is always required.
    if (!sub) {
        std::string names;
        for (const auto& s : def.subcommands) names += s.name + ", ";
        names += "help";
        return usage_error(
            fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", def.name, names));
    }
    const std::string missing = missing_positionals(*sub, given_sub);
    if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);

    if (auto err = fill_defaults(def.args, top)) return usage_error(*err);
    if (auto err = fill_defaults(sub->args, *sub_m)) return usage_error(*err);
    return top;
}

// ---------------------------------------------------------------------------
// Reading the matches into a Cli

namespace {

using Read = tl::expected<void, std::string>;

std::string required_missing(const std::string& id) {
    return "the following required argument was not provided: " + id;
}

// The last value wins, so a repeated option reads as its final value.
const std::string* one(const Matches& m, const std::string& id) {
    const auto* v = m.get(id);
    return v && !v->empty() ? &v->back() : nullptr;
}

template <class T, class Reader>
tl::expected<std::optional<T>, std::string> optional_value(const Matches& m, const std::string& id, Reader reader) {
    const std::string* raw = one(m, id);
    if (!raw) return std::optional<T>{};
    auto v = reader(*raw);
    if (!v) return tl::unexpected(v.error());
    return std::optional<T>(*v);
}

// Absence is an error here. After fill_defaults, flags and defaulted options are always present,
// so this fires only for a missing required positional.
template <class T, class Reader>
tl::expected<T, std::string> required_value(const Matches& m, const std::string& id, Reader reader) {
    auto v = optional_value<T>(m, id, reader);
    if (!v) return tl::unexpected(v.error());
    if (!*v) return tl::unexpected(required_missing(id));
    return **v;
}

ValueResult<std::string> as_text(std::string_view s) { return std::string(s); }
// Only the exact text "true", which match_args and fill_defaults write, reads as set.
ValueResult<bool> as_flag(std::string_view s) { return s == "true"; }

std::vector<std::string> list_of(const Matches& m, const std::string& id) {
    const auto* v = m.get(id);
    return v ? *v : std::vector<std::string>{};
}

}  // namespace

// Each field is read with the same reader that checked it during matching.
tl::expected<CliCommand, std::string> command_from_matches(const Matches& m) {
    if (!m.subcommand || !m.sub) return tl::unexpected<std::string>("a subcommand is required but one was not provided");
    const std::string& name = *m.subcommand;
    const Matches& s = *m.sub;

// Each field in the record's order; the first failure is the reading's error.
#define MC_READ(target, expr)                                  \
    do {                                                       \
        auto r_ = (expr);                                      \
        if (!r_) return tl::unexpected(std::move(r_.error())); \
        target = std::move(*r_);                               \
    } while (0)

    if (name == "doctor") return CliCommand{Doctor{}};
    if (name == "scan") return CliCommand{Scan{}};
    if (name == "styles") {
        Styles st;
        MC_READ(st.clip, required_value<std::string>(s, "clip", as_text));
        MC_READ(st.at, optional_value<double>(s, "at", parse_float));
        return CliCommand{std::move(st)};
    }
    if (name == "preview") {
        Preview p;
        MC_READ(p.clip, required_value<std::string>(s, "clip", as_text));
        MC_READ(p.at, optional_value<double>(s, "at", parse_float));
        MC_READ(p.seconds, required_value<double>(s, "seconds", parse_float));
        MC_READ(p.cam, optional_value<NormBox>(s, "cam", parse_box));
        MC_READ(p.game, optional_value<NormBox>(s, "game", parse_box));
        // Taken from its bytes, like --root; the option skips the UTF-8 check.
        if (const std::string* out = one(s, "out")) p.out = util::path_from_utf8(*out);
        MC_READ(p.still, required_value<bool>(s, "still", as_flag));
        MC_READ(p.split, optional_value<double>(s, "split", parse_float));
        MC_READ(p.panel, optional_value<std::string>(s, "panel", as_text));
        MC_READ(p.game_only, required_value<bool>(s, "game_only", as_flag));
        return CliCommand{std::move(p)};
    }
    if (name == "run") {
        Run r;
        r.clips = list_of(s, "clips");
        MC_READ(r.all, required_value<bool>(s, "all", as_flag));
        MC_READ(r.force, required_value<bool>(s, "force", as_flag));
        MC_READ(r.from, optional_value<Stage>(s, "from", parse_stage));
        MC_READ(r.variants, required_value<std::size_t>(s, "variants", parse_count));
        r.slugs = list_of(s, "slugs");
        return CliCommand{std::move(r)};
    }
#undef MC_READ
    return tl::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
}

tl::expected<Cli, std::string> cli_from_matches(const Matches& m) {
    Cli cli;
    if (const std::string* root = one(m, "root")) cli.root = util::path_from_utf8(*root);
    auto command = command_from_matches(m);
    if (!command) return tl::unexpected(command.error());
    cli.command = std::move(*command);
    return cli;
}

// An error while reading the matches is shown with the top-level usage and exit code 2.
tl::expected<Cli, ParseExit> try_parse(const std::vector<std::string>& args) {
    const CommandDef def = build_command();
    auto matches = match_args(def, args);
    if (!matches) return tl::unexpected(matches.error());
    auto cli = cli_from_matches(*matches);
    if (!cli) return tl::unexpected(ParseExit{2, error_text(cli.error(), usage_of(def, nullptr)), false});
    return std::move(*cli);
}

// Never returns on failure. Help and version go to standard output with code 0, and usage errors
// go to standard error with code 2.
Cli parse_cli(const std::vector<std::string>& args) {
    auto cli = try_parse(args);
    if (cli) return std::move(*cli);
    const ParseExit& e = cli.error();
    std::FILE* stream = e.to_stdout ? stdout : stderr;
    std::fwrite(e.text.data(), 1, e.text.size(), stream);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(e.code);
}

// ---------------------------------------------------------------------------
// Entry and dispatch

Result<fs::path> project_root(const Cli& cli) {
    // An explicit --root is used exactly as typed, not resolved against the current folder.
    if (cli.root) return *cli.root;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(AppError::from_os(ec));
    return cwd;
}

fs::path default_preview_path(const fs::path& root, const Config& cfg, std::string_view extension) {
    return preview::previews_dir(root, cfg) / util::path_from_utf8("preview_cli." + std::string(extension));
}

// Only given values replace the configuration. --game-only sets style.game_only to "always".
void apply_preview_overrides(Config& cfg, const Preview& p) {
    // Boxes are drawn as a pair: giving either one replaces both, so a stale
    // box from the configuration never mixes with a freshly drawn one.
    if (p.cam || p.game) {
        cfg.layout.cam_box = p.cam;
        cfg.layout.game_box = p.game;
    }
    if (p.split) cfg.layout.split_cam_fraction = *p.split;
    if (p.panel) cfg.layout.cam_panel = *p.panel;
    if (p.game_only) cfg.style.game_only = "always";
}

// Two lines: the output path, then "layout NAME: REASON".
std::string preview_lines(const preview::PreviewResult& result) {
    // The reason may carry the model's words and the path the user's: neither
    // may start a line of its own on the channel the app reads progress from.
    return util::printable(util::path_text(result.output)) + "\n" + "layout " + util::printable(result.layout) +
           ": " + util::printable(result.reason) + "\n";
}

namespace {

// The share becomes the webcam panel's height: outside 0..1 it would wrap
// into a huge unsigned height or leave the gameplay no room.
Status check_split(const Preview& p) {
    // Both ends are allowed: 0 and 1 pass, and 1.2 or -0.1 is refused. parse_float already ruled
    // out non-finite values.
    if (p.split && !(*p.split >= 0.0 && *p.split <= 1.0))
        return fail(fmt::format("--split must be a share of the height between 0 and 1, got {}",
                                *p.split));
    return {};
}

// Checks come before any work: output and noted pieces, then probing, then times. The start is
// checked only for moving previews, and a short-clip note is printed before rendering.
Status run_preview_command(const fs::path& root, const Preview& p) {
    auto cfg = config::load_config(root);
    if (!cfg) return fail(std::move(cfg.error()));
    apply_preview_overrides(*cfg, p);
    const fs::path clip = config::resolve_clip(*cfg, root, p.clip);
    // Without --out, a still is written as jpg and a moving preview as mp4.
    const fs::path out = p.out ? *p.out : default_preview_path(root, *cfg, p.still ? "jpg" : "mp4");
    if (auto st = preview::check_output(clip, out, p.still); !st) return st;
    if (auto st = worklock::check_noted_pieces(config::work_dir(*cfg, root)); !st) return st;
    auto info = probe::probe_media(clip);
    if (!info) return fail(std::move(info.error()));
    // A still has no length, so only its start time is checked.
    if (auto st = preview::check_times(info->duration, info->fps, p.at,
                                       p.still ? std::nullopt : std::optional(p.seconds));
        !st)
        return st;
    // --at wins; otherwise preview::default_start picks the start from the clip's length.
    const double start = p.at ? *p.at : preview::default_start(info->duration);
    if (!p.still) {
        if (auto st = preview::check_start(info->duration, info->fps, start); !st) return st;
    }
    if (auto note = p.still ? std::nullopt : preview::cut_short_note(info->duration, info->fps, start, p.seconds)) {
        fmt::print("{}\n", *note);
        std::fflush(stdout);
    }
    auto result = p.still ? preview::run_still_preview(root, *cfg, clip, start, out)
                          : preview::run_preview(root, *cfg, clip, start, p.seconds, out);
    if (!result) return fail(std::move(result.error()));
    const std::string lines = preview_lines(*result);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    return {};
}

// The commands that write under the work folder hold its lock for their whole
// run: a second one on the same project stops here, before it writes anything.
template <class F>
Status with_work_lock(const fs::path& root, F&& command) {
    // The lock object lives until command() returns, and leftovers are cleared only after it is
    // taken.
    auto cfg = config::load_config(root);
    if (!cfg) return fail(std::move(cfg.error()));
    const fs::path work = config::work_dir(*cfg, root);
    auto lock = worklock::lock_work_folder(work);
    if (!lock) return fail(std::move(lock.error()));
    // What a killed `run`, `preview` or `styles` of this project left
    // half-written goes before anything new is written.
    for (const auto& line : worklock::remove_project_leftovers(config::out_dir(*cfg, root),
                                                              preview::previews_dir(root, *cfg), work))
        fmt::print("{}\n", line);
    std::fflush(stdout);
    return command();
}

// doctor and scan take no lock. root refers to main's local path, which outlives the visit.
struct Dispatch {
    const fs::path& root;
    Status operator()(const Doctor&) const { return doctor::run_doctor(root); }
    Status operator()(const Scan&) const { return scan::run_scan(root); }
    Status operator()(const Styles& s) const {
        return with_work_lock(root, [&] { return styles::run_styles(root, s.clip, s.at); });
    }
    Status operator()(const Preview& p) const {
        // A bad share is refused before anything is read or written.
        if (auto st = check_split(p); !st) return st;
        return with_work_lock(root, [&] { return run_preview_command(root, p); });
    }
    Status operator()(const Run& r) const {
        return with_work_lock(root, [&] {
            return pipeline::run_clips(root, r.clips, r.all, r.force, r.from, r.variants, r.slugs);
        });
    }
};

}  // namespace

Status main(const std::vector<std::string>& args) {
    // parse_cli exits by itself on help and errors, so everything after it runs only with a valid
    // command.
    const Cli cli = parse_cli(args);
    progress::init_from_env();
    auto root = project_root(cli);
    if (!root) return fail(std::move(root.error()));
    return std::visit(Dispatch{*root}, cli.command);
}

// An empty argument list gets a program name, because match_args starts reading at index 1.
// Returns 0 on success and 1 after writing the error report.
int start_main(int argc, char** argv) {
    process::binary_std_streams();
    process::stop_children_on_interrupt();
    std::vector<std::string> args = process::command_line_args(argc, argv);
    if (args.empty()) args.emplace_back("morvencal");
    Status outcome = main(args);
    std::fflush(stdout);
    if (outcome) return 0;
    const std::string report = outcome.error().report();
    // Nothing sensible is left to do when the report itself cannot be written.
    (void)std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace cli
