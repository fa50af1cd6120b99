/*
 * Converts between UTF-8 bytes and code points, and answers questions of class and case about
 * single code points. Two decoders stand side by side: next_code_point, which decode_utf8 loops
 * over, turns whatever it meets into some code point, while utf8_step only measures a sequence and
 * leaves the reaction to its caller. The class tests and append_lower search constant tables by
 * bisection, so those tables must stay sorted. No mutable state is held.
 */
#include "nerio/utils/detail/unicode.hpp"

#include <algorithm>

namespace nerio::text::detail {

namespace {

bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length and value of the well-formed sequence at `pos`, or 0 when there is none.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp, bool allow_surrogates) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    // `pos` must be below the size; `left` then guards the reads of later bytes.
    const std::size_t left = s.size() - pos;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // C0 and C1 are excluded because they could only spell values below 0x80, which take one byte.
    // Example: CE A3 gives (0x0E << 6) | 0x23 = U+03A3.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !is_cont(at(1))) return 0;
        cp = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !is_cont(at(1)) || !is_cont(at(2))) return 0;
        // E0 with a second byte below A0 would be an overlong form of a value under U+0800; ED
        // with A0 or more spells a surrogate, accepted only on request.
        if (b0 == 0xE0 && at(1) < 0xA0) return 0;
        if (b0 == 0xED && at(1) >= 0xA0 && !allow_surrogates) return 0;
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !is_cont(at(1)) || !is_cont(at(2)) || !is_cont(at(3))) return 0;
        // F0 needs at least 90 next to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
        if (b0 == 0xF0 && at(1) < 0x90) return 0;
        if (b0 == 0xF4 && at(1) > 0x8F) return 0;
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) |
             (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
        return 4;
    }
    return 0;
}

bool in_sorted(const char32_t* table, std::size_t count, char32_t cp) {
    return std::binary_search(table, table + count, cp);
}

bool in_ranges(const CodeRange* ranges, std::size_t count, char32_t cp) {
    const CodeRange* end = ranges + count;
    // Finds the first range starting after `cp`; only the one before it can contain `cp`, provided
    // the ranges do not overlap. With 10-20 and 30-40, 25 stops at the second, and the first ends
    // at 20, so the answer is false.
    const CodeRange* it = std::upper_bound(
        ranges, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    char32_t cp = 0;
    const std::size_t n = decode_at(text, pos, cp, true);
    if (n == 0) {
        // Just one byte is consumed, so a broken sequence yields one code point per byte: E2 82
        // before "A" becomes U+DCE2, U+DC82, "A". ASCII always decodes, so the byte is at least
        // 0x80 here.
        cp = 0xDC00 + static_cast<unsigned char>(text[pos]);
        ++pos;
    } else {
        pos += n;
    }
    return cp;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Surrogates are not filtered out: a stray byte FF decoded to U+DCFF is written as ED B3
        // BF, not as FF again.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool is_printable(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return true;
    return !in_ranges(kNonPrintable, kNonPrintableCount, cp);
}

bool is_space(char32_t cp) {
    return in_sorted(kSpaces, kSpacesCount, cp);
}

bool is_line_break(char32_t cp) {
    return in_sorted(kLineBreaks, kLineBreaksCount, cp);
}

int decimal_value(char32_t cp) {
    const char32_t* end = kDigitZeros + kDigitZerosCount;
    const char32_t* it = std::upper_bound(kDigitZeros, end, cp);
    if (it == kDigitZeros) return -1;
    --it;
    // `it` is now the nearest zero at or below `cp`, so the difference cannot wrap. From the zero
    // U+0030, "7" gives 7, while ":" gives 10 and is refused.
    return cp - *it < 10 ? static_cast<int>(cp - *it) : -1;
}

void append_lower(std::string& out, char32_t cp) {
    const CaseMapping* single_end = kLowerSingle + kLowerSingleCount;
    const CaseMapping* m = std::lower_bound(
        kLowerSingle, single_end, cp, [](const CaseMapping& e, char32_t c) { return e.from < c; });
    // Single mappings are tried first, so a code point found there never reaches the multi table.
    // Neighbours are unknown here, which is why the final sigma is chosen by the caller.
    if (m != single_end && m->from == cp) return append_utf8(out, m->to);
    const CaseMappingMulti* multi_end = kLowerMulti + kLowerMultiCount;
    const CaseMappingMulti* mm =
        std::lower_bound(kLowerMulti, multi_end, cp,
                         [](const CaseMappingMulti& e, char32_t c) { return e.from < c; });
    if (mm != multi_end && mm->from == cp) {
        for (unsigned char k = 0; k < mm->count; ++k) append_utf8(out, mm->to[k]);
        return;
    }
    append_utf8(out, cp);
}

bool is_cased(char32_t cp) {
    return in_ranges(kCased, kCasedCount, cp);
}

bool is_case_ignorable(char32_t cp) {
    return in_ranges(kCaseIgnorable, kCaseIgnorableCount, cp);
}

Utf8Step utf8_step(std::string_view text, std::size_t pos) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(pos);
    if (c < 0x80) return {};
    std::size_t need = 0;
    // Narrowing only this first range rules out overlong forms, surrogates and values beyond
    // U+10FFFF; later continuation bytes take the full 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, true};
    }
    std::size_t k = 0;
    while (k < need && pos + 1 + k < text.size()) {
        const unsigned char d = at(pos + 1 + k);
        const bool ok = k == 0 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
        if (!ok) break;
        ++k;
    }
    // The length covers the lead byte plus the continuation bytes accepted before the first
    // mismatch or the end: E2 82 before "A" gives length 2, not valid, and ED A0 gives length 1.
    return {1 + k, k == need, false};
}

}  // namespace nerio::text::detail
