// The bus repeater: forwarding whole messages both ways, the capture copy,
// filters, in-process addresses, and its end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nerio/nbx/zmq/repeater.hpp"
#include "py_peer.hpp"

namespace nerio::nbx::zmq {
namespace {

using namespace std::chrono_literals;
using Frames = std::vector<std::string>;

void send_frames(::zmq::socket_t& s, const Frames& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        s.send(::zmq::buffer(frames[i]),
               i + 1 < frames.size() ? ::zmq::send_flags::sndmore : ::zmq::send_flags::none);
}

// The next whole message within `timeout`, or none.
std::optional<Frames> recv_frames(::zmq::socket_t& s, std::chrono::milliseconds timeout) {
    ::zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (::zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
    Frames out;
    ::zmq::message_t m;
    do {
        (void)s.recv(m);
        out.push_back(m.to_string());
    } while (m.more());
    return out;
}

// Publishes until `sub` has the message (subscriptions travel slowly).
std::optional<Frames> publish_until_received(::zmq::socket_t& pub, ::zmq::socket_t& sub,
                                             const Frames& msg) {
    for (int i = 0; i < 100; ++i) {
        send_frames(pub, msg);
        if (auto got = recv_frames(sub, 30ms)) return got;
    }
    return std::nullopt;
}

const Frames kStatus = {std::string("\x03\x00Status", 8), "CLI",
                        R"({"Voltage": 230, "Enabled": true})"};

TEST(BusRepeater, ForwardsWholeMessagesAndCopiesToCapture) {
    const int in_port = testing::free_port(), out_port = testing::free_port();
    ZeroMQBusRepeater rep("tcp://127.0.0.1:" + std::to_string(out_port),
                          "tcp://127.0.0.1:" + std::to_string(in_port), "rep-fwd-");
    EXPECT_EQ(rep.inproc_pub(), "inproc://rep-fwd-pub");
    EXPECT_EQ(rep.inproc_sub(), "inproc://rep-fwd-sub");
    rep.mons().bind("inproc://rep-fwd-capture");
    rep.start();

    ::zmq::context_t own(1);  // a node of another process, over TCP
    ::zmq::socket_t pub(own, ::zmq::socket_type::pub);
    pub.set(::zmq::sockopt::linger, 0);
    pub.connect("tcp://127.0.0.1:" + std::to_string(in_port));
    ::zmq::socket_t sub(own, ::zmq::socket_type::sub);
    sub.set(::zmq::sockopt::linger, 0);
    sub.set(::zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(out_port));
    // A subscriber of this process, through the in-process address.
    auto shared = shared_context();
    ::zmq::socket_t local(*shared, ::zmq::socket_type::sub);
    local.set(::zmq::sockopt::linger, 0);
    local.set(::zmq::sockopt::subscribe, std::string("\x03\x00", 2));
    local.connect(rep.inproc_pub());
    // Filtered out for `local`: another channel index.
    ::zmq::socket_t capture(*shared, ::zmq::socket_type::sub);
    capture.set(::zmq::sockopt::linger, 0);
    capture.set(::zmq::sockopt::subscribe, "");
    capture.connect("inproc://rep-fwd-capture");

    EXPECT_EQ(publish_until_received(pub, sub, kStatus), kStatus);
    // Both subscriptions have reached the publisher once `local` has it.
    EXPECT_EQ(publish_until_received(pub, local, kStatus), kStatus);
    // Copies of both directions reach the capture socket: subscriptions
    // (first byte 1) and publications.
    bool saw_subscription = false, saw_publication = false;
    const Frames other = {std::string("\x04\x00Other", 7), "CLI", "{}"};
    auto note = [&](const Frames& m) {
        if (m.size() == 1 && !m[0].empty() && m[0][0] == '\x01') saw_subscription = true;
        if (m == other) saw_publication = true;
    };
    // The capture socket takes copies only once its own subscription has
    // reached the repeater's capture publisher, which the subscriptions
    // above may have passed before. So wait until it sees a publication,
    // then subscribe anew (a topic nobody asked for yet, so it is forwarded).
    for (int i = 0; i < 100; ++i) {
        send_frames(pub, kStatus);
        auto m = recv_frames(capture, 30ms);
        if (m) note(*m);
        if (m == kStatus) break;
    }
    ::zmq::socket_t late(own, ::zmq::socket_type::sub);
    late.set(::zmq::sockopt::linger, 0);
    late.set(::zmq::sockopt::subscribe, "\x05late");
    late.connect("tcp://127.0.0.1:" + std::to_string(out_port));
    while (recv_frames(sub, 50ms)) {
    }
    while (recv_frames(local, 50ms)) {
    }
    send_frames(pub, other);
    EXPECT_EQ(recv_frames(sub, 2000ms), other);
    EXPECT_FALSE(recv_frames(local, 200ms)) << "the prefix filter is honoured";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!(saw_subscription && saw_publication) && std::chrono::steady_clock::now() < until) {
        if (auto m = recv_frames(capture, 100ms)) note(*m);
    }
    EXPECT_TRUE(saw_subscription);
    EXPECT_TRUE(saw_publication);
    rep.close();
    EXPECT_TRUE(rep.done());
}

TEST(BusRepeater, SecondRepeaterWithThePrefixFailsToBind) {
    ZeroMQBusRepeater first("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", "rep-twice-");
    EXPECT_THROW(ZeroMQBusRepeater("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", "rep-twice-"),
                 ::zmq::error_t);
}

TEST(BusRepeater, TerminatingTheContextEndsItQuietly) {
    auto rep =
        std::make_unique<ZeroMQBusRepeater>("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", "rep-term-");
    rep->start();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(rep->done());
    terminate_shared_context();
    rep->join(5.0);
    EXPECT_FALSE(rep->is_alive());
    EXPECT_TRUE(rep->done());
    rep.reset();
    // The next use makes a new context.
    EXPECT_FALSE(has_shared_context());
    ZeroMQBusRepeater again("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", "rep-term-");
    EXPECT_TRUE(has_shared_context());
}

}  // namespace
}  // namespace nerio::nbx::zmq

namespace nerio::nbx::zmq {
namespace {

TEST(SharedContext, TerminationNeverWaitsOnAnOpenSocket) {
    auto first = shared_context();
    EXPECT_EQ(shared_context(), first) << "one context for the process";
    // An endpoint still holds the context and its socket: terminating the
    // shared slot returns at once, and the next use makes a new context.
    auto dealer = std::make_unique<::zmq::socket_t>(*first, ::zmq::socket_type::dealer);
    const auto t0 = std::chrono::steady_clock::now();
    terminate_shared_context();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_NE(shared_context(), first);
    // A blocking use of the old context's socket now ends with ETERM.
    ::zmq::message_t m;
    try {
        (void)dealer->recv(m);
        ADD_FAILURE();
    } catch (const ::zmq::error_t& e) {
        EXPECT_EQ(e.num(), ETERM);
    }
    dealer->close();
    first.reset();  // the last holder: terminates now, without waiting
    terminate_shared_context();
}

}  // namespace
}  // namespace nerio::nbx::zmq
