// Vehicle address discovery on the rig: a "vehicle" on the modem side of the
// veth pair sends its discovery datagram to ff02::1 port 15118; the listener
// joins the group on eth1 and reports the sender.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "e2e/rig.hpp"
#include "nerio/mstar/sdp.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// /proc/net shows the namespace of the process's main thread; the rig moved
// only this thread, so read this thread's own view.
const std::string kProc = "/proc/thread-self/net/if_inet6";

// Sends SDP datagrams from `address` (fe80::1) on `ifname` (modem0) every
// 20 ms until stopped (at most 10 s), as a vehicle repeats its discovery
// request.
class Vehicle {
  public:
    explicit Vehicle(const char* ifname = "modem0", const char* address = "fe80::1") {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const unsigned idx = if_nametoindex(ifname);
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
        sockaddr_in6 src{};
        src.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &src.sin6_addr);
        src.sin6_scope_id = idx;
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
        dst_.sin6_family = AF_INET6;
        dst_.sin6_port = htons(15118);
        ::inet_pton(AF_INET6, "ff02::1", &dst_.sin6_addr);
        dst_.sin6_scope_id = idx;
    }
    ~Vehicle() {
        stop();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    void start() {
        thread_ = std::thread([this] {
            auto end = Clock::now() + 10s;
            while (!stop_ && Clock::now() < end) {
                send_once();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    bool send_once() {
        const char req[] = "\x01\xfe\x90\x00\x00\x00\x00\x02\x10\x00";
        return ::sendto(fd_, req, sizeof req - 1, 0, reinterpret_cast<sockaddr*>(&dst_),
                        sizeof dst_) > 0;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    sockaddr_in6 dst_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SdpTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Fixed link-local addresses without duplicate detection, so they
        // are usable at once.
        ASSERT_EQ(run({"ip", "-6", "addr", "add", "fe80::1/64", "dev", kModemIf, "nodad"}).status,
                  0);
        ASSERT_EQ(run({"ip", "-6", "addr", "add", "fe80::2/64", "dev", kToolIf, "nodad"}).status,
                  0);
        nerio::signals::install_interrupt_handler();
        nerio::signals::reset_interrupt();
    }
    void TearDown() override {
        nerio::signals::reset_interrupt();
        NetnsTest::TearDown();
    }
};

// Time-outs too large for the clock's ticks wait as long as any.
TEST_F(SdpTest, ReportsTheSenderOfTheFirstDatagram) {
    Vehicle v;
    ASSERT_TRUE(v.bound()) << std::strerror(errno);
    v.start();
    for (const double timeout : {5.0, 9223372036854775807.0, 1e300, HUGE_VAL}) {
        SCOPED_TRACE(timeout);
        auto sender = nerio::mstar::cli::wait_for_sdp_sender("eth1", timeout, kProc);
        ASSERT_TRUE(sender);
        EXPECT_EQ(*sender, "fe80::1");
    }
    v.stop();
}

// Another network of the controller (a second pair lan0 <-> lan1) where a
// station sends the same datagram: it is not the vehicle's.
TEST_F(SdpTest, DatagramsOfOtherInterfacesAreNotTaken) {
    ASSERT_EQ(run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}).status, 0);
    for (const char* dev : {"lan0", "lan1"})
        ASSERT_EQ(run({"ip", "link", "set", dev, "up"}).status, 0);
    ASSERT_EQ(run({"ip", "-6", "addr", "add", "fe80::3/64", "dev", "lan0", "nodad"}).status, 0);
    ASSERT_EQ(run({"ip", "-6", "addr", "add", "fe80::4/64", "dev", "lan1", "nodad"}).status, 0);
    Vehicle stranger("lan1", "fe80::4");
    ASSERT_TRUE(stranger.bound()) << std::strerror(errno);
    stranger.start();
    EXPECT_EQ(nerio::mstar::cli::wait_for_sdp_sender("eth1", 0.5, kProc), std::nullopt);
    Vehicle v;
    ASSERT_TRUE(v.bound()) << std::strerror(errno);
    v.start();
    EXPECT_EQ(nerio::mstar::cli::wait_for_sdp_sender("eth1", 5, kProc), "fe80::1");
}

TEST_F(SdpTest, TimesOutWithNothingAndZeroTakesOnlyWhatIsThere) {
    auto t0 = Clock::now();
    EXPECT_FALSE(nerio::mstar::cli::wait_for_sdp_sender("eth1", 0.3, kProc));
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);

    EXPECT_THROW(nerio::mstar::cli::wait_for_sdp_sender("eth1", 0, kProc), nerio::BlockingIOError);
}

TEST_F(SdpTest, ATimeOutThatIsNoNumberOfSecondsIsRefusedNamingIt) {
    const std::pair<double, const char*> rows[] = {
        {std::nan(""), "--timeout nan is not a number of seconds"},
        {-1, "--timeout -1.0 is negative: the wait lasts 0 seconds or more"},
        {-HUGE_VAL, "--timeout -inf is negative: the wait lasts 0 seconds or more"},
    };
    for (const auto& [timeout, error] : rows) {
        try {
            nerio::mstar::cli::wait_for_sdp_sender("eth1", timeout, kProc);
            ADD_FAILURE() << error;
        } catch (const nerio::ValueError& e) {
            EXPECT_EQ(e.message(), error);
        }
    }
}

TEST_F(SdpTest, CtrlCEndsTheWait) {
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(100ms);
        nerio::signals::raise_interrupt();
    });
    auto t0 = Clock::now();
    EXPECT_THROW(nerio::mstar::cli::wait_for_sdp_sender("eth1", 10, kProc), nerio::Interrupted);
    ctrl_c.join();
    EXPECT_LT(Clock::now() - t0, 3s);
}

