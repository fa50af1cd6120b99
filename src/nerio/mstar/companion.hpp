// The association run (do-slac) lives in a companion program, installed
// beside the command tree's data in <prefix>/libexec/orvexa-cli/ and found
// relative to the running program (<program dir>/../libexec/orvexa-cli),
// like the data files; the build tree mirrors that layout. Only that
// program links the application bus and ZeroMQ, so no other sub-command
// pays for loading them. ORVEXA_CLI_LIBEXEC_DIR, when set and not empty,
// names the folder instead.
//
// orvexa-cli hands the whole command line over to it, unchanged (argv[0]
// included, so usage texts name the same program), as soon as the
// sub-command's name is known and before the group's set-up: the companion
// parses and sets up as orvexa-cli would. The exit signals are blocked
// across the exec, so a Ctrl-C in between is delivered to the companion
// once it handles it, never lost.
#pragma once

#include <string>
#include <vector>

namespace nerio::mstar::cli {

inline constexpr const char* LIBEXEC_DIR_ENV = "ORVEXA_CLI_LIBEXEC_DIR";
inline constexpr const char* SLAC_COMPANION = "orvexa-cli-slac";

// The folder of the companion programs.
std::string libexec_dir();

// Replaces the process with the companion `name` run with `argv`. Returns
// only by throwing: Interrupted for a Ctrl-C that came first, OSError when
// the program cannot be run.
[[noreturn]] void hand_over_to(const std::string& name, const std::vector<std::string>& argv);

// In the companion, once its signal handling is in place: lets the signals
// that the hand-over blocked come in.
void accept_handed_over_signals();

}  // namespace nerio::mstar::cli
