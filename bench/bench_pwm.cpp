// bench-lib: nerio_mstar_mmes
// Control-pilot measurements (one core): encoding and decoding one trace
// text, and building one measurement from a received statistics
// confirmation (decoding the frame excluded). Run in Release:
//   build/release/bench/bench_pwm
#include <benchmark/benchmark.h>

#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/slac/mmes/pwm_measurements.hpp"

namespace {

using namespace nerio::slac::mmes;

// One reproducible set of jittered samples feeds all three benchmarks: writing it as trace text,
// reading that text back, and building a measurement from it. Each benchmark prepares its input
// before its timed loop. The measurement also needs the class-wide settings, which must be in
// place before the first one is constructed.
PwmStats noisy_stats() {
    PwmStats s;
    uint32_t x = 12345;
    auto jitter = [&x](int spread) {
        // The fixed seed and the wrapping 32-bit product give the same sequence on each run. The
        // high half is reduced to 0..2*spread and then shifted to -spread..spread. For the first
        // call, x becomes 3554416254, its high half is 54236, 54236 % 81 is 47, and jitter(40)
        // returns 7, so the first frequency sample is 25007.
        x = x * 1103515245u + 12345u;
        return static_cast<int>((x >> 16) % (2 * spread + 1)) - spread;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        // The three calls share one sequence, so reordering them changes the samples.
        s.RAW_FREQUENCY[i] = static_cast<uint16_t>(25000 + jitter(40));
        s.RAW_DUTY_CYCLE[i] = static_cast<uint16_t>(1250 + jitter(10));
        s.RAW_VOLTAGE[i] = static_cast<uint16_t>(707 + jitter(5));
    }
    s.FREQUENCY = 1000;
    s.DUTY_CYCLE = 50;
    s.VOLTAGE = 707;
    return s;
}

NoiseParamMap bounds(int64_t first, int64_t last) {
    return NoiseParamMap{{"ex_nfirst", first}, {"ex_nlast", last}};
}

void front_end_settings() {
    // These calls set values on the class, not on an object; the constructor timed below is given
    // only the message.
    PWM_Measurements::set_duty_cycle_params(10, 0);
    PWM_Measurements::set_voltage_params(78.01362231, 5.19036374);
    PWM_Measurements::set_noise_dectector_params(NoiseParamMap{
        {"quantifier",
         NoiseParamMap{
             {"frequency", bounds(0, 0)}, {"duty_cycle", bounds(0, 1)}, {"voltage", bounds(1, 0)}}},
        {"decision", NoiseParamMap{{"frequency", bounds(15, 15)},
                                   {"duty_cycle", bounds(15, 1)},
                                   {"voltage", bounds(14, 15)}}},
        {"good_ranges", NoiseParamMap{{"frequency", NoiseParamMap{{"min", 980}, {"max", 1020}}},
                                      {"voltage", NoiseParamMap{{"margin", 0.5},
                                                                {"offset_A", 0},
                                                                {"offset_B", 0},
                                                                {"offset_C", 0},
                                                                {"F_max", 0.113}}}}},
    });
}

void BM_EncodeTrace(benchmark::State& state) {
    const PwmStats s = noisy_stats();
    for (auto _ : state) benchmark::DoNotOptimize(pwm_trace::encode(s));
}
BENCHMARK(BM_EncodeTrace);

void BM_DecodeTrace(benchmark::State& state) {
    const std::string text = pwm_trace::encode(noisy_stats());
    for (auto _ : state) benchmark::DoNotOptimize(pwm_trace::decode(text));
}
BENCHMARK(BM_DecodeTrace);

void BM_MeasurementFromStatistics(benchmark::State& state) {
    front_end_settings();
    const auto& vs = mstar::load();
    const Message built = pwm_stats_indication(noisy_stats());
    // Encoding and decoding once here gives the constructor fields as read from a frame, and keeps
    // the codec out of the timing.
    const Message cnf = vs.VS_GET_PWM_STATS__CNF.decode(built.encode());
    for (auto _ : state) benchmark::DoNotOptimize(PWM_Measurements(cnf));
}
BENCHMARK(BM_MeasurementFromStatistics);

}  // namespace

BENCHMARK_MAIN();
