// The trace text against a table made by an independent encoder and base64
// oracle (tests/data/pwm/generate_traces.py), and the decoder's refusals of
// damaged traces.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nerio/slac/mmes/pwm_trace.hpp"
#include "nerio/utils/errors.hpp"
#include "pwm_test_support.hpp"

namespace nerio::slac::mmes {
namespace {

using nlohmann::json;
using testing::stats_of;

// Checks the trace codec in both directions against a JSON-lines table that is parsed on first use
// and then shared by the tests as a const reference. Tests pick their rows by kind through
// golden(). Those about damage decode a good trace to bytes, alter them, encode them again and
// compare the one string that error_of() makes of the outcome. A trace here is four magic bytes, a
// compressed 200-byte sample block and the four-byte CRC of that block.
const std::vector<json>& table() {
    static const std::vector<json> rows = [] {
        std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/pwm/traces.jsonl");
        std::vector<json> out;
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }();
    return rows;
}

// Rows keep their file order, so golden("trace").at(10) names the same row until an earlier
// "trace" row is added or removed. Each row must have a "kind", since operator[] on a const json
// object requires the key to exist.
std::vector<json> golden(const std::string& kind) {
    std::vector<json> out;
    for (const auto& j : table())
        if (j["kind"] == kind) out.push_back(j);
    return out;
}

// Turns acceptance and refusal into one comparable string: "decoded", or the kind and message of
// the error. An exception that is not an Error passes through and fails the test.
std::string error_of(std::string_view text) {
    try {
        pwm_trace::decode(text);
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.message();
    }
    return "decoded";
}

// A text whose bytes are `bytes` in base64.
std::string b64(const std::vector<uint8_t>& bytes) {
    return pwm_trace::base64_encode(bytes);
}

TEST(PwmTrace, EncodesByteForByteAsTheIndependentEncoder) {
    const auto cases = golden("trace");
    // Catches a missing or shortened table, with which the loop would pass without comparing
    // anything.
    ASSERT_GT(cases.size(), 300u);
    for (const auto& c : cases) {
        const PwmStats s = stats_of(c["values"]);
        const std::string expected = c["trace"];
        EXPECT_EQ(pwm_trace::encode(s), expected) << c["values"].dump();
        // Decoding starts from the table's text and not from the encoder's output, so a mistake
        // that encoder and decoder share cannot cancel out.
        EXPECT_EQ(pwm_trace::decode(expected), s) << expected;
    }
}

TEST(PwmTrace, BigEndianWriterDecodesToTheSameValues) {
    const auto cases = golden("trace_be");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string text = c["trace"];
        const auto bytes = pwm_trace::base64_decode(text);
        // The magic stands most significant byte first here, while encode() writes 3D 2C 1B 0A.
        // Checking it first proves that the row really has the other byte order.
        ASSERT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4)),
                  (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x3D}));
        EXPECT_EQ(pwm_trace::decode(text), stats_of(c["values"])) << text;
    }
}

TEST(PwmTrace, LenientBase64AgainstTheOracle) {
    for (const auto& c : golden("b64")) {
        const std::string text = c["text"];
        // A row has either an "error", whose message must match exactly, or the "hex" of the
        // decoded bytes.
        if (c.contains("error")) {
            try {
                pwm_trace::base64_decode(text);
                ADD_FAILURE() << "accepted " << text;
            } catch (const ValueError& e) {
                EXPECT_EQ(e.message(), c["error"].get<std::string>()) << text;
            }
        } else {
            const auto bytes = pwm_trace::base64_decode(text);
            std::string hex;
            for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
            EXPECT_EQ(hex, c["hex"].get<std::string>()) << text;
        }
    }
    // The first group is valid (QUJD is "ABC"), so the refusal must come from the two non-ASCII
    // bytes after it.
    EXPECT_THROW(pwm_trace::base64_decode("QUJD\xc3\xa9"), ValueError);
    // PSwb decodes to 3D 2C 1B, too short for a magic, yet the characters are what is reported:
    // the text is checked before the header.
    EXPECT_EQ(error_of("PSwb\xc3\xa9"), "ValueError: the text holds characters outside ASCII");
}

