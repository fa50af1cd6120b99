/*
 * Runs a table of transitions that is checked once at construction and then only read. Firing a
 * trigger scans the rows in order, writes the new state, and calls the bound callbacks by name on
 * the caller's stack. Callbacks may therefore fire further triggers, and these see the state
 * already updated.
 */
#include "nerio/slac/state_machine.hpp"

#include <algorithm>
#include <utility>

#include "nerio/utils/errors.hpp"

namespace nerio::slac {

namespace {

bool holds(const std::vector<std::string>& sources, std::string_view state) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const std::string& s) { return s == StateMachine::ANY || s == state; });
}

}  // namespace

StateMachine::StateMachine(std::vector<std::string> states, std::string initial,
                           std::vector<Transition> transitions)
    : states_(std::move(states)), transitions_(std::move(transitions)), state_(std::move(initial)) {
    // The parameters have been moved from by now, so the checks read the members.
    if (!has_state(state_)) throw ValueError("unknown initial state '" + state_ + "'");
    for (const auto& t : transitions_) {
        if (t.trigger.empty()) throw ValueError("a transition without a trigger");
        if (t.sources.empty()) throw ValueError("transition '" + t.trigger + "' has no source");
        for (const auto& s : t.sources)
            if (s != ANY && !has_state(s))
                throw ValueError("transition '" + t.trigger + "' from unknown state '" + s + "'");
        if (t.dest && !has_state(*t.dest))
            throw ValueError("transition '" + t.trigger + "' to unknown state '" + *t.dest + "'");
    }
    // The automatic triggers come after the table's own rows, so a row of
    // the same name would win.
    for (const auto& s : states_) transitions_.push_back({"to_" + s, {std::string(ANY)}, s});
}

bool StateMachine::has_state(std::string_view s) const {
    return std::find(states_.begin(), states_.end(), s) != states_.end();
}

void StateMachine::bind(std::string name, Callback callback) {
    callbacks_[std::move(name)] = std::move(callback);
}

std::vector<std::string> StateMachine::triggers() const {
    std::vector<std::string> out;
    for (const auto& t : transitions_)
        if (std::find(out.begin(), out.end(), t.trigger) == out.end()) out.push_back(t.trigger);
    return out;
}

// Row order decides. With the charger's table, link_terminate from Initialising passes over two
// rows whose sources do not match and takes the "*" row, which has no destination: the result is
// true and the state stays.
bool StateMachine::trigger(std::string_view trigger) {
    bool known = false;
    for (const auto& t : transitions_) {
        if (t.trigger != trigger) continue;
        known = true;
        if (!holds(t.sources, state_)) continue;
        // The table never changes after construction, so `t` stays valid
        // while nested triggers run.
        if (!t.dest) return true;
        enter(*t.dest);
        // These run even if the entry callback has already moved the machine to another state.
        for (const auto& name : t.after) run(name);
        return true;
    }
    // `known` separates a misspelt trigger from one that exists but has no row for the current
    // state.
    if (!known) throw AttributeError("the machine has no trigger '" + std::string(trigger) + "'");
    throw MachineError("Can't trigger event " + std::string(trigger) + " from state " + state_ +
                       "!");
}

void StateMachine::enter(const std::string& dest) {
    // Written before the callback so that nested triggers start from the new state; if the
    // callback throws, the state is not rolled back.
    state_ = dest;
    auto it = callbacks_.find("on_enter_" + dest);
    if (it != callbacks_.end()) {
        // A copy: the callback may rebind itself.
        Callback cb = it->second;
        cb();
    }
}

void StateMachine::run(const std::string& name) {
    auto it = callbacks_.find(name);
    // Unlike an entry callback, a name listed in a row must be bound. This shows only when the row
    // fires, after the state has changed.
    if (it == callbacks_.end()) throw AttributeError("the machine has no callback '" + name + "'");
    Callback cb = it->second;
    cb();
}

}  // namespace nerio::slac
