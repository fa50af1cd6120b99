// The application node end to end, with the example node program in a
// network namespace of the test's own (its loopback, its ports) and
// Debian's python3-zmq as the independent peer: heartbeats on the wire,
// the watch of a required node, thread and process names, the crash path,
// the exits on SIGTERM, SIGINT and SIGQUIT, also while a node whose main
// loop failed, or whose main loop never ran, waits for its threads.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;

// Counts the heartbeats that reach a SUB socket in `seconds` and prints
// "count N" and the frames of the first as hex.
constexpr const char* kCountHeartbeats = R"(
import sys, time, zmq
ctx = zmq.Context()
s = ctx.socket(zmq.SUB)
s.setsockopt(zmq.SUBSCRIBE, b"")
s.connect(sys.argv[1])
end = time.time() + float(sys.argv[2])
n, first = 0, None
while True:
    left = end - time.time()
    if left <= 0 or not s.poll(int(left * 1000)):
        break
    frames = s.recv_multipart()
    if frames[0][:2] == b"\xff\xff":
        n += 1
        first = first or frames
print("count", n)
print("frames", " ".join(f.hex() for f in first or []))
)";

// A peer node: its PUB connects to ADDR and, for SECONDS, sends the
// heartbeat of NAME (its raw bytes in double quotes) every 0.5 s and BAD
// malformed messages (two frames instead of three) every 0.1 s.
constexpr const char* kHeartbeatPeer = R"(
import os, sys, time, zmq
ctx = zmq.Context()
s = ctx.socket(zmq.PUB)
s.setsockopt(zmq.SNDHWM, 0)
s.connect(sys.argv[1])
name = os.fsencode(sys.argv[2])
end = time.time() + float(sys.argv[3])
bad = int(sys.argv[4])
tick = 0
while time.time() < end:
    if tick % 5 == 0:
        s.send_multipart([b"\xff\xff__heartbeat__", name, b'"' + name + b'"'])
    for _ in range(bad):
        s.send_multipart([b"\x03\x00Status", name])
    tick += 1
    time.sleep(0.1)
print("done")
)";

// Binds each given TCP port on 127.0.0.1 and prints "free" when all can be.
constexpr const char* kPortsFree = R"(
import socket, sys
for p in sys.argv[1:]:
    s = socket.socket()
    s.bind(("127.0.0.1", int(p)))
    s.close()
