// Seconds given as a double turned into clock durations for waits, deadlines
// and periods, with one bound for every limit of the process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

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

// A wait of `seconds` as a duration: a negative wait, and NaN, is no wait
// at all; beyond MAX_WAIT_SECONDS the wait saturates. Whatever the value,
// no overflowing conversion to clock ticks is made.
template <class Duration = std::chrono::steady_clock::duration>
Duration wait_duration(double seconds) {
    return saturated_duration<Duration>(std::isnan(seconds) ? 0.0 : std::max(0.0, seconds));
}

}  // namespace nerio::utils
