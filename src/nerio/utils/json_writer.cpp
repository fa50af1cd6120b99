// The JSON writer of the usual one-line form (nlohmann's own dump differs in
// separators, float text and escapes).
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "nerio/utils/detail/json_scanner.hpp"
#include "nerio/utils/detail/separated.hpp"
#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t pos = 0; pos < s.size();) {
        // Runs of plain ASCII go in at once.
        std::size_t run = pos;
        while (run < s.size()) {
            const auto b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
            ++run;
        }
        if (run != pos) {
            out.append(s.data() + pos, run - pos);
            pos = run;
            continue;
        }
        // The loop has no other step on this path, so it relies on next_code_point moving pos past
        // what it read.
        const char32_t c = detail::next_code_point(s, pos);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x10000) {
                    const char32_t v = c - 0x10000;
                    out +=
                        fmt::format("\\u{:04x}\\u{:04x}", 0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF));
                } else {
                    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
                }
        }
    }
    out.push_back('"');
}

// Digits that JSON reads back as the same integer.
bool is_json_integer(std::string_view digits) {
    const detail::NumberScan num = detail::scan_number(digits, 0);
    // The end check refuses digits followed by anything else, since the scan may stop before the
    // end of the text.
    return num.fault == detail::NumberFault::none && !num.is_float && num.end == digits.size();
}

template <class I>
void append_integer(std::string& out, I value) {
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters each, so to_chars cannot run out of room and its error code needs no check. It
    // writes no terminating zero, hence the append up to res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_float(std::string& out, double x, bool allow_nan) {
    if (std::isfinite(x)) {
        out += float_repr(x);
        return;
    }
    if (!allow_nan)
        throw ValueError(
            fmt::format("cannot write {} as JSON: a JSON number is finite", float_repr(x)));
    // These three words are outside the JSON standard, so a reader must be ready for them. NaN is
    // tested first because it compares false with 0 and would otherwise come out as Infinity.
    out += std::isnan(x) ? "NaN" : x < 0 ? "-Infinity" : "Infinity";
}

// Recurses once per container level; depth is the number of containers around v. Scalars return
// from the switch, so the nesting limit applies to arrays and objects alone. On a throw, the text
// already appended stays in out.
void write_value(std::string& out, const Json& v, bool allow_nan, int depth) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            append_integer(out, v.get<int64_t>());
            return;
        case Json::value_t::number_unsigned:
            append_integer(out, v.get<uint64_t>());
            return;
        case Json::value_t::number_float:
            write_float(out, v.get<double>(), allow_nan);
            return;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
        case Json::value_t::object:
            break;
        case Json::value_t::binary:
            // A binary value can carry the digits of an integer too large for the 64-bit types.
            // They go out bare, as a number, but after the check that JSON reads them as one
            // integer.
            if (const auto digits = big_integer_digits(v); digits && is_json_integer(*digits)) {
                out += *digits;
                return;
            }
            throw TypeError("cannot write a byte string as JSON: JSON has no byte strings");
        case Json::value_t::discarded:
            throw TypeError("cannot write a discarded value as JSON: it holds no value");
    }
    // The outermost container has depth 0, so exactly kMaxNesting levels pass and one more is
    // refused, even if that innermost container is empty.
    if (depth >= kMaxNesting)
        throw ValueError(fmt::format(
            "cannot write the value as JSON: it nests deeper than {} levels", kMaxNesting));
    if (v.is_array()) {
        detail::append_separated(out, '[', v, ']', [&](const Json& item) {
            write_value(out, item, allow_nan, depth + 1);
        });
    } else {
        detail::append_separated(out, '{', v.items(), '}', [&](const auto& member) {
            write_string(out, member.key());
            out += ": ";
            write_value(out, member.value(), allow_nan, depth + 1);
        });
    }
}

}  // namespace

std::string json_dumps(const Json& value, bool allow_nan) {
    std::string out;
    write_value(out, value, allow_nan, 0);
    return out;
}

// Adds to what out already holds. If the value cannot be written, the exception leaves the part
// written so far in out, so a caller that goes on using the buffer must cut it back itself.
void json_append(std::string& out, const Json& value, bool allow_nan) {
    write_value(out, value, allow_nan, 0);
}

void json_append_string(std::string& out, std::string_view utf8) {
    write_string(out, utf8);
}

}  // namespace nerio::text
