// The vehicle's exchanges and the key setting over the in-memory link with a
// manual clock: check order, results, what is stored and sent, pacing.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "nerio/slac/assoc/assoc_test_support.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::slac {
namespace {

using orvexa::test::FakeLink;
using namespace testing;

// Valid answers of the supply equipment to the vehicle kPev.
std::vector<SlacValue> param_cnf() {
    // Values are positional, in the codec's field order; tests override single ones by name
    // through with(). The valid set is 10 sounds, time-out 6, response type 1 and kPev as
    // forwarding station.
    return {BROADCAST_MAC, 10, 6, 1, kPev, 0, 0, run_id()};
}
// Reports 9 sounds rather than the 10 in param_cnf, so a test can tell that the stored count came
// from this message.
std::vector<SlacValue> atten_ind() {
    Bytes aag(58);
    // Group i holds i + 1, so each of the 58 values differs and a shifted or truncated copy shows:
    // the last one, index 57, must be 58.
    for (std::size_t i = 0; i < 58; ++i) aag[i] = static_cast<uint8_t>(i + 1);
    return {0, 0, kPev, run_id(), zeros(17), zeros(17), 9, 58, aag};
}
// The key is one byte repeated sixteen times, which lets a test search a whole trace for two
// adjacent key bytes and so catch a leak at any position. The 86 is the MVFLength that a
// confirmation must carry.
std::vector<SlacValue> match_cnf() {
    Bytes nmk(16, 0x5C), nid{1, 2, 3, 4, 5, 6, 7};
    return {0, 0, 86, zeros(17), kPev, zeros(17), kEvse, run_id(), zeros(8), nid, 0, nmk};
}

// Runs the exchanges as station kPev. Each test scripts the frames that will arrive, calls one
// exchange, then checks its result, the session, link.sent and the printed trace.
class PevTest : public ExchangeTest {
  protected:
    PevTest() : ExchangeTest(kPev) {}

