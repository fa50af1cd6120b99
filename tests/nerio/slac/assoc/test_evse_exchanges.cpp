// The supply equipment's exchanges over the in-memory link with a manual
// clock: check order, what is stored, what is sent, the sounding window and
// its averages, the characterisation window, and the trace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nerio/slac/assoc/assoc_test_support.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::slac {
namespace {

using orvexa::test::FakeLink;
using namespace testing;
using Changes = std::vector<std::pair<std::string, SlacValue>>;

// Valid payloads from the vehicle.
std::vector<SlacValue> param_req() {
    // The values stand in the class's payload order: APPLICATION_TYPE, SECURITY_TYPE, RunID. Tests
    // change a field by name through with(), so a value added or moved here shifts what with()
    // replaces.
    return {0, 0, run_id()};
}
// Announces 10 sounds, a TIME_OUT of 6 and RESP_TYPE 1, with the vehicle as forwarding station.
// RESP_TYPE 0 is refused by the start exchange, as the wrong-field table below shows.
std::vector<SlacValue> start_ind() {
    return {0, 0, 10, 6, 1, kPev, run_id()};
}
// `cnt` counts down in the tests, from 9 to 0 for ten sounds; the sound with CNT 0 is the last
// announced one. SenderID and RSVD must be zero to pass the window's checks, while the 16 trailing
// bytes are just a recognisable filler.
std::vector<SlacValue> sound(int cnt) {
    return {0, 0, zeros(17), cnt, run_id(), zeros(8), Bytes(16, 0x5A)};
}
// All 58 groups carry the same value, so the expected average of a window can be worked out from
// one number per profile. `pev` is the vehicle the profile speaks of, not the sender of the frame;
// the sender is given to frame().
std::vector<SlacValue> profile(uint8_t value, MacAddress pev = kPev) {
    return {pev, 58, 0, Bytes(58, value)};
}
// Result 0 accepts the characterisation and 1 rejects it. SOURCE_ADDRESS, RunID and the two zero
// IDs have to match the session before the result is looked at.
std::vector<SlacValue> atten_rsp(int result = 0) {
    return {0, 0, kPev, run_id(), zeros(17), zeros(17), result};
}
// 62 is the accepted MVFLength of a request; the answer carries 86 instead, which is why a request
// with 86 counts as wrong below. PEV_MAC and EVSE_MAC are compared with the session, so kPev and
// kEvse here must agree with what the fixture stores.
std::vector<SlacValue> match_req() {
    return {0, 0, 62, zeros(17), kPev, zeros(17), kEvse, run_id(), zeros(8)};
}

// The destination address is the first six bytes of a frame, so it can be read without knowing the
// frame's class. `f` must hold at least six bytes.
MacAddress decoded_oda(const Bytes& f) {
    return MacAddress::from_bytes(std::span(f).first(6));
}

// Plays the supply equipment at kEvse. The tests queue the vehicle's frames with a delay, then
// call one exchange, which moves the manual clock on as it waits; afterwards they look at the
// session, at link.sent, at the stamps in times() and at the trace.
class EvseTest : public ExchangeTest {
  protected:
    EvseTest() : ExchangeTest(kEvse) {}

    void SetUp() override {
        ExchangeTest::SetUp();
        // The session is built from the key alone, so its own address has to be set here. The
        // match exchange compares the request's EVSE_MAC with it and puts it in the answer. The
        // base SetUp runs first because it clears the stamps and opens the link.
        session.EVSE_MAC = kEvse;
    }

