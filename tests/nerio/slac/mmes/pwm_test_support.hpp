// Helpers of the control-pilot measurement tests: the noise-detector
// parameter map, the front end's calibration and statistics values.
#pragma once

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/slac/mmes/pwm_trace.hpp"

namespace nerio::slac::mmes::testing {

inline constexpr double FRONT_VOLTAGE_SLOPE = 78.01362231;
inline constexpr double FRONT_VOLTAGE_OFFSET = 5.19036374;

// {ex_nfirst, ex_nlast}
inline NoiseParamMap bounds(int64_t first, int64_t last) {
    return NoiseParamMap{{"ex_nfirst", first}, {"ex_nlast", last}};
}

// The parameter map with the built-in defaults of the `ccs` section.
inline NoiseParamMap default_noise_params() {
    return NoiseParamMap{
        {"quantifier",
         NoiseParamMap{
             {"frequency", bounds(0, 0)}, {"duty_cycle", bounds(0, 1)}, {"voltage", bounds(1, 0)}}},
        {"decision", NoiseParamMap{{"frequency", bounds(15, 15)},
                                   {"duty_cycle", bounds(15, 1)},
                                   {"voltage", bounds(14, 15)}}},
        {"good_ranges", NoiseParamMap{{"frequency", NoiseParamMap{{"min", 980}, {"max", 1020}}},
                                      {"voltage", NoiseParamMap{{"margin", 0.5},
                                                                {"offset_A", 0},
                                                                {"offset_B", 0},
                                                                {"offset_C", 0},
                                                                {"F_max", 0.113}}}}},
    };
}

// The statistics of a golden row's 100 values (in the trace's order).
inline PwmStats stats_of(const nlohmann::json& values) {
    return pwm_trace::stats_of_samples(values.get<pwm_trace::Samples>());
}

// The class-level state the command line installs before it measures.
inline void front_end_settings() {
    PWM_Measurements::reset_class_state();
    PWM_Measurements::set_duty_cycle_params(10, 0);
    PWM_Measurements::set_voltage_params(FRONT_VOLTAGE_SLOPE, FRONT_VOLTAGE_OFFSET);
    PWM_Measurements::set_noise_dectector_params(default_noise_params());
}

// A clean measurement: every sample equal.
inline PwmStats clean_stats(uint16_t period, uint16_t high, uint16_t volt, uint16_t freq,
                            uint16_t duty_pm) {
    PwmStats s;
    s.RAW_FREQUENCY.fill(period);
    s.RAW_DUTY_CYCLE.fill(high);
    s.RAW_VOLTAGE.fill(volt);
    s.FREQUENCY = freq;
    s.DUTY_CYCLE = duty_pm;
    s.VOLTAGE = volt;
    return s;
}

}  // namespace nerio::slac::mmes::testing
