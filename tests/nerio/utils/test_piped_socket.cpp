#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/piped_socket.hpp"
#include "nerio/utils/scope.hpp"

namespace nerio::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = PipedSocket::Bytes;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

constexpr const char* kRecvClosed =
    "PipedSocket is closed. It is an error to call recv on a socket you should now is closed";

TEST(PipedSocket, BytesSentByOneEndAreReceivedByTheOtherWithTheirBookkeeping) {
    BidirectionalPipedSocket pair;
    auto& a = pair.a_socket();
    auto& b = pair.b_socket();
    EXPECT_EQ(a.str(), "PipedSocket[A]");
    EXPECT_EQ(b.str(), "PipedSocket[B]");
    EXPECT_EQ(b.fileno(), pair.fds_a_to_b()[0]);

    EXPECT_EQ(a.send(bytes("hello"), 0, "somewhere"), 5u);
    EXPECT_EQ(a.sent_peer_addr(), "somewhere");
    EXPECT_EQ(b.len_to_read(), 5);
    EXPECT_EQ(b.recv(100), bytes("hello"));
    EXPECT_EQ(b.len_to_read(), 0);

    // A stream: two sends are read together, or in parts.
    a.send(bytes("abc"));
    a.sendto(bytes("defg"), "there");
    EXPECT_EQ(b.recv(2), bytes("ab"));
    EXPECT_EQ(b.len_to_read(), 5);
    // The peer address is the sender's identity, not the address it gave.
    auto [data, peer] = b.recvfrom(100);
    EXPECT_EQ(data, bytes("cdefg"));
    EXPECT_EQ(peer, "A");
    EXPECT_EQ(a.sent_peer_addr(), "there");

    // Into a buffer: the front is filled, the rest stays pending.
    b.send(bytes("123456"));
    std::uint8_t buffer[4] = {};
    auto [count, from] = a.recvfrom_into(buffer);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(from, "B");
    EXPECT_EQ(Bytes(buffer, buffer + 4), bytes("1234"));
    EXPECT_EQ(a.len_to_read(), 2);
    EXPECT_EQ(a.recvall(), bytes("56"));
    pair.close();
}

TEST(PipedSocket, WaitsEndAsTheTimeOutSays) {
    BidirectionalPipedSocket pair;
    auto& b = pair.b_socket();
    nerio::testing::LogCapture log("nerio.utils.toolkit");

    b.setblocking(false);
    EXPECT_THROW(b.recv(10), BlockingIOError);
    auto lines = log.messages();
    EXPECT_EQ(lines.at(0), "(PipedSocket[B]) reading, bufsize=10, timeout=0, closed=False");
    EXPECT_EQ(lines.at(1),
              "(PipedSocket[B]) select returned. rlist=[], len_to_read=0, closed=False");
    EXPECT_EQ(lines.size(), 2u);

    // Bytes present: read at once, even without waiting.
    pair.a_socket().send(bytes("x"));
    EXPECT_EQ(b.recv(10), bytes("x"));

    log.clear();
    b.settimeout(0.1);
    const auto t0 = Clock::now();
    EXPECT_THROW(b.recv(10), TimeoutError);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(log.contains("(PipedSocket[B]) select timed out"));
    try {
        b.recv(1);
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.message(), "");  // no message of its own
    }
    b.setblocking(true);
    EXPECT_EQ(b.gettimeout(), std::nullopt);
}

TEST(PipedSocket, ATimeOutWithoutAWholeNumberOfTicksIsNoWait) {
    // NaN and what lies before now are no wait at all, as a time-out of 0;
    // no value has an overflowing conversion to clock ticks.
    BidirectionalPipedSocket pair;
    auto& b = pair.b_socket();
    for (const double t : {std::nan(""), -std::numeric_limits<double>::infinity(), -1e300}) {
        SCOPED_TRACE(t);
        b.settimeout(t);
        const auto t0 = Clock::now();
        EXPECT_THROW(b.recv(10), BlockingIOError);
        EXPECT_LT(Clock::now() - t0, 3s);
        pair.a_socket().send(bytes("x"));
        EXPECT_EQ(b.recv(10), bytes("x"));
    }
    b.settimeout(1e300);  // as good as none
    pair.a_socket().send(bytes("y"));
    EXPECT_EQ(b.recv(10), bytes("y"));
}

TEST(PipedSocket, FlushDropsWhatIsPendingAndForgetsTheSender) {
    BidirectionalPipedSocket pair;
    auto& a = pair.a_socket();
    auto& b = pair.b_socket();
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    // Nothing pending: no read at all.
    b.flush();
    EXPECT_TRUE(log.messages().empty());
    a.send(bytes("zzz"));
    EXPECT_EQ(b.recv_peer_addr(), "A");
    b.flush();
    EXPECT_EQ(b.len_to_read(), 0);
    EXPECT_EQ(b.recv_peer_addr(), std::nullopt);
    b.settimeout(0);
    EXPECT_THROW(b.recv(10), BlockingIOError);

    // Empty data: nothing written, yet the peer's bookkeeping runs; a
    // receiver is not woken.
    EXPECT_EQ(a.send(Bytes{}), 0u);
    EXPECT_EQ(b.recv_peer_addr(), "A");
    EXPECT_THROW(b.recv(10), BlockingIOError);
}

