// The control-pilot noise detector: how many of the 32 raw samples of a
// quantity (PWM period, high time, voltage) lie outside every expected band.
//
// Two scores per quantity use the same bands and differ only in how many of
// the lowest and highest (sorted) samples they leave out: the quantifier
// score (`noise_scores` of a measurement) and the decision score
// (`filter_scores`). The parameters are class-level state of
// PWM_Measurements, set with PWM_Measurements::set_noise_dectector_params
// and adjusted by set_expected_duty_cycles / set_expected_voltages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nerio/utils/toolkit_dicts.hpp"

namespace nerio::slac::mmes {

// ---------------------------------------------------------------------------
// The parameter map handed in by the command line: a nested AttrDict whose
// leaves are numbers.
//
//   quantifier.{frequency,duty_cycle,voltage}.{ex_nfirst,ex_nlast}   integers
//   decision.{frequency,duty_cycle,voltage}.{ex_nfirst,ex_nlast}     integers
//   good_ranges.frequency.{min,max}                                  hertz
//   good_ranges.voltage.{margin,offset_A,offset_B,offset_C,F_max}    volts
struct NoiseParam;
using NoiseParamMap = utils::AttrDict<NoiseParam>;

struct NoiseParam {
    std::variant<int64_t, double, std::shared_ptr<const NoiseParamMap>> value{int64_t{0}};

    NoiseParam() = default;
    NoiseParam(int v) : value(int64_t{v}) {}  // NOLINT(google-explicit-constructor)
    NoiseParam(int64_t v) : value(v) {}       // NOLINT(google-explicit-constructor)
    NoiseParam(double v) : value(v) {}        // NOLINT(google-explicit-constructor)
    NoiseParam(NoiseParamMap m)               // NOLINT(google-explicit-constructor)
        : value(std::make_shared<const NoiseParamMap>(std::move(m))) {}

    // The nested map; TypeError for a number.
    const NoiseParamMap& map() const;
    // The number (an integer read as a real); TypeError for a map.
    double number() const;
    // The integer; TypeError for a real or a map, naming the parameter by its
    // dotted path `name` when one is given.
    int64_t integer(std::string_view name = {}) const;

    friend bool operator==(const NoiseParam& a, const NoiseParam& b);
};

// ---------------------------------------------------------------------------
// The stored parameters.

// A band (low, high); a sample lies in it when low <= sample <= high.
struct Band {
    double low = 0;
    double high = 0;
    friend bool operator==(const Band&, const Band&) = default;
};
using BandList = std::vector<Band>;

// Which samples a score examines, as a slice of the samples: from `start`
// up to `end` (none: to the end; a negative end leaves out that many at the
// end). The end is the negated `ex_nlast`, none when `ex_nlast` is 0.
struct SampleBounds {
    int64_t start = 0;
    std::optional<int64_t> end;
    friend bool operator==(const SampleBounds&, const SampleBounds&) = default;
};

struct ScoreParams {
    // The period band list (one band in ticks) and its bounds.
    BandList frequency_bands;
    SampleBounds frequency;
    SampleBounds duty_cycle;
    // The selected voltage band list, shared by the quantifier and the
    // decision parameters; none until set_expected_voltages has run.
    std::shared_ptr<const BandList> voltage_bands;
    SampleBounds voltage;
};

struct NoiseDetectorParams {
    ScoreParams quantifier;
    ScoreParams decision;
    struct GoodRanges {
        // In percent of the period, turned into ticks of high time for each
        // measurement.
        BandList duty_cycle;
        // Bands of the control-pilot states A, B, C and F, in wire units.
        utils::AttrDict<Band> voltage;
    } good_ranges;
};

// The duty-cycle bands the detector starts with: (3, 7) and (8, 97) percent.
BandList default_duty_cycle_ranges();

// The share of samples (out of 32, whatever the number examined) in
// `data[bounds.start:bounds.end]` that lie in no band of `good_ranges`.
// Bounds beyond the data shorten the run or leave it empty.
double noise_score(std::span<const uint16_t> data, const BandList& good_ranges,
                   const SampleBounds& bounds);
// The same with the bounds as stored: start, then end (negative or none).
double noise_score(std::span<const uint16_t> data, const BandList& good_ranges, int64_t ex_nfirst,
                   std::optional<int64_t> ex_nlast);

}  // namespace nerio::slac::mmes
