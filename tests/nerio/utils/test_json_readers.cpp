// Both JSON readers scan with one lexical layer. These cases go through
// both at once where a slip in that layer would show: escapes and
// surrogates, number forms and their limits, literal words, truncated and
// trailing text, line and column counting. The configuration reader must
// answer as the container's own parse does (the value with its number
// kinds, or the error word for word); the bus reader with the value (as
// written back) or the message of its own form that the table gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {
namespace {

// The value's text with each number's kind, so that 1 read as a signed
// integer does not pass for 1 read as an unsigned one.
std::string typed(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            return "i" + v.dump();
        case Json::value_t::number_unsigned:
            return "u" + v.dump();
        case Json::value_t::number_float:
            return "f" + v.dump();
        case Json::value_t::array: {
            std::string out = "[";
            for (const auto& item : v) out += typed(item) + ",";
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            for (const auto& [k, item] : v.items()) out += Json(k).dump() + ":" + typed(item) + ",";
            return out + "}";
        }
        default:
            return v.dump();
    }
}

// "= <typed value>" or "! <error kind> <text>".
template <class Read>
std::string outcome(Read read) {
    try {
        return "= " + typed(read());
    } catch (const Json::exception& e) {
        return "! " + std::to_string(e.id) + " " + e.what();
    }
}

std::string config_outcome(const std::string& text) {
    return outcome([&] { return json_parse(text); });
}
std::string container_outcome(const std::string& text) {
    return outcome([&] { return Json::parse(text); });
}

// "= <written value>" or "! <message>" (malformed JSON, or text that is not
// UTF-8).
std::string bus_outcome(const std::string& text) {
    try {
        return "= " + json_dumps(json_loads(text), true);
    } catch (const UnicodeDecodeError& e) {
        return std::string("! ") + e.what();
    } catch (const JSONDecodeError& e) {
        return std::string("! ") + e.what();
    }
}

