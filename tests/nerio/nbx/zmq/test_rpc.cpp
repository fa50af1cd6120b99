// Remote calls: the wire form, error transport and type tests, and both
// endpoints against an independent peer (python3-zmq) over loopback TCP and
// against each other in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../utils/log_capture.hpp"
#include "nerio/nbx/zmq/rpc.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"
#include "pump.hpp"
#include "py_peer.hpp"

namespace nerio::nbx::zmq {
namespace {

using testing::hex;
using testing::Pump;
using testing::PyPeer;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot upset the bounds the tests
// put on waiting times.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(RpcWire, RequestTexts) {
    struct Case {
        const char* name;
        CallArgs params;
        const char* text;
    } cases[] = {
        {"none", {}, R"({"request": "ping"})"},
        {"positional", {{1, "a", 2.5}, {}}, R"({"request": "ping", "params": [1, "a", 2.5]})"},
        {"named keep the caller's order",
         {{}, {{"topic", "t"}, {"barrier_timeout", 2}}},
         R"({"request": "ping", "params": {"topic": "t", "barrier_timeout": 2}})"},
        {"positional win over named",
         {{true}, {{"x", 1}}},
         R"({"request": "ping", "params": [true]})"},
        {"non-ASCII escaped",
         {{"\xc3\xa9\xf0\x9f\x98\x80"}, {}},
         R"({"request": "ping", "params": ["\u00e9\ud83d\ude00"]})"},
    };
    // Whole texts are compared, so the member order and the blanks after colons and commas are
    // part of the wire form. A call without arguments has no "params" member at all, and {{true},
    // {{"x", 1}}} loses x because one positional argument is enough to drop the named ones.
    for (const auto& c : cases)
        EXPECT_EQ(wire_dumps(create_rpc_data("ping", c.params)), c.text) << c.name;
}

TEST(RpcWire, ReplyEntries) {
    EXPECT_EQ(parse_rpc_reply(wire_loads(R"({"reply": 42})")), Json(42));
    // A null inside "reply" is an ordinary result, such as that of a call that returns nothing,
    // and must not be mistaken for the bare null below, which means an abort.
    EXPECT_TRUE(parse_rpc_reply(wire_loads(R"({"reply": null})")).is_null());
    // An absent entry and a bare JSON null both stand for an aborted call and end in the same
    // error.
    for (const auto& entry : {std::optional<Json>{}, std::optional<Json>{Json()}}) {
        try {
            parse_rpc_reply(entry);
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "RPC call aborted");
        }
    }
    try {
        parse_rpc_reply(wire_loads(R"({"result": 1})"));
        FAIL();
    } catch (const KeyError& e) {
        // key() gives the bare key, while the text of a KeyError puts it in quotes, as the error
        // reply for KeyError("k") further down shows.
        EXPECT_EQ(e.key(), "reply");
    }
    // The number 3 is valid JSON but not an object, so parse_rpc_reply refuses it; the cut-off
    // text on the next line already fails in wire_loads.
    EXPECT_THROW(parse_rpc_reply(Json(3)), ValueError);
    EXPECT_THROW(wire_loads("{\"reply\": "), ValueError);
}

TEST(RpcErrors, RebuiltNames) {
    struct Case {
        const char* reply;
        const char* name;
        const char* qualname;
        const char* module;
        bool own_type;  // a new family type, not RPCException itself
    } cases[] = {
        {R"({"exception": "boom", "exception_qualname": "ValueError", "exception_module": )"
         R"("builtins"})",
         "ValueError", "ValueError", "builtins", true},
        {R"({"exception": "boom", "exception_qualname": "Outer.Inner.Failure", )"
         R"("exception_module": "app.mod"})",
         "Failure", "Outer.Inner.Failure", "app.mod", true},
        {R"({"exception": "boom", "exception_qualname": "Failure"})", "Failure", "Failure",
         "__main__", true},
        {R"({"exception": "boom"})", "RPCException", "RPCException", "nerio.nbx.zmq.endpoint",
         false},
    };
    for (const auto& c : cases) {
        RPCError e = from_wire(wire_loads(c.reply));
        EXPECT_STREQ(e.what(), "boom") << c.reply;
        EXPECT_EQ(e.type()->name, c.name) << c.reply;
        EXPECT_EQ(e.type()->qualname, c.qualname) << c.reply;
        EXPECT_EQ(e.type()->module, c.module) << c.reply;
        EXPECT_EQ(e.type() != rpc_exception_type(), c.own_type) << c.reply;
        EXPECT_TRUE(is_instance(e, rpc_exception_type())) << c.reply;
    }
    // Each rebuilt error has a type of its own, with equal names.
    const char* r = R"({"exception": "x", "exception_qualname": "Q", "exception_module": "m"})";
    // The pointers differ although the names are equal, so code that wants to recognise a peer's
    // error has to compare names through is_instance and from_class, not type pointers.
    EXPECT_NE(from_wire(wire_loads(r)).type(), from_wire(wire_loads(r)).type());
}

