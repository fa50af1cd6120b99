#include "nerio/utils/config.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nerio/utils/config_text.hpp"
#include "nerio/utils/files.hpp"

namespace nerio::utils {
namespace {

using detail::indent_width;
using detail::lower;
using detail::rstrip;
using detail::strip;

constexpr int kMaxInterpolationDepth = 10;

// Largest value interpolation may produce (or the raw value's own size, when
// that is larger). A few levels of values that each reference another several
// times grow geometrically; past this size the value is refused instead of
// exhausting memory.
constexpr std::size_t kMaxInterpolatedSize = 1 << 20;

// Raised deep in the expansion, reported for the key being read.
struct InterpolatedTooLarge {};
// The key and section at which the expansion passed its depth limit.
struct InterpolatedTooDeep {
    std::string option;
    std::string section;
};

// Appends `piece` unless the value would outgrow `limit`.
void append_bounded(std::string& out, std::string_view piece, std::size_t limit) {
    if (piece.size() > limit - out.size()) throw InterpolatedTooLarge{};
    out.append(piece);
}

// Files are decoded in blocks of this many bytes; an undecodable byte is
// noticed when its block is decoded, so the lines that end in earlier blocks
// have been read (and may have failed) before it.
constexpr std::size_t kDecodeBlock = 8192;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// An ordered map of key to raw value; a key keeps its first position when its
// value is replaced.
class KeyValues {
  public:
    const std::string* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

    void reserve(std::size_t n) {
        items_.reserve(n);
        index_.reserve(n);
    }

    std::size_t set(std::string_view key, std::string value) {
        if (auto it = index_.find(key); it != index_.end()) {
            items_[it->second].second = std::move(value);
            return it->second;
        }
        items_.emplace_back(std::string(key), std::move(value));
        index_.emplace(std::string(key), items_.size() - 1);
        return items_.size() - 1;
    }
    std::string& value_at(std::size_t i) { return items_[i].second; }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
};

struct Section {
    std::string name;
    KeyValues values;
};

[[noreturn]] void throw_key_error(std::string_view key) {
    throw KeyError(key);
}

// The operations of the configuration object and of its section view. An
// attribute of such a name is the operation, never a section or key of that
// name.
bool names_parser_operation(std::string_view name) {
    static const std::unordered_set<std::string_view> names{
        "add_section",
        "attr",
        "clear",
        "contains",
        "converters",
        "default_section",
        "defaults",
        "erase",
        "get",
        "getboolean",
        "getfloat",
        "getint",
        "has_option",
        "has_section",
        "items",
        "keys",
        "options",
        "optionxform",
        "pop",
        "popitem",
        "raw_items",
        "read",
        "read_dict",
        "read_file",
        "read_string",
        "remove_option",
        "remove_section",
        "sections",
        "set",
        "setdefault",
        "update",
        "update_section",
        "values",
        "write",
    };
    return names.contains(name);
}

bool names_section_operation(std::string_view name) {
    static const std::unordered_set<std::string_view> names{
        "attr",    "clear",      "contains", "get",    "getboolean", "getfloat",
        "getint",  "items",      "keys",     "name",   "parser",     "pop",
        "popitem", "setdefault", "set",      "update", "values",
    };
    return names.contains(name);
}

[[noreturn]] void throw_operation_name(std::string_view name, std::string_view what) {
    throw AttributeError(
        fmt::format("'{}' names an operation of the {}; a {} of that name is reachable by item "
                    "lookup only",
                    name, what == "section" ? "configuration object" : "section view", what));
}

}  // namespace

struct ConfigParser::State {
    KeyValues defaults;
    std::vector<std::unique_ptr<Section>> order;
    std::unordered_map<std::string, Section*, StringHash, std::equal_to<>> by_name;

    Section* find(std::string_view name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }

    Section& add(std::string_view name) {
        order.push_back(std::make_unique<Section>(Section{std::string(name), {}}));
        by_name.emplace(std::string(name), order.back().get());
        return *order.back();
    }

