#include "nerio/utils/event_flag.hpp"

#include <chrono>

namespace nerio::utils {

void EventFlag::set() {
    // Notified under the lock: a waiter that wakes may destroy the flag at
    // once, which must not happen while this call still uses it.
    std::lock_guard lk(mutex_);
    flag_ = true;
    cv_.notify_all();
}

void EventFlag::clear() {
    std::lock_guard lk(mutex_);
    flag_ = false;
}

bool EventFlag::is_set() const {
    std::lock_guard lk(mutex_);
    return flag_;
}

bool EventFlag::wait(std::optional<double> timeout) const {
    std::unique_lock lk(mutex_);
    if (!timeout) {
        cv_.wait(lk, [this] { return flag_; });
        return true;
    }
    if (*timeout <= 0) return flag_;
    // Beyond about thirty years a limit is as good as none, and the clock's
    // arithmetic would overflow.
    if (*timeout > 1e9) {
        cv_.wait(lk, [this] { return flag_; });
        return true;
    }
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*timeout));
    return cv_.wait_until(lk, deadline, [this] { return flag_; });
}

}  // namespace nerio::utils
