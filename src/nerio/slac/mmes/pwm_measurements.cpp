/*
 * Converts control-pilot statistics from wire values to physical ones and scores how noisy their
 * raw samples are. Calibration, recalculation flags and noise-detector parameters live in one
 * process-wide ClassState that the static setters fill and build() reads. The order of calls
 * matters: the voltage calibration comes before set_noise_dectector_params, which converts its
 * voltage limits with it, and both come before a new-layout measurement with a non-zero frequency.
 * The expected duty cycles and voltages can be changed only once the parameters are stored.
 * build() then derives the main values, and score() compares the samples with the stored bands.
 */
#include "nerio/slac/mmes/pwm_measurements.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {

namespace {

// The class-level state of PWM_Measurements. Process-wide and unlocked: set
// and read on the main thread.
struct ClassState {
    // The calibration values are optional so that "never set" stays distinct from a genuine 0,
    // which is a valid offset.
    std::optional<double> duty_cycle_slope;
    std::optional<double> duty_cycle_offset;
    std::optional<double> voltage_slope;
    std::optional<double> voltage_offset;
    PWM_Measurements::RecalculationFlags flags;
    std::optional<NoiseDetectorParams> noise_detector_params;
};

// The state is created on first use, so it does not depend on the initialisation order of other
// translation units.
ClassState& class_state() {
    static ClassState state;
    return state;
}

// A class-level value, in words and by its name.
struct ClassValue {
    std::string_view words, name;
};
constexpr ClassValue kDutyCycleSlope{"duty-cycle slope", "_DUTY_CYCLE_SLOPE"};
constexpr ClassValue kDutyCycleOffset{"duty-cycle offset", "_DUTY_CYCLE_OFFSET"};
constexpr ClassValue kVoltageSlope{"voltage slope", "_VOLTAGE_SLOPE"};
constexpr ClassValue kVoltageOffset{"voltage offset", "_VOLTAGE_OFFSET"};
constexpr ClassValue kNoiseDetectorParams{"noise-detector parameters", "_NOISE_DETECTOR_PARAMS"};

[[noreturn]] void missing_class_value(const ClassValue& v) {
    throw AttributeError(fmt::format(
        "the control-pilot measurement model has no {} ({}) yet (set it before the first "
        "measurement)",
        v.words, v.name));
}

// Stops a conversion whose calibration is unset instead of letting it run with a made-up default.
double required(const std::optional<double>& value, const ClassValue& v) {
    if (!value) missing_class_value(v);
    return *value;
}

// A calibrated quantity from its wire value: (value - offset) / slope.
double calibrated(double value, double offset, double slope, std::string_view quantity,
                  const ClassValue& slope_value) {
    // Floating-point division by 0 would quietly give an infinity or NaN, so a zero slope is
    // turned into an error that names the value to set.
    if (slope == 0)
        throw ZeroDivisionError(
            fmt::format("cannot convert the wire value {} to {}: the {} ({}) is 0", value, quantity,
                        slope_value.words, slope_value.name));
    return (value - offset) / slope;
}

}  // namespace

std::string IntOrReal::repr() const {
    return is_integer_ ? std::to_string(integer_) : text::float_repr(real_);
}

namespace {

// The score is a fraction: 0.125 prints as "12.5%".
std::string percent(double score) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%%", score * 100);
    return buf;
}

std::string scores_repr(const std::optional<NoiseScores>& s) {
    return s ? s->str() : "None";
}

// The element at index length / 2 (the upper of the two middle values when
// sorted).
uint16_t median(const PwmRawSamples& samples) {
    // Does not sort, so this is the true upper median only for sorted input. With 32 samples it is
    // the element at index 16; unsorted, it is just the sample at that position.
    return samples[samples.size() / 2];
}

}  // namespace

std::string NoiseScores::str() const {
    return "(all: " + percent(all) + ", frequency: " + percent(frequency) +
           ", duty_cycle: " + percent(duty_cycle) + ", voltage: " + percent(voltage) + ")";
}

// --- class-level calibration ------------------------------------------------

