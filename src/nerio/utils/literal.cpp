// The literal reader: a tokenizer and a small recursive-descent parser for
// the literal subset of the scripting form, an evaluation depth first and
// left to right (a map's key, then its value, then the key's hashability), so
// that the first error met in that order is the one reported, and the
// conversion to JSON.
#include "nerio/utils/literal.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

// The text is not a literal: the caller keeps it as text.
struct NotLiteral {};

// ---------------------------------------------------------------- values ---

struct Value {
    // Complex, Bytes, Ellipsis and Set are read in full although to_json refuses them. That lets
    // the caller get an error naming the kind of value, where a text that is no literal gives an
    // empty result.
    enum class Kind {
        None,
        Bool,
        Int,
        Float,
        Complex,
        Str,
        Bytes,
        Ellipsis,
        Tuple,
        List,
        Dict,
        Set
    };
    Kind kind = Kind::None;
    bool flag = false;         // Bool: the value; Int: negative
    uint64_t mag = 0;          // Int: magnitude
    // When this is set, mag holds just the value of the leading digits that still fitted, and the
    // number itself is in text.
    bool big = false;          // Int: beyond 64 bits
    double re = 0, im = 0;     // Float: re; Complex: re, im
    std::string text;          // Str (UTF-8, surrogates allowed), Bytes, big Int digits
    std::vector<Value> items;  // Tuple, List, Set; Dict: key, value, key, value, ...
};

using Kind = Value::Kind;

// Bool is left out here, unlike in is_numeric_kind: a sign or a sum takes real numbers, so -True
// is no literal, yet True and 1 are the same key.
bool is_number(const Value& v) {
    return v.kind == Kind::Int || v.kind == Kind::Float || v.kind == Kind::Complex;
}

// What a value is, in a sentence: "a set", "a byte string", ...
const char* type_name(const Value& v) {
    switch (v.kind) {
        case Kind::None:
            return "None";
        case Kind::Bool:
            return "a truth value";
        case Kind::Int:
            return "an integer";
        case Kind::Float:
            return "a decimal number";
        case Kind::Complex:
            return "a complex number";
        case Kind::Str:
            return "a text";
        case Kind::Bytes:
            return "a byte string";
        case Kind::Ellipsis:
            return "an ellipsis (...)";
        case Kind::Tuple:
            return "a tuple";
        case Kind::List:
            return "a list";
        case Kind::Dict:
            return "a map";
        case Kind::Set:
            return "a set";
    }
    return "a value";
}

// An integer-valued number for comparisons: false when `v` is not one.
bool int_parts(const Value& v, bool& negative, uint64_t& mag) {
    // A truth value counts as 0 or 1, which makes True and 1 one key in a map.
    if (v.kind == Kind::Bool) {
        negative = false;
        mag = v.flag ? 1 : 0;
        return true;
    }
    if (v.kind == Kind::Int && !v.big) {
        negative = v.flag && v.mag != 0;
        mag = v.mag;
        return true;
    }
    return false;
}

// Compares on the integer side, because turning the integer into a double could round it.
// 9007199254740993 would round to 9007199254740992.0 and seem equal to it; here the double becomes
// 9007199254740992 and differs.
bool double_equals_int(double d, bool negative, uint64_t mag) {
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // Covers -0.0 too, which equals the integer 0.
    if (d == 0) return mag == 0;
    if ((d < 0) != negative) return false;
    const double a = std::fabs(d);
    // The bound is 2^64, the first double that no uint64_t can hold; converting it or anything
    // larger would be undefined behaviour.
    if (a >= 18446744073709551616.0) return false;
    return static_cast<uint64_t>(a) == mag;
}

// Real part and whether the number is real, for Bool/Int/Float/Complex.
bool numbers_equal(const Value& a, const Value& b) {
    if ((a.kind == Kind::Int && a.big) || (b.kind == Kind::Int && b.big))
        return a.kind == b.kind && a.big && b.big && a.flag == b.flag && a.text == b.text;
    auto imag = [](const Value& v) { return v.kind == Kind::Complex ? v.im : 0.0; };
    // A real number has an imaginary part of 0, so 1+0j can equal 1, while 1+2j is told apart from
    // 1 here, before the real parts are compared.
    if (imag(a) != imag(b)) return false;
    bool an = false, bn = false;
    uint64_t am = 0, bm = 0;
    const bool ai = int_parts(a, an, am);
    const bool bi = int_parts(b, bn, bm);
    if (ai && bi) return an == bn && am == bm;
    // With one side an integer, the other is a Float or a Complex, and both of these keep their
    // real part in re.
    if (ai) return double_equals_int(b.re, an, am);
    if (bi) return double_equals_int(a.re, bn, bm);
    return a.re == b.re;
}

bool is_numeric_kind(Kind k) {
    return k == Kind::Bool || k == Kind::Int || k == Kind::Float || k == Kind::Complex;
}

