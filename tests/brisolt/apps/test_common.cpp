// The application node's own logic over in-process endpoints and a fake
// clock: the heartbeat watch pass by pass, names, finalizers and hooks.
// The node's threads, signals and exits run end to end with the example
// node program (tests/e2e/test_node.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brisolt/apps/common.hpp"
#include "nerio/nbx/zmq/context.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/log_capture.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/threads.hpp"
#include "support/fake_link.hpp"
#include "support/files.hpp"

namespace {

using brisolt::apps::AbstractApplication;
using brisolt::apps::HEARTBEAT_TIMEOUT;
using brisolt::apps::HEARTBEAT_UPDATE;
using nerio::testing::LogCapture;
namespace zmqe = nerio::nbx::zmq;
using orvexa::test::FakeClock;

std::string fresh_address(const char* what) {
    static std::atomic<int> n{0};
    return "inproc://apps-" + std::string(what) + "-" + std::to_string(n++);
}

class NodeTest : public ::testing::Test {
  protected:
    void SetUp() override { brisolt::apps::detail::set_process_name_file(comm_.string()); }
    void TearDown() override {
        node_.reset();
        nerio::utils::ManagedThreadsExecutor::instance().reset();
        brisolt::apps::detail::set_process_name_file("/proc/self/comm");
    }

    AbstractApplication& make(std::string name, std::vector<std::string> required) {
        // One node at a time: the signals and the executor are the process's.
        node_.reset();
        nerio::utils::ManagedThreadsExecutor::instance().reset();
        auto pubsub = std::make_shared<zmqe::ZeroMQPubSubEndpoint>(
            fresh_address("pub"), fresh_address("sub"), true, name);
        auto router = std::make_shared<zmqe::ZeroMQRouterEndpoint>(fresh_address("rpc"), true);
        node_ = std::make_unique<AbstractApplication>(std::move(name), std::move(required), pubsub,
                                                      router, clock_);
        return *node_;
    }

    // Runs the watch; before pass k (k from 0) `script(k)` may record
    // heartbeats; the watch stops after `passes` passes.
    void watch(int passes, const std::function<void(int)>& script) {
        int pass = 0;
        script(pass);
        clock_.on_sleep = [&](double) {
            if (++pass >= passes) {
                node_->stop();
                return;
            }
            script(pass);
        };
        node_->start();
        clock_.on_sleep = nullptr;
    }

    double now() const { return clock_.wall(); }

    FakeClock clock_;
    orvexa::test::TempDir tmp_{"comm"};
    std::filesystem::path comm_ = tmp_ / "comm";
    std::unique_ptr<AbstractApplication> node_;
};

TEST_F(NodeTest, NamesTheProcessInLowerCaseAndKeepsTheCaseOnTheWire) {
    auto& node = make("BatteryNode", {"Charger", "Charger", "meter"});
    std::ifstream comm(comm_);
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "batterynode");
    EXPECT_EQ(node.wire_node_name(), "\"BatteryNode\"");
    EXPECT_EQ(node.nbx_reader().name(), "NBX Callbacks");
    EXPECT_EQ(node.zmq_reader().name(), "ZeroMQ Reader Thread");
    EXPECT_FALSE(node.is_running.load());
    // Nothing runs before main().
    EXPECT_FALSE(node.nbx_reader().is_alive());
    ASSERT_EQ(nerio::utils::ManagedThreadsExecutor::instance().threads().size(), 1u);
}

// Names go on the wire as their raw UTF-8 bytes between double quotes,
// nothing escaped: a required node is known by exactly the bytes it sends,
// and the callbacks see its plain name.
TEST_F(NodeTest, WireNamesAreTheRawNameInQuotes) {
    const std::string cases[] = {
        "N\xc3\xb6"
        "de",
        "say \"hi\"", "back\\slash", "\xe2\x82\xac/\t"};
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        auto& node = make(name, {name});
        EXPECT_EQ(node.wire_node_name(), "\"" + name + "\"");
        std::vector<AbstractApplication::NodeStates> dropped;
        node.add_node_connection_callbacks([] {}, [&](const auto& s) { dropped.push_back(s); });
        watch(2, [&](int pass) {
            if (pass == 0) node.on_heartbeat("\"" + name + "\"", now());
            if (pass == 1) clock_.advance(HEARTBEAT_TIMEOUT + 0.5);
        });
        ASSERT_EQ(dropped.size(), 1u) << "connected by its raw name, then dropped";
        EXPECT_EQ(dropped[0], (AbstractApplication::NodeStates{{name, false}}));
    }
}

