// The statistics layout switch and measurements built from statistics
// messages (the link-bound waits run end to end on the rig).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/slac/mmes/pwm_control.hpp"
#include "nerio/utils/errors.hpp"
#include "pwm_test_support.hpp"
#include "support/fake_link.hpp"

namespace nerio::slac::mmes {
namespace {

using namespace testing;

// Saves the registry and the class-level state and puts them back.
class PwmControl : public ::testing::Test {
  protected:
    // The registry is copied after load(), so the copy also holds any message types that loading
    // registers. The calibration set last is class-level state, which TearDown clears again.
    void SetUp() override {
        mstar::load();
        saved_ = mme_types();
        front_end_settings();
    }
    // The tests leave the entries 0xA10D and 0xA10E switched or removed, and a later test in the
    // same process would see what they left. Assigning the whole copy undoes this however the test
    // ended, even after a failed assertion.
    void TearDown() override {
        mme_types() = saved_;
        PWM_Measurements::reset_class_state();
    }
    // Held by value, so changes to the live registry do not reach it.
    MessageRegistry saved_;
};

// Gives the class now registered for the confirmation, or null when the entry has been removed.
// The tests compare this pointer with the objects from load(), so they check identity and not mere
// likeness.
const MessageClass* cnf_entry() {
    return mme_types().find(0xA10D);
}
const MessageClass* ind_entry() {
    return mme_types().find(0xA10E);
}

TEST_F(PwmControl, VersionChoosesTheLayout) {
    const auto& vs = mstar::load();
    struct Case {
        std::string version;
        bool new_layout;
    };
    const std::vector<Case> cases{
        {"MSE-2.6.7.1", false},
        {"MSE-2.6.7.1-rc", true},
        {"x-2.6.7.2", true},
        {"x-2.6.8", true},
        {"x-3.0", true},
        {"x-2.6.7.1.0", true},
        {"x-2.6.7.0", false},
        {"x-2.6.7", false},
        {"x-1.99.99.99", false},
        {"x-2.6.7.01", false},
        {"x-2.6.7.01-b", true},
        {"x-10", true},
        {"BCM-2.6.7.1-02-g1234", true},
        // Numbers of any length, by value.
        {"X-99999999999999999999999.1", true},
        {"x-2.6.7.18446744073709551616", true},
        {"x-2.6.7.0000000000000000000000000000001", false},
        {"x-2.6.7.0000000000000000000000000000001-b", true},
        {"x-2.6.00000000000000000000000000000007", false},
        {"x-1.99999999999999999999999999999", false},
    };
    // The registry is not reset between rows, so each call must also replace what the row before
    // it left, from old to new and back.
    for (const auto& c : cases) {
        mstar::set_pwm_measurements_format(c.version);
        EXPECT_EQ(cnf_entry(),
                  c.new_layout ? &vs.VS_GET_PWM_STATS__CNF : &vs.VS_GET_PWM_STATS_OLD__CNF)
            << c.version;
        // The indication has to switch together with the confirmation, or the two messages would
        // be decoded by different layouts.
        EXPECT_EQ(ind_entry(),
                  c.new_layout ? &vs.VS_GET_PWM_STATS__IND : &vs.VS_GET_PWM_STATS_OLD__IND)
            << c.version;
    }
}

TEST_F(PwmControl, NoVersionRemovesTheEntriesAndASecondRemovalFails) {
    mstar::set_pwm_measurements_format(std::nullopt);
    EXPECT_EQ(cnf_entry(), nullptr);
    EXPECT_EQ(ind_entry(), nullptr);
    try {
        mstar::set_pwm_measurements_format("");
        FAIL() << "second removal accepted";
    } catch (const KeyError& e) {
        // 41229 is 0xA10D in decimal, the key cnf_entry() looks up. Had the indication been tried
        // first, the key would read 41230.
        EXPECT_EQ(e.key(), "41229");  // the confirmation's key is tried first
    }
    // Refused versions leave the (empty) registry as it was.
    EXPECT_THROW(mstar::set_pwm_measurements_format("2.6.7.1"), IndexError);
    EXPECT_THROW(mstar::set_pwm_measurements_format("x-2.6.a"), ValueError);
    // Here the '-' is present but no number follows it, so the failure is a ValueError and not the
    // IndexError of a text without a '-'.
    EXPECT_THROW(mstar::set_pwm_measurements_format("x-"), ValueError);
    EXPECT_EQ(cnf_entry(), nullptr);
    // One number is enough, since 3 is already above the leading 2. The call also shows that
    // entries can be put back after a removal, not just exchanged.
    mstar::set_pwm_measurements_format("x-3");
    const auto& vs = mstar::load();
    EXPECT_EQ(cnf_entry(), &vs.VS_GET_PWM_STATS__CNF);
    // The gap between the two dots is no number. The text is read in full before the registry is
    // touched, so the entry set above stays.
    EXPECT_THROW(mstar::set_pwm_measurements_format("x-2..1"), ValueError);
    EXPECT_EQ(cnf_entry(), &vs.VS_GET_PWM_STATS__CNF);
    // Removing with only the indication gone fails after the confirmation's removal.
    mme_types().remove(0xA10E);
    EXPECT_THROW(mstar::set_pwm_measurements_format(std::nullopt), KeyError);
    // The failed call is not rolled back: a removal that throws halfway leaves the confirmation
    // gone as well.
    EXPECT_EQ(cnf_entry(), nullptr);
}

// A version text the layout cannot be read from is refused in plain words
// that name it (or the part of it that is no number).
TEST_F(PwmControl, AVersionTextOfAnotherFormIsNamedInItsRefusal) {
    struct Case {
        std::string version;
        std::string refusal;
    };
    // Without a '-' the whole text is quoted, because no version part could be cut out. In the
    // third row the version was split at its dots, so just the part that failed is quoted.
    const std::vector<Case> cases{
        {"MSTAR", "IndexError: 'MSTAR' has no '-' before a version number"},
        {"2.6.7.1", "IndexError: '2.6.7.1' has no '-' before a version number"},
        {"x-2.6.a", "ValueError: 'a' is not a decimal integer"},
    };
    for (const auto& c : cases) {
        try {
            mstar::set_pwm_measurements_format(c.version);
            // A non-fatal failure, so the remaining rows still run.
            ADD_FAILURE() << c.version << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.kind()) + ": " + e.message(), c.refusal);
        }
    }
}

