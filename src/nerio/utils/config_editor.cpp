#include "nerio/utils/config_editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "nerio/utils/config_text.hpp"
#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::utils {

namespace {

// The reader's own text rules: Unicode white space, indentation counted in
// characters, keys folded with full lower-casing.
using detail::indent_width;
using detail::strip;

std::string fold(std::string_view s) {
    return detail::lower(s);
}

bool is_comment_line(std::string_view line) {
    return !line.empty() && line.front() == '#';
}

// "#" and one blank per white-space character after it for a comment line;
// one blank per leading white-space character otherwise.
std::string indentation_of(std::string_view line) {
    if (is_comment_line(line)) return "#" + std::string(indent_width(line.substr(1)), ' ');
    return std::string(indent_width(line), ' ');
}

// A commented-out entry line for `entry`: the text before the first "=",
// without the "#" characters at the very start and surrounding blanks, is
// the entry name exactly.
bool is_commented_entry_line(std::string_view line, std::string_view entry) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.front() == '#') key.remove_prefix(1);
    return strip(key) == entry;
}

// How the configuration reader sees each line.
struct LineView {
    enum Kind { blank, comment, continuation, header, key, other } kind = other;
    std::string name;        // header: the section; key: the folded key
    std::size_t owner = 0;   // continuation: the key line whose value it extends
    std::size_t indent = 0;  // leading white-space characters
};

std::vector<LineView> reader_view(const std::vector<std::string>& lines) {
    std::vector<LineView> view(lines.size());
    bool in_section = false;
    // Index of the entry whose value may continue on indented lines (npos: none).
    constexpr std::size_t no_key = static_cast<std::size_t>(-1);
    std::size_t open_key = no_key;
    std::size_t indent_level = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LineView& v = view[i];
        const std::string_view value = strip(lines[i]);
        v.indent = indent_width(lines[i]);
        if (value.empty()) {
            v.kind = LineView::blank;
            continue;
        }
        if (value.front() == '#' || value.front() == ';') {
            v.kind = LineView::comment;
            continue;
        }
        if (open_key != no_key && v.indent > indent_level) {
            v.kind = LineView::continuation;
            v.owner = open_key;
            continue;
        }
        indent_level = v.indent;
        const auto close = value.rfind(']');
        if (value.front() == '[' && close != std::string_view::npos && close >= 2) {
            v.kind = LineView::header;
            v.name = std::string(value.substr(1, close - 1));
            in_section = true;
            open_key = no_key;
            continue;
        }
        const auto delim = value.find_first_of("=:");
        if (!in_section || delim == std::string_view::npos) continue;  // a bad line
        v.kind = LineView::key;
        v.name = fold(strip(value.substr(0, delim)));
        if (v.name.empty()) {
            open_key = no_key;
        } else {
            open_key = i;
        }
    }
    return view;
}

// The lines of the live entry whose key line is `k`, in order: the key line,
// its continuation lines as the editor counts them (non-empty, not commented
// out, indented deeper) and every line the reader takes as part of its value.
// The comment and blank lines the reader skips between them are not the
// entry's: an edit keeps them (a line of blanks directly below the key line
// excepted, which the editor counts as a continuation line).
std::vector<std::size_t> live_entry_lines(const std::vector<std::string>& lines,
                                          const std::vector<LineView>& view, std::size_t k) {
    const std::size_t own = indentation_of(lines[k]).size();
    std::vector<std::size_t> entry_lines{k};
    std::size_t j = k + 1;
    for (; j < lines.size(); ++j) {
        if (lines[j].empty() || is_comment_line(lines[j]) || view[j].kind == LineView::header ||
            indentation_of(lines[j]).size() <= own) {
            break;
        }
        if (view[j].kind != LineView::comment) entry_lines.push_back(j);
    }
    for (; j < lines.size(); ++j) {
        if (view[j].kind == LineView::continuation && view[j].owner == k) entry_lines.push_back(j);
        if (view[j].kind == LineView::header || view[j].kind == LineView::key) break;
    }
    return entry_lines;
}

constexpr std::string_view kDefaultSection = "DEFAULT";

// The reader's text helpers step through UTF-8 and take it as well formed,
// as the reader checks every file before it looks at a line; the editor
// checks what it is given in the same way.
void check_text(std::string_view what, std::string_view text) {
    if (!text::is_valid_utf8(text))
        throw ValueError(
            fmt::format("the {} {} is not UTF-8 text", what, text::quoted_shown(text)));
}

void check_lines(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!text::is_valid_utf8(lines[i]))
            throw ValueError(fmt::format("line {} is not UTF-8 text", i + 1));
    }
}

// The lines, then the section and the entry, as the reader would take them.
void check_place(const std::vector<std::string>& lines, std::string_view section,
                 std::string_view entry) {
    check_lines(lines);
    check_text("section", section);
    check_text("entry", entry);
}

