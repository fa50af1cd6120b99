// The bus reader: update bookkeeping, lag detection, the callback thread,
// sub-reader hand-over and start/stop order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "nerio/nbx/reader.hpp"
#include "support/wait.hpp"

namespace nerio::nbx {
namespace {

using namespace std::chrono_literals;

MessagePtr make_message(bool with_callback = false) {
    auto m = std::make_shared<Message>(MessageSource{{"A", FieldMap{{"value", Field(Json(0))}}}});
    // The entry exists but holds null, so an update is queued for the callback thread although
    // there is nothing to call.
    if (with_callback) m->set_entry("_callback", Json(nullptr));
    return m;
}

DecodeFn json_decode() {
    return decode_json_body;
}

// Waits until `pred` holds (the other threads work on their own time).
bool eventually(const std::function<bool()>& pred) {
    return orvexa::test::wait_until(pred, 2500ms, 5ms);
}

// A sub-reader that records what it is told; its own thread is not needed.
class RecordingSubReader : public AbstractEndpointReader {
  public:
    // The log is borrowed, as is the mutex set later, so both must outlive this object. The
    // compatible flag decides whether the bus reader hands endpoints to it.
    RecordingSubReader(bool compatible, std::vector<std::string>* log, std::string tag)
        : compatible_(compatible), log_(log), tag_(std::move(tag)) {}
    bool is_compatible_endpoint(Endpoint&) override { return compatible_; }
    void add_endpoint(Endpoint&) override { record(tag_ + " add"); }
    void remove_endpoint(Endpoint&) override { record(tag_ + " remove"); }
    std::string name() const override { return tag_; }
    std::optional<std::uint64_t> ident() const override { return std::nullopt; }
    // on_start is evaluated before record takes the log lock, so it may query the bus reader
    // without holding that lock.
    void start() override { record(tag_ + " start" + (on_start ? on_start() : "")); }
    void stop(bool join) override { record(tag_ + (join ? " stop join" : " stop")); }
    void join(std::optional<double>) override {}
    bool is_alive() const override { return false; }
    std::function<std::string()> on_start;
    // Guards the log when other threads write to it too.
    std::mutex* log_mutex = nullptr;

  private:
    void record(std::string line) {
        // Tests that use a single thread leave the mutex unset and append without locking.
        if (log_mutex == nullptr) {
            log_->push_back(std::move(line));
            return;
        }
        std::lock_guard lk(*log_mutex);
        log_->push_back(std::move(line));
    }

