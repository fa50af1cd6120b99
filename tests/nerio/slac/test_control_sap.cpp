// The control link without a network: its initial state and its refusals.
// (Everything that moves frames runs on the veth rig, tests/e2e.)
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "nerio/slac/control_sap.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::slac {
namespace {

TEST(ControlSap, ANewLinkIsNotOpen) {
    ControlSAP link("eth1", std::nullopt);
    EXPECT_EQ(link.interface(), "eth1");
    EXPECT_EQ(link.fileno(), -1);
    EXPECT_FALSE(link.is_open());
    EXPECT_FALSE(link.has_poller());
    EXPECT_EQ(link.broadcast, MacAddress(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
    EXPECT_EQ(link.local_peer, MacAddress(0x00, 0xB0, 0x52, 0x00, 0x00, 0x01));
    EXPECT_EQ(link.peer, link.local_peer);
    EXPECT_EQ(link.type, 0x88E1);
    EXPECT_EQ(link.capture, -1);
    EXPECT_EQ(link.timeout, 50);
    EXPECT_EQ(link.buffered(), 0u);
    EXPECT_TRUE(link.flush_read_buffer().empty());
    link.close();
    link.close();
    EXPECT_EQ(link.fileno(), -1);
}

TEST(ControlSap, OpeningAMissingInterfaceFails) {
    ControlSAP link("no-such-if0");
    try {
        link.open();
        FAIL() << "opened";
    } catch (const OSError& e) {
        // ENODEV, or EPERM where packet sockets are not allowed.
        EXPECT_TRUE(e.error_number() == ENODEV || e.error_number() == EPERM) << e.what();
    }
    link.close();
    EXPECT_EQ(link.fileno(), -1);
}

}  // namespace
}  // namespace nerio::slac
