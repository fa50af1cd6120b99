/*
 * Checks the text forms the library writes: quoted strings and their shortened variants, leading
 * characters, byte strings, JSON, and the wording of UTF-8 decoding errors. Golden-table tests
 * read inputs and expected texts from a file, report the first mismatches and then assert that
 * there were none. Handwritten tables cover cut points, malformed bytes and number limits. One
 * test builds its expected cuts from the quoted form of single characters, so it relies on the
 * plain quoting that the tests before it check. Text beyond ASCII is spelled as byte escapes, and
 * results are compared byte by byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"
#include "text_tables.hpp"

namespace nerio::text {
namespace {

using namespace testing;

TEST(Quoted, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("quoted.jsonl")) {
        const std::string got = text::quoted(text_field(row[0]));
        // The counter rises on a mismatch alone and before the comparison with 20, so the first 19
        // are reported in detail while the total goes on counting for the final check.
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << row[0] << ": got " << got << " want " << row[1];
    }
    EXPECT_EQ(failures, 0);
}

TEST(Quoted, QuoteChoiceAndEscapes) {
    // A single quote inside switches the enclosing quotes to double ones. With both kinds inside,
    // the form goes back to single quotes and escapes the inner single one.
    EXPECT_EQ(text::quoted("it's"), "\"it's\"");
    EXPECT_EQ(text::quoted("'\""), "'\\'\"'");
    EXPECT_EQ(text::quoted("a\tb\x01\\"), "'a\\tb\\x01\\\\'");
    // The visible é keeps its bytes, while U+200B, which shows nothing, is written as an escape.
    EXPECT_EQ(text::quoted("caf\xc3\xa9\xe2\x80\x8b"), "'caf\xc3\xa9\\u200b'");
    EXPECT_EQ(text::quoted("\xff"), "'\\udcff'");
}

// A long quoted form is cut between whole characters of the text, never
// inside an escape: its start in `head` code points (opening quote
// included), and with a tail "..." and its end in `tail` code points
// (closing quote included).
TEST(Quoted, CutBetweenWholeCharacters) {
    struct Row {
        std::string text;
        // Both count code points of the quoted form, not bytes: é counts as one, a newline as the
        // two characters of its escape, and U+200B as six. A tail of 0 asks for a bare start,
        // without dots or closing quote.
        std::size_t head, tail;
        std::string cut;
    };
    std::string e_dots;  // "é." forty times
    for (int i = 0; i < 40; ++i) e_dots += "\xc3\xa9.";
    // A form no longer than head plus tail comes out whole: 'abcdef' has 8 code points and fits 4
    // and 4. Otherwise an escape that does not fit is left out entirely. In "ab\ncd" the quote, a
    // and b take 3, and the newline needs 2 more, so a head of 4 stops after b and a head of 5
    // takes the escape in.
    const Row rows[] = {
        // Short enough: whole.
        {"abc", 5, 0, "'abc'"},
        {"", 2, 0, "''"},
        {"\xc3\xa9\n\xff", 11, 0, "'\xc3\xa9\\n\\udcff'"},
        {"abcdef", 4, 4, "'abcdef'"},
        {"a\tb\xe2\x80\x8b", 10, 2, "'a\\tb\\u200b'"},
        // Head cuts.
        {"abcd", 5, 0, "'abcd"},
        {std::string(60000, 'x'), 200, 0, "'" + std::string(199, 'x')},
        {"caf\xc3\xa9\xc3\xa9", 5, 0, "'caf\xc3\xa9"},
        {"a\tb", 3, 0, "'a"},
        {"ab\ncd", 4, 0, "'ab"},
        {"ab\ncd", 5, 0, "'ab\\n"},
        {"ab'\"cd", 4, 0, "'ab"},
        {"ab\x01yz", 6, 0, "'ab"},
        {"ab\xff\xfeyz", 7, 0, "'ab"},
        {"ab\xff\xfeyz", 9, 0, "'ab\\udcff"},
        {"ab\xe2\x80\x8byz", 8, 0, "'ab"},
        {"ab\xf3\xa0\x80\x81yz", 12, 0, "'ab"},
        {e_dots, 4, 0, "'\xc3\xa9.\xc3\xa9"},
        {std::string(197, 'A') + "\xff\xfe" + "AAAA", 200, 0, "'" + std::string(197, 'A')},
        // Head and tail cuts: the quote is the whole text's.
        {"abcdefghij", 4, 4, "'abc...hij'"},
        {"abcdefgh\ni", 4, 3, "'abc...i'"},
        {"abcdefgh\ni", 4, 4, "'abc...\\ni'"},
        {"abcdef\xffgh", 4, 4, "'abc...gh'"},
        {"abcdef\x7fgh", 4, 6, "'abc...gh'"},
        {"abcdefgh\xe2\x80\x8bi", 4, 7, "'abc...i'"},
        {"abcdefgh\xc3\xa9i", 4, 3, "'abc...\xc3\xa9i'"},
        {"'\"bbbbbbbbbb\"'", 3, 3, "'\\'...\\''"},
        {"'\"bbbbbbbbbb\"'", 2, 2, "'...'"},
        {"'bbbbbbbbbb'", 3, 3, "\"'b...b'\""},
        {"\xff" + std::string(20, 'b') + "\xfe", 7, 7, "'\\udcff...\\udcfe'"},
        {"\xff" + std::string(20, 'b') + "\xfe", 6, 6, "'...'"},
        {"k" + e_dots, 9, 5, "'k\xc3\xa9.\xc3\xa9.\xc3\xa9.\xc3\xa9...\xc3\xa9.\xc3\xa9.'"},
    };
    for (const auto& r : rows) {
        // At most 20 bytes of the text name the row, since one row is 60000 characters long.
        SCOPED_TRACE(r.text.substr(0, 20) + " " + std::to_string(r.head) + "/" +
                     std::to_string(r.tail));
        EXPECT_EQ(text::quoted_cut(r.text, r.head, r.tail), r.cut);
    }
}

// At every cut point the start is a run of whole character forms of the
// quoted text, the longest that fits, and the end likewise.
TEST(Quoted, EveryCutPointKeepsWholeForms) {
    // No quote: each character's form is its own quoted form unquoted.
    const std::string units[] = {
        "a",  "\xc3\xa9",         "\n", "\x01", "\xff", "\xe2\x80\x8b", "\xf3\xa0\x80\x81",
        "\\", "\xf0\x9f\x98\x80", "z"};
    std::string text;
    std::vector<std::string> forms;
    for (const auto& u : units) {
        text += u;
        // Dropping the two quotes leaves the character itself or its escape: a newline gives 2
        // code points, U+E0001 gives 10. This works because no unit holds a quote that would
        // change the enclosing ones.
        const std::string q = text::quoted(u);
        forms.push_back(q.substr(1, q.size() - 2));
    }
    const auto code_points = [](const std::string& s) {
        std::size_t n = 0;
        // UTF-8 continuation bytes have 10 as their top two bits; skipping them leaves one count
        // per code point.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    const std::string whole = text::quoted(text);
    const std::size_t total = code_points(whole);
    for (std::size_t head = 1; head < total; ++head) {
        for (std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
            // When both parts together cover the whole form nothing is cut, a case the table in
            // the test above covers.
            if (head + tail >= total) continue;
            SCOPED_TRACE(std::to_string(head) + "/" + std::to_string(tail));
            std::string want = "'";
            std::size_t first = 0;
            // Takes forms from the front while they fit; want already holds the opening quote,
            // which counts towards head.
            for (; first < forms.size() && code_points(want + forms[first]) <= head; ++first)
                want += forms[first];
            if (tail > 0) {
                std::string end = "'";
                // The end grows backwards from the closing quote and stops at first, so no
                // character can appear in both parts.
                for (std::size_t i = forms.size();
                     i > first && code_points(forms[i - 1] + end) <= tail; --i)
                    end = forms[i - 1] + end;
                want += "..." + end;
            }
            EXPECT_EQ(text::quoted_cut(text, head, tail), want);
        }
    }
}

// A short input whose characters all show as themselves stays bare; one
// that is long, or holds a character the quoted form escapes, is named by
// its quoted cut form.
TEST(Quoted, BareWhenShortAndPlainQuotedCutOtherwise) {
    struct Row {
        std::string text;
        std::size_t head, tail;
        std::string shown;
    };
    // With 5 and 4, seven letters make a quoted form of 9 and stay bare, while eight make 10 and
    // are cut to a start of 5 and an end of 4, quotes included. A lone single quote needs no
    // escape, so "it's" stays bare; both kinds of quote together need one.
    const Row rows[] = {
        {"ratio", 80, 40, "ratio"},
        {"a b.c", 80, 40, "a b.c"},
        {"", 80, 40, ""},
        {"it's", 80, 40, "it's"},
        {"caf\xc3\xa9", 80, 40, "caf\xc3\xa9"},
        {"-18446744073709551616", 80, 40, "-18446744073709551616"},
        {"abcdefg", 5, 4, "abcdefg"},
        {"abcdefgh", 5, 4, "'abcd...fgh'"},
        {"ratio.a\nb", 80, 40, "'ratio.a\\nb'"},
        {"a\\b", 80, 40, "'a\\\\b'"},
        {"'\"", 80, 40, "'\\'\"'"},
        {"b.\xff", 80, 40, "'b.\\udcff'"},
        {"\xe2\x80\x8b", 80, 40, "'\\u200b'"},
        {std::string(100000, '9'), 80, 40,
         "'" + std::string(79, '9') + "..." + std::string(39, '9') + "'"},
        {std::string(100000, '9'), 200, 0, "'" + std::string(199, '9')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text.substr(0, 20));
        EXPECT_EQ(text::bare_or_quoted_cut(r.text, r.head, r.tail), r.shown);
    }
}

TEST(LeadingCharacters, TakesWholeCharactersOnly) {
    struct Row {
        std::string text;
        std::size_t count;
        std::string leading;
    };
    // The count is of characters, so 2 of "-é" are three bytes. A count beyond the end gives the
    // whole text, and 0 gives nothing.
    const Row rows[] = {
        {"-x", 2, "-x"},
        {"-\xc3\xa9t\xc3\xa9", 2, "-\xc3\xa9"},
        {"-\xf0\x9f\x98\x80!", 2, "-\xf0\x9f\x98\x80"},
        // A byte that is not UTF-8 is a character of its own, as quoted
        // shows it: one that begins none, or one of a sequence cut short.
        {"-\xff\xfe", 2, "-\xff"},
        {"-\xe2\x82", 2, "-\xe2"},
        {"-\xc3", 2, "-\xc3"},
        {"-", 2, "-"},
        {"", 1, ""},
        {"abc", 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.text));
        EXPECT_EQ(text::leading_characters(r.text, r.count), r.leading);
    }
}

TEST(BytesRepr, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("bytes_repr.jsonl")) {
        // The table holds the input as hex digits, because a JSON string carries text and not
        // arbitrary bytes.
        const std::string raw = from_hex(row[0].get<std::string>());
        const std::vector<uint8_t> bytes(raw.begin(), raw.end());
        const std::string got = bytes_repr(bytes);
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << row[0] << ": got " << got << " want " << row[1];
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonDumps, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("json_dumps.jsonl")) {
        // The input is JSON text stored inside a JSON string, hence the second parse.
        const std::string got = json_dumps(Json::parse(row[0].get<std::string>()));
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << "got " << got << "\nwant " << row[1].get<std::string>();
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonDumps, UsualForm) {
    const Json v = Json::parse(R"({"b": [1, 2.0, 1e16, -0.0], "a": {"x": null, "y": true}, "s": )"
                               R"("\u00e9\ud83d\ude00\u007f"})");
    // Characters beyond ASCII, and DEL too, go out as escapes, with U+1F600 as a surrogate pair.
    // 2.0 and -0.0 keep their fraction and sign, which tells them from integers.
    EXPECT_EQ(json_dumps(v), R"({"b": [1, 2.0, 1e+16, -0.0], "a": {"x": null, "y": true}, "s": )"
                             R"("\u00e9\ud83d\ude00\u007f"})");
    EXPECT_EQ(json_dumps(Json::object()), "{}");
    EXPECT_EQ(json_dumps(Json::array()), "[]");
    // The largest unsigned 64-bit value must keep its last digits, which a detour through a double
    // would lose.
    EXPECT_EQ(json_dumps(Json(18446744073709551615ULL)), "18446744073709551615");
}

TEST(JsonDumps, NonFiniteNumbersAreRefusedUnlessAllowed) {
    for (const auto& [x, name] : {std::pair{HUGE_VAL, "inf"}, std::pair{-HUGE_VAL, "-inf"},
                                  std::pair{std::nan(""), "nan"}}) {
        // The number sits in an object inside an array, so the check has to reach nested values
        // and not just the outermost one.
        const Json v = Json::array({1, Json::object({{"k", x}})});
        EXPECT_EQ(error_of([&] { json_dumps(v); }), std::string("ValueError: cannot write ") +
                                                        name + " as JSON: a JSON number is finite");
    }
    // The second argument lets these values through under names that the JSON grammar does not
    // have.
    EXPECT_EQ(json_dumps(Json::array({HUGE_VAL, -HUGE_VAL, std::nan("")}), true),
              "[Infinity, -Infinity, NaN]");
}

TEST(JsonDumps, TextsThatAreNotUtf8AndLoneSurrogatesStayVisible) {
    EXPECT_EQ(json_dumps(Json("a\xff")), R"("a\udcff")");
    // These three bytes encode a surrogate and are read as one U+D800, not as three stray bytes
    // like the 0xff above.
    EXPECT_EQ(json_dumps(Json("\xed\xa0\x80")), R"("\ud800")");
}

TEST(JsonDumps, BinaryValuesAreRefused) {
    EXPECT_THROW(json_dumps(Json::binary({1, 2})), TypeError);
}

// An integer the reader kept as digits is written with them, wherever it
// stands; a byte string that is not one (other digits, another subtype or
// none) stays refused.
TEST(JsonDumps, AnIntegerKeptAsDigitsIsWrittenWithThem) {
    // None of these fits a 64-bit type: one has 30 digits, one is INT64_MIN - 1 and one is
    // UINT64_MAX + 1.
    for (const std::string digits :
         {"123456789012345678901234567890", "-9223372036854775809", "18446744073709551616"}) {
        EXPECT_EQ(json_dumps(big_integer(digits)), digits);
        EXPECT_EQ(json_dumps(Json::object({{"a", Json::array({1, big_integer(digits)})}})),
                  "{\"a\": [1, " + digits + "]}");
    }
    auto as_bytes = [](std::string_view text) {
        return Json::binary_t::container_type(text.begin(), text.end());
    };
    // The subtype alone is not enough: the digits are checked as well, so an empty text, a bare
    // sign, a fraction, a leading zero or a space is refused. Correct digits under no subtype or
    // the next one are refused too.
    for (const Json& refused :
         {big_integer(""), big_integer("-"), big_integer("12a"), big_integer("1.5"),
          big_integer("012"), big_integer(" 1"), Json::binary(as_bytes("123")),
          Json::binary(as_bytes("123"), kBigIntegerSubtype + 1)}) {
        EXPECT_THROW(json_dumps(Json::array({refused})), TypeError);
    }
}

// Builds an empty array and wraps it levels - 1 times, so 3 gives [[[]]]. A count below 1 still
// gives one array.
Json nested(int levels) {
    Json v = Json::array();
    for (int i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
}

TEST(JsonDumps, NestingBeyondTheLimitIsRefused) {
    // One level writes one pair of brackets, so the deepest accepted value has twice as many
    // characters as levels.
    EXPECT_EQ(json_dumps(nested(kMaxNesting)).size(), 2u * kMaxNesting);
    // The expected message spells the limit as 500, so a change of kMaxNesting has to change this
    // text as well.
    EXPECT_EQ(error_of([] { json_dumps(nested(kMaxNesting + 1)); }),
              "ValueError: cannot write the value as JSON: it nests deeper than 500 levels");
    // The writer must refuse here and not descend through 100000 levels, which could exhaust the
    // stack.
    EXPECT_THROW(json_dumps(nested(100000)), ValueError);
}

// The one classification behind every UTF-8 decoding message: which bytes
// fail, the byte that proves it, and whether the text merely stops short;
// and the message that names them.
TEST(FindUtf8Error, NamesTheFirstSequenceThatFailsAndTheByteThatProvesIt) {
    using Fault = Utf8Error::Fault;
    struct Case {
        std::string bytes;
        // start and end bound the failing bytes, with end excluded. position is the byte that
        // proves the failure: in these rows it equals end for a bad continuation and start for the
        // other two faults.
        std::size_t start, end, position;
        Fault fault;
        std::string text;
    };
    // For 0xed and 0xf4 the second byte has a narrower range than usual, so 0xa0 and 0x90 are
    // refused here although they have the bit pattern of continuation bytes. The failing part then
    // ends after the first byte.
    const std::vector<Case> cases = {
        {"ab\x80", 2, 3, 2, Fault::bad_start, "byte 0x80 at position 2 cannot begin a character"},
        {"\xc0\xaf", 0, 1, 0, Fault::bad_start,  // overlong
         "byte 0xc0 at position 0 cannot begin a character"},
        {"\xe4\x41", 0, 1, 1, Fault::bad_continuation,
         "byte 0xe4 at position 0 begins a character that byte 0x41 at position 1 cannot "
         "continue"},
        {"\xf0\x90\x41z", 0, 2, 2, Fault::bad_continuation,
         "bytes 0xf0 0x90 at positions 0-1 begin a character that byte 0x41 at position 2 "
         "cannot continue"},
        {"x\xed\xa0\x80", 1, 2, 2, Fault::bad_continuation,  // surrogate
         "byte 0xed at position 1 begins a character that byte 0xa0 at position 2 cannot "
         "continue"},
        {"\xf4\x90\x80\x80", 0, 1, 1, Fault::bad_continuation,  // above U+10FFFF
         "byte 0xf4 at position 0 begins a character that byte 0x90 at position 1 cannot "
         "continue"},
        {"\xc3\xa9\xe4\xb8", 2, 4, 2, Fault::cut_short,
         "bytes 0xe4 0xb8 at positions 2-3 begin a character cut short by the end of the text"},
        {"\xe4", 0, 1, 0, Fault::cut_short,
         "byte 0xe4 at position 0 begins a character cut short by the end of the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const auto e = find_utf8_error(c.bytes);
        // Stops the test here if nothing was found, since the lines below dereference e.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->start, c.start);
        EXPECT_EQ(e->end, c.end);
        EXPECT_EQ(e->position, c.position);
        EXPECT_EQ(e->fault, c.fault);
        EXPECT_EQ(describe_utf8_error(c.bytes, *e), c.text);
        EXPECT_FALSE(is_valid_utf8(c.bytes));
    }
    // A NUL byte is valid UTF-8. Its length is given because the literal alone would make an empty
    // string.
    const std::vector<std::string> valid = {"", "plain", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                            std::string("\0", 1)};
    for (const auto& ok : valid) EXPECT_FALSE(find_utf8_error(ok)) << ::testing::PrintToString(ok);
}

}  // namespace
}  // namespace nerio::text
