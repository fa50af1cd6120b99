// Measurement records: the text lines against a table made by an independent
// model (tests/data/pwm/generate_measurements.py), and the class-level
// settings with their failures.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/slac/mmes/pwm_trace.hpp"
#include "nerio/utils/errors.hpp"
#include "pwm_test_support.hpp"

namespace nerio::slac::mmes {
namespace {

using nlohmann::json;
using namespace testing;

// The calibration, flags and noise parameters belong to the PWM_Measurements class and not to a
// record, so each test starts from the front-end settings and clears them afterwards. Tests that
// need them unset call reset_class_state() themselves.
class PwmMeasurements : public ::testing::Test {
  protected:
    void SetUp() override { front_end_settings(); }
    void TearDown() override { PWM_Measurements::reset_class_state(); }
};

// Keeps integers and reals apart, as NoiseParam does. A JSON 980 stays an integer and 980.0 a
// real; turning both into reals would make an integer parameter fail with a TypeError.
NoiseParam number_of(const json& j) {
    if (j.is_number_integer()) return NoiseParam(j.get<int64_t>());
    return NoiseParam(j.get<double>());
}

// Rebuilds the nested parameter map from a row: the quantifier and decision groups with their
// sample bounds, and the good ranges.
NoiseParamMap params_of(const json& p) {
    // Both groups have the same shape. Each quantity holds a pair: how many samples to leave out
    // at the start, then at the end.
    auto side = [](const json& s) {
        NoiseParamMap m;
        for (const char* k : {"frequency", "duty_cycle", "voltage"})
            m.set_attr(k, bounds(s[k][0].get<int64_t>(), s[k][1].get<int64_t>()));
        return m;
    };
    // The keys are taken from the row as they are, so the table decides which limits exist.
    NoiseParamMap freq, volt;
    for (const auto& [k, v] : p["good_ranges"]["frequency"].items()) freq.set_attr(k, number_of(v));
    for (const auto& [k, v] : p["good_ranges"]["voltage"].items()) volt.set_attr(k, number_of(v));
    return NoiseParamMap{{"quantifier", side(p["quantifier"])},
                         {"decision", side(p["decision"])},
                         {"good_ranges", NoiseParamMap{{"frequency", freq}, {"voltage", volt}}}};
}

TEST_F(PwmMeasurements, LinesMatchTheIndependentModel) {
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/pwm/measurements.jsonl");
    int count = 0;
    for (std::string row; std::getline(in, row); ++count) {
        const json c = json::parse(row);
        SCOPED_TRACE(c["name"].get<std::string>());
        // Settings outlive a row, so without this reset a row that leaves out the optional bands
        // would depend on the row before it.
        PWM_Measurements::reset_class_state();
        PWM_Measurements::set_duty_cycle_params(c["duty"][0].get<double>(),
                                                c["duty"][1].get<double>());
        PWM_Measurements::set_voltage_params(c["volt"][0].get<double>(),
                                             c["volt"][1].get<double>());
        const auto& f = c["flags"];
        PWM_Measurements::set_recalculation_flags(
            {f[0].get<bool>(), f[1].get<bool>(), f[2].get<bool>(), f[3].get<bool>()});
        // This has to come before the expected bands below. They are refused while no parameters
        // are set, and a new parameter set puts the duty bands and voltage states back to their
        // defaults, which would undo them.
        PWM_Measurements::set_noise_dectector_params(params_of(c["params"]));
        // A null means that the row keeps the default bands.
        if (!c["duty_ranges"].is_null()) {
            BandList ranges;
            for (const auto& r : c["duty_ranges"])
                ranges.push_back({r[0].get<double>(), r[1].get<double>()});
            PWM_Measurements::set_expected_duty_cycles(ranges);
        }
        if (!c["volt_states"].is_null())
            PWM_Measurements::set_expected_voltages(
                c["volt_states"].get<std::vector<std::string>>());

        const PwmStats values = stats_of(c["values"]);
        const auto layout = c["layout"] == "old" ? PwmLayout::old_layout : PwmLayout::new_layout;
        const PWM_Measurements m(layout, values);
        std::string line = m.str();
        // Records of the old layout have no trace, and their line is compared whole. For the
        // others the trace is checked against the encoder here and replaced by the marker used in
        // the table. It is the last field, so cutting from there to the end loses nothing else.
        if (m.trace) {
            EXPECT_EQ(*m.trace, pwm_trace::encode(values));
            const auto at = line.find("trace='");
            ASSERT_NE(at, std::string::npos);
            line = line.substr(0, at) + "trace=<TRACE>)";
        }
        EXPECT_EQ(line, c["line"].get<std::string>());
    }
    // A data file that cannot be opened gives no rows, and the loop would then pass without
    // checking anything.
    EXPECT_GT(count, 140);
}

TEST_F(PwmMeasurements, TraceOfTheTextFormIsTheTraceQuoted) {
    // A signal without noise: 1250 of 25000 ticks is 5%, and 707 converts to 9 V, which is inside
    // the band of state B. All scores are therefore 0.
    const PwmStats s = clean_stats(25000, 1250, 707, 1000, 50);
    const PWM_Measurements m(PwmLayout::new_layout, s);
    const std::string t = pwm_trace::encode(s);
    EXPECT_EQ(
        m.str(),
        "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=9.0, noise_scores=(all: 0.0%, "
        "frequency: 0.0%, duty_cycle: 0.0%, voltage: 0.0%), filter_scores=(all: 0.0%, frequency: "
        "0.0%, duty_cycle: 0.0%, voltage: 0.0%), trace='" +
            t + "')");
    // A record rebuilt from its own trace carries the same trace and values.
    const PWM_Measurements again = PWM_Measurements::from_trace(t);
    EXPECT_EQ(again.str(), m.str());
}

TEST_F(PwmMeasurements, NoiseScoresPercentForms) {
    // Scores are fractions of 1 and are printed as percentages with one decimal: 1/96 is 1.04% and
    // prints as 1.0%, 1/32 is 3.125% and prints as 3.1%. Below, 2/32 is exactly 6.25% and prints
    // as 6.2%.
    EXPECT_EQ((NoiseScores{1.0 / 96, 0, 1.0 / 32, 0}.str()),
              "(all: 1.0%, frequency: 0.0%, duty_cycle: 3.1%, voltage: 0.0%)");
    // 3/32 is 9.375 %: the tie goes to the even digit.
    EXPECT_EQ((NoiseScores{2.0 / 32, 3.0 / 32, 5.0 / 32, 1}.str()),
              "(all: 6.2%, frequency: 9.4%, duty_cycle: 15.6%, voltage: 100.0%)");
}

TEST_F(PwmMeasurements, ConversionsAndTicks) {
    // A tick is 40 ns and the count is rounded to the nearest whole number: 1/1020 s is 24509.8
    // ticks and becomes 24510, 1/980 s is 25510.2 and becomes 25510.
    EXPECT_EQ(PWM_Measurements::ticks_from_time(1.0 / 1020), 24510);
    EXPECT_EQ(PWM_Measurements::ticks_from_time(1.0 / 980), 25510);
    EXPECT_EQ(PWM_Measurements::ticks_from_time(2.5 * 4e-08), 2);  // half to even
    EXPECT_DOUBLE_EQ(PWM_Measurements::ticks_to_time(25000), 1e-3);
    EXPECT_EQ(PWM_Measurements::duty_cycle_to_wire(5, true),
              PWM_Measurements::duty_cycle_to_wire(5));
    // Slope times value plus offset: 10 * 5 + 0.
    EXPECT_EQ(PWM_Measurements::duty_cycle_to_wire(5), 50);
    // The text form tells a converted value from a limited one. 1000 / 10 is within range and
    // stays the real 100.0, while 1001 would give 100.1 and is replaced by the integer 100.
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(1000).repr(), "100.0");
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(1001).repr(), "100");
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(0).repr(), "0");
    PWM_Measurements::set_duty_cycle_params(10, 30);
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(0).repr(), "0");  // whatever the offset
    // With slope 10 and offset 30, the wire value 30 converts to the real 0.0. The value 20 would
    // give -1 and is replaced by the integer 0.
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(30).repr(), "0.0");
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(20).repr(), "0");
    EXPECT_NEAR(PWM_Measurements::voltage_from_wire(941), 11.995464, 1e-6);
    EXPECT_DOUBLE_EQ(PWM_Measurements::voltage_to_wire(0.1, true),
                     PWM_Measurements::voltage_to_wire(0.1));
}

