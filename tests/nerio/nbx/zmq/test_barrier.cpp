// The two-party barrier's states: release, time-out, abort, reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "nerio/nbx/zmq/aio.hpp"
#include "nerio/nbx/zmq/barrier.hpp"
#include "nerio/nbx/zmq/queue.hpp"

namespace nerio::nbx::zmq {
namespace {

using namespace std::chrono_literals;

// Waits on another thread; the future holds "ok" or "broken".
std::future<std::string> party(ThreadBarrier& b, std::optional<double> timeout = std::nullopt) {
    // The async policy forces a thread of its own; a deferred call would not start waiting until
    // get(). The barrier is captured by reference and must outlive the future.
    return std::async(std::launch::async, [&b, timeout] {
        try {
            b.wait(timeout);
            return std::string("ok");
        } catch (const BrokenBarrierError&) {
            return std::string("broken");
        }
    });
}

void wait_for_waiters(const ThreadBarrier& b, int n) {
    // Polls for about one second at most, 200 times 5 ms. The assertion that follows leaves only
    // this helper, not the calling test.
    for (int i = 0; i < 200 && b.n_waiting() != n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(b.n_waiting(), n);
}

TEST(ThreadBarrier, RendezvousAndReuse) {
    ThreadBarrier b(2, 2.0);
    for (int round = 0; round < 3; ++round) {
        auto other = party(b);
        EXPECT_NO_THROW(b.wait());
        EXPECT_EQ(other.get(), "ok");
        EXPECT_FALSE(b.broken());
    }
}

TEST(ThreadBarrier, WaitsWithoutAWholeNumberOfTicksEndAtOnce) {
    // NaN and what lies before now are no wait at all, for the barrier and
    // for the queue; no value has an overflowing conversion to clock ticks.
    for (const double t : {std::nan(""), -std::numeric_limits<double>::infinity(), -1e300}) {
        SCOPED_TRACE(t);
        ThreadBarrier b(2);
        // Nobody else comes, so a wait of no length breaks the barrier at once.
        EXPECT_THROW(b.wait(t), BrokenBarrierError);
        BlockingQueue<int> q;
        EXPECT_THROW(q.get(t), QueueEmpty);
        q.put_nowait(1);
        // The time-out matters only for an empty queue; an item already there is returned even
        // with no wait allowed.
        EXPECT_EQ(q.get(t), 1);
        EventLoop loop;
        bool ran = false;
        loop.call_later(t, [&] { ran = true; });
        loop.run_until([&] { return ran; });
    }
    BlockingQueue<int> q;
    q.put_nowait(2);
    // A huge time-out must not overflow into the past, and the queued item comes back without
    // waiting.
    EXPECT_EQ(q.get(1e300), 2);
}

TEST(ThreadBarrier, TimeOutBreaksUntilReset) {
    ThreadBarrier b(2, 0.1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(b.wait(), BrokenBarrierError);  // the default time-out
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_TRUE(b.broken());
    const auto t1 = std::chrono::steady_clock::now();
    // The longer time-out of 5 s plays no part: a broken barrier refuses new parties immediately
    // until it is reset.
    EXPECT_THROW(b.wait(5.0), BrokenBarrierError);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 50ms) << "fails at once while broken";
    b.reset();
    auto other = party(b);
    EXPECT_NO_THROW(b.wait(2.0));
    EXPECT_EQ(other.get(), "ok");
}

TEST(ThreadBarrier, AbortAndResetFailTheWaitingParty) {
    struct Case {
        const char* name;
        void (ThreadBarrier::*action)();
        // Both actions fail the party already waiting, but only abort leaves the barrier broken
        // for later ones.
        bool broken_after;
    } cases[] = {
        {"abort", &ThreadBarrier::abort, true},
        {"reset", &ThreadBarrier::reset, false},
    };
    for (const auto& c : cases) {
        ThreadBarrier b(2);
        auto waiting = party(b, 10.0);
        // The party has to be inside wait before the action. A reset that came too early would
        // fail nobody, and the party would then sit out its 10 s.
        wait_for_waiters(b, 1);
        (b.*c.action)();
        EXPECT_EQ(waiting.get(), "broken") << c.name;
        EXPECT_EQ(b.broken(), c.broken_after) << c.name;
    }
}

}  // namespace
}  // namespace nerio::nbx::zmq
