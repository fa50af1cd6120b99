// The nested-map pretty-printer: the one-line form when it fits, else one
// item per line, maps sorted by key, long texts cut at blanks into adjacent
// quoted pieces.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nerio/utils/detail/separated.hpp"
#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

// Width of a text in columns: one per code point.
std::ptrdiff_t columns(std::string_view s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points: "é" is two bytes but one column. A double-width character also counts as one.
    return std::count_if(s.begin(), s.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Map keys in code-point order.
bool key_less(std::string_view a, std::string_view b) {
    // Separate positions are needed because equal code points are compared pairwise and each call
    // moves its own position past the code point it decoded.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t ca = detail::next_code_point(a, i);
        const char32_t cb = detail::next_code_point(b, j);
        if (ca != cb) return ca < cb;
    }
    // Here one key has run out, so a proper prefix sorts first: "ab" comes before "abc". Equal
    // keys give false, which the sort requires of a strict ordering.
    return i == a.size() && j < b.size();
}

std::vector<const Json::object_t::value_type*> sorted_items(const Json& map) {
    // The pointers refer into `map`, so the result is good only while that map lives unchanged.
    // Callers make sure that the value is an object first.
    std::vector<const Json::object_t::value_type*> items;
    items.reserve(map.size());
    for (const auto& kv : map.get_ref<const Json::object_t&>()) items.push_back(&kv);
    std::stable_sort(items.begin(), items.end(),
                     [](const auto* a, const auto* b) { return key_less(a->first, b->first); });
    return items;
}

void check_depth(const Json& root) {
    // An explicit stack is used instead of recursion, so that a value nested too deeply is refused
    // without first exhausting the call stack. The recursive functions below rely on this check
    // having passed.
    std::vector<std::pair<const Json*, int>> stack{{&root, 0}};
    while (!stack.empty()) {
        const auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        // The root has depth 0 and only arrays and maps count: in [[1]] they stand at depths 0 and
        // 1. Exactly kMaxNesting nested containers pass, and one more raises; a scalar inside the
        // innermost one adds nothing.
        if (depth >= kMaxNesting)
            throw ValueError(fmt::format(
                "cannot pretty-print the value: it nests deeper than {} levels", kMaxNesting));
        for (const Json& child : *v) stack.emplace_back(&child, depth + 1);
    }
}

std::string scalar_repr(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return fmt::format("{}", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("{}", v.get<uint64_t>());
        case Json::value_t::number_float:
            return float_repr(v.get<double>());
        case Json::value_t::string:
            return text::quoted(v.get_ref<const std::string&>());
        case Json::value_t::binary: {
            // An integer beyond 64 bits prints as the file wrote it.
            if (const auto digits = big_integer_digits(v)) return std::string(*digits);
            const auto& bin = v.get_binary();
            return bytes_repr(std::span<const uint8_t>(bin.data(), bin.size()));
        }
        // Arrays and maps do not get here, since the callers branch on them before asking for a
        // scalar.
        default:
            return "None";
    }
}

// The one-line form.
void append_repr(std::string& out, const Json& v) {
    if (v.is_array()) {
        detail::append_separated(out, '[', v, ']',
                                 [&](const Json& item) { append_repr(out, item); });
    } else if (v.is_object()) {
        detail::append_separated(out, '{', sorted_items(v), '}', [&](const auto* kv) {
            out += text::quoted(kv->first);
            out += ": ";
            append_repr(out, kv->second);
        });
    } else {
        out += scalar_repr(v);
    }
}

// Whether the one-line form is wider than `limit` columns; stops counting
// as soon as it is.
class WidthProbe {
  public:
    // `left_` is the number of columns still free, and it may start negative when the indentation
    // has used up the width; every value then counts as too wide. A probe serves one value,
    // because the count is not reset.
    explicit WidthProbe(std::ptrdiff_t limit) : left_(limit) {}
    bool exceeds(const Json& v) {
        walk(v);
        // Exactly zero columns left still fits. [1, 2] takes 2 for the brackets, 1, 2 for the
        // separator and 1: with a limit of 6 it fits, with 5 the count ends at -1.
        return left_ < 0;
    }

  private:
    void take(std::ptrdiff_t n) { left_ -= n; }
    void walk(const Json& v) {
        if (left_ < 0) return;
        if (v.is_array()) {
            take(2);
            bool first = true;
            for (const Json& item : v) {
                if (left_ < 0) return;
                if (!first) take(2);
                first = false;
                walk(item);
            }
        } else if (v.is_object()) {
            take(2);
            bool first = true;
            // Unsorted iteration saves building and sorting the item list for each map that is
            // only measured.
            for (const auto& [key, item] : v.items()) {  // order does not change the width
                if (left_ < 0) return;
                if (!first) take(2);
                first = false;
                // The key is measured in its quoted form, as escapes can widen it; the 2 is for
                // the colon and blank after it.
                take(columns(text::quoted(key)) + 2);
                walk(item);
            }
        } else {
            take(columns(scalar_repr(v)));
        }
    }
    std::ptrdiff_t left_;
};

// Lines of a text with their ends kept, cut after every line boundary
// ("\r\n" counting as one).
std::vector<std::u32string> split_lines_keep_ends(const std::u32string& s) {
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!detail::is_line_break(s[i])) continue;
        // Stepping onto the "\n" keeps the pair in one piece: "a\r\nb" gives "a\r\n" and "b".
        if (s[i] == U'\r' && i + 1 < s.size() && s[i + 1] == U'\n') ++i;
        lines.push_back(s.substr(start, i + 1 - start));
        start = i + 1;
    }
    // Only a text that does not end in a line break has a rest here. An empty text gives no lines
    // at all.
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

