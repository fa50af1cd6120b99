// The association codec's reads on the rig's veth against the emulated
// modem: short, padded, foreign (another ethertype, MMV 0, a vendor MMTYPE)
// and late frames, each read as one frame of its own.
#include <chrono>
#include <sstream>

#include "e2e/rig.hpp"
#include "nerio/slac/control_sap.hpp"
#include "nerio/slac/protocol.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/utils/errors.hpp"

namespace orvexa::test {
namespace {

using namespace nerio::slac;
using Clock = std::chrono::steady_clock;

class SlacReadTest : public NetnsTest {};

TEST_F(SlacReadTest, EveryFrameIsReadOnItsOwn) {
    auto modem = start_modem({"--mode", "slac_frames", "--opt", "late=700"});
    ControlSAP link("eth1");
    link.open();
    const Bytes run_id{1, 2, 3, 4, 5, 6, 7, 8};
    NetworkKey key;
    const Session session{key};
    link.send(CM_SLAC_PARAM__REQ.build(link, session, {0, 0, run_id}).encode());
    const std::string host = hex_string(link.host().span(), " ");
    const std::string modem_mac = hex_string(MacAddress::parse(mac_of(kModemIf)).span(), " ");

    // 1. Cut short: refused after its hex block, nothing borrowed from the next.
    std::ostringstream out;
    EXPECT_FALSE(read_message(link, 2000, out).has_value());
    EXPECT_EQ(out.str().substr(out.str().find('\n', out.str().find("00000010")) + 1),
              "Ignoring short frame of 29 bytes\n");
    EXPECT_EQ(out.str().substr(0, 26), "00000000 " + host);

    // 2. Padded to 60 bytes: accepted; the hex block shows the 44 bytes of the layout.
    out.str("");
    auto cnf = read_message(link, 2000, out);
    ASSERT_TRUE(cnf.has_value()) << out.str();
    EXPECT_TRUE(cnf->is(CM_SLAC_PARAM__CNF));
    EXPECT_EQ(cnf->bytes("RunID"), run_id);
    EXPECT_EQ(cnf->mac("FORWARDING_STA"), link.host());
    EXPECT_EQ(cnf->uint("MTYPE"), 0x88E1u);
    Bytes expected(link.host().bytes().begin(), link.host().bytes().end());
    const MacAddress modem_addr = MacAddress::parse(mac_of(kModemIf));
    expected.insert(expected.end(), modem_addr.bytes().begin(), modem_addr.bytes().end());
    for (uint8_t b : {0x88, 0xE1, 0x01, 0x65, 0x60, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x0A, 0x06, 0x01})
        expected.push_back(b);
    expected.insert(expected.end(), link.host().bytes().begin(), link.host().bytes().end());
    expected.push_back(0);
    expected.push_back(0);
    expected.insert(expected.end(), run_id.begin(), run_id.end());
    ASSERT_EQ(expected.size(), 44u);
    EXPECT_EQ(out.str(), hex_block(expected) + "\n");

    // 3. Another ethertype never reaches the link; 4. MMV 0; 5. a vendor type.
    out.str("");
    EXPECT_FALSE(read_message(link, 2000, out).has_value());
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "Ignoring MMV 0x00");
    out.str("");
    EXPECT_FALSE(read_message(link, 2000, out).has_value());
    EXPECT_EQ(out.str(), "Ignoring unknown SLAC type 0xA001\n00000000 " + host + " " + modem_mac +
                             " 88 E1 01 01\n00000010 A0 00 00\n");

    // 6. Late: a 250 ms read runs out, printing nothing; the frame comes later.
    out.str("");
    const auto start = Clock::now();
    EXPECT_THROW(read_message(link, 250, out), nerio::TimeoutError);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(245));
    EXPECT_LT(waited, std::chrono::milliseconds(600));
    EXPECT_EQ(out.str(), "");
    auto late = read_message(link, 3000, out);
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->is(CM_SLAC_PARAM__CNF));
    EXPECT_EQ(late->bytes("RunID"), run_id);
    EXPECT_THROW(read_message(link, 100, out), nerio::TimeoutError);
}

}  // namespace
}  // namespace orvexa::test
