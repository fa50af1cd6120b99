// A whole SLAC association over an emulated power line: the vehicle's and
// the charger's state machines, each run by the association driver in a
// network namespace of its own (vehicle host, charger host), joined through
// veth pairs to the two modems of the emulated line. Checked on both sides:
// the readiness reports, the final states, the key both modems were given,
// the order of the frames on the line (tshark's HomePlug AV dissector), and
// the failure paths.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;

// The charger's configured network key and the identifier derived from it
// (HomePlug AV derivation, level 0; the modem's own SHA-256 agrees).
constexpr const char* kNmk = PowerLineRig::kChargerNmk;
constexpr const char* kNmkUpperPairs = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PowerLineTest : public PowerLineRig {
  protected:
    // The charger's driver, returned once it listens.
    std::unique_ptr<Process> start_charger() {
        auto p = std::make_unique<Process>(
            charger_->in({ORVEXA_SLAC_DRIVER, "--side", "evse", "--config", config_}));
        EXPECT_TRUE(p->wait_for_output("Listening...\n", 10s)) << p->out() << p->err();
        return p;
    }

    std::unique_ptr<Process> start_vehicle(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {ORVEXA_SLAC_DRIVER, "--side", "pev"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(vehicle_->in(std::move(argv)));
    }

    // The management types on the line, in order, with repeats of a
    // vehicle's retried parameter request counted once.
    std::vector<std::string> line_types() {
        std::vector<std::string> types;
        for (const auto& row :
             tshark_fields(pcap_, "homeplug_av.mmhdr.mmtype", {"homeplug_av.mmhdr.mmtype"})) {
            const std::string& t = row.at("homeplug_av.mmhdr.mmtype");
            if (t == "0x6064" && !types.empty() && types.back() == t) continue;
            types.push_back(t);
        }
        return types;
    }
};

TEST_F(PowerLineTest, VehicleAndChargerAssociateAndShareTheChargersKey) {
    auto line = start_line({"atten=30"});
    auto charger = start_charger();
    auto vehicle = start_vehicle();
    ASSERT_EQ(vehicle->wait(40s), 0) << vehicle->out() << vehicle->err();
    ASSERT_EQ(charger->wait(10s), 0) << charger->out() << charger->err();

    for (const Process* side : {vehicle.get(), charger.get()}) {
        const std::string& out = side->out();
        EXPECT_EQ(count(out, "dlink_ready "), 1u) << out;
        EXPECT_NE(out.find("\ndlink_ready true\n> Connected <\nstate Matched\nstate Unmatched\n"),
                  std::string::npos)
            << out;
        // The key itself is never shown.
        EXPECT_EQ(out.find(kNmkUpperPairs), std::string::npos);
        EXPECT_EQ(upper(out).find(upper(kNmk)), std::string::npos);
    }
    EXPECT_NE(charger->out().find("Listening...\n"), std::string::npos);
    EXPECT_NE(vehicle->out().find("\nSounding...\n"), std::string::npos);
    // Every group measured at 30 dB (0x1E) reaches the vehicle as the mean.
    EXPECT_NE(vehicle->out().find("CM_ATTEN_CHAR__IND.AAG: 1E:1E:1E:"), std::string::npos);

    // Both modems were given the charger's configured key.
    ASSERT_TRUE(line->wait_for_output("setkey side=pev", 1s)) << line->out();
    const std::string& l = line->out();
    const auto evse_at = l.find("setkey side=evse key=" + std::string(kNmk) + " nid=");
    const auto pev_at = l.find("setkey side=pev key=" + std::string(kNmk) + " nid=");
    ASSERT_NE(evse_at, std::string::npos) << l;
    ASSERT_NE(pev_at, std::string::npos) << l;
    auto nid_after = [&](std::size_t at) { return l.substr(l.find(" nid=", at) + 5, 14); };
    EXPECT_EQ(nid_after(evse_at), nid_after(pev_at)) << l;

    std::vector<std::string> expected = {"0x6008", "0x6064", "0x6065",
                                         "0x606a", "0x606a", "0x606a"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("0x6076");
        expected.push_back("0x6086");
    }
    expected.insert(expected.end(), {"0x606e", "0x606f", "0x607c", "0x607d", "0x6008"});
    EXPECT_EQ(line_types(), expected);
    // Who sent what: the charger its answers, the line's modem the profiles,
    // the vehicle the rest.
    const std::string pev_mac = vehicle_->mac_of("eth1"), evse_mac = charger_->mac_of("eth1");
    for (const auto& row : tshark_fields(pcap_, "homeplug_av.mmhdr.mmtype",
                                         {"homeplug_av.mmhdr.mmtype", "eth.src"})) {
        const std::string& t = row.at("homeplug_av.mmhdr.mmtype");
        const std::string& src = row.at("eth.src");
        if (t == "0x6086") {
            EXPECT_NE(src, pev_mac);
            EXPECT_NE(src, evse_mac);
        } else if (t == "0x6065" || t == "0x606e" || t == "0x607d") {
            EXPECT_EQ(src, evse_mac) << t;
        } else if (t != "0x6008") {
            EXPECT_EQ(src, pev_mac) << t;
        }
    }
}

struct FailureCase {
    const char* name;
    std::vector<std::string> line_opts;
    bool charger_runs;
    std::vector<std::string> vehicle_args;
    const char* vehicle_end;  // the vehicle's readiness and states
    const char* charger_end;  // the charger's, when it runs
    const char* line;         // a line one of the sides printed
};

class PowerLineFailure : public PowerLineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PowerLineFailure, EndsAsTheMachinesSay) {
    const auto& c = GetParam();
    auto line = start_line(c.line_opts);
    std::unique_ptr<Process> charger;
    if (c.charger_runs) charger = start_charger();
    auto vehicle = start_vehicle(c.vehicle_args);
    ASSERT_EQ(vehicle->wait(30s), 0) << vehicle->out() << vehicle->err();
    std::string all = vehicle->out();
    EXPECT_NE(vehicle->out().find(c.vehicle_end), std::string::npos) << vehicle->out();
    EXPECT_EQ(vehicle->out().find("> Connected <"), std::string::npos);
    if (charger) {
        ASSERT_EQ(charger->wait(10s), 0) << charger->out() << charger->err();
        EXPECT_NE(charger->out().find(c.charger_end), std::string::npos) << charger->out();
        all += charger->out();
    }
    EXPECT_NE(all.find(c.line), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PowerLineFailure,
    ::testing::Values(
        // The charger's sounding window closes without a profile; the
        // vehicle waits for a characterisation until it is told to stop.
        FailureCase{"NoProfiles",
                    {"profiles=no"},
                    true,
                    {"--abort-after", "2.5"},
                    "\ndlink_ready none\nstate Matching\nstate Unmatched\n",
                    "\ndlink_ready false\nstate Unmatched\nstate Unmatched\n",
                    "TT_EVSE_match_mnbc: "},
        FailureCase{"ProfilesForAnotherVehicle",
                    {"profile_mac=02:00:00:00:0e:99"},
                    true,
                    {"--abort-after", "2.5"},
                    "\ndlink_ready none\nstate Matching\nstate Unmatched\n",
                    "\ndlink_ready false\nstate Unmatched\nstate Unmatched\n",
                    "Rejecting message from wrong EV. MAC: 02:00:00:00:0E:99\n"},
        // The vehicle's modem refuses the key after a complete match.
        FailureCase{"RefusedKey",
                    {"pev_setkey_result=1"},
                    true,
                    {},
                    "Device refused request\ndlink_ready false\nstate Unmatched\nstate Unmatched\n",
                    "\ndlink_ready true\n> Connected <\nstate Matched\n",
                    "Device refused request\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PowerLineTest, SilentChargerIsAskedAgainEvery250ms) {
    auto line = start_line();
    auto vehicle = start_vehicle({"--abort-after", "2.5"});
    ASSERT_EQ(vehicle->wait(10s), 0) << vehicle->err();
    EXPECT_TRUE(vehicle->out().ends_with("\ndlink_ready none\nstate Matching\nstate Unmatched\n"))
        << vehicle->out();
    const auto requests = frames_of(read_pcap(pcap_), 0x6064);
    // 2.5 s of attempts, one every 250 ms.
    ASSERT_GE(requests.size(), 8u);
    EXPECT_LE(requests.size(), 12u);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_NEAR(requests[i].time - requests[i - 1].time, 0.25, 0.1) << i;
    EXPECT_EQ(count(vehicle->out(), "TP_EV_SLAC_init: "), requests.size());
    EXPECT_TRUE(frames_of(read_pcap(pcap_), 0x606A).empty());
}

// --- a shared line: other vehicles, stray and spoofed frames ---------------

// A station of our own on the line: sends CM_SLAC_PARAM.REQ frames from a
// given source, or waits for a vehicle's request and then, for some seconds,
// sends it a CM_SLAC_MATCH.CNF of its run, naming the charger, with a key
// of its own.
constexpr const char* kStation =
    "import socket, struct, sys, time\n"
    "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x88E1))\n"
    "s.bind(('eth1', 0))\n"
    "def hdr(dst, src, mmtype):\n"
    "    return dst + src + b'\\x88\\xe1\\x01' + struct.pack('<HBB', mmtype, 0, 0)\n"
    "mode, arg = sys.argv[1], sys.argv[2]\n"
    "if mode == 'request':\n"
    "    src = bytes.fromhex(arg.replace(':', ''))\n"
    "    for run in range(int(sys.argv[3])):\n"
    "        s.send(hdr(b'\\xff' * 6, src, 0x6064) + bytes([0, 0]) + bytes([run + 1] * 8))\n"
    "        time.sleep(0.05)\n"
    "    print('sent', flush=True)\n"
    "else:\n"
    "    me, nmk = bytes.fromhex('02000000ee77'), bytes.fromhex(arg)\n"
    "    evse = bytes.fromhex(sys.argv[4].replace(':', ''))\n"
    "    while True:\n"
    "        f = s.recv(2000)\n"
    "        if len(f) >= 29 and f[15:17] == b'\\x64\\x60':\n"
    "            pev, run = f[6:12], f[21:29]\n"
    "            break\n"
    "    print('heard', flush=True)\n"
    "    end = time.time() + float(sys.argv[3])\n"
    "    while time.time() < end:\n"
    "        body = bytes([0, 0]) + struct.pack('<H', 86) + bytes(17) + pev + bytes(17) + evse\n"
    "        body += run + bytes(8) + bytes(range(7)) + b'\\x00' + nmk\n"
    "        s.send(hdr(pev, me, 0x607D) + body)\n"
    "        time.sleep(0.01)\n";

std::unique_ptr<Process> station(const HostNamespace& host, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kStation};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(host.in(std::move(argv)));
}

std::string mac_text(std::span<const uint8_t> b) {
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return t;
}

TEST_F(PowerLineTest, TwoVehiclesOnOneLineAskAtMostOncePer250msEach) {
    // The second vehicle sits where a charger would: each hears the other's
    // broadcast requests, which it cannot use.
    auto line = start_line();
    auto a = start_vehicle({"--abort-after", "3"});
    auto b = std::make_unique<Process>(
        charger_->in({ORVEXA_SLAC_DRIVER, "--side", "pev", "--abort-after", "3"}));
    ASSERT_EQ(a->wait(15s), 0) << a->out() << a->err();
    ASSERT_EQ(b->wait(15s), 0) << b->out() << b->err();
    EXPECT_NE(a->out().find("\nSkipping unexpected message\n"), std::string::npos) << a->out();
    std::map<std::string, std::vector<double>> sent;
    for (const auto& f : frames_of(read_pcap(pcap_), 0x6064))
        sent[mac_text(std::span(f.bytes).subspan(6, 6))].push_back(f.time);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [mac, times] : sent) {
        SCOPED_TRACE(mac);
        EXPECT_LE(times.size(), 14u);  // 3 s at one per 250 ms, with the start
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i] - times[i - 1], 0.2) << i;
    }
}

