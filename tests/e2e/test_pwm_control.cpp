// Control-pilot measurement control against the emulated modem (mode
// "pwm"): enabling with its deadline, single requests, pushed frames
// (statistics, a restarted modem's status, a frame of an unknown kind) and
// disabling, with the requests the modem received checked byte by byte.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/rig.hpp"
#include "nerio/slac/control_sap.hpp"
#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/slac/mmes/pwm_control.hpp"
#include "nerio/slac/mmes/pwm_test_support.hpp"
#include "nerio/utils/errors.hpp"

namespace orvexa::test {
namespace {

using nerio::slac::Bytes;
using nerio::slac::ControlSAP;
namespace mmes = nerio::slac::mmes;
namespace mstar = nerio::slac::mmes::mstar;
using Clock = std::chrono::steady_clock;

// The statistics the emulated modem sends.
mmes::PwmStats modem_stats() {
    mmes::PwmStats s;
    // The samples vary a little, so the arrays are not constant: RAW_FREQUENCY runs 25000, 25001,
    // 25002, 25000 and so on, RAW_DUTY_CYCLE alternates between 1250 and 1251. The noise and
    // filter scores expected in modem_line() still print as 0.0%.
    for (std::size_t i = 0; i < 32; ++i) {
        s.RAW_FREQUENCY[i] = static_cast<uint16_t>(25000 + i % 3);
        s.RAW_DUTY_CYCLE[i] = static_cast<uint16_t>(1250 + i % 2);
        s.RAW_VOLTAGE[i] = 707;
    }
    s.FREQUENCY = 1000;
    // In tenths of a percent: 50 is printed as duty_cycle=5.0 in modem_line().
    s.DUTY_CYCLE = 50;
    s.VOLTAGE = 707;
    return s;
}

// The text str() must give for modem_stats() in the new layout. Numbers and scores are spelled
// out, while the trace is encoded from the same statistics, so a change to modem_stats() changes
// the trace here but not the literals, which must then be adapted by hand.
std::string modem_line() {
    return "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=9.0, noise_scores=(all: 0.0%, "
           "frequency: 0.0%, "
           "duty_cycle: 0.0%, voltage: 0.0%), filter_scores=(all: 0.0%, frequency: 0.0%, "
           "duty_cycle: 0.0%, voltage: "
           "0.0%), trace='" +
           mmes::pwm_trace::encode(modem_stats()) + "')";
}

// Turns the outcome of a call into text that EXPECT_EQ can compare. A call that returns normally
// gives "no error", which matches no expected message; an exception that is not a nerio::Error
// passes through and fails the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const nerio::Error& e) {
        return e.message();
    }
    return "no error";
}

// Runs the tool's control link against a modem process that records the requests it receives in a
// file. The catalogue's registry and the class state of PWM_Measurements are shared by the whole
// test process, so the fixture restores them after each test.
class PwmControlE2E : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skip in the base only leaves the base's SetUp(), so without this check the rest would
        // still run.
        if (IsSkipped()) return;
        // The catalogue registers its classes once: load it before the
        // registry is saved, so that restoring keeps them.
        mstar::load();
        registry_.emplace();
        mmes::testing::front_end_settings();
        // The process id keeps test processes that run in parallel apart. Tests of one process
        // share the path, so a record left over from an earlier run is removed first.
        record_ = "/tmp/orvexa_pwm_record_" + std::to_string(::getpid()) + ".hex";
        ::unlink(record_.c_str());
    }
    // GoogleTest calls this after a skipped SetUp() too: registry_ is then empty, so reset() does
    // nothing, and the empty record_ is not unlinked.
    void TearDown() override {
        mmes::PWM_Measurements::reset_class_state();
        registry_.reset();
        if (!record_.empty()) ::unlink(record_.c_str());
        NetnsTest::TearDown();
    }

    std::unique_ptr<Process> modem(std::vector<std::string> opts = {}) {
        std::vector<std::string> args{"--mode", "pwm", "--record", record_};
        // Each option becomes a pair of arguments: "conf_result=1" is passed as --opt
        // conf_result=1.
        for (auto& o : opts) {
            args.push_back("--opt");
            args.push_back(o);
        }
        return start_modem(args);
    }

    // The payloads after the vendor header (offset 22) of the frames the
    // modem received, as hex, each cut to `size` bytes.
    std::vector<std::string> received(std::size_t size) {
        std::vector<std::string> out;
        std::ifstream in(record_);
        // Two hex digits stand for a byte: digit 30 is byte 15, where the two bytes of the message
        // type start, and digit 44 is byte 22. A line of exactly 44 digits gives an empty payload,
        // as in "0ca1:"; a shorter one makes substr() throw. While the file does not exist yet the
        // result is empty, so callers may poll.
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(30, 4) + ":" + line.substr(44, 2 * size));
        return out;
    }

    std::string record_;
    // Optional, so that the guard can be created after the catalogue is loaded and released at a
    // chosen point of TearDown().
    std::optional<mmes::testing::RegistryGuard> registry_;
};

