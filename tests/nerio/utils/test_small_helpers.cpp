/*
 * Tests small helpers: partial application of named functions, timed loops, default values and
 * list coercion, scope guards, and output streams that turn write failures into errors. The timing
 * tests run real loops on the steady clock, so they assert loose bounds and not exact pass counts.
 * The output tests rest on two fixtures, one over a pipe whose reading end can be closed and one
 * over a stream whose writes fail, which go to the checked writer or to error holds. A helper
 * turns a thrown OutputError into its number, so that one line can compare a step's outcome.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/named_function.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/timeout.hpp"
#include "nerio/utils/value_helpers.hpp"

namespace nerio::utils {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(WrappedPartial, BindsLeadingArgumentsAndKeepsIdentity) {
    NamedFunction<int(int, int, int)> f(
        "combine", [](int a, int b, int c) { return a * 100 + b * 10 + c; },
        "Combines three digits.");
    f.identity().module = "nerio.test";
    f.identity().attributes["unit"] = "digits";
    // One leading argument is bound, which leaves int(int, int): 1 becomes a, so g(2, 3) is 1 *
    // 100 + 2 * 10 + 3 = 123.
    auto g = wrapped_partial(f, 1);
    static_assert(std::is_same_v<decltype(g), NamedFunction<int(int, int)>>);
    EXPECT_EQ(g(2, 3), 123);
    EXPECT_EQ(g.name(), "combine");
    EXPECT_EQ(g.doc(), "Combines three digits.");
    EXPECT_EQ(g.identity().module, "nerio.test");
    EXPECT_EQ(g.identity().attributes.at("unit"), "digits");
    ASSERT_NE(g.wrapped(), nullptr);
    EXPECT_EQ(g.wrapped()->name, "combine");
    // Renaming g must leave f alone, so the two may not share one mutable identity.
    g.set_name("renamed");
    EXPECT_EQ(g.name(), "renamed");
    EXPECT_EQ(f.name(), "combine");

    // Binding stacks: g already holds 1, h adds 4 and 5, and no argument is left to pass.
    auto h = wrapped_partial(g, 4, 5);
    EXPECT_EQ(h(), 145);
    auto all = wrapped_partial(f, 7, 8, 9);
    EXPECT_EQ(all(), 789);
}

TEST(WrappedPartial, BoundArgumentsAreCopiedAndErrorsPass) {
    NamedFunction<std::string(std::string, int)> f("rep", [](std::string s, int n) {
        if (n < 0) throw ValueError("negative");
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    });
    std::string word = "ab";
    auto g = wrapped_partial(f, word);
    // Changing the variable after binding shows that g holds its own copy; a reference would give
    // "zzzz".
    word = "zz";
    EXPECT_EQ(g(2), "abab");
    EXPECT_THROW(g(-1), ValueError);
    NamedFunction<void()> bare = [] {};
    EXPECT_TRUE(bare.name().empty());
}

TEST(Timeout, NonPositiveDurationYieldsNothing) {
    // NaN and minus infinity yield nothing, as the time now is never before
    // their end; none of them may overflow the conversion to clock ticks.
    for (double dt : {0.0, -1.0, -1e300, -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(dt);
        int n = 0;
        for (auto&& _ : timeout(dt)) {
            (void)_;
            ++n;
        }
        EXPECT_EQ(n, 0);
    }
    // With a zero duration the source must not be asked even once, not merely have its items
    // dropped.
    int calls = 0;
    for (auto&& _ : timeout(0, [&] {
             ++calls;
             return std::vector<int>{1};
         })) {
        (void)_;
    }
    EXPECT_EQ(calls, 0);
}

TEST(Timeout, AnInfiniteOrHugeDurationHasNoEnd) {
    // In nanosecond ticks 1e12 seconds is 1e21, beyond the 9.2e18 or so that a signed 64-bit count
    // holds, so a plain conversion would overflow.
    for (double dt : {std::numeric_limits<double>::infinity(), 1e300, 1e12}) {
        SCOPED_TRACE(dt);
        int n = 0;
        for (auto&& _ : timeout(dt)) {
            (void)_;
            if (++n == 3) break;
        }
        EXPECT_EQ(n, 3);
    }
}

TEST(Timeout, EndsAtTheDeadlineFixedAtTheFirstRequest) {
    auto seq = timeout(0.1);
    std::this_thread::sleep_for(60ms);  // not started yet: no deadline runs
    // Read after the sleep and before the loop makes its first request. Had the deadline been
    // fixed at construction, about 40 ms would remain and the lower bound of 100 ms would fail.
    const auto t0 = Clock::now();
    long passes = 0;
    for (auto&& _ : seq) {
        (void)_;
        ++passes;
        std::this_thread::sleep_for(1ms);
    }
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_GT(passes, 1);
}

// Deadlines of waits run on the steady clock: a step of the wall clock
// neither ends them early nor stretches them.
static_assert(std::is_same_v<decltype(timeout(1.0))::Clock, std::chrono::steady_clock>);

TEST(Timeout, SourceItemsOfAPassAllComeOut) {
    int calls = 0;
    std::vector<int> got;
    // The first call sleeps 80 ms against a deadline of 50 ms, so time has run out before its
    // items are handed over. Both 11 and 12 must still come out, and no second call may follow.
    for (int x : timeout(0.05, [&] {
             ++calls;
             std::this_thread::sleep_for(80ms);  // the deadline passes during the pass
             return std::vector<int>{calls * 10 + 1, calls * 10 + 2};
         })) {
        got.push_back(x);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, (std::vector<int>{11, 12}));

    // An always-empty source is called again and again until the deadline.
    calls = 0;
    int items = 0;
    for (auto&& _ : timeout(0.03, [&] {
             ++calls;
             return std::vector<int>{};
         })) {
        (void)_;
        ++items;
    }
    EXPECT_EQ(items, 0);
    EXPECT_GT(calls, 1);
}

TEST(Timeout, BreakingOffStopsEarlyAndSourceErrorsPass) {
    int n = 0;
    for (auto&& _ : timeout(10.0)) {
        (void)_;
        if (++n == 3) break;
    }
    EXPECT_EQ(n, 3);
    // Building the sequence does not call the source; begin makes the first request, so the error
    // surfaces there.
    auto bad = timeout(1.0, []() -> std::vector<int> { throw ValueError("source"); });
    EXPECT_THROW(bad.begin(), ValueError);
}

TEST(ValueHelpers, IfNotIfNoneListify) {
    // An optional holding 0 counts as present, so if_none keeps it, while if_not replaces 0 and
    // the empty string.
    EXPECT_EQ(if_none(std::optional<int>(0), 5), 0);
    EXPECT_EQ(if_none(std::optional<int>(), 5), 5);
    EXPECT_EQ(if_not(0, 5), 5);
    EXPECT_EQ(if_not(std::string("x"), "d"), "x");
    EXPECT_EQ(if_not(std::string(), "d"), "d");
    EXPECT_EQ(if_none(std::optional<std::string>("x"), "d"), "x");

    EXPECT_EQ(listify("abc"), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(listify(std::string("abc")).size(), 1u);
    std::vector<int> v{1, 2};
    // Equal addresses show that the vector itself comes back by reference, not a copy.
    EXPECT_EQ(&listify(v), &v);
    // A list in any form is returned, never wrapped in another.
    const std::vector<int> c{3};
    EXPECT_EQ(&listify(c), &c);
    EXPECT_EQ(listify(std::vector<int>{5, 6}), (std::vector<int>{5, 6}));
    struct Derived : std::vector<int> {};
    Derived d;
    d.push_back(7);
    EXPECT_EQ(&listify(d), &d);
    auto a = listify(std::optional<int>());
    // Appending to this list must not show up in the next call, so an empty optional may not yield
    // a shared empty list.
    a.push_back(1);
    EXPECT_TRUE(listify(std::optional<int>()).empty());
    EXPECT_EQ(listify(std::optional<int>(3)), (std::vector<int>{3}));
    EXPECT_EQ(listify(4), (std::vector<int>{4}));
}

TEST(ScopeExit, RunsOnceOnEveryWayOutUnlessReleased) {
    int runs = 0;
    {
        const ScopeExit guard{[&runs] { ++runs; }};
        EXPECT_EQ(runs, 0) << "ran before the scope ended";
    }
    EXPECT_EQ(runs, 1);

    EXPECT_THROW(
        {
            const ScopeExit guard{[&runs] { ++runs; }};
            throw ValueError("leaving by an error");
        },
        ValueError);
    EXPECT_EQ(runs, 2) << "an error leaving the scope skipped it";

    {
        ScopeExit guard{[&runs] { ++runs; }};
        guard.release();
    }
    EXPECT_EQ(runs, 2) << "ran although released";
}

}  // namespace
}  // namespace nerio::utils

namespace nerio::utils {
namespace {

// A checked stream over one end of a pipe.
struct PipeOut {
    // A value of -1 marks an end that needs no closing. A test that closes fds[0] itself sets it
    // to -1, or the destructor would close the same number again, which may by then belong to
    // another file.
    int fds[2] = {-1, -1};
    std::FILE* file = nullptr;
    PipeOut() {
        EXPECT_EQ(::pipe(fds), 0);
        file = ::fdopen(fds[1], "w");
        // Without a buffer a failure shows at the write itself and not at a later flush or close.
        // setvbuf has to come before other operations on the stream.
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    // fclose also closes fds[1], which the stream took over in fdopen, so just the reading end is
    // left.
    ~PipeOut() {
        std::fclose(file);
        if (fds[0] >= 0) ::close(fds[0]);
    }
    // Makes a single read of at most 256 bytes, enough for the short texts here. With nothing
    // written and the writing end open it would block; an error or end of file gives an empty
    // string.
    std::string drain() {
        std::string got(256, '\0');
        const ssize_t n = ::read(fds[0], got.data(), got.size());
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return got;
    }
};

// SIGPIPE is ignored first, because its default action would end the process before the write
// could report EPIPE.
TEST(CheckedOutput, WritesThroughAndAReaderThatWentAwayEndsTheWriter) {
    ::signal(SIGPIPE, SIG_IGN);
    PipeOut p;
    CheckedOutput out(p.file);
    out << "line " << 1 << '\n' << std::string("a\0b", 3);
    EXPECT_EQ(p.drain(), std::string("line 1\na\0b", 10));
    ::close(p.fds[0]);
    p.fds[0] = -1;
    try {
        out << "lost\n";
        ADD_FAILURE() << "no error";
    } catch (const OutputError& e) {
        EXPECT_EQ(e.error_number(), EPIPE);
    }
}

// An unbuffered stream whose every write fails with ENOSPC, counting the
// attempts.
struct FullOut {
    int attempts = 0;
    std::FILE* file = nullptr;
    FullOut() {
        cookie_io_functions_t io{};
        io.write = [](void* self, const char*, std::size_t) -> ssize_t {
            ++static_cast<FullOut*>(self)->attempts;
            errno = ENOSPC;
            return -1;
        };
        // fopencookie, a glibc extension, sends the stream's writes to the callback with this
        // object as its cookie, so the object must stay at one address while the stream is open.
        file = ::fopencookie(this, "w", io);
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    ~FullOut() { std::fclose(file); }
};

// Runs one step and returns the number of the OutputError it throws, or 0 if it throws none. Other
// exceptions pass through to the test.
int raised_errno(const std::function<void()>& step) {
    try {
        step();
    } catch (const OutputError& e) {
        return e.error_number();
    }
    return 0;
}

// Under nested holds a failed write raises nothing, later output to that
// stream is not attempted, and the outermost finish raises the first
// failure with its number: a full disk, a reader that went away.
TEST(OutputErrorHold, KeepsTheFirstFailureForTheOutermostFinish) {
    ::signal(SIGPIPE, SIG_IGN);
    FullOut full;
    PipeOut pipe;
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    const struct {
        std::FILE* out;
        int expected;
    } cases[] = {{full.file, ENOSPC}, {pipe.file, EPIPE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        OutputErrorHold outer;
        {
            OutputErrorHold inner;
            EXPECT_EQ(raised_errno([&] { write_output(c.out, "lost\n"); }), 0);
            // Taken after the first failure, this count shows whether later calls still reach the
            // stream. Writes to full raise it, so the comparison bears on the first case.
            const int tried = full.attempts;
            EXPECT_EQ(raised_errno([&] {
                          write_output(c.out, "skipped\n");
                          flush_output(c.out);
                      }),
                      0);
            EXPECT_EQ(full.attempts, tried) << "a failed stream was written again";
            EXPECT_EQ(raised_errno([&] { inner.finish(); }), 0) << "an enclosing hold is open";
        }
        EXPECT_EQ(raised_errno([&] { outer.finish(); }), c.expected);
        // The first finish hands over the kept error and clears it, so a second one has nothing to
        // raise.
        EXPECT_EQ(raised_errno([&] { outer.finish(); }), 0) << "raised twice";
    }
}

// A hold left without finish (the work's own error passing out) drops what
// it kept; after it every failure raises at once again.
TEST(OutputErrorHold, AHoldLeftWithoutFinishDropsItsError) {
    FullOut full;
    {
        OutputErrorHold hold;
        write_output(full.file, "lost\n");
    }
    {
        OutputErrorHold hold;
        EXPECT_EQ(raised_errno([&] { hold.finish(); }), 0) << "an earlier hold's error came back";
    }
    const int tried = full.attempts;
    // With no hold open the same stream is tried again, so the count must grow: the earlier
    // failure no longer blocks it.
    EXPECT_EQ(raised_errno([&] { write_output(full.file, "x"); }), ENOSPC);
    EXPECT_GT(full.attempts, tried);
}

}  // namespace
}  // namespace nerio::utils