    void remove(std::string_view name) {
        Section* s = find(name);
        by_name.erase(std::string(name));
        for (auto it = order.begin(); it != order.end(); ++it) {
            if (it->get() == s) {
                order.erase(it);
                break;
            }
        }
    }

    // The map that writes to `section` go to: the default section for
    // "DEFAULT" and for the empty name, otherwise the section itself;
    // nullptr when it does not exist.
    KeyValues* target(std::string_view section) {
        if (section.empty() || section == kDefaultSection) return &defaults;
        Section* s = find(section);
        return s ? &s->values : nullptr;
    }

    // A key as a section sees it: its own, else the default section's.
    // nullptr when the key is missing or the section does not exist.
    const std::string* lookup(std::string_view section, std::string_view key) const {
        if (section == kDefaultSection) return defaults.find(key);
        const Section* s = find(section);
        if (!s) return nullptr;
        if (const std::string* v = s->values.find(key)) return v;
        return defaults.find(key);
    }

    bool has_option(std::string_view section, std::string_view key) const {
        const std::string k = lower(key);
        if (section.empty() || section == kDefaultSection) return defaults.contains(k);
        const Section* s = find(section);
        if (!s) return false;
        return s->values.contains(k) || defaults.contains(k);
    }

    // A key in the maps a section sees (`own` null: the default section).
    const std::string* lookup_in(const KeyValues* own, std::string_view key) const {
        if (own) {
            if (const std::string* v = own->find(key)) return v;
        }
        return defaults.find(key);
    }

    // The section's own map for interpolation: null for "DEFAULT".
    const KeyValues* own_map(std::string_view section) const {
        if (section == kDefaultSection) return nullptr;
        const Section* s = find(section);
        return s ? &s->values : nullptr;
    }

    std::string interpolate(std::string_view section, std::string_view option,
                            std::string_view value) const {
        std::string out;
        try {
            interpolate_some(section, own_map(section), option, value, 1,
                             std::max(kMaxInterpolatedSize, value.size()), out);
        } catch (const InterpolatedTooLarge&) {
            throw InterpolationError(fmt::format(
                "{} in section {} expands to more than {} bytes", text::quoted_shown(option),
                text::quoted_shown(section), kMaxInterpolatedSize));
        } catch (const InterpolatedTooDeep& deep) {
            throw InterpolationDepthError(fmt::format(
                "{} in section {} nests references more than {} deep: the chain goes on at {} in "
                "section {}",
                text::quoted_shown(option), text::quoted_shown(section), kMaxInterpolationDepth,
                text::quoted_shown(deep.option), text::quoted_shown(deep.section)));
        }
        return out;
    }

    void interpolate_some(std::string_view section, const KeyValues* own, std::string_view option,
                          std::string_view rest, int depth, std::size_t limit,
                          std::string& out) const;

