// The ZeroMQ channel: publishing through the endpoint, and the two-party
// barrier between a serving and a calling node over real endpoints read by
// the ZeroMQ endpoint reader.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "nerio/nbx/reader.hpp"
#include "nerio/nbx/zmq/channel.hpp"
#include "nerio/nbx/zmq/reader.hpp"
#include "py_peer.hpp"

namespace nerio::nbx::zmq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PyPeer;

// Takes ZMQChannel barriers through both of their ends. A Pair joins a serving and a calling node:
// one party waits on a thread of its own through local_barrier, the test thread plays the other,
// and wait_for_topic between them makes sure that the first has claimed the barrier. Other tests
// replace a node by a raw peer or by a direct call of rpc_dispatcher, to see the exact replies and
// the request text. The last test publishes between two channels that have no remote-call
// endpoint. The channels all start from maps(), so Voltage reads 230 until something sets it.
CollectionSource maps() {
    return CollectionSource{
        {"Status", MessageSource{{"Voltage", FieldMap{{"value", Field(Json(230))}}}}}};
}

// One node: endpoints, a bus reader and the ZeroMQ endpoint reader.
struct Node {
    // The remote-call endpoint comes in twice: rpc is what the channel works with, rpc_ep is the
    // same object for the reader thread to poll. A null rpc_ep leaves only the bus endpoint to be
    // read. The thread starts last, once the channel exists.
    Node(const std::string& name, ZMQChannel::RpcEndpoint rpc, ZeroMQPollableEndpoint* rpc_ep)
        : pubsub("inproc://" + name + "-pub", "inproc://" + name + "-sub", true, name),
          zreader(bus),
          channel(rpc, pubsub, 1, {maps()}) {
        zreader.add_endpoint(pubsub);
        if (rpc_ep) zreader.add_endpoint(*rpc_ep);
        zreader.start();
    }
    // Runs before the members are destroyed. The channel is declared last and so goes first, and
    // the reader thread has to be stopped before that.
    ~Node() { zreader.stop(true); }
    // Declaration order matters from here on: zreader is built on bus, and channel on pubsub.
    ZeroMQPubSubEndpoint pubsub;
    NBXReader bus;
    ThreadedZeroMQReader zreader;
    ZMQChannel channel;
};

// In-process names are released only once ZeroMQ has reaped a closed
// socket: every pair gets names of its own.
std::string unique(const std::string& name) {
    static std::atomic<int> n{0};
    return name + std::to_string(n++);
}

// The address is declared first because both endpoints are built from it, and the router binds
// before the dealer connects. The nodes come last: they are destroyed first, which stops their
// reader threads while the endpoints they poll still exist.
struct Pair {
    Pair()
        : rpc_address(unique("inproc://barrier-rpc")),
          server_rpc(rpc_address, true),
          client_rpc(rpc_address, false),
          s(unique("S"), &server_rpc, &server_rpc),
          c(unique("C"), &client_rpc, &client_rpc) {
        server_rpc.start();
    }
    ~Pair() { server_rpc.stop(); }
    std::string rpc_address;
    ZeroMQRouterEndpoint server_rpc;
    ZeroMQDealerEndpoint client_rpc;
    Node s, c;
};