void PWM_Measurements::set_duty_cycle_params(double slope, double offset) {
    // Applies to later conversions only; measurements already built keep their values.
    class_state().duty_cycle_slope = slope;
    class_state().duty_cycle_offset = offset;
}

void PWM_Measurements::set_voltage_params(double slope, double offset) {
    // Voltage bands stored by set_noise_dectector_params are already in wire units and do not
    // follow a new calibration. Call that method again after changing these values.
    class_state().voltage_slope = slope;
    class_state().voltage_offset = offset;
}

IntOrReal PWM_Measurements::duty_cycle_from_wire(double value) {
    // A wire value of 0 means 0 % whatever the offset is, and needs no calibration. Otherwise,
    // with slope 10 and offset 20, a wire value of 520 gives (520 - 20) / 10 = 50.0.
    if (value == 0) return IntOrReal::integer(0);
    const auto& st = class_state();
    const double offset = required(st.duty_cycle_offset, kDutyCycleOffset);
    const double slope = required(st.duty_cycle_slope, kDutyCycleSlope);
    const double x = calibrated(value, offset, slope, "a duty cycle", kDutyCycleSlope);
    // Only a value that clamping replaces becomes an integer; exactly 0.0 or
    // 100.0 stays real.
    if (x < 0) return IntOrReal::integer(0);
    if (x > 100) return IntOrReal::integer(100);
    return IntOrReal::real(x);
}

// The inverse of the linear part of duty_cycle_from_wire, with no clamping and no special case for
// 0. `relative` has no effect: the offset is added either way.
double PWM_Measurements::duty_cycle_to_wire(double value, bool /*relative*/) {
    const auto& st = class_state();
    return value * required(st.duty_cycle_slope, kDutyCycleSlope) +
           required(st.duty_cycle_offset, kDutyCycleOffset);
}

// Unlike the duty cycle, the voltage is not clamped and a wire value of 0 is converted like any
// other, so negative voltages come through.
double PWM_Measurements::voltage_from_wire(double value) {
    const auto& st = class_state();
    const double offset = required(st.voltage_offset, kVoltageOffset);
    return calibrated(value, offset, required(st.voltage_slope, kVoltageSlope), "a voltage",
                      kVoltageSlope);
}

double PWM_Measurements::voltage_to_wire(double value, bool /*relative*/) {
    const auto& st = class_state();
    return value * required(st.voltage_slope, kVoltageSlope) +
           required(st.voltage_offset, kVoltageOffset);
}

// Rounds to a whole tick: 0.001 s / 40 ns = 25000 ticks, the period of 1 kHz.
int64_t PWM_Measurements::ticks_from_time(double seconds) {
    if (const auto ticks = text::nearest_int64(seconds / TICK)) return *ticks;
    throw OverflowError(fmt::format("cannot count {} s in 40 ns ticks: the count is out of range",
                                    text::float_repr(seconds)));
}

double PWM_Measurements::ticks_to_time(double ticks) {
    return ticks * TICK;
}

void PWM_Measurements::set_recalculation_flags(RecalculationFlags flags) {
    class_state().flags = flags;
}

PWM_Measurements::RecalculationFlags PWM_Measurements::recalculation_flags() {
    return class_state().flags;
}

void PWM_Measurements::reset_class_state() {
    // Forgets the calibration, the flags and the noise-detector parameters together, so the
    // setters must run again before new measurements. References obtained from
    // noise_detector_params() are no longer valid afterwards.
    class_state() = ClassState{};
}

// --- construction -------------------------------------------------------------

PWM_Measurements::PWM_Measurements(PwmLayout layout, const PwmStats& values) {
    build(layout, values);
}