TEST(JsonReaders, TrickyTextsThroughBothReaders) {
    struct Case {
        std::string text;
        const char* bus;
    };
    const std::vector<Case> cases{
        {R"("\ud83d\ude00 \u00e9\n\t\/\\\"\b\f\r")", R"(= "\ud83d\ude00 \u00e9\n\t/\\\"\b\f\r")"},
        {R"("\uD83D\uDE00")", R"(= "\ud83d\ude00")"},
        {R"("\ud800")", R"(= "\ud800")"},
        {R"("\udc00x")", R"(= "\udc00x")"},
        {R"("\ud800\u0041")", R"(= "\ud800A")"},
        {R"("\ud800\ud800\udc00")", R"(= "\ud800\ud800\udc00")"},
        {R"("\ud800\u12")", R"(! Invalid \uXXXX escape: line 1 column 9 (char 8))"},
        {R"("\ud800x")", R"(= "\ud800x")"},
        {R"("\ud800\)", R"(! Unterminated string starting at: line 1 column 1 (char 0))"},
        {R"("\ud800\x")", R"(! Invalid \escape: line 1 column 8 (char 7))"},
        {R"("\u12")", R"(! Invalid \uXXXX escape: line 1 column 3 (char 2))"},
        {R"("\u12)", R"(! Invalid \uXXXX escape: line 1 column 3 (char 2))"},
        {R"("\uzzzz")", R"(! Invalid \uXXXX escape: line 1 column 3 (char 2))"},
        {R"("\x")", R"(! Invalid \escape: line 1 column 2 (char 1))"},
        {R"("abc\)", R"(! Unterminated string starting at: line 1 column 1 (char 0))"},
        {R"("abc)", R"(! Unterminated string starting at: line 1 column 1 (char 0))"},
        {R"(")", R"(! Unterminated string starting at: line 1 column 1 (char 0))"},
        {"[\"ok\",\n\"a\nb\"]", R"(! Invalid control character at: line 2 column 3 (char 9))"},
        {"\"a\tb\"", R"(! Invalid control character at: line 1 column 3 (char 2))"},
        {"\"caf\xc3\xa9 \xf0\x9f\x94\x8c\"", R"(= "caf\u00e9 \ud83d\udd0c")"},
        {"\"\x7f\"", R"(= "\u007f")"},
        {R"(18446744073709551615)", R"(= 18446744073709551615)"},
        {R"(18446744073709551616)", R"(= 1.8446744073709552e+19)"},
        {R"(-9223372036854775808)", R"(= -9223372036854775808)"},
        {R"(-9223372036854775809)", R"(= -9.223372036854776e+18)"},
        {R"(123456789012345678901234567890)", R"(= 1.2345678901234568e+29)"},
        {R"(1e400)", R"(= Infinity)"},
        {R"(-1e400)", R"(= -Infinity)"},
        {R"(1e-400)", R"(= 0.0)"},
        {R"(5e-324)", R"(= 5e-324)"},
        {R"(-0)", R"(= 0)"},
        {R"(-0.0)", R"(= -0.0)"},
        {R"(1.5E+3)", R"(= 1500.0)"},
        {R"(0.1e-2)", R"(= 0.001)"},
        {R"(1.)", R"(! Extra data: line 1 column 2 (char 1))"},
        {R"(1e)", R"(! Extra data: line 1 column 2 (char 1))"},
        {R"(1e+)", R"(! Extra data: line 1 column 2 (char 1))"},
        {R"(-)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"(--1)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"(01)", R"(! Extra data: line 1 column 2 (char 1))"},
        {R"(1.e5)", R"(! Extra data: line 1 column 2 (char 1))"},
        {R"(.5)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"(+1)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"([1.5.3])", R"(! Expecting ',' delimiter: line 1 column 5 (char 4))"},
        {R"([1e5e5])", R"(! Expecting ',' delimiter: line 1 column 5 (char 4))"},
        {R"([-])", R"(! Expecting value: line 1 column 2 (char 1))"},
        {"[1,\n2.]", R"(! Expecting ',' delimiter: line 2 column 2 (char 5))"},
        {R"(tru)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"(nul)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"(nulL)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"(falsey)", R"(! Extra data: line 1 column 6 (char 5))"},
        {R"(NaN)", R"(= NaN)"},
        {R"(Infinity)", R"(= Infinity)"},
        {R"(-Infinity)", R"(= -Infinity)"},
        {R"([true, false, null])", R"(= [true, false, null])"},
        {R"(nan)", R"(! Expecting value: line 1 column 1 (char 0))"},
        {R"()", R"(! Expecting value: line 1 column 1 (char 0))"},
        {" \t\r\n ", R"(! Expecting value: line 2 column 2 (char 5))"},
        {R"([)", R"(! Expecting value: line 1 column 2 (char 1))"},
        {R"([1,)", R"(! Expecting value: line 1 column 4 (char 3))"},
        {"[1,\n2", R"(! Expecting ',' delimiter: line 2 column 2 (char 5))"},
        {R"({"a":)", R"(! Expecting value: line 1 column 6 (char 5))"},
        {R"({"a" 1})", R"(! Expecting ':' delimiter: line 1 column 6 (char 5))"},
        {R"({"a":1,})",
         R"(! Expecting property name enclosed in double quotes: line 1 column 8 (char 7))"},
        {R"({1:2})",
         R"(! Expecting property name enclosed in double quotes: line 1 column 2 (char 1))"},
        {R"([1 2])", R"(! Expecting ',' delimiter: line 1 column 4 (char 3))"},
        {R"([1]])", R"(! Extra data: line 1 column 4 (char 3))"},
        {R"([1] x)", R"(! Extra data: line 1 column 5 (char 4))"},
        {R"({}x)", R"(! Extra data: line 1 column 3 (char 2))"},
        {" {\"a\": [1, {\"b\": null}], \"a\": 2} \n", R"(= {"a": 2})"},
        {R"({"k": 1, "k": [2], "j": 3})", R"(= {"k": [2], "j": 3})"},
        {"[1\n2]", R"(! Expecting ',' delimiter: line 2 column 1 (char 3))"},
        {"[10\n 2]", R"(! Expecting ',' delimiter: line 2 column 2 (char 5))"},
        {"{\"x\"\n:\n1\n2}", R"(! Expecting ',' delimiter: line 4 column 1 (char 9))"},
        {"\xef\xbb\xbf[1]", R"(! Expecting value: line 1 column 1 (char 0))"},
        {std::string("[1]\x00x", 5), R"(! Extra data: line 1 column 4 (char 3))"},
        {std::string("\x00", 1), R"(! Expecting value: line 1 column 1 (char 0))"},
        {"\xff", "! byte 0xff at position 0 cannot begin a character"},
        {"[\xc3]",
         "! byte 0xc3 at position 1 begins a character that byte 0x5d at position 2 cannot "
         "continue"},
        {"[1 2\n]", R"(! Expecting ',' delimiter: line 1 column 4 (char 3))"},
        {"{1\n:2}",
         R"(! Expecting property name enclosed in double quotes: line 1 column 2 (char 1))"},
        {"1 2\n", R"(! Extra data: line 1 column 3 (char 2))"},
        {"[1,\n2\n3]", R"(! Expecting ',' delimiter: line 3 column 1 (char 6))"},
        {"\xef\xbb",
         "! bytes 0xef 0xbb at positions 0-1 begin a character cut short by the end of the text"},
        {"\xef[]",
         "! byte 0xef at position 0 begins a character that byte 0x5b at position 1 cannot "
         "continue"},
        {"[\"\xed\xa0\x80\"]", R"(= ["\ud800"])"},
        {"[\"\xf4\x90\x80\x80\"]",
         "! byte 0xf4 at position 2 begins a character that byte 0x90 at position 3 cannot "
         "continue"},
        {"[\"\xe0\x80\"]",
         "! byte 0xe0 at position 2 begins a character that byte 0x80 at position 3 cannot "
         "continue"},
        {"[\"\xc2",
         "! byte 0xc2 at position 2 begins a character cut short by the end of the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(config_outcome(c.text), container_outcome(c.text));
        EXPECT_EQ(bus_outcome(c.text), c.bus);
    }
}

// Every cut of a text full of multi-byte characters, escapes, numbers and
// line ends: the configuration reader refuses each as the container does
// (the positions count bytes and lines), the bus reader with its own
// decode error.
TEST(JsonReaders, EveryCutOfATrickyText) {
    const std::string text =
        "\xef\xbb\xbf{\"caf\xc3\xa9\": [1, -0, 2.5e-3, 18446744073709551615, "
        "-9223372036854775808],\n"
        " \"s\": \"\\ud83d\\udd0c \\u00e9\\n\\\"\\/ \xf0\x9f\x94\x8c\",\n"
        " \"t\": [true, false, null, {}, []]}\n";
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::string cut = text.substr(0, n);
        SCOPED_TRACE(testing::PrintToString(cut));
        EXPECT_EQ(config_outcome(cut), container_outcome(cut));
        // The bus reader takes no byte-order mark; short of the closing
        // brace, each cut is refused.
        if (n + 1 < text.size()) {
            const std::string got = bus_outcome(text.substr(3, n < 3 ? 0 : n - 3));
            EXPECT_EQ(got.rfind("! ", 0), 0u) << got;
        }
    }
    EXPECT_EQ(bus_outcome(text.substr(3)),
              R"(= {"caf\u00e9": [1, 0, 0.0025, 18446744073709551615, -9223372036854775808], )"
              R"("s": "\ud83d\udd0c \u00e9\n\"/ \ud83d\udd0c", "t": [true, false, null, {}, []]})");
}

