// The command group's set-up on the rig: failures before any sub-command
// output, and the interface given with --ifname.
#include <algorithm>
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

}  // namespace
}  // namespace orvexa::test
