// The session record's printout and the network key a new session takes from
// the settings.
#include <gtest/gtest.h>

#include <sstream>

#include "nerio/slac/assoc/assoc_test_support.hpp"
#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::slac {
namespace {

using orvexa::test::FakeRandom;
using namespace testing;

// Builds sessions and network keys from small inputs and compares them as text, since both the
// printout and the hex form of the bytes can be matched exactly. The printout tests set fields on
// a session and compare every printed line. The key tests feed a mock configuration and a random
// source into network_key_from_config, then build a Session from the result to show that both
// parts arrive unchanged. Expected identifiers come from compute_nid itself, so what is tested is
// which key they are derived from, not the derivation.
std::string printed(const Session& s) {
    std::ostringstream out;
    s.print_out(out);
    return out.str();
}

TEST(Session, NewSessionPrintsThreeLines) {
    Session s{test_key()};
    // Fields that were never set leave out their whole line instead of printing an empty value.
    EXPECT_EQ(printed(s),
              "session.NUM_SOUNDS: 10\n"
              "session.TIME_OUT: 6\n"
              "session.NID: 10:11:12:13:14:15:16\n");
}

TEST(Session, FieldsPrintInTheFixedOrderAndTheKeyNever) {
    Session s{test_key()};
    s.EVSE_SID = 77;
    s.sounds = 0;  // present, so printed
    s.PEV_MAC = kPev;
    s.RunID = run_id();
    s.EVSE_MAC = kEvse;
    s.FORWARDING_STA = kPev;
    s.AAG = std::vector<uint32_t>{0x0A, 0xFF, 0};
    s.NumGroups = 3;
    // The output order is fixed by print_out: sounds is assigned second here and still comes last.
    EXPECT_EQ(printed(s),
              "session.RunID: 11:22:33:44:55:66:77:88\n"
              "session.NUM_SOUNDS: 10\n"
              "session.TIME_OUT: 6\n"
              "session.NumGroups: 3\n"
              "session.AAG: 0A:FF:00\n"
              "session.FORWARDING_STA: 02:00:00:00:00:0E\n"
              "session.PEV_MAC: 02:00:00:00:00:0E\n"
              "session.EVSE_MAC: 02:00:00:00:00:01\n"
              "session.NID: 10:11:12:13:14:15:16\n"
              "session.sounds: 0\n");
    EXPECT_EQ(printed(s).find("A0:A1"), std::string::npos);
    // RunID itself contains 77, so a plain absence check would fail. Equal positions mean that the
    // first 77 in the text is the one inside 77:88.
    EXPECT_EQ(printed(s).find("77"), printed(s).find("77:88"));  // EVSE_SID not shown
    s.RunID = Bytes{};
    // A present but empty RunID keeps its label. The label with its trailing blank is 15
    // characters long, so index 15 must already be the line end.
    EXPECT_EQ(printed(s).substr(0, 15), "session.RunID: ");
    EXPECT_EQ(printed(s)[15], '\n');
    EXPECT_EQ(hexstring(Bytes{0x0A, 0xFF}), "0A:FF");
    EXPECT_EQ(hexstring(Bytes{}), "");
}

std::string hex(std::span<const uint8_t> b) {
    return hex_string(b, "");
}

TEST(NetworkKey, FromTheSettings) {
    const std::string nmk = "00112233445566778899AABBCCDDEEFF";
    // Must stay byte for byte equal to the nmk text above, because the derived identifier is
    // computed from these bytes.
    const Bytes nmk_bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const std::string derived = hex(mmes::slac::compute_nid(nmk_bytes));
    Bytes counting(16);
    // A new FakeRandom is expected to yield 0, 1, 2 and so on, which makes the drawn key
    // 000102...0F.
    for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
    const std::string drawn = hex(counting);
    const std::string drawn_nid = hex(mmes::slac::compute_nid(counting));
    struct Case {
        const char* name;
        text::Json config;
        std::string nmk, nid;  // expected; empty nmk: a ConfigurationError
    } cases[] = {
        {"both", {{"slac", {{"nmk", nmk}, {"nid", "0102030405060F"}}}}, nmk, "0102030405060F"},
        {"key only: identifier derived", {{"slac", {{"nmk", nmk}}}}, nmk, derived},
        {"lower case and blanks",
         {{"slac", {{"nmk", "  " + std::string("00112233445566778899aabbccddeeff")}}}},
         nmk,
         derived},
        {"neither: a fresh key", {{"slac", {{"other", "1"}}}}, drawn, drawn_nid},
        {"no section", {{"ccs", {{"x", "1"}}}}, drawn, drawn_nid},
        {"identifier without key", {{"slac", {{"nid", "0102030405060F"}}}}, "", ""},
        {"key one digit short", {{"slac", {{"nmk", nmk.substr(1)}}}}, "", ""},
        {"key one digit long", {{"slac", {{"nmk", nmk + "0"}}}}, "", ""},
        {"key not hex", {{"slac", {{"nmk", "0011223344556677889900AABBCCDDEG"}}}}, "", ""},
        {"key empty", {{"slac", {{"nmk", ""}}}}, "", ""},
        {"identifier malformed", {{"slac", {{"nmk", nmk}, {"nid", "01020304050X0F"}}}}, "", ""},
        {"identifier with colons",
         {{"slac", {{"nmk", nmk}, {"nid", "01:02:03:04:05:06:0F"}}}},
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        utils::MockConfig config(c.config);
        // Created anew for each case, because a shared source would carry on counting and the
        // second drawn key would no longer start at 00.
        orvexa::test::FakeRandom random;
        if (c.nmk.empty()) {
            try {
                network_key_from_config(config, random);
                ADD_FAILURE() << "accepted";
            } catch (const ConfigurationError& e) {
                // The message has to name the section to correct without echoing the key. The text
                // searched for below is the start of the configured key, as in the overlong and
                // the non-hex case.
                const std::string what = e.what();
                EXPECT_NE(what.find("[slac]"), std::string::npos) << what;
                EXPECT_EQ(what.find("0011223344"), std::string::npos)
                    << "the value must not be shown: " << what;
            }
            continue;
        }
        const NetworkKey key = network_key_from_config(config, random);
        EXPECT_EQ(hex(key.nmk), c.nmk);
        EXPECT_EQ(hex(key.nid), c.nid);
        const Session s{key};
        EXPECT_EQ(hex(s.NMK), c.nmk);
        EXPECT_EQ(hex(s.NID), c.nid);
    }
}

TEST(NetworkKey, FreshKeysDifferFromRunToRun) {
    utils::MockConfig config;
    const NetworkKey a = network_key_from_config(config, utils::system_random());
    const NetworkKey b = network_key_from_config(config, utils::system_random());
    EXPECT_NE(a.nmk, b.nmk);
    // A drawn key gets its identifier by the same derivation as a configured key without one.
    EXPECT_EQ(a.nid, mmes::slac::compute_nid(a.nmk));
}

}  // namespace
}  // namespace nerio::slac
