#include "nerio/slac/mmes/hex.hpp"

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {
namespace {

std::vector<uint8_t> to_bytes(const std::vector<int>& values) {
    std::vector<uint8_t> b;
    b.reserve(values.size());
    for (int v : values) {
        if (v < 0 || v > 255) throw ValueError("bytes must be in range(0, 256)");
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

}  // namespace

std::string hexstring(std::span<const uint8_t> data, std::string_view join) {
    return text::hex(data, join);
}

std::string hexstring(const std::vector<int>& values, std::string_view join) {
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
