// The control-pilot commands' own parts: the voltage/count conversions, the
// noise-detector record read from the configuration, and decode-trace's
// lines for traces whose measurement an independent model has computed
// (tests/data/pwm/measurements.jsonl, made by generate_measurements.py).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "brisolt/config/pev.hpp"
#include "nerio/mstar/cp.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/slac/mmes/pwm_trace.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"
#include "support/capture.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
using mmes::PWM_Measurements;

using orvexa::test::slurp;

// Splits at newlines. A newline at the end adds no empty line, but empty lines inside are kept:
// "a\n\nb\n" gives a, an empty string and b.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        // Without a further newline nl is npos, and the count passed to substr is then far too
        // large. substr cuts it to the end of the text, so a last line without a newline is kept
        // whole.
        lines.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// A configuration of the built-in defaults with these `ccs` values over them.
std::unique_ptr<utils::MockConfig> config_with(const text::Json& ccs = text::Json::object()) {
    auto cfg = std::make_unique<utils::MockConfig>(brisolt::config::DEFAULT_PEV_CONFIG);
    // The values have to be JSON strings, as in a configuration file: a bare number would make get
    // throw. That is why the tests write "0.5" and not 0.5.
    for (const auto& [k, v] : ccs.items()) (*cfg)["ccs"].set(k, v.get<std::string>());
    return cfg;
}

// The absolute form adds the offset and the relative form leaves it out, so 0 V is 5 counts in one
// and 0 in the other. The result is rounded and not cut off: 0.1 V is about 7.8 counts relative
// and gives 8.
TEST(ControlPilotConversions, VoltsAndCounts) {
    EXPECT_EQ(convert_cp_v_to_counts(0.1, true), 8);
    EXPECT_EQ(convert_cp_v_to_counts(12), 941);
    EXPECT_EQ(convert_cp_v_to_counts(0), 5);
    EXPECT_EQ(convert_cp_v_to_counts(0, true), 0);
    EXPECT_EQ(convert_cp_v_to_counts(9), 707);
    EXPECT_EQ(convert_cp_v_to_counts(-12), -931);
    // 12 V is slightly more than 941 counts, and the rounding dropped that fraction. Converting
    // back therefore lands just below 12 and not on it.
    const double v = convert_cp_counts_to_v(941);
    EXPECT_LT(v, 12);
    EXPECT_GT(v, 11.99);
    EXPECT_DOUBLE_EQ(convert_cp_counts_to_v(5), (5 - OFFSET) / SLOPE);
    // The argument is in milliseconds and the result has a floor of 0.1 s: 20 would be 0.02 and is
    // raised, as is a negative value, while 250 gives 0.25.
    EXPECT_DOUBLE_EQ(poll_period_seconds(20), 0.1);
    EXPECT_DOUBLE_EQ(poll_period_seconds(-5), 0.1);
    EXPECT_DOUBLE_EQ(poll_period_seconds(250), 0.25);
    // Integers beyond 64 bits are taken as well. The large negative one meets the floor, and the
    // positive one is divided by 1000 like the others, to 1e17.
    EXPECT_DOUBLE_EQ(poll_period_seconds(text::parse_decimal_integer("-99999999999999999999")),
                     0.1);
    EXPECT_DOUBLE_EQ(poll_period_seconds(text::parse_decimal_integer("99999999999999999999")),
                     1e17);
}

