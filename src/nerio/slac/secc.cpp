#include "nerio/slac/secc.hpp"

#include <ostream>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac {

namespace {

// A charger's exchange that is not done has only lost its attempt: the
// vehicle may yet send what is awaited, so nothing fails the run here.
template <bool (*F)(Session&, Link&, double, const ExchangeEnv&)>
std::optional<bool> awaited(Session& s, Link& l, double t, const ExchangeEnv& e) {
    if (F(s, l, t, e)) return true;
    return std::nullopt;
}

}  // namespace

const std::vector<StateMachine::Transition>& SLAC_SECC_StateMachine::TRANSITIONS() {
    static const std::vector<StateMachine::Transition> table = {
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
    return table;
}

SLAC_SECC_StateMachine::SLAC_SECC_StateMachine(Application& application, const std::string& ifname,
                                               const NetworkKey& key, const LinkFactory& links,
                                               const ExchangeEnv& env, Waits waits)
    : AssociationMachine(TRANSITIONS(), application, ifname, key, links, env), waits_(waits) {
    link_->open();
    // The modem's answer is awaited without limit; the link's wait wakes on
    // Ctrl-C. A modem that refused the key would hand vehicles a key of a
    // network it is not in: the charger must not listen then.
    const bool key_set = cm_set_key(session_, *link_, NO_TIMEOUT, env_);
    link_->close();
    if (!key_set)
        throw RuntimeError("the modem on " + link_->interface() +
                           " refused the network key; the charger cannot serve a vehicle");
    session_.EVSE_MAC = link_->host();
    hack_abort_flag_ = false;
    session_.print_out(env_.out);
    env_.clock.sleep(waits_.settle);
}

SLAC_SECC_StateMachine::~SLAC_SECC_StateMachine() = default;

void SLAC_SECC_StateMachine::do_Matching() {
    link_->open();
    env_.out << "Listening...\n";
    hack_abort_flag_ = false;
    // Listening is the one wait without limit. Once a request is confirmed,
    // each wait of the run is bounded: one stray request (a neighbour's
    // vehicle heard through crosstalk) must not lock the charger.
    for (;;) {
        if (!until_done(awaited<evse_cm_slac_param>)) return;
        env_.out << "Sounding...\n";
        // The start indication within 10 s of the confirmation's send; a new
        // request meanwhile starts the run again, with its own 10 s.
        double deadline = times().back().steady + waits_.run_step;
        const Wait started = until_done_by(
            [&](Session& s, Link& l, double timeout, const ExchangeEnv& e) -> std::optional<bool> {
                switch (evse_cm_start_atten_char_or_restart(s, l, timeout, e)) {
                    case StartWait::started:
                        return true;
                    case StartWait::restarted:
                        deadline = times().back().steady + waits_.run_step;
                        return std::nullopt;
                    case StartWait::nothing:
                        break;
                }
                return std::nullopt;
            },
            deadline);
        if (started == Wait::ended) return;
        if (started == Wait::expired) {
            gave_up("CM_START_ATTEN_CHAR.IND");
            continue;
        }
        // The sounding window and the characterisation are single attempts.
        if (!evse_cm_mnbc_sound(session_, *link_, env_) ||
            !evse_cm_atten_char(session_, *link_, env_)) {
            fail();
            return;
        }
        // The match request within 10 s of the response's receipt.
        const double match_deadline = times().back().steady + waits_.run_step;
        const Wait matched = until_done_by(awaited<evse_cm_slac_match>, match_deadline);
        if (matched == Wait::ended) return;
        if (matched == Wait::expired) {
            gave_up("CM_SLAC_MATCH.REQ");
            continue;
        }
        connected();
        return;
    }
}

void SLAC_SECC_StateMachine::gave_up(std::string_view awaited) {
    env_.out << "No " << awaited << " from " << session_.PEV_MAC.value_or(MacAddress{}).text()
             << " within " << text::float_repr(waits_.run_step) << " s; listening again\n";
}

void SLAC_SECC_StateMachine::on_enter_Unmatched() {
    link_->close();
}

}  // namespace nerio::slac
