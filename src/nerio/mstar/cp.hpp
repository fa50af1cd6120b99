// The control-pilot commands: `get-cp` measures the control-pilot PWM signal
// through the modem (one measurement, periodic requests, measurements pushed
// by the modem) or decodes a trace text given with --trace; `decode-trace`
// decodes a trace text and shows the raw fields it carries.
//
// Before anything is sent, every mode installs the measurement model's
// calibration (duty cycle: tenths of a percent; voltage: SLOPE counts per
// volt above OFFSET) and the noise-detector parameters read from the
// configuration's section `ccs`, so that a bad configuration value stops the
// command before the modem is touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

// ADC counts of the modem's control-pilot voltage measurement per volt, and
// at 0 V.
inline constexpr double SLOPE = 78.01362231;
inline constexpr double OFFSET = 5.19036374;

// Volts to ADC counts, the nearest integer (halves to even): voltage * SLOPE
// for a difference (`relative`, such as a threshold), voltage * SLOPE +
// OFFSET otherwise. 0.1 V relative gives 8, 12 V absolute 941. A voltage
// with no such count (NaN, an infinity, a count beyond 64 bits) is refused
// with ValueError, the voltage named in its context.
int64_t convert_cp_v_to_counts(double voltage, bool relative = false);
// ADC counts to volts: (counts - OFFSET) / SLOPE.
double convert_cp_counts_to_v(int64_t counts);

// The measurement's text form and a line end.
void print_cp_results(const slac::mmes::PWM_Measurements& resp, std::FILE* out = stdout);

// The 19 keys of the noise detector in the order they are read, with their
// place in the parameter record and whether they hold an integer (else a
// decimal).
struct NoiseDetectorKey {
    std::string_view key;
    std::string_view group;     // quantifier, decision, good_ranges
    std::string_view quantity;  // frequency, duty_cycle, voltage
    std::string_view name;      // ex_nfirst, min, margin, ...
    bool integer;
};
extern const NoiseDetectorKey NOISE_DETECTOR_KEYS[19];

// The noise-detector parameter record from a configuration section, keys
// read and converted in table order: integers as the command line reads them
// (ValueError "'0.5' is not a decimal integer"), decimals
// likewise (ValueError "'x' is not a decimal number"). A missing
// key is an AttributeError.
slac::mmes::NoiseParamMap noise_detector_params(const utils::SectionProxy& ccs);

// The calibration and the noise-detector parameters from the section `ccs`
// of the configuration (AppConfig), installed in the measurement model.
void prepare_cp_measurements(utils::ConfigParser& config = utils::AppConfig());

// A raw sample array of a statistics message in its typed-array form:
// array('H', [25000, 25001, ...]).
std::string typed_array(const slac::mmes::Message& message, std::string_view field);

// The options of get-cp.
struct GetCpOptions {
    bool single = false;
    bool poll = false;
    // Sent unchanged in push mode: of any size on the command line, refused
    // by the request's field when it does not fit.
    text::DecimalInteger period_ms = 50;
    text::DecimalInteger frequency_threshold = 100;
    double duty_cycle_threshold = 0.5;
    double voltage_threshold = 0.1;
    bool silent = false;
    bool configure = true;
    std::optional<std::string> trace;
};

// The period of the poll mode: at least 100 ms.
double poll_period_seconds(const text::DecimalInteger& period_ms);

// get-cp on `link` after prepare_cp_measurements(): trace, push, poll or
// single mode as the options choose. The link is closed (terminate) after
// single mode and after Ctrl-C in the loops.
// The poll mode paces its requests on the clock's steady time and prints the
// wall time in its error lines.
void get_cp(slac::Link& link, const GetCpOptions& options, std::FILE* out = stdout,
            const utils::Clock& clock = utils::system_clock());

// decode-trace's lines for a trace text (after prepare_cp_measurements()).
void print_decoded_trace(std::string_view trace, std::FILE* out = stdout);

}  // namespace nerio::mstar::cli
