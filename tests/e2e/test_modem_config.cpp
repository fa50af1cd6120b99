// The modem configuration commands on the rig. The expected file texts and
// printed maps come from Python's own literal reader, JSON writer and
// pretty-printer (tests/data/cli/config/make_golden.py); the emulated modem
// keeps the file it receives, compared here byte for byte.
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kExisting =
    R"({"hpav": {"m_hfid": "OLD", "keep": 5}, "phy": {"am_infile": [1, 2, 3], "gain": 7}, )"
    R"("ratio": 0.1})";

class ModemConfigTest : public NetnsTest {
  protected:
    // A fresh modem whose configuration file holds `before` (none: no file).
    // It keeps its files in <dir>/modem and logs each whole file written.
    void start(const std::optional<std::string>& before, std::vector<std::string> opts = {}) {
        modem_.reset();
        dir_ = base_ / std::to_string(runs_++);
        fs::create_directories(dir_ / "modem");
        std::vector<std::string> args = {"--mode",   "mstar",
                                         "--record", record(),
                                         "--opt",    "fs=" + (dir_ / "modem").string(),
                                         "--opt",    "log=" + (dir_ / "log.txt").string()};
        if (before) std::ofstream(dir_ / "modem" / "vozo_update.conf", std::ios::binary) << *before;
        for (auto& o : opts) args.insert(args.end(), {"--opt", o});
        modem_ = start_modem(args);
    }

    // Every command that rewrites the modem's configuration file, the first
    // with `set_config` as its argument (an amplitude map made here).
    std::vector<std::vector<std::string>> rewriting_commands(const std::string& set_config) {
        const auto amp = base_ / "amp.json";
        std::ofstream(amp) << R"({"phy": {"am_infile": [1]}})";
        return {
            {"set-config", set_config},
            {"set-mac", "02:00:00:00:00:01"},
            {"set-brisolt-hfid"},
            {"set-amp-map", amp.string()},
            {"clear-amp-map"},
            {"attempt-noise-fix01", "--no-reboot"},
            {"revert-noise-fix01", "--no-reboot"},
        };
    }

    std::string record() const { return (dir_ / "record.txt").string(); }
    std::string written() const { return file_text(dir_ / "modem" / "vozo_update.conf"); }
    std::string files() const { return file_text(dir_ / "log.txt"); }

    TempDir base_{"config"};
    fs::path dir_;
    int runs_ = 0;
    std::unique_ptr<Process> modem_;
};

nlohmann::json golden_cases() {
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/cli/config/config_golden.json");
    return nlohmann::json::parse(in);
}

