// Hex text forms of byte strings, as messages print them (built on the text
// helpers' hex writer).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::slac::mmes {

// Upper-case hex pairs joined by `join` (00:13:D7); empty input, empty text.
std::string hexstring(std::span<const uint8_t> data, std::string_view join = ":");
// Byte values 0..255 (ValueError otherwise), as above.
std::string hexstring(const std::vector<int>& values, std::string_view join = ":");
// A text is not converted: it is cut into groups of two characters (an odd
// last one forms a group of one) joined by `join`.
std::string hexstring_text(std::string_view text, std::string_view join = ":");

// Lines of an 8-digit upper-case offset, a blank and up to 16 pairs joined by
// `join`, separated by "\n" (no final newline); empty input, empty text.
std::string hexblock(std::span<const uint8_t> data, std::string_view join = " ");
std::string hexblock(const std::vector<int>& values, std::string_view join = " ");

}  // namespace nerio::slac::mmes
