// The configuration object: named sections of key/value texts in INI form.
//
// One object, `AppConfig()`, serves the whole process: the command group
// loads the built-in controller defaults into it (`read_dict`), then the
// configuration file over them (`read`), and every other module reads its
// keys by name. `MockConfig` is an object of the same kind, filled from a map,
// that shares nothing with `AppConfig()`.
//
// The file format is INI, read strictly (a section or key given twice within
// one source is an error) and with extended interpolation (`${key}`,
// `${section:key}`, `$$`):
//
//   - Whole-line comments start with "#" or ";" after optional blanks; there
//     are no inline comments ("a = b ; note" keeps "; note" in the value).
//   - "[name]" opens a section (name as written, case kept); "[DEFAULT]" the
//     default section, whose keys every section sees.
//   - "key = value" or "key: value"; keys are folded to lower case.
//   - A line indented deeper than its key line continues that key's value
//     (joined with line breaks); blank lines inside a value are kept, blank
//     lines at its end are dropped.
//   - Bad lines are collected and reported together (ParsingError) after the
//     whole file has been read, each by its number; consecutive ones with
//     the same fault as one stretch ("lines 2-8: ..."), long texts cut.
//
// Values are stored raw and interpolated each time they are read; a value
// whose interpolation grows beyond 1 MiB is an InterpolationError naming the
// key.
//
// Lookup by name comes in two forms:
//   - item lookup, `cfg["ccs"]["ccs_ifname"]`: a missing section or key is a
//     KeyError whose text is the name in single quotes;
//   - attribute-style lookup, `cfg.attr("ccs").attr("ccs_ifname")`: a
//     missing name is an AttributeError with the same text ('nosuch'),
//     carrying the KeyError as its nested exception. Interpolation errors
//     pass through unchanged.
// An attribute named like an operation of the object or of its section view
// (get, items, read, sections, name, ...) is that operation, never a section
// or key: a section or key of such a name is reachable by item lookup only,
// and attr() of that name is an AttributeError saying so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/inline_name.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::utils {

using nerio::ConfigurationError;

class ConfigParser;

// One built-in default, as a constant table holds it: the value is already
// the text the configuration object stores, so loading a table formats
// nothing. `type` records what the value stands for (the typed map form of
// the defaults is rebuilt from it). The texts are held in the entry, so a
// table holds no pointers to patch when the program starts.
struct DefaultEntry {
    enum class Type : std::uint8_t { Text, Truth, Integer, Decimal };
    constexpr DefaultEntry(std::string_view section_name, std::string_view key_name,
                           Type value_type, std::string_view value_text)
        : section(section_name), key(key_name), type(value_type), value(value_text) {}
    InlineName<15> section;
    InlineName<63> key;  // as written; folded to lower case when loaded
    Type type;
    InlineName<31> value;
};

// Whether a table of defaults can be loaded as one source without a check at
// run time: every section named and not "DEFAULT", a section's entries
// together, keys ASCII and not repeated within their section (case
// ignored), no "$" in a value (no interpolation in built-in defaults), truth
// values "True" or "False", integers in plain decimal. Meant for a
// static_assert beside the table.
constexpr bool valid_defaults(std::span<const DefaultEntry> table);

// A view of one section (or of the default section). It holds only the
// section's name and the object: every read or write goes to the object, and
// a view of a section that has been removed finds no key at all.
class SectionProxy {
  public:
    const std::string& name() const noexcept { return name_; }
    ConfigParser& parser() const noexcept { return *parser_; }

    // The interpolated value of `key` (case ignored), from the section or else
    // the default section. KeyError('key' as written) when missing in both.
    std::string operator[](std::string_view key) const;

    // Attribute-style read: as operator[], but a missing key is an
    // AttributeError whose text is the KeyError's ('nosuch').
    std::string attr(std::string_view name) const;

    // The interpolated value, or `fallback` when the key is missing (or the
    // section is gone). Interpolation errors are raised.
    std::optional<std::string> get(std::string_view key,
                                   std::optional<std::string> fallback = std::nullopt) const;

    // Item assignment: stores `value` under the folded key. A "$" that is not
    // part of "$$" or of a complete "${...}" is a ValueError, nothing stored.
    void set(std::string_view key, std::string_view value) const;

    // Whether the key is visible through this view.
    bool contains(std::string_view key) const;

    // Every visible key: the section's own keys in stored order, then the
    // default section's keys that the section does not have.
    std::vector<std::string> keys() const;

  private:
    friend class ConfigParser;
    SectionProxy(ConfigParser& parser, std::string name)
        : parser_(&parser), name_(std::move(name)) {}
    ConfigParser* parser_;
    std::string name_;
};

// The configuration object type: strict reading, extended interpolation,
// delimiters "=" and ":", comment prefixes "#" and ";", no inline comments,
// empty lines allowed in values, every key needs a value, default section
// "DEFAULT".
class ConfigParser {
  public:
    static constexpr std::string_view kDefaultSection = "DEFAULT";
    // Largest file read() takes (4 MiB).
    static constexpr std::size_t kMaxFileSize = 4 << 20;