    // The session as after a successful parameter exchange and start.
    void associated_so_far() {
        // Fills in what the later exchanges check against, without running the earlier ones. The
        // stamp is appended, not replaced: the timings of the next exchange run from this newest
        // one, while times().at(0) stays the oldest stamp, so a test that measures from at(0)
        // should call this once.
        session.PEV_MAC = kPev;
        session.RunID = run_id();
        times().push_back({clock.wall(), clock.steady()});
    }
    // Addresses the frame to kEvse; a test that needs a broadcast destination builds it with
    // frame() itself. `delay` is in seconds from the clock's present time, and `from` lets a test
    // put another station's address on an otherwise valid payload.
    void from_pev(const SlacClass& cls, std::vector<SlacValue> payload, double delay = 0,
                  const MacAddress& from = kPev) {
        link.deliver(frame(cls, from, kEvse, std::move(payload)), delay);
    }
};

// Runs the exchange twice on one session, because the interval line depends on whether an earlier
// stamp exists.
TEST_F(EvseTest, ParameterExchangeAnswersAndStores) {
    from_pev(CM_SLAC_PARAM__REQ, param_req(), 0.005);
    ASSERT_TRUE(evse_cm_slac_param(session, link, 250, env));
    EXPECT_EQ(session.PEV_MAC, kPev);
    EXPECT_EQ(session.RunID, run_id());
    ASSERT_EQ(link.sent.size(), 1u);
    const SlacMessage cnf = CM_SLAC_PARAM__CNF.from_bytes(link.sent[0]);
    EXPECT_EQ(cnf.mac("ODA"), kPev);
    EXPECT_EQ(cnf.mac("MSOUND_TARGET"), BROADCAST_MAC);
    EXPECT_EQ(cnf.uint("NUM_SOUNDS"), 10u);
    EXPECT_EQ(cnf.uint("TIME_OUT"), 6u);
    EXPECT_EQ(cnf.uint("RESP_TYPE"), 1u);
    EXPECT_EQ(cnf.mac("FORWARDING_STA"), kPev);
    EXPECT_EQ(cnf.bytes("RunID"), run_id());
    // One stamp for the request received and one for the answer sent; a refused request leaves
    // just the first, as the wrong-field test checks.
    EXPECT_EQ(times().size(), 2u);
    // The first request of the process has no interval line; a later one has.
    const std::string first = take();
    EXPECT_EQ(first.find("Time since last received message:"), std::string::npos);
    EXPECT_NE(first.find("<--- CM_SLAC_PARAM.REQ\nCM_SLAC_PARAM__REQ.ODA: "), std::string::npos);
    EXPECT_NE(first.find("---> CM_SLAC_PARAM.CNF\nCM_SLAC_PARAM__CNF.ODA: 02:00:00:00:00:0E"),
              std::string::npos);
    // The manual clock stands still between the receipt and the answer, so the response time is
    // exactly 0.0.
    EXPECT_NE(first.find("\nTP_match_response: 0.0 (100ms max)\n"), std::string::npos);
    // The stamps of the first exchange were taken at the present clock time, so 1.5 s later the
    // interval reads exactly 1500.0 ms. The second request carries no delay, which would otherwise
    // be added to it.
    clock.advance(1.5);
    from_pev(CM_SLAC_PARAM__REQ, param_req());
    ASSERT_TRUE(evse_cm_slac_param(session, link, 250, env));
    EXPECT_NE(take().find("Time since last received message: 1500.0\n<--- CM_SLAC_PARAM.REQ"),
              std::string::npos);
}

// A message of the right type and run with one bad field ends the exchange with false, without
// waiting for another frame. That differs from frames of another run, which are passed over while
// the wait goes on. The cases with two bad fields pin the order of the checks.
TEST_F(EvseTest, SingleReadExchangesStopAtTheFirstWrongField) {
    struct Case {
        const char* name;
        // The three exchanges share this signature, so one loop can drive them all through a
        // pointer.
        bool (*exchange)(Session&, Link&, double, const ExchangeEnv&);
        const SlacClass* cls;
        std::vector<SlacValue> payload;
        std::string line;  // the one wrong-field line
    };
    const Bytes other_run{9, 9, 9, 9, 9, 9, 9, 9};
    // The expected text also fixes the number format: one-byte fields print two hex digits,
    // MVFLength 86 prints as 0x56, and addresses and IDs print as colon-separated bytes.
    const Case cases[] = {
        {"param: application type", evse_cm_slac_param, &CM_SLAC_PARAM__REQ,
         with(CM_SLAC_PARAM__REQ, param_req(), {{"APPLICATION_TYPE", 2}}),
         "Received wrong APPLICATION_TYPE 0x02"},
        {"param: security type", evse_cm_slac_param, &CM_SLAC_PARAM__REQ,
         with(CM_SLAC_PARAM__REQ, param_req(), {{"SECURITY_TYPE", 1}}),
         "Received wrong SECURITY_TYPE 0x01"},
        {"param: both wrong, the first reported", evse_cm_slac_param, &CM_SLAC_PARAM__REQ,
         with(CM_SLAC_PARAM__REQ, param_req(), {{"APPLICATION_TYPE", 1}, {"SECURITY_TYPE", 1}}),
         "Received wrong APPLICATION_TYPE 0x01"},
        {"start: application type", evse_cm_start_atten_char, &CM_START_ATTEN_CHAR__IND,
         with(CM_START_ATTEN_CHAR__IND, start_ind(), {{"APPLICATION_TYPE", 1}}),
         "Received wrong APPLICATION_TYPE 0x01"},
        {"start: security type", evse_cm_start_atten_char, &CM_START_ATTEN_CHAR__IND,
         with(CM_START_ATTEN_CHAR__IND, start_ind(), {{"SECURITY_TYPE", 1}}),
         "Received wrong SECURITY_TYPE 0x01"},
        {"start: response type", evse_cm_start_atten_char, &CM_START_ATTEN_CHAR__IND,
         with(CM_START_ATTEN_CHAR__IND, start_ind(), {{"RESP_TYPE", 0}}),
         "Received wrong RESP_TYPE 0x00"},
        {"match: application type", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"APPLICATION_TYPE", 1}}),
         "Received wrong APPLICATION_TYPE 0x01"},
        {"match: security type", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"SECURITY_TYPE", 1}}),
         "Received wrong SECURITY_TYPE 0x01"},
        {"match: MVFLength 86", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"MVFLength", 86}}),
         "Received wrong MVFLength 0x56"},
        {"match: PEV_ID", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"PEV_ID", Bytes(17, 1)}}),
         "Received wrong PEV_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
        {"match: PEV_MAC", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"PEV_MAC", kOther}}),
         "Received wrong PEV_MAC 02:00:00:00:00:77"},
        {"match: EVSE_ID", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"EVSE_ID", Bytes(17, 2)}}),
         "Received wrong EVSE_ID 02:02:02:02:02:02:02:02:02:02:02:02:02:02:02:02:02"},
        {"match: EVSE_MAC", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"EVSE_MAC", kOther}}),
         "Received wrong EVSE_MAC 02:00:00:00:00:77"},
        {"match: reserved", evse_cm_slac_match, &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"RSVD", Bytes(8, 3)}}),
         "Received wrong RSVD 03:03:03:03:03:03:03:03"},
        {"match: MAC and reserved both wrong, the first reported", evse_cm_slac_match,
         &CM_SLAC_MATCH__REQ,
         with(CM_SLAC_MATCH__REQ, match_req(), {{"EVSE_MAC", kOther}, {"RSVD", Bytes(8, 1)}}),
         "Received wrong EVSE_MAC 02:00:00:00:00:77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_times();
        // A new session for each case, so that nothing stored by one case can hide a missing check
        // in the next. The link is shared, and stays usable because each case reads the one frame
        // it queues.
        Session s{test_key()};
        s.EVSE_MAC = kEvse;
        // The parameter exchange opens a run and must work with no vehicle and no RunID known. The
        // start and match exchanges compare with both, so these are filled in for them.
        if (c.cls != &CM_SLAC_PARAM__REQ) {
            s.PEV_MAC = kPev;
            s.RunID = run_id();
            times().push_back({clock.wall(), clock.steady()});
        }
        // A copy taken just before the call, against which the fields are compared to show that a
        // refused message stored nothing.
        const Session before = s;
        from_pev(*c.cls, c.payload);
        EXPECT_FALSE(c.exchange(s, link, 250, env));
        const std::string trace = take();
        const auto wrong = lines_starting(trace, {"Received wrong", "Skipping"});
        // Exactly one line proves that checking stopped at the first bad field: for
        // APPLICATION_TYPE 1 with SECURITY_TYPE 1, a second line would appear if the checks went
        // on. The assertion must be fatal, since wrong[0] is read next.
        ASSERT_EQ(wrong.size(), 1u) << trace;
        EXPECT_EQ(wrong[0], c.line);
        // The line comes after the message's arrow and text form.
        EXPECT_LT(trace.find(std::string("<--- ") + std::string(c.cls->dotted)),
                  trace.find(c.line));
        // A refused request gets no answer at all, not even a negative one.
        EXPECT_TRUE(link.sent.empty());
        // Nothing stored; the receipt stamp stays.
        EXPECT_EQ(s.PEV_MAC, before.PEV_MAC);
        EXPECT_EQ(s.RunID, before.RunID);
        EXPECT_EQ(s.NUM_SOUNDS, before.NUM_SOUNDS);
        EXPECT_EQ(s.TIME_OUT, before.TIME_OUT);
        EXPECT_EQ(s.FORWARDING_STA, before.FORWARDING_STA);
        // The parameter case starts with no stamp and ends with 1; the others start with the one
        // pushed above and end with 2.
        EXPECT_EQ(times().size(), c.cls == &CM_SLAC_PARAM__REQ ? 1u : 2u);
    }
}

