// Number text forms: shortest round-trip float text, decimal rounding with
// halves to even, and integer/float parsing with the command-line rules.
#include <array>
#include <charconv>
#include <cmath>
#include <compare>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

// Shortest round-trip digits of a finite, non-negative double and the
// position of the decimal point relative to them (value = 0.DIGITS * 10^decpt).
struct ShortestDigits {
    std::string digits;
    int decpt;
};

ShortestDigits shortest_digits(double x) {
    std::array<char, 64> buf{};
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    const std::string_view s(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t e = s.find('e');
    ShortestDigits out;
    for (char c : s.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    int exp = 0;
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    out.decpt = exp + 1;
    return out;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number text in ASCII: digits of any script become ASCII digits and
// Unicode blanks plain blanks (as the reader accepts them); any other
// character beyond ASCII becomes '?', which no number holds. Then the ASCII
// blanks around it are cut off.
std::string ascii_number_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = detail::next_code_point(text, pos);
        if (cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (detail::is_space(cp)) {
            out.push_back(' ');
        } else if (const int d = detail::decimal_value(cp); d >= 0) {
            out.push_back(static_cast<char>('0' + d));
        } else {
            out.push_back('?');
        }
    }
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    std::size_t b = 0;
    std::size_t e = out.size();
    while (b < e && blank(out[b])) ++b;
    while (e > b && blank(out[e - 1])) --e;
    return out.substr(b, e - b);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Exact decimal expansion of a finite double's magnitude: integer digits
// (at least one) and fraction digits.
void exact_decimal(double x, std::string& int_part, std::string& frac_part) {
    // 1074 fraction digits hold every double exactly; 309 integer digits the largest.
    std::string buf(1500, '\0');
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x),
                                   std::chars_format::fixed, 1074);
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t dot = buf.find('.');
    int_part = buf.substr(0, dot);
    frac_part = buf.substr(dot + 1);
}

// The rounded value's text read back; `x` and `ndigits` name the rounding
// that gave it.
double read_rounded(std::string_view text, double x, int ndigits) {
    double out = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    if (res.ec == std::errc::result_out_of_range || std::isinf(out))
        throw OverflowError(
            fmt::format("cannot round {} to {} decimal places: the result is too large for a float",
                        float_repr(x), ndigits));
    return out;
}

// Rounds to a multiple of 10^places (places > 0), halves to even.
double round_to_tens(double x, int places) {
    std::string ip, fp;
    exact_decimal(x, ip, fp);
    const auto k = static_cast<std::size_t>(places);
    std::string keep;
    std::string rest;
    if (ip.size() > k) {
        keep = ip.substr(0, ip.size() - k);
        rest = ip.substr(ip.size() - k);
    } else {
        keep = "0";
        rest = std::string(k - ip.size(), '0') + ip;
    }
    rest += fp;
    // Compare the dropped part with one half (5 followed by zeros).
    int cmp = 0;
    if (rest[0] > '5') {
        cmp = 1;
    } else if (rest[0] < '5') {
        cmp = -1;
    } else {
        cmp = rest.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
    }
    const bool odd = (keep.back() - '0') % 2 == 1;
    if (cmp > 0 || (cmp == 0 && odd)) {
        // Add one to the kept digits.
        std::size_t i = keep.size();
        while (i > 0) {
            --i;
            if (keep[i] == '9') {
                keep[i] = '0';
            } else {
                ++keep[i];
                break;
            }
            if (i == 0) keep.insert(keep.begin(), '1');
        }
    }
    std::string text = (std::signbit(x) ? "-" : "") + keep + "e" + std::to_string(places);
    return read_rounded(text, x, -places);
}

}  // namespace

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    const ShortestDigits d = shortest_digits(std::fabs(x));
    std::string out = std::signbit(x) ? "-" : "";
    const auto n = static_cast<int>(d.digits.size());
    if (d.decpt <= -4 || d.decpt > 16) {
        out += d.digits[0];
        if (n > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        const int exp = d.decpt - 1;
        out += exp < 0 ? "e-" : "e+";
        const int mag = exp < 0 ? -exp : exp;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (d.decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.decpt), '0');
        out += d.digits;
    } else if (d.decpt >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.decpt - n), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.decpt));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.decpt));
    }
    return out;
}

double round_half_even(double x, int ndigits) {
    // Beyond these, every double rounds to itself or to a zero.
    constexpr int kMaxDigits = 323;
    constexpr int kMinDigits = -308;
    if (!std::isfinite(x)) return x;
    if (ndigits > kMaxDigits) return x;
    if (ndigits < kMinDigits) return 0.0 * x;
    if (ndigits < 0) return round_to_tens(x, -ndigits);
    // The fixed form rounds the exact binary value, halves to even.
    std::array<char, 700> buf{};  // 309 integer digits, the point, 323 decimals
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, ndigits);
    return read_rounded(
        std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())), x, ndigits);
}

std::optional<int64_t> nearest_int64(double x) noexcept {
    // In the default rounding mode, to nearest with halves to even, on the
    // exact value. Every double in [-2^63, 2^63) converts; nothing else does.
    const double r = std::nearbyint(x);
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(r);
}

