// EventGate: a callable that stands for a callback and lets a controlling
// thread decide when calls of it go through.
//
// Disabled (the initial state): a call blocks. Enabled: blocked calls and all
// later ones run the callback on the calling thread. Terminated: every call
// returns at once without running it, for good. The gate takes no lock of its
// own; its flags are atomic and the release goes through an event flag.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/named_function.hpp"

namespace nerio::utils {

class EventGate {
  public:
    // A callback's result, if any, is dropped by the call.
    using Callback = NamedFunction<void()>;

    // The gate presents the callback's identity (name, description, further
    // attributes) as its own and records the callback as the one it wraps.
    explicit EventGate(Callback callback);
    EventGate(const EventGate&) = delete;
    EventGate& operator=(const EventGate&) = delete;

    // Opens the gate: blocked calls are released and run the callback.
    void enable();
    // Closes the gate: later calls block until the next enable or terminate.
    void disable();
    // Ends the gate: blocked calls return without running the callback, and
    // so does every later call. Nothing changes it afterwards.
    void terminate();

    // Waits (without limit) until the gate is open or terminated, then runs
    // the callback when the gate is enabled. An error of the callback reaches
    // the caller; the gate's state does not change.
    void operator()() const;

    const std::string& name() const { return identity_.name; }
    const std::string& doc() const { return identity_.doc; }
    const FunctionIdentity& identity() const { return identity_; }
    // The callback the gate wraps.
    const Callback& wrapped() const { return callback_; }

  private:
    EventFlag event_;
    std::atomic<bool> flag_{false};
    Callback callback_;
    std::atomic<bool> done_{false};
    FunctionIdentity identity_;
};

}  // namespace nerio::utils