    // The base set-up goes first, so that the run id and vehicle address assigned here are the
    // ones that stand. Answers built with run_id() then belong to this session's run.
    void SetUp() override {
        ExchangeTest::SetUp();
        session.RunID = run_id();
        session.PEV_MAC = kPev;
    }
    // The supply equipment answers the next send with `f`, `delay` later.
    void answer(Bytes f, double delay = 0.015625) {
        // Frame and delay are captured by value because the hook runs later, inside the exchange's
        // send, when the arguments of answer() are gone. The default delay is 1/64 s, exact in
        // binary, so traces show precisely 15.625 ms.
        link.on_send = [f, delay](FakeLink& l, std::span<const uint8_t>) {
            l.deliver(f, delay);
            // One shot: a second send gets no answer unless the test arms the hook again. This
            // stays the last statement, since clearing the hook can destroy the closure that holds
            // f.
            l.on_send = nullptr;
        };
    }
};

using Changes = std::vector<std::pair<std::string, SlacValue>>;

TEST_F(PevTest, ParameterExchange) {
    // NUM_SOUNDS is changed to 7 so that the session value checked below can only come from this
    // confirmation, not from the usual 10.
    answer(frame(CM_SLAC_PARAM__CNF, kEvse, kPev,
                 with(CM_SLAC_PARAM__CNF, param_cnf(), {{"NUM_SOUNDS", 7}, {"TIME_OUT", 6}})));
    ASSERT_EQ(pev_cm_slac_param(session, link, 250, env), std::optional<bool>(true));
    EXPECT_EQ(session.NUM_SOUNDS, 7);
    EXPECT_EQ(session.FORWARDING_STA, kPev);
    const SlacMessage req = CM_SLAC_PARAM__REQ.from_bytes(link.sent.at(0));
    // The request is broadcast because the vehicle does not know its supply equipment yet; that
    // address is learnt from the attenuation characterisation.
    EXPECT_EQ(req.mac("ODA"), BROADCAST_MAC);
    EXPECT_EQ(req.bytes("RunID"), run_id());
    EXPECT_EQ(lines_starting(take(), {"--->", "<---", "TP_", "TT_"}),
              (std::vector<std::string>{"---> CM_SLAC_PARAM.REQ", "TP_EV_SLAC_init: 0.0 (10s max)",
                                        "TT_match_response 15.625 (200ms max)",
                                        "<--- CM_SLAC_PARAM.CNF"}));
    // A completed parameter exchange leaves three time stamps. The skipping test below expects the
    // same number, which shows that a skipped frame adds none.
    EXPECT_EQ(times().size(), 3u);
}

// Each case spoils one or two fields. The two-field cases fix the order: MSOUND_TARGET is reported
// before TIME_OUT, and TIME_OUT before RESP_TYPE, with only the first fault printed.
TEST_F(PevTest, ParameterConfirmationChecksInOrder) {
    struct Case {
        Changes changes;
        std::string line;
    } cases[] = {
        {{{"MSOUND_TARGET", kEvse}}, "Received wrong MSOUND_TARGET, ignoring"},
        {{{"MSOUND_TARGET", kEvse}, {"TIME_OUT", 5}}, "Received wrong MSOUND_TARGET, ignoring"},
        {{{"TIME_OUT", 5}}, "Received wrong TIME_OUT 0x05"},
        {{{"TIME_OUT", 5}, {"RESP_TYPE", 0}}, "Received wrong TIME_OUT 0x05"},
        {{{"RESP_TYPE", 0}}, "Received wrong RESP_TYPE 0x00"},
        {{{"FORWARDING_STA", kOther}}, "Received wrong FORWARDING_STA 02:00:00:00:00:77"},
        {{{"APPLICATION_TYPE", 1}}, "Received wrong APPLICATION_TYPE 0x01"},
        {{{"SECURITY_TYPE", 1}}, "Received wrong SECURITY_TYPE 0x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Reset for each case, so no round starts from a sound count left behind by an earlier
        // one.
        session.NUM_SOUNDS = 10;
        answer(frame(CM_SLAC_PARAM__CNF, kEvse, kPev,
                     with(CM_SLAC_PARAM__CNF, param_cnf(), c.changes)));
        EXPECT_EQ(pev_cm_slac_param(session, link, 250, env), std::optional<bool>(false));
        const std::string trace = take();
        EXPECT_EQ(lines_starting(trace, {"Received wrong"}), std::vector<std::string>{c.line});
        // The refusal must be the very last output. The final c.line.size() + 1 characters are the
        // line and its newline, so anything printed afterwards would fail here.
        EXPECT_EQ(trace.substr(trace.size() - c.line.size() - 1), c.line + "\n");
        // Some cases send 5, yet the session keeps 6, and FORWARDING_STA stays empty: a refused
        // confirmation does not reach these fields.
        EXPECT_EQ(session.TIME_OUT, 6);
        EXPECT_FALSE(session.FORWARDING_STA.has_value());
    }
}

TEST_F(PevTest, AnAttemptSkipsWhatItCannotUseUntilItsOneDeadline) {
    // A frame of another kind is printed and skipped; the answer after it
    // within the deadline is taken.
    link.on_send = [](FakeLink& l, std::span<const uint8_t>) {
        // The foreign frame arrives at 10 ms and the real answer at 125 ms. The trace must then
        // show 125.0, so the response time is measured from the request and not from the skipped
        // frame.
        l.deliver(frame(CM_ATTEN_CHAR__IND, kEvse, kPev, atten_ind()), 0.01);
        l.deliver(frame(CM_SLAC_PARAM__CNF, kEvse, kPev, param_cnf()), 0.125);
        l.on_send = nullptr;
    };
    EXPECT_EQ(pev_cm_slac_param(session, link, 250, env), std::optional<bool>(true));
    EXPECT_EQ(
        lines_starting(take(), {"TP_", "TT_", "Skipping"}),
        (std::vector<std::string>{"TP_EV_SLAC_init: 0.0 (10s max)", "Skipping unexpected message",
                                  "TT_match_response 125.0 (200ms max)"}));
    EXPECT_EQ(times().size(), 3u);

    // A steady trickle of foreign frames does not move the deadline: the
    // attempt ends 250 ms after it began, one request sent.
    struct Case {
        // sends is the number of requests one attempt puts out. It is 0 for atten_char, which
        // waits for the equipment to speak first and sends only a response to a frame it accepts.
        const char* name;
        std::function<std::optional<bool>()> attempt;
        std::size_t sends;
    } cases[] = {
        {"param", [&] { return pev_cm_slac_param(session, link, 250, env); }, 1},
        {"atten_char", [&] { return pev_cm_atten_char(session, link, 250, env); }, 0},
        {"match", [&] { return pev_cm_slac_match(session, link, 250, env); }, 1},
        {"set_key", [&] { return std::optional<bool>(cm_set_key(session, link, 250, env)); }, 1},
    };
    // The match request is addressed to this station, so it has to be set before that case runs.
    session.EVSE_MAC = kEvse;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.sent.clear();
        // Forty frames 60 ms apart cover 2.34 s, far beyond the 250 ms limit. If each frame
        // restarted the wait, the attempt would run on until the trickle ended.
        for (int i = 0; i < 40; ++i)
            link.deliver(frame(CM_START_ATTEN_CHAR__IND, kOther, BROADCAST_MAC,
                               {0, 0, 10, 6, 1, kOther, Bytes(8, 0xEE)}),
                         0.06 * i);
        const double start = clock.steady();
        EXPECT_THROW(c.attempt(), TimeoutError);
        // The clock is manual, so the elapsed time is nearly exact; the tolerance allows just over
        // one millisecond around the deadline.
        EXPECT_NEAR(clock.steady() - start, 0.25, 0.0011);
        EXPECT_EQ(link.sent.size(), c.sends);
        // Frames at 0, 60, 120, 180 and 240 ms fall inside the 250 ms; the sixth, at 300 ms, comes
        // too late. Hence five lines.
        EXPECT_EQ(count_lines(take(), "Skipping unexpected message"), 5u);
        link.flush_read_buffer();
        // Three seconds take the clock past the last scheduled frame at 2.34 s, so the loop below
        // can read out all that is left and the next case starts with an empty link.
        clock.advance(3);
        while (link.pending()) (void)link.receive(0.0);
    }
}

TEST_F(PevTest, FramesOfAnotherRunOrStationAreSkipped) {
    // One frame of another run (or of a third station) then the awaited one:
    // the first prints its line and costs nothing; the second is taken.
    session.EVSE_MAC = kEvse;
    // cm_set_key compares the sender of a key confirmation with this address: the one from kOther
    // is skipped and the one from here is taken.
    link.modem = MacAddress{0x00, 0xB0, 0x52, 0x00, 0x00, 0x42};
    const auto cnf_from = [](const MacAddress& from) {
        return frame(CM_SET_KEY__CNF, from, kPev, {0, 0, 0, 4, 0, 0, 0});
    };
    // The stray arrives first and must be passed over for the awaited frame. In the first case the
    // awaited frame comes from kOther although EVSE_MAC is kEvse: the parameter exchange accepts
    // another sender, while the match exchange skips one.
    struct Case {
        const char* name;
        Bytes stray, awaited;
        std::function<std::optional<bool>()> attempt;
        std::string line;
    } cases[] = {
        {"param confirmation of another run",
         frame(CM_SLAC_PARAM__CNF, kEvse, kPev,
               with(CM_SLAC_PARAM__CNF, param_cnf(), {{"RunID", Bytes(8, 0xAB)}})),
         frame(CM_SLAC_PARAM__CNF, kOther, kPev, param_cnf()),
         [&] { return pev_cm_slac_param(session, link, 250, env); },
         "Received wrong RunID AB:AB:AB:AB:AB:AB:AB:AB"},
        {"characterisation of another run",
         frame(CM_ATTEN_CHAR__IND, kEvse, kPev,
               with(CM_ATTEN_CHAR__IND, atten_ind(), {{"RunID", Bytes(8, 1)}})),
         frame(CM_ATTEN_CHAR__IND, kEvse, kPev, atten_ind()),
         [&] { return pev_cm_atten_char(session, link, 250, env); },
         "Received wrong RunID 01:01:01:01:01:01:01:01"},
        {"match confirmation of another run",
         frame(CM_SLAC_MATCH__CNF, kEvse, kPev,
               with(CM_SLAC_MATCH__CNF, match_cnf(), {{"RunID", Bytes(8, 1)}})),
         frame(CM_SLAC_MATCH__CNF, kEvse, kPev, match_cnf()),
         [&] { return pev_cm_slac_match(session, link, 250, env); },
         "Received wrong RunID 01:01:01:01:01:01:01:01"},
        {"match confirmation of a third station",
         frame(CM_SLAC_MATCH__CNF, kOther, kPev,
               with(CM_SLAC_MATCH__CNF, match_cnf(), {{"NMK", Bytes(16, 0x99)}})),
         frame(CM_SLAC_MATCH__CNF, kEvse, kPev, match_cnf()),
         [&] { return pev_cm_slac_match(session, link, 250, env); },
         "Skipping CM_SLAC_MATCH.CNF from 02:00:00:00:00:77: not the charger of this run"},
        {"key confirmation of another modem", cnf_from(kOther), cnf_from(*link.modem),
         [&] { return std::optional<bool>(cm_set_key(session, link, 250, env)); },
         "Skipping CM_SET_KEY.CNF from 02:00:00:00:00:77: not the local modem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.on_send = nullptr;
        // Both frames are queued before the attempt instead of through the send hook, because
        // atten_char sends nothing that could trigger it. They fall due 10 and 20 ms later, stray
        // first.
        link.deliver(c.stray, 0.01);
        link.deliver(c.awaited, 0.02);
        // Stamps pile up across the cases, so the count is taken here and only the growth is
        // compared.
        const std::size_t stamps = times().size();
        EXPECT_EQ(c.attempt(), std::optional<bool>(true));
        const std::string trace = take();
        EXPECT_EQ(lines_starting(trace, {"Received wrong", "Skipping"}),
                  std::vector<std::string>{c.line});
        // The third station's key is 0x99 repeated. Even a skipped confirmation must not show its
        // key in the trace.
        EXPECT_EQ(trace.find("99:99"), std::string::npos);
        // Only the awaited frame's stamps.
        EXPECT_LE(times().size() - stamps, 3u);
    }
    EXPECT_EQ(session.NMK, Bytes(16, 0x5C));  // never the third station's key

    // Only skipped frames: the attempt times out.
    link.deliver(frame(CM_SLAC_MATCH__CNF, kOther, kPev, match_cnf()), 0.01);
    // The payload is valid and names kEvse; only the frame's source address, kOther, rules it out.
    // With nothing else queued, the wait ends in a time-out and not in a false result.
    EXPECT_THROW(pev_cm_slac_match(session, link, 250, env), TimeoutError);
}

TEST_F(PevTest, StartAndSoundsArePacedAndCounted) {
    // Differs from the 10 of the usual confirmation, so the announced count is seen to come from
    // the session.
    session.NUM_SOUNDS = 6;
    EXPECT_TRUE(pev_cm_start_atten_char(session, link, 250, env));
    ASSERT_EQ(link.sent.size(), 3u);
    for (const auto& f : link.sent) {
        const SlacMessage ind = CM_START_ATTEN_CHAR__IND.from_bytes(f);
        EXPECT_EQ(ind.uint("NUM_SOUNDS"), 6u);
        EXPECT_EQ(ind.uint("TIME_OUT"), 6u);
        EXPECT_EQ(ind.uint("RESP_TYPE"), 1u);
        EXPECT_EQ(ind.mac("FORWARDING_STA"), kPev);
        // The start message is repeated three times byte for byte, so the equipment may act on
        // whichever copy it receives.
        EXPECT_EQ(f, link.sent[0]);
    }
    // There is a sleep after each frame, the last included. The first sound therefore also keeps
    // its 20 ms distance from the start messages.
    EXPECT_EQ(clock.sleeps, (std::vector<double>{0.02, 0.02, 0.02}));
    EXPECT_NE(mask_ms(take()).find("TP_match_sequence: <ms> (100ms max)"), std::string::npos);
    link.sent.clear();

    EXPECT_TRUE(pev_cm_mnbc_sound(session, link, 250, env));
    ASSERT_EQ(link.sent.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const SlacMessage s = CM_MNBC_SOUND__IND.from_bytes(link.sent[i]);
        // CNT tells how many sounds are still to come: 9 in the first, 0 in the tenth.
        EXPECT_EQ(s.uint("CNT"), 9 - i);
        EXPECT_EQ(s.bytes("SenderID"), zeros(17));
        EXPECT_EQ(s.bytes("RSVD"), zeros(8));
        // The expected bytes fit a test random source that counts upwards, with 16 bytes used per
        // sound: sound 3 starts at 48, the last at 144. Reusing one block would repeat the first
        // value.
        EXPECT_EQ(s.bytes("RND")[0], static_cast<uint8_t>(16 * i));  // fresh random bytes per sound
    }
    EXPECT_EQ(
        lines_starting(mask_ms(take()), {"TP_EV_batch_msg_interval: <ms> (20ms min, 50ms max)"})
            .size(),
        10u);
    // Ten stamps 20 ms apart.
    ASSERT_EQ(times().size(), 13u);
    // Indices 0 to 2 are the start messages and index 3 is the first sound, so the loop covers the
    // nine gaps between the ten sounds.
    for (std::size_t i = 4; i < 13; ++i)
        EXPECT_NEAR(times()[i].steady - times()[i - 1].steady, 0.02, 1e-9);
}

TEST_F(PevTest, StartLinesAreOneSequenceThenBatchIntervals) {
    // Stands in for the stamp an earlier exchange would leave, giving the first start message
    // something to measure from.
    times().push_back({clock.wall(), clock.steady()});
    EXPECT_TRUE(pev_cm_start_atten_char(session, link, 250, env));
    EXPECT_EQ(lines_starting(mask_ms(take()), {"TP_"}),
              (std::vector<std::string>{"TP_match_sequence: <ms> (100ms max)",
                                        "TP_EV_batch_msg_interval: <ms> (20ms min, 50ms max)",
                                        "TP_EV_batch_msg_interval: <ms> (20ms min, 50ms max)"}));
    // The stamp pushed above plus one for each of the three start messages.
    EXPECT_EQ(times().size(), 4u);
    EXPECT_EQ(times()[1].steady,
              times()[0].steady);  // the first one measures from the stamp before
}

TEST_F(PevTest, AttenuationCharacterisation) {
    // A different station is set beforehand to show that the sender of an accepted
    // characterisation replaces it.
    session.EVSE_MAC = kOther;
    link.deliver(frame(CM_ATTEN_CHAR__IND, kEvse, kPev, atten_ind()));
    ASSERT_EQ(pev_cm_atten_char(session, link, 250, env), std::optional<bool>(true));
    EXPECT_EQ(session.EVSE_MAC, kEvse);
    EXPECT_EQ(session.NUM_SOUNDS, 9);
    EXPECT_EQ(session.NumGroups, 58);
    EXPECT_EQ(session.AAG->at(57), 58u);
    const SlacMessage rsp = CM_ATTEN_CHAR__RSP.from_bytes(link.sent.at(0));
    EXPECT_EQ(rsp.mac("ODA"), kEvse);
    EXPECT_EQ(rsp.mac("SOURCE_ADDRESS"), kPev);
    EXPECT_EQ(rsp.uint("Result"), 0u);
    // A fresh process: no interval line for the first received message.
    EXPECT_EQ(lines_starting(take(), {"Time since", "<---", "--->", "TP_"}),
              (std::vector<std::string>{"<--- CM_ATTEN_CHAR.IND", "---> CM_ATTEN_CHAR.RSP",
                                        "TP_match_sequence: 0.0 (100ms max)"}));

    struct Case {
        Changes changes;
        std::string line;
    } cases[] = {
        {{{"APPLICATION_TYPE", 1}}, "Received wrong APPLICATION_TYPE 0x01"},
        {{{"SECURITY_TYPE", 1}}, "Received wrong SECURITY_TYPE 0x01"},
        {{{"SOURCE_ADDRESS", kOther}}, "Received wrong SOURCE_ADDRESS 02:00:00:00:00:77"},
        {{{"SOURCE_ID", Bytes(17, 1)}},
         "Received wrong SOURCE_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
        {{{"RESP_ID", Bytes(17, 1)}},
         "Received wrong RESP_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
    };
    // These frames come from kOther, so EVSE_MAC still being kEvse afterwards proves that a
    // refused characterisation does not change the chosen station. No response goes out either.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        link.sent.clear();
        // Each round prints 500.0 and not a growing sum, so a refused frame also counts as the
        // last received message.
        clock.advance(0.5);
        link.deliver(frame(CM_ATTEN_CHAR__IND, kOther, kPev,
                           with(CM_ATTEN_CHAR__IND, atten_ind(), c.changes)));
        EXPECT_EQ(pev_cm_atten_char(session, link, 250, env), std::optional<bool>(false));
        const std::string trace = take();
        EXPECT_EQ(lines_starting(trace, {"Received wrong", "Time since"}),
                  (std::vector<std::string>{"Time since last received message: 500.0", c.line}));
        EXPECT_EQ(session.EVSE_MAC, kEvse);
        EXPECT_TRUE(link.sent.empty());
    }
}

TEST_F(PevTest, MatchTakesTheNetworkKey) {
    session.EVSE_MAC = kEvse;
    answer(frame(CM_SLAC_MATCH__CNF, kEvse, kPev, match_cnf()));
    ASSERT_EQ(pev_cm_slac_match(session, link, 250, env), std::optional<bool>(true));
    EXPECT_EQ(session.NMK, Bytes(16, 0x5C));
    EXPECT_EQ(session.NID, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    const SlacMessage req = CM_SLAC_MATCH__REQ.from_bytes(link.sent.at(0));
    EXPECT_EQ(req.mac("ODA"), kEvse);
    EXPECT_EQ(req.uint("MVFLength"), 62u);
    const std::string trace = take();
    // The key is searched for in both printed forms, with colons as in field values and with
    // spaces as in the hex dump.
    EXPECT_EQ(trace.find("5C:5C"), std::string::npos);
    EXPECT_EQ(trace.find("5C 5C"), std::string::npos);
    // The dump row at 0x50 shows where masking begins: five zero bytes, the seven NID bytes and
    // one more zero fill 13 places, so the last three are the first key bytes and appear as stars.
    // The NID itself stays readable.
    EXPECT_EQ(lines_starting(trace, {"--->", "<---", "TP_", "TT_", "00000050"}),
              (std::vector<std::string>{"---> CM_SLAC_MATCH.REQ", "00000050 00 00 00 00 00",
                                        "TP_EV_match_session: 0.0 (500ms max)",
                                        "00000050 00 00 00 00 00 01 02 03 04 05 06 07 00 ** ** **",
                                        "TT_match_response: 15.625 (200ms max)",
                                        "<--- CM_SLAC_MATCH.CNF"}));

    // Two cases concern MVFLength: 62 is right in the request but refused in a confirmation, which
    // needs 86, and 0x3E00 is the same 62 with its bytes swapped.
    struct Case {
        Changes changes;
        std::string line;
    } cases[] = {
        {{{"APPLICATION_TYPE", 1}}, "Received wrong APPLICATION_TYPE 0x01"},
        {{{"SECURITY_TYPE", 1}}, "Received wrong SECURITY_TYPE 0x01"},
        {{{"MVFLength", 0x3E00}}, "Received wrong MVFLength 0x3E00"},
        {{{"MVFLength", 62}}, "Received wrong MVFLength 0x3E"},
        {{{"PEV_ID", Bytes(17, 1)}},
         "Received wrong PEV_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
        {{{"PEV_MAC", kOther}}, "Received wrong PEV_MAC 02:00:00:00:00:77"},
        {{{"EVSE_ID", Bytes(17, 1)}},
         "Received wrong EVSE_ID 01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01"},
        {{{"EVSE_MAC", kOther}}, "Received wrong EVSE_MAC 02:00:00:00:00:77"},
        {{{"RSVD1", Bytes(8, 1)}}, "Received wrong RSVD1 01:01:01:01:01:01:01:01"},
        {{{"RSVD2", 5}}, "Received wrong RSVD2 05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A key that must not be taken from a refused confirmation.
        const auto payload =
            with(CM_SLAC_MATCH__CNF, with(CM_SLAC_MATCH__CNF, match_cnf(), c.changes),
                 {{"NMK", Bytes(16, 0x99)}, {"NID", Bytes(7, 0x99)}});
        answer(frame(CM_SLAC_MATCH__CNF, kEvse, kPev, payload));
        EXPECT_EQ(pev_cm_slac_match(session, link, 250, env), std::optional<bool>(false));
        EXPECT_EQ(lines_starting(take(), {"Received wrong"}), std::vector<std::string>{c.line});
        // Key and NID must still be those of the good exchange at the top of the test. The refused
        // payloads carry 0x99 in both, so storing them before all checks have passed would show
        // here.
        EXPECT_EQ(session.NMK, Bytes(16, 0x5C));
        EXPECT_EQ(session.NID, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    }
}

TEST_F(PevTest, KeySetting) {
    // The first value is the result: with 0 cm_set_key returns true, with 1 it returns false and
    // reports a refusal.
    const auto cnf = [](int result) {
        return frame(CM_SET_KEY__CNF, LOCAL_MANAGEMENT_MAC, kPev, {result, 0, 0, 4, 0, 0, 0});
    };
    answer(cnf(0));
    EXPECT_TRUE(cm_set_key(session, link, 250, env));
    const SlacMessage req = CM_SET_KEY__REQ.from_bytes(link.sent.at(0));
    EXPECT_EQ(req.mac("ODA"), LOCAL_MANAGEMENT_MAC);
    EXPECT_EQ(req.uint("KEYTYPE"), 1u);
    EXPECT_EQ(req.uint("PID"), 4u);
    EXPECT_EQ(req.uint("NEWEKS"), 1u);
    EXPECT_EQ(req.uint("MYNOUNCE"), SLAC_CM_SETKEY_MYNOUNCE);
    EXPECT_EQ(req.bytes("NID"), session.NID);
    EXPECT_EQ(req.bytes("NEWKEY"), session.NMK);
    std::string trace = take();
    EXPECT_EQ(trace.find("A0"), std::string::npos);
    EXPECT_EQ(trace.find("NEWKEY"), std::string::npos);
    // The 16 key bytes are masked across two rows, seven at the end of row 0x20 and nine in row
    // 0x30. The byte before them, 01, is NEWEKS and stays visible, as does the NID.
    EXPECT_EQ(lines_starting(trace, {"--->", "<---", "000000"}),
              (std::vector<std::string>{"---> CM_SET_KEY.REQ",
                                        "00000000 00 B0 52 00 00 01 02 00 00 00 00 0E 88 E1 01 08",
                                        "00000010 60 00 00 01 AA AA AA AA 00 00 00 00 04 00 00 00",
                                        "00000020 00 10 11 12 13 14 15 16 01 ** ** ** ** ** ** **",
                                        "00000030 ** ** ** ** ** ** ** ** **",
                                        "00000000 02 00 00 00 00 0E 00 B0 52 00 00 01 88 E1 01 09",
                                        "00000010 60 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00",
                                        "00000020 00", "<--- CM_SET_KEY.CNF"}));
    // Key setting leaves no stamps, so it does not disturb the intervals that the matching
    // exchanges measure.
    EXPECT_TRUE(times().empty());

    answer(cnf(1));
    EXPECT_FALSE(cm_set_key(session, link, 250, env));
    trace = take();
    // The message has 22 characters and a newline, hence 23: the refusal is the last thing
    // printed.
    EXPECT_EQ(trace.substr(trace.size() - 23), "Device refused request\n");

    // Other frames before the confirmation (a duplicated match confirmation)
    // are skipped within the same deadline; the confirmation decides.
    link.on_send = [&](FakeLink& l, std::span<const uint8_t>) {
        l.deliver(frame(CM_SLAC_MATCH__CNF, kEvse, kPev, match_cnf()), 0.001);
        l.deliver(frame(CM_SLAC_PARAM__REQ, kOther, kPev, {0, 0, run_id()}), 0.002);
        l.deliver(cnf(0), 0.003);
        l.on_send = nullptr;
    };
    EXPECT_TRUE(cm_set_key(session, link, 250, env));
    // All three frames were consumed: both strays were read and dropped before the confirmation
    // ended the wait.
    EXPECT_EQ(link.pending(), 0u);
    trace = take();
    EXPECT_EQ(lines_starting(trace, {"Skipping", "<---"}),
              (std::vector<std::string>{"Skipping unexpected message",
                                        "Skipping unexpected message", "<--- CM_SET_KEY.CNF"}));
    // Without a time-out the set-up's wait reads on without limit.
    answer(frame(CM_SLAC_PARAM__REQ, kOther, kPev, {0, 0, run_id()}));
    // The confirmation is due 30 s after the call starts, long after the foreign frame. Its result
    // is 1, so the false returned below shows that the wait lasted until this frame.
    link.deliver(cnf(1), 30);
    EXPECT_FALSE(cm_set_key(session, link, NO_TIMEOUT, env));
}

}  // namespace
}  // namespace nerio::slac