int64_t round_to_int64(double x) {
    if (const auto n = nearest_int64(x)) return *n;
    if (std::isnan(x)) throw ValueError("nan is not a number");
    throw ValueError(float_repr(x) + " is beyond the range of a 64-bit integer");
}

DecimalInteger::DecimalInteger(int64_t value)
    : negative_(value < 0),
      digits_(std::to_string(value < 0 ? uint64_t{0} - static_cast<uint64_t>(value)
                                       : static_cast<uint64_t>(value))) {}

std::string DecimalInteger::str() const {
    return negative_ ? "-" + digits_ : digits_;
}

std::optional<uint64_t> DecimalInteger::to_uint64() const noexcept {
    if (negative_) return std::nullopt;
    uint64_t value = 0;
    const auto res = std::from_chars(digits_.data(), digits_.data() + digits_.size(), value);
    if (res.ec != std::errc{}) return std::nullopt;
    return value;
}

std::optional<int64_t> DecimalInteger::to_int64() const noexcept {
    uint64_t mag = 0;
    const auto res = std::from_chars(digits_.data(), digits_.data() + digits_.size(), mag);
    if (res.ec != std::errc{}) return std::nullopt;
    constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative value
    if (mag > kMaxMagnitude - (negative_ ? 0 : 1)) return std::nullopt;
    if (!negative_) return static_cast<int64_t>(mag);
    return mag == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(mag);
}

double DecimalInteger::to_double() const noexcept {
    double value = 0.0;
    const auto res = std::from_chars(digits_.data(), digits_.data() + digits_.size(), value);
    if (res.ec == std::errc::result_out_of_range) value = HUGE_VAL;
    return negative_ ? -value : value;
}

std::strong_ordering operator<=>(const DecimalInteger& a, const DecimalInteger& b) {
    if (a.negative_ != b.negative_)
        return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    // Without leading zeros, the longer magnitude is the larger one.
    std::strong_ordering magnitude = a.digits_.size() <=> b.digits_.size();
    if (magnitude == 0) magnitude = a.digits_.compare(b.digits_) <=> 0;
    return a.negative_ ? 0 <=> magnitude : magnitude;
}

DecimalInteger parse_decimal_integer(std::string_view text) {
    auto invalid = [&]() -> ValueError {
        return ValueError(quoted_cut(text, 200) + " is not a decimal integer");
    };
    const std::string ascii = ascii_number_text(text);
    std::string_view s = ascii;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !is_ascii_digit(s.front()) || !is_ascii_digit(s.back())) throw invalid();
    DecimalInteger out;
    out.digits_.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            if (!is_ascii_digit(s[i + 1])) throw invalid();  // s ends in a digit
            continue;
        }
        if (!is_ascii_digit(c)) throw invalid();
        if (c != '0' || !out.digits_.empty()) out.digits_.push_back(c);
    }
    if (out.digits_.empty()) {
        out.digits_ = "0";
    } else {
        out.negative_ = negative;
    }
    return out;
}

int64_t parse_int(std::string_view text) {
    const auto value = parse_decimal_integer(text).to_int64();
    if (!value) throw ValueError("integer out of range: " + quoted_cut(text, 200));
    return *value;
}

double parse_float(std::string_view text) {
    auto invalid = [&]() -> ValueError {
        return ValueError(quoted_cut(text, 200) + " is not a decimal number");
    };
    const std::string stripped = ascii_number_text(text);
    // Underscores only between two digits.
    std::string s;
    s.reserve(stripped.size());
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        const char c = stripped[i];
        if (c == '_') {
            if (i == 0 || i + 1 == stripped.size() || !is_ascii_digit(stripped[i - 1]) ||
                !is_ascii_digit(stripped[i + 1]))
                throw invalid();
            continue;
        }
        s.push_back(c);
    }
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
    // Decimal form: digits, an optional point with digits, an optional exponent.
    std::size_t i = 0;
    int int_digits = 0;  // significant integer digits (after leading zeros)
    int frac_zeros = 0;  // zeros after the point before the first other digit
    bool any_digit = false;
    bool nonzero_seen = false;
    while (i < body.size() && is_ascii_digit(body[i])) {
        any_digit = true;
        if (body[i] != '0') nonzero_seen = true;
        if (nonzero_seen) ++int_digits;
        ++i;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_ascii_digit(body[i])) {
            any_digit = true;
            if (body[i] != '0') nonzero_seen = true;
            if (!nonzero_seen) ++frac_zeros;
            ++i;
        }
    }
    if (!any_digit) throw invalid();
    int64_t exp = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            exp_negative = body[i] == '-';
            ++i;
        }
        if (i >= body.size() || !is_ascii_digit(body[i])) throw invalid();
        while (i < body.size() && is_ascii_digit(body[i])) {
            if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
            ++i;
        }
        if (exp_negative) exp = -exp;
    }
    if (i != body.size()) throw invalid();
    double value = 0.0;
    const auto res =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range: decide by the order of magnitude of the first significant digit.
        const int64_t order = int_digits > 0 ? exp + int_digits : exp - frac_zeros;
        value = order > 0 ? HUGE_VAL : 0.0;
    } else if (res.ec != std::errc{} || res.ptr != body.data() + body.size()) {
        throw invalid();
    }
    return negative ? -value : value;
}

}  // namespace nerio::text
