// The control-pilot commands on the rig against the emulated modem (mode
// "pwm"): what get-cp prints in push, poll and single mode, the
// configuration requests it sends (read back from the modem's capture), the
// quiet end on Ctrl-C with the measurements disabled; and decode-trace on
// traces made by an independent encoder (tests/data/pwm/traces.jsonl:
// Python's lzma, zlib and base64) and on broken ones.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A run of get-cp sends this during its set-up, before it configures or asks for anything.
// sent_types therefore leaves it out, and the refusal test counts these requests to show that the
// runs got as far as the set-up.
constexpr uint16_t kVersionReq = 0xA000;
// What a report on a trace that cannot be read says of the form expected.
constexpr const char* kTraceForm =
    " (a trace is one line of base64 holding its magic number, the compressed samples and their "
    "CRC-32): ";
constexpr uint16_t kStatsReq = 0xA10C;
// One request type serves both to enable and to disable the measurements. The tests tell the two
// apart by the fields that conf_of reads back.
constexpr uint16_t kSetConfReq = 0xA114;

// The emulated modem's statistics as a measurement, in both layouts (the
// trace text left out).
const std::string kScores = "(all: 0.0%, frequency: 0.0%, duty_cycle: 0.0%, voltage: 0.0%)";
// Compared with output that has gone through without_traces, which puts the <TRACE> mark where the
// modem's base64 text stood.
const std::string kNewLine =
    "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=9.0, noise_scores=" + kScores +
    ", filter_scores=" + kScores + ", trace=<TRACE>)";
// The old layout carries neither scores nor a trace, so output in this form is compared as it is,
// without going through without_traces.
const std::string kOldLine =
    "PWM_Measurements(frequency=1000, duty_cycle=5.0, voltage=8.99598833484803, noise_scores=None, "
    "filter_scores=None, trace=None)";

// The character class is the base64 alphabet with its padding. The quotes are replaced along with
// the text, while an unquoted trace=None does not match and stays as it is.
std::string without_traces(const std::string& text) {
    return std::regex_replace(text, std::regex("trace='[A-Za-z0-9+/=]*'"), "trace=<TRACE>");
}

// Counts occurrences that do not overlap, since the search resumes behind the last match: three
// line ends in a row hold "\n\n" once. The text looked for must not be empty, or the search would
// not advance.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Seconds between consecutive frames, as the modem stamped them (single
// gaps jitter with the modem's own scheduling; the median does not).
std::vector<double> gaps_of(const std::vector<CapturedFrame>& frames) {
    // A list of n frames gives n - 1 gaps, and none for an empty list or a single frame. Callers
    // that take the smallest gap make sure beforehand that enough frames were captured.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < frames.size(); ++i)
        gaps.push_back(frames[i].time - frames[i - 1].time);
    return gaps;
}

// Takes its own copy because it sorts. For an even count it returns the upper of the two middle
// values: 1, 2, 3, 4 gives index 2, so 3. An empty list gives 0, which fails the lower bounds the
// tests set.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A configuration request as the modem received it.
struct PwmConf {
    // The members stand in the order of the fields in the frame. conf_of and the expected values
    // fill them by position, so a member moved here would silently change what those lists mean.
    int op, mode, push_pull, period, frequency, duty_cycle, voltage, slope, offset;
    bool operator==(const PwmConf&) const = default;
};

// GoogleTest prints a PwmConf through this operator when a comparison fails. It has to stay in the
// namespace of PwmConf to be found there.
std::ostream& operator<<(std::ostream& os, const PwmConf& c) {
    return os << "{op " << c.op << " mode " << c.mode << " push " << c.push_pull << " period "
              << c.period << " freq " << c.frequency << " duty " << c.duty_cycle << " volt "
              << c.voltage << " slope " << c.slope << " offset " << c.offset << "}";
}

