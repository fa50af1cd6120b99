// The charger's association machine over the fake link, with a scripted
// vehicle and local modem: the key set at construction, success, the single
// attempts that fail the run, silent vehicles and aborts in every waiting
// loop, with the exact readiness reports, final states and link state.
#include <gtest/gtest.h>

#include "machine_test_support.hpp"
#include "nerio/slac/secc.hpp"
#include "nerio/utils/errors.hpp"

namespace {

using namespace orvexa::test::assoc;
using nerio::slac::SLAC_SECC_StateMachine;
namespace slac = nerio::slac;

// Message types as mmtype_of reads them from a frame. The fake vehicle switches on them, and the
// tests compare whole lists of them, so an extra or missing send fails a test as surely as a wrong
// one.
constexpr uint16_t SETKEY_REQ = 0x6008, PARAM_CNF = 0x6065, ATTEN_IND = 0x606E, MATCH_CNF = 0x607D;

// The run identifier carried by the vehicle's own frames. Strangers in this file use eight equal
// bytes instead (0x5E or 0x09), so the two can't be confused.
const Bytes RUN_ID = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// What the vehicle and the local modem send; each knob spoils one step.
struct Vehicle {
    // The defaults together give a successful run; a test changes only the knobs its failure
    // needs.
    bool modem_answers_key = true;
    // Goes into the result field of the modem's key confirmation; 1 makes construction of the
    // machine throw.
    int key_result = 0;
    bool starts_sounding = true;
    bool profiles = true;
    // The vehicle address written inside each attenuation profile. The frame itself still comes
    // from the modem, so changing this spoils the content and not the sender.
    MacAddress profile_mac = PEV_HOST;
    bool answers_characterisation = true;
    int rsp_result = 0;
    // Independent of answers_characterisation: a vehicle meant to be wholly silent after the
    // characterisation needs both set to false.
    bool requests_match = true;

    // A security type other than the default 0 is how a test makes a request that the charger
    // turns down without confirming it.
    Bytes param_request(int security_type = 0) const {
        return frame(slac::CM_SLAC_PARAM__REQ, PEV_HOST, slac::BROADCAST_MAC,
                     {0, security_type, RUN_ID});
    }

    // The hook keeps a pointer to this Vehicle, so the Vehicle must outlive the link's use of it.
    // Knobs are read when a frame is answered, which lets a test change them even after the
    // machine is built.
    void operator()(ScriptedLink& link) {
        link.on_send = [this](FakeLink& l, std::span<const uint8_t> f) { answer(l, f); };
    }