// One test per case of the golden table, so that each stays short.
class ModemConfigGoldenTest : public ModemConfigTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModemConfigGoldenTest, WrittenFileAndPrintedMapMatchTheGoldenTable) {
    static const auto cases = golden_cases();
    ASSERT_LT(static_cast<std::size_t>(GetParam()), cases.size());
    const auto& c = cases[static_cast<std::size_t>(GetParam())];
    std::vector<std::string> args = c["args"].get<std::vector<std::string>>();
    SCOPED_TRACE(c["args"].dump());
    start(c["before"].is_null() ? std::nullopt : std::optional(c["before"].get<std::string>()));
    if (!c["amp_file"].is_null()) {
        const auto amp = dir_ / "amp.json";
        std::ofstream(amp) << c["amp_file"].get<std::string>();
        for (auto& a : args)
            if (a == "AMP_FILE") a = amp.string();
    }
    auto r = cli(args);
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c["out"].get<std::string>());
    const std::string expected = c["written"].get<std::string>();
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(files(), "2 /vozo_update.conf " + std::to_string(expected.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ModemConfigGoldenTest,
                         ::testing::Range(0, static_cast<int>(golden_cases().size())));

struct BadInput {
    std::vector<std::string> args;
    std::optional<std::string> before;
    std::string error;  // start of the report on stderr; @FILE@ is the input file
};

// Files named in the cases; written by the test before the command runs.
const std::string kNotJson = "@NOT_JSON@", kNoPhy = "@NO_PHY@", kNoMap = "@NO_MAP@",
                  kDeep = "@DEEP@", kDir = "@DIR@";

std::vector<BadInput> bad_inputs() {
    const std::string deep_literal = "x=" + std::string(300, '[') + std::string(300, ']');
    std::string deep_key;
    for (int i = 0; i < 600; ++i) deep_key += "a.";
    deep_key += "b=1";
    // A long argument of two-byte characters, named by its start and its end
    // cut between whole characters.
    const auto e_dots = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "\xc3\xa9.";
        return s;
    };
    return {
        {{"set-config", "x=1", "bad"},
         kExisting,
         "Error: cannot apply the argument 'bad': invalid value: no '=' between a key and a value "
         "(the form is KEY=VALUE)\n"},
        {{"set-config", "k=1=2"},
         kExisting,
         "Error: cannot apply the argument 'k=1=2': invalid value: more than one '=' (the form is "
         "KEY=VALUE)\n"},
        {{"set-config", "ratio.x=1"},
         kExisting,
         "Error: cannot apply the argument 'ratio.x=1': invalid value: ratio in ratio.x is not a "
         "subconfig level\n"},
        {{"set-config", "x={1, 2}"},
         kExisting,
         "Error: cannot apply the argument 'x={1, 2}': wrong type: "},
        {{"set-config", "x=b'a'"},
         kExisting,
         "Error: cannot apply the argument \"x=b'a'\": wrong type: "},
        {{"set-config", "x=1e400"},
         kExisting,
         "Error: cannot apply the argument 'x=1e400': invalid value: "},
        {{"set-config", deep_literal}, std::nullopt, "Error: cannot apply the argument 'x=[[["},
        {{"set-config", "a" + e_dots(100) + "=1=2"},
         kExisting,
         "Error: cannot apply the argument 'a" + e_dots(39) + "..." + "." + e_dots(17) +
             "=1=2': invalid value: more than one '=' (the form is KEY=VALUE)\n"},
        // Refused by the writer: named all the same.
        {{"set-config", deep_key}, std::nullopt, "Error: cannot apply the argument 'a.a.a.a."},
        {{"set-config", "x=1"},
         std::string("{\"a\": "),
         "Error: invalid value: '/vozo_update.conf' is not JSON text: expected a value, found the "
         "end of the text at line 1, column 7\n"},
        // Text after a NUL byte: the file is refused, not cut short there.
        {{"set-config", "y=2"},
         "{\"a\": 1}\0{\"b\": 2}"s,
         "Error: invalid value: '/vozo_update.conf' is not JSON text: expected the end of the "
         "text, "
         "found '{' after a NUL byte at line 1, column 10\n"},
        // The whole character found, the byte-order mark no column.
        {{"set-config", "y=2"},
         "\xef\xbb\xbf{\"a\": \u00e9}"s,
         "Error: invalid value: '/vozo_update.conf' is not JSON text: expected a value, found "
         "'\u00e9' at line 1, column 7\n"},
        {{"set-config", "phy.am_infile=1"},
         std::string(R"({"phy": 3})"),
         "Error: cannot apply the argument 'phy.am_infile=1': invalid value: phy in phy.am_infile"},
        {{"set-mac", "00B052000001"}, kExisting, ""},
        {{"set-mac", "00:B0:52:00:01"}, kExisting, ""},
        {{"set-mac", "02::00:00:00:01"}, kExisting, ""},
        {{"set-mac", "02:00:00:00:00:100"}, kExisting, ""},
        {{"set-amp-map", kNotJson},
         kExisting,
         "Error: invalid value: '@FILE@' is not JSON text: expected a value, found the end of the "
         "text at line 1, column 9\n"},
        {{"set-amp-map", kNoPhy}, kExisting, "Error: missing key: 'phy'\n"},
        {{"set-amp-map", kNoMap}, kExisting, "Error: missing key: 'am_infile'\n"},
        {{"set-amp-map", kDeep},
         kExisting,
         "Error: invalid value: '@FILE@' nests deeper than 500 levels, more than the tool reads\n"},
        {{"set-amp-map", kDir}, kExisting, "Error: system error: '"},
        // Text the modem's file could not be read back with.
        {{"set-config", "a=\xff"},
         kExisting,
         "Error: cannot apply the argument 'a=\\udcff': invalid value: the value of 'a' is not "
         "UTF-8 text: '\\udcff'\n"},
        {{"set-config", "a='\\ud800'"},
         kExisting,
         "Error: cannot apply the argument \"a='\\\\ud800'\": invalid value: the value of 'a' is "
         "not UTF-8 text: \"'\\\\ud800'\"\n"},
        {{"set-config", "b.\xed\xa0\x80=1"},
         kExisting,
         "Error: cannot apply the argument 'b.\\ud800=1': invalid value: the key 'b.\\ud800' is "
         "not UTF-8 text\n"},
        // A file that never ends.
        {{"set-amp-map", "/dev/zero"},
         kExisting,
         "Error: runtime error: '/dev/zero' is too large: more than 67107840 bytes\n"},
    };
}