// Key equality (only hashable values get here).
bool keys_equal(const Value& a, const Value& b) {
    // Must come before the comparison of kinds: True, 1 and 1.0 are of three kinds and still the
    // same key.
    if (is_numeric_kind(a.kind) && is_numeric_kind(b.kind)) return numbers_equal(a, b);
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::None:
        case Kind::Ellipsis:
            return true;
        case Kind::Str:
        case Kind::Bytes:
            return a.text == b.text;
        case Kind::Tuple:
            // Tuples are equal item by item under the same rules, so (1, 2) and (1.0, 2) are one
            // key.
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!keys_equal(a.items[i], b.items[i])) return false;
            return true;
        default:
            return false;
    }
}

// Looks inside tuples, since a tuple is hashable just when all its items are: (1, [2]) is refused
// for the list within. The TypeError is not caught by parse_literal and so reaches its caller.
void check_hashable(const Value& v) {
    if (v.kind == Kind::List || v.kind == Kind::Dict || v.kind == Kind::Set)
        throw TypeError(
            fmt::format("{} cannot be a key of a map or a member of a set", type_name(v)));
    if (v.kind == Kind::Tuple)
        for (const Value& item : v.items) check_hashable(item);
}

// ---------------------------------------------------------------- tokens ---

struct Token {
    // Newline stands for a line end outside all brackets; inside them, line ends are skipped as
    // blanks. End closes the token list.
    enum class Type { Number, String, Name, Op, Newline, End };
    Type type = Type::End;
    std::string text;  // Name; Op ("(", ",", "...", ...)
    Value value;       // Number; String (Str or Bytes)
    // Set for a formatted text, whose content is dropped; the parser turns such a token into a
    // Malformed node.
    bool fstring = false;
};
using TT = Token::Type;