void PWM_Measurements::build(PwmLayout layout, const PwmStats& values) {
    // The old layout has no raw samples, so scores and trace stay empty. The voltage is stored
    // here without the rounding used further down.
    if (layout == PwmLayout::old_layout) {
        frequency = values.FREQUENCY;
        duty_cycle = duty_cycle_from_wire(values.DUTY_CYCLE);
        voltage = voltage_from_wire(values.VOLTAGE);
        return;
    }
    // With no frequency there is no period to relate the samples to, so nothing is recalculated or
    // scored and the duty cycle keeps its wire number. The trace is still recorded.
    if (values.FREQUENCY == 0) {
        frequency = 0;
        duty_cycle = IntOrReal::integer(values.DUTY_CYCLE);
        voltage = voltage_from_wire(values.VOLTAGE);
        trace = make_trace(values);
        return;
    }

    const RecalculationFlags flags = class_state().flags;
    // Sorting works on copies because make_trace() below needs the samples in the order they were
    // received.
    PwmRawSamples raw_freq = values.RAW_FREQUENCY;
    PwmRawSamples raw_duty = values.RAW_DUTY_CYCLE;
    PwmRawSamples raw_volt = values.RAW_VOLTAGE;
    // Sorting affects more than the medians: score() receives these same arrays, so the samples
    // excluded at either end are then the smallest and largest instead of the first and last
    // received.
    if (flags.sort) {
        std::sort(raw_freq.begin(), raw_freq.end());
        std::sort(raw_duty.begin(), raw_duty.end());
        std::sort(raw_volt.begin(), raw_volt.end());
    }

    int64_t median_ticks_freq = 0;
    // A median period of at least one tick gives at most 25 MHz, which fits.
    if (flags.frequency) {
        // A median of 25000 ticks is 0.001 s and gives 1000 Hz. A median of 0 would mean dividing
        // by zero, so the frequency becomes 0.
        median_ticks_freq = median(raw_freq);
        frequency = median_ticks_freq == 0
                        ? 0
                        : *text::nearest_int64(1.0 / ticks_to_time(double(median_ticks_freq)));
    } else {
        frequency = values.FREQUENCY;
        // The division is defined because a FREQUENCY of 0 has returned above. The period is
        // needed even without recalculation, since the duty-cycle steps below and score() work in
        // ticks.
        median_ticks_freq = ticks_from_time(1.0 / double(frequency));
    }

    if (flags.duty_cycle) {
        const double median_ticks_duty = median(raw_duty);
        // The raw duty samples are pulse lengths in ticks. Dividing by the period and multiplying
        // by 1000 gives tenths of a percent, the wire unit: 1250 of 25000 ticks gives 50. A period
        // of 0 is caught first.
        if (median_ticks_freq == 0) {
            duty_cycle = IntOrReal::integer(0);
        } else {
            const IntOrReal d =
                duty_cycle_from_wire(1000 * median_ticks_duty / double(median_ticks_freq));
            // A clamped 0 or 100 stays an integer, so that repr() still shows it was clamped; only
            // real values are rounded to one decimal.
            duty_cycle = d.is_integer() ? d : IntOrReal::real(text::round_half_even(d.value(), 1));
        }
    } else {
        duty_cycle = duty_cycle_from_wire(values.DUTY_CYCLE);
    }

    // Both sources are in wire units, so the same conversion serves either; the result is rounded
    // to two decimals.
    const double wire_voltage = flags.voltage ? median(raw_volt) : values.VOLTAGE;
    voltage = text::round_half_even(voltage_from_wire(wire_voltage), 2);

    NoiseScores noise;
    NoiseScores filter;
    // Scoring runs whatever the flags are, so stored noise-detector parameters are required here
    // even when nothing is recalculated.
    score(raw_freq, raw_duty, raw_volt, median_ticks_freq, noise, filter);
    std::string t = make_trace(values);
    noise_scores = noise;
    filter_scores = filter;
    trace = std::move(t);
}

std::string PWM_Measurements::str() const {
    // Scores and trace print as None when build() left them unset, as it does for the old layout.
    return "PWM_Measurements(frequency=" + std::to_string(frequency) +
           ", duty_cycle=" + duty_cycle.repr() + ", voltage=" + text::float_repr(voltage) +
           ", noise_scores=" + scores_repr(noise_scores) +
           ", filter_scores=" + scores_repr(filter_scores) +
           ", trace=" + (trace ? "'" + *trace + "'" : "None") + ")";
}

// --- class-level noise detector ---------------------------------------------

