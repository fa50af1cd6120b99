// The raw control link on a real veth pair: interface flags, framing of the
// receive buffer, time-outs, close and re-open, large frames, socket errors
// and Ctrl-C; the codec's reads over the link.
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "e2e/rig.hpp"
#include "nerio/slac/control_sap.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/signals.hpp"

namespace orvexa::test {
namespace {

using nerio::slac::Bytes;
using nerio::slac::ControlSAP;
using nerio::slac::MacAddress;
namespace mmes = nerio::slac::mmes;
using Clock = std::chrono::steady_clock;

// The modem's side of the pair.
class Peer : public FrameSocket {
  public:
    Peer() : FrameSocket("modem0") {}
    // The next frame, or empty after `ms` milliseconds.
    Bytes receive(int ms = 2000) {
        // A time-out becomes an empty buffer, so a comparison with the expected frame fails
        // instead of throwing.
        return FrameSocket::receive(std::chrono::milliseconds(ms)).value_or(Bytes{});
    }
};

// A management frame from the modem side: `len` bytes, header then a
// counting pattern starting at `seed`.
Bytes modem_frame(const MacAddress& to, uint16_t mmtype, std::size_t len, uint8_t seed) {
    // 14 bytes of Ethernet header, 1 of MMV, 2 of MMTYPE and 2 of fragmentation information.
    constexpr std::size_t kHeader = 19;
    Bytes pattern;
    // Each byte depends on its offset in the whole frame, modulo 256: with seed 0x10 the first
    // one, at offset 19, is 0x23. A lost or shifted byte therefore shows up in a comparison. A
    // `len` of 19 or less leaves the pattern empty.
    for (std::size_t i = kHeader; i < len; ++i) pattern.push_back(static_cast<uint8_t>(seed + i));
    return management_frame(to.bytes(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x99}, mmtype, pattern, 0);
}

// Returns the flag list with its angle brackets, such as <BROADCAST,UP>, or the whole output of ip
// when there is none, so that a failing check shows what ip said.
std::string link_flags(const std::string& ifname) {
    auto r = run({"ip", "-o", "link", "show", ifname});
    auto a = r.out.find('<'), b = r.out.find('>');
    return a == std::string::npos ? r.out : r.out.substr(a, b - a + 1);
}

// Collects the link's log lines.
class Lines : public nerio::logging::Handler {
  public:
    std::vector<std::string> lines;

  protected:
    void emit(const std::string& line) override { lines.push_back(line); }
};

// Opens the modem's end before each test, so frames the link sends are caught from the start. The
// logger is looked up by name and outlives the test, which is why every capture_log needs its
// release_log.
class ControlSapTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skip or a fatal failure in the base class only leaves the base's SetUp, so it has to
        // be checked here before a socket is opened on modem0.
        if (IsSkipped() || HasFatalFailure()) return;
        peer_ = std::make_unique<Peer>();
        ASSERT_TRUE(peer_->ok()) << std::strerror(errno);
    }
    void TearDown() override {
        // The socket is closed before the base class cleans up the interfaces it is bound to.
        peer_.reset();
        NetnsTest::TearDown();
    }
    void capture_log() {
        // Each capture starts with a fresh collector. The fixture keeps its pointer after
        // release_log, so the lines can still be read then.
        lines_ = std::make_shared<Lines>();
        auto& l = nerio::logging::get_logger("nerio.slac.control_sap");
        l.add_handler(lines_);
        l.set_level(nerio::logging::DEBUG);
    }
    void release_log() {
        auto& l = nerio::logging::get_logger("nerio.slac.control_sap");
        l.remove_handler(lines_);
        l.set_level(nerio::logging::NOTSET);
    }
    std::unique_ptr<Peer> peer_;
    std::shared_ptr<Lines> lines_;
};

