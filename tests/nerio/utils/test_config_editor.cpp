/*
 * Checks editing an INI-style text, held as a vector of lines, so that one key of one section gets
 * a new value and the other keys and the comments keep their meaning. A table of before-and-after
 * texts drives set_config_entry, which changes the caller's vector in place, while
 * find_line_index_to_edit is tested directly for the line range and flags it reports. The
 * remaining tests feed both functions names, values and lines they must refuse with a ValueError,
 * and check that a refused edit leaves the vector as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio/utils/config_editor.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::utils {
namespace {

using Lines = std::vector<std::string>;

// One row of the tables: the text before, the edit to make, and the exact text expected after it.
// Rows are plain aggregates filled by position, so a new or moved field means changing each row.
struct EditCase {
    // Printed only when the comparison fails; the generated test names carry just the row index,
    // so this text is what tells a reader which rule broke.
    const char* what;
    Lines before;
    const char* section;
    const char* entry;
    // Given raw: blanks around it and line breaks inside it are part of the input, as in " v ",
    // which is expected to be written as "k = v".
    const char* value;
    // Compared line by line, so empty lines and trailing blanks count: the first line of a
    // multi-line value is "k = " with the blank kept.
    Lines after;
};

// Both instantiations run on this fixture, and their prefixes keep the equal names case0, case1
// and so on apart.
class SetConfigEntry : public ::testing::TestWithParam<EditCase> {};

TEST_P(SetConfigEntry, PutsTheEntryWhereItBelongs) {
    const EditCase& c = GetParam();
    // The parameter is const and the edit works in place, so each run needs its own copy.
    Lines lines = c.before;
    // New lines take over the indentation around them. Adding m with "one\ntwo" below "  j = 1"
    // gives "  m = " and then both values behind six blanks, two of the section plus four of the
    // value. Written at the left margin instead, the "  [b]" that follows would be deeper than the
    // key and read as part of its value.
    set_config_entry(lines, c.section, c.entry, c.value);
    EXPECT_EQ(lines, c.after) << c.what;
}

// Ordinary layouts. A live entry is replaced where it stands; otherwise the new one goes below the
// last commented entry of that key, and failing that to the end of the section. The end differs by
// position: before another header the entry goes above the separating empty line, but in the last
// section it is appended even after one. For "x\n\n y " the result is "k = ", "    x", "    ", "
// y": the empty middle line is written as four blanks because a truly empty line would end the
// entry at the next replacement.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SetConfigEntry,
    ::testing::Values(
        EditCase{"empty text", {}, "a", "k", "v", {"", "[a]", "k = v"}},
        EditCase{"no such section: appended",
                 {"[b]", "x = 1"},
                 "a",
                 "k",
                 " v ",
                 {"[b]", "x = 1", "", "[a]", "k = v"}},
        EditCase{"before the next section, above its empty line",
                 {"[a]", "x = 1", "", "[b]"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "x = 1", "k = v", "", "[b]"}},
        EditCase{
            "last section: appended", {"[a]", "x = 1"}, "a", "k", "v", {"[a]", "x = 1", "k = v"}},
        EditCase{"last section ending in an empty line",
                 {"[a]", "x = 1", ""},
                 "a",
                 "k",
                 "v",
                 {"[a]", "x = 1", "", "k = v"}},
        EditCase{"the live entry wins over a commented one",
                 {"[a]", "#k = 1", "k = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "#k = 1", "k = v"}},
        EditCase{"the first live entry is replaced, the comment below stays",
                 {"[a]", "k = 1", "#k = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "#k = 2"}},
        EditCase{"below a commented entry",
                 {"[a]", "#k = 1", "[b]"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "#k = 1", "k = v", "[b]"}},
        EditCase{"below the last commented entry and its commented continuation",
                 {"[a]", "##k=1", "#   more", "#k = 2", "#  more", "x = 1"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "##k=1", "#   more", "#k = 2", "#  more", "k = v", "x = 1"}},
        EditCase{"other sections are left alone",
                 {"[b]", "k = 1", "[a]", "x = 1"},
                 "a",
                 "k",
                 "v",
                 {"[b]", "k = 1", "[a]", "x = 1", "k = v"}},
        EditCase{"a multi-line value replaces a multi-line entry",
                 {"[a]", "k = 1", "    2", "    3", "x = 1"},
                 "a",
                 "k",
                 "x\n\n y ",
                 {"[a]", "k = ", "    x", "    ", "    y", "x = 1"}},
        EditCase{"a blank-only line below an entry belongs to it",
                 {"[a]", "k = 1", "    ", "x = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "x = 2"}},
        EditCase{"an empty line ends the entry",
                 {"[a]", "k = 1", "", "x = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "", "x = 2"}},
        EditCase{"a replaced entry below an empty line goes above it",
                 {"[a]", "x = 1", "", "k = 1"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "x = 1", "k = v", ""}},
        EditCase{"a comment with blanks before it is no entry",
                 {"[a]", "  #k = 1"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "  #k = 1", "k = v"}},
        EditCase{"a section named DEFAULT in several blocks is one section",
                 {"[DEFAULT]", "a = 1", "[s]", "x = 1", "[DEFAULT]", "k = 1"},
                 "DEFAULT",
                 "k",
                 "v",
                 {"[DEFAULT]", "a = 1", "[s]", "x = 1", "[DEFAULT]", "k = v"}},
        EditCase{"a new key of DEFAULT goes below a commented one of an earlier block",
                 {"[DEFAULT]", "#k = 0", "[s]", "x = 1", "[DEFAULT]", "a = 1", "", "[t]"},
                 "DEFAULT",
                 "k",
                 "v",
                 {"[DEFAULT]", "#k = 0", "k = v", "[s]", "x = 1", "[DEFAULT]", "a = 1", "", "[t]"}},
        EditCase{"a new key of DEFAULT without a commented one",
                 {"[DEFAULT]", "a = 1", "[s]", "x = 1", "[DEFAULT]", "b = 1", "", "[t]"},
                 "DEFAULT",
                 "k",
                 "v",
                 {"[DEFAULT]", "a = 1", "[s]", "x = 1", "[DEFAULT]", "b = 1", "k = v", "", "[t]"}}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

// Edits that, done by the letter of the line rules, would leave a file that
// the strict reader rejects or reads differently: the key found in another
// letter case, with ":" or hidden in a value, a header with blanks around it.
INSTANTIATE_TEST_SUITE_P(
    AsTheReaderSeesIt, SetConfigEntry,
    ::testing::Values(
        EditCase{"a key in another letter case is the same key",
                 {"[a]", "K = 1"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v"}},
        EditCase{"a key given with a colon",
                 {"[a]", "k: 1", "x = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "x = 2"}},
        EditCase{"a header with a blank after it",
                 {"[a] ", "x = 1"},
                 "a",
                 "k",
                 "v",
                 {"[a] ", "x = 1", "k = v"}},
        EditCase{"the next header with a blank after it ends the section",
                 {"[a]", "x = 1", "[b] ", "k = 1"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "x = 1", "k = v", "[b] ", "k = 1"}},
        EditCase{"a continuation line that reads like the entry is part of the value",
                 {"[a]", "k = 1", "    k = 2", "x = 3"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "x = 3"}},
        EditCase{"a continuation line that reads like the entry, of another key",
                 {"[a]", "j = 1", "    k = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "j = 1", "    k = 2", "k = v"}},
        EditCase{"value lines after an empty line go with the replaced entry",
                 {"[a]", "k = 1", "", "    more", "x = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "", "x = 2"}},
        EditCase{"comments and empty lines among a replaced value stay",
                 {"[a]", "k = 1", "", "# keep me", "    more", "x = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "k = v", "", "# keep me", "x = 2"}},
        EditCase{"indented comments below a replaced entry stay",
                 {"[a]", "k = 1", "    ; note", "    more", "  # too", "x = 2"},
                 "a",
                 "k",
                 "one\ntwo",
                 {"[a]", "k = ", "    one", "    two", "    ; note", "  # too", "x = 2"}},
        EditCase{"never inside another key's value",
                 {"[a]", "j = 1", "#k = 0", "    more", "x = 2"},
                 "a",
                 "k",
                 "v",
                 {"[a]", "j = 1", "#k = 0", "    more", "k = v", "x = 2"}},
        EditCase{"indented lines that follow keep their meaning",
                 {"[a]", "  j = 1", "  [b]", "  x = 1"},
                 "a",
                 "m",
                 "one\ntwo",
                 {"[a]", "  j = 1", "  m = ", "      one", "      two", "  [b]", "  x = 1"}}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

// Indices count from zero and end is inclusive, so a one-line entry has start equal to end.
TEST(FindLineIndexToEdit, ReportsTheEntryOrThePlaceItBelongs) {
    const Lines lines = {"[a]", "x = 1",   "#  k = 1", "#     more", "",
                         "[b]", "  k = 2", "",         "    ",       "[c]"};
    // The commented entry at 2 takes its commented continuation at 3 along, so that an insertion
    // lands below both. The reported indentation includes the comment mark and the blanks after
    // it.
    auto r = find_line_index_to_edit(lines, "a", "k");
    EXPECT_EQ(r.start, 2u);
    EXPECT_EQ(r.end, 3u);
    EXPECT_TRUE(r.is_comment);
    EXPECT_FALSE(r.is_new_section);
    EXPECT_EQ(r.indentation, "#  ");

    // The empty line at 7 ends the entry, so the blank-only line at 8 is not counted although such
    // a line directly below an entry would be.
    r = find_line_index_to_edit(lines, "b", "k");
    EXPECT_EQ(r.start, 6u);
    EXPECT_EQ(r.end, 6u);
    EXPECT_FALSE(r.is_comment);
    EXPECT_EQ(r.indentation, "  ");

    // With no match the range is the single line just above "[c]", index 8, even though 7 is empty
    // as well. The flag is_comment is true here too, so it means that no live entry was found, not
    // that a commented one exists.
    r = find_line_index_to_edit(lines, "b", "nope");
    EXPECT_EQ(r.start, 8u);
    EXPECT_EQ(r.end, 8u);
    EXPECT_TRUE(r.is_comment);
    EXPECT_EQ(r.indentation, "");

    // A header on the last line has nothing below it, so the position is one past the end and must
    // not be used to read a line.
    r = find_line_index_to_edit(lines, "c", "k");
    EXPECT_EQ(r.start, lines.size());
    EXPECT_FALSE(r.is_new_section);
    // A missing section gives that same position; only is_new_section tells the two apart, and
    // with it whether a header has to be written first.
    r = find_line_index_to_edit(lines, "d", "k");
    EXPECT_EQ(r.end, lines.size());
    EXPECT_TRUE(r.is_new_section);
    EXPECT_TRUE(r.is_comment);
}

TEST(SetConfigEntry, RefusesNamesThatCannotBeWrittenAsHeaderOrKey) {
    // Each of these would break the line when read back: "a=b" would split at its first "=" into
    // key "a", " k" would lose its blank, "#k" would turn into a comment and "[k]" into a header.
    for (const char* entry : {"", "a=b", "a:b", " k", "k\nx", "#k", ";k", "[k]"}) {
        Lines lines = {"[a]"};
        EXPECT_THROW(set_config_entry(lines, "a", entry, "v"), ValueError) << entry;
        // The vector is made anew for each name, so a change made before the throw shows up here
        // for the name that caused it.
        EXPECT_EQ(lines, Lines{"[a]"});
    }
    Lines lines;
    EXPECT_THROW(set_config_entry(lines, "", "k", "v"), ValueError);
    EXPECT_THROW(set_config_entry(lines, "a\nb", "k", "v"), ValueError);
    // An absent section is normally appended with an empty line and a header, so a still empty
    // vector shows that the names are checked before anything is added.
    EXPECT_TRUE(lines.empty());
}

// Each line of a multi-line value is written on a line of its own, where
// one beginning with "#" or ";" would be skipped by the reader as a comment.
TEST(SetConfigEntry, RefusesAValueLineThatWouldReadAsAComment) {
    // The values cover a mark on a middle line, on the first line, behind blanks and after a
    // "\r\n" break. The first line is no exception, since in a multi-line value it also moves
    // below "k = ".
    for (const char* value : {"first\n# second\nfourth", "#first\nsecond", "a\n   ;b", "a\r\n;b"}) {
        Lines lines = {"[a]", "k = 1"};
        EXPECT_THROW(set_config_entry(lines, "a", "k", value), ValueError) << value;
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro argument at the comma inside the braces.
        EXPECT_EQ(lines, (Lines{"[a]", "k = 1"}));
    }
    Lines lines = {"[a]"};
    // EXPECT_THROW checks only the type, so the message needs a catch of its own, and ADD_FAILURE
    // keeps the test from passing when nothing is thrown.
    try {
        set_config_entry(lines, "a", "k", "first\n# second\nfourth");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(),
                  "Invalid value for a configuration file: its line 2, '# second', would be read "
                  "as a comment");
    }
}

// Bytes that are not UTF-8 (cut sequences at the very end included) and
// encoded surrogates, in each place the editor takes text.
TEST(ConfigEditor, TextThatIsNotUtf8IsAValueError) {
    // Long enough to live on the heap, where a read past the end shows.
    const std::string pad(24, 'x');
    // The tails are a three-byte sequence cut after one and after two bytes, a four-byte one cut
    // after two, a byte that UTF-8 never uses, the encoded surrogate U+D800, and a two-byte
    // sequence cut after its first byte.
    for (const auto& tail : {"\xe2", "k\xe2\x82", "\xf0\x9f", "\xff", "\xed\xa0\x80", "\xc3"}) {
        const std::string b = pad + tail;
        // PrintToString escapes the broken bytes, which keeps the failure output readable and
        // names the tail at fault.
        SCOPED_TRACE(::testing::PrintToString(b));
        Lines lines = {"[a]", "k = 1"};
        EXPECT_THROW(find_line_index_to_edit({"[a]", b}, "a", "k"), ValueError);
        EXPECT_THROW(find_line_index_to_edit(lines, b, "k"), ValueError);
        EXPECT_THROW(find_line_index_to_edit(lines, "a", b), ValueError);
        EXPECT_THROW(set_config_entry(lines, b, "k", "v"), ValueError);
        EXPECT_THROW(set_config_entry(lines, "a", b, "v"), ValueError);
        EXPECT_THROW(set_config_entry(lines, "a", "k", b), ValueError);
        // One vector serves all the calls above, so this catches a partial edit by any of them.
        EXPECT_EQ(lines, (Lines{"[a]", "k = 1"}));
        // Here the arguments are valid and the bad bytes sit in the existing text, on an indented
        // line that is not the key being set; the edit is still refused.
        Lines broken = {"[a]", "  " + b};
        EXPECT_THROW(set_config_entry(broken, "a", "k", "v"), ValueError);
    }
    try {
        find_line_index_to_edit({"[a]", "x = 1", "k\xe2 = 2"}, "a", "k");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "line 3 is not UTF-8 text");
    }
}

}  // namespace
}  // namespace nerio::utils
