// An attempt's deadline holds while strangers' frames are still queued: the
// link hands out a queued frame even when no time is left, and on a busy
// shared line (or behind a slow console) frames to skip arrive faster than
// the trace prints them. Every exchange that reads until a deadline ends at
// it, having sent its one request, with the rest of the queue unread.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nerio/slac/assoc/assoc_test_support.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::slac {
namespace {

using orvexa::test::FakeLink;
using namespace testing;

const MacAddress kModem{0x00, 0xB0, 0x52, 0x12, 0x34, 0x56};
const MacAddress kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const Bytes kOtherRun(8, 0x09);

uint16_t mmtype_of(const Bytes& f) {
    return static_cast<uint16_t>(f.at(15) | f.at(16) << 8);
}

TEST(QueuedStrangers, APassedDeadlineEndsTheAttemptBeforeTheNextRead) {
    using Attempt = std::function<void(Session&, Link&, const ExchangeEnv&)>;
    struct Case {
        const char* name;
        MacAddress host;
        Bytes stranger;
        Attempt attempt;
        std::vector<uint16_t> sent;
        std::string skip_line;  // printed for each stranger's frame read
    } cases[] = {
        {"vehicle, parameter confirmation",
         kPev,
         frame(CM_SLAC_PARAM__CNF, kOther, kPev, {BROADCAST_MAC, 10, 6, 1, kPev, 0, 0, kOtherRun}),
         [](Session& s, Link& l, const ExchangeEnv& e) { pev_cm_slac_param(s, l, 250, e); },
         {CM_SLAC_PARAM__REQ.mmtype},
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
        {"vehicle, characterisation",
         kPev,
         frame(CM_ATTEN_CHAR__IND, kOther, kPev,
               {0, 0, kPev, kOtherRun, zeros(17), zeros(17), 10, 58, Bytes(58, 30)}),
         [](Session& s, Link& l, const ExchangeEnv& e) { pev_cm_atten_char(s, l, 250, e); },
         {},
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
        {"vehicle, match confirmation",
         kPev,
         frame(CM_SLAC_MATCH__CNF, kOther, kPev,
               {0, 0, 86, zeros(17), kPev, zeros(17), kEvse, run_id(), zeros(8), zeros(7), 0,
                Bytes(16, 0x99)}),
         [](Session& s, Link& l, const ExchangeEnv& e) { pev_cm_slac_match(s, l, 250, e); },
         {CM_SLAC_MATCH__REQ.mmtype},
         "Skipping CM_SLAC_MATCH.CNF from 02:00:00:00:00:77: not the charger of this run"},
        {"vehicle, key confirmation",
         kPev,
         frame(CM_SET_KEY__CNF, kOther, kPev, {0, 0, 0, 4, 0, 0, 0}),
         [](Session& s, Link& l, const ExchangeEnv& e) { cm_set_key(s, l, 250, e); },
         {CM_SET_KEY__REQ.mmtype},
         "Skipping CM_SET_KEY.CNF from 02:00:00:00:00:77: not the local modem"},
        {"charger, parameter request",
         kEvse,
         frame(CM_SLAC_PARAM__REQ, kGroup, BROADCAST_MAC, {0, 0, kOtherRun}),
         [](Session& s, Link& l, const ExchangeEnv& e) { evse_cm_slac_param(s, l, 250, e); },
         {},
         "Skipping CM_SLAC_PARAM.REQ from 01:00:5E:00:00:01: not a vehicle address"},
        {"charger, start indication",
         kEvse,
         frame(CM_START_ATTEN_CHAR__IND, kOther, BROADCAST_MAC,
               {0, 0, 10, 6, 1, kOther, kOtherRun}),
         [](Session& s, Link& l, const ExchangeEnv& e) { evse_cm_start_atten_char(s, l, 250, e); },
         {},
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
        {"charger, start indication or a new request: another run's start",
         kEvse,
         frame(CM_START_ATTEN_CHAR__IND, kOther, BROADCAST_MAC,
               {0, 0, 10, 6, 1, kOther, kOtherRun}),
         [](Session& s, Link& l, const ExchangeEnv& e) {
             evse_cm_start_atten_char_or_restart(s, l, 250, e);
         },
         {},
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
        {"charger, start indication or a new request: a modem's request",
         kEvse,
         frame(CM_SLAC_PARAM__REQ, kModem, BROADCAST_MAC, {0, 0, kOtherRun}),
         [](Session& s, Link& l, const ExchangeEnv& e) {
             evse_cm_start_atten_char_or_restart(s, l, 250, e);
         },
         {},
         "Skipping CM_SLAC_PARAM.REQ from 00:B0:52:12:34:56: not a vehicle address"},
        {"charger, match request",
         kEvse,
         frame(CM_SLAC_MATCH__REQ, kOther, kEvse,
               {0, 0, 62, zeros(17), kOther, zeros(17), kEvse, kOtherRun, zeros(8)}),
         [](Session& s, Link& l, const ExchangeEnv& e) { evse_cm_slac_match(s, l, 250, e); },
         {},
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
    };
    constexpr std::size_t kQueued = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_times();
        // The clock moves on by 10 ms at every read, as it does while each
        // skipped frame's hex block goes to a slow console.
        orvexa::test::FakeClock clock;
        clock.tick = 0.01;
        FakeLink link(clock, "eth1", c.host);
        link.modem = kModem;
        link.open();
        orvexa::test::FakeRandom random;
        std::ostringstream out;
        const ExchangeEnv env{clock, random, out};
        Session session{test_key()};
        session.RunID = run_id();
        session.PEV_MAC = kPev;
        session.EVSE_MAC = kEvse;
        for (std::size_t i = 0; i < kQueued; ++i) link.deliver(c.stranger);

        const double began = clock.now();
        EXPECT_THROW(c.attempt(session, link, env), TimeoutError);
        EXPECT_NEAR(clock.now() - began, 0.25, 0.03);
        std::vector<uint16_t> sent;
        for (const Bytes& f : link.sent) sent.push_back(mmtype_of(f));
        EXPECT_EQ(sent, c.sent);
        // Strangers' frames are left; each one read was skipped with its line.
        EXPECT_GT(link.pending(), 0u);
        EXPECT_EQ(count_lines(out.str(), c.skip_line), kQueued - link.pending()) << out.str();
    }
    reset_times();
}

}  // namespace
}  // namespace nerio::slac