print("free")
)";

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class NodeTest : public NetnsTest {
  protected:
    // The example node, returned once its threads run (its signal
    // handling is in place before them).
    std::unique_ptr<Process> start_node(std::vector<std::string> args) {
        std::vector<std::string> argv = {ORVEXA_NODE_EXAMPLE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<Process>(std::move(argv));
        wait_until([&] { return thread_names(p->pid()).count("do_heartbeat-0.") != 0; }, 5s);
        return p;
    }

    static std::set<std::string> thread_names(pid_t pid) {
        std::set<std::string> names;
        std::error_code ec;
        const auto task = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
        return names;
    }
};

TEST_F(NodeTest, SendsTwoHeartbeatsASecond) {
    auto node = start_node({"--name", "Alpha"});
    auto r = run({"/usr/bin/python3", "-c", kCountHeartbeats, "tcp://127.0.0.1:49600", "5"}, 15s);
    ASSERT_EQ(r.status, 0) << r.err;
    const int n = std::stoi(r.out.substr(r.out.find("count ") + 6));
    EXPECT_GE(n, 9) << r.out;
    EXPECT_LE(n, 11) << r.out;
    const std::string frames = hex(std::string("\xff\xff__heartbeat__")) + " " + hex("Alpha") +
                               " " + hex("\"Alpha\"") + "\n";
    EXPECT_NE(r.out.find("frames " + frames), std::string::npos) << r.out;
}

TEST_F(NodeTest, NamesTheProcessAndItsThreads) {
    auto node = start_node({"--name", "Alpha"});
    const auto names = thread_names(node->pid());
    // The kernel keeps 15 bytes of a name.
    for (const char* expected : {"alpha", "NBX Callbacks", "ZeroMQ Reader T", "do_heartbeat-0."}) {
        EXPECT_TRUE(names.count(expected)) << expected;
    }
}

TEST_F(NodeTest, ReportsARequiredNodeThatDisappears) {
    auto alpha = start_node({"--name", "Alpha", "--require", "Beta"});
    // Beta's PUB reaches Alpha's SUB, its SUB Alpha's PUB.
    auto beta = start_node({"--name", "Beta", "--connect", "--pub", "tcp://127.0.0.1:49601",
                            "--sub", "tcp://127.0.0.1:49600", "--rpc", "tcp://127.0.0.1:51600"});
    ASSERT_TRUE(alpha->wait_for_output("ALL NODES CONNECTED\n", 5s))
        << alpha->out() << alpha->err();
    ASSERT_TRUE(alpha->wait_for_output("all connected\n", 1s)) << alpha->out();
    beta->send_signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(alpha->wait_for_output("NODE DISCONNECTED: b'\"Beta\"'\n", 5s)) << alpha->out();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
    ASSERT_TRUE(alpha->wait_for_output("disconnected {Beta: false}\n", 1s)) << alpha->out();
    // The log line carries the level and the main thread's name.
    EXPECT_NE(alpha->out().find(": ERROR  : MainThread          : NODE DISCONNECTED"),
              std::string::npos)
        << alpha->out();
    alpha->send_signal(SIGTERM);
    EXPECT_EQ(alpha->wait(5s), 0);
}

// A peer that keeps beating while it floods the node with malformed
// messages (300 a second) stays connected: the bad ones cost the node's
// reading thread no pause.
TEST_F(NodeTest, APeerSendingMalformedMessagesBetweenItsHeartbeatsStaysConnected) {
    auto alpha = start_node({"--name", "Alpha", "--require", "Beta"});
    Process beta(
        {"/usr/bin/python3", "-c", kHeartbeatPeer, "tcp://127.0.0.1:49601", "Beta", "4", "30"});
    // The node's output is read while the peer runs: its error lines would
    // soon fill the pipe.
    std::optional<int> beta_status;
    for (int i = 0; i < 50 && !beta_status; ++i) {
        alpha->wait_until_output([](const std::string&) { return false; }, 200ms);
        beta_status = beta.wait(0ms);
    }
    ASSERT_EQ(beta_status, 0) << beta.err();
    const std::string& out = alpha->out();
    EXPECT_NE(out.find("ALL NODES CONNECTED\n"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.find("NODE DISCONNECTED"), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("ValueError('bus message of 2 frames instead of 3')\n"), std::string::npos)
        << out.substr(0, 2000);
    alpha->send_signal(SIGTERM);
    EXPECT_EQ(alpha->wait(5s), 0);
}

// Node names with non-ASCII letters travel as their raw UTF-8 bytes in
// double quotes, both ways.
TEST_F(NodeTest, NonAsciiNamesTravelAsRawUtf8) {
    const std::string noede =
                          "N\xc3\xb6"
                          "de",
                      beta = "B\xc3\xabta";
    {
        auto node = start_node({"--name", noede});
        auto r =
            run({"/usr/bin/python3", "-c", kCountHeartbeats, "tcp://127.0.0.1:49600", "2"}, 15s);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("frames " + hex(std::string("\xff\xff__heartbeat__")) + " " +
                             hex(noede) + " " + hex("\"" + noede + "\"") + "\n"),
                  std::string::npos)
            << r.out;
        node->send_signal(SIGTERM);
        EXPECT_EQ(node->wait(5s), 0);
    }
    auto alpha = start_node({"--name", "Alpha", "--require", beta});
    Process peer(
        {"/usr/bin/python3", "-c", kHeartbeatPeer, "tcp://127.0.0.1:49601", beta, "3", "0"});
    EXPECT_TRUE(alpha->wait_for_output("ALL NODES CONNECTED\n", 3s)) << alpha->out();
    alpha->send_signal(SIGTERM);
    EXPECT_EQ(alpha->wait(5s), 0);
}

struct SignalCase {
    const char* name;
    int signo;
};

class NodeSignal : public NodeTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(NodeSignal, SoftExitWithStatusZeroReleasesThePorts) {
    const auto& c = GetParam();
    auto node = start_node({"--name", "Alpha", "--dispatcher"});
    node->send_signal(c.signo);
    ASSERT_EQ(node->wait(5s), 0) << node->out() << node->err();
    EXPECT_NE(node->out().find("Soft exit on signal " + std::to_string(c.signo) + "\n"),
              std::string::npos)
        << node->out();
    EXPECT_NE(node->out().find(": CRITICAL: MainThread          : Exiting with status 0\n"),
              std::string::npos)
        << node->out();
    EXPECT_EQ(node->out().find("Hard exit"), std::string::npos);
    auto r = run({"/usr/bin/python3", "-c", kPortsFree, "49600", "49601", "51600"});
    EXPECT_EQ(r.out, "free\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGQUIT", SIGQUIT}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NodeTest, ACrashingThreadEndsTheNodeSoftly) {
    auto node = start_node({"--name", "Alpha", "--crash-after", "0.5"});
    ASSERT_EQ(node->wait(5s), 0) << node->out() << node->err();
    const std::string& out = node->out();
    const auto crash = out.find("Caught exception in thread");
    const auto soft = out.find("Soft exit on signal 2\n");
    ASSERT_NE(crash, std::string::npos) << out;
    ASSERT_NE(soft, std::string::npos) << out;
    EXPECT_LT(crash, soft);
    EXPECT_NE(out.find("Exiting with status 0\n"), std::string::npos) << out;
}

// A second signal while the soft exit waits for a thread that does not
// stop ends the process promptly the hard way: a managed thread of the
// executor, or a thread of the bus reader's own (its periodic function in
// a 30 s call).
struct HangCase {
    const char* name;
    std::vector<std::string> args;
    const char* ready;  // printed once the thread to hang is at work, or null
    const char* remaining;
};

void PrintTo(const HangCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeHang : public NodeTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(NodeHang, ASecondSignalWhileAThreadHangsGoesTheHardWay) {
    const auto& c = GetParam();
    std::vector<std::string> args = {"--name", "Alpha"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto node = start_node(args);
    if (c.ready) {
        ASSERT_TRUE(node->wait_for_output(c.ready, 5s)) << node->out();
    }
    node->send_signal(SIGTERM);
    ASSERT_TRUE(node->wait_for_output("Soft exit on signal 15\n", 5s)) << node->out();
    std::this_thread::sleep_for(300ms);
    const auto second = std::chrono::steady_clock::now();
    node->send_signal(SIGTERM);
    ASSERT_EQ(node->wait(5s), 0) << node->out() << node->err();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 2s) << node->out();
    const std::string& out = node->out();
    for (const std::string& line :
         {std::string("Already attempted graceful shutdown but we are stil sticking around\n"),
          std::string("Remaining threads: ") + c.remaining + "\n",
          std::string("Hard exit on signal 15\n"), std::string("Exiting with status 0\n")}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, NodeHang,
    ::testing::Values(
        HangCase{"ManagedThread", {"--stubborn", "30"}, nullptr, "['Stubborn']"},
        HangCase{"BusReaderThread", {"--slow-periodic", "30"}, "Slow call begins\n", "[]"}),
    [](const auto& p) { return std::string(p.param.name); });

// After main() failed (here the watch's clock) main() itself waits for the
// bus reader's own threads, here a periodic function in the middle of a
// slow call that reads a member of the derived node after its pause, so the
// call ends before the error leaves main() and the node goes. A signal
// meanwhile is the node's second request (main() already failed) and ends
// the process at once the hard way, with the node's signal exit status;
// once that hard exit has begun, a further signal (here during a finalizer's
// interruptible wait) is only noted and the hard exit runs to its end.
struct FailedMainCase {
    const char* name;
    std::vector<std::string> args;
    int signo;           // sent once main() has failed; 0: none
    bool second_signal;  // the same signal again 0.15 s after the first
    int status;
    std::vector<std::string> present;  // after main()'s error, in this order
    std::vector<std::string> absent;
};

void PrintTo(const FailedMainCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeFailedMain : public NodeTest, public ::testing::WithParamInterface<FailedMainCase> {};

TEST_P(NodeFailedMain, TheWaitForTheBusReaderStillEndsOnASignal) {
    const auto& c = GetParam();
    std::vector<std::string> args = {"--name", "Alpha", "--watch-fails-after", "0.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto node = start_node(args);
    ASSERT_TRUE(node->wait_for_output("Slow call begins\n", 5s)) << node->out();
    const std::string failed = "Exception happenned in main application thread\n";
    ASSERT_TRUE(node->wait_for_output(failed, 5s)) << node->out();
    std::optional<int> status;
    if (c.signo != 0) {
        std::this_thread::sleep_for(300ms);
        const auto first = std::chrono::steady_clock::now();
        node->send_signal(c.signo);
        if (c.second_signal) {
            std::this_thread::sleep_for(150ms);
            node->send_signal(c.signo);
        }
        // The process ends within 1 s of the first signal.
        status = node->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
            first + 1s - std::chrono::steady_clock::now()));
    } else {
        status = node->wait(5s);
    }
    ASSERT_TRUE(status) << node->out() << node->err();
    EXPECT_EQ(*status, c.status) << node->out() << node->err();
    const std::string& out = node->out();
    auto present = c.present;
    if (c.signo != 0) {
        present.insert(present.begin(), "Hard exit on signal " + std::to_string(c.signo) + "\n");
    }
    auto at = out.find(failed);
    for (const auto& line : present) {
        const auto found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << out;
        if (found != std::string::npos) at = found;
    }
    for (const auto& line : c.absent) EXPECT_EQ(out.find(line), std::string::npos) << line;
    // Nothing read freed memory, and nothing thrown escaped.
    EXPECT_EQ(node->err().find("Sanitizer"), std::string::npos) << node->err();
    EXPECT_EQ(node->err().find("terminate called"), std::string::npos) << node->err();
    if (c.signo != 0) {
        EXPECT_EQ(announced_exit_statuses(out), std::vector<int>{*status}) << out;
    } else {
        EXPECT_NE(node->err().find("the watch's clock fails on purpose"), std::string::npos)
            << node->err();
    }
}

const std::vector<std::string> kCallCutShort = {"Slow call ends", "Example node destroyed"};

INSTANTIATE_TEST_SUITE_P(
    Destruction, NodeFailedMain,
    ::testing::Values(
        FailedMainCase{"SignalEndsTheWait",
                       {"--slow-periodic", "8"},
                       SIGTERM,
                       false,
                       0,
                       {": CRITICAL: MainThread          : Exiting with status 0\n"},
                       kCallCutShort},
        FailedMainCase{"SignalEndsTheWaitWithTheCommandsStatus",
                       {"--slow-periodic", "8", "--exit-status", "1"},
                       SIGTERM,
                       false,
                       1,
                       {"Exiting with status 1\n"},
                       kCallCutShort},
        FailedMainCase{"InterruptEndsTheWait",
                       {"--slow-periodic", "8"},
                       SIGINT,
                       false,
                       0,
                       {"Exiting with status 0\n"},
                       kCallCutShort},
        FailedMainCase{"QuitEndsTheWait",
                       {"--slow-periodic", "8"},
                       SIGQUIT,
                       false,
                       0,
                       {"Exiting with status 0\n"},
                       kCallCutShort},
        FailedMainCase{
            "ASecondSignalDuringTheHardExitIsOnlyNoted",
            {"--slow-periodic", "8", "--slow-finalizer", "0.5"},
            SIGTERM,
            true,
            0,
            {"Slow finalizer begins\n", "Slow finalizer ends\n", "Exiting with status 0\n"},
            {"Slow call ends", "Example node destroyed", "Soft exit",
             "Already attempted graceful shutdown"}},
        FailedMainCase{"WithoutASignalTheWaitLastsUntilTheCallEnds",
                       {"--slow-periodic", "1.5"},
                       0,
                       false,
                       1,
                       {"Slow call ends for the node Alpha\n", "Example node destroyed\n"},
                       {"Exiting with status"}},
        FailedMainCase{"TheExitRoutineRunsAfterTheCallEnds",
                       {"--slow-periodic", "1.5", "--slow-finalizer", "0.2"},
                       0,
                       false,
                       1,
                       {"Slow call ends for the node Alpha\n", "Slow finalizer begins\n",
                        "Slow finalizer ends\n", "Example node destroyed\n"},
                       {"Exiting with status"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A node whose main() never ran, destroyed while the bus reader's threads
// still work (here a periodic call in the middle of its pause): the
// destructor waits for them, and a signal meanwhile ends the process with
// the exit line and the node's status, without the exit routine, whose
// finalizers may belong to the part of the node already gone.
TEST_F(NodeTest, ASignalWhileTheDestructorWaitsEndsTheProcessWithoutTheExitRoutine) {
    auto node = start_node({"--name", "Alpha", "--slow-periodic", "8", "--slow-finalizer", "0.2",
                            "--exit-status", "1", "--without-main", "0.2"});
    ASSERT_TRUE(node->wait_for_output("Slow call begins\n", 5s)) << node->out();
    ASSERT_TRUE(node->wait_for_output("Example node destroyed\n", 5s)) << node->out();
    std::this_thread::sleep_for(300ms);
    node->send_signal(SIGTERM);
    const auto status = node->wait(1s);
    ASSERT_TRUE(status) << node->out() << node->err();
    EXPECT_EQ(*status, 1) << node->out() << node->err();
    const std::string& out = node->out();
    EXPECT_NE(out.find("Hard exit on signal 15\n"), std::string::npos) << out;
    EXPECT_EQ(announced_exit_statuses(out), std::vector<int>{1}) << out;
    for (const char* line : {"Slow finalizer", "Slow call ends", "Soft exit"}) {
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(node->err().find("Sanitizer"), std::string::npos) << node->err();
}

// A managed thread that crashes while main() already waits for the
// threads of a node that is ending (its watch failed, or ended normally)
// is logged and reported once, but it is no request to end: no exit on a
// signal follows, and main() ends as it would have, its error on stderr
// and status 1 after a failure, status 0 after a normal end.
struct CrashWhileEndingCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;  // main()'s error on stderr, or null
};

void PrintTo(const CrashWhileEndingCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeCrashWhileEnding : public NodeTest,
                             public ::testing::WithParamInterface<CrashWhileEndingCase> {};

TEST_P(NodeCrashWhileEnding, IsReportedButChangesNothingInTheEnd) {
    const auto& c = GetParam();
    std::vector<std::string> args = {"--name", "Alpha", "--crash-after", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto node = start_node(args);
    const auto status = node->wait(6s);
    ASSERT_TRUE(status) << node->out() << node->err();
    EXPECT_EQ(*status, c.status) << node->out() << node->err();
    const std::string& out = node->out();
    const std::string crash = "Caught exception in thread";
    const auto first = out.find(crash);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(crash, first + 1), std::string::npos) << out;
    for (const char* line : {"Soft exit", "Hard exit", "Exiting with status"}) {
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    }
    if (c.error) {
        EXPECT_NE(node->err().find(c.error), std::string::npos) << node->err();
        const auto failed = out.find("Exception happenned in main application thread");
        ASSERT_NE(failed, std::string::npos) << out;
        EXPECT_LT(failed, first) << out;
    }
    EXPECT_EQ(node->err().find("Sanitizer"), std::string::npos) << node->err();
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, NodeCrashWhileEnding,
    ::testing::Values(CrashWhileEndingCase{"AfterMainFailed",
                                           {"--watch-fails-after", "0.5"},
                                           1,
                                           "the watch's clock fails on purpose"},
                      CrashWhileEndingCase{"AfterANormalEnd", {"--stop-after", "0.5"}, 0, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// A node run by a command that sets another exit status (as do-slac does
// for a run that a signal cut short): both exits announce the status the
// process really ends with.
struct ExitStatusCase {
    const char* name;
    std::vector<std::string> args;
    bool second_signal;
    const char* exit_kind;
};

void PrintTo(const ExitStatusCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeExitStatus : public NodeTest, public ::testing::WithParamInterface<ExitStatusCase> {};

TEST_P(NodeExitStatus, TheExitLineNamesTheStatusTheProcessEndsWith) {
    const auto& c = GetParam();
    std::vector<std::string> args = {"--name", "Alpha", "--exit-status", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto node = start_node(args);
    node->send_signal(SIGTERM);
    if (c.second_signal) {
        ASSERT_TRUE(node->wait_for_output("Soft exit on signal 15\n", 5s)) << node->out();
        std::this_thread::sleep_for(300ms);
        node->send_signal(SIGTERM);
    }
    const auto status = node->wait(5s);
    ASSERT_TRUE(status) << node->out() << node->err();
    EXPECT_EQ(*status, 1) << node->out() << node->err();
    EXPECT_NE(node->out().find(c.exit_kind), std::string::npos) << node->out();
    EXPECT_EQ(announced_exit_statuses(node->out()), std::vector<int>{*status}) << node->out();
}

INSTANTIATE_TEST_SUITE_P(
    Exits, NodeExitStatus,
    ::testing::Values(ExitStatusCase{"Soft", {}, false, "Soft exit on signal 15\n"},
                      ExitStatusCase{
                          "Hard", {"--stubborn", "30"}, true, "Hard exit on signal 15\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvexa::test