class ModemConfigBadInputTest : public ModemConfigTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(ModemConfigBadInputTest, EndsWithStatusOneAndNoWrite) {
    const auto c = bad_inputs().at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(c.args.front() + " " + c.args.back().substr(0, 40));
    start(c.before);
    auto args = c.args;
    auto& last = args.back();
    const auto file = dir_ / "input.json";
    if (last == kNotJson) std::ofstream(file) << "{\"phy\": ";
    if (last == kNoPhy) std::ofstream(file) << R"({"am_infile": [1]})";
    if (last == kNoMap) std::ofstream(file) << R"({"phy": {"gain": 1}})";
    if (last == kDeep) {
        std::ofstream(file) << R"({"phy": {"am_infile": )" << std::string(600, '[')
                            << std::string(600, ']') << "}}";
    }
    if (last == kDir) {
        last = dir_.string();
    } else if (last.front() == '@') {
        last = file.string();
    }
    auto r = cli(args);
    modem_.reset();
    std::string error = c.error;
    if (const auto at = error.find("@FILE@"); at != std::string::npos)
        error.replace(at, 6, file.string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(error, 0), 0u) << r.err;
    EXPECT_EQ(file_write_requests(record()), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ModemConfigBadInputTest,
                         ::testing::Range(0, static_cast<int>(bad_inputs().size())));

TEST_F(ModemConfigTest, ARefusedReadOrWriteIsTheModemsError) {
    start(kExisting, {"refuse_read=0", "error_hex=666c6173682062757379"});  // "flash busy"
    auto r = cli({"clear-amp-map"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: MStarError: flash busy\n");
    EXPECT_EQ(file_write_requests(record()), 0);

    start(kExisting, {"refuse_write=0", "error_hex=666c617368207772697465206661696c6564"});
    r = cli({"set-brisolt-hfid"});
    EXPECT_EQ(r.status, 1);
    // The NUL bytes that pad the modem's text never reach the terminal.
    EXPECT_EQ(r.err, "Error: MStarError: flash write failed\n");
    EXPECT_NE(r.out.find("VS_FILE_ACCESS__CNF.STATUS: 0x01\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Newly written data"), std::string::npos);
}

TEST_F(ModemConfigTest, ARefusalOfALaterFragmentNeverPassesForAMissingFile) {
    // A file of several fragments whose second the modem refuses with the
    // very text that means "no file" on the first: the edit must stop, and
    // the modem's file must keep all its entries.
    std::string existing = "{";
    for (int i = 0; i < 80; ++i)
        existing += fmt::format("{}\"key{:02}\": \"{:019}\"", i ? ", " : "", i, i);
    existing += "}";
    ASSERT_GT(existing.size(), 2048u);
    const auto commands = rewriting_commands("x=1");
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        start(existing,
              {"refuse_read=1", "error_hex=63616e2774206f70656e2066696c65"});  // "can't open file"
        auto r = cli(args);
        modem_.reset();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // set-mac names the address the user gave.
        const std::string what =
            args.front() == "set-mac" ? "cannot set the MAC address '02:00:00:00:00:01': " : "";
        EXPECT_EQ(r.err, "Error: " + what +
                             "MStarError: the modem refused fragment 1 of '/vozo_update.conf': "
                             "can't open file\n");
        EXPECT_EQ(file_write_requests(record()), 0);
        EXPECT_EQ(written(), existing);
    }
}

// A value the JSON writer refuses (nested deeper than it writes) is found
// while the arguments are applied: the report names the argument, cut to a
// readable line that still shows its start and its end.
TEST_F(ModemConfigTest, AValueTheWriterRefusesNamesItsArgumentOnOneLine) {
    std::string deep_key;
    for (int i = 0; i < 600; ++i) deep_key += "a.";
    start(kExisting);
    auto r = cli({"set-config", "x=1", deep_key + "b=1", "y=2"});
    modem_.reset();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: cannot apply the argument 'a.a.a.a.", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("a.a..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".a.a.b=1': invalid value: "), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), 300u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(file_write_requests(record()), 0);
    EXPECT_EQ(written(), kExisting);
}

// A file padded to its size with NUL bytes is the value before them: it is
// rewritten without them, as any other file.
TEST_F(ModemConfigTest, AFilePaddedWithNulBytesIsRewrittenAsItsValue) {
    start("{\"a\": 1}\0\0\0\0"s);
    auto r = cli({"set-config", "y=2"});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), R"({"a": 1, "y": 2})");
}