namespace {

// The bounds of `group`.`quantity` (quantifier.frequency, ...).
SampleBounds bounds_of(const NoiseParamMap& p, std::string_view group, std::string_view quantity) {
    const NoiseParamMap& entry = p.attr(quantity).map();
    // The path serves error messages, so that a bad value is reported as, for example,
    // "quantifier.voltage.ex_nlast".
    const std::string path = fmt::format("{}.{}.", group, quantity);
    const int64_t first = entry.attr("ex_nfirst").integer(path + "ex_nfirst");
    const int64_t last = entry.attr("ex_nlast").integer(path + "ex_nlast");
    // The end is a negative count from the back: ex_nlast 2 becomes -2. A 0 becomes "no end"
    // instead, because -0 is 0 and could not be told from the position 0.
    return SampleBounds{first, last != 0 ? std::optional<int64_t>(-last) : std::nullopt};
}

ScoreParams score_params(const NoiseParamMap& params, std::string_view group,
                         const BandList& freq_good_ranges) {
    // Leaves voltage_bands unset; set_expected_voltages fills them in once the parameters are
    // stored.
    const NoiseParamMap& p = params.attr(group).map();
    ScoreParams s;
    s.frequency_bands = freq_good_ranges;
    s.frequency = bounds_of(p, group, "frequency");
    s.duty_cycle = bounds_of(p, group, "duty_cycle");
    s.voltage = bounds_of(p, group, "voltage");
    return s;
}

// The period of a frequency limit of the parameters, in ticks.
double period_ticks(double hz, std::string_view limit) {
    // Checked here because 1 / 0 would only surface later as an out-of-range tick count that does
    // not name the parameter.
    if (hz == 0)
        throw ZeroDivisionError(
            fmt::format("the noise-detector parameter good_ranges.frequency.{} is 0: a frequency "
                        "of 0 has no period",
                        limit));
    return static_cast<double>(PWM_Measurements::ticks_from_time(1 / hz));
}

// Returns a mutable reference into the class state, through which the set_expected_ methods edit
// the parameters in place.
NoiseDetectorParams& stored_params() {
    auto& p = class_state().noise_detector_params;
    if (!p) missing_class_value(kNoiseDetectorParams);
    return *p;
}

}  // namespace

const NoiseDetectorParams& PWM_Measurements::noise_detector_params() {
    return stored_params();
}

void PWM_Measurements::set_noise_dectector_params(const NoiseParamMap& params) {
    // Everything is read and converted into locals before the store near the end, so a missing
    // attribute or an unset voltage calibration leaves the previous parameters in force.
    const NoiseParamMap& ranges = params.attr("good_ranges").map();
    const NoiseParamMap& freq = ranges.attr("frequency").map();
    const double f_max = freq.attr("max").number();
    // For max 1020 Hz and min 980 Hz the band runs from 24510 to 25510 ticks.
    const double f_min = freq.attr("min").number();
    // The highest frequency gives the shortest period: the low bound.
    const BandList freq_good_ranges{{period_ticks(f_max, "max"), period_ticks(f_min, "min")}};

    const NoiseParamMap& grv = ranges.attr("voltage").map();
    const double margin = grv.attr("margin").number();
    // With nominal 9, offset 0.1 and margin 0.5 the band covers 8.6 V to 9.6 V, converted to wire
    // units so that raw samples can be compared directly. A positive slope keeps the low bound
    // below the high one.
    auto band = [&](double nominal, const char* offset_name) {
        const double centre = nominal + grv.attr(offset_name).number();
        return Band{voltage_to_wire(centre - margin), voltage_to_wire(centre + margin)};
    };
    utils::AttrDict<Band> volt_good_ranges;
    volt_good_ranges.set_attr("A", band(12, "offset_A"));
    volt_good_ranges.set_attr("B", band(9, "offset_B"));
    volt_good_ranges.set_attr("C", band(6, "offset_C"));
    // State F starts at the plain wire value 0, below the wire value of 0 V.
    volt_good_ranges.set_attr("F", Band{0, voltage_to_wire(grv.attr("F_max").number())});

    NoiseDetectorParams p;
    p.quantifier = score_params(params, "quantifier", freq_good_ranges);
    p.decision = score_params(params, "decision", freq_good_ranges);
    // Replacing the parameters also discards duty-cycle ranges and voltage states chosen earlier;
    // callers that need others must select them again.
    p.good_ranges.duty_cycle = default_duty_cycle_ranges();
    p.good_ranges.voltage = std::move(volt_good_ranges);
    // The store has to precede set_expected_voltages, which edits the stored parameters and looks
    // up its bands there.
    class_state().noise_detector_params = std::move(p);
    set_expected_voltages({"B", "C"});
}

