// The SLAC test commands' pure parts: their frames byte for byte, the key
// parsing and printed lines, the attenuation mean, and the pacing of the
// periodic sends on a fake clock.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "nerio/mstar/slac_test_commands.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/utils/errors.hpp"
#include "support/capture.hpp"
#include "support/fake_link.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
using slac::Bytes;
using slac::MacAddress;

// The 0x02 bit in the first octet marks a locally administered address. Several tests pass it as
// both ends of a frame, because they look at the payload or the pacing and not at the addressing.
const MacAddress kHost{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Goes through the parser under test, so KeyLines depends on the parsing that HexKeys checks on
// its own.
Bytes hex(std::string_view h) {
    return parse_hex_key(h);
}

TEST(SlacTestTexts, HexKeys) {
    EXPECT_EQ(parse_hex_key("00aAfF10"), Bytes({0x00, 0xAA, 0xFF, 0x10}));
    // Empty text is an empty key and no error, so the parser itself sets no minimum key length.
    EXPECT_EQ(parse_hex_key(""), Bytes{});
    struct Bad {
        std::string text, message;
    };
    // Serves both as the full expected message and as the marker by which the loop tells the
    // odd-length cases from the bad-digit ones.
    const std::string odd = "an odd number of hexadecimal digits (two make a byte)";
    // Positions count from zero. "00 11" has five characters, yet the error names the space at
    // position 2, so a bad digit takes precedence over an odd length. The two-byte UTF-8 letter
    // fails at its first byte.
    for (const Bad& b :
         {Bad{"0", odd}, Bad{"abc", odd}, Bad{"0g", "position 1"}, Bad{"g0", "position 0"},
          Bad{"00 11", "position 2"}, Bad{"0x00", "position 1"}, Bad{"\xc3\xa9", "position 0"}}) {
        try {
            parse_hex_key(b.text);
            ADD_FAILURE() << b.text;
        } catch (const ValueError& e) {
            // Bad-digit cases hold just the tail of the message; the odd-length text is compared
            // whole.
            const std::string want =
                b.message == odd ? odd : "not a hexadecimal digit at " + b.message;
            EXPECT_EQ(e.message(), want) << b.text;
        }
    }
}

TEST(SlacTestTexts, KeyLines) {
    // The %s in the label is not a placeholder here: it comes out literally, followed by the key
    // in upper-case colon form and then in lower-case hex between b' and '.
    EXPECT_EQ(key_line("NMK: %s", hex("00112233445566778899AABBCCDDEEFF")),
              "NMK: %s 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF "
              "b'00112233445566778899aabbccddeeff'");
    EXPECT_EQ(key_line("NID: %s", hex("0A0B0C0D0E0F10")),
              "NID: %s 0A:0B:0C:0D:0E:0F:10 b'0a0b0c0d0e0f10'");
    // An empty key leaves two adjacent spaces, the separators on either side of an empty colon
    // form.
    EXPECT_EQ(key_line("NMK: %s", Bytes{}), "NMK: %s  b''");
}

TEST(SlacTestTexts, AttenuationMeans) {
    const auto& profile = mmes::slac::load().CM_ATTEN_PROFILE__IND;
    // Takes the group count apart from the list, so that a case can make the two disagree.
    auto line = [&](Bytes aag, int num_groups) {
        return attenuation_line(
            profile(kHost, kHost, {Bytes(6, 1), num_groups, 0, std::move(aag)}));
    };
    EXPECT_EQ(line(Bytes(58, 20), 58), "Avg Attn: 20.0 dB");
    Bytes ramp(58);
    // The values 0 to 57 add up to 1653, and 1653 / 58 = 28.5. Averaging just the first 10 would
    // give 4.5.
    std::iota(ramp.begin(), ramp.end(), uint8_t{0});
    EXPECT_EQ(line(ramp, 10), "Avg Attn: 28.5 dB");  // all 58, whatever NumGroups says
    Bytes half(58, 30);
    // Half the groups at 45 and half at 30: (29 * 45 + 29 * 30) / 58 = 2175 / 58 = 37.5.
    std::fill(half.begin(), half.begin() + 29, 45);
    EXPECT_EQ(line(half, 58), "Avg Attn: 37.5 dB");
    Bytes one(58, 0);
    // 1 / 58 has no short decimal form, so this case pins the printing to full double precision,
    // where the others show at least one decimal.
    one[0] = 1;
    EXPECT_EQ(line(one, 58), "Avg Attn: 0.017241379310344827 dB");
    // The sum is 58 * 255 = 14790, far beyond a byte, so the addition must run in a wider type
    // than the elements.
    EXPECT_EQ(line(Bytes(58, 255), 58), "Avg Attn: 255.0 dB");

    // Any other message gives no line.
    const auto& hp = mmes::hpgp::load();
    EXPECT_EQ(attenuation_line(hp.CM_HFID__REQ(kHost, kHost, {1})), std::nullopt);
    // This message also carries 58 group values, so the choice has to go by the message type and
    // not by the presence of an attenuation list.
    EXPECT_EQ(
        attenuation_line(mmes::slac::load().CM_ATTEN_CHAR__IND(
            kHost, kHost,
            {0, 0, Bytes(6, 0), Bytes(8, 0), Bytes(17, 0), Bytes(17, 0), 10, 58, Bytes(58, 1)})),
        std::nullopt);
}

// The shared fake clock, and the frames sent, each at the clock's time; a
// send may take time of its own.
struct Pacing {
    orvexa::test::FakeClock clock;
    orvexa::test::FakeRandom random;
    double send_takes = 0;
    std::vector<double> sends;

    // Notes the time before advancing the clock, so sends holds the start of each send and not its
    // end.
    void send() {
        sends.push_back(clock.steady());
        clock.advance(send_takes);
    }
};

TEST(SlacTestPacing, FirstFrameAtOnceThenOnePeriodAfterTheEndOfEachSend) {
    Pacing c;
    c.send_takes = 0.003;
    int built = 0;
    // The arguments are the period, the builder of the next message, the sender of its encoded
    // bytes, the clock and the number of frames.
    send_periodically(
        0.1,
        [&] {
            ++built;
            return mmes::slac::slac_param_request(kHost, c.random);
        },
        [&](std::span<const uint8_t> frame) {
            EXPECT_EQ(frame.size(), 29u);
            c.send();
        },
        c.clock, 4);
    EXPECT_EQ(built, 4);
    ASSERT_EQ(c.sends.size(), 4u);
    EXPECT_DOUBLE_EQ(c.sends[0], 1000);  // no wait before the first
    // The period runs from the end of a send: 0.003 for the send plus 0.1 of waiting puts the
    // starts 0.103 apart. The tolerance absorbs rounding in the clock's sums.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(c.sends[i] - c.sends[i - 1], 0.103, 1e-9);
    // Four frames need three pauses, none before the first and none after the last.
    EXPECT_EQ(c.clock.sleeps.size(), 3u);
}

TEST(SlacTestPacing, ALateSendGoesOutWithoutWaiting) {
    // Building the next frame takes longer than the period: no pause.
    Pacing c;
    send_periodically(
        0.01,
        [&] {
            // Each build takes 0.02 against a period of 0.01, so the frame is already overdue when
            // it is ready. The remaining wait must therefore be worked out after the build.
            c.clock.advance(0.02);
            return mmes::slac::sounding_frame(kHost, c.random);
        },
        [&](std::span<const uint8_t>) { c.send(); }, c.clock, 3);
    EXPECT_TRUE(c.clock.sleeps.empty());
    EXPECT_EQ(c.sends.size(), 3u);
}

TEST(SlacTestPacing, ZeroOrNegativePeriodsNeverPause) {
    for (double period : {0.0, -0.5}) {
        Pacing c;
        send_periodically(
            period, [&] { return mmes::slac::sounding_frame(kHost, c.random); },
            [&](std::span<const uint8_t>) { c.send(); }, c.clock, 5);
        // Not even a sleep of zero length may be requested, since the fake clock would list it.
        EXPECT_TRUE(c.clock.sleeps.empty()) << period;
        EXPECT_EQ(c.sends.size(), 5u);
    }
}

TEST(SlacTestPacing, AFrameThatCannotBeEncodedIsNeverSent) {
    Pacing c;
    // The key has three bytes where set-nmk uses sixteen. The ValueError must leave
    // send_periodically before the send callback runs, or a frame would be recorded.
    EXPECT_THROW(
        send_periodically(
            0.1,
            [&] { return mmes::slac::set_key_request(kHost, kHost, Bytes(7, 0), Bytes(3, 0)); },
            [&](std::span<const uint8_t>) { c.send(); }, c.clock, 1),
        ValueError);
    EXPECT_TRUE(c.sends.empty());
}

// set-nmk on the in-memory link: a random key drawn from the given source,
// the answer awaited for one second, the indication sent only after a
// confirmation.
TEST(SlacTestSetNmk, EndingsByWhatTheModemAnswers) {
    const auto& sl = mmes::slac::load();
    const MacAddress modem{0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
    // Modem first and host second, the reverse of the order in the requests that set_nmk sends.
    const Bytes cnf = sl.CM_SET_KEY__CNF(modem, kHost, {0, 0, 0, 4, 0, 0, 0}).encode();
    const Bytes other = sl.CM_SLAC_PARAM__REQ(modem, kHost, {0, 0, Bytes(8, 1)}).encode();
    struct Case {
        const char* name;
        // The answer's bytes and the delay before they arrive; nullopt stands for a silent modem.
        std::optional<std::pair<Bytes, double>> answer;
        SetNmkEnding ending;
        const char* last_line;
    };
    // The delays 0.9 and 1.1 lie on either side of the one-second wait.
    const Case cases[] = {
        {"confirmed", std::pair{cnf, 0.9}, SetNmkEnding::done, "Set key done"},
        {"confirmed too late", std::pair{cnf, 1.1}, SetNmkEnding::no_answer,
         "No answer from PLC modem for a set key!"},
        {"no answer", std::nullopt, SetNmkEnding::no_answer,
         "No answer from PLC modem for a set key!"},
        {"another message", std::pair{other, 0.2}, SetNmkEnding::unexpected_message,
         "Received unexpected message of type %s CM_SLAC_PARAM__REQ"},
    };
    for (const Case& c : cases) {
        orvexa::test::FakeClock clock;
        orvexa::test::FakeRandom random(0x40);
        orvexa::test::FakeLink link(clock, "eth1", kHost);
        link.local_peer = modem;
        if (c.answer) link.deliver(c.answer->first, c.answer->second);
        std::FILE* out = std::tmpfile();
        // No key is passed, so set_nmk has to draw one from random.
        EXPECT_EQ(set_nmk(link, std::nullopt, out, random), c.ending) << c.name;
        const std::string printed = orvexa::test::slurp(out);

        Bytes key(16);
        // The fake source started at 0x40 counts upwards, so the drawn key is 0x40 to 0x4F.
        std::iota(key.begin(), key.end(), uint8_t{0x40});
        const auto nid = mmes::slac::compute_nid(key);
        // Both key lines are expected whatever the ending, so a user can still read the drawn key
        // when the modem does not confirm it.
        EXPECT_EQ(printed, key_line("NMK: %s", key) + "\n" + key_line("NID: %s", nid) + "\n" +
                               c.last_line + "\n")
            << c.name;
        // Must stop the test on a mismatch, because the elements are indexed next. The request
        // goes out in every case, the indication just after a confirmation.
        ASSERT_EQ(link.sent.size(), c.ending == SetNmkEnding::done ? 2u : 1u) << c.name;
        EXPECT_EQ(link.sent[0], mmes::slac::set_key_request(kHost, modem, nid, key).encode())
            << c.name;
        if (c.ending == SetNmkEnding::done) {
            EXPECT_EQ(link.sent[1],
                      mmes::slac::unassociated_sta_indication(kHost, modem, nid).encode());
        }
    }
}

}  // namespace
}  // namespace nerio::mstar::cli