// Frames that do not belong to this run must cost nothing: no answer, no stamp, nothing stored and
// no extra waiting time. Each stray is tried alone, which must time out, and then followed by a
// valid frame, which must succeed.
TEST_F(EvseTest, FramesOfAnotherRunOrFromNoVehicleAreSkippedAndTheWaitGoesOn) {
    const MacAddress modem{0x00, 0xB0, 0x52, 0x12, 0x34, 0x56};
    // The exchange can refuse the modem's address only when the link knows it, so it is set before
    // the case that uses it as a sender.
    link.modem = modem;
    const Bytes other_run{9, 9, 9, 9, 9, 9, 9, 9};
    // Sent to broadcast, so the destination is the same in the whole group of cases and the
    // sender's address alone decides.
    auto param_from = [&](const MacAddress& from) {
        return frame(CM_SLAC_PARAM__REQ, from, BROADCAST_MAC, param_req());
    };
    struct Case {
        const char* name;
        bool (*exchange)(Session&, Link&, double, const ExchangeEnv&);
        Bytes stray, valid;
        std::string line;
    };
    const std::string not_vehicle = ": not a vehicle address";
    // The start and match strays of another run also carry a second bad field, RESP_TYPE 0 or a
    // foreign EVSE_MAC. Just the RunID line is expected, so RunID has to be checked before those
    // fields; in the other order the exchange would end with false and a foreign run could break
    // off this one.
    const Case cases[] = {
        {"param from broadcast", evse_cm_slac_param, param_from(BROADCAST_MAC), param_from(kPev),
         "Skipping CM_SLAC_PARAM.REQ from FF:FF:FF:FF:FF:FF" + not_vehicle},
        {"param from a multicast group", evse_cm_slac_param,
         param_from({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}), param_from(kPev),
         "Skipping CM_SLAC_PARAM.REQ from 01:00:5E:00:00:01" + not_vehicle},
        {"param from all-zero", evse_cm_slac_param, param_from({}), param_from(kPev),
         "Skipping CM_SLAC_PARAM.REQ from 00:00:00:00:00:00" + not_vehicle},
        {"param from the charger itself", evse_cm_slac_param, param_from(kEvse), param_from(kPev),
         "Skipping CM_SLAC_PARAM.REQ from 02:00:00:00:00:01" + not_vehicle},
        {"param from the charger's modem", evse_cm_slac_param, param_from(modem), param_from(kPev),
         "Skipping CM_SLAC_PARAM.REQ from 00:B0:52:12:34:56" + not_vehicle},
        {"param from the local management address", evse_cm_slac_param,
         param_from(LOCAL_MANAGEMENT_MAC), param_from(kPev),
         "Skipping CM_SLAC_PARAM.REQ from 00:B0:52:00:00:01" + not_vehicle},
        {"start of another run", evse_cm_start_atten_char,
         frame(
             CM_START_ATTEN_CHAR__IND, kOther, BROADCAST_MAC,
             with(CM_START_ATTEN_CHAR__IND, start_ind(), {{"RunID", other_run}, {"RESP_TYPE", 0}})),
         frame(CM_START_ATTEN_CHAR__IND, kPev, BROADCAST_MAC, start_ind()),
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
        {"match of another run", evse_cm_slac_match,
         frame(CM_SLAC_MATCH__REQ, kPev, kEvse,
               with(CM_SLAC_MATCH__REQ, match_req(), {{"EVSE_MAC", kOther}, {"RunID", other_run}})),
         frame(CM_SLAC_MATCH__REQ, kPev, kEvse, match_req()),
         "Received wrong RunID 09:09:09:09:09:09:09:09"},
        // The run's vehicle named as PEV_MAC, but asked by another station:
        // the key would go to a station that did not ask for it.
        {"match asked by another station", evse_cm_slac_match,
         frame(CM_SLAC_MATCH__REQ, kOther, kEvse, match_req()),
         frame(CM_SLAC_MATCH__REQ, kPev, kEvse, match_req()),
         "Skipping CM_SLAC_MATCH.REQ from 02:00:00:00:00:77: not the vehicle of this run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool then_valid : {false, true}) {
            reset_times();
            // The link outlives the cases, so answers of an earlier pass must be dropped before
            // the sent list is checked again.
            link.sent.clear();
            Session s{test_key()};
            s.EVSE_MAC = kEvse;
            if (c.exchange != evse_cm_slac_param) {
                s.PEV_MAC = kPev;
                s.RunID = run_id();
                times().push_back({clock.wall(), clock.steady()});
            }
            const std::size_t stamps = times().size();
            // The stray arrives at 10 ms and the valid frame at 20 ms, both well inside the 250
            // ms, so the second can be reached only if the first did not end the exchange.
            link.deliver(c.stray, 0.01);
            if (then_valid) link.deliver(c.valid, 0.02);
            if (then_valid) {
                EXPECT_TRUE(c.exchange(s, link, 250, env));
            } else {
                const double start = clock.steady();
                // The 250 ms cover the whole call. If the stray at 10 ms restarted the wait, the
                // call would last 260 ms, which the tolerance of 1.1 ms below would catch.
                EXPECT_THROW(c.exchange(s, link, 250, env), TimeoutError);
                // Each wait is rounded up to whole milliseconds.
                EXPECT_NEAR(clock.steady() - start, 0.25, 0.0011);
                EXPECT_EQ(times().size(), stamps);  // the stray costs nothing
                EXPECT_TRUE(link.sent.empty());
            }
            const std::string trace = take();
            // The stray gives exactly one line, and the valid frame adds none.
            EXPECT_EQ(lines_starting(trace, {"Received wrong", "Skipping"}),
                      std::vector<std::string>{c.line})
                << trace;
            // When there is no arrow, find() returns npos, the largest value, so the comparison
            // also holds for the pass that times out.
            EXPECT_GT(trace.find("<---"), trace.find(c.line));  // no arrow before it
            if (c.exchange == evse_cm_slac_param) {
                // The vehicle is taken from the accepted request alone: after a lone stray the
                // field is still empty. The loop below makes sure that no answer went to the
                // stray's sender.
                EXPECT_EQ(s.PEV_MAC, then_valid ? std::optional<MacAddress>(kPev) : std::nullopt);
                for (const Bytes& f : link.sent) EXPECT_EQ(decoded_oda(f), kPev);
            }
        }
    }
}

// Needs no session, so it uses a bare link whose host is kEvse; that host is the charger's own
// address in the table.
TEST(VehicleAddress, OnlyAUnicastStationOtherThanTheChargerAndItsModem) {
    orvexa::test::FakeClock clock;
    FakeLink link(clock, "eth1", kEvse);
    const MacAddress modem{0x00, 0xB0, 0x52, 0x12, 0x34, 0x56};
    struct Case {
        MacAddress address;
        bool valid;
    } cases[] = {
        {kPev, true},                                  // locally administered
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, true},  // globally unique
        {{0x00, 0xB0, 0x52, 0x00, 0x00, 0x02}, true},
        {BROADCAST_MAC, false},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, false},
        {{0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false},  // group and local bits
        {{}, false},
        {kEvse, false},
        {LOCAL_MANAGEMENT_MAC, false},
        {modem, true},  // the modem's address is unknown yet
    };
    // In the first byte, bit 0 marks a group address and bit 1 a locally administered one. 0x02 is
    // therefore a valid single station, while 0x01 and 0x03 are groups and refused.
    // 00:B0:52:00:00:02 passes although it differs from the local management address in the last
    // byte alone: the whole address is compared, not its prefix.
    for (const auto& c : cases)
        EXPECT_EQ(is_vehicle_address(c.address, link), c.valid) << c.address.text();
    // The result depends on what the link knows at the time of the call: the address accepted in
    // the last row is refused as soon as it is set as the modem's.
    link.modem = modem;
    EXPECT_FALSE(is_vehicle_address(modem, link));
}