// A peer's error keeps its text for the code that compares it; a report
// shows its kind and its message escaped, on one line, and cut when long.
TEST(RpcErrors, APeersTextIsShownEscapedAndCut) {
    // Long enough to be cut. The quoted text keeps its first 80 characters, the opening quote and
    // 79 x, then three dots, then its last 40, which are 39 x and the closing quote.
    const std::string long_text(5000, 'x');
    struct Case {
        std::string reply;
        std::string kind;
        std::string message;
        std::string report;
    } cases[] = {
        {R"({"exception": "boom", "exception_qualname": "app.Failure"})", "Failure", "boom",
         "Failure: boom"},
        {R"({"exception": "line1\nline2 \u001b[31mred", "exception_qualname": "a.B\u001b[2J"})",
         "B\x1b[2J", "line1\nline2 \x1b[31mred", "'B\\x1b[2J': 'line1\\nline2 \\x1b[31mred'"},
        {R"({"exception": ")" + long_text + R"(", "exception_qualname": "ValueError"})",
         "ValueError", long_text,
         "invalid value: '" + std::string(79, 'x') + "..." + std::string(39, 'x') + "'"},
    };
    for (const auto& c : cases) {
        // The trace is cut as well, so a failure in the 5000-character case does not flood the
        // output.
        SCOPED_TRACE(c.reply.substr(0, 80));
        const RPCError e = from_wire(wire_loads(c.reply));
        // kind() and message() return the peer's raw text, control characters included; only
        // describe_error escapes it. Anything that goes into a log or onto a terminal should
        // therefore use the report.
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(describe_error(e), c.report);
    }
}

TEST(RpcErrors, FamilyTests) {
    const auto value_error = local_error_type("ValueError");
    const auto lookup_error = local_error_type("LookupError");
    // A round trip through the wire form: what comes back is an RPCError that carries the names of
    // ValueError but is not a ValueError object.
    const RPCError rebuilt = from_wire(error_reply(ValueError("bad")));
    // from_class turns a local type into a family that matches by name, so one test accepts both
    // the rebuilt error here and a local ValueError below. The bare local type accepts only the
    // local one.
    EXPECT_TRUE(is_instance(rebuilt, from_class(value_error)));
    EXPECT_FALSE(is_instance(rebuilt, value_error)) << "never the local type whose name it bears";
    EXPECT_TRUE(is_instance(ValueError("x"), from_class(value_error)));
    EXPECT_TRUE(is_instance(ValueError("x"), value_error));
    // Only the raised type travels: a KeyError is no look-alike LookupError.
    const RPCError key = from_wire(error_reply(KeyError("k")));
    // The reply names KeyError alone and not its base types, so a handler for the LookupError
    // family misses a peer's KeyError although it would catch a local one.
    EXPECT_FALSE(is_instance(key, from_class(lookup_error)));
    EXPECT_TRUE(is_instance(KeyError("k"), lookup_error));
    // Subtype tests compare the names of S itself.
    EXPECT_TRUE(is_subclass(rebuilt.type(), from_class(value_error)));
    // The relation runs one way: the family type is not itself a subtype of the local type it was
    // made from.
    EXPECT_FALSE(is_subclass(from_class(value_error), value_error));
}

TEST(RpcErrors, ErrorReplyMembersInOrder) {
    struct Case {
        // Each case really throws, because error_reply gets the error as a std::exception
        // reference and has to find the raised type behind it.
        std::function<void()> raise;
        const char* text;
    } cases[] = {
        {[] { throw ValueError("bad value"); },
         R"({"exception": "bad value", "exception_qualname": "ValueError", "exception_module": )"
         R"("builtins"})"},
        {[] { throw KeyError("k"); },
         R"({"exception": "'k'", "exception_qualname": "KeyError", "exception_module": )"
         R"("builtins"})"},
        {[] { throw Error("plain"); },
         R"({"exception": "plain", "exception_qualname": "Exception", "exception_module": )"
         R"("builtins"})"},
        {[] { throw MStarError("modem"); },
         R"({"exception": "modem", "exception_qualname": "MStarError", "exception_module": )"
         R"("nerio.utils.errors"})"},
        {[] {
             throw from_wire(wire_loads(
                 R"({"exception": "far", "exception_qualname": "A.B", "exception_module": "m"})"));
         },
         R"({"exception": "far", "exception_qualname": "A.B", "exception_module": "m"})"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            // The base Error goes out under the name Exception, and a KeyError keeps the quotes
            // around its key. An error that came from a peer goes out again with the names it
            // arrived with, so passing it on through a second server does not change it.
            EXPECT_EQ(wire_dumps(error_reply(e)), c.text);
        }
    }
}

// --- our client against the independent peer ---------------------------------------

struct PeerRouter {
    // The peer binds to a port of the system's choice and reports it in its first message. The
    // constructor waits for that message, so a finished PeerRouter has a bound port and a usable
    // address.
    explicit PeerRouter(const std::string& reply_json)
        : peer({"router", "tcp://127.0.0.1:*", reply_json}) {
        auto j = peer.next();
        if (!j) throw std::runtime_error("peer did not start");
        address = "tcp://127.0.0.1:" + std::to_string((*j)["port"].get<int>());
    }
    PyPeer peer;
    std::string address;
};

// Each frame is written in hex, so bytes that JSON text could not hold reach the peer unchanged;
// the frame 12 becomes the array ["3132"].
std::string frames_arg(std::initializer_list<std::string_view> frames) {
    nlohmann::json a = nlohmann::json::array();
    for (auto f : frames) a.push_back(hex(f));
    return a.dump();
}

TEST(RpcClient, CallAndReplyBytesAgainstPeer) {
    PeerRouter router(frames_arg({R"({"reply": 42})"}));
    ZeroMQDealerEndpoint client(router.address, false);
    Pump pump({&client});
    EXPECT_EQ(client.call("add", {{1, 2}, {}}, 5.0), Json(42));
    auto frames = router.peer.next_frames();
    // A ROUTER socket puts the sender's identity in front of what it receives. A REQ socket would
    // add an empty frame between the two; our DEALER must not, hence two frames and not three.
    ASSERT_EQ(frames.size(), 2u) << "identity and request, no delimiter";
    EXPECT_EQ(frames[1], R"({"request": "add", "params": [1, 2]})");
}

TEST(RpcClient, ErrorReplyFromPeer) {
    PeerRouter router(
        frames_arg({R"({"exception": "no such thing", "exception_qualname": "Store.Missing", )"
                    R"("exception_module": "shop.store"})"}));
    ZeroMQDealerEndpoint client(router.address, false);
    Pump pump({&client});
    try {
        client.call("get", {}, 5.0);
        FAIL();
    } catch (const RPCError& e) {
        EXPECT_STREQ(e.what(), "no such thing");
        // The peer sent Store.Missing, and only the last part becomes the name.
        EXPECT_EQ(e.type()->name, "Missing");
        EXPECT_EQ(e.type()->module, "shop.store");
    }
}

TEST(RpcClient, SilentPeerTimesOutAfterOneFrame) {
    PeerRouter router("none");
    ZeroMQDealerEndpoint client(router.address, false);
    Pump pump({&client});
    const auto t0 = Clock::now();
    try {
        client.call("ping", {}, 0.5);
        FAIL();
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(),
                     "Timeout while waiting for RPC reply. It seems no one is responding.");
    }
    const double took = seconds_since(t0);
    // The lower bound shows that the call really waited for its 0.5 s; the upper bound leaves a
    // second for a slow machine.
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 1.5);
    auto frames = router.peer.next_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], R"({"request": "ping"})");
    // A call that gets no answer must not send its request again, since the peer might then run it
    // twice.
    EXPECT_FALSE(router.peer.next(std::chrono::milliseconds(300))) << "exactly one request frame";
}

