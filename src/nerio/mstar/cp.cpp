/*
 * Measures the control-pilot signal in one of four modes, or decodes a trace text, and prints the
 * outcome. Both command entry points first call prepare_cp_measurements, which sets the
 * calibration on the PWM_Measurements class itself, so it applies to whatever is decoded
 * afterwards. get_cp then picks the mode: trace mode needs only the text, while the live modes
 * enable, read and disable in that order, the first enabling and the disabling depending on
 * `configure`. The push and poll loops have no normal end; they are left by exception, so their
 * clean-up sits in the catch blocks.
 */
#include "nerio/mstar/cp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/slac/mmes/pwm_control.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
using mmes::NoiseParam;
using mmes::NoiseParamMap;
using mmes::PWM_Measurements;

// How long the poll mode pauses after a failed pass before it enables the
// measurements again.
constexpr double POLL_ERROR_PAUSE = 15;

// The whole line, zero bytes included: a message's text form may hold them.
void put(std::FILE* out, const std::string& line) {
    utils::write_output(out, line + "\n");
}

// "<seconds since the epoch> <message>": the poll mode's error line.
void put_timed(std::FILE* out, const utils::Clock& clock, const std::string& message) {
    put(out, text::float_repr(clock.wall()) + " " + message);
}

// The measurement a trace text holds; an error names the text (its start,
// for a long one: the report stays one readable line) and the form a trace
// has.
PWM_Measurements measurement_of_trace(std::string_view trace) {
    try {
        return PWM_Measurements::from_trace(trace);
    } catch (Error& e) {
        e.set_context("cannot read the trace " + text::quoted_cut(trace, 200) +
                      " (a trace is one line of base64 holding its magic number, the "
                      "compressed samples and their CRC-32)");
        // A bare throw passes on the same exception object, so its concrete type and the context
        // just added both reach the caller.
        throw;
    }
}

void run_trace_mode(std::string_view trace, std::FILE* out) {
    const PWM_Measurements meas = measurement_of_trace(trace);
    print_cp_results(meas, out);
    for (const char* field : {"RAW_FREQUENCY", "RAW_DUTY_CYCLE", "RAW_VOLTAGE"})
        put(out, typed_array(*meas.from_wire, field));
}

// The voltage threshold in ADC counts; an error names the option.
int64_t voltage_threshold_counts(double volts) {
    try {
        // A threshold is a difference between two voltages, so OFFSET must stay out: 0.5 V gives
        // 39.007, rounded to 39, whereas adding OFFSET would give 44.
        return convert_cp_v_to_counts(volts, /*relative=*/true);
    } catch (Error& e) {
        e.set_context("cannot convert --voltage-threshold " + text::float_repr(volts) +
                      " to ADC counts");
        throw;
    }
}

void run_push_mode(slac::Link& link, const GetCpOptions& o, std::FILE* out) {
    if (o.configure) {
        // The threshold is converted while the arguments are evaluated, so a voltage without a
        // count throws before the request is made. This also stands outside the try below: when
        // enabling fails, no disabling follows.
        mmes::mstar::enable_pwm_push(link, o.period_ms, o.frequency_threshold,
                                     o.duty_cycle_threshold,
                                     voltage_threshold_counts(o.voltage_threshold));
    }
    try {
        for (;;) {
            try {
                // With `silent` the reading still takes place and errors are still printed; only
                // the results are left out.
                const PWM_Measurements meas =
                    mmes::mstar::read_pwm_measurements(link, /*silent=*/o.silent);
                if (!o.silent) {
                    print_cp_results(meas, out);
                    put(out, "");
                }
            } catch (const RuntimeError& e) {
                // A RuntimeError costs one pass: it is printed and the next read starts at once,
                // without the pause that the poll mode makes. Exceptions of other kinds reach the
                // outer handlers and end the loop.
                put(out, e.shown_message());
            }
        }
    } catch (const Interrupted&) {
        // Ctrl-C ends the loop quietly; the disabling must not see it again.
        signals::reset_interrupt();
        if (o.configure) mmes::mstar::disable_pwm_measurements(link);
        link.close();
        return;
    } catch (...) {
        // Here the disabling is not guarded: if it throws, its exception replaces the one being
        // handled. The link is not closed on this path, unlike after Ctrl-C.
        if (o.configure) mmes::mstar::disable_pwm_measurements(link);
        throw;
    }
}