PwmConf conf_of(const CapturedFrame& f) {
    // After the 19-byte header and the vendor OUI.
    const auto& b = f.bytes;
    // Two-byte fields are little-endian: the bytes 0x2C 0x01 give 0x2C | 0x01 << 8, which is 300.
    auto u16 = [&](std::size_t at) { return b[at] | b[at + 1] << 8; };
    // The header's 19 bytes and the OUI's 3 put the first field at 22. Three one-byte fields and
    // six two-byte fields follow, so the last byte read is 36 and the frame needs 37.
    EXPECT_GE(b.size(), 37u);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence the plain return. The all-zero result equals none of the expected configurations, so
    // the comparisons fail too.
    if (b.size() < 37) return {};
    return {b[22], b[23], b[24], u16(25), u16(27), u16(29), u16(31), u16(33), u16(35)};
}

// Reads the configuration requests in the order of the capture. The list covers the whole file, so
// a test that runs the tool several times against one modem sees the earlier runs' requests first.
std::vector<PwmConf> confs_in(const std::string& pcap) {
    std::vector<PwmConf> out;
    for (const auto& f : frames_of(read_pcap(pcap), kSetConfReq)) out.push_back(conf_of(f));
    return out;
}

// What poll and single mode send before their first request. Push mode sends op 63 with its
// thresholds and period instead.
const PwmConf kEnable{3, 1, 0, 0, 0, 0, 0, 0, 0};
// The same request ends push, poll and single mode alike.
const PwmConf kDisable{1, 0, 0, 0, 0, 0, 0, 0, 0};

// Trace texts of the independent encoder, with the 100 values they carry.
struct GoldenTrace {
    std::string text;
    // Values 0 to 31 are the raw frequency samples, 32 to 63 the raw duty cycles and 64 to 95 the
    // raw voltages. After them come the voltage (96), the frequency (97), the duty cycle (98) and
    // the result (99).
    std::vector<int> values;
};

// Returns the first n_le traces of kind "trace" and the first n_be of kind "trace_be", in the
// order of the file, where the two kinds may be mixed. If the file holds fewer, the list is
// shorter.
std::vector<GoldenTrace> golden_traces(std::size_t n_le, std::size_t n_be) {
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/pwm/traces.jsonl");
    std::vector<GoldenTrace> out;
    std::string line;
    std::size_t le = 0, be = 0;
    while (std::getline(in, line)) {
        const auto d = nlohmann::json::parse(line);
        const std::string kind = d["kind"];
        // Each counter moves only on lines of its own kind, because && skips the increment when
        // the kind differs. That lets the two limits work independently in one pass.
        if ((kind == "trace" && le++ < n_le) || (kind == "trace_be" && be++ < n_be))
            out.push_back({d["trace"], d["values"].get<std::vector<int>>()});
    }
    return out;
}

// Writes 32 values in the form in which Python prints an array of unsigned shorts. At least 32
// values must follow from; the tests pass 0, 32 and 64 to get the three blocks of samples.
std::string array_text(const std::vector<int>& values, std::size_t from) {
    std::string s = "array('H', [";
    for (std::size_t i = from; i < from + 32; ++i)
        s += (i > from ? ", " : "") + std::to_string(values[i]);
    return s + "])";
}

class CpCommands : public NetnsTest {
  protected:
    // The modem writes its capture to this object's path, and the tests read it back either
    // through the object or with read_pcap.
    Capture capture_{"cp"};

    std::unique_ptr<Process> modem(std::vector<std::string> opts = {}) {
        std::vector<std::string> args = {"--mode", "pwm", "--pcap", capture_.path()};
        // Each option becomes a pair of arguments: "push=ind" is passed as --opt push=ind.
        for (auto& o : opts) args.insert(args.end(), {"--opt", o});
        return start_modem(std::move(args));
    }

    // Ctrl-C ends the loops of get-cp quietly.
    static void interrupt_quietly(Process& p) {
        p.send_signal(SIGINT);
        const auto st = p.wait(5s);
        // An ASSERT leaves this helper only, not the test that called it. It keeps the next line
        // from reading a status that is not there.
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 0) << p.err();
        EXPECT_EQ(p.err(), "");
    }

    // The management types the tool sent after the set-up's version request.
    std::vector<uint16_t> sent_types() {
        // Lists the types in the order sent, for all the runs since the capture began. An empty
        // result means that nothing but version requests went out.
        std::vector<uint16_t> types;
        for (const auto& f : capture_.frames())
            if (f.mmtype() != kVersionReq) types.push_back(f.mmtype());
        return types;
    }
};