TEST(RpcClient, LateReplyNeverAnswersTheNextCall) {
    // The peer answers its first request only after the call gave up, while
    // the next call is waiting; every reply carries the request's own
    // parameter, so a late reply taken for the next one shows.
    struct Case {
        const char* name;
        bool abort;  // the first call is aborted instead of timing out
    };
    for (const Case c : {Case{"reply time-out", false}, Case{"abort", true}}) {
        SCOPED_TRACE(c.name);
        PyPeer peer({"late-echo", "tcp://127.0.0.1:*", "0.8"});
        auto j = peer.next();
        ASSERT_TRUE(j);
        ZeroMQDealerEndpoint client("tcp://127.0.0.1:" + std::to_string((*j)["port"].get<int>()),
                                    false);
        Pump pump({&client});
        if (c.abort) {
            std::thread aborter([&] {
                // The pause lets the call start waiting first; an abort mark set before the call
                // would be flushed by it and the call would go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                client.abort_call();
            });
            // This call has no time-out, so only the abort can end it.
            EXPECT_THROW(client.call("echo", {{1}, {}}), RuntimeError);
            aborter.join();
        } else {
            EXPECT_THROW(client.call("echo", {{1}, {}}, 0.3), TimeoutError);
        }
        // The reply to the first call comes in while this one waits. Taken by mistake it would
        // give 1 here, and the third call would then get 2, so both results are checked.
        EXPECT_EQ(client.call("echo", {{2}, {}}, 5.0), Json(2));
        EXPECT_EQ(client.call("echo", {{3}, {}}, 5.0), Json(3));
        for (const char* want :
             {R"({"request": "echo", "params": [1]})", R"({"request": "echo", "params": [2]})",
              R"({"request": "echo", "params": [3]})"}) {
            // The peer saw all three requests in order, so giving up on a call does not take back
            // a request already sent.
            auto frames = peer.next_frames();
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[1], want);
        }
    }
}