TEST_F(ControlSapTest, OpenSetsTheInterfaceFlagsAndTheFirstSendWorks) {
    // Starts from the opposite of what open must establish: the interface is down, with both the
    // promiscuous and the all-multicast flag on.
    ASSERT_EQ(
        run({"ip", "link", "set", "eth1", "down", "promisc", "on", "allmulticast", "on"}).status,
        0);
    ASSERT_EQ(link_flags("eth1").find("UP"), std::string::npos) << link_flags("eth1");

    ControlSAP link("eth1");
    EXPECT_EQ(link.fileno(), -1);
    EXPECT_EQ(link.broadcast, nerio::slac::BROADCAST_MAC);
    EXPECT_EQ(link.local_peer, MacAddress::parse("00:B0:52:00:00:01"));
    EXPECT_EQ(link.type, 0x88E1);
    capture_log();
    int fd = link.open();
    release_log();
    EXPECT_EQ(fd, link.fileno());
    EXPECT_TRUE(link.has_poller());
    EXPECT_EQ(link.host(), MacAddress::parse(mac_of("eth1")));

    // Only these bits are compared, because the kernel may set others, such as the running flag,
    // on its own.
    const int16_t want = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    EXPECT_EQ(link.ifstate() & want, want);
    EXPECT_EQ(link.ifstate() & (IFF_PROMISC | IFF_ALLMULTI), 0);
    std::string flags = link_flags("eth1");
    EXPECT_NE(flags.find("UP"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("PROMISC"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("ALLMULTI"), std::string::npos) << flags;

    // The log shows the flags read before (down, promiscuous) and after.
    std::string before, after;
    for (const auto& l : lines_->lines) {
        // 18 and 17 are the lengths of the two prefixes; what follows is the flag word as a
        // decimal number.
        if (l.starts_with("Flags before set: ")) before = l.substr(18);
        if (l.starts_with("Flags after set: ")) after = l.substr(17);
    }
    // stoi throws on an empty text, so a missing log line is reported here first.
    ASSERT_FALSE(before.empty());
    int b = std::stoi(before), a = std::stoi(after);
    EXPECT_EQ(b & IFF_UP, 0);
    EXPECT_NE(b & IFF_PROMISC, 0);
    EXPECT_EQ(a, link.ifstate());

    // Binding to the interface while it was down left no stale error behind.
    Bytes out = modem_frame(MacAddress::parse(mac_of("modem0")), 0xA000, 60, 0);
    EXPECT_EQ(link.send(out), out.size());
    EXPECT_EQ(peer_->receive(), out);
}

TEST_F(ControlSapTest, ReadsHandOutExactSizesAcrossFrames) {
    ControlSAP link("eth1");
    link.open();
    Bytes f1 = modem_frame(link.host(), 0x6041, 60, 0x10);
    Bytes f2 = modem_frame(link.host(), 0x6049, 60, 0x80);
    peer_->send(f1);
    peer_->send(f2);
    // Asking for 19 bytes takes the whole 60-byte frame off the socket and leaves 41 in the
    // buffer.
    EXPECT_EQ(link.read2(19), Bytes(f1.begin(), f1.begin() + 19));
    EXPECT_EQ(link.buffered(), 41u);
    // 50 bytes are the 41 left over plus the first 9 of the second frame, whose other 51 bytes
    // stay buffered.
    Bytes fifty = link.read2(50);
    Bytes want(f1.begin() + 19, f1.end());
    want.insert(want.end(), f2.begin(), f2.begin() + 9);
    EXPECT_EQ(fifty, want);
    // The rest of the second frame is one frame for receive.
    EXPECT_EQ(link.receive(std::nullopt), Bytes(f2.begin() + 9, f2.end()));
    EXPECT_EQ(link.buffered(), 0u);
    // A request for no bytes is met at once: it must not time out, although nothing is buffered
    // and the time-out is 0.
    EXPECT_TRUE(link.read(0, 0).empty());
}

TEST_F(ControlSapTest, TimeOutKeepsTheBufferedBytes) {
    ControlSAP link("eth1");
    link.open();
    capture_log();
    auto t0 = Clock::now();
    EXPECT_THROW(link.read(10, 0), nerio::TimeoutError);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));

    Bytes f = modem_frame(link.host(), 0x6041, 60, 0x10);
    peer_->send(f);
    t0 = Clock::now();
    // Only 60 of the 100 bytes arrive, so the read has to wait out its 200 ms. The bounds around
    // that leave room for timer slack below and a busy machine above.
    EXPECT_THROW(link.read(100, 200), nerio::TimeoutError);
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    release_log();
    EXPECT_EQ(link.buffered(), 60u) << "the frame received before the time-out stays";
    // The buffer alone meets this read, so a time-out of 0 does not matter.
    EXPECT_EQ(link.read(60, 0), f);

    // Each read waited with the time-out it was given, and timed out.
    std::vector<std::string> waits;
    int timed_out = 0;
    for (const auto& l : lines_->lines) {
        if (l.starts_with("> Reading with timeout of: ")) waits.push_back(l);
        timed_out += l == "> Timing out";
    }
    // The third read came after release_log, so just the two that timed out are listed.
    EXPECT_EQ(waits, (std::vector<std::string>{"> Reading with timeout of: 0",
                                               "> Reading with timeout of: 200"}));
    EXPECT_EQ(timed_out, 2);
    EXPECT_EQ(link.flush_read_buffer(), Bytes{});
}