TEST_F(PwmMeasurements, UnsetCalibrationAndParametersNameTheMissingValue) {
    // Turns the outcome of a call into text, so that one comparison covers the kind of error, its
    // words and the case without an error.
    auto error_of = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const Error& e) {
            return std::string(e.kind()) + ": " + e.message();
        }
        return "built";
    };
    const PwmStats clean = clean_stats(25000, 1250, 707, 1000, 50);
    PwmStats zero_freq = clean;
    zero_freq.FREQUENCY = 0;
    // The class-level value by its name, beside its words.
    const auto no = [](const std::string& what, const std::string& name) {
        return "AttributeError: the control-pilot measurement model has no " + what + " (" + name +
               ") yet (set it before the first measurement)";
    };

    // Removes what SetUp put in place. The steps below then set one value after another, so their
    // order matters: each check relies on what is still missing at that point.
    PWM_Measurements::reset_class_state();
    EXPECT_EQ(error_of([&] { PWM_Measurements(PwmLayout::old_layout, clean); }),
              no("duty-cycle offset", "_DUTY_CYCLE_OFFSET"));
    // With FREQUENCY 0 the duty-cycle calibration is not asked for, although it is unset too. The
    // first missing value is the voltage offset.
    EXPECT_EQ(error_of([&] { PWM_Measurements(PwmLayout::new_layout, zero_freq); }),
              no("voltage offset", "_VOLTAGE_OFFSET"));
    // To the wire the slope is needed first, from the wire the offset, so the two directions name
    // different values.
    EXPECT_EQ(error_of([] { PWM_Measurements::duty_cycle_to_wire(1); }),
              no("duty-cycle slope", "_DUTY_CYCLE_SLOPE"));
    EXPECT_EQ(error_of([] { PWM_Measurements::voltage_to_wire(1); }),
              no("voltage slope", "_VOLTAGE_SLOPE"));
    EXPECT_EQ(error_of([] { PWM_Measurements::set_expected_duty_cycles(); }),
              no("noise-detector parameters", "_NOISE_DETECTOR_PARAMS"));
    EXPECT_EQ(error_of([] { PWM_Measurements::set_expected_voltages(); }),
              no("noise-detector parameters", "_NOISE_DETECTOR_PARAMS"));
    PWM_Measurements::set_voltage_params(FRONT_VOLTAGE_SLOPE, FRONT_VOLTAGE_OFFSET);
    // Neither the duty-cycle calibration nor the noise parameters are set yet, so a record with
    // FREQUENCY 0 must build without both.
    EXPECT_EQ(error_of([&] { PWM_Measurements(PwmLayout::new_layout, zero_freq); }), "built");
    PWM_Measurements::set_duty_cycle_params(10, 0);
    EXPECT_EQ(error_of([&] { PWM_Measurements(PwmLayout::new_layout, clean); }),
              no("noise-detector parameters", "_NOISE_DETECTOR_PARAMS"));

    // The duty-cycle slope is still 10 here, so that conversion succeeds and the failure comes
    // from the voltage.
    PWM_Measurements::set_voltage_params(0, 0);
    EXPECT_EQ(error_of([&] { PWM_Measurements(PwmLayout::old_layout, clean); }),
              "ZeroDivisionError: cannot convert the wire value 707 to a voltage: the voltage "
              "slope (_VOLTAGE_SLOPE) is 0");
    PWM_Measurements::set_duty_cycle_params(0, 0);
    EXPECT_EQ(error_of([] { PWM_Measurements::duty_cycle_from_wire(5); }),
              "ZeroDivisionError: cannot convert the wire value 5 to a duty cycle: the duty-cycle "
              "slope (_DUTY_CYCLE_SLOPE) is 0");
    // A wire value of 0 is answered before the division, so even a slope of 0 does not fail.
    EXPECT_EQ(PWM_Measurements::duty_cycle_from_wire(0).repr(), "0");
}