    ConfigParser();
    virtual ~ConfigParser();
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    // Loads a map from section name to a map from key to value as one
    // source. Values become text: strings unchanged, true/false as
    // "True"/"False", integers in decimal, other numbers in the shortest
    // float text ("0.113", "1.0", "1e-05"). A null (or a nested list or map)
    // value is a TypeError; a key or section repeated within the map is a
    // duplicate error; the dollar rule of SectionProxy::set applies.
    void read_dict(const text::Json& map);

    // Loads a constant table of defaults as one source, straight into the
    // object: the same sections, keys and texts as read_dict of the
    // equivalent map, without building it. The table must pass
    // valid_defaults (checked at compile time where it is defined).
    void read_defaults(std::span<const DefaultEntry> table);

    // Reads each file that can be opened as one source and returns the paths
    // read. A path that cannot be opened (missing, no permission, a
    // directory) is skipped without a word; a file of more than kMaxFileSize
    // bytes is a ConfigParserError ("... is too large ..."), the files before
    // it read. Ctrl-C while a FIFO or terminal keeps the reading waiting
    // raises Interrupted. Undecodable text is a
    // UnicodeDecodeError; duplicates and a key before the first header stop
    // the reading; other bad lines are reported together afterwards.
    std::vector<std::string> read(const std::string& path);
    std::vector<std::string> read(const std::vector<std::string>& paths);

    // True when a section of that exact name exists; false for "DEFAULT".
    bool has_section(std::string_view name) const;
    // Membership: as has_section, but also true for "DEFAULT".
    bool contains(std::string_view name) const;

    // Item lookup: the view of a section ("DEFAULT": the default section's).
    // KeyError('name') for a missing section.
    SectionProxy operator[](std::string_view name);

    // Attribute-style lookup (AppConfig.ccs): as operator[], but a missing
    // section is an AttributeError with the KeyError's text.
    SectionProxy attr(std::string_view name);

    // Item deletion: removes the section with all its keys. "DEFAULT" is a
    // ValueError, a missing section a KeyError.
    void erase(std::string_view name);

    // Adds an empty section at the end. An existing name is a
    // DuplicateSectionError, "DEFAULT" a ValueError.
    void add_section(std::string_view name);

    // Section names in the order they were first added ("DEFAULT" not listed).
    std::vector<std::string> sections() const;

    // The raw (not interpolated) keys and values a section holds itself, in
    // stored order; "DEFAULT" gives the default section's. KeyError for a
    // missing section.
    std::vector<std::pair<std::string, std::string>> raw_items(std::string_view name) const;

  private:
    friend class SectionProxy;
    struct State;
    std::unique_ptr<State> state_;
};

// A configuration object of its own, built like AppConfig, filled from
// `base_config` (a map of section maps; null or empty leaves it empty).
class MockConfig : public ConfigParser {
  public:
    explicit MockConfig(const text::Json& base_config = text::Json());

    // Adds the section when it is not present ("DEFAULT" counts as present)
    // and stores the text form of each value (null as "None") under its key,
    // in the map's order. Returns the object itself for chaining.
    MockConfig& update_section(std::string_view section_name, const text::Json& values);
};

// The process-wide configuration object (created empty on first use; never
// replaced).
ConfigParser& AppConfig();

// The value of key `name` of section "test" of AppConfig() (interpolated;
// case of the key ignored; keys of the default section count), or
// `default_value` when there is no section "test" or no such key.
std::optional<std::string> AppConfig_test_entry(
    std::string_view name, std::optional<std::string> default_value = std::nullopt);

// --- valid_defaults --------------------------------------------------------------

namespace detail {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

constexpr bool valid_default_value(const DefaultEntry& e) {
    const std::string_view value = e.value;
    if (value.find('$') != std::string_view::npos) return false;
    switch (e.type) {
        case DefaultEntry::Type::Truth:
            return value == "True" || value == "False";
        case DefaultEntry::Type::Integer: {
            const std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
            if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
            for (const char c : digits) {
                if (c < '0' || c > '9') return false;
            }
            return true;
        }
        case DefaultEntry::Type::Decimal:
            return !value.empty();
        case DefaultEntry::Type::Text:
            return true;
    }
    return false;
}

}  // namespace detail

constexpr bool valid_defaults(std::span<const DefaultEntry> table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        const DefaultEntry& e = table[i];
        if (e.section.empty() || e.section == ConfigParser::kDefaultSection || e.key.empty())
            return false;
        for (const char c : e.key.view()) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        if (!detail::valid_default_value(e)) return false;
        // A section's entries stay together: once left, a section is not
        // entered again.
        if (i > 0 && table[i - 1].section != e.section) {
            for (std::size_t j = 0; j < i; ++j) {
                if (table[j].section == e.section) return false;
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (table[j].section == e.section && detail::same_key(table[j].key, e.key))
                return false;
        }
    }
    return true;
}

}  // namespace nerio::utils
