// The JSON reader of the usual form: nlohmann's parser differs on the
// non-finite tokens, on integers beyond 64 bits, on lone surrogate escapes
// and on duplicate keys, so it is used as the value container only. The
// lexical layer is the one the configuration reader scans with.
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "nerio/utils/detail/json_scanner.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

// Checks UTF-8, encoded surrogates allowed; UnicodeDecodeError otherwise.
void check_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Bounds for the second byte only. E0 and F0 raise the lower one to refuse overlong forms,
        // and F4 lowers the upper one to stop at U+10FFFF. ED keeps the full range, which is what
        // lets encoded surrogates through.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Still zero for a stray continuation byte, for C0 and C1, which could only begin overlong
        // forms, and for F5 and above.
        if (len == 0)
            throw UnicodeDecodeError(
                describe_utf8_error(s, {i, i + 1, i, Utf8Error::Fault::bad_start}));
        // The bytes that continue the sequence.
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        }
        // The loop ended early, either at the end of the text or at a byte out of bounds. E2 82 as
        // the last two bytes stops with k = 2 and is cut short; E2 41 stops with k = 1 and the
        // fault is placed at the 41.
        if (k < len) {
            const Utf8Error e =
                i + k == n ? Utf8Error{i, n, i, Utf8Error::Fault::cut_short}
                           : Utf8Error{i, i + k, i + k, Utf8Error::Fault::bad_continuation};
            throw UnicodeDecodeError(describe_utf8_error(s, e));
        }
        i += len;
    }
}