void PWM_Measurements::set_expected_duty_cycles(const BandList& ranges) {
    // The ranges stay in percent and are turned into ticks for each measurement, since the pulse
    // length depends on the measured period. An empty list restores the defaults.
    stored_params().good_ranges.duty_cycle = ranges.empty() ? default_duty_cycle_ranges() : ranges;
}

void PWM_Measurements::set_expected_voltages(const std::vector<std::string>& states,
                                             const utils::AttrDict<Band>* ranges) {
    NoiseDetectorParams& p = stored_params();
    const std::vector<std::string> letters =
        states.empty() ? std::vector<std::string>{"B", "C"} : states;
    // Ranges passed in serve this call only and are not stored; a later call without them uses the
    // stored bands again.
    const utils::AttrDict<Band>& source =
        (ranges && !ranges->empty()) ? *ranges : p.good_ranges.voltage;
    // A fresh list is built completely before either pointer changes, so a failed lookup leaves
    // the old selection in place. The quantifier and the decision then share it, while copies of
    // earlier parameters keep the list they had.
    auto selected = std::make_shared<BandList>();
    for (const auto& letter : letters) selected->push_back(source.at(letter));
    p.quantifier.voltage_bands = selected;
    p.decision.voltage_bands = selected;
}

void PWM_Measurements::score(const PwmRawSamples& raw_freq, const PwmRawSamples& raw_duty,
                             const PwmRawSamples& raw_volt, int64_t median_ticks_freq,
                             NoiseScores& noise, NoiseScores& filter) {
    const NoiseDetectorParams& p = stored_params();
    // Before set_expected_voltages has run no voltage band is selected: every
    // sample is then out of range (it can only happen through a stored map
    // built by hand).
    const BandList none;
    const BandList& q_volt = p.quantifier.voltage_bands ? *p.quantifier.voltage_bands : none;
    const BandList& d_volt = p.decision.voltage_bands ? *p.decision.voltage_bands : none;

    // The quantifier settings produce the noise scores and the decision settings the filter
    // scores. Both judge the same samples and may differ in how many are left out at the ends.
    noise.frequency = noise_score(raw_freq, p.quantifier.frequency_bands, p.quantifier.frequency);
    filter.frequency = noise_score(raw_freq, p.decision.frequency_bands, p.decision.frequency);

    BandList duty_cycle_good_ranges;
    const auto period = static_cast<double>(median_ticks_freq);
    // Converts percent of the period to whole ticks: with a period of 25000, a band of 4.5 to 5.5
    // % becomes 1125 to 1375. A period of 0 collapses the bands to 0.
    for (const Band& b : p.good_ranges.duty_cycle)
        duty_cycle_good_ranges.push_back({text::round_half_even(period * b.low / 100),
                                          text::round_half_even(period * b.high / 100)});
    noise.duty_cycle = noise_score(raw_duty, duty_cycle_good_ranges, p.quantifier.duty_cycle);
    filter.duty_cycle = noise_score(raw_duty, duty_cycle_good_ranges, p.decision.duty_cycle);

    // Voltage samples are compared as raw wire values, because the bands were converted when they
    // were stored.
    noise.voltage = noise_score(raw_volt, q_volt, p.quantifier.voltage);
    filter.voltage = noise_score(raw_volt, d_volt, p.decision.voltage);

    // The incoming `all` is part of the sum, so it must be 0 on entry for the result to be the
    // mean of the three scores: 0.25, 0.5 and 0 give 0.25.
    noise.all = (noise.all + noise.frequency + noise.duty_cycle + noise.voltage) / 3;
    filter.all = (filter.all + filter.frequency + filter.duty_cycle + filter.voltage) / 3;
}

}  // namespace nerio::slac::mmes