TEST_F(CpCommands, PushPrintsPushedMeasurementsAndReportsOtherFramesUntilCtrlC) {
    // The modem pushes these in the order given, and the output has to follow it: a measurement,
    // the reboot line, a measurement, two reports of unexpected frames and a last measurement.
    auto m = modem({"push=ind,status1,ind,status5,unknown,ind"});
    auto p = start_cli({"get-cp"});
    ASSERT_TRUE(p->wait_until_output(
        [](const std::string& out) {
            // Waiting for the closing blank line as well as the count makes sure that Ctrl-C does
            // not arrive while the third measurement is half printed.
            return count_of(out, "PWM_Measurements(") == 3 && out.ends_with("\n\n");
        },
        10s))
        << p->out() << p->err();
    interrupt_quietly(*p);

    const std::string out = without_traces(p->out());
    // An uptime of 1 is reported as a reboot. The status frame with uptime 5 is not, and is
    // printed in full as an unexpected response.
    const std::string head = kNewLine + "\n\nPLC firmware rebooted. Uptime: 1 s\n" + kNewLine +
                             "\n\nGot unexpected response: VS_GET_STATUS__CNF.ODA: ";
    // The unknown frame has no text form, so the report names it None. The text between head and
    // tail is the rest of the second status frame, of which only the uptime is checked.
    const std::string tail = "\nGot unexpected response: None\n" + kNewLine + "\n\n";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    // If the output were shorter than the tail, the subtraction below would wrap to a huge
    // position and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_NE(out.find("\nVS_GET_STATUS__CNF.UPTIME: 0x0000000000000005\n"), std::string::npos)
        << out;

    // Push enabled with the defaults, disabled on Ctrl-C.
    const auto confs = confs_in(capture_.path());
    ASSERT_EQ(confs.size(), 2u);
    EXPECT_EQ(confs[0], (PwmConf{63, 1, 1, 50, 100, 5, 8, 0, 0}));
    EXPECT_EQ(confs[1], kDisable);
}

TEST_F(CpCommands, AnUnexpectedFrameIsReportedWholeWithItsZeroBytes) {
    // A version confirmation's texts are zero-filled: the report must carry
    // the whole text form, its last field and its line end included.
    auto m = modem({"push=version,ind"});
    auto p = start_cli({"get-cp"});
    ASSERT_TRUE(p->wait_until_output(
        [](const std::string& out) {
            return count_of(out, "PWM_Measurements(") == 1 && out.ends_with("\n\n");
        },
        10s))
        << p->out() << p->err();
    interrupt_quietly(*p);

    const std::string out = without_traces(p->out());
    const auto at = out.find("Got unexpected response: VS_GET_VERSION__CNF.ODA: ");
    ASSERT_NE(at, std::string::npos) << out;
    const auto last = out.find("\nVS_GET_VERSION__CNF.BOOTLOADER_VERSION: ", at);
    ASSERT_NE(last, std::string::npos) << out;
    // The string is built from a count and a character because the literal "\0" would convert to
    // an empty string, which find reports as present everywhere.
    EXPECT_NE(out.find(std::string(1, '\0'), at), std::string::npos);
    // last is the position of the line end in front of the field's name, so the search for the
    // field's own line end begins one character further on.
    const auto line_end = out.find('\n', last + 1);
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(out.substr(line_end, kNewLine.size() + 1), "\n" + kNewLine) << out;
}

TEST_F(CpCommands, PushOfTheOldLayoutFollowsTheModemVersion) {
    // The two options go together: the version makes the tool expect the old layout, and
    // layout=old makes the modem send it.
    auto m = modem({"version=MSTAR-2.6.7.1", "layout=old", "push=ind,ind"});
    auto p = start_cli({"get-cp"});
    ASSERT_TRUE(p->wait_until_output(
        [](const std::string& out) { return count_of(out, "\n\n") == 2; }, 10s))
        << p->out() << p->err();
    interrupt_quietly(*p);
    EXPECT_EQ(p->out(), kOldLine + "\n\n" + kOldLine + "\n\n");
}