bool is_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ident_start(char32_t c) {
    // Every character beyond ASCII counts as part of a name. The whole word is then taken in one
    // piece and refused in run(), and a number with such a character right behind it fails in
    // end_of_number().
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_ident_char(char32_t c) {
    return is_ident_start(c) || is_digit(c);
}

class Tokenizer {
  public:
    explicit Tokenizer(std::u32string src) : s_(std::move(src)) {}

    // Cuts the text into tokens in one pass. The list ends with an End token, which the parser
    // relies on when it peeks without a bounds check. Any character that cannot belong to a
    // literal ends the run with NotLiteral.
    std::vector<Token> run() {
        std::vector<Token> out;
        bool line_start = true;
        while (true) {
            // Indentation counts at the start of a logical line alone. Within brackets a new line
            // carries on the old one and may be indented at will.
            if (line_start && depth_ == 0) {
                if (!skip_blank_lines()) break;
                line_start = false;
            }
            skip_blanks();
            if (pos_ >= s_.size()) break;
            const char32_t c = s_[pos_];
            if (c == '\n') {
                ++pos_;
                if (depth_ == 0) {
                    out.push_back(Token{TT::Newline, {}, {}, false});
                    line_start = true;
                }
                continue;
            }
            // A point starts a number when a digit follows, as in ".5"; otherwise it goes to op(),
            // which accepts it as part of "..." and nothing else.
            if (is_digit(c) || (c == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
                out.push_back(number());
            } else if (c == '\'' || c == '"') {
                out.push_back(string_literal(U""));
            } else if (is_ident_start(c)) {
                const std::size_t start = pos_;
                while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
                std::u32string word = s_.substr(start, pos_ - start);
                for (char32_t ch : word)
                    if (ch >= 0x80) throw NotLiteral{};  // a name, never a literal
                // A prefix must touch its quote: b'x' is a byte string, while in b 'x' the b is a
                // name of its own, and the parser refuses the pair.
                if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && is_prefix(word)) {
                    out.push_back(string_literal(word));
                } else {
                    out.push_back(Token{TT::Name, detail::encode_utf8(word), {}, false});
                }
            } else {
                out.push_back(op());
            }
        }
        // A bracket is still open at the end of the text.
        if (depth_ != 0) throw NotLiteral{};
        out.push_back(Token{TT::End, {}, {}, false});
        return out;
    }

  private:
    // At the start of a logical line: skips lines holding only blanks and a
    // comment; false at the end of the text. A line that holds more must not
    // be indented.
    bool skip_blank_lines() {
        while (pos_ < s_.size()) {
            int col = 0;
            // p looks ahead over the line while pos_ stays at its start, and pos_ moves once it is
            // known what the line holds.
            std::size_t p = pos_;
            for (; p < s_.size(); ++p) {
                if (s_[p] == ' ') {
                    ++col;
                } else if (s_[p] == '\t') {
                    // A tab goes to the next multiple of 8: from column 3 to 8, from column 8 to
                    // 16.
                    col = (col / 8 + 1) * 8;
                } else if (s_[p] == '\f') {
                    col = 0;
                } else {
                    break;
                }
            }
            // Blanks up to the end of the text are no blank line: indented,
            // they are an unexpected indent.
            if (p >= s_.size() && col > 0) throw NotLiteral{};
            // A comment line may be indented freely, because this skips to its line end before the
            // indent is checked below.
            if (p < s_.size() && s_[p] == '#')
                while (p < s_.size() && s_[p] != '\n') ++p;
            if (p >= s_.size()) {
                pos_ = p;
                return false;
            }
            if (s_[p] == '\n') {
                pos_ = p + 1;
                continue;
            }
            if (col > 0) throw NotLiteral{};  // unexpected indent
            pos_ = p;
            return true;
        }
        return false;
    }

    void skip_blanks() {
        while (pos_ < s_.size()) {
            const char32_t c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\f') {
                ++pos_;
            } else if (c == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (c == '\\') {
                // A backslash right before a line end joins the two lines, inside or outside
                // brackets. Before anything else it is no literal.
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
                    pos_ += 2;
                } else {
                    throw NotLiteral{};
                }
            } else if (c == '\n' && depth_ > 0) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    static bool is_prefix(const std::u32string& word) {
        std::string w;
        // The cast to char loses nothing, as run() has already refused words with characters
        // beyond ASCII. Upper case is folded by adding 32, so 'R' (82) becomes 'r' (114).
        for (char32_t c : word) w.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return w == "r" || w == "u" || w == "b" || w == "f" || w == "br" || w == "rb" ||
               w == "fr" || w == "rf";
    }

    // Reading past the end gives a zero character, so lookahead needs no bounds checks. It cannot
    // be mistaken for text, because parse_literal turns away any input with a zero character in
    // it.
    char32_t at(std::size_t p) const { return p < s_.size() ? s_[p] : U'\0'; }

    Token op() {
        const char32_t c = s_[pos_];
        // c is ASCII here: every character from 0x80 up counts as the start of a name and was
        // handled in run().
        std::string text(1, static_cast<char>(c));
        switch (c) {
            case '(':
            case '[':
            case '{':
                // Brackets are the one thing that makes the parser, and later evaluate() and
                // to_json(), recurse deeper, so this limit bounds the stack use of them all. It is
                // a ValueError, not NotLiteral, so the caller sees an error instead of an empty
                // result.
                if (++depth_ > kMaxLiteralNesting)
                    throw ValueError(
                        fmt::format("Literal nested deeper than {} levels", kMaxLiteralNesting));
                opened_.push_back(static_cast<char>(c));
                break;
            case ')':
            case ']':
            case '}': {
                const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
                // The innermost open bracket must be of the same sort, so "(]" and a closing
                // bracket with nothing open are both refused.
                if (opened_.empty() || opened_.back() != want) throw NotLiteral{};
                opened_.pop_back();
                --depth_;
                break;
            }
            case ',':
            case ':':
            case '+':
            case '-':
                break;
            case '.':
                if (at(pos_ + 1) == '.' && at(pos_ + 2) == '.') {
                    pos_ += 3;
                    return Token{TT::Op, "...", {}, false};
                }
                throw NotLiteral{};
            default:
                throw NotLiteral{};
        }
        ++pos_;
        return Token{TT::Op, text, {}, false};
    }

    // Digits with single underscores between them, from a digit at pos_.
    void decimal_tail(std::string& digits) {
        while (true) {
            while (is_digit(at(pos_))) digits.push_back(static_cast<char>(s_[pos_++]));
            // An underscore is dropped but must have a digit on both sides: "1_000" gives 1000,
            // while "1_" and "1__0" are refused.
            if (at(pos_) != '_') return;
            ++pos_;
            if (!is_digit(at(pos_))) throw NotLiteral{};
        }
    }

    void end_of_number() {
        // A letter or digit glued to a number, as in "12abc", makes the text no literal; without
        // this check it would split into a number and a name.
        if (is_ident_char(at(pos_))) throw NotLiteral{};
    }

    // Builds the value digit by digit; digits holds no prefix and no underscores. An integer too
    // large for 64 bits is not refused here, so that it can still be a value inside the tree and
    // be reported in int_json().
    Token int_token(const std::string& digits, int base) {
        Token t{TT::Number, {}, {}, false};
        t.value.kind = Kind::Int;
        uint64_t v = 0;
        for (char d : digits) {
            const auto dv = static_cast<uint64_t>(hex_digit_value(static_cast<char32_t>(d)));
            const auto b = static_cast<uint64_t>(base);
            // Tests for overflow before it happens. At the last digit of 18446744073709551615, v
            // is 1844674407370955161 and the limit (UINT64_MAX - 5) / 10 is the same number, so it
            // fits; with a last digit of 6 the limit drops by one and the integer is marked big.
            if (v > (UINT64_MAX - dv) / b) {
                t.value.big = true;
                break;
            }
            v = v * b + dv;
        }
        t.value.mag = v;
        if (t.value.big) {
            // Other bases get their prefix back, so that an error message shows the number in the
            // base it was written in, though without underscores.
            t.value.text = base == 10 ? digits
                                      : fmt::format("0{}{}",
                                                    base == 16  ? 'x'
                                                    : base == 8 ? 'o'
                                                                : 'b',
                                                    digits);
        }
        return t;
    }

    Token number() {
        const char32_t c = s_[pos_];
        if (c == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X' || at(pos_ + 1) == 'o' ||
                         at(pos_ + 1) == 'O' || at(pos_ + 1) == 'b' || at(pos_ + 1) == 'B')) {
            const char32_t kind = at(pos_ + 1) | 0x20;
            const int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
            pos_ += 2;
            std::string digits;
            auto valid = [&](char32_t ch) {
                const int v = hex_digit_value(ch);
                return v >= 0 && v < base;
            };
            // The body runs at least once, so "0x" without digits is refused. One underscore may
            // stand before each group, also right after the prefix: "0x_ff" is 255, "0x__ff" is no
            // literal.
            do {
                if (at(pos_) == '_') ++pos_;
                if (!valid(at(pos_))) throw NotLiteral{};
                while (valid(at(pos_))) digits.push_back(static_cast<char>(s_[pos_++]));
            } while (at(pos_) == '_');
            // Also catches digits too large for the base: in "0b12" the loop stops at the 2, which
            // is then refused here.
            end_of_number();
            return int_token(digits, base);
        }
        std::string digits;
        bool is_float = false;
        bool leading_zero_int = false;
        if (c == '0') {
            // Zeros (with underscores), then maybe other digits: only a float
            // or an imaginary number may go on that way.
            while (true) {
                if (at(pos_) == '_') {
                    ++pos_;
                    if (!is_digit(at(pos_))) throw NotLiteral{};
                }
                if (at(pos_) != '0') break;
                digits.push_back('0');
                ++pos_;
            }
            // The verdict has to wait for what follows: "007" is refused further down, while
            // "007.5" and "007j" are numbers. Zeros alone, as in "00", are the integer 0.
            if (is_digit(at(pos_))) {
                leading_zero_int = true;
                decimal_tail(digits);
            }
        } else if (c != '.') {
            decimal_tail(digits);
        }
        if (at(pos_) == '.') {
            is_float = true;
            digits.push_back('.');
            ++pos_;
            // Digits after the point are optional, so "1." is a float. A start such as ".5"
            // arrives here with digits still empty.
            if (is_digit(at(pos_))) decimal_tail(digits);
        }
        if (at(pos_) == 'e' || at(pos_) == 'E') {
            const char32_t sign = at(pos_ + 1);
            const bool has_sign = sign == '+' || sign == '-';
            // Looks past an optional sign for the first digit of the exponent: in "1e-5" that is
            // two places after the e. Nothing is consumed until the digit is found.
            if (is_digit(at(pos_ + (has_sign ? 2 : 1)))) {
                is_float = true;
                digits.push_back('e');
                if (has_sign) digits.push_back(static_cast<char>(sign));
                pos_ += has_sign ? 2 : 1;
                decimal_tail(digits);
            } else {
                throw NotLiteral{};  // "1e", "1e+"
            }
        }
        Token t{TT::Number, {}, {}, false};
        // Comes before the test for leading zeros, which imaginary numbers may have. The value
        // gets an imaginary part alone; its real part stays 0.
        if (at(pos_) == 'j' || at(pos_) == 'J') {
            ++pos_;
            end_of_number();
            t.value.kind = Kind::Complex;
            t.value.im = parse_float(digits);
            return t;
        }
        if (leading_zero_int && !is_float) throw NotLiteral{};  // 007
        end_of_number();
        if (is_float) {
            t.value.kind = Kind::Float;
            t.value.re = parse_float(digits);
            return t;
        }
        return int_token(digits, 10);
    }

    // A quoted text starting at the quote at pos_.
    Token string_literal(const std::u32string& prefix) {
        bool raw = false, bytes = false, fstr = false;
        for (char32_t p : prefix) {
            const char32_t l = p | 0x20;
            raw = raw || l == 'r';
            bytes = bytes || l == 'b';
            fstr = fstr || l == 'f';
        }
        const char32_t q = s_[pos_];
        // Three quotes in a row open a long text. Two quotes followed by something else are an
        // empty text: one quote is taken here, and the scan stops at once at the second.
        const bool triple = at(pos_ + 1) == q && at(pos_ + 2) == q;
        pos_ += triple ? 3 : 1;
        const std::size_t start = pos_;
        // Find the end: a backslash always takes the next character along.
        while (true) {
            if (pos_ >= s_.size()) throw NotLiteral{};  // unterminated
            const char32_t ch = s_[pos_];
            // Holds for raw texts as well, so in r'\'' the middle quote does not close the text.
            // The same rule guarantees unescape() a character after each backslash.
            if (ch == '\\') {
                if (pos_ + 1 >= s_.size()) throw NotLiteral{};
                pos_ += 2;
                continue;
            }
            // A short text must end on its own line. A line end behind a backslash does not come
            // this far, as the branch above has taken it.
            if (ch == '\n' && !triple) throw NotLiteral{};
            // In a long text, one or two quotes in a row are plain content; it takes three to
            // close it.
            if (ch == q && (!triple || (at(pos_ + 1) == q && at(pos_ + 2) == q))) break;
            ++pos_;
        }
        const std::u32string body = s_.substr(start, pos_ - start);
        pos_ += triple ? 3 : 1;
        Token t{TT::String, {}, {}, fstr};
        t.value.kind = bytes ? Kind::Bytes : Kind::Str;
        if (bytes) {
            // A byte string may hold ASCII characters only; other bytes have to be written as
            // escapes.
            for (char32_t ch : body)
                if (ch >= 0x80) throw NotLiteral{};
        }
        if (fstr) return t;  // never a literal; its content does not matter
        t.value.text = raw ? detail::encode_utf8(body) : unescape(body, bytes);
        return t;
    }

    static std::string unescape(const std::u32string& body, bool bytes) {
        std::string out;
        auto put = [&](char32_t cp) {
            if (bytes) {
                // Keeps the low eight bits, which matters for octal escapes: \777 is 511 and
                // becomes the byte 255.
                out.push_back(static_cast<char>(cp & 0xFF));
            } else {
                detail::append_utf8(out, cp);
            }
        };
        // Reads exactly n hex digits and moves i past them; fewer digits make the text no literal.
        // For \x41 it computes 4 * 16 + 1 = 65, the letter A.
        auto hex_digits = [&](std::size_t& i, int n) {
            char32_t v = 0;
            for (int k = 0; k < n; ++k) {
                if (i >= body.size() || hex_digit_value(body[i]) < 0) throw NotLiteral{};
                v = v * 16 + static_cast<char32_t>(hex_digit_value(body[i]));
                ++i;
            }
            return v;
        };
        for (std::size_t i = 0; i < body.size();) {
            const char32_t c = body[i++];
            if (c != '\\') {
                put(c);
                continue;
            }
            const char32_t e = body[i++];  // a backslash is never last (see the scan)
            switch (e) {
                // A backslash at the end of a line drops both itself and the line end.
                case '\n':
                    break;
                case '\\':
                    put('\\');
                    break;
                case '\'':
                    put('\'');
                    break;
                case '"':
                    put('"');
                    break;
                case 'a':
                    put(0x07);
                    break;
                case 'b':
                    put(0x08);
                    break;
                case 'f':
                    put(0x0C);
                    break;
                case 'n':
                    put('\n');
                    break;
                case 'r':
                    put('\r');
                    break;
                case 't':
                    put('\t');
                    break;
                case 'v':
                    put(0x0B);
                    break;
                case 'x':
                    put(hex_digits(i, 2));
                    break;
                case 'u':
                case 'U':
                case 'N':
                    // These are no escapes in a byte string, where the backslash and the letter
                    // stay as two bytes.
                    if (bytes) {
                        put('\\');
                        put(e);
                    } else if (e == 'N') {
                        throw NotLiteral{};  // named characters are not supported
                    } else {
                        const char32_t cp = hex_digits(i, e == 'u' ? 4 : 8);
                        if (cp > 0x10FFFF) throw NotLiteral{};
                        put(cp);
                    }
                    break;
                default:
                    // Takes up to three octal digits: \101 runs through 1, 8 and 65, the letter A,
                    // and in \1011 the last 1 is a character of its own.
                    if (e >= '0' && e <= '7') {
                        char32_t v = e - '0';
                        for (int k = 0;
                             k < 2 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++k)
                            v = v * 8 + (body[i++] - '0');
                        put(v);
                    } else {
                        // An unknown escape keeps its backslash, so '\d' is two characters long.
                        put('\\');
                        put(e);
                    }
            }
        }
        return out;
    }

    std::u32string s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    // The open brackets, innermost last. op() changes it together with depth_, so its size equals
    // depth_ between tokens.
    std::string opened_;
};

// ------------------------------------------------------------------ tree ---

struct Node {
    // Malformed marks a name or a formatted text: well-formed, but no literal. The refusal is put
    // off to evaluate(), so in "{[]: 1}, x" the unhashable key is reported before the name x
    // counts. A plain syntax error still wins over both, since it stops the parser.
    enum class Type { Constant, Tuple, List, Set, Dict, SetCall, Unary, BinOp, Malformed };
    Type type = Type::Malformed;
    Value value;              // Constant
    std::vector<Node> items;  // containers (Dict: key, value, ...); Unary: operand; BinOp: operands
    std::string ops;          // Unary: its signs, outermost first; BinOp: its operators
};
using NT = Node::Type;

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    // Accepts one expression, or several with commas between them, followed by nothing but line
    // ends. A text of blanks and comments has End as its first token and is no literal.
    Node run() {
        if (peek().type == TT::End) throw NotLiteral{};
        Node n = expressions();
        while (peek().type == TT::Newline) ++i_;
        if (peek().type != TT::End) throw NotLiteral{};
        return n;
    }

  private:
    const Token& peek() const { return t_[i_]; }
    bool is_op(const char* op) const { return peek().type == TT::Op && peek().text == op; }
    void expect(const char* op) {
        if (!is_op(op)) throw NotLiteral{};
        ++i_;
    }
    // Tells a trailing comma from one with another item behind it. It must list every token that
    // atom() and factor() can begin with, or an item after a comma would be missed.
    bool starts_expression() const {
        const Token& t = peek();
        if (t.type == TT::Number || t.type == TT::String || t.type == TT::Name) return true;
        return t.type == TT::Op && (t.text == "(" || t.text == "[" || t.text == "{" ||
                                    t.text == "+" || t.text == "-" || t.text == "...");
    }

    // expression (',' expression)* [','] up to `close` (or the end).
    std::vector<Node> sequence(const char* close, bool& had_comma) {
        std::vector<Node> items;
        had_comma = false;
        // Without a close bracket the loop body is entered at least once, so the result has an
        // item or the parse has failed; expressions() relies on this when it takes the front item.
        while (!(close && is_op(close))) {
            items.push_back(expression());
            if (!is_op(",")) break;
            ++i_;
            had_comma = true;
            // Stops without judging the token. In "[1,,2]" the second comma ends the sequence, and
            // the caller's expect("]") then refuses the text.
            if (!starts_expression()) break;
        }
        return items;
    }

    Node expressions() {
        bool had_comma = false;
        std::vector<Node> items = sequence(nullptr, had_comma);
        // A comma is what makes a tuple at the top level: "1" is an integer, "1," a tuple of one.
        if (!had_comma) return std::move(items.front());
        Node n;
        n.type = NT::Tuple;
        n.items = std::move(items);
        return n;
    }

    // Keeps a chain of sums flat in one node, with one operator fewer than operands, so a long
    // chain adds no recursion. The parser takes any length; evaluate() accepts a single operator
    // between a real and an imaginary number.
    Node expression() {
        Node first = factor();
        if (!is_op("+") && !is_op("-")) return first;
        Node n;
        n.type = NT::BinOp;
        n.items.push_back(std::move(first));
        while (is_op("+") || is_op("-")) {
            n.ops += t_[i_++].text;
            n.items.push_back(factor());
        }
        return n;
    }

    Node factor() {
        // Signs are gathered in a loop, so a long row of them adds no recursion. More than one
        // sign parses here and is refused in signed_number().
        std::string signs;
        while (is_op("+") || is_op("-")) signs += t_[i_++].text;
        Node operand = primary();
        if (signs.empty()) return operand;
        Node n;
        n.type = NT::Unary;
        n.ops = std::move(signs);
        n.items.push_back(std::move(operand));
        return n;
    }

    Node primary() {
        Node n = atom();
        // A call, subscript or attribute after an atom is no literal.
        if (is_op("(") || is_op("[")) throw NotLiteral{};
        return n;
    }

    Node atom() {
        const Token& t = peek();
        Node n;
        if (t.type == TT::Number) {
            n.type = NT::Constant;
            n.value = t.value;
            ++i_;
            return n;
        }
        if (t.type == TT::String) return strings();
        if (t.type == TT::Name) {
            ++i_;
            n.type = NT::Constant;
            if (t.text == "True" || t.text == "False") {
                n.value.kind = Kind::Bool;
                n.value.flag = t.text == "True";
            } else if (t.text == "None") {
                n.value.kind = Kind::None;
            } else if (t.text == "set" && is_op("(")) {
                ++i_;
                expect(")");
                n.type = NT::SetCall;
            } else {
                n.type = NT::Malformed;  // a name
            }
            return n;
        }
        if (t.type != TT::Op) throw NotLiteral{};
        if (t.text == "...") {
            ++i_;
            n.type = NT::Constant;
            n.value.kind = Kind::Ellipsis;
            return n;
        }
        bool had_comma = false;
        if (t.text == "(") {
            ++i_;
            n.items = sequence(")", had_comma);
            expect(")");
            // Brackets around one item without a comma just group: "(1)" is 1, "(1,)" is a tuple
            // of one, and "()" is the empty tuple.
            if (n.items.size() == 1 && !had_comma) return std::move(n.items.front());
            n.type = NT::Tuple;
            return n;
        }
        if (t.text == "[") {
            ++i_;
            n.items = sequence("]", had_comma);
            expect("]");
            n.type = NT::List;
            return n;
        }
        if (t.text == "{") {
            ++i_;
            n.type = NT::Dict;
            // Empty braces are a map, not a set.
            if (is_op("}")) {
                ++i_;
                return n;
            }
            Node first = expression();
            // The token after the first item decides: a colon makes it a map, anything else a set.
            if (!is_op(":")) {
                std::vector<Node> rest;
                if (is_op(",")) {
                    ++i_;
                    rest = sequence("}", had_comma);
                }
                expect("}");
                n.type = NT::Set;
                n.items.push_back(std::move(first));
                for (Node& r : rest) n.items.push_back(std::move(r));
                return n;
            }
            n.items.push_back(std::move(first));
            // Each round starts with a key already stored and adds its value, so items keeps
            // alternating between the two. In "{1: 2, 3}" the 3 is stored as a key, and the
            // missing colon then fails at the top of the loop.
            while (true) {
                expect(":");
                n.items.push_back(expression());
                if (!is_op(",")) break;
                ++i_;
                if (is_op("}")) break;
                n.items.push_back(expression());
            }
            expect("}");
            return n;
        }
        throw NotLiteral{};
    }

    // Adjacent quoted texts are one text.
    Node strings() {
        Node n;
        n.type = NT::Constant;
        bool any_bytes = false, any_text = false, any_f = false;
        std::string joined;
        while (peek().type == TT::String) {
            const Token& t = t_[i_++];
            (t.value.kind == Kind::Bytes ? any_bytes : any_text) = true;
            any_f = any_f || t.fstring;
            joined += t.value.text;
        }
        // Checked ahead of the formatted texts, because mixing is a syntax error and must not be
        // put off to the evaluation.
        if (any_bytes && any_text) throw NotLiteral{};  // bytes and text cannot mix
        if (any_f) {
            n.type = NT::Malformed;  // a formatted text
            return n;
        }
        n.value.kind = any_bytes ? Kind::Bytes : Kind::Str;
        n.value.text = std::move(joined);
        return n;
    }

    std::vector<Token> t_;
    std::size_t i_ = 0;
};

