// Fuzzes the configuration editor: the input is cut into a section, an
// entry, a value and the file's lines; every call ends with a location, an
// edit or a value error, and an edited file that was valid UTF-8 stays so
// and keeps every comment line, in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nerio/utils/config_editor.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace {

// The next piece up to a NUL byte (the rest when there is none).
std::string_view piece(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view p = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return p;
}

// The lines whose text after leading blanks begins with "#" or ";": the
// reader skips them as comments, and an edit keeps every one.
std::vector<std::string> comment_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        const auto b = line.find_first_not_of(" \t");
        if (b != std::string::npos && (line[b] == '#' || line[b] == ';')) out.push_back(line);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view section = piece(rest);
    const std::string_view entry = piece(rest);
    const std::string_view value = piece(rest);
    std::vector<std::string> lines;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    try {
        const auto where = nerio::utils::find_line_index_to_edit(lines, section, entry);
        (void)where;
        const auto comments = comment_lines(lines);
        nerio::utils::set_config_entry(lines, section, entry, value);
        if (comment_lines(lines) != comments) __builtin_trap();
        // Accepted input is UTF-8 throughout; the edit keeps it so.
        for (const auto& line : lines)
            if (!nerio::text::is_valid_utf8(line)) __builtin_trap();
        (void)nerio::utils::find_line_index_to_edit(lines, section, entry);
    } catch (const nerio::ValueError&) {
    }
    return 0;
}
