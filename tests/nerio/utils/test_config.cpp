// The configuration object's operations beyond file reading (which the
// golden table of tests/tools/ini_driver covers): lookups by name and their
// errors, item assignment, section management, MockConfig, AppConfig and
// very long lines.
#include "nerio/utils/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using nerio::text::Json;
using nerio::utils::AppConfig;
using nerio::utils::AppConfig_test_entry;
using nerio::utils::ConfigParser;
using nerio::utils::DefaultEntry;
using nerio::utils::MockConfig;
using nerio::utils::valid_defaults;

class TempFiles : public orvexa::test::TempDir {
  public:
    TempFiles() : TempDir("config") {}
    // Writes the text under the temporary directory and returns the full path as a string, the
    // form that read takes and that its error messages quote.
    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = *this / name;
        orvexa::test::write_file_text(p, content);
        return p.string();
    }
};

// Holds one value of each kind the tests need: a key with an upper-case letter, a decimal, an
// integer, a truth value, an empty text and a reference from one section to another.
const Json kDefaults = Json::parse(R"({
  "ccs": {"ccs_ifname": "eth1", "pwm_meas_noise_detector_voltage_good_range_offset_A": 0.113,
          "pwm_meas_noise_decision_voltage_ex_nlast": 3, "enabled": true},
  "hardware": {"version": ""},
  "slac": {"iface": "${ccs:ccs_ifname}"}
})");

// Keys are compared in lower case, so three spellings find the same value. Section names are
// compared as written, so "CCS" does not find "ccs".
TEST(Config, AttributeAccessFoldsKeysButNotSections) {
    MockConfig cfg(kDefaults);
    for (const char* name : {"pwm_meas_noise_detector_voltage_good_range_offset_A",
                             "PWM_MEAS_NOISE_DETECTOR_VOLTAGE_GOOD_RANGE_OFFSET_A",
                             "pwm_meas_noise_detector_voltage_good_range_offset_a"}) {
        EXPECT_EQ(cfg.attr("ccs").attr(name), "0.113");
        EXPECT_EQ(cfg["ccs"][name], "0.113");
    }
    EXPECT_EQ(cfg.attr("ccs").attr("enabled"), "True");
    EXPECT_EQ(cfg.attr("ccs").attr("pwm_meas_noise_decision_voltage_ex_nlast"), "3");
    // The stored text is "${ccs:ccs_ifname}"; it is resolved when the value is read, through the
    // other section.
    EXPECT_EQ(cfg.attr("slac").attr("iface"), "eth1");

    try {
        cfg.attr("CCS");
        FAIL() << "no AttributeError";
    } catch (const nerio::AttributeError& e) {
        EXPECT_STREQ(e.what(), "'CCS'");
        EXPECT_STREQ(e.kind(), "AttributeError");
        // The key lookup error stays attached.
        try {
            // Throws the attached error again. When none is attached it simply returns, and the
            // FAIL on the next line reports that.
            std::rethrow_if_nested(e);
            FAIL() << "no nested KeyError";
        } catch (const nerio::KeyError& inner) {
            EXPECT_STREQ(inner.what(), "'CCS'");
        }
    }
    try {
        cfg.attr("ccs").attr("nosuch");
        FAIL() << "no AttributeError";
    } catch (const nerio::AttributeError& e) {
        EXPECT_STREQ(e.what(), "'nosuch'");
    }
}

TEST(Config, ItemLookupErrorsAreKeyErrors) {
    MockConfig cfg(kDefaults);
    EXPECT_THROW(cfg["CCS"], nerio::KeyError);
    try {
        cfg["ccs"]["NoSuch"];
        FAIL();
    } catch (const nerio::KeyError& e) {
        EXPECT_STREQ(e.what(), "'NoSuch'");  // the key as written
    }
}

TEST(Config, InterpolationErrorsPassThroughAttributeAccess) {
    MockConfig cfg(Json::parse(R"({"a": {"missing": "${nosuch}", "syntax": "$$", "ok": "x"}})"));
    // Assignment checks only the form of the dollars, so this value is stored; the surplus colon
    // is found when the value is read.
    cfg["a"].set("bad", "${a:b:c}");
    EXPECT_THROW(cfg.attr("a").attr("missing"), nerio::InterpolationMissingOptionError);
    EXPECT_THROW(cfg.attr("a").attr("bad"), nerio::InterpolationSyntaxError);
    // A key that exists but refers to a missing one is an error even for get, which returns an
    // empty result only when the key itself is missing.
    EXPECT_THROW(cfg["a"].get("missing"), nerio::InterpolationMissingOptionError);
    // Interpolation errors are not key errors.
    try {
        // The KeyError handler stands first, so an error that was both kinds would be caught there
        // and fail the test.
        cfg.attr("a").attr("missing");
    } catch (const nerio::KeyError&) {
        FAIL() << "an interpolation error must not be a KeyError";
    } catch (const nerio::InterpolationError&) {
    }
    EXPECT_EQ(cfg["a"]["syntax"], "$");
}