    // Called from within the charger's send. It only queues replies with their times; the charger
    // meets them later, when it reads.
    void answer(FakeLink& l, std::span<const uint8_t> f) {
        switch (mmtype_of(f)) {
            case SETKEY_REQ:
                if (modem_answers_key)
                    l.deliver(frame(slac::CM_SET_KEY__CNF, MODEM, EVSE_HOST,
                                    {key_result, 0, 0, 4, 0, 0, 0}),
                              0.01);
                break;
            case PARAM_CNF:
                // Only a confirmation of this vehicle's own request.
                if (!starts_sounding || decoded(f)->mac("ODA") != PEV_HOST) break;
                // Three start indications at 0.01, 0.03 and 0.05, all ahead of the first sound at
                // 0.07.
                for (int i = 0; i < 3; ++i)
                    l.deliver(frame(slac::CM_START_ATTEN_CHAR__IND, PEV_HOST, slac::BROADCAST_MAC,
                                    {0, 0, 10, 6, 1, PEV_HOST, RUN_ID}),
                              0.01 + 0.02 * i);
                // Ten sounds whose countdown field runs from 9 to 0, at 0.07, 0.09 and so on up to
                // 0.25.
                for (int i = 0; i < 10; ++i) {
                    const double at = 0.07 + 0.02 * i;
                    l.deliver(frame(slac::CM_MNBC_SOUND__IND, PEV_HOST, slac::BROADCAST_MAC,
                                    {0, 0, zeros(17), 9 - i, RUN_ID, zeros(8), Bytes(16, 0x5A)}),
                              at);
                    // Each profile follows its sound by 5 ms and so lands before the next sound,
                    // 20 ms on. All 58 groups hold 20 for even i and 21 for odd i, which gives the
                    // average a fraction to round.
                    if (profiles)
                        l.deliver(frame(slac::CM_ATTEN_PROFILE__IND, MODEM, EVSE_HOST,
                                        {profile_mac, 58, 0,
                                         Bytes(58, static_cast<uint8_t>(20 + i % 2))}),
                                  at + 0.005);
                }
                break;
            // Response and match request are both queued on this one send. With rsp_result 1 the
            // match request is therefore still on its way, and the run has to fail without
            // answering it.
            case ATTEN_IND:
                if (answers_characterisation)
                    l.deliver(frame(slac::CM_ATTEN_CHAR__RSP, PEV_HOST, EVSE_HOST,
                                    {0, 0, PEV_HOST, RUN_ID, zeros(17), zeros(17), rsp_result}),
                              0.01);
                if (requests_match)
                    l.deliver(frame(slac::CM_SLAC_MATCH__REQ, PEV_HOST, EVSE_HOST,
                                    {0, 0, 62, zeros(17), PEV_HOST, zeros(17), EVSE_HOST, RUN_ID,
                                     zeros(8)}),
                              0.05);
                break;
            // The match confirmation lands here: the vehicle has nothing more to say once it has
            // the key.
            default:
                break;
        }
    }
};

// The script captures this object's address, so a SeccWorld must stay where it was made; a copy's
// script would still drive the first one's vehicle.
struct SeccWorld : MachineWorld {
    Vehicle vehicle;
    slac::NetworkKey key = key_of(0x10);
    SeccWorld() : MachineWorld(EVSE_HOST) {
        // A test with other needs replaces script before build(), since the key exchange already
        // runs during construction.
        script = [this](ScriptedLink& l) { vehicle(l); };
    }
    // Knobs that affect the key exchange must be set before this call. Tests touch the link only
    // after it, once the factory has made one.
    std::unique_ptr<SLAC_SECC_StateMachine> build() {
        return std::make_unique<SLAC_SECC_StateMachine>(app, "eth1", key, factory(), env);
    }
    // Built, told its peers are there, the vehicle's parameter request on
    // its way.
    std::unique_ptr<SLAC_SECC_StateMachine> ready_to_start() {
        // The order matters: link_start does nothing while the machine is still in Initialising,
        // and it runs the whole association before returning, so the request has to be queued
        // beforehand.
        auto m = build();
        m->all_nodes_connected();
        link->deliver(vehicle.param_request(), 0.1);
        return m;
    }
    // Reports which banners were printed, in the fixed order of the list and each at most once. It
    // proves neither the order of printing nor repeats; tests that care about repeats use
    // count_printed.
    std::vector<std::string> marks() const {
        std::vector<std::string> seen;
        for (const char* l : {"Listening...", "Sounding...", "> Connected <"})
            if (printed(l)) seen.emplace_back(l);
        return seen;
    }
};

TEST(SeccMachine, ConstructionSetsTheKeyInTheModemThenClosesTheLinkAndSettles) {
    SeccWorld w;
    auto m = w.build();
    EXPECT_EQ(m->state(), "Initialising");
    EXPECT_FALSE(w.link->is_open());
    EXPECT_EQ(w.link->opens, 1);
    // Must stop the test on failure, because the next line indexes the first sent frame.
    ASSERT_EQ(w.sent_types(), (std::vector<uint16_t>{SETKEY_REQ}));
    auto req = decoded(w.link->sent[0]);
    EXPECT_EQ(req->mac("ODA"), MODEM);
    EXPECT_EQ(req->bytes("NEWKEY"), Bytes(w.key.nmk.begin(), w.key.nmk.end()));
    EXPECT_EQ(req->bytes("NID"), Bytes(w.key.nid.begin(), w.key.nid.end()));
    // The start and end of the trace are compared literally, so the field order of the printed
    // confirmation and the session lines after it are part of what is checked.
    const std::string text = w.out.str();
    EXPECT_TRUE(text.starts_with("---> CM_SET_KEY.REQ\n")) << text;
    EXPECT_TRUE(
        text.ends_with("<--- CM_SET_KEY.CNF\n"
                       "CM_SET_KEY__CNF.ODA: 02:00:00:00:05:01\n"
                       "CM_SET_KEY__CNF.OSA: 00:B0:52:00:00:01\n"
                       "CM_SET_KEY__CNF.MTYPE: 0x88E1\n"
                       "CM_SET_KEY__CNF.MMV: 0x01\n"
                       "CM_SET_KEY__CNF.MMTYPE: 0x6009\n"
                       "CM_SET_KEY__CNF.FMSN: 0x00\n"
                       "CM_SET_KEY__CNF.FMID: 0x00\n"
                       "CM_SET_KEY__CNF.RESULT: 0x00\n"
                       "CM_SET_KEY__CNF.MYNOUNCE: 0x00000000\n"
                       "CM_SET_KEY__CNF.YOURNOUNCE: 0x00000000\n"
                       "CM_SET_KEY__CNF.PID: 0x04\n"
                       "CM_SET_KEY__CNF.PRN: 0x0000\n"
                       "CM_SET_KEY__CNF.PMN: 0x00\n"
                       "CM_SET_KEY__CNF.CCOCAP: 0x00\n"
                       "session.NUM_SOUNDS: 10\n"
                       "session.TIME_OUT: 6\n"
                       "session.EVSE_MAC: 02:00:00:00:05:01\n"
                       "session.NID: 70:71:72:73:74:75:76\n"))
        << text;
    // The one sleep is the settling second after the key is set; the exchange itself waits on the
    // link and not by sleeping.
    EXPECT_EQ(w.clock.sleeps, (std::vector<double>{1.0}));
    EXPECT_TRUE(w.app.log.empty());
}

// A refusal must surface as an exception from the constructor, so no machine exists afterwards to
// be started with a key the modem doesn't hold.
TEST(SeccMachine, RefusedKeyAtConstructionEndsIt) {
    SeccWorld w;
    w.vehicle.key_result = 1;
    std::vector<uint16_t> sent;  // the link is gone with the machine
    w.script = [&](ScriptedLink& l) {
        w.vehicle(l);
        // Wraps the vehicle's hook to record each send first. The capture copies the old hook
        // before the assignment replaces it, so answer calls the vehicle and not this wrapper
        // again.
        l.on_send = [&, answer = l.on_send](FakeLink& fl, std::span<const uint8_t> f) {
            sent.push_back(mmtype_of(f));
            answer(fl, f);
        };
    };
    try {
        w.build();
        // Without this the test would pass when nothing is thrown.
        ADD_FAILURE() << "built";
    } catch (const nerio::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "the modem on eth1 refused the network key; the charger cannot serve a "
                     "vehicle");
    }
    EXPECT_TRUE(w.out.str().ends_with("Device refused request\n")) << w.out.str();
    EXPECT_TRUE(w.clock.sleeps.empty());  // no settling, no listening
    EXPECT_EQ(sent, (std::vector<uint16_t>{SETKEY_REQ}));
}

