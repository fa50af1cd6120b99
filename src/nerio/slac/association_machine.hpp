// What both association machines share: the five states on the table-driven
// engine, the application they report to, the session, the link of their
// own, the abort request, the loop that repeats an exchange until it is done
// and the way a run ends (connected, failed, aborted or stopped). Each
// machine brings its own transition table, construction and matching run.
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

// Each wait of an attempt for a frame, in milliseconds.
inline constexpr double ATTEMPT_TIMEOUT_MS = 250;

class AssociationMachine {
  public:
    // Initialising, Unmatched, Matching, Matched, Stop.
    static const std::vector<std::string>& STATES();

    AssociationMachine(const AssociationMachine&) = delete;
    AssociationMachine& operator=(const AssociationMachine&) = delete;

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

    const std::string& state() const noexcept { return machine_.state(); }
    Session& session() noexcept { return session_; }
    Link& slac_channel() noexcept { return *link_; }

  protected:
    // The engine on `transitions` in Initialising, the application's channel
    // (AttributeError, before any link is built, when it has none), a new
    // session with `key`, and the link built by `links` for `ifname`, not yet
    // opened. The machine's do_Matching and on_enter_Unmatched are bound
    // here and run only once the machine is built.
    AssociationMachine(const std::vector<StateMachine::Transition>& transitions,
                       Application& application, const std::string& ifname, const NetworkKey& key,
                       const LinkFactory& links, const ExchangeEnv& env);
    virtual ~AssociationMachine();

    // The association run of `link_start`.
    virtual void do_Matching() = 0;
    virtual void on_enter_Unmatched() = 0;

    // One attempt of an exchange, every wait for a frame bounded by
    // `timeout_ms`: true when it is done, false when a check failed, nothing
    // when it read nothing usable.
    using Attempt =
        std::function<std::optional<bool>(Session&, Link&, double timeout_ms, const ExchangeEnv&)>;
    // Runs `attempt` until it is done (true), a check fails (readiness false,
    // to Unmatched; false) or an abort is seen before an attempt (readiness
    // none; false). A time-out or nothing usable runs it again at once: no
    // pause and no limit. Any other error passes out unchanged.
    bool until_done(const Attempt& attempt);
    // How a bounded wait ended.
    enum class Wait { done, ended, expired };
    // until_done, bounded by `deadline` on the steady clock (read anew before
    // each attempt, so an attempt may move it): each attempt waits at most
    // the time left; once it has passed the wait is `expired`, with no
    // readiness reported. `ended`: a failed check or an abort, as until_done.
    Wait until_done_by(const Attempt& attempt, const double& deadline);
    // A step failed: readiness false, back to Unmatched.
    void fail();
    // The association is made: readiness true, "> Connected <", Matched.
    void connected();

    StateMachine machine_;
    Application& application_;
    DataLinkChannel& channel_;
    ExchangeEnv env_;
    Session session_;
    std::unique_ptr<Link> link_;
    std::atomic<bool> hack_abort_flag_{false};

  private:
    void on_enter_Stop();
};

}  // namespace nerio::slac