TEST_F(ControlSapTest, CloseAndReopenKeepTheBuffer) {
    ControlSAP link("eth1");
    // Without a poller only read2 is used here; the re-opening further down creates one.
    link.open(false);
    EXPECT_FALSE(link.has_poller());
    Bytes f = modem_frame(link.host(), 0x6041, 60, 0x10);
    peer_->send(f);
    EXPECT_EQ(link.read2(10), Bytes(f.begin(), f.begin() + 10));
    link.close();
    EXPECT_EQ(link.fileno(), -1);
    // Closing twice must be harmless.
    link.close();
    // 60 bytes received less the 10 read: closing drops the socket but not the buffer.
    EXPECT_EQ(link.buffered(), 50u);

    // Sending on a closed link opens it again.
    Bytes out = modem_frame(MacAddress::parse(mac_of("modem0")), 0xA000, 60, 0);
    EXPECT_EQ(link.send(out), out.size());
    EXPECT_GE(link.fileno(), 0);
    EXPECT_TRUE(link.has_poller());
    EXPECT_EQ(peer_->receive(), out);
    // The bytes from before the close are still handed out after the link was opened anew.
    EXPECT_EQ(link.read(50, 0), Bytes(f.begin() + 10, f.end()));

    // And a read on a closed link as well.
    link.close();
    peer_->send(f);  // sent while closed: lost with the old socket
    // Differs from `f` in type and pattern, so receiving it also shows that `f` did not survive.
    // The host address is still known while the link is closed.
    Bytes g = modem_frame(link.host(), 0x6049, 60, 0x40);
    // Atomic because this thread sets it while the sender reads it.
    std::atomic<bool> got{false};
    std::thread sender([&] {
        // Until the re-opened link has it: a frame sent before the new
        // socket is bound is lost.
        while (!got) {
            peer_->send(g);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // This call has no time-out; it ends because the sender keeps repeating the frame.
    EXPECT_EQ(link.receive(std::nullopt), g);
    got = true;
    sender.join();
}

TEST_F(ControlSapTest, LargeFrames) {
    ControlSAP link("eth1");
    link.open();
    // 1514 bytes are the 14-byte header and a full payload at the usual Ethernet MTU of 1500.
    Bytes big = modem_frame(link.host(), 0xA109, 1514, 3);
    peer_->send(big);
    EXPECT_EQ(link.receive(std::nullopt), big);
    Bytes out = modem_frame(MacAddress::parse(mac_of("modem0")), 0xA104, 1514, 5);
    EXPECT_EQ(link.send(out), out.size());
    EXPECT_EQ(peer_->receive(), out);

    // A frame longer than the receive size keeps its first 4096 bytes.
    for (const char* ifn : {"eth1", "modem0"})
        ASSERT_EQ(run({"ip", "link", "set", ifn, "mtu", "9000"}).status, 0);
    // Fits the raised MTU of 9000 but exceeds the 4096-byte receive size, so the last 904 bytes
    // are cut off. Both ends were raised, since a veth end does not accept frames beyond its own
    // MTU.
    Bytes huge = modem_frame(link.host(), 0xA109, 5000, 7);
    peer_->send(huge);
    EXPECT_EQ(link.receive(std::nullopt),
              Bytes(huge.begin(), huge.begin() + ControlSAP::MAX_FRAME));
}

TEST_F(ControlSapTest, ALastingSocketErrorEndsTheReadInsteadOfSpinning) {
    ControlSAP link("eth1");
    link.open();
    capture_log();
    // Taking the interface down puts ENETDOWN on the packet socket bound to it, which the next
    // read meets.
    ASSERT_EQ(run({"ip", "link", "set", "eth1", "down"}).status, 0);
    try {
        // The 2 s time-out only bounds the test; the read must end through the socket error, and
        // the error number below tells the two apart.
        link.read(10, 2000);
        ADD_FAILURE() << "read returned";
    } catch (const nerio::OSError& e) {
        EXPECT_EQ(e.error_number(), ENETDOWN) << e.what();
    }
    release_log();
    int warnings = 0;
    for (const auto& l : lines_->lines) warnings += l.starts_with(">>> ?!? ");
    // Exactly one warning shows that the loop did not go round on the same error.
    EXPECT_EQ(warnings, 1);
}

TEST_F(ControlSapTest, CtrlCEndsABlockingRead) {
    nerio::signals::install_interrupt_handler();
    // The interrupt flag belongs to the process, so one left by an earlier test would end the read
    // before it blocks.
    nerio::signals::reset_interrupt();
    ControlSAP link("eth1");
    link.open();
    // The delay gives the read time to block, so that the interrupt has to wake it.
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        nerio::signals::raise_interrupt();
    });
    EXPECT_THROW(link.read2(1), nerio::Interrupted);
    // Joining before the reset makes sure that raise_interrupt has finished and cannot set the
    // flag again afterwards.
    ctrl_c.join();
    // Without this the second read would end on the first interrupt and prove nothing.
    nerio::signals::reset_interrupt();
    std::thread again([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        nerio::signals::raise_interrupt();
    });
    EXPECT_THROW(link.read(1), nerio::Interrupted);
    again.join();
    nerio::signals::reset_interrupt();
}

TEST_F(ControlSapTest, SelectorWatchesTheLink) {
    ControlSAP link("eth1");
    nerio::utils::Selector sel;
    link.open();
    link.register_on(sel);
    // A time-out of 0 only polls: being registered does not make the link ready while no frame
    // waits.
    EXPECT_TRUE(sel.select(0.0).empty());
    peer_->send(modem_frame(link.host(), 0x6041, 60, 0));
    auto ready = sel.select(2.0);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].first.fd, link.fileno());
    EXPECT_TRUE(link.unregister_from(sel));
    // A second removal reports false instead of throwing.
    EXPECT_FALSE(link.unregister_from(sel));
}

