// bench-lib: nerio_slac_assoc
// The supply equipment's per-profile work in the sounding window: decoding
// and checking a received CM_ATTEN_PROFILE.IND, and a whole window of ten
// sounds and ten profiles (read, checks, summing, the trace written to a
// discarding stream, and the half-even averaging). One core; in Release:
//   build/release/bench/bench_slac_assoc
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "../tests/support/fake_link.hpp"
#include "nerio/slac/exchanges.hpp"

namespace {

using namespace nerio::slac;

const MacAddress kPev{0x02, 0, 0, 0, 0, 0x0E};
const MacAddress kEvse{0x02, 0, 0, 0, 0, 0x01};
const Bytes kRunId{1, 2, 3, 4, 5, 6, 7, 8};

// Takes every byte and keeps none.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

Bytes frame(const SlacClass& cls, const MacAddress& from, std::vector<SlacValue> payload) {
    std::vector<SlacValue> v{
        kEvse, from, reverse_byte_order_short(HOMEPLUG_ETHERTYPE), HOMEPLUG_MMV, cls.mmtype, 0, 0};
    for (auto& p : payload) v.push_back(std::move(p));
    return SlacMessage(cls, std::move(v)).encode();
}

Bytes profile(uint8_t seed) {
    Bytes aag(58);
    for (std::size_t i = 0; i < aag.size(); ++i) aag[i] = static_cast<uint8_t>(seed + i);
    return frame(CM_ATTEN_PROFILE__IND, LOCAL_MANAGEMENT_MAC, {kPev, 58, 0, aag});
}

// Decode and the window's checks of one profile, summed into the groups.
void BM_ProfileDecodeAndCheck(benchmark::State& state) {
    const Bytes wire = profile(20);
    std::vector<uint32_t> sums(58, 0);
    for (auto _ : state) {
        const SlacMessage m = CM_ATTEN_PROFILE__IND.from_bytes(wire);
        const bool ok =
            m.mac("PEV_MAC") == kPev && m.uint("NumGroups") == 58 && m.uint("RSVD") == 0;
        if (ok) {
            const Bytes& g = m.bytes("AAG");
            for (std::size_t i = 0; i < 58; ++i) sums[i] += g[i];
        }
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProfileDecodeAndCheck);

// A whole sounding window: ten sounds and ten profiles through read_message,
// the checks, the trace and the averaging. Items are profiles.
void BM_SoundingWindowTenProfiles(benchmark::State& state) {
    orvexa::test::FakeClock clock;
    orvexa::test::FakeLink link(clock, "eth1", kEvse);
    orvexa::test::FakeRandom random;
    NullBuffer null;
    std::ostream out(&null);
    const ExchangeEnv env(clock, random, out);
    Session session{NetworkKey{}};
    session.PEV_MAC = kPev;
    session.RunID = kRunId;
    std::vector<Bytes> frames;
    for (int cnt = 9; cnt >= 0; --cnt) {
        frames.push_back(frame(CM_MNBC_SOUND__IND, kPev,
                               {0, 0, Bytes(17, 0), cnt, kRunId, Bytes(8, 0), Bytes(16, 0x5A)}));
        frames.push_back(profile(static_cast<uint8_t>(cnt)));
    }
    for (auto _ : state) {
        state.PauseTiming();
        reset_times();
        times().push_back({clock.wall(), clock.steady()});
        for (std::size_t i = 0; i < frames.size(); ++i)
            link.deliver(frames[i], 0.001 * static_cast<double>(i + 1));
        state.ResumeTiming();
        const bool ok = evse_cm_mnbc_sound(session, link, env);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_SoundingWindowTenProfiles);

}  // namespace

BENCHMARK_MAIN();
