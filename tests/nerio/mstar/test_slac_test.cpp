// The SLAC test commands' pure parts: their frames byte for byte, the key
// parsing and printed lines, the attenuation mean, and the pacing of the
// periodic sends on a fake clock.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "nerio/mstar/slac_test.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
using slac::Bytes;
using slac::MacAddress;

// Shows up as the source address, 020000000007, in every expected frame below.
const MacAddress kHost{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// A random source that counts up from `start`, so frames are predictable.
RandomBytes counting_from(uint8_t start) {
    // The counter lives in the closure, hence `mutable`: a second fill through the same object
    // continues where the first stopped, and 0xFF is followed by 0x00.
    return [start](std::span<uint8_t> out) mutable {
        for (uint8_t& b : out) b = start++;
    };
}

// Expected frames go through the parser that is itself under test, so a fault there can fail the
// frame tests too; HexKeys checks it against plain byte lists.
Bytes hex(std::string_view h) { return parse_hex_key(h); }

// RunID is the fixed run 00 to 07, while the source, starting at A0, fills only the 16 bytes of
// RND. The MMTYPE goes out low byte first, so 0x6076 appears as 7660.
TEST(SlacTestFrames, SoundingFrameBytes) {
    const Bytes frame = sounding_frame(kHost, counting_from(0xA0)).encode();
    const Bytes expected = hex(
        "FFFFFFFFFFFF" "020000000007" "88E1" "01" "7660" "00" "00"  // header, MMTYPE 0x6076
        "00" "00"                                                    // APPLICATION_TYPE, SECURITY_TYPE
        "0000000000000000000000000000000000"                         // SenderID (17)
        "09"                                                         // CNT
        "0001020304050607"                                           // RunID
        "0000000000000000"                                           // RSVD
        "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");                         // RND
    EXPECT_EQ(frame, expected);
}

// Here the source fills the RunID, 10 to 17. The frame is 29 bytes long: 19 of header, 2 of zeros
// and 8 of RunID, the length the pacing test expects.
TEST(SlacTestFrames, ParameterRequestBytes) {
    const Bytes frame = slac_param_request(kHost, counting_from(0x10)).encode();
    EXPECT_EQ(frame, hex("FFFFFFFFFFFF" "020000000007" "88E1" "01" "6460" "0000"
                         "0000" "1011121314151617"));
}

TEST(SlacTestFrames, KeySettingRequestAndIndicationBytes) {
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
    const Bytes nid = hex("0102030405060F");
    const Bytes req = set_key_request(kHost, slac::LOCAL_MANAGEMENT_MAC, nid, key).encode();
    EXPECT_EQ(req, hex("00B052000001" "020000000007" "88E1" "01" "0860" "0000"
                       "01"                 // KEYTYPE
                       "314B4D4E"           // MYNOUNCE, little-endian
                       "00000000"           // YOURNOUNCE
                       "04" "0000" "00" "00"  // PID, PRN, PMN, CCOCAP
                       "0102030405060F"     // NID
                       "01"                 // NEWEKS
                       "00112233445566778899AABBCCDDEEFF"));
    const Bytes ind = unassociated_sta_indication(kHost, slac::LOCAL_MANAGEMENT_MAC, nid).encode();
    EXPECT_EQ(ind, hex("00B052000001" "020000000007" "88E1" "01" "0260" "0000" "0102030405060F" "00"));

    // A key of another length cannot be encoded.
    EXPECT_THROW(set_key_request(kHost, slac::LOCAL_MANAGEMENT_MAC, nid, hex("0011")).encode(), ValueError);
}

// Comparing two fills also catches a source that returns the same bytes on each call; two honest
// 64-byte fills are equal with a chance of only 1 in 2^512.
TEST(SlacTestFrames, OrdinaryAndSystemRandomSourcesFillEveryByte) {
    // 64 bytes all zero from either source would be a broken source.
    for (auto source : {os_random_bytes, fast_random_bytes}) {
        Bytes a(64, 0), b(64, 0);
        source(a);
        source(b);
        EXPECT_NE(a, b);
    }
}

TEST(SlacTestTexts, HexKeys) {
    EXPECT_EQ(parse_hex_key("00aAfF10"), Bytes({0x00, 0xAA, 0xFF, 0x10}));
    EXPECT_EQ(parse_hex_key(""), Bytes{});
    struct Bad {
        std::string text, message;
    };
    // The position is that of the first character that does not fit. Text of odd length fails at
    // its end, so "abc" gives 3, and neither spaces nor a 0x prefix are skipped. The last case is
    // one letter in two UTF-8 bytes, refused at the first.
    for (const Bad& b : {Bad{"0", "position 1"}, Bad{"abc", "position 3"}, Bad{"0g", "position 1"},
                         Bad{"g0", "position 0"}, Bad{"00 11", "position 2"}, Bad{"0x00", "position 1"},
                         Bad{"\xc3\xa9", "position 0"}}) {
        try {
            parse_hex_key(b.text);
            ADD_FAILURE() << b.text;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "non-hexadecimal number found in fromhex() arg at " + b.message) << b.text;
        }
    }
}

