// Vehicle address discovery: the lines of the kernel's IPv6 address list and
// the choice of eth1's link-local address among them.
#include <gtest/gtest.h>

#include <string>

#include "nerio/mstar/sdp.hpp"
#include "nerio/utils/errors.hpp"
#include "support/files.hpp"

namespace nerio::mstar::cli {
namespace {

// The numeric columns are hexadecimal in the order index, prefix length, scope, flags: "40" is a
// prefix of 64 and "10a" an index of 266. The address comes back in its short lower-case form even
// when the line has capitals.
TEST(IfInet6, ParsesKernelLines) {
    struct Case {
        std::string line;
        std::string addr;
        uint32_t ifindex, prefix, scope, flags;
        std::string ifname;
    };
    // The name may follow a run of spaces or a tab, and the closing newline is optional.
    const std::vector<Case> cases = {
        {"fe80000000000000021122fffe334455 02 40 20 80     eth1\n", "fe80::211:22ff:fe33:4455", 2,
         64, 0x20, 0x80, "eth1"},
        {"00000000000000000000000000000001 01 80 10 80       lo", "::1", 1, 128, 0x10, 0x80, "lo"},
        {"20010DB8000000000000000000000001 10a 40 00 00 veth-long-name", "2001:db8::1", 266, 64, 0,
         0, "veth-long-name"},
        // Hosts with many interfaces print indexes of four digits and more.
        {"fe800000000000000000000000000001 1a2b 40 20 80 br0\n", "fe80::1", 0x1a2b, 64, 0x20, 0x80,
         "br0"},
        {"fe800000000000000000000000000001 7fffffff 40 20 80\teth9", "fe80::1", 0x7fffffff, 64,
         0x20, 0x80, "eth9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = IF_INET6::from_proc(c.line);
        EXPECT_EQ(r.addr_str, c.addr);
        EXPECT_EQ(r.ifindex, c.ifindex);
        EXPECT_EQ(r.prefix, c.prefix);
        EXPECT_EQ(r.scope, c.scope);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.ifname, c.ifname);
    }
    auto r = IF_INET6::from_proc("fe80000000000000021122fffe334455 02 40 20 80 eth1");
    // The raw bytes keep the order of the digits in the line, most significant first.
    const std::array<uint8_t, 16> bytes = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                           0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    EXPECT_EQ(r.addr_bytes, bytes);
}

// Each line but the empty one spoils a single thing in a valid line. The address needs exactly 32
// digits, the index at least two and a value that fits 32 bits (100000000 is 2^32), and the other
// numbers exactly two. Only the gap before the name may be wider than one space.
TEST(IfInet6, RefusesOtherLines) {
    for (const char* line : {
             "",
             "fe80000000000000021122fffe33445 02 40 20 80 eth1",    // 31 digits
             "fe80000000000000021122fffe3344550 02 40 20 80 eth1",  // 33 digits
             "fe80000000000000021122fffe334455 2 40 20 80 eth1",    // one-digit index
             "fe80000000000000021122fffe334455 02 4 20 80 eth1",
             "fe80000000000000021122fffe334455 02 40 20 800 eth1",
             "fe80000000000000021122fffe334455 02 40 20 80",
             "fe80000000000000021122fffe334455 02 40 2g 80 eth1",
             "fe80000000000000021122fffe334455  02 40 20 80 eth1",
             "fe80000000000000021122fffe334455 100000000 40 20 80 eth1",  // beyond 32 bits
         }) {
        EXPECT_THROW(IF_INET6::from_proc(line), ValueError) << line;
    }
}

class LinkLocalTest : public ::testing::Test {
  protected:
    // Every call uses the same path, so a path returned earlier stands for the latest content, not
    // for what it held when returned.
    std::string write(const std::string& content) {
        orvexa::test::write_file_text(path_, content);
        return path_;
    }
    // A folder of this process's own: the fixture's tests may run side by side.
    orvexa::test::TempDir dir_{"if_inet6"};
    // Must stay declared after dir_: members are initialized in declaration order, and this one is
    // built from the folder.
    std::string path_ = (dir_ / "if_inet6").string();
};

// The lines before the right one are decoys: eth10 would match a comparison by prefix, and the
// first eth1 line has a global address with scope 00. Of the two link-local eth1 lines, the
// earlier wins.
TEST_F(LinkLocalTest, ChoosesTheFirstLinkLocalLineOfExactlyThatInterface) {
    auto p = write(
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fe800000000000000000000000000010 05 40 20 80    eth10\n"
        "20010db8000000000000000000000002 03 40 00 00     eth1\n"
        "fe800000000000000000000000001234 1f4a 40 20 80  bridge7\n"
        "fe800000000000000000000000000002 03 40 20 80     eth1\n"
        "fe800000000000000000000000000003 03 40 20 80     eth1\n");
    auto r = link_local("eth1", p);
    EXPECT_EQ(r.addr_str, "fe80::2");
    EXPECT_EQ(r.ifindex, 3u);
    // A four-digit index, 8010 in decimal, must come through the search uncut.
    EXPECT_EQ(link_local("bridge7", p).ifindex, 0x1f4au);
    EXPECT_EQ(link_local("eth10", p).addr_str, "fe80::10");
}

TEST_F(LinkLocalTest, ReportsAMissingAddressOrFile) {
    auto p = write("20010db8000000000000000000000002 03 40 00 00     eth1\n");
    try {
        link_local("eth1", p);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "Interface eth1 does not appear to have an IPv6 link-local address");
    }
    // An empty list counts as a missing address, whereas a list that cannot be opened has an error
    // type of its own.
    EXPECT_THROW(link_local("eth1", write("")), RuntimeError);
    EXPECT_THROW(link_local("eth1", ::testing::TempDir() + "no/such/if_inet6"), FileNotFoundError);
    // A line of another form before eth1's stops the search with an error.
    EXPECT_THROW(
        link_local("eth1", write("garbage\nfe800000000000000000000000000002 03 40 20 80 eth1\n")),
        ValueError);
}

}  // namespace
}  // namespace nerio::mstar::cli
