// The HomePlug AV catalogue: every class encoded byte for byte against a
// hand-derived frame and decoded back.
#include <gtest/gtest.h>

#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/hpgp.hpp"

namespace nerio::slac::mmes::hpgp {
namespace {

using testing::built_header;
using testing::hx;
using testing::kSource;
using testing::rep;

// Checks the catalogue from load() against a table that pairs each class with payload values and a
// hand-written frame. A row is encoded, compared with its hex, zero-filled to the Ethernet minimum
// and decoded through the registry, so catalogue layout and registration are tested together. The
// remaining cases cover the registered type numbers, the classification of types and the text
// form.
struct FrameCase {
    const MessageClass* cls;
    std::vector<Value> payload;
    std::string frame;  // hand-derived, header included
};

TEST(Hpgp, EveryClassEncodesToItsHandDerivedFrame) {
    const Catalogue& c = load();
    const MacAddress mac(0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
    Bytes hfid = bytes_of("orvexa");
    hfid.resize(64, 0);
    const std::vector<FrameCase> cases = {
        {&c.CC_CCO_APPOINT__REQ, {0x01, mac}, built_header("0000") + "01 112233445566"},
        {&c.CC_CCO_APPOINT__CNF, {0x02}, built_header("0100") + "02"},
        {&c.CM_UNASSOCIATED_STA__IND,
         {hx("A1A2A3A4A5A6A7"), 0x03},
         built_header("0260") + "A1A2A3A4A5A6A7 03"},
        {&c.CM_NW_INFO__REQ, {}, built_header("3860")},
        {&c.CM_NW_INFO__CNF,
         {1, hx("B1B2B3B4B5B6B7"), 0x05, 0x06, 0x07, mac, 0x08, 0x09},
         built_header("3960") + "01 B1B2B3B4B5B6B7 05 06 07 112233445566 08 09"},
        {&c.CM_HFID__REQ, {0x02}, built_header("4060") + "02"},
        {&c.CM_HFID__CNF, {0x01, hfid}, built_header("4160") + "01 6F7276657861" + rep("00", 58)},
        {&c.CM_NW_STATS__REQ, {}, built_header("4860")},
        {&c.CM_NW_STATS__CNF, {1, mac, 0x10, 0x20}, built_header("4960") + "01 112233445566 10 20"},
    };
    // A second check on the hand-written hex: 19 header bytes plus the payload, for example 19 + 1
    // + 64 = 84 for the HFID confirmation.
    const std::size_t frame_len[] = {26, 20, 27, 19, 38, 20, 84, 19, 28};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FrameCase& fc = cases[i];
        SCOPED_TRACE(fc.cls->name());
        Message m = fc.cls->make(kSource, LOCAL_MANAGEMENT_MAC, fc.payload);
        Bytes wire = m.encode();
        EXPECT_EQ(hexstring(wire, ""), hexstring(hx(fc.frame), ""));
        EXPECT_EQ(wire.size(), frame_len[i]);
        // Zero-filled to the Ethernet minimum, read back through the registry.
        Bytes padded = wire;
        // Only short frames are filled; the 84-byte one must not be cut to 60.
        if (padded.size() < 60) padded.resize(60, 0);
        auto back = decode_frame(padded);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->is(*fc.cls));
        EXPECT_EQ(back->uint("MTYPE"), 0x88E1u);
        // Payload value k is field HEADER_FIELDS + k of the decoded message, as the header fields
        // come first. MTYPE is checked apart because it reads differently once received.
        for (std::size_t k = 0; k < fc.payload.size(); ++k)
            EXPECT_EQ(back->at(HEADER_FIELDS + k), fc.payload[k])
                << fc.cls->structure()[HEADER_FIELDS + k].name;
    }
}

TEST(Hpgp, RegistersExactlyNineTypes) {
    const Catalogue& c = load();
    for (uint16_t t : {0x0000, 0x0001, 0x6002, 0x6038, 0x6039, 0x6040, 0x6041, 0x6048, 0x6049})
        EXPECT_TRUE(mme_types().contains(t)) << t;
    // Neighbouring numbers stay free, which shows that nothing beyond the listed types slipped in
    // among them.
    for (uint16_t t : {0x0002, 0x6000, 0x603A, 0x6042}) EXPECT_FALSE(mme_types().contains(t)) << t;
    EXPECT_EQ(mme_types().find(0x0000), &c.CC_CCO_APPOINT__REQ);
    EXPECT_EQ(&load(), &c) << "loading twice gives the same classes";
    // A frame of type 0x0000 is a registered kind like any other.
    auto m = decode_frame(hx(built_header("0000") + "01 112233445566" + rep("00", 34)));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is(c.CC_CCO_APPOINT__REQ));
}

TEST(Hpgp, IsHpgpMessage) {
    // Classification does not depend on registration: 0x0002 belongs to the family although the
    // catalogue has no class for it.
    for (uint16_t t : {0x0000, 0x0001, 0x0002, 0x0003, 0x6002, 0x6039, 0x6041, 0x6049})
        EXPECT_TRUE(is_hpgp_message(t)) << t;
    for (uint16_t t : {0x6008, 0x6064, 0xA000}) EXPECT_FALSE(is_hpgp_message(t)) << t;
    const Catalogue& c = load();
    EXPECT_TRUE(is_hpgp_message(c.CM_HFID__CNF.make(kSource, LOCAL_MANAGEMENT_MAC, {0, Bytes{}})));
}

TEST(Hpgp, UnassociatedIndicationText) {
    const Catalogue& c = load();
    // Byte arrays are shown as colon-separated pairs and single numbers as padded hex, so the
    // seven NID bytes keep their wire order.
    Message m =
        c.CM_UNASSOCIATED_STA__IND.make(kSource, LOCAL_MANAGEMENT_MAC, {hx("B0F2E695666B03"), 0});
    std::string t = m.text();
    EXPECT_TRUE(
        t.ends_with("\nCM_UNASSOCIATED_STA__IND.NID: B0:F2:E6:95:66:6B:03\n"
                    "CM_UNASSOCIATED_STA__IND.CCOCAP: 0x00"))
        << t;
}

TEST(Hpgp, HfidConfirmationShowsItsTextWithThePadding) {
    const Catalogue& c = load();
    Bytes hfid = bytes_of("orvexa");
    hfid.resize(64, 0);
    // The value goes through a real frame here, so the 58 padding zeros in the text come from
    // decoding and not from the value passed in.
    auto m = decode_frame(c.CM_HFID__CNF.make(kSource, LOCAL_MANAGEMENT_MAC, {1, hfid}).encode());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes("HFID"), hfid);
    std::string t = m->text();
    EXPECT_TRUE(t.ends_with("CM_HFID__CNF.HFID: orvexa" + std::string(58, '\0'))) << t;
}

}  // namespace
}  // namespace nerio::slac::mmes::hpgp
