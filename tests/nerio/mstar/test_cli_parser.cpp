// The command-line parser: argv to stdout, stderr, exit status and whether
// the group's set-up ran, with a stub set-up and commands that print what
// they were given.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "nerio/mstar/cli_parser.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"
#include "support/capture.hpp"

namespace nerio::mstar::cli {
namespace {

using orvexa::test::slurp;

// Writes a value so that a test can tell its kind as well as its content: the text 10 comes out as
// '10' in quotes and the integer as 10, and a missing value as None. A whole real is the
// exception, since 1e3 prints as 1000, just like an integer.
std::string show(const Value& v) {
    // std::visit picks the overload for the alternative held, and each alternative of Value must
    // be accepted by one of these, or the test does not compile.
    struct V {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(const text::DecimalInteger& i) const { return i.str(); }
        std::string operator()(double d) const {
            char buf[64];
            // %g drops trailing zeros, so 0.5 stays 0.5 and 1e3 becomes 1000. It keeps six
            // significant digits, which fits the buffer with room to spare.
            std::snprintf(buf, sizeof buf, "%g", d);
            return buf;
        }
        std::string operator()(const std::string& s) const { return "'" + s + "'"; }
        std::string operator()(const std::vector<std::string>& l) const {
            std::string s = "[";
            // The size tells whether an item has been written: only the opening bracket means the
            // first one, which gets no comma. An empty first item still adds its two quotes, so
            // the next one is separated correctly and {"", "b"} gives ['', 'b'].
            for (const auto& x : l) s += (s.size() > 1 ? ", '" : "'") + x + "'";
            return s + "]";
        }
    };
    return std::visit(V{}, v);
}

// What one run left behind. The status starts at -1, which no test expects, and run() overwrites
// it with what run_group returned.
struct Outcome {
    std::string out, err;
    int status = -1;
    bool setup_ran = false;
};

// A group shaped like the tool's, with commands that print their values.
class ParserTest : public ::testing::Test {
  protected:
    // The test framework calls this before each test on a new fixture, so a command added or a
    // set-up replaced in one test is gone in the next. The interrupt state lives outside the
    // fixture and has to be cleared by hand.
    void SetUp() override {
        signals::reset_interrupt();
        group.options = {Option::text("--ifname", "eth1"),
                         Option::text("--config", "/app/config.cfg", "Config file path")};
        // The set-up prints to the same file as the commands, so comparing the output also proves
        // the order: the set-up line has to stand before the command's. It reads out_file through
        // this at the time of the call, because run() opens a new file for each run.
        group.setup = [this](const Args& a) {
            setup_ran = true;
            std::fprintf(out_file, "setup ifname=%s config=%s\n", a.text("ifname").c_str(),
                         a.text("config").c_str());
        };
        // Makes a command body that prints the named values in the given order. The inner lambda
        // keeps its own copy of the keys, since the parameter is gone by the time the command
        // runs. Keys are spelt as declared, without dashes in front: req-type here, though the
        // help calls it REQ_TYPE.
        auto printer = [this](std::vector<std::string> keys) {
            return [this, keys](const Args& a) {
                std::string line;
                for (const auto& k : keys)
                    line += (line.empty() ? "" : " ") + k + "=" + show(a.get(k));
                std::fprintf(out_file, "%s\n", line.c_str());
            };
        };
        // One option of each kind. --name is the one without a default that is not a flag, so it
        // shows as None when left out, while --verbose shows False and --color starts as True.
        group.add(
            {.name = "opts",
             .options = {Option::integer("--count", 3), Option::real("--ratio", 0.5, "A ratio."),
                         Option::text("--name"), Option::flag("--verbose"),
                         Option::flag_pair("--color", "--no-color", true)},
             .run = printer({"count", "ratio", "name", "verbose", "color"})});
        group.add({.name = "num",
                   .arguments = {Argument::integer("req-type")},
                   .run = printer({"req-type"})});
        group.add({.name = "many",
                   .arguments = {Argument::texts("options")},
                   .run = printer({"options"})});
        // A single argument takes the first word and the list takes what is left: a b c gives
        // first='a' and rest=['b', 'c']. The list may be empty, the first word may not be missing.
        group.add({.name = "pair",
                   .arguments = {Argument::text("first"), Argument::texts("rest")},
                   .run = printer({"first", "rest"})});
        group.add({.name = "path",
                   .arguments = {Argument::existing_path("input-file")},
                   .run = printer({"input-file"})});
        // The next commands end by throwing, one for each way run_group turns an exception into a
        // report and a status. This one gives status 1 and its message after the words for its
        // kind.
        group.add({.name = "fail", .run = [](const Args&) { throw ValueError("bad thing"); }});
        // With an empty message the report is just the kind, "timed out", with no colon after it.
        group.add({.name = "bare", .run = [](const Args&) { throw TimeoutError(std::string()); }});
        // The exception carries the status itself, so 255 must come through unchanged and with
        // nothing on stderr.
        group.add({.name = "exit", .run = [](const Args&) { throw ExitRequest{255}; }});
        group.add({.name = "abort", .run = [](const Args&) { throw Interrupted{}; }});
        // A usage error thrown by the command's own body gets the same usage lines and status 2 as
        // one found by the parser, although the set-up has already run.
        group.add(
            {.name = "late-usage", .run = [](const Args&) { throw UsageError("Too late."); }});
        // The two sentences serve two tests: the group's command list shows the first one alone,
        // and the command's own help shows both, wrapped.
        group.add({.name = "described",
                   .description =
                       "Does a thing. And then some more words that make this long enough "
                       "to wrap around the edge of an eighty column terminal.",
                   .run = printer({})});
    }
    // Cleared again at the end, so that an interrupt raised by a command here cannot abort a later
    // test.
    void TearDown() override { signals::reset_interrupt(); }