// An integer beyond 64 bits is written back with its digits by every command
// that rewrites the file; so is one of an amplitude map. Numbers of 64 bits
// and floats round-trip as before.
TEST_F(ModemConfigTest, AnIntegerBeyond64BitsIsNeverWrittenBackChanged) {
    const std::string big = R"({"big": 123456789012345678901234567890, "x": 1, )"
                            R"("a": {"list": [0, -9223372036854775809]}})";
    for (const auto& args : rewriting_commands("y=2")) {
        SCOPED_TRACE(args.front());
        start(big);
        auto r = cli(args);
        modem_.reset();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(written().find(R"("big": 123456789012345678901234567890, "x": 1, )"
                                 R"("a": {"list": [0, -9223372036854775809]})"),
                  std::string::npos)
            << written();
    }
    // With no argument, the file comes back as it was; with one, only that
    // entry is added.
    start(big);
    auto r = cli({"set-config"});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), big);
    EXPECT_NE(r.out.find("'big': 123456789012345678901234567890"), std::string::npos) << r.out;
    start(big);
    r = cli({"set-config", "y=2"});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), big.substr(0, big.size() - 1) + ", \"y\": 2}");
    // The amplitude map's own integers beyond 64 bits.
    const auto amp = base_ / "big_amp.json";
    std::ofstream(amp)
        << R"({"phy": {"am_infile": [123456789012345678901234567890, 18446744073709551616, 3]}})";
    start(std::string(R"({"x": 1})"));
    r = cli({"set-amp-map", amp.string()});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), R"({"x": 1, "phy": {"am_infile": [123456789012345678901234567890, )"
                         R"(18446744073709551616, 3]}})");
    // Replaced, the number is not written back at all.
    start(std::string(R"({"big": 123456789012345678901234567890, "x": 1})"));
    r = cli({"set-config", "big=5"});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), R"({"big": 5, "x": 1})");
    const std::string exact =
        R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 1.5, "e": 1e+21})";
    start(exact);
    r = cli({"set-config", "y=2"});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), exact.substr(0, exact.size() - 1) + ", \"y\": 2}");
}

TEST_F(ModemConfigTest, TheNoiseFixResetsAndPrintsEveryMessageUntilTheRestart) {
    start(kExisting, {"reboot=1", "noise=1"});
    auto r = cli({"attempt-noise-fix01"});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("VS_RESET__REQ.ODA: 00:B0:52:00:00:01\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n\nNew message at "), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("VS_RESET__CNF.RESULT: 0x00\n\nSuccess\nWaiting for reboot\nNew message at "),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nNone\n\nNew message at "), std::string::npos) << r.out;
    const std::string tail = "VS_GET_STATUS__CNF.AUTH_COUNT: 0x0007\n\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    std::string zeros = "0";
    for (int i = 1; i < 58; ++i) zeros += ", 0";
    EXPECT_EQ(written(), R"({"hpav": {"m_hfid": "OLD", "keep": 5}, "phy": {"am_infile": [)" +
                             zeros + R"(], "gain": 7}, "ratio": 0.1})");
}

TEST_F(ModemConfigTest, CtrlCInTheNoiseFixRebootWaitEndsQuietly) {
    start(kExisting);
    Process p({ORVEXA_CLI_PATH, "revert-noise-fix01"});
    ASSERT_TRUE(p.wait_for_output("Waiting for reboot\n", 10s)) << p.out() << p.err();
    p.send_signal(SIGINT);
    auto st = p.wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(p.out().find("Done"), std::string::npos);
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(written(), R"({"hpav": {"m_hfid": "OLD", "keep": 5}, "ratio": 0.1})");
}

}  // namespace
}  // namespace orvexa::test