// The configuration reader, like the container, has no nesting limit and
// reads deep text without recursion; the bus reader refuses beyond its
// limit with its own message.
TEST(JsonReaders, DeepNesting) {
    const auto nested = [](int depth, char open, char close) {
        const std::string level = open == '[' ? "[" : R"({"k":)";
        std::string s;
        for (int i = 0; i < depth; ++i) s += level;
        if (open == '{') s += "0";
        return s + std::string(static_cast<std::size_t>(depth), close);
    };
    for (const char open : {'[', '{'}) {
        const char close = open == '[' ? ']' : '}';
        SCOPED_TRACE(open);
        const std::string deep = nested(100'000, open, close);
        const Json v = json_parse(deep);
        EXPECT_EQ(open == '[' ? v.is_array() : v.is_object(), true);
        // Cut short, the error is found at the end, not by a stack overflow.
        const std::string cut = deep.substr(0, deep.size() / 2 + 1);
        EXPECT_EQ(config_outcome(cut), container_outcome(cut));

        EXPECT_NO_THROW(json_loads(nested(kMaxNesting, open, close)));
        const std::string too_deep = nested(kMaxNesting + 1, open, close);
        const std::size_t at = open == '[' ? kMaxNesting : 5 * kMaxNesting;
        EXPECT_EQ(bus_outcome(too_deep), "! Nesting deeper than 500 levels: line 1 column " +
                                             std::to_string(at + 1) + " (char " +
                                             std::to_string(at) + ")");
    }
}

}  // namespace
}  // namespace nerio::text