    // Runs one command line and collects everything it left. argv holds the words after the
    // program's name, which is passed separately as "prog" and appears in the usage texts.
    Outcome run(std::vector<std::string> argv) {
        // Opened before run_group, because the set-up and the commands print through this member
        // and not through the Streams argument.
        out_file = std::tmpfile();
        std::FILE* err = std::tmpfile();
        // One fixture serves many runs, so a true left by the previous run has to be cleared or it
        // would hide a set-up that was skipped.
        setup_ran = false;
        Outcome o;
        o.status = run_group(group, argv, "prog", Streams{out_file, err});
        o.setup_ran = setup_ran;
        o.out = slurp(out_file);
        o.err = slurp(err);
        return o;
    }

    Group group;
    // Null until run() opens a file, so a command body called without run() would hand a null
    // stream to fprintf.
    std::FILE* out_file = nullptr;
    // Set by the set-up from SetUp() alone. A test that replaces group.setup sees false here
    // whatever its own set-up did, so it has to judge by the output and status.
    bool setup_ran = false;
};

// Commands are listed by name and not in the order they were added: opts is added first but stands
// near the end. The text column starts two spaces after the longest name, so described (9 letters)
// is followed by three spaces because late-usage has 10. Entries without a text end at their name.
const char* kGroupHelp =
    "Usage: prog [OPTIONS] COMMAND [ARGS]...\n"
    "\n"
    "Options:\n"
    "  --ifname TEXT\n"
    "  --config TEXT  Config file path\n"
    "  --help         Show this message and exit.\n"
    "\n"
    "Commands:\n"
    "  abort\n"
    "  bare\n"
    "  described   Does a thing.\n"
    "  exit\n"
    "  fail\n"
    "  late-usage\n"
    "  many\n"
    "  num\n"
    "  opts\n"
    "  pair\n"
    "  path\n";

// Builds the whole stderr text of a usage error. The path is used twice, in the usage line and in
// the hint, so for a sub-command it has to include the group: "prog many" gives the hint 'prog
// many --help'.
std::string usage_error(const std::string& path, const std::string& pieces,
                        const std::string& msg) {
    return "Usage: " + path + " " + pieces + "\nTry '" + path +
           " --help' for help.\n\nError: " + msg + "\n";
}

const std::string kGroupPieces = "[OPTIONS] COMMAND [ARGS]...";
// The stdout of each run that reaches the set-up with the group's options left at their defaults.
// A row that gives --ifname or --config has to spell its set-up line out.
const std::string kSetup = "setup ifname=eth1 config=/app/config.cfg\n";

// One command line and all that it must cause. Texts are compared whole, so an unexpected line on
// either stream fails the row.
struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    int status;
    bool setup_ran;
};

// The rows show two stages. The group's words are parsed before the set-up, so an error there
// leaves stdout empty and setup_ran false. The command's words are parsed after it, so an error
// there has the set-up line on stdout and setup_ran true. Usage errors give status 2 in both
// stages.
TEST_F(ParserTest, CommandLines) {
    // Some rules the rows fix: a word after an option that needs a value is that value, so --name
    // -x gives '-x'. A -- ends the options of one level only, so reaching --ifname as plain text
    // takes one for the group and one for the command. A bare -5 is read as an option and needs --
    // before it. Integers may have spaces around them, leading zeros and underscores, so 0_10 and
    // 010 are both 10, but 0x10 is refused.
    const std::vector<Case> cases = {
        // Group level: help and usage errors never run the set-up.
        {{}, kGroupHelp, "", 0, false},
        {{"--help"}, kGroupHelp, "", 0, false},
        {{"--ifname", "eth0", "--help"}, kGroupHelp, "", 0, false},
        {{"--help", "opts"}, kGroupHelp, "", 0, false},
        {{"--ifname", "eth0"}, "", usage_error("prog", kGroupPieces, "Missing command."), 2, false},
        {{"nosuch"}, "", usage_error("prog", kGroupPieces, "No such command 'nosuch'."), 2, false},
        {{"it's"}, "", usage_error("prog", kGroupPieces, "No such command \"it's\"."), 2, false},
        {{""}, "", usage_error("prog", kGroupPieces, "No such command ''."), 2, false},
        {{"--bogus", "opts"},
         "",
         usage_error("prog", kGroupPieces, "No such option: --bogus"),
         2,
         false},
        {{"-x", "opts"}, "", usage_error("prog", kGroupPieces, "No such option: -x"), 2, false},
        {{"--help", "--bogus"},
         "",
         usage_error("prog", kGroupPieces, "No such option: --bogus"),
         2,
         false},
        {{"--ifname"},
         "",
         usage_error("prog", kGroupPieces, "Option '--ifname' requires an argument."),
         2,
         false},
        {{"--help=yes"},
         "",
         usage_error("prog", kGroupPieces, "Option '--help' does not take a value."),
         2,
         false},
        // Group options before the command, in both forms; the last one wins.
        {{"--ifname", "eth7", "--config=", "many"},
         "setup ifname=eth7 config=\noptions=[]\n",
         "",
         0,
         true},
        {{"--ifname=a", "--ifname", "b", "many"},
         "setup ifname=b config=/app/config.cfg\noptions=[]\n",
         "",
         0,
         true},
        {{"--", "many", "--", "--ifname"}, kSetup + "options=['--ifname']\n", "", 0, true},
        // A group option after the command belongs to the command.
        {{"many", "--ifname", "x"},
         kSetup,
         usage_error("prog many", "[OPTIONS] [OPTIONS]...", "No such option: --ifname"),
         2,
         true},
        // Sub-command options: defaults, typed values, flags and pairs.
        {{"opts"}, kSetup + "count=3 ratio=0.5 name=None verbose=False color=True\n", "", 0, true},
        {{"opts", "--count", " -12 ", "--ratio=1e3", "--name", "-x", "--verbose", "--no-color"},
         kSetup + "count=-12 ratio=1000 name='-x' verbose=True color=False\n",
         "",
         0,
         true},
        {{"opts", "--count", "0_10", "--no-color", "--color"},
         kSetup + "count=10 ratio=0.5 name=None verbose=False color=True\n",
         "",
         0,
         true},
        {{"opts", "--count", "010", "--name="},
         kSetup + "count=10 ratio=0.5 name='' verbose=False color=True\n",
         "",
         0,
         true},
        {{"opts", "--count", "1.5"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]",
                     "Invalid value for '--count': '1.5' is not a valid integer."),
         2,
         true},
        {{"opts", "--count", "0x10"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]",
                     "Invalid value for '--count': '0x10' is not a valid integer."),
         2,
         true},
        {{"opts", "--ratio", "abc"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]",
                     "Invalid value for '--ratio': 'abc' is not a valid float."),
         2,
         true},
        // Conversion errors come in command-line order.
        {{"opts", "--ratio", "x", "--count", "y"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]",
                     "Invalid value for '--ratio': 'x' is not a valid float."),
         2,
         true},
        {{"opts", "--verbose=1"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]", "Option '--verbose' does not take a value."),
         2,
         true},
        {{"opts", "--count"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]", "Option '--count' requires an argument."),
         2,
         true},
        {{"opts", "extra"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]", "Got unexpected extra argument (extra)"),
         2,
         true},
        {{"opts", "a", "b"},
         kSetup,
         usage_error("prog opts", "[OPTIONS]", "Got unexpected extra arguments (a b)"),
         2,
         true},
        // Arguments.
        {{"num", "7"}, kSetup + "req-type=7\n", "", 0, true},
        {{"num", "--", "-5"}, kSetup + "req-type=-5\n", "", 0, true},
        // A decimal integer of any length is read; its range is the command's.
        {{"num", "0099_999_999_999_999_999_999"},
         kSetup + "req-type=99999999999999999999\n",
         "",
         0,
         true},
        {{"opts", "--count=-18446744073709551616"},
         kSetup + "count=-18446744073709551616 ratio=0.5 name=None verbose=False color=True\n",
         "",
         0,
         true},
        {{"num", "-5"},
         kSetup,
         usage_error("prog num", "[OPTIONS] REQ_TYPE", "No such option: -5"),
         2,
         true},
        {{"num"},
         kSetup,
         usage_error("prog num", "[OPTIONS] REQ_TYPE", "Missing argument 'REQ_TYPE'."),
         2,
         true},
        {{"num", "x"},
         kSetup,
         usage_error("prog num", "[OPTIONS] REQ_TYPE",
                     "Invalid value for 'REQ_TYPE': 'x' is not a valid integer."),
         2,
         true},
        {{"many", "a=1", "b.c=x"}, kSetup + "options=['a=1', 'b.c=x']\n", "", 0, true},
        {{"pair", "a"}, kSetup + "first='a' rest=[]\n", "", 0, true},
        {{"pair", "a", "b", "c"}, kSetup + "first='a' rest=['b', 'c']\n", "", 0, true},
        {{"pair"},
         kSetup,
         usage_error("prog pair", "[OPTIONS] FIRST [REST]...", "Missing argument 'FIRST'."),
         2,
         true},
        {{"path", "/nonexistent/file"},
         kSetup,
         usage_error("prog path", "[OPTIONS] INPUT_FILE",
                     "Invalid value for 'INPUT_FILE': Path '/nonexistent/file' does not exist."),
         2,
         true},
        {{"path", "/"}, kSetup + "input-file='/'\n", "", 0, true},
        // A sub-command's help comes after the set-up, and wins over errors of values.
        {{"num", "--help"},
         kSetup + "Usage: prog num [OPTIONS] REQ_TYPE\n\nOptions:\n  --help  Show this message and "
                  "exit.\n",
         "",
         0,
         true},
        {{"num", "x", "--help"},
         kSetup + "Usage: prog num [OPTIONS] REQ_TYPE\n\nOptions:\n  --help  Show this message and "
                  "exit.\n",
         "",
         0,
         true},
        // Statuses of a command's end.
        {{"fail"}, kSetup, "Error: invalid value: bad thing\n", 1, true},
        {{"bare"}, kSetup, "Error: timed out\n", 1, true},
        {{"exit"}, kSetup, "", 255, true},
        {{"abort"}, kSetup, "\nAborted!\n", 1, true},
        {{"late-usage"}, kSetup, usage_error("prog late-usage", "[OPTIONS]", "Too late."), 2, true},
    };
    // All rows run on the same group, so a run may leave nothing behind in it: the eth7 of one row
    // must not show up in the next row that expects eth1.
    for (const auto& c : cases) {
        std::string label;
        // The brackets make empty words visible in a failure: an argv of one empty string shows as
        // [], an empty argv as nothing.
        for (const auto& a : c.argv) label += " [" + a + "]";
        SCOPED_TRACE("argv:" + label);
        auto o = run(c.argv);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.setup_ran, c.setup_ran);
    }
}

