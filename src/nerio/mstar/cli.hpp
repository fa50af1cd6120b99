// The command tree of orvexa-cli: the command group `main`, its set-up and
// its 23 sub-commands.
//
// Adding a sub-command (or building one that is registered as "not built
// yet"): write the command's function, `void my_command(const Args& args)`,
// in a module of its own beside this one (declare it in cli_commands.hpp),
// and point its one registration in make_command_tree() (cli.cpp) at it. The
// registration lists the options and arguments with their defaults and help
// texts; the function reads them back by key, the name without its dashes:
//
//   tree.add({.name = "sound",
//             .options = {Option::integer("--period", 100)},
//             .run = sound});
//   ...
//   void sound(const Args& args) { const auto period = args.integer("period"); ... }
//
// Option kinds: Option::text (optionally absent: args.optional_text),
// Option::integer, Option::real, Option::flag, Option::flag_pair
// ("--reboot", "--no-reboot", default); arguments: Argument::text,
// Argument::integer, Argument::texts (zero or more), Argument::existing_path.
// Usage errors, help pages and exit statuses come from the parser
// (cli_parser.hpp). A command ends with status 0 by returning; it ends with
// another status by throwing nerio::ExitRequest{status}; an escaping error
// gives status 1. A command that ends a wait quietly on Ctrl-C catches
// nerio::Interrupted and calls signals::reset_interrupt().
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nerio/mstar/cli_parser.hpp"
#include "nerio/mstar/modem_session.hpp"
#include "nerio/slac/link.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

// The group's options as given or defaulted.
struct GroupOptions {
    std::string ifname = "eth1";
    std::string config = "/app/config.cfg";
};

// The group's set-up, run after the sub-command name is known and before its
// own options are parsed. The real one (group_setup) loads the configuration,
// opens the link and chooses the statistics layout by the modem's version,
// and returns the modem session the sub-command runs on; the command tree
// owns it until the sub-command has ended. Tests put a stub in its place that
// returns none (a sub-command that needs the modem then fails).
using GroupSetup = std::function<std::unique_ptr<ModemSession>(const GroupOptions&)>;

// The real set-up: load_configuration, open_link, then the statistics layout
// chosen by the modem's version.
std::unique_ptr<ModemSession> group_setup(const GroupOptions& options);

// The configuration of the process (AppConfig): the built-in controller
// defaults, the file at `path` over them (none when empty; a file that cannot
// be opened is skipped without a word), without its section "test".
void load_configuration(const std::string& path);

// A session on a link opened on `ifname` with the local management peer
// (`make_link` builds the link; the real one is a ControlSAP), with the
// HomePlug AV and vendor message catalogues loaded (the SLAC catalogue is
// loaded only by the commands that use SLAC messages).
std::unique_ptr<ModemSession> open_link(
    const std::string& ifname, const slac::LinkFactory& make_link = slac::control_sap_factory());

// Asks the modem for its version without printing (no time-out) and returns
// the AV stack version: the field without its zero fill, as UTF-8
// (UnicodeDecodeError otherwise). The sender of the answer is kept as the
// session's modem address.
std::string modem_version(ModemSession& session);

// The received-message block: "New message at <seconds since the epoch>",
// the message's text form (None for a frame of an unknown kind), an empty
// line. (The vendor operations print the same block.)
using slac::mmes::mstar::print_new_message;

// The reboot wait after a reset request: every frame read from `link`
// printed with print_new_message until the first VS_GET_STATUS__CNF (the
// modem has restarted). Ctrl-C ends the wait quietly: nothing more is printed
// and the caller goes on. Errors of the link are not caught.
void wait_for_reboot(slac::Link& link, std::FILE* out = stdout);

// The bytes as UTF-8 text; UnicodeDecodeError when they are not.
using text::decode_utf8;

// The bytes without the zero bytes at both ends (text fields come zero-filled).
std::span<const uint8_t> strip_nul(std::span<const uint8_t> bytes);

// JSON data as the nested-map pretty-printer shows it, and a line end.
void print_pretty(const text::Json& data, std::FILE* out = stdout);

// The command group with all sub-commands registered, using `setup` as its
// set-up. `do_slac` carries out the association run; without one the
// command line `argv` is handed over to the companion program that has it
// (companion.hpp).
// A sub-command run on the set-up's modem session.
using ModemCommand = void (*)(ModemSession&, const Args&);

Group make_command_tree(GroupSetup setup, ModemCommand do_slac = nullptr,
                        std::vector<std::string> argv = {});

// Runs one command line (argv[0] is the program name as invoked) and returns
// the exit status.
int run(const std::vector<std::string>& argv, GroupSetup setup, Streams streams = {},
        ModemCommand do_slac = nullptr);

// The launchers' entry: installs the Ctrl-C handling and runs the command
// line with the real set-up; the companion passes its association run.
int main(int argc, char** argv, ModemCommand do_slac = nullptr);

}  // namespace nerio::mstar::cli
