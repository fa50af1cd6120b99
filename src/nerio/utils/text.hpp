// Exact text forms shared by several subsystems.
//
// The system prints, parses and stores text in one set of forms, so that
// what one command prints another reads back unchanged: shortest round-trip
// float text ("1.0", "1e-05", "1e+16"), half-to-even rounding, number parsing
// with the usual command-line rules, quoted text and byte-string forms, the
// nested-map pretty-printer and the usual JSON text form. Each function below
// states its form in full.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nerio::text {

using Json = nlohmann::ordered_json;

// Deepest nesting of lists and maps that json_dumps and pformat accept; a
// deeper value is refused with ValueError rather than exhausting the stack.
inline constexpr int kMaxNesting = 500;

// Shortest text that reads back to the same double: positional with at least
// one digit after the point when 1e-4 <= |x| < 1e16 ("0.113", "1.0", "-0.0"),
// otherwise exponent form with sign and at least two exponent digits
// ("1e-05", "1.5e+16"); "inf", "-inf", "nan".
std::string float_repr(double x);

// Rounds to `ndigits` decimal places (negative: tens, hundreds, ...), halves
// to even, on the exact binary value (round(2.675, 2) == 2.67); the sign of a
// zero result is kept. Non-finite values come back unchanged. Throws
// OverflowError "cannot round <x> to <ndigits> decimal places: the result is
// too large for a float" when the result does not fit a double.
double round_half_even(double x, int ndigits = 0);

// The integer nearest to `x`, halves to even, when an int64 holds it;
// nothing for a NaN, an infinity or a value beyond. The one conversion of a
// real number to an integer: a plain cast of such a value is undefined.
std::optional<int64_t> nearest_int64(double x) noexcept;
// The same, refusing what has no such integer with ValueError
// "nan is not a number" or "<x> is beyond the range of a 64-bit integer"
// (x in float_repr form).
int64_t round_to_int64(double x);

// A decimal integer of any size: its sign and the digits of its magnitude,
// without leading zeros (zero is never negative). Ordered by value, so
// that numbers of any length compare as numbers.
class DecimalInteger {
  public:
    DecimalInteger(int64_t value = 0);  // NOLINT(google-explicit-constructor)

    bool negative() const noexcept { return negative_; }
    // The decimal text ("-12", "99999999999999999999").
    std::string str() const;
    // The value when an int64 (a uint64) holds it.
    std::optional<int64_t> to_int64() const noexcept;
    std::optional<uint64_t> to_uint64() const noexcept;
    // The nearest double; an infinity beyond the largest.
    double to_double() const noexcept;

    friend std::strong_ordering operator<=>(const DecimalInteger& a, const DecimalInteger& b);
    friend bool operator==(const DecimalInteger&, const DecimalInteger&) = default;

  private:
    friend DecimalInteger parse_decimal_integer(std::string_view text);
    bool negative_ = false;
    std::string digits_;  // "0" for zero
};

// Integer text with the usual command-line rules: surrounding blanks and a
// sign allowed, leading zeros allowed ("010" is 10), single underscores
// between digits ("1_0" is 10), decimal only (digits of any script count,
// Unicode blanks are blanks), any number of digits. Throws ValueError
// "'<text>' is not a decimal integer" otherwise (the quoted text cut to 200
// characters).
DecimalInteger parse_decimal_integer(std::string_view text);
// The same text read into 64 bits: ValueError
// "integer out of range: '<text>'" beyond them.
int64_t parse_int(std::string_view text);

// Float text with the same rules: blanks, sign, digits with single
// underscores, a point, an exponent, "inf"/"infinity"/"nan" in any case.
// Too large a magnitude gives an infinity, too small a zero.
// Throws ValueError "'<text>' is not a decimal number" (the quoted text cut
// to 200 characters, as for integers).
double parse_float(std::string_view text);

// The quoted form of a text: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for the chosen quote, \\, \t,
// \n, \r; other non-printable code points as \xNN, \uXXXX or \UXXXXXXXX.
// Bytes that are not UTF-8 show as \udcNN (the byte plus 0xDC00).
std::string quoted(std::string_view utf8);
// The quoted form as error reports show an input that may be long: enough
// to tell which input it was, and one readable line however long the input.
// A form of at most `head` + `tail` code points is shown whole. A longer one
// is cut between whole characters of the text (a byte that is not UTF-8 is
// one, shown \udcNN), never inside an escape: its start, the opening quote
// and the forms of the first characters, in at most `head` code points;
// then, when `tail` is not 0, "..." and its end, the forms of the last
// characters and the closing quote, in at most `tail` code points. Without a
// tail, a cut form lacks its closing quote. The quote is the one `quoted`
// chooses for the whole text: the parts are the start and the end of its
// quoted form.
std::string quoted_cut(std::string_view utf8, std::size_t head, std::size_t tail = 0);
// How much of an input that may be long (a command-line argument, a name or
// a value of a file) a report shows by default: the code points of the
// start and of the end of its quoted form, enough to tell which input it
// was, even among inputs that differ only at their end.
inline constexpr std::size_t kShownHead = 80;
inline constexpr std::size_t kShownTail = 40;
// Such an input as a report names it: quoted_cut with those lengths. Every
// report that repeats an input the user or a file gave names it so.
std::string quoted_shown(std::string_view utf8);
// An input as a report names it among words that take it bare (a key, a
// number's digits): as it is when its quoted_cut form is the whole text,
// every character shown as itself, between quotes; that form otherwise. A
// short plain input reads as the words around it expect, and a long one, or
// one with a character that would break the line, is cut and escaped.
std::string bare_or_quoted_cut(std::string_view utf8, std::size_t head = kShownHead,
                               std::size_t tail = kShownTail);