    void read_source(std::string_view data);
};

// Expands `$$`, `${key}` and `${section:key}` of `rest`, read as key
// `option` of `section`; a referenced value holding "$" is expanded in turn,
// one level deeper, in the section it comes from.
void ConfigParser::State::interpolate_some(std::string_view section, const KeyValues* own,
                                           std::string_view option, std::string_view rest,
                                           int depth, std::size_t limit, std::string& out) const {
    auto rawval = [&]() -> std::string {
        const std::string* v = lookup_in(own, option);
        return std::string(v ? std::string_view(*v) : rest);
    };
    if (depth > kMaxInterpolationDepth)
        throw InterpolatedTooDeep{std::string(option), std::string(section)};
    std::size_t i = 0;
    while (i < rest.size()) {
        const std::size_t p = rest.find('$', i);
        if (p == std::string_view::npos) {
            append_bounded(out, rest.substr(i), limit);
            return;
        }
        append_bounded(out, rest.substr(i, p - i), limit);
        const char c = p + 1 < rest.size() ? rest[p + 1] : '\0';
        const bool has_c = p + 1 < rest.size();
        if (has_c && c == '$') {
            append_bounded(out, "$", limit);
            i = p + 2;
            continue;
        }
        if (!has_c || c != '{') {
            throw InterpolationSyntaxError(
                fmt::format("{} in section {}: the '$' of {} begins neither '$$' nor a '${{...}}' "
                            "reference",
                            text::quoted_shown(option), text::quoted_shown(section),
                            text::quoted_shown(rest.substr(p))));
        }
        const std::size_t q = rest.find('}', p + 2);
        if (q == std::string_view::npos) {
            throw InterpolationSyntaxError(
                fmt::format("{} in section {}: the reference {} has no closing '}}'",
                            text::quoted_shown(option), text::quoted_shown(section),
                            text::quoted_shown(rest.substr(p))));
        }
        if (q == p + 2) {
            throw InterpolationSyntaxError(
                fmt::format("{} in section {}: the reference '${{}}' "
                            "names no key",
                            text::quoted_shown(option), text::quoted_shown(section)));
        }
        const std::string_view ref = rest.substr(p + 2, q - p - 2);
        i = q + 1;
        const std::size_t colon = ref.find(':');
        std::string_view sect = section;
        const KeyValues* sect_own = own;
        std::string opt;
        const std::string* v = nullptr;
        if (colon == std::string_view::npos) {
            opt = lower(ref);
            v = lookup_in(own, opt);
        } else if (ref.find(':', colon + 1) == std::string_view::npos) {
            sect = ref.substr(0, colon);
            opt = lower(ref.substr(colon + 1));
            v = lookup(sect, opt);
            if (v) sect_own = own_map(sect);
        } else {
            throw InterpolationSyntaxError(
                fmt::format("{} in section {}: the reference {} holds more than one ':'",
                            text::quoted_shown(option), text::quoted_shown(section),
                            text::quoted_shown(rest.substr(p, q + 1 - p))));
        }
        if (!v) {
            throw InterpolationMissingOptionError(fmt::format(
                "{} in section {} refers to {}, which is not set; its value is {}",
                text::quoted_shown(option), text::quoted_shown(section),
                text::quoted_shown(rest.substr(p, q + 1 - p)), text::quoted_shown(rawval())));
        }
        if (v->find('$') != std::string::npos) {
            interpolate_some(sect, sect_own, opt, *v, depth + 1, limit, out);
        } else {
            append_bounded(out, *v, limit);
        }
    }
}

namespace {

// Every "$" of a stored value must belong to "$$" or to a complete "${...}".
void check_dollar_rule(std::string_view key, std::string_view value) {
    if (value.find('$') == std::string_view::npos) return;
    std::string tmp;
    tmp.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '$') {
            i += 2;
            continue;
        }
        tmp += value[i++];
    }
    std::size_t removed = 0;  // characters of complete references before i
    for (std::size_t i = 0; i < tmp.size();) {
        if (tmp[i] != '$') {
            ++i;
            continue;
        }
        if (i + 1 < tmp.size() && tmp[i + 1] == '{') {
            const std::size_t q = tmp.find('}', i + 2);
            if (q != std::string::npos && q > i + 2) {
                removed += q + 1 - i;
                i = q + 1;
                continue;
            }
        }
        throw ValueError(fmt::format(
            "the value of {}, {}, has a '$' at position {} that begins neither '$$' nor a "
            "'${{...}}' reference",
            text::quoted_shown(lower(key)), text::quoted_shown(value), i - removed));
    }
}

// One line of a file: [begin, end) without its line end; `next` is where the
// following line starts.
struct Line {
    std::string_view text;
    std::size_t next;
    bool terminated;
};

// A bad line's text as the report shows it: a long one is cut between whole
// characters, so that the report stays a readable line however long the line
// is.
std::string quoted_bad_line(std::string_view text) {
    constexpr std::size_t kQuotedLine = 200;
    return text::quoted_cut(text, kQuotedLine);
}

// The report of a file's bad lines, built while the file is read. Every bad
// line is named by its number, so that one run shows all a user has to mend,
// yet the report grows with the number of stretches of bad lines rather than
// with the file: consecutive lines with the same fault are one entry naming
// the first and the last, each quoted text is cut, and once the report is
// long, later stretches are named by their numbers alone. The texts are
// views into the file, which outlives the report; none is copied until it
// goes into the report.
class BadLines {
  public:
    enum class Fault { no_delimiter, no_key };

