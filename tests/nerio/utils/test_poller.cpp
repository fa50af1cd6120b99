#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/poller.hpp"
#include "nerio/utils/selectable_deque.hpp"
#include "nerio/utils/selector.hpp"
#include "nerio/utils/threads.hpp"
#include "thread_test_support.hpp"

namespace nerio::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

using Pair = std::pair<std::string, int>;
using Loop = PollerLoop<std::string, int>;

// A poller whose polls return scripted results; once the script is used up
// it ends the loop (lowers the flag) and returns nothing. A script step
// given as "block" waits until the interrupt event is set, as a blocking
// poll over the registered event would.
class Scripted {
  public:
    Scripted() = default;
    // Built with its script, rather than assigned one: the optimiser of the
    // board's build warns of a null dereference in the assignment's
    // destruction of the (empty) old script.
    explicit Scripted(std::vector<std::vector<Pair>> s) : script(std::move(s)) {}

    std::atomic<bool> running{true};
    std::vector<std::vector<Pair>> script;
    std::vector<std::optional<double>> timeouts;  // one per poll
    std::vector<std::string> accepted;            // keys handed to accept
    std::mutex mu;

    Loop make(std::function<bool(const std::string&)> refuse = nullptr) {
        return Loop(
            running,
            [this](std::optional<double> timeout, Kwargs&) {
                std::size_t step;
                {
                    std::lock_guard lk(mu);
                    timeouts.push_back(timeout);
                    step = timeouts.size() - 1;
                }
                if (step >= script.size()) {
                    running = false;
                    return Loop::Ready{};
                }
                return Loop::Ready(script[step].begin(), script[step].end());
            },
            [this, refuse](const std::string& key, const int&, Kwargs&) {
                std::lock_guard lk(mu);
                accepted.push_back(key);
                if (key == "I") return false;
                return !(refuse && refuse(key));
            });
    }
};

TEST(PollerLoop, ReturnsAtOnceWhenTheFlagIsDown) {
    Scripted s;
    s.running = false;
    auto loop = s.make();
    loop.loop();
    EXPECT_TRUE(s.timeouts.empty());
}