    bool compatible_;
    std::vector<std::string>* log_;
    std::string tag_;
};

struct RelativeEndpoint : Endpoint {
    bool relative_timestamps() const override { return true; }
};

TEST(NBXReader, UpdateKeepsPeriodAndLastReceived) {
    // The first argument is the lag threshold in seconds, the second the clock. The clock stands
    // still at 100.0, so neither message below is late.
    NBXReader reader(0.2, [] { return 100.0; });
    auto m = make_message();
    reader.update_message(m, 100.0, json_decode(), R"({"A": 1})");
    EXPECT_EQ(m->number_entry("_last_received"), 100.0);
    // The first message has no predecessor to measure from, so its period is 0. The second arrives
    // 0.25 s later, and the period is kept in milliseconds: 250.
    EXPECT_EQ(m->number_entry("_period"), 0.0);
    reader.update_message(m, 100.25, json_decode(), R"({"A": 2})");
    EXPECT_EQ(m->number_entry("_period"), 250.0);
    EXPECT_EQ(m->number_entry("_last_received"), 100.25);
    EXPECT_TRUE(m->has_pending());
    EXPECT_EQ(m->signal("A")->value(), Json(2));
    EXPECT_EQ(reader.queue().size(), 0u) << "no callback entry, nothing queued";
}

TEST(NBXReader, LagReportsWithHysteresisPerThread) {
    struct Case {
        const char* what;
        std::vector<double> lags;
        std::vector<double> reports;
    };
    // The threshold is 0.25 s. In the first row 0.25 reaches it and is reported, 0.30 moved by
    // only 0.05 and is not, 0.50 moved by 0.25 and is, 0.35 moved by 0.15 and is not, and 0.10
    // lies below the threshold and ends the lag with -1. In the last row 0.75 is a full threshold
    // below 1.0 and is reported, while 0.74 is not. The lags expected in reports are binary
    // fractions, so the exact comparisons are not upset by rounding.
    const Case cases[] = {
        {"rise, move, end", {0.25, 0.30, 0.50, 0.35, 0.10}, {0.25, 0.50, -1}},
        {"exactly the threshold", {0.25, 0.0}, {0.25, -1}},
        {"a time stamp in the future", {-5.0, 0.1}, {}},
        {"lag falls by the threshold", {1.0, 0.75, 0.74}, {1.0, 0.75}},
    };
    for (const auto& c : cases) {
        double now = 1000.0;
        // A new reader for each row, so the last reported lag of one row cannot influence the
        // next.
        NBXReader reader(0.25, [&] { return now; });
        std::vector<double> reports;
        reader.set_on_lagging([&](double d) { reports.push_back(d); });
        auto m = make_message();
        // Stamps the message `lag` seconds before the clock; a lag of -5 gives 1005, a stamp in
        // the future.
        for (double lag : c.lags) reader.update_message(m, now - lag, json_decode(), "{}");
        EXPECT_EQ(reports, c.reports) << c.what;
    }

    // Two reading threads are judged apart.
    double now = 1000.0;
    // Both threads bring the same lag of 0.5. If they shared one last report, the second would
    // have moved by 0 and stayed silent, so two reports prove separate bookkeeping.
    NBXReader reader(0.25, [&] { return now; });
    std::mutex mu;
    std::vector<double> reports;
    reader.set_on_lagging([&](double d) {
        // The hook runs on the updating threads, possibly on both at once. The final check needs
        // no lock because both threads have been joined.
        std::lock_guard lk(mu);
        reports.push_back(d);
    });
    auto m = make_message();
    // Both threads stay alive until both have updated, so their identities differ.
    std::latch both(2);
    auto update = [&] {
        reader.update_message(m, now - 0.5, json_decode(), "{}");
        both.arrive_and_wait();
    };
    std::thread t1(update), t2(update);
    t1.join();
    t2.join();
    EXPECT_EQ(reports, (std::vector<double>{0.5, 0.5}));
}

TEST(NBXReader, RelativeTimestampEndpointTurnsLagDetectionOff) {
    double now = 1000.0;
    NBXReader reader(0.2, [&] { return now; });
    int reports = 0;
    reader.set_on_lagging([&](double) { ++reports; });
    RelativeEndpoint rel;
    reader.add_endpoint(rel);
    auto m = make_message();
    // Stamp 1.0 against a clock of 1000 would be a lag of 999 s. It goes unreported while an
    // endpoint with relative time stamps is registered, and the same stamp is reported once that
    // endpoint is gone.
    reader.update_message(m, 1.0, json_decode(), "{}");
    EXPECT_EQ(reports, 0);
    reader.remove_endpoint(rel);
    reader.update_message(m, 1.0, json_decode(), "{}");
    EXPECT_EQ(reports, 1);
}

TEST(NBXReader, EndpointsGoToEveryCompatibleSubReader) {
    std::vector<std::string> log;
    NBXReader reader;
    Endpoint early;
    // Added before there is any sub-reader. The log below has one add for each compatible
    // sub-reader, so earlier endpoints are not passed on when a sub-reader joins.
    reader.add_endpoint(early);
    auto a = std::make_shared<RecordingSubReader>(true, &log, "a");
    auto b = std::make_shared<RecordingSubReader>(true, &log, "b");
    auto c = std::make_shared<RecordingSubReader>(false, &log, "c");
    reader.add_reader(a);
    reader.add_reader(b);
    reader.add_reader(c);
    Endpoint ep;
    reader.add_endpoint(ep);
    reader.remove_endpoint(ep);
    EXPECT_EQ(log, (std::vector<std::string>{"a add", "b add", "a remove", "b remove"}));
    reader.remove_reader(c);
    // Returns the refusal's message, or "removed" if the call succeeds, so a removal that should
    // fail shows up as a text mismatch.
    const auto refusal = [](auto&& remove) -> std::string {
        try {
            remove();
        } catch (const ValueError& e) {
            return e.message();
        }
        return "removed";
    };
    log.clear();
    // The endpoint and sub-reader c were each removed above, so these are second removals. They
    // must fail before any sub-reader hears of them, as the empty log shows.
    EXPECT_EQ(refusal([&] { reader.remove_endpoint(ep); }),
              "cannot remove the endpoint: it is not registered with this bus reader");
    EXPECT_EQ(refusal([&] { reader.remove_reader(c); }),
              "cannot remove the sub-reader: it is not registered with this bus reader");
    EXPECT_TRUE(log.empty()) << "no sub-reader is told";
}

TEST(NBXReader, OwnersRegistryForgetsDestroyedOwners) {
    NBXReader reader;
    // Only the lifetime of this object matters. Two collections under it count as one owner, and
    // the registry must not keep it alive: dropping the last pointer brings the count to 0 without
    // any unregister call.
    auto owner = std::make_shared<int>(1);
    reader.add_messages(owner, std::make_shared<MessagesCollection>());
    reader.add_messages(owner, std::make_shared<MessagesCollection>());
    EXPECT_EQ(reader.live_message_owners(), 1u);
    owner.reset();
    EXPECT_EQ(reader.live_message_owners(), 0u);
}

TEST(ThreadedNBXReader, CallbacksRunOnTheCallbackThreadAndErrorsGoToTheHook) {
    ThreadedNBXReader reader;
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    // The exception arrives as a pointer and has to be rethrown to get at its text.
    reader.set_on_error([&](std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const Error& e) {
            std::lock_guard lk(mu);
            errors.push_back(e.what());
        }
    });
    auto good = make_message();
    good->set_entry("_callback",
                    MessageCallback([&](Message&, const DecodeFn&, const std::string& raw) {
                        std::lock_guard lk(mu);
                        seen.push_back(logging::current_thread_name() + " " + raw);
                    }));
    auto bad = make_message();
    bad->set_entry("_callback", MessageCallback([](Message&, const DecodeFn&, const std::string&) {
                       throw RuntimeError("callback failed");
                   }));
    auto inert = make_message(/*with_callback=*/true);  // not callable: queued, nothing called
    reader.start();
    // The failing and the inert message go in ahead of the good ones, so the two good callbacks
    // also prove that the callback thread survives both.
    reader.update_message(bad, 1.0, json_decode(), "b");
    reader.update_message(inert, 1.0, json_decode(), "i");
    reader.update_message(good, 1.0, json_decode(), "g1");
    reader.update_message(good, 1.0, json_decode(), "g2");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return seen.size() == 2;
    }));
    EXPECT_TRUE(reader.sync(5.0));
    reader.stop(true);
    // Read without the lock because stop(true) has joined the callback thread. The recorded thread
    // name shows where the callbacks ran, and g1 before g2 shows that queue order is kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"NBX Callbacks g1", "NBX Callbacks g2"}));
    EXPECT_EQ(errors, std::vector<std::string>{"callback failed"});
    EXPECT_EQ(reader.queue().size(), 0u);
    EXPECT_FALSE(reader.is_alive());
}

