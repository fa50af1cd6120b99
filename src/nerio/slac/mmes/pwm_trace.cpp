/*
 * Turns the 100 values of a statistics message into a compact text and back. Encoding lays the
 * values out as a block of 16-bit numbers, compresses it, puts a magic number in front and the
 * block's CRC-32 behind, and writes the result as base64. Decoding undoes these steps in reverse
 * and checks each one before the next relies on it. The compressed part is a raw LZMA stream that
 * does not describe its own filters, so both directions must set up the same FilterChain. The
 * magic number tells the reader the byte order of the values.
 */
#include "nerio/slac/mmes/pwm_trace.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "nerio/utils/errors.hpp"

namespace nerio::slac::mmes::pwm_trace {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 64 otherwise.
constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 64;
    // Stops at 64 because the array also holds the string's terminating zero, which must keep the
    // value 64 like other characters outside the alphabet.
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
    return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

// What a refusal of liblzma means, with the code's name for a maintainer.
std::string lzma_error_text(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
            return "liblzma could not allocate memory (LZMA_MEM_ERROR)";
        case LZMA_MEMLIMIT_ERROR:
            return "liblzma needs more memory than its limit allows (LZMA_MEMLIMIT_ERROR)";
        case LZMA_FORMAT_ERROR:
            return "liblzma does not know the format of the compressed data (LZMA_FORMAT_ERROR)";
        case LZMA_OPTIONS_ERROR:
            return "liblzma refuses the options of the filter chain (LZMA_OPTIONS_ERROR)";
        case LZMA_DATA_ERROR:
            return "the compressed data is corrupt (LZMA_DATA_ERROR)";
        case LZMA_BUF_ERROR:
            return "liblzma can make no progress (LZMA_BUF_ERROR)";
        case LZMA_PROG_ERROR:
            return "liblzma was called with invalid arguments (LZMA_PROG_ERROR)";
        default:
            return "liblzma failed with code " + std::to_string(static_cast<int>(ret));
    }
}

constexpr char kEndedEarly[] = "the compressed samples end before their end marker";

// The filter chain: delta (bytes, distance 2), then LZMA2 from preset 4 with
// the trace's own dictionary, literal and match-finder settings. The options
// live in the caller's frame for the coder's set-up only.
struct FilterChain {
    lzma_options_delta delta{};
    lzma_options_lzma lzma2{};
    std::array<lzma_filter, 3> filters{};

    FilterChain() {
        delta.type = LZMA_DELTA_TYPE_BYTE;
        delta.dist = DELTA_DIST;
        // lzma_lzma_preset returns true on failure. It fills the whole options struct, so it has
        // to run before the assignments below or it would overwrite them.
        if (lzma_lzma_preset(&lzma2, LZMA_PRESET))
            throw LZMAError("liblzma refuses compression preset " + std::to_string(LZMA_PRESET));
        lzma2.dict_size = DICT_SIZE;
        lzma2.lc = LC;
        lzma2.lp = LP;
        lzma2.pb = PB;
        lzma2.nice_len = NICE_LEN;
        lzma2.mf = LZMA_MF_BT2;
        // The entries point at this object's own members, so a copied FilterChain would still
        // refer to the options of the original.
        filters[0] = {LZMA_FILTER_DELTA, &delta};
        filters[1] = {LZMA_FILTER_LZMA2, &lzma2};
        // liblzma takes no filter count; it reads the array up to this terminating entry.
        filters[2] = {LZMA_VLI_UNKNOWN, nullptr};
    }
};

// Frees the coder's memory on each way out, including a throw. Copying is disabled because two
// copies would release the same internal state twice.
struct Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { lzma_end(&s); }
};