    void add(std::size_t lineno, std::string_view text, Fault fault) {
        if (run_ && run_->fault == fault && run_->last + 1 == lineno) {
            run_->last = lineno;
            run_->last_text = text;
            return;
        }
        flush();
        run_ = Run{fault, lineno, lineno, text, text};
    }

    bool empty() const { return !run_ && report_.empty(); }

    std::string take() {
        flush();
        return std::move(report_);
    }

  private:
    // Past this size the report names further stretches by their numbers.
    static constexpr std::size_t kWordedSize = 64 * 1024;

    struct Run {
        Fault fault;
        std::size_t first;
        std::size_t last;
        std::string_view first_text;
        std::string_view last_text;
    };

    static const char* words(Fault fault, bool many) {
        switch (fault) {
            case Fault::no_delimiter:
                return many ? "are neither a [section] header nor a key = value line"
                            : "is neither a [section] header nor a key = value line";
            case Fault::no_key:
                return many ? "have no key" : "has no key";
        }
        return "";
    }

    void flush() {
        if (!run_) return;
        const Run r = *std::exchange(run_, std::nullopt);
        const bool many = r.last != r.first;
        if (numbered_only_) {
            report_ += ", ";
        } else if (report_.size() >= kWordedSize) {
            numbered_only_ = true;
            report_ += "; more bad lines: ";
        }
        if (numbered_only_) {
            report_ += many ? fmt::format("{}-{}", r.first, r.last) : std::to_string(r.first);
        } else if (many) {
            report_ += fmt::format("{}lines {}-{}: {} to {} {}", report_.empty() ? "" : "; ",
                                   r.first, r.last, quoted_bad_line(r.first_text),
                                   quoted_bad_line(r.last_text), words(r.fault, true));
        } else {
            report_ += fmt::format("{}line {}: {} {}", report_.empty() ? "" : "; ", r.first,
                                   quoted_bad_line(r.first_text), words(r.fault, false));
        }
    }

    std::optional<Run> run_;
    std::string report_;
    bool numbered_only_ = false;
};

}  // namespace

