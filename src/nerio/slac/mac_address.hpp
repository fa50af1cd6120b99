// A 6-byte Ethernet MAC address as a value type: parsing, comparison, its
// text form and byte access.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac {

class MacAddress {
  public:
    static constexpr std::size_t size() noexcept { return 6; }

    // 00:00:00:00:00:00.
    constexpr MacAddress() = default;
    constexpr MacAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
        : bytes_{a, b, c, d, e, f} {}
    constexpr explicit MacAddress(const std::array<uint8_t, 6>& b) : bytes_(b) {}

    // The address held by exactly six bytes; ValueError for another length.
    static MacAddress from_bytes(std::span<const uint8_t> b) {
        if (b.size() != 6)
            throw ValueError("a MAC address has 6 bytes, got " + std::to_string(b.size()));
        MacAddress m;
        std::copy(b.begin(), b.end(), m.bytes_.begin());
        return m;
    }

    // Parses "00:B0:52:00:00:01" (also with '-' separators, either case);
    // ValueError for anything else.
    static MacAddress parse(std::string_view text) {
        auto bad = [&] { return ValueError("invalid MAC address: '" + std::string(text) + "'"); };
        if (text.size() != 17) throw bad();
        MacAddress m;
        for (std::size_t i = 0; i < 6; ++i) {
            if (i > 0) {
                char sep = text[i * 3 - 1];
                if (sep != ':' && sep != '-') throw bad();
            }
            int hi = nibble(text[i * 3]), lo = nibble(text[i * 3 + 1]);
            if (hi < 0 || lo < 0) throw bad();
            m.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return m;
    }

    // Upper-case hex pairs joined by ':' (00:B0:52:00:00:01).
    std::string text() const { return text::hex(bytes_, ":"); }

    constexpr const std::array<uint8_t, 6>& bytes() const noexcept { return bytes_; }
    constexpr const uint8_t* data() const noexcept { return bytes_.data(); }
    constexpr uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::span<const uint8_t, 6> span() const noexcept { return bytes_; }

    // A group (multicast or broadcast) address: the lowest bit of the first
    // byte is set.
    constexpr bool is_group() const noexcept { return (bytes_[0] & 0x01) != 0; }
    // 00:00:00:00:00:00.
    constexpr bool is_zero() const noexcept {
        return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
    }
    constexpr bool is_broadcast() const noexcept {
        return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0xFF; });
    }

    friend constexpr auto operator<=>(const MacAddress&, const MacAddress&) = default;

  private:
    static constexpr int nibble(char c) {
        return text::hex_digit_value(static_cast<unsigned char>(c));
    }
    std::array<uint8_t, 6> bytes_{};
};

// FF:FF:FF:FF:FF:FF, the Ethernet broadcast address.
inline constexpr MacAddress BROADCAST_MAC{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// 00:B0:52:00:00:01, the HomePlug local management address: the modem
// attached to the interface answers frames sent to it.
inline constexpr MacAddress LOCAL_MANAGEMENT_MAC{0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};

}  // namespace nerio::slac
