#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {
namespace {

using namespace std::string_literals;

// Keys of an object in their stored order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// The container's own parse is the oracle for everything but speed.
TEST(JsonParse, AgreesWithTheContainersParse) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i)
        wide += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
    wide += "\"last\": {\"x\": [1, {\"x\": 2, \"y\": 3, \"x\": 4}]}}";
    const std::vector<std::string> documents{
        "null",
        "true",
        "-12",
        "18446744073709551615",
        "1.5e300",
        "\"t\\u00e9xt\"",
        "[]",
        "{}",
        R"([1, [2, [3, {}]], {"a": []}])",
        R"({"b": 1, "a": 2, "b": 3})",
        R"({"a": {"x": 1}, "b": 2, "a": [5]})",
        R"({"phy": {"am_infile": {"1": 2, "0": 3}}, "mac": 1, "phy": null})",
        wide,
    };
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc);
        const Json mine = json_parse(doc);
        const Json theirs = Json::parse(doc);
        EXPECT_EQ(mine, theirs);
        EXPECT_EQ(json_dumps(mine), json_dumps(theirs));
    }
}

TEST(JsonParse, RepeatedKeyKeepsTheFirstPlaceAndTheLastValue) {
    // Past the size where objects get a key index as well as below it.
    for (int size : {3, 100}) {
        std::string doc = "{";
        for (int i = 0; i < size; ++i)
            doc += "\"" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        doc += "\"1\": \"again\", \"0\": {\"deep\": true}}";
        const Json v = json_parse(doc);
        ASSERT_EQ(v.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(keys_of(v).front(), "0");
        EXPECT_EQ(keys_of(v)[1], "1");
        EXPECT_EQ(v["1"], "again");
        EXPECT_EQ(v["0"], Json::parse(R"({"deep": true})"));
        EXPECT_EQ(v[std::to_string(size - 1)], size - 1);
    }
}

TEST(JsonParse, ErrorsAreTheContainersOwn) {
    for (const std::string doc :
         {"", "{", R"({"a": 1,})", "[1 2]", "{\"a\" 1}", "1e999", "\"\xff\"", "[1] x"}) {
        SCOPED_TRACE(doc);
        std::string expected;
        try {
            const Json ignored = Json::parse(doc);
        } catch (const Json::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            (void)json_parse(doc);
            ADD_FAILURE() << "accepted";
        } catch (const Json::exception& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

std::string named_error(std::string_view doc, BigIntegers big = BigIntegers::nearest_double) {
    try {
        (void)json_parse_named(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()),
                               "/f.json", big);
    } catch (const ValueError& e) {
        return e.message();
    }
    return "accepted";
}

// Every caller that reads a named document reports text it cannot read in
// one form: the document, what was expected, what was found, and where.
TEST(JsonParseNamed, TextThatIsNotJsonIsOneReportInTheToolsWords) {
    const std::string bad = "/f.json is not JSON text: expected ";
    const std::vector<std::pair<std::string, std::string>> rows{
        {"", bad + "a value, found the end of the text at line 1, column 1"},
        {"key = value\n", bad + "a value, found 'k' at line 1, column 1"},
        {"{\"a\": ", bad + "a value, found the end of the text at line 1, column 7"},
        {"{\"a\": tru}", bad + "a value, found 'tru}' at line 1, column 7"},
        {"{\"a\": 1,}", bad + "a member name in double quotes, found '}' at line 1, column 9"},
        {"{\"a\" 1}", bad + "':', found a number at line 1, column 6"},
        {"[1,\n 2\n 3]", bad + "',' or ']', found a number at line 3, column 2"},
        {"{\"\u00e9\": [1 2]}", bad + "',' or ']', found a number at line 1, column 10"},
        {"{\"a\": 1 \"b\"}", bad + "',' or '}', found a string at line 1, column 9"},
        {"[1] x", bad + "the end of the text, found 'x' at line 1, column 5"},
        {"[\"abc", bad + "a value, found a string without its closing quote at line 1, column 2"},
        {"[\"a\\qb\"]", bad + "a value, found an unknown escape in a string at line 1, column 2"},
        {"[\"a\nb\"]",
         bad + "a value, found the control character U+000A unescaped in a string at line 1, "
               "column 2"},
        {"[\"\xff\"]",
         bad + "a value, found a string holding bytes that are not UTF-8 at line 1, column 2"},
        {"[-]", bad + "a value, found a number without a digit after '-' at line 1, column 2"},
        {"[1.]", bad + "a value, found a number without a digit after '.' at line 1, column 2"},
        {"[1e+]",
         bad + "a value, found a number without digits in its exponent at line 1, column 2"},
        {"\xef\xbb[]", bad + "a value, found a broken byte-order mark at line 1, column 1"},
        // A character found is quoted whole (a byte that begins none stays
        // one), and counts as one column, as does one before it; a leading
        // byte-order mark counts as none.
        {"\xef\xbb\xbf{\"a\": \u00e9}", bad + "a value, found '\u00e9' at line 1, column 7"},
        {"\xef\xbb\xbf[1 2]", bad + "',' or ']', found a number at line 1, column 4"},
        {"{\"\u00e9\u20ac\": tru\u00fc}", bad + "a value, found 'tru\u00fc' at line 1, column 8"},
        {"[\"\U0001f600\", \u00e9]", bad + "a value, found '\u00e9' at line 1, column 7"},
        {"[1, \xc3(]", bad + "a value, found '\\udcc3' at line 1, column 5"},
        {"[1, \xff]", bad + "a value, found '\\udcff' at line 1, column 5"},
        // After the value, a NUL byte ends the text only when NUL bytes alone
        // follow it.
        {"{\"a\": 1}\0{\"b\": 2}"s,
         bad + "the end of the text, found '{' after a NUL byte at line 1, column 10"},
        {"[1]\0\0 "s, bad + "the end of the text, found ' ' after a NUL byte at line 1, column 6"},
        {"[1]\0\u00e9\0"s,
         bad + "the end of the text, found '\u00e9' after a NUL byte at line 1, column 5"},
        // Before the value ends, the NUL byte is what is found, where it
        // stands, whatever follows it.
        {"{\"a\"\0: 1}"s, bad + "':', found a NUL byte at line 1, column 5"},
        {"[1\0, 2]"s, bad + "',' or ']', found a NUL byte at line 1, column 3"},
        {"{\"a\": \0}"s, bad + "a value, found a NUL byte at line 1, column 7"},
        {"{\"a\": \0\0"s, bad + "a value, found a NUL byte at line 1, column 7"},
        {"{\"a\": 1\0}"s, bad + "',' or '}', found a NUL byte at line 1, column 8"},
        {"{\0\"a\": 1}"s,
         bad + "a member name in double quotes, found a NUL byte at line 1, column 2"},
        {"\xef\xbb\xbf[\"\u00e9\"\0]"s, bad + "',' or ']', found a NUL byte at line 1, column 5"},
        {"\0"s, bad + "a value, found a NUL byte at line 1, column 1"},
        {" \n \0[1]"s, bad + "a value, found a NUL byte at line 2, column 2"},
        {"[1e999]", "/f.json holds a number too large for a double: '1e999' at line 1, column 2"},
    };
    for (const auto& [doc, report] : rows) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(named_error(doc), report);
        // Nothing of the container's own texts reaches the report.
        EXPECT_EQ(named_error(doc).find("json.exception"), std::string::npos);
    }
    // A long number is quoted in part only.
    EXPECT_EQ(named_error("[1" + std::string(5000, '0') + "e999]"),
              "/f.json holds a number too large for a double: '1" + std::string(38, '0') +
                  " at line 1, column 2");
}

// An integer beyond 64 bits is kept as the file wrote it when asked: the
// pretty-printer and the writer give its digits back. Integers within
// 64 bits and floats read as before.
TEST(JsonParseNamed, IntegersBeyond64BitsKeepTheirDigitsWhenAsked) {
    const std::string doc =
        R"({"big": 123456789012345678901234567890, "low": -9223372036854775809, )"
        R"("pow": 1180591620717411303424, "max": 18446744073709551615, )"
        R"("min": -9223372036854775808, "f": 1.5, "e": 1e21})";
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    const Json kept = json_parse_named(bytes, "/f.json", BigIntegers::kept);
    EXPECT_EQ(big_integer_digits(kept["big"]), "123456789012345678901234567890");
    EXPECT_EQ(big_integer_digits(kept["low"]), "-9223372036854775809");
    EXPECT_EQ(big_integer_digits(kept["max"]), std::nullopt);
    EXPECT_EQ(pformat(kept),
              "{'big': 123456789012345678901234567890,\n 'e': 1e+21,\n 'f': 1.5,\n "
              "'low': -9223372036854775809,\n 'max': 18446744073709551615,\n "
              "'min': -9223372036854775808,\n 'pow': 1180591620717411303424}");
    // Written back, every integer is the file's own (the float in the
    // writer's form).
    const std::string rewritten = json_dumps(kept);
    EXPECT_EQ(rewritten, doc.substr(0, doc.size() - 5) + "1e+21}");
    // By default, as json_parse: the nearest double.
    EXPECT_EQ(json_parse_named(bytes, "/f.json"), json_parse(doc));
    EXPECT_EQ(json_dumps(json_parse_named(bytes, "/f.json")["pow"]), "1.1805916207174113e+21");
}

// A file padded to its size with NUL bytes holds the value before them; the
// container's own grammar, which json_parse keeps, ends the text at the
// first NUL whatever follows.
TEST(JsonParseNamed, NulBytesAfterTheValueArePaddingOnly) {
    for (const std::string& doc : {"{\"a\": 1}\0"s, "{\"a\": 1} \n\0\0\0\0"s}) {
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
        EXPECT_EQ(json_parse_named(bytes, "/f.json"), Json::parse(R"({"a": 1})"));
    }
    const std::string cut = "{\"a\": 1}\0{\"b\": 2}"s;
    EXPECT_EQ(json_parse(cut), Json::parse(cut));
}

// An amplitude map of this size took the container's parse about half a
// minute (each key looked up linearly among those before it); read in one
// pass it takes a fraction of a second, also under the sanitizers.
TEST(JsonParse, AnObjectWithManyKeysReadsInOnePass) {
    constexpr int kKeys = 200'000;
    std::string doc = "{\"am_infile\": {";
    for (int i = 0; i < kKeys; ++i)
        doc += "\"" + std::to_string(i) + "\": " + std::to_string(i % 7) + ", ";
    doc += "\"0\": 99}}";
    const Json v = json_parse(doc);
    const Json& map = v["am_infile"];
    ASSERT_EQ(map.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(map.begin().key(), "0");
    EXPECT_EQ(map.begin().value(), 99);
    EXPECT_EQ((--map.end()).key(), std::to_string(kKeys - 1));
}

}  // namespace
}  // namespace nerio::text
