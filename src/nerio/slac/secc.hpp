// The supply-equipment-side (SECC) association state machine.
//
// The same five states and engine as the vehicle's machine, with its own
// table. Construction writes the session's default network key into the
// local modem (waiting for the modem's confirmation without limit, woken by
// Ctrl-C; a refusal ends it with an error) and closes the link again.
// `link_start` from Unmatched then runs the whole association on the calling
// thread: "Listening...", the vehicle's parameter request awaited without
// limit in a loop that retries every attempt that was not a success (250 ms
// per wait) until `_hack_abort` is seen, "Sounding...", the start indication
// awaited the same way but for at most 10 s after the confirmation (a new
// valid request meanwhile starts the run again), the sounding window and the
// characterisation as single attempts, the match request awaited for at
// most 10 s after the characterisation's response, then readiness true,
// "> Connected <" and Matched. A bounded wait that runs out prints one line
// ("No CM_SLAC_MATCH.REQ from <vehicle> within 10.0 s; listening again"),
// reports no readiness and listens again, still in Matching.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nerio/slac/association_machine.hpp"

namespace nerio::slac {

// The charger machine's fixed pause; tests shorten it, nothing else does.
struct SeccWaits {
    double settle = SLAC_SETTLETIME;  // end of construction
    // The longest wait for the vehicle's next step once its request was
    // confirmed: the start indication after the confirmation's send, the
    // match request after the characterisation response's receipt.
    double run_step = 10.0;
};

class SLAC_SECC_StateMachine : public AssociationMachine {
  public:
    // The machine's ordered transition table (built on first use).
    static const std::vector<StateMachine::Transition>& TRANSITIONS();

    using Waits = SeccWaits;

    // Builds the machine for `application` on `ifname`: a new session with
    // `key` as the network's key, the link built by `links`, opened, the key
    // written into the local modem (its confirmation awaited without limit),
    // the link closed, EVSE_MAC set to the link's MAC, the session printed;
    // then pauses `waits.settle`. AttributeError, before any link is built,
    // when the application has no channel; RuntimeError, after "Device
    // refused request", when the modem refuses the key.
    SLAC_SECC_StateMachine(Application& application, const std::string& ifname,
                           const NetworkKey& key, const LinkFactory& links = control_sap_factory(),
                           const ExchangeEnv& env = {}, Waits waits = {});
    ~SLAC_SECC_StateMachine() override;

  private:
    void do_Matching() override;
    void on_enter_Unmatched() override;
    // A bounded wait of the run ran out: one line, no readiness; the caller
    // listens again.
    void gave_up(std::string_view awaited);

    Waits waits_;
};

}  // namespace nerio::slac