TEST(RpcClient, MalformedReplyIsRefusedAndTheNextCallWorks) {
    // The peer answers every request with a frame that is not JSON.
    PeerRouter bad(frames_arg({"not json"}));
    ZeroMQDealerEndpoint client(bad.address, false);
    Pump pump({&client});
    // The bad frame never reaches the waiting call, which just runs into its time-out; the parse
    // error shows up with the pump, on the reading side.
    EXPECT_THROW(client.call("x", {}, 0.3), TimeoutError);
    // The pump works on its own time, so its error gets up to 50 rounds of 10 ms, half a second in
    // all, to appear.
    for (int i = 0; i < 50 && pump.errors().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pump.errors().size(), 1u);
}

TEST(RpcClient, SendTimeoutOnlyWithoutPipe) {
    // Connected to a port where nothing listens: ZeroMQ queues the request,
    // and the reply time-out is what the caller sees.
    {
        // A connecting socket has its pipe from the moment of connect, even with no listener, so
        // the send succeeds and the time-out text is the one about the reply.
        ZeroMQDealerEndpoint client("tcp://127.0.0.1:" + std::to_string(testing::free_port()),
                                    false);
        Pump pump({&client});
        try {
            client.call("ping", {}, 0.3);
            FAIL();
        } catch (const TimeoutError& e) {
            EXPECT_STREQ(e.what(),
                         "Timeout while waiting for RPC reply. It seems no one is responding.");
        }
    }
    // Bound without peers: no pipe to send on; every attempt is refused, by
    // the blocking call and by the call on an event loop alike.
    struct Case {
        const char* name;
        bool on_loop;
    };
    for (const Case c : {Case{"call", false}, Case{"call_aio", true}}) {
        ZeroMQDealerEndpoint client("tcp://127.0.0.1:*", true);
        EventLoop loop;
        // call_aio needs a reply queue that belongs to the loop it runs on, so the default queue
        // is replaced before the call.
        if (c.on_loop) client.set_queue(std::make_shared<AsyncReplyQueue>(loop));
        Pump pump({&client});
        const auto t0 = Clock::now();
        try {
            if (c.on_loop) {
                client.call_aio("ping", {}, 0.35).run(loop);
            } else {
                client.call("ping", {}, 0.35);
            }
            ADD_FAILURE() << c.name << " sent";
        } catch (const TimeoutError& e) {
            EXPECT_STREQ(e.what(),
                         "Timeout while trying to send RPC call. It seems no one is listening.")
                << c.name;
        }
        const double took = seconds_since(t0);
        // The lower bound shows that a refused send is tried again until the time-out is used up,
        // rather than reported after the first attempt. Both ways of calling must keep to the same
        // 0.35 s.
        EXPECT_GE(took, 0.35) << c.name;
        EXPECT_LT(took, 1.0) << c.name;
    }
    // A time-out of 0 makes no attempt at all.
    {
        ZeroMQDealerEndpoint client("tcp://127.0.0.1:*", true);
        const auto t0 = Clock::now();
        // No pump is needed because the call gives up before it would send or wait for anything.
        EXPECT_THROW(client.call("ping", {}, 0), TimeoutError);
        EXPECT_LT(seconds_since(t0), 0.1);
    }
}

