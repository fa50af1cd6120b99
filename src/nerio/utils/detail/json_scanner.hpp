// The lexical layer under both JSON readers: white space, literal words,
// numbers and strings with their escapes, scanned over one text in memory.
//
// The scanner says what it found and where it stopped; each reader builds
// its own values and words its own errors from that (the configuration
// reader in the container's texts with byte positions, the bus reader in
// its own texts with character positions). Where the two readers'
// grammars differ the scanner reports both facts (a number's longest
// well-formed start and the place its grammar broke) or takes a parameter
// (how strings treat raw bytes and surrogate escapes).
#pragma once

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text::detail {

inline bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_json_digit(char c) {
    return c >= '0' && c <= '9';
}

inline std::size_t skip_json_space(std::string_view s, std::size_t at) {
    while (at < s.size() && is_json_space(s[at])) ++at;
    return at;
}

// Where the byte at `at` stands, as both readers report it: the line and the
// column, both from 1, the column counted in characters. A leading
// byte-order mark marks the encoding and is no character of the first line.
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};
inline TextPlace place_in_text(std::string_view s, std::size_t at) {
    std::size_t chars = 0, line = 1, line_start_chars = 0;
    const std::size_t from = s.starts_with("\xEF\xBB\xBF") && at >= 3 ? 3 : 0;
    for (std::size_t i = from; i < at && i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80) continue;
        ++chars;
        if (b == '\n') {
            ++line;
            line_start_chars = chars;
        }
    }
    return {line, chars - line_start_chars + 1};
}

// One past the character that begins at `at` (< the text's size): its whole
// UTF-8 sequence, or the one byte when no well-formed sequence begins there.
inline std::size_t character_end(std::string_view s, std::size_t at) {
    const Utf8Step step = utf8_step(s, at);
    return at + (step.valid ? step.length : 1);
}

// How many characters of `word` stand at `at` before the first difference.
inline std::size_t literal_match(std::string_view s, std::size_t at, std::string_view word) {
    std::size_t k = 0;
    while (k < word.size() && at + k < s.size() && s[at + k] == word[k]) ++k;
    return k;
}

// ---- numbers ---------------------------------------------------------------

// Where the number grammar -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? can
// no longer go on although the number is not complete.
enum class NumberFault {
    none,
    digit_after_minus,
    digit_after_point,
    exponent_start,  // sign or digit after the exponent letter
    digit_after_exponent_sign,
};

struct NumberScan {
    // One past the longest well-formed number starting at the scan's start
    // (the start itself when there is none), its integer part's end, and
    // whether it has a fraction or an exponent.
    std::size_t end = 0;
    std::size_t int_end = 0;
    bool negative = false;
    bool is_float = false;
    // What broke the grammar when reading on from there, at which
    // character (the text's size for its end); none when the number simply
    // ended.
    NumberFault fault = NumberFault::none;
    std::size_t fault_at = 0;
};

// Scans a number at `at` (a '-' or a digit, or anything else: then no
// number and a fault).
inline NumberScan scan_number(std::string_view s, std::size_t at) {
    NumberScan r;
    r.end = at;
    const std::size_t n = s.size();
    std::size_t i = at;
    const auto digit_at = [&](std::size_t k) { return k < n && is_json_digit(s[k]); };
    const auto broken = [&](NumberFault fault, std::size_t k) {
        r.fault = fault;
        r.fault_at = k;
        return r;
    };
    r.negative = i < n && s[i] == '-';
    if (r.negative) ++i;
    if (!digit_at(i)) return broken(NumberFault::digit_after_minus, i);
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit_at(i)) ++i;
    }
    r.end = r.int_end = i;
    if (i < n && s[i] == '.') {
        if (!digit_at(i + 1)) return broken(NumberFault::digit_after_point, i + 1);
        i += 2;
        while (digit_at(i)) ++i;
        r.end = i;
        r.is_float = true;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            ++i;
            if (!digit_at(i)) return broken(NumberFault::digit_after_exponent_sign, i);
        } else if (!digit_at(i)) {
            return broken(NumberFault::exponent_start, i);
        }
        while (digit_at(i)) ++i;
        r.end = i;
        r.is_float = true;
    }
    return r;
}

