// Data files of the command tree ("mapFlat01.json"), installed beside the
// program in <prefix>/share/orvexa-cli and found at run time relative to the
// running program (/proc/self/exe): <program dir>/../share/orvexa-cli. The
// build tree mirrors that layout (the build copies the files next to its
// programs' folder), so a program run from the build tree finds them too.
// The environment variable ORVEXA_CLI_DATA_DIR, when set and not empty, names
// the folder instead (tests, unusual installs).
#pragma once

#include <string>
#include <string_view>

namespace nerio::mstar::cli {

inline constexpr const char* DATA_DIR_ENV = "ORVEXA_CLI_DATA_DIR";

// A folder of the installation, `under` the prefix (e.g. "share/orvexa-cli"):
// <program dir>/../<under>, or /usr/<under> when the running program cannot
// be found (no /proc). The environment variable `env`, when set and not
// empty, names the folder instead.
std::string installed_dir(const char* env, std::string_view under);

// The folder of the data files.
std::string data_dir();

// The path of the data file `name` in data_dir() (whether or not it exists).
std::string data_file(std::string_view name);

}  // namespace nerio::mstar::cli