// Runs of non-blanks each followed by its run of blanks.
std::vector<std::u32string> split_words(const std::u32string& line) {
    // The parts joined together give back the line exactly. A line that starts with blanks has
    // them as its first part: " ab  c" gives " ", "ab  " and "c". Each round takes at least one
    // character, so the loop ends.
    std::vector<std::u32string> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t start = i;
        while (i < line.size() && !detail::is_space(line[i])) ++i;
        while (i < line.size() && detail::is_space(line[i])) ++i;
        parts.push_back(line.substr(start, i - start));
    }
    return parts;
}

std::string repr_of(const std::u32string& s) {
    return text::quoted(detail::encode_utf8(s));
}

class Printer {
  public:
    explicit Printer(int width) : width_(width) {}

    std::string run(const Json& v) {
        format(v, 0, 0, true);
        return std::move(out_);
    }

  private:
    // `indent` is the column where the value starts, and `allowance` the columns to keep free
    // behind it for a comma or closing brackets. `top` is true only for the whole value, which
    // decides about parentheses around a cut text.
    void format(const Json& v, std::ptrdiff_t indent, std::ptrdiff_t allowance, bool top) {
        const std::ptrdiff_t max_width = width_ - indent - allowance;
        if (WidthProbe(max_width).exceeds(v)) {
            if (v.is_object()) return format_map(v, indent, allowance);
            if (v.is_array()) return format_list(v, indent, allowance);
            if (v.is_string())
                return format_text(v.get_ref<const std::string&>(), indent, allowance, top);
        }
        // Reached by all that fits and also by numbers and other scalars that are too wide, since
        // those cannot be broken.
        append_repr(out_, v);
    }