// ------------------------------------------------------------ evaluation ---

bool is_number_constant(const Node& n) {
    return n.type == NT::Constant && is_number(n.value);
}

Value negate(Value v) {
    if (v.kind == Kind::Int) {
        // The integer zero gets no minus sign, so -0 and 0 are one value. Floats do keep theirs:
        // -0.0 stays negative.
        if (v.mag != 0 || v.big) v.flag = !v.flag;
    } else {
        v.re = -v.re;
        v.im = -v.im;
    }
    return v;
}

Value number(const Node& n) {
    if (!is_number_constant(n)) throw NotLiteral{};
    return n.value;
}

Value signed_number(const Node& n) {
    if (n.type == NT::Unary) {
        // One sign at most: "-1" is a literal, "--1" is kept as text by the caller.
        if (n.ops.size() != 1) throw NotLiteral{};
        Value v = number(n.items.front());
        return n.ops == "-" ? negate(std::move(v)) : v;
    }
    return number(n);
}

double as_double(const Value& v) {
    if (v.kind == Kind::Float) return v.re;
    const double m = static_cast<double>(v.mag);
    return v.flag ? -m : m;
}

// Turns the tree into a value. NotLiteral from a Malformed node or an unsupported sum means the
// text stays text, while a TypeError for an unhashable key goes to the caller. Whichever comes
// first in this walk wins, so the order of the calls below is part of the behaviour.
Value evaluate(const Node& n) {
    Value v;
    switch (n.type) {
        case NT::Constant:
            return n.value;
        case NT::Malformed:
            throw NotLiteral{};
        case NT::Tuple:
        case NT::List:
            v.kind = n.type == NT::Tuple ? Kind::Tuple : Kind::List;
            for (const Node& item : n.items) v.items.push_back(evaluate(item));
            return v;
        case NT::SetCall:
            v.kind = Kind::Set;
            return v;
        case NT::Set:
            v.kind = Kind::Set;
            for (const Node& item : n.items) {
                v.items.push_back(evaluate(item));
                // Checked right after each item, so in {[], x} the list is reported before the
                // name x is looked at.
                check_hashable(v.items.back());
            }
            return v;
        case NT::Dict:
            v.kind = Kind::Dict;
            for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
                Value key = evaluate(n.items[i]);
                // The value is evaluated before the key is checked: {[]: x} is no literal because
                // of the name x, not a TypeError because of the list.
                Value val = evaluate(n.items[i + 1]);
                check_hashable(key);
                bool found = false;
                for (std::size_t k = 0; k < v.items.size(); k += 2) {
                    if (keys_equal(v.items[k], key)) {
                        // A repeated key keeps its first spelling and place but takes the last
                        // value: {1: 'a', True: 'b'} ends up as {1: 'b'}.
                        v.items[k + 1] = std::move(val);
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    v.items.push_back(std::move(key));
                    v.items.push_back(std::move(val));
                }
            }
            return v;
        case NT::Unary:
            return signed_number(n);
        case NT::BinOp: {
            // A date such as 2024-10-12 parses as three numbers with two operators and is refused
            // here, so it stays a text.
            if (n.ops.size() != 1) throw NotLiteral{};  // the left side is itself a sum
            // The left number may have a sign of its own, the right one may not: "-1+2j" is a
            // literal, "1+-2j" is not.
            const Value left = signed_number(n.items[0]);
            const Value right = number(n.items[1]);
            // The left side must be real and the right imaginary, so "1+2" is not added up but
            // stays a text.
            if ((left.kind != Kind::Int && left.kind != Kind::Float) || right.kind != Kind::Complex)
                throw NotLiteral{};
            v.kind = Kind::Complex;
            const double l = as_double(left);
            v.re = n.ops == "+" ? l + right.re : l - right.re;
            v.im = n.ops == "+" ? right.im : -right.im;
            return v;
        }
    }
    throw NotLiteral{};
}