void run_poll_mode(slac::Link& link, const GetCpOptions& o, std::FILE* out,
                   const utils::Clock& clock) {
    // Outside the try, so a failure to enable leaves directly, without a call to disable().
    if (o.configure) mmes::mstar::enable_pwm_measurements(link, 1, clock);
    const double period_s = poll_period_seconds(o.period_ms);

    // Leaving the loop for whatever reason disables the measurements; a
    // refusal of the disabling is reported and ends the command.
    auto disable = [&] {
        // A RuntimeError from the disabling is swallowed after printing. The catch-all below can
        // therefore rethrow the exception that ended the loop, and the Ctrl-C path still gets to
        // close the link.
        if (!o.configure) return;
        try {
            mmes::mstar::disable_pwm_measurements(link);
        } catch (const RuntimeError& e) {
            put_timed(out, clock, e.shown_message());
        }
    };

    std::optional<double> previous;  // steady time of the previous request
    try {
        try {
            for (;;) {
                try {
                    // The first pass counts from the epoch, as if the previous
                    // request had been at time 0: it always reports its lag.
                    const double elapsed = previous ? clock.steady() - *previous : clock.wall();
                    // With a period of 0.1 s, 0.03 s since the previous request leads to a sleep
                    // of 0.07 s, and 0.25 s prints "Lagging by 0.250". The figure is the whole
                    // time since the previous request, not the excess over the period.
                    if (elapsed < period_s) {
                        clock.sleep(period_s - elapsed);
                    } else {
                        put(out, fmt::format("Lagging by {:.3f}", elapsed));
                    }
                    // Taken after the sleep and before the request, so the time the request and
                    // the printing take counts towards the next period. The pace is from start to
                    // start and does not drift by the length of a reading.
                    previous = clock.steady();
                    const PWM_Measurements meas =
                        mmes::mstar::get_pwm_measurements(link, 1, /*silent=*/o.silent, clock);
                    if (!o.silent) {
                        print_cp_results(meas, out);
                        put(out, "");
                    }
                } catch (const RuntimeError& e) {
                    // The failed pass has already set `previous`, so after this pause the next
                    // pass finds at least 15 s elapsed and, for any shorter period, prints a lag
                    // line before it goes on.
                    put_timed(out, clock, e.shown_message());
                    clock.sleep(POLL_ERROR_PAUSE);
                    mmes::mstar::enable_pwm_measurements(link, 1, clock);
                }
            }
        } catch (const RuntimeError& e) {
            // Reached when the recovery in the inner handler itself throws, for example because
            // enabling again is refused: a handler's exception is not caught by its own try. It is
            // printed here, then rethrown to the outer catch-all, which disables the measurements.
            put_timed(out, clock, e.shown_message());
            throw;
        }
    } catch (const Interrupted&) {
        signals::reset_interrupt();
        disable();
        link.close();
        return;
    } catch (...) {
        disable();
        throw;
    }
}

void run_single_mode(slac::Link& link, const GetCpOptions& o, std::FILE* out) {
    if (o.configure) mmes::mstar::enable_pwm_measurements(link);
    const PWM_Measurements meas = mmes::mstar::get_pwm_measurements(link);
    print_cp_results(meas, out);
    if (o.configure) mmes::mstar::disable_pwm_measurements(link);
    link.close();
}

}  // namespace

int64_t convert_cp_v_to_counts(double voltage, bool relative) {
    const double counts = relative ? voltage * SLOPE : voltage * SLOPE + OFFSET;
    try {
        // A NaN, an infinity or a count outside 64 bits is refused by the rounding, so the range
        // needs no test of its own here.
        return text::round_to_int64(counts);
    } catch (Error& e) {
        e.set_context("cannot convert " + text::float_repr(voltage) + " V to ADC counts");
        throw;
    }
}