// A frame of another type ends a single-read exchange with false at once, while silence ends it
// with TimeoutError. Callers have to handle both outcomes.
TEST_F(EvseTest, SingleReadExchangesSkipUnexpectedFramesAndPassTimeOuts) {
    struct Case {
        const char* name;
        bool (*exchange)(Session&, Link&, double, const ExchangeEnv&);
        std::string skip_line;
    } cases[] = {
        {"param", evse_cm_slac_param, "Skipping unexpected message"},
        {"start", evse_cm_start_atten_char, "Skipping unexpected messages"},
        {"match", evse_cm_slac_match, "Skipping unexpected message"},
    };
    Bytes vendor = frame(CM_SLAC_PARAM__REQ, kPev, kEvse, param_req());
    // Bytes 15 and 16 hold the management type, low byte first, so this turns the request into
    // type 0xA000, which has no SLAC class. The rest of the frame stays well formed.
    vendor[15] = 0x00;
    vendor[16] = 0xA0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        associated_so_far();
        // One frame of a known type that none of the three exchanges expects, and one of an
        // unknown type. Both must end in the same way.
        for (const Bytes& f : {frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp()), vendor}) {
            const std::size_t stamps = times().size();
            link.deliver(f);
            EXPECT_FALSE(c.exchange(session, link, 250, env));
            const std::string trace = take();
            // Takes the last line: the search starts before the closing newline and finds the one
            // in front of it. If the trace has a single line, rfind gives npos, and npos + 1 wraps
            // to 0, so the whole text is taken.
            EXPECT_EQ(trace.substr(trace.rfind('\n', trace.size() - 2) + 1), c.skip_line + "\n");
            EXPECT_EQ(trace.find("<---"), std::string::npos);
            // An unexpected frame leaves no stamp, so it cannot shift the timings measured from
            // the last expected message.
            EXPECT_EQ(times().size(), stamps);
        }
        // A silent vehicle: the time-out passes through, nothing printed.
        const std::size_t stamps = times().size();
        // Nothing is queued any more, so the wait runs out.
        EXPECT_THROW(c.exchange(session, link, 250, env), TimeoutError);
        EXPECT_EQ(take(), "");
        EXPECT_EQ(times().size(), stamps);
        EXPECT_TRUE(link.sent.empty());
    }
}

TEST_F(EvseTest, StartIndicationStoresTheSoundingParameters) {
    associated_so_far();
    // 7, 5 and kOther differ from the 10, 6 and kPev of start_ind(), so the checks below show that
    // the values come from this message and are not fixed defaults.
    from_pev(CM_START_ATTEN_CHAR__IND,
             with(CM_START_ATTEN_CHAR__IND, start_ind(),
                  {{"NUM_SOUNDS", 7}, {"TIME_OUT", 5}, {"FORWARDING_STA", kOther}}),
             0.03);
    ASSERT_TRUE(evse_cm_start_atten_char(session, link, 250, env));
    EXPECT_EQ(session.NUM_SOUNDS, 7);
    EXPECT_EQ(session.TIME_OUT, 5);
    EXPECT_EQ(session.FORWARDING_STA, kOther);
    EXPECT_EQ(take().substr(0, 100).find("TT_match_sequence 30.0"),
              std::string::npos);  // after the hex block
    // The start indication is taken without an answer.
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(EvseTest, MatchAnswersWithTheNetworkKey) {
    associated_so_far();
    // 0x3E00 is 62 (0x3E) with its two bytes swapped. match_req() carries plain 62 and is accepted
    // in other tests, so the exchange has to take the length in either byte order.
    from_pev(CM_SLAC_MATCH__REQ, with(CM_SLAC_MATCH__REQ, match_req(), {{"MVFLength", 0x3E00}}));
    ASSERT_TRUE(evse_cm_slac_match(session, link, 250, env));
    ASSERT_EQ(link.sent.size(), 1u);
    const SlacMessage cnf = CM_SLAC_MATCH__CNF.from_bytes(link.sent[0]);
    EXPECT_EQ(cnf.mac("ODA"), kPev);
    // The answer's own length, 86, in the usual byte order even though the request came swapped.
    EXPECT_EQ(cnf.uint("MVFLength"), 86u);
    EXPECT_EQ(cnf.bytes("PEV_ID"), zeros(17));
    EXPECT_EQ(cnf.bytes("EVSE_ID"), zeros(17));
    EXPECT_EQ(cnf.mac("PEV_MAC"), kPev);
    EXPECT_EQ(cnf.mac("EVSE_MAC"), kEvse);
    EXPECT_EQ(cnf.bytes("RunID"), run_id());
    EXPECT_EQ(cnf.bytes("RSVD1"), zeros(8));
    EXPECT_EQ(cnf.uint("RSVD2"), 0u);
    // NID and NMK are what the whole association is for: the vehicle can join the network with
    // them. They come from the session, which got them from test_key().
    EXPECT_EQ(cnf.bytes("NID"), session.NID);
    EXPECT_EQ(cnf.bytes("NMK"), session.NMK);
    const std::string trace = take();
    // The key must stay out of the trace. test_key() starts its NMK with A0 A1, so these two
    // searches cover the field text with colons and the hex block with spaces; the third rules out
    // a line that names the field.
    EXPECT_EQ(trace.find("A0:A1"), std::string::npos);
    EXPECT_EQ(trace.find("A0 A1"), std::string::npos);
    EXPECT_EQ(trace.find("NMK"), std::string::npos);
    // The clock has not moved since associated_so_far() pushed its stamp, so the session time is
    // 0.0.
    EXPECT_NE(trace.find("TT_EVSE_match_session: 0.0 (10s max)\n<--- CM_SLAC_MATCH.REQ\n"),
              std::string::npos);
    EXPECT_NE(trace.find("TP_match_response: 0.0 (100ms max)\n"), std::string::npos);
}

// --- the sounding window ------------------------------------------------------
TEST_F(EvseTest, SoundingWindowEndsAfterTheLastAnnouncedProfile) {
    associated_so_far();
    // Sound 9 arrives at 20 ms and sound 0 at 200 ms, each followed 1 ms later by its profile. Odd
    // counts give the value 11 and even ones 10.
    for (int cnt = 9; cnt >= 0; --cnt) {
        from_pev(CM_MNBC_SOUND__IND, sound(cnt), 0.02 * (10 - cnt));
        link.deliver(
            frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, profile(static_cast<uint8_t>(10 + cnt % 2))),
            0.02 * (10 - cnt) + 0.001);
    }
    from_pev(CM_START_ATTEN_CHAR__IND, start_ind(), 0.5);  // never read
    ASSERT_TRUE(evse_cm_mnbc_sound(session, link, env));
    EXPECT_EQ(session.sounds, 10);
    EXPECT_EQ(session.NumGroups, 58);
    // Five 10s and five 11s: 10.5 rounds to the even 10.
    EXPECT_EQ(*session.AAG, std::vector<uint32_t>(58, 10));
    // The start indication at 500 ms is still queued, so the window closed before it, on the last
    // profile and not on the clock.
    EXPECT_EQ(link.pending(), 1u);
    const std::string trace = take();
    // Twenty frames are accepted, and a running line follows each one except the last, which ends
    // the window.
    EXPECT_EQ(lines_starting(trace, {"Current TT_EVSE_match_mnbc:"}).size(), 19u);
    // The number after a profile's arrow counts from 0, so the tenth profile shows 9. The 28
    // characters compared are this one line with its newline.
    EXPECT_EQ(mask_ms(trace.substr(trace.rfind("<--- CM_ATTEN_PROFILE.IND"))).substr(0, 28),
              "<--- CM_ATTEN_PROFILE.IND 9\n");
    EXPECT_EQ(mask_ms(lines_starting(trace, {"TT_EVSE_match_mnbc:"}).at(0)),
              "TT_EVSE_match_mnbc: <ms> (1150ms max)");
    // at(0) is the stamp pushed before the window. 200 ms for the sound with CNT 0 plus 1 ms for
    // its profile give 0.201 s, far from the limit of 1.15 s.
    EXPECT_NEAR(clock.steady() - times().at(0).steady, 0.201, 1e-9);
}

