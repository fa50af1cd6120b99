// The process's one clock and one source of random bytes, both injectable.
//
// Deadlines, windows and pacing are computed on the steady clock; printed and
// stored time stamps ("New message at ...") come from the wall clock. The
// sleep wakes on a pending interrupt or exit request of the process (Ctrl-C
// now, the node's soft exit later) and then throws nerio::Interrupted.
//
// Code that waits or draws random bytes takes a `Clock&` / `RandomSource&`
// parameter defaulting to the system ones, so tests pass a fake instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {

// The longest wait or time limit taken as given, about thirty years: beyond
// it a limit is as good as none, and well within every clock's range.
inline constexpr double MAX_WAIT_SECONDS = 1e9;

// `seconds` as a duration for waits, deadlines and periods, saturated at
// plus or minus MAX_WAIT_SECONDS (infinities included), so that no value
// overflows the conversion to clock ticks. NaN is no duration: ValueError.
template <class Duration = std::chrono::steady_clock::duration>
Duration saturated_duration(double seconds) {
    if (std::isnan(seconds)) throw ValueError("a duration cannot be NaN");
    const double s = std::clamp(seconds, -MAX_WAIT_SECONDS, MAX_WAIT_SECONDS);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic clock (arbitrary origin).
    virtual double steady() const = 0;
    // Seconds since the Unix epoch.
    virtual double wall() const = 0;
    // Sleeps `seconds` (nothing for 0 or less, without end for +inf);
    // throws Interrupted when the process is asked to stop meanwhile.
    virtual void sleep(double seconds) const = 0;
};

// The real clocks: CLOCK_MONOTONIC, CLOCK_REALTIME, and the interruptible
// sleep of nerio::signals.
Clock& system_clock() noexcept;

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` with random bytes.
    virtual void fill(std::span<uint8_t> out) = 0;
    std::vector<uint8_t> bytes(std::size_t n) {
        std::vector<uint8_t> out(n);
        fill(out);
        return out;
    }
};

// getrandom(2), the OS's cryptographic source (OSError when it fails).
RandomSource& system_random() noexcept;

}  // namespace nerio::utils
