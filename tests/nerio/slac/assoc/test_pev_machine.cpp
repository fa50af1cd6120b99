// The vehicle's association machine over the fake link, with a scripted
// charger and local modem answering what it sends: success, each failed
// check, a silent peer and an abort in every waiting loop, with the exact
// readiness reports, final states and what reached the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "machine_test_support.hpp"
#include "nerio/slac/pev.hpp"
#include "nerio/utils/errors.hpp"

namespace {

using namespace orvexa::test::assoc;
using nerio::slac::SLAC_PEV_StateMachine;
namespace slac = nerio::slac;

// Message types as mmtype_of() reads them from a sent frame. Two of them, START_IND and ATTEN_RSP,
// appear just in the expected order of a full run, because the scripted charger gives them no
// answer.
constexpr uint16_t PARAM_REQ = 0x6064, START_IND = 0x606A, SOUND_IND = 0x6076, ATTEN_RSP = 0x606F,
                   MATCH_REQ = 0x607C, SETKEY_REQ = 0x6008;

// What the charger and the local modem answer; each knob spoils one step.
struct Charger {
    // The defaults describe a charger and modem that cooperate at every step, so a test changes
    // one knob and knows which step it has spoiled.
    bool answers_param = true;
    // The first parameter requests answered with a frame cut short.
    int cut_answers = 0;
    // The vehicle accepts 6, the same number it prints as session.TIME_OUT; the WrongTimeOut case
    // sends 5 and expects the run to fail.
    int param_time_out = 6;
    // An answer for another run is skipped and the request repeated, so this knob leads to retries
    // and not to a failed association.
    bool wrong_param_run_id = false;
    bool sends_atten_char = true;
    bool wrong_atten_source = false;
    bool answers_match = true;
    bool wrong_match_run_id = false;
    bool modem_answers_key = true;
    // 0 lets the run go on to Matched; the RefusedKey case uses 1 and expects "Device refused
    // request".
    int key_result = 0;
    // Differs from the vehicle's own key, key_of(0x10), so finding this key in CM_SET_KEY.REQ
    // proves it was taken from the match confirmation.
    slac::NetworkKey key = key_of(0xC0);

    // Installs the answers on a link. The hook keeps a pointer to this object, so the charger must
    // outlive the link's use of it. A test that later assigns its own on_send replaces these
    // answers, unless it calls answer() itself.
    void operator()(ScriptedLink& link) {
        link.on_send = [this](FakeLink& l, std::span<const uint8_t> f) { answer(l, f); };
    }