// ------------------------------------------------------------------ JSON ---

[[noreturn]] void not_serializable(const Value& v) {
    throw TypeError(fmt::format("JSON cannot hold {}", type_name(v)));
}

Json int_json(const Value& v) {
    // The literal may have any number of digits: a long one is named by its
    // start and its end, so that the report stays one readable line.
    if (v.big || (v.flag && v.mag > (uint64_t{1} << 63)))
        throw ValueError(
            fmt::format("Integer beyond 64 bits: {}",
                        text::bare_or_quoted_cut((v.flag ? "-" : "") +
                                                 (v.big ? v.text : std::to_string(v.mag)))));
    // Without a minus sign the full unsigned range is open, up to 18446744073709551615.
    if (!v.flag) return Json(v.mag);
    // The magnitude 2^63 does not fit into int64_t, so it cannot be converted and negated like the
    // others. The lowest integer is therefore returned directly.
    if (v.mag == (uint64_t{1} << 63)) return Json(INT64_MIN);
    return Json(-static_cast<int64_t>(v.mag));
}

double finite(double x) {
    // A literal beyond the largest double reads as infinity.
    if (!std::isfinite(x))
        throw ValueError("JSON cannot hold a number beyond 1.7976931348623157e+308 in size");
    return x;
}

// JSON keys are texts, so other simple keys are spelled as JSON would write them: True becomes
// "true" and None becomes "null". Numbers pass the same range checks as values do. Tuples, byte
// strings and the like are refused.
std::string key_text(const Value& k) {
    switch (k.kind) {
        case Kind::Str:
            return k.text;
        case Kind::Float:
            return float_repr(finite(k.re));
        case Kind::Bool:
            return k.flag ? "true" : "false";
        case Kind::None:
            return "null";
        case Kind::Int:
            return json_dumps(int_json(k));
        default:
            throw TypeError(fmt::format(
                "a map key must be a text, a number, a truth value or None, not {}", type_name(k)));
    }
}

