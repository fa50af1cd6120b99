// A plain event flag: set, clear, test, and a wait with an optional time-out
// that reports whether the flag was set. Shared between threads; the wait
// is measured on the steady clock so that a change of the wall clock never
// stretches or cuts it short.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace nerio::utils {

class EventFlag {
  public:
    EventFlag() = default;
    EventFlag(const EventFlag&) = delete;
    EventFlag& operator=(const EventFlag&) = delete;

    // Sets the flag and wakes every waiter.
    void set();
    void clear();
    bool is_set() const;

    // Waits until the flag is set, at most `timeout` seconds (none or +inf:
    // without limit; 0 or less: only looks; NaN: ValueError). Returns the
    // flag as the wait ends.
    bool wait(std::optional<double> timeout = std::nullopt) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace nerio::utils
