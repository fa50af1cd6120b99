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

#include <cstdint>
#include <span>
#include <vector>

// Waits on this clock take their seconds through saturated_duration.
#include "nerio/utils/durations.hpp"

namespace nerio::utils {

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