// The three commands differ only in the exception they throw. All must end with status 1, whether
// or not there is anything to report.
TEST_F(ParserTest, ErrorReportsAreWholeAndAReaderThatWentAwayGetsNone) {
    // The length 4 is needed to keep the zero bytes: without it the string would be built up to
    // the first zero and hold just the letter a.
    group.add(
        {.name = "zero", .run = [](const Args&) { throw RuntimeError(std::string("a\0b\0", 4)); }});
    // EPIPE means that the reader of the output has gone, so nothing is written to stderr, but the
    // status still tells of the failure.
    group.add({.name = "gone", .run = [](const Args&) { throw OutputError(EPIPE, {}); }});
    // The same exception type with another error number is reported as usual, so the silence
    // depends on EPIPE and not on the type.
    group.add({.name = "full", .run = [](const Args&) { throw OutputError(ENOSPC, {}); }});
    // The expected text is a std::string and not a char pointer, so that the comparison goes past
    // zero bytes. In the first row 27 is the 22 characters of "Error: runtime error: " plus a,
    // zero, b, zero and the newline.
    const struct {
        const char* command;
        std::string err;
    } cases[] = {
        // The whole text, zero bytes and all.
        {"zero", std::string("Error: runtime error: a\0b\0\n", 27)},
        {"gone", ""},
        {"full", "Error: system error: No space left on device (errno 28)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto o = run({c.command});
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, 1);
    }
}