    void format_map(const Json& v, std::ptrdiff_t indent, std::ptrdiff_t allowance) {
        out_.push_back('{');
        const auto items = sorted_items(v);
        // Items line up one column right of the opening bracket, and the last one must also leave
        // room for the closing bracket.
        indent += 1;
        allowance += 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const bool last = i + 1 == items.size();
            const std::string key = text::quoted(items[i]->first);
            out_ += key;
            out_ += ": ";
            // The value starts behind its key: with the key 'a' at column 1, three columns of key
            // and two of ": " put it at column 6. An item that is not the last needs one free
            // column for its comma; the last one needs room for all brackets that close after it.
            format(items[i]->second, indent + columns(key) + 2, last ? allowance : 1, false);
            if (!last) newline(indent);
        }
        out_.push_back('}');
    }

    void format_list(const Json& v, std::ptrdiff_t indent, std::ptrdiff_t allowance) {
        out_.push_back('[');
        indent += 1;
        allowance += 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const bool last = i + 1 == v.size();
            format(v[i], indent, last ? allowance : 1, false);
            if (!last) newline(indent);
        }
        out_.push_back(']');
    }

    // A text too wide for its place is cut after its line ends and, within a
    // line still too wide, at blanks; the pieces follow one another on
    // separate lines (in parentheses when the text is the whole value).
    void format_text(const std::string& text, std::ptrdiff_t indent, std::ptrdiff_t allowance,
                     bool top) {
        // A width below two brings even an empty text here. It has no lines and would leave no
        // pieces to print, so its quotes are written directly.
        if (text.empty()) {
            out_ += "''";
            return;
        }
        // Working on code points keeps a cut from falling inside a multi-byte character.
        const std::vector<std::u32string> lines = split_lines_keep_ends(detail::decode_utf8(text));
        // The parentheses take one column on either side.
        if (top) {
            indent += 1;
            allowance += 1;
        }
        // The allowance is left out here and deducted only for the last piece, as nothing but a
        // line end follows the others.
        const std::ptrdiff_t max_width = width_ - indent;
        std::ptrdiff_t max_width1 = max_width;
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool last_line = i + 1 == lines.size();
            const std::string rep = repr_of(lines[i]);
            if (last_line) max_width1 -= allowance;
            if (columns(rep) <= max_width1) {
                chunks.push_back(rep);
                continue;
            }
            const std::vector<std::u32string> parts = split_words(lines[i]);
            std::ptrdiff_t max_width2 = max_width;
            std::u32string current;
            // Words are gathered greedily. For the whole value "hello big world" at width 13,
            // `max_width` is 12: 'hello big ' with its quotes is just 12 wide and stays together.
            // The last word has only 11 columns and the full text needs 17, so 'world' becomes a
            // second piece.
            for (std::size_t j = 0; j < parts.size(); ++j) {
                std::u32string candidate = current + parts[j];
                if (j + 1 == parts.size() && last_line) max_width2 -= allowance;
                if (columns(repr_of(candidate)) > max_width2) {
                    // `current` is empty when the first word alone is too wide; without this test
                    // an empty piece would be printed. Such a word is kept whole and sticks out
                    // over the width.
                    if (!current.empty()) chunks.push_back(repr_of(current));
                    current = parts[j];
                } else {
                    current = std::move(candidate);
                }
            }
            if (!current.empty()) chunks.push_back(repr_of(current));
        }
        // A text without a place to cut stays a single piece and needs no parentheses.
        if (chunks.size() == 1) {
            out_ += chunks[0];
            return;
        }
        if (top) out_.push_back('(');
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // No comma goes between the pieces, or they would read as separate items instead of
            // one text.
            if (i > 0) newline_plain(indent);
            out_ += chunks[i];
        }
        if (top) out_.push_back(')');
    }

    void newline(std::ptrdiff_t indent) {
        out_ += ",\n";
        out_.append(static_cast<std::size_t>(indent), ' ');
    }
    void newline_plain(std::ptrdiff_t indent) {
        out_ += "\n";
        out_.append(static_cast<std::size_t>(indent), ' ');
    }

    std::ptrdiff_t width_;
    std::string out_;
};

}  // namespace

std::string pformat(const Json& value, int width) {
    // This must come first, as measuring and printing both recurse once per level.
    check_depth(value);
    return Printer(width).run(value);
}

}  // namespace nerio::text