// find_line_index_to_edit on texts already checked to be UTF-8.
ConfigEntryLocation locate_entry(const std::vector<std::string>& lines, std::string_view section,
                                 std::string_view entry) {
    const auto view = reader_view(lines);
    const std::string key = fold(entry);
    bool in_section = false;
    // The default section may be given in several blocks, which the reader
    // takes as one: the place found at the end of a block holds unless a
    // later block has the entry.
    const bool several_blocks = section == kDefaultSection;
    std::optional<ConfigEntryLocation> block_end;
    ConfigEntryLocation found;
    bool have_entry = false;  // a commented-out entry is recorded
    bool entry_open = false;  // ... and its continuation lines may follow

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool line_is_comment = is_comment_line(line);
        if (!in_section) {
            in_section = view[i].kind == LineView::header && view[i].name == section;
            continue;
        }
        if (view[i].kind == LineView::header) {
            if (entry_open) {
                found.end = i - 1;
                entry_open = false;
            }
            const ConfigEntryLocation here =
                have_entry ? found : ConfigEntryLocation{i - 1, i - 1, true, false, {}};
            if (!several_blocks) return here;
            if (view[i].name != section) {
                block_end = here;
                in_section = false;
            }
            continue;
        }
        const std::string indentation = indentation_of(line);
        if (entry_open) {
            const bool continues =
                indentation.size() > found.indentation.size() && line_is_comment && !line.empty();
            if (!continues) {
                found.end = i - 1;
                entry_open = false;
            }
        }
        if (view[i].kind == LineView::key && view[i].name == key) {
            return {i, live_entry_lines(lines, view, i).back(), false, false, indentation};
        }
        if (line_is_comment && is_commented_entry_line(line, entry)) {
            found = {i, i, true, false, indentation};
            have_entry = true;
            entry_open = true;
        }
    }
    const std::size_t num_lines = lines.size();
    if (!in_section && block_end) return *block_end;
    if (have_entry) {
        if (entry_open) found.end = num_lines - 1;
        return found;
    }
    return {num_lines, num_lines, true, !in_section, {}};
}

void check_name(std::string_view what, std::string_view name, bool is_entry) {
    bool ok = !name.empty() && name.find_first_of("\r\n") == std::string_view::npos;
    if (is_entry) {
        ok = ok && strip(name) == name && name.find_first_of("=:") == std::string_view::npos &&
             name.front() != '#' && name.front() != ';' && name.front() != '[';
    }
    if (!ok) {
        throw ValueError(fmt::format("Invalid {} name for a configuration file: {}", what,
                                     text::quoted_shown(name)));
    }
}

std::vector<std::string> split_lines(std::string_view value) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        const auto e = value.find_first_of("\r\n", pos);
        if (e == std::string_view::npos) {
            parts.emplace_back(strip(value.substr(pos)));
            return parts;
        }
        parts.emplace_back(strip(value.substr(pos, e - pos)));
        pos = (value[e] == '\r' && e + 1 < value.size() && value[e + 1] == '\n') ? e + 2 : e + 1;
    }
}

}  // namespace

ConfigEntryLocation find_line_index_to_edit(const std::vector<std::string>& lines,
                                            std::string_view section, std::string_view entry) {
    check_place(lines, section, entry);
    return locate_entry(lines, section, entry);
}

void set_config_entry(std::vector<std::string>& lines, std::string_view section,
                      std::string_view entry, std::string_view value) {
    check_place(lines, section, entry);
    check_text("value", value);
    check_name("section", section, false);
    check_name("entry", entry, true);
    value = strip(value);
    const bool multi_line = value.find_first_of("\r\n") != std::string_view::npos;
    const auto parts = multi_line ? split_lines(value) : std::vector<std::string>{};
    // Each part of a multi-line value is a line of its own, which the reader
    // skips as a comment when it begins with "#" or ";": the value would not
    // read back.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].empty() && (parts[i].front() == '#' || parts[i].front() == ';')) {
            throw ValueError(fmt::format(
                "Invalid value for a configuration file: its line {}, {}, would be read as a "
                "comment",
                i + 1, text::quoted_shown(parts[i])));
        }
    }

    const ConfigEntryLocation at = locate_entry(lines, section, entry);
    if (!at.is_comment) {
        // Only the entry's own lines go; the comments and blank lines among
        // them stay where they are.
        const auto own = live_entry_lines(lines, reader_view(lines), at.start);
        std::size_t kept = at.start;
        for (std::size_t i = at.start, next = 0; i < lines.size(); ++i) {
            if (next < own.size() && own[next] == i) {
                ++next;
            } else {
                lines[kept++] = std::move(lines[i]);
            }
        }
        lines.resize(kept);
    }
    std::size_t anchor = at.is_comment ? at.end + 1 : at.start;
    if (anchor >= 1 && anchor - 1 < lines.size() && lines[anchor - 1].empty()) --anchor;

    // The key line goes in the first column, unless what follows it is
    // indented: then it takes that indentation, so that the following line
    // does not turn into part of the new value.
    std::size_t indent = 0;
    if (!at.is_new_section) {
        const auto view = reader_view(lines);
        auto significant = [&](std::size_t from) {
            while (from < lines.size() &&
                   (view[from].kind == LineView::blank || view[from].kind == LineView::comment)) {
                ++from;
            }
            return from;
        };
        // Never inside a value: past the continuation lines of a key above.
        for (std::size_t s = significant(anchor);
             s < lines.size() && view[s].kind == LineView::continuation && view[s].owner < anchor;
             s = significant(anchor)) {
            anchor = s + 1;
        }
        if (const std::size_t s = significant(anchor); s < lines.size()) indent = view[s].indent;
    }

    const std::string pad(indent, ' ');
    std::vector<std::string> new_lines;
    if (at.is_new_section) {
        new_lines.emplace_back();
        new_lines.push_back("[" + std::string(section) + "]");
    }
    std::string key_line = pad + std::string(entry) + " = ";
    if (multi_line) {
        new_lines.push_back(std::move(key_line));
        for (const auto& part : parts) new_lines.push_back(pad + "    " + part);
    } else {
        new_lines.push_back(key_line + std::string(value));
    }
    anchor = std::min(anchor, lines.size());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(anchor), new_lines.begin(),
                 new_lines.end());
}

}  // namespace nerio::utils