// An exact half goes to the even neighbour: 10 and 11 average 10.5 and give 10, while 11 and 12
// average 11.5 and give 12. Other fractions go to the nearest whole number, so 34 / 3 sums such as
// 255, 255, 254 give 255.
TEST_F(EvseTest, SoundingWindowAveragesHalvesToEven) {
    struct Case {
        std::vector<uint8_t> values;
        uint32_t mean;
    } cases[] = {
        {{10, 11, 12}, 11}, {{10, 11}, 10},    {{11, 12}, 12},         {{22, 23}, 22},
        {{23, 24}, 24},     {{7}, 7},          {{255, 255, 254}, 255}, {{0, 1, 1, 1}, 1},
        {{1, 2, 2, 2}, 2},  {{0, 0, 1, 2}, 1},  // 0.75 up; 1.75 up; 0.75 again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        // Each window runs the clock to its limit, so the next one needs a fresh stamp to start
        // from; with the old one it would be over before it read a frame.
        associated_so_far();
        double at = 0.01;
        for (uint8_t v : c.values) {
            Bytes groups(58, v);
            // The last group mirrors the others, which shows that each group is averaged on its
            // own. With the values 10 and 11 it holds 245 and 244, a mean of 244.5, and so gives
            // 244.
            groups[57] = static_cast<uint8_t>(255 - v);
            link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, {kPev, 58, 0, groups}), at);
            at += 0.01;
        }
        ASSERT_TRUE(evse_cm_mnbc_sound(session, link, env));
        // `sounds` counts the accepted profiles: no sound message is sent in this test at all.
        // With no CNT 0 to end it early, the window runs out on the clock and still succeeds.
        EXPECT_EQ(session.sounds, static_cast<int>(c.values.size()));
        EXPECT_EQ(session.AAG->at(0), c.mean);
        EXPECT_EQ(session.AAG->at(56), c.mean);
        uint32_t sum = 0;
        for (uint8_t v : c.values) sum += 255u - v;
        const double q = static_cast<double>(sum) / static_cast<double>(c.values.size());
        // nearbyint() follows the current rounding mode, by default to nearest with halves to
        // even, so it works out the same rule independently of the code under test.
        EXPECT_EQ(session.AAG->at(57),
                  static_cast<uint32_t>(std::nearbyint(q)));  // FE_TONEAREST: halves to even
        // Drops this case's trace so that it does not pile up in the next one.
        take();
    }
}