// Builds a statistics message with its payload in the order the class expects: the fixed fields
// first, then the three sample arrays. The flag raw must match the layout of cls: true for the new
// classes, false for the old ones, which carry no samples.
Message stats_message(const MessageClass& cls, const PwmStats& v, bool raw) {
    std::vector<Value> payload{mstar::MSTAR_OUI, v.RESULT, v.FREQUENCY, v.DUTY_CYCLE, v.VOLTAGE};
    // Each array goes in as one payload value, with its samples widened to Integer.
    if (raw)
        for (const auto* a : {&v.RAW_FREQUENCY, &v.RAW_DUTY_CYCLE, &v.RAW_VOLTAGE})
            payload.emplace_back(std::vector<Integer>(a->begin(), a->end()));
    return cls.make(MacAddress{}, MacAddress{}, std::move(payload));
}

// The same numbers go through both layouts and give different records. In the new one the duty
// cycle comes from the samples, 1250 of 25000 ticks or 5.0, although the wire field says 1001. The
// voltage samples of 941 lie outside the expected bands: 31 of 32 count for the noise score
// (96.9%) and 3 of 32 for the filter score (9.4%). The "all" figures are the means of three
// scores, 31/96 and 3/96.
TEST_F(PwmControl, MeasurementsFromEachClassOfStatistics) {
    const auto& vs = mstar::load();
    const PwmStats v = clean_stats(25000, 1250, 941, 1000, 1001);
    const std::string scored =
        "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=12.0, noise_scores=(all: "
        "32.3%, frequency: 0.0%, duty_cycle: 0.0%, voltage: 96.9%), filter_scores=(all: 3.1%, "
        "frequency: 0.0%, duty_cycle: 0.0%, voltage: 9.4%), trace='" +
        pwm_trace::encode(v) + "')";
    for (const MessageClass* cls : {&vs.VS_GET_PWM_STATS__CNF, &vs.VS_GET_PWM_STATS__IND}) {
        const Message m = stats_message(*cls, v, true);
        // Received frames decode to the same measurement as built messages.
        const Message decoded = cls->decode(m.encode());
        const PWM_Measurements meas(decoded);
        EXPECT_EQ(meas.str(), scored);
        // The record keeps the message it was built from.
        EXPECT_EQ(*meas.from_wire, decoded);
        EXPECT_EQ(PWM_Measurements::make_trace(decoded), *meas.trace);
    }
    // Without samples there is nothing to recalculate, score or trace. The wire value 1001 would
    // be 100.1%, so it is limited to 100, and the voltage is printed unrounded.
    for (const MessageClass* cls : {&vs.VS_GET_PWM_STATS_OLD__CNF, &vs.VS_GET_PWM_STATS_OLD__IND}) {
        const PWM_Measurements meas(stats_message(*cls, v, false));
        EXPECT_EQ(meas.str(),
                  "PWM_Measurements(frequency=1000, duty_cycle=100, voltage=11.99546449133468, "
                  "noise_scores=None, filter_scores=None, trace=None)");
        EXPECT_THROW(PWM_Measurements::make_trace(stats_message(*cls, v, false)), AttributeError);
    }
    // A message of neither layout.
    const orvexa::test::FakeClock clock;
    EXPECT_THROW(PWM_Measurements(
                     mstar::build_request(orvexa::test::FakeLink(clock), vs.VS_GET_PWM_STATS__REQ)),
                 AttributeError);
}