// A voltage with no count is refused by its words, never cast.
TEST(ControlPilotConversions, AVoltageWithoutACountIsRefused) {
    struct Case {
        double volts;
        bool relative;
        std::string report;
    };
    // The value named at the end of a report is the count, not the voltage. 1e308 is finite, but
    // multiplied by the slope it overflows to inf. 1.2e17 gives about 9.36e18 counts, just over
    // the 64-bit limit of about 9.22e18.
    const std::vector<Case> cases = {
        {std::nan(""), true,
         "cannot convert nan V to ADC counts: invalid value: nan is not a number"},
        {HUGE_VAL, false,
         "cannot convert inf V to ADC counts: invalid value: inf is beyond the range of a 64-bit "
         "integer"},
        {-HUGE_VAL, true,
         "cannot convert -inf V to ADC counts: invalid value: -inf is beyond the range of a 64-bit "
         "integer"},
        {1e308, true,
         "cannot convert 1e+308 V to ADC counts: invalid value: inf is beyond the range of a "
         "64-bit integer"},
        {1.2e17, true,
         "cannot convert 1.2e+17 V to ADC counts: invalid value: 9.361634677200001e+18 is beyond "
         "the "
         "range of a 64-bit integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        try {
            convert_cp_v_to_counts(c.volts, c.relative);
            // Reached only if a count was returned; an unconvertible voltage has to throw.
            ADD_FAILURE() << "converted";
        } catch (const ValueError& e) {
            EXPECT_EQ(describe_error(e), c.report);
        }
    }
}

// The record is nested three deep: group, measured quantity, name. The values checked differ
// between neighbouring places, so two entries that were swapped would be noticed.
TEST(NoiseDetectorRecord, BuiltFromTheDefaultsInTheirPlaces) {
    auto cfg = config_with();
    const auto record = noise_detector_params((*cfg)["ccs"]);
    // Follows the three names down through the nested maps, so that each check below reads as one
    // path.
    auto at = [&](std::string_view g, std::string_view q, std::string_view n) {
        return record.attr(g).map().attr(q).map().attr(n);
    };
    EXPECT_EQ(at("quantifier", "frequency", "ex_nfirst").integer(), 0);
    EXPECT_EQ(at("quantifier", "duty_cycle", "ex_nlast").integer(), 1);
    EXPECT_EQ(at("quantifier", "voltage", "ex_nfirst").integer(), 1);
    EXPECT_EQ(at("decision", "frequency", "ex_nfirst").integer(), 15);
    EXPECT_EQ(at("decision", "voltage", "ex_nfirst").integer(), 14);
    EXPECT_EQ(at("decision", "voltage", "ex_nlast").integer(), 15);
    EXPECT_EQ(at("good_ranges", "frequency", "min").integer(), 980);
    EXPECT_EQ(at("good_ranges", "frequency", "max").integer(), 1020);
    EXPECT_DOUBLE_EQ(at("good_ranges", "voltage", "margin").number(), 0.5);
    EXPECT_DOUBLE_EQ(at("good_ranges", "voltage", "F_max").number(), 0.113);
    // Decimal keys hold reals even when written as whole numbers.
    EXPECT_THROW(at("good_ranges", "voltage", "offset_A").integer(), TypeError);
    EXPECT_DOUBLE_EQ(at("good_ranges", "voltage", "offset_A").number(), 0);
    // Three groups and no more: quantifier, decision and good_ranges.
    EXPECT_EQ(record.size(), 3u);
}

TEST(NoiseDetectorRecord, ValuesReadWithTheUsualNumberRules) {
    // " +0_1 " is read as 1, with the spaces, the sign and the underscore allowed. The second key
    // is in capitals and still replaces the default, so the case of a key does not matter. "010"
    // is decimal 10, not octal 8.
    auto cfg = config_with({{"pwm_meas_noise_quantifier_frequency_ex_nfirst", " +0_1 "},
                            {"PWM_MEAS_NOISE_DETECTOR_VOLTAGE_GOOD_RANGE_OFFSET_A", "-1e-1"},
                            {"pwm_meas_noise_detector_frequency_good_range_max", "010"}});
    const auto record = noise_detector_params((*cfg)["ccs"]);
    EXPECT_EQ(record.attr("quantifier").map().attr("frequency").map().attr("ex_nfirst").integer(),
              1);
    EXPECT_DOUBLE_EQ(
        record.attr("good_ranges").map().attr("voltage").map().attr("offset_A").number(), -0.1);
    EXPECT_EQ(record.attr("good_ranges").map().attr("frequency").map().attr("max").integer(), 10);
}

