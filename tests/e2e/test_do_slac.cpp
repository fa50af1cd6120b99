// do-slac end to end: orvexa-cli (handing over to its companion program)
// as the vehicle and as the charger, each in a host namespace of its own,
// over the emulated power line; the readiness lines, the exit statuses,
// the ends that send no SLAC frame at all, and the signals.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSetKeyReq = 0x6008;

class DoSlacTest : public PowerLineRig {
  protected:
    std::unique_ptr<Process> cli_in(const HostNamespace& host, std::vector<std::string> args) {
        std::vector<std::string> argv = {ORVEXA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(host.in(std::move(argv)));
    }
    std::unique_ptr<Process> charger(std::string side = "EVSE") {
        return cli_in(*charger_, {"--config", config_, "do-slac", side});
    }
    std::unique_ptr<Process> vehicle(std::string side = "PEV") {
        return cli_in(*vehicle_, {"do-slac", side});
    }

    std::size_t frames(int mmtype) { return frames_of(read_pcap(pcap_), mmtype).size(); }
};

TEST_F(DoSlacTest, BothSidesAssociateInAnyCase) {
    auto line = start_line();
    auto evse = charger("evse");
    ASSERT_TRUE(evse->wait_for_output("Listening...\n", 15s)) << evse->out() << evse->err();
    auto pev = vehicle("Pev");
    ASSERT_EQ(pev->wait(40s), 0) << pev->out() << pev->err();
    ASSERT_EQ(evse->wait(10s), 0) << evse->out() << evse->err();
    for (const Process* side : {pev.get(), evse.get()}) {
        EXPECT_NE(side->out().find("\nConnected!\n> Connected <\n"), std::string::npos)
            << side->out();
        EXPECT_EQ(side->out().find("Association failed!"), std::string::npos);
        EXPECT_EQ(side->err(), "") << side->err();
    }
}

TEST_F(DoSlacTest, AChargerWithoutProfilesFails) {
    auto line = start_line({"profiles=no"});
    auto evse = charger();
    ASSERT_TRUE(evse->wait_for_output("Listening...\n", 15s)) << evse->out() << evse->err();
    auto pev = vehicle();
    ASSERT_EQ(evse->wait(30s), 1) << evse->out() << evse->err();
    EXPECT_NE(evse->out().find("\nAssociation failed!\n"), std::string::npos) << evse->out();
    EXPECT_EQ(evse->out().find("Connected!"), std::string::npos) << evse->out();
    // The vehicle waits on for a characterisation: it is ended by hand, a
    // run that was not matched.
    pev->send_signal(SIGTERM);
    EXPECT_EQ(pev->wait(5s), 1) << pev->out() << pev->err();
}

TEST_F(DoSlacTest, AVehicleWhoseModemRefusesTheKeyFails) {
    auto line = start_line({"pev_setkey_result=1"});
    auto evse = charger();
    ASSERT_TRUE(evse->wait_for_output("Listening...\n", 15s)) << evse->out() << evse->err();
    auto pev = vehicle();
    ASSERT_EQ(pev->wait(40s), 1) << pev->out() << pev->err();
    EXPECT_NE(pev->out().find("Device refused request\nAssociation failed!\n"), std::string::npos)
        << pev->out();
    EXPECT_EQ(pev->out().find("Connected!"), std::string::npos);
    EXPECT_EQ(evse->wait(10s), 0) << evse->out() << evse->err();
}

TEST_F(DoSlacTest, AChargerWhoseModemRefusesTheKeyEndsBeforeListening) {
    auto line = start_line({"evse_setkey_result=1"});
    // A vehicle already asks when the charger starts.
    auto pev = vehicle();
    ASSERT_TRUE(pev->wait_for_output("TP_EV_SLAC_init: ", 15s)) << pev->out() << pev->err();
    auto evse = charger();
    ASSERT_EQ(evse->wait(15s), 1) << evse->out() << evse->err();
    EXPECT_NE(evse->out().find("Device refused request\n"), std::string::npos) << evse->out();
    EXPECT_EQ(evse->out().find("Listening..."), std::string::npos) << evse->out();
    EXPECT_EQ(
        evse->err(),
        "Error: runtime error: the modem on eth1 refused the network key; the charger cannot serve "
        "a vehicle\n");
    pev->send_signal(SIGTERM);
    EXPECT_EQ(pev->wait(5s), 1) << pev->out() << pev->err();
    // No answer of any kind, so no key, reached the line.
    EXPECT_EQ(frames(0x6065), 0u);
    EXPECT_EQ(frames(0x607D), 0u);
    EXPECT_GE(frames(0x6064), 1u);
}

TEST_F(DoSlacTest, AnUnknownSideEndsBeforeAnySlacFrame) {
    auto line = start_line();
    auto p = vehicle("ev");
    ASSERT_EQ(p->wait(15s), 1) << p->out() << p->err();
    EXPECT_NE(p->err().find("Error: invalid value: Unsupported side 'ev': choose PEV or EVSE"),
              std::string::npos)
        << p->err();
    EXPECT_EQ(p->out(), "");
    EXPECT_EQ(frames(kSetKeyReq), 0u);
    EXPECT_EQ(frames(0x6064), 0u);
}

TEST_F(DoSlacTest, APortInUseEndsBeforeTheKeyIsSet) {
    auto line = start_line();
    // Another program holds the remote-call port on every address.
    auto holder = std::make_unique<Process>(charger_->in(
        {"/usr/bin/python3", "-c",
         "import "
         "socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind(('0.0.0.0',51600))\ns.listen()\nprint('bound',flush=True)\ntime.sleep(60)"}));
    ASSERT_TRUE(holder->wait_for_output("bound\n", 10s)) << holder->err();
    auto evse = charger();
    ASSERT_EQ(evse->wait(15s), 1) << evse->out() << evse->err();
    EXPECT_NE(evse->err().find("tcp://127.0.0.1:51600: Address already in use (errno 98)"),
              std::string::npos)
        << evse->err();
    EXPECT_EQ(frames(kSetKeyReq), 0u);
}

TEST_F(DoSlacTest, SigtermBeforeMatchingIsAnAbortedRun) {
    auto line = start_line();
    auto check = [](Process& p) {
        const auto sent = std::chrono::steady_clock::now();
        p.send_signal(SIGTERM);
        ASSERT_EQ(p.wait(5s), 1) << p.out() << p.err();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        // The node's soft exit writes its fatal line, naming the status the
        // process ends with; the run says it was aborted.
        EXPECT_EQ(p.err(), "Exiting with status 1\n");
        EXPECT_TRUE(p.out().ends_with("\nAssociation aborted!\n")) << p.out();
        EXPECT_EQ(p.out().find("Connected!"), std::string::npos) << p.out();
    };
    // A charger listening for a vehicle.
    auto evse = charger();
    ASSERT_TRUE(evse->wait_for_output("Listening...\n", 15s)) << evse->out() << evse->err();
    check(*evse);
    // A vehicle asking for a charger that is gone.
    auto pev = vehicle();
    ASSERT_TRUE(pev->wait_for_output("TP_EV_SLAC_init: ", 15s)) << pev->out() << pev->err();
    check(*pev);
}

// Two signals back to back, as an impatient user sends them: however they
// land (taken as one, or the second while the first one's exit runs), the
// run ends with status 1, and every exit line names that status.
struct SecondSignalCase {
    const char* name;
    const char* side;
    int first, second;
};

void PrintTo(const SecondSignalCase& c, std::ostream* os) {
    *os << c.name;
}

class DoSlacSecondSignal : public DoSlacTest,
                           public ::testing::WithParamInterface<SecondSignalCase> {};

TEST_P(DoSlacSecondSignal, EndsTheRunWithStatusOneAsItsExitLineSays) {
    const auto& c = GetParam();
    auto line = start_line();
    const bool is_charger = std::string(c.side) == "EVSE";
    auto p = is_charger ? charger() : vehicle();
    ASSERT_TRUE(p->wait_for_output(is_charger ? "Listening...\n" : "TP_EV_SLAC_init: ", 15s))
        << p->out() << p->err();
    p->send_signal(c.first);
    p->send_signal(c.second);
    const auto status = p->wait(5s);
    ASSERT_TRUE(status) << p->out() << p->err();
    EXPECT_EQ(*status, 1) << p->out() << p->err();
    const auto announced = announced_exit_statuses(p->err());
    EXPECT_FALSE(announced.empty()) << p->err();
    for (const int n : announced) EXPECT_EQ(n, *status) << p->err();
    EXPECT_EQ(p->out().find("Connected!"), std::string::npos) << p->out();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DoSlacSecondSignal,
    ::testing::Values(SecondSignalCase{"VehicleTwoSigterms", "PEV", SIGTERM, SIGTERM},
                      SecondSignalCase{"ChargerSigintThenSigquit", "EVSE", SIGINT, SIGQUIT}),
    [](const auto& p) { return std::string(p.param.name); });

// A third station on the line, and the charger's own modem posing as a
// vehicle: the association takes key confirmations and attenuation profiles
// only from the local modem (whose address the set-up learnt from its
// version answer) and answers no parameter request from that modem. The
// third station is 02:00:00:00:0E:33.
std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

struct SharedLineCase {
    const char* name;
    const char* line_option;
    // The skip line, "%s" standing for the charger modem's address, and
    // whether the vehicle prints it too.
    const char* skip_line;
    bool vehicle_skips_too;
};

void PrintTo(const SharedLineCase& c, std::ostream* os) {
    *os << c.name;
}

class DoSlacSharedLine : public DoSlacTest, public ::testing::WithParamInterface<SharedLineCase> {};

TEST_P(DoSlacSharedLine, AForeignFrameIsSkippedAndTheRunStillMatches) {
    const auto& c = GetParam();
    auto line = start_line({c.line_option, "stranger_mac=02:00:00:00:0e:33"});
    const std::string modem = upper(mac_of("evseline"));
    std::string skip = c.skip_line;
    if (const auto at = skip.find("%s"); at != std::string::npos) skip.replace(at, 2, modem);

    auto evse = charger();
    ASSERT_TRUE(evse->wait_for_output("Listening...\n", 15s)) << evse->out() << evse->err();
    auto pev = vehicle();
    ASSERT_EQ(pev->wait(40s), 0) << pev->out() << pev->err();
    ASSERT_EQ(evse->wait(10s), 0) << evse->out() << evse->err();
    for (const Process* side : {pev.get(), evse.get()}) {
        EXPECT_NE(side->out().find("\nConnected!\n"), std::string::npos) << side->out();
        EXPECT_EQ(side->err(), "") << side->err();
    }
    EXPECT_NE(evse->out().find(skip), std::string::npos) << skip << "\n" << evse->out();
    EXPECT_EQ(pev->out().find(skip) != std::string::npos, c.vehicle_skips_too) << skip << "\n"
                                                                               << pev->out();
    EXPECT_EQ(pev->out().find("Device refused request"), std::string::npos) << pev->out();
    EXPECT_EQ(evse->out().find("Device refused request"), std::string::npos) << evse->out();

    const auto frames = read_pcap(pcap_);
    // No parameter confirmation ever went to the charger's modem.
    const auto modem_bytes = mac_bytes(mac_of("evseline"));
    for (const auto& f : frames_of(frames, 0x6065))
        EXPECT_FALSE(std::equal(modem_bytes.begin(), modem_bytes.end(), f.bytes.begin()))
            << "a parameter confirmation to " << modem;
    // The characterisation holds the modem's profiles only (every group 20):
    // AAG, 58 bytes, after the 19-byte header, the two type bytes, the
    // vehicle's address (6), RunID (8), SOURCE_ID and RESP_ID (17 each),
    // NUM_SOUNDS and NumGroups.
    const auto characterisations = frames_of(frames, 0x606E);
    ASSERT_EQ(characterisations.size(), 1u);
    const auto& ind = characterisations[0].bytes;
    ASSERT_GE(ind.size(), 71u + 58u);
    EXPECT_EQ(std::vector<uint8_t>(ind.begin() + 71, ind.begin() + 71 + 58),
              std::vector<uint8_t>(58, 20));
}

INSTANTIATE_TEST_SUITE_P(
    ThirdStation, DoSlacSharedLine,
    ::testing::Values(
        // Before each modem's own confirmation of the key, a refusal from a
        // third station: on the charger at its set-up, on the vehicle after
        // the match.
        SharedLineCase{"KeyRefusal", "stranger=setkey",
                       "Skipping CM_SET_KEY.CNF from 02:00:00:00:0E:33: not the local modem\n",
                       true},
        // Before each of the charger modem's profiles, one of the third
        // station's (every group 60) for the same vehicle.
        SharedLineCase{"AttenuationProfile", "stranger=profile",
                       "Skipping CM_ATTEN_PROFILE.IND from 02:00:00:00:0E:33: not the local "
                       "modem\n",
                       false},
        // Before the vehicle's first parameter request, a copy of it from
        // the charger modem's own address: it gets no answer.
        SharedLineCase{"RequestFromTheChargersModem", "modem_param_req=yes",
                       "Skipping CM_SLAC_PARAM.REQ from %s: not a vehicle address\n", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DoSlacTest, CtrlCBeforeTheNodeExistsIsAborted) {
    // No modem answers the version request: the set-up waits.
    FrameSocket line("pevline");
    ASSERT_TRUE(line.ok()) << std::strerror(errno);
    auto p = vehicle();
    std::this_thread::sleep_for(1s);
    if (cli_emulated()) {
        // Under qemu-user the host sees qemu's program file and qemu's own
        // handlers of every signal, never the companion's. The companion
        // has its handler before its set-up sends the version request: that
        // frame on the line shows it in place.
        ASSERT_TRUE(line.receive(15s)) << p->out() << p->err();
    } else {
        ASSERT_TRUE(p->wait_until_catching(SIGINT, "orvexa-cli-slac", 15s)) << p->out() << p->err();
    }
    p->send_signal(SIGINT);
    ASSERT_EQ(p->wait(5s), 1) << p->out() << p->err();
    EXPECT_EQ(p->err(), "\nAborted!\n");
}

}  // namespace
}  // namespace orvexa::test
