// do-slac end to end: orvexa-cli (handing over to its companion program)
// as the vehicle and as the charger, each in a host namespace of its own,
// over the emulated power line; the readiness lines, the exit statuses,
// the ends that send no SLAC frame at all, and the signals.
#include <signal.h>
#include <unistd.h>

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
    EXPECT_EQ(evse->err(),
              "RuntimeError: the modem on eth1 refused the network key; the charger cannot serve "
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
    EXPECT_NE(evse->err().find("Address already in use: tcp://127.0.0.1:51600"), std::string::npos)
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
        // The node's soft exit writes its fatal line as ever; the run says
        // it was aborted.
        EXPECT_EQ(p.err(), "Exiting with status 0\n");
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
