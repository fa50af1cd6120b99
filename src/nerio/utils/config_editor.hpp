// Text-mode editing of INI configuration files.
//
// The text is held as a list of lines without terminators, so that it can be
// written back with its comments, commented-out entries, blank lines and the
// order of everything else kept. find_line_index_to_edit locates an entry
// within its section (or the place where it belongs); set_config_entry adds
// the entry there or replaces it. Neither touches the configuration object.
//
// Sections, keys and continuation lines are recognised as the configuration
// reader sees them (keys without regard to case, "=" or ":" as delimiter, a
// header with blanks around it, a line indented deeper than its key line
// being part of that key's value), so that an edit never leaves a file that
// the strict reader rejects for a repeated key or section, and never splits a
// value. Commented-out entries ("#key = value" in the first column) are kept
// and new entries go right below the last one found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::utils {

// Where an entry is, or where it belongs.
struct ConfigEntryLocation {
    // Index of the found entry's key line; without an entry, same as `end`.
    std::size_t start = 0;
    // Index of the found entry's last line (its last continuation line, or
    // the key line); without an entry, the index after which new lines go.
    std::size_t end = 0;
    // True when the found entry is commented out, and when none was found
    // (new lines then go after `end`); false for a live entry.
    bool is_comment = true;
    // True only when the section's header was never met.
    bool is_new_section = false;
    // The found key line's indentation: "#" plus one blank per white-space
    // character after it for a comment line, else one blank per leading
    // white-space character; empty when no entry was found.
    std::string indentation;
};

// Locates `entry` of `section` in `lines`; changes nothing. ValueError when a
// line, the section or the entry is not UTF-8 text (a byte that is not
// UTF-8, an encoded surrogate): the reader would refuse such a file.
ConfigEntryLocation find_line_index_to_edit(const std::vector<std::string>& lines,
                                            std::string_view section, std::string_view entry);

// Makes `section` of `lines` hold `entry` with `value` (surrounding blanks
// removed), in place. A value with line breaks is written as "entry = "
// followed by one line per part, each indented by four blanks. A replaced
// entry loses only its own lines: comment and empty lines among its value
// lines stay. ValueError when `section` or `entry` cannot be written as a
// header or a key, when a line of a multi-line value begins with "#" or ";"
// (the reader would skip it as a comment), and when a line or any of the
// three texts is not UTF-8 text; `lines` is then left as it was.
void set_config_entry(std::vector<std::string>& lines, std::string_view section,
                      std::string_view entry, std::string_view value);

}  // namespace nerio::utils
