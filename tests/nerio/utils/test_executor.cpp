/*
 * Exercises the one executor behind ManagedThreadsExecutor::instance() through submission,
 * starting, shutdown, crash reports and reset. Because that object outlives each test, the fixture
 * resets it before and after, so every test begins with an open, empty executor. Spinner is used
 * where a thread's liveness matters; Recorder runs nothing and writes its calls into a shared
 * journal, so the order of a walk over the threads can be compared as a list of strings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/scope.hpp"
#include "thread_test_support.hpp"

namespace nerio::utils {
namespace {

using testing::Spinner;

// Writes down the calls the executor makes, for the order of its walks.
class Recorder : public ManagedThread {
  public:
    using Journal = std::shared_ptr<std::vector<std::string>>;
    // Passing alive as true gives a recorder that counts as running without a "start" entry in the
    // journal.
    Recorder(std::string name, Journal journal, bool alive)
        : name_(std::move(name)), journal_(std::move(journal)), alive_(alive) {}
    std::string name() const override { return name_; }
    std::optional<std::uint64_t> ident() const override { return std::nullopt; }
    void start() override {
        journal_->push_back("start " + name_);
        alive_ = true;
    }
    // Leaves alive_ untouched: a recorder told to stop still counts as alive until it is joined,
    // as a real thread may.
    void stop(bool join) override { journal_->push_back((join ? "stop+join " : "stop ") + name_); }
    void join(std::optional<double>) override {
        journal_->push_back("join " + name_);
        alive_ = false;
    }
    bool is_alive() const override { return alive_; }

  private:
    std::string name_;
    Journal journal_;
    bool alive_;
};

class Executor : public ::testing::Test {
  protected:
    void SetUp() override { ex().reset(); }
    void TearDown() override {
        // reset() keeps the callback, so it is cleared separately; one left behind could refer to
        // locals of a finished test.
        ex().register_crash_callback(nullptr);
        ex().reset();
    }
    static ManagedThreadsExecutor& ex() { return ManagedThreadsExecutor::instance(); }
};

TEST_F(Executor, OneInstanceSubmitAndStartAll) {
    auto a = std::make_shared<Spinner>("a");
    auto b = std::make_shared<Spinner>("b");
    ManagedThreadsExecutor::instance().submit(a);
    EXPECT_FALSE(a->is_alive());
    ManagedThreadsExecutor::instance().submit(b, true);
    EXPECT_TRUE(b->is_alive());
    ex().start_all();  // through another reach of the same instance
    EXPECT_TRUE(a->is_alive());
    ASSERT_EQ(ex().threads().size(), 2u);
    EXPECT_EQ(ex().threads()[0], a);
    ex().start_all();  // all running: nothing started (a second start would throw)
    ex().shutdown();
    EXPECT_FALSE(a->is_alive());
    EXPECT_FALSE(b->is_alive());
}

TEST_F(Executor, ShutdownTellsAllBeforeWaitingForAny) {
    auto journal_ptr = std::make_shared<std::vector<std::string>>();
    auto& journal = *journal_ptr;
    auto a = std::make_shared<Recorder>("a", journal_ptr, true);
    auto b = std::make_shared<Recorder>("b", journal_ptr, false);
    auto c = std::make_shared<Recorder>("c", journal_ptr, true);
    ex().submit(a);
    // Not alive, so shutdown has nothing to stop here, yet it still joins it.
    ex().submit(b);
    ex().submit(c);
    ex().submit(a);  // held twice
    ex().shutdown();
    // Two passes in submission order: the first stops a, c and a again, skipping b; the second
    // joins all four entries. Duplicates are not merged, and a is still alive at its second stop
    // because no join has run yet. Plain "stop" entries show that waiting is left to the second
    // pass.
    EXPECT_EQ(journal, (std::vector<std::string>{"stop a", "stop c", "stop a", "join a", "join b",
                                                 "join c", "join a"}));
    journal.clear();
    ex().shutdown();  // again: nobody alive to tell, every thread waited for again
    EXPECT_EQ(journal, (std::vector<std::string>{"join a", "join b", "join c", "join a"}));
    EXPECT_TRUE(ex().is_shutdown());
}

TEST_F(Executor, ClosedAfterShutdownUntilReset) {
    ex().shutdown();
    auto t = std::make_shared<Spinner>();
    try {
        ex().submit(t);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "We are closed, come back never");
    }
    // The refused thread was not kept, so the same object can be submitted after the reset.
    EXPECT_TRUE(ex().threads().empty());
    ex().reset();
    EXPECT_FALSE(ex().is_shutdown());
    ex().submit(t);
    EXPECT_EQ(ex().threads().size(), 1u);
}

TEST_F(Executor, ShutdownWithoutWaitThenWithWait) {
    auto a = std::make_shared<Spinner>("a");
    auto never = std::make_shared<Spinner>("never");
    ex().submit(a, true);
    ex().submit(never);
    ex().shutdown(false);
    // Without waiting, the thread may still be on its way out, so only the request to stop is
    // checked here; is_alive() is checked after the shutdown that waits.
    EXPECT_FALSE(a->is_running);
    ex().shutdown();
    EXPECT_FALSE(a->is_alive());
    // A thread that was never started must not block or fail the waiting shutdown.
    EXPECT_FALSE(never->is_alive());

    // A thread cannot start twice: start_all after shutdown fails at it.
    EXPECT_THROW(ex().start_all(), RuntimeError);
}

TEST_F(Executor, SubmittingDuringAWalkIsVisitedByIt) {
    auto journal_ptr = std::make_shared<std::vector<std::string>>();
    auto& journal = *journal_ptr;
    auto late = std::make_shared<Recorder>("late", journal_ptr, false);
    // Submits another thread from inside its own start(), so the executor's list grows while
    // start_all() is walking it.
    struct Submitter : Recorder {
        using Recorder::Recorder;
        std::shared_ptr<ManagedThread> next;
        void start() override {
            Recorder::start();
            ManagedThreadsExecutor::instance().submit(next);
        }
    };
    auto first = std::make_shared<Submitter>("first", journal_ptr, false);
    // Must be set before start_all(), since start() hands it to the executor.
    first->next = late;
    ex().submit(first);
    ex().start_all();
    EXPECT_EQ(journal, (std::vector<std::string>{"start first", "start late"}));
}

TEST_F(Executor, CrashCallback) {
    // Never submitted: a crash can be signalled for a thread the executor does not hold.
    Spinner t;
    ex().signal_thread_crash(t);  // nobody to tell
    std::vector<ManagedThread*> seen;
    ex().register_crash_callback([&](ManagedThread& th) { seen.push_back(&th); });
    ex().signal_thread_crash(t);
    ex().signal_thread_crash(t);
    EXPECT_EQ(seen.size(), 2u);
    int second = 0;
    // Registering replaces the earlier callback, so the next signal raises second to 1 while seen
    // stays at 2.
    ex().register_crash_callback([&](ManagedThread&) { ++second; });
    ex().signal_thread_crash(t);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(second, 1);
    ex().reset();  // the callback stays
    ex().signal_thread_crash(t);
    EXPECT_EQ(second, 2);
    ex().register_crash_callback(nullptr);
    ex().signal_thread_crash(t);
    EXPECT_EQ(second, 2);
}

TEST_F(Executor, ResetStopsRunningThreads) {
    auto a = std::make_shared<Spinner>("a");
    ex().submit(a, true);
    ex().reset();
    // Holds right after reset() returns, so reset waits for running threads besides telling them
    // to stop.
    EXPECT_FALSE(a->is_alive());
    EXPECT_TRUE(ex().threads().empty());
    EXPECT_FALSE(ex().is_shutdown());
}

TEST_F(Executor, ScopeWaitsOnlyWhenLeftNormally) {
    auto a = std::make_shared<Spinner>("a");
    auto b = std::make_shared<Spinner>("b");
    ex().submit(a, true);
    ex().submit(b);
    {
        // Entering the scope starts what is not yet running: b was submitted without a start, but
        // is alive inside.
        Scope running(ex());
        EXPECT_TRUE(a->is_alive());
        EXPECT_TRUE(b->is_alive());
    }
    EXPECT_FALSE(a->is_alive());
    EXPECT_FALSE(b->is_alive());
    EXPECT_TRUE(ex().is_shutdown());

    // Leaving the scope shut the executor down, and it would refuse c until reset.
    ex().reset();
    auto c = std::make_shared<Spinner>("c");
    ex().submit(c);
    EXPECT_THROW(
        {
            Scope running(ex());
            throw ValueError("leaving");
        },
        ValueError);
    // Leaving by an exception tells c to stop without waiting for it, so the test does the waiting
    // itself, with a time limit, before checking that it ended.
    EXPECT_FALSE(c->is_running);
    c->join(5.0);
    EXPECT_FALSE(c->is_alive());
}

}  // namespace
}  // namespace nerio::utils
