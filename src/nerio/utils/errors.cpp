/*
 * Turns an error into the line a user reads: the kind is looked up by name in a fixed table, then
 * joined with the context and message the error carries. The functions build on each other, from
 * the kind's words through the description to the finished report. They only read the error, so
 * any context has to be added before they are called.
 */
#include "nerio/utils/errors.hpp"

#include <array>
#include <utility>

namespace nerio {
namespace {

// The general kinds in the words a report uses. A kind not listed here is one
// of the system's own and keeps its name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kKindWords{{
    {"Exception", "error"},
    {"RuntimeError", "runtime error"},
    {"NotImplementedError", "not implemented"},
    {"ValueError", "invalid value"},
    {"UnicodeDecodeError", "invalid UTF-8 text"},
    {"JSONDecodeError", "invalid JSON"},
    {"TypeError", "wrong type"},
    {"AttributeError", "missing field"},
    {"LookupError", "not found"},
    {"IndexError", "index out of range"},
    {"KeyError", "missing key"},
    {"AssertionError", "failed check"},
    {"OverflowError", "number out of range"},
    {"ZeroDivisionError", "division by zero"},
    {"LZMAError", "damaged compressed data"},
    {"BadZipFile", "bad ZIP archive"},
    {"UsageError", "usage error"},
    {"OSError", "system error"},
    {"TimeoutError", "timed out"},
    {"BlockingIOError", "would block"},
    {"FileNotFoundError", "file not found"},
    {"ConfigParserError", "configuration file error"},
    {"NoSectionError", "no such section"},
    {"NoOptionError", "no such option"},
    {"DuplicateSectionError", "section given twice"},
    {"DuplicateOptionError", "option given twice"},
    {"ParsingError", "configuration file syntax error"},
    {"MissingSectionHeaderError", "entry before the first section header"},
    {"InterpolationError", "bad reference in a value"},
    {"InterpolationMissingOptionError", "reference to a missing option"},
    {"InterpolationSyntaxError", "bad reference syntax in a value"},
    {"InterpolationDepthError", "references nested too deep"},
    {"MachineError", "no such transition"},
    {"BrokenBarrierError", "broken barrier"},
    {"Empty", "empty queue"},
}};

}  // namespace

std::string_view kind_in_words(const Error& e) noexcept {
    // The match is on the exact name, with no fallback to a base class: MStarError derives from
    // RuntimeError but is not reported as a runtime error. OutputError does not override kind(),
    // so it is found as OSError.
    const std::string_view kind = e.kind();
    for (const auto& [name, words] : kKindWords) {
        if (name == kind) return words;
    }
    return e.shown_kind();
}

// KeyError("port") with the context "load" gives "load: missing key: 'port'"; without a context
// the line starts at "missing key".
std::string describe_error(const Error& e) {
    std::string line = e.context();
    const auto append = [&line](std::string_view part) {
        if (!line.empty()) line += ": ";
        line += part;
    };
    append(kind_in_words(e));
    // An error without a message, such as NotYieldingException, ends after its kind with no
    // trailing separator.
    if (!e.message().empty()) append(e.shown_message());
    return line;
}

std::string error_report(const Error& e) {
    return "Error: " + describe_error(e) + "\n";
}

}  // namespace nerio