TEST_F(NodeTest, WithoutRequiredNodesTheWatchNeverReports) {
    auto& node = make("solo", {});
    LogCapture log("brisolt.apps.common");
    int calls = 0;
    node.add_node_connection_callbacks([&] { ++calls; }, [&](const auto&) { ++calls; });
    EXPECT_TRUE(node.are_all_nodes_connected());
    watch(4, [&](int) { node.on_heartbeat("\"other\"", now()); });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.messages().empty());
    // A node that is not required is still recorded.
    EXPECT_TRUE(node.heartbeat_of("\"other\""));
}

TEST_F(NodeTest, HeartbeatAgeDecidesConnection) {
    struct Case {
        const char* what;
        std::optional<double> age;  // none: never heard
        bool connected;
    };
    const Case cases[] = {
        {"never heard", std::nullopt, false},
        {"fresh", 0.2, true},
        {"exactly the time-out old", HEARTBEAT_TIMEOUT, true},
        {"just older than the time-out", HEARTBEAT_TIMEOUT + 0.01, false},
    };
    for (const auto& c : cases) {
        auto& node = make("watcher", {"peer"});
        watch(1, [&](int) {
            if (c.age) node.on_heartbeat("\"peer\"", now() - *c.age);
        });
        EXPECT_EQ(node.are_all_nodes_connected(), c.connected) << c.what;
    }
}

TEST_F(NodeTest, ReportsOneDisconnectionPerPassWithEveryNodesState) {
    auto& node = make("watcher", {"A", "B"});
    LogCapture log("brisolt.apps.common");
    int connected = 0;
    std::vector<AbstractApplication::NodeStates> dropped;
    node.add_node_connection_callbacks([&] { ++connected; },
                                       [&](const auto& s) { dropped.push_back(s); });
    // Passes 0-1: both beat; 2-4: both silent.
    watch(5, [&](int pass) {
        if (pass < 2) {
            node.on_heartbeat("\"A\"", now());
            node.on_heartbeat("\"B\"", now());
        }
    });
    EXPECT_EQ(connected, 1);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], (AbstractApplication::NodeStates{{"A", false}, {"B", false}}));
    const auto m = log.messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "ALL NODES CONNECTED"), 1);
    // One line, for whichever node the walk met first, its wire name shown.
    std::vector<std::string> lines;
    for (const auto& s : m) {
        if (s.rfind("NODE DISCONNECTED: ", 0) == 0) lines.push_back(s);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == "NODE DISCONNECTED: b'\"A\"'" ||
                lines[0] == "NODE DISCONNECTED: b'\"B\"'")
        << lines[0];
}

TEST_F(NodeTest, AllConnectedIsGivenAgainAfterEveryReturn) {
    auto& node = make("watcher", {"A", "B"});
    std::vector<std::string> events;
    node.add_node_connection_callbacks(
        [&] { events.push_back("all"); },
        [&](const auto& s) { events.push_back(s.at("B") ? "?" : "B down"); });
    // A beats throughout; B from pass 2, silent at 5-7, back from 8 on.
    watch(10, [&](int pass) {
        node.on_heartbeat("\"A\"", now());
        if ((pass >= 2 && pass < 5) || pass >= 8) node.on_heartbeat("\"B\"", now());
    });
    EXPECT_EQ(events, (std::vector<std::string>{"all", "B down", "all"}));
}

