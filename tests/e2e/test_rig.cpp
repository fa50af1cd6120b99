// The rig itself: a raw management frame crosses the veth pair both ways.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;

// Sends one raw frame from the tool's interface to an echoing peer, then compares both the reply
// and the peer's record file with the bytes sent. A second test reads the link state from ip.
class RigTest : public NetnsTest {};

TEST_F(RigTest, FrameCrossesThePairBothWays) {
    const TempDir dir("rig");
    const std::string tmp = (dir / "record.txt").string();
    auto modem = start_modem({"--mode", "echo", "--record", tmp});
    FrameSocket sock(kToolIf);
    ASSERT_TRUE(sock.ok()) << std::strerror(errno);

    const MacBytes modem_mac = mac_bytes(mac_of(kModemIf)), tool_mac = mac_bytes(mac_of(kToolIf));
    const auto out = management_frame(modem_mac, tool_mac, 0xA000, {0x00, 0x13, 0xD7, 0x42});
    ASSERT_EQ(out.size(), 60u) << "not padded to the Ethernet minimum";
    EXPECT_TRUE(std::equal(modem_mac.begin(), modem_mac.end(), out.begin()));
    EXPECT_TRUE(std::equal(tool_mac.begin(), tool_mac.end(), out.begin() + 6));
    // Bytes 12 to 21: EtherType 0x88E1, version 1, the type 0xA000 low byte first (00 A0), two
    // zero bytes, then the first three payload bytes.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 22),
              (std::vector<uint8_t>{0x88, 0xE1, 0x01, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x13, 0xD7}));
    sock.send(out);

    const auto back = sock.receive(5s);
    ASSERT_TRUE(back) << "no answer from the peer";
    const std::vector<uint8_t>& buf = *back;
    // The std::equal calls below read as many bytes from buf as out supplies, so a shorter reply
    // has to end the test here.
    ASSERT_EQ(buf.size(), out.size());
    // Addresses swapped, the rest unchanged.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, buf.begin() + 6));
    EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 12, buf.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 12, out.end(), buf.begin() + 12));

    // And the peer recorded exactly what was sent.
    std::ifstream rec(tmp);
    std::string line;
    ASSERT_TRUE(std::getline(rec, line));
    std::string hex;
    // Two digits per byte keep leading zeros: 0x01 gives 01, and 60 bytes make 120 characters.
    for (uint8_t b : out) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(line, hex);
}

TEST_F(RigTest, InterfacesAreUpAndNamed) {
    auto r = run({"ip", "-o", "link", "show", kToolIf});
    EXPECT_NE(r.out.find("state UP"), std::string::npos) << r.out;
    // For a veth end ip prints name@peer, so this match shows which interface it is paired with.
    EXPECT_NE(r.out.find(std::string("@") + kModemIf), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvexa::test