// Each frame below fails one check, and the window must go on after it as if it had not come. Just
// two profiles count, 20 and 30, so one wrongly counted frame would show in the average.
TEST_F(EvseTest, SoundingWindowSkipsWhatFailsItsChecks) {
    associated_so_far();
    // Profiles are compared with the modem's address once it is known. Setting it to kEvse makes
    // the usual sender valid and kOther a stranger.
    link.modem = kEvse;  // the profiles' source
    double at = 0.0;
    // Places the frames 10 ms apart in the order they are written, which is also the order of the
    // expected trace lines.
    auto next = [&] { return at += 0.01; };
    // A sound of this run from another station, a profile from another
    // station than the local modem: not counted.
    from_pev(CM_MNBC_SOUND__IND, sound(4), next(), kOther);
    // If this profile were counted, the average would be (90 + 20 + 30) / 3, about 47, instead of
    // 25.
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kOther, kEvse, profile(90)), next());
    // A sound from another run with CNT 0: not counted, no early end.
    from_pev(CM_MNBC_SOUND__IND, with(CM_MNBC_SOUND__IND, sound(0), {{"RunID", Bytes(8, 9)}}),
             next());
    from_pev(CM_MNBC_SOUND__IND, with(CM_MNBC_SOUND__IND, sound(5), {{"SenderID", Bytes(17, 1)}}),
             next());
    from_pev(CM_MNBC_SOUND__IND, with(CM_MNBC_SOUND__IND, sound(5), {{"RSVD", Bytes(8, 1)}}),
             next());
    // The sender is right here, but the profile speaks of another vehicle, which is a separate
    // check from the one on the sender.
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, profile(40, kOther)), next());
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse,
                       with(CM_ATTEN_PROFILE__IND, profile(40), {{"NumGroups", 57}})),
                 next());
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse,
                       with(CM_ATTEN_PROFILE__IND, profile(40), {{"RSVD", 1}})),
                 next());
    from_pev(CM_START_ATTEN_CHAR__IND, start_ind(), next());  // the vehicle's repeated start
    Bytes vendor = frame(CM_SLAC_PARAM__REQ, kPev, kEvse, param_req());
    // Only the high byte changes; the low byte 0x64 of the request's type stays, which gives the
    // 0xA064 in the expected trace.
    vendor[16] = 0xA0;
    link.deliver(vendor, next());
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, profile(20)),
                 next());  // the one that counts
    // CNT 0 announces that the vehicle is done, but the window stays open for the profile that
    // belongs to this sound.
    from_pev(CM_MNBC_SOUND__IND, sound(0), next());
    // After the sound with CNT 0, a failing profile does not end the window;
    // the next accepted one does.
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, profile(40, kOther)), next());
    link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, profile(30)), next());
    from_pev(CM_MNBC_SOUND__IND, sound(1), next());  // after the end: not read
    ASSERT_TRUE(evse_cm_mnbc_sound(session, link, env));
    EXPECT_EQ(session.sounds, 2);
    // (20 + 30) / 2 = 25, from the two accepted profiles.
    EXPECT_EQ(session.AAG->at(0), 25u);
    // The sound queued after the last accepted profile is left unread, which shows where the
    // window ended.
    EXPECT_EQ(link.pending(), 1u);
    const std::string trace = take();
    EXPECT_EQ(
        lines_starting(trace, {"Received wrong", "Rejecting", "Ingoring", "Skipping", "Ignoring"}),
        (std::vector<std::string>{
            "Skipping CM_MNBC_SOUND.IND from 02:00:00:00:00:77: not the vehicle of this run",
            "Skipping CM_ATTEN_PROFILE.IND from 02:00:00:00:00:77: not the local modem",
            "Received wrong RunID 09:09:09:09:09:09:09:09",
            "Received wrong SenderID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01",
            "Received wrong RSVD 01:01:01:01:01:01:01:01",
            "Rejecting message from wrong EV. MAC: 02:00:00:00:00:77",
            "Received wrong NumGroups 0x39",
            "Received wrong RSVD 0x01",
            "Ingoring unexpected message",
            "Ignoring unknown SLAC type 0xA064",
            "Skipping unexpected message",
            "Rejecting message from wrong EV. MAC: 02:00:00:00:00:77",
        }));
    // A running line only after the passes not ended by a failed check: the
    // repeated start, the refused frame, the accepted profile and sound.
    EXPECT_EQ(lines_starting(trace, {"Current TT_EVSE_match_mnbc:"}).size(), 4u);
    // The unexpected message is still written out in its text form, directly after the line that
    // reports it.
    EXPECT_NE(trace.find("Ingoring unexpected message\nCM_START_ATTEN_CHAR__IND.ODA:"),
              std::string::npos);
    // A sound's arrow line shows its CNT, a profile's shows its index from 0; here the second
    // accepted profile gives 1.
    EXPECT_NE(trace.find("<--- CM_MNBC_SOUND.IND 0\n"), std::string::npos);
    EXPECT_NE(trace.find("<--- CM_ATTEN_PROFILE.IND 1\n"), std::string::npos);
}

TEST_F(EvseTest, SoundingWindowClosesOnTheClock) {
    associated_so_far();
    // Leftovers of an earlier window, to show that a new one does not carry them on.
    session.sounds = 4;
    session.NumGroups = 58;
    // No profile arrived, so there is nothing to average and the result is false. The averages are
    // still set, to 58 zeros.
    EXPECT_FALSE(evse_cm_mnbc_sound(session, link, env));
    EXPECT_EQ(session.sounds, 0);  // reset at the start
    EXPECT_EQ(*session.AAG, std::vector<uint32_t>(58, 0));
    EXPECT_NEAR(clock.steady() - times().at(0).steady, 1.15, 1e-6);
    const std::string trace = take();
    // With no frame read there is no running line, just the closing one. The milliseconds are
    // masked here; the next check looks at the first two digits alone, because the exact value may
    // carry rounding noise.
    EXPECT_EQ(mask_ms(trace), "TT_EVSE_match_mnbc: <ms> (1150ms max)\n");
    EXPECT_EQ(trace.substr(0, 22), "TT_EVSE_match_mnbc: 11");
    // The stamp pushed before the window and the one it adds when it closes.
    EXPECT_EQ(times().size(), 2u);

    // Started more than 1.15 s after the last stamp: nothing is read.
    clock.advance(2);
    from_pev(CM_MNBC_SOUND__IND, sound(9));
    // The window starts at the newest stamp, here 1.5 s ago, so its 1.15 s are already over when
    // it is called. The queued sound must stay unread even though it is ready at once.
    times().push_back({clock.wall() - 1.5, clock.steady() - 1.5});
    EXPECT_FALSE(evse_cm_mnbc_sound(session, link, env));
    EXPECT_EQ(link.pending(), 1u);
    EXPECT_EQ(take(), "TT_EVSE_match_mnbc: 1500.0 (1150ms max)\n");
}

// Covers a window that is still open at the loop test but over when the time left is worked out.
// The negative time must close the window and not be handed on as a wait.
TEST(WindowDeadline, PassedBetweenTwoClockReadsEndsTheWindow) {
    // This test has no fixture, and the stamps are shared by the whole process, so it clears them
    // here and again at its end.
    reset_times();
    // The clock moves on by 10 ms at every read, as a real one does between
    // the window's loop test and its reading of the time left.
    orvexa::test::FakeClock clock;
    clock.tick = 0.01;
    FakeLink link(clock, "eth1", kEvse);
    orvexa::test::FakeRandom random;
    std::ostringstream out;
    const ExchangeEnv env{clock, random, out};
    Session session{test_key()};
    session.PEV_MAC = kPev;
    session.RunID = run_id();
    const double start = clock.now();
    times().push_back({clock.wall(), start});
    // The loop test reads 1.149 s into the window (still open), the time
    // left is then read 10 ms later: -9 ms.
    clock.set(start + 1.149);
    // Due only after 100 s. A wait past the window's end would run the clock up to this frame,
    // which the limit of 2.0 s and the pending count below would reveal.
    link.deliver(frame(CM_MNBC_SOUND__IND, kPev, kEvse,
                       {0, 0, zeros(17), 9, run_id(), zeros(8), Bytes(16, 0)}),
                 100);
    EXPECT_FALSE(evse_cm_mnbc_sound(session, link, env));
    EXPECT_EQ(link.pending(), 1u);  // not waited for
    EXPECT_LT(clock.now() - start, 2.0);
    EXPECT_EQ(out.str().find("CM_MNBC_SOUND"), std::string::npos) << out.str();
    reset_times();
}

