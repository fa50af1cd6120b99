#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::signals {
namespace {

using Clock = std::chrono::steady_clock;

class InterruptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_interrupt_handler();
        reset_interrupt();
    }
    void TearDown() override { reset_interrupt(); }
};

TEST_F(InterruptTest, SigintEndsABlockingWaitWithInterrupted) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGINT);
    });
    auto t0 = Clock::now();
    EXPECT_THROW(wait_readable(p[0], std::nullopt), Interrupted);
    killer.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(interrupt_pending());
    reset_interrupt();
    EXPECT_FALSE(interrupt_pending());
    EXPECT_NO_THROW(check_interrupt());
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(InterruptTest, WaitTimesOutAndSeesReadiness) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto t0 = Clock::now();
    EXPECT_FALSE(wait_readable(p[0], 0.05));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    EXPECT_TRUE(wait_readable(p[0], 0.0));
    const int fds[] = {p[1], p[0]};
    EXPECT_EQ(wait_any_readable(std::span<const int>(fds).subspan(1), 1.0), 0);
    ::close(p[0]);
    ::close(p[1]);
}

// An application node's take-over: every exit signal wakes the main
// thread's waits and runs the node's handler there with the signal's
// number; the other threads' waits are left alone.
TEST_F(InterruptTest, ExitSignalsRunTheMainThreadHandler) {
    struct Stop {
        int signo;
    };
    std::vector<int> seen;
    take_over_exit_signals([&](int signo) {
        seen.push_back(signo);
        throw Stop{signo};
    });
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
        std::thread sender([signo] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ::kill(::getpid(), signo);
        });
        try {
            wait_readable(p[0], 5.0);
            ADD_FAILURE() << "the wait ran out for signal " << signo;
        } catch (const Stop& s) {
            EXPECT_EQ(s.signo, signo);
        }
        sender.join();
        EXPECT_FALSE(interrupt_pending());
    }
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGQUIT}));

    // Another thread neither runs the handler nor wakes for the signal.
    raise_interrupt();
    bool ran_out = false;
    std::thread other([&] { ran_out = !wait_readable(p[0], 0.1); });
    other.join();
    EXPECT_TRUE(ran_out);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(take_pending_signal(), SIGINT);

    // Given back: a signal is Ctrl-C's interruption again.
    take_over_exit_signals({});
    raise_interrupt();
    EXPECT_THROW(check_interrupt(), Interrupted);
    ::close(p[0]);
    ::close(p[1]);
}

double thread_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A handler at work (run by a check or by a wait's own steps) takes later
// signals in its own steps: a wait inside it neither starts the handler
// again nor ends early, nor spins on the wake-up, and the signal stays
// noted for the handler.
TEST_F(InterruptTest, AHandlerAtWorkKeepsALaterSignalForItsOwnSteps) {
    int runs = 0;
    std::optional<int> kept;
    double waited = 0;
    double cpu = 0;
    const MainThreadHandler handler = [&](int) {
        ++runs;
        raise_interrupt();
        const auto t0 = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        sleep_for(0.2);
        cpu = thread_cpu_seconds() - cpu0;
        waited = std::chrono::duration<double>(Clock::now() - t0).count();
        kept = take_pending_signal();
    };
    take_over_exit_signals(handler);
    for (bool from_a_check : {true, false}) {
        SCOPED_TRACE(from_a_check ? "from a check" : "from a wait's steps");
        runs = 0;
        kept.reset();
        if (from_a_check) {
            raise_interrupt();
            check_interrupt();
        } else {
            run_main_thread_handler(handler, SIGTERM);
        }
        EXPECT_EQ(runs, 1);
        EXPECT_GE(waited, 0.2);
        EXPECT_LT(cpu, 0.05);
        EXPECT_EQ(kept, SIGINT);
        EXPECT_FALSE(interrupt_pending());
    }
    // The guard is down again: the next signal runs the handler.
    raise_interrupt();
    runs = 0;
    check_interrupt();
    EXPECT_EQ(runs, 1);
    take_pending_signal();
    take_over_exit_signals({});
}

// Once only noted (a hard exit under way), a signal neither runs the
// handler, nor throws, nor cuts a wait short, nor is handed to a wait's
// steps. For the rest of the process, so in a child of its own: forked
// without a new exec, which the board's tests under qemu-user cannot make
// (each test runs in a process of its own, with no other thread to lose).
TEST(InterruptDeathTest, OnceOnlyNotedASignalChangesNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            take_over_exit_signals([](int) { ::_exit(3); });
            only_note_exit_signals();
            ::kill(::getpid(), SIGTERM);
            const auto t0 = Clock::now();
            try {
                sleep_for(0.2);
                check_interrupt();
            } catch (...) {
                ::_exit(4);
            }
            if (Clock::now() - t0 < std::chrono::milliseconds(200)) ::_exit(5);
            if (take_pending_signal()) ::_exit(6);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ErrorKinds, InterruptionIsNotAnOrdinaryError) {
    static_assert(!std::is_base_of_v<std::exception, Interrupted>);
    static_assert(!std::is_base_of_v<std::exception, ExitRequest>);
    static_assert(std::is_base_of_v<RuntimeError, MStarError>);
    static_assert(std::is_base_of_v<OSError, EEPROMError>);
    static_assert(!std::is_base_of_v<KeyError, InterpolationMissingOptionError>);
    KeyError k("nosuch");
    EXPECT_STREQ(k.what(), "'nosuch'");
    EXPECT_STREQ(k.kind(), "KeyError");
    FileNotFoundError f(ENOENT, "x");
    EXPECT_EQ(f.error_number(), ENOENT);
    EXPECT_STREQ(f.kind(), "FileNotFoundError");
}

TEST(ErrorKinds, ReportsNameWhatFailedTheKindInWordsAndTheMessage) {
    const auto with_context = [](auto error, std::vector<std::string> contexts) {
        for (const auto& c : contexts) error.add_context(c);
        return error;
    };
    const struct {
        const char* name;
        std::string report;
        std::string want;
    } cases[] = {
        {"general kind in words", error_report(ValueError("bad")), "Error: invalid value: bad\n"},
        {"no message", error_report(TimeoutError(std::string{})), "Error: timed out\n"},
        {"system kind keeps its name", error_report(MStarError("can't open file")),
         "Error: MStarError: can't open file\n"},
        {"errno with the call", error_report(OSError(ENODEV, "socket")),
         "Error: system error: socket: No such device (errno 19)\n"},
        {"errno alone", error_report(FileNotFoundError(ENOENT, "")),
         "Error: file not found: No such file or directory (errno 2)\n"},
        {"outer context first",
         error_report(with_context(ValueError("x"), {"inner step", "outer task"})),
         "Error: outer task: inner step: invalid value: x\n"},
        {"key error", describe_error(KeyError("k")), "missing key: 'k'"},
        {"a kind the system names on its own", describe_error(NotInitializedEEPROMError()),
         "NotInitializedEEPROMError"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.report, c.want) << c.name;

    ValueError replaced("v");
    replaced.add_context("found deep inside");
    replaced.set_context("what the user asked for");
    EXPECT_EQ(describe_error(replaced), "what the user asked for: invalid value: v");
}

}  // namespace
}  // namespace nerio::signals