TEST(ThreadedNBXReader, StopDuringALongCallbackLeavesTheQueue) {
    ThreadedNBXReader reader;
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    auto m = make_message();
    m->set_entry("_callback", MessageCallback([&](Message&, const DecodeFn&, const std::string&) {
                     std::unique_lock lk(mu);
                     inside = true;
                     cv.notify_all();
                     // Waiting releases the mutex, so the test thread can lock it while the
                     // callback is held here.
                     cv.wait(lk, [&] { return release; });
                 }));
    reader.start();
    reader.update_message(m, 1.0, json_decode(), "1");
    {
        std::unique_lock lk(mu);
        // Makes sure message 1 has left the queue before 2 and 3 go in; otherwise the final count
        // of 2 would depend on timing.
        cv.wait(lk, [&] { return inside; });
    }
    reader.update_message(m, 1.0, json_decode(), "2");
    reader.update_message(m, 1.0, json_decode(), "3");
    // Must not join: the callback is released only further down, so waiting for the thread here
    // would hang the test.
    reader.stop(false);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    reader.join();
    EXPECT_FALSE(reader.is_alive());
    // The running callback was allowed to finish, but the thread took nothing more after the stop,
    // so messages 2 and 3 are still queued.
    EXPECT_EQ(reader.queue().size(), 2u);
}