// Turns the outcome of a blocking barrier call into a text the test can compare: "ok", "broken",
// or the message of another exception. BrokenBarrierError has to be caught first, or the general
// handler would take it. The channel is captured by reference and must outlive the future, whose
// destructor waits for the call to end.
std::future<std::string> local_barrier(ZMQChannel& ch, std::string topic, Json timeout) {
    return std::async(std::launch::async, [&ch, topic, timeout] {
        try {
            ch.barrier(topic, timeout);
            return std::string("ok");
        } catch (const BrokenBarrierError&) {
            return std::string("broken");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
}

// Polls for up to 300 x 5 ms = 1.5 s. Without this wait the second party could arrive first, and
// the test would run the other order than the one it means to check.
void wait_for_topic(ZMQChannel& ch) {
    for (int i = 0; i < 300 && !ch.barrier_topic(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ch.barrier_topic());
}

TEST(ZMQChannelBarrier, RendezvousBothWays) {
    Pair p;
    EXPECT_TRUE(p.s.channel.serving());
    EXPECT_FALSE(p.c.channel.serving());
    for (const char* topic : {"", "charge"}) {
        auto s = local_barrier(p.s.channel, topic, 2);
        wait_for_topic(p.s.channel);
        EXPECT_NO_THROW(p.c.channel.barrier(topic, 2)) << topic;
        EXPECT_EQ(s.get(), "ok");
        // The topic is cleared once both have met, which lets the next round use another topic on
        // the same channel.
        EXPECT_FALSE(p.s.channel.barrier_topic());
    }
    // The calling node first.
    auto c = local_barrier(p.c.channel, "t", 2);
    // Gives the request time to travel and wait on the serving side, so that the local call below
    // is the second party.
    std::this_thread::sleep_for(100ms);
    EXPECT_NO_THROW(p.s.channel.barrier("t", 2));
    EXPECT_EQ(c.get(), "ok");
}

TEST(ZMQChannelBarrier, OtherTopicTimeOutAndReset) {
    Pair p;
    // The short time-out sets the pace of this test: the barrier on "a" has to survive the refused
    // "b" and then break by itself after 0.5 s.
    auto s = local_barrier(p.s.channel, "a", 0.5);
    wait_for_topic(p.s.channel);
    try {
        p.c.channel.barrier("b", 2);
        FAIL();
    } catch (const RPCError& e) {
        EXPECT_STREQ(e.what(), "A barrier is already running with topic a (was asking for b)");
        // The caller catches an RPCError, yet the error still counts as the RuntimeError raised on
        // the serving side.
        EXPECT_TRUE(is_instance(e, from_class(local_error_type("RuntimeError"))));
    }
    EXPECT_EQ(s.get(), "broken") << "the waiting party keeps waiting until its time-out";
    EXPECT_FALSE(p.s.channel.barrier_topic());
    // A broken barrier stays broken: the next call fails at once instead of waiting its 2 s, hence
    // the bound of 100 ms.
    const auto t0 = Clock::now();
    EXPECT_THROW(p.s.channel.barrier("a", 2), BrokenBarrierError);
    EXPECT_LT(Clock::now() - t0, 100ms);
    try {
        p.c.channel.barrier("a", 2);
        FAIL();
    } catch (const RPCError& e) {
        // The remote caller meets the same broken state, and learns of it from the type name
        // carried in the reply.
        EXPECT_EQ(e.type()->qualname, "BrokenBarrierError");
    }
    // Only after this reset can the two parties meet again on the topic that timed out.
    p.s.channel.reset();
    auto again = local_barrier(p.s.channel, "a", 2);
    wait_for_topic(p.s.channel);
    EXPECT_NO_THROW(p.c.channel.barrier("a", 2));
    EXPECT_EQ(again.get(), "ok");
}

TEST(ZMQChannelBarrier, ClientAbortEndsTheWaitingCall) {
    Pair p;
    auto c = local_barrier(p.c.channel, "t", 3);
    std::this_thread::sleep_for(150ms);
    p.c.channel.abort_barrier();
    // The calling side gets the text of an aborted call here and not "broken": its abort ends the
    // pending request, well before the 3 s are over.
    EXPECT_EQ(c.get(), "RPC call aborted");
}

TEST(ZMQChannelBarrier, ServerAbortBreaksItsBarrier) {
    // (A node of its own: the serving side of an aborted remote call still
    // waits at its barrier until its time-out.)
    Pair p;
    auto s = local_barrier(p.s.channel, "t", 3);
    wait_for_topic(p.s.channel);
    p.s.channel.abort_barrier();
    EXPECT_EQ(s.get(), "broken");
    EXPECT_FALSE(p.s.channel.barrier_topic());
}

// A serving channel destroyed while a peer's barrier request waits at its
// barrier: the wait is aborted (the peer gets the broken barrier within a
// second, not after its time-out), the destructor returns once the
// dispatch has left the channel (AddressSanitizer would see any later
// use), and a later request gets the default answer.
TEST(ZMQChannelBarrier, DestroyedWhileAPeersBarrierWaits) {
    // The peer needs a real transport: inproc names work only between sockets of one ZeroMQ
    // context.
    const std::string address = "tcp://127.0.0.1:" + std::to_string(testing::free_port());
    ZeroMQPubSubEndpoint pubsub(unique("inproc://gone-pub"), unique("inproc://gone-sub"), true,
                                "S");
    ZeroMQRouterEndpoint router(address, true);
    NBXReader bus;
    ThreadedZeroMQReader zreader(bus);
    zreader.add_endpoint(router);
    zreader.start();
    router.start();
    // Held by pointer so that the test picks the moment of destruction, while the router and the
    // reader thread keep running.
    auto channel =
        std::make_unique<ZMQChannel>(&router, pubsub, 1, std::vector<Channel::Source>{maps()});
    const std::string request =
        R"({"request": "barrier", "params": {"topic": "t", "barrier_timeout": 10}})";
    PyPeer peer({"dealer", address, testing::hex(request), "15"});
    // The peer's request must be waiting at the barrier before the channel goes, or there would be
    // no wait to abort.
    wait_for_topic(*channel);
    // Both time checks below count from here, and both limits lie far under the 10 s the request
    // asks for.
    const auto t0 = Clock::now();
    channel.reset();
    EXPECT_LT(Clock::now() - t0, 2s) << "the barrier was aborted, not timed out";
    auto reply = peer.next_frames();
    EXPECT_LT(Clock::now() - t0, 1s) << "the peer's wait was aborted, not timed out";
    ASSERT_EQ(reply.size(), 1u);
    const Json r = json::loads(reply[0]);
    EXPECT_EQ(r.value("exception_qualname", ""), "BrokenBarrierError") << reply[0];

    // The router outlives the channel and still answers. A null reply instead of an error or
    // silence shows that it is back to its default dispatcher.
    PyPeer later({"dealer", address, testing::hex(request), "5"});
    reply = later.next_frames();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(json::loads(reply[0]), json::loads(R"({"reply": null})"));
    router.stop();
    zreader.stop(true);
}

// Two serving channels through one router: the newer one's dispatcher is
// the one installed, and destroying the older channel leaves it in place.
// The newer channel's peers still get its own answers, and their barrier
// meets a real second party (the default dispatcher would answer
// {"reply": null} to all of it).
TEST(ZMQChannelBarrier, DestroyingTheOlderOfTwoChannelsOnOneRouterLeavesTheNewerServing) {
    const std::string address = "tcp://127.0.0.1:" + std::to_string(testing::free_port());
    ZeroMQPubSubEndpoint older_pubsub(unique("inproc://older-pub"), unique("inproc://older-sub"),
                                      true, "S");
    ZeroMQPubSubEndpoint newer_pubsub(unique("inproc://newer-pub"), unique("inproc://newer-sub"),
                                      true, "S");
    ZeroMQRouterEndpoint router(address, true);
    NBXReader bus;
    ThreadedZeroMQReader zreader(bus);
    zreader.add_endpoint(router);
    zreader.start();
    router.start();
    // The order of construction is the point: newer installs its dispatcher over the one of older,
    // and older is then destroyed.
    auto older = std::make_unique<ZMQChannel>(&router, older_pubsub, 1,
                                              std::vector<Channel::Source>{maps()});
    ZMQChannel newer(&router, newer_pubsub, 1, {maps()});
    older.reset();
    // Uses a fresh peer for each request and returns a null Json unless exactly one frame came
    // back.
    auto ask = [&](const std::string& request) {
        PyPeer peer({"dealer", address, testing::hex(request), "10"});
        const auto reply = peer.next_frames();
        return reply.size() == 1 ? json::loads(reply[0]) : Json();
    };

    // An unknown function tells the dispatchers apart: the channel's own answers with an error.
    Json r = ask(R"({"request": "reset"})");
    EXPECT_EQ(r.value("exception", ""), "Function reset unknown") << json::dumps(r);

    // Nobody waits on the serving side: the peer's barrier breaks.
    r = ask(R"({"request": "barrier", "params": {"topic": "t", "barrier_timeout": 0.2}})");
    EXPECT_EQ(r.value("exception_qualname", ""), "BrokenBarrierError") << json::dumps(r);
    // The time-out of 0.2 s left the barrier broken. Without this reset the next two parties would
    // both fail at once.
    newer.reset();

    // A party waits: both meet.
    auto local = local_barrier(newer, "t", 5);
    wait_for_topic(newer);
    r = ask(R"({"request": "barrier", "params": {"topic": "t", "barrier_timeout": 5}})");
    EXPECT_EQ(r, json::loads(R"({"reply": null})"));
    EXPECT_EQ(local.get(), "ok");
    router.stop();
    zreader.stop(true);
}

TEST(ZMQChannelBarrier, DispatcherChecksRequests) {
    ZeroMQPubSubEndpoint pubsub("inproc://disp-pub", "inproc://disp-sub", true, "S");
    ZeroMQRouterEndpoint router("inproc://disp-rpc", true);
    ZMQChannel ch(&router, pubsub, 1, {maps()});
    // A refused request shows as an exception with a type name and a text. Parameters in a list
    // are taken by position, those in an object by name. The counts in the texts include the
    // object itself: ["a", 1, 2] makes 4 arguments where 3 are allowed.
    struct Case {
        const char* request;
        const char* kind;
        const char* text;
    } cases[] = {
        {R"({"request": "reset"})", "Exception", "Function reset unknown"},
        {R"({"request": "barrier", "params": "text"})", "Exception", "Wrong format for parameters"},
        {R"({"params": []})", "KeyError", "'request'"},
        {R"({"request": "barrier", "params": [1]})", "ValueError",
         "barrier topic must be a text, not 1"},
        {R"({"request": "barrier", "params": {"topic": "t", "barrier_timeout": -1}})", "ValueError",
         "barrier_timeout must be a finite number of seconds, 0 or more, not -1"},
        {R"({"request": "barrier", "params": {"barrier_timeout": "2"}})", "ValueError",
         "barrier_timeout must be a finite number of seconds, 0 or more, not \"2\""},
        {R"({"request": "barrier", "params": {"barrier_timeout": NaN}})", "ValueError",
         "barrier_timeout must be a finite number of seconds, 0 or more, not NaN"},
        {R"({"request": "barrier", "params": {"barrier_timeout": true}})", "ValueError",
         "barrier_timeout must be a finite number of seconds, 0 or more, not true"},
        {R"({"request": "barrier", "params": ["a", 1, 2]})", "TypeError",
         "barrier() takes 3 positional arguments but 4 were given"},
        {R"({"request": "barrier", "params": {"topics": "a"}})", "TypeError",
         "barrier() got an unexpected keyword argument 'topics'"},
        {R"({"request": "abort_barrier", "params": [1]})", "TypeError",
         "abort_barrier() takes 1 positional argument but 2 were given"},
    };
    for (const auto& c : cases) {
        try {
            // Called directly on the test thread, so neither the router nor a reader has to be
            // started.
            ch.rpc_dispatcher(json::loads(c.request));
            ADD_FAILURE() << c.request;
        } catch (const std::exception& e) {
            EXPECT_EQ(type_of(e)->qualname, c.kind) << c.request;
            EXPECT_STREQ(e.what(), c.text) << c.request;
        }
    }
    // No parameters: the empty topic and 2 s.
    auto other = local_barrier(ch, "", 5);
    wait_for_topic(ch);
    EXPECT_EQ(ch.rpc_dispatcher(json::loads(R"({"request": "barrier"})")),
              json::loads(R"({"reply": null})"));
    EXPECT_EQ(other.get(), "ok");
}

TEST(ZMQChannelBarrier, ClientRequestOnTheWire) {
    PyPeer peer(
        {"router", "tcp://127.0.0.1:*", "[\"" + testing::hex(R"({"reply": null})") + "\"]"});
    // The peer binds to a port of the system's choice and reports it first; the dealer can be
    // built only after that.
    auto j = peer.next();
    ASSERT_TRUE(j);
    ZeroMQDealerEndpoint dealer("tcp://127.0.0.1:" + std::to_string((*j)["port"].get<int>()),
                                false);
    Node c("wire", &dealer, &dealer);
    c.channel.barrier("t");
    auto frames = peer.next_frames();
    // A ROUTER socket puts the sender's identity in front, so the request itself is the second
    // frame. The canned null reply is enough for barrier() to return.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1],
              R"({"request": "barrier", "params": {"topic": "t", "barrier_timeout": 2}})");
}

TEST(ZMQChannel, PublishingAndTheChannelsWithoutBarrier) {
    ZeroMQPubSubEndpoint a("inproc://chan-a-pub", "inproc://chan-a-sub", true, "A");
    // The second address is the one A publishes on, so B connects its subscribing side to A.
    ZeroMQPubSubEndpoint b("inproc://chan-b-pub", "inproc://chan-a-pub", false, "B");
    ZMQChannel sender(std::monostate{}, a, 1, {maps()});
    ZMQChannel receiver(std::monostate{}, b, 1, {maps()});
    NBXReader bus;
    ThreadedZeroMQReader zreader(bus);
    zreader.add_endpoint(b);
    zreader.start();
    // A PUB socket drops what it sends before a subscription has reached it.
    std::this_thread::sleep_for(100ms);
    sender.set("voltage", Json(400));
    std::get<SendOperation>(sender.get("send_status"))();
    auto rec = receiver.messages()->at("Status");
    // The body arrives on the reader thread. Reading too early would give the initial 230 instead
    // of 400.
    for (int i = 0; i < 300 && !rec->has_pending(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(std::get<Json>(receiver.get("voltage")), Json(400));
    zreader.stop(true);

    EXPECT_THROW(sender.send_message("Nope"), KeyError);
    EXPECT_THROW(sender.map_message_to_wire(*rec), NotImplementedError);
    try {
        // Built with std::monostate, the channel has no remote-call endpoint, and its barrier
        // methods fail like a missing attribute.
        sender.barrier();
        FAIL();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "'ZMQChannel' object has no attribute 'barrier'");
    }
    EXPECT_THROW(sender.abort_barrier(), AttributeError);
    // Nobody binds this name: the client must be able to set and reset its values without a
    // serving side.
    ZeroMQDealerEndpoint dealer("inproc://chan-nobody", false);
    ZeroMQPubSubEndpoint c("inproc://chan-c-pub", "inproc://chan-c-sub", true, "C");
    ZMQChannel client(&dealer, c, 1, {maps()});
    EXPECT_EQ(client.thread_barrier(), nullptr);
    client.set("voltage", Json(1));
    client.reset();
    // reset() brings back the 230 of maps() in place of the 1 just set.
    EXPECT_EQ(std::get<Json>(client.get("voltage")), Json(230));
}

}  // namespace
}  // namespace nerio::nbx::zmq
