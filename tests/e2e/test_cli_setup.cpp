// The command group's set-up on the rig: failures before any sub-command
// output, and the interface given with --ifname.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/rig.hpp"
#include "nerio/mstar/cli.hpp"
#include "nerio/slac/mmes/mstar.hpp"

namespace orvexa::test {
namespace {

// Exercises what a command does before its own output: opening the link, reading the configuration
// and asking the modem for its version. Several cases run the real command through cli() and check
// the exit status, an empty stdout and a single error line, while the layout test calls
// group_setup in this process so that it can look into the message registry. Where a test needs
// several versions, one emulated modem gets them all as a hex list and answers with the next one
// per set-up, so the loop must follow the list's order.
class CliSetupTest : public NetnsTest {};

TEST_F(CliSetupTest, ALinkThatCannotBeOpenedEndsWithStatusOne) {
    auto r = cli({"--ifname", "nosuch0", "sdp-get-pev-ip", "--timeout", "0.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: cannot open the link on --ifname nosuch0: system error: No such device "
              "(errno 19)\n");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST_F(CliSetupTest, ABrokenConfigurationFileEndsBeforeAnyFrame) {
    const TempDir dir("setup");
    const std::string record = (dir / "record.txt").string();
    auto modem = start_modem({"--mode", "version", "--record", record});
    const std::string cfg = (dir / "broken.cfg").string();
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the command reads it. The key in front of [ccs] is what the parser must
    // refuse.
    std::ofstream(cfg) << "key = before any section\n[ccs]\n";
    auto r = cli({"--config", cfg, "sdp-get-pev-ip", "--timeout", "0.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: cannot read the configuration file --config '" + cfg +
                              "': entry before the first section header: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.status, 1);
    std::ifstream rec(record);
    std::string line;
    // getline fails for a missing record file as well as for an empty one, and both mean that no
    // frame reached the modem.
    EXPECT_FALSE(std::getline(rec, line)) << "a frame was sent: " << line;
}

// Two hex digits per byte, so "MSTAR" becomes 4d53544152. Going through unsigned char keeps 0xff
// from turning negative. An empty text gives one zero byte, so that it still has an entry in the
// comma-separated list.
std::string hex(const std::string& text) {
    std::string h;
    for (unsigned char c : text) h += fmt::format("{:02x}", c);
    return h.empty() ? "00" : h;
}

// The set-up asks the modem for its version; a version text that chooses no
// statistics layout ends every command with status 1 before its output.
TEST_F(CliSetupTest, VersionTextsThatChooseNoLayoutEndWithStatusOne) {
    struct Case {
        std::string version;
        // The start of the expected error text; empty means that the set-up succeeds and the
        // sub-command itself runs.
        std::string kind;
    };
    // The last text needs its explicit length of 14 (2 zero bytes, 11 characters, 1 zero byte),
    // since a plain literal would end at its first zero.
    const std::vector<Case> cases = {
        {"MSTAR",
         "the modem's version 'MSTAR' chooses no control-pilot statistics layout: "
         "index out of range"},
        {"MSTAR-2.x.7",
         "the modem's version 'MSTAR-2.x.7' chooses no control-pilot statistics "
         "layout: invalid value"},
        // the field held only zero bytes
        {"", "the modem's version '' chooses no control-pilot statistics layout: missing key"},
        {"M-2\xff.6", "invalid UTF-8 text"},
        {std::string("\0\0MSTAR-2.6.8\0", 14), ""},  // zero bytes at both ends do not count
    };
    std::string turns;
    // An empty `turns` marks the first entry. That works because hex() never returns an empty
    // string.
    for (const auto& c : cases) turns += (turns.empty() ? "" : ",") + hex(c.version);
    auto modem = start_modem({"--mode", "version", "--opt", "versions_hex=" + turns});
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // This case stands last in the list, so leaving it out does not shift the versions that
        // the other cases get.
        if (c.kind.empty() && cli_emulated()) {
            skipped = true;  // the case needs the command itself to run
            continue;
        }
        // With a time-out of 0 a command that gets past the set-up fails at once with "would
        // block", which tells it apart from a set-up error.
        auto r = cli({"sdp-get-pev-ip", "--timeout", "0"});
        EXPECT_EQ(r.out, "");
        if (c.kind.empty()) {
            EXPECT_EQ(r.err.rfind("Error: would block: ", 0), 0u) << r.err;  // the command ran
        } else {
            EXPECT_EQ(r.err.rfind("Error: " + c.kind + ": ", 0), 0u) << r.err;
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.status, 1);
    }
    // Skipping only after the loop lets the other cases be checked first.
    if (skipped) GTEST_SKIP() << "the version that chooses a layout: " << kSdpUnderQemu;
}

// The layout that the version chooses, seen in the message registry.
TEST_F(CliSetupTest, VersionChoosesTheStatisticsLayout) {
    namespace mstar = nerio::slac::mmes::mstar;
    const auto& vs = mstar::load();
    struct Case {
        std::string version;
        const nerio::slac::mmes::MessageClass* cnf;
        const nerio::slac::mmes::MessageClass* ind;
    };
    const std::vector<Case> cases = {
        {"X-2.6.7.1", &vs.VS_GET_PWM_STATS_OLD__CNF, &vs.VS_GET_PWM_STATS_OLD__IND},
        {"X-2.6.7.1-1", &vs.VS_GET_PWM_STATS__CNF, &vs.VS_GET_PWM_STATS__IND},
        {"X-2.6.8", &vs.VS_GET_PWM_STATS__CNF, &vs.VS_GET_PWM_STATS__IND},
        {"X-2.6.7", &vs.VS_GET_PWM_STATS_OLD__CNF, &vs.VS_GET_PWM_STATS_OLD__IND},
        {"X-2.6.7.1.0", &vs.VS_GET_PWM_STATS__CNF, &vs.VS_GET_PWM_STATS__IND},
    };
    std::string turns;
    for (const auto& c : cases) turns += (turns.empty() ? "" : ",") + hex(c.version);
    auto modem = start_modem({"--mode", "version", "--opt", "versions_hex=" + turns});
    // A copy, not a reference: group_setup changes the registry shared by the whole process, and
    // the tests that follow need it as it was.
    const auto saved = nerio::slac::mmes::mme_types();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto session = nerio::mstar::cli::group_setup({kToolIf, ""});
        EXPECT_EQ(nerio::slac::mmes::mme_types().find(0xA10D), c.cnf);
        EXPECT_EQ(nerio::slac::mmes::mme_types().find(0xA10E), c.ind);
        session.reset();
    }
    nerio::slac::mmes::mme_types() = saved;
}

TEST_F(CliSetupTest, CtrlCWhileWaitingForTheVersionAborts) {
    const TempDir dir("setup");
    const std::string record = (dir / "record.txt").string();
    auto modem = start_modem({"--mode", "silent", "--record", record});
    Process p({ORVEXA_CLI_PATH, "set-mac", "--help"});
    // The version request reaches the modem, which never answers.
    std::string line;
    // Once a line is recorded the request is out and the command is waiting for the answer, so the
    // signal lands in that wait and not in the start-up.
    wait_until(
        [&] {
            std::ifstream rec(record);
            return static_cast<bool>(std::getline(rec, line));
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    // The record is hex, so 28 digits skip the 14-byte Ethernet header. The type is little-endian:
    // 00a0 reads as 0xA000.
    ASSERT_EQ(line.substr(28, 6), "0100a0") << line;  // MMV 1, MMTYPE 0xA000
    p.send_signal(SIGINT);
    auto st = p.wait(std::chrono::seconds(5));
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(p.out(), "");  // not even set-mac's help
    EXPECT_EQ(p.err(), "\nAborted!\n");
}

}  // namespace
}  // namespace orvexa::test