TEST_F(PwmControl, FromTraceRebuildsTheIndication) {
    const auto& vs = mstar::load();
    PwmStats v = clean_stats(24510, 2451, 707, 1020, 100);
    // A non-zero result and one odd sample make sure that the trace carries these fields and that
    // they are not filled in with defaults.
    v.RESULT = 3;
    v.RAW_VOLTAGE[5] = 12;
    const std::string t = pwm_trace::encode(v);
    const PWM_Measurements meas = PWM_Measurements::from_trace(t);
    // Fatal on failure, because the lines below dereference from_wire.
    ASSERT_TRUE(meas.from_wire);
    EXPECT_TRUE(meas.from_wire->is(vs.VS_GET_PWM_STATS__IND));
    EXPECT_EQ(*meas.from_wire, stats_message(vs.VS_GET_PWM_STATS__IND, v, true));
    EXPECT_EQ(meas.from_wire->uint("RESULT"), 3u);
    EXPECT_EQ(meas.from_wire->bytes("MMENTRY"), (Bytes{0x00, 0x13, 0xD7}));
    EXPECT_EQ(*meas.trace, t);
    EXPECT_EQ(meas.str(), PWM_Measurements(PwmLayout::new_layout, v).str());
    // Whatever layout the registry decodes.
    mstar::set_pwm_measurements_format("x-1.0");
    // Version 1.0 has put the old layout in the registry, which has no samples. The trace holds
    // samples, so the message must still be built with the new class.
    EXPECT_TRUE(PWM_Measurements::from_trace(t).from_wire->is(vs.VS_GET_PWM_STATS__IND));
}

TEST_F(PwmControl, UnexpectedResponseText) {
    const mstar::UnexpectedResponse none(std::nullopt);
    EXPECT_STREQ(none.what(), "Got unexpected response: None");
    EXPECT_FALSE(none.packet());
    const auto& vs = mstar::load();
    const Message reset = vs.VS_RESET__CNF.make(MacAddress{}, MacAddress{}, {mstar::MSTAR_OUI, 0});
    const mstar::UnexpectedResponse some(reset);
    EXPECT_EQ(std::string(some.what()), "Got unexpected response: " + reset.text());
    EXPECT_EQ(*some.packet(), reset);
    // Code that catches RuntimeError, like the table test below, must receive this type too.
    EXPECT_NE(dynamic_cast<const RuntimeError*>(&some), nullptr);
}