void ConfigParser::State::read_source(std::string_view data) {
    // How far the text decodes: lines ending beyond the block that holds an
    // undecodable byte are never seen.
    const auto bad = text::find_utf8_error(data);
    std::size_t limit = data.size();
    if (bad && bad->fault != text::Utf8Error::Fault::cut_short)
        limit = bad->position / kDecodeBlock * kDecodeBlock;
    auto decode_error = [&]() { return UnicodeDecodeError(text::describe_utf8_error(data, *bad)); };

    // Sections and keys given in this source, with the line that gave them.
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> sections_added;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> options_added;
    auto option_id = [](std::string_view sect, std::string_view opt) {
        return fmt::format("{}:{}{}", sect.size(), sect, opt);
    };

    KeyValues* cursect = nullptr;
    std::string sectname;
    KeyValues* optsect = nullptr;  // the open key (a key line with a non-empty key)
    std::size_t optindex = 0;
    std::size_t indent_level = 0;
    std::vector<std::pair<KeyValues*, std::size_t>> touched;
    BadLines errors;

    std::size_t pos = 0;
    std::size_t lineno = 0;
    while (pos < data.size()) {
        const std::size_t e = data.find_first_of("\r\n", pos);
        Line line;
        if (e == std::string_view::npos) {
            line = {data.substr(pos), data.size(), false};
        } else {
            const std::size_t next =
                (data[e] == '\r' && e + 1 < data.size() && data[e + 1] == '\n') ? e + 2 : e + 1;
            line = {data.substr(pos, e - pos), next, true};
        }
        if (bad) {
            // A line is seen once its end has been decoded; a lone "\r" at the
            // end of the decoded text waits for the next block.
            const bool complete = line.terminated && line.next <= limit &&
                                  !(line.next == limit && data[line.next - 1] == '\r');
            if (!complete) throw decode_error();
        }
        pos = line.next;
        ++lineno;

        const std::string_view value = strip(line.text);
        if (value.empty() || value.front() == '#' || value.front() == ';') {
            // A blank line (not a comment) inside a value adds an empty line.
            if (value.empty() && cursect && optsect) optsect->value_at(optindex) += '\n';
            continue;
        }
        const std::size_t cur_indent = indent_width(line.text);
        if (cursect && optsect && cur_indent > indent_level) {
            std::string& v = optsect->value_at(optindex);
            v += '\n';
            v.append(value);
            continue;
        }
        indent_level = cur_indent;
        const std::size_t close = value.rfind(']');
        if (value.front() == '[' && close != std::string_view::npos && close >= 2) {
            sectname = std::string(value.substr(1, close - 1));
            if (Section* s = find(sectname)) {
                if (auto first = sections_added.find(sectname); first != sections_added.end()) {
                    throw DuplicateSectionError(
                        fmt::format("line {}: section {} was already given on line {}", lineno,
                                    text::quoted_shown(sectname), first->second));
                }
                cursect = &s->values;
                sections_added.emplace(sectname, lineno);
            } else if (sectname == kDefaultSection) {
                cursect = &defaults;
            } else {
                cursect = &add(sectname).values;
                sections_added.emplace(sectname, lineno);
            }
            optsect = nullptr;
            continue;
        }
        if (!cursect) {
            throw MissingSectionHeaderError(
                fmt::format("line {}: {}", lineno, quoted_bad_line(line.text)));
        }
        const std::size_t delim = value.find_first_of("=:");
        if (delim == std::string_view::npos) {
            errors.add(lineno, line.text, BadLines::Fault::no_delimiter);
            continue;
        }
        const std::string_view option = rstrip(value.substr(0, delim));
        // An empty key is reported with the other bad lines but still takes
        // part in the duplicate check: a second empty key in the same section
        // is a duplicate option.
        if (option.empty()) errors.add(lineno, line.text, BadLines::Fault::no_key);
        std::string optname = lower(option);
        std::string id = option_id(sectname, optname);
        if (auto first = options_added.find(id); first != options_added.end()) {
            throw DuplicateOptionError(fmt::format(
                "line {}: key {} of section {} was already given on line {}", lineno,
                text::quoted_shown(optname), text::quoted_shown(sectname), first->second));
        }
        options_added.emplace(std::move(id), lineno);
        const std::size_t index =
            cursect->set(optname, std::string(strip(value.substr(delim + 1))));
        touched.emplace_back(cursect, index);
        if (optname.empty()) {
            optsect = nullptr;
        } else {
            optsect = cursect;
            optindex = index;
        }
    }
    if (bad) throw decode_error();

    // Empty lines at the end of a value are dropped once it is complete.
    for (auto& [kv, index] : touched) {
        std::string& v = kv->value_at(index);
        v.resize(rstrip(v).size());
    }
    if (!errors.empty()) throw ParsingError(errors.take());
}

// --- ConfigParser --------------------------------------------------------------

ConfigParser::ConfigParser() : state_(std::make_unique<State>()) {}
ConfigParser::~ConfigParser() = default;

namespace {

// What a JSON value is, in words.
std::string_view json_kind(const text::Json& value) {
    switch (value.type()) {
        case text::Json::value_t::null:
            return "null";
        case text::Json::value_t::array:
            return "a list";
        case text::Json::value_t::object:
            return "a map";
        default:
            return "of another kind";
    }
}

std::string value_text(std::string_view key, const text::Json& value, bool none_as_text) {
    switch (value.type()) {
        case text::Json::value_t::string:
            return value.get<std::string>();
        case text::Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case text::Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case text::Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case text::Json::value_t::number_float:
            return text::float_repr(value.get<double>());
        case text::Json::value_t::null:
            if (none_as_text) return "None";
            [[fallthrough]];
        default:
            throw TypeError(
                fmt::format("the value of {} is {}: a value is text, a number or a truth value",
                            text::quoted_shown(lower(key)), json_kind(value)));
    }
}

}  // namespace

