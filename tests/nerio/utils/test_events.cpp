/*
 * Exercises objects whose state shows as readiness of a file descriptor, so that poll or a
 * selector can wait for them. An event keeps at most one unread byte behind its descriptor, and
 * the byte has to agree with the flag. The queue builds on that event and has to keep it in step
 * with its contents, while the selector maps descriptors back to the registered objects. A flag
 * without these descriptor checks is tested last. Several tests run a second thread, and time
 * limits are in seconds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/events.hpp"
#include "nerio/utils/selectable_deque.hpp"
#include "nerio/utils/selector.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::utils {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The zero timeout makes poll report the state of this moment without blocking. An error or a
// hang-up without data counts as not readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Counts the bytes without consuming them, so a check does not disturb the event. If the ioctl
// fails, n stays -1, which matches neither expected count, 0 or 1.
int pending_bytes(int fd) {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// F_GETFD fails on a number that is not open, which makes it a harmless probe. Numbers from 1024
// up are not seen, and a difference between two counts means something only while no other thread
// opens or closes descriptors.
int open_fd_count() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST(SelectableEvent, DescriptorFollowsTheFlag) {
    SelectableEvent e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(readable(e.fileno()));
    EXPECT_TRUE(::fcntl(e.fileno(), F_GETFD) & FD_CLOEXEC);

    e.clear();  // clear on clear: reads nothing, returns at once
    e.set();
    e.set();
    // Two sets leave one byte, not two: a clear that took a single byte would otherwise leave the
    // descriptor readable with the flag down.
    EXPECT_EQ(pending_bytes(e.fileno()), 1);
    EXPECT_TRUE(readable(e.fileno()));
    e.clear();
    EXPECT_FALSE(readable(e.fileno()));
    EXPECT_FALSE(e.is_set());

    e.set();
    e.clear();
    e.set();
    EXPECT_EQ(pending_bytes(e.fileno()), 1);
    EXPECT_TRUE(e.is_set());
}

TEST(SelectableEvent, WaitTimesOutOrSeesTheFlag) {
    SelectableEvent e;
    auto t0 = Clock::now();
    EXPECT_FALSE(e.wait(0.05));
    EXPECT_GE(Clock::now() - t0, 50ms);
    e.set();
    t0 = Clock::now();
    EXPECT_TRUE(e.wait(5.0));
    // Returning well before the 5 s limit shows that the flag ended the wait, not the timeout.
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(SelectableEvent, WaiterOnAnotherThreadWakes) {
    SelectableEvent e;
    std::atomic<bool> woke{false};
    std::thread t([&] { woke = e.wait(10.0); });
    // Gives the thread time to block first. The result does not depend on it, as a wait that
    // starts after the set sees the flag too.
    std::this_thread::sleep_for(20ms);
    e.set();
    t.join();
    EXPECT_TRUE(woke);
}

TEST(SelectableEvent, DescriptorsAreClosedWithTheObject) {
    const int before = open_fd_count();
    int fd;
    {
        SelectableEvent e;
        fd = e.fileno();
        // Each event costs two descriptors, and both have to be gone once the block ends.
        EXPECT_EQ(open_fd_count(), before + 2);
    }
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(SelectableEvent, ConcurrentSetAndClearKeepOneByteAtMost) {
    SelectableEvent e;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        while (!stop) e.set();
    });
    std::thread clearer([&] {
        while (!stop) e.clear();
    });
    std::this_thread::sleep_for(100ms);
    stop = true;
    setter.join();
    clearer.join();
    // Which thread acted last is unknown, so the byte count is compared with the flag instead of a
    // fixed number. Both threads are joined first, otherwise the two readings could belong to
    // different moments.
    EXPECT_EQ(pending_bytes(e.fileno()), e.is_set() ? 1 : 0);
}

TEST(Selector, RegistrationByObject) {
    Selector sel;
    SelectableEvent e;
    auto key = e.register_on(sel);
    EXPECT_EQ(key.fd, e.fileno());
    EXPECT_EQ(key.events, EVENT_READ);
    EXPECT_EQ(key.fileobj, &e);
    EXPECT_FALSE(key.data.has_value());

    // A second registration changes the one there is.
    key = e.register_on(sel, std::string("bus"), EVENT_READ | EVENT_WRITE);
    EXPECT_EQ(sel.size(), 1u);
    EXPECT_EQ(key.events, EVENT_READ | EVENT_WRITE);
    EXPECT_EQ(std::any_cast<std::string>(sel.get_key(e.fileno())->data), "bus");

    auto gone = e.unregister_from(sel);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->fd, e.fileno());
    // Through the object, a repeated removal gives an empty result, whereas unregister on the
    // selector raises KeyError for an unknown descriptor.
    EXPECT_FALSE(e.unregister_from(sel).has_value());
    EXPECT_EQ(sel.size(), 0u);
}

TEST(Selector, Errors) {
    struct Bad : SelectorRegistrationMixin {
        int fileno() const override { return -1; }
    };
    // Forwards to the base version by its qualified name, to reach the NotImplementedError raised
    // there.
    struct Abstract : SelectorRegistrationMixin {
        int fileno() const override { return SelectorRegistrationMixin::fileno(); }
    };
    Selector sel;
    Bad bad;
    EXPECT_THROW(bad.register_on(sel), ValueError);
    Abstract a;
    EXPECT_THROW(a.fileno(), NotImplementedError);
    EXPECT_THROW(sel.unregister(5), KeyError);
    EXPECT_THROW(sel.modify(5, EVENT_READ), KeyError);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    sel.register_(p[0], EVENT_READ);
    // Unlike register_on, which updates an existing entry, register_ refuses a descriptor that is
    // already present.
    EXPECT_THROW(sel.register_(p[0], EVENT_READ), KeyError);
    // The write end is not registered yet, so the ValueError comes from the empty event mask and
    // not from a duplicate.
    EXPECT_THROW(sel.register_(p[1], 0), ValueError);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Selector, SelectReportsReadinessAndTimesOut) {
    Selector sel;
    SelectableEvent a, b;
    a.register_on(sel, 1);
    b.register_on(sel, 2);
    auto t0 = Clock::now();
    EXPECT_TRUE(sel.select(0.05).empty());
    EXPECT_GE(Clock::now() - t0, 50ms);
    EXPECT_TRUE(sel.select(0).empty());

    b.set();
    auto ready = sel.select(1.0);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].first.fileobj, &b);
    EXPECT_EQ(std::any_cast<int>(ready[0].first.data), 2);
    EXPECT_EQ(ready[0].second, EVENT_READ);

    // A set from another thread ends a wait without limit.
    b.clear();
    // With b still set, the selection would return at once and prove nothing about a wake-up from
    // another thread.
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        a.set();
    });
    ready = sel.select();
    t.join();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].first.fileobj, &a);
}

// Like every blocking wait of the main thread, a selection there ends with
// Interrupted on Ctrl-C; other threads are left alone.
TEST(Selector, CtrlCEndsASelectionOnTheMainThreadOnly) {
    signals::install_interrupt_handler();
    signals::reset_interrupt();
    Selector sel;
    SelectableEvent e;
    e.register_on(sel);
    signals::raise_interrupt();
    bool other_thread_interrupted = false;
    // The interrupt is already pending when this thread selects. Its selection must neither throw
    // nor use the interrupt up, since the main thread still has to see it. The catch stays inside
    // the thread because an exception leaving it would end the process.
    std::thread t([&] {
        try {
            sel.select(0.01);
        } catch (const Interrupted&) {
            other_thread_interrupted = true;
        }
    });
    t.join();
    EXPECT_FALSE(other_thread_interrupted);
    const auto t0 = Clock::now();
    EXPECT_THROW(sel.select(10.0), Interrupted);
    EXPECT_LT(Clock::now() - t0, 5s);
    signals::reset_interrupt();
    EXPECT_TRUE(sel.select(0.0).empty());
}

TEST(SelectableDeque, ReadinessFollowsTheContents) {
    SelectableDeque<int> empty;
    EXPECT_FALSE(readable(empty.fileno()));
    SelectableDeque<int> full{1, 2};
    EXPECT_TRUE(readable(full.fileno()));

    SelectableDeque<int> q;
    q.append(1);
    q.append(2);
    EXPECT_TRUE(readable(q.fileno()));
    EXPECT_EQ(q.popleft(), 1);
    EXPECT_TRUE(readable(q.fileno()));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_FALSE(readable(q.fileno()));

    // Popping an empty queue fails and leaves the event alone.
    EXPECT_THROW(q.popleft(), IndexError);
    EXPECT_THROW(q.pop(), IndexError);
    q.set();
    EXPECT_THROW(q.popleft(), IndexError);
    EXPECT_TRUE(q.is_set());
    // The qualified name picks the event's own clear, which lowers the flag; the queue's clear
    // also drops the items.
    q.SelectableEvent::clear();

    // Adding nothing still makes the queue readable.
    q.extend(std::vector<int>{});
    EXPECT_TRUE(readable(q.fileno()));
    EXPECT_TRUE(q.empty());
    q.clear();
    EXPECT_FALSE(readable(q.fileno()));
}

TEST(SelectableDeque, OrderRemoveInsertAndBounds) {
    SelectableDeque<int> q;
    q.extend(std::vector<int>{1, 2});
    q.extendleft(std::vector<int>{3, 4});
    q.appendleft(0);
    q.insert(1, 9);
    // extendleft pushes one item at a time, so 3 then 4 turn 1, 2 into 4, 3, 1, 2. With 0 in front
    // and 9 inserted at index 1, the result is 0, 9, 4, 3, 1, 2.
    EXPECT_EQ(q.snapshot(), (std::vector<int>{0, 9, 4, 3, 1, 2}));

    EXPECT_THROW(q.remove(42), ValueError);
    EXPECT_TRUE(q.is_set());
    q.clear();
    q.append(5);
    q.remove(5);
    EXPECT_FALSE(q.is_set());

    SelectableDeque<int> b(2);
    b.append(1);
    b.append(2);
    // A full queue refuses an insert, while append and appendleft make room by dropping the item
    // at the opposite end.
    EXPECT_THROW(b.insert(0, 7), IndexError);
    b.append(3);  // drops 1 from the other end
    EXPECT_EQ(b.snapshot(), (std::vector<int>{2, 3}));
    b.appendleft(0);  // drops 3
    EXPECT_EQ(b.snapshot(), (std::vector<int>{0, 2}));
    EXPECT_TRUE(readable(b.fileno()));
}

TEST(SelectableDeque, RefusalsSayWhatFailedAndWhy) {
    SelectableDeque<int> q;
    SelectableDeque<int> full(2);
    full.append(1);
    full.append(2);
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* message;
    };
    const Case cases[] = {
        {"pop", [&] { q.pop(); }, "cannot take an item: the queue is empty"},
        {"popleft", [&] { q.popleft(); }, "cannot take an item: the queue is empty"},
        {"remove", [&] { full.remove(7); },
         "cannot remove the item: the queue holds none equal to it"},
        {"insert", [&] { full.insert(0, 7); },
         "cannot insert into the queue: it already holds its maximum of 2 items"},
    };
    // ADD_FAILURE does not leave the test, so the remaining cases still run after one that fails
    // to throw.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.change();
            ADD_FAILURE() << "changed";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_EQ(full.snapshot(), (std::vector<int>{1, 2}));
}

// A consumer that sleeps in poll on the queue's descriptor must see every
// item a producer appends: a lost wake-up would leave it waiting for ever
// (bounded here by a deadline).
TEST(SelectableDeque, ProducerConsumerLosesNoWakeUp) {
    constexpr int kItems = 20000;
    SelectableDeque<int> q;
    std::atomic<long long> sum{0};
    std::atomic<int> got{0};
    std::atomic<bool> stuck{false};
    std::thread consumer([&] {
        const auto deadline = Clock::now() + 20s;
        while (got < kItems) {
            if (Clock::now() > deadline) {
                stuck = true;
                return;
            }
            pollfd p{q.fileno(), POLLIN, 0};
            // The one-second limit brings the loop back to the deadline check even if a wake-up is
            // lost.
            if (::poll(&p, 1, 1000) != 1) continue;
            try {
                sum += q.popleft();
                ++got;
            } catch (const IndexError&) {
                // readiness is a hint: the queue may be empty
            }
        }
    });
    std::thread producer([&] {
        for (int i = 1; i <= kItems; ++i) q.append(i);
    });
    producer.join();
    consumer.join();
    EXPECT_FALSE(stuck);
    EXPECT_EQ(got, kItems);
    // The count alone would miss one item delivered twice in place of another; the sum of 1 to
    // kItems would not match then.
    EXPECT_EQ(sum, static_cast<long long>(kItems) * (kItems + 1) / 2);
    EXPECT_FALSE(q.is_set());
}

TEST(EventFlag, SetClearWait) {
    EventFlag f;
    EXPECT_FALSE(f.wait(0));
    EXPECT_FALSE(f.wait(0.02));
    f.set();
    EXPECT_TRUE(f.wait());
    f.clear();
    EXPECT_FALSE(f.is_set());
}

TEST(EventFlag, NonFiniteAndHugeLimits) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EventFlag f;
    EXPECT_THROW(f.wait(std::numeric_limits<double>::quiet_NaN()), ValueError);
    // A negative limit, even an infinite one, counts as already expired, while NaN is refused
    // because it has no order relative to any time.
    EXPECT_FALSE(f.wait(-inf));
    EXPECT_FALSE(f.wait(-1e300));
    // Without limit: only the flag ends these waits.
    for (double limit : {inf, 1e300}) {
        SCOPED_TRACE(limit);
        // The first pass leaves the flag set, which would end the second wait at once. The limit
        // 1e300 is far beyond what a clock's integer ticks can hold, so it has to behave like
        // infinity.
        f.clear();
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            f.set();
        });
        EXPECT_TRUE(f.wait(limit));
        setter.join();
    }
}

}  // namespace
}  // namespace nerio::utils