// The %s is kept as literal text, not replaced. The key follows twice, in capitals with colons and
// in lower case as b'...', so an empty key leaves two spaces in a row.
TEST(SlacTestTexts, KeyLines) {
    EXPECT_EQ(key_line("NMK: %s", hex("00112233445566778899AABBCCDDEEFF")),
              "NMK: %s 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF b'00112233445566778899aabbccddeeff'");
    EXPECT_EQ(key_line("NID: %s", hex("0A0B0C0D0E0F10")), "NID: %s 0A:0B:0C:0D:0E:0F:10 b'0a0b0c0d0e0f10'");
    EXPECT_EQ(key_line("NMK: %s", Bytes{}), "NMK: %s  b''");
}

TEST(SlacTestTexts, AttenuationMeans) {
    const auto& profile = mmes::slac::load().CM_ATTEN_PROFILE__IND;
    // Sets the group count apart from the data, so the two can disagree.
    auto line = [&](Bytes aag, int num_groups) {
        return attenuation_line(profile(kHost, kHost, {Bytes(6, 1), num_groups, 0, std::move(aag)}));
    };
    EXPECT_EQ(line(Bytes(58, 20), 58), "Avg Attn: 20.0 dB");
    Bytes ramp(58);
    std::iota(ramp.begin(), ramp.end(), uint8_t{0});
    // The values 0 to 57 add up to 1653, and 1653 / 58 is 28.5; the first ten alone would average
    // 4.5.
    EXPECT_EQ(line(ramp, 10), "Avg Attn: 28.5 dB");  // all 58, whatever NumGroups says
    Bytes half(58, 30);
    std::fill(half.begin(), half.begin() + 29, 45);
    // 29 groups of 45 and 29 of 30 make 2175, and 2175 / 58 is 37.5.
    EXPECT_EQ(line(half, 58), "Avg Attn: 37.5 dB");
    Bytes one(58, 0);
    one[0] = 1;
    // The mean is 1/58, printed with full double precision and not rounded to a fixed number of
    // decimals.
    EXPECT_EQ(line(one, 58), "Avg Attn: 0.017241379310344827 dB");
    // The sum is 14790, so it must be gathered in something wider than the byte-sized values.
    EXPECT_EQ(line(Bytes(58, 255), 58), "Avg Attn: 255.0 dB");

    // Any other message gives no line.
    const auto& hp = mmes::hpgp::load();
    EXPECT_EQ(attenuation_line(hp.CM_HFID__REQ(kHost, kHost, {1})), std::nullopt);
    // This message also carries 58 attenuation values, so the choice must rest on the message type
    // and not on the content.
    EXPECT_EQ(attenuation_line(mmes::slac::load().CM_ATTEN_CHAR__IND(
                  kHost, kHost, {0, 0, Bytes(6, 0), Bytes(8, 0), Bytes(17, 0), Bytes(17, 0), 10, 58, Bytes(58, 1)})),
              std::nullopt);
}