// Queues three frames: a vehicle's request at 0.5, a confirmation from a wrong sender at 0.6 and
// the modem's own at 0.7. The wrong sender's carries result 1, so taking it for the modem's would
// show up as a refusal.
TEST(SeccMachine, OtherFramesBeforeTheModemsKeyAnswerAreSkipped) {
    SeccWorld w;
    w.script = [&w](ScriptedLink& l) {
        l.modem = MODEM;
        l.on_send = [&w](FakeLink& fl, std::span<const uint8_t>) {
            fl.deliver(w.vehicle.param_request(), 0.5);  // a vehicle already there
            fl.deliver(frame(slac::CM_SET_KEY__CNF, OTHER_PEV, EVSE_HOST, {1, 0, 0, 4, 0, 0, 0}),
                       0.6);  // not from the modem
            fl.deliver(frame(slac::CM_SET_KEY__CNF, MODEM, EVSE_HOST, {0, 0, 0, 4, 0, 0, 0}), 0.7);
            // Only the first send is answered; anything sent later would find no hook.
            fl.on_send = nullptr;
        };
    };
    auto m = w.build();
    EXPECT_EQ(w.count_printed("Skipping unexpected message"), 1u) << w.out.str();
    EXPECT_TRUE(w.printed("Skipping CM_SET_KEY.CNF from 02:00:00:00:0E:99: not the local modem"));
    EXPECT_FALSE(w.printed("Device refused request"));
    EXPECT_EQ(m->state(), "Initialising");
    // Nothing left over shows that the two skipped frames were consumed during the wait and can't
    // disturb the first run.
    EXPECT_EQ(w.link->pending(), 0u);
}