TEST(RpcClient, UnwritableArgumentSendsNothing) {
    PeerRouter router(frames_arg({R"({"reply": 1})"}));
    ZeroMQDealerEndpoint client(router.address, false);
    Pump pump({&client});
    // A binary value has no JSON text form, so writing the request fails before anything is sent.
    // The caller gets a TypeError and not a time-out.
    EXPECT_THROW(client.call("x", {{Json::binary({1, 2})}, {}}, 1.0), TypeError);
    EXPECT_FALSE(router.peer.next(std::chrono::milliseconds(300)));
    // The failed call leaves nothing behind that would disturb the next one.
    EXPECT_EQ(client.call("y", {}, 2.0), Json(1));
}

// --- our server against the independent peer ---------------------------------------

struct ServerFixture {
    // The port is picked beforehand, because the peer processes started by ask need the number to
    // connect to.
    explicit ServerFixture()
        : port(testing::free_port()), server("tcp://127.0.0.1:" + std::to_string(port), true) {}
    // Starts a new peer process for each request, so each one reaches the server under a new
    // identity. Returns the frames of the reply, or an empty list when none came within the
    // time-out.
    std::vector<std::string> ask(const std::string& request, double timeout = 5.0) {
        PyPeer dealer({"dealer", "tcp://127.0.0.1:" + std::to_string(port), hex(request),
                       std::to_string(timeout)});
        // The extra 5 s cover the start and end of the peer process, which waits for the reply
        // itself; for a time-out of 0.3 s the limit is 5300 ms.
        auto j = dealer.next(std::chrono::milliseconds(static_cast<int>(timeout * 1000) + 5000));
        std::vector<std::string> out;
        if (j && j->contains("frames"))
            for (auto& h : (*j)["frames"]) out.push_back(testing::unhex(h.get<std::string>()));
        return out;
    }
    // Must stay declared before server, because members are initialised in order of declaration
    // and the server's address is built from the port.
    int port;
    ZeroMQRouterEndpoint server;
};

