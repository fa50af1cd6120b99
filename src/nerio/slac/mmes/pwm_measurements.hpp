// One control-pilot PWM measurement in physical units, built from a
// control-pilot statistics message of either layout (or from a trace text).
//
// Construction (exactly one case applies):
// 1. Old layout (RESULT, FREQUENCY, DUTY_CYCLE, VOLTAGE only): the frequency
//    as sent, the duty cycle and voltage calibrated (not rounded), no
//    scores, no trace.
// 2. New layout with FREQUENCY 0: the frequency 0, DUTY_CYCLE as sent (not
//    calibrated), the voltage calibrated, no scores, the trace.
// 3. New layout otherwise: medians of the (sorted) raw samples by default
//    (a period of 40 ns ticks, a high time, a voltage), the duty cycle
//    rounded to 1 place, the voltage to 2, noise and filter scores from the
//    noise detector, the trace.
//
// The calibration, the recalculation switches and the noise-detector
// parameters are class-level state shared by every record (process-wide,
// unlocked; set on the main thread before records are built). A record reads
// them when it is built and never changes afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nerio/slac/mmes/pwm_noise.hpp"
#include "nerio/slac/mmes/pwm_trace.hpp"
#include "nerio/slac/mmes/registry.hpp"

namespace nerio::slac::mmes {

// A number that remembers whether it is an integer or a real: the duty
// cycle is either, and the two print differently (100 and 100.0).
class IntOrReal {
  public:
    static IntOrReal integer(int64_t v) { return IntOrReal(true, v, static_cast<double>(v)); }
    static IntOrReal real(double v) { return IntOrReal(false, 0, v); }

    bool is_integer() const noexcept { return is_integer_; }
    double value() const noexcept { return real_; }
    // The integer; meaningful only when is_integer().
    int64_t as_integer() const noexcept { return integer_; }
    // Decimal for an integer, the shortest round-trip form for a real.
    std::string repr() const;

    friend bool operator==(const IntOrReal&, const IntOrReal&) = default;

  private:
    IntOrReal(bool is_int, int64_t i, double d) : is_integer_(is_int), integer_(i), real_(d) {}
    bool is_integer_;
    int64_t integer_;
    double real_;
};

// The four noise scores of one measurement, each a fraction of 32 samples;
// `all` is the mean of the other three.
struct NoiseScores {
    double all = 0;
    double frequency = 0;
    double duty_cycle = 0;
    double voltage = 0;

    // "(all: 1.0%, frequency: 0.0%, duty_cycle: 3.1%, voltage: 0.0%)": each
    // score times 100 with one digit after the point, exact halves to even.
    std::string str() const;
    friend bool operator==(const NoiseScores&, const NoiseScores&) = default;
};

// Which statistics layout a message has.
enum class PwmLayout { old_layout, new_layout };

// The values of a statistics message read by field name: the four summary
// fields, and for the new layout the three raw arrays of 32 samples.
// AttributeError for a missing field, ValueError for a value that does not
// fit its field or an array of another length.
PwmStats pwm_stats_of(const Message& message, PwmLayout layout = PwmLayout::new_layout);
// The new layout's indication holding `values`, with source and destination
// zero and the vendor OUI (as rebuilt from a trace; never sent).
Message pwm_stats_indication(const PwmStats& values);

// Sorting of the raw samples and the three median switches of
// PWM_Measurements; the defaults are the start values.
struct PwmRecalculationFlags {
    bool sort = true;
    bool frequency = true;
    bool duty_cycle = true;
    bool voltage = false;
};

class PWM_Measurements {
  public:
    // Seconds per tick of the modem's clock (40 ns).
    static constexpr double TICK = 4e-08;

    // A measurement from a statistics message: the old-layout classes by
    // identity, any other message read as the new layout by field name
    // (AttributeError for a message without those fields). Fails with
    // AttributeError when a class-level value it needs is unset.
    explicit PWM_Measurements(const Message& from_wire);
    // A measurement from the values of a statistics message of `layout` (the
    // raw arrays are not read for the old layout). `from_wire` stays empty.
    PWM_Measurements(PwmLayout layout, const PwmStats& values);

    // The measurement a trace text describes, evaluated with the class-level
    // settings in force now; errors of the trace decoding pass out. Its
    // `from_wire` is the rebuilt VS_GET_PWM_STATS__IND (new layout, both
    // addresses zero).
    static PWM_Measurements from_trace(std::string_view trace);

    // --- the record ---------------------------------------------------------
    std::optional<Message> from_wire;
    int64_t frequency = 0;
    IntOrReal duty_cycle = IntOrReal::integer(0);
    double voltage = 0;
    std::optional<NoiseScores> noise_scores;
    std::optional<NoiseScores> filter_scores;
    std::optional<std::string> trace;

    // "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=11.97,
    // noise_scores=(...), filter_scores=(...), trace='...')", None for an
    // absent value.
    std::string str() const;

    // --- calibration and conversions (class-level) ------------------------
    // wire = physical * slope + offset.
    static void set_duty_cycle_params(double slope, double offset);
    static void set_voltage_params(double slope, double offset);
    // The integer 0 for a wire value of 0; else (value - offset) / slope,
    // clamped to 0..100 (a clamped value becomes the integer 0 or 100).
    static IntOrReal duty_cycle_from_wire(double value);
    static double duty_cycle_to_wire(double value, bool relative = false);
    static double voltage_from_wire(double value);
    static double voltage_to_wire(double value, bool relative = false);
    // Seconds to ticks, rounded half to even; ticks to seconds.
    static int64_t ticks_from_time(double seconds);
    static double ticks_to_time(double ticks);

    using RecalculationFlags = PwmRecalculationFlags;
    static void set_recalculation_flags(RecalculationFlags flags = {});
    static RecalculationFlags recalculation_flags();

    // --- noise detector (class-level) --------------------------------------
    // Builds and stores the detector parameters from the parameter map, then
    // selects the voltage bands of states B and C. AttributeError for a
    // missing entry, TypeError for a bound that is not an integer,
    // ZeroDivisionError for a frequency limit of 0; the earlier parameters
    // stay on any failure.
    static void set_noise_dectector_params(const NoiseParamMap& params);
    // Replaces the duty-cycle bands (percent of the period); none given
    // restores (3, 7), (8, 97).
    static void set_expected_duty_cycles(const BandList& ranges = {});
    // Selects the voltage bands of these states (none given: B and C) from
    // `ranges` (none or empty: the stored bands), for both scores. KeyError
    // for a letter `ranges` lacks, before anything changes.
    static void set_expected_voltages(const std::vector<std::string>& states = {},
                                      const utils::AttrDict<Band>* ranges = nullptr);
    // The stored parameters; AttributeError naming _NOISE_DETECTOR_PARAMS
    // before the first set_noise_dectector_params.
    static const NoiseDetectorParams& noise_detector_params();

    // Forgets every class-level setting (tests start from the start state).
    static void reset_class_state();

    // The trace text of a new-layout statistics message (AttributeError for a
    // message without the raw arrays), or of its values.
    static std::string make_trace(const Message& from_wire);
    static std::string make_trace(const PwmStats& values) { return pwm_trace::encode(values); }

  private:
    void build(PwmLayout layout, const PwmStats& values);
    static void score(const PwmRawSamples& raw_freq, const PwmRawSamples& raw_duty,
                      const PwmRawSamples& raw_volt, int64_t median_ticks_freq, NoiseScores& noise,
                      NoiseScores& filter);
};

}  // namespace nerio::slac::mmes