TEST(ThreadedNBXReader, StartAndStopOrder) {
    std::vector<std::string> log;
    std::mutex mu;
    ThreadedNBXReader reader;
    auto sub = std::make_shared<RecordingSubReader>(true, &log, "sub");
    sub->log_mutex = &mu;
    // Asks at the very moment the sub-reader starts whether the callback thread is already up, and
    // the answer becomes part of the log line.
    sub->on_start = [&] { return reader.is_alive() ? " after callbacks" : " before callbacks"; };
    reader.add_reader(sub);
    std::atomic<int> ticks{0};
    reader.add_periodic_function(0.01, utils::NamedFunction<void()>("tick", [&] {
                                     std::lock_guard lk(mu);
                                     // Only the first tick is logged, so the log has the same
                                     // length however often the function runs before the stop.
                                     if (ticks++ == 0) log.push_back("tick");
                                 }));
    reader.start();
    ASSERT_TRUE(eventually([&] { return ticks.load() > 0; }));
    // The join flag is passed on to sub-readers, so the log must say "sub stop" and not "sub stop
    // join".
    reader.stop(false);
    reader.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(log, (std::vector<std::string>{"sub start after callbacks", "tick", "sub stop"}));
}

TEST(ThreadedNBXReader, ConcurrentUpdatesAndReads) {
    ThreadedNBXReader reader;
    auto m = make_message();
    std::atomic<int> callbacks{0};
    m->set_entry("_callback",
                 MessageCallback([&](Message& msg, const DecodeFn&, const std::string&) {
                     (void)msg.signal("A")->value();
                     ++callbacks;
                 }));
    std::atomic<bool> lagging_seen{false};
    reader.set_on_lagging([&](double) { lagging_seen = true; });
    reader.start();
    constexpr int kUpdates = 400;
    // The two writers use separate ranges, 0 to 399 and 100000 to 100399, so a final value tells
    // which of them stored last.
    auto writer = [&](int base) {
        for (int i = 0; i < kUpdates; ++i)
            reader.update_message(m, 1.0, json_decode(),
                                  "{\"A\": " + std::to_string(base + i) + "}");
    };
    std::atomic<bool> done{false};
    auto value_reader = [&] {
        while (!done) {
            // Reading decodes whatever is pending, in competition with the writers, the other
            // reader and the callback thread. The exact value is open, but it must be a whole
            // number each time.
            const Json v = m->signal("A")->value();
            EXPECT_TRUE(v.is_number_integer());
            (void)m->number_entry("_period");
        }
    };
    std::thread w1(writer, 0), w2(writer, 100000), r1(value_reader), r2(value_reader);
    w1.join();
    w2.join();
    // Set only after both writers have ended, so the readers overlap with the whole run of
    // updates.
    done = true;
    r1.join();
    r2.join();
    // Newer bodies replace pending ones, but callbacks are not merged: 2 * 400 updates must give
    // 800 calls.
    ASSERT_TRUE(eventually([&] { return callbacks.load() == 2 * kUpdates; }));
    reader.stop(true);
    EXPECT_TRUE(lagging_seen.load());
    const int last = m->signal("A")->value().get<int>();
    // Each writer stores in rising order, so the last store is the final one of either writer: 399
    // or 100399.
    EXPECT_TRUE(last == kUpdates - 1 || last == 100000 + kUpdates - 1);
}

}  // namespace
}  // namespace nerio::nbx