// Recursive descent over one cursor, pos_. Each parsing method starts with the cursor on the first
// character of its item and leaves it just past the last one; blanks around items are skipped by
// the callers. The text is only viewed, so it must outlive the reader.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    Json document() {
        skip_ws();
        Json v;
        value(v);
        skip_ws();
        if (pos_ != s_.size()) fail("more text after the value", pos_);
        return v;
    }

  private:
    // What is wrong, then where: line and column, both from 1, the column
    // counted in characters.
    [[noreturn]] void fail(std::string_view msg, std::size_t at) const {
        const detail::TextPlace place = detail::place_in_text(s_, at);
        throw JSONDecodeError(
            fmt::format("{} at line {}, column {}", msg, place.line, place.column));
    }

    void skip_ws() { pos_ = detail::skip_json_space(s_, pos_); }
    // Takes `word` when it stands at the current place.
    bool take(std::string_view word) {
        // A partial match leaves the cursor alone, so "nul" falls through to the number attempt in
        // value() and is reported at its first letter.
        if (detail::literal_match(s_, pos_, word) != word.size()) return false;
        pos_ += word.size();
        return true;
    }
    // Takes the closing bracket of a list or map when it stands here.
    bool close(char bracket) {
        // Also gives back the nesting level that enter() took, so it must succeed exactly once for
        // each opened list or map.
        if (pos_ >= s_.size() || s_[pos_] != bracket) return false;
        ++pos_;
        --depth_;
        return true;
    }
    // After an item of a list or map that `bracket` closes.
    void expect_comma(char bracket) {
        // A closing bracket after the comma is not looked for here: in "[1,]" the next value()
        // meets ']' and fails, and in a map the missing quote of a name does.
        if (pos_ >= s_.size() || s_[pos_] != ',')
            fail(fmt::format("no ',' or '{}' after an item", bracket), pos_);
        ++pos_;
        skip_ws();
    }

    // Parses one value into `out` (built in place: no temporaries to move
    // and destroy on the way up).
    void value(Json& out) {
        if (pos_ >= s_.size()) fail("the text ends before a value", pos_);
        switch (s_[pos_]) {
            case '"':
                out = string();
                return;
            case '{':
                object(out);
                return;
            case '[':
                array(out);
                return;
            case 'n':
                if (take("null")) {
                    out = nullptr;
                    return;
                }
                break;
            case 't':
                if (take("true")) {
                    out = true;
                    return;
                }
                break;
            case 'f':
                if (take("false")) {
                    out = false;
                    return;
                }
                break;
            case 'N':
                if (take("NaN")) {
                    out = std::numeric_limits<double>::quiet_NaN();
                    return;
                }
                break;
            case 'I':
                if (take("Infinity")) {
                    out = std::numeric_limits<double>::infinity();
                    return;
                }
                break;
            // Only the infinite form is taken here; "-5" leaves the switch and is read by
            // number().
            case '-':
                if (take("-Infinity")) {
                    out = -std::numeric_limits<double>::infinity();
                    return;
                }
                break;
            default:
                break;
        }
        if (!number(out)) fail("no valid value", pos_);
    }

    // Returns false with the cursor unmoved when no number stands here, which lets value() report
    // the place.
    bool number(Json& out) {
        const detail::NumberScan num = detail::scan_number(s_, pos_);
        if (num.end == pos_) return false;
        const std::size_t start = pos_;
        pos_ = num.end;
        if (!num.is_float) {
            const std::size_t digits = start + (num.negative ? 1 : 0);
            if (const auto mag =
                    detail::decimal_digits_value(s_.substr(digits, num.int_end - digits))) {
                // Values up to 2^63 - 1 are stored signed and larger ones unsigned, so
                // 9223372036854775808 stays exact as a uint64_t.
                if (!num.negative) {
                    if (*mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                        out = static_cast<int64_t>(*mag);
                    else
                        out = *mag;
                    return true;
                }
                // The negative side reaches one further, to a magnitude of 2^63. Subtracting from
                // zero in unsigned arithmetic avoids the signed overflow that negating 2^63 would
                // cause. "-0" becomes the integer 0, and -9223372036854775809 goes on to the
                // double below.
                if (*mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                    out = *mag == 0 ? int64_t{0} : static_cast<int64_t>(0 - *mag);
                    return true;
                }
            }
            // Beyond 64 bits: the nearest double.
        }
        out = detail::number_to_double(s_.substr(start, num.end - start));
        return true;
    }

    std::string string() {
        const std::size_t begin = pos_;  // the opening quote
        std::string out;
        const detail::StringScan r =
            detail::scan_string<detail::StringForm::lenient>(s_, begin, out);
        // Every fault ends in fail(), which does not return, so no case runs into the next and the
        // cursor moves only on success.
        switch (r.fault) {
            case detail::StringFault::none:
                pos_ = r.at;
                return out;
            case detail::StringFault::control_character:
                fail("an unescaped control character in a string", r.at);
            case detail::StringFault::bad_escape:
                // A backslash with nothing after it is reported as an unclosed string, at its
                // opening quote, rather than as an unknown escape.
                if (r.at >= s_.size()) fail("no closing quote for the string that begins", begin);
                fail("an unknown escape in a string", r.escape);
            case detail::StringFault::bad_unicode_escape:
                fail("a \\u escape without four hex digits", r.escape + 1);
            default:
                fail("no closing quote for the string that begins", begin);
        }
    }

    void enter() {
        // Limits the recursion between value(), array() and object(), and with it the stack that
        // hostile or broken input can use. Exactly kMaxNesting levels pass. It runs before the
        // bracket is stepped over, so the error points at the bracket.
        if (++depth_ > kMaxNesting)
            fail(fmt::format("arrays and objects nested deeper than {} levels", kMaxNesting), pos_);
    }

    void object(Json& obj) {
        enter();
        obj = Json::object();
        ++pos_;
        skip_ws();
        // An empty map is accepted only here, before the first member; after a comma a name is
        // required.
        if (close('}')) return;
        for (;;) {
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("no member name in double quotes", pos_);
            std::string key = string();
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("no ':' after the member name", pos_);
            ++pos_;
            skip_ws();
            // operator[] keeps an existing key's place; the value is replaced.
            value(obj[std::move(key)]);
            skip_ws();
            if (close('}')) return;
            expect_comma('}');
        }
    }

    void array(Json& arr) {
        enter();
        arr = Json::array();
        ++pos_;
        skip_ws();
        if (close(']')) return;
        for (;;) {
            // The new element is filled through its reference, which stays valid because arr does
            // not grow again until value() returns.
            value(arr.emplace_back());
            skip_ws();
            if (close(']')) return;
            expect_comma(']');
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

Json json_loads(std::string_view text) {
    // Runs over the whole text first, so a bad byte anywhere raises UnicodeDecodeError even if a
    // JSON error comes earlier in the text.
    check_utf8(text);
    return Reader(text).document();
}

}  // namespace nerio::text
