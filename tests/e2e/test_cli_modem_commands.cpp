// The status, version, reset and monitoring commands of orvexa-cli end to
// end: the real program in the rig's namespace against the emulated modem.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The text form of the 19-byte header and the vendor OUI of a message of
// class `cls` from `from` to `to` (MTYPE as sent: 0xE188; as received: 0x88E1).
std::string vendor_head(const std::string& cls, const std::string& to, const std::string& from,
                        bool sent, const std::string& mmtype) {
    return cls + ".ODA: " + to + "\n" + cls + ".OSA: " + from + "\n" + cls +
           ".MTYPE: " + (sent ? "0xE188" : "0x88E1") + "\n" + cls + ".MMV: 0x01\n" + cls +
           ".MMTYPE: " + mmtype + "\n" + cls + ".FMSN: 0x00\n" + cls + ".FMID: 0x00\n" + cls +
           ".MMENTRY: 00:13:D7\n";
}

// The status confirmation of the emulated modem with `uptime`, as printed.
std::string status_text(const std::string& tool, const std::string& modem,
                        const std::string& uptime_hex) {
    const std::string c = "VS_GET_STATUS__CNF";
    return vendor_head(c, tool, modem, false, "0xA031") + c + ".RESULT: 0x00\n" + c +
           ".STATUS: 0x01\n" + c + ".CCO: 0x00\n" + c + ".PREF_CCO: 0x00\n" + c +
           ".BACKUP_CCO: 0x00\n" + c + ".PROXY_CCO: 0x00\n" + c + ".SIMPLE_CONNECT: 0x00\n" + c +
           ".LINK_STATE: 0x01\n" + c + ".PLC_READY: 0x01\n" + c +
           ".FREQ_ERROR: 0x-000000000000003\n" + c + ".FREQ_OFFSET: 0x0000000000000005\n" + c +
           ".UPTIME: 0x" + uptime_hex + "\n" + c + ".AUTH_TIME: 0x000000000000002A\n" + c +
           ".AUTH_COUNT: 0x0007\n";
}

// The "New message at <time>" lines replaced by "New message at T", so that
// whole outputs compare exactly; each replaced time must be seconds with a
// fraction.
std::string without_times(const std::string& text) {
    static const std::regex stamp("New message at [0-9]+\\.[0-9]+\n");
    return std::regex_replace(text, stamp, "New message at T\n");
}

class CliModemCommandsTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        tool_ = upper(mac_of(kToolIf));
        modem_ = upper(mac_of(kModemIf));
    }

    // The emulated modem in `mode`, its files in the test's folder, every
    // frame it receives recorded.
    std::unique_ptr<Process> modem(const std::string& mode, std::vector<std::string> opts = {}) {
        std::vector<std::string> args = {"--mode",          mode,    "--record",
                                         record().string(), "--opt", "fs=" + dir_.string()};
        for (auto& o : opts) {
            args.push_back("--opt");
            args.push_back(o);
        }
        return start_modem(args);
    }

    // MMTYPEs of the frames the tool sent, in order ("a000" for a version request).
    std::vector<std::string> sent_mmtypes() const {
        std::vector<std::string> types;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) {
            if (line.size() >= 34) types.push_back(line.substr(32, 2) + line.substr(30, 2));
        }
        return types;
    }

    fs::path record() const { return dir_ / "record.txt"; }

    TempDir dir_{"cmds"};
    std::string tool_, modem_;
};

