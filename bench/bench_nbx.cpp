// bench-lib: nerio_nbx
// Application bus over loopback TCP: publications per second from one node
// to another, each decoded and delivered to a message callback on the
// receiving node's callback thread; and remote-call round trips, beside
// the same round trip on bare ZeroMQ sockets (no JSON, no reader or
// dispatcher thread: what loopback TCP and ZeroMQ's I/O thread cost). The
// Python figures for the same work come from bench/bench_nbx_peer.py
// (bench/bench_nbx.py runs both side by side).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "nerio/nbx/reader.hpp"
#include "nerio/nbx/zmq/endpoint.hpp"
#include "nerio/nbx/zmq/reader.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"

#include <zmq.hpp>

using namespace nerio::nbx;
using namespace nerio::nbx::zmq;

namespace {

// CPU time of the whole process (every thread), in microseconds.
double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

MessagePtr record() {
    MessageSource src;
    for (int i = 0; i < 10; ++i)
        src.insert_or_assign("Signal" + std::to_string(i),
                             FieldMap{{"value", Field(Json(i * 1.5))}});
    return std::make_shared<Message>(src);
}

// Publications from A to B; B's callback decodes each body.
void BM_PublishDecodeDeliver(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));  // below the high-water mark of 1000
    ZeroMQPubSubEndpoint a("tcp://127.0.0.1:47601", "tcp://127.0.0.1:47602", true, "A");
    ZeroMQPubSubEndpoint b("tcp://127.0.0.1:47603", "tcp://127.0.0.1:47601", false, "B");
    MessagePtr out = record(), in = record();
    int ka = 0, kb = 0;
    a.register_messages(3, &ka, "<A>", {{"Status", out}});
    b.register_messages(3, &kb, "<B>", {{"Status", in}});
    std::atomic<std::int64_t> delivered{0};
    std::atomic<std::int64_t> target{1};
    std::mutex m;
    std::condition_variable cv;
    in->set_entry(
        "_callback",
        Entry(MessageCallback([&](Message&, const DecodeFn& decode, const std::string& raw) {
            auto values = decode(raw);
            benchmark::DoNotOptimize(values);
            if (delivered.fetch_add(1) + 1 >= target.load()) {
                std::lock_guard lk(m);
                cv.notify_all();
            }
        })));
    ThreadedNBXReader bus;
    auto zreader = std::make_shared<ThreadedZeroMQReader>(bus);
    bus.add_reader(zreader);
    bus.add_endpoint(b);
    bus.start();
    // Wait for the subscription to reach A.
    while (delivered.load() == 0) {
        a.send_message("Status", *out, &ka, "<A>");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delivered = 0;
    std::int64_t sent = 0;
    const double cpu0 = process_cpu_us();
    for (auto _ : state) {
        target = sent + batch;
        for (int i = 0; i < batch; ++i) a.send_message("Status", *out, &ka, "<A>");
        sent += batch;
        // The batch's last delivery wakes the sender.
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return delivered.load() >= sent; });
    }
    state.counters["cpu_us_per_item"] = (process_cpu_us() - cpu0) / static_cast<double>(sent);
    bus.stop(true);
    state.SetItemsProcessed(sent);
    state.counters["lost"] = static_cast<double>(sent - delivered.load());
}
// Fixed iteration counts: each run binds the same ports once.
BENCHMARK(BM_PublishDecodeDeliver)->Arg(500)->UseRealTime()->Iterations(400);

// Remote-call round trips: median and 99th percentile in microseconds.
void BM_RpcRoundTrip(benchmark::State& state) {
    ZeroMQRouterEndpoint server("tcp://127.0.0.1:47611", true);
    server.set_dispatcher([](const Json& req) {
        return Json::object({{"reply", req.at("params").at(0)}});
    });
    ZeroMQDealerEndpoint client("tcp://127.0.0.1:47611", false);
    NBXReader bus;
    ThreadedZeroMQReader zreader(bus);
    zreader.add_endpoint(server);
    zreader.add_endpoint(client);
    zreader.start();
    server.start();
    for (int i = 0; i < 100; ++i) client.call("echo", {{i}, {}}, 5.0);
    std::vector<double> us;
    const double cpu0 = process_cpu_us();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(client.call("echo", {{1}, {}}, 5.0));
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    state.counters["cpu_us_per_item"] = (process_cpu_us() - cpu0) / static_cast<double>(us.size());
    server.stop();
    zreader.stop(true);
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_RpcRoundTrip)->UseRealTime()->Iterations(20000);

// The same round trip on bare sockets: a DEALER sends the request text and
// waits on its own socket; a thread polls the ROUTER and answers at once
// with a fixed reply. One context with one I/O thread, as the bus has.
void BM_RpcFloor(benchmark::State& state) {
    ::zmq::context_t ctx(1);
    ::zmq::socket_t router(ctx, ::zmq::socket_type::router);
    router.set(::zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:47612");
    std::atomic<bool> stop{false};
    std::thread server([&] {
        ::zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
        const std::string reply = R"({"reply": 1})";
        while (!stop.load()) {
            if (::zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
            ::zmq::message_t id, request;
            if (!router.recv(id) || !router.recv(request)) continue;
            router.send(id, ::zmq::send_flags::sndmore);
            router.send(::zmq::buffer(reply));
        }
    });
    ::zmq::socket_t dealer(ctx, ::zmq::socket_type::dealer);
    dealer.set(::zmq::sockopt::linger, 0);
    dealer.connect("tcp://127.0.0.1:47612");
    const std::string request = R"({"request": "echo", "params": [1]})";
    auto round_trip = [&] {
        dealer.send(::zmq::buffer(request));
        ::zmq::message_t reply;
        benchmark::DoNotOptimize(dealer.recv(reply));
    };
    for (int i = 0; i < 100; ++i) round_trip();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        round_trip();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    stop.store(true);
    server.join();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_RpcFloor)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
