#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/event_gate.hpp"
#include "nerio/utils/scope.hpp"

namespace nerio::utils {
namespace {

using namespace std::chrono_literals;

// Calls the gate on another thread; `ended` tells when the call returned.
struct GateCaller {
    explicit GateCaller(const EventGate& gate)
        : done(std::async(std::launch::async, [&gate] { gate(); })) {}
    bool ended_within(std::chrono::milliseconds limit) {
        return done.wait_for(limit) == std::future_status::ready;
    }
    std::future<void> done;
};

TEST(EventGate, CallsWaitUntilEnabledThenRunTheCallbackOncePerCall) {
    std::atomic<int> runs{0};
    EventGate gate([&] { ++runs; });
    GateCaller first(gate);
    GateCaller second(gate);
    // A failed assertion leaving the test early must not leave a caller
    // blocked behind the gate.
    const ScopeExit release_on_exit{[&gate] { gate.terminate(); }};
    // Still held: nothing has enabled the gate.
    EXPECT_FALSE(first.ended_within(50ms));
    EXPECT_EQ(runs, 0);
    gate.enable();
    ASSERT_TRUE(first.ended_within(5s));
    ASSERT_TRUE(second.ended_within(5s));
    EXPECT_EQ(runs, 2);
    // Enabled: calls pass at once on the calling thread.
    gate();
    gate();
    EXPECT_EQ(runs, 4);
}

TEST(EventGate, DisableHoldsCallsAgainAndTerminateReleasesThemWithoutRunning) {
    std::atomic<int> runs{0};
    EventGate gate([&] { ++runs; });
    gate.enable();
    gate.disable();
    GateCaller held(gate);
    GateCaller held_too(gate);
    // A failed assertion leaving the test early must not leave a caller
    // blocked behind the gate.
    const ScopeExit release_on_exit{[&gate] { gate.terminate(); }};
    EXPECT_FALSE(held.ended_within(50ms));
    gate.terminate();
    ASSERT_TRUE(held.ended_within(5s));
    ASSERT_TRUE(held_too.ended_within(5s));
    EXPECT_EQ(runs, 0);

    // Terminated for good: calls return at once, nothing reopens the gate.
    gate.enable();
    gate();
    gate.disable();
    gate();
    gate.terminate();
    gate();
    EXPECT_EQ(runs, 0);
}

TEST(EventGate, ACallbackErrorReachesTheCallerAndLeavesTheGateAsItWas) {
    int calls = 0;
    EventGate gate([&] {
        if (++calls == 1) throw ValueError("boom");
    });
    gate.enable();
    EXPECT_THROW(gate(), ValueError);
    EXPECT_NO_THROW(gate());
    EXPECT_EQ(calls, 2);
}

TEST(EventGate, DropsTheCallbackResultAndPresentsItsIdentity) {
    int runs = 0;
    auto callback = [&] {
        ++runs;
        return 42;
    };
    EventGate gate(NamedFunction<void()>("on_frame", callback, "Handles one frame."));
    static_assert(std::is_void_v<decltype(gate())>);
    gate.enable();
    gate();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(gate.name(), "on_frame");
    EXPECT_EQ(gate.doc(), "Handles one frame.");
    ASSERT_TRUE(gate.wrapped());
}

// Many callers against a controller that opens and closes the gate: every
// caller must end once the gate is terminated (no lost release), and the
// callback never runs after the terminate has been seen.
TEST(EventGate, ManyCallersNeverMissTheRelease) {
    std::atomic<int> runs{0};
    EventGate gate([&] { ++runs; });
    std::atomic<bool> stop{false};
    std::vector<std::future<int>> callers;
    for (int t = 0; t < 8; ++t) {
        callers.push_back(std::async(std::launch::async, [&] {
            int calls = 0;
            while (!stop) {
                gate();
                ++calls;
            }
            return calls;
        }));
    }
    for (int i = 0; i < 200; ++i) {
        gate.enable();
        std::this_thread::yield();
        gate.disable();
    }
    stop = true;
    gate.terminate();
    for (auto& c : callers) {
        ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
        c.get();
    }
    const int after = runs;
    gate();
    EXPECT_EQ(runs, after);
}

}  // namespace
}  // namespace nerio::utils