// The waits for an answer within a window, on the in-memory link: unrelated
// messages and unknown frames are skipped inside the window, an answer after
// it does not count, nor one that was already waiting before the request.
TEST_F(PwmControl, AnswersAreAwaitedWithinTheirWindow) {
    const auto& vs = mstar::load();
    const Message reset = vs.VS_RESET__CNF.make(MacAddress{}, MacAddress{}, {mstar::MSTAR_OUI, 0});
    const Message stats =
        stats_message(vs.VS_GET_PWM_STATS__CNF, clean_stats(25000, 1250, 941, 1000, 1001), true);
    // Result 0 reports success; the rows use 1 for a refusal.
    auto conf = [&](int result) {
        return vs.VS_SET_PWM_CONF__CNF.make(MacAddress{}, MacAddress{}, {mstar::MSTAR_OUI, result});
    };
    const Bytes unknown(30, 0xEE);

    // Times are in seconds. The rows place answers on both sides of the window's end at 1.0 s: 0.9
    // and 0.99 count, 1.01 and 1.2 do not.
    struct Arrival {
        Bytes frame;
        double at;
    };
    enum class Call { enable, get };
    struct Case {
        const char* name;
        Call call;
        std::vector<Arrival> arrivals;    // after the request, by then
        const char* error;                // none: the call succeeds
        std::vector<Bytes> waiting = {};  // before the request
    };
    // The last two rows would end differently if old frames counted: the waiting conf(0) would
    // hide the refusal that follows it, and the waiting statistics would turn the time-out into a
    // success.
    const Case cases[] = {
        {"enabled at once", Call::enable, {{conf(0).encode(), 0.0}}, nullptr},
        {"enabled after other traffic",
         Call::enable,
         {{unknown, 0.1}, {reset.encode(), 0.2}, {conf(0).encode(), 0.9}},
         nullptr},
        {"enabling refused",
         Call::enable,
         {{conf(1).encode(), 0.5}},
         "MStar chip replied it did not succeed enabling PWM measurements"},
        {"enabled too late",
         Call::enable,
         {{reset.encode(), 0.5}, {conf(0).encode(), 1.2}},
         "MStar chip not responding with expected message"},
        {"no answer", Call::enable, {}, "MStar chip not responding with expected message"},
        {"measured after other traffic",
         Call::get,
         {{reset.encode(), 0.3}, {unknown, 0.4}, {stats.encode(), 0.99}},
         nullptr},
        {"measured too late",
         Call::get,
         {{stats.encode(), 1.01}},
         "MStar chip not responding with expected message"},
        {"an answer waiting before the request",
         Call::enable,
         {{conf(1).encode(), 0.5}},
         "MStar chip replied it did not succeed enabling PWM measurements",
         {conf(0).encode()}},
        {"statistics waiting before the request",
         Call::get,
         {},
         "MStar chip not responding with expected message",
         {stats.encode()}},
    };
    for (const Case& c : cases) {
        orvexa::test::FakeClock clock;
        orvexa::test::FakeLink link(clock);
        for (const Bytes& frame : c.waiting) link.deliver(frame);
        // The answers are delivered from inside the send, so none of them is there before the
        // request. Delivered earlier, they would be dropped as old frames.
        link.on_send = [&c](orvexa::test::FakeLink& l, std::span<const uint8_t>) {
            for (const Arrival& a : c.arrivals) l.deliver(a.frame, a.at);
        };
        const double start = clock.steady();
        try {
            if (c.call == Call::enable) {
                mstar::enable_pwm_measurements(link, 1, clock);
            } else {
                EXPECT_EQ(mstar::get_pwm_measurements(link, 1, true, clock).frequency, 1000)
                    << c.name;
            }
            // Reached only when the call did not throw, so the row must expect no error.
            EXPECT_EQ(c.error, nullptr) << c.name;
        } catch (const RuntimeError& e) {
            // Fatal on failure, because a null error would be read as text just below.
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.name;
            // A failure by time-out comes at the window's end, not later.
            if (std::string_view(c.error).find("not responding") != std::string_view::npos) {
                // Unrelated traffic must not restart the window. In "enabled too late" a restart
                // at 0.5 s would move the end to 1.5 s and let in the answer at 1.2 s.
                EXPECT_NEAR(clock.steady() - start, 1.0, 1e-9) << c.name;
            }
        }
        // One request per call: a time-out does not send it again.
        ASSERT_EQ(link.sent.size(), 1u) << c.name;
        const auto request = decode_frame(link.sent[0]);
        ASSERT_TRUE(request) << c.name;
        EXPECT_TRUE(request->is(c.call == Call::enable ? vs.VS_SET_PWM_CONF__REQ
                                                       : vs.VS_GET_PWM_STATS__REQ))
            << c.name;
    }
}

}  // namespace
}  // namespace nerio::slac::mmes
