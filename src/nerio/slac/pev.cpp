/*
 * Takes a vehicle through one association as a chain of exchanges, run to its end on the thread
 * that fires the event. The transition table picks the state, do_Matching works through six
 * exchanges in order and gives up at the first that isn't done, and entering Unmatched closes the
 * link that the next run opens again.
 */
#include "nerio/slac/pev.hpp"

#include <ostream>

namespace nerio::slac {

const std::vector<StateMachine::Transition>& SLAC_PEV_StateMachine::TRANSITIONS() {
    // The order of the rows counts: those naming a state stand before the "*" row of the same
    // event, which covers the states left over.
    static const std::vector<StateMachine::Transition> table = {
        {"all_nodes_connected", {"Initialising"}, "Unmatched"},
        {"nodes_disconnected", {"Initialising"}, std::nullopt},
        {"nodes_disconnected", {"Unmatched"}, "Initialising"},
        {"nodes_disconnected", {"*"}, "Initialising"},
        {"link_start", {"Unmatched"}, "Matching", {"do_Matching"}},
        {"link_start", {"*"}, std::nullopt},
        {"link_terminate", {"Matching"}, "Unmatched"},
        {"link_terminate", {"Unmatched", "Matched"}, "Unmatched"},
        {"link_terminate", {"*"}, std::nullopt},
    };
    return table;
}

SLAC_PEV_StateMachine::SLAC_PEV_StateMachine(Application& application, const std::string& ifname,
                                             const NetworkKey& key, const LinkFactory& links,
                                             const ExchangeEnv& env, Waits waits)
    : AssociationMachine(TRANSITIONS(), application, ifname, key, links, env), waits_(waits) {
    link_->open();
    session_.RunID = env_.random.bytes(8);
    session_.PEV_MAC = link_->host();
    hack_abort_flag_ = false;
    session_.print_out(env_.out);
    env_.clock.sleep(waits_.settle);
}

SLAC_PEV_StateMachine::~SLAC_PEV_StateMachine() = default;

bool SLAC_PEV_StateMachine::call_proto(const Exchange& exchange) {
    return until_done(exchange);
}

void SLAC_PEV_StateMachine::do_Matching() {
    link_->open();
    // Cleared for each run, so that an abort asked for during an earlier run does not end this one
    // at its first exchange.
    hack_abort_flag_ = false;
    if (!call_proto(pev_cm_slac_param)) return;
    if (!call_proto(pev_cm_start_atten_char)) return;
    env_.out << "Sounding...\n";
    if (!call_proto(pev_cm_mnbc_sound)) return;
    if (!call_proto(pev_cm_atten_char)) return;
    if (!call_proto(pev_cm_slac_match)) return;
    if (!call_proto(cm_set_key)) return;
    env_.clock.sleep(waits_.after_key);
    connected();
}

void SLAC_PEV_StateMachine::on_enter_Unmatched() {
    application_.reset_cache();
    link_->close();
}

}  // namespace nerio::slac