TEST(PollerLoop, NormalModeHandsEveryPairAndNotifiesNobody) {
    Scripted s;
    s.script = {{}, {{"a", 1}, {"b", 1}, {"c", 1}}};
    auto loop = s.make();
    loop.loop();
    EXPECT_EQ(s.accepted, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.timeouts,
              (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(loop.sync(0.0));  // no drain ended
}

// A refused pair (the interrupt) ends its pass and starts a drain, whose
// polls each hand every ready pair to accept, as a normal pass does; only a
// poll that returns nothing ends the drain.
TEST(PollerLoop, ADrainHandsEveryReadyPairOfEachPoll) {
    using Timeouts = std::vector<std::optional<double>>;
    struct Case {
        const char* name;
        std::vector<std::vector<Pair>> script;
        std::vector<std::string> accepted;
        Timeouts timeouts;
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        // "x" is refused although it is not the interrupt event: it counts as one.
        {"a refused pair starts a drain",
         {{{"a", 1}, {"x", 1}, {"b", 1}}, {{"b", 1}, {"c", 1}}, {{"c", 1}}, {}},
         {"a", "x", "b", "c", "c"},
         {none, 0.0, 0.0, 0.0, none}},
        // The interrupt comes while one source is always ready: the source
        // behind it is served in the drain's first poll all the same.
        {"a source always ready does not starve the one behind it",
         {{{"flood", 1}, {"b", 1}},
          {{"I", 1}, {"flood", 1}, {"b", 1}},
          {{"flood", 1}, {"b", 1}},
          {{"flood", 1}},
          {{"flood", 1}},
          {}},
         {"flood", "b", "I", "flood", "b", "flood", "flood"},
         {none, none, 0.0, 0.0, 0.0, 0.0, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s(c.script);
        auto loop = s.make([](const std::string& k) { return k == "x"; });
        loop.interrupt_event().set();  // cleared by the refusal
        loop.loop();
        EXPECT_EQ(s.accepted, c.accepted);
        EXPECT_EQ(s.timeouts, c.timeouts);
        EXPECT_FALSE(loop.interrupt_event().is_set());
    }
}

// The worked example: a sync arrives while the loop blocks; the polls then
// return A, the interrupt and B; B and C; C; nothing.
TEST(PollerLoop, SyncWaitsForTheEndOfTheDrain) {
    std::atomic<bool> running{true};
    std::mutex mu;
    std::vector<std::string> accepted;
    std::vector<std::optional<double>> timeouts;
    std::vector<std::vector<Pair>> script = {
        {{"A", 1}, {"I", 1}, {"B", 1}}, {{"B", 1}, {"C", 1}}, {{"C", 1}}, {}};
    std::size_t step = 0;
    Loop* self = nullptr;
    Loop loop(
        running,
        [&](std::optional<double> timeout, Kwargs&) {
            {
                std::lock_guard lk(mu);
                timeouts.push_back(timeout);
            }
            if (!timeout) {
                // A blocking poll: wakes when the interrupt event is set
                // (or, after the script, when the test stops the loop).
                self->interrupt_event().wait();
                if (!running) return Loop::Ready{};
            }
            if (step >= script.size()) return Loop::Ready{};
            auto r = script[step++];
            return Loop::Ready(r.begin(), r.end());
        },
        [&](const std::string& key, const int&, Kwargs&) {
            std::lock_guard lk(mu);
            accepted.push_back(key);
            return key != "I";
        });
    self = &loop;
    std::thread t([&] { loop.loop(); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return timeouts.size() == 1;
    }));
    EXPECT_TRUE(loop.sync(5.0));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(accepted, (std::vector<std::string>{"A", "I", "B", "C", "C"}));
        // After the drain the loop may already block again (a fifth poll).
        ASSERT_GE(timeouts.size(), 4u);
        EXPECT_EQ(std::vector(timeouts.begin(), timeouts.begin() + 4),
                  (std::vector<std::optional<double>>{std::nullopt, 0.0, 0.0, 0.0}));
        if (timeouts.size() == 5) {
            EXPECT_EQ(timeouts[4], std::nullopt);
        }
        EXPECT_LE(timeouts.size(), 5u);
    }
    running = false;
    loop.interrupt_event().set();
    t.join();
}

TEST(PollerLoop, ErrorsArePrintedAndTheDrainGoesOn) {
    Scripted s;
    s.script = {{{"I", 1}}, {{"bad", 1}}, {{"c", 1}}, {}};
    auto loop = s.make([](const std::string& k) -> bool {
        if (k == "bad") throw ValueError("cannot accept");
        return false;
    });
    ::testing::internal::CaptureStdout();
    loop.loop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ValueError('cannot accept')\n");
    EXPECT_EQ(s.accepted, (std::vector<std::string>{"I", "bad", "c"}));
    EXPECT_EQ(s.timeouts,
              (std::vector<std::optional<double>>{std::nullopt, 0.0, 0.0, 0.0, std::nullopt}));
}

// A poll that fails at once, again and again, is reported once per pass but
// paced: it neither spins a core nor floods the output.
TEST(PollerLoop, AFailingPollIsPaced) {
    std::atomic<bool> running{true};
    std::atomic<int> polls{0};
    Loop loop(
        running,
        [&](std::optional<double>, Kwargs&) -> Loop::Ready {
            ++polls;
            throw OSError("poll failed");
        },
        [](const std::string&, const int&, Kwargs&) { return true; });
    ::testing::internal::CaptureStdout();
    std::thread t([&] { loop.loop(); });
    std::this_thread::sleep_for(350ms);
    const auto t0 = Clock::now();
    running = false;
    t.join();
    EXPECT_LT(Clock::now() - t0, 500ms);  // the pause ends with the flag
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, 6);
    EXPECT_EQ(out.find("OSError('poll failed')\n"), 0u);
}

// An error raised after the input was taken (a malformed message) is
// printed as its cause, the pass goes on with its other ready pairs, and
// the next poll follows at once: fifty of them in a row cost no pause,
// and the pair behind the flooded one is served in every pass.
TEST(PollerLoop, AnErrorAfterTheInputWasTakenIsNotPacedAndThePassGoesOn) {
    Scripted s;
    s.script.assign(50, {{"bad", 1}, {"b", 1}});
    auto loop = s.make([](const std::string& key) -> bool {
        if (key != "bad") return false;
        try {
            throw ValueError("malformed message");
        } catch (...) {
            throw InputHandlingError(std::current_exception());
        }
    });
    ::testing::internal::CaptureStdout();
    const auto t0 = Clock::now();
    loop.loop();
    const auto took = Clock::now() - t0;
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::string expected;
    std::vector<std::string> accepted;
    for (int i = 0; i < 50; ++i) {
        expected += "ValueError('malformed message')\n";
        accepted.insert(accepted.end(), {"bad", "b"});
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(s.accepted, accepted);
    EXPECT_LT(took, 50 * std::chrono::duration<double>(Loop::failure_pause) / 2);
}

// Any other error of accept (a read that failed before it took anything)
// ends the pass, and the pause follows only a pass that took nothing: one
// that served a pair before the failing one polls again at once.
TEST(PollerLoop, OnlyAPassThatTookNothingPausesAfterAFailedRead) {
    struct Case {
        const char* name;
        std::vector<Pair> pass;
        bool paced;
        std::vector<std::string> accepted;  // in each pass
    };
    const Case cases[] = {
        {"a pair served, then the failing read", {{"a", 1}, {"fail", 1}}, false, {"a", "fail"}},
        {"the failing read first", {{"fail", 1}, {"a", 1}}, true, {"fail"}},
    };
    constexpr int kPasses = 10;
    const std::chrono::duration<double> pause(Loop::failure_pause);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.script.assign(kPasses, c.pass);
        auto loop = s.make([](const std::string& key) -> bool {
            if (key == "fail") throw OSError("read failed");
            return false;
        });
        ::testing::internal::CaptureStdout();
        const auto t0 = Clock::now();
        loop.loop();
        const auto took = Clock::now() - t0;
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::string expected;
        std::vector<std::string> accepted;
        for (int i = 0; i < kPasses; ++i) {
            expected += "OSError('read failed')\n";
            accepted.insert(accepted.end(), c.accepted.begin(), c.accepted.end());
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(s.accepted, accepted);
        if (c.paced) {
            EXPECT_GE(took, kPasses * pause);
        } else {
            EXPECT_LT(took, kPasses * pause / 2);
        }
    }
}

TEST(PollerLoop, SyncTimesOutWhileAcceptIsBusyAndWhenStopped) {
    std::atomic<bool> running{true};
    std::atomic<bool> busy{false}, release{false};
    Loop* self = nullptr;
    Loop loop(
        running,
        [&](std::optional<double> timeout, Kwargs&) {
            if (!timeout) self->interrupt_event().wait();
            if (self->interrupt_event().is_set()) return Loop::Ready{{"slow", 1}, {"I", 1}};
            return Loop::Ready{};
        },
        [&](const std::string& key, const int&, Kwargs&) {
            if (key == "I") return false;
            busy = true;
            while (!release && running) std::this_thread::sleep_for(1ms);
            return true;
        });
    self = &loop;
    std::thread t([&] { loop.loop(); });
    EXPECT_FALSE(loop.sync(0.05));  // accept is busy
    EXPECT_TRUE(busy);
    release = true;
    EXPECT_TRUE(loop.sync(5.0));  // the late drain finishes

    // Stopped while a sync waits: the loop ends without a notification.
    release = false;
    busy = false;
    std::thread stopper([&] {
        while (!busy) std::this_thread::sleep_for(1ms);
        running = false;
    });
    const auto t0 = Clock::now();
    EXPECT_FALSE(loop.sync(0.3));
    EXPECT_GE(Clock::now() - t0, 300ms);
    stopper.join();
    t.join();
}

TEST(PollerLoop, ArgumentMapsAreSharedObjects) {
    std::atomic<bool> running{true};
    auto poll_kwargs = std::make_shared<Kwargs>();
    auto accept_kwargs = std::make_shared<Kwargs>();
    (*poll_kwargs)["n"] = 0;
    std::vector<int> seen;
    int polls = 0;
    Loop loop(
        running,
        [&](std::optional<double>, Kwargs& kw) {
            if (++polls == 3) running = false;
            kw["n"] = std::any_cast<int>(kw["n"]) + 1;
            return Loop::Ready{{"k", 1}};
        },
        [&](const std::string&, const int&, Kwargs& kw) {
            seen.push_back(kw.count("mark") ? std::any_cast<int>(kw["mark"]) : -1);
            kw["mark"] = static_cast<int>(seen.size());
            return true;
        },
        poll_kwargs, accept_kwargs);
    EXPECT_EQ(loop.poll_kwargs(), poll_kwargs);
    loop.loop();
    EXPECT_EQ(seen, (std::vector<int>{-1, 1, 2}));
    EXPECT_EQ(std::any_cast<int>((*poll_kwargs)["n"]), 3);
    EXPECT_EQ(std::any_cast<int>((*accept_kwargs)["mark"]), 3);

    std::atomic<bool> off{false};
    Loop fresh(off, nullptr, nullptr);
    EXPECT_NE(fresh.poll_kwargs(), nullptr);
    EXPECT_TRUE(fresh.accept_kwargs()->empty());
}

// The way the bus reader uses the loop: a thread that is also a poller
// loop over a real selector holding its interrupt event and a selectable
// queue filled by another thread. sync returns only once every item queued
// before it was handled; stop wakes the blocked poll.
class QueueReader : public EasyThread, public PollerLoop<SelectorKey, std::uint32_t> {
  public:
    SelectableDeque<int> queue;
    Selector selector;
    std::atomic<long long> sum{0};
    std::atomic<int> handled{0};

    QueueReader()
        : EasyThread([this] { loop(); }, "Queue Reader"),
          PollerLoop(
              is_running,
              [this](std::optional<double> timeout, Kwargs&) { return selector.select(timeout); },
              [this](const SelectorKey& key, const std::uint32_t&, Kwargs&) {
                  if (key.fileobj == &interrupt_event()) return false;
                  try {
                      sum += queue.popleft();
                      ++handled;
                  } catch (const IndexError&) {
                  }
                  return true;
              }) {
        interrupt_event().register_on(selector);
        queue.register_on(selector);
    }
    ~QueueReader() override { stop(); }
    void stop(bool join = true) override {
        is_running = false;
        interrupt_event().set();
        EasyThread::stop(join);
    }
};

TEST(PollerLoop, ReaderThreadDrainsOnSyncAndStops) {
    QueueReader r;
    r.start();
    constexpr int kItems = 5000;
    std::thread producer([&] {
        for (int i = 1; i <= kItems; ++i) r.queue.append(i);
    });
    producer.join();
    ASSERT_TRUE(r.sync(10.0));
    EXPECT_EQ(r.handled, kItems);
    EXPECT_EQ(r.sum, static_cast<long long>(kItems) * (kItems + 1) / 2);
    for (int round = 0; round < 50; ++round) {
        r.queue.append(1);
        ASSERT_TRUE(r.sync(10.0)) << round;
    }
    EXPECT_EQ(r.handled, kItems + 50);
    const auto t0 = Clock::now();
    r.stop();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_FALSE(r.is_alive());
}

}  // namespace
}  // namespace nerio::utils