TEST(Config, SectionsNamedLikeOperationsAreReachableByItemLookup) {
    MockConfig cfg(Json::parse(
        R"({"get": {"k": "1"}, "items": {"get": "2"}, "read": {"name": "3"}, "sections": {}})"));
    EXPECT_EQ(cfg["get"]["k"], "1");
    EXPECT_EQ(cfg["items"]["get"], "2");
    EXPECT_EQ(cfg["items"].get("get"), "2");
    EXPECT_EQ(cfg["read"]["name"], "3");
    // An attribute of such a name is the operation, never the section or key.
    for (const char* name : {"get", "items", "read", "sections"}) {
        SCOPED_TRACE(name);
        // Item lookup and attribute access differ for these names: the first finds the section,
        // the second refuses it, so that a section cannot stand in for an operation.
        EXPECT_THROW(cfg.attr(name), nerio::AttributeError);
    }
    EXPECT_THROW(cfg["items"].attr("get"), nerio::AttributeError);
    EXPECT_THROW(cfg["read"].attr("name"), nerio::AttributeError);
}

TEST(Config, DefaultSectionIsSeenEverywhere) {
    MockConfig cfg(Json::parse(R"({"DEFAULT": {"d": "dv", "o": "default"}, "a": {"o": "own"}})"));
    EXPECT_EQ(cfg.attr("a").attr("d"), "dv");
    EXPECT_EQ(cfg["a"]["o"], "own");
    EXPECT_EQ(cfg["DEFAULT"]["o"], "default");
    // The section's own keys come first, then the defaults it does not override. "o" is in both
    // and appears once.
    EXPECT_EQ(cfg["a"].keys(), (std::vector<std::string>{"o", "d"}));
    // The default section answers to contains, but it is no ordinary section: has_section denies
    // it and sections leaves it out.
    EXPECT_TRUE(cfg.contains("DEFAULT"));
    EXPECT_FALSE(cfg.has_section("DEFAULT"));
    EXPECT_EQ(cfg.sections(), std::vector<std::string>{"a"});
}

TEST(Config, GetReturnsFallbackOnlyForMissingKeys) {
    MockConfig cfg(Json::parse(R"({"a": {"k": "v", "r": "${k}"}})"));
    auto a = cfg["a"];
    EXPECT_EQ(a.get("K"), "v");
    // The fallback counts only when the key is missing, not when a value exists.
    EXPECT_EQ(a.get("r", "fb"), "v");
    EXPECT_EQ(a.get("nosuch"), std::nullopt);
    EXPECT_EQ(a.get("nosuch", "fb"), "fb");
}

TEST(Config, ItemAssignmentFoldsKeyAndChecksDollars) {
    MockConfig cfg(Json::parse(R"({"hardware": {"version": ""}})"));
    auto hw = cfg["hardware"];
    hw.set("Version", "qzm-cs-trvc--2025-1");
    EXPECT_EQ(cfg.attr("hardware").attr("version"), "qzm-cs-trvc--2025-1");
    hw.set("price", "$$5 ${version}");
    // "$$" becomes a single "$" and the reference is replaced by the version, which was stored as
    // "Version" and is found as "version".
    EXPECT_EQ(hw["price"], "$5 qzm-cs-trvc--2025-1");
    // Each text has a dollar that begins neither "$$" nor a complete reference. In "$$$" the first
    // two form a pair and the third is left alone; "${}" is closed but names no key.
    for (const char* bad : {"$", "a$b", "${", "${}", "$$$", "${a"}) {
        EXPECT_THROW(hw.set("bad", bad), nerio::ValueError) << bad;
        // The check comes before the store, so a refused value leaves no key behind.
        EXPECT_FALSE(hw.contains("bad")) << bad;
    }
}

