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

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nerio/slac/application.hpp"
#include "nerio/slac/exchanges.hpp"
#include "nerio/slac/link.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/slac/state_machine.hpp"

namespace nerio::slac {

// The vehicle machine's fixed pauses; tests shorten them, nothing else does.
struct PevWaits {
    double settle = SLAC_SETTLETIME;  // end of construction
    double after_key = 10.0;          // between the key setting and readiness
};

class SLAC_PEV_StateMachine {
  public:
    // The machine's states and its ordered transition table (built on
    // first use).
    static const std::vector<std::string>& STATES();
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
    ~SLAC_PEV_StateMachine();
    SLAC_PEV_StateMachine(const SLAC_PEV_StateMachine&) = delete;
    SLAC_PEV_StateMachine& operator=(const SLAC_PEV_StateMachine&) = delete;

    // Triggers: true when a transition ran; MachineError for a trigger that
    // has no transition from the current state.
    bool all_nodes_connected() { return machine_.trigger("all_nodes_connected"); }
    bool nodes_disconnected() { return machine_.trigger("nodes_disconnected"); }
    bool link_start() { return machine_.trigger("link_start"); }
    bool link_terminate() { return machine_.trigger("link_terminate"); }
    // Any trigger by name, the automatic "to_<State>" ones included.
    bool trigger(std::string_view name) { return machine_.trigger(name); }

    // Asks a running association to end before its next attempt. Safe from
    // any thread and from a signal path.
    void _hack_abort() noexcept { hack_abort_flag_.store(true); }

    // Runs one exchange until it is done (true), a check fails (readiness
    // false, to Unmatched; false) or an abort is seen (readiness none;
    // false). A time-out or nothing usable runs it again at once.
    using Exchange =
        std::function<std::optional<bool>(Session&, Link&, double timeout_ms, const ExchangeEnv&)>;
    bool call_proto(const Exchange& exchange);

    const std::string& state() const noexcept { return machine_.state(); }
    Session& session() noexcept { return session_; }
    Link& slac_channel() noexcept { return *link_; }

  private:
    void do_Matching();
    void on_enter_Unmatched();
    void on_enter_Stop();

    StateMachine machine_;
    Application& application_;
    DataLinkChannel& channel_;
    ExchangeEnv env_;
    Waits waits_;
    Session session_;
    std::unique_ptr<Link> link_;
    std::atomic<bool> hack_abort_flag_{false};
};

}  // namespace nerio::slac