TEST_F(SdpTest, NoLinkLocalAddressOnEth1IsAnError) {
    ASSERT_EQ(run({"ip", "-6", "addr", "flush", "dev", kToolIf, "scope", "link"}).status, 0);
    try {
        nerio::mstar::cli::wait_for_sdp_sender("eth1", 1, kProc);
        FAIL() << "no error";
    } catch (const nerio::RuntimeError& e) {
        EXPECT_EQ(e.message(), "Interface eth1 does not appear to have an IPv6 link-local address");
    }
}

// The whole command, after the set-up has asked the emulated modem for its
// version.
TEST_F(SdpTest, CommandPrintsTheVehicleAddressWithTheInterface) {
    if (cli_emulated()) GTEST_SKIP() << kSdpUnderQemu;
    auto modem = start_modem({"--mode", "version"});
    Vehicle v;
    ASSERT_TRUE(v.bound()) << std::strerror(errno);
    v.start();
    auto r = cli({"sdp-get-pev-ip", "--timeout", "5"});
    v.stop();
    EXPECT_EQ(r.out, "fe80::1%eth1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(SdpTest, CommandListensOnEth1WhateverTheLinkInterface) {
    if (cli_emulated()) GTEST_SKIP() << kSdpUnderQemu;
    // The modem answers on a second pair eth0 <-> modem1; the vehicle is on eth1.
    ASSERT_EQ(run({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "modem1"}).status,
              0);
    ASSERT_EQ(run({"ip", "link", "set", "eth0", "up"}).status, 0);
    ASSERT_EQ(run({"ip", "link", "set", "modem1", "up"}).status, 0);
    std::vector<std::string> argv = {
        "python3",  "-u",     std::string(ORVEXA_E2E_DIR) + "/modem/emulated_modem.py",
        "--ifname", "modem1", "--mode",
        "version"};
    Process modem(argv);
    ASSERT_TRUE(modem.wait_for_output("ready\n", 10s)) << modem.err();
    Vehicle v;
    ASSERT_TRUE(v.bound()) << std::strerror(errno);
    v.start();
    auto r = cli({"--ifname", "eth0", "sdp-get-pev-ip", "--timeout", "5"});
    v.stop();
    EXPECT_EQ(r.out, "fe80::1%eth1\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SdpTest, CommandTimesOutWith255) {
    if (cli_emulated()) GTEST_SKIP() << kSdpUnderQemu;
    auto modem = start_modem({"--mode", "version"});
    auto t0 = Clock::now();
    auto r = cli({"sdp-get-pev-ip", "--timeout", "0.5"});
    EXPECT_GE(Clock::now() - t0, 500ms);
    EXPECT_EQ(r.out, "Timeout\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);

    r = cli({"sdp-get-pev-ip", "--timeout", "0"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: would block: Resource temporarily unavailable (errno 11)\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(SdpTest, CommandCtrlCInTheWaitAborts) {
    if (cli_emulated()) GTEST_SKIP() << kSdpUnderQemu;
    auto modem = start_modem({"--mode", "version"});
    Process p({ORVEXA_CLI_PATH, "sdp-get-pev-ip", "--timeout", "20"});
    // Wait until the tool listens on the discovery port, then press Ctrl-C.
    wait_until([] { return !run({"ss", "-Hlun", "sport = :15118"}).out.empty(); }, 10s, 20ms);
    p.send_signal(SIGINT);
    auto st = p.wait(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "\nAborted!\n");
}

}  // namespace
}  // namespace orvexa::test
