// The reboot wait of the command tree on the rig: every frame printed as a
// received-message block until the modem's status confirmation; Ctrl-C ends
// it quietly.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "e2e/rig.hpp"
#include "nerio/mstar/cli.hpp"
#include "nerio/utils/signals.hpp"
#include "support/capture.hpp"

namespace orvexa::test {
namespace {


// A raw socket on the modem's side of the pair.
class ModemSide {
public:
    ModemSide() {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(0x88E1);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("modem0"));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll);
    }
    ~ModemSide() { ::close(fd_); }
    // Sends a management frame of `mmtype` with `payload` to eth1.
    void send(uint16_t mmtype, std::vector<uint8_t> payload) {
        std::vector<uint8_t> f(12, 0xFF);  // broadcast destination, source below
        for (int i = 6; i < 12; ++i) f[i] = static_cast<uint8_t>(0x02 + i);
        f.insert(f.end(), {0x88, 0xE1, 0x01, static_cast<uint8_t>(mmtype), static_cast<uint8_t>(mmtype >> 8), 0, 0});
        f.insert(f.end(), payload.begin(), payload.end());
        if (f.size() < 60) f.resize(60, 0);
        ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size())) << std::strerror(errno);
    }

private:
    int fd_ = -1;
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
    modem.send(0x1234, {1, 2, 3});                     // a kind nobody knows
    modem.send(0x6041, std::vector<uint8_t>(65, 0x41));  // CM_HFID.CNF
    modem.send(0xA031, status_payload());
    modem.send(0x1234, {4});                           // after the restart: not read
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
    EXPECT_NE(text.find("VS_GET_STATUS__CNF.UPTIME: 0x000000000000012C\n"), std::string::npos) << text;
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