TEST(RpcServer, RepliesAndErrorRepliesToPeer) {
    ServerFixture f;
    f.server.set_dispatcher([](const Json& req) -> Json {
        // An error thrown by the dispatcher goes to the caller as an error reply and does not end
        // the server's thread.
        if (req.at("request") == "fail") throw ValueError("bad input");
        Json r = Json::object();
        r["reply"] = req.at("params").at(0).get<int>() + req.at("params").at(1).get<int>();
        return r;
    });
    Pump pump({&f.server});
    f.server.start();
    EXPECT_EQ(f.ask(R"({"request": "add", "params": [1, 2]})"),
              std::vector<std::string>{R"({"reply": 3})"});
    nerio::testing::LogCapture log("nerio.nbx.zmq.endpoint");
    EXPECT_EQ(
        f.ask(R"({"request": "fail"})"),
        std::vector<std::string>{
            R"({"exception": "bad input", "exception_qualname": "ValueError", "exception_module": )"
            R"("builtins"})"});
    // The error is logged on the server's side too, so it can be found even if the caller ignores
    // the reply.
    EXPECT_TRUE(log.contains("Exception happened during dispatch of RPC call on our side"));
    f.server.stop();
}

TEST(RpcServer, DefaultDispatcherAndUnstartedThread) {
    ServerFixture f;
    Pump pump({&f.server});
    // Not started: the request is queued, never answered.
    EXPECT_TRUE(f.ask(R"({"request": "hello"})", 0.3).empty());
    // Reading and answering are separate steps: the pump takes requests in, and the endpoint's own
    // thread, once started, works them off.
    EXPECT_EQ(f.server.pending_requests(), 1u);
    nerio::testing::LogCapture log("nerio.nbx.zmq.endpoint");
    f.server.start();
    // The thread finds the queued hello first, but its sender is gone. Replies go by identity, so
    // this peer gets only the answer to its own request.
    EXPECT_EQ(f.ask(R"({"request": "again", "params": [1]})"),
              std::vector<std::string>{R"({"reply": null})"});
    EXPECT_TRUE(log.contains(
        R"(Received call with data {"request": "again", "params": [1]} in empty dispatcher)"));
    // A peer's long call is named by its start and its end.
    EXPECT_EQ(f.ask(R"({"request": ")" + std::string(5000, 'x') + R"("})"),
              std::vector<std::string>{R"({"reply": null})"});
    // The same cut as for error reports. The first 80 characters are the quote, the 13 characters
    // up to the value's opening quote and 66 x; the last 40 are 37 x, the closing quote and brace
    // of the request, and the final quote.
    EXPECT_TRUE(log.contains(R"(Received call with data '{"request": ")" + std::string(66, 'x') +
                             "..." + std::string(37, 'x') + R"("}' in empty dispatcher)"))
        << ::testing::PrintToString(log.messages());
    f.server.stop();
}

TEST(RpcServer, MalformedRequestsAreConsumedWhole) {
    ServerFixture f;
    f.server.set_dispatcher([](const Json&) { return Json::object({{"reply", "ok"}}); });
    Pump pump({&f.server});
    f.server.start();
    // The message must be taken off the socket with all its frames even though its text is broken,
    // or the next receive would start in the middle of it. The request that follows gets its
    // normal answer, which shows this.
    EXPECT_TRUE(f.ask("{broken", 0.3).empty());
    EXPECT_EQ(f.ask(R"({"request": "x"})"), std::vector<std::string>{R"({"reply": "ok"})"});
    // One broken request gives one error, and the sender gets no error reply, only silence.
    EXPECT_EQ(pump.errors().size(), 1u);
    f.server.stop();
}

TEST(RpcServer, StopEndsAWaitingThreadPromptly) {
    ZeroMQRouterEndpoint never("inproc://rpc-stop-never", true);
    const auto t0 = Clock::now();
    // There is no thread to join yet, so even a waiting stop has to return quickly.
    never.stop(true);
    EXPECT_LT(seconds_since(t0), 0.2);
    ZeroMQRouterEndpoint running("inproc://rpc-stop-running", true);
    running.start();
    // Gives the thread time to reach its wait for a request, the state that stop has to break.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t1 = Clock::now();
    running.stop(true);
    EXPECT_LT(seconds_since(t1), 0.5);
    EXPECT_FALSE(running.is_alive());
}

// --- our own endpoints, in-process ------------------------------------------------