// A version's numbers compare by value, whatever their length: this one is
// above 2.6.7.1.
TEST_F(CpCommands, AVersionNumberOfAnyLengthChoosesByValue) {
    // The first number is larger than a 64-bit integer can hold. The modem keeps its default
    // layout, so the new form in the output shows that the version was taken as the higher one.
    auto m = modem({"version=X-99999999999999999999999.1", "push=ind"});
    auto p = start_cli({"get-cp"});
    ASSERT_TRUE(p->wait_for_output("\n\n", 10s)) << p->out() << p->err();
    interrupt_quietly(*p);
    EXPECT_EQ(without_traces(p->out()), kNewLine + "\n\n");
}

TEST_F(CpCommands, PushThresholdsAreSentConverted) {
    struct Case {
        std::vector<std::string> args;
        PwmConf conf;
    };
    // The duty cycle is sent in tenths of a percent, with halves going to the even number: 0.25
    // becomes 2.5 and then 2, while 0.35 becomes 3.5 and then 4. The voltage becomes counts, about
    // 78 to the volt, and is rounded: 0.2 gives about 15.6 and so 16. Period and frequency pass
    // unchanged, and a period of 0 is accepted.
    const std::vector<Case> cases = {
        {{"--duty-cycle-threshold", "0.25", "--voltage-threshold", "1", "--period-ms", "10",
          "--frequency-threshold", "7"},
         {63, 1, 1, 10, 7, 2, 78, 0, 0}},
        {{"--duty-cycle-threshold", "0.35", "--voltage-threshold", "0.2", "--period-ms", "0"},
         {63, 1, 1, 0, 100, 4, 16, 0, 0}},
    };
    auto m = modem({"push=ind"});
    // The capture grows over the runs. Each run adds an enabling and a disabling request, so seen
    // is the index of the current run's first one.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"get-cp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto p = start_cli(args);
        // A pushed measurement printed: the loop runs.
        ASSERT_TRUE(p->wait_for_output("PWM_Measurements(", 10s)) << p->out() << p->err();
        interrupt_quietly(*p);
        const auto confs = confs_in(capture_.path());
        ASSERT_EQ(confs.size(), seen + 2);
        EXPECT_EQ(confs[seen], c.conf);
        EXPECT_EQ(confs[seen + 1], kDisable);
        seen += 2;
    }
}

