// A small table-driven state machine, the engine under both association
// machines.
//
// The machine is given its states, its initial state and an ordered table of
// transitions. Each row names a trigger, the states it may be fired from (a
// list, or "*" for every state), a destination (none: an internal transition
// that changes nothing and runs no callback) and the names of its `after`
// callbacks. Firing a trigger takes the first row of that trigger whose
// sources hold the current state; later rows are not looked at.
//
// A row with a destination sets the state, runs the destination's entry
// callback ("on_enter_" + state, when one is bound) - also when the
// destination is the state it came from - and then its `after` callbacks.
// Every state also gets an automatic trigger "to_" + state from any state.
// Triggers fired inside a callback run at once; the outer transition never
// writes the state again once its callbacks have started, so a nested
// `to_Unmatched` is what the machine ends in. The initial state is set
// without callbacks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::slac {

class StateMachine {
  public:
    // The wildcard source.
    static constexpr std::string_view ANY = "*";

    struct Transition {
        std::string trigger;
        // Source states; {"*"} for every state.
        std::vector<std::string> sources;
        // Destination; none for an internal transition.
        std::optional<std::string> dest;
        // Names of the callbacks run after the destination's entry callback.
        std::vector<std::string> after = {};
    };

    using Callback = std::function<void()>;

    // ValueError when the initial state or a row names an unknown state, a
    // row has no source, or a trigger name is empty.
    StateMachine(std::vector<std::string> states, std::string initial,
                 std::vector<Transition> transitions);

    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    const std::string& state() const noexcept { return state_; }
    bool is(std::string_view state) const noexcept { return state_ == state; }
    const std::vector<std::string>& states() const noexcept { return states_; }

    // Binds the callback called `name` ("on_enter_Unmatched", "do_Matching").
    // Binding a name again replaces the callback.
    void bind(std::string name, Callback callback);

    // Fires `trigger`: true when a transition (internal ones included) ran.
    // MachineError "Can't trigger event T from state S!" when no row of the
    // trigger holds the current state (state unchanged); AttributeError for a
    // trigger the machine does not know, or an `after` callback never bound.
    // An error raised by a callback leaves the trigger unchanged.
    bool trigger(std::string_view trigger);

    // The trigger names, table order first, then the automatic "to_" ones.
    std::vector<std::string> triggers() const;

  private:
    bool has_state(std::string_view s) const;
    void enter(const std::string& dest);
    void run(const std::string& name);

    std::vector<std::string> states_;
    std::vector<Transition> transitions_;
    std::map<std::string, Callback, std::less<>> callbacks_;
    std::string state_;
};

}  // namespace nerio::slac