// The count is sent later in a field of one byte, so it has to stop at 255. The extra profiles
// must leave the averages alone too, or the sums would no longer fit the count.
TEST_F(EvseTest, SoundingWindowCountsAtMost255Profiles) {
    associated_so_far();
    // 300 profiles, 1 ms apart, all fall inside the 1.15 s. The first 255 carry 200 and the rest
    // 0, so averaging all of them would give 170 instead of 200.
    for (int i = 0; i < 300; ++i)
        link.deliver(frame(CM_ATTEN_PROFILE__IND, kEvse, kEvse, profile(i < 255 ? 200 : 0)),
                     0.001 * (i + 1));
    ASSERT_TRUE(evse_cm_mnbc_sound(session, link, env));
    EXPECT_EQ(session.sounds, 255);
    EXPECT_EQ(*session.AAG, std::vector<uint32_t>(58, 200));
    take();
    // The characterisation still encodes.
    link.on_send = [](FakeLink& l, std::span<const uint8_t>) {
        l.deliver(frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp()), 0.01);
    };
    EXPECT_TRUE(evse_cm_atten_char(session, link, env));
    // The sounding window sends nothing, so the first frame sent is the characterisation.
    EXPECT_EQ(CM_ATTEN_CHAR__IND.from_bytes(link.sent.at(0)).uint("NUM_SOUNDS"), 255u);
}

// --- the characterisation ---------------------------------------------------
class AttenCharTest : public EvseTest {
  protected:
    // Puts the result of a sounding window straight into the session: 3 profiles and 58 groups.
    // Group i holds the value i, so a group in the wrong place of the sent frame would be noticed.
    void SetUp() override {
        EvseTest::SetUp();
        associated_so_far();
        session.sounds = 3;
        session.NumGroups = 58;
        session.AAG = std::vector<uint32_t>(58);
        for (std::size_t i = 0; i < 58; ++i) (*session.AAG)[i] = static_cast<uint32_t>(i);
    }
    // The vehicle answers each send with these frames, `gap` seconds apart.
    void answer_with(std::vector<Bytes> frames, double gap = 0.015625) {
        // The frames are captured by value because the hook stays in the link after this function
        // has returned. The default gap is 1/64 s, which a double holds exactly, so the trace can
        // be compared as 15.625 without rounding noise.
        link.on_send = [frames, gap](FakeLink& l, std::span<const uint8_t>) {
            double at = gap;
            for (const auto& f : frames) {
                l.deliver(f, at);
                at += gap;
            }
        };
    }
};

TEST_F(AttenCharTest, SendsTheAveragesAndTakesTheResponse) {
    answer_with({frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp())});
    ASSERT_TRUE(evse_cm_atten_char(session, link, env));
    ASSERT_EQ(link.sent.size(), 1u);
    const SlacMessage ind = CM_ATTEN_CHAR__IND.from_bytes(link.sent[0]);
    EXPECT_EQ(ind.mac("ODA"), kPev);
    // SOURCE_ADDRESS names the vehicle although the supply equipment sends the frame.
    EXPECT_EQ(ind.mac("SOURCE_ADDRESS"), kPev);
    EXPECT_EQ(ind.bytes("RunID"), run_id());
    EXPECT_EQ(ind.bytes("SOURCE_ID"), zeros(17));
    EXPECT_EQ(ind.bytes("RESP_ID"), zeros(17));
    EXPECT_EQ(ind.uint("NUM_SOUNDS"), 3u);
    EXPECT_EQ(ind.uint("NumGroups"), 58u);
    // The last group, to show that all 58 were written in order.
    EXPECT_EQ(ind.bytes("AAG")[57], 57);
    const std::string trace = take();
    // The prefix 000000 picks the lines of the hex blocks. In the first block 03 at offset 0x45 is
    // the number of sounds, 3A after it is 58 groups, and the averages run from 00 to 39 at offset
    // 0x80. A frame's hex block comes before the arrow when it is received, and after it when it
    // is sent.
    EXPECT_EQ(lines_starting(trace, {"--->", "<---", "TP_", "TT_", "000000"}),
              (std::vector<std::string>{
                  "---> CM_ATTEN_CHAR.IND",
                  "00000000 02 00 00 00 00 0E 02 00 00 00 00 01 88 E1 01 6E",
                  "00000010 60 00 00 00 00 02 00 00 00 00 0E 11 22 33 44 55",
                  "00000020 66 77 88 00 00 00 00 00 00 00 00 00 00 00 00 00",
                  "00000030 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                  "00000040 00 00 00 00 00 03 3A 00 01 02 03 04 05 06 07 08",
                  "00000050 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18",
                  "00000060 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28",
                  "00000070 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38",
                  "00000080 39",
                  "TP_EVSE_avg_atten_calc: 0.0 (100ms max)",
                  "00000000 02 00 00 00 00 01 02 00 00 00 00 0E 88 E1 01 6F",
                  "00000010 60 00 00 00 00 02 00 00 00 00 0E 11 22 33 44 55",
                  "00000020 66 77 88 00 00 00 00 00 00 00 00 00 00 00 00 00",
                  "00000030 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                  "00000040 00 00 00 00 00 00",
                  "TT_match_response: 15.625 (200ms max)",
                  "<--- CM_ATTEN_CHAR.RSP",
              }));
}