// A threshold or period the modem's configuration cannot take is refused in
// one line before anything is sent: a number that is not finite has no
// count (a plain cast of it is undefined: on the board NaN became 0 and the
// modem was reconfigured), and an integer of any length beyond a field is
// that field's range error.
TEST_F(CpCommands, PushValuesWithoutAFieldValueAreRefusedBeforeAnythingIsSent) {
    const std::string no_count = "Error: cannot convert --voltage-threshold ";
    const std::string beyond = " is beyond the range of a 64-bit integer\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The message names the number as it was read: -nan loses its sign, and -0099... its leading
    // zeros. 1e308 is itself finite and overflows only when converted to counts, so the text shows
    // 1e+308 as the input and inf as the value refused.
    const std::vector<Case> cases = {
        {{"--voltage-threshold", "nan"},
         no_count + "nan to ADC counts: invalid value: nan is not a number\n"},
        {{"--voltage-threshold", "-nan"},
         no_count + "nan to ADC counts: invalid value: nan is not a number\n"},
        {{"--voltage-threshold", "inf"},
         no_count + "inf to ADC counts: invalid value: inf" + beyond},
        {{"--voltage-threshold", "-inf"},
         no_count + "-inf to ADC counts: invalid value: -inf" + beyond},
        {{"--voltage-threshold", "1e308"},
         no_count + "1e+308 to ADC counts: invalid value: inf" + beyond},
        {{"--period-ms", "99999999999999999999"},
         "Error: invalid value: VS_SET_PWM_CONF__REQ: value 99999999999999999999 does not fit "
         "field PERIOD (2 bytes, 0 to 65535)\n"},
        {{"--frequency-threshold", "-0099999999999999999999"},
         "Error: invalid value: VS_SET_PWM_CONF__REQ: value -99999999999999999999 does not fit "
         "field FREQUENCY_THRESHOLD (2 bytes, 0 to 65535)\n"},
    };
    auto m = modem({"push=ind"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"get-cp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = cli(args, 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The capture saw every run's set-up, and nothing after it.
    EXPECT_EQ(frames_of(capture_.frames(), kVersionReq).size(), cases.size());
    EXPECT_TRUE(sent_types().empty()) << ::testing::PrintToString(sent_types());
}

TEST_F(CpCommands, PushWithoutConfiguringSendsNothingAndSilentPrintsOnlyErrors) {
    // With --no-configure the tool sends no configuration request that the pushes could follow, so
    // the modem is told to push after the version exchange instead.
    auto m = modem({"push_after_version=ind,status1,ind"});
    auto p = start_cli({"get-cp", "--no-configure", "--silent"});
    ASSERT_TRUE(p->wait_for_output("PLC firmware rebooted. Uptime: 1 s\n", 10s))
        << p->out() << p->err();
    // Leaves time for the measurement pushed after the reboot to arrive. Without the pause, a tool
    // that wrongly printed it could be stopped before it did, and the check below would pass.
    std::this_thread::sleep_for(100ms);
    interrupt_quietly(*p);
    EXPECT_EQ(p->out(), "PLC firmware rebooted. Uptime: 1 s\n");
    EXPECT_TRUE(sent_types().empty());
}

TEST_F(CpCommands, PollRequestsEvery100msAtLeastAndReportsTheFirstLag) {
    auto m = modem();
    // Taken from the system clock because the first lag is measured from time zero: it comes out
    // as the current Unix time in seconds, not as a short delay.
    const double started =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto p = start_cli({"get-cp", "--poll", "--period-ms", "20"});
    ASSERT_TRUE(p->wait_until_output(
        [](const std::string& out) { return count_of(out, "PWM_Measurements(") >= 6; }, 10s))
        << p->out() << p->err();
    interrupt_quietly(*p);

    const std::string out = without_traces(p->out());
    std::smatch lag;
    // The pattern is anchored to the start of the output, so the length of the match is also the
    // position where the measurements begin.
    ASSERT_TRUE(std::regex_search(out, lag, std::regex("^Lagging by ([0-9]+\\.[0-9]{3})\n")))
        << out;
    EXPECT_NEAR(std::stod(lag[1]), started, 10);
    std::string rest = out.substr(lag.length(0));
    while (rest.starts_with(kNewLine + "\n\n")) rest = rest.substr(kNewLine.size() + 2);
    // The loop above strips whole measurements from the front. An empty rest shows that nothing
    // else was printed between or after them.
    EXPECT_EQ(rest, "") << out;
    EXPECT_EQ(count_of(out, "Lagging by "), 1u) << out;

    const auto requests = frames_of(capture_.frames(), kStatsReq);
    ASSERT_GE(requests.size(), 6u);
    const auto gaps = gaps_of(requests);
    // The 20 ms asked for are raised to 100 ms. The median is held to a narrow range around that,
    // while the smallest single gap may go down to 70 ms because of the modem's own timing.
    EXPECT_GE(median(gaps), 0.098) << ::testing::PrintToString(gaps);
    EXPECT_LT(median(gaps), 0.15) << ::testing::PrintToString(gaps);
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 0.07) << ::testing::PrintToString(gaps);
    const auto confs = confs_in(capture_.path());
    ASSERT_EQ(confs.size(), 2u);
    EXPECT_EQ(confs[0], kEnable);
    EXPECT_EQ(confs[1], kDisable);
}

TEST_F(CpCommands, PollKeepsALongerPeriod) {
    auto m = modem();
    auto p = start_cli({"get-cp", "--poll", "--period-ms", "250", "--silent"});
    // With --silent no measurement is printed that could be waited for, so the test watches the
    // modem's capture instead. Four requests give at least three gaps to judge.
    ASSERT_EQ(capture_.wait_for(kStatsReq, 4, 10s).size(), 4u);
    interrupt_quietly(*p);
    const auto gaps = gaps_of(frames_of(capture_.frames(), kStatsReq));
    EXPECT_GE(median(gaps), 0.248) << ::testing::PrintToString(gaps);
    EXPECT_LT(median(gaps), 0.3) << ::testing::PrintToString(gaps);
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 0.22) << ::testing::PrintToString(gaps);
    // Silent: only the first pass's lag line.
    EXPECT_TRUE(std::regex_match(p->out(), std::regex("Lagging by [0-9]+\\.[0-9]{3}\n")))
        << p->out();
}

