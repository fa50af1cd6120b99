#include "nerio/slac/secc.hpp"

#include <ostream>

#include "nerio/utils/errors.hpp"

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
    if (!until_done(awaited<evse_cm_slac_param>)) return;
    env_.out << "Sounding...\n";
    if (!until_done(awaited<evse_cm_start_atten_char>)) return;
    // The sounding window and the characterisation are single attempts.
    if (!evse_cm_mnbc_sound(session_, *link_, env_) ||
        !evse_cm_atten_char(session_, *link_, env_)) {
        fail();
        return;
    }
    if (!until_done(awaited<evse_cm_slac_match>)) return;
    connected();
}

void SLAC_SECC_StateMachine::on_enter_Unmatched() {
    link_->close();
}

}  // namespace nerio::slac
