// The rig itself: a raw management frame crosses the veth pair both ways.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

constexpr uint16_t kEthertype = 0x88E1;

class RawSocket {
public:
    explicit RawSocket(const char* ifname) {
        fd_ = ::socket(AF_PACKET, SOCK_RAW, 0);
        if (fd_ < 0) return;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kEthertype);
        sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

std::vector<uint8_t> frame(const std::string& dst_mac, const std::string& src_mac,
                           uint16_t mmtype, std::vector<uint8_t> payload) {
    auto mac = [](const std::string& t) {
        std::vector<uint8_t> b;
        std::istringstream in(t);
        std::string part;
        while (std::getline(in, part, ':')) b.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
        return b;
    };
    std::vector<uint8_t> f = mac(dst_mac);
    auto s = mac(src_mac);
    f.insert(f.end(), s.begin(), s.end());
    f.push_back(0x88);
    f.push_back(0xE1);
    f.push_back(0x01);  // MMV
    f.push_back(static_cast<uint8_t>(mmtype & 0xFF));
    f.push_back(static_cast<uint8_t>(mmtype >> 8));
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(std::max<size_t>(f.size(), 60), 0);
    return f;
}

class RigTest : public NetnsTest {};

TEST_F(RigTest, FrameCrossesThePairBothWays) {
    auto tmp = ::testing::TempDir() + "rig_record.txt";
    std::remove(tmp.c_str());
    auto modem = start_modem({"--mode", "echo", "--record", tmp});
    RawSocket sock(kToolIf);
    ASSERT_GE(sock.fd(), 0) << std::strerror(errno);

    auto out = frame(mac_of(kModemIf), mac_of(kToolIf), 0xA000, {0x00, 0x13, 0xD7, 0x42});
    ASSERT_EQ(::send(sock.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));

    pollfd pfd{sock.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no answer from the peer";
    std::array<uint8_t, 2048> buf{};
    ssize_t n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(out.size()));
    // Addresses swapped, the rest unchanged.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, buf.begin() + 6));
    EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 12, buf.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 12, out.end(), buf.begin() + 12));

    // And the peer recorded exactly what was sent.
    std::ifstream rec(tmp);
    std::string line;
    ASSERT_TRUE(std::getline(rec, line));
    std::string hex;
    for (uint8_t b : out) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(line, hex);
}

TEST_F(RigTest, InterfacesAreUpAndNamed) {
    auto r = run({"ip", "-o", "link", "show", kToolIf});
    EXPECT_NE(r.out.find("state UP"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("@") + kModemIf), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvexa::test
