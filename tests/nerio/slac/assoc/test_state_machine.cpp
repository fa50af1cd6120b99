// The table-driven engine under the association machines: which row a
// trigger takes, which callbacks run in which order, nested triggers and the
// invalid-trigger error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio/slac/state_machine.hpp"
#include "nerio/utils/errors.hpp"

namespace {

using nerio::slac::StateMachine;
using Log = std::vector<std::string>;

// The supply-equipment machine's own table: single, list and wildcard
// sources, internal rows and one `after` callback.
std::vector<StateMachine::Transition> charger_table() {
    // Row order matters, since the first row whose sources hold the current state is taken.
    // Wildcard rows therefore close their group: nodes_disconnected in Initialising meets the
    // internal row first and stays put, and the "*" row is left for Stop. A destination of
    // std::nullopt marks an internal row, and the optional fourth entry lists the callbacks to run
    // after the change.
    return {
        {"all_nodes_connected", {"Initialising"}, "Unmatched"},
        {"nodes_disconnected", {"Initialising"}, std::nullopt},
        {"nodes_disconnected", {"Unmatched"}, "Initialising"},
        {"nodes_disconnected", {"Matching"}, "Initialising"},
        {"nodes_disconnected", {"Matched"}, "Initialising"},
        {"nodes_disconnected", {"*"}, "Initialising"},
        {"link_start", {"Unmatched"}, "Matching", {"do_Matching"}},
        {"link_start", {"*"}, std::nullopt},
        {"link_terminate", {"Matching"}, "Unmatched"},
        {"link_terminate", {"Unmatched", "Matched"}, "Unmatched"},
        {"link_terminate", {"*"}, std::nullopt},
    };
}

// No table row names Stop, so it is entered only through the automatic trigger to_Stop and left
// through wildcard rows or other automatic triggers.
const std::vector<std::string> STATES = {"Initialising", "Unmatched", "Matching", "Matched",
                                         "Stop"};

// Couples the charger table with a log of the callbacks that ran. Only Unmatched and Stop have
// entry callbacks, so entering another state logs nothing. The callbacks hold `this`, so a
// Recorder has to stay where it was constructed.
struct Recorder {
    StateMachine machine{STATES, "Initialising", charger_table()};
    Log log;
    Recorder() {
        machine.bind("on_enter_Unmatched", [this] { log.push_back("enter Unmatched"); });
        machine.bind("on_enter_Stop", [this] { log.push_back("enter Stop"); });
        // Logging the current state shows when the callback runs: "do_Matching in Matching" is
        // possible only if the destination was set beforehand.
        machine.bind("do_Matching", [this] { log.push_back("do_Matching in " + machine.state()); });
    }
    // Puts the machine into `state` by its automatic trigger, then forgets
    // what that ran.
    void start_in(const std::string& state) {
        machine.trigger("to_" + state);
        log.clear();
    }
};

// One step through the charger table. The log must match in content and order, so an empty list
// asserts that no bound callback ran.
struct Case {
    const char* from;
    const char* trigger;
    const char* to;
    Log callbacks;
};

class TransitionTable : public ::testing::TestWithParam<Case> {};

TEST_P(TransitionTable, TakesTheFirstRowHoldingTheStateAndRunsItsCallbacks) {
    const Case& c = GetParam();
    Recorder r;
    r.start_in(c.from);
    // An internal row counts as handled too: the trigger returns true although the state stays the
    // same.
    EXPECT_TRUE(r.machine.trigger(c.trigger));
    EXPECT_EQ(r.machine.state(), c.to);
    EXPECT_EQ(r.log, c.callbacks);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransitionTable,
    ::testing::Values(Case{"Initialising", "all_nodes_connected", "Unmatched", {"enter Unmatched"}},
                      // internal rows: no state change, no callback
                      Case{"Initialising", "nodes_disconnected", "Initialising", {}},
                      Case{"Matched", "link_start", "Matched", {}},
                      Case{"Stop", "link_terminate", "Stop", {}},
                      Case{"Initialising", "link_terminate", "Initialising", {}},
                      // a state without an entry callback
                      Case{"Matched", "nodes_disconnected", "Initialising", {}},
                      // only the wildcard row holds Stop
                      Case{"Stop", "nodes_disconnected", "Initialising", {}},
                      // `after` runs once the destination is entered
                      Case{"Unmatched", "link_start", "Matching", {"do_Matching in Matching"}},
                      // a list source, and a row back to the same state re-enters it
                      Case{"Matched", "link_terminate", "Unmatched", {"enter Unmatched"}},
                      Case{"Unmatched", "link_terminate", "Unmatched", {"enter Unmatched"}},
                      Case{"Matching", "link_terminate", "Unmatched", {"enter Unmatched"}},
                      // automatic triggers, from any state and to the same state
                      Case{"Matched", "to_Stop", "Stop", {"enter Stop"}},
                      Case{"Stop", "to_Stop", "Stop", {"enter Stop"}},
                      Case{"Stop", "to_Matched", "Matched", {}},
                      Case{"Initialising", "to_Unmatched", "Unmatched", {"enter Unmatched"}}));

TEST(StateMachineEngine, InvalidTriggerRaisesTheMachineErrorAndChangesNothing) {
    // Initialising is missing from this list because it is the one source all_nodes_connected
    // accepts.
    for (const char* from : {"Unmatched", "Matching", "Matched", "Stop"}) {
        Recorder r;
        r.start_in(from);
        try {
            r.machine.trigger("all_nodes_connected");
            ADD_FAILURE() << "no error from " << from;
        } catch (const nerio::MachineError& e) {
            EXPECT_EQ(
                std::string(e.what()),
                std::string("Can't trigger event all_nodes_connected from state ") + from + "!");
            EXPECT_STREQ(e.kind(), "MachineError");
        }
        EXPECT_EQ(r.machine.state(), from);
        EXPECT_TRUE(r.log.empty());
    }
}

TEST(StateMachineEngine, UnknownTriggerIsAnAttributeError) {
    Recorder r;
    // A name the machine does not know at all gives a different error from a known trigger without
    // a row for the current state, which is a MachineError. to_Nowhere is unknown because
    // automatic triggers exist for declared states only.
    EXPECT_THROW(r.machine.trigger("no_such_trigger"), nerio::AttributeError);
    EXPECT_THROW(r.machine.trigger("to_Nowhere"), nerio::AttributeError);
    EXPECT_EQ(r.machine.state(), "Initialising");
}

TEST(StateMachineEngine, InitialStateIsSetWithoutCallbacks) {
    Log log;
    StateMachine m({"A", "B"}, "A", {});
    // Binding an entry callback for the state the machine is already in must not fire it either.
    m.bind("on_enter_A", [&] { log.push_back("enter A"); });
    EXPECT_EQ(m.state(), "A");
    EXPECT_TRUE(log.empty());
    // Even an empty table yields one automatic trigger per state, listed in the order of the
    // states.
    EXPECT_EQ(m.triggers(), (std::vector<std::string>{"to_A", "to_B"}));
}

TEST(StateMachineEngine, FirstMatchingRowWinsOverLaterOnes) {
    // The wildcard comes first on purpose: from A, "go" takes it to B although a later row names A
    // exactly. From B, "back" then meets the internal row before the wildcard and stays in B
    // instead of returning to A.
    StateMachine m({"A", "B", "C"}, "A",
                   {{"go", {"*"}, "B"},
                    {"go", {"A"}, "C"},
                    {"back", {"B"}, std::nullopt},
                    {"back", {"*"}, "A"}});
    EXPECT_TRUE(m.trigger("go"));
    EXPECT_EQ(m.state(), "B");
    EXPECT_TRUE(m.trigger("back"));
    EXPECT_EQ(m.state(), "B");
}

TEST(StateMachineEngine, TriggerInsideAfterCallbackRunsAtOnceAndIsNotOverwritten) {
    Recorder r;
    // Replaces the callback bound by Recorder, which is why "do_Matching in Matching" is absent
    // from the expected log.
    r.machine.bind("do_Matching", [&] {
        r.log.push_back("matching starts");
        r.machine.trigger("to_Unmatched");
        r.log.push_back("matching goes on in " + r.machine.state());
    });
    r.start_in("Unmatched");
    EXPECT_TRUE(r.machine.trigger("link_start"));
    // The nested trigger finishes, entry callback included, before the outer callback goes on. The
    // engine must not write its destination again after the callbacks, or the machine would end in
    // Matching.
    EXPECT_EQ(r.machine.state(), "Unmatched");
    EXPECT_EQ(r.log, (Log{"matching starts", "enter Unmatched", "matching goes on in Unmatched"}));
}

TEST(StateMachineEngine, TriggerInsideEntryCallbackStillLetsTheAfterCallbacksRun) {
    Log log;
    // Two after callbacks show that they run in the listed order and that a nested state change
    // drops neither of them.
    StateMachine m({"A", "B", "C"}, "A", {{"go", {"A"}, "B", {"first", "second"}}});
    m.bind("on_enter_B", [&] {
        log.push_back("enter B");
        m.trigger("to_C");
    });
    m.bind("on_enter_C", [&] { log.push_back("enter C"); });
    m.bind("first", [&] { log.push_back("first in " + m.state()); });
    m.bind("second", [&] { log.push_back("second"); });
    EXPECT_TRUE(m.trigger("go"));
    EXPECT_EQ(m.state(), "C");
    // "first" sees C, not B: the nested to_C completed within the entry callback, before the after
    // callbacks of "go" began.
    EXPECT_EQ(log, (Log{"enter B", "enter C", "first in C", "second"}));
}

TEST(StateMachineEngine, CallbackErrorLeavesTheTriggerWithTheStateAlreadyEntered) {
    Recorder r;
    // The exception passes out through trigger, and the state change is not rolled back. Code that
    // catches it finds the machine in Matching, not in Unmatched where it started.
    r.machine.bind("do_Matching", [] { throw nerio::RuntimeError("link down"); });
    r.start_in("Unmatched");
    EXPECT_THROW(r.machine.trigger("link_start"), nerio::RuntimeError);
    EXPECT_EQ(r.machine.state(), "Matching");
}

TEST(StateMachineEngine, UnboundAfterCallbackIsAnAttributeError) {
    // Construction accepts the unbound name, as callbacks are bound later; the error appears when
    // the row runs. Entry callbacks differ: a state without one is entered silently.
    StateMachine m({"A", "B"}, "A", {{"go", {"A"}, "B", {"missing"}}});
    EXPECT_THROW(m.trigger("go"), nerio::AttributeError);
}

TEST(StateMachineEngine, MalformedTablesAreRefused) {
    using T = StateMachine::Transition;
    // Each entry breaks one rule against the states A and B, and the constructor itself must
    // throw. The last entry has no rows, so its initial state is the only thing left to refuse.
    const std::vector<std::pair<std::string, std::vector<T>>> bad = {
        {"A", {{"go", {"X"}, "B"}}},  // unknown source
        {"A", {{"go", {"A"}, "X"}}},  // unknown destination
        {"A", {{"go", {}, "B"}}},     // no source
        {"A", {{"", {"A"}, "B"}}},    // no trigger name
        {"X", {}},                    // unknown initial state
    };
    for (const auto& [initial, table] : bad)
        EXPECT_THROW(StateMachine({"A", "B"}, initial, table), nerio::ValueError) << initial;
}

}  // namespace
