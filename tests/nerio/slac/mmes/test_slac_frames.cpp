// The single frames of the SLAC test commands, byte for byte.
#include <gtest/gtest.h>

#include <string_view>

#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/errors.hpp"
#include "support/fake_link.hpp"

namespace nerio::slac::mmes::slac {
namespace {

// Builds each frame with a fixed host address, and with a predictable random source where the
// builder needs one, then compares the encoded bytes with hex split at the field borders.
// FakeRandom counts up from its start value, so the expected bytes also fix which fields are drawn
// from it and in what order.
const MacAddress kHost{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Reads two digits per byte, so "88E1" gives 0x88 and 0xE1. The text must hold no spaces, which
// would shift the pairs. The bound i + 1 < h.size() drops a lone last digit and makes an empty
// text give no bytes.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(SlacTestFrames, SoundingFrameBytes) {
    orvexa::test::FakeRandom random(0xA0);  // counts up, so the frame is known
    // Only RND is random in this frame: it takes the first sixteen draws, A0 to AF, while RunID is
    // the fixed row 00 to 07. A draw made ahead of RND would shift all its bytes.
    const Bytes frame = sounding_frame(kHost, random).encode();
    const Bytes expected =
        hex("FFFFFFFFFFFF"
            "020000000007"
            "88E1"
            "01"
            "7660"
            "00"
            "00"  // header, MMTYPE 0x6076
            "00"
            "00"                                  // APPLICATION_TYPE, SECURITY_TYPE
            "0000000000000000000000000000000000"  // SenderID (17)
            "09"                                  // CNT
            "0001020304050607"                    // RunID
            "0000000000000000"                    // RSVD
            "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");  // RND
    EXPECT_EQ(frame, expected);
}

TEST(SlacTestFrames, ParameterRequestBytes) {
    orvexa::test::FakeRandom random(0x10);
    // Here RunID is the random field: eight draws from 0x10 give 10 to 17.
    const Bytes frame = slac_param_request(kHost, random).encode();
    EXPECT_EQ(frame, hex("FFFFFFFFFFFF"
                         "020000000007"
                         "88E1"
                         "01"
                         "6460"
                         "0000"
                         "0000"
                         "1011121314151617"));
}

TEST(SlacTestFrames, KeySettingRequestAndIndicationBytes) {
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
    const Bytes nid = hex("0102030405060F");
    // No random source is passed, so MYNOUNCE is the same in each request: 31 4B 4D 4E on the wire
    // is the integer 0x4E4D4B31.
    const Bytes req = set_key_request(kHost, LOCAL_MANAGEMENT_MAC, nid, key).encode();
    EXPECT_EQ(req, hex("00B052000001"
                       "020000000007"
                       "88E1"
                       "01"
                       "0860"
                       "0000"
                       "01"        // KEYTYPE
                       "314B4D4E"  // MYNOUNCE, little-endian
                       "00000000"  // YOURNOUNCE
                       "04"
                       "0000"
                       "00"
                       "00"              // PID, PRN, PMN, CCOCAP
                       "0102030405060F"  // NID
                       "01"              // NEWEKS
                       "00112233445566778899AABBCCDDEEFF"));
    const Bytes ind = unassociated_sta_indication(kHost, LOCAL_MANAGEMENT_MAC, nid).encode();
    EXPECT_EQ(ind, hex("00B052000001"
                       "020000000007"
                       "88E1"
                       "01"
                       "0260"
                       "0000"
                       "0102030405060F"
                       "00"));

    // A key of another length cannot be encoded.
    EXPECT_THROW(set_key_request(kHost, LOCAL_MANAGEMENT_MAC, nid, hex("0011")).encode(),
                 ValueError);
}

}  // namespace
}  // namespace nerio::slac::mmes::slac