    // Runs for each frame the vehicle sends and queues the reply with a delay in seconds of the
    // fake clock. RunID is taken from the request itself, so the replies fit whatever run is going
    // on.
    void answer(FakeLink& l, std::span<const uint8_t> f) {
        auto m = decoded(f);
        if (!m) return;
        // CM_SET_KEY.REQ has no RunID, so the field is looked up before it is read; the identifier
        // then stays empty.
        Bytes run_id = m->type().field_index("RunID") ? m->bytes("RunID") : Bytes{};
        Bytes other_run = run_id;
        // Flipping the first byte is enough to make it another run: 00:01:02... becomes
        // FF:01:02..., the value the abort cases look for in the output. An empty identifier has
        // no byte to flip.
        if (!other_run.empty()) other_run[0] ^= 0xFF;
        switch (mmtype_of(f)) {
            case PARAM_REQ:
                // Cut answers come before the other knobs and count down, so with cut_answers = 2
                // the third request gets the normal reply.
                if (cut_answers > 0) {
                    --cut_answers;
                    Bytes cut = frame(slac::CM_SLAC_PARAM__CNF, EVSE_HOST, PEV_HOST,
                                      {MacAddress(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF), 10, 6, 1,
                                       PEV_HOST, 0, 0, run_id});
                    // The whole confirmation is 44 bytes. At 30 the 19-byte header is still
                    // complete, so the frame is recognised by type and refused for its length.
                    cut.resize(30);
                    l.deliver(cut, 0.02);
                } else if (answers_param)
                    l.deliver(
                        frame(slac::CM_SLAC_PARAM__CNF, EVSE_HOST, PEV_HOST,
                              {MacAddress(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF), 10, param_time_out,
                               1, PEV_HOST, 0, 0, wrong_param_run_id ? other_run : run_id}),
                        0.02);
                break;
            case SOUND_IND:
                // One sound of the run, the one with CNT 0, triggers the characterisation, so the
                // vehicle does not get a reply for every sound.
                if (sends_atten_char && m->uint("CNT") == 0)
                    l.deliver(frame(slac::CM_ATTEN_CHAR__IND, EVSE_HOST, PEV_HOST,
                                    {0, 0, wrong_atten_source ? OTHER_PEV : PEV_HOST, run_id,
                                     zeros(17), zeros(17), 10, 58, Bytes(58, 0x1E)}),
                              0.1);
                break;
            case MATCH_REQ:
                // This confirmation is where the vehicle gets the charger's NID and NMK, which it
                // must then write into its modem.
                if (answers_match)
                    l.deliver(frame(slac::CM_SLAC_MATCH__CNF, EVSE_HOST, PEV_HOST,
                                    {0, 0, 86, zeros(17), PEV_HOST, zeros(17), EVSE_HOST,
                                     wrong_match_run_id ? other_run : run_id, zeros(8), key.nid, 0,
                                     key.nmk}),
                              0.02);
                break;
            case SETKEY_REQ:
                // The source here is MODEM, not EVSE_HOST: key setting is a dialogue with the
                // vehicle's local modem.
                if (modem_answers_key)
                    l.deliver(frame(slac::CM_SET_KEY__CNF, MODEM, PEV_HOST,
                                    {key_result, 0, 0, 4, 0, 0, 0}),
                              0.01);
                break;
            // CM_START_ATTEN_CHAR.IND and CM_ATTEN_CHAR.RSP end here, as the vehicle goes on
            // without waiting for a reply to them.
            default:
                break;
        }
    }
};

// The script refers to the charger member and does not copy it, and the knobs are read when a
// frame is answered. A test can therefore set them after the world is constructed.
struct PevWorld : MachineWorld {
    Charger charger;
    PevWorld() : MachineWorld(PEV_HOST) {
        script = [this](ScriptedLink& l) { charger(l); };
    }
    // Each call builds a new machine on the same app and environment, so the log, the clock and
    // the source of run identifiers carry over from one machine to the next.
    std::unique_ptr<SLAC_PEV_StateMachine> build() {
        return std::make_unique<SLAC_PEV_StateMachine>(app, "eth1", key_of(0x10), factory(), env);
    }
    // Built, told its peers are there, and its cache reset forgotten.
    std::unique_ptr<SLAC_PEV_StateMachine> ready_to_start() {
        // Leaves the machine in Unmatched with its link closed. link_start opens that same link
        // object again, so hooks a test sets on w.link after this call are in force during the
        // run.
        auto m = build();
        m->all_nodes_connected();
        app.log.clear();
        return m;
    }
};

TEST(PevMachine, ConstructionOpensTheLinkDrawsARunIdentifierPrintsTheSessionAndSettles) {
    PevWorld w;
    auto m = w.build();
    EXPECT_EQ(m->state(), "Initialising");
    ASSERT_EQ(w.links_built, 1);
    EXPECT_TRUE(w.link->is_open());
    // The identifier is predictable because the test environment hands out bytes counting up from
    // 0, eight for each machine.
    EXPECT_EQ(w.out.str(),
              "session.RunID: 00:01:02:03:04:05:06:07\n"
              "session.NUM_SOUNDS: 10\n"
              "session.TIME_OUT: 6\n"
              "session.PEV_MAC: 02:00:00:00:0E:01\n"
              "session.NID: 70:71:72:73:74:75:76\n");
    // The one sleep is the settling pause of 1 s, and construction sends nothing while it lasts.
    EXPECT_EQ(w.clock.sleeps, (std::vector<double>{1.0}));
    EXPECT_TRUE(w.link->sent.empty());
    EXPECT_TRUE(w.app.log.empty());

    // The next machine draws the next identifier.
    auto second = w.build();
    EXPECT_EQ(second->session().RunID, (Bytes{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(PevMachine, ApplicationWithoutChannelCannotBuildOne) {
    PevWorld w;
    w.app.has_channel = false;
    try {
        (void)w.build();
        ADD_FAILURE() << "built without a channel";
    } catch (const nerio::AttributeError& e) {
        EXPECT_EQ(e.message(), "the application has no readiness channel");
    }
    // The channel is checked before the link is made, so a refused application leaves no link
    // behind.
    EXPECT_EQ(w.links_built, 0);
}

TEST(PevMachine, SuccessfulAssociationSetsTheChargersKeyWaitsAndReportsReady) {
    PevWorld w;
    auto m = w.ready_to_start();
    EXPECT_FALSE(w.link->is_open());  // closed on entering Unmatched
    // The whole association runs inside this call, so state, log and sent frames can be checked as
    // soon as it returns.
    EXPECT_TRUE(m->link_start());

    EXPECT_EQ(m->state(), "Matched");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready true"}));
    EXPECT_TRUE(w.link->is_open());
    // A run without retries sends 17 frames: one parameter request, three start indications, ten
    // sounds to match session.NUM_SOUNDS, then the attenuation response, the match request and the
    // key setting.
    std::vector<uint16_t> expected = {PARAM_REQ, START_IND, START_IND, START_IND};
    expected.insert(expected.end(), 10, SOUND_IND);
    expected.insert(expected.end(), {ATTEN_RSP, MATCH_REQ, SETKEY_REQ});
    EXPECT_EQ(w.sent_types(), expected);
    // The key written into the modem is the one the charger handed over.
    auto setkey = decoded(w.link->sent.back());
    ASSERT_TRUE(setkey);
    EXPECT_EQ(setkey->bytes("NEWKEY"), Bytes(w.charger.key.nmk.begin(), w.charger.key.nmk.end()));
    EXPECT_EQ(setkey->bytes("NID"), Bytes(w.charger.key.nid.begin(), w.charger.key.nid.end()));
    // The 10 s pause comes between the key and the report.
    EXPECT_EQ(w.clock.sleeps.back(), 10.0);
    const std::string text = w.out.str();
    // The heading must come out before the first sound message is printed.
    EXPECT_LT(text.find("\nSounding...\n"), text.find("---> CM_MNBC_SOUND.IND"));
    EXPECT_TRUE(text.ends_with("\n> Connected <\n")) << text;

    // Ending the link from Matched closes it and resets the cache.
    EXPECT_TRUE(m->link_terminate());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_FALSE(w.link->is_open());
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready true", "reset_cache"}));
}

// One knob that makes a check fail, with the evidence of where the run stopped.
struct FailureCase {
    const char* name;
    std::function<void(Charger&)> spoil;
    const char* line;    // the failure's printed line
    uint16_t last_sent;  // nothing is sent after it
};

class PevFailure : public ::testing::TestWithParam<FailureCase> {};

// A failed check ends the run at once: not ready is reported first, then entering Unmatched closes
// the link and resets the cache.
TEST_P(PevFailure, ReportsNotReadyAndReturnsToUnmatched) {
    const auto& c = GetParam();
    PevWorld w;
    c.spoil(w.charger);
    auto m = w.ready_to_start();
    // True says that the trigger was handled, not that the vehicle is connected; the outcome is in
    // the state and in the readiness report.
    EXPECT_TRUE(m->link_start());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready false", "reset_cache"}));
    EXPECT_FALSE(w.link->is_open());
    EXPECT_TRUE(w.printed(c.line)) << w.out.str();
    EXPECT_EQ(w.last_sent_type(), c.last_sent);
    EXPECT_FALSE(w.printed("> Connected <"));
    // The 10 s pause follows an accepted key, so no failed run may have it as its last sleep.
    EXPECT_NE(w.clock.sleeps.back(), 10.0);

    // A later link_terminate enters Unmatched once more.
    EXPECT_TRUE(m->link_terminate());
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready false", "reset_cache", "reset_cache"}));
}

const Bytes RUN_ID = {0, 1, 2, 3, 4, 5, 6, 7};

// The last frame sent shows how far each run got. After a characterisation for another vehicle it
// is still a sound, so no CM_ATTEN_CHAR.RSP went out; a refused key is found after CM_SET_KEY.REQ.
INSTANTIATE_TEST_SUITE_P(
    Checks, PevFailure,
    ::testing::Values(FailureCase{"WrongTimeOut", [](Charger& c) { c.param_time_out = 5; },
                                  "Received wrong TIME_OUT 0x05", PARAM_REQ},
                      FailureCase{"CharacterisationForAnotherVehicle",
                                  [](Charger& c) { c.wrong_atten_source = true; },
                                  "Received wrong SOURCE_ADDRESS 02:00:00:00:0E:99", SOUND_IND},
                      FailureCase{"RefusedKey", [](Charger& c) { c.key_result = 1; },
                                  "Device refused request", SETKEY_REQ}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One way of leaving a waiting loop without a usable answer. The vehicle keeps trying in that
// case, so the test has to stop it by an abort.
struct SilentCase {
    const char* name;
    std::function<void(Charger&)> silence;
    uint16_t repeated;  // sent again on every attempt, or 0 for a read-only wait
    // A line printed on every attempt, when the charger answers for another
    // run (skipped, so the attempt sees nothing usable).
    const char* line = nullptr;
};

class PevAbort : public ::testing::TestWithParam<SilentCase> {};

// An abort differs from a failed check: it reports none instead of false and leaves the machine in
// Matching, and the cache is not reset until link_terminate is called.
TEST_P(PevAbort, SilentPeerIsRetriedUntilTheAbortThenReportsNone) {
    const auto& c = GetParam();
    PevWorld w;
    c.silence(w.charger);
    auto m = w.ready_to_start();
    const std::size_t before = w.link->sent.size();
    // The abort is raised inside the fourth timeout, before a fifth attempt can start. That makes
    // the counts exact: four timeouts and, where the loop sends, four requests.
    w.link->on_timeout = [&] {
        if (w.link->timeouts == 4) m->_hack_abort();
    };
    EXPECT_TRUE(m->link_start());
    EXPECT_EQ(m->state(), "Matching");
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready none"}));
    EXPECT_EQ(w.link->timeouts, 4);
    if (c.repeated) {
        EXPECT_EQ(w.count_sent(c.repeated), 4u) << c.name;
        EXPECT_EQ(w.last_sent_type(), c.repeated);
    }
    EXPECT_GT(w.link->sent.size(), before);
    if (c.line) {
        EXPECT_EQ(w.count_printed(c.line), 4u) << w.out.str();
    }
    // Answers for another run have their own message and must not be reported as unexpected ones
    // as well.
    EXPECT_FALSE(w.printed("Skipping unexpected message"));

    EXPECT_TRUE(m->link_terminate());
    EXPECT_EQ(m->state(), "Unmatched");
    EXPECT_FALSE(w.link->is_open());
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"ready none", "reset_cache"}));
}

// Characterisation has 0 because the vehicle sends nothing while it waits for that message. The
// last two cases do get answers, but with a foreign RunID, which must count as silence.
INSTANTIATE_TEST_SUITE_P(
    WaitingLoops, PevAbort,
    ::testing::Values(
        SilentCase{"ParameterExchange", [](Charger& c) { c.answers_param = false; }, PARAM_REQ},
        SilentCase{"Characterisation", [](Charger& c) { c.sends_atten_char = false; }, 0},
        SilentCase{"Matching", [](Charger& c) { c.answers_match = false; }, MATCH_REQ},
        SilentCase{"KeySetting", [](Charger& c) { c.modem_answers_key = false; }, SETKEY_REQ},
        SilentCase{"ParameterConfirmationOfAnotherRun",
                   [](Charger& c) { c.wrong_param_run_id = true; }, PARAM_REQ,
                   "Received wrong RunID FF:01:02:03:04:05:06:07"},
        SilentCase{"MatchConfirmationOfAnotherRun", [](Charger& c) { c.wrong_match_run_id = true; },
                   MATCH_REQ, "Received wrong RunID FF:01:02:03:04:05:06:07"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PevMachine, SilentChargerGetsAParameterRequestEvery250msWithItsTimingLine) {
    PevWorld w;
    w.charger.answers_param = false;
    auto m = w.ready_to_start();
    std::vector<double> sent_at;
    // This replaces the charger's hook, so the link just records when each frame was sent, in fake
    // clock seconds.
    w.link->on_send = [&](FakeLink&, std::span<const uint8_t>) {
        sent_at.push_back(w.clock.steady());
    };
    // Aborting in the third timeout leaves requests at 0, 0.25 and 0.5 s after the start.
    w.link->on_timeout = [&] {
        if (w.link->timeouts == 3) m->_hack_abort();
    };
    m->link_start();
    // Must hold before the entries are indexed below.
    ASSERT_EQ(sent_at.size(), 3u);
    EXPECT_NEAR(sent_at[1] - sent_at[0], 0.25, 1e-9);
    EXPECT_NEAR(sent_at[2] - sent_at[1], 0.25, 1e-9);
    EXPECT_EQ(w.count_printed("TP_EV_SLAC_init: "), 3u);
    EXPECT_EQ(w.count_printed("---> CM_SLAC_PARAM.REQ"), 3u);
}

TEST(PevMachine, AnswerCutShortCostsOnlyTheAttempt) {
    PevWorld w;
    w.charger.cut_answers = 2;
    auto m = w.ready_to_start();
    m->link_start();
    EXPECT_EQ(m->state(), "Matched");
    // Two requests meet a cut answer and the third a whole one; the run then completes as if
    // nothing had happened.
    EXPECT_EQ(w.count_sent(PARAM_REQ), 3u);
    EXPECT_EQ(w.count_printed("Ignoring short frame of 30 bytes"), 2u) << w.out.str();
    EXPECT_EQ(w.app.readiness, (std::vector<std::optional<bool>>{true}));
}

TEST(PevMachine, ForeignFramesNeverMakeTheRequestGoOutSooner) {
    // 500 foreign sounds, one every 2 ms, while the charger is silent: still
    // one parameter request per 250 ms.
    PevWorld w;
    w.charger.answers_param = false;
    auto m = w.ready_to_start();
    std::vector<double> sent_at;
    w.link->on_send = [&](FakeLink&, std::span<const uint8_t>) {
        sent_at.push_back(w.clock.steady());
    };
    // All frames are queued before the run starts, with arrival times from 0 to 0.998 s. A loop
    // that restarted its wait or sent again after each skipped frame would show it in the
    // intervals below.
    for (int i = 0; i < 500; ++i)
        w.link->deliver(frame(nerio::slac::CM_MNBC_SOUND__IND, OTHER_PEV,
                              MacAddress(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
                              {0, 0, zeros(17), 5, Bytes(8, 0xEE), zeros(8), zeros(16)}),
                        0.002 * i);
    // The timeouts at 0.25, 0.5 and 0.75 s still find frames queued. The one at 1.0 s finds none
    // and aborts, so there are four requests.
    w.link->on_timeout = [&] {
        if (w.link->pending() == 0) m->_hack_abort();
    };
    m->link_start();
    EXPECT_EQ(w.count_printed("Skipping unexpected message"), 500u);
    ASSERT_EQ(sent_at.size(), 4u);  // 0, 0.25, 0.5, 0.75: the last frame at 0.998
    for (std::size_t i = 1; i < sent_at.size(); ++i)
        EXPECT_NEAR(sent_at[i] - sent_at[i - 1], 0.25, 1e-9) << i;
}

TEST(PevMachine, AThirdStationsMatchConfirmationIsNeverTheKey) {
    PevWorld w;
    w.script = [&](ScriptedLink& l) {
        // Run first and then overridden: the new hook adds the third station's frame and passes
        // every request on to the charger's answer().
        w.charger(l);
        l.on_send = [&](FakeLink& fl, std::span<const uint8_t> f) {
            if (mmtype_of(f) == MATCH_REQ) {
                auto m = decoded(f);
                const auto thief = key_of(0x66);
                // Arrives after 5 ms, ahead of the charger's reply at 20 ms, and has the right
                // RunID and addresses in its payload. The source address in the header is all that
                // tells it apart.
                fl.deliver(frame(nerio::slac::CM_SLAC_MATCH__CNF, OTHER_PEV, PEV_HOST,
                                 {0, 0, 86, zeros(17), PEV_HOST, zeros(17), EVSE_HOST,
                                  m->bytes("RunID"), zeros(8), thief.nid, 0, thief.nmk}),
                           0.005);
            }
            w.charger.answer(fl, f);
        };
    };
    auto m = w.ready_to_start();
    m->link_start();
    EXPECT_EQ(m->state(), "Matched");
    EXPECT_TRUE(
        w.printed("Skipping CM_SLAC_MATCH.CNF from 02:00:00:00:0E:99: not the charger of this run"))
        << w.out.str();
    // Setting the key is the last thing sent in a successful run, so the final frame shows whose
    // key was used.
    auto setkey = decoded(w.link->sent.back());
    ASSERT_TRUE(setkey);
    EXPECT_EQ(setkey->bytes("NEWKEY"), Bytes(w.charger.key.nmk.begin(), w.charger.key.nmk.end()));
    // Skipping the foreign confirmation goes on with the same wait and does not repeat the
    // request.
    EXPECT_EQ(w.count_sent(MATCH_REQ), 1u);
}

TEST(PevMachine, AbortFromAnotherThreadEndsTheRetries) {
    PevWorld w;
    w.charger.answers_param = false;
    auto m = w.ready_to_start();
    // Atomic because the association runs on this thread while the aborter polls the counter from
    // another.
    std::atomic<int> attempts{0};
    w.link->on_timeout = [&] { attempts.fetch_add(1); };
    std::thread aborter([&] {
        while (attempts.load() < 3) std::this_thread::yield();
        m->_hack_abort();
    });
    // Returns once the abort is seen. The number of attempts is not checked, since the aborter may
    // be scheduled some retries after the third.
    m->link_start();
    aborter.join();
    EXPECT_EQ(m->state(), "Matching");
    EXPECT_EQ(w.app.readiness, (std::vector<std::optional<bool>>{std::nullopt}));
}

TEST(PevMachine, AbortBeforeTheRunHasNoEffectOnIt) {
    PevWorld w;
    auto m = w.ready_to_start();
    // A request to abort applies to a run in progress; left over from before link_start, it must
    // not end the next one.
    m->_hack_abort();
    m->link_start();
    EXPECT_EQ(m->state(), "Matched");
    EXPECT_EQ(w.app.readiness, (std::vector<std::optional<bool>>{true}));
}

TEST(PevMachine, TriggersOutsideTheirStatesDoNothingOrRaise) {
    PevWorld w;
    auto m = w.build();
    // Handled without a transition, so it returns true although nothing is sent and the state
    // stays the same.
    EXPECT_TRUE(m->link_start());  // internal in Initialising
    EXPECT_EQ(m->state(), "Initialising");
    EXPECT_TRUE(w.link->sent.empty());
    EXPECT_TRUE(m->link_terminate());
    EXPECT_TRUE(w.app.log.empty());

    m->all_nodes_connected();
    try {
        // In Unmatched this trigger has no transition, internal or other, so it raises and leaves
        // the state as it was.
        m->all_nodes_connected();
        FAIL() << "no error";
    } catch (const nerio::MachineError& e) {
        EXPECT_STREQ(e.what(), "Can't trigger event all_nodes_connected from state Unmatched!");
    }
    EXPECT_EQ(m->state(), "Unmatched");

    // Unmatched again: the cache reset and the (closed) link closed again.
    EXPECT_TRUE(m->link_terminate());
    // One entry comes from the first all_nodes_connected and one from link_terminate; the refused
    // trigger added none.
    EXPECT_EQ(w.app.log, (std::vector<std::string>{"reset_cache", "reset_cache"}));

    EXPECT_TRUE(m->nodes_disconnected());
    EXPECT_EQ(m->state(), "Initialising");
    // Moves straight to the named state, and entering Stop logs "stop" and leaves the link closed.
    EXPECT_TRUE(m->trigger("to_Stop"));
    EXPECT_EQ(m->state(), "Stop");
    EXPECT_EQ(w.app.log.back(), "stop");
    EXPECT_FALSE(w.link->is_open());
}

TEST(PevMachine, InterruptEndsThePauseAfterTheKeyWithoutAReport) {
    PevWorld w;
    auto m = w.ready_to_start();
    // Ctrl-C arrives right after the modem confirmed the key.
    w.link->on_frame = [](const Bytes& f) {
        // 0x6009 is CM_SET_KEY.CNF, the last frame the vehicle waits for before its 10 s pause.
        if (mmtype_of(f) == 0x6009) nerio::signals::raise_interrupt();
    };
    // The interrupt leaves link_start as an exception, so the steps after the pause, the report
    // and the "> Connected <" line, are never reached and the state stays Matching.
    EXPECT_THROW(m->link_start(), nerio::Interrupted);
    // The interrupt flag belongs to the process and not to this world, so it is cleared before
    // later tests run.
    nerio::signals::reset_interrupt();
    EXPECT_EQ(m->state(), "Matching");
    EXPECT_TRUE(w.app.readiness.empty());
    EXPECT_NE(w.clock.sleeps.back(), 10.0);
    EXPECT_FALSE(w.printed("> Connected <"));
}

TEST(PevMachine, InterruptEndsTheSettlingPause) {
    PevWorld w;
    nerio::signals::raise_interrupt();
    // The settling pause is part of construction, so a pending interrupt makes build() throw and
    // no machine is returned.
    EXPECT_THROW(w.build(), nerio::Interrupted);
}

}  // namespace