// Another thread may ask while the watch rewrites its table (run under
// ThreadSanitizer too): it sees what a finished pass found.
TEST_F(NodeTest, AllConnectedCanBeAskedFromAnotherThreadDuringTheWatch) {
    auto& node = make("watcher", {"A", "B"});
    std::atomic<bool> done{false};
    std::atomic<int> seen_true{0}, seen_false{0};
    std::thread asker([&] {
        while (!done.load()) (node.are_all_nodes_connected() ? seen_true : seen_false)++;
    });
    // The asker is running before the watch begins: it has seen the start
    // state (no required node heard yet).
    while (seen_false.load() == 0) std::this_thread::yield();
    // Both beat for ten passes, then B falls silent for ten, and so on.
    watch(400, [&](int pass) {
        node.on_heartbeat("\"A\"", now());
        if (pass / 10 % 2 == 0) node.on_heartbeat("\"B\"", now());
    });
    done = true;
    asker.join();
    EXPECT_FALSE(node.are_all_nodes_connected()) << "the last pass had B silent";
}

TEST_F(NodeTest, PassesStartEveryHalfSecondAndAnOverrunIsNotMadeUp) {
    struct Case {
        double pass_takes;
        double pause;
    };
    for (const Case c : {Case{0.2, HEARTBEAT_UPDATE - 0.2}, Case{0.8, 0.0}}) {
        auto& node = make("watcher", {"A"});
        // The first pass sees A connect; its callback takes `pass_takes`.
        node.add_node_connection_callbacks([&] { clock_.advance(c.pass_takes); },
                                           [](const auto&) {});
        clock_.sleeps.clear();
        watch(1, [&](int) { node.on_heartbeat("\"A\"", now()); });
        ASSERT_EQ(clock_.sleeps.size(), 1u);
        EXPECT_NEAR(clock_.sleeps[0], c.pause, 1e-6) << c.pass_takes;
    }
}

TEST_F(NodeTest, AFailingConnectionCallbackEndsTheWatch) {
    auto& node = make("watcher", {"A"});
    node.add_node_connection_callbacks([] { throw nerio::ValueError("callback fails"); },
                                       [](const auto&) {});
    node.on_heartbeat("\"A\"", now());
    node.is_running.store(true);
    EXPECT_THROW(node.watch_heartbeat(), nerio::ValueError);
}

// After a failed main() the bus reader's own threads may still be at work
// (here a periodic function in the middle of a call) when the callback
// thread has ended. They call into the node and into what its caller
// declared after it, all of which goes as soon as the error leaves main():
// main() waits for them first, and only then runs the exit routine.
TEST_F(NodeTest, AFailedMainWaitsForTheBusReadersThreadsBeforeItsErrorLeaves) {
    auto& node = make("failing", {});
    struct Call {
        nerio::utils::EventFlag began;
        std::atomic<bool> ended{false};
    };
    auto call = std::make_shared<Call>();
    node.nbx_reader().add_periodic_function(
        30.0, nerio::utils::NamedFunction<void()>("slow_call", [call] {
            call->began.set();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            call->ended = true;
        }));
    bool ended_before_exit_routine = false;
    node.add_finalizer([&] { ended_before_exit_routine = call->ended.load(); });
    clock_.on_sleep = [&](double) {
        call->began.wait(5.0);
        throw nerio::RuntimeError("the watch fails");
    };
    {
        LogCapture log("brisolt.apps.common");
        EXPECT_THROW(node.main(), nerio::RuntimeError);
    }
    clock_.on_sleep = nullptr;
    EXPECT_TRUE(call->ended);
    EXPECT_TRUE(ended_before_exit_routine);
    EXPECT_FALSE(node.nbx_reader().any_alive());
}