// The text column is set by the longest entry: "--color / --no-color" has 20 characters, so texts
// start 22 after the indent. Defaults such as the 3 of --count are not shown.
TEST_F(ParserTest, SubCommandHelpLaysOutOptionsAndDescription) {
    auto o = run({"opts", "--help"});
    EXPECT_EQ(o.out, kSetup +
                         "Usage: prog opts [OPTIONS]\n"
                         "\n"
                         "Options:\n"
                         "  --count INTEGER\n"
                         "  --ratio FLOAT         A ratio.\n"
                         "  --name TEXT\n"
                         "  --verbose\n"
                         "  --color / --no-color\n"
                         "  --help                Show this message and exit.\n");
    // The description is indented by two and broken between words. Its first line is 75 characters
    // long, and adding " around" would make 82.
    o = run({"described", "--help"});
    EXPECT_EQ(o.out,
              kSetup +
                  "Usage: prog described [OPTIONS]\n"
                  "\n"
                  "  Does a thing. And then some more words that make this long enough to wrap\n"
                  "  around the edge of an eighty column terminal.\n"
                  "\n"
                  "Options:\n"
                  "  --help  Show this message and exit.\n");
}

// A set-up that throws ends the run, so nothing of the command may show, not even its help.
TEST_F(ParserTest, SetupErrorsAndInterruptionEndTheRunBeforeTheCommand) {
    // Error number 19 has to be turned into the system's own words, with the name of the failed
    // call in front of them.
    group.setup = [](const Args&) { throw OSError(19, "open"); };
    auto o = run({"num", "--help"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: system error: open: No such device (errno 19)\n");
    EXPECT_EQ(o.status, 1);

    group.setup = [](const Args&) { throw Interrupted{}; };
    // num without its argument would be a usage error with status 2. Getting the abort and status
    // 1 shows that the set-up ended the run before the command's words were judged.
    o = run({"num"});
    EXPECT_EQ(o.err, "\nAborted!\n");
    EXPECT_EQ(o.status, 1);

    // A Ctrl-C noticed only after the command returned still aborts.
    group.setup = nullptr;
    // The body returns normally and only leaves the interrupt raised, so run_group has to look at
    // it after the call. With group.setup null the run goes straight to the command.
    group.add({.name = "late", .run = [](const Args&) { signals::raise_interrupt(); }});
    o = run({"late"});
    EXPECT_EQ(o.err, "\nAborted!\n");
    EXPECT_EQ(o.status, 1);
}

// The directory goes first, then at most one wrapper ending: x.exe.exe keeps its inner .exe. The
// endings are matched whole, so -script.pyw is removed but -script.py stays. An empty path gives
// an empty name.
TEST(ProgramName, LastPathComponentWithoutWrapperSuffix) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/orvexa-cli", "orvexa-cli"},
        {"orvexa-cli", "orvexa-cli"},
        {"C:/tools/orvexa-cli.exe", "orvexa-cli"},
        {"/opt/orvexa-cli-script.pyw", "orvexa-cli"},
        {"orvexa-cli-script.py", "orvexa-cli-script.py"},
        {"./x.exe.exe", "x.exe"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(program_name(in), want) << in;
}

// The second argument is the greatest length of the result, and the dots count towards it.
TEST(ShortHelp, FirstSentenceOrTruncatedWords) {
    // The first sentence ends at the full stop after ASCII and fits in 53, so it is returned
    // without dots although more text follows.
    EXPECT_EQ(
        short_help("'MAC address in hex-ASCII. It can have following block separators :, ., - and "
                   "spaces.",
                   53),
        "'MAC address in hex-ASCII.");
    EXPECT_EQ(short_help("", 45), "");
    EXPECT_EQ(short_help("no full stop here", 45), "no full stop here");
    // "one two three..." has 16 characters. With four the result would have 21, one over the limit
    // of 20, so the cut comes before it.
    EXPECT_EQ(short_help("one two three four five six seven eight nine ten", 20),
              "one two three...");
    // The blank line ends the text that is considered, so the full stop in the second paragraph
    // plays no part.
    EXPECT_EQ(short_help("first paragraph\n\nsecond. paragraph", 45), "first paragraph");
    // "exactly ten" has just the 11 characters allowed, but text is left over and the dots would
    // make it 14, so ten has to go too.
    EXPECT_EQ(short_help("exactly ten and more", 11), "exactly...");
}

}  // namespace
}  // namespace nerio::mstar::cli
