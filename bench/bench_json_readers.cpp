// bench-lib: nerio_support
// The two JSON readers on their typical inputs (one core): a bus message
// body read by the bus reader, and a modem file with an amplitude map read
// by the configuration reader. Run in Release:
//   build/release/bench/bench_json_readers
#include <benchmark/benchmark.h>

#include <string>

#include "nerio/utils/text.hpp"

namespace {

using nerio::text::Json;

// A ten-signal body as a publication writes it.
const std::string kBusBody =
    R"({"Voltage": 230.5, "Current": 16, "Enabled": true, "State": "Charging", "Energy": )"
    R"(12345.678, )"
    R"("Temperature": -3.25, "Phases": 3, "Error": null, "Limits": [16, 32, 0], "SessionId": )"
    R"("a1b2c3d4e5"})";

// A body with escapes in its texts (a remote call's message, a log line).
const std::string kEscapedBody =
    R"({"method": "log", "params": ["line one\nline two\t\"quoted\" caf\u00e9 \ud83d\udd0c", )"
    R"("C:\\path\\to\\file", "\u0000\u001f"], "id": 42})";

std::string modem_file(int keys) {
    std::string doc =
        R"({"mac": {"address": "00:11:22:33:44:55", "nid": "0123456789abcd"}, "am_infile": {)";
    for (int i = 0; i < keys; ++i) {
        if (i != 0) doc += ", ";
        doc += "\"" + std::to_string(i) + "\": " + std::to_string((i * 37) % 1024);
    }
    doc += R"(}, "phy": {"gain": -1.5e-3, "enabled": false}})";
    return doc;
}

void BM_BusBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nerio::text::json_loads(kBusBody));
}
BENCHMARK(BM_BusBody);

void BM_BusEscapedBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nerio::text::json_loads(kEscapedBody));
}
BENCHMARK(BM_BusEscapedBody);

void BM_ConfigBusBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nerio::text::json_parse(kBusBody));
}
BENCHMARK(BM_ConfigBusBody);

void BM_ConfigModemFile(benchmark::State& state) {
    const std::string doc = modem_file(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nerio::text::json_parse(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ConfigModemFile)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