TEST(NoiseDetectorRecord, BadValuesFailInTheOrderOfTheKeys) {
    struct Case {
        text::Json ccs;
        std::string message;
    };
    // The message tells which rule the key has: "0.5" is refused where an integer is needed, and
    // an empty value is refused and not taken as zero. In the last row margin is written first but
    // the quantifier key is reported, so the order is that of the reading and not of the
    // configuration.
    const std::vector<Case> cases = {
        {{{"pwm_meas_noise_decision_duty_cycle_ex_nlast", "0.5"}},
         "'0.5' is not a decimal integer"},
        {{{"pwm_meas_noise_detector_voltage_good_range_f_max", "high"}},
         "'high' is not a decimal number"},
        {{{"pwm_meas_noise_detector_frequency_good_range_min", ""}}, "'' is not a decimal integer"},
        // Two bad keys: the one read first is reported.
        {{{"pwm_meas_noise_detector_voltage_good_range_margin", "x"},
          {"pwm_meas_noise_quantifier_voltage_ex_nlast", "1.0"}},
         "'1.0' is not a decimal integer"},
    };
    for (const auto& c : cases) {
        auto cfg = config_with(c.ccs);
        try {
            // The values go through prepare_cp_measurements here and not noise_detector_params, so
            // this also shows that the errors reach its caller unchanged.
            prepare_cp_measurements(*cfg);
            ADD_FAILURE() << c.ccs.dump();
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(NoiseDetectorRecord, AMissingKeyIsAnAttributeError) {
    // The first key is there, so the failure comes from one that is read after it.
    utils::MockConfig cfg(
        text::Json{{"ccs", {{"pwm_meas_noise_quantifier_frequency_ex_nfirst", "0"}}}});
    EXPECT_THROW(noise_detector_params(cfg["ccs"]), AttributeError);
    // A configuration without the whole ccs section gives the same kind of error as a single
    // missing key.
    utils::MockConfig none(text::Json{{"other", {{"a", "1"}}}});
    EXPECT_THROW(prepare_cp_measurements(none), AttributeError);
}

// Writes 32 samples in the form the tool prints them, beginning at the given index. values must
// hold at least from + 32 numbers, as the index is not checked.
std::string array_text(const text::Json& values, std::size_t from) {
    std::string s = "array('H', [";
    for (std::size_t i = from; i < from + 32; ++i)
        s += (i > from ? ", " : "") + std::to_string(values[i].get<int>());
    return s + "])";
}

TEST(DecodeTrace, LinesMatchTheIndependentModelUnderTheConfiguredDefaults) {
    mmes::mstar::load();
    // The settings of the measurements belong to the class and would carry over from an earlier
    // test, so they are reset first and only then set from this configuration.
    PWM_Measurements::reset_class_state();
    auto cfg = config_with();
    prepare_cp_measurements(*cfg);

    // The settings under which a row of the data can be compared, in the same nesting as the
    // record. The pairs are ex_nfirst and ex_nlast: duty_cycle {0, 1} in the quantifier means
    // first 0 and last 1.
    const text::Json defaults = {
        {"quantifier", {{"frequency", {0, 0}}, {"duty_cycle", {0, 1}}, {"voltage", {1, 0}}}},
        {"decision", {{"frequency", {15, 15}}, {"duty_cycle", {15, 1}}, {"voltage", {14, 15}}}},
        {"good_ranges",
         {{"frequency", {{"min", 980}, {"max", 1020}}},
          {"voltage",
           {{"margin", 0.5},
            {"offset_A", 0},
            {"offset_B", 0},
            {"offset_C", 0},
            {"F_max", 0.113}}}}}};
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/pwm/measurements.jsonl");
    ASSERT_TRUE(in);
    int checked = 0;
    std::string row;
    while (std::getline(in, row)) {
        const auto d = text::Json::parse(row);
        // The data covers many settings, and a row made under others would have another expected
        // line, so it is skipped. The JSON library compares integers and reals by value, so a 0
        // here equals a 0.0 in the file.
        if (d["layout"] != "new" || d["flags"] != text::Json({true, true, true, false}) ||
            d["duty"] != text::Json({10, 0}) || d["volt"] != text::Json({SLOPE, OFFSET}) ||
            !d["duty_ranges"].is_null() || !d["volt_states"].is_null() || d["params"] != defaults)
            continue;
        const auto& values = d["values"];
        // The samples are encoded to a trace here and decoded again by the code under test, so the
        // lines below can be checked against the samples themselves.
        const std::string trace = mmes::pwm_trace::encode(
            mmes::pwm_trace::stats_of_samples(values.get<mmes::pwm_trace::Samples>()));
        std::FILE* out = std::tmpfile();
        print_decoded_trace(trace, out);
        const auto lines = lines_of(slurp(out));
        // ASSERT and not EXPECT, because the lines are indexed up to 7 from here on.
        ASSERT_EQ(lines.size(), 8u) << d["name"];
        // The data has <TRACE> where the tool prints the trace itself, so the text is replaced
        // before the comparison. The check after it makes sure that the real trace was printed in
        // full.
        const std::string line =
            std::regex_replace(lines[0], std::regex("trace='[^']*'"), "trace=<TRACE>");
        EXPECT_EQ(line, d["line"].get<std::string>()) << d["name"];
        EXPECT_NE(lines[0].find("trace='" + trace + "'"), std::string::npos) << d["name"];
        // The samples lie in three blocks of 32, frequency from 0, duty cycle from 32 and voltage
        // from 64, followed by the four single values: voltage at 96, frequency at 97, duty cycle
        // at 98 and result at 99. The lines are printed in another order, so the indexes here do
        // not rise with the line numbers.
        EXPECT_EQ(lines[1], "meas.from_wire.RESULT=" + std::to_string(values[99].get<int>()));
        EXPECT_EQ(lines[2], "meas.from_wire.FREQUENCY=" + std::to_string(values[97].get<int>()));
        EXPECT_EQ(lines[3], "meas.from_wire.DUTY_CYCLE=" + std::to_string(values[98].get<int>()));
        EXPECT_EQ(lines[4], "meas.from_wire.VOLTAGE=" + std::to_string(values[96].get<int>()));
        EXPECT_EQ(lines[5], "meas.from_wire.RAW_FREQUENCY=" + array_text(values, 0));
        EXPECT_EQ(lines[6], "meas.from_wire.RAW_DUTY_CYCLE=" + array_text(values, 32));
        EXPECT_EQ(lines[7], "meas.from_wire.RAW_VOLTAGE=" + array_text(values, 64));
        ++checked;
    }
    // Guards the filter above: if the data or the defaults changed so that no row matched, the
    // loop would check nothing and the test would pass without this.
    EXPECT_GE(checked, 100);
}

// A long bad trace is named by its start: the report stays one readable
// line, however long the text, and still tells which input it was.
TEST(DecodeTrace, ALongBadTraceIsNamedByItsStart) {
    mmes::mstar::load();
    PWM_Measurements::reset_class_state();
    auto cfg = config_with();
    prepare_cp_measurements(*cfg);
    // Each text is bad in its own way. The second has 4 + 59997 = 60001 characters, one more than
    // a multiple of 4, and no base64 text can end like that.
    const std::string cases[] = {
        std::string(60000, 'A'),           // base64 without the magic number
        "QUJD" + std::string(59997, 'A'),  // one data character too many
        std::string(60000, '!'),           // no base64 at all
    };
    for (const auto& trace : cases) {
        SCOPED_TRACE(trace.substr(0, 8));
        // Closes the file whichever way the block is left, as the call is expected to throw before
        // anything could be read back.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
        try {
            print_decoded_trace(trace, out.get());
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            const std::string line = describe_error(e);
            // The limit is far below the 60000 characters of the input, so a report that repeated
            // the whole trace would fail. The message is cut as well, to keep the failure
            // readable.
            EXPECT_LT(line.size(), 500u) << line.substr(0, 500);
            EXPECT_TRUE(line.starts_with("cannot read the trace '" + trace.substr(0, 100)))
                << line.substr(0, 500);
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace nerio::mstar::cli
