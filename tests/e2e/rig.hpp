// The end-to-end rig: each test runs in a fresh network namespace of its own
// with a veth pair, the tool side named eth1 and the emulated modem's side
// named modem0, both up.
//
// The namespace is anonymous (made with unshare on the test's thread, never
// bind-mounted), so it and everything in it disappears with the last process
// inside it: also when a test fails, throws or the whole binary is killed on
// a time-out. Nothing outside it is touched.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace orvexa::test {

// Why the rig cannot run here (not root, running under user-mode emulation),
// or none when it can.
std::optional<std::string> rig_unavailable_reason();

// The tool under test. By default the build's own orvexa-cli; ORVEXA_E2E_CLI,
// when set and not empty, names another program to run in its place, e.g. a
// wrapper that runs the board's build under qemu-user (its companion is then
// found through the tool's own ORVEXA_CLI_LIBEXEC_DIR, which the tests pass
// on unchanged). One suite serves both.
const char* cli_command();
// True when ORVEXA_E2E_CLI_EMULATED is set (not empty, not 0): the tool under
// test runs under user-mode emulation (qemu-user), so the system calls the
// emulator does not translate fail for it and every step is slower. Tests
// that cannot hold then skip, each with its reason.
bool cli_emulated();
// Why sdp-get-pev-ip cannot run under qemu-user: the socket it listens on
// names its interface for multicast, a socket option the emulator does not
// translate.
inline constexpr const char* kSdpUnderQemu =
    "qemu-user 7.2 answers setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_IF) with ENOPROTOOPT: "
    "sdp-get-pev-ip ends with \"Error: system error: Protocol not available (errno 92)\" before "
    "it listens";

}  // namespace orvexa::test

// What tests put in a command line in the tool's place.
#define ORVEXA_CLI_PATH (::orvexa::test::cli_command())

namespace orvexa::test {

// A child process with captured stdout and stderr, leading a process group
// of its own. On destruction, if still running, its whole group is killed
// (SIGKILL), so nothing it started outlives the test, and it is reaped.
class Process {
  public:
    // Starts argv[0] (searched in PATH) with the rest as arguments. With
    // `stdin_text` set, it is written to the child's stdin, which is then closed.
    explicit Process(std::vector<std::string> argv,
                     std::map<std::string, std::string> extra_env = {},
                     std::optional<std::string> stdin_text = std::nullopt);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int sig);
    // Waits for the exit; returns the exit status (128+N for a signal), or
    // none on time-out. Output collected so far is in out()/err().
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Reads stdout until `text` appears or the time runs out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
    // Closes the reading end of the child's stdout: the reader goes away, as
    // `| head` does once it has its lines. Later output is not collected.
    void close_stdout();
    // Reads stdout and stderr until `done` holds for what stdout holds or the
    // time runs out (false then, and when both pipes ended first).
    bool wait_until_output(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds timeout);
    // Waits until the program file named `program` runs in the child and
    // has a handler of its own for `sig` (so a signal sent now is not taken
    // by the default action of a program still starting up).
    bool wait_until_catching(int sig, const std::string& program,
                             std::chrono::milliseconds timeout);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    void pump(int timeout_ms);
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs a command to its end (at most `timeout`, then it is killed and the
// test fails).
RunResult run(std::vector<std::string> argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(20),
              std::map<std::string, std::string> extra_env = {});

// The statuses that a node's exit lines in `text` announce ("Exiting with
// status N", the line ending there), in order.
std::vector<int> announced_exit_statuses(const std::string& text);

// A raw packet socket for management frames (ethertype 0x88E1) on an
// interface of the test's namespace: the far end of the tool's pair, or the
// tool's own side. ok() tells whether it could be opened.
class FrameSocket {
  public:
    explicit FrameSocket(const std::string& ifname);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends `frame` whole; the test fails otherwise.
    void send(const std::vector<uint8_t>& frame);
    // The next frame, or none when none came within `timeout`.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

using MacBytes = std::array<uint8_t, 6>;
inline constexpr MacBytes kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The bytes of a MAC address text ("aa:bb:cc:dd:ee:ff", as mac_of gives).
MacBytes mac_bytes(const std::string& text);

// A management frame: destination, source, ethertype 0x88E1, version 1,
// `mmtype` little-endian, two zero fragmentation bytes, `payload`, then zero
// bytes up to `min_size` (the Ethernet minimum unless asked otherwise).
std::vector<uint8_t> management_frame(const MacBytes& dst, const MacBytes& src, uint16_t mmtype,
                                      const std::vector<uint8_t>& payload,
                                      std::size_t min_size = 60);

// A further network namespace inside a test's own, for a host of a test
// with several hosts (the vehicle and the charger of an association). A
// holder process keeps it alive; it goes away with the holder, which is
// killed when this object is destroyed or the test's namespace goes.
class HostNamespace {
  public:
    HostNamespace();
    // Adds a veth pair: `host_if` inside this namespace, `line_if` in the
    // test's own namespace, both up.
    void add_link(const std::string& host_if, const std::string& line_if);
    // `argv` run inside this namespace.
    std::vector<std::string> in(std::vector<std::string> argv) const;
    // MAC address of an interface of this namespace ("aa:bb:...").
    std::string mac_of(const std::string& ifname) const;

  private:
    std::unique_ptr<Process> holder_;
};

// Base fixture: skips when the rig is unavailable; otherwise sets up the
// namespace and the veth pair before each test and leaves it after.
class NetnsTest : public ::testing::Test {
  protected:
    static constexpr const char* kToolIf = "eth1";
    static constexpr const char* kModemIf = "modem0";

    void SetUp() override;
    void TearDown() override;

    // MAC address of an interface in the test's namespace ("aa:bb:...").
    static std::string mac_of(const std::string& ifname);

    // Starts the emulated modem on modem0 with extra arguments and waits until
    // it reports ready.
    std::unique_ptr<Process> start_modem(std::vector<std::string> args = {});

    // Runs orvexa-cli in the namespace.
    RunResult cli(std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts orvexa-cli in the namespace, for a command that runs until it
    // is stopped.
    static std::unique_ptr<Process> start_cli(std::vector<std::string> args);

  private:
    int original_ns_ = -1;
};

// Two hosts on the emulated power line, for the association: the vehicle's
// and the charger's namespaces, each with an eth1 joined to one side of the
// line (pevline and evseline in the test's namespace), and a charger
// configuration that sets the network key kChargerNmk.
class PowerLineRig : public NetnsTest {
  public:
    static constexpr const char* kChargerNmk = "00112233445566778899aabbccddeeff";

  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the line (two emulated modems joined in one process, capturing
    // into pcap_) with extra `--opt` settings, and waits until it is ready.
    std::unique_ptr<Process> start_line(std::vector<std::string> opts = {});

    TempDir dir_{"power_line"};
    std::string pcap_ = (dir_ / "line.pcap").string();
    std::string config_ = (dir_ / "charger.cfg").string();
    std::unique_ptr<HostNamespace> vehicle_, charger_;
};

}  // namespace orvexa::test
