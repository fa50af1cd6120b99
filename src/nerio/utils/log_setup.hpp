// The process's standard logging set-up and the toolkit's own logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nerio/utils/logging.hpp"

namespace nerio::utils {

// The line format: time, level padded to 7, thread name padded to 20 and
// the message, each of the first three followed by ": ". Padding never cuts
// a longer text.
inline constexpr std::string_view LOGFMT = "{asctime}: {levelname:<7}: {threadName:<20}: {message}";

// The logger of the thread and event toolkit ("nerio.utils.toolkit"): every
// toolkit class that logs writes to it.
logging::Logger& toolkit_logger();

// A level by name ("DEBUG") or by value (10).
using LevelSpec = std::variant<std::string, int>;

struct LoggingOptions {
    std::optional<LevelSpec> loglvl{};     // wins over verbose and quiet
    bool verbose = false;                  // DEBUG; wins over quiet
    bool quiet = false;                    // WARNING
    std::optional<std::string> logfile{};  // none: standard output
};

// Detaches every handler of the root logger, sets the root level (loglvl,
// else DEBUG when verbose, else WARNING when quiet, else INFO) and installs
// one handler with the LOGFMT line format: on standard output, or on a
// watched file when a log file is given.
//
// An unknown level fails with ValueError naming it and the known ones,
// and a log file that cannot be opened with the operating system's error;
// either way the old handlers are already gone and none is installed.
void set_standard_logging(const LoggingOptions& options = {});

}  // namespace nerio::utils