TEST(PwmTrace, LayoutOfTheTraceBytes) {
    PwmStats s;
    // The values differ within and between the arrays (25000 to 25031, 1250 to 1281, 700 to 731),
    // so a swapped index or array shows as a wrong byte.
    for (std::size_t i = 0; i < 32; ++i) {
        s.RAW_FREQUENCY[i] = static_cast<uint16_t>(25000 + i);
        s.RAW_DUTY_CYCLE[i] = static_cast<uint16_t>(1250 + i);
        s.RAW_VOLTAGE[i] = static_cast<uint16_t>(700 + i);
    }
    s.VOLTAGE = 707;
    s.FREQUENCY = 1000;
    s.DUTY_CYCLE = 50;
    s.RESULT = 7;
    // The block is 100 little-endian 16-bit values: three arrays of 32, then the four single
    // values. Element i of array k starts at byte 64 * k + 2 * i, so RAW_VOLTAGE[31] is at 128 +
    // 62 = 190.
    const auto block = pwm_trace::sample_block(s);
    EXPECT_EQ(block[0], 0xA8);  // 25000 little-endian
    EXPECT_EQ(block[1], 0x61);
    EXPECT_EQ(block[62], (25000 + 31) & 0xFF);  // RAW_FREQUENCY[31]
    EXPECT_EQ(block[64], 1250 & 0xFF);          // RAW_DUTY_CYCLE[0]
    EXPECT_EQ(block[65], 1250 >> 8);
    EXPECT_EQ(block[128], 700 & 0xFF);         // RAW_VOLTAGE[0]
    EXPECT_EQ(block[190], (700 + 31) & 0xFF);  // RAW_VOLTAGE[31]
    EXPECT_EQ(block[192], 707 & 0xFF);
    EXPECT_EQ(block[194], 1000 & 0xFF);
    EXPECT_EQ(block[196], 50);
    EXPECT_EQ(block[198], 7);
    // RESULT is an 8-bit field in a 16-bit slot, so its high byte is zero.
    EXPECT_EQ(block[199], 0);

    const auto bytes = pwm_trace::base64_decode(pwm_trace::encode(s));
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4)),
              (std::vector<uint8_t>{0x3D, 0x2C, 0x1B, 0x0A}));
    // The CRC is that of the uncompressed block, most significant byte first.
    const std::vector<uint8_t> crc(bytes.end() - 4, bytes.end());
    // What lies between the four magic bytes and the four CRC bytes must be exactly the compressed
    // block, with no length field or other extra.
    const std::vector<uint8_t> packed(bytes.begin() + 4, bytes.end() - 4);
    EXPECT_EQ(packed, pwm_trace::compress(block));
    const uint32_t block_crc =
        static_cast<uint32_t>(::crc32(0L, block.data(), static_cast<uInt>(block.size())));
    EXPECT_EQ(crc, (std::vector<uint8_t>{
                       static_cast<uint8_t>(block_crc >> 24), static_cast<uint8_t>(block_crc >> 16),
                       static_cast<uint8_t>(block_crc >> 8), static_cast<uint8_t>(block_crc)}));
    const auto decoded = pwm_trace::decode(pwm_trace::encode(s));
    EXPECT_EQ(decoded.RESULT, 7);
    EXPECT_EQ(decoded.FREQUENCY, 1000);
    EXPECT_EQ(decoded.DUTY_CYCLE, 50);
    EXPECT_EQ(decoded.VOLTAGE, 707);
    EXPECT_EQ(decoded, s);
    EXPECT_EQ(pwm_trace::stats_of_samples(pwm_trace::samples_of(s)), s);
}

TEST(PwmTrace, WhitespaceInsideTheTextIsIgnored) {
    const auto c = golden("trace").at(10);
    std::string text = c["trace"];
    std::string spaced;
    for (std::size_t i = 0; i < text.size(); ++i) {
        spaced += text[i];
        // The breaks follow i = 3, 10, 17 and so on, a newline for odd i and a space with a tab
        // for even i. They fall both between groups of four (after 3) and inside one (after 10).
        if (i % 7 == 3) spaced += (i % 2 ? "\n" : " \t");
    }
    EXPECT_EQ(pwm_trace::decode(spaced), stats_of(c["values"]));
}