// The same on the other ways out: an interruption, an exit request, and a
// watch that ends normally.
TEST_F(NodeTest, EveryWayOutOfMainWaitsForTheBusReadersThreads) {
    struct WayOut {
        const char* name;
        std::function<void()> leave;  // ends the watch
        std::function<void(AbstractApplication&)> call_main;
    };
    const std::vector<WayOut> ways = {
        {"interrupt", [] { throw nerio::Interrupted{}; },
         [](AbstractApplication& n) { EXPECT_NO_THROW(n.main()); }},
        {"exit request", [] { throw nerio::ExitRequest{3}; },
         [](AbstractApplication& n) { EXPECT_THROW(n.main(), nerio::ExitRequest); }},
        {"normal end", [this] { node_->stop(); },
         [](AbstractApplication& n) { EXPECT_NO_THROW(n.main()); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        auto& node = make("leaving", {});
        auto began = std::make_shared<nerio::utils::EventFlag>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        node.nbx_reader().add_periodic_function(
            30.0, nerio::utils::NamedFunction<void()>("slow_call", [began, ended] {
                began->set();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                *ended = true;
            }));
        clock_.on_sleep = [&](double) {
            began->wait(5.0);
            way.leave();
        };
        {
            LogCapture log("brisolt.apps.common");
            way.call_main(node);
        }
        clock_.on_sleep = nullptr;
        EXPECT_TRUE(*ended);
    }
}

// A node whose main() never ran may still have the bus reader's threads
// at work (its owner started the reader): its destructor waits for them.
TEST_F(NodeTest, DestroyingANodeWhoseMainNeverRanWaitsForTheBusReadersThreads) {
    auto& node = make("unrun", {});
    struct Call {
        nerio::utils::EventFlag began;
        std::atomic<bool> ended{false};
    };
    auto call = std::make_shared<Call>();
    node.nbx_reader().add_periodic_function(
        30.0, nerio::utils::NamedFunction<void()>("slow_call", [call] {
            call->began.set();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            call->ended = true;
        }));
    nerio::utils::ManagedThreadsExecutor::instance().start_all();
    ASSERT_TRUE(call->began.wait(5.0));
    node_.reset();
    EXPECT_TRUE(call->ended);
}

TEST_F(NodeTest, FinalizersRunNewestFirstAndAFailureStopsNone) {
    auto& node = make("closer", {});
    LogCapture log("brisolt.apps.common");
    std::vector<int> order;
    node.add_finalizer([&] { order.push_back(1); });
    node.add_finalizer([&] { throw nerio::RuntimeError("finalizer fails"); });
    node.add_finalizer([&] { order.push_back(3); });
    node.run_exit();
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
    EXPECT_TRUE(log.contains("Error in a finalizer"));
    // The endpoints and the context went last; a second run does no harm.
    EXPECT_FALSE(zmqe::has_shared_context());
    node.run_exit();
    EXPECT_EQ(order, (std::vector<int>{3, 1, 3, 1}));
}

TEST_F(NodeTest, HookLogLines) {
    auto& node = make("hooks", {});
    LogCapture log("brisolt.apps.common");
    node.nbx_on_lagging(-1);
    node.nbx_on_lagging(0.25);
    node.nbx_on_error(std::make_exception_ptr(nerio::ValueError("bad callback")));
    const auto m = log.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "Lagging of -1.000000");
    EXPECT_EQ(m[1], "Lagging of 0.250000");
    EXPECT_EQ(m[2].rfind("Got error in NBX thread", 0), 0u) << m[2];
}

TEST_F(NodeTest, ACrashCallsTheLastResortThenSignalsTheProcess) {
    auto& node = make("crashy", {});
    std::vector<std::string> events;
    // The node's own signal handling notes SIGINT and acts on the main
    // thread; here it is only noted.
    node.set_last_resort_callback([&] { events.push_back("last resort"); });
    nerio::utils::EasyThread dummy([] {}, "dummy");
    node.thread_crashed_callback(dummy);
    EXPECT_EQ(events, std::vector<std::string>{"last resort"});
    // The SIGINT is pending (the pipe woken); a wait on the main thread
    // would now run the soft exit.
    for (int i = 0; i < 100 && !nerio::signals::interrupt_pending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(nerio::signals::interrupt_pending());
    EXPECT_EQ(nerio::signals::take_pending_signal(), SIGINT);

    node.set_last_resort_callback([] { throw nerio::RuntimeError("last resort fails"); });
    EXPECT_THROW(node.thread_crashed_callback(dummy), nerio::RuntimeError);
    for (int i = 0; i < 100 && !nerio::signals::interrupt_pending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(nerio::signals::take_pending_signal(), SIGINT);
}

}  // namespace
