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
        {R"("\ud800\u12")", R"(! a \u escape without four hex digits at line 1, column 9)"},
        {R"("\ud800x")", R"(= "\ud800x")"},
        {R"("\ud800\)", R"(! no closing quote for the string that begins at line 1, column 1)"},
        {R"("\ud800\x")", R"(! an unknown escape in a string at line 1, column 8)"},
        {R"("\u12")", R"(! a \u escape without four hex digits at line 1, column 3)"},
        {R"("\u12)", R"(! a \u escape without four hex digits at line 1, column 3)"},
        {R"("\uzzzz")", R"(! a \u escape without four hex digits at line 1, column 3)"},
        {R"("\x")", R"(! an unknown escape in a string at line 1, column 2)"},
        {R"("abc\)", R"(! no closing quote for the string that begins at line 1, column 1)"},
        {R"("abc)", R"(! no closing quote for the string that begins at line 1, column 1)"},
        {R"(")", R"(! no closing quote for the string that begins at line 1, column 1)"},
        {"[\"ok\",\n\"a\nb\"]",
         R"(! an unescaped control character in a string at line 2, column 3)"},
        {"\"a\tb\"", R"(! an unescaped control character in a string at line 1, column 3)"},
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
        {R"(1.)", R"(! more text after the value at line 1, column 2)"},
        {R"(1e)", R"(! more text after the value at line 1, column 2)"},
        {R"(1e+)", R"(! more text after the value at line 1, column 2)"},
        {R"(-)", R"(! no valid value at line 1, column 1)"},
        {R"(--1)", R"(! no valid value at line 1, column 1)"},
        {R"(01)", R"(! more text after the value at line 1, column 2)"},
        {R"(1.e5)", R"(! more text after the value at line 1, column 2)"},
        {R"(.5)", R"(! no valid value at line 1, column 1)"},
        {R"(+1)", R"(! no valid value at line 1, column 1)"},
        {R"([1.5.3])", R"(! no ',' or ']' after an item at line 1, column 5)"},
        {R"([1e5e5])", R"(! no ',' or ']' after an item at line 1, column 5)"},
        {R"([-])", R"(! no valid value at line 1, column 2)"},
        {"[1,\n2.]", R"(! no ',' or ']' after an item at line 2, column 2)"},
        {R"(tru)", R"(! no valid value at line 1, column 1)"},
        {R"(nul)", R"(! no valid value at line 1, column 1)"},
        {R"(nulL)", R"(! no valid value at line 1, column 1)"},
        {R"(falsey)", R"(! more text after the value at line 1, column 6)"},
        {R"(NaN)", R"(= NaN)"},
        {R"(Infinity)", R"(= Infinity)"},
        {R"(-Infinity)", R"(= -Infinity)"},
        {R"([true, false, null])", R"(= [true, false, null])"},
        {R"(nan)", R"(! no valid value at line 1, column 1)"},
        {R"()", R"(! the text ends before a value at line 1, column 1)"},
        {" \t\r\n ", R"(! the text ends before a value at line 2, column 2)"},
        {R"([)", R"(! the text ends before a value at line 1, column 2)"},
        {R"([1,)", R"(! the text ends before a value at line 1, column 4)"},
        {"[1,\n2", R"(! no ',' or ']' after an item at line 2, column 2)"},
        {R"({"a":)", R"(! the text ends before a value at line 1, column 6)"},
        {R"({"a" 1})", R"(! no ':' after the member name at line 1, column 6)"},
        {R"({"a":1,})", R"(! no member name in double quotes at line 1, column 8)"},
        {R"({1:2})", R"(! no member name in double quotes at line 1, column 2)"},
        {R"([1 2])", R"(! no ',' or ']' after an item at line 1, column 4)"},
        {R"([1]])", R"(! more text after the value at line 1, column 4)"},
        {R"([1] x)", R"(! more text after the value at line 1, column 5)"},
        {R"({}x)", R"(! more text after the value at line 1, column 3)"},
        {" {\"a\": [1, {\"b\": null}], \"a\": 2} \n", R"(= {"a": 2})"},
        {R"({"k": 1, "k": [2], "j": 3})", R"(= {"k": [2], "j": 3})"},
        {"[1\n2]", R"(! no ',' or ']' after an item at line 2, column 1)"},
        {"[10\n 2]", R"(! no ',' or ']' after an item at line 2, column 2)"},
        {"{\"x\"\n:\n1\n2}", R"(! no ',' or '}' after an item at line 4, column 1)"},
        {"\xef\xbb\xbf[1]", R"(! no valid value at line 1, column 1)"},
        {std::string("[1]\x00x", 5), R"(! more text after the value at line 1, column 4)"},
        {std::string("\x00", 1), R"(! no valid value at line 1, column 1)"},
        {"\xff", "! byte 0xff at position 0 cannot begin a character"},
        {"[\xc3]",
         "! byte 0xc3 at position 1 begins a character that byte 0x5d at position 2 cannot "
         "continue"},
        {"[1 2\n]", R"(! no ',' or ']' after an item at line 1, column 4)"},
        {"{1\n:2}", R"(! no member name in double quotes at line 1, column 2)"},
        {"1 2\n", R"(! more text after the value at line 1, column 3)"},
        {"[1,\n2\n3]", R"(! no ',' or ']' after an item at line 3, column 1)"},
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
        EXPECT_EQ(bus_outcome(too_deep),
                  "! arrays and objects nested deeper than 500 levels at line 1, column " +
                      std::to_string(at + 1));
    }
}

}  // namespace
}  // namespace nerio::text
