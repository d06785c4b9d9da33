// The program's start: the command line (five subcommands and a global --root),
// its typed value readers, the dispatch to the command modules, and the turning
// of a command's outcome into the exit status and the "Error: " report.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "preview.h"
#include "snap.h"
#include "util.h"

namespace cli {

// ---------------------------------------------------------------------------
// The command line as read

struct Doctor {};
struct Scan {};

struct Styles {
    std::string clip;
    std::optional<double> at;
};

struct Preview {
    std::string clip;
    std::optional<double> at;
    double seconds = 8.0;
    std::optional<NormBox> cam;
    std::optional<NormBox> game;
    std::optional<fs::path> out;
    bool still = false;
    std::optional<double> split;
    std::optional<std::string> panel;
    bool game_only = false;
};

struct Run {
    std::vector<std::string> clips;
    bool all = false;
    bool force = false;
    std::optional<Stage> from;
    std::size_t variants = 1;
    std::vector<std::string> slugs;
};

using CliCommand = std::variant<Doctor, Scan, Styles, Preview, Run>;

struct Cli {
    std::optional<fs::path> root;
    CliCommand command;
};

// ---------------------------------------------------------------------------
// Value readers. Each returns the value or the error text the parser shows
// after the option and the value as typed.

template <class T>
using ValueResult = tl::expected<T, std::string>;

// Decimal floating point: optional sign, digits with an optional point, an
// optional exponent. Values that are not finite are refused: no command has a
// use for them and later stages would turn them into undefined arithmetic.
ValueResult<double> parse_float(std::string_view text);
// "x,y,w,h": four floats, white space around each ignored, no range check.
ValueResult<NormBox> parse_box(std::string_view text);
// An unsigned decimal count the width of a machine word; one leading "+" allowed.
ValueResult<std::size_t> parse_count(std::string_view text);
// One of the stage names, exactly as written in the help.
ValueResult<Stage> parse_stage(std::string_view text);

// ---------------------------------------------------------------------------
// The command definition and the parser that matches arguments against it

// One argument of a command: a flag, an option with a value, or a positional.
struct ArgDef {
    enum class Kind { Flag, Option, Positional };
    Kind kind = Kind::Flag;
    std::string id;          // the field it fills ("game_only")
    std::string long_name;   // "--game-only"; empty for a positional
    std::string value_name;  // "AT"; also names a positional
    std::string help;
    bool required = false;   // positionals only
    bool multiple = false;   // a repeatable option, or a positional taking the rest
    char delimiter = 0;      // a repeatable option's values are split at this character
    bool global = false;     // accepted before or after the subcommand name
    bool text = true;        // must be valid UTF-8 (paths need not be)
    std::optional<std::string> default_value;
    // Named values with their help (the stage names); empty for free values.
    std::vector<std::pair<std::string, std::string>> possible;
    // Returns the reader's error text for a value it refuses.
    std::function<std::optional<std::string>(std::string_view)> check;
};

struct CommandDef {
    std::string name;
    std::string about;
    std::string version;  // top level only
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;
};

// What the parser found: raw values by argument id (defaults filled in; a
// flag that was given holds "true"), and the chosen subcommand's own matches.
struct Matches {
    std::map<std::string, std::vector<std::string>> values;
    std::optional<std::string> subcommand;
    std::shared_ptr<Matches> sub;

    const std::vector<std::string>* get(const std::string& id) const;
    bool flag(const std::string& id) const { return get(id) != nullptr; }
};

// The parser's way out instead of a Cli: help or version (status 0, standard
// output) or a usage error (status 2, standard error), fully formatted.
struct ParseExit {
    int code = 2;
    std::string text;
    bool to_stdout = false;
};

CommandDef build_command();
// Matches the arguments, program name first, against the definition.
tl::expected<Matches, ParseExit> match_args(const CommandDef& def, const std::vector<std::string>& args);
tl::expected<CliCommand, std::string> command_from_matches(const Matches& m);
tl::expected<Cli, std::string> cli_from_matches(const Matches& m);

// The whole reading without side effects: a Cli, or what to print and the status.
tl::expected<Cli, ParseExit> try_parse(const std::vector<std::string>& args);
// Reads the command line; on help, version or a usage error it prints and ends
// the process (status 0 or 2) without returning.
Cli parse_cli(const std::vector<std::string>& args);

// Help texts, as printed by --help and by `help [COMMAND]`.
std::string help_text(const CommandDef& def, const std::string& subcommand = "");

// ---------------------------------------------------------------------------
// Entry and dispatch

// The --root path as typed, else the working directory (its error is the
// system's text alone).
Result<fs::path> project_root(const Cli& cli);
// <previews folder>/preview_cli.<extension>
fs::path default_preview_path(const fs::path& root, const Config& cfg, std::string_view extension);
// The preview's command-line overrides, written into a loaded configuration.
void apply_preview_overrides(Config& cfg, const Preview& p);

// The two lines a finished preview prints: the file written, then
// "layout <name>: <reason>". Control characters are shown as escapes.
std::string preview_lines(const preview::PreviewResult& result);

// Runs one command: parse, progress mode, root, dispatch.
Status main(const std::vector<std::string>& args);
// Process entry: runs main, writes the error report, returns the exit status.
int start_main(int argc, char** argv);

}  // namespace cli
