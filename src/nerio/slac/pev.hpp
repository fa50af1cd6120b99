// The vehicle-side (PEV) association state machine.
//
// Five states (Initialising, Unmatched, Matching, Matched, Stop) on the
// table-driven engine; `link_start` from Unmatched runs the whole
// association on the calling thread: parameter exchange, start indications,
// sounding, attenuation characterisation, matching, then the network key
// received from the charger written into the local modem and, after a 10 s
// pause, readiness true, "> Connected <" and Matched. Every exchange but the
// two send-only ones is retried without limit while it reads nothing usable
// within 250 ms; a failed check reports readiness false and returns to
// Unmatched; `_hack_abort` (from any thread) ends the run before its next
// attempt with readiness none, leaving the machine in Matching.
//
// The machine owns its link, built through the link factory and closed
// whenever it enters Unmatched. Every pause wakes on Ctrl-C.
#pragma once

#include <string>
#include <vector>

#include "nerio/slac/association_machine.hpp"

namespace nerio::slac {

// The vehicle machine's fixed pauses; tests shorten them, nothing else does.
struct PevWaits {
    double settle = SLAC_SETTLETIME;  // end of construction
    double after_key = 10.0;          // between the key setting and readiness
};

class SLAC_PEV_StateMachine : public AssociationMachine {
  public:
    // The machine's ordered transition table (built on first use).
    static const std::vector<StateMachine::Transition>& TRANSITIONS();

    using Waits = PevWaits;

    // Builds the machine for `application` on the interface `ifname`: a new
    // session with `key` as its default key, the link built by `links` and
    // opened, a fresh run identifier from the environment's random source,
    // the session printed; then pauses `waits.settle`. AttributeError, before
    // any link is built, when the application has no channel.
    SLAC_PEV_StateMachine(Application& application, const std::string& ifname,
                          const NetworkKey& key, const LinkFactory& links = control_sap_factory(),
                          const ExchangeEnv& env = {}, Waits waits = {});
    ~SLAC_PEV_StateMachine() override;

    // Runs one exchange with until_done: true once it is done, false after
    // a failed check or an abort.
    using Exchange = Attempt;
    bool call_proto(const Exchange& exchange);

  private:
    void do_Matching() override;
    void on_enter_Unmatched() override;

    Waits waits_;
};

}  // namespace nerio::slac
