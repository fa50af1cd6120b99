#include <gtest/gtest.h>

#include <cmath>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"
#include "text_tables.hpp"

namespace nerio::text {
namespace {

using namespace testing;

TEST(FloatRepr, AgreesWithTheGoldenSampleTable) {
    int failures = 0;
    for (const Json& row : read_table("float_repr.jsonl")) {
        const double x = double_from_bits(row[0].get<std::string>());
        const std::string got = float_repr(x);
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << row[0] << ": got " << got << " want " << row[1];
    }
    EXPECT_EQ(failures, 0);
}

TEST(FloatRepr, UsualForms) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},       {-0.0, "-0.0"},    {0.113, "0.113"},    {1e-5, "1e-05"},
        {1e-4, "0.0001"},   {1e16, "1e+16"},   {1.5e16, "1.5e+16"}, {1e15, "1000000000000000.0"},
        {5e-324, "5e-324"}, {1e100, "1e+100"}, {-HUGE_VAL, "-inf"}, {std::nan(""), "nan"},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(float_repr(x), want);
}

TEST(RoundHalfEven, AgreesWithTheGoldenSampleTable) {
    int failures = 0;
    for (const Json& row : read_table("round.jsonl")) {
        const double x = double_from_bits(row[0].get<std::string>());
        const int nd = row[1].get<int>();
        std::string got;
        std::string want;
        if (row[2].is_object()) {
            want = expected_error(row[2]);
            got = error_of([&] { round_half_even(x, nd); });
        } else {
            want = row[2].get<std::string>();
            got = error_of([&] { got = bits_of(round_half_even(x, nd)); });
            if (got.empty()) got = bits_of(round_half_even(x, nd));
        }
        if (got != want && ++failures < 20)
            ADD_FAILURE() << float_repr(x) << " to " << nd << ": got " << got << " want " << want;
    }
    EXPECT_EQ(failures, 0);
}

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbourOfTheExactValue) {
    EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // 2.67499999... in binary
    EXPECT_EQ(round_half_even(2.25, 1), 2.2);
    EXPECT_EQ(round_half_even(2.75, 1), 2.8);
    EXPECT_EQ(round_half_even(22.5), 22.0);
    EXPECT_EQ(round_half_even(23.5), 24.0);
    EXPECT_TRUE(std::signbit(round_half_even(-0.004, 2)));
    EXPECT_EQ(round_half_even(1250.0, -2), 1200.0);
    EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), OverflowError);
}

template <class Parse, class Show>
void check_parse_table(const char* table, Parse parse, Show show) {
    int failures = 0;
    for (const Json& row : read_table(table)) {
        const std::string input = text_field(row[0]);
        std::string got;
        const std::string err = error_of([&] { got = show(parse(input)); });
        const std::string want =
            row[1].is_object() ? expected_error(row[1]) : row[1].get<std::string>();
        if ((err.empty() ? got : err) != want && ++failures < 20)
            ADD_FAILURE() << row[0] << ": got " << (err.empty() ? got : err) << " want " << want;
    }
    EXPECT_EQ(failures, 0);
}

TEST(ParseInt, AgreesWithTheGoldenTable) {
    check_parse_table("parse_int.jsonl", parse_int, [](int64_t v) { return std::to_string(v); });
}

TEST(ParseFloat, AgreesWithTheGoldenTable) {
    check_parse_table("parse_float.jsonl", parse_float, [](double v) { return bits_of(v); });
}

TEST(ParseInt, CommandLineRules) {
    EXPECT_EQ(parse_int(" 010 "), 10);
    EXPECT_EQ(parse_int("1_0"), 10);
    EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(error_of([] { parse_int("0x10"); }), "ValueError: '0x10' is not a decimal integer");
    EXPECT_EQ(error_of([] { parse_int("9223372036854775808"); }),
              "ValueError: integer out of range: '9223372036854775808'");
}

TEST(ParseFloat, CommandLineRules) {
    EXPECT_EQ(parse_float(" 1_0.5e1 "), 105.0);
    EXPECT_EQ(parse_float("1e400"), HUGE_VAL);
    EXPECT_TRUE(std::isnan(parse_float("-NaN")));
    EXPECT_EQ(error_of([] { parse_float("0x10"); }), "ValueError: '0x10' is not a decimal number");
}

}  // namespace
}  // namespace nerio::text
