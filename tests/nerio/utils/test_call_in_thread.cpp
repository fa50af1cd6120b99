/*
 * Runs calls on a recorder object through a proxy and checks on which thread, in what order and
 * how often they ran. Before start and after stop the caller's thread does the work; in between, a
 * named call goes into a queue that one worker empties. The recorder notes the current thread's
 * name beside each operation, and the tests compare those notes once sync has returned. The
 * fixture resets the process-wide executor around each test, because proxies register their
 * threads there. Calls to sync that might hang run in a separate task, so that a five-second wait
 * can report the hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "nerio/utils/call_in_thread.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/logging.hpp"

namespace nerio::utils {
namespace {

using namespace std::chrono_literals;

// A target that records which operation ran on which thread.
struct Recorder {
    // Guards calls, which the worker and the callers' threads may append to at the same moment.
    std::mutex mu;
    std::vector<std::string> calls;
    int level = 3;  // a plain value read through the proxy

    // Appends the text and the running thread's name, such as "a@MainThread", under the lock. The
    // result 42 gives the proxy a return value to drop: the first test asserts that call yields
    // void even for this method.
    int note(std::string what) {
        std::lock_guard lk(mu);
        calls.push_back(what + "@" + logging::current_thread_name());
        return 42;
    }
    // Returns a copy made under the lock, so that a test can compare it while other threads may
    // still be appending.
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return calls;
    }
};

using Proxy = CallInThreadObject<Recorder>;

class CallInThread : public ::testing::Test {
  protected:
    void SetUp() override { ManagedThreadsExecutor::instance().reset(); }
    // The crash callback goes first: the one a test installs refers to a counter on that test's
    // stack, which is gone by now.
    void TearDown() override {
        ManagedThreadsExecutor::instance().register_crash_callback(nullptr);
        ManagedThreadsExecutor::instance().reset();
    }
    std::shared_ptr<Recorder> target = std::make_shared<Recorder>();
};

TEST_F(CallInThread, BeforeStartCallsRunOnTheCallersThread) {
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    auto proxy = Proxy::create(target, "worker");
    EXPECT_FALSE(proxy->is_alive());
    // The proxy's thread is registered on creation, before start. The count of 1 holds only
    // because SetUp removed what earlier tests left in the executor.
    EXPECT_EQ(ManagedThreadsExecutor::instance().threads().size(), 1u);
    static_assert(std::is_void_v<decltype(proxy->call("note", &Recorder::note, "x"))>);
    proxy->call("note", &Recorder::note, std::string("a"));
    EXPECT_EQ(target->seen(), std::vector<std::string>{"a@MainThread"});
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().message, "Running local: note");
    EXPECT_EQ(log.lines().back().level, logging::INFO);
    EXPECT_EQ(proxy->target().level, 3);
    // With nothing queued and no worker, sync has nothing to wait for and reports success.
    EXPECT_TRUE(proxy->sync());
}

TEST_F(CallInThread, QueuedCallsRunInOrderOnTheProxysThread) {
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    auto proxy = Proxy::create(target, "worker", {}, {"quiet"});
    proxy->start();
    // Hold the worker so that the next three calls wait in the queue.
    EventFlag holding;
    EventFlag release;
    proxy->call("hold", [&](Recorder&) {
        holding.set();
        release.wait(5.0);
    });
    // The worker must have taken "hold" out of the queue before the others are added. Otherwise
    // "hold" could be logged with up to three calls behind it instead of none.
    ASSERT_TRUE(holding.wait(5.0));
    proxy->call("one", &Recorder::note, std::string("1"));
    proxy->call("two", &Recorder::note, std::string("2"));
    proxy->call("quiet", &Recorder::note, std::string("3"));
    release.set();
    EXPECT_TRUE(proxy->sync());
    EXPECT_EQ(target->seen(), (std::vector<std::string>{"1@worker", "2@worker", "3@worker"}));
    std::vector<std::pair<int, std::string>> lines;
    for (auto& l : log.lines()) {
        // Keeps only the start and end lines of calls, since the same logger may carry other
        // messages.
        if (l.message.rfind("Running", 0) == 0 || l.message.find(" done") != std::string::npos) {
            lines.emplace_back(l.level, l.message);
        }
    }
    // The count is what remains after a call is taken out: three calls wait behind "hold", so
    // "one" sees 2, "two" sees 1 and "quiet" sees 0. "quiet" logs at DEBUG because its name was in
    // the last argument of create.
    const std::vector<std::pair<int, std::string>> expected = {
        {logging::INFO, "Running hold (0 in queue)"},   {logging::INFO, "hold done"},
        {logging::INFO, "Running one (2 in queue)"},    {logging::INFO, "one done"},
        {logging::INFO, "Running two (1 in queue)"},    {logging::INFO, "two done"},
        {logging::DEBUG, "Running quiet (0 in queue)"}, {logging::DEBUG, "quiet done"}};
    EXPECT_EQ(lines, expected);
    proxy->stop();
}

TEST_F(CallInThread, PrivateAndNestedCallsRunAtOnce) {
    auto proxy = Proxy::create(target, "worker");
    proxy->start();
    // The leading underscore in the name makes the call skip the queue and run on the caller's
    // thread, although the worker is running.
    proxy->call("_private", &Recorder::note, std::string("p"));
    // A queued call that calls the proxy again: the inner call runs nested,
    // on the proxy's thread, instead of waiting behind the queue.
    proxy->call("outer", [&](Recorder& r) {
        r.note("outer-begin");
        proxy->call("inner", &Recorder::note, std::string("inner"));
        r.note("outer-end");
    });
    EXPECT_TRUE(proxy->sync());
    EXPECT_EQ(target->seen(), (std::vector<std::string>{"p@MainThread", "outer-begin@worker",
                                                        "inner@worker", "outer-end@worker"}));
    proxy->stop();
}

TEST_F(CallInThread, RecoverReceivesTheErrorAndTheQueueGoesOn) {
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    std::vector<std::string> recovered;
    // The handler gets only an exception pointer, so it rethrows to reach the message. It runs on
    // the worker, and the vector needs no lock because the test reads it after sync.
    auto proxy = Proxy::create(target, "worker", [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const Error& err) {
            recovered.push_back(err.message() + "@" + logging::current_thread_name());
        }
    });
    proxy->start();
    proxy->call("fail", [](Recorder&) { throw ValueError("bad"); });
    proxy->call("after", &Recorder::note, std::string("after"));
    EXPECT_TRUE(proxy->sync());
    EXPECT_EQ(recovered, std::vector<std::string>{"bad@worker"});
    EXPECT_EQ(target->seen(), std::vector<std::string>{"after@worker"});
    EXPECT_FALSE(log.contains("fail done"));
    EXPECT_TRUE(proxy->is_alive());
    proxy->stop();
}

// After a crash the worker is gone: sync reports the calls left unrun
// instead of waiting for ever.
TEST_F(CallInThread, ACrashEndsTheThreadAndSyncReturnsInsteadOfHanging) {
    std::atomic<int> crashes{0};
    ManagedThreadsExecutor::instance().register_crash_callback([&](ManagedThread&) { ++crashes; });
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    auto proxy = Proxy::create(target, "worker");
    proxy->start();
    // Holds the worker until "fail" and "never" are both queued, so that the crash surely leaves
    // one call unrun and sync has to return false.
    EventFlag release;
    proxy->call("hold", [&](Recorder&) { release.wait(5.0); });
    proxy->call("fail", [](Recorder&) { throw ValueError("bad"); });
    proxy->call("never", &Recorder::note, std::string("never"));
    release.set();
    auto synced = std::async(std::launch::async, [&] { return proxy->sync(); });
    ASSERT_EQ(synced.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(synced.get());
    // sync may return before the thread has fully ended, so the checks on liveness and on the
    // crash count wait for the join.
    proxy->join(5.0);
    EXPECT_FALSE(proxy->is_alive());
    EXPECT_TRUE(proxy->is_running);  // a crash leaves the flag as it was
    EXPECT_EQ(crashes, 1);
    EXPECT_TRUE(log.contains("Caught exception in thread"));
    EXPECT_TRUE(target->seen().empty());
}

TEST_F(CallInThread, AfterStopCallsRunLocallyAndSyncReturns) {
    auto proxy = Proxy::create(target, "worker");
    proxy->start();
    proxy->call("one", &Recorder::note, std::string("1"));
    EXPECT_TRUE(proxy->sync());
    proxy->stop();
    EXPECT_FALSE(proxy->is_alive());
    proxy->call("two", &Recorder::note, std::string("2"));
    EXPECT_EQ(target->seen(), (std::vector<std::string>{"1@worker", "2@MainThread"}));
    auto synced = std::async(std::launch::async, [&] { return proxy->sync(); });
    ASSERT_EQ(synced.wait_for(5s), std::future_status::ready);
    // True here, unlike after a crash: the one queued call ran before the stop, and "two" ran on
    // the caller's thread without entering the queue.
    EXPECT_TRUE(synced.get());
}

TEST_F(CallInThread, SyncOnTheProxysOwnThreadIsRefused) {
    auto proxy = Proxy::create(target, "worker");
    proxy->start();
    std::string refused;
    // The error is caught inside the queued call, so the worker survives and the sync from the
    // other thread below can still succeed.
    proxy->call("self_sync", [&](Recorder&) {
        try {
            proxy->sync();
        } catch (const RuntimeError& e) {
            refused = e.message();
        }
    });
    auto synced = std::async(std::launch::async, [&] { return proxy->sync(); });
    ASSERT_EQ(synced.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(synced.get());
    EXPECT_EQ(refused, "Cannot sync on the proxy's own thread: it would wait for itself");
    proxy->stop();
}

TEST_F(CallInThread, AStopBeforeStartLeavesTheProxyUsable) {
    auto proxy = Proxy::create(target, "worker");
    proxy->stop(false);
    proxy->start();
    proxy->call("one", &Recorder::note, std::string("1"));
    EXPECT_TRUE(proxy->sync());
    EXPECT_EQ(target->seen(), std::vector<std::string>{"1@worker"});
    proxy->stop();
}

TEST_F(CallInThread, CreationIsRefusedOnceTheExecutorIsShutDown) {
    // Creation fails because the proxy registers with the executor at once. The reset in TearDown
    // opens the executor again for later tests.
    ManagedThreadsExecutor::instance().shutdown();
    try {
        Proxy::create(target, "late");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "We are closed, come back never");
    }
}

// Calls from several threads while the proxy is stopped: nothing hangs, no
// call runs twice, and every call made after stop() returned runs locally.
TEST_F(CallInThread, CallsRacingAStopNeverHang) {
    for (int round = 0; round < 20; ++round) {
        auto t = std::make_shared<Recorder>();
        auto proxy = Proxy::create(t, "worker");
        proxy->start();
        std::atomic<bool> stopped{false};
        std::atomic<int> after_stop{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < 3; ++c) {
            callers.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    // Read before the call is made. The flag is set only after stop returned, so
                    // true proves that the whole call comes after the stop; an "early" call may
                    // still overlap it and run on either thread.
                    const bool late = stopped;
                    proxy->call("note", &Recorder::note, std::string(late ? "late" : "early"));
                    if (late) ++after_stop;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        proxy->stop();
        stopped = true;
        for (auto& c : callers) c.join();
        auto synced = std::async(std::launch::async, [&] { return proxy->sync(); });
        ASSERT_EQ(synced.wait_for(5s), std::future_status::ready);
        int late_runs = 0;
        for (auto& s : t->seen()) {
            if (s.rfind("late@", 0) == 0) {
                ++late_runs;
                EXPECT_NE(s, "late@worker");
            }
        }
        // Equal counts mean that no late call was lost or run twice.
        EXPECT_EQ(late_runs, after_stop);
        ManagedThreadsExecutor::instance().reset();
    }
}

}  // namespace
}  // namespace nerio::utils