TEST_F(PowerLineTest, RequestsFromGroupAddressesGetNoAnswer) {
    auto line = start_line();
    auto charger = start_charger();
    for (const char* src : {"ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "00:00:00:00:00:00"}) {
        auto s = station(*vehicle_, {"request", src, "3"});
        ASSERT_EQ(s->wait(10s), 0) << s->err();
    }
    std::this_thread::sleep_for(500ms);
    charger->send_signal(SIGINT);
    ASSERT_EQ(charger->wait(5s), 1) << charger->out() << charger->err();
    EXPECT_EQ(count(charger->out(), ": not a vehicle address\n"), 9u) << charger->out();
    EXPECT_NE(charger->out().find(
                  "Skipping CM_SLAC_PARAM.REQ from FF:FF:FF:FF:FF:FF: not a vehicle address\n"),
              std::string::npos);
    // Nothing answered: no confirmation, and no key, to any address.
    for (const auto& f : read_pcap(pcap_))
        EXPECT_TRUE(f.mmtype() != 0x6065 && f.mmtype() != 0x607D);
    EXPECT_EQ(charger->out().find("Sounding..."), std::string::npos);
}

TEST_F(PowerLineTest, AStrayRequestThenOurVehicleOneSecondLaterIsMatched) {
    auto line = start_line();
    auto charger = start_charger();
    auto s = station(*vehicle_, {"request", "02:00:00:00:0e:99", "1"});
    ASSERT_EQ(s->wait(10s), 0) << s->err();
    const auto stray_sent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    auto vehicle = start_vehicle();
    // The vehicle's request restarts the charger's run at once: the match
    // lands well before the stray's 10 s would have run out.
    EXPECT_TRUE(charger->wait_for_output("> Connected <\n", 20s)) << charger->out();
    EXPECT_LT(std::chrono::steady_clock::now() - stray_sent, 7s) << charger->out();
    ASSERT_EQ(vehicle->wait(40s), 0) << vehicle->out() << vehicle->err();
    ASSERT_EQ(charger->wait(10s), 0) << charger->out() << charger->err();
    EXPECT_EQ(charger->out().find("No CM_START_ATTEN_CHAR.IND"), std::string::npos)
        << charger->out();
    EXPECT_NE(vehicle->out().find("\ndlink_ready true\n> Connected <\nstate Matched\n"),
              std::string::npos)
        << vehicle->out();
    EXPECT_NE(charger->out().find("\ndlink_ready true\n> Connected <\nstate Matched\n"),
              std::string::npos)
        << charger->out();
    // The key went to our vehicle only.
    const std::string pev_mac = vehicle_->mac_of("eth1");
    const auto keys = frames_of(read_pcap(pcap_), 0x607D);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(mac_text(std::span(keys[0].bytes).first(6)), pev_mac);
}

TEST_F(PowerLineTest, AThirdStationsMatchConfirmationNeverBecomesTheVehiclesKey) {
    auto line = start_line();
    auto charger = start_charger();
    const std::string thief = "66666666666666666666666666666666";
    auto s = station(*charger_, {"spoof", thief, "20", charger_->mac_of("eth1")});
    auto vehicle = start_vehicle();
    ASSERT_TRUE(s->wait_for_output("heard\n", 10s)) << s->err();
    ASSERT_EQ(vehicle->wait(40s), 0) << vehicle->out() << vehicle->err();
    ASSERT_EQ(charger->wait(10s), 0) << charger->out() << charger->err();
    s->send_signal(SIGTERM);
    EXPECT_NE(vehicle->out().find("\ndlink_ready true\n> Connected <\nstate Matched\n"),
              std::string::npos)
        << vehicle->out();
    EXPECT_NE(vehicle->out().find("Skipping CM_SLAC_MATCH.CNF from 02:00:00:00:EE:77: not the "
                                  "charger of this run\n"),
              std::string::npos)
        << vehicle->out();
    ASSERT_TRUE(line->wait_for_output("setkey side=pev", 5s)) << line->out();
    EXPECT_NE(line->out().find("setkey side=pev key=" + std::string(kNmk)), std::string::npos)
        << line->out();
    EXPECT_EQ(line->out().find("key=" + thief), std::string::npos) << line->out();
}

TEST_F(PowerLineTest, CtrlCEndsTheVehiclesRetriesAtOnce) {
    auto line = start_line();
    auto vehicle = start_vehicle();
    ASSERT_TRUE(vehicle->wait_for_output("TP_EV_SLAC_init: ", 10s)) << vehicle->err();
    const auto sent = std::chrono::steady_clock::now();
    vehicle->send_signal(SIGINT);
    ASSERT_EQ(vehicle->wait(5s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_NE(vehicle->err().find("\nAborted!\n"), std::string::npos) << vehicle->err();
}

}  // namespace
}  // namespace orvexa::test