double convert_cp_counts_to_v(int64_t counts) {
    // The inverse of the absolute conversion, up to its rounding: 12 V becomes 941 counts, and 941
    // counts come back as about 11.995 V. Half a count, the most that rounding loses, is about
    // 0.0064 V.
    return (static_cast<double>(counts) - OFFSET) / SLOPE;
}

void print_cp_results(const PWM_Measurements& resp, std::FILE* out) {
    put(out, resp.str());
}

// Row order matters: it decides which bad or missing key is reported first and the order of the
// entries in the record. The first 14 rows are integers, the five voltage ranges at the end are
// decimals.
const NoiseDetectorKey NOISE_DETECTOR_KEYS[19] = {
    {"pwm_meas_noise_quantifier_frequency_ex_nfirst", "quantifier", "frequency", "ex_nfirst", true},
    {"pwm_meas_noise_quantifier_frequency_ex_nlast", "quantifier", "frequency", "ex_nlast", true},
    {"pwm_meas_noise_quantifier_duty_cycle_ex_nfirst", "quantifier", "duty_cycle", "ex_nfirst",
     true},
    {"pwm_meas_noise_quantifier_duty_cycle_ex_nlast", "quantifier", "duty_cycle", "ex_nlast", true},
    {"pwm_meas_noise_quantifier_voltage_ex_nfirst", "quantifier", "voltage", "ex_nfirst", true},
    {"pwm_meas_noise_quantifier_voltage_ex_nlast", "quantifier", "voltage", "ex_nlast", true},
    {"pwm_meas_noise_decision_frequency_ex_nfirst", "decision", "frequency", "ex_nfirst", true},
    {"pwm_meas_noise_decision_frequency_ex_nlast", "decision", "frequency", "ex_nlast", true},
    {"pwm_meas_noise_decision_duty_cycle_ex_nfirst", "decision", "duty_cycle", "ex_nfirst", true},
    {"pwm_meas_noise_decision_duty_cycle_ex_nlast", "decision", "duty_cycle", "ex_nlast", true},
    {"pwm_meas_noise_decision_voltage_ex_nfirst", "decision", "voltage", "ex_nfirst", true},
    {"pwm_meas_noise_decision_voltage_ex_nlast", "decision", "voltage", "ex_nlast", true},
    {"pwm_meas_noise_detector_frequency_good_range_min", "good_ranges", "frequency", "min", true},
    {"pwm_meas_noise_detector_frequency_good_range_max", "good_ranges", "frequency", "max", true},
    {"pwm_meas_noise_detector_voltage_good_range_margin", "good_ranges", "voltage", "margin",
     false},
    {"pwm_meas_noise_detector_voltage_good_range_offset_A", "good_ranges", "voltage", "offset_A",
     false},
    {"pwm_meas_noise_detector_voltage_good_range_offset_B", "good_ranges", "voltage", "offset_B",
     false},
    {"pwm_meas_noise_detector_voltage_good_range_offset_C", "good_ranges", "voltage", "offset_C",
     false},
    {"pwm_meas_noise_detector_voltage_good_range_F_max", "good_ranges", "voltage", "F_max", false},
};

NoiseParamMap noise_detector_params(const utils::SectionProxy& ccs) {
    // Group -> quantity -> name -> number, in the order of the keys.
    utils::OrderedMap<utils::OrderedMap<NoiseParamMap>> groups;
    // Each row files one number under group, quantity and name:
    // pwm_meas_noise_decision_voltage_ex_nlast ends up as decision, voltage, ex_nlast. The first
    // bad key stops the reading, so no partial record is returned.
    for (const NoiseDetectorKey& k : NOISE_DETECTOR_KEYS) {
        try {
            const std::string value = ccs.attr(k.key);
            const NoiseParam number = k.integer ? NoiseParam(text::parse_int(value))
                                                : NoiseParam(text::parse_float(value));
            groups[k.group][k.quantity].set_attr(k.name, number);
        } catch (Error& e) {
            e.set_context("cannot read the setting [ccs] " + std::string(k.key) + " of --config");
            throw;
        }
    }
    NoiseParamMap record;
    // The typed nesting is rebuilt from the inside out as NoiseParamMap values, the one type the
    // record has at each level.
    for (const auto& [group, quantities] : groups) {
        NoiseParamMap inner;
        for (const auto& [quantity, values] : quantities) inner.set_attr(quantity, values);
        record.set_attr(group, std::move(inner));
    }
    return record;
}