// The interrupt is raised during the send and no answer is ever queued, so the wait can end only
// by noticing the interrupt.
TEST(SeccMachine, InterruptEndsTheUnlimitedWaitForTheModemsKeyAnswer) {
    SeccWorld w;
    w.vehicle.modem_answers_key = false;
    w.script = [](ScriptedLink& l) {
        l.on_send = [](FakeLink&, auto) { nerio::signals::raise_interrupt(); };
    };
    EXPECT_THROW(w.build(), nerio::Interrupted);
}

TEST(SeccMachine, ApplicationWithoutChannelCannotBuildOne) {
    SeccWorld w;
    w.app.has_channel = false;
    EXPECT_THROW(w.build(), nerio::AttributeError);
    // The check of the application comes before the link factory is used, so a failed construction
    // leaves no link behind.
    EXPECT_EQ(w.links_built, 0);
}

// The reference run: the failure and abort tests below expect a shortened form of its list of sent
// frames.
TEST(SeccMachine, SuccessfulAssociationHandsTheKeyToTheVehicle) {
    SeccWorld w;
    auto m = w.ready_to_start();
    EXPECT_TRUE(m->link_start());
    EXPECT_EQ(m->state(), "Matched");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready true"}));
    EXPECT_TRUE(w.link->is_open());
    // Includes the key request from construction, since the same link object serves both the
    // constructor and the run.
    EXPECT_EQ(w.sent_types(), (std::vector<uint16_t>{SETKEY_REQ, PARAM_CNF, ATTEN_IND, MATCH_CNF}));
    // The last frame sent is the match confirmation, the one that carries the key to the vehicle.
    auto cnf = decoded(w.link->sent.back());
    EXPECT_EQ(cnf->mac("ODA"), PEV_HOST);
    EXPECT_EQ(cnf->bytes("NMK"), Bytes(w.key.nmk.begin(), w.key.nmk.end()));
    EXPECT_EQ(cnf->bytes("RunID"), RUN_ID);
    // Groups of 20 and 21 alternating over ten profiles: 20.5 rounds to 20.
    auto ind = decoded(w.link->sent[2]);
    EXPECT_EQ(ind->bytes("AAG"), Bytes(58, 20));
    EXPECT_EQ(ind->uint("NUM_SOUNDS"), 10u);
    EXPECT_EQ(w.marks(),
              (std::vector<std::string>{"Listening...", "Sounding...", "> Connected <"}));
    EXPECT_TRUE(w.out.str().ends_with("\n> Connected <\n"));

    // Ending a matched run closes the link and returns to Unmatched, ready for another; the
    // application is not stopped by it.
    EXPECT_TRUE(m->link_terminate());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_FALSE(w.link->is_open());
    EXPECT_EQ(w.app.stops, 0);
}

// The first request has security type 1 and is dropped unconfirmed. The second, 0.1 s later, must
// still be picked up within the same link_start, hence exactly one confirmation.
TEST(SeccMachine, LostAttemptIsFollowedAtOnceByTheNext) {
    SeccWorld w;
    auto m = w.build();
    m->all_nodes_connected();
    w.link->deliver(w.vehicle.param_request(1), 0.1);
    w.link->deliver(w.vehicle.param_request(0), 0.2);
    m->link_start();
    EXPECT_TRUE(w.printed("Received wrong SECURITY_TYPE 0x01"));
    EXPECT_EQ(m->state(), "Matched");
    EXPECT_EQ(w.count_sent(PARAM_CNF), 1u);
}

struct FailureCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, and it must be unique within the suite.
    const char* name;
    std::function<void(Vehicle&)> spoil;
    const char* line;  // the start of the failure's line
    // The complete list of sends, which shows the step at which the run stopped.
    std::vector<uint16_t> sent;
};

class SeccFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SeccFailure, SingleAttemptFailsTheRunBackToUnmatched) {
    const auto& c = GetParam();
    SeccWorld w;
    // Spoils the vehicle before the machine is built, so the knobs hold for the key exchange as
    // well.
    c.spoil(w.vehicle);
    auto m = w.ready_to_start();
    // Returns true although the run fails: the return value says that the trigger was handled,
    // while the outcome is in the state and the readiness report.
    EXPECT_TRUE(m->link_start());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready false"}));
    EXPECT_FALSE(w.link->is_open());
    // At least once and not exactly once, because a line may recur; the rejected address, for one,
    // arrives in up to ten profiles.
    EXPECT_GE(w.count_printed(c.line), 1u) << w.out.str();
    EXPECT_EQ(w.sent_types(), c.sent);
    EXPECT_EQ(w.marks(), (std::vector<std::string>{"Listening...", "Sounding..."}));

