// The command group's set-up on the rig: failures before any sub-command
// output, and the interface given with --ifname.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <fstream>
#include <string>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

class CliSetupTest : public NetnsTest {};

TEST_F(CliSetupTest, ALinkThatCannotBeOpenedEndsWithStatusOne) {
    auto r = cli({"--ifname", "nosuch0", "sdp-get-pev-ip", "--timeout", "0.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("OSError: [Errno 19] ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST_F(CliSetupTest, ABrokenConfigurationFileEndsBeforeAnyFrame) {
    const std::string record = ::testing::TempDir() + "setup_record.txt";
    std::remove(record.c_str());
    auto modem = start_modem({"--mode", "version", "--record", record});
    const std::string cfg = ::testing::TempDir() + "broken.cfg";
    std::ofstream(cfg) << "key = before any section\n[ccs]\n";
    auto r = cli({"--config", cfg, "sdp-get-pev-ip", "--timeout", "0.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("MissingSectionHeaderError: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    std::ifstream rec(record);
    std::string line;
    EXPECT_FALSE(std::getline(rec, line)) << "a frame was sent: " << line;
}


// The set-up asks the modem for its version; a version text that chooses no
// statistics layout ends every command with status 1 before its output.
TEST_F(CliSetupTest, VersionTextsThatChooseNoLayoutEndWithStatusOne) {
    struct Case {
        std::string opt;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"version_hex=4d2d32ff2e36", "UnicodeDecodeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opt);
        auto modem = start_modem({"--mode", "version", "--opt", c.opt});
        auto r = cli({"sdp-get-pev-ip", "--timeout", "0.1"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.kind + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.status, 1);
    }
    for (const char* ok : {"version=X-2.6.7.1", "version=X-2.6.7.1-1", "version=X-2.6.8", "version=X-2.6.7"}) {
        SCOPED_TRACE(ok);
        auto modem = start_modem({"--mode", "version", "--opt", ok});
        auto r = cli({"sdp-get-pev-ip", "--timeout", "0.1"});
        EXPECT_EQ(r.out, "Timeout\n");
        EXPECT_EQ(r.status, 255) << r.err;
    }
}

TEST_F(CliSetupTest, CtrlCWhileWaitingForTheVersionAborts) {
    const std::string record = ::testing::TempDir() + "setup_record_sigint.txt";
    std::remove(record.c_str());
    auto modem = start_modem({"--mode", "silent", "--record", record});
    Process p({ORVEXA_CLI_PATH, "set-mac", "--help"});
    // The version request reaches the modem, which never answers.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream rec(record);
        if (std::getline(rec, line)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
