// The command-line parser of orvexa-cli: one command group with sub-commands.
//
// Two phases, in this order (the tool relies on it):
//   1. the group's own options; `--help` (or no arguments at all) prints the
//      group's help; a missing or unknown sub-command is a usage error;
//   2. the group's set-up (the group callback) runs;
//   3. only then are the sub-command's own options and arguments parsed, so
//      its `--help` and its usage errors come after the set-up;
//   4. the sub-command runs.
//
// Help pages and usage errors have this layout:
//
//   Usage: orvexa-cli get-hfid [OPTIONS] REQ_TYPE
//   Try 'orvexa-cli get-hfid --help' for help.
//
//   Error: Missing argument 'REQ_TYPE'.
//
// Exit statuses of run_group(): 0 (returned, help), 1 (an error escaped: a
// one-line "Kind: message" report on stderr; or Ctrl-C: an empty line and
// "Aborted!" on stderr), 2 (usage error), an ExitRequest's own status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

enum class ValueType { Text, Integer, Float };

// A parsed value: absent, a flag, an integer (decimal, of any length: the
// command decides the range it takes), a float, a text, or the texts of a
// variadic argument.
using Value = std::variant<std::monostate, bool, text::DecimalInteger, double, std::string,
                           std::vector<std::string>>;

// An option of a command: `--name VALUE`, `--name=VALUE`, a flag `--name`, or
// an on/off pair `--name/--no-name`. Its value is stored under its name
// without the leading dashes (the on-name for a pair): "period-ms".
struct Option {
    enum class Kind { Value, Flag, FlagPair };

    Kind kind = Kind::Value;
    std::string name;      // "--period-ms"
    std::string off_name;  // FlagPair only: "--no-configure"
    ValueType type = ValueType::Text;
    Value default_value;  // monostate: absent unless given
    std::string help;

    static Option text(std::string name, std::optional<std::string> default_value = {},
                       std::string help = {});
    static Option integer(std::string name, int64_t default_value, std::string help = {});
    static Option real(std::string name, double default_value, std::string help = {});
    static Option flag(std::string name, std::string help = {});
    static Option flag_pair(std::string on_name, std::string off_name, bool default_value,
                            std::string help = {});

    std::string key() const;  // name without the dashes
};

// A positional argument. Required unless variadic (zero or more).
struct Argument {
    enum class PathCheck { None, ExistsReadable };

    std::string name;  // "req-type"; shown as REQ_TYPE
    ValueType type = ValueType::Text;
    bool variadic = false;
    PathCheck path = PathCheck::None;

    static Argument text(std::string name);
    static Argument integer(std::string name);
    static Argument texts(std::string name);  // zero or more texts
    // A path that must exist and be readable (a directory passes).
    static Argument existing_path(std::string name);

    std::string metavar() const;  // "REQ_TYPE", "[OPTIONS]..."
};

// The parsed options and arguments of one command, by key.
class Args {
  public:
    bool flag(std::string_view key) const;
    const text::DecimalInteger& integer(std::string_view key) const;
    double real(std::string_view key) const;
    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    const std::vector<std::string>& texts(std::string_view key) const;

    const Value& get(std::string_view key) const;
    void set(std::string key, Value v) { values_[std::move(key)] = std::move(v); }

  private:
    std::map<std::string, Value, std::less<>> values_;
};

using CommandFunction = std::function<void(const Args&)>;

// One sub-command: its name, description (shown in its help, and its first
// sentence in the group's command list), options, arguments and function.
struct Command {
    std::string name{};
    std::string description{};
    std::vector<Option> options{};
    std::vector<Argument> arguments{};
    CommandFunction run{};
    // Runs once the command's name is known, before the group's set-up: a
    // command carried out by another program hands the command line over
    // here (and does not return).
    std::function<void()> hand_over{};
};

// The command group: its options, its set-up callback (run after the
// sub-command name is known and before the sub-command's own options are
// parsed) and its sub-commands.
struct Group {
    std::string description;
    std::vector<Option> options;
    std::function<void(const Args&)> setup;
    std::map<std::string, Command, std::less<>> commands;  // sorted by name

    void add(Command command);
};

// Where help pages, usage errors and error reports go.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// Parses `args` (without the program name), runs the set-up and the chosen
// sub-command and returns the exit status. Never throws an ordinary error,
// an interruption or an exit request: each is mapped to its status.
int run_group(const Group& group, const std::vector<std::string>& args,
              const std::string& program_name, Streams streams = {});

// The program name as usage texts show it: the last path component of
// argv[0], after removing one trailing installer wrapper suffix
// ("-script.pyw" or ".exe").
std::string program_name(std::string_view argv0);

// The first sentence (or the first 45-odd columns) of a description, as the
// group's command list shows it.
std::string short_help(std::string_view description, std::size_t limit);

}  // namespace nerio::mstar::cli
