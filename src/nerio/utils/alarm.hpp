// AlarmThread: one thread that serves every alarm of its owner, one at a
// time, instead of a thread per alarm; CancellableSleep: a thread that calls
// a function once a given time has passed, unless it is stopped before.
//
// An alarm is a delay and a callback. When the delay has passed without a
// cancellation, the alarm thread sets its external event (a SelectableEvent,
// so a thread that waits on sockets can wait for the alarm in the same poll;
// it clears the event once it has handled it) and calls the callback on the
// alarm thread. Registration, cancellation and the thread's own hand-over
// go through one mutex: two registrations cannot both pass the "still
// pending" check, a cancel is either seen by the timed wait or finds the
// alarm already over, and a registration on a thread that no longer runs is
// refused. Delays are measured on the steady clock. The thread owns what its
// loop touches, with the object, so a callback may let go of the alarm
// thread's last owner (as a CancellableSleep's done_func may).
//
// All log lines are at DEBUG on the toolkit logger "nerio.utils.toolkit".
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nerio/utils/events.hpp"
#include "nerio/utils/named_function.hpp"
#include "nerio/utils/selector.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::utils {

class AlarmThread : public EasyThread {
  public:
    // Bind the callback's arguments into it (wrapped_partial keeps its name).
    using Callback = NamedFunction<void()>;

    // Names one registered alarm; its text form is the callback's name
    // ("<callback #N>" for a callback without one).
    struct Alarm {
        std::uint64_t id = 0;
        std::string text;
        bool operator==(const Alarm& other) const { return id == other.id; }
    };

    // A callback that accepts anything and does nothing: the alarm then only
    // sets the external event.
    struct NoCallback {
        template <class... A>
        void operator()(A&&...) const noexcept {}
    };
    static constexpr NoCallback no_callback{};

    // The thread is not started: its owner calls start().
    explicit AlarmThread(std::string name = "Alarm");
    ~AlarmThread() override;

    // The external event's descriptor, readable while the event is set.
    int fileno() const { return external_event().fileno(); }
    void clear() { external_event().clear(); }
    bool is_set() const { return external_event().is_set(); }
    // Registers the external event (not the thread) on `selector`.
    SelectorKey register_on(Selector& selector, std::any data = {},
                            std::uint32_t events = EVENT_READ);
    std::optional<SelectorKey> unregister_from(Selector& selector);
    SelectableEvent& external_event();
    const SelectableEvent& external_event() const;

    // Registers an alarm that fires `timeout` seconds after the thread takes
    // it up. Blocks until the thread's loop has begun and until no
    // cancellation is in progress. A plain Error "Can't register new alarm if
    // previous one is still running" while an alarm is pending; RuntimeError
    // once the thread has been stopped or has ended.
    Alarm register_alarm(double timeout, Callback callback);

    // Cancels the pending alarm when it is `which` (default: whichever is
    // pending): its callback is not called and the external event is not
    // set. Returns once the thread has dropped the alarm. A plain Error
    // "Cannot cancel alarm with callback X, current alarm is Y" otherwise
    // (also when the alarm fired while the cancel came).
    void cancel_alarm(std::optional<Alarm> which = std::nullopt);

    // True while an alarm is pending (registered and not yet finished).
    bool is_doing_alarm() const;

    // Cancels the pending alarm, if any, then stops as EasyThread does.
    // RuntimeError "Cannot stop alarm as alarm is not running (would lead to
    // deadlock)" when the thread is not alive.
    void stop(bool join = true) override;

    // Seconds until the pending alarm fires (counted from its registration);
    // none without one.
    std::optional<double> remaining_time() const;

    // The pending alarm, its delay and its trigger time (wall clock, seconds
    // since the epoch); none without one.
    std::optional<Alarm> callback() const;
    std::optional<double> timeout() const;
    std::optional<double> time_of_trigger() const;

  private:
    // What the loop touches: the alarm, its phase, the lock and the event.
    struct Alarms;
    AlarmThread(std::shared_ptr<Alarms> alarms, std::string name);
    // Cancels `which` if it is pending; false otherwise. Holds `lk`.
    bool cancel_locked(std::unique_lock<std::mutex>& lk, const Alarm& which);

    std::shared_ptr<Alarms> alarms_;
};

class CancellableSleep : public EasyThread {
  public:
    // Waits `sleep_for` seconds once started, then calls `done_func` on its
    // own thread. Not started here.
    CancellableSleep(double sleep_for, std::function<void()> done_func,
                     std::optional<std::string> name = std::nullopt);
    ~CancellableSleep() override;

    // Ends the sleep without calling done_func (unless it ran already) and
    // stops the thread; the wait ends at once.
    void stop(bool join = true) override;

  private:
    // What the sleep touches: its time, done_func and its wake-up.
    struct Sleep;
    CancellableSleep(std::shared_ptr<Sleep> sleep, std::optional<std::string> name);

    std::shared_ptr<Sleep> sleep_;
};

}  // namespace nerio::utils