void ConfigParser::read_dict(const text::Json& map) {
    if (!map.is_object()) throw TypeError("the configuration map must map section names to maps");
    std::unordered_set<std::string, StringHash, std::equal_to<>> sections_added;
    std::unordered_set<std::string, StringHash, std::equal_to<>> options_added;
    for (const auto& [section, keys] : map.items()) {
        try {
            add_section(section);
        } catch (const DuplicateSectionError&) {
            if (sections_added.count(section))
                throw DuplicateSectionError(fmt::format("section {} is given twice in the map",
                                                        text::quoted_shown(section)));
        } catch (const ValueError&) {
            if (sections_added.count(section)) throw;
        }
        sections_added.insert(section);
        if (!keys.is_object())
            throw TypeError("the keys of section " + text::quoted_shown(section) +
                            " must be a map");
        for (const auto& [key, value] : keys.items()) {
            std::string k = lower(key);
            std::string id = fmt::format("{}:{}{}", section.size(), section, k);
            if (options_added.count(id)) {
                throw DuplicateOptionError(fmt::format(
                    "key {} of section {} is given twice in the map (keys are compared in lower "
                    "case)",
                    text::quoted_shown(k), text::quoted_shown(section)));
            }
            options_added.insert(std::move(id));
            (*this)[section].set(k, value_text(k, value, false));
        }
    }
}

void ConfigParser::read_defaults(std::span<const DefaultEntry> table) {
    KeyValues* target = nullptr;
    std::string_view current;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const DefaultEntry& e = table[i];
        if (target == nullptr || e.section != current) {
            current = e.section;
            Section* s = state_->find(e.section);
            target = s != nullptr ? &s->values : &state_->add(e.section).values;
            // A section's entries are together (valid_defaults): room for
            // all of them at once instead of growing key by key.
            std::size_t n = 0;
            while (i + n < table.size() && table[i + n].section == current) ++n;
            target->reserve(target->items().size() + n);
        }
        // Keys are ASCII (valid_defaults); only the few written with a
        // capital need folding.
        std::string key(e.key);
        for (char& c : key) c = detail::ascii_lower(c);
        target->set(key, std::string(e.value));
    }
}

std::vector<std::string> ConfigParser::read(const std::string& path) {
    return read(std::vector<std::string>{path});
}

namespace {

// The whole content of a file; nullopt when it cannot be opened or read (a
// directory included). A file larger than a configuration file can sensibly
// be (a device that never ends, say) is refused rather than read on.
std::optional<std::string> slurp(const std::string& path) {
    std::optional<std::string> data;
    try {
        data = files::read_up_to(path, ConfigParser::kMaxFileSize);
    } catch (const OSError&) {
        return std::nullopt;
    }
    if (!data) {
        throw ConfigParserError(
            fmt::format("{} is too large for a configuration file: more than {} bytes",
                        text::quoted_shown(path), ConfigParser::kMaxFileSize));
    }
    return data;
}

}  // namespace

std::vector<std::string> ConfigParser::read(const std::vector<std::string>& paths) {
    std::vector<std::string> read_ok;
    for (const auto& path : paths) {
        auto data = slurp(path);
        if (!data) continue;
        try {
            state_->read_source(*data);
        } catch (Error& e) {
            e.add_context("cannot read the configuration file " + text::quoted_shown(path));
            throw;
        }
        read_ok.push_back(path);
    }
    return read_ok;
}

bool ConfigParser::has_section(std::string_view name) const {
    return state_->find(name) != nullptr;
}

bool ConfigParser::contains(std::string_view name) const {
    return name == kDefaultSection || has_section(name);
}

SectionProxy ConfigParser::operator[](std::string_view name) {
    if (!contains(name)) throw_key_error(name);
    return SectionProxy(*this, std::string(name));
}

SectionProxy ConfigParser::attr(std::string_view name) {
    if (names_parser_operation(name)) throw_operation_name(name, "section");
    try {
        return (*this)[name];
    } catch (const KeyError& e) {
        std::throw_with_nested(AttributeError(e.message()));
    }
}

void ConfigParser::erase(std::string_view name) {
    if (name == kDefaultSection)
        throw ValueError("the default section 'DEFAULT' cannot be removed");
    if (!has_section(name)) throw_key_error(name);
    state_->remove(name);
}