TEST_F(CliModemCommandsTest, GetVersionPrintsTheRequestAndTheConfirmationBlock) {
    auto m = modem("mstar", {"noise=1", "version=MSTAR-2.6.8"});
    auto r = cli({"get-version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string c = "VS_GET_VERSION__CNF";
    const std::string expected =
        vendor_head("VS_GET_VERSION__REQ", "00:B0:52:00:00:01", tool_, true, "0xA000") + "\n" +
        "New message at T\n" + vendor_head(c, tool_, modem_, false, "0xA001") + c +
        ".RESULT: 0x00\n" + c + ".DEVICE_ID: 0x1234\n" + c + ".IMAGE_INDEX: 0x01\n" + c +
        ".APP_VERSION: APP-1.0" + std::string(9, '\0') + "\n" + c +
        ".AV_STACK_VERSION: MSTAR-2.6.8" + std::string(53, '\0') + "\n" + c +
        ".APP_ALTERNATIVE: ALT-1.0" + std::string(9, '\0') + "\n" + c +
        ".BOOTLOADER_VERSION: BL-1.0" + std::string(58, '\0') + "\n\n";
    EXPECT_EQ(without_times(r.out), expected);
    // The set-up's request and the command's own.
    EXPECT_EQ(sent_mmtypes(), (std::vector<std::string>{"a000", "a000"}));
}

TEST_F(CliModemCommandsTest, GetStatusPrintsOnlyTheConfirmation) {
    auto m = modem("mstar", {"noise=1"});  // other messages come first
    auto r = cli({"get-status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, status_text(tool_, modem_, "00000000000004D2") + "\n");
}

TEST_F(CliModemCommandsTest, ResetPrintsItsResultAndEveryMessageUntilTheRestart) {
    const std::string req =
        vendor_head("VS_RESET__REQ", "00:B0:52:00:00:01", tool_, true, "0xA008") + "\n";
    auto cnf = [&](const std::string& result) {
        return "New message at T\n" + vendor_head("VS_RESET__CNF", tool_, modem_, false, "0xA009") +
               "VS_RESET__CNF.RESULT: " + result + "\n\n";
    };
    const std::string restart =
        "New message at T\n" + status_text(tool_, modem_, "0000000000000000") + "\n";
    struct Case {
        std::string results, line, result_hex;
    };
    for (const Case& c : std::vector<Case>{{"0", "Success", "0x00"},
                                           {"1", "Failure", "0x01"},
                                           {"7", "Unknown result: 7", "0x07"}}) {
        SCOPED_TRACE(c.line);
        auto m = modem("mstar", {"reboot=1", "reset_results=" + c.results});
        auto r = cli({"reset"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(without_times(r.out),
                  req + cnf(c.result_hex) + c.line + "\nWaiting for reboot\n" + restart);
    }
    // Messages before the restart are printed too: a statistics indication
    // and a frame of an unknown kind (the modem's noise) before the status.
    auto m = modem("mstar", {"reboot=1", "noise=1"});
    auto r = cli({"reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = without_times(r.out);
    const auto wait =
        out.find("Success\nWaiting for reboot\nNew message at T\nVS_GET_PWM_STATS__IND.ODA: ");
    ASSERT_NE(wait, std::string::npos) << out;
    EXPECT_NE(out.find("\n\nNew message at T\nNone\n\n" + restart, wait), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - restart.size()), restart);
}

TEST_F(CliModemCommandsTest,
       CtrlCInResetEndsTheRebootWaitQuietlyAndTheConfirmationWaitWithAborted) {
    {
        // The modem confirms but never restarts: Ctrl-C ends the reboot wait.
        auto m = modem("mstar");
        Process p({ORVEXA_CLI_PATH, "reset"});
        ASSERT_TRUE(p.wait_for_output("Waiting for reboot\n", 10s)) << p.out() << p.err();
        p.send_signal(SIGINT);
        auto st = p.wait(5s);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 0);
        EXPECT_EQ(p.err(), "");
        EXPECT_EQ(p.out().substr(p.out().size() - 27), "Success\nWaiting for reboot\n");
    }
    {
        // The modem answers the version only: Ctrl-C while waiting for the
        // reset confirmation aborts.
        auto m = modem("version");
        Process p({ORVEXA_CLI_PATH, "reset"});
        ASSERT_TRUE(p.wait_for_output("VS_RESET__REQ.MMENTRY: 00:13:D7\n\n", 10s))
            << p.out() << p.err();
        p.send_signal(SIGINT);
        auto st = p.wait(5s);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 1);
        EXPECT_EQ(p.err(), "\nAborted!\n");
        EXPECT_EQ(p.out().find("New message"), std::string::npos) << p.out();
    }
}

TEST_F(CliModemCommandsTest, ReadPrintsKnownUnknownAndShortFramesUntilCtrlC) {
    const std::string oui = "0013d7";
    const std::string hfid = "01" + std::string("4142") + std::string(124, '0');  // ResType 1, "AB"
    const std::vector<std::string> frames = {
        "6041:" + hfid,                             // CM_HFID.CNF
        "1234:0102",                                // a kind nobody registered
        "a031:" + oui + "00",                       // a status confirmation 43 bytes short
        "a10e:" + oui + std::string(2 * 199, '0'),  // statistics indication, 221 bytes
    };
    std::string then = "then=";
    for (const auto& f : frames) then += f + ",";
    auto m = modem("version", {then, "version=X-2.6.8"});
    Process p({ORVEXA_CLI_PATH, "read"});
    ASSERT_TRUE(p.wait_for_output("RAW_VOLTAGE: ", 10s)) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for_output(":00\n\n", 5s));
    p.send_signal(SIGINT);
    auto st = p.wait(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    const std::string out = without_times(p.out());
    const std::string h = "CM_HFID__CNF";
    const std::string hfid_block = "New message at T\n" + h + ".ODA: " + tool_ + "\n" + h +
                                   ".OSA: " + modem_ + "\n" + h + ".MTYPE: 0x88E1\n" + h +
                                   ".MMV: 0x01\n" + h + ".MMTYPE: 0x6041\n" + h + ".FMSN: 0x00\n" +
                                   h + ".FMID: 0x00\n" + h + ".ResType: 0x01\n" + h + ".HFID: AB" +
                                   std::string(62, '\0') + "\n\n";
    ASSERT_EQ(out.substr(0, hfid_block.size()), hfid_block);
    // The unknown kind and the short frame both print as None.
    const std::string nones =
        "New message at T\nNone\n\nNew message at T\nNone\n\nNew message at T\nVS_GET_PWM";
    EXPECT_EQ(out.substr(hfid_block.size(), nones.size()), nones);
    // The statistics in the layout the version chose (2.6.8: the new one).
    EXPECT_NE(
        out.find(
            "VS_GET_PWM_STATS__IND.VOLTAGE: 0x0000\nVS_GET_PWM_STATS__IND.RAW_FREQUENCY: 00:00"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - 5), ":00\n\n");  // nothing after the last block
    EXPECT_NE(p.err().find("VS_GET_STATUS__CNF"), std::string::npos)
        << p.err();  // the short frame's warning
    EXPECT_EQ(p.err().find("Aborted"), std::string::npos);
}

// The modem's version chooses the layout in which read prints statistics
// frames.
TEST_F(CliModemCommandsTest, TheVersionChoosesTheLayoutOfStatisticsFrames) {
    // A 221-byte statistics indication: FREQUENCY 0x1234, the raw arrays 0.
    const std::string stats = "then=a10e:0013d7003412" + std::string(2 * 196, '0');
    struct Layout {
        std::string version;
        bool new_layout;
    };
    for (const Layout& c : std::vector<Layout>{{"X-2.6.7.1", false}, {"X-2.6.7.1-1", true}}) {
        SCOPED_TRACE(c.version);
        auto m = modem("version", {stats, "version=" + c.version});
        Process p({ORVEXA_CLI_PATH, "read"});
        ASSERT_TRUE(p.wait_for_output("VS_GET_PWM_STATS__IND.VOLTAGE: 0x0000\n", 10s))
            << p.out() << p.err();
        ASSERT_TRUE(p.wait_for_output("\n\n", 5s));
        std::this_thread::sleep_for(50ms);  // a block printed only in part would show now
        p.send_signal(SIGINT);
        ASSERT_EQ(p.wait(5s), std::optional<int>(0));
        EXPECT_NE(p.out().find("VS_GET_PWM_STATS__IND.FREQUENCY: 0x1234\n"), std::string::npos)
            << p.out();
        const bool raw = p.out().find("VS_GET_PWM_STATS__IND.RAW_FREQUENCY: ") != std::string::npos;
        EXPECT_EQ(raw, c.new_layout) << p.out();
        EXPECT_EQ(p.out().substr(p.out().size() - 2), "\n\n");
    }
}

TEST_F(CliModemCommandsTest, ReadFilePrettyPrintsAJsonFileOfSeveralFragments) {
    // Keys in reverse order, 6 fragments of 1024 bytes.
    std::string json = "{";
    std::string expected = "{";
    for (int i = 199; i >= 0; --i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        json += std::string(i == 199 ? "" : ", ") + "\"" + key + "\": \"value number " +
                std::to_string(i) + "\"";
    }
    json += "}";
    for (int i = 0; i < 200; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        expected += std::string(i ? ",\n " : "") + "'" + key + "': 'value number " +
                    std::to_string(i) + "'";
    }
    expected += "}\n";
    ASSERT_GT(json.size(), 3 * 1024u);
    std::ofstream(dir_ / "big.json") << json;
    std::ofstream(dir_ / "small.json") << R"({"b": [1, 2.5, true, null], "a": {"y": "x", "x": 1}})";
    auto m = modem("mstar");
    auto r = cli({"read-file", "/big.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
    const auto sent = sent_mmtypes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "a4fc"),
              static_cast<long>((json.size() + 1023) / 1024));
    r = cli({"read-file", "/small.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{'a': {'x': 1, 'y': 'x'}, 'b': [1, 2.5, True, None]}\n");
    // Integers of any size print in decimal as the file holds them.
    std::ofstream(dir_ / "big.json")
        << R"({"pow": 1180591620717411303424, "big": [-123456789012345678901234567890]})";
    r = cli({"read-file", "/big.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{'big': [-123456789012345678901234567890], 'pow': 1180591620717411303424}\n");
}

TEST_F(CliModemCommandsTest, ReadFileFailures) {
    std::ofstream(dir_ / "notjson.txt") << "key = value\n";
    std::ofstream(dir_ / "bom.json") << "\xef\xbb\xbf{\"a\": \u00e9}";
    // A NUL byte before the value ends is what is found, where it stands.
    std::ofstream(dir_ / "nul_key.json") << "{\"a\"" << '\0' << ": 1}";
    std::ofstream(dir_ / "nul_list.json") << "[1" << '\0' << ", 2]";
    auto m = modem("mstar");
    struct Case {
        std::string name, err_start;
        int requests;
    };
    const std::vector<Case> cases = {
        {"/missing.json", "Error: MStarError: can't open file\n", 1},
        {"/notjson.txt",
         "Error: invalid value: '/notjson.txt' is not JSON text: expected a value, found 'k' at "
         "line 1, column 1\n",
         1},
        // The whole character found, the byte-order mark no column.
        {"/bom.json",
         "Error: invalid value: '/bom.json' is not JSON text: expected a value, found '\u00e9' at "
         "line 1, column 7\n",
         1},
        {"/nul_key.json",
         "Error: invalid value: '/nul_key.json' is not JSON text: expected ':', found a NUL byte "
         "at line 1, column 5\n",
         1},
        {"/nul_list.json",
         "Error: invalid value: '/nul_list.json' is not JSON text: expected ',' or ']', found a "
         "NUL byte at line 1, column 3\n",
         1},
        // 33 bytes: cut to 32 it would name another file; nothing is asked.
        {"/" + std::string(32, 'a'),
         "Error: invalid value: the file name '/" + std::string(32, 'a') +
             "' is 33 bytes long; a modem file name holds at most 32 bytes\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(record(), std::ios::trunc);  // the modem keeps appending to it
        auto r = cli({"read-file", c.name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        const auto sent = sent_mmtypes();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "a4fc"), c.requests);
    }
    // 32 bytes fit the field whole.
    const std::string longest(31, 'b');
    std::ofstream(dir_ / longest) << "[]";
    auto r = cli({"read-file", "/" + longest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
}

TEST_F(CliModemCommandsTest, GetHfidPrintsTheWholeFieldOfTheNextFrame) {
    {
        auto m = modem("hpgp", {"hfid=orvexa test modem"});
        auto r = cli({"get-hfid", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "orvexa test modem" + std::string(64 - 17, '\0') + "\n");
        const auto sent = sent_mmtypes();
        ASSERT_EQ(sent, (std::vector<std::string>{"a000", "6040"}));
    }
    struct Case {
        std::string reply, err;
    };
    for (const Case& c : std::vector<Case>{
             {"status",
              "Error: missing field: the answer to the HFID request, a VS_GET_STATUS__CNF, has no "
              "field HFID\n"},
             {"unknown",
              "Error: missing field: the answer to the HFID request, a frame of an unknown kind, "
              "has no field HFID\n"}}) {
        SCOPED_TRACE(c.reply);
        auto m = modem("hpgp", {"hfid_reply=" + c.reply});
        auto r = cli({"get-hfid", "2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliModemCommandsTest, GetHfidOfATypeOutsideOneByteSendsNothing) {
    auto m = modem("hpgp");
    // Decimal integers of any length are read: one beyond the field is its
    // range error, never a usage error.
    for (const char* type :
         {"256", "-1", "18446744073709551616", "99999999999999999999", "-99999999999999999999"}) {
        SCOPED_TRACE(type);
        std::ofstream(record(), std::ios::trunc);  // the modem keeps appending to it
        auto r = cli({"get-hfid", "--", type});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: invalid value: CM_HFID__REQ: value " + std::string(type) +
                             " does not fit field ReqType (1 byte, 0 to 255)\n");
        EXPECT_EQ(sent_mmtypes(), (std::vector<std::string>{"a000"}));  // the set-up's request only
    }
    // One too long to read is named by its start, on one line.
    std::ofstream(record(), std::ios::trunc);
    const std::string huge(130000, '9');
    auto r = cli({"get-hfid", "--", huge});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid value: CM_HFID__REQ: value '" + std::string(199, '9') +
                         " does not fit field ReqType (1 byte, 0 to 255)\n");
    EXPECT_EQ(sent_mmtypes(), (std::vector<std::string>{"a000"}));
}

}  // namespace
}  // namespace orvexa::test
