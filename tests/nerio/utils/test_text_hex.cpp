/*
 * Checks the hex helpers: the value of one digit, joined byte pairs, numbers of fixed width, dumps
 * with offsets and masked bytes, and the splitting of digits into pairs. The append functions add
 * to a string the caller owns, so a test can write to it several times and compare the whole.
 * Expected texts are spelled out, which checks separators and letter case too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "nerio/utils/text.hpp"

namespace nerio::text {
namespace {

TEST(HexDigitValue, DigitsOfBothCasesAndTheirNeighbours) {
    struct Case {
        char32_t c;
        int value;
    };
    // The characters next to each digit range catch off-by-one range checks.
    const Case cases[] = {
        {U'0', 0},     {U'9', 9},  {U'a', 10}, {U'f', 15}, {U'A', 10},
        {U'F', 15},    {U'/', -1}, {U':', -1}, {U'@', -1}, {U'G', -1},
        {U'`', -1},    {U'g', -1}, {U' ', -1}, {0, -1},    {0xFF10, -1} /* fullwidth 0 */,
        {0x110030, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(hex_digit_value(c.c), c.value) << static_cast<uint32_t>(c.c);
    // Stops compiling if the function can no longer run at compile time.
    static_assert(hex_digit_value(U'c') == 12);
}

TEST(HexWriter, PairsJoinedInEitherCase) {
    const std::vector<uint8_t> b{0x00, 0x13, 0xD7, 0xFF, 0x0A};
    EXPECT_EQ(hex(b, ":"), "00:13:D7:FF:0A");
    EXPECT_EQ(hex(b), "0013D7FF0A");
    EXPECT_EQ(hex(b, {}, false), "0013d7ff0a");
    EXPECT_EQ(hex(b, " - "), "00 - 13 - D7 - FF - 0A");
    EXPECT_EQ(hex({}, ":"), "");
    std::string s = "x=";
    append_hex(s, std::vector<uint8_t>{0xAB}, ":");
    EXPECT_EQ(s, "x=AB");  // one byte: no separator, text before kept
}

TEST(HexWriter, FixedDigitCountKeepsTheLowDigits) {
    std::string s;
    // 0x1A is padded to 001A, 0x12345 keeps its low two digits 45, and 16 digits hold a full
    // 64-bit value.
    append_hex_digits(s, 0x1A, 4);
    s += ' ';
    append_hex_digits(s, 0x12345, 2, false);
    s += ' ';
    append_hex_digits(s, UINT64_MAX, 16);
    EXPECT_EQ(s, "001A 45 FFFFFFFFFFFFFFFF");
}

TEST(HexBlock, OffsetsLinesAndMaskedBytes) {
    std::vector<uint8_t> b(18);
    // The values wrap as uint8_t: 16 bytes from F0 to FF fill the first line, then 00 and 01
    // follow.
    std::iota(b.begin(), b.end(), uint8_t{0xF0});
    std::string s;
    append_hex_block(s, b, " ");
    EXPECT_EQ(s,
              "00000000 F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF\n"
              "00000010 00 01");
    // A masked run across the line break.
    s.clear();
    // The masked range excludes its end: 14 to 17 hides bytes 14, 15 and 16.
    append_hex_block(s, b, ":", 14, 17);
    EXPECT_EQ(s,
              "00000000 F0:F1:F2:F3:F4:F5:F6:F7:F8:F9:FA:FB:FC:FD:**:**\n"
              "00000010 **:01");
    s.clear();
    append_hex_block(s, {}, " ");
    EXPECT_EQ(s, "");
}

TEST(JoinPairs, GroupsOfTwoWithAnOddLastOne) {
    EXPECT_EQ(join_pairs("0013d7", ":"), "00:13:d7");
    EXPECT_EQ(join_pairs("abc", "-"), "ab-c");
    EXPECT_EQ(join_pairs("", ":"), "");
}

}  // namespace
}  // namespace nerio::text
