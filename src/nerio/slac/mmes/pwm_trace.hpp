// The control-pilot trace text: everything one new-layout statistics message
// reported (96 raw samples and the four summary fields) as one short line of
// base64 that a later run can decode and evaluate again.
//
// Trace bytes, before base64:
//
//   offset  size  content
//   0       4     magic 0x0A1B2C3D, 3D 2C 1B 0A (little-endian writer)
//   4       n     the 200-byte sample block compressed: raw LZMA2 stream
//                 (no container) behind a byte-wise delta filter of
//                 distance 2, ending with its end marker
//   4+n     4     CRC-32 (zlib) of the uncompressed sample block, most
//                 significant byte first
//
// Sample block: 100 unsigned 16-bit values, RAW_FREQUENCY[32],
// RAW_DUTY_CYCLE[32], RAW_VOLTAGE[32], VOLTAGE, FREQUENCY, DUTY_CYCLE,
// RESULT. The writer always lays them out little-endian (the byte order of
// the controller); the reader takes the byte order the magic shows, so a
// trace written on a big-endian host (magic 0A 1B 2C 3D) decodes to the same
// values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::slac::mmes {

inline constexpr std::size_t PWM_RAW_SAMPLES = 32;
using PwmRawSamples = std::array<uint16_t, PWM_RAW_SAMPLES>;

// The fields of a new-layout control-pilot statistics message (confirmation
// or indication), as plain values.
struct PwmStats {
    uint8_t RESULT = 0;
    uint16_t FREQUENCY = 0;
    uint16_t DUTY_CYCLE = 0;
    uint16_t VOLTAGE = 0;
    PwmRawSamples RAW_FREQUENCY{};
    PwmRawSamples RAW_DUTY_CYCLE{};
    PwmRawSamples RAW_VOLTAGE{};

    friend bool operator==(const PwmStats&, const PwmStats&) = default;
};

namespace pwm_trace {

inline constexpr uint32_t MAGIC = 0x0A1B2C3D;
inline constexpr std::array<uint8_t, 4> MAGIC_BE{0x0A, 0x1B, 0x2C, 0x3D};
inline constexpr std::array<uint8_t, 4> MAGIC_LE{0x3D, 0x2C, 0x1B, 0x0A};
inline constexpr std::size_t SAMPLE_COUNT = 100;
inline constexpr std::size_t SAMPLE_BLOCK_SIZE = 2 * SAMPLE_COUNT;

// Settings of the compression (delta filter, then LZMA2 from preset 4).
inline constexpr uint32_t DELTA_DIST = 2;
inline constexpr uint32_t LZMA_PRESET = 4;
inline constexpr uint32_t DICT_SIZE = 4096;
inline constexpr uint32_t LC = 0;
inline constexpr uint32_t LP = 0;
inline constexpr uint32_t PB = 1;
inline constexpr uint32_t NICE_LEN = 64;

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::span<const uint8_t> data);

// Lenient base64 decoding: characters outside the alphabet are skipped, and
// decoding stops at the padding that completes a group. Throws ValueError
// "the text holds characters outside ASCII" for a text with non-ASCII bytes,
// "the base64 text ends inside a group of four characters (wrong or missing
// '=' padding)" when the data characters end inside a group of two or three,
// and "the base64 text has N data characters, one more than a multiple of 4"
// for one lone character.
std::vector<uint8_t> base64_decode(std::string_view text);

// The 100 values of a statistics message in the order of the sample block:
// RAW_FREQUENCY[32], RAW_DUTY_CYCLE[32], RAW_VOLTAGE[32], VOLTAGE, FREQUENCY,
// DUTY_CYCLE, RESULT.
using Samples = std::array<uint16_t, SAMPLE_COUNT>;
Samples samples_of(const PwmStats& stats);
// The statistics the 100 values hold. ValueError "RESULT in trace does not
// fit its 8-bit field: N" when the last value is above 255.
PwmStats stats_of_samples(const Samples& samples);

// The 200-byte sample block, little-endian.
std::array<uint8_t, SAMPLE_BLOCK_SIZE> sample_block(const PwmStats& stats);

// The raw LZMA2 stream of `data` with the trace's filter chain. LZMAError
// when liblzma refuses.
std::vector<uint8_t> compress(std::span<const uint8_t> data);

// The trace text of a statistics message's values.
std::string encode(const PwmStats& stats);

// The values a trace text carries. Throws:
// - ValueError as base64_decode does;
// - ValueError "Could not find magic number in trace!" when the bytes do not
//   begin with the magic in either byte order (also when fewer than 4);
// - LZMAError (liblzma's refusal in words: "the compressed data is corrupt
//   (LZMA_DATA_ERROR)", "the compressed samples end before their end
//   marker", ...) when the part between the magic and the CRC does not
//   decompress, or holds bytes after the end of its stream;
// - ValueError "Samples in trace are not the 100 values of a statistics
//   message" when the block is not exactly 200 bytes (it is never inflated
//   beyond that);
// - ValueError "CRC in trace does not match CRC calculated from trace";
// - ValueError "RESULT in trace does not fit its 8-bit field: N".
PwmStats decode(std::string_view text);

}  // namespace pwm_trace
}  // namespace nerio::slac::mmes
