// The reboot wait of the command tree on the rig: every frame printed as a
// received-message block until the modem's status confirmation; Ctrl-C ends
// it quietly.
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2e/rig.hpp"
#include "nerio/mstar/cli.hpp"
#include "nerio/utils/signals.hpp"
#include "support/capture.hpp"

namespace orvexa::test {
namespace {

// The modem's side of the pair.
class ModemSide : public FrameSocket {
  public:
    ModemSide() : FrameSocket("modem0") {}
    // Sends a management frame of `mmtype` with `payload` to eth1.
    void send(uint16_t mmtype, const std::vector<uint8_t>& payload) {
        FrameSocket::send(
            management_frame(kBroadcastMac, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}, mmtype, payload));
    }
};

// VS_GET_STATUS.CNF: the vendor OUI, then 43 bytes of fields (UPTIME 300 s).
std::vector<uint8_t> status_payload() {
    std::vector<uint8_t> p = {0x00, 0x13, 0xD7};
    p.resize(3 + 43, 0);
    p[3 + 25] = 44;  // UPTIME (offset 47 of the frame), little-endian 300
    p[3 + 26] = 1;
    return p;
}

class RebootWaitTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        nerio::signals::install_interrupt_handler();
        nerio::signals::reset_interrupt();
        session_ = nerio::mstar::cli::open_link(kToolIf);
    }
    void TearDown() override {
        session_.reset();
        nerio::signals::reset_interrupt();
        NetnsTest::TearDown();
    }

    std::unique_ptr<nerio::mstar::cli::ModemSession> session_;
};

TEST_F(RebootWaitTest, PrintsEveryFrameUntilTheStatusConfirmation) {
    ModemSide modem;
    modem.send(0x1234, {1, 2, 3});                       // a kind nobody knows
    modem.send(0x6041, std::vector<uint8_t>(65, 0x41));  // CM_HFID.CNF
    modem.send(0xA031, status_payload());
    modem.send(0x1234, {4});  // after the restart: not read
    std::FILE* out = std::tmpfile();
    nerio::mstar::cli::wait_for_reboot(session_->link(), out);
    const std::string text = slurp(out);
    const std::regex block("New message at [0-9]+\\.[0-9]+\n([^\n]*)\n");
    std::vector<std::string> firsts;
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        firsts.push_back((*it)[1].str());
    }
    ASSERT_EQ(firsts.size(), 3u) << text;
    EXPECT_EQ(firsts[0], "None");
    EXPECT_EQ(firsts[1].rfind("CM_HFID__CNF.ODA: ", 0), 0u);
    EXPECT_EQ(firsts[2].rfind("VS_GET_STATUS__CNF.ODA: ", 0), 0u);
    EXPECT_NE(text.find("VS_GET_STATUS__CNF.UPTIME: 0x000000000000012C\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_EQ(text.find("None\n\n", text.find("VS_GET_STATUS__CNF")), std::string::npos);
}

TEST_F(RebootWaitTest, CtrlCEndsTheWaitQuietly) {
    nerio::signals::raise_interrupt();
    std::FILE* out = std::tmpfile();
    EXPECT_NO_THROW(nerio::mstar::cli::wait_for_reboot(session_->link(), out));
    EXPECT_EQ(slurp(out), "");
    EXPECT_FALSE(nerio::signals::interrupt_pending());
}

}  // namespace
}  // namespace orvexa::test
