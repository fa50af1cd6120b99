// The SLAC catalogue: every class encoded byte for byte against a
// hand-derived frame, the registry, is_slac_message and compute_nid.
#include <gtest/gtest.h>

#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/slac.hpp"

namespace nerio::slac::mmes::slac {
namespace {

using testing::built_header;
using testing::hx;
using testing::kSource;
using testing::rep;

// Builds one message of each of the fifteen classes, compares its frame with hex written out by
// hand and then decodes it again, so an error that encoder and decoder share still shows. A
// FrameCase pairs a class with its values after the header, the bytes they must become and the
// MMTYPE as it stands on the wire, low byte first: 0x6064 is "6460". The other tests hold the
// registry, the check for SLAC types and the derivation of a NID from an NMK to fixed
// expectations.
struct FrameCase {
    const MessageClass* cls;
    std::vector<Value> payload;
    std::string payload_hex;  // hand-derived, after the 19 header bytes
    std::string mmtype_le;
};

TEST(Slac, EveryClassEncodesToItsHandDerivedFrame) {
    const Catalogue& c = load();
    // The identifiers use byte patterns of their own, so two fields of equal size that change
    // places give a different frame.
    const std::string runid = "D0D1D2D3D4D5D6D7";
    const std::string mac1 = "112233445566", mac2 = "A1A2A3A4A5A6";
    const std::string uid1 = rep("E1", 17), uid2 = rep("E2", 17);
    const std::string aag = rep("1F", 58);
    // This nid is what compute_nid() gives for this nmk, the first pair in KnownVectors below.
    const std::string nid = "B0F2E695666B03", nmk = "50D3E4933F855B7040784DF815AA8DB7";
    const std::vector<FrameCase> cases = {
        {&c.CM_SLAC_PARAM__REQ, {0x00, 0x01, hx(runid)}, "00 01" + runid, "6460"},
        {&c.CM_SLAC_PARAM__CNF,
         {BROADCAST_MAC, 10, 6, 1, hx(mac1), 0, 0, hx(runid)},
         "FFFFFFFFFFFF 0A 06 01" + mac1 + "00 00" + runid,
         "6560"},
        {&c.CM_START_ATTEN_CHAR__IND,
         {0, 0, 10, 6, 1, hx(mac1), hx(runid)},
         "00 00 0A 06 01" + mac1 + runid,
         "6A60"},
        {&c.CM_MNBC_SOUND__IND,
         {0, 0, hx(uid1), 9, hx(runid), Bytes(8, 0), hx(rep("C3", 16))},
         "00 00" + uid1 + "09" + runid + rep("00", 8) + rep("C3", 16),
         "7660"},
        {&c.CM_ATTEN_PROFILE__IND, {hx(mac1), 58, 0, hx(aag)}, mac1 + "3A 00" + aag, "8660"},
        {&c.CM_ATTEN_CHAR__IND,
         {0, 0, hx(mac1), hx(runid), hx(uid1), hx(uid2), 10, 58, hx(aag)},
         "00 00" + mac1 + runid + uid1 + uid2 + "0A 3A" + aag,
         "6E60"},
        {&c.CM_ATTEN_CHAR__RSP,
         {0, 0, hx(mac1), hx(runid), hx(uid1), hx(uid2), 0},
         "00 00" + mac1 + runid + uid1 + uid2 + "00",
         "6F60"},
        {&c.CM_VALIDATE__REQ, {0, 5, 1}, "00 05 01", "7860"},
        {&c.CM_VALIDATE__CNF, {0, 3, 2}, "00 03 02", "7960"},
        {&c.CM_SLAC_MATCH__REQ,
         {0, 0, 62, hx(uid1), hx(mac1), hx(uid2), hx(mac2), hx(runid), Bytes(8, 0)},
         "00 00 3E00" + uid1 + mac1 + uid2 + mac2 + runid + rep("00", 8),
         "7C60"},
        {&c.CM_SLAC_MATCH__CNF,
         {0, 0, 86, hx(uid1), hx(mac1), hx(uid2), hx(mac2), hx(runid), Bytes(8, 0), hx(nid), 0,
          hx(nmk)},
         "00 00 5600" + uid1 + mac1 + uid2 + mac2 + runid + rep("00", 8) + nid + "00" + nmk,
         "7D60"},
        {&c.CM_SET_KEY__REQ,
         {1, 0x11223344, 0x55667788, 4, 0x99AA, 0, SLAC_CM_SETKEY_CCO_LEVEL_0, hx(nid),
          SLAC_CM_SETKEY_EKS, hx(nmk)},
         "01 44332211 88776655 04 AA99 00 00" + nid + "01" + nmk,
         "0860"},
        {&c.CM_SET_KEY__CNF,
         {0, 0x11223344, 0x55667788, 4, 0x99AA, 0, 0},
         "00 44332211 88776655 04 AA99 00 00",
         "0960"},
        {&c.CM_AMP_MAP__REQ, {0x0102, hx(rep("7E", 29))}, "0201" + rep("7E", 29), "1C60"},
        {&c.CM_AMP_MAP__CNF, {0}, "00", "1D60"},
    };
    // Whole frame lengths in the order of cases, as one index reads both; a new case needs its
    // entry here. The first is 19 header bytes + 1 + 1 + 8 = 29.
    const std::size_t frame_len[] = {29, 44, 38, 71, 85, 129, 70, 22, 22, 85, 109, 57, 33, 50, 20};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FrameCase& fc = cases[i];
        SCOPED_TRACE(fc.cls->name());
        Bytes wire = fc.cls->make(kSource, LOCAL_MANAGEMENT_MAC, fc.payload).encode();
        EXPECT_EQ(hexstring(wire, ""),
                  hexstring(hx(built_header(fc.mmtype_le) + fc.payload_hex), ""));
        EXPECT_EQ(wire.size(), frame_len[i]);
        Bytes padded = wire;
        // An Ethernet frame has at least 60 bytes before its check sequence, so short messages
        // arrive with padding. The 29-byte request gets 31 zeros here, and the decoder must still
        // find the class and the same values.
        if (padded.size() < 60) padded.resize(60, 0);
        auto back = decode_frame(padded);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->is(*fc.cls));
        // Decoded values begin with the header fields, so payload value k stands at HEADER_FIELDS
        // + k.
        for (std::size_t k = 0; k < fc.payload.size(); ++k)
            EXPECT_EQ(back->at(HEADER_FIELDS + k), fc.payload[k])
                << fc.cls->structure()[HEADER_FIELDS + k].name;
    }
}