TEST(PwmTrace, DamagedTracesGiveClearErrors) {
    const std::string good = golden("trace").at(20)["trace"];
    const auto bytes = pwm_trace::base64_decode(good);
    // Works on a fresh copy each time, so the damage of one case does not reach the next.
    auto with = [&](std::size_t at, uint8_t value) {
        auto b = bytes;
        b[at] = value;
        return b64(b);
    };
    struct Case {
        std::string name, text, error;
    };
    // The expected errors also fix the order of the decoder's checks: the magic first, then the
    // compressed stream, and the CRC only once the stream has decompressed.
    const std::vector<Case> cases{
        {"wrong magic", with(0, 0x3C), "ValueError: Could not find magic number in trace!"},
        {"magic of mixed order", with(3, 0x3D),
         "ValueError: Could not find magic number in trace!"},
        {"empty text", "", "ValueError: Could not find magic number in trace!"},
        {"three bytes", b64({0x3D, 0x2C, 0x1B}),
         "ValueError: Could not find magic number in trace!"},
        {"magic alone", b64({0x3D, 0x2C, 0x1B, 0x0A}),
         "LZMAError: the compressed samples end before their end marker"},
        {"magic and CRC only", b64({0x3D, 0x2C, 0x1B, 0x0A, 1, 2, 3, 4}),
         "LZMAError: the compressed samples end before their end marker"},
        {"no valid chunk of compressed data", b64({0x3D, 0x2C, 0x1B, 0x0A, 0x03, 1, 2, 3, 4}),
         "LZMAError: the compressed data is corrupt (LZMA_DATA_ERROR)"},
        {"CRC changed", with(bytes.size() - 1, static_cast<uint8_t>(bytes.back() ^ 1)),
         "ValueError: CRC in trace does not match CRC calculated from trace"},
        {"CRC changed in a big-endian trace",
         [&] {
             auto b =
                 pwm_trace::base64_decode(golden("trace_be").at(0)["trace"].get<std::string>());
             b.back() ^= 1;
             return b64(b);
         }(),
         "ValueError: CRC in trace does not match CRC calculated from trace"},
        {"text cut short", good.substr(0, good.size() - 8), ""},
        {"bad padding",
         [&] {
             // 31 bytes are ten groups of three and one byte over, which makes 44 characters
             // ending in "==". Without those two, 42 are left, two into a group, so the base64
             // step refuses the text before the stream is looked at.
             std::string t = b64(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 31));
             return t.substr(0, t.size() - 2);
         }(),
         "ValueError: the base64 text ends inside a group of four characters (wrong or missing "
         "'=' padding)"},
    };
    for (const auto& c : cases) {
        const std::string got = error_of(c.text);
        // An empty error accepts any refusal. It serves the text that lost its last eight
        // characters, where the four bytes then taken as the CRC are no longer the stored ones.
        if (c.error.empty()) {
            EXPECT_NE(got, "decoded") << c.name;
        } else {
            EXPECT_EQ(got, c.error) << c.name;
        }
    }
}

TEST(PwmTrace, EveryFlippedByteIsRefusedAndSomeStillDecompress) {
    // Single-byte changes anywhere: never a wrong set of values; a change in
    // the compressed part that still decompresses is caught by the CRC.
    const std::string good = golden("trace").at(30)["trace"];
    const auto bytes = pwm_trace::base64_decode(good);
    int crc_errors = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // XOR with a nonzero mask changes the byte whatever its value: the lowest bit, a middle
        // bit, the highest bit, then all eight.
        for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
            auto b = bytes;
            b[at] ^= mask;
            const std::string got = error_of(b64(b));
            EXPECT_NE(got, "decoded") << at;
            if (got == "ValueError: CRC in trace does not match CRC calculated from trace")
                ++crc_errors;
        }
    }
    EXPECT_GT(crc_errors, 0);
}

