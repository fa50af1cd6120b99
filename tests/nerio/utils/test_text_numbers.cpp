/*
 * Checks how numbers are written and read as text: float forms, half-even rounding, integer and
 * float parsing, integers of any length, and rounding to 64 bits. Tables of doubles hold bit
 * patterns, so a signed zero or a difference in the last bit counts. Where a step may throw, its
 * error text stands in for the value, and both are compared as strings. The two 64-bit parsers
 * share one table loop, while the reader of any length goes over the same integer table with its
 * own checks where 64 bits run out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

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
    // The exponent form starts below 1e-4 and at 1e16: 1e-4 is 0.0001 but 1e-5 is 1e-05, and 1e15
    // is written out in full. Whole numbers without an exponent end in .0.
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
        // An object in the third field means that the row expects an error; otherwise the field
        // holds the bits of the rounded value.
        if (row[2].is_object()) {
            want = expected_error(row[2]);
            got = error_of([&] { round_half_even(x, nd); });
        } else {
            want = row[2].get<std::string>();
            // error_of returns an empty string when nothing was thrown, and that return value
            // overwrites the bits the lambda stored in got. The rounding is therefore run again to
            // fetch them.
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
    // 2.25 is exact in binary and so a true tie, which goes to the even digit 2; 2.75 goes to 8
    // for the same reason.
    EXPECT_EQ(round_half_even(2.25, 1), 2.2);
    EXPECT_EQ(round_half_even(2.75, 1), 2.8);
    EXPECT_EQ(round_half_even(22.5), 22.0);
    EXPECT_EQ(round_half_even(23.5), 24.0);
    // The result is a zero that keeps the input's sign, which a comparison with == would not show.
    EXPECT_TRUE(std::signbit(round_half_even(-0.004, 2)));
    // A negative digit count rounds left of the point: 1250 lies halfway between 1200 and 1300,
    // and 12 is the even one.
    EXPECT_EQ(round_half_even(1250.0, -2), 1200.0);
    // The largest double, rounded to a multiple of 1e308, would be 2e308, which no double can
    // hold.
    EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), OverflowError);
}

// Runs parse over a table's rows, and show turns a result into the text the table uses. A thrown
// error takes the place of the value, so rows that expect a refusal and rows that expect a number
// go through one comparison.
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
    // A leading zero does not mean octal, so 010 is ten, and spaces around the number are dropped.
    EXPECT_EQ(parse_int(" 010 "), 10);
    EXPECT_EQ(parse_int("1_0"), 10);
    // The digits without their sign are one above INT64_MAX, so the sign has to count before the
    // range check.
    EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(error_of([] { parse_int("0x10"); }), "ValueError: '0x10' is not a decimal integer");
    EXPECT_EQ(error_of([] { parse_int("9223372036854775808"); }),
              "ValueError: integer out of range: '9223372036854775808'");
}

// The integer reader of any length agrees with the 64-bit one wherever
// that one gives a value or refuses a text, and reads on where it runs out
// of bits.
TEST(ParseDecimalInteger, AgreesWithTheGoldenTableAndReadsBeyond64Bits) {
    int failures = 0;
    for (const Json& row : read_table("parse_int.jsonl")) {
        const std::string input = text_field(row[0]);
        std::optional<DecimalInteger> got;
        const std::string err = error_of([&] { got = parse_decimal_integer(input); });
        std::string fault;
        if (row[1].is_object() && expected_error(row[1]).starts_with("ValueError: integer out of "
                                                                     "range: ")) {
            // Where the 64-bit parser reports a number out of range, this reader must return one
            // that has no int64_t form and also compares as outside both limits.
            if (!got || got->to_int64() || (*got >= INT64_MIN && *got <= INT64_MAX))
                fault = got ? "read as " + got->str() : err;
        } else {
            const std::string want =
                row[1].is_object() ? expected_error(row[1]) : row[1].get<std::string>();
            const std::string seen = got ? got->str() : err;
            // stoll runs when got is set and its text equals want, so want is then a number and
            // not an error message.
            if (seen != want || (got && got->to_int64() != std::stoll(want)))
                fault = "got " + seen + " want " + want;
        }
        if (!fault.empty() && ++failures < 20) ADD_FAILURE() << row[0] << ": " << fault;
    }
    EXPECT_EQ(failures, 0);
}

TEST(ParseDecimalInteger, ValuesOfAnyLengthCompareAsNumbers) {
    struct Case {
        const char* text;
        const char* value;
        // Empty where the value does not fit the type: 2^63 has no int64_t form, and a negative
        // number has no uint64_t form.
        std::optional<int64_t> as_int64;
        std::optional<uint64_t> as_uint64;
    };
    const Case cases[] = {
        {" -0_0 ", "0", 0, 0},
        {"0009223372036854775807", "9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", "9223372036854775808", std::nullopt, uint64_t{1} << 63},
        {"-9223372036854775808", "-9223372036854775808", INT64_MIN, std::nullopt},
        {"-9223372036854775809", "-9223372036854775809", std::nullopt, std::nullopt},
        {"18446744073709551615", "18446744073709551615", std::nullopt, UINT64_MAX},
        {"18446744073709551616", "18446744073709551616", std::nullopt, std::nullopt},
        {"+99_999_999_999_999_999_999_999", "99999999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DecimalInteger v = parse_decimal_integer(c.text);
        EXPECT_EQ(v.str(), c.value);
        EXPECT_EQ(v.to_int64(), c.as_int64);
        EXPECT_EQ(v.to_uint64(), c.as_uint64);
    }
    // Ordered by value: each row below the next.
    const char* ascending[] = {
        "-100000000000000000000", "-99999999999999999999", "-10", "-9", "0", "9", "10",
        "99999999999999999999",   "100000000000000000000"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = parse_decimal_integer(ascending[i]);
        const auto b = parse_decimal_integer(ascending[i + 1]);
        EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(b, a) << ascending[i + 1] << " > " << ascending[i];
    }
    // Neither the sign of a zero nor leading zeros survive parsing, so these compare equal to the
    // plain numbers.
    EXPECT_EQ(parse_decimal_integer("-0"), DecimalInteger(0));
    EXPECT_EQ(parse_decimal_integer("007"), DecimalInteger(7));
    EXPECT_EQ(DecimalInteger(INT64_MIN).str(), "-9223372036854775808");
    EXPECT_EQ(parse_decimal_integer("-12").to_double(), -12.0);
    // A number of 400 digits is beyond the largest double, about 1.8e308, and becomes infinity,
    // not an error.
    EXPECT_EQ(parse_decimal_integer(std::string(400, '9')).to_double(), HUGE_VAL);
    EXPECT_EQ(error_of([] { parse_decimal_integer("1e3"); }),
              "ValueError: '1e3' is not a decimal integer");
}

TEST(RoundToInt64, NearestIntegerOrARefusalForWhatHasNone) {
    struct Case {
        double x;
        std::string want;  // the integer, or the refusal
    };
    // Ties go to the even neighbour, 2.5 to 2 and 3.5 to 4. The limits differ: -2^63 fits, while
    // 2^63 is one too large. The doubles next to them lie 1024 below 2^63 and 2048 below -2^63.
    const std::vector<Case> cases = {
        {2.5, "2"},
        {3.5, "4"},
        {-2.5, "-2"},
        {7.801362231, "8"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854774784.0, "9223372036854774784"},  // the largest double below 2^63
        {9223372036854775808.0,
         "ValueError: 9.223372036854776e+18 is beyond the range of a "
         "64-bit integer"},
        {-9223372036854777856.0,
         "ValueError: -9.223372036854778e+18 is beyond the range of a "
         "64-bit integer"},
        {1e308, "ValueError: 1e+308 is beyond the range of a 64-bit integer"},
        {HUGE_VAL, "ValueError: inf is beyond the range of a 64-bit integer"},
        {-HUGE_VAL, "ValueError: -inf is beyond the range of a 64-bit integer"},
        {std::nan(""), "ValueError: nan is not a number"},
        {-std::nan(""), "ValueError: nan is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(float_repr(c.x));
        std::string got;
        const std::string err = error_of([&] { got = std::to_string(round_to_int64(c.x)); });
        EXPECT_EQ(err.empty() ? got : err, c.want);
        // nearest_int64 gives an empty result where round_to_int64 throws, so the two must agree
        // on which inputs have no integer.
        EXPECT_EQ(nearest_int64(c.x).has_value(), err.empty());
    }
}

TEST(ParseFloat, CommandLineRules) {
    // The underscore between digits is skipped, so this reads 10.5e1, or 105.
    EXPECT_EQ(parse_float(" 1_0.5e1 "), 105.0);
    // A value too large becomes infinity here, whereas parse_int refuses one that is out of range.
    EXPECT_EQ(parse_float("1e400"), HUGE_VAL);
    EXPECT_TRUE(std::isnan(parse_float("-NaN")));
    EXPECT_EQ(error_of([] { parse_float("0x10"); }), "ValueError: '0x10' is not a decimal number");
}

}  // namespace
}  // namespace nerio::text
