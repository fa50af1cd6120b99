/*
 * Turns whatever parse_literal does with a string into one comparable string and checks that.
 * outcome() folds the three possible endings, a JSON value, no value or an exception, into text,
 * so a test needs only an equality check. The first test takes its expectations from a table; the
 * others spell out value forms, error messages, equal keys, nesting limits and odd bytes. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/literal.hpp"
#include "nerio/utils/text.hpp"
#include "text_tables.hpp"

namespace nerio::text {
namespace {

using namespace testing;

// What reading a value gives: its JSON text, "text" when it stays text, or
// the error "Kind: message".
std::string outcome(const std::string& value) {
    std::string out;
    // out is set only when both parsing and dumping return; an exception from either leaves it
    // empty and its text is returned instead.
    const std::string err = error_of([&] {
        const std::optional<Json> v = parse_literal(value);
        out = v ? json_dumps(*v) : "text";
    });
    return err.empty() ? out : err;
}

TEST(ParseLiteral, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("literal.jsonl")) {
        const std::string value = row[0].get<std::string>();
        const Json& want = row[1];
        const std::string got = outcome(value);
        bool ok = false;
        // A bare string in the table means the value stays text; JSON results and refusals come as
        // objects.
        if (want.is_string()) {
            ok = got == "text";
        } else if (want.contains("json")) {
            ok = got == want["json"].get<std::string>();
        } else if (want.contains("msg")) {
            ok = got == expected_error(want);
        } else {  // a refusal whose text is the reader's own: only the kind is fixed
            // With position 0, rfind can match only at the start, so this is a prefix test.
            ok = got.rfind(want["err"].get<std::string>() + ": ", 0) == 0;
        }
        // The count moves only on a mismatch; the first 19 are printed and the rest show in the
        // total below.
        if (!ok && ++failures < 20)
            ADD_FAILURE() << Json(value) << ": got " << got << " want " << want;
    }
    EXPECT_EQ(failures, 0);
}

TEST(ParseLiteral, ConfigurationValueForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"5", "5"},
        {"-12", "-12"},
        {"0x1F", "31"},
        {"1e3", "1000.0"},
        {"2.5", "2.5"},
        {"True", "true"},
        {"None", "null"},
        {"'abc'", "\"abc\""},
        {"'a\\nb'", "\"a\\nb\""},
        {"(1, 2)", "[1, 2]"},
        {"{'k': [1]}", "{\"k\": [1]}"},
        {"abc", "text"},
        {"true", "text"},
        {"007", "text"},
        {"", "text"},
        {"'abc", "text"},
        {"[1, abc]", "text"},
        {"0_7", "text"},
        {"1_000", "1000"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(outcome(value), want) << value;
}

TEST(ParseLiteral, LiteralsJsonCannotHoldAreRefused) {
    EXPECT_EQ(outcome("{1, 2}"), "TypeError: JSON cannot hold a set");
    EXPECT_EQ(outcome("b'x'"), "TypeError: JSON cannot hold a byte string");
    EXPECT_EQ(outcome("1+2j"), "TypeError: JSON cannot hold a complex number");
    EXPECT_EQ(outcome("..."), "TypeError: JSON cannot hold an ellipsis (...)");
    EXPECT_EQ(outcome("{(1, 2): 3}"),
              "TypeError: a map key must be a text, a number, a truth value or None, not a tuple");
    EXPECT_EQ(outcome("{[1]: 2}"),
              "TypeError: a list cannot be a key of a map or a member of a set");
    // The outer braces form a set, itself refused, yet the error names the map: the member is
    // checked before the set as a whole.
    EXPECT_EQ(outcome("{{1: 2}}"),
              "TypeError: a map cannot be a key of a map or a member of a set");
    EXPECT_EQ(outcome("1e400"),
              "ValueError: JSON cannot hold a number beyond 1.7976931348623157e+308 in size");
    EXPECT_EQ(outcome("[-1e400]"),
              "ValueError: JSON cannot hold a number beyond 1.7976931348623157e+308 in size");
    EXPECT_EQ(outcome("18446744073709551616"),
              "ValueError: Integer beyond 64 bits: 18446744073709551616");
    // One of any length is named by its start and its end.
    const std::string nines(100000, '9');
    EXPECT_EQ(outcome(nines), "ValueError: Integer beyond 64 bits: '" + std::string(79, '9') +
                                  "..." + std::string(39, '9') + "'");
    // The minus sign takes one of the 79 leading places, which leaves 78 nines.
    EXPECT_EQ(outcome("-" + nines), "ValueError: Integer beyond 64 bits: '-" +
                                        std::string(78, '9') + "..." + std::string(39, '9') + "'");
}

TEST(ParseLiteral, EqualKeysAreOneKey) {
    // 1, True and 1.0 compare equal, so one entry remains: the first key, written "1", with the
    // last value, 'c'.
    EXPECT_EQ(outcome("{1: 'a', True: 'b', 1.0: 'c'}"), R"({"1": "c"})");
    // Different keys with one JSON form: the last value, as reading the text back gives.
    EXPECT_EQ(outcome("{None: 1, 'null': 2}"), R"({"null": 2})");
}

TEST(ParseLiteral, NestingBeyondTheLimitIsRefused) {
    const std::string ok =
        std::string(kMaxLiteralNesting, '[') + std::string(kMaxLiteralNesting, ']');
    // Nested empty lists dump without spaces, so the result is as long as the input; "text" or an
    // error would differ in length.
    EXPECT_EQ(outcome(ok).size(), 2u * kMaxLiteralNesting);
    const std::string deep = "[" + ok + "]";
    EXPECT_EQ(outcome(deep), "ValueError: Literal nested deeper than 200 levels");
    // These brackets never close, which elsewhere means text, but the depth limit is reached
    // first.
    EXPECT_EQ(outcome(std::string(100000, '[')),
              "ValueError: Literal nested deeper than 200 levels");
    // Long chains of signs or sums are not refused as nesting; they stay text.
    EXPECT_EQ(outcome(std::string(20000, '-') + "5"), "text");
    std::string sum = "1";
    for (int i = 0; i < 20000; ++i) sum += "+1";
    EXPECT_EQ(outcome(sum), "text");
}

TEST(ParseLiteral, TextThatIsNotUtf8StaysText) {
    EXPECT_EQ(outcome("'\xff'"), "text");
    // The length 2 keeps the zero byte; without it the string would end at "5" and parse as a
    // number.
    EXPECT_EQ(outcome(std::string("5\0", 2)), "text");
}

}  // namespace
}  // namespace nerio::text
