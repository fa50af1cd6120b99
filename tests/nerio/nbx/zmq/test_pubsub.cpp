// The publish/subscribe endpoint: bus frames byte for byte against an
// independent peer (python3-zmq) over loopback TCP, delivery to the bus
// reader, heartbeats, own publications, malformed messages, the registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../../utils/log_capture.hpp"
#include "nerio/nbx/reader.hpp"
#include "nerio/nbx/zmq/endpoint.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"
#include "pump.hpp"
#include "py_peer.hpp"
#include "support/wait.hpp"

namespace nerio::nbx::zmq {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::Pump;
using testing::PyPeer;

// Checks the bus format and follows messages from one end to the other. A message has three
// frames: a topic made of a two-byte channel index, low byte first, and the message name; the
// sender's identity; and a JSON body. Sending tests compare these bytes at an outside peer, while
// receiving tests let the peer publish and a Pump deliver to a FakeChannel registered beforehand.
// The later tests run the node's own reader threads under bursts and floods of malformed messages.
// The explicit length below is needed because the topic holds a zero byte, at which a plain
// literal would end.
const std::string kStatusTopic("\x03\x00Status", 8);
// Index 65535 with the heartbeat name. It holds no zero byte, so the plain literal is enough.
const std::string kHeartbeatTopic = "\xff\xff__heartbeat__";

// The signals are written into a body in the order given here, Voltage before Enabled, which the
// byte comparisons rely on.
MessagePtr status_record(Json voltage = 230, Json enabled = true) {
    return std::make_shared<Message>(MessageSource{
        {"Voltage", FieldMap{{"value", Field(voltage)}}},
        {"Enabled", FieldMap{{"value", Field(enabled)}}},
    });
}

// A channel stand-in: a registration key with its messages.
struct FakeChannel {
    // The object's own address is the registration key. Whoever publishes for this channel has to
    // pass the same address to send_message.
    MessagePtr status = status_record();
    // The default index 3 matches the first two bytes of kStatusTopic; with another index the
    // peer's Status messages would not find this channel.
    void register_on(ZeroMQBaseEndpoint& ep, std::int64_t index = 3) {
        ep.register_messages(index, this, "<FakeChannel>", {{"Status", status}});
    }
};

std::string tcp(int port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
    return orvexa::test::wait_until(pred, limit, 10ms);
}

TEST(BusTopics, FramesAndDecoding) {
    struct Case {
        // Wider than the two bytes on the wire, so that 65536 and -1 can be passed and refused
        // instead of wrapping round.
        std::int64_t index;
        const char* name;
        std::string frame;
    } cases[] = {
        {3, "Status", kStatusTopic},
        {256, "M", std::string("\x00\x01M", 3)},
        {65535, "__heartbeat__", kHeartbeatTopic},
        {0, "", std::string("\x00\x00", 2)},
        {7, "\xc3\xa9t\xc3\xa9", std::string("\x07\x00\xc3\xa9t\xc3\xa9", 7)},
    };
    // Both directions are checked on the same data. For example, 256 becomes the bytes 00 01, and
    // decoding them gives 256 again.
    for (const auto& c : cases) {
        EXPECT_EQ(topic_frame(c.index, c.name), c.frame) << c.name;
        EXPECT_EQ(decode_topic(c.frame),
                  std::make_pair(static_cast<std::uint16_t>(c.index), std::string(c.name)));
    }
    EXPECT_THROW(topic_frame(65536, "x"), ValueError);
    EXPECT_THROW(topic_frame(-1, "x"), ValueError);
    // A single byte cannot hold the index. Two bytes are enough, as the case with the empty name
    // shows.
    EXPECT_THROW(decode_topic("\x03"), ValueError);
    // A name that is not UTF-8: the strict decoder's error, positions counted
    // in the name, the offending sequence named by its bytes.
    const struct {
        // Some literals below are split after an escape because the next letter is a hexadecimal
        // digit: \xc3 followed directly by A would be read as one longer escape.
        std::string frame;
        const char* error;
    } bad[] = {
        {std::string("\x03\x00\xff", 3), "byte 0xff at position 0 cannot begin a character"},
        {std::string("\x03\x00St\xc3"
                     "A",
                     6),
         "byte 0xc3 at position 2 begins a character that byte 0x41 at position 3 cannot "
         "continue"},
        {std::string("\x03\x00\xed\xa0\x80", 5),  // no surrogates
         "byte 0xed at position 0 begins a character that byte 0xa0 at position 1 cannot "
         "continue"},
        {std::string("\x03\x00"
                     "ab\xe2\x82",
                     6),
         "bytes 0xe2 0x82 at positions 2-3 begin a character cut short by the end of the text"},
    };
    for (const auto& c : bad) {
        try {
            decode_topic(c.frame);
            ADD_FAILURE() << c.error;
        } catch (const UnicodeDecodeError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(BusBodies, SignalsOnlyInOrder) {
    auto rec = status_record();
    // Bookkeeping entries live in the same message as the signals but must not reach the wire.
    rec->set_entry("_last_sent", Json(1.5));
    EXPECT_EQ(publication_body(*rec), R"({"Voltage": 230, "Enabled": true})");
    Message only_bookkeeping(MessageSource{{"_channel", FieldMap{}}});
    EXPECT_EQ(publication_body(only_bookkeeping), "{}");
    auto odd = status_record(std::nan(""), "\xc3\xa9/\"");
    EXPECT_EQ(publication_body(*odd), R"({"Voltage": NaN, "Enabled": "\u00e9/\""})");
}

TEST(BusRegistry, ClashTexts) {
    ZeroMQPubSubEndpoint ep("inproc://reg-pub", "inproc://reg-sub", true, "N");
    // Only the addresses of a and b count, as the keys of two channels.
    int a = 0, b = 0;
    ep.register_messages(3, &a, "<A>", {{"M", status_record()}});
    try {
        ep.register_messages(3, &b, "<B>", {});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Index 3 already registered for channel <A>");
    }
    try {
        // The same key under a free index: a channel can hold one index only, so this clash is
        // found from the channel's side.
        ep.register_messages(4, &a, "<A>", {});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Channel <A> already registered for index 3");
    }
    try {
        // Index and channel are both free here; the clash lies within the list itself, which names
        // M twice.
        ep.register_messages(5, &b, "<B>", {{"M", status_record()}, {"M", status_record()}});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Message M already registered for channel <B>");
    }
}

// Our PUB side bound, the peer's SUB connected: publishes until the peer has
// one message, returns its frames.
std::vector<std::string> publish_to_peer(PyPeer& peer, const std::function<void()>& publish) {
    // Publications are lost until the peer's subscription has arrived, so one send would not do.
    // With 25 ms per round the attempt ends after about 5 s and returns an empty vector.
    for (int i = 0; i < 200; ++i) {
        publish();
        if (auto j = peer.next(25ms)) {
            // Reports of the peer that carry no frames are passed over.
            if (!j->contains("frames")) continue;
            std::vector<std::string> out;
            for (auto& h : (*j)["frames"]) out.push_back(testing::unhex(h.get<std::string>()));
            return out;
        }
    }
    return {};
}

TEST(BusPubSub, PublicationAndHeartbeatBytesAtPeer) {
    const int port = testing::free_port();
    ZeroMQPubSubEndpoint ep(tcp(port), "inproc://pubbytes-sub", true, "CLI");
    FakeChannel ch;
    ch.register_on(ep);
    PyPeer peer({"sub", tcp(port), "1000"});
    // The peer's first line says that it runs, not that its subscription has reached our socket.
    ASSERT_TRUE(peer.next());  // ready
    // Counts the publications, since the number needed until one arrives differs from run to run.
    int sends = 0;
    auto frames = publish_to_peer(peer, [&] {
        ep.send_message("Status", *ch.status, &ch, "<FakeChannel>");
        ++sends;
    });
    ASSERT_EQ(frames.size(), 3u);
    // 03 00 is the index 3, and the six bytes after it spell Status.
    EXPECT_EQ(hex(frames[0]), "0300537461747573");
    EXPECT_EQ(hex(frames[1]), "434c49");
    EXPECT_EQ(frames[2], R"({"Voltage": 230, "Enabled": true})");
    ASSERT_EQ(hex(frames[2]), "7b22566f6c74616765223a203233302c2022456e61626c6564223a20747275657d");
    EXPECT_TRUE(ch.status->number_entry("_last_sent"));
    // A period needs two publications; the first may already have reached
    // the peer.
    EXPECT_EQ(ch.status->number_entry("_period").has_value(), sends > 1);

    // Publications sent while the subscription travelled may still be on
    // their way: heartbeats go out until the peer shows one.
    std::vector<std::string> hb;
    // A heartbeat goes out in every 20th round, at i = 0, 20, 40 and so on. Status messages still
    // under way are read and skipped by their topic.
    for (int i = 0; i < 2000 && hb.empty(); ++i) {
        if (i % 20 == 0) ep.send_heartbeat("\"CLI\"");
        auto f = peer.next_frames(20ms);
        if (!f.empty() && f[0] == kHeartbeatTopic) hb = f;
    }
    ASSERT_EQ(hb.size(), 3u);
    EXPECT_EQ(hex(hb[0]), "ffff5f5f6865617274626561745f5f");
    EXPECT_EQ(hex(hb[1]), "434c49");
    // The body is a JSON text, so the quotes (22) belong to it, unlike the bare identity in the
    // frame before.
    EXPECT_EQ(hex(hb[2]), "22434c4922");
}

TEST(BusPubSub, PeriodBookkeeping) {
    ZeroMQPubSubEndpoint ep("inproc://period-pub", "inproc://period-sub", true, "N");
    FakeChannel ch;
    ch.register_on(ep);
    double t = 1000.0;
    // The clock reads t by reference, so the test moves time on by assigning to t.
    ep.set_wall_clock([&] { return t; });
    ep.send_message("Status", *ch.status, &ch, "<FakeChannel>");
    EXPECT_EQ(ch.status->number_entry("_last_sent"), 1000.0);
    // There is no earlier publication to measure from yet.
    EXPECT_FALSE(ch.status->number_entry("_period"));
    t = 1000.5;
    ep.send_message("Status", *ch.status, &ch, "<FakeChannel>");
    // Times are in seconds but the period is in milliseconds: 1000.5 - 1000.0 = 0.5 s gives 500.
    EXPECT_EQ(ch.status->number_entry("_period"), 500.0);

    nerio::testing::LogCapture log("nerio.nbx.zmq.endpoint");
    // The address of this variable was not registered, so the endpoint finds no index for it. The
    // call logs that and returns without throwing.
    int stranger = 0;
    ep.send_message("Status", *ch.status, &stranger, "<Stranger>");
    EXPECT_TRUE(log.contains("Unknown index for channel <Stranger>"));
    EXPECT_EQ(ch.status->number_entry("_last_sent"), 1000.5) << "nothing sent";
}

// The peer publishes; our endpoint connects and delivers to a bus reader.
struct Receiving {
    // The order of the steps counts. The peer has to report its port before the endpoint can
    // connect, and the channel and the heartbeat handler must be in place before the pump starts
    // to deliver, or early messages would find nobody.
    explicit Receiving(std::vector<std::vector<std::string>> messages,
                       const std::string& identity = "CLI",
                       std::optional<std::vector<std::string>> filter = std::nullopt)
        : peer({"pub", "tcp://127.0.0.1:*", to_json(messages)}) {
        auto j = peer.next();
        if (!j) throw std::runtime_error("peer did not start");
        // The publishing side is not used by these tests, but the endpoint wants an address for
        // it; the counter gives each instance its own.
        ep.emplace("inproc://recv-unused-" + std::to_string(counter++),
                   tcp((*j)["port"].get<int>()), false, identity, filter);
        ch.register_on(*ep);
        ep->set_on_heartbeat([this](const std::string& data, double ts) {
            // The handler runs while the pump delivers, and the test reads the list meanwhile.
            std::lock_guard lk(m);
            heartbeats.push_back(data);
            // The time stamp has to be wall-clock seconds since 1970; a steady clock would
            // normally give a far smaller number.
            EXPECT_GT(ts, 1e9);
        });
        pump.emplace(std::vector<ZeroMQPollableEndpoint*>{&*ep}, &reader);
    }
    // The pump must end first. m and heartbeats are declared after it and would otherwise be
    // destroyed before it, while its deliveries still use them.
    ~Receiving() { pump.reset(); }
    // Frames go to the peer as hexadecimal text, because topics hold bytes that are not valid
    // UTF-8 and could not stand in a JSON string. The identity EVSE becomes "45565345".
    static std::string to_json(const std::vector<std::vector<std::string>>& messages) {
        nlohmann::json a = nlohmann::json::array();
        for (auto& m : messages) {
            nlohmann::json f = nlohmann::json::array();
            for (auto& x : m) f.push_back(hex(x));
            a.push_back(f);
        }
        return a.dump();
    }
    std::vector<std::string> seen_heartbeats() {
        // Hands out a copy made under the lock, so the caller can look at it while more heartbeats
        // come in.
        std::lock_guard lk(m);
        return heartbeats;
    }
    static inline int counter = 0;
    PyPeer peer;
    NBXReader reader;
    FakeChannel ch;
    std::optional<ZeroMQPubSubEndpoint> ep;
    std::optional<Pump> pump;
    std::mutex m;
    std::vector<std::string> heartbeats;
};

TEST(BusPubSub, ReceivedBodiesWaitForTheirRead) {
    Receiving r(
        {{kStatusTopic, "EVSE", R"({"Voltage": 231.5, "Enabled": false, "_raw": 1, "Other": 3})"},
         {kHeartbeatTopic, "EVSE", "\"EVSE\""}});
    // The reader stores the body first and the receipt time after it.
    ASSERT_TRUE(eventually([&] {
        return r.ch.status->has_pending() &&
               r.ch.status->number_entry("_last_received").has_value();
    }));
    // Up to here the body has only been stored. Reading the signal gives the received 231.5
    // instead of the initial 230.
    EXPECT_EQ(r.ch.status->signal("Voltage")->value(), Json(231.5));
    EXPECT_EQ(r.ch.status->signal("Enabled")->value(), Json(false));
    // A name the message does not define is ignored and does not become a new signal.
    EXPECT_FALSE(r.ch.status->contains("Other"));
    ASSERT_TRUE(eventually([&] { return !r.seen_heartbeats().empty(); }));
    EXPECT_EQ(r.seen_heartbeats()[0], "\"EVSE\"");
    EXPECT_TRUE(r.pump->errors().empty());
}

TEST(BusPubSub, OwnPublicationsAreDropped) {
    Receiving r({{kStatusTopic, "CLI", R"({"Voltage": 1})"}, {kHeartbeatTopic, "CLI", "\"CLI\""}});
    // There is no event to wait for when nothing should happen, so the test leaves both messages
    // ample time to arrive.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(r.ch.status->has_pending());
    EXPECT_TRUE(r.seen_heartbeats().empty());
    // Nothing was put in the decoding cache either, so the sender's identity is looked at before
    // the topic is decoded.
    EXPECT_EQ(r.ep->decoding_cache_size(), 0u);
}

TEST(BusPubSub, FilterKeepsHeartbeatsOut) {
    Receiving r(
        {{kHeartbeatTopic, "EVSE", "\"EVSE\""}, {kStatusTopic, "EVSE", R"({"Voltage": 2})"}}, "CLI",
        std::vector<std::string>{std::string("\x03\x00", 2)});
    // The heartbeat is listed before the Status message, so once the latter is in, the heartbeat
    // has had its chance. The filter compares leading bytes: 03 00 matches any message of channel
    // 3, while the heartbeat starts with ff ff.
    ASSERT_TRUE(eventually([&] { return r.ch.status->has_pending(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(r.seen_heartbeats().empty());
}

TEST(BusPubSub, MalformedMessagesNeverDesynchronise) {
    Receiving r({{"\x03", "EVSE", "{}"},
                 {std::string("\x03\x00\xff", 3), "EVSE", "{}"},
                 {kStatusTopic, "EVSE"},
                 {std::string("\x09\x00Status", 8), "EVSE", R"({"Voltage": 9})"},  // no channel 9
                 {std::string("\x03\x00Nope", 6), "EVSE", R"({"Voltage": 9})"},  // no such message
                 {kStatusTopic, "EVSE", R"({"Voltage": 77})"}});
    // The good message is the last of six. That it arrives with 77 shows that none of the five
    // before it shifted the frames or ended the reading.
    ASSERT_TRUE(eventually([&] { return r.ch.status->has_pending(); }, 5000ms));
    EXPECT_EQ(r.ch.status->signal("Voltage")->value(), Json(77));
    // Three errors are looked for by text: the short topic, the name that is not UTF-8 and the
    // missing frame. For the unknown channel and the unknown message the test asks only that the 9
    // ends up nowhere.
    ASSERT_TRUE(eventually([&] { return r.pump->errors().size() >= 3; }));
    auto errors = r.pump->errors();
    auto has = [&](std::string_view text) {
        return std::any_of(errors.begin(), errors.end(),
                           [&](auto& e) { return e.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("shorter than its channel index"));
    EXPECT_TRUE(has("byte 0xff at position 0 cannot begin a character"));
    EXPECT_TRUE(has("bus message of 2 frames instead of 3"));
}

TEST(BusPubSub, UnwritableBodyLeavesNothingOnTheSocket) {
    ZeroMQPubSubEndpoint sender("inproc://unwritable-pub", "inproc://unwritable-sub0", true, "A");
    // The second address is the sender's publishing name, so the receiver subscribes there.
    ZeroMQPubSubEndpoint receiver("inproc://unwritable-sub1", "inproc://unwritable-pub", false,
                                  "B");
    FakeChannel out, in;
    out.register_on(sender);
    in.register_on(receiver);
    NBXReader reader;
    Pump pump({&receiver}, &reader);
    std::this_thread::sleep_for(100ms);  // the subscription reaches the PUB side
    // JSON has no form for binary data, so writing the body must fail, and it must do so before
    // the first frame is sent.
    out.status->signal("Voltage")->set_value(Json::binary({1}));
    EXPECT_THROW(sender.send_message("Status", *out.status, &out, "<out>"), TypeError);
    out.status->signal("Voltage")->set_value(Json(5));
    // Had the failed call left its topic and identity on the socket, these frames would be added
    // to them and the receiver would see a message of the wrong length.
    sender.send_message("Status", *out.status, &out, "<out>");
    ASSERT_TRUE(eventually([&] { return in.status->has_pending(); }));
    EXPECT_EQ(in.status->signal("Voltage")->value(), Json(5));
    EXPECT_TRUE(pump.errors().empty());
}

TEST(BusPubSub, BurstsBelowTheHighWaterMarkLoseNothing) {
    // Bursts of 500 (half the high-water mark), each sent as fast as the
    // sender can and taken in full before the next: a PUB socket that
    // counts its subscriber's queue from stale figures drops some of them.
    const int port = testing::free_port();
    ZeroMQPubSubEndpoint sender(tcp(port), "inproc://burst-unused", true, "A");
    ZeroMQPubSubEndpoint receiver("inproc://burst-unused-pub", tcp(port), false, "B");
    FakeChannel out, in;
    out.register_on(sender);
    in.register_on(receiver);
    // With a callback set, each received message adds an entry to the reader's queue. Nothing here
    // takes them out again, so the queue's size is the number received.
    in.status->set_entry(
        "_callback", Entry(MessageCallback([](Message&, const DecodeFn&, const std::string&) {})));
    NBXReader reader;
    Pump pump({&receiver}, &reader);
    auto received = [&] { return static_cast<int>(reader.queue().size()); };
    // Sends until the first message gets through, which shows that the subscription is in place.
    ASSERT_TRUE(eventually([&] {
        sender.send_message("Status", *out.status, &out, "<out>");
        return received() > 0;
    }));
    // Lets the last of the messages sent above arrive, so that the starting count is settled
    // before the bursts.
    std::this_thread::sleep_for(100ms);
    int expected = received();
    for (int burst = 0; burst < 20; ++burst) {
        for (int i = 0; i < 500; ++i) sender.send_message("Status", *out.status, &out, "<out>");
        // The target grows with each burst. From a starting count of 3, say, the first burst has
        // to reach 503 and the twentieth 10003.
        expected += 500;
        ASSERT_TRUE(eventually([&] { return received() >= expected; }, 5000ms))
            << "burst " << burst << ": " << expected - received() << " lost";
    }
    // The loop accepts more than expected; after this pause the count has to match exactly, which
    // rules out duplicates as well.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received(), expected);
    EXPECT_TRUE(pump.errors().empty());
}

// The node's own reading threads (the bus reader "NBX Callbacks" with the
// "ZeroMQ Reader Thread"), not a pump: a peer's burst of malformed
// messages costs the message behind it no more than their reading.
TEST(BusReaderThreads, AThousandMalformedMessagesDoNotHoldBackTheNextOne) {
    // to_json gives a list of messages. The peer takes one message per argument here, so the outer
    // brackets are cut off below.
    const std::string bad = Receiving::to_json({{kStatusTopic, "EVSE"}});  // 2 frames
    const std::string good = Receiving::to_json({{kStatusTopic, "EVSE", R"({"Voltage": 42})"}});
    PyPeer peer({"burst", "tcp://127.0.0.1:*", "1000", bad.substr(1, bad.size() - 2),
                 good.substr(1, good.size() - 2)});
    auto port = peer.next();
    ASSERT_TRUE(port && port->contains("port"));
    ThreadedNBXReader bus;
    bus.add_reader(std::make_shared<ThreadedZeroMQReader>(bus, "node"));
    ZeroMQPubSubEndpoint ep("inproc://burst-reader-unused", tcp((*port)["port"].get<int>()), false,
                            "CLI");
    FakeChannel ch;
    ch.register_on(ep);
    // Written by the callback on a reader's thread and read by the test thread. Zero stands for
    // "not called yet".
    std::atomic<double> called_at{0.0};
    ch.status->set_entry(
        "_callback", Entry(MessageCallback([&](Message&, const DecodeFn&, const std::string&) {
            // The wall clock is used because the value is compared with a time taken in the peer's
            // process.
            called_at =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
        })));
    bus.add_endpoint(ep);
    ::testing::internal::CaptureStdout();
    bus.start();
    // The peer reports the time of sending, from which the delay below is counted.
    auto sent = peer.next();
    const bool called = sent && eventually([&] { return called_at.load() > 0; }, 10000ms);
    // The threads stop while ep and ch still exist: both are declared after bus and would be
    // destroyed before it. The captured output is then taken back before the first assertion that
    // could leave the test.
    bus.stop(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sent && sent->contains("sent"));
    ASSERT_TRUE(called);
    const double delay = called_at.load() - (*sent)["sent"].get<double>();
    EXPECT_LT(delay, 2.0);
    EXPECT_EQ(ch.status->signal("Voltage")->value(), Json(42));
    // Each malformed message printed once.
    const std::string line = "ValueError('bus message of 2 frames instead of 3')\n";
    // Each search goes on one byte after the last match, so repeated lines are counted singly.
    // Exactly 1000 means that no malformed message was skipped or reported twice.
    std::size_t lines = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1000u);
}

// Standard output goes through a pipe while this lives, and the lines that
// hold `needle` are counted as they come (a flood's error lines would
// otherwise pile up in a file).
class StdoutCounter {
  public:
    explicit StdoutCounter(std::string needle) : needle_(std::move(needle)) {
        // Text already buffered belongs to the real output and has to leave before descriptor 1 is
        // changed.
        std::fflush(stdout);
        int fds[2];
        // Close-on-exec keeps these descriptors out of programs started meanwhile. A copy of the
        // write end held elsewhere would keep the reading thread from seeing the end of the pipe.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Keeps the real output open under another number, for the destructor to put back.
        saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        read_fd_ = fds[0];
        // Started last, when needle_ and read_fd_ are set. The pipe must be read all the time, or
        // it fills up and whoever prints will block.
        thread_ = std::thread([this] { run(); });
    }
    ~StdoutCounter() {
        // Lines still in the buffer have to go into the pipe to be counted, so the flush comes
        // before descriptor 1 is put back.
        std::fflush(stdout);
        ::dup2(saved_, 1);  // closes the pipe's last write end: the reader ends
        ::close(saved_);
        // Returns once the thread has read what was left and met the end. Only then may the read
        // end be closed.
        thread_.join();
        ::close(read_fd_);
    }
    std::size_t count() const { return count_.load(); }

  private:
    void run() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            // Zero means that the last write end is closed; an error ends the thread too, except
            // for an interrupted call, which is repeated.
            const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            // Only complete lines are searched. If a chunk ends in the middle of one, as in
            // "ValueErr", that tail stays in buf and is counted when the rest has come.
            const auto end = buf.rfind('\n');
            if (end == std::string::npos) continue;
            std::size_t found = 0;
            for (auto at = buf.find(needle_); at != std::string::npos && at < end;
                 at = buf.find(needle_, at + needle_.size()))
                ++found;
            count_ += found;
            // Drops what has been counted, so no line counts twice and the buffer keeps only the
            // unfinished tail.
            buf.erase(0, end + 1);
        }
    }

    std::string needle_;
    int saved_ = -1;
    int read_fd_ = -1;
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

struct FloodCase {
    const char* name;
    bool flooded_first;  // the flooded socket registered before the router
    // How the reader thread is set draining once the flood runs (it then
    // polls at once until a poll finds nothing, which a flood never lets
    // happen): not at all, by a sync, by an endpoint added.
    enum class Drain { none, sync, added_endpoint } drain = Drain::none;
};
// GoogleTest finds this function by its name and prints the case by its label instead of its
// bytes.
void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class BusReaderFlood : public ::testing::TestWithParam<FloodCase> {};

// A peer floods the node's SUB socket with malformed messages (two frames
// instead of three) as fast as it can, while a caller's DEALER asks the
// node's ROUTER: the reply comes within a second, on whichever side of the
// router the flooded socket was registered with the reader thread, and
// while the reader thread drains as well.
TEST_P(BusReaderFlood, AFloodOfMalformedMessagesHoldsBackNoOtherSocket) {
    using Drain = FloodCase::Drain;
    // Each parameter runs the body again in the same process, so the tag keeps the inproc names
    // apart.
    static std::atomic<int> n{0};
    const int sub_port = testing::free_port(), rpc_port = testing::free_port();
    const std::string tag = std::to_string(n++);
    ZeroMQPubSubEndpoint pubsub("inproc://flood-pub-" + tag, tcp(sub_port), true, "Node");
    ZeroMQRouterEndpoint router(tcp(rpc_port), true);
    // Answers with the first parameter, which lets a reply be matched to its call.
    router.set_dispatcher([](const Json& request) {
        return Json::object({{"reply", request.at("params").at(0)}});
    });
    router.start();
    std::optional<ZeroMQPubSubEndpoint> added;  // outlives the reader that reads it
    ThreadedNBXReader bus;
    auto zmq_reader = std::make_shared<ThreadedZeroMQReader>(bus, "node");
    bus.add_reader(zmq_reader);
    if (GetParam().flooded_first) {
        bus.add_endpoint(pubsub);
        bus.add_endpoint(router);
    } else {
        bus.add_endpoint(router);
        bus.add_endpoint(pubsub);
    }
    bus.start();

    ::zmq::context_t ctx(1);
    ::zmq::socket_t dealer(ctx, ::zmq::socket_type::dealer);
    // Without this, closing the context could wait for a request that was not delivered.
    dealer.set(::zmq::sockopt::linger, 0);
    dealer.connect(tcp(rpc_port));
    struct Reply {
        std::chrono::duration<double> took;
        std::string text;
    };
    // None when no reply came within `limit`.
    auto call = [&](int value, std::chrono::milliseconds limit) -> std::optional<Reply> {
        const std::string request =
            R"({"request": "echo", "params": [)" + std::to_string(value) + "]}";
        const auto t0 = std::chrono::steady_clock::now();
        // The value ties reply to request: call(2) expects {"reply": 2}, which a late answer to
        // call(1) would not match.
        dealer.send(::zmq::buffer(request), ::zmq::send_flags::none);
        ::zmq::pollitem_t item{dealer.handle(), 0, ZMQ_POLLIN, 0};
        // Zero is the time-out and a negative result an error; both count as no reply.
        if (::zmq::poll(&item, 1, limit) <= 0) return std::nullopt;
        const auto took = std::chrono::steady_clock::now() - t0;
        ::zmq::message_t reply;
        if (!dealer.recv(reply)) return std::nullopt;
        return Reply{took, reply.to_string()};
    };
    // Shows that the route works before the flood begins, so a failure later on can be put down to
    // the flood.
    const auto before_flood = call(1, 5000ms);
    ASSERT_TRUE(before_flood) << "no reply before the flood";
    EXPECT_EQ(before_flood->text, R"({"reply": 1})");

    // Standard output is counted, not shown, while the flood runs: no
    // assertion is checked until it is shown again.
    const std::string bad = Receiving::to_json({{kStatusTopic, "EVSE"}});
    // An optional, so that the real output can be restored before the assertions instead of at the
    // end of the test.
    std::optional<StdoutCounter> errors;
    errors.emplace("ValueError('bus message of 2 frames instead of 3')\n");
    PyPeer flood({"flood", tcp(sub_port), "5000000", "20", bad.substr(1, bad.size() - 2)});
    // The peer's start alone proves little; 2000 error lines show that the node is reading the
    // flood. The drain and the call follow only then.
    const bool flooding =
        flood.next() && eventually([&] { return errors->count() >= 2000; }, 10000ms);
    const std::size_t before = flooding ? errors->count() : 0;
    if (flooding && GetParam().drain == Drain::sync) {
        zmq_reader->sync(0.05);  // a flood keeps the drain from ending: it may time out
    } else if (flooding && GetParam().drain == Drain::added_endpoint) {
        added.emplace("inproc://flood-added-pub-" + tag, "inproc://flood-added-sub-" + tag, true,
                      "Added");
        zmq_reader->add_endpoint(*added);
    }
    // Waits for 3 s although the limit checked below is 1 s, so that a slow reply is told apart
    // from none at all.
    const auto during_flood = flooding ? call(2, 3000ms) : std::nullopt;
    // Another 2000 error lines after the call show that the flood was still running and did not
    // simply end in time for the reply.
    const bool still_flooding =
        flooding && eventually([&] { return errors->count() >= before + 2000; }, 5000ms);
    // Threads and router stop while output is still being counted; only then is standard output
    // restored, and the assertions follow.
    bus.stop(true);
    router.stop();
    errors.reset();
    ASSERT_TRUE(flooding) << "the flood did not reach the node";
    ASSERT_TRUE(during_flood) << "no reply within 3 s";
    EXPECT_EQ(during_flood->text, R"({"reply": 2})");
    EXPECT_LT(during_flood->took.count(), 1.0);
    EXPECT_TRUE(still_flooding) << "the flood ended before the reply came";
}

// The two plain cases differ in the order of registration. Both draining cases put the flooded
// socket first. The labels become part of the test names, so they hold only letters.
INSTANTIATE_TEST_SUITE_P(Order, BusReaderFlood,
                         ::testing::Values(FloodCase{"FloodedSocketFirst", true},
                                           FloodCase{"FloodedSocketSecond", false},
                                           FloodCase{"DrainingAfterSync", true,
                                                     FloodCase::Drain::sync},
                                           FloodCase{"DrainingAfterAddedEndpoint", true,
                                                     FloodCase::Drain::added_endpoint}),
                         [](const auto& p) { return std::string(p.param.name); });

// What ZeroMQ gives a new socket of `type` (not the same for every type).
int zmq_default_linger(::zmq::socket_type type) {
    ::zmq::context_t ctx(1);
    ::zmq::socket_t s(ctx, type);
    // Read before it is overwritten: the 0 set next only lets this throwaway context close without
    // waiting.
    const int linger = s.get(::zmq::sockopt::linger);
    s.set(::zmq::sockopt::linger, 0);
    return linger;
}

TEST(BusEndpoints, LingerIsZeroWhenBoundAndZeroMQsDefaultWhenConnected) {
    using Lingers =
        std::function<std::vector<int>(bool bind, const std::string& a, const std::string& b)>;
    struct Case {
        const char* name;
        // Has to follow the order in which lingers returns its values, since the two lists are
        // compared position by position.
        std::vector<::zmq::socket_type> types;  // of the sockets, in the order read
        // Builds an endpoint, reads its values and destroys it again within the call, so the bound
        // and the connected round do not meet on one address.
        Lingers lingers;
    };
    const Case cases[] = {
        {"publish/subscribe",
         {::zmq::socket_type::pub, ::zmq::socket_type::sub},
         [](bool bind, const std::string& a, const std::string& b) {
             ZeroMQPubSubEndpoint ep(a, b, bind, "N");
             auto [pub, sub] = ep.lingers();
             return std::vector<int>{pub, sub};
         }},
        {"remote-call client",
         {::zmq::socket_type::dealer},
         [](bool bind, const std::string& a, const std::string&) {
             ZeroMQDealerEndpoint ep(a, bind);
             return std::vector<int>{ep.linger()};
         }},
        {"remote-call server",
         {::zmq::socket_type::router},
         [](bool bind, const std::string& a, const std::string&) {
             ZeroMQRouterEndpoint ep(a, bind);
             return std::vector<int>{ep.linger()};
         }},
    };
    // A connected PUB, DEALER or ROUTER would wait for ever at close.
    EXPECT_EQ(zmq_default_linger(::zmq::socket_type::pub), -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One zero is expected per socket: two for publish/subscribe, one for either remote-call
        // endpoint. The wildcard lets the system choose free ports.
        EXPECT_EQ(c.lingers(true, "tcp://127.0.0.1:*", "tcp://127.0.0.1:*"),
                  std::vector<int>(c.types.size(), 0));
        std::vector<int> defaults;
        for (auto t : c.types) defaults.push_back(zmq_default_linger(t));
        // Connecting works with nobody listening, because ZeroMQ makes the connection in the
        // background.
        const std::string nobody = tcp(testing::free_port());
        // Compared with what the library itself gives each type, so the test holds no fixed
        // numbers that would depend on its defaults.
        EXPECT_EQ(c.lingers(false, nobody, nobody), defaults);
    }
}

}  // namespace
}  // namespace nerio::nbx::zmq
