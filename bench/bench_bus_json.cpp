// bench-lib: nerio_nbx
// The bus JSON on a 10-signal message body (one core): writing the body of a
// message record as a publication does, reading a received body into new
// values, and the whole lazy path (store the raw body, read one signal).
// Run in Release:
//   build/release/bench/bench_bus_json
#include <benchmark/benchmark.h>

#include "nerio/nbx/json.hpp"
#include "nerio/nbx/messages.hpp"

namespace {

using namespace nerio::nbx;

// Ten signals of the kinds a charging controller publishes.
MessageSource ten_signals() {
    auto f = [](Json v) { return FieldMap{{"value", Field(std::move(v))}}; };
    return MessageSource{
        {"Voltage", f(230.5)},
        {"Current", f(16)},
        {"Enabled", f(true)},
        {"State", f("Charging")},
        {"Energy", f(12345.678)},
        {"Temperature", f(-3.25)},
        {"Phases", f(3)},
        {"Error", f(nullptr)},
        {"Limits", f(Json::array({16, 32, 0}))},
        {"SessionId", f("a1b2c3d4e5")},
    };
}

// What a publication writes: the record's signal values in order.
std::string encode(const Message& m) {
    return encode_json_body(m);
}

void BM_EncodeBody(benchmark::State& state) {
    const Message m(ten_signals());
    for (auto _ : state) benchmark::DoNotOptimize(encode(m));
}
BENCHMARK(BM_EncodeBody);

void BM_DecodeBody(benchmark::State& state) {
    const std::string body = encode(Message(ten_signals()));
    for (auto _ : state) benchmark::DoNotOptimize(decode_json_body(body));
}
BENCHMARK(BM_DecodeBody);

void BM_StoreAndReadSignal(benchmark::State& state) {
    Message m(ten_signals());
    const std::string body = encode(m);
    const DecodeFn fn = decode_json_body;
    for (auto _ : state) {
        m.store_raw(fn, body);
        benchmark::DoNotOptimize(m.signal("Voltage")->value());
    }
}
BENCHMARK(BM_StoreAndReadSignal);

}  // namespace

BENCHMARK_MAIN();
