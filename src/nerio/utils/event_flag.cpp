#include "nerio/utils/event_flag.hpp"

#include <chrono>

#include "nerio/utils/durations.hpp"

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
    // NaN is refused (ValueError) before anything else.
    const auto limit = saturated_duration<std::chrono::steady_clock::duration>(*timeout);
    if (*timeout <= 0) return flag_;
    // A limit at the saturation (infinity, or beyond about thirty years) is
    // as good as none.
    if (*timeout >= MAX_WAIT_SECONDS) {
        cv_.wait(lk, [this] { return flag_; });
        return true;
    }
    return cv_.wait_until(lk, std::chrono::steady_clock::now() + limit, [this] { return flag_; });
}

}  // namespace nerio::utils
