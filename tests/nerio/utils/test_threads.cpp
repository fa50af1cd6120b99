/*
 * Runs the toolkit's thread classes on real OS threads and checks starting, joining, stopping,
 * naming, crash reports, periodic pauses and release of the last owner. A body that needs its own
 * thread object reaches it through a raw pointer, set after construction and before start().
 * Results come back through atomics, a mutex or the captured log, and are read after a join, a
 * stop or a bounded wait. The executor, its crash callback and the task directory are shared by
 * the whole process, so the fixture restores them after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "nerio/utils/alarm.hpp"
#include "nerio/utils/call_in_thread.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/threads.hpp"
#include "thread_test_support.hpp"

namespace nerio::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::at_thread_exit;
using testing::CaptureToolkitLog;
using testing::eventually;
using testing::Spinner;

// Gives the name the kernel holds for a thread of this process, without the newline that ends the
// comm file. The thread must still be alive: once it has ended its /proc entry is gone and the
// result is empty.
std::string kernel_name(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

class Threads : public ::testing::Test {
  protected:
    void TearDown() override {
        // Crash callbacks in these tests capture locals of the test body by reference. Those are
        // gone by now, so a callback left registered would let a crash in a later test write to
        // dead stack memory.
        ManagedThreadsExecutor::instance().register_crash_callback(nullptr);
        ManagedThreadsExecutor::instance().reset();
        // Undoes the redirection made by the kernel name test, which would otherwise carry over to
        // every thread started later.
        detail::set_task_dir("/proc/self/task");
    }
};

TEST_F(Threads, LifecycleFlagsAndIdentity) {
    Spinner t;
    EXPECT_FALSE(t.is_running);
    EXPECT_FALSE(t.is_alive());
    EXPECT_EQ(t.ident(), std::nullopt);
    EXPECT_EQ(t.native_id(), std::nullopt);
    t.join();  // never started: returns at once
    t.stop();  // before start: clears the flag, returns
    EXPECT_FALSE(t.is_running);

    t.start();
    EXPECT_TRUE(t.is_running);
    EXPECT_TRUE(t.is_alive());
    const auto ident = t.ident();
    const auto tid = t.native_id();
    // Both ids must be present as soon as start() returns, with no extra wait.
    ASSERT_TRUE(ident && tid);
    EXPECT_THROW(t.start(), RuntimeError);

    const auto t0 = Clock::now();
    t.join(0.05);  // does not end by itself
    // The argument of join() is in seconds, so 0.05 is 50 ms. Just the lower bound is checked,
    // because a loaded machine may return later.
    EXPECT_GE(Clock::now() - t0, 50ms);
    EXPECT_TRUE(t.is_alive());

    t.stop();
    EXPECT_FALSE(t.is_alive());
    // The ids outlive the OS thread: they still equal the values taken while it ran.
    EXPECT_EQ(t.ident(), ident);
    EXPECT_EQ(t.native_id(), tid);
    t.join();  // ended: returns at once
}

TEST_F(Threads, StopFromItsOwnTarget) {
    std::atomic<bool> refused{false};
    std::atomic<bool> flag_after{true};
    // The lambda is written before the thread object exists, so it captures this pointer by
    // reference and reads it once the thread runs. Assigning it after start() would be a data
    // race.
    EasyThread* self = nullptr;
    EasyThread t(
        [&] {
            try {
                // A waiting stop() here would have the thread join itself, so it throws. The run
                // flag is already lowered by then, which is why flag_after ends up false and a
                // loop on the flag would still finish.
                self->stop();
            } catch (const RuntimeError&) {
                refused = true;
            }
            flag_after = self->is_running.load();
        },
        "self-stop");
    self = &t;
    t.start();
    t.join(5.0);
    EXPECT_FALSE(t.is_alive());
    EXPECT_TRUE(refused);
    EXPECT_FALSE(flag_after);

    std::atomic<int> loops{0};
    EasyThread u(
        [&] {
            while (self->is_running) {
                // stop(false) lowers the flag without waiting, so the thread may call it on
                // itself. The third round brings loops to 3, the loop condition then fails, and
                // the count stays at 3.
                if (++loops == 3) self->stop(false);
            }
        },
        "soft-stop");
    // The pointer can be reused because the first thread has been joined and no longer reads it.
    self = &u;
    u.start();
    u.join(5.0);
    EXPECT_FALSE(u.is_alive());
    EXPECT_EQ(loops, 3);
}

TEST_F(Threads, KernelNameIsTheFirstFifteenBytesAndStaysOnRename) {
    EasyThread* self = nullptr;
    std::atomic<bool> renamed{false};
    std::string in_log;
    CaptureToolkitLog log;
    EasyThread t(
        [&] {
            while (!renamed) std::this_thread::sleep_for(1ms);
            toolkit_logger().warning("after rename");
            while (self->is_running) std::this_thread::sleep_for(1ms);
        },
        "NBX ZMQ RPC Dispatcher");
    self = &t;
    t.start();
    EXPECT_EQ(t.name(), "NBX ZMQ RPC Dispatcher");
    // Linux keeps 15 bytes of a thread name plus a terminating zero, so the 22-byte name is cut
    // after "Dis", while name() still gives all of it.
    EXPECT_EQ(kernel_name(*t.native_id()), "NBX ZMQ RPC Dis");
    t.set_name("Renamed");
    // Raised after set_name(), so that the warning is sure to be logged under the new name.
    renamed = true;
    // The body goes on spinning on its run flag after the warning, which keeps the /proc entry
    // readable for the second look at the kernel name.
    ASSERT_TRUE(eventually([&] { return log->count_containing("after rename") == 1; }));
    EXPECT_EQ(t.name(), "Renamed");
    EXPECT_EQ(kernel_name(*t.native_id()), "NBX ZMQ RPC Dis");
    EXPECT_EQ(log->lines().back(), "WARNING: Renamed: after rename");
    t.stop();
}

TEST_F(Threads, AThreadWhoseKernelNameCannotBeWrittenStillRuns) {
    detail::set_task_dir("/nonexistent/task");
    CaptureToolkitLog log;
    std::atomic<bool> ran{false};
    EasyThread t([&] { ran = true; }, "unnamed-kernel");
    t.start();
    t.join(5.0);
    EXPECT_TRUE(ran);
    ASSERT_EQ(log->count_containing("Could not set the kernel name of thread unnamed-kernel"), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // prefix holds the new thread's name, which shows that the warning is logged from that thread
    // and not from the one calling start().
    EXPECT_EQ(log->lines()[0].rfind("WARNING: unnamed-kernel: ", 0), 0u) << log->lines()[0];
}

TEST_F(Threads, EqualityWithItsOwnOsThread) {
    std::atomic<bool> same{false}, current{false};
    EasyThread* self = nullptr;
    EasyThread t(
        [&] {
            same = (*self == std::this_thread::get_id());
            current = EasyThread::current() == self;
        },
        "eq");
    self = &t;
    // Has the same name as t, so that the inequality below shows names play no part in comparing
    // threads.
    Spinner other("eq");
    // Before start() there is no OS thread to be equal to.
    EXPECT_FALSE(t == std::this_thread::get_id());
    t.start();
    t.join(5.0);
    EXPECT_TRUE(same);
    EXPECT_TRUE(current);
    EXPECT_TRUE(t == t);
    EXPECT_FALSE(t == other);
    // The test's own thread was not started through EasyThread, so it has no current object.
    EXPECT_EQ(EasyThread::current(), nullptr);
}

TEST_F(Threads, ScopeStartsAndStops) {
    Spinner t;
    {
        // Starts the thread at once. Leaving the block normally stops it and waits, so the checks
        // after it need no join.
        Scope running(t);
        EXPECT_TRUE(t.is_alive());
    }
    EXPECT_FALSE(t.is_alive());
    EXPECT_FALSE(t.is_running);

    Spinner u;
    EXPECT_THROW(
        {
            Scope running(u);
            throw ValueError("leaving");
        },
        ValueError);
    EXPECT_FALSE(u.is_running);  // told to stop, not waited for
    u.join(5.0);
    EXPECT_FALSE(u.is_alive());
}

TEST_F(Threads, CrashIsLoggedOnceAndReportedOnce) {
    CaptureToolkitLog log;
    std::vector<ManagedThread*> reported;
    // The callback runs on the crashing thread, hence the lock. The reads below do without it
    // because the thread has been joined by then.
    std::mutex mu;
    ManagedThreadsExecutor::instance().register_crash_callback([&](ManagedThread& th) {
        std::lock_guard lk(mu);
        reported.push_back(&th);
    });
    EasyThread t([] { throw ValueError("boom"); }, "crasher");
    t.start();
    t.join(5.0);
    EXPECT_FALSE(t.is_alive());
    EXPECT_TRUE(t.is_running);  // a crash leaves the flag alone
    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "ERROR: crasher: Caught exception in thread\n"
              "invalid value: boom");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], &t);

    // Without a callback only the log line.
    ManagedThreadsExecutor::instance().register_crash_callback(nullptr);
    EasyThread u([] { throw RuntimeError("again"); }, "crasher2");
    u.start();
    u.join(5.0);
    // The count runs over the whole test: one line from each of the two crashes. It must still be
    // 2 after the interrupted thread.
    EXPECT_EQ(log->count_containing("Caught exception in thread"), 2u);
    EXPECT_EQ(reported.size(), 1u);

    // Interruption ends the thread without the log line or the report.
    EasyThread v([] { throw Interrupted{}; }, "interrupted");
    v.start();
    v.join(5.0);
    EXPECT_EQ(log->count_containing("Caught exception in thread"), 2u);
}

// The thread facility's own report on stderr: one line per error that
// leaves a thread, whatever logging is set up.
TEST_F(Threads, AnErrorLeavingAThreadIsReportedOnOneLine) {
    CaptureToolkitLog log;
    struct Case {
        const char* name;
        std::function<void()> target;
        std::function<void(ManagedThread&)> crash_callback;
        const char* report;
    };
    // In the last row the crash callback itself throws. Its error gets a line of its own, ahead of
    // the error that ended the thread, so neither hides the other.
    const Case cases[] = {
        {"crasher 3", [] { throw ValueError("boom"); }, nullptr,
         "thread 'crasher 3' ended early: invalid value: boom\n"},
        {"interrupted", [] { throw Interrupted{}; }, nullptr,
         "thread 'interrupted' ended early: interrupted (Ctrl-C)\n"},
        {"crasher 4", [] { throw ValueError("boom"); },
         [](ManagedThread&) { throw RuntimeError("no crash report"); },
         "thread 'crasher 4' ended early: runtime error: no crash report\n"
         "thread 'crasher 4' ended early: invalid value: boom\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedThreadsExecutor::instance().register_crash_callback(c.crash_callback);
        EasyThread t(c.target, c.name);
        ::testing::internal::CaptureStderr();
        t.start();
        t.join(5.0);
        // The comparison is exact and capture ends right after join(), so the report has to be
        // complete by then and nothing else may reach stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
        EXPECT_FALSE(t.is_alive());
    }
}

// Wraps a function under the name "tick", since a periodic thread given no name of its own refuses
// a function without one.
NamedFunction<void()> named_tick(std::function<void()> f) {
    return {"tick", std::move(f)};
}

TEST_F(Threads, PeriodicNames) {
    NamedFunction<void()> tick = named_tick([] {});
    // The name is the function's name, a dash and the pause in seconds with three decimals, so 2
    // becomes "tick-2.000".
    EXPECT_EQ(PeriodicThread(0.5, tick).name(), "tick-0.500");
    EXPECT_EQ(PeriodicThread(2, tick).name(), "tick-2.000");
    NamedFunction<void(int)> tick1("tick", [](int) {});
    EXPECT_EQ(PeriodicThread(0.5, wrapped_partial(tick1, 1)).name(), "tick-0.500");
    NamedFunction<void()> renamed_partial = wrapped_partial(tick1, 1);
    renamed_partial.set_name("");
    EXPECT_EQ(PeriodicThread(0.25, renamed_partial).name(), "tick-0.250");
    try {
        PeriodicThread(0.5, [] {});
        ADD_FAILURE() << "named after a function without a name";
    } catch (const AttributeError& e) {
        EXPECT_EQ(e.message(),
                  "a periodic thread given no name is named after its function, and this "
                  "function has no name");
    }
    // An explicit name is used as it stands, with no pause appended, and lifts the need for a
    // named function. The empty braces stand for no stop function.
    EXPECT_EQ(PeriodicThread(
                  0.5, [] {}, {}, std::string("Heartbeat"))
                  .name(),
              "Heartbeat");
}

TEST_F(Threads, PeriodicPausesAfterEachCall) {
    std::mutex mu;
    std::vector<Clock::time_point> starts, ends;
    PeriodicThread p(0.05, named_tick([&] {
                         // Held through the whole call, so whoever takes the lock finds as many
                         // ends as starts and the indexing below stays in range.
                         std::lock_guard lk(mu);
                         starts.push_back(Clock::now());
                         std::this_thread::sleep_for(10ms);
                         ends.push_back(Clock::now());
                     }));
    const auto t0 = Clock::now();
    p.start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return starts.size() >= 3;
    }));
    // Must come before the lock below: stop() waits for a running call, and a call waiting for mu
    // would never finish.
    p.stop();
    std::lock_guard lk(mu);
    EXPECT_LT(starts[0] - t0, 1s);
    // The pause is counted from the end of one call to the start of the next. With 10 ms of work
    // and a 50 ms pause, starts lie at least 60 ms apart.
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - ends[i - 1], 50ms);
    EXPECT_TRUE(p.executed_event().is_set());
}

TEST_F(Threads, PeriodicWithoutPause) {
    std::atomic<int> calls{0};
    PeriodicThread p(0, named_tick([&] { ++calls; }));
    p.start();
    EXPECT_TRUE(eventually([&] { return calls >= 100; }, 2.0));
    p.stop();
}

TEST_F(Threads, ResetTimerAndStopCutThePauseShort) {
    std::atomic<int> calls{0};
    PeriodicThread p(30.0, named_tick([&] { ++calls; }));
    p.reset_timer();  // before start: no effect on the first pause
    p.start();
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    // Gives the thread time to enter its pause, and gives a reset kept from before start() time to
    // show up as a second call.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);
    p.reset_timer();
    // The wait gives up after 5 s, well inside the 30 s pause, so a second call can come only from
    // the reset.
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    const auto t0 = Clock::now();
    p.stop();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_FALSE(p.is_alive());
    EXPECT_EQ(calls, 2);
}

TEST_F(Threads, StopDuringACallWaitsForIt) {
    std::atomic<bool> in_call{false}, release{false};
    std::atomic<int> calls{0};
    std::atomic<int> stop_funcs{0};
    std::atomic<bool> stop_func_saw_flag_down{false};
    PeriodicThread* self = nullptr;
    PeriodicThread p(30.0, named_tick([&] {
                         ++calls;
                         in_call = true;
                         while (!release) std::this_thread::sleep_for(1ms);
                     }),
                     [&] {
                         ++stop_funcs;
                         // The stop function runs after the flag is lowered and before stop()
                         // waits. The order matters: it is what releases the blocked call, so
                         // waiting first would hang.
                         stop_func_saw_flag_down = !self->is_running;
                         release = true;
                     });
    self = &p;
    p.start();
    ASSERT_TRUE(eventually([&] { return in_call.load(); }));
    p.stop();
    EXPECT_FALSE(p.is_alive());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stop_funcs, 1);
    EXPECT_TRUE(stop_func_saw_flag_down);
}

TEST_F(Threads, PeriodicCrashEndsTheThread) {
    CaptureToolkitLog log;
    std::atomic<int> reports{0};
    ManagedThreadsExecutor::instance().register_crash_callback([&](ManagedThread&) { ++reports; });
    std::atomic<int> calls{0};
    // With no pause, a loop that survived the exception would call again at once and push the
    // count past 1.
    PeriodicThread p(0.0, named_tick([&] {
                         ++calls;
                         throw ValueError("tick failed");
                     }));
    p.start();
    p.join(5.0);
    EXPECT_FALSE(p.is_alive());
    EXPECT_TRUE(p.is_running);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(log->count_containing("Caught exception in thread"), 1u);
    p.stop();  // returns at once
}

TEST_F(Threads, DestroyingARunningPeriodicThreadEndsIt) {
    std::atomic<int> calls{0};
    {
        // The destructor meets the thread inside its 30 s pause and has to cut that short. The
        // counter is declared outside the block so that it outlives the thread.
        PeriodicThread p(30.0, named_tick([&] { ++calls; }));
        p.start();
        ASSERT_TRUE(eventually([&] { return calls == 1; }));
    }
    EXPECT_EQ(calls, 1);
}

// The last owner of a thread may let go inside the thread's own work: the
// thread then ends on its own, without touching the object that is gone
// (under the address sanitizer a touch is a heap-use-after-free). Each row
// starts a thread of one kind whose work, once told to go, lets go of the
// only owner left and arranges to be told when its thread has ended.
struct Release {
    // Holds the work back until the test has stored the owner; otherwise last_owner could be reset
    // while still empty and the thread object would live on.
    EventFlag go;
    EventFlag ended;
    // A shared_ptr<void> keeps the deleter of the type it was made from, so one field can own any
    // of the thread kinds.
    std::shared_ptr<void> last_owner;

    // Runs on the thread that is to lose its owner. The thread's function holds this Release and
    // this Release holds the thread; the reset breaks that cycle.
    void let_go(const std::shared_ptr<Release>& self) {
        ASSERT_TRUE(go.wait(5.0));
        // Registered before the reset, and with its own copy of self, because the closure that
        // self refers to may be destroyed along with the thread object.
        at_thread_exit([self] { self->ended.set(); });
        last_owner.reset();
    }
};

struct Tracked {};

struct ReleaseCase {
    const char* name;
    // Builds and starts the thread; returns its one owner.
    std::function<std::shared_ptr<void>(const std::shared_ptr<Release>&)> start;
};

// Lets gtest print the row's name in place of the raw bytes of the struct.
void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

const ReleaseCase kReleaseCases[] = {
    {"EasyThread",
     [](const std::shared_ptr<Release>& r) -> std::shared_ptr<void> {
         auto t = std::make_shared<EasyThread>([r] { r->let_go(r); }, "released");
         t->start();
         return t;
     }},
    {"PeriodicThread",
     [](const std::shared_ptr<Release>& r) -> std::shared_ptr<void> {
         auto t = std::make_shared<PeriodicThread>(0.0, named_tick([r] { r->let_go(r); }));
         t->start();
         return t;
     }},
    {"AlarmThread",
     [](const std::shared_ptr<Release>& r) -> std::shared_ptr<void> {
         auto t = std::make_shared<AlarmThread>("released");
         t->start();
         t->register_alarm(0.0, NamedFunction<void()>("let_go", [r] { r->let_go(r); }));
         return t;
     }},
    {"CancellableSleep",
     [](const std::shared_ptr<Release>& r) -> std::shared_ptr<void> {
         auto t = std::make_shared<CancellableSleep>(
             0.0, [r] { r->let_go(r); }, "released");
         t->start();
         return t;
     }},
    {"CallInThreadObject",
     [](const std::shared_ptr<Release>& r) -> std::shared_ptr<void> {
         auto t = CallInThreadObject<Tracked>::create(std::make_shared<Tracked>(), "released");
         // The executor lets go of it (not started yet, so not stopped).
         ManagedThreadsExecutor::instance().reset();
         t->start();
         // Has to return without waiting for the result: the work blocks on go, which the test
         // sets only after this function has returned.
         t->call("let_go", [r](Tracked&) { r->let_go(r); });
         return t;
     }},
};

class ReleasedFromItsOwnThread : public Threads,
                                 public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleasedFromItsOwnThread, EndsWithoutTouchingTheObject) {
    auto r = std::make_shared<Release>();
    // The owner is moved straight into the Release, so the test keeps no reference of its own that
    // would put off the destruction.
    r->last_owner = GetParam().start(r);
    r->go.set();
    // With the object gone there is nothing to join, so the hook at the thread's end gives the
    // signal instead.
    EXPECT_TRUE(r->ended.wait(5.0));
}

// The row's name becomes part of the test name, so it may hold letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(Kinds, ReleasedFromItsOwnThread, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nerio::utils

namespace nerio::utils {
namespace {

// A stop that lands between the loop's test of the flag and its clearing of
// the interrupt event must still end the pause at once (and start no
// further call): started and stopped many times in a row, every stop
// returns promptly although the pause is 30 s.
TEST_F(Threads, StopRightAfterStartIsNeverLost) {
    // A single round would seldom hit the narrow window; many rounds let the stop land at varying
    // points of the loop.
    for (int i = 0; i < 300; ++i) {
        std::atomic<int> calls{0};
        PeriodicThread p(30.0, named_tick([&] { ++calls; }));
        p.start();
        const auto t0 = Clock::now();
        p.stop();
        ASSERT_LT(Clock::now() - t0, 2s) << "round " << i;
        // 0 when the stop arrives before the first call, 1 when it arrives during or after it.
        ASSERT_LE(calls, 1);
    }
}

}  // namespace
}  // namespace nerio::utils
