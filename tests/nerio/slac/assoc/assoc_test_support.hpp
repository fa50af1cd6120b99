// Helpers of the association tests: frames from the peer's side, a session
// with a known key, and the trace with its milliseconds masked.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nerio/slac/exchanges.hpp"
#include "nerio/slac/protocol.hpp"
#include "nerio/slac/session.hpp"
#include "support/fake_link.hpp"

namespace nerio::slac::testing {

inline const MacAddress kPev{0x02, 0x00, 0x00, 0x00, 0x00, 0x0E};   // the vehicle
inline const MacAddress kEvse{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // the supply equipment
inline const MacAddress kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

inline NetworkKey test_key() {
    NetworkKey k;
    for (std::size_t i = 0; i < k.nmk.size(); ++i) k.nmk[i] = static_cast<uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < k.nid.size(); ++i) k.nid[i] = static_cast<uint8_t>(0x10 + i);
    return k;
}

inline Bytes run_id() {
    return {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
}
inline Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// A frame as a peer sends it: header with `from` as OSA and `to` as ODA,
// MTYPE 88 E1, MMV 1, the class's MMTYPE, then the payload values.
inline Bytes frame(const SlacClass& cls, const MacAddress& from, const MacAddress& to,
                   std::vector<SlacValue> payload) {
    std::vector<SlacValue> v{
        to, from, reverse_byte_order_short(HOMEPLUG_ETHERTYPE), HOMEPLUG_MMV, cls.mmtype, 0, 0};
    for (auto& p : payload) v.push_back(std::move(p));
    return SlacMessage(cls, std::move(v)).encode();
}

// `payload` with the values of some fields replaced (by field name).
inline std::vector<SlacValue> with(const SlacClass& cls, std::vector<SlacValue> payload,
                                   const std::vector<std::pair<std::string, SlacValue>>& changes) {
    for (const auto& [name, value] : changes) payload.at(*cls.field_index(name) - 7) = value;
    return payload;
}

// One side's exchanges over the in-memory link with a manual clock: the
// link of station `host` open, the session keyed with test_key(), the
// exchanges' time stamps reset before and after each test, the trace in `out`.
class ExchangeTest : public ::testing::Test {
  protected:
    explicit ExchangeTest(const MacAddress& host) : link{clock, "eth1", host} {}

    void SetUp() override {
        reset_times();
        link.open();
    }
    void TearDown() override { reset_times(); }

    // The trace written so far, which is then forgotten.
    std::string take() {
        std::string s = out.str();
        out.str("");
        return s;
    }

    orvexa::test::FakeClock clock;
    orvexa::test::FakeLink link;
    orvexa::test::FakeRandom random;
    std::ostringstream out;
    ExchangeEnv env{clock, random, out};
    Session session{test_key()};
};

// The trace with every number of milliseconds shown as <ms>.
inline std::string mask_ms(const std::string& text) {
    static const std::regex ms(
        R"(((?:TP_|TT_|Current TT_|Time since last received message:)[A-Za-z_]*:? )[-0-9.e+]+)");
    return std::regex_replace(text, ms, "$1<ms>");
}

// Lines of a text that start with one of `prefixes` (the trace without its
// field lines and hex blocks).
inline std::vector<std::string> lines_starting(const std::string& text,
                                               std::vector<std::string> prefixes) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const auto& p : prefixes)
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                break;
            }
    return out;
}

// How many lines of `text` are exactly `line`.
inline std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

}  // namespace nerio::slac::testing