TEST(PipedSocket, RecvallWithNothingCountedReadsNothingAndLeavesUncountedBytes) {
    BidirectionalPipedSocket pair;
    auto& b = pair.b_socket();
    // A writer that is not linked: bytes in the pipe, nothing counted.
    ASSERT_EQ(::write(pair.fds_a_to_b()[1], "raw", 3), 3);
    EXPECT_EQ(b.recvall(), Bytes{});
    EXPECT_EQ(b.len_to_read(), 0);
    EXPECT_EQ(b.recv(10), bytes("raw"));
    EXPECT_EQ(b.len_to_read(), -3);
    // A count below zero gives a negative size: the read's own error.
    b.settimeout(0);
    ASSERT_EQ(::write(pair.fds_a_to_b()[1], "r", 1), 1);
    try {
        b.recvall();
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), EINVAL);
    }
}

TEST(PipedSocket, ClosedSocketsRefuseAndTheOtherEndSeesTheEnd) {
    BidirectionalPipedSocket pair;
    auto& a = pair.a_socket();
    auto& b = pair.b_socket();
    b.send(bytes("left"));
    a.send(bytes("for b"));
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    a.close();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "(PipedSocket[A]) closing, closed=False",
                                  "(PipedSocket[A]) close tries to get lock",
                                  "(PipedSocket[A]) close got lock",
                                  "(PipedSocket[A]) now officially closed=True",
                                  "(PipedSocket[A]) file descriptors also closed",
                                  "(PipedSocket[A]) close releases lock",
                              }));
    log.clear();
    a.close();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"(PipedSocket[A]) closing, closed=True"}));
    EXPECT_TRUE(a.is_closed());
    // Refused even with bytes waiting.
    try {
        a.recv(10);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), kRecvClosed);
    }
    try {
        a.send(bytes("x"));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "PipedSocket is closed");
    }
    EXPECT_EQ(a.fileno(), pair.fds_b_to_a()[0]);

    // The other end reads what was left, then end of file at once, every time.
    EXPECT_EQ(b.recv(100), bytes("for b"));
    const auto t0 = Clock::now();
    EXPECT_EQ(b.recv(100), Bytes{});
    EXPECT_EQ(b.recv(100), Bytes{});
    EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(PipedSocket, AWriteIntoAClosedReaderIsAnErrorNotTheEndOfTheProcess) {
    // The default action of SIGPIPE ends the process: the socket must keep the
    // signal from reaching it.
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

    BidirectionalPipedSocket pair;
    auto& a = pair.a_socket();
    auto& b = pair.b_socket();
    a.close();
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    try {
        b.send(bytes("nobody reads"));
        ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), EPIPE);
    }
    // The receiver's lock was released; no "Sent to" line; nothing counted.
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "(PipedSocket[A]) write_context releases lock");
    EXPECT_EQ(b.sent_peer_addr(), std::nullopt);
    EXPECT_EQ(a.len_to_read(), 0);
    ::sigaction(SIGPIPE, &old, nullptr);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    pair.close();
}

TEST(PipedSocket, ASendTakesTheReceiversLockAndLogsTheLinesOfBothEnds) {
    BidirectionalPipedSocket pair;
    nerio::testing::LogCapture log("nerio.utils.toolkit");
    pair.a_socket().send(bytes("hi"), 0, "peer");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "(PipedSocket[B]) write_context tries to get lock",
                                  "(PipedSocket[B]) write_context got lock",
                                  "(PipedSocket[B]) write_context releases lock",
                                  "(PipedSocket[A]) Sent to peer, len=2: b'hi'",
                              }));
    log.clear();
    pair.b_socket().recv(10);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "(PipedSocket[B]) reading, bufsize=10, timeout=None, closed=False",
                  "(PipedSocket[B]) select returned. rlist=[PipedSocket[B]], len_to_read=2, "
                  "closed=False",
                  "(PipedSocket[B]) recv tries to get lock",
                  "(PipedSocket[B]) recv got lock",
                  "(PipedSocket[B]) recv has read 2 (remaining=0): b'hi'",
                  "(PipedSocket[B]) recv releases lock",
              }));
    // An unlinked socket: no lock lines, no identity.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    PipedSocket lone(p[0], p[1]);
    EXPECT_EQ(lone.str(), "PipedSocket[None]");
    log.clear();
    lone.send(bytes("x"));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"(PipedSocket[None]) Sent to None, len=1: b'x'"}));
    EXPECT_EQ(lone.len_to_read(), 0);
}

