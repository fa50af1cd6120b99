// Internal: the class-level state of PWM_Measurements, shared by the
// measurement and noise-detector modules. Process-wide and unlocked: set and
// read on the main thread.
#pragma once

#include <optional>
#include <string_view>

#include "nerio/slac/mmes/pwm_measurements.hpp"

namespace nerio::slac::mmes::pwm_detail {

struct ClassState {
    std::optional<double> duty_cycle_slope;
    std::optional<double> duty_cycle_offset;
    std::optional<double> voltage_slope;
    std::optional<double> voltage_offset;
    PWM_Measurements::RecalculationFlags flags;
    std::optional<NoiseDetectorParams> noise_detector_params;
};

ClassState& class_state();

// The value, or AttributeError "type object 'PWM_Measurements' has no
// attribute '<name>'" when it is unset.
double required(const std::optional<double>& value, std::string_view name);
[[noreturn]] void missing_class_value(std::string_view name);

// a / b; ZeroDivisionError for b == 0.
double divide(double a, double b);

}  // namespace nerio::slac::mmes::pwm_detail