// The value of a run of decimal digits; nothing beyond 64 bits.
inline std::optional<uint64_t> decimal_digits_value(std::string_view digits) {
    uint64_t mag = 0;
    for (const char c : digits) {
        const auto d = static_cast<uint64_t>(c - '0');
        if (mag > (UINT64_MAX - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    return mag;
}

// The nearest double to a well-formed number's text: an infinity for too
// large a magnitude, a zero (or the nearest subnormal) for too small a one,
// whatever the process's locale says about the decimal point.
inline double number_to_double(std::string_view text) {
    double d = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc()) return d;
    // Out of range: strtod rounds to an infinity or towards zero.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

// ---- strings ---------------------------------------------------------------

enum class StringFault {
    none,
    unterminated,        // the text ended inside the string
    control_character,   // a raw character below U+0020
    bad_escape,          // a backslash before something that is no escape (or the end)
    bad_unicode_escape,  // \u not followed by four hex digits
    // Well-formed strings only:
    unpaired_high_surrogate,  // \uD800..\uDBFF not followed by \uDC00..\uDFFF
    unpaired_low_surrogate,   // \uDC00..\uDFFF with no high surrogate before it
    bad_utf8,                 // a raw byte that does not continue well-formed UTF-8
};

struct StringScan {
    StringFault fault = StringFault::none;
    // Without a fault: one past the closing quote. With one: the last
    // character read, the one found wrong (the text's size for its end).
    std::size_t at = 0;
    // The backslash of the escape being read when the fault was found.
    std::size_t escape = 0;
};

// How a string treats what plain JSON leaves open.
enum class StringForm {
    // Raw bytes are copied as they are (the caller checked the text's
    // encoding); a surrogate escape that is not half of a pair is kept as
    // its three-byte generalised UTF-8 form.
    lenient,
    // Raw bytes must be well-formed UTF-8 (no encoded surrogates) and
    // surrogate escapes must pair up.
    well_formed,
};

namespace json_scanner_impl {

// The four hex digits after the 'u' at `u`, or the place of the first
// character that is not one.
struct Hex4 {
    int value = -1;
    std::size_t bad_at = 0;
};
inline Hex4 hex4(std::string_view s, std::size_t u) {
    int v = 0;
    for (std::size_t k = u + 1; k <= u + 4; ++k) {
        const int h = k < s.size() ? text::hex_digit_value(static_cast<unsigned char>(s[k])) : -1;
        if (h < 0) return {-1, k < s.size() ? k : s.size()};
        v = (v << 4) | h;
    }
    return {v, 0};
}

}  // namespace json_scanner_impl

// Scans the string whose opening quote is at `quote`, appending its
// characters as UTF-8 to `out`.
template <StringForm Form>
StringScan scan_string(std::string_view s, std::size_t quote, std::string& out) {
    using namespace json_scanner_impl;
    constexpr bool kWellFormed = Form == StringForm::well_formed;
    const std::size_t n = s.size();
    std::size_t pos = quote + 1;
    const auto fault = [](StringFault f, std::size_t at, std::size_t escape = 0) {
        return StringScan{f, at, escape};
    };
    for (;;) {
        // The plain run up to the next quote, backslash or control character
        // (or, checking UTF-8, the next byte beyond ASCII).
        const std::size_t chunk = pos;
        while (pos < n) {
            const auto c = static_cast<unsigned char>(s[pos]);
            if (c == '"' || c == '\\' || c < 0x20 || (kWellFormed && c >= 0x80)) break;
            ++pos;
        }
        out.append(s.data() + chunk, pos - chunk);
        if (pos >= n) return fault(StringFault::unterminated, n);
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c == '"') return {StringFault::none, pos + 1, 0};
        if (c < 0x20) return fault(StringFault::control_character, pos);
        if (kWellFormed && c >= 0x80) {
            const Utf8Step step = utf8_step(s, pos);
            if (!step.valid)
                return fault(StringFault::bad_utf8, step.bad_start ? pos : pos + step.length);
            out.append(s.data() + pos, step.length);
            pos += step.length;
            continue;
        }
        // A backslash.
        const std::size_t escape = pos;
        if (++pos >= n) return fault(StringFault::bad_escape, n, escape);
        char plain = 0;
        switch (s[pos]) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return fault(StringFault::bad_escape, pos, escape);
        }
        if (plain != 0) {
            out.push_back(plain);
            ++pos;
            continue;
        }
        const Hex4 first = hex4(s, pos);
        if (first.value < 0) return fault(StringFault::bad_unicode_escape, first.bad_at, escape);
        char32_t cp = static_cast<char32_t>(first.value);
        pos += 5;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate: a low one must follow to make one character.
            const std::size_t second = pos;
            const std::size_t same = literal_match(s, second, "\\u");
            if (same == 2) {
                const Hex4 low = hex4(s, second + 1);
                if (low.value < 0)
                    return fault(StringFault::bad_unicode_escape, low.bad_at, second);
                if (low.value >= 0xDC00 && low.value <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) +
                         (static_cast<char32_t>(low.value) - 0xDC00);
                    pos += 6;
                } else if (kWellFormed) {
                    return fault(StringFault::unpaired_high_surrogate, second + 5, second);
                }
            } else if (kWellFormed) {
                return fault(StringFault::unpaired_high_surrogate, std::min(second + same, n),
                             escape);
            }
        } else if (kWellFormed && cp >= 0xDC00 && cp <= 0xDFFF) {
            return fault(StringFault::unpaired_low_surrogate, pos - 1, escape);
        }
        append_utf8(out, cp);
    }
}

}  // namespace nerio::text::detail