TEST(PwmTrace, SampleBlockMustBeExactlyOneStatisticsMessage) {
    // Builds a trace whose magic, stream and CRC all agree for a block of any size, so that only
    // the checks on the samples themselves can refuse it.
    auto trace_of_block = [](const std::vector<uint8_t>& block) {
        std::vector<uint8_t> bytes{0x3D, 0x2C, 0x1B, 0x0A};
        const auto packed = pwm_trace::compress(block);
        bytes.insert(bytes.end(), packed.begin(), packed.end());
        const uint32_t crc =
            static_cast<uint32_t>(::crc32(0L, block.data(), static_cast<uInt>(block.size())));
        // Appends the CRC from the top byte down, the order the decoder expects: shifts of 24, 16,
        // 8 and 0.
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(crc >> s));
        return pwm_trace::base64_encode(bytes);
    };
    const std::string wrong =
        "ValueError: Samples in trace are not the 100 values of a statistics message";
    // One byte short, then one 16-bit value short, one value too many, and no samples at all.
    EXPECT_EQ(error_of(trace_of_block(std::vector<uint8_t>(199, 1))), wrong);
    EXPECT_EQ(error_of(trace_of_block(std::vector<uint8_t>(198, 1))), wrong);
    EXPECT_EQ(error_of(trace_of_block(std::vector<uint8_t>(202, 1))), wrong);
    EXPECT_EQ(error_of(trace_of_block({})), wrong);
    // A large block is refused without being inflated whole.
    EXPECT_EQ(error_of(trace_of_block(std::vector<uint8_t>(1 << 20, 0))), wrong);
    std::vector<uint8_t> block(200, 0);
    // Bytes 198 and 199 are RESULT, low byte first: 00 01 reads as 256, the first value that does
    // not fit, and FF 00 further down as 255, the last that does.
    block[198] = 0x00;
    block[199] = 0x01;  // RESULT 256
    EXPECT_EQ(error_of(trace_of_block(block)),
              "ValueError: RESULT in trace does not fit its 8-bit field: 256");
    block[199] = 0;
    block[198] = 0xFF;
    EXPECT_EQ(pwm_trace::decode(trace_of_block(block)).RESULT, 255);
}

TEST(PwmTrace, GarbageAndCutTextsGiveErrorsNeverValues) {
    // Random bytes behind a valid magic, and a good trace cut at every length.
    uint32_t x = 2026;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes{0x3D, 0x2C, 0x1B, 0x0A};
        // Lengths run from 0 to 59, five rounds each. The generator is not restarted between
        // rounds, so equal lengths get different bytes.
        const int n = round % 60;
        for (int i = 0; i < n; ++i) {
            // The fixed start value makes a failing round repeatable, and unsigned arithmetic
            // wraps without undefined behaviour. The top byte is used because the low bits of such
            // a generator repeat after short periods.
            x = x * 1664525u + 1013904223u;
            bytes.push_back(static_cast<uint8_t>(x >> 24));
        }
        EXPECT_NE(error_of(b64(bytes)), "decoded") << round;
    }
    const std::string good = golden("trace").at(50)["trace"];
    for (std::size_t len = 0; len < good.size(); ++len) {
        const std::string cut = good.substr(0, len);
        if (cut.size() % 4 == 0 &&
            good.compare(len, std::string::npos, std::string(good.size() - len, '=')) == 0)
            continue;  // only padding was cut
        EXPECT_NE(error_of(cut), "decoded") << len;
    }
}

TEST(PwmTrace, DataAfterTheStreamEndIsRefused) {
    const std::string good = golden("trace").at(40)["trace"];
    auto bytes = pwm_trace::base64_decode(good);
    // The zeros go in ahead of the four CRC bytes, so the CRC is still read from its place and
    // still matches the samples. Only the check for leftover data can refuse this trace.
    bytes.insert(bytes.end() - 4, {0x00, 0x00});
    EXPECT_EQ(error_of(b64(bytes)),
              "LZMAError: Trace holds data after the end of its compressed samples");
}

}  // namespace
}  // namespace nerio::slac::mmes
