// The bus JSON against the standard json module's own output (golden table)
// and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "nerio/nbx/json.hpp"
#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::nbx {
namespace {

// Equal values of equal kinds: 1 and 1.0 differ, floats compare by bits
// (NaN equals NaN), objects in member order.
bool same(const Json& a, const Json& b) {
    // Must come first, because the library's own == compares numbers by value and would take 1 and
    // 1.0 as equal. Signed and unsigned integers are kept apart here too.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            // NaN is unequal even to itself, so it needs a branch before the comparison.
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            // 0.0 == -0.0 holds, so just the sign bit can tell the two apart.
            return x == y && std::signbit(x) == std::signbit(y);
        }
        case Json::value_t::array:
            if (a.size() != b.size()) return false;
            // The sizes are known to be equal by now, so the index is valid in both arrays.
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same(a[i], b[i])) return false;
            return true;
        case Json::value_t::object: {
            // The loop below tests the end of a alone; without equal sizes ib could run past the
            // end of b.
            if (a.size() != b.size()) return false;
            auto ia = a.items().begin();
            auto ib = b.items().begin();
            // Walks both objects in step, so the same members in another order count as different.
            for (; ia != a.items().end(); ++ia, ++ib)
                if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
            return true;
        }
        default:
            // Strings, booleans, null and integers of the same type need no more than the plain
            // comparison.
            return a == b;
    }
}

// Strings come as lists of code point numbers, so [97, 98] gives "ab". Numbers above 127 become
// several bytes.
std::string from_code_points(const Json& cps) {
    std::string out;
    for (const auto& c : cps) text::detail::append_utf8(out, c.get<char32_t>());
    return out;
}

// The tagged form of the golden table back into a value.
Json untag(const Json& t) {
    // A tagged value is an object with one member, whose key gives the kind and whose value gives
    // the content. The object must not be empty, since the first member is read unchecked.
    const auto it = t.begin();
    const std::string k = it.key();
    const Json& v = it.value();
    if (k == "n") return nullptr;
    if (k == "b") return v.get<bool>();
    if (k == "s") return from_code_points(v);
    // The number is held as text and converted by strtod, which also understands infinities and
    // NaN, for which standard JSON has no number form.
    if (k == "f") return std::strtod(v.get<std::string>().c_str(), nullptr);
    if (k == "i") {
        const std::string d = v.get<std::string>();
        // A minus sign settles the type as signed, which leaves the full unsigned range to the
        // other branch.
        if (d[0] == '-') return static_cast<int64_t>(std::strtoll(d.c_str(), nullptr, 10));
        const uint64_t u = std::strtoull(d.c_str(), nullptr, 10);
        // Up to 9223372036854775807 the value is signed, and above that unsigned. The reader
        // splits them at the same point, and same() would report a mismatch otherwise.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(u);
        return u;
    }
    if (k == "a") {
        Json arr = Json::array();
        for (const auto& x : v) arr.push_back(untag(x));
        return arr;
    }
    // Whatever tag is left is taken as an object, given as a list of [name, value] pairs that are
    // inserted in their listed order.
    Json obj = Json::object();
    for (const auto& m : v) obj[from_code_points(m[0])] = untag(m[1]);
    return obj;
}

std::string unhex(const std::string& h) {
    std::string out;
    // Takes two digits at a time, so "5b5d" gives "[]". A single digit left at the end would be
    // ignored.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(BusJsonGolden, WritesAndReadsAsTheStandardModule) {
    std::ifstream in(ORVEXA_TEST_DATA_DIR "/nbx/bus_json.jsonl");
    ASSERT_TRUE(in) << "golden table missing";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        // The table is read with the library's parser and not with json::loads, so a fault in the
        // reader under test cannot distort the expected values.
        const Json c = Json::parse(line);
        const Json expected = untag(c["value"]);
        const std::string dumps = c["dumps"].get<std::string>();
        // Held in hex so that the raw bytes of the input pass through the table line unchanged.
        const std::string input = unhex(c["input"].get<std::string>());
        ++cases;
        // Three checks for each case: the writer alone, the reader alone, and the written text
        // read and written again without change.
        EXPECT_EQ(json::dumps(expected), dumps) << "case " << cases;
        EXPECT_TRUE(same(json::loads(input), expected)) << "case " << cases << ": " << dumps;
        EXPECT_EQ(json::dumps(json::loads(dumps)), dumps) << "case " << cases;
    }
    // The exact count catches a shortened table, which would otherwise pass with fewer cases.
    EXPECT_EQ(cases, 1000);
}