uint32_t crc32_of(std::span<const uint8_t> data) {
    return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// Decompresses `data` into at most SAMPLE_BLOCK_SIZE + 1 bytes (one more than
// a block, so that an oversized block shows without inflating it further).
std::vector<uint8_t> decompress_block(std::span<const uint8_t> data) {
    FilterChain chain;
    Stream st;
    if (lzma_ret r = lzma_raw_decoder(&st.s, chain.filters.data()); r != LZMA_OK)
        throw LZMAError(lzma_error_text(r));
    std::vector<uint8_t> out(SAMPLE_BLOCK_SIZE + 1);
    st.s.next_in = data.data();
    st.s.avail_in = data.size();
    st.s.next_out = out.data();
    st.s.avail_out = out.size();
    // LZMA_FINISH says that no input follows what avail_in covers, so a single call either reaches
    // the end marker, fills the output or runs out of input.
    lzma_ret r = lzma_code(&st.s, LZMA_FINISH);
    const std::size_t produced = out.size() - st.s.avail_out;
    if (r == LZMA_STREAM_END) {
        if (st.s.avail_in != 0)
            throw LZMAError("Trace holds data after the end of its compressed samples");
        // A stream that ends properly may still yield too few bytes; decode compares the size with
        // a full block.
        out.resize(produced);
        return out;
    }
    // Running out of input can show as either code, depending on whether this call made progress.
    // The space left in the output separates an oversized block from a truncated stream.
    if (r == LZMA_OK || r == LZMA_BUF_ERROR) {
        // The output stopped at its limit: more than one block of samples.
        if (st.s.avail_out == 0)
            throw ValueError("Samples in trace are not the 100 values of a statistics message");
        throw LZMAError(kEndedEarly);
    }
    throw LZMAError(lzma_error_text(r));
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indices from the top: 4D 61 6E
        // gives 19, 22, 5, 46, which is "TWFu".
        const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        // The absent bytes count as zero bits, and '=' marks the characters they would have
        // filled: 4D alone becomes "TQ==", 4D 61 becomes "TWE=".
        const uint32_t v = uint32_t{data[i]} << 16 | (rest > 1 ? uint32_t{data[i + 1]} << 8 : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest > 1 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Lenient about ASCII characters outside the alphabet, such as line breaks, which are skipped. The
// check for other characters covers the whole text first, so one of them is refused even behind
// the final padding.
std::vector<uint8_t> base64_decode(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7F)
            throw ValueError("the text holds characters outside ASCII");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    uint32_t left = 0;
    for (char c : text) {
        if (c == '=') {
            // Padding counts once the group holds two or three characters;
            // the pad that completes the group ends the decoding.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const uint8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v >= 64) continue;
        // Pads must complete the group without a data character between them; one that follows a
        // lone '=' carries on the group and restarts the count.
        pads = 0;
        // quad_pos is the place in the group, and left holds the bits not yet written. For "TWFu"
        // (19, 22, 5, 46): 19 << 2 | 22 >> 4 = 77, leaving 6; 6 << 4 | 5 >> 2 = 97, leaving 1; 1
        // << 6 | 46 = 110.
        switch (quad_pos) {
            case 0:
                left = v;
                quad_pos = 1;
                break;
            case 1:
                out.push_back(static_cast<uint8_t>(left << 2 | v >> 4));
                left = v & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                out.push_back(static_cast<uint8_t>(left << 4 | v >> 2));
                left = v & 0x03;
                quad_pos = 3;
                break;
            default:
                out.push_back(static_cast<uint8_t>(left << 6 | v));
                left = 0;
                quad_pos = 0;
                break;
        }
    }
    // One character carries only 6 bits, less than a byte, so no padding could complete it. Whole
    // groups have written three bytes each, so 6 bytes in out mean 6 / 3 * 4 + 1 = 9 characters.
    if (quad_pos == 1)
        throw ValueError("the base64 text has " + std::to_string(out.size() / 3 * 4 + 1) +
                         " data characters, one more than a multiple of 4");
    if (quad_pos != 0) {
        throw ValueError(
            "the base64 text ends inside a group of four characters (wrong or missing '=' "
            "padding)");
    }
    return out;
}

namespace {

// Where the summary fields stand behind the three raw arrays.
constexpr std::size_t kVoltageAt = 3 * PWM_RAW_SAMPLES;
// The summary values take places 96 to 99. Both conversions below use these constants, and
// changing the order would make existing traces decode into the wrong fields.
constexpr std::size_t kFrequencyAt = kVoltageAt + 1;
constexpr std::size_t kDutyCycleAt = kVoltageAt + 2;
constexpr std::size_t kResultAt = kVoltageAt + 3;
static_assert(kResultAt + 1 == SAMPLE_COUNT);

}  // namespace

Samples samples_of(const PwmStats& stats) {
    Samples v{};
    auto at = std::copy(stats.RAW_FREQUENCY.begin(), stats.RAW_FREQUENCY.end(), v.begin());
    at = std::copy(stats.RAW_DUTY_CYCLE.begin(), stats.RAW_DUTY_CYCLE.end(), at);
    std::copy(stats.RAW_VOLTAGE.begin(), stats.RAW_VOLTAGE.end(), at);
    v[kVoltageAt] = stats.VOLTAGE;
    v[kFrequencyAt] = stats.FREQUENCY;
    v[kDutyCycleAt] = stats.DUTY_CYCLE;
    // RESULT is widened to 16 bits here so that all values have one size; stats_of_samples has to
    // check the range on the way back.
    v[kResultAt] = stats.RESULT;
    return v;
}

PwmStats stats_of_samples(const Samples& v) {
    // Without this check a 256 in the trace would be cut to 0 and pass as a valid RESULT.
    if (v[kResultAt] > 0xFF)
        throw ValueError("RESULT in trace does not fit its 8-bit field: " +
                         std::to_string(v[kResultAt]));
    PwmStats stats;
    std::copy_n(v.begin(), PWM_RAW_SAMPLES, stats.RAW_FREQUENCY.begin());
    std::copy_n(v.begin() + PWM_RAW_SAMPLES, PWM_RAW_SAMPLES, stats.RAW_DUTY_CYCLE.begin());
    std::copy_n(v.begin() + 2 * PWM_RAW_SAMPLES, PWM_RAW_SAMPLES, stats.RAW_VOLTAGE.begin());
    stats.VOLTAGE = v[kVoltageAt];
    stats.FREQUENCY = v[kFrequencyAt];
    stats.DUTY_CYCLE = v[kDutyCycleAt];
    stats.RESULT = static_cast<uint8_t>(v[kResultAt]);
    return stats;
}

std::array<uint8_t, SAMPLE_BLOCK_SIZE> sample_block(const PwmStats& stats) {
    std::array<uint8_t, SAMPLE_BLOCK_SIZE> block{};
    std::size_t at = 0;
    for (uint16_t v : samples_of(stats)) {
        // Low byte first on any host, as MAGIC_LE announces: 1000 (0x03E8) is stored as E8 03.
        block[at++] = static_cast<uint8_t>(v & 0xFF);
        block[at++] = static_cast<uint8_t>(v >> 8);
    }
    return block;
}

std::vector<uint8_t> compress(std::span<const uint8_t> data) {
    FilterChain chain;
    Stream st;
    if (lzma_ret r = lzma_raw_encoder(&st.s, chain.filters.data()); r != LZMA_OK)
        throw LZMAError(lzma_error_text(r));
    // Incompressible input grows by a few bytes per 64 KiB chunk of LZMA2.
    std::vector<uint8_t> out(data.size() + data.size() / 16 + 64);
    st.s.next_in = data.data();
    st.s.avail_in = data.size();
    st.s.next_out = out.data();
    st.s.avail_out = out.size();
    // LZMA_OK means the stream is not finished yet, so the call is repeated until the end marker
    // has been written.
    for (;;) {
        const lzma_ret r = lzma_code(&st.s, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) throw LZMAError(lzma_error_text(r));
        if (st.s.avail_out == 0) {
            const std::size_t used = out.size();
            out.resize(used * 2);
            // Resizing may move the buffer, so next_out is set again from the new address, just
            // behind the bytes already written.
            st.s.next_out = out.data() + used;
            st.s.avail_out = out.size() - used;
        }
    }
    // avail_out is the unused tail of the buffer; cutting it off leaves only the stream.
    out.resize(out.size() - st.s.avail_out);
    return out;
}

std::string encode(const PwmStats& stats) {
    const auto block = sample_block(stats);
    const std::vector<uint8_t> packed = compress(block);
    // Taken over the uncompressed block, so decoding also checks the result of the decompression.
    const uint32_t crc = crc32_of(block);
    std::vector<uint8_t> bytes;
    bytes.reserve(packed.size() + 8);
    bytes.insert(bytes.end(), MAGIC_LE.begin(), MAGIC_LE.end());
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    // The CRC is written high byte first although the samples are low byte first; decode reads it
    // this way for both magic numbers.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
    return base64_encode(bytes);
}

PwmStats decode(std::string_view text) {
    const std::vector<uint8_t> bytes = base64_decode(text);
    const std::span<const uint8_t> all(bytes);
    // Must precede the comparisons and the last(4) below, which need these bytes to exist.
    if (all.size() < 4) throw ValueError("Could not find magic number in trace!");
    const bool big_endian = std::equal(MAGIC_BE.begin(), MAGIC_BE.end(), all.begin());
    const bool little_endian = std::equal(MAGIC_LE.begin(), MAGIC_LE.end(), all.begin());
    if (!big_endian && !little_endian) throw ValueError("Could not find magic number in trace!");

    // The compressed part lies between the magic and the last four bytes;
    // with fewer than eight bytes it is empty and does not decompress.
    const std::size_t end = std::max<std::size_t>(4, all.size() >= 4 ? all.size() - 4 : 0);
    // With 6 bytes, end is max(4, 2) = 4 and the part is empty, so the subtraction cannot wrap
    // below zero.
    const std::vector<uint8_t> block = decompress_block(all.subspan(4, end - 4));
    // Catches a short block as well as one with the single extra byte decompress_block allows; the
    // loop below indexes the full block.
    if (block.size() != SAMPLE_BLOCK_SIZE)
        throw ValueError("Samples in trace are not the 100 values of a statistics message");
    const auto crc_bytes = all.last(4);
    const uint32_t stored = uint32_t{crc_bytes[0]} << 24 | uint32_t{crc_bytes[1]} << 16 |
                            uint32_t{crc_bytes[2]} << 8 | crc_bytes[3];
    // Compared before the bytes are joined into values, so the check does not depend on the byte
    // order.
    if (stored != crc32_of(block))
        throw ValueError("CRC in trace does not match CRC calculated from trace");

    Samples v{};
    for (std::size_t i = 0; i < SAMPLE_COUNT; ++i) {
        const uint8_t a = block[2 * i];
        const uint8_t b = block[2 * i + 1];
        // The bytes E8 03 give 1000 in a little-endian trace; a big-endian one holds 03 E8 for the
        // same value.
        v[i] = big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
    }
    return stats_of_samples(v);
}

}  // namespace nerio::slac::mmes::pwm_trace