// --- the codec over the link ------------------------------------------------

TEST_F(ControlSapTest, ExpectMessageSkipsOtherFramesAndLeavesTheBufferEmpty) {
    const auto& hp = mmes::hpgp::load();
    ControlSAP link("eth1");
    link.open();
    // 84 bytes are the 19-byte header, 1 byte of ResType and the 64-byte HFID.
    Bytes cnf = modem_frame(link.host(), 0x6041, 84, 0);
    // Writes ResType 1 and the six letters of the HFID. The hex escape ends before the "o", which
    // is no hex digit.
    std::memcpy(cnf.data() + 19, "\x01orvexa", 7);
    // Clears the counting pattern from offset 26 (19 + 7) on, so the HFID is padded with zeros.
    std::fill(cnf.begin() + 26, cnf.end(), 0);
    peer_->send(modem_frame(link.host(), 0x6049, 60, 0));  // a registered kind: dropped silently
    peer_->send(modem_frame(link.host(), 0x603A, 60, 0));  // unknown: dropped with an info line
    peer_->send(modem_frame(link.host(), 0x6041, 30, 0));  // too short for its layout: dropped
    peer_->send(cnf);
    peer_->send(modem_frame(link.host(), 0x6001, 60, 0));  // stays queued in the socket

    // Must pass over the three frames queued ahead of the confirmation and stop right after it,
    // without taking the fifth from the socket.
    mmes::Message m = mmes::expect_message(link, hp.CM_HFID__CNF);
    EXPECT_EQ(m.uint("ResType"), 1u);
    EXPECT_EQ(m.bytes("HFID").size(), 64u);
    EXPECT_EQ(m.uint("MTYPE"), 0x88E1u);
    EXPECT_EQ(link.buffered(), 0u);
    EXPECT_TRUE(nerio::signals::wait_readable(link.fileno(), 1.0))
        << "the next frame is left in the socket";
    EXPECT_FALSE(mmes::read_message(link)) << "0x6001 is not a registered type";
    EXPECT_EQ(link.buffered(), 0u);
}

