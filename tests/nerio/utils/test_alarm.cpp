#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "nerio/utils/alarm.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/logging.hpp"

namespace nerio::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.message();
    }
    return "no error";
}

// Starts the alarm thread and stops it at the end when it still runs.
struct RunningAlarm {
    AlarmThread alarm;
    explicit RunningAlarm(std::string name = "Alarm") : alarm(std::move(name)) { alarm.start(); }
    ~RunningAlarm() {
        if (alarm.is_alive()) alarm.stop();
    }
};

TEST(AlarmThread, FiresOnItsOwnThreadAfterTheDelayAndSetsTheExternalEvent) {
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    EventFlag fired;
    std::string thread_name;
    int seen_arg = 0;
    auto record = [&](int arg) {
        thread_name = logging::current_thread_name();
        seen_arg = arg;
        fired.set();
    };
    const auto t0 = Clock::now();
    RunningAlarm r;  // last: stopped before the locals its callbacks use go
    r.alarm.register_alarm(0.2, AlarmThread::Callback("record", [&] { record(7); }));
    EXPECT_TRUE(r.alarm.is_doing_alarm());
    ASSERT_TRUE(fired.wait(5.0));
    EXPECT_GE(seconds_since(t0), 0.19);
    EXPECT_EQ(thread_name, "Alarm");
    EXPECT_EQ(seen_arg, 7);
    EXPECT_FALSE(r.alarm.is_doing_alarm());
    EXPECT_EQ(r.alarm.remaining_time(), std::nullopt);
    EXPECT_EQ(r.alarm.callback(), std::nullopt);
    EXPECT_TRUE(r.alarm.is_set());
    EXPECT_TRUE(readable(r.alarm.fileno()));
    r.alarm.clear();
    EXPECT_FALSE(readable(r.alarm.fileno()));
    r.alarm.stop();
    const auto lines = log.messages();
    for (const char* line : {"Alarm thread is running", "Registering callback: 0, record",
                             "Received alarm request", "Done with alarm", "Doing callback"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST(AlarmThread, ReportsTheTimeLeftAndRefusesASecondAlarm) {
    RunningAlarm r;
    EXPECT_EQ(r.alarm.remaining_time(), std::nullopt);
    auto first = r.alarm.register_alarm(5, AlarmThread::no_callback);
    const double left = r.alarm.remaining_time().value();
    EXPECT_GT(left, 4.0);
    EXPECT_LE(left, 5.0);
    EXPECT_EQ(r.alarm.timeout(), 5.0);
    EXPECT_TRUE(r.alarm.time_of_trigger().has_value());
    EXPECT_LT(r.alarm.remaining_time().value(), left + 1e-9);
    EXPECT_EQ(error_text([&] { r.alarm.register_alarm(1, AlarmThread::no_callback); }),
              "Exception: Can't register new alarm if previous one is still running");
    EXPECT_EQ(r.alarm.callback(), first);
    r.alarm.cancel_alarm(first);
    EXPECT_EQ(r.alarm.remaining_time(), std::nullopt);
    EXPECT_FALSE(r.alarm.is_doing_alarm());
}

TEST(AlarmThread, ACancelledAlarmNeverFiresAndANewOneIsAcceptedAtOnce) {
    std::atomic<int> first_calls{0};
    EventFlag second_fired;
    RunningAlarm r;  // last: stopped before the locals its callbacks use go
    r.alarm.register_alarm(0.1, [&] { ++first_calls; });
    r.alarm.cancel_alarm();
    // Accepted right away (the cancellation is waited for, not refused).
    r.alarm.register_alarm(0.3, [&] { second_fired.set(); });
    ASSERT_TRUE(second_fired.wait(5.0));
    // The first would have fired well before the second.
    EXPECT_EQ(first_calls, 0);
    // The external event was set by the second alarm only.
    EXPECT_TRUE(r.alarm.is_set());
}

TEST(AlarmThread, ATimeoutWithoutAWholeNumberOfTicksFiresAtOnceOrWaits) {
    // No delay has an overflowing conversion to clock ticks: NaN and what
    // lies before now fire at once, what lies past any clock's range waits.
    nerio::testing::LogCapture log("nerio.utils.toolkit", logging::DEBUG);
    for (const double t : {std::nan(""), -std::numeric_limits<double>::infinity(), -1e300}) {
        SCOPED_TRACE(t);
        EventFlag fired;
        RunningAlarm r;
        r.alarm.register_alarm(t, [&] { fired.set(); });
        EXPECT_TRUE(fired.wait(5.0));
    }
    for (const double t : {1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(t);
        std::atomic<int> calls{0};
        RunningAlarm r;
        r.alarm.register_alarm(t, [&] { ++calls; });
        std::this_thread::sleep_for(50ms);
        r.alarm.cancel_alarm();
        EXPECT_EQ(calls, 0);
    }
}

TEST(AlarmThread, CancellingAnotherAlarmOrNoneFailsWithBothTexts) {
    RunningAlarm r;
    EXPECT_EQ(error_text([&] { r.alarm.cancel_alarm(); }),
              "Exception: Cannot cancel alarm with callback None, current alarm is None");
    auto old = r.alarm.register_alarm(0, AlarmThread::no_callback);
    ASSERT_TRUE(r.alarm.external_event().wait(5.0));
    r.alarm.register_alarm(5, AlarmThread::Callback("later", AlarmThread::no_callback));
    EXPECT_EQ(error_text([&] { r.alarm.cancel_alarm(old); }),
              "Exception: Cannot cancel alarm with callback <callback #1>, current alarm is "
              "later");
    EXPECT_TRUE(r.alarm.is_doing_alarm());
}

TEST(AlarmThread, RegisteringWaitsForTheThreadToStart) {
    AlarmThread alarm("late");
    EventFlag fired;
    auto registering =
        std::async(std::launch::async, [&] { alarm.register_alarm(0, [&] { fired.set(); }); });
    EXPECT_EQ(registering.wait_for(50ms), std::future_status::timeout);
    alarm.start();
    ASSERT_EQ(registering.wait_for(5s), std::future_status::ready);
    registering.get();
    EXPECT_TRUE(fired.wait(5.0));
    alarm.stop();
}

TEST(AlarmThread, StopCancelsThePendingAlarmAndRefusesAThreadThatDoesNotRun) {
    {
        AlarmThread never("never");
        EXPECT_EQ(error_text([&] { never.stop(); }),
                  "RuntimeError: Cannot stop alarm as alarm is not running (would lead to "
                  "deadlock)");
    }
    AlarmThread alarm;
    alarm.start();
    std::atomic<int> calls{0};
    alarm.register_alarm(0.2, [&] { ++calls; });
    const auto t0 = Clock::now();
    alarm.stop();
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_FALSE(alarm.is_alive());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(alarm.is_set());
    // Registering now would never fire: refused.
    EXPECT_EQ(error_text([&] { alarm.register_alarm(0, AlarmThread::no_callback); }),
              "RuntimeError: Cannot register alarm as alarm thread is not running");
    EXPECT_THROW(alarm.stop(), RuntimeError);
}

TEST(AlarmThread, DestroyingARunningAlarmThreadEndsItsAlarmAtOnce) {
    std::atomic<int> calls{0};
    const auto t0 = Clock::now();
    {
        AlarmThread alarm;
        alarm.start();
        alarm.register_alarm(30, [&] { ++calls; });
    }
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_EQ(calls, 0);
}

TEST(AlarmThread, ACallbackMayRegisterTheNextAlarm) {
    std::vector<double> at;
    std::mutex mu;
    EventFlag second;
    const auto t0 = Clock::now();
    RunningAlarm r;  // last: stopped before the locals its callbacks use go
    r.alarm.register_alarm(0, [&] {
        {
            std::lock_guard lk(mu);
            at.push_back(seconds_since(t0));
        }
        r.alarm.register_alarm(0.15, [&] {
            {
                std::lock_guard lk(mu);
                at.push_back(seconds_since(t0));
            }
            second.set();
        });
    });
    ASSERT_TRUE(second.wait(5.0));
    std::lock_guard lk(mu);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], 0.14);
}

// A cancel from inside a callback cannot wait for the thread to take the
// alarm up (the thread is running that callback): it drops the alarm itself.
TEST(AlarmThread, ACallbackMayCancelTheAlarmItRegistered) {
    std::atomic<int> late_calls{0};
    EventFlag done;
    RunningAlarm r;  // last: stopped before the locals its callbacks use go
    r.alarm.register_alarm(0, [&] {
        r.alarm.register_alarm(0.05, [&] { ++late_calls; });
        r.alarm.cancel_alarm();
        r.alarm.register_alarm(0.1, [&] { done.set(); });
    });
    ASSERT_TRUE(done.wait(5.0));
    EXPECT_EQ(late_calls, 0);
}

TEST(AlarmThread, AFailingCallbackEndsTheThreadAndLaterRegistrationsAreRefused) {
    auto& executor = ManagedThreadsExecutor::instance();
    std::atomic<int> crashes{0};
    executor.register_crash_callback([&](ManagedThread&) { ++crashes; });
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    {
        AlarmThread alarm;
        alarm.start();
        alarm.register_alarm(0, [] { throw ValueError("boom"); });
        alarm.join(5.0);
        EXPECT_FALSE(alarm.is_alive());
        EXPECT_TRUE(alarm.is_set());
        EXPECT_EQ(crashes, 1);
        EXPECT_TRUE(log.contains("Caught exception in thread"));
        EXPECT_THROW(alarm.register_alarm(0, AlarmThread::no_callback), RuntimeError);
    }
    executor.register_crash_callback(nullptr);
}

// Registrations from several threads at once: exactly one is accepted.
TEST(AlarmThread, ConcurrentRegistrationsCannotBothPass) {
    RunningAlarm r;
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> go{0};
        std::atomic<int> accepted{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++go;
                while (go < 4) std::this_thread::yield();
                try {
                    r.alarm.register_alarm(10, AlarmThread::no_callback);
                    ++accepted;
                } catch (const Error&) {
                    ++refused;
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(accepted, 1) << "round " << round;
        ASSERT_EQ(refused, 3);
        r.alarm.cancel_alarm();
    }
}

// A cancel that meets the end of the delay: either the cancel succeeds and
// the callback never runs, or it fails because the alarm has fired. The next
// alarm always waits its full delay.
TEST(AlarmThread, ACancelNeverSlipsBetweenTheDelayAndTheFiring) {
    std::atomic<int> fired{0};
    int cancelled = 0;
    RunningAlarm r;  // last: stopped before the locals its callbacks use go
    for (int round = 0; round < 100; ++round) {
        r.alarm.register_alarm(0.001 * (round % 3), [&] { ++fired; });
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 7)));
        try {
            r.alarm.cancel_alarm();
            ++cancelled;
        } catch (const Error&) {
        }
        // The alarm is over either way once nothing is pending; a fired
        // alarm is reset before its callback runs, so the callback may still
        // be on its way. Exactly one of the two outcomes, never both: a
        // surplus shows here in the next round at the latest.
        const auto t0 = Clock::now();
        while (r.alarm.is_doing_alarm() || fired + cancelled < round + 1) {
            ASSERT_LT(seconds_since(t0), 5.0);
            std::this_thread::yield();
        }
        ASSERT_EQ(fired + cancelled, round + 1) << "round " << round;
    }
    // No leftover wake-up: a new alarm is not taken for an immediate one.
    EventFlag done;
    const auto t0 = Clock::now();
    r.alarm.register_alarm(0.2, [&] { done.set(); });
    ASSERT_TRUE(done.wait(5.0));
    EXPECT_GE(seconds_since(t0), 0.19);
}

