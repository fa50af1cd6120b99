// Waiting in tests for something another thread or process does on its own
// time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvexa::test {

// Checks `done` every `interval` until it holds (true) or `timeout` has
// passed (false). It is checked once more when the time is up, so a wait
// that was slow to be scheduled still sees what came in the meantime.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= deadline;
        if (done()) return true;
        if (last) return false;
        if (interval.count() > 0) std::this_thread::sleep_for(interval);
    }
}

}  // namespace orvexa::test
