// Edits read back by the system's own strict reader: an edit never leaves a
// file that the reader rejects, and it changes exactly the one key it sets.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nerio/utils/config.hpp"
#include "nerio/utils/config_editor.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::utils {
namespace {

using Lines = std::vector<std::string>;
using Contents = std::map<std::string, std::map<std::string, std::string>>;

// Hands the lines to the reader as a file (an in-memory one: nothing
// touches the disk) and loads it as the configuration object does; none
// when the reader rejects it (with the error's kind in `error`).
std::optional<Contents> load(const Lines& lines, std::string* error = nullptr) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    const int fd = ::memfd_create("config_editor", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("memfd");
    }
    std::optional<Contents> result;
    try {
        ConfigParser parser;
        parser.read("/proc/self/fd/" + std::to_string(fd));
        Contents c;
        auto names = parser.sections();
        names.push_back("DEFAULT");
        for (const auto& s : names) {
            auto& m = c[s];
            for (auto& [k, v] : parser.raw_items(s)) m[k] = v;
        }
        result = std::move(c);
    } catch (const Error& e) {
        if (error) *error = e.kind();
    }
    ::close(fd);
    return result;
}

std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the reader holds for a value written by set_config_entry.
std::string value_as_read(const std::string& value) {
    auto strip = [](std::string t) {
        const auto b = t.find_first_not_of(" \t");
        if (b == std::string::npos) return std::string();
        return t.substr(b, t.find_last_not_of(" \t") - b + 1);
    };
    if (value.find('\n') == std::string::npos) return strip(value);
    std::string out;
    std::size_t pos = 0;
    const std::string v = strip(value);
    for (;;) {
        const auto e = v.find('\n', pos);
        out += "\n" + strip(v.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) break;
        pos = e + 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The lines the reader skips as comments, in order.
Lines comment_lines(const Lines& lines) {
    Lines out;
    for (const auto& l : lines) {
        const auto b = l.find_first_not_of(" \t");
        if (b != std::string::npos && (l[b] == '#' || l[b] == ';')) out.push_back(l);
    }
    return out;
}

// Applies the edit and checks the reader's view: accepted, and equal to the
// original with the one key set; every comment line and empty line stays.
void check_edit(const Lines& before, const std::string& section, const std::string& entry,
                const std::string& value) {
    const auto original = load(before);
    if (!original) return;  // the reader rejects it already
    Lines after = before;
    set_config_entry(after, section, entry, value);
    std::string error;
    const auto edited = load(after, &error);
    std::string text;
    for (auto& l : after) text += l + "\n";
    ASSERT_TRUE(edited.has_value())
        << error << " after setting [" << section << "] " << entry << " in:\n"
        << text;
    Contents expected = *original;
    expected[section][lower_ascii(entry)] = value_as_read(value);
    EXPECT_EQ(*edited, expected) << "after setting [" << section << "] " << entry << " in:\n"
                                 << text;
    EXPECT_EQ(comment_lines(after), comment_lines(before))
        << "after setting [" << section << "] " << entry << " in:\n"
        << text;
    EXPECT_GE(std::count(after.begin(), after.end(), ""),
              std::count(before.begin(), before.end(), ""))
        << "after setting [" << section << "] " << entry << " in:\n"
        << text;
}

TEST(ConfigEditorWithReader, EditsOfTheListedLayoutsReadBack) {
    const std::vector<Lines> texts = {
        {},
        {"[a]", "x = 1", "", "[b]"},
        {"[a]", "#k = 1", "k = 2"},
        {"[a]", "k = 1", "#k = 2"},
        {"[a]", "k = 1", "    2", "    3", "x = 1"},
        {"[a]", "k = 1", "    ", "x = 2"},
        {"[a]", "K = 1"},
        {"[a]", "k: 1", "x = 2"},
        {"[a] ", "x = 1"},
        {"[a]", "x = 1", "[b] ", "k = 1"},
        {"[a]", "k = 1", "    k = 2", "x = 3"},
        {"[a]", "j = 1", "    k = 2"},
        {"[a]", "k = 1", "", "    more", "x = 2"},
        {"[a]", "k = 1", "", "# keep me", "    more", "x = 2"},
        {"[a]", "k = 1", "    ; note", "    more", "", "  # too", "    last", "x = 2"},
        {"[a]", "j = 1", "#k = 0", "    more", "x = 2"},
        {"[a]", "  j = 1", "  [b]", "  x = 1"},
        {"[DEFAULT]", "a = 1", "[s]", "x = 1", "[DEFAULT]", "k = 1"},
        {"[a]", "  #k = 1"},
    };
    for (const auto& text : texts) {
        for (const char* section : {"a", "b", "DEFAULT", "new"}) {
            for (const char* entry : {"k", "K", "m"}) {
                for (const char* value : {"v", "one\ntwo", "x\n\n y ", "# one line", "a\nb # c"}) {
                    check_edit(text, section, entry, value);
                }
            }
        }
    }
}

// A replaced value takes only its own lines: the comment and the empty
// line among them stay, and the file reads back with the new value.
TEST(ConfigEditorWithReader, CommentsAmongAReplacedValueStay) {
    Lines lines = {"[a]", "k = 1", "", "# keep me", "    more", "x = 2"};
    ASSERT_EQ(load(lines)->at("a").at("k"), "1\n\nmore");
    set_config_entry(lines, "a", "k", "v");
    EXPECT_EQ(lines, (Lines{"[a]", "k = v", "", "# keep me", "x = 2"}));
    const auto edited = load(lines);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(edited->at("a"), (std::map<std::string, std::string>{{"k", "v"}, {"x", "2"}}));
}

// A value line that the reader would skip as a comment is refused, the file
// left as it was; the same text on the key line itself is a value and reads
// back whole.
TEST(ConfigEditorWithReader, AValueLineReadAsACommentIsRefused) {
    const Lines before = {"[a]", "k = 1"};
    for (const char* value : {"first\n# second\nfourth", "a\n  ;b"}) {
        Lines lines = before;
        EXPECT_THROW(set_config_entry(lines, "a", "k", value), ValueError) << value;
        EXPECT_EQ(lines, before);
    }
    Lines lines = before;
    set_config_entry(lines, "a", "k", "# first ; second");
    EXPECT_EQ(load(lines)->at("a").at("k"), "# first ; second");
}

// Texts built at random from the pieces that trip a line-by-line editor:
// headers with blanks around them, keys in other letter cases or with ":",
// commented entries, continuation lines (also ones that read like entries),
// blank and empty lines, indented keys.
TEST(ConfigEditorWithReader, RandomTextsReadBackAfterEveryEdit) {
    const std::vector<std::string> pieces = {
        "[a]",    "[a] ",    " [b]",      "[b]",      "[DEFAULT]", "[c]  ",    "k = 1",
        "K = 2",  "k: 3",    "#k = 0",    "##k=9",    "#   k = 8", "  #k = 7", ";k = 6",
        "j = 1",  "  j = 2", "    k = 4", "    more", "",          "    ",     "x = 5",
        "  x: 6", "m=",      "\tk = 5",   "#    cont"};
    std::mt19937 rng(20261217);
    int accepted = 0;
    for (int round = 0; round < 1500; ++round) {
        Lines text;
        const int n = 1 + static_cast<int>(rng() % 9);
        for (int i = 0; i < n; ++i) text.push_back(pieces[rng() % pieces.size()]);
        if (!load(text)) continue;
        ++accepted;
        const char* sections[] = {"a", "b", "c", "DEFAULT", "z"};
        const char* entries[] = {"k", "K", "j", "x", "m", "n"};
        const char* values[] = {"v", "two\nlines", "a\n\nb"};
        check_edit(text, sections[rng() % 5], entries[rng() % 6], values[rng() % 3]);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace nerio::utils
