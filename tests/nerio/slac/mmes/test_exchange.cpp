// Request/confirmation exchanges bounded by a time limit, on the in-memory
// link: which frames the answer is chosen from and when the wait ends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "support/fake_link.hpp"

namespace nerio::slac::mmes {
namespace {

// Runs request_confirmation on a fake link and a fake clock, so even a wait of 3e9 seconds takes
// no real time. For each row, frames may be queued beforehand; the send hook then lets the sending
// take its time and schedules the arrivals from that moment, and the predicate notes each message
// it is offered. Result, elapsed time, offered messages and the one frame sent are compared with
// the row.
TEST(TimedExchange, AnswerIsChosenWithinTheWindowCountedFromTheSending) {
    const auto& hp = hpgp::load();
    const MacAddress modem{0x00, 0x13, 0xD7, 0x00, 0x00, 0x01};
    const Message request = hp.CM_NW_INFO__REQ.make(testing::kSource, modem, {});
    const Bytes answer = hp.CC_CCO_APPOINT__CNF.make(modem, testing::kSource, {0}).encode();
    const Bytes other = hp.CM_NW_STATS__REQ.make(modem, testing::kSource, {}).encode();
    const Bytes unknown(30, 0xEE);
    constexpr double inf = std::numeric_limits<double>::infinity();

    struct Arrival {
        Bytes frame;
        double at;  // seconds after the sending
    };
    struct Case {
        const char* name;
        double timeout;
        std::vector<Arrival> arrivals;
        bool answered;
        double waited;                    // from the call to its end
        std::vector<std::string> seen;    // what `take` was given
        double sending_takes = 0;         // time the sending itself takes
        std::vector<Bytes> waiting = {};  // before the request
    };
    // The limit includes its own end, so an answer at exactly 1.0 s counts. With a sending of 0.5
    // s, an answer 0.9 s later ends the call at 1.4 s, still within the 1 s window that opens
    // after the sending. A frame queued before the request is never offered, which keeps a stale
    // answer from being accepted.
    const Case cases[] = {
        {"answer after other traffic",
         1,
         {{other, 0.2}, {unknown, 0.3}, {answer, 0.5}},
         true,
         0.5,
         {"CM_NW_STATS__REQ", "None", "CC_CCO_APPOINT__CNF"}},
        {"answer on the deadline", 1, {{answer, 1.0}}, true, 1.0, {"CC_CCO_APPOINT__CNF"}},
        {"answer too late", 1, {{other, 0.5}, {answer, 1.5}}, false, 1.0, {"CM_NW_STATS__REQ"}},
        {"window counted from the sending",
         1,
         {{answer, 0.9}},
         true,
         1.4,
         {"CC_CCO_APPOINT__CNF"},
         0.5},
        {"answer waiting before the request", 1, {}, false, 1.0, {}, 0, {answer}},
        {"NaN: no wait", std::nan(""), {{answer, 0}}, false, 0, {}},
        {"negative infinity: no wait", -inf, {{answer, 0}}, false, 0, {}},
        {"window already passed", -1, {{answer, 0}}, false, 0, {}},
        {"infinity: no limit", inf, {{answer, 1e6}}, true, 1e6, {"CC_CCO_APPOINT__CNF"}},
        {"beyond 1e9 s: no limit", 2e9, {{answer, 3e9}}, true, 3e9, {"CC_CCO_APPOINT__CNF"}},
    };
    for (const Case& c : cases) {
        orvexa::test::FakeClock clock;
        orvexa::test::FakeLink link(clock);
        for (const Bytes& frame : c.waiting) link.deliver(frame);
        link.on_send = [&](orvexa::test::FakeLink& l, std::span<const uint8_t>) {
            clock.advance(c.sending_takes);
            for (const Arrival& a : c.arrivals) l.deliver(a.frame, a.at);
        };
        std::vector<std::string> seen;
        // A frame that cannot be decoded arrives as an empty optional, so it must be tested before
        // use. Returning false keeps the wait going.
        const auto take = [&](std::optional<Message>& m) {
            seen.emplace_back(m ? m->class_name() : "None");
            return m && m->is(hp.CC_CCO_APPOINT__CNF);
        };
        const double start = clock.steady();

        EXPECT_EQ(request_confirmation(link, request, take, c.timeout, clock), c.answered)
            << c.name;
        EXPECT_NEAR(clock.steady() - start, c.waited, 1e-9) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
        ASSERT_EQ(link.sent.size(), 1u) << c.name;
        EXPECT_EQ(link.sent[0], request.encode()) << c.name;
    }
}

}  // namespace
}  // namespace nerio::slac::mmes
