// The noise detector: its stored parameters (the worked numbers of the
// defaults), band selection, sample bounds and refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/utils/errors.hpp"
#include "pwm_test_support.hpp"

namespace nerio::slac::mmes {
namespace {

using namespace testing;

// Band edges in wire units depend on the voltage calibration, so the front-end settings must be in
// place before a test reads or changes the detector parameters.
class PwmNoise : public ::testing::Test {
  protected:
    void SetUp() override { front_end_settings(); }
    void TearDown() override { PWM_Measurements::reset_class_state(); }
};

// Converts volts with the front-end constants and not with voltage_to_wire(), so the expected
// bands do not come from the code under test.
double wire(double volts) {
    return volts * FRONT_VOLTAGE_SLOPE + FRONT_VOLTAGE_OFFSET;
}

TEST_F(PwmNoise, DefaultsGiveTheWorkedNumbers) {
    const auto& p = PWM_Measurements::noise_detector_params();
    // The limits are periods in ticks, so their order is reversed: the highest frequency, 1020 Hz,
    // gives the lower edge 24510, and 980 Hz gives the upper edge 25510.
    EXPECT_EQ(p.quantifier.frequency_bands, (BandList{{24510, 25510}}));
    EXPECT_EQ(p.decision.frequency_bands, p.quantifier.frequency_bands);
    // The number of samples to leave out at the end is stored as a negative index. A 0 becomes "no
    // end", because an end index of 0 would select nothing.
    EXPECT_EQ(p.quantifier.frequency, (SampleBounds{0, std::nullopt}));
    EXPECT_EQ(p.quantifier.duty_cycle, (SampleBounds{0, -1}));
    EXPECT_EQ(p.quantifier.voltage, (SampleBounds{1, std::nullopt}));
    // Of 32 samples, 15 to -15 keeps the two in the middle, 15 to -1 keeps sixteen, and 14 to -15
    // keeps three.
    EXPECT_EQ(p.decision.frequency, (SampleBounds{15, -15}));
    EXPECT_EQ(p.decision.duty_cycle, (SampleBounds{15, -1}));
    EXPECT_EQ(p.decision.voltage, (SampleBounds{14, -15}));
    EXPECT_EQ(p.good_ranges.duty_cycle, (BandList{{3, 7}, {8, 97}}));
    EXPECT_EQ(p.good_ranges.voltage.at("A"), (Band{wire(11.5), wire(12.5)}));
    EXPECT_EQ(p.good_ranges.voltage.at("B"), (Band{wire(8.5), wire(9.5)}));
    EXPECT_EQ(p.good_ranges.voltage.at("C"), (Band{wire(5.5), wire(6.5)}));
    EXPECT_EQ(p.good_ranges.voltage.at("F"),
              (Band{0, wire(0.113)}));  // plain 0, below the wire value of 0 V
    // Fatal on failure, because the list is dereferenced below.
    ASSERT_TRUE(p.quantifier.voltage_bands);
    EXPECT_EQ(p.quantifier.voltage_bands, p.decision.voltage_bands);  // one shared list
    EXPECT_EQ(*p.quantifier.voltage_bands,
              (BandList{p.good_ranges.voltage.at("B"), p.good_ranges.voltage.at("C")}));
}

TEST_F(PwmNoise, DutyBandsFollowTheMedianPeriod) {
    // High times at the band edges of a 24510-tick period: (735, 1716) and
    // (1961, 23775) ticks; edges are good, one tick outside is not.
    PwmStats s = clean_stats(24510, 735, 707, 1020, 30);
    // The edges are 3, 7, 8 and 97 percent of 24510 rounded to whole ticks: 735.3, 1715.7, 1960.8
    // and 23774.7. Each edge is paired with its neighbour just outside the band.
    const std::array<uint16_t, 8> highs{734, 735, 1716, 1717, 1960, 1961, 23775, 23776};
    // Eight values over 32 samples, so each occurs four times and half of all samples are bad.
    for (std::size_t i = 0; i < 32; ++i) s.RAW_DUTY_CYCLE[i] = highs[i % highs.size()];
    const PWM_Measurements m(PwmLayout::new_layout, s);
    // Sorted; the quantifier leaves out the highest sample (one 23776): 3
    // of the 4 bad values remain 4 times each, minus the one left out.
    EXPECT_DOUBLE_EQ(m.noise_scores->duty_cycle, 15.0 / 32);
}

TEST_F(PwmNoise, AllAtTwelveVoltsWithStatesBAndC) {
    const PWM_Measurements m(PwmLayout::new_layout, clean_stats(25000, 1250, 941, 1000, 50));
    // 941 is about 12 V, outside the bands of B and C, so every examined sample is bad. The
    // quantifier skips one sample and examines 31, the decision examines the middle three.
    EXPECT_DOUBLE_EQ(m.noise_scores->voltage, 31.0 / 32);
    EXPECT_DOUBLE_EQ(m.filter_scores->voltage, 3.0 / 32);
    // With A selected the same samples lie inside a band, and both scores drop to 0.
    PWM_Measurements::set_expected_voltages({"A", "F"});
    const PWM_Measurements a(PwmLayout::new_layout, clean_stats(25000, 1250, 941, 1000, 50));
    EXPECT_DOUBLE_EQ(a.noise_scores->voltage, 0);
    EXPECT_DOUBLE_EQ(a.filter_scores->voltage, 0);
    // A new parameter set selects B and C again and restores the duty bands.
    PWM_Measurements::set_expected_duty_cycles({{4, 6}});
    PWM_Measurements::set_noise_dectector_params(default_noise_params());
    const auto& p = PWM_Measurements::noise_detector_params();
    EXPECT_EQ(p.good_ranges.duty_cycle, (BandList{{3, 7}, {8, 97}}));
    EXPECT_EQ(*p.decision.voltage_bands,
              (BandList{p.good_ranges.voltage.at("B"), p.good_ranges.voltage.at("C")}));
}

TEST_F(PwmNoise, SelectionFromOtherRangesAndUnknownLetters) {
    // Letters that the stored parameters do not have, so the bands can only come from the map
    // passed in. The result follows the order of the letters asked for, Y before X.
    utils::AttrDict<Band> ranges{{"X", Band{1, 2}}, {"Y", Band{3, 4}}};
    PWM_Measurements::set_expected_voltages({"Y", "X"}, &ranges);
    EXPECT_EQ(*PWM_Measurements::noise_detector_params().quantifier.voltage_bands,
              (BandList{{3, 4}, {1, 2}}));
    // B is known but Q is not. The selection is made in full before it is stored, so the earlier
    // bands remain and no half-filled list appears.
    EXPECT_THROW(PWM_Measurements::set_expected_voltages({"B", "Q"}), KeyError);
    EXPECT_EQ(*PWM_Measurements::noise_detector_params().quantifier.voltage_bands,
              (BandList{{3, 4}, {1, 2}}));
    const utils::AttrDict<Band> empty;
    PWM_Measurements::set_expected_voltages({"A"}, &empty);  // empty ranges: the stored bands
    EXPECT_EQ(*PWM_Measurements::noise_detector_params().decision.voltage_bands,
              (BandList{PWM_Measurements::noise_detector_params().good_ranges.voltage.at("A")}));
}

// The score function gets everything through its arguments and needs no class-level settings,
// hence no fixture.
TEST(PwmNoiseScore, BoundsAsSlices) {
    // Each sample equals its index, so the expected counts can be read off the bounds.
    std::array<uint16_t, 32> data{};
    for (std::size_t i = 0; i < 32; ++i) data[i] = static_cast<uint16_t>(i);
    // With no good band every examined sample is bad, and the score shows how many were examined.
    const BandList none;
    const BandList low{{0, 9}};
    struct Case {
        int64_t first;
        std::optional<int64_t> last;
        const BandList* bands;
        double expected;
    };
    // The bounds select samples first to last - 1, with negative values counted from the end. From
    // 15 to -15 leaves samples 15 and 16. With the band 0 to 9, ten of the 32 samples are good and
    // 22 bad. Bounds beyond the data are limited to it and give an empty selection, not an error.
    const std::vector<Case> cases{
        {0, std::nullopt, &none, 32},  // ex_nlast 0: to the end
        {0, -1, &none, 31},
        {15, -15, &none, 2},
        {40, std::nullopt, &none, 0},  // beyond the data: empty
        {0, -40, &none, 0},
        {-2, std::nullopt, &none, 2},  // from the end
        {0, std::nullopt, &low, 22},   // 0 and 9 are inside (edges good)
        {5, 10, &low, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(noise_score(data, *c.bands, c.first, c.last), c.expected / 32) << c.first;
    // The divisor is 32 whatever the number of samples.
    const std::array<uint16_t, 4> few{100, 100, 100, 100};
    EXPECT_DOUBLE_EQ(noise_score(few, none, 0, std::nullopt), 4.0 / 32);
}

TEST_F(PwmNoise, RefusedParametersLeaveTheEarlierOnes) {
    // Serves as a marker. An accepted parameter set would bring back the default duty bands, so
    // finding this one at the end shows that none of the refused sets was stored even in part.
    PWM_Measurements::set_expected_duty_cycles({{4, 6}});
    auto without = default_noise_params();
    // The decision group lacks its voltage entry. A group is shared and constant, so it is
    // replaced as a whole and not edited in place.
    without.at("decision").value = std::make_shared<const NoiseParamMap>(
        NoiseParamMap{{"frequency", bounds(15, 15)}, {"duty_cycle", bounds(15, 1)}});
    EXPECT_THROW(PWM_Measurements::set_noise_dectector_params(without), AttributeError);

    auto real_bound = default_noise_params();
    real_bound.at("quantifier").value = std::make_shared<const NoiseParamMap>(
        NoiseParamMap{{"frequency", NoiseParamMap{{"ex_nfirst", 0.5}, {"ex_nlast", 0}}},
                      {"duty_cycle", bounds(0, 1)},
                      {"voltage", bounds(1, 0)}});
    EXPECT_THROW(PWM_Measurements::set_noise_dectector_params(real_bound), TypeError);

    // The voltage ranges are the default ones, so the frequency of 0 is the only reason for the
    // refusal.
    auto zero = default_noise_params();
    zero.at("good_ranges").value = std::make_shared<const NoiseParamMap>(
        NoiseParamMap{{"frequency", NoiseParamMap{{"min", 0}, {"max", 1020}}},
                      {"voltage", default_noise_params().at("good_ranges").map().at("voltage")}});
    EXPECT_THROW(PWM_Measurements::set_noise_dectector_params(zero), ZeroDivisionError);

    EXPECT_EQ(PWM_Measurements::noise_detector_params().good_ranges.duty_cycle, (BandList{{4, 6}}));
}

// Returns a copy of the parameters with one innermost value replaced. Maps are held as constant
// shared values, so each level is copied out, changed and put back from the inside outwards. The
// caller's map stays as it was, which lets all rows start from the same defaults.
NoiseParamMap with_entry(NoiseParamMap params, const char* group, const char* inner,
                         const char* name, NoiseParam value) {
    NoiseParamMap g = params.attr(group).map();
    NoiseParamMap q = g.attr(inner).map();
    q.set_attr(name, std::move(value));
    g.set_attr(inner, std::move(q));
    params.set_attr(group, std::move(g));
    return params;
}

TEST_F(PwmNoise, RefusedParametersAreNamed) {
    struct Case {
        NoiseParamMap params;
        const char* kind;
        const char* message;
    };
    const NoiseParamMap d = default_noise_params();
    // Both the integer 0 and the real 0.0 are refused as a frequency, and with the same words. In
    // the last row the frequency is not 0, so it passes that check and fails later: 2^40 s is
    // about 2.7e19 ticks, above the int64 limit of about 9.2e18.
    const Case cases[] = {
        {with_entry(d, "quantifier", "frequency", "ex_nfirst", 0.5), "TypeError",
         "the noise-detector parameter quantifier.frequency.ex_nfirst must be an integer, not "
         "the real number 0.5"},
        {with_entry(d, "decision", "voltage", "ex_nlast", bounds(1, 2)), "TypeError",
         "the noise-detector parameter decision.voltage.ex_nlast must be an integer, not a map"},
        {with_entry(d, "good_ranges", "frequency", "min", 0), "ZeroDivisionError",
         "the noise-detector parameter good_ranges.frequency.min is 0: a frequency of 0 has no "
         "period"},
        {with_entry(d, "good_ranges", "frequency", "max", 0.0), "ZeroDivisionError",
         "the noise-detector parameter good_ranges.frequency.max is 0: a frequency of 0 has no "
         "period"},
        // A period of 2^40 s holds more ticks than an int64 counts.
        {with_entry(d, "good_ranges", "frequency", "min", std::ldexp(1.0, -40)), "OverflowError",
         "cannot count 1099511627776.0 s in 40 ns ticks: the count is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            PWM_Measurements::set_noise_dectector_params(c.params);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // The kind is checked as well as the message, since the catch takes every Error.
            EXPECT_STREQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(NoiseParam, AnIntegerReadFromARealOrAMapIsRefused) {
    struct Case {
        NoiseParam param;
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {NoiseParam(0.5), "",
         "the noise-detector parameter must be an integer, not the real "
         "number 0.5"},
        {NoiseParam(bounds(0, 1)), "decision.voltage",
         "the noise-detector parameter decision.voltage must be an integer, not a map"},
    };
    for (const Case& c : cases) {
        try {
            (void)c.param.integer(c.name);
            ADD_FAILURE() << "read";
        } catch (const TypeError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // An integer is returned unchanged, with its sign.
    EXPECT_EQ(NoiseParam(int64_t{-3}).integer(), -3);
}

TEST_F(PwmNoise, MeanOfTheScores) {
    // One bad high time among the examined ones: duty score 1/32, all 1.0%.
    PwmStats s = clean_stats(25000, 1250, 707, 1000, 50);
    // 1 tick is below the lowest good high time, 3% of 25000 or 750 ticks. As the lowest sample it
    // comes first: the quantifier starts at the first sample and counts it, the decision starts at
    // the sixteenth and does not. The mean of 0, 1/32 and 0 is 1/96, or 1.0%.
    s.RAW_DUTY_CYCLE[0] = 1;
    const PWM_Measurements m(PwmLayout::new_layout, s);
    EXPECT_EQ(m.noise_scores->str(),
              "(all: 1.0%, frequency: 0.0%, duty_cycle: 3.1%, voltage: 0.0%)");
    EXPECT_EQ(m.filter_scores->str(),
              "(all: 0.0%, frequency: 0.0%, duty_cycle: 0.0%, voltage: 0.0%)");
}

}  // namespace
}  // namespace nerio::slac::mmes