TEST_F(PwmMeasurements, RecordsKeepTheSettingsOfTheirBuild) {
    const PwmStats s = clean_stats(25000, 1250, 707, 1000, 50);
    const PWM_Measurements before(PwmLayout::new_layout, s);
    // The wire value 50 gives 5.0 at slope 10 and 2.5 at slope 20. A record that converted when
    // read would show 2.5 in both.
    PWM_Measurements::set_duty_cycle_params(20, 0);
    const PWM_Measurements after(PwmLayout::new_layout, s);
    EXPECT_EQ(before.duty_cycle.repr(), "5.0");
    EXPECT_EQ(after.duty_cycle.repr(), "2.5");
    // No argument restores the start values.
    PWM_Measurements::set_recalculation_flags({false, false, false, true});
    PWM_Measurements::set_recalculation_flags();
    const auto f = PWM_Measurements::recalculation_flags();
    // At the start everything but the voltage is recalculated.
    EXPECT_TRUE(f.sort && f.frequency && f.duty_cycle && !f.voltage);
}

// Conversions that cannot be made name the value and what stands in the way.
TEST_F(PwmMeasurements, ConversionFailuresNameTheValue) {
    // Each row makes the settings it depends on, since earlier rows leave theirs in place.
    struct Case {
        const char* what;
        std::function<void()> convert;
        const char* kind;
        const char* message;
    };
    const Case cases[] = {
        {"duty cycle, slope 0",
         [] {
             // The wire value has to be non-zero here, because a duty cycle of 0 is returned
             // without dividing. The voltage has no such shortcut, so the next row fails even for
             // 0.
             PWM_Measurements::set_duty_cycle_params(0, 3);
             PWM_Measurements::duty_cycle_from_wire(12.5);
         },
         "ZeroDivisionError",
         "cannot convert the wire value 12.5 to a duty cycle: the duty-cycle slope "
         "(_DUTY_CYCLE_SLOPE) is 0"},
        {"voltage, slope 0",
         [] {
             PWM_Measurements::set_voltage_params(0, 3);
             PWM_Measurements::voltage_from_wire(0);
         },
         "ZeroDivisionError",
         "cannot convert the wire value 0 to a voltage: the voltage slope (_VOLTAGE_SLOPE) is 0"},
        {"a time too long for the ticks", [] { PWM_Measurements::ticks_from_time(1e300); },
         "OverflowError", "cannot count 1e+300 s in 40 ns ticks: the count is out of range"},
        {"an endless time",
         [] { PWM_Measurements::ticks_from_time(std::numeric_limits<double>::infinity()); },
         "OverflowError", "cannot count inf s in 40 ns ticks: the count is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.convert();
            ADD_FAILURE() << "converted";
        } catch (const Error& e) {
            // Compares the characters; EXPECT_EQ on two C strings would compare addresses.
            EXPECT_STREQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace nerio::slac::mmes
