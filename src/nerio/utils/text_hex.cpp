/*
 * Writes bytes as hex pairs, either as one run or as lines of 16 that begin with their offset. The
 * forms that take an output string append to it and keep what it held. The block form builds its
 * lines through the plain form, so both share one pair writer.
 */
#include "nerio/utils/text.hpp"

namespace nerio::text {

void append_hex(std::string& out, std::span<const uint8_t> bytes, std::string_view join,
                bool upper) {
    append_hex_pairs(out, bytes.size(), join, upper, [&](std::size_t i) { return bytes[i]; });
}

std::string hex(std::span<const uint8_t> bytes, std::string_view join, bool upper) {
    std::string s;
    append_hex(s, bytes, join, upper);
    return s;
}

void append_hex_digits(std::string& out, uint64_t value, int digits, bool upper) {
    // Goes from the highest digit down, so leading zeros are kept; more than 16 digits would shift
    // a 64-bit value too far.
    for (int i = digits - 1; i >= 0; --i)
        out += hex_digit(static_cast<unsigned>(value >> (4 * i)), upper);
}

void append_hex_block(std::string& out, std::span<const uint8_t> bytes, std::string_view join,
                      std::size_t mask_from, std::size_t mask_to) {
    out.reserve(out.size() + bytes.size() / 16 * (9 + 16 * (2 + join.size())) + 9 +
                16 * (2 + join.size()));
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        if (line) out += '\n';
        append_hex_digits(out, line, 8);
        out += ' ';
        const std::size_t end = std::min(bytes.size(), line + 16);
        if (mask_to <= line || mask_from >= end) {
            append_hex(out, bytes.subspan(line, end - line), join);
            continue;
        }
        for (std::size_t i = line; i < end; ++i) {
            if (i > line) out += join;
            if (i >= mask_from && i < mask_to)
                out += "**";
            else
                append_hex(out, bytes.subspan(i, 1));
        }
    }
}

std::string join_pairs(std::string_view text, std::string_view join) {
    std::string s;
    s.reserve(text.size() + text.size() / 2 * join.size());
    // An odd length leaves a single character at the end: "abcde" joined by ":" gives "ab:cd:e".
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (i) s += join;
        s += text.substr(i, 2);
    }
    return s;
}

}  // namespace nerio::text