// A receive that waits without limit ends when its own socket is closed.
TEST(PipedSocket, ClosingWakesAReceiveWaitingOnTheSameSocket) {
    BidirectionalPipedSocket pair;
    auto& b = pair.b_socket();
    // A failed assertion leaving the test early must not leave a helper
    // thread blocked on the pair.
    const ScopeExit guard{[&pair] { pair.close(); }};
    auto waiting = std::async(std::launch::async, [&] { return b.recv(10); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    b.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Bytes{});
}

// A send much larger than the pipe while the receiver reads on its own
// thread: the sender must not hold the receiver's lock while it waits for
// room, and every read must find its bytes already counted.
TEST(PipedSocket, ASendLargerThanThePipeDoesNotDeadlockAgainstTheReader) {
    BidirectionalPipedSocket pair;
    auto& a = pair.a_socket();
    auto& b = pair.b_socket();
    // A failed assertion leaving the test early must not leave a helper
    // thread blocked on the pair.
    const ScopeExit guard{[&pair] { pair.close(); }};
    const std::size_t total = 1 << 20;  // many times a pipe's capacity
    Bytes payload(total);
    for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

    b.settimeout(5.0);
    std::atomic<bool> count_went_negative{false};
    auto reader = std::async(std::launch::async, [&] {
        Bytes got;
        while (got.size() < total) {
            auto part = b.recv(4096);
            if (part.empty()) break;
            if (b.len_to_read() < 0) count_went_negative = true;
            got.insert(got.end(), part.begin(), part.end());
        }
        return got;
    });
    auto sender = std::async(std::launch::async, [&] { return a.send(payload); });
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "send stuck";
    EXPECT_EQ(sender.get(), total);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "receive stuck";
    EXPECT_EQ(reader.get(), payload);
    EXPECT_FALSE(count_went_negative);
    EXPECT_EQ(b.len_to_read(), 0);
}

TEST(PipedSocket, TheCallersDescriptorKeepsItsFlags) {
    // The descriptors given are the caller's open files (shared with a
    // duplicate here): the socket must write without blocking all the same,
    // and leave their flags alone.
    for (const bool socket_pair : {false, true}) {
        SCOPED_TRACE(socket_pair ? "socket pair" : "pipe");
        int p[2];
        ASSERT_EQ(socket_pair ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, p) : ::pipe(p), 0);
        const int caller = ::dup(p[1]);
        ASSERT_GE(caller, 0);
        const int flags = ::fcntl(caller, F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        {
            PipedSocket s(p[0], p[1], "S");
            EXPECT_EQ(::fcntl(caller, F_GETFL), flags);
            // More than the pipe holds: the send waits for room while the
            // reader drains.
            const std::size_t total = 1 << 20;
            s.settimeout(5.0);
            auto reader = std::async(std::launch::async, [&] {
                std::size_t got = 0;
                while (got < total) {
                    auto part = s.recv(65536);
                    if (part.empty()) break;
                    got += part.size();
                }
                return got;
            });
            EXPECT_EQ(s.send(Bytes(total, 1)), total);
            ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(reader.get(), total);
            EXPECT_EQ(::fcntl(caller, F_GETFL), flags);
            s.close();
        }
        ::close(caller);
    }
}

// A close that races a send: the send fails with the closed error (also one
// that waits for room in a full pipe), and no byte ever reaches a descriptor
// that the system handed out again after the close.
TEST(PipedSocket, ACloseRacingASendNeverWritesIntoAReusedDescriptor) {
    for (int round = 0; round < 20; ++round) {
        BidirectionalPipedSocket pair;
        auto& a = pair.a_socket();
        const Bytes chunk(1000, 0xAB);
        std::atomic<bool> started{false};
        auto sender = std::async(std::launch::async, [&]() -> std::string {
            try {
                for (;;) {
                    a.send(chunk);  // nobody reads: the pipe fills, then waits
                    started = true;
                }
            } catch (const RuntimeError& e) {
                return e.message();
            } catch (const OSError& e) {
                return e.kind();
            }
        });
        while (!started) std::this_thread::yield();
        if (round % 2 == 0) std::this_thread::sleep_for(1ms);  // sometimes in the wait
        a.close();
        // Take the freed descriptor numbers back at once.
        int reuse[2];
        ASSERT_EQ(::pipe2(reuse, O_NONBLOCK), 0);
        ASSERT_EQ(sender.wait_for(5s), std::future_status::ready) << "send stuck after close";
        EXPECT_EQ(sender.get(), "PipedSocket is closed");
        char c;
        EXPECT_EQ(::read(reuse[0], &c, 1), -1) << "bytes written into a reused descriptor";
        EXPECT_EQ(errno, EAGAIN);
        ::close(reuse[0]);
        ::close(reuse[1]);
        pair.close();
    }
}

// Two closes at once close each descriptor once.
TEST(PipedSocket, ConcurrentClosesCloseOnce) {
    for (int round = 0; round < 50; ++round) {
        BidirectionalPipedSocket pair;
        auto& a = pair.a_socket();
        std::atomic<int> go{0};
        auto closer = [&] {
            ++go;
            while (go < 2) std::this_thread::yield();
            a.close();
        };
        std::thread t1(closer), t2(closer);
        t1.join();
        t2.join();
        // A descriptor closed twice would have been the second close's error
        // (EBADF) escaping a thread, which ends the test binary.
        EXPECT_TRUE(a.is_closed());
        pair.close();
    }
}

}  // namespace
}  // namespace nerio::utils