// The first message of class `type` within a few seconds: a request the
// emulated modem never answers fails the test instead of holding it.
mmes::Message answer_within(ControlSAP& link, const mmes::MessageClass& type) {
    // The deadline is fixed once and the time left is worked out anew in each round, so a stream
    // of other frames cannot prolong the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::chrono::duration<double> left = until - std::chrono::steady_clock::now();
        if (left.count() <= 0) break;
        auto got = mmes::read_message(link, left.count());
        // Either level of the result can be empty, so both are tested before the message is used.
        // Messages of another class are dropped.
        if (got && *got && (*got)->is(type)) return std::move(**got);
    }
    throw std::runtime_error("no answer from the emulated modem within 5 s");
}

TEST_F(ControlSapTest, EmulatedModemAnswersTheHfidRequest) {
    const auto& hp = mmes::hpgp::load();
    auto modem = start_modem({"--mode", "hpgp", "--opt", "hfid=orvexa test modem"});
    ControlSAP link("eth1");
    link.open();
    mmes::send_message(link, hp.CM_HFID__REQ(link.host(), link.local_peer, {1}));
    mmes::Message m = answer_within(link, hp.CM_HFID__CNF);
    std::string hfid(m.bytes("HFID").begin(), m.bytes("HFID").end());
    // The field has a fixed 64 bytes: 17 characters of text and 47 zeros.
    EXPECT_EQ(hfid, std::string("orvexa test modem") + std::string(64 - 17, '\0'));
    EXPECT_EQ(m.uint("ResType"), 1u);
    // The answer must be addressed to this host, not broadcast.
    EXPECT_EQ(m.bytes("ODA"), Bytes(link.host().bytes().begin(), link.host().bytes().end()));

    const auto& sl = mmes::slac::load();
    // The network identifier is computed from the same 16 bytes that the request carries as its
    // key, so the two belong together.
    auto nid = mmes::slac::compute_nid(mmes::bytes_of("0123456789abcdef"));
    mmes::send_message(link, sl.CM_SET_KEY__REQ(link.host(), link.local_peer,
                                                {1, 0x01020304, 0, 4, 0x0506, 0, 0, nid, 1,
                                                 mmes::bytes_of("0123456789abcdef")}));
    mmes::Message ack = answer_within(link, sl.CM_SET_KEY__CNF);
    // The nonce and the PRN below consist of differing bytes, so a swapped byte order in either
    // direction would show; 0x0506 would come back as 0x0605.
    EXPECT_EQ(ack.uint("RESULT"), 0u);
    EXPECT_EQ(ack.uint("YOURNOUNCE"), 0x01020304u) << "the modem answers with our nonce";
    EXPECT_EQ(ack.uint("PRN"), 0x0506u);
}

}  // namespace
}  // namespace orvexa::test