TEST(BusJson, WriterEdgeCases) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        const char* text;
    };
    // Floats keep a mark of their kind, so 230.0 does not come out as 230. Everything outside
    // printable ASCII is escaped, 0x7f included. Characters above U+FFFF become two escapes: for
    // U+1F600 the offset is 0xF600, whose upper ten bits 0x3D give d83d and whose lower ten bits
    // 0x200 give de00.
    const Case cases[] = {
        {Json::parse(R"({"Voltage": 230, "Enabled": true})"),
         R"({"Voltage": 230, "Enabled": true})"},
        {Json(230), "230"},
        {Json(230.0), "230.0"},
        {Json(1e16), "1e+16"},
        {Json(1e-5), "1e-05"},
        {Json(-0.0), "-0.0"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {Json(inf), "Infinity"},
        {Json(-inf), "-Infinity"},
        {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Json("a/b"), R"("a/b")"},
        {Json("\xc3\xa9"), R"("\u00e9")"},
        {Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {Json("\xed\xa0\x80"), R"("\ud800")"},  // a lone surrogate as held
        {Json("\x01\x1f\x7f"), R"("\u0001\u001f\u007f")"},
        {Json("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")"},
        {Json::parse("[1, [2, {}], []]"), "[1, [2, {}], []]"},
        {Json::object(), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::dumps(c.value), c.text);
}

TEST(BusJson, ReaderEdgeCases) {
    // Duplicate keys: the first position, the last value.
    EXPECT_EQ(json::dumps(json::loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
    // Lone surrogates are held as their three-byte forms and written back.
    EXPECT_EQ(json::loads(R"("\ud800x")").get<std::string>(), "\xed\xa0\x80x");
    // A high surrogate followed by an escape that is not a low one must not swallow it: the second
    // escape still comes out as A.
    EXPECT_EQ(json::dumps(json::loads(R"("\ud800\u0041")")), R"("\ud800A")");
    // In the wrong order the two halves do not form a pair and stay separate.
    EXPECT_EQ(json::dumps(json::loads(R"("\udc00\ud800")")), R"("\udc00\ud800")");
    // The highest pair there is: 0x10000 + 0x3FF * 0x400 + 0x3FF = 0x10FFFF, held as one four-byte
    // sequence.
    EXPECT_EQ(json::loads(R"("\uDBFF\uDFFF")").get<std::string>(), "\xf4\x8f\xbf\xbf");
    // Encoded surrogates in the raw text are accepted as well.
    EXPECT_EQ(json::dumps(json::loads("\"\xed\xb0\x80\"")), R"("\udc00")");

    struct Kind {
        const char* text;
        Json::value_t type;
        const char* written;
    };
    // The form of the text decides the kind: 2e2 is a float although it is whole, and -0 is an
    // integer that loses its sign while -0.0 keeps it. Integers go from signed to unsigned to
    // double as they grow. Exponents out of range give infinity or zero and no error.
    const Kind kinds[] = {
        {"230", Json::value_t::number_integer, "230"},
        {"230.0", Json::value_t::number_float, "230.0"},
        {"2e2", Json::value_t::number_float, "200.0"},
        {"2E-2", Json::value_t::number_float, "0.02"},
        {"-0", Json::value_t::number_integer, "0"},
        {"-0.0", Json::value_t::number_float, "-0.0"},
        {"9223372036854775807", Json::value_t::number_integer, "9223372036854775807"},
        {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
        {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
        // Beyond 64 bits: the nearest double.
        {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
        {"1e400", Json::value_t::number_float, "Infinity"},
        {"-1e400", Json::value_t::number_float, "-Infinity"},
        {"1e-400", Json::value_t::number_float, "0.0"},
        {"NaN", Json::value_t::number_float, "NaN"},
        {" -Infinity\n", Json::value_t::number_float, "-Infinity"},
        {"\"\\/\"", Json::value_t::string, "\"/\""},
    };
    for (const auto& k : kinds) {
        const Json v = json::loads(k.text);
        // The type is checked apart from the text, which looks the same for a signed and an
        // unsigned integer.
        EXPECT_EQ(v.type(), k.type) << k.text;
        EXPECT_EQ(json::dumps(v), k.written) << k.text;
    }
}

TEST(BusJson, MalformedTextIsRefusedNamingTheFaultAndWhereItIs) {
    struct Bad {
        std::string text;
        const char* message;
    };
    // Lines and columns count from one, and columns count characters: on the second line of the
    // two-line case the x is at column 5, where counting bytes would give 6. An unclosed string is
    // reported at its opening quote, while a text that stops early elsewhere can be reported one
    // past its end. "01" and "1." are read as a complete 0 and 1 with text left over.
    const Bad cases[] = {
        {"", "the text ends before a value at line 1, column 1"},
        {"[1,]", "no valid value at line 1, column 4"},
        {"{\"a\":1,}", "no member name in double quotes at line 1, column 8"},
        {"{a:1}", "no member name in double quotes at line 1, column 2"},
        {"{\"a\" 1}", "no ':' after the member name at line 1, column 6"},
        {"[1 2]", "no ',' or ']' after an item at line 1, column 4"},
        {"\"abc", "no closing quote for the string that begins at line 1, column 1"},
        {"\"a\\x\"", "an unknown escape in a string at line 1, column 3"},
        {"\"\\u12\"", "a \\u escape without four hex digits at line 1, column 3"},
        {std::string("\"a\x01\""),
         "an unescaped control character in a string at line 1, column 3"},
        {"1 2", "more text after the value at line 1, column 3"},
        {"nul", "no valid value at line 1, column 1"},
        {"-", "no valid value at line 1, column 1"},
        {"{\"a\":1", "no ',' or '}' after an item at line 1, column 7"},
        {"[", "the text ends before a value at line 1, column 2"},
        {"[1,\n\"\xc3\xa9\" x]", "no ',' or ']' after an item at line 2, column 5"},
        {"01", "more text after the value at line 1, column 2"},
        {"1.", "more text after the value at line 1, column 2"},
        {"+1", "no valid value at line 1, column 1"},
        {"nan", "no valid value at line 1, column 1"},
    };
    for (const auto& c : cases) {
        try {
            (void)json::loads(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const JSONDecodeError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
    // 0xff cannot occur in UTF-8 at all. In the next case 0xc3 opens a two-byte sequence, but the
    // closing quote follows instead of a continuation byte.
    EXPECT_THROW((void)json::loads("\"\xff\""), UnicodeDecodeError);
    EXPECT_THROW((void)json::loads("\"\xc3\""), UnicodeDecodeError);
    // Deep nesting has to end in an exception and not exhaust the stack. This text is also
    // unclosed, so it does not fix a depth limit by itself.
    EXPECT_THROW((void)json::loads(std::string(1000, '[')), JSONDecodeError);
    // Sets the lower bound: 400 nested arrays, properly closed, must be accepted.
    EXPECT_NO_THROW((void)json::loads(std::string(400, '[') + std::string(400, ']')));
}

TEST(BusJson, EveryCutOfAValidTextIsRefusedCleanly) {
    // The outer object closes with the very last character, so no shorter piece is a complete
    // value. The cuts fall inside numbers, words, escapes and between the halves of a surrogate
    // pair.
    const std::string full =
        R"({"a": [1, 2.5e-3, "x\u00e9\ud83d\ude00", {"b": null, "c": true}], "d": -Infinity, "e": )"
        R"("\\"})";
    ASSERT_NO_THROW((void)json::loads(full));
    // Starts with the empty text and stops one character short of the full one.
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::string cut = full.substr(0, n);
        // Expects the general ValueError, which the reader's JSONDecodeError has to derive from
        // for this to pass. The text is pure ASCII, so no cut can split a character.
        EXPECT_THROW((void)json::loads(cut), ValueError) << cut;
    }
}

TEST(BusJson, ValuesJsonCannotHoldAreRefused) {
    // The value type can hold raw bytes, but JSON has no form for them. The writer must refuse
    // with a TypeError and not invent a notation.
    Json bin = Json::binary({1, 2});
    EXPECT_THROW((void)json::dumps(bin), TypeError);
}

}  // namespace
}  // namespace nerio::nbx