TEST(Slac, IsSlacMessage) {
    const Catalogue& c = load();
    for (const MessageClass* cls :
         {&c.CM_SLAC_PARAM__REQ, &c.CM_SLAC_PARAM__CNF, &c.CM_START_ATTEN_CHAR__IND,
          &c.CM_MNBC_SOUND__IND, &c.CM_ATTEN_PROFILE__IND, &c.CM_ATTEN_CHAR__IND,
          &c.CM_ATTEN_CHAR__RSP, &c.CM_VALIDATE__REQ, &c.CM_VALIDATE__CNF, &c.CM_SLAC_MATCH__REQ,
          &c.CM_SLAC_MATCH__CNF, &c.CM_SET_KEY__REQ, &c.CM_SET_KEY__CNF, &c.CM_AMP_MAP__REQ,
          &c.CM_AMP_MAP__CNF}) {
        EXPECT_TRUE(is_slac_message(*cls->mmtype())) << cls->name();
        // Compares pointers: the registry must return the catalogue's own object, not an equal
        // copy.
        EXPECT_EQ(mme_types().find(*cls->mmtype()), cls) << cls->name();
    }
    // Neither type belongs to the fifteen classes above, so a type can count as SLAC without
    // having a class there.
    for (uint16_t t : {0x601E, 0x601F}) EXPECT_TRUE(is_slac_message(t)) << t;
    for (uint16_t t : {0x6000, 0x6001, 0x6002, 0x6003, 0x6038, 0xA000})
        EXPECT_FALSE(is_slac_message(t)) << t;
    // No classes beyond the fifteen: no parameter indication, no attenuation request.
    for (uint16_t t : {0x6066, 0x606C, 0x600A}) EXPECT_FALSE(mme_types().contains(t)) << t;
}

TEST(ComputeNid, KnownVectors) {
    // NMKs of the HomePlug AV passwords "HomePlugAV" and "HomePlugAV0123".
    EXPECT_EQ(hexstring(compute_nid(hx("50D3E4933F855B7040784DF815AA8DB7")), ""), "B0F2E695666B03");
    EXPECT_EQ(hexstring(compute_nid(hx("B59319D7E8157BA001B018669CCEE30D")), ""), "026BCBA5354E08");
    // The second argument fills the upper four bits of the last byte: 08 becomes 18 for 1 and F8
    // for 15, and the other six bytes stay as they are.
    EXPECT_EQ(hexstring(compute_nid(hx("B59319D7E8157BA001B018669CCEE30D"), 1), ""),
              "026BCBA5354E18");
    EXPECT_EQ(hexstring(compute_nid(hx("B59319D7E8157BA001B018669CCEE30D"), 15), ""),
              "026BCBA5354EF8");
    EXPECT_EQ(hexstring(compute_nid(Bytes{}), ""), "9FF42BC5A0420D");
    // Four bits hold 0 to 15. The nearest values outside are refused, not cut down to four bits,
    // which would turn 16 into 0 and -1 into 15.
    EXPECT_THROW(compute_nid(Bytes{}, 16), ValueError);
    EXPECT_THROW(compute_nid(Bytes{}, -1), ValueError);
}

}  // namespace
}  // namespace nerio::slac::mmes::slac
