// SelectableEvent: an event flag whose descriptor is readable exactly while
// the flag is set, so that one poll waits for sockets and the event
// together. set() writes one byte into a pipe when the flag goes up, clear()
// reads it back when it goes down; both hold the event's re-entrant lock
// across the flag and the byte, so the two never disagree between calls and
// the pipe never holds more than one byte. The pipe is closed with the
// event.
#pragma once

#include <mutex>
#include <optional>

#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/selector.hpp"

namespace nerio::utils {

class SelectableEvent : public SelectorRegistrationMixin {
  public:
    // A clear event with its pipe (close-on-exec, blocking ends). The
    // operating system's error passes on when no pipe can be made.
    SelectableEvent();
    ~SelectableEvent() override;
    SelectableEvent(const SelectableEvent&) = delete;
    SelectableEvent& operator=(const SelectableEvent&) = delete;

    int fileno() const override { return read_fd_; }

    // Sets the flag (waiters wake), then puts the byte in the pipe; nothing
    // when already set.
    void set();
    // Clears the flag, then takes the byte out; nothing when already clear.
    void clear();

    bool is_set() const { return flag_.is_set(); }
    // Waits until set, at most `timeout` seconds (none: without limit), and
    // returns the flag. Takes no part of the event's own lock.
    bool wait(std::optional<double> timeout = std::nullopt) const { return flag_.wait(timeout); }

  protected:
    std::recursive_mutex& lock() const { return lock_; }

  private:
    mutable std::recursive_mutex lock_;
    EventFlag flag_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace nerio::utils