TEST(Config, SectionManagement) {
    MockConfig cfg(Json::parse(R"({"a": {"k": "1"}, "test": {"x": "1"}, "b": {}})"));
    EXPECT_THROW(cfg.add_section("a"), nerio::DuplicateSectionError);
    EXPECT_THROW(cfg.add_section("DEFAULT"), nerio::ValueError);
    cfg.add_section("c");
    // A new section goes to the end. Removing "test" from the middle below must keep the order of
    // the others and leave their values alone.
    EXPECT_EQ(cfg.sections(), (std::vector<std::string>{"a", "test", "b", "c"}));

    // Taken before the removal, so that the checks below use a view whose section no longer
    // exists.
    auto view = cfg["test"];
    cfg.erase("test");
    EXPECT_EQ(cfg.sections(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(cfg["a"]["k"], "1");
    EXPECT_THROW(cfg.erase("test"), nerio::KeyError);
    EXPECT_THROW(cfg.erase("DEFAULT"), nerio::ValueError);
    // A view of a removed section finds nothing, not even the defaults.
    cfg["DEFAULT"].set("d", "1");
    EXPECT_THROW(view["x"], nerio::KeyError);
    EXPECT_THROW(view["d"], nerio::KeyError);
    EXPECT_EQ(view.get("d"), std::nullopt);
    EXPECT_THROW(view.set("x", "1"), nerio::NoSectionError);
}

TEST(Config, ReadDictTextForms) {
    ConfigParser cfg;
    // "u" is larger than a signed 64-bit integer can hold (9223372036854775807) but fits an
    // unsigned one, so its digits must survive. "w" must keep its ".0" and truth values take a
    // capital letter.
    cfg.read_dict(Json::parse(R"({"n": {"t": true, "f": false, "i": 2000, "u": 12345678901234567890,
                                        "neg": -7, "x": 0.113, "w": 1.0, "s": "text"}})"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"t", "True"}, {"f", "False"}, {"i", "2000"}, {"u", "12345678901234567890"},
        {"neg", "-7"}, {"x", "0.113"}, {"w", "1.0"},  {"s", "text"}};
    EXPECT_EQ(cfg.raw_items("n"), expected);
    EXPECT_THROW(cfg.read_dict(Json::parse(R"({"n": {"k": [1]}})")), nerio::TypeError);
    // read_dict refuses null, whereas update_section stores it as "None".
    EXPECT_THROW(cfg.read_dict(Json::parse(R"({"n": {"k": null}})")), nerio::TypeError);
    // "K" and "k" fold to one key, and one map counts as one source, in which a key may appear
    // only once.
    EXPECT_THROW(cfg.read_dict(Json::parse(R"({"n": {"K": 1, "k": 2}})")),
                 nerio::DuplicateOptionError);
}

TEST(Config, ATableOfDefaultsLoadsAsTheEquivalentMapDoes) {
    using T = DefaultEntry::Type;
    static constexpr DefaultEntry table[] = {
        {"n", "t", T::Truth, "True"},    {"n", "Mixed_Case", T::Integer, "-7"},
        {"n", "x", T::Decimal, "0.113"}, {"m", "s", T::Text, "text"},
        {"m", "empty", T::Text, ""},
    };
    // The table is checked while compiling, so a table that could not load stops the build and not
    // the program.
    static_assert(valid_defaults(table));
    ConfigParser from_table;
    from_table.add_section("m");  // an existing section is filled, as read_dict does
    from_table["m"].set("kept", "1");
    from_table.read_defaults(table);
    // Prepared in the same way as the first parser. "m" exists before loading, so both must list
    // "m" before "n" and keep "kept" in front of the loaded keys.
    ConfigParser from_map;
    from_map.add_section("m");
    from_map["m"].set("kept", "1");
    from_map.read_dict(Json::parse(R"({"n": {"t": true, "Mixed_Case": -7, "x": 0.113},
                                        "m": {"s": "text", "empty": ""}})"));
    EXPECT_EQ(from_table.sections(), from_map.sections());
    for (const std::string& section : from_map.sections()) {
        EXPECT_EQ(from_table.raw_items(section), from_map.raw_items(section)) << section;
    }
    EXPECT_EQ(from_table["n"]["MIXED_CASE"], "-7");
}