    // Ending a run that has already fallen back is accepted and changes nothing.
    EXPECT_TRUE(m->link_terminate());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_FALSE(w.link->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SeccFailure,
    ::testing::Values(FailureCase{"NoProfiles",
                                  [](Vehicle& v) { v.profiles = false; },
                                  "TT_EVSE_match_mnbc: ",
                                  {SETKEY_REQ, PARAM_CNF}},
                      FailureCase{"ProfilesOfAnotherVehicle",
                                  [](Vehicle& v) { v.profile_mac = OTHER_PEV; },
                                  "Rejecting message from wrong EV. MAC: 02:00:00:00:0E:99",
                                  {SETKEY_REQ, PARAM_CNF}},
                      FailureCase{"SilentAfterCharacterisation",
                                  [](Vehicle& v) {
                                      // Both replies go, as the match request is queued separately
                                      // from the response and would otherwise still arrive.
                                      v.answers_characterisation = false;
                                      v.requests_match = false;
                                  },
                                  "Did not received expected CM_ATTEN_CHAR__RSP",
                                  {SETKEY_REQ, PARAM_CNF, ATTEN_IND}},
                      FailureCase{"VehicleRejects",
                                  [](Vehicle& v) { v.rsp_result = 1; },
                                  "EV rejected SLAC process :(",
                                  {SETKEY_REQ, PARAM_CNF, ATTEN_IND}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct AbortCase {
    const char* name;
    // Runs after the machine is built and takes the whole world, because some cases also have to
    // queue a request on the link.
    std::function<void(SeccWorld&)> silence;
    std::vector<std::string> marks;
    std::vector<uint16_t> sent;
};

class SeccAbort : public ::testing::TestWithParam<AbortCase> {};

// Silence alone does not fail a run: the loop tries again after each quiet wait until told to
// stop. An abort reports none rather than false, and leaves the state at Matching with the link
// open.
TEST_P(SeccAbort, SilentVehicleIsAwaitedUntilTheAbortThenReportsNone) {
    const auto& c = GetParam();
    SeccWorld w;
    auto m = w.build();
    m->all_nodes_connected();
    c.silence(w);
    w.link->on_timeout = [&] {
        // The fourth quiet wait triggers the abort. The count is checked to be still 4 afterwards,
        // so the loop may not begin another wait once aborted.
        if (w.link->timeouts == 4) m->_hack_abort();
    };
    EXPECT_TRUE(m->link_start());
    EXPECT_EQ(m->state(), "Matching");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready none"}));
    EXPECT_TRUE(w.link->is_open());
    EXPECT_EQ(w.link->timeouts, 4);
    EXPECT_EQ(w.marks(), c.marks);
    EXPECT_EQ(w.sent_types(), c.sent);

    // After an abort, this call is what closes the link and brings the machine back to Unmatched.
    EXPECT_TRUE(m->link_terminate());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_FALSE(w.link->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    WaitingLoops, SeccAbort,
    ::testing::Values(
        AbortCase{"ParameterRequest", [](SeccWorld&) {}, {"Listening..."}, {SETKEY_REQ}},
        AbortCase{"StartIndication",
                  [](SeccWorld& w) {
                      // The request is confirmed and then nothing follows, which leaves the
                      // charger waiting for the start indication.
                      w.vehicle.starts_sounding = false;
                      w.link->deliver(w.vehicle.param_request(), 0.1);
                  },
                  {"Listening...", "Sounding..."},
                  {SETKEY_REQ, PARAM_CNF}},
        AbortCase{"MatchRequest",
                  [](SeccWorld& w) {
                      // Sounding and characterisation run to their end, so that the wait for the
                      // match request is the one aborted.
                      w.vehicle.requests_match = false;
                      w.link->deliver(w.vehicle.param_request(), 0.1);
                  },
                  {"Listening...", "Sounding..."},
                  {SETKEY_REQ, PARAM_CNF, ATTEN_IND}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- the bounded waits of a run ----------------------------------------------
Bytes stray_request() {
    return frame(slac::CM_SLAC_PARAM__REQ, OTHER_PEV, slac::BROADCAST_MAC, {0, 0, Bytes(8, 0x5E)});
}

// Lists whom the charger confirmed, in order of sending; a run restarted by a new request shows up
// as one more entry.
std::vector<MacAddress> param_cnf_destinations(const MachineWorld& w) {
    std::vector<MacAddress> to;
    for (const auto& f : w.link->sent)
        if (mmtype_of(f) == PARAM_CNF) to.push_back(decoded(f)->mac("ODA"));
    return to;
}

// The vehicle's request arrives while the charger is waiting for the stray's start indication. It
// has to replace that run at once, with no give-up line, and the session must end up with the
// vehicle's RunID.
TEST(SeccMachine, AStrayRequestThenTheVehicleOneSecondLaterServesTheVehicle) {
    SeccWorld w;
    auto m = w.build();
    m->all_nodes_connected();
    w.link->deliver(stray_request(), 0.1);
    w.link->deliver(w.vehicle.param_request(), 1.1);
    m->link_start();
    EXPECT_EQ(m->state(), "Matched");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready true"}));
    EXPECT_EQ(param_cnf_destinations(w), (std::vector<MacAddress>{OTHER_PEV, PEV_HOST}));
    EXPECT_EQ(decoded(w.link->sent.back())->mac("ODA"), PEV_HOST);
    EXPECT_EQ(w.count_printed("No "), 0u);
    EXPECT_EQ(m->session().RunID, RUN_ID);
}

// A stray request that nobody follows up is given up 10 s after its
// confirmation; a new request meanwhile restarts the run, and with it the
// 10 s.
TEST(SeccMachine, AStrayRequestAloneIsGivenUpAfterTenSeconds) {
    const MacAddress third{0x02, 0x00, 0x00, 0x00, 0x0E, 0x98};
    struct Case {
        const char* name;
        std::vector<std::pair<MacAddress, double>> strays;  // source, arrival
        const char* gave_up;
    } cases[] = {
        {"OneStray",
         {{OTHER_PEV, 0.1}},
         "No CM_START_ATTEN_CHAR.IND from 02:00:00:00:0E:99 within 10.0 s; listening again"},
        {"ASecondRestartsTheRun",
         {{OTHER_PEV, 0.1}, {third, 4.0}},
         "No CM_START_ATTEN_CHAR.IND from 02:00:00:00:0E:98 within 10.0 s; listening again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeccWorld w;
        auto m = w.build();
        m->all_nodes_connected();
        std::vector<MacAddress> strays;
        for (const auto& [from, at] : c.strays) {
            w.link->deliver(
                frame(slac::CM_SLAC_PARAM__REQ, from, slac::BROADCAST_MAC, {0, 0, Bytes(8, 0x5E)}),
                at);
            strays.push_back(from);
        }
        // The give-up falls near 10.1 for one stray and near 14 for the restarted run, so 18 is
        // past both and the request can only be taken by the renewed listening.
        w.link->deliver(w.vehicle.param_request(), 18.0);  // long after: listened for again
        double confirmed_at = 0;
        // Wraps the vehicle's hook, which must still be called or the later run would get no
        // answers.
        w.link->on_send = [&, answer = w.link->on_send](FakeLink& l, std::span<const uint8_t> f) {
            if (mmtype_of(f) == PARAM_CNF && decoded(f)->mac("ODA") != PEV_HOST)
                confirmed_at = w.clock.now();  // the last stray's confirmation
            answer(l, f);
        };
        // The give-up comes right after the start wait's last attempt runs
        // out; the next wait to run out is then the listening's.
        double quiet_at = 0;
        std::optional<double> gave_up_at;
        w.link->on_timeout = [&] {
            if (!w.printed(c.gave_up))
                quiet_at = w.clock.now();
            else if (!gave_up_at)
                gave_up_at = quiet_at;
        };
        m->link_start();
        EXPECT_EQ(m->state(), "Matched");
        EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready true"}));  // no report for a stray
        // Two strays still give a single give-up, since the second replaced the first run instead
        // of waiting behind it.
        EXPECT_EQ(w.count_printed("No "), 1u) << w.out.str();
        ASSERT_TRUE(gave_up_at) << w.out.str();
        EXPECT_NEAR(*gave_up_at - confirmed_at, 10.0, 0.01);
        // The strays, in order, followed by the vehicle are the expected confirmations.
        strays.push_back(PEV_HOST);
        EXPECT_EQ(param_cnf_destinations(w), strays);
        // One for the strays' run and one for the vehicle's. The count is the same in both cases,
        // so a restart by a second stray does not print the banner again.
        EXPECT_EQ(w.count_printed("Sounding..."), 2u);
    }
}

TEST(SeccMachine, AVehicleThatNeverAsksForTheKeyIsGivenUpAfterTenSeconds) {
    SeccWorld w;
    w.vehicle.requests_match = false;
    auto m = w.ready_to_start();
    double answered_at = 0;
    w.link->on_frame = [&](const Bytes& f) {
        // Notes when the vehicle's characterisation response is received, the moment from which
        // the wait for its match request is measured.
        if (mmtype_of(f) == 0x606F) answered_at = w.clock.steady();
    };
    w.link->on_timeout = [&] {
        // The line is printed between two waits, so it is first seen when the renewed listening
        // runs quiet. The abort then ends a run that would otherwise go on listening.
        if (w.printed("No CM_SLAC_MATCH.REQ from 02:00:00:00:0E:01 within 10.0 s; listening again"))
            m->_hack_abort();
    };
    m->link_start();
    EXPECT_EQ(m->state(), "Matching");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready none"}));  // none for the give-up
    EXPECT_EQ(w.count_sent(MATCH_CNF), 0u);
    // Given up 10 s after the response's receipt, then listening again.
    const std::string text = w.out.str();
    EXPECT_LT(text.find("within 10.0 s"), text.size());
    // Accepts 9.99 to 10.51 s: the limit itself plus the one quiet listening wait that passes
    // before the abort.
    EXPECT_NEAR(w.clock.steady() - answered_at, 10.25, 0.26);
}

// The run's 10 s limits hold while strangers' frames are queued: each
// attempt ends at its deadline, so the limit is tested between attempts.
TEST(SeccMachine, RunLimitsFireWhileStrangersFramesAreQueued) {
    const Bytes other_run(8, 0x09);
    struct Case {
        const char* name;
        uint16_t begins_at;  // the frame whose receipt starts the wait
        std::function<void(Vehicle&)> silence;
        Bytes stranger;
        std::string gave_up;
        std::vector<uint16_t> sent;
    } cases[] = {
        {"StartIndication",
         0x6064,
         [](Vehicle& v) { v.starts_sounding = false; },
         frame(slac::CM_START_ATTEN_CHAR__IND, OTHER_PEV, slac::BROADCAST_MAC,
               {0, 0, 10, 6, 1, OTHER_PEV, other_run}),
         "No CM_START_ATTEN_CHAR.IND from 02:00:00:00:0E:01 within 10.0 s; listening again",
         {SETKEY_REQ, PARAM_CNF}},
        {"MatchRequest",
         0x606F,
         [](Vehicle& v) { v.requests_match = false; },
         frame(slac::CM_SLAC_MATCH__REQ, OTHER_PEV, EVSE_HOST,
               {0, 0, 62, zeros(17), OTHER_PEV, zeros(17), EVSE_HOST, other_run, zeros(8)}),
         "No CM_SLAC_MATCH.REQ from 02:00:00:00:0E:01 within 10.0 s; listening again",
         {SETKEY_REQ, PARAM_CNF, ATTEN_IND}},
    };
    // 20 ms at every clock read and at least one read per frame: enough
    // frames to outlast the limit by half.
    constexpr std::size_t kQueued = 750;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeccWorld w;
        c.silence(w.vehicle);
        auto m = w.ready_to_start();
        std::optional<double> began, gave_up_at;
        std::size_t left = 0, searched = 0;
        // Looks for the give-up line after each frame and each quiet wait, and at its first sight
        // notes the time and the queue length, then ends the run.
        auto watch = [&] {
            // A view avoids copying the whole trace for each of several hundred frames.
            const std::string_view text = w.out.view();
            if (!gave_up_at && text.find(c.gave_up, searched) != std::string_view::npos) {
                gave_up_at = w.clock.now();
                left = w.link->pending();
                m->_hack_abort();
            }
            // Resumes the next search one line length before the present end, so a line only
            // partly printed by now is still found whole. The test of the sizes keeps the unsigned
            // subtraction from wrapping while the text is short.
            searched = text.size() > c.gave_up.size() ? text.size() - c.gave_up.size() : 0;
        };
        w.link->on_frame = [&](const Bytes& f) {
            // Acts once, on the frame that begins the wait. Time starts to advance per clock read
            // only here, so the earlier steps keep their usual timing.
            if (!began && mmtype_of(f) == c.begins_at) {
                began = w.clock.now();
                w.clock.tick = 0.02;
                for (std::size_t i = 0; i < kQueued; ++i) w.link->deliver(c.stranger);
            }
            watch();
        };
        // Needed beside the frame hook, as a quiet wait delivers no frame to trigger the check.
        w.link->on_timeout = watch;
        m->link_start();
        // Stops here if either time is missing, since both are dereferenced below. The trace is
        // cut because hundreds of skipped frames make it very long.
        ASSERT_TRUE(began && gave_up_at) << w.out.str().substr(0, 4000);
        // The limit counts from a stamp a few clock reads after `began`.
        EXPECT_GE(*gave_up_at - *began, 10.0);
        // The slack of 0.25 s is about twelve clock reads at 20 ms each, far less than it would
        // take to work through the rest of the queue.
        EXPECT_LE(*gave_up_at - *began, 10.25);
        // At 20 ms or more per frame, 10.25 s uses up at most about 512 of the 750, so well over
        // 200 must remain.
        EXPECT_GT(left, 0u);  // strangers' frames still queued
        EXPECT_EQ(w.sent_types(), c.sent);
        EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready none"}));
    }
}

TEST(SeccMachine, AbortDuringSoundingLetsSoundingAndCharacterisationFinish) {
    SeccWorld w;
    auto m = w.ready_to_start();
    w.link->on_frame = [&](const Bytes& f) {
        // Aborts at the first sound. The exchange is not cut short: the characterisation is still
        // sent, and the abort takes effect at the wait for the match request.
        if (mmtype_of(f) == 0x6076) m->_hack_abort();
    };
    m->link_start();
    EXPECT_EQ(m->state(), "Matching");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready none"}));
    // The match request was there, but the abort came first.
    EXPECT_EQ(w.sent_types(), (std::vector<uint16_t>{SETKEY_REQ, PARAM_CNF, ATTEN_IND}));
}

// An abort counts only for a run in progress; one requested earlier must not end the next run.
TEST(SeccMachine, AbortBeforeTheRunHasNoEffectOnIt) {
    SeccWorld w;
    auto m = w.ready_to_start();
    m->_hack_abort();
    m->link_start();
    EXPECT_EQ(m->state(), "Matched");
}

TEST(SeccMachine, TriggersAroundTheRun) {
    SeccWorld w;
    auto m = w.build();
    // The trigger is accepted but starts nothing; the single open counted below is the one from
    // construction.
    EXPECT_TRUE(m->link_start());  // internal in Initialising: link not opened
    EXPECT_EQ(w.link->opens, 1);
    EXPECT_EQ(w.out.str().find("Listening..."), std::string::npos);

    m->all_nodes_connected();
    // A trigger that is not valid in the present state throws and leaves the state as it was.
    EXPECT_THROW(m->all_nodes_connected(), nerio::MachineError);
    EXPECT_EQ(m->state(), "Unmatched");

    w.link->deliver(w.vehicle.param_request(), 0.1);
    m->link_start();
    ASSERT_EQ(m->state(), "Matched");
    // Back to Initialising, the link left as it was.
    EXPECT_TRUE(m->nodes_disconnected());
    EXPECT_EQ(m->state(), "Initialising");
    EXPECT_TRUE(w.link->is_open());
    // Jumps straight to the state without running an association, so that Stop is entered from
    // Matched with the link still open.
    m->trigger("to_Matched");
    EXPECT_TRUE(m->trigger("to_Stop"));
    EXPECT_EQ(m->state(), "Stop");
    EXPECT_FALSE(w.link->is_open());
    // Entering Stop stops the application, exactly once, and closes the link; the link_terminate
    // that follows changes nothing more.
    EXPECT_EQ(w.app.stops, 1);
    EXPECT_TRUE(m->link_terminate());  // internal in Stop
    EXPECT_EQ(m->state(), "Stop");
}

}  // namespace