TEST_F(AttenCharTest, WrongResponsesAreSkippedUntilAValidOne) {
    struct Case {
        const char* field;
        SlacValue value;
        std::string line;
    };
    const Case cases[] = {
        {"APPLICATION_TYPE", 1, "Received wrong APPLICATION_TYPE 0x01"},
        {"SECURITY_TYPE", 1, "Received wrong SECURITY_TYPE 0x01"},
        {"SOURCE_ADDRESS", kOther, "Received wrong SOURCE_ADDRESS 02:00:00:00:00:77"},
        {"RunID", Bytes(8, 9), "Received wrong RunID 09:09:09:09:09:09:09:09"},
        {"SOURCE_ID", Bytes(17, 1),
         "Received wrong SOURCE_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
        {"RESP_ID", Bytes(17, 1),
         "Received wrong RESP_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The wrong response also carries Result 1. If the result were read before the other
        // checks, the exchange would end as rejected instead of waiting for the valid response.
        // The frame of another type in between must not end it either.
        answer_with({frame(CM_ATTEN_CHAR__RSP, kPev, kEvse,
                           with(CM_ATTEN_CHAR__RSP, atten_rsp(1), {{c.field, c.value}})),
                     frame(CM_SLAC_PARAM__REQ, kPev, kEvse, param_req()),
                     frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp())});
        EXPECT_TRUE(evse_cm_atten_char(session, link, env));
        const std::string trace = take();
        // The valid response is the third frame, so it arrives at 3 × 15.625 = 46.875 ms, counted
        // from the send and not from the last skipped frame.
        EXPECT_EQ(
            lines_starting(trace, {"Received wrong", "Skipping", "<---", "TT_", "EV rejected"}),
            (std::vector<std::string>{c.line, "Skipping unexpected message",
                                      "TT_match_response: 46.875 (200ms max)",
                                      "<--- CM_ATTEN_CHAR.RSP"}));
        // The text form is written for the accepted response alone; the skipped one, with its
        // Result 1, must not appear.
        EXPECT_NE(trace.find("CM_ATTEN_CHAR__RSP.Result: 0x00"), std::string::npos);
        EXPECT_EQ(trace.find("CM_ATTEN_CHAR__RSP.Result: 0x01"), std::string::npos);
    }
}

// Running out of time gives false here, not the TimeoutError of the single-read exchanges.
TEST_F(AttenCharTest, NoValidResponseInTheWindow) {
    // Silent; only wrong answers; a valid answer too late.
    const std::vector<std::vector<Bytes>> scripts{
        {},
        {frame(CM_ATTEN_CHAR__RSP, kOther, kEvse,
               with(CM_ATTEN_CHAR__RSP, atten_rsp(), {{"SOURCE_ADDRESS", kOther}}))},
        {frame(CM_SLAC_MATCH__REQ, kPev, kEvse, match_req())},
    };
    for (const auto& script : scripts) {
        answer_with(script, 0.05);
        const double start = clock.steady();
        // The wrong answers come at 50 ms. The window still closes 200 ms after the send;
        // restarting it at each frame would give 250 ms.
        EXPECT_FALSE(evse_cm_atten_char(session, link, env));
        // The last wait is rounded up to a whole millisecond.
        EXPECT_NEAR(clock.steady() - start, 0.2, 0.0011);
        const std::string trace = take();
        EXPECT_EQ(trace.substr(trace.rfind('\n', trace.size() - 2) + 1),
                  "Did not received expected CM_ATTEN_CHAR__RSP\n");
        EXPECT_EQ(trace.find("<--- CM_ATTEN_CHAR.RSP"), std::string::npos);
    }
    // Valid, but 50 ms after the window has closed, so it must be left unread in the queue.
    answer_with({frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp())}, 0.25);
    EXPECT_FALSE(evse_cm_atten_char(session, link, env));
    EXPECT_EQ(link.pending(), 1u);
}

// A rejection that passes the checks is a final answer: the exchange stops at 15.625 ms and does
// not wait for another response. The message is traced like an accepted one, with the rejection
// line right after its text form.
TEST_F(AttenCharTest, RejectedByTheVehicle) {
    answer_with({frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp(1))});
    EXPECT_FALSE(evse_cm_atten_char(session, link, env));
    const std::string trace = take();
    EXPECT_EQ(lines_starting(trace, {"TT_", "<---", "EV rejected"}),
              (std::vector<std::string>{"TT_match_response: 15.625 (200ms max)",
                                        "<--- CM_ATTEN_CHAR.RSP", "EV rejected SLAC process :("}));
    EXPECT_NE(trace.find("CM_ATTEN_CHAR__RSP.Result: 0x01\nEV rejected SLAC process :(\n"),
              std::string::npos);
}

// --- a whole association's trace ---------------------------------------------
TEST_F(EvseTest, WholeAssociationTraceMatchesTheGolden) {
    // The vehicle's side, scripted on the fake clock.
    from_pev(CM_SLAC_PARAM__REQ, param_req(), 0.1);
    // The vehicle reacts to what is sent, so its delays count from the supply equipment's own
    // frames. The type is read from bytes 15 and 16, low byte first.
    link.on_send = [](FakeLink& l, std::span<const uint8_t> sent) {
        const uint16_t mmtype = static_cast<uint16_t>(sent[15] | sent[16] << 8);
        if (mmtype == CM_SLAC_PARAM__CNF.mmtype) {
            // Three start indications at 30, 50 and 70 ms. The start exchange takes the first and
            // returns, so the other two are read by the sounding window as unexpected messages.
            for (int i = 0; i < 3; ++i)
                l.deliver(frame(CM_START_ATTEN_CHAR__IND, kPev, BROADCAST_MAC, start_ind()),
                          0.03 + 0.02 * i);
            for (int cnt = 9; cnt >= 0; --cnt) {
                const double at = 0.1 + 0.02 * (9 - cnt);
                l.deliver(frame(CM_MNBC_SOUND__IND, kPev, BROADCAST_MAC, sound(cnt)), at);
                // The profiles carry 29 down to 20, whose mean 24.5 rounds to the even 24. Each
                // comes 2 ms after its sound, so the one for CNT 0 ends the window.
                l.deliver(frame(CM_ATTEN_PROFILE__IND, LOCAL_MANAGEMENT_MAC, kEvse,
                                profile(static_cast<uint8_t>(20 + cnt))),
                          at + 0.002);
            }
        } else if (mmtype == CM_ATTEN_CHAR__IND.mmtype) {
            l.deliver(frame(CM_ATTEN_CHAR__RSP, kPev, kEvse, atten_rsp()), 0.015);
            // Queued together with the response but due 185 ms after it, which is within the 250
            // ms of the match exchange. The characterisation returns at 15 ms and so does not
            // swallow this request.
            l.deliver(frame(CM_SLAC_MATCH__REQ, kPev, kEvse, match_req()), 0.2);
        }
    };
    // The order matters: each exchange checks against what the earlier ones stored in the session.
    // The assertions are fatal because a failed step would leave the rest waiting for frames that
    // do not come.
    ASSERT_TRUE(evse_cm_slac_param(session, link, 250, env));
    ASSERT_TRUE(evse_cm_start_atten_char(session, link, 250, env));
    ASSERT_TRUE(evse_cm_mnbc_sound(session, link, env));
    ASSERT_TRUE(evse_cm_atten_char(session, link, env));
    ASSERT_TRUE(evse_cm_slac_match(session, link, 250, env));
    session.print_out(out);
    // The milliseconds are masked, so the golden file fixes the lines, their order and the message
    // contents, but not the timings.
    const std::string trace = mask_ms(take());
    const std::string path = std::string(ORVEXA_TEST_DATA_DIR) + "/slac/evse_association.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(trace, golden.str());
    // With ORVEXA_WRITE_GOLDEN set, a differing trace replaces the golden file. The comparison
    // above has already failed by then, so this run still reports the difference and the next one
    // compares with the new file.
    if (trace != golden.str() && std::getenv("ORVEXA_WRITE_GOLDEN")) std::ofstream(path) << trace;
}

}  // namespace
}  // namespace nerio::slac
