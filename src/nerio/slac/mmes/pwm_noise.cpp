#include "nerio/slac/mmes/pwm_noise.hpp"

#include <algorithm>

#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/slac/mmes/pwm_state.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {

using pwm_detail::class_state;

// --- the parameter map ---------------------------------------------------------

const NoiseParamMap& NoiseParam::map() const {
    if (const auto* m = std::get_if<std::shared_ptr<const NoiseParamMap>>(&value)) return **m;
    throw TypeError("a number is not a map of parameters");
}

double NoiseParam::number() const {
    if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    throw TypeError("a map of parameters is not a number");
}

int64_t NoiseParam::integer() const {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    throw TypeError("slice indices must be integers or None or have an __index__ method");
}

bool operator==(const NoiseParam& a, const NoiseParam& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const auto* m = std::get_if<std::shared_ptr<const NoiseParamMap>>(&a.value))
        return **m == *std::get<std::shared_ptr<const NoiseParamMap>>(b.value);
    return a.value == b.value;
}

BandList default_duty_cycle_ranges() { return {{3, 7}, {8, 97}}; }

// --- scoring ---------------------------------------------------------------------

double noise_score(std::span<const uint16_t> data, const BandList& good_ranges, const SampleBounds& bounds) {
    // Slice semantics: negative positions count from the end; positions
    // beyond either end are clamped.
    const auto n = static_cast<int64_t>(data.size());
    auto clamp = [n](int64_t i) {
        if (i < 0) i += n;
        return std::clamp<int64_t>(i, 0, n);
    };
    const int64_t first = clamp(bounds.start);
    const int64_t last = bounds.end ? clamp(*bounds.end) : n;
    int out_of_range = 0;
    for (int64_t i = first; i < last; ++i) {
        const double value = data[static_cast<std::size_t>(i)];
        const bool good = std::any_of(good_ranges.begin(), good_ranges.end(),
                                      [value](const Band& b) { return b.low <= value && value <= b.high; });
        if (!good) ++out_of_range;
    }
    return out_of_range / 32.0;
}

double noise_score(std::span<const uint16_t> data, const BandList& good_ranges, int64_t ex_nfirst,
                   std::optional<int64_t> ex_nlast) {
    return noise_score(data, good_ranges, SampleBounds{ex_nfirst, ex_nlast});
}

// --- class-level operations of PWM_Measurements ------------------------------------

namespace {

SampleBounds bounds_of(const NoiseParamMap& entry) {
    const int64_t first = entry.attr("ex_nfirst").integer();
    const int64_t last = entry.attr("ex_nlast").integer();
    return SampleBounds{first, last != 0 ? std::optional<int64_t>(-last) : std::nullopt};
}

ScoreParams score_params(const NoiseParamMap& p, const BandList& freq_good_ranges) {
    ScoreParams s;
    s.frequency_bands = freq_good_ranges;
    s.frequency = bounds_of(p.attr("frequency").map());
    s.duty_cycle = bounds_of(p.attr("duty_cycle").map());
    s.voltage = bounds_of(p.attr("voltage").map());
    return s;
}

NoiseDetectorParams& stored_params() {
    auto& p = class_state().noise_detector_params;
    if (!p) pwm_detail::missing_class_value("_NOISE_DETECTOR_PARAMS");
    return *p;
}

}  // namespace

const NoiseDetectorParams& PWM_Measurements::noise_detector_params() { return stored_params(); }

void PWM_Measurements::set_noise_dectector_params(const NoiseParamMap& params) {
    const NoiseParamMap& ranges = params.attr("good_ranges").map();
    const NoiseParamMap& freq = ranges.attr("frequency").map();
    const double f_max = freq.attr("max").number();
    const double f_min = freq.attr("min").number();
    // The highest frequency gives the shortest period: the low bound.
    const BandList freq_good_ranges{
        {static_cast<double>(ticks_from_time(pwm_detail::divide(1, f_max))),
         static_cast<double>(ticks_from_time(pwm_detail::divide(1, f_min)))}};

    const NoiseParamMap& grv = ranges.attr("voltage").map();
    const double margin = grv.attr("margin").number();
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
    p.quantifier = score_params(params.attr("quantifier").map(), freq_good_ranges);
    p.decision = score_params(params.attr("decision").map(), freq_good_ranges);
    p.good_ranges.duty_cycle = default_duty_cycle_ranges();
    p.good_ranges.voltage = std::move(volt_good_ranges);
    class_state().noise_detector_params = std::move(p);
    set_expected_voltages({"B", "C"});
}

void PWM_Measurements::set_expected_duty_cycles(const BandList& ranges) {
    stored_params().good_ranges.duty_cycle = ranges.empty() ? default_duty_cycle_ranges() : ranges;
}

void PWM_Measurements::set_expected_voltages(const std::vector<std::string>& states,
                                             const utils::AttrDict<Band>* ranges) {
    NoiseDetectorParams& p = stored_params();
    const std::vector<std::string> letters = states.empty() ? std::vector<std::string>{"B", "C"} : states;
    const utils::AttrDict<Band>& source = (ranges && !ranges->empty()) ? *ranges : p.good_ranges.voltage;
    auto selected = std::make_shared<BandList>();
    for (const auto& letter : letters) selected->push_back(source.at(letter));
    p.quantifier.voltage_bands = selected;
    p.decision.voltage_bands = selected;
}

void PWM_Measurements::score(const PwmRawSamples& raw_freq, const PwmRawSamples& raw_duty,
                             const PwmRawSamples& raw_volt, int64_t median_ticks_freq, NoiseScores& noise,
                             NoiseScores& filter) {
    const NoiseDetectorParams& p = stored_params();
    // Before set_expected_voltages has run no voltage band is selected: every
    // sample is then out of range (it can only happen through a stored map
    // built by hand).
    const BandList none;
    const BandList& q_volt = p.quantifier.voltage_bands ? *p.quantifier.voltage_bands : none;
    const BandList& d_volt = p.decision.voltage_bands ? *p.decision.voltage_bands : none;

    noise.frequency = noise_score(raw_freq, p.quantifier.frequency_bands, p.quantifier.frequency);
    filter.frequency = noise_score(raw_freq, p.decision.frequency_bands, p.decision.frequency);

    BandList duty_cycle_good_ranges;
    const auto period = static_cast<double>(median_ticks_freq);
    for (const Band& b : p.good_ranges.duty_cycle)
        duty_cycle_good_ranges.push_back(
            {text::round_half_even(period * b.low / 100), text::round_half_even(period * b.high / 100)});
    noise.duty_cycle = noise_score(raw_duty, duty_cycle_good_ranges, p.quantifier.duty_cycle);
    filter.duty_cycle = noise_score(raw_duty, duty_cycle_good_ranges, p.decision.duty_cycle);

    noise.voltage = noise_score(raw_volt, q_volt, p.quantifier.voltage);
    filter.voltage = noise_score(raw_volt, d_volt, p.decision.voltage);

    noise.all = (noise.all + noise.frequency + noise.duty_cycle + noise.voltage) / 3;
    filter.all = (filter.all + filter.frequency + filter.duty_cycle + filter.voltage) / 3;
}

}  // namespace nerio::slac::mmes
