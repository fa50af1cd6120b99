/*
 * Drives the steps shared by association machines: it repeats one exchange attempt until it
 * succeeds, fails, expires or is aborted, and turns the outcome into a readiness report and a
 * state change. The state machine calls back into this object on entering Unmatched and Stop and
 * for the work of Matching.
 */
#include "nerio/slac/association_machine.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "nerio/utils/errors.hpp"

namespace nerio::slac {

const std::vector<std::string>& AssociationMachine::STATES() {
    static const std::vector<std::string> states = {"Initialising", "Unmatched", "Matching",
                                                    "Matched", "Stop"};
    return states;
}

AssociationMachine::AssociationMachine(const std::vector<StateMachine::Transition>& transitions,
                                       Application& application, const std::string& ifname,
                                       const NetworkKey& key, const LinkFactory& links,
                                       const ExchangeEnv& env)
    : machine_(STATES(), "Initialising", transitions),
      application_(application),
      channel_(channel_of(application)),
      env_(env),
      session_(key),
      link_(links(ifname)) {
    // The callbacks capture this, so the object must stay at its address while machine_ can fire.
    machine_.bind("on_enter_Unmatched", [this] { on_enter_Unmatched(); });
    machine_.bind("on_enter_Stop", [this] { on_enter_Stop(); });
    machine_.bind("do_Matching", [this] { do_Matching(); });
}

AssociationMachine::~AssociationMachine() = default;

// False means the run failed or was aborted and has been reported already, so the caller should
// just return.
bool AssociationMachine::until_done(const Attempt& attempt) {
    const double no_deadline = std::numeric_limits<double>::infinity();
    return until_done_by(attempt, no_deadline) == Wait::done;
}

AssociationMachine::Wait AssociationMachine::until_done_by(const Attempt& attempt,
                                                           const double& deadline) {
    for (;;) {
        // Checked between attempts only: an abort raised during an attempt that succeeds is not
        // seen here. An abort reports none and triggers no state change.
        if (hack_abort_flag_.load()) {
            channel_.do_dlink_ready(std::nullopt);
            return Wait::ended;
        }
        // The deadline is a reference read anew on each pass, so moving it takes effect at once.
        // With deadline 12.0 and clock 11.75, 250 ms remain and cap the attempt; an infinite
        // deadline leaves ATTEMPT_TIMEOUT_MS as the cap.
        const double left_ms = (deadline - env_.clock.steady()) * 1000.0;
        if (left_ms <= 0) return Wait::expired;
        std::optional<bool> result;
        try {
            result = attempt(session_, *link_, std::min(ATTEMPT_TIMEOUT_MS, left_ms), env_);
        } catch (const TimeoutError&) {
            continue;
        }
        // No result means undecided, so it is tried again like a time-out; only an explicit false
        // fails the association.
        if (!result) continue;
        if (*result) return Wait::done;
        fail();
        return Wait::ended;
    }
}

void AssociationMachine::fail() {
    channel_.do_dlink_ready(false);
    machine_.trigger("to_Unmatched");
}

void AssociationMachine::connected() {
    channel_.do_dlink_ready(true);
    env_.out << "> Connected <\n";
    machine_.trigger("to_Matched");
}

void AssociationMachine::on_enter_Stop() {
    // The link is closed before the application is told to stop.
    link_->close();
    application_.stop();
}

}  // namespace nerio::slac