Json to_json(const Value& v) {
    switch (v.kind) {
        case Kind::None:
            return Json(nullptr);
        case Kind::Bool:
            return Json(v.flag);
        case Kind::Int:
            return int_json(v);
        case Kind::Float:
            return Json(finite(v.re));
        case Kind::Str:
            return Json(v.text);
        case Kind::Tuple:
        // JSON has one kind of sequence, so the difference between a tuple and a list is lost
        // here.
        case Kind::List: {
            Json out = Json::array();
            for (const Value& item : v.items) out.push_back(to_json(item));
            return out;
        }
        case Kind::Dict: {
            Json out = Json::object();
            for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
                // The key is converted before its value, so a bad key is the error reported when
                // both are bad. Different keys can share one text: for {1: 'a', '1': 'b'} both are
                // "1", and the later value replaces the earlier.
                std::string key = key_text(v.items[i]);
                out[key] = to_json(v.items[i + 1]);
            }
            return out;
        }
        // Complex numbers, byte strings, the ellipsis and sets end here, also when they sit deep
        // inside a list or a map.
        default:
            not_serializable(v);
    }
}

// Lets the first line be indented, which the tokenizer would refuse. Line ends are not stripped,
// so "  1" is read, while an indented 1 on a second line after an empty one is not.
std::string_view strip_leading_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Line ends as the reader sees them: "\r\n" and "\r" become "\n".
std::u32string normalized(std::string_view text) {
    std::u32string out;
    const std::u32string cps = detail::decode_utf8(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == '\r') {
            out.push_back('\n');
            // Skips the second half of "\r\n", so the pair counts as one line end and not two.
            if (i + 1 < cps.size() && cps[i + 1] == '\n') ++i;
        } else {
            out.push_back(cps[i]);
        }
    }
    return out;
}

}  // namespace

// An empty result means that the text is no literal and can be kept as it is. A literal that
// cannot be taken over, such as a set, an integer beyond 64 bits or one nested too deep, raises a
// TypeError or ValueError instead, so callers have to handle both outcomes.
std::optional<Json> parse_literal(std::string_view text) {
    const std::string_view body = strip_leading_blanks(text);
    if (!is_valid_utf8(body) || body.find('\0') != std::string_view::npos) return std::nullopt;
    Value value;
    try {
        // Tokenizing and parsing finish before any evaluation starts, so a syntax error at the
        // very end of the text outranks an unhashable key at its start.
        Node tree = Parser(Tokenizer(normalized(body)).run()).run();
        value = evaluate(tree);
    } catch (const NotLiteral&) {
        return std::nullopt;
    }
    return to_json(value);
}

}  // namespace nerio::text