void prepare_cp_measurements(utils::ConfigParser& config) {
    // Scale first, offset second, as for the voltage below: ten counts per percent and no offset,
    // so a raw 53 means 5.3 %.
    PWM_Measurements::set_duty_cycle_params(10, 0);
    PWM_Measurements::set_voltage_params(SLOPE, OFFSET);
    // The settings are parsed before the setter runs, so a bad value leaves the noise parameters
    // as they were, though the two calibrations above are already installed.
    PWM_Measurements::set_noise_dectector_params(noise_detector_params(config.attr("ccs")));
}

std::string typed_array(const mmes::Message& message, std::string_view field) {
    std::string s = "array('H', [";
    bool first = true;
    for (const mmes::Integer& v : message[field].integers()) {
        // The separator goes before each value but the first; a field without samples gives
        // "array('H', [])".
        if (!first) s += ", ";
        first = false;
        s += v.str();
    }
    return s + "])";
}

double poll_period_seconds(const text::DecimalInteger& period_ms) {
    // The clamp is applied to the big integer, before the conversion to floating point: 50 becomes
    // 100 and gives 0.1 s, 250 gives 0.25 s. Zero and negative periods also end up at 0.1 s.
    return std::max(period_ms, text::DecimalInteger(100)).to_double() / 1000.0;
}

void get_cp(slac::Link& link, const GetCpOptions& o, std::FILE* out, const utils::Clock& clock) {
    // The order of the tests sets the precedence: a trace that is not empty beats the other
    // options, `single` beats `poll`, and with neither the push mode runs. An empty trace text
    // counts as none given.
    if (o.trace && !o.trace->empty()) {
        run_trace_mode(*o.trace, out);
    } else if (!o.single && !o.poll) {
        run_push_mode(link, o, out);
    } else if (!o.single) {
        run_poll_mode(link, o, out, clock);
    } else {
        run_single_mode(link, o, out);
    }
}

void print_decoded_trace(std::string_view trace, std::FILE* out) {
    const PWM_Measurements meas = measurement_of_trace(trace);
    print_cp_results(meas, out);
    // A reference into `meas`, which has to stay alive until the last field is printed.
    const mmes::Message& wire = *meas.from_wire;
    for (const char* field : {"RESULT", "FREQUENCY", "DUTY_CYCLE", "VOLTAGE"})
        put(out, fmt::format("meas.from_wire.{}={}", field, wire.uint(field)));
    for (const char* field : {"RAW_FREQUENCY", "RAW_DUTY_CYCLE", "RAW_VOLTAGE"})
        put(out, fmt::format("meas.from_wire.{}={}", field, typed_array(wire, field)));
}

// --- the sub-commands ----------------------------------------------------------

void get_cp(ModemSession& session, const Args& args) {
    GetCpOptions o;
    o.single = args.flag("single");
    o.poll = args.flag("poll");
    o.period_ms = args.integer("period-ms");
    o.frequency_threshold = args.integer("frequency-threshold");
    o.duty_cycle_threshold = args.real("duty-cycle-threshold");
    o.voltage_threshold = args.real("voltage-threshold");
    o.silent = args.flag("silent");
    o.configure = args.flag("configure");
    o.trace = args.optional_text("trace");
    prepare_cp_measurements();
    get_cp(session.link(), o);
}

void decode_trace(const Args& args) {
    // Decoding needs no modem session, but it does need the calibration, so a bad `ccs` section
    // stops this command too.
    prepare_cp_measurements();
    print_decoded_trace(args.text("trace"));
}

}  // namespace nerio::mstar::cli