TEST_F(PwmControlE2E, EnableRequestAndDisable) {
    auto m = modem();
    ControlSAP link(kToolIf);
    link.open();
    mstar::enable_pwm_measurements(link);
    const mstar::PWM_Measurements meas = mstar::get_pwm_measurements(link);
    EXPECT_EQ(meas.str(), modem_line());
    ASSERT_TRUE(meas.from_wire);
    // The confirmation is the answer to the request, as opposed to the indication that a pushing
    // modem sends.
    EXPECT_TRUE(meas.from_wire->is(mstar::load().VS_GET_PWM_STATS__CNF));
    mstar::disable_pwm_measurements(link);
    // OP_CODE PWM_MODE PUSH_PULL PERIOD FREQUENCY_THRESHOLD DUTY_CYCLE_THRESHOLD
    // VOLTAGE_THRESHOLD VOLTAGE_CALIBRATION_SLOPE VOLTAGE_CALIBRATION_OFFSET
    EXPECT_EQ(received(15), (std::vector<std::string>{
                                "14a1:030100000000000000000000000000",
                                "0ca1:",  // the vendor header alone
                                "14a1:010000000000000000000000000000",
                            }));
}

TEST_F(PwmControlE2E, EnableSkipsOtherMessagesAndLogsThem) {
    auto m = modem({"conf_before=ind"});
    ControlSAP link(kToolIf);
    link.open();
    // The capture must exist before the call whose log line it is to hold.
    mmes::testing::LogCapture log("nerio.slac.mmes.mstar", nerio::logging::INFO);
    mstar::enable_pwm_measurements(link);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"INFO:Ignoring unexpected message type: VS_GET_PWM_STATS__IND"}));
}

TEST_F(PwmControlE2E, RefusalsOfTheModem) {
    auto m = modem({"conf_result=1"});
    ControlSAP link(kToolIf);
    link.open();
    // The error must be the refusal and not the text for a missing answer: a negative confirmation
    // ends the wait.
    EXPECT_EQ(error_of([&] { mstar::enable_pwm_measurements(link, 5); }),
              "MStar chip replied it did not succeed enabling PWM measurements");
    EXPECT_EQ(error_of([&] { mstar::enable_pwm_push(link, 50, 100, 0.5, 8); }),
              "MStar chip replied it did not succeed enabling PWM measurement push");
    EXPECT_EQ(error_of([&] { mstar::disable_pwm_measurements(link); }),
              "MStar chip replied it did not succeed disabling PWM measurement push");
}

TEST_F(PwmControlE2E, NoAnswerWithinTheDeadline) {
    auto m = modem({"conf_reply=no", "stats_reply=no"});
    ControlSAP link(kToolIf);
    link.open();
    const std::string silent = "MStar chip not responding with expected message";
    auto t0 = Clock::now();
    EXPECT_EQ(error_of([&] { mstar::enable_pwm_measurements(link, 0.3); }), silent);
    auto waited = Clock::now() - t0;
    // The lower bound leaves 10 ms for timer granularity, the upper one only catches a wait that
    // ignores its deadline.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(3));
    t0 = Clock::now();
    EXPECT_EQ(error_of([&] { mstar::get_pwm_measurements(link, 0.2); }), silent);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(190));
    // A deadline already passed: the request goes out, nothing is awaited.
    t0 = Clock::now();
    EXPECT_EQ(error_of([&] { mstar::get_pwm_measurements(link, -1); }), silent);
    EXPECT_EQ(error_of([&] { mstar::enable_pwm_measurements(link, 0); }), silent);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    // The modem writes its record in a process of its own, and the last two calls did not wait for
    // an answer, so their requests may not be in the file yet.
    wait_until([&] { return received(1).size() >= 4; }, std::chrono::seconds(1),
               std::chrono::milliseconds(20));
    EXPECT_EQ(received(1), (std::vector<std::string>{"14a1:03", "0ca1:", "0ca1:", "14a1:03"}));
}