TEST(RpcInProcess, AbortLateReplyAndFlush) {
    ZeroMQRouterEndpoint server("inproc://rpc-abort", true);
    ZeroMQDealerEndpoint client("inproc://rpc-abort", false);
    // Atomic because the test changes it while the server's thread reads it in the dispatcher.
    std::atomic<int> delay_ms{0};
    server.set_dispatcher([&](const Json& req) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        return Json::object({{"reply", req.at("params").at(0)}});
    });
    Pump pump({&server, &client});
    server.start();

    // An abort mark without a pending call is flushed by the next call.
    client.abort_call();
    // Without the flush the old mark would end this call with "RPC call aborted".
    EXPECT_EQ(client.call("echo", {{1}, {}}, 2.0), Json(1));

    // A reply that comes after its call timed out does not reach the next.
    delay_ms = 300;
    // The call gives up after 0.1 s while the answer takes 0.3 s. With the 0.4 s pause below, the
    // late reply is already there when the next call starts, unlike in the client test above,
    // where it arrives during the next call.
    EXPECT_THROW(client.call("echo", {{2}, {}}, 0.1), TimeoutError);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    delay_ms = 0;
    EXPECT_EQ(client.call("echo", {{3}, {}}, 2.0), Json(3));
    // With the server stopped nothing can answer the last call, so its end can only come from the
    // abort.
    server.stop();

    // abort_call wakes a call that waits without limit.
    std::thread aborter([&] {
        // As above, the call has to be waiting before the mark is set, or it would flush the mark
        // and wait on without end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.abort_call();
    });
    try {
        client.call("echo", {{4}, {}});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "RPC call aborted");
    }
    aborter.join();
}

}  // namespace
}  // namespace nerio::nbx::zmq

namespace nerio::nbx::zmq {
namespace {

// A coroutine keeps references as references, so the loop and the counter must outlive the task.
Task<int> ticker(EventLoop& loop, int& ticks, int n) {
    for (int i = 0; i < n; ++i) {
        // Each round hands control back to the loop for 10 ms, so five rounds take at least 50 ms.
        co_await AsyncSleep{loop, 0.01};
        ++ticks;
    }
    co_return ticks;
}

Task<Json> call_while_ticking(ZeroMQDealerEndpoint& client, EventLoop& loop, int& ticks,
                              double timeout) {
    Task<int> t = ticker(loop, ticks, 5);
    // A named local lives in the coroutine's frame, so the arguments stay valid while the call is
    // suspended.
    CallArgs args;
    args.args.push_back(Json(7));
    Task<Json> call = client.call_aio(std::string("echo"), args, timeout);
    Json r = co_await call;
    // Waiting for the ticker as well makes the count 5 whichever of the two finishes first, and no
    // ticker is left unfinished when its task object goes away.
    co_await t;
    co_return r;
}

TEST(RpcAsync, CallAioRepliesAndTimesOutWithoutBlockingItsLoop) {
    ZeroMQRouterEndpoint server("inproc://rpc-aio", true);
    ZeroMQDealerEndpoint client("inproc://rpc-aio", false);
    server.set_dispatcher([](const Json& req) {
        // The delay makes the call really wait on the loop instead of finding its reply already
        // there.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return Json::object({{"reply", req.at("params").at(0)}});
    });
    EventLoop loop;
    // The type of the queue is checked as the call runs; the default queue would block the whole
    // loop while waiting.
    EXPECT_THROW(client.call_aio("echo").run(loop), TypeError) << "needs an asynchronous queue";
    client.set_queue(std::make_shared<AsyncReplyQueue>(loop));
    Pump pump({&server, &client});
    server.start();
    int ticks = 0;
    EXPECT_EQ(call_while_ticking(client, loop, ticks, 2.0).run(loop), Json(7));
    EXPECT_EQ(ticks, 5);
    server.stop();
    try {
        // The server's socket is still open and read by the pump, so the request can be sent, but
        // its stopped thread answers nothing. The text is therefore the one about a missing reply
        // and not the one about sending.
        client.call_aio("echo", {{1}, {}}, 0.2).run(loop);
        FAIL();
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(),
                     "Timeout while waiting for RPC reply. It seems no one is responding.");
    }
}

}  // namespace
}  // namespace nerio::nbx::zmq