TEST_F(CpCommands, PollWithoutConfiguringSendsOnlyRequests) {
    auto m = modem();
    auto p = start_cli({"get-cp", "--poll", "--no-configure"});
    ASSERT_TRUE(p->wait_until_output(
        [](const std::string& out) { return count_of(out, "PWM_Measurements(") >= 2; }, 10s))
        << p->out() << p->err();
    interrupt_quietly(*p);
    // This also covers the end of the run: without configuring, Ctrl-C sends no disabling request
    // either.
    for (uint16_t t : sent_types()) EXPECT_EQ(t, kStatsReq);
}

TEST_F(CpCommands, PollReportsAMissingAnswerWithTheTimeAndCtrlCInThePauseDisables) {
    for (bool configure : {true, false}) {
        // Both passes use the same capture, so the requests of the first must be cleared before
        // the second counts its own. The first pass's modem has gone out of scope by then.
        capture_.reset();
        auto m = modem({"stats_reply=no"});
        std::vector<std::string> args = {"get-cp", "--poll"};
        if (!configure) args.push_back("--no-configure");
        auto p = start_cli(args);
        // The second group holds the time in front of the message, which is compared with the
        // clock below. The first only ties the match to the start of a line.
        const std::regex error_line(
            "(^|\n)([0-9]+\\.[0-9]+) MStar chip not responding with expected message\n");
        ASSERT_TRUE(p->wait_until_output(
            [&](const std::string& out) { return std::regex_search(out, error_line); }, 10s))
            << p->out() << p->err();
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        interrupt_quietly(*p);  // during the 15 s pause
        std::smatch line;
        const std::string out = p->out();
        ASSERT_TRUE(std::regex_search(out, line, error_line));
        EXPECT_NEAR(std::stod(line[2]), now, 2);
        // The whole output has to match: one lag line and one error line. A second request failing
        // before the interrupt would add another line.
        EXPECT_TRUE(std::regex_match(
            out, std::regex("Lagging by [0-9.]+\n[0-9.]+ MStar chip not responding with "
                            "expected message\n")))
            << out;
        const auto confs = confs_in(capture_.path());
        if (configure) {
            ASSERT_EQ(confs.size(), 2u);
            EXPECT_EQ(confs[0], kEnable);
            EXPECT_EQ(confs[1], kDisable);
        } else {
            EXPECT_TRUE(confs.empty());
        }
    }
}

TEST_F(CpCommands, SingleMeasurementWithAndWithoutConfiguring) {
    auto m = modem();
    struct Case {
        std::vector<std::string> args;
        std::vector<uint16_t> sent;
    };
    // --single takes precedence over --poll, and --silent does not suppress its one measurement.
    // Without configuring, neither the enabling nor the disabling request is sent.
    const std::vector<Case> cases = {
        {{"--single"}, {kSetConfReq, kStatsReq, kSetConfReq}},
        {{"--single", "--poll", "--silent"}, {kSetConfReq, kStatsReq, kSetConfReq}},
        {{"--single", "--no-configure"}, {kStatsReq}},
    };
    // Index of the current run's first frame, as the capture keeps the frames of the earlier runs.
    std::size_t before = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"get-cp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(without_traces(r.out), kNewLine + "\n");
        const auto types = sent_types();
        ASSERT_EQ(types.size(), before + c.sent.size());
        EXPECT_EQ(
            std::vector<uint16_t>(types.begin() + static_cast<std::ptrdiff_t>(before), types.end()),
            c.sent);
        before = types.size();
    }
    const auto confs = confs_in(capture_.path());
    // Two of the three runs configure the modem, and each of them sends two requests.
    ASSERT_EQ(confs.size(), 4u);
    EXPECT_EQ(confs[0], kEnable);
    EXPECT_EQ(confs[1], kDisable);
}

TEST_F(CpCommands, SingleMeasurementWithoutAnswerFailsAndLeavesTheMeasurementsEnabled) {
    auto m = modem({"stats_reply=no"});
    const auto t0 = Clock::now();
    const auto r = cli({"get-cp", "--single"});
    // The tool waits at least a second for the answer before it gives up.
    EXPECT_GE(Clock::now() - t0, 1s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: runtime error: MStar chip not responding with expected message\n");
    // There is no second statistics request, so the tool does not retry, and no closing
    // configuration request: the failure skips the step that disables the measurements.
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{kSetConfReq, kStatsReq}));
}

