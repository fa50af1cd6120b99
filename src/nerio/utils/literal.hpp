// Values given on the command line as literals of the usual scripting form
// (numbers, quoted texts, True/False/None, lists, tuples, maps), read into
// JSON values.
#pragma once

#include <optional>
#include <string_view>

#include "nerio/utils/text.hpp"

namespace nerio::text {

// Deepest nesting of brackets a literal may have; deeper text is refused
// rather than read as plain text.
inline constexpr int kMaxLiteralNesting = 200;

// Reads `text` (blanks and tabs before it ignored) as a literal:
//   - integers in decimal (no leading zero), 0x/0o/0b, with single
//     underscores between digits, and a sign: a JSON integer;
//   - decimal fractions and exponent forms: a JSON float (1e3 is 1000.0);
//   - True, False, None: true, false, null;
//   - texts in single, double or triple quotes with the r/u prefixes and the
//     usual escapes; adjacent texts are joined;
//   - lists [..] and tuples (..), also a bare "1, 2": JSON arrays;
//   - maps {k: v}: JSON objects whose keys are texts, or numbers, truth values
//     and None written in their JSON form (1 -> "1", True -> "true"); keys
//     that compare equal (1, 1.0, True) are one key, the first one written,
//     holding the last value.
// Returns nullopt when the text is not such a literal (a bare word, 007, an
// empty text, an unbalanced quote, an expression, ...): the caller keeps the
// text itself.
// Throws, for a literal that JSON cannot hold:
//   TypeError "JSON cannot hold a set" (likewise a byte string, a complex
//   number, an ellipsis), "a map key must be a text, a number, a truth value
//   or None, not a tuple", "a list cannot be a key of a map or a member of a
//   set" (a list, map or set used as a key);
//   ValueError "JSON cannot hold a number beyond 1.7976931348623157e+308 in
//   size" for a number too large for a double (1e400), ValueError for an
//   integer beyond 64 bits, and ValueError for brackets nested deeper than
//   kMaxLiteralNesting.
// Texts using \N{name} escapes are not read as literals.
std::optional<Json> parse_literal(std::string_view text);

}  // namespace nerio::text
