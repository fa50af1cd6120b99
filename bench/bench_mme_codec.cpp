// bench-lib: nerio_link
// Decoding received frames, and decoding plus the full text form, for a small
// and a large message (one core). Run in Release:
//   build/release/bench/bench_mme_codec
#include <benchmark/benchmark.h>

#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/slac.hpp"

namespace {

using namespace nerio::slac::mmes;
using nerio::slac::LOCAL_MANAGEMENT_MAC;
using nerio::slac::MacAddress;

// Three builders each encode a valid frame from fixed values, and two runners time what is done
// with it. Both runners load the message classes and try one decode before the timed loop. The
// second also formats the message, so for the same frame the difference between the two results is
// the cost of the text.
const MacAddress kSource(0x02, 0, 0, 0, 0, 1);

// A small message: the key-setting confirmation (33 bytes, 14 fields).
Bytes small_frame() {
    const auto& c = slac::load();
    // Seven payload values are listed; make supplies the other seven of the 14 fields.
    Bytes f = c.CM_SET_KEY__CNF
                  .make(kSource, LOCAL_MANAGEMENT_MAC, {0, 0x11223344, 0x55667788, 4, 0x99AA, 0, 0})
                  .encode();
    // 33 bytes become 60, so the decoder also has to cope with 27 trailing zeros.
    f.resize(60, 0);  // as received: zero-filled to the Ethernet minimum
    return f;
}

// A large message: the attenuation characterisation (129 bytes, 16 fields,
// 58 attenuation groups).
Bytes large_frame() {
    const auto& c = slac::load();
    // The 58 before the last array is its group count and must match that array's length.
    Bytes f = c.CM_ATTEN_CHAR__IND
                  .make(kSource, LOCAL_MANAGEMENT_MAC,
                        {0, 0, kSource, Bytes(8, 0xD0), Bytes(17, 0x41), Bytes(17, 0x42), 10, 58,
                         Bytes(58, 0x1F)})
                  .encode();
    return f;
}

// The largest text: three arrays of 32 16-bit samples (a 221-byte frame).
Bytes samples_frame() {
    // Static because this function runs again for every call of its two benchmarks, while the
    // class must be made only once. The frame is 19 header bytes plus 10 bytes of single fields
    // and 3 * 64 bytes of samples, 221 in all.
    static const MessageClass& cls = make_class("BENCH_SAMPLES__IND", 0x7E02,
                                                ethernet_hdr + homeplug_fmi +
                                                    Structure{{uint8, "MMENTRY", 3},
                                                              {uint8, "RESULT"},
                                                              {uint16, "FREQUENCY"},
                                                              {uint16, "DUTY_CYCLE"},
                                                              {uint16, "VOLTAGE"},
                                                              {uint16, "RAW_FREQUENCY", 32},
                                                              {uint16, "RAW_DUTY_CYCLE", 32},
                                                              {uint16, "RAW_VOLTAGE", 32}});
    std::vector<Integer> raw;
    for (int i = 0; i < 32; ++i) raw.emplace_back(25000 + i);
    Bytes f = cls.make(kSource, LOCAL_MANAGEMENT_MAC,
                       {Bytes{0x00, 0x13, 0xD7}, 0, 1000, 500, 900, raw, raw, raw})
                  .encode();
    return f;
}

void decode(benchmark::State& state, Bytes frame) {
    hpgp::load();
    if (!decode_frame(frame)) state.SkipWithError("frame not decoded");
    for (auto _ : state) {
        auto m = decode_frame(frame);
        benchmark::DoNotOptimize(m);
    }
}

void decode_and_text(benchmark::State& state, Bytes frame) {
    hpgp::load();
    // After SkipWithError the loop runs no iterations, so m is not dereferenced when the frame
    // fails to decode.
    if (!decode_frame(frame)) state.SkipWithError("frame not decoded");
    for (auto _ : state) {
        auto m = decode_frame(frame);
        std::string t = m->text();
        benchmark::DoNotOptimize(t);
    }
}

// The macro puts the frame expression inside the registered function, so the frame is built on
// each call, ahead of the timed loop.
BENCHMARK_CAPTURE(decode, small_CM_SET_KEY_CNF, small_frame());
BENCHMARK_CAPTURE(decode, large_CM_ATTEN_CHAR_IND, large_frame());
BENCHMARK_CAPTURE(decode, samples_221_bytes, samples_frame());
BENCHMARK_CAPTURE(decode_and_text, small_CM_SET_KEY_CNF, small_frame());
BENCHMARK_CAPTURE(decode_and_text, large_CM_ATTEN_CHAR_IND, large_frame());
BENCHMARK_CAPTURE(decode_and_text, samples_221_bytes, samples_frame());

}  // namespace

BENCHMARK_MAIN();