TEST_F(CpCommands, TraceModeDecodesWithoutSendingAndAnEmptyTraceIsPushMode) {
    auto m = modem({"push=ind"});
    for (const auto& t : golden_traces(3, 2)) {
        // The trace takes precedence over --single: the modem is not asked for a measurement.
        const auto r = cli({"get-cp", "--trace", t.text, "--single"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string tail = "\n" + array_text(t.values, 0) + "\n" + array_text(t.values, 32) +
                                 "\n" + array_text(t.values, 64) + "\n";
        EXPECT_TRUE(r.out.starts_with("PWM_Measurements(frequency=")) << r.out;
        ASSERT_GT(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_EQ(count_of(r.out, "\n"), 4u);
    }
    EXPECT_TRUE(sent_types().empty());

    auto p = start_cli({"get-cp", "--trace", ""});
    ASSERT_TRUE(p->wait_for_output("PWM_Measurements(", 10s)) << p->out() << p->err();
    interrupt_quietly(*p);
    // Op 63 is push mode's request, so the empty trace was treated as if none had been given.
    EXPECT_EQ(confs_in(capture_.path()).front().op, 63);
}

TEST_F(CpCommands, DecodeTracePrintsTheMeasurementAndTheRawFields) {
    auto m = modem();
    for (const auto& t : golden_traces(6, 4)) {
        const auto r = cli({"decode-trace", t.text});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string& v = r.out;
        // The fields are printed in a different order from the one they have in the trace: the
        // result comes first although it is the last value, and the voltage follows the duty cycle
        // although it is stored before both others.
        const std::string tail = "\nmeas.from_wire.RESULT=" + std::to_string(t.values[99]) +
                                 "\nmeas.from_wire.FREQUENCY=" + std::to_string(t.values[97]) +
                                 "\nmeas.from_wire.DUTY_CYCLE=" + std::to_string(t.values[98]) +
                                 "\nmeas.from_wire.VOLTAGE=" + std::to_string(t.values[96]) +
                                 "\nmeas.from_wire.RAW_FREQUENCY=" + array_text(t.values, 0) +
                                 "\nmeas.from_wire.RAW_DUTY_CYCLE=" + array_text(t.values, 32) +
                                 "\nmeas.from_wire.RAW_VOLTAGE=" + array_text(t.values, 64) + "\n";
        EXPECT_TRUE(v.starts_with("PWM_Measurements(frequency=")) << v;
        ASSERT_GT(v.size(), tail.size());
        EXPECT_EQ(v.substr(v.size() - tail.size()), tail) << v;
        // One line for the measurement and seven for the raw fields.
        EXPECT_EQ(count_of(v, "\n"), 8u);
    }
    EXPECT_TRUE(sent_types().empty());
}

TEST_F(CpCommands, BrokenTracesEndWithStatusOneAndTheirError) {
    auto m = modem();
    const std::string good = golden_traces(1, 0).at(0).text;
    // The last data character before the padding belongs to the CRC.
    std::string bad_crc = good;
    const std::size_t last = bad_crc.find_last_not_of('=');
    // Picking B where the character is already A makes sure that the text really changes.
    bad_crc[last] = bad_crc[last] == 'A' ? 'B' : 'A';
    // Magic and CRC kept, the compressed block cut short.
    std::string cut = good.substr(0, 12) + good.substr(good.size() - 8);
    struct Case {
        std::string trace, err;
    };
    // The cases fail at different steps. Characters outside the base64 alphabet are no error by
    // themselves, so "!!!!" gets as far as the search for the magic number. Six characters without
    // padding leave a group of two open, and a single one holds 6 bits, too few for a byte.
    const std::vector<Case> cases = {
        {"AAAAAAAA", "invalid value: Could not find magic number in trace!\n"},
        {"!!!!", "invalid value: Could not find magic number in trace!\n"},
        {bad_crc, "invalid value: CRC in trace does not match CRC calculated from trace\n"},
        {"QUJD\xc3\xa9", "invalid value: the text holds characters outside ASCII\n"},
        {"QUJDRA",
         "invalid value: the base64 text ends inside a group of four characters (wrong or "
         "missing '=' padding)\n"},
        {"A",
         "invalid value: the base64 text has 1 data characters, one more than a multiple of 4\n"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"decode-trace", "get-cp"}) {
            const auto r = std::string(command) == "get-cp" ? cli({command, "--trace", c.trace})
                                                            : cli({command, c.trace});
            EXPECT_EQ(r.status, 1) << command << " " << c.trace;
            EXPECT_EQ(r.out, "") << command;
            // None of the texts holds a quote, a backslash or a control character.
            EXPECT_EQ(r.err, "Error: cannot read the trace '" + c.trace + "'" + kTraceForm + c.err)
                << command << " " << c.trace;
        }
    }
    // A compressed block that does not decompress: liblzma's refusal.
    const auto r = cli({"decode-trace", cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: cannot read the trace '" + cut + "'" + kTraceForm +
                                  "damaged compressed data: "))
        << r.err;
    // A long one is named by its start, on one readable line.
    const std::string long_trace(60000, 'A');
    for (const char* command : {"decode-trace", "get-cp"}) {
        const auto lr = std::string(command) == "get-cp" ? cli({command, "--trace", long_trace})
                                                         : cli({command, long_trace});
        EXPECT_EQ(lr.status, 1) << command;
        EXPECT_EQ(lr.out, "") << command;
        EXPECT_LT(lr.err.size(), 500u) << command;
        EXPECT_TRUE(
            lr.err.starts_with("Error: cannot read the trace '" + long_trace.substr(0, 100)))
            << command;
        EXPECT_TRUE(lr.err.ends_with("invalid value: Could not find magic number in trace!\n"))
            << command << lr.err.substr(0, 500);
        EXPECT_EQ(count_of(lr.err, "\n"), 1u) << command;
    }
    // Bytes that are not UTF-8 where the cut falls: it keeps their escape
    // whole or leaves it out, never a piece of it.
    const std::string undecodable = std::string(197, 'A') + "\xff\xfe" + std::string(40, 'A');
    for (const char* command : {"decode-trace", "get-cp"}) {
        const auto ur = std::string(command) == "get-cp" ? cli({command, "--trace", undecodable})
                                                         : cli({command, undecodable});
        EXPECT_EQ(ur.status, 1) << command;
        EXPECT_EQ(ur.out, "") << command;
        // The escape of the first undecodable byte would not fit whole, so the name stops after
        // the 197 letters. A name that was cut short has no closing quote, unlike the short traces
        // above.
        EXPECT_EQ(ur.err, "Error: cannot read the trace '" + std::string(197, 'A') + kTraceForm +
                              "invalid value: the text holds characters outside ASCII\n")
            << command;
    }
    EXPECT_TRUE(sent_types().empty());
}

TEST_F(CpCommands, ABadNoiseDetectorValueStopsEveryModeBeforeAnythingIsSent) {
    auto m = modem();
    const TempDir dir("cp_bad");
    const std::string cfg = (dir / "bad.cfg").string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the first run reads it.
    std::ofstream(cfg) << "[ccs]\npwm_meas_noise_decision_voltage_ex_nlast = 0.5\n";
    const std::string trace = golden_traces(1, 0).at(0).text;
    // The trace commands belong here too: they run the same noise detection on the samples, so the
    // setting is read for them as well. Only the first element spells out its type, and the type
    // of the whole list is deduced from it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"get-cp"},
                                                 {"get-cp", "--poll"},
                                                 {"get-cp", "--single"},
                                                 {"get-cp", "--trace", trace},
                                                 {"decode-trace", trace}}) {
        // --config belongs to the program, not to one command, and so stands in front of the
        // command's name.
        std::vector<std::string> full = {"--config", cfg};
        full.insert(full.end(), args.begin(), args.end());
        const auto r = cli(full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Error: cannot read the setting [ccs] pwm_meas_noise_decision_voltage_ex_nlast "
                  "of --config: invalid value: '0.5' is not a decimal integer\n");
    }
    EXPECT_TRUE(sent_types().empty());
}

}  // namespace
}  // namespace orvexa::test
