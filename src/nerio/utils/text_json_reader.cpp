// The JSON reader of the usual form: nlohmann's parser differs on the
// non-finite tokens, on integers beyond 64 bits, on lone surrogate escapes
// and on duplicate keys, so it is used as the value container only.
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include <fmt/format.h>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

// strtod in the C locale whatever the process's locale says.
double c_strtod(const std::string& s) {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return strtod_l(s.c_str(), nullptr, c_locale);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        }
        if (!ok)
            throw UnicodeDecodeError(fmt::format(
                "'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid {}", b, i,
                len == 0 ? "start byte" : "continuation byte"));
        i += len;
    }
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Json document() {
        skip_ws();
        Json v;
        value(v);
        skip_ws();
        if (pos_ != s_.size()) fail("Extra data", pos_);
        return v;
    }

private:
    [[noreturn]] void fail(std::string_view msg, std::size_t at) const {
        // Line, column and position in characters, as the usual reader counts.
        std::size_t chars = 0, line = 1, line_start_chars = 0;
        for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
            const auto b = static_cast<unsigned char>(s_[i]);
            if ((b & 0xC0) == 0x80) continue;
            ++chars;
            if (b == '\n') {
                ++line;
                line_start_chars = chars;
            }
        }
        const std::size_t col = chars - line_start_chars + 1;
        throw JSONDecodeError(fmt::format("{}: line {} column {} (char {})", msg, line, col, chars));
    }

    void skip_ws() {
        while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
    }
    bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

    // Parses one value into `out` (built in place: no temporaries to move
    // and destroy on the way up).
    void value(Json& out) {
        if (pos_ >= s_.size()) fail("Expecting value", pos_);
        switch (s_[pos_]) {
            case '"': out = string(); return;
            case '{': object(out); return;
            case '[': array(out); return;
            case 'n':
                if (starts_with("null")) { pos_ += 4; out = nullptr; return; }
                break;
            case 't':
                if (starts_with("true")) { pos_ += 4; out = true; return; }
                break;
            case 'f':
                if (starts_with("false")) { pos_ += 5; out = false; return; }
                break;
            case 'N':
                if (starts_with("NaN")) { pos_ += 3; out = std::numeric_limits<double>::quiet_NaN(); return; }
                break;
            case 'I':
                if (starts_with("Infinity")) { pos_ += 8; out = std::numeric_limits<double>::infinity(); return; }
                break;
            case '-':
                if (s_.substr(pos_ + 1, 8) == "Infinity") {
                    pos_ += 9;
                    out = -std::numeric_limits<double>::infinity();
                    return;
                }
                break;
            default: break;
        }
        if (!number(out)) fail("Expecting value", pos_);
    }

    bool number(Json& out) {
        const std::size_t start = pos_;
        std::size_t i = pos_;
        const bool negative = i < s_.size() && s_[i] == '-';
        if (negative) ++i;
        if (i >= s_.size() || !is_digit(s_[i])) return false;
        if (s_[i] == '0') {
            ++i;
        } else {
            while (i < s_.size() && is_digit(s_[i])) ++i;
        }
        const std::size_t int_end = i;
        bool is_float = false;
        if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) {
            i += 2;
            while (i < s_.size() && is_digit(s_[i])) ++i;
            is_float = true;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            if (j < s_.size() && is_digit(s_[j])) {
                while (j < s_.size() && is_digit(s_[j])) ++j;
                i = j;
                is_float = true;
            }
        }
        pos_ = i;
        const std::string_view text = s_.substr(start, i - start);
        if (!is_float) {
            // Digits into an unsigned magnitude, watching for overflow.
            uint64_t mag = 0;
            bool overflow = false;
            for (std::size_t k = start + (negative ? 1 : 0); k < int_end; ++k) {
                const auto d = static_cast<uint64_t>(s_[k] - '0');
                if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                    overflow = true;
                    break;
                }
                mag = mag * 10 + d;
            }
            if (!overflow) {
                if (!negative) {
                    if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                        out = static_cast<int64_t>(mag);
                    else
                        out = mag;
                    return true;
                }
                if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                    out = mag == 0 ? int64_t{0} : static_cast<int64_t>(0 - mag);
                    return true;
                }
            }
            // Beyond 64 bits: the nearest double.
        }
        out = to_double(text);
        return true;
    }

    // The nearest double; an infinity or a zero out of range.
    static double to_double(std::string_view text) {
        double d = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
        if (res.ec == std::errc()) return d;
        return c_strtod(std::string(text));
    }

    std::string string() {
        const std::size_t begin = pos_;  // the opening quote
        ++pos_;
        std::string out;
        for (;;) {
            const std::size_t chunk = pos_;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            out.append(s_.substr(chunk, pos_ - chunk));
            if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c != '\\') fail("Invalid control character at", pos_);
            ++pos_;
            if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
            const char e = s_[pos_];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp = hex4(pos_);
                    pos_ += 5;
                    if (cp >= 0xD800 && cp <= 0xDBFF && starts_with("\\u")) {
                        const char32_t low = hex4(pos_ + 1);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            pos_ += 6;
                        }
                    }
                    detail::append_utf8(out, cp);
                    continue;
                }
                default: fail("Invalid \\escape", pos_ - 1);
            }
            ++pos_;
        }
    }

    // The four hex digits after the 'u' at `at`.
    char32_t hex4(std::size_t at) const {
        if (at + 5 > s_.size()) fail("Invalid \\uXXXX escape", at);
        char32_t v = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
            const int h = hex_value(s_[at + k]);
            if (h < 0) fail("Invalid \\uXXXX escape", at);
            v = (v << 4) | static_cast<char32_t>(h);
        }
        return v;
    }

    void enter() {
        if (++depth_ > kMaxNesting) fail(fmt::format("Nesting deeper than {} levels", kMaxNesting), pos_);
    }

    void object(Json& obj) {
        enter();
        obj = Json::object();
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            --depth_;
            return;
        }
        for (;;) {
            if (pos_ >= s_.size() || s_[pos_] != '"')
                fail("Expecting property name enclosed in double quotes", pos_);
            std::string key = string();
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
            ++pos_;
            skip_ws();
            // operator[] keeps an existing key's place; the value is replaced.
            value(obj[std::move(key)]);
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                --depth_;
                return;
            }
            if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    void array(Json& arr) {
        enter();
        arr = Json::array();
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            --depth_;
            return;
        }
        for (;;) {
            value(arr.emplace_back());
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                --depth_;
                return;
            }
            if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

Json json_loads(std::string_view text) {
    check_utf8(text);
    return Reader(text).document();
}

}  // namespace nerio::text