// A clock that only moves when the sender sleeps or when a send takes time.
struct FakeClock {
    double now = 1000;
    double send_takes = 0;
    std::vector<double> sleeps;
    std::vector<double> sends;

    // Both callbacks hold `this`, so the FakeClock must outlive the returned PacingClock and stay
    // where it is.
    PacingClock clock() {
        return {[this] { return now; },
                [this](double s) {
                    sleeps.push_back(s);
                    now += s;
                }};
    }
    void send() {
        // Notes the time at which the send starts, then moves the clock to its end.
        sends.push_back(now);
        now += send_takes;
    }
};

// Each gap is the 0.003 the send takes plus the 0.1 period, 0.103 between starts. A period counted
// from the start of a send would give 0.1. Four frames need three pauses, none of them after the
// last.
TEST(SlacTestPacing, FirstFrameAtOnceThenOnePeriodAfterTheEndOfEachSend) {
    FakeClock c;
    c.send_takes = 0.003;
    int built = 0;
    send_periodically(
        0.1, [&] { ++built; return slac_param_request(kHost, counting_from(0)); },
        [&](std::span<const uint8_t> frame) {
            EXPECT_EQ(frame.size(), 29u);
            c.send();
        },
        c.clock(), 4);
    EXPECT_EQ(built, 4);
    ASSERT_EQ(c.sends.size(), 4u);
    EXPECT_DOUBLE_EQ(c.sends[0], 1000);  // no wait before the first
    // The times are sums of rounded doubles near 1000, hence a tolerance in place of equality.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(c.sends[i] - c.sends[i - 1], 0.103, 1e-9);
    EXPECT_EQ(c.sleeps.size(), 3u);
}

TEST(SlacTestPacing, ALateSendGoesOutWithoutWaiting) {
    // Building the next frame takes longer than the period: no pause.
    FakeClock c;
    send_periodically(
        0.01,
        [&] {
            // Frames go out at about 1000.02, 1000.04 and 1000.06. After the first, the next is
            // due at 1000.03, but its building ends only at 1000.04. This holds because the frame
            // is built before the wait is worked out; waiting first would add a sleep.
            c.now += 0.02;
            return sounding_frame(kHost, counting_from(0));
        },
        [&](std::span<const uint8_t>) { c.send(); }, c.clock(), 3);
    EXPECT_TRUE(c.sleeps.empty());
    EXPECT_EQ(c.sends.size(), 3u);
}

// The next frame is then due at or before the end of the last send. The sleep function must not be
// called at all, not even with zero.
TEST(SlacTestPacing, ZeroOrNegativePeriodsNeverPause) {
    for (double period : {0.0, -0.5}) {
        FakeClock c;
        send_periodically(
            period, [&] { return sounding_frame(kHost, counting_from(0)); },
            [&](std::span<const uint8_t>) { c.send(); }, c.clock(), 5);
        EXPECT_TRUE(c.sleeps.empty()) << period;
        EXPECT_EQ(c.sends.size(), 5u);
    }
}

// The key has 3 bytes instead of 16. The error leaves send_periodically before the send callback
// runs, so no partial frame reaches the link.
TEST(SlacTestPacing, AFrameThatCannotBeEncodedIsNeverSent) {
    FakeClock c;
    EXPECT_THROW(send_periodically(
                     0.1,
                     [&] {
                         return set_key_request(kHost, kHost, Bytes(7, 0), Bytes(3, 0));
                     },
                     [&](std::span<const uint8_t>) { c.send(); }, c.clock(), 1),
                 ValueError);
    EXPECT_TRUE(c.sends.empty());
}

}  // namespace
}  // namespace nerio::mstar::cli
