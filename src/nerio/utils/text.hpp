// Exact text forms shared by several subsystems.
//
// These follow the forms of the reference scripting platform that the
// system's users already know from the modem's tooling: shortest round-trip
// float text ("1.0", "1e-05", "1e+16"), half-to-even rounding, number parsing
// with the usual command-line rules, quoted text and byte-string forms, the
// nested-map pretty-printer and the usual JSON text form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace nerio::text {

using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same double: positional with at least
// one digit after the point when 1e-4 <= |x| < 1e16 ("0.113", "1.0", "-0.0"),
// otherwise exponent form with sign and at least two exponent digits
// ("1e-05", "1.5e+16"); "inf", "-inf", "nan".
std::string float_repr(double x);

// Rounds to `ndigits` decimal places, halves to even, on the exact binary
// value (round(2.675, 2) == 2.67).
double round_half_even(double x, int ndigits = 0);

// Integer text with the usual command-line rules: surrounding blanks and a
// sign allowed, leading zeros allowed ("010" is 10), single underscores
// between digits ("1_0" is 10), decimal only. Throws ValueError
// "invalid literal for int() with base 10: '<text>'" otherwise, and
// ValueError on overflow of 64 bits.
int64_t parse_int(std::string_view text);

// Float text with the same rules: blanks, sign, digits with single
// underscores, a point, an exponent, "inf"/"infinity"/"nan" in any case.
// Throws ValueError "could not convert string to float: '<text>'".
double parse_float(std::string_view text);

// The quoted form of a text: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for quotes, \\, \t, \n, \r,
// \xNN for other control characters, non-printable code points as \uXXXX.
std::string quoted(std::string_view utf8);

// The byte-string form: b'...' with printable ASCII as is, \t \n \r \\ \'
// escaped and other bytes as \xNN.
std::string bytes_repr(std::span<const uint8_t> bytes);

// The usual JSON text: ", " and ": " separators, no indentation, key order
// kept, ASCII output with lower-case \uXXXX escapes (surrogate pairs beyond
// the basic plane), floats in float_repr form, integers in decimal.
// Throws ValueError "Out of range float values are not JSON compliant" for a
// non-finite number.
std::string json_dumps(const Json& value);

// The nested-map pretty-printer: the value as the reference pretty-printer
// shows it at `width` columns (default 80): maps with single-quoted keys in
// sorted order, lists in brackets, True/False/None, floats in float_repr form,
// texts quoted; a container that does not fit is broken one item per line
// with the continuation indented by one column per level.
std::string pformat(const Json& value, int width = 80);

}  // namespace nerio::text
