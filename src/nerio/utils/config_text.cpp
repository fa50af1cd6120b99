/*
 * Trims, measures and lower-cases UTF-8 text one code point at a time, so that a multi-byte
 * character is never split. Forward scans step by the length decode_at reports, backward ones find
 * the previous character with start_before, and is_space decides what counts as blank. strip and
 * rstrip return views into the caller's bytes, which must outlive them, while lower builds a new
 * string. No state is kept between calls.
 */
#include "nerio/utils/config_text.hpp"

#include "nerio/utils/detail/unicode.hpp"

namespace nerio::utils::detail {
namespace {

using text::detail::is_case_ignorable;
using text::detail::is_cased;
using text::detail::is_space;

bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes the code point starting at `i` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    std::size_t end = i;
    const char32_t c = text::detail::next_code_point(s, end);
    len = end - i;
    return c;
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
    // Needs `end` > 0, since 0 - 1 would wrap around; both callers test that in their loop
    // condition.
    std::size_t i = end - 1;
    while (i > 0 && is_cont(static_cast<unsigned char>(s[i]))) --i;
    return i;
}

// Capital sigma is final when a cased letter comes before it and none after
// it, case-ignorable characters skipped on both sides.
bool sigma_is_final(std::string_view s, std::size_t at, std::size_t len) {
    std::size_t i = at;
    bool before = false;
    while (i > 0) {
        std::size_t j = start_before(s, i), l = 0;
        char32_t c = decode_at(s, j, l);
        i = j;
        if (is_case_ignorable(c)) continue;
        before = is_cased(c);
        break;
    }
    // A sigma with no cased letter before it, such as one standing alone, takes the ordinary form.
    if (!before) return false;
    i = at + len;
    while (i < s.size()) {
        std::size_t l = 0;
        char32_t c = decode_at(s, i, l);
        i += l;
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    return true;
}

}  // namespace

std::string_view rstrip(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t j = start_before(s, end), l = 0;
        if (!is_space(decode_at(s, j, l))) break;
        end = j;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t l = 0;
        if (!is_space(decode_at(s, begin, l))) break;
        begin += l;
    }
    return rstrip(s.substr(begin));
}

std::size_t indent_width(std::string_view s) {
    std::size_t i = 0, count = 0;
    while (i < s.size()) {
        std::size_t l = 0;
        if (!is_space(decode_at(s, i, l))) break;
        // A blank of three bytes moves `i` by 3 but adds only 1 to the count.
        i += l;
        ++count;
    }
    return count;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        // The form depends on neighbours on both sides, so it is judged on the source `s`, not on
        // `out`: the last letter of ΟΔΟΣ has a cased letter before it and none after, giving
        // U+03C2.
        if (c == 0x3A3) {
            text::detail::append_utf8(out, sigma_is_final(s, i, len) ? 0x3C2 : 0x3C3);
        } else {
            text::detail::append_lower(out, c);
        }
        i += len;
    }
    return out;
}

}  // namespace nerio::utils::detail
