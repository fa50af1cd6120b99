/*
 * Turns the logging options into the state of the root logger: one level, resolved to a number
 * through a table, and one handler that writes formatted lines. Loggers below the root share that
 * handler through propagation, and the level wherever neither they nor a nearer ancestor set one.
 */
#include "nerio/utils/log_setup.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::utils {

logging::Logger& toolkit_logger() {
    // The static reference keeps the registry lookup, and its lock, to the first call.
    static logging::Logger& logger = logging::get_logger("nerio.utils.toolkit");
    return logger;
}

namespace {

// The level table's translation: a known name gives its value, a known value
// its name (which setting a level accepts as well). Anything else is refused,
// naming it and the levels there are.
int level_from(const LevelSpec& spec) {
    static const std::pair<const char*, int> table[] = {
        {"CRITICAL", logging::CRITICAL}, {"FATAL", logging::CRITICAL},  {"ERROR", logging::ERROR},
        {"WARN", logging::WARNING},      {"WARNING", logging::WARNING}, {"INFO", logging::INFO},
        {"DEBUG", logging::DEBUG},       {"NOTSET", logging::NOTSET},
    };
    if (const int* v = std::get_if<int>(&spec)) {
        // The value must match exactly: 30 is accepted, 15 is refused.
        for (const auto& [n, lv] : table)
            if (lv == *v) return lv;
        throw ValueError(fmt::format(
            "cannot set the log level {}: the level values are 50, 40, 30, 20, 10 and 0", *v));
    }
    const std::string& s = std::get<std::string>(spec);
    // The comparison is case-sensitive, so "debug" is refused.
    for (const auto& [n, lv] : table)
        if (s == n) return lv;
    throw ValueError(
        fmt::format("cannot set the log level {}: the level names are CRITICAL, "
                    "FATAL, ERROR, WARN, WARNING, INFO, DEBUG and NOTSET",
                    text::quoted_shown(s)));
}

}  // namespace

void set_standard_logging(const LoggingOptions& options) {
    std::optional<LevelSpec> level = LevelSpec{logging::INFO};
    if (options.loglvl) {
        level = *options.loglvl;
    } else if (options.verbose) {
        level = LevelSpec{logging::DEBUG};
    } else if (options.quiet) {
        level = LevelSpec{logging::WARNING};
    }
    logging::Logger& root = logging::root();
    root.clear_handlers();
    // The level is stored before the handler is built, so a log file that fails to open still
    // leaves the new level in force.
    root.set_level(level_from(*level));

    std::shared_ptr<logging::Handler> handler;
    if (options.logfile) {
        handler = std::make_shared<logging::WatchedFileHandler>(*options.logfile);
    } else {
        handler = std::make_shared<logging::StreamHandler>(stdout);
    }
    // Set before the handler is attached, so no other thread's record comes out in the plain
    // format.
    handler->set_formatter(logging::brace_formatter(std::string(LOGFMT)));
    root.add_handler(std::move(handler));
}

}  // namespace nerio::utils