// The byte-string form: b'...' (b"..." when the bytes hold a single quote
// and no double quote) with printable ASCII as is, \t \n \r \\ and the
// chosen quote escaped and other bytes as \xNN.
std::string bytes_repr(std::span<const uint8_t> bytes);

// Reads JSON text into the ordered container, keeping file order. A key that
// repeats within one object keeps the place of its first occurrence and the
// value of its last. Unlike the container's own parse, which looks each key
// up linearly, an object costs time linear in its key count (a modem file or
// an amplitude map may hold hundreds of thousands of keys). The grammar is
// the container's (a byte-order mark may lead, a NUL byte ends the text,
// no NaN or Infinity, no nesting limit), and so are the errors: it throws
// Json::parse_error and its kin with the container's texts and positions.
Json json_parse(std::span<const uint8_t> bytes);
Json json_parse(std::string_view text);

// How json_parse_named holds an integer beyond 64 bits: as the nearest
// double (json_parse does the same), or kept with its digits (below).
enum class BigIntegers { nearest_double, kept };

// The one reader for a JSON document a report names (a file, a board
// record): json_parse's grammar, save that a NUL byte ends the text only
// after the value and only when nothing but NUL bytes follows it (a file
// padded to its size; one that goes on after a NUL is refused as "'x'
// after a NUL byte" where that text begins, never cut short there; a NUL
// byte before the value ends is found as "a NUL byte" where it stands), and
// every text it cannot read refused with ValueError in one form, "<name> is
// not JSON text: expected <what the grammar wanted>, found <what stands
// there> at line L, column C" (L and C from 1, C counted in characters, a
// leading byte-order mark not counted, pointing where the token found
// begins; a character found is quoted whole), or "<name> holds a number too
// large for a double: '1e400' at line L, column C". The reports hold `name`
// as given: a caller names a file the user typed in its quoted form.
Json json_parse_named(std::span<const uint8_t> bytes, std::string_view name,
                      BigIntegers big = BigIntegers::nearest_double);

// An integer beyond 64 bits kept as its text (sign and digits, as the file
// wrote it): a binary value of subtype kBigIntegerSubtype, which no JSON
// text produces otherwise. pformat and json_dumps write its digits, so a
// file rewritten holds the number it held.
inline constexpr std::uint64_t kBigIntegerSubtype = 0x6e756d;  // "num"
Json big_integer(std::string_view digits);
// The digits of such a value; nothing for any other value.
std::optional<std::string_view> big_integer_digits(const Json& value);

// The usual JSON text: ", " and ": " separators, no indentation, key order
// kept, ASCII output with lower-case \uXXXX escapes (surrogate pairs beyond
// the basic plane), floats in float_repr form, integers in decimal.
// Throws ValueError "cannot write inf as JSON: a JSON number is finite" for a
// non-finite number unless `allow_nan`, which writes NaN, Infinity and
// -Infinity instead. Writes an integer kept as digits (big_integer) with
// those digits. Throws TypeError for other binary values and ValueError for
// nesting deeper than kMaxNesting.
std::string json_dumps(const Json& value, bool allow_nan = false);
// The same text appended to `out` (on an error `out` may hold a part of it),
// and a text value's JSON form appended, for writers that stream a
// document from their own containers.
void json_append(std::string& out, const Json& value, bool allow_nan = false);
void json_append_string(std::string& out, std::string_view utf8);

// Reads one JSON text by these rules:
// - any JSON value at the top, white space (blank, tab, line end, carriage
//   return) around it, nothing after it;
// - the tokens NaN, Infinity and -Infinity as floats;
// - a number with ".", "e" or "E" is a float (too large a magnitude gives an
//   infinity, too small a zero); any other is an integer: int64 where it
//   fits, else uint64 where it fits, else a float holding the nearest double
//   (such integers are rare on the wire; their exact digits are not kept);
// - \uXXXX escapes of a surrogate pair give the one character; a lone
//   surrogate escape is held as its three-byte generalised UTF-8 form
//   (ED A0 80 for \ud800), which json_dumps writes back as the same escape;
// - a key given twice in one object keeps its first position and takes the
//   last value.
// The text must be UTF-8 (encoded surrogates allowed, as above). Throws
// JSONDecodeError naming the fault and where it is ("no valid value at line
// 1, column 4", columns counted in characters) for malformed text, including
// nesting deeper than kMaxNesting, and UnicodeDecodeError for bytes that are
// not UTF-8.
Json json_loads(std::string_view text);