void ConfigParser::add_section(std::string_view name) {
    if (name == kDefaultSection)
        throw ValueError("'DEFAULT' names the default section, which cannot be added");
    if (has_section(name))
        throw DuplicateSectionError("section " + text::quoted_shown(name) + " exists already");
    state_->add(name);
}

std::vector<std::string> ConfigParser::sections() const {
    std::vector<std::string> names;
    names.reserve(state_->order.size());
    for (const auto& s : state_->order) names.push_back(s->name);
    return names;
}

std::vector<std::pair<std::string, std::string>> ConfigParser::raw_items(
    std::string_view name) const {
    if (name == kDefaultSection) return state_->defaults.items();
    const Section* s = state_->find(name);
    if (!s) throw_key_error(name);
    return s->values.items();
}

// --- SectionProxy --------------------------------------------------------------

std::string SectionProxy::operator[](std::string_view key) const {
    const auto& st = *parser_->state_;
    if (!st.has_option(name_, key)) throw_key_error(key);
    const std::string k = lower(key);
    const std::string* v = st.lookup(name_, k);
    if (!v) throw_key_error(key);
    return st.interpolate(name_, k, *v);
}

std::string SectionProxy::attr(std::string_view name) const {
    if (names_section_operation(name)) throw_operation_name(name, "key");
    try {
        return (*this)[name];
    } catch (const KeyError& e) {
        std::throw_with_nested(AttributeError(e.message()));
    }
}

std::optional<std::string> SectionProxy::get(std::string_view key,
                                             std::optional<std::string> fallback) const {
    const auto& st = *parser_->state_;
    const std::string k = lower(key);
    const std::string* v = st.lookup(name_, k);
    if (!v) return fallback;
    return st.interpolate(name_, k, *v);
}

void SectionProxy::set(std::string_view key, std::string_view value) const {
    KeyValues* target = parser_->state_->target(name_);
    if (!target) {
        throw NoSectionError(fmt::format("cannot store {}: section {} has been removed",
                                         text::quoted_shown(lower(key)),
                                         text::quoted_shown(name_)));
    }
    check_dollar_rule(key, value);
    target->set(lower(key), std::string(value));
}

bool SectionProxy::contains(std::string_view key) const {
    return parser_->state_->has_option(name_, key);
}

std::vector<std::string> SectionProxy::keys() const {
    const auto& st = *parser_->state_;
    std::vector<std::string> out;
    if (name_ == ConfigParser::kDefaultSection) {
        for (const auto& [k, v] : st.defaults.items()) out.push_back(k);
        return out;
    }
    const Section* s = st.find(name_);
    if (!s) throw NoSectionError("section " + text::quoted_shown(name_) + " has been removed");
    for (const auto& [k, v] : s->values.items()) out.push_back(k);
    for (const auto& [k, v] : st.defaults.items()) {
        if (!s->values.contains(k)) out.push_back(k);
    }
    return out;
}

// --- MockConfig, AppConfig -------------------------------------------------------

MockConfig::MockConfig(const text::Json& base_config) {
    if (!base_config.is_null() && !base_config.empty()) read_dict(base_config);
}

MockConfig& MockConfig::update_section(std::string_view section_name, const text::Json& values) {
    if (!contains(section_name)) add_section(section_name);
    if (!values.is_object()) throw TypeError("the values must be a map from key to value");
    SectionProxy view = (*this)[section_name];
    for (const auto& [key, value] : values.items()) view.set(key, value_text(key, value, true));
    return *this;
}

ConfigParser& AppConfig() {
    // Lives until the process ends: tearing down every section and key at
    // exit is work for nothing.
    static ConfigParser* const instance = new ConfigParser;
    return *instance;
}

std::optional<std::string> AppConfig_test_entry(std::string_view name,
                                                std::optional<std::string> default_value) {
    ConfigParser& config = AppConfig();
    if (!config.contains("test")) return default_value;
    return config["test"].get(name, std::move(default_value));
}

}  // namespace nerio::utils