TEST(CancellableSleep, CallsDoneOnceWhenTheTimeHasRunOut) {
    EventFlag done;
    std::atomic<int> calls{0};
    std::string thread_name;
    CancellableSleep sleep(
        0.2,
        [&] {
            thread_name = logging::current_thread_name();
            ++calls;
            done.set();
        },
        "nap");
    const auto t0 = Clock::now();
    sleep.start();
    ASSERT_TRUE(done.wait(5.0));
    EXPECT_GE(seconds_since(t0), 0.19);
    sleep.join(5.0);
    EXPECT_FALSE(sleep.is_alive());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thread_name, "nap");
    sleep.stop();  // after the end: only joins
    EXPECT_EQ(calls, 1);
}

TEST(CancellableSleep, AZeroOrNegativeSleepCallsAtOnce) {
    for (double t : {0.0, -1.0}) {
        EventFlag done;
        CancellableSleep sleep(t, [&] { done.set(); });
        sleep.start();
        EXPECT_TRUE(done.wait(2.0)) << t;
        sleep.stop();
    }
}

// A stop at any moment after start ends the sleep at once, without the call:
// a stop lost between the flag test and the wait would leave the whole
// sleep to run.
TEST(CancellableSleep, AStopIsNeverLost) {
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> calls{0};
        CancellableSleep sleep(30, [&] { ++calls; });
        sleep.start();
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
        const auto t0 = Clock::now();
        sleep.stop();
        ASSERT_LT(seconds_since(t0), 5.0) << "round " << round;
        EXPECT_FALSE(sleep.is_alive());
        EXPECT_EQ(calls, 0);
    }
}

TEST(CancellableSleep, AStopBeforeStartDoesNotKeepTheSleepFromRunning) {
    EventFlag done;
    CancellableSleep sleep(0.05, [&] { done.set(); });
    sleep.stop(false);
    sleep.start();
    EXPECT_TRUE(done.wait(5.0));
    sleep.stop();
}

}  // namespace
}  // namespace nerio::utils