TEST(Config, TablesOfDefaultsThatCouldNotLoadAsOneSourceAreRefusedAtCompileTime) {
    using T = DefaultEntry::Type;
    struct Case {
        const char* why;
        // The fixed size of three entries gives all tables one type, so that they fit in one list.
        std::array<DefaultEntry, 3> table;
        bool valid;
    };
    // Each refused table has one fault and is otherwise like the first, so the result points to a
    // single rule. The first table also shows that "0" is a valid integer, while "010" is not.
    const Case cases[] = {
        {"fine",
         {{{"a", "k", T::Text, "v"}, {"a", "l", T::Integer, "0"}, {"b", "k", T::Truth, "False"}}},
         true},
        {"key repeated in another case",
         {{{"a", "k", T::Text, "v"}, {"a", "K", T::Text, "w"}, {"b", "k", T::Text, "v"}}},
         false},
        {"section entered again",
         {{{"a", "k", T::Text, "v"}, {"b", "k", T::Text, "v"}, {"a", "l", T::Text, "v"}}},
         false},
        {"interpolation in a default",
         {{{"a", "k", T::Text, "${x}"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
        {"default section",
         {{{"DEFAULT", "k", T::Text, "v"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
        {"unnamed section",
         {{{"", "k", T::Text, "v"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
        {"truth value not in its text form",
         {{{"a", "k", T::Truth, "true"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
        {"integer with a leading zero",
         {{{"a", "k", T::Integer, "010"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
        {"integer that is not one",
         {{{"a", "k", T::Integer, "1.5"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
        {"key not ASCII",
         {{{"a", "k\xc3\xa9", T::Text, "v"}, {"a", "l", T::Text, "v"}, {"b", "k", T::Text, "v"}}},
         false},
    };
    for (const auto& c : cases) {
        // Evaluated at run time, because a static assertion could not report which of the tables
        // gave the wrong answer by its description.
        EXPECT_EQ(valid_defaults(c.table), c.valid) << c.why;
    }
}

TEST(Config, ReadReturnsPathsReadAndSkipsTheRest) {
    TempFiles tmp;
    const std::string good = tmp.write("a.cfg", "[ccs]\nCCS_IFNAME = eth2\n");
    const std::string missing = (tmp / "nosuch.cfg").string();
    MockConfig cfg(kDefaults);
    EXPECT_EQ(cfg.read(missing), std::vector<std::string>{});
    // The path of a directory is skipped just like a missing file, without an error.
    EXPECT_EQ(cfg.read(tmp.string()), std::vector<std::string>{});
    // Only the paths really read are returned, so a caller can tell which of its candidates took
    // effect.
    EXPECT_EQ(cfg.read(std::vector<std::string>{missing, good}), std::vector<std::string>{good});
    EXPECT_EQ(cfg["ccs"]["ccs_ifname"], "eth2");
    // The file does not mention this key, so the default stays: reading adds to what is there and
    // replaces only the keys given.
    EXPECT_EQ(cfg["ccs"]["pwm_meas_noise_decision_voltage_ex_nlast"], "3");
    // The default of "iface" refers to ccs_ifname and is resolved at each read, so it follows the
    // value from the file.
    EXPECT_EQ(cfg.attr("slac").attr("iface"), "eth2");
    // Each file is its own source: the same section again is no error.
    EXPECT_EQ(cfg.read(good), std::vector<std::string>{good});
}

// The message names the first sequence that does not decode: its bytes and
// where they are, and why.
TEST(Config, TextThatIsNotUtf8NamesItsFirstBadSequence) {
    TempFiles tmp;
    // "[a]\nx = " takes 8 bytes, so the bad sequence starts at position 8, counted from 0 over the
    // whole text and not within the line. In the last case two lines and "y = " take 14. The
    // sequence 0xed 0xa0 would encode a surrogate, which UTF-8 forbids.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[a]\nx = \xff\n", "byte 0xff at position 8 cannot begin a character"},
        {"[a]\nx = \xe2\x28\n",
         "byte 0xe2 at position 8 begins a character that byte 0x28 at position 9 cannot "
         "continue"},
        {"[a]\nx = \xf0\x9f\x41\n",
         "bytes 0xf0 0x9f at positions 8-9 begin a character that byte 0x41 at position 10 "
         "cannot continue"},
        {"[a]\nx = \xed\xa0\x80\n",
         "byte 0xed at position 8 begins a character that byte 0xa0 at position 9 cannot "
         "continue"},
        {"[a]\nx = 1\ny = \xe2\x82",
         "bytes 0xe2 0x82 at positions 14-15 begin a character cut short by the end of the text"},
    };
    for (const auto& [text, want] : cases) {
        // Printed with escapes, because the raw bytes are not valid text for a test log.
        SCOPED_TRACE(::testing::PrintToString(text));
        ConfigParser cfg;
        try {
            cfg.read(tmp.write("bad.cfg", text));
            ADD_FAILURE() << "no error";
        } catch (const nerio::UnicodeDecodeError& e) {
            EXPECT_EQ(e.message(), want);
        }
    }
}

// Every error of the reader is one line: the file (as the error's context),
// the kind in words, then the line and what is wrong there.
TEST(Config, ReadingErrorsAreOneLineNamingTheFileAndTheLine) {
    struct Case {
        const char* name;
        std::string file;
        std::string report;  // after "cannot read the configuration file '<path>': "
    };
    // Seven bad lines in a row: one stretch, named by its first and last.
    std::string many_bad = "[a]\n";
    for (int i = 0; i < 7; ++i) many_bad += "bad" + std::to_string(i) + "\n";
    const auto xs = [](std::size_t n) { return std::string(n, 'x'); };
    // Far longer than a report may quote. A name is cut to 79 characters, "..." and 39 more, 121
    // in all. A line is cut after 200 characters with its opening quote counted: the quote, "k = "
    // and 195 times "x", with no closing quote.
    const std::string x = xs(100000);
    const std::string many_bad_report =
        "configuration file syntax error: lines 2-8: 'bad0' to 'bad6' are neither a [section] "
        "header nor a key = value line";
    // A syntax error is collected and the reading goes on, so one report can name several lines.
    // An entry before the first header or a repeated section or key is reported alone, with the
    // line of the first occurrence where there is one.
    const std::vector<Case> cases = {
        {"key before the first header", "key = 1\n[a]\n",
         "entry before the first section header: line 1: 'key = 1'"},
        {"text before the first header", "\n# note\n  garbage\n",
         "entry before the first section header: line 3: '  garbage'"},
        {"bad lines", "[a]\n  = x\nbad line\nk = 1\n",
         "configuration file syntax error: line 2: '  = x' has no key; line 3: 'bad line' is "
         "neither a [section] header nor a key = value line"},
        {"many bad lines", many_bad, many_bad_report},
        // A blank line or a comment is no bad line: it ends a stretch.
        {"bad lines apart", "[a]\nbad0\n\nbad1\n# note\nbad2\nbad3\n",
         "configuration file syntax error: line 2: 'bad0' is neither a [section] header nor a key "
         "= value line; line 4: 'bad1' is neither a [section] header nor a key = value line; lines "
         "6-7: 'bad2' to 'bad3' are neither a [section] header nor a key = value line"},
        {"section twice", "[slac]\nx = 1\n[other]\n[slac]\n",
         "section given twice: line 4: section 'slac' was already given on line 1"},
        {"key twice", "[a]\nkey = 1\n\nKEY: 2\n",
         "option given twice: line 4: key 'key' of section 'a' was already given on line 2"},
        // A long text is named by its start (a line) or its start and end (a
        // name), so that the report stays one short line.
        {"long line before the first header", "k = " + x + "\n",
         "entry before the first section header: line 1: 'k = " + xs(195)},
        {"long section twice", "[" + x + "]\n[" + x + "]\n",
         "section given twice: line 2: section '" + xs(79) + "..." + xs(39) +
             "' was already given on line 1"},
        {"long key twice", "[a]\n" + x + " = 1\n" + x + " = 2\n",
         "option given twice: line 3: key '" + xs(79) + "..." + xs(39) +
             "' of section 'a' was already given on line 2"},
        {"key twice in a long section", "[" + x + "]\nk = 1\nk = 2\n",
         "option given twice: line 3: key 'k' of section '" + xs(79) + "..." + xs(39) +
             "' was already given on line 2"},
    };
    TempFiles tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.write("bad.cfg", c.file);
        ConfigParser cfg;
        try {
            cfg.read(path);
            ADD_FAILURE() << "read";
        } catch (const nerio::ConfigParserError& e) {
            // describe_error puts the context with the path before the message, so the whole line
            // is compared and not only the part that the parser wrote.
            EXPECT_EQ(nerio::describe_error(e),
                      "cannot read the configuration file '" + path + "': " + c.report);
        }
    }
}

// The errors of reading values, and of changing sections and keys, name the
// key and the section concerned on one line.
TEST(Config, ValueAndSectionErrorsAreOneLineNamingTheKey) {
    TempFiles tmp;
    std::string chain = "[a]\n";
    // Links k1 to k2 and so on up to k11 to k12. Ten steps lead from k1 to k11, which holds an
    // eleventh reference, so reading k1 passes the limit of ten there.
    for (int i = 1; i <= 11; ++i)
        chain += "k" + std::to_string(i) + " = ${k" + std::to_string(i + 1) + "}\n";
    chain += "k12 = end\n";
    // These values are all malformed or lead nowhere, yet the file must load: a file's values are
    // checked when they are read, unlike those given to set.
    chain += "missing = x ${nosuch}\nother = ${nosec:k}\nlone = a $x\nend = a$\n";
    chain += "unclosed = ${abc\nempty = ${}\ncolons = ${a:b:c} tail\n";
    ConfigParser cfg;
    ASSERT_EQ(cfg.read(tmp.write("values.cfg", chain)).size(), 1u);
    // Returns the whole one-line description of the error that f throws, or "no error", so that a
    // missing error shows up as a plain difference in text.
    auto error_of = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const nerio::Error& e) {
            return nerio::describe_error(e);
        }
        return "no error";
    };
    auto read = [&](const char* key) { return error_of([&] { (void)cfg["a"][key]; }); };
    EXPECT_EQ(read("k1"),
              "references nested too deep: 'k1' in section 'a' nests references more than 10 "
              "deep: the chain goes on at 'k11' in section 'a'");
    EXPECT_EQ(read("missing"),
              "reference to a missing option: 'missing' in section 'a' refers to '${nosuch}', "
              "which is not set; its value is 'x ${nosuch}'");
    EXPECT_EQ(read("other"),
              "reference to a missing option: 'other' in section 'a' refers to '${nosec:k}', "
              "which is not set; its value is '${nosec:k}'");
    EXPECT_EQ(read("lone"),
              "bad reference syntax in a value: 'lone' in section 'a': the '$' of '$x' begins "
              "neither '$$' nor a '${...}' reference");
    EXPECT_EQ(read("end"),
              "bad reference syntax in a value: 'end' in section 'a': the '$' of '$' begins "
              "neither '$$' nor a '${...}' reference");
    EXPECT_EQ(read("unclosed"),
              "bad reference syntax in a value: 'unclosed' in section 'a': the reference '${abc' "
              "has no closing '}'");
    EXPECT_EQ(read("empty"),
              "bad reference syntax in a value: 'empty' in section 'a': the reference '${}' names "
              "no key");
    EXPECT_EQ(read("colons"),
              "bad reference syntax in a value: 'colons' in section 'a': the reference "
              "'${a:b:c}' holds more than one ':'");

    // The position counts from 0 within the value: "5", a blank, then the dollar at 2. The key is
    // named in its folded form, "price".
    EXPECT_EQ(error_of([&] { cfg["a"].set("Price", "5 $ each"); }),
              "invalid value: the value of 'price', '5 $ each', has a '$' at position 2 that "
              "begins neither '$$' nor a '${...}' reference");
    EXPECT_EQ(error_of([&] { cfg.add_section("a"); }),
              "section given twice: section 'a' exists already");
    EXPECT_EQ(error_of([&] { cfg.add_section("DEFAULT"); }),
              "invalid value: 'DEFAULT' names the default section, which cannot be added");
    EXPECT_EQ(error_of([&] { cfg.erase("DEFAULT"); }),
              "invalid value: the default section 'DEFAULT' cannot be removed");
    // The view outlives the section, and its errors still name "a" because the view knows which
    // section it was made for.
    const auto view = cfg["a"];
    cfg.erase("a");
    EXPECT_EQ(error_of([&] { view.set("X", "1"); }),
              "no such section: cannot store 'x': section 'a' has been removed");
    // Listing keys throws, where get on such a view returns nothing: an empty list would look like
    // an existing section without keys.
    EXPECT_EQ(error_of([&] { (void)view.keys(); }),
              "no such section: section 'a' has been removed");

    ConfigParser map;
    EXPECT_EQ(error_of([&] { map.read_dict(Json::parse(R"({"s": {"Key": 1, "KEY": 2}})")); }),
              "option given twice: key 'key' of section 's' is given twice in the map (keys are "
              "compared in lower case)");
    EXPECT_EQ(error_of([&] { map.read_dict(Json::parse(R"({"s": {"K": [1]}})")); }),
              "wrong type: the value of 'k' is a list: a value is text, a number or a truth value");
    EXPECT_EQ(error_of([&] { map.read_dict(Json::parse(R"({"s": {"k": null}})")); }),
              "wrong type: the value of 'k' is null: a value is text, a number or a truth value");
}

TEST(Config, MockConfigAndUpdateSection) {
    MockConfig empty;
    EXPECT_TRUE(empty.sections().empty());
    EXPECT_TRUE(MockConfig(Json::object()).sections().empty());

    MockConfig cfg(Json::parse(R"({"a": {"K": 1}})"));
    EXPECT_EQ(cfg.raw_items("a"), (std::vector<std::pair<std::string, std::string>>{{"k", "1"}}));
    MockConfig& same = cfg.update_section("a", Json::parse(R"({"k": 2})"));
    // The same object comes back, so that updates can be chained.
    EXPECT_EQ(&same, &cfg);
    EXPECT_EQ(cfg["a"]["k"], "2");

    // Updating the default section changes what all sections see: "n", "f" and "b" are read
    // through "a" below. Here null is accepted and stored as "None".
    cfg.update_section("DEFAULT", Json::parse(R"({"D": "x", "n": null, "f": 0.5, "b": false})"));
    EXPECT_EQ(cfg.sections(), std::vector<std::string>{"a"});
    EXPECT_EQ(cfg["DEFAULT"]["d"], "x");
    EXPECT_EQ(cfg["a"]["n"], "None");
    EXPECT_EQ(cfg["a"]["f"], "0.5");
    EXPECT_EQ(cfg["a"]["b"], "False");

    // A later key of the same folded name wins; a bad value stops the update
    // and what was stored before stays.
    EXPECT_THROW(
        cfg.update_section("new", Json::parse(R"({"X": "1", "x": "2", "y": "$bad", "z": "3"})")),
        nerio::ValueError);
    // "X" stores 1, "x" replaces it with 2, "y" is refused for its lone dollar and "z" is never
    // reached. The update is therefore not all or nothing.
    EXPECT_EQ(cfg.raw_items("new"), (std::vector<std::pair<std::string, std::string>>{{"x", "2"}}));
}

TEST(Config, AppConfigTestEntry) {
    ConfigParser& app = AppConfig();
    EXPECT_EQ(&app, &AppConfig());
    // The application's configuration is shared by the whole process. A "test" section left by
    // other code would make the first lookups below meaningless, so the test stops here.
    ASSERT_FALSE(app.has_section("test"));
    EXPECT_EQ(AppConfig_test_entry("x"), std::nullopt);
    EXPECT_EQ(AppConfig_test_entry("x", "dflt"), "dflt");
    app.add_section("test");
    // An existing section without the key gives the same empty result as no section at all.
    EXPECT_EQ(AppConfig_test_entry("x"), std::nullopt);
    app["test"].set("X", "5");
    EXPECT_EQ(AppConfig_test_entry("x"), "5");
    EXPECT_EQ(AppConfig_test_entry("X", "dflt"), "5");
    // Leaves the shared object without the section again, as it was found.
    app.erase("test");
    EXPECT_EQ(AppConfig_test_entry("x", "dflt"), "dflt");
}

TEST(Config, ConfigurationErrorIsARuntimeError) {
    try {
        // Caught below as its base class, yet kind still reports the thrown type, so a general
        // handler can name the precise error.
        throw nerio::utils::ConfigurationError("hardware does not fit");
    } catch (const nerio::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "hardware does not fit");
        EXPECT_STREQ(e.kind(), "ConfigurationError");
    }
}

// Lines of several hundred kilobytes load in linear time: a quadratic step
// would take minutes here under the sanitizers.
TEST(Config, VeryLongLines) {
    TempFiles tmp;
    const std::string big(400 * 1024, 'v');
    const std::string blanks(200 * 1024, ' ');
    std::string file = "[" + std::string(100 * 1024, 's') + "]\n";
    file += "long = " + big + "\r\n";
    file += "multi =\n";
    // Indented lines continue the value, and the blank lines between them belong to it, so they
    // must not end it.
    for (int i = 0; i < 4; ++i) file += "  " + big + "\n\n";
    file += "padded = " + blanks + "x" + blanks + "\n";
    // Each "${x}$$" becomes "y$", so 20000 repeats of 6 characters shrink to 40000 characters in
    // total.
    file += "refs = " + [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "${x}$$";
        return s;
    }() + "\n";
    file += "x = y\n";
    // Makes the first reading fail, so that the error path meets a huge line too.
    file += "bad line " + big + "\n";
    const std::string path = tmp.write("long.cfg", file);
    ConfigParser cfg;
    EXPECT_THROW(cfg.read(path), nerio::ParsingError);

    // Cuts the file where the bad line begins and puts a valid section in its place, so that the
    // same long values can be read back.
    file.resize(file.rfind("bad line"));
    file += "[long]\nx = " + big + "\n";
    ConfigParser ok;
    ASSERT_EQ(ok.read(tmp.write("long2.cfg", file)).size(), 1u);
    auto s = ok[std::string(100 * 1024, 's')];
    EXPECT_EQ(s["long"], big);
    // The value starts with a line break because nothing follows "multi =". The four texts stay
    // separated by a blank line each, while the blank line after the last one is dropped.
    EXPECT_EQ(s["multi"], "\n" + big + "\n\n" + big + "\n\n" + big + "\n\n" + big);
    EXPECT_EQ(s["padded"], "x");
    const std::string refs = s["refs"];
    EXPECT_EQ(refs.size(), 20000u * 2);
    EXPECT_EQ(refs.substr(0, 4), "y$y$");
    EXPECT_EQ(ok["long"]["x"], big);
}

// Ten levels of values that each reference the level below twenty times
// would expand to 20^10 copies: refused at 1 MiB, naming the key read.
TEST(Config, InterpolationThatGrowsBeyondItsLimitIsRefused) {
    // Sizes grow about twentyfold per level: v0 has 1000 bytes, v1 has 20 x 1000 + 19 blanks =
    // 20019, v2 has 20 x 20019 + 19 = 400399, and v3 would need 8007999, which is past the limit
    // of 1048576.
    std::string file = "[s]\nv0 = " + std::string(1000, 'x') + "\n";
    for (int level = 1; level <= 9; ++level) {
        file += "v" + std::to_string(level) + " =";
        for (int i = 0; i < 20; ++i) file += " ${v" + std::to_string(level - 1) + "}";
        file += "\n";
    }
    TempFiles tmp;
    ConfigParser cfg;
    ASSERT_EQ(cfg.read(tmp.write("bomb.cfg", file)).size(), 1u);
    // 20 x 21 x 1000 bytes and a little more: still within the limit.
    EXPECT_EQ(cfg["s"]["v2"].size(), 20u * (20 * 1000 + 19) + 19);
    // v3 is the first level past the limit and v9 the deepest. For both the message must name the
    // key that was asked for, not the inner level at which the expansion stopped.
    for (const std::string key : {"v3", "v9"}) {
        try {
            (void)cfg["s"][key];
            ADD_FAILURE() << key << " was expanded";
        } catch (const nerio::InterpolationError& e) {
            EXPECT_EQ(e.message(),
                      "'" + key + "' in section 's' expands to more than 1048576 bytes");
        }
    }
}

// A configuration file that is a device that never ends (or simply huge)
// stops the reading once it passes the limit.
TEST(Config, AFileBeyondTheLimitIsRefused) {
    TempFiles tmp;
    // The value alone is as long as the limit, so with the header, the key and the line break the
    // file is 9 bytes over it.
    const std::string big =
        tmp.write("big.cfg", "[s]\nk = " + std::string(ConfigParser::kMaxFileSize, 'v') + "\n");
    // The device has no end, so the reader has to count what it has read: a reader that first took
    // in everything would never return.
    for (const std::string& path : {std::string("/dev/zero"), big}) {
        ConfigParser cfg;
        try {
            cfg.read(path);
            ADD_FAILURE() << path << " was read";
        } catch (const nerio::ConfigParserError& e) {
            EXPECT_EQ(
                e.message(),
                "'" + path + "' is too large for a configuration file: more than 4194304 bytes");
        }
    }
}

// The line numbers a syntax report names, its stretches "N-M" expanded.
std::vector<std::size_t> named_lines(std::string_view report) {
    std::vector<std::size_t> out;
    const auto add = [&out](std::string_view item) {
        std::size_t first = 0;
        std::size_t last = 0;
        const char* end = item.data() + item.size();
        auto r = std::from_chars(item.data(), end, first);
        // A single number is a stretch of one line; the end changes only when a "-" follows.
        last = first;
        if (r.ptr != end && *r.ptr == '-') r = std::from_chars(r.ptr + 1, end, last);
        // Anything left after the numbers means that the entry has another form than expected; it
        // is reported and adds no lines.
        if (r.ptr != end) {
            ADD_FAILURE() << "not a line number: " << item;
            return;
        }
        for (std::size_t n = first; n <= last; ++n) out.push_back(n);
    };
    // An entry with this start carries line numbers only, separated by commas and without quoted
    // text, so it is taken apart in its own loop.
    const std::string_view more = "more bad lines: ";
    while (!report.empty()) {
        const std::size_t cut = report.find("; ");
        std::string_view entry = report.substr(0, cut);
        report = cut == std::string_view::npos ? "" : report.substr(cut + 2);
        if (entry.starts_with(more)) {
            for (entry.remove_prefix(more.size()); !entry.empty();) {
                const std::size_t comma = entry.find(", ");
                add(entry.substr(0, comma));
                entry = comma == std::string_view::npos ? "" : entry.substr(comma + 2);
            }
        } else {
            // Skips "lines " (6 characters) or "line " (5) to reach the number.
            const std::size_t from = entry.starts_with("lines ") ? 6 : 5;
            add(entry.substr(from, entry.find(':') - from));
        }
    }
    return out;
}

// A file as large as the reader takes, of little but bad lines: the report
// still names every bad line, on one line, yet its size follows the
// stretches of bad lines and not the file, so that building it fits a
// board's memory.
TEST(Config, TheReportOfAFileOfBadLinesStaysBounded) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // repeated after "[a]"; the empty ones are good
        std::size_t repeats;
        std::size_t limit;   // the most bytes the report may take
        std::string report;  // the whole report, when given
    };
    // 20 MiB, five times the largest file that is read. The inputs with many separate stretches
    // need this much room, since each stretch must still be named.
    constexpr std::size_t kLimit = 20 << 20;
    // The repeats bring each file close to the limit of 4194304 bytes. "x" and a blank line take 3
    // bytes, so 1398100 repeats and the 4 bytes of "[a]" with its line break fill it exactly; one
    // stretch takes 2 x 2097000 + 4 = 4194004.
    const std::vector<Case> cases = {
        {"one stretch of one-character lines",
         {"x"},
         2097000,
         kLimit,
         "lines 2-2097001: 'x' to 'x' are neither a [section] header nor a key = value line"},
        {"stretches of one line", {"x", ""}, 1398100, kLimit, ""},
        {"stretches of two lines", {"x", "x", ""}, 838000, kLimit, ""},
        // Its text cut as long inputs are, between whole characters.
        {"one line of the whole file",
         {[] {
             // Filled with a character of three bytes, so that a cut at an arbitrary byte would
             // probably split one. The 6 bytes kept free hold the header line and the final line
             // break.
             std::string line;
             while (line.size() + 3 <= ConfigParser::kMaxFileSize - 6) line += "\u20ac";
             return line;
         }()},
         1,
         1024,
         ""},
    };
    TempFiles tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = "[a]\n";
        std::vector<std::size_t> bad;
        for (std::size_t lineno = 2; lineno < 2 + c.repeats * c.lines.size(); ++lineno) {
            const std::string& line = c.lines[(lineno - 2) % c.lines.size()];
            if (!line.empty()) bad.push_back(lineno);
            file.append(line).push_back('\n');
        }
        // A larger file would be refused for its size and never reach the syntax report that this
        // test is about.
        ASSERT_LE(file.size(), ConfigParser::kMaxFileSize);
        const std::string path = tmp.write("bad.cfg", file);
        file.clear();
        ConfigParser cfg;
        try {
            cfg.read(path);
            ADD_FAILURE() << "read";
        } catch (const nerio::ParsingError& e) {
            const std::string& report = e.message();
            EXPECT_LE(report.size(), c.limit);
            EXPECT_EQ(report.find('\n'), std::string::npos);
            EXPECT_EQ(report.find("\\udc"), std::string::npos) << "a character cut apart";
            if (!c.report.empty()) {
                EXPECT_EQ(report, c.report);
            }
            // The lines named must be exactly the bad ones, in order and without repeats. A
            // failure prints only the two ends of the report, which may be megabytes long.
            EXPECT_TRUE(named_lines(report) == bad)
                << report.substr(0, 300) << " ... " << report.substr(report.size() - 100);
        }
    }
}

}  // namespace