// The nested-map pretty-printer: the value laid out at `width` columns (default 80): maps with
// single-quoted keys in sorted order, lists in brackets, True/False/None, floats in float_repr
// form, texts quoted; a container that does not fit is broken one item per line with the
// continuation indented by one column per level; a text too long for its line is cut at blanks into
// adjacent quoted pieces. Throws ValueError for nesting deeper than kMaxNesting.
std::string pformat(const Json& value, int width = 80);

// --- Hex digits and hex text -------------------------------------------------
// The one hex-digit reader and the one hex writer: every hex form of the
// system (addresses, message fields, keys, byte dumps, escapes) is built on
// these.

// The value of a hex digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_digit_value(char32_t c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The hex digit of the low four bits of `v`.
constexpr char hex_digit(unsigned v, bool upper = true) noexcept {
    return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}

// Two hex digits for each of the `n` bytes byte(0) ... byte(n - 1), pairs
// joined by `join`, appended to `out` in place (the text forms' hot path).
template <class ByteAt>
void append_hex_pairs(std::string& out, std::size_t n, std::string_view join, bool upper,
                      ByteAt byte) {
    if (n == 0) return;
    const std::size_t old = out.size();
    out.resize(old + 2 * n + (n - 1) * join.size());
    char* p = out.data() + old;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) p = std::copy(join.begin(), join.end(), p);
        const uint8_t b = byte(i);
        *p++ = hex_digit(b >> 4, upper);
        *p++ = hex_digit(b, upper);
    }
}

// The hex pairs of `bytes` joined by `join` ("00:13:D7" with ":"), upper
// case unless `upper` is false; empty bytes, empty text.
void append_hex(std::string& out, std::span<const uint8_t> bytes, std::string_view join = {},
                bool upper = true);
std::string hex(std::span<const uint8_t> bytes, std::string_view join = {}, bool upper = true);

// Exactly `digits` hex digits of `value`, most significant first (higher
// digits of `value` are not written).
void append_hex_digits(std::string& out, uint64_t value, int digits, bool upper = true);

// A hex dump: lines of an 8-digit upper-case offset, a blank and up to 16
// upper-case pairs joined by `join`, separated by "\n" (no final newline);
// the bytes from `mask_from` up to `mask_to` show as "**". Empty bytes,
// empty text.
void append_hex_block(std::string& out, std::span<const uint8_t> bytes, std::string_view join,
                      std::size_t mask_from = 0, std::size_t mask_to = 0);

// A text cut into groups of two characters (an odd last one forms a group
// of one) joined by `join`: the pair form of a text that already holds hex.
std::string join_pairs(std::string_view text, std::string_view join);

// --- UTF-8 of byte strings ---------------------------------------------------
// All of these step with the one strict sequence scanner of the text helpers.

// Where strict UTF-8 decoding first gives up.
struct Utf8Error {
    std::size_t start = 0;     // first byte of the offending sequence
    std::size_t end = 0;       // one past its bytes that cannot be decoded
    std::size_t position = 0;  // the byte that proves the text invalid (`start`
                               // when the text ends inside the sequence)
    enum class Fault {
        bad_start,         // a byte no character begins with
        bad_continuation,  // a byte that cannot continue the character begun
        cut_short,         // the text ends inside a sequence valid so far
    };
    Fault fault = Fault::bad_start;
};
// The first place where `bytes` is not well-formed UTF-8, or nothing.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept;
// What is wrong at `error` in `bytes`: the bytes of the sequence that fails,
// where they are, and why ("byte 0xff at position 3 cannot begin a
// character", "bytes 0xf0 0x90 at positions 0-1 begin a character that byte
// 0x41 at position 2 cannot continue", "byte 0xe4 at position 5 begins a
// character cut short by the end of the text").
std::string describe_utf8_error(std::string_view bytes, const Utf8Error& error);

// The bytes as UTF-8 text; UnicodeDecodeError (its message from
// describe_utf8_error) when they are not.
std::string decode_utf8(std::span<const uint8_t> bytes);
// The bytes as UTF-8 text, the longest start of a valid sequence that does
// not end as one replaced by U+FFFD (a byte that starts none: one U+FFFD).
std::string decode_utf8_replace(std::span<const uint8_t> bytes);
// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
// True when every text of `value`, object keys included, is well-formed
// UTF-8: what a strict JSON reader takes back once json_dumps has written it.
bool holds_only_utf8(const Json& value);
// Appends the UTF-8 form of the code point `cp`.
void append_utf8(std::string& out, char32_t cp);
// The first `count` characters of `text`, never part of one: a UTF-8
// sequence is one character, and so is a byte that begins none (as quoted
// shows it, \udcNN). The whole text when it has fewer.
std::string_view leading_characters(std::string_view text, std::size_t count);

}  // namespace nerio::text
