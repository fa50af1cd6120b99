#include "nerio/utils/config_text.hpp"

#include "nerio/utils/detail/unicode.hpp"

#include <algorithm>

namespace nerio::utils::detail {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point starting at `i` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    if (b0 < 0xE0) {
        len = 2;
        return (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    }
    if (b0 < 0xF0) {
        len = 3;
        return (char32_t(b0 & 0x0F) << 12) |
               (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
               (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    }
    len = 4;
    return (char32_t(b0 & 0x07) << 18) |
           (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
           (char32_t(static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3F);
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && is_cont(static_cast<unsigned char>(s[i]))) --i;
    return i;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool in_ranges(const CodeRange* ranges, std::size_t count, char32_t c) {
    const CodeRange* end = ranges + count;
    const CodeRange* it = std::upper_bound(
        ranges, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != ranges && c <= (it - 1)->last;
}

bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, kCaseIgnorableCount, c); }
bool is_cased(char32_t c) { return in_ranges(kCased, kCasedCount, c); }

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

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto step = ::nerio::text::detail::utf8_step(bytes, i);
        if (step.valid) {
            i += step.length;
            continue;
        }
        if (step.bad_start) return Utf8Error{i, i, false, "invalid start byte"};
        const std::size_t end = i + step.length;
        if (end >= bytes.size()) return Utf8Error{i, i, true, "unexpected end of data"};
        return Utf8Error{end, i, false, "invalid continuation byte"};
    }
    return std::nullopt;
}

bool is_space(char32_t c) {
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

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
        if (c == 0x3A3) {
            encode(sigma_is_final(s, i, len) ? 0x3C2 : 0x3C3, out);
        } else if (const CaseMapping* m = std::lower_bound(
                       kLowerSingle, kLowerSingle + kLowerSingleCount, c,
                       [](const CaseMapping& e, char32_t v) { return e.from < v; });
                   m != kLowerSingle + kLowerSingleCount && m->from == c) {
            encode(m->to, out);
        } else {
            bool done = false;
            for (std::size_t k = 0; k < kLowerMultiCount; ++k) {
                if (kLowerMulti[k].from == c) {
                    for (unsigned char t = 0; t < kLowerMulti[k].count; ++t) encode(kLowerMulti[k].to[t], out);
                    done = true;
                }
            }
            if (!done) out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace nerio::utils::detail
