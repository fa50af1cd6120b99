// PollerLoop: the standard passive polling loop. The owner (a thread class
// that also derives from PollerLoop) gives it its run flag, a poll operation
// and an accept operation, and runs loop() as its thread's body.
//
// - poll(timeout, poll_kwargs) waits for readiness (none: without limit,
//   0: at once) and returns (key, event) pairs;
// - accept(key, event, accept_kwargs) handles one pair and returns true, or
//   returns false for the interrupt event, which the owner registers in its
//   poller (interrupt_event()) and sets to wake the loop.
//
// A refused pair (the interrupt) clears the interrupt event, ends the pass
// there and switches the loop to draining: it polls at once, handing every
// ready pair of each poll to accept in turn as a normal pass does, until a
// poll returns nothing; then the loop blocks again and wakes every sync()
// waiter. Every ready source gets its turn in each poll of a drain: the
// poll lists them in registration order, so serving only its first pair
// would leave a source that is always ready (a peer's flood) the only one
// read until it pauses. An ordinary error of a pass is printed on standard
// output (its kind and message, through the checked output helper) and the
// loop goes on. Interruption and exit requests end the loop and pass on.
//
// On errors, two departures from the plain loop, which leaves the pass at
// its first error and polls again at once:
// - an error raised by accept after its input was taken off the source
//   (InputHandlingError: a malformed message, say) is printed and the pass
//   goes on with its remaining ready pairs. The next poll would list the
//   same source first again, so leaving the pass there would let one
//   peer's flood of bad input keep every source behind it from being read.
//   The input is gone, so going on cannot spin.
// - a pass that took nothing (the poll failed, or the first read failed
//   before receiving) is followed by a short pause: such an error recurs at
//   once, and without the pause a failing descriptor would spin a core and
//   flood standard output. A pass that accepted a pair before its error
//   has done work and polls again at once: only a pass that took nothing
//   pauses.
//
// The two argument maps are shared with the owner and read at every call;
// the loop takes the map objects once, when it starts.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/events.hpp"

namespace nerio::utils {

using Kwargs = std::map<std::string, std::any>;

// Raised by an accept operation whose input was already taken off its
// source when handling it failed: the input is gone, so the loop goes on
// with the pass's other ready pairs and reads the next one at once.
// what() is the cause's text.
class InputHandlingError : public std::exception {
  public:
    explicit InputHandlingError(std::exception_ptr cause);
    const std::exception_ptr& cause() const noexcept { return cause_; }
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    std::exception_ptr cause_;
    std::string what_;
};

namespace detail {

// The parts of the poller loop that do not depend on the key type.
class PollerLoopCore {
  public:
    PollerLoopCore() = default;
    PollerLoopCore(const PollerLoopCore&) = delete;
    PollerLoopCore& operator=(const PollerLoopCore&) = delete;

    // The interrupt event that should be registered by the poller.
    SelectableEvent& interrupt_event() { return interrupt_; }

    // Will wait until the poller has nothing else to process (or timeout is
    // reached): sets the interrupt event and waits for the end of a drain.
    // True when a drain ended, false when the time-out ran out.
    bool sync(std::optional<double> timeout = std::nullopt);

    // How long a pass that failed before taking any input waits before the
    // next one (seconds).
    static constexpr double failure_pause = 0.1;

  protected:
    void notify_drained();
    // Prints the error's kind and message on standard output. Runs on the
    // loop's thread, so a failed write is not raised there: the stream
    // keeps its error mark, and the next checked write or flush of the
    // program's main thread raises it (a closed pipe then ends the command
    // quietly with status 1).
    static void print_error(std::exception_ptr ep);
    // Sleeps failure_pause, cut short once `running` goes false.
    static void pause_after_failure(const std::atomic<bool>& running);

    SelectableEvent interrupt_;

  private:
    std::mutex sync_mutex_;
    std::condition_variable sync_cv_;
    std::uint64_t drains_ = 0;  // ends of drains so far, under sync_mutex_
};

}  // namespace detail

template <class Key, class Event = std::uint32_t>
class PollerLoop : public detail::PollerLoopCore {
  public:
    using Ready = std::vector<std::pair<Key, Event>>;
    using Poll = std::function<Ready(std::optional<double> timeout, Kwargs& poll_kwargs)>;
    using Accept = std::function<bool(const Key& key, const Event& event, Kwargs& accept_kwargs)>;

    // `running`: the owner thread's run flag; null argument maps become new
    // empty ones, given maps are used as those very objects.
    PollerLoop(const std::atomic<bool>& running, Poll poll, Accept accept,
               std::shared_ptr<Kwargs> poll_kwargs = nullptr,
               std::shared_ptr<Kwargs> accept_kwargs = nullptr)
        : running_(running),
          poll_(std::move(poll)),
          accept_(std::move(accept)),
          poll_kwargs_(poll_kwargs ? std::move(poll_kwargs) : std::make_shared<Kwargs>()),
          accept_kwargs_(accept_kwargs ? std::move(accept_kwargs) : std::make_shared<Kwargs>()) {}

    const std::shared_ptr<Kwargs>& poll_kwargs() const { return poll_kwargs_; }
    const std::shared_ptr<Kwargs>& accept_kwargs() const { return accept_kwargs_; }

    // Runs until the run flag is found false (tested before every poll).
    void loop() {
        const std::atomic<bool>& running = running_;
        const Poll poll = poll_;
        const Accept accept = accept_;
        const std::shared_ptr<Kwargs> poll_kwargs = poll_kwargs_;
        const std::shared_ptr<Kwargs> accept_kwargs = accept_kwargs_;
        std::optional<double> next_timeout;

        while (running.load()) {
            bool took = false;  // a pair of this pass was accepted
            bool failed = false;
            try {
                const Ready ready = poll(next_timeout, *poll_kwargs);
                for (const auto& [key, event] : ready) {
                    bool accepted;
                    try {
                        accepted = accept(key, event, *accept_kwargs);
                    } catch (const InputHandlingError& e) {
                        print_error(e.cause());  // its input is gone: on to the next pair
                        accepted = true;
                    }
                    if (!accepted) {
                        interrupt_.clear();
                        next_timeout = 0.0;
                        break;
                    }
                    took = true;
                }
                // Only a poll that found nothing ready ends a drain (nothing
                // was accepted then, so the time-out is the one it polled with).
                if (ready.empty() && next_timeout && *next_timeout == 0.0) {
                    next_timeout.reset();
                    notify_drained();
                }
            } catch (const Interrupted&) {
                throw;
            } catch (const ExitRequest&) {
                throw;
            } catch (...) {
                print_error(std::current_exception());
                failed = !took;
            }
            if (failed) pause_after_failure(running);
        }
    }

  private:
    const std::atomic<bool>& running_;
    Poll poll_;
    Accept accept_;
    std::shared_ptr<Kwargs> poll_kwargs_;
    std::shared_ptr<Kwargs> accept_kwargs_;
};

}  // namespace nerio::utils
