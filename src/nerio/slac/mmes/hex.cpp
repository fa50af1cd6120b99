/*
 * Turns bytes into hex text through the shared text helpers; lists of ints are first checked and
 * narrowed to bytes, then take the same path as byte spans.
 */
#include "nerio/slac/mmes/hex.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {
namespace {

std::vector<uint8_t> to_bytes(const std::vector<int>& values) {
    std::vector<uint8_t> b;
    b.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        // Checked before the cast, which would wrap silently: 256 would become 0. One bad value
        // fails the whole call, so no partial text is returned.
        if (v < 0 || v > 255)
            throw ValueError(
                fmt::format("the value {} at index {} is not a byte (0 to 255)", v, i));
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

}  // namespace

std::string hexstring(std::span<const uint8_t> data, std::string_view join) {
    return text::hex(data, join);
}

std::string hexstring(const std::vector<int>& values, std::string_view join) {
    // The temporary vector lives until the full expression ends, so the span over it stays valid
    // during the call.
    return hexstring(to_bytes(values), join);
}

std::string hexstring_text(std::string_view text, std::string_view join) {
    return text::join_pairs(text, join);
}

std::string hexblock(std::span<const uint8_t> data, std::string_view join) {
    std::string s;
    text::append_hex_block(s, data, join);
    return s;
}

std::string hexblock(const std::vector<int>& values, std::string_view join) {
    return hexblock(to_bytes(values), join);
}

}  // namespace nerio::slac::mmes