TEST_F(PwmControlE2E, RequestOutlastsRebootsAndUnrelatedFrames) {
    auto m = modem({"stats_before=status1,unknown,status2,ind"});
    ControlSAP link(kToolIf);
    link.open();
    // The status with UPTIME 1, the unknown frame and the status with
    // UPTIME 2 are dropped; the pushed indication is taken as the answer.
    const mstar::PWM_Measurements meas = mstar::get_pwm_measurements(link);
    // The type tells which frame ended the wait: a confirmation here would mean that the
    // indication had been skipped as well.
    EXPECT_TRUE(meas.from_wire->is(mstar::load().VS_GET_PWM_STATS__IND));
    EXPECT_EQ(meas.str(), modem_line());
}

TEST_F(PwmControlE2E, PushedFrames) {
    auto m = modem({"push=ind,unknown,status1,status5,ind"});
    ControlSAP link(kToolIf);
    link.open();
    // PERIOD and the fields after it take two bytes each, low byte first: 50 is recorded as 3200,
    // 100 as 6400 and 8 as 0800.
    mstar::enable_pwm_push(link, 50, 100, 0.25, 8);
    // Each read below consumes one frame in the order of the push list. Unlike
    // get_pwm_measurements(), which skips unknown frames and statuses, read_pwm_measurements()
    // throws on them.
    EXPECT_EQ(mstar::read_pwm_measurements(link).str(), modem_line());
    try {
        mstar::read_pwm_measurements(link);
        ADD_FAILURE() << "unknown frame accepted";
    } catch (const mstar::UnexpectedResponse& e) {
        EXPECT_STREQ(e.what(), "Got unexpected response: None");
        // A frame of an unknown kind cannot be given as a packet, hence also the "None" in the
        // message.
        EXPECT_FALSE(e.packet());
    }
    // The same kind of status gives two different errors by its UPTIME: 1 counts as a reboot, 5 in
    // the next read is merely an unexpected response.
    try {
        mstar::read_pwm_measurements(link);
        ADD_FAILURE() << "rebooted modem's status accepted";
    } catch (const mstar::PLCFirmwareRebooted& e) {
        EXPECT_STREQ(e.what(), "PLC firmware rebooted. Uptime: 1 s");
        EXPECT_EQ(e.packet().uint("UPTIME"), 1u);
    }
    try {
        mstar::read_pwm_measurements(link);
        ADD_FAILURE() << "status accepted";
    } catch (const mstar::UnexpectedResponse& e) {
        ASSERT_TRUE(e.packet());
        EXPECT_EQ(std::string(e.what()), "Got unexpected response: " + e.packet()->text());
        EXPECT_NE(e.packet()->text().find("VS_GET_STATUS__CNF.UPTIME: 0x0000000000000005"),
                  std::string::npos);
    }
    // The three errors before have left the link usable: the last frame of the list is still read
    // as usual.
    EXPECT_EQ(mstar::read_pwm_measurements(link).str(), modem_line());
    mstar::disable_pwm_measurements(link);
    // Period 50, thresholds 100, 0.25 % as 2 tenths (half to even), 8 counts.
    EXPECT_EQ(received(15), (std::vector<std::string>{"14a1:3f0101320064000200080000000000",
                                                      "14a1:010000000000000000000000000000"}));
}

TEST_F(PwmControlE2E, OldLayoutFollowsTheVersion) {
    auto m = modem({"layout=old"});
    ControlSAP link(kToolIf);
    link.open();
    // The version selects the layout by which statistics are decoded, so it is set before the
    // request. The change outlives the call and is undone in TearDown().
    mstar::set_pwm_measurements_format("MSE-2.6.7");
    const mstar::PWM_Measurements meas = mstar::get_pwm_measurements(link);
    EXPECT_TRUE(meas.from_wire->is(mstar::load().VS_GET_PWM_STATS_OLD__CNF));
    // Here the voltage is printed unrounded, and scores and trace are None, unlike in
    // modem_line().
    EXPECT_EQ(meas.str(),
              "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=8.99598833484803, "
              "noise_scores=None, filter_scores=None, trace=None)");
    // With both entries removed, statistics are frames of an unknown kind.
    mstar::set_pwm_measurements_format(std::nullopt);
    // The answer arrives but is skipped like other unknown frames, so the call runs into its
    // deadline of 0.3 s instead of reporting a bad frame.
    EXPECT_EQ(error_of([&] { mstar::get_pwm_measurements(link, 0.3); }),
              "MStar chip not responding with expected message");
}

}  // namespace
}  // namespace orvexa::test
