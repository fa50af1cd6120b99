/*
 * Keeps a descriptor, opened on demand through fd(), beside a queue of received frames in which
 * front_offset_ marks the consumed part of the first frame and buffered_ counts the bytes left.
 * read and read2 fill that queue one frame at a time until it holds enough, then take cuts the
 * result from its front. receive serves what is left of the front frame first and goes to the
 * socket only when the queue is empty. Opening binds the socket, learns the address and then
 * adjusts the interface flags, in that order.
 */
#include "nerio/slac/control_sap.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "nerio/utils/clock.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac {
namespace {

logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("nerio.slac.control_sap");
    return l;
}

// Callers test this before building hex dumps, which would otherwise be formatted on each read
// even with debug logging off.
bool debug_on() {
    return log().is_enabled_for(logging::DEBUG);
}

std::string hex(std::span<const uint8_t> b) {
    return text::hex(b, {}, false);
}

// Used only for debug lines, so a failing getsockname becomes part of the text instead of an
// error. Before bind the interface index is 0 and the name comes out empty.
std::string sockname_text(int fd) {
    sockaddr_ll sll{};
    socklen_t len = sizeof sll;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sll), &len) != 0)
        return fmt::format("<getsockname: {}>", std::strerror(errno));
    char name[IF_NAMESIZE] = "";
    if (sll.sll_ifindex == 0 || !::if_indextoname(static_cast<unsigned>(sll.sll_ifindex), name))
        name[0] = 0;
    // sll_addr has room for 8 bytes while sll_halen may report more, so the length is capped
    // before the span is made.
    return fmt::format(
        "('{}', 0x{:04x}, {}, {}, {})", name, ntohs(sll.sll_protocol), sll.sll_pkttype,
        sll.sll_hatype,
        hex(std::span<const uint8_t>(sll.sll_addr, std::min<std::size_t>(sll.sll_halen, 8))));
}

std::string poll_text(int fd, short revents) {
    return fmt::format("[({}, {})]", fd, revents);
}

// Reads and clears the socket's pending error (0 when none).
int take_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // When the query itself fails, its errno is returned in place of a pending error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

ControlSAP::ControlSAP(std::string interface) : interface_(std::move(interface)) {}

ControlSAP::~ControlSAP() {
    close();
}

// Serves both the read and the write request, since both use the same ifreq. During opening fd_ is
// already set, so fd() returns it at once and does not re-enter open.
int16_t ControlSAP::interface_flags(unsigned long request, int16_t flags) {
    ifreq ifr{};
    // The name field is IFNAMSIZ bytes; a longer name is cut.
    std::memcpy(ifr.ifr_name, interface_.data(),
                std::min<std::size_t>(interface_.size(), IFNAMSIZ));
    ifr.ifr_flags = flags;
    if (::ioctl(fd(), request, &ifr) != 0)
        throw_os_error(errno, request == SIOCGIFFLAGS ? "SIOCGIFFLAGS" : "SIOCSIFFLAGS");
    return ifr.ifr_flags;
}

int ControlSAP::open(bool poller) {
    try {
        return open_socket(poller);
    } catch (Error& e) {
        // The system's texts name the call; the report names the interface.
        e.add_context("cannot open the link on " + text::bare_or_quoted_cut(interface_));
        // The context was added to the caught object itself, and a bare rethrow passes that same
        // object on with its original type.
        throw;
    }
}

int ControlSAP::open_socket(bool poller) {
    close();
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0) throw_os_error(errno, "socket");
    // The socket is created for no protocol and given the ethertype at bind:
    // created with it, the kernel queues frames of every interface until the
    // bind and makes the process wait for a network grace period at bind and
    // at close.
    fd_ = s;
    // A watch of every message (read, get-cp push) must ride out bursts while
    // stdout is busy: ask for a large receive queue (forced when we may, else
    // up to the system's limit). Failing that, the default queue still works.
    const int rcvbuf = 4 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (debug_on()) log().debug("Socket name before bind: {}", sockname_text(fd_));

    // c_str() ends at the first NUL, so without this test a name such as "eth0", NUL, "x" would
    // silently select eth0.
    if (interface_.find('\0') != std::string::npos) throw_os_error(ENODEV);
    unsigned index = ::if_nametoindex(interface_.c_str());
    if (index == 0) throw_os_error(errno == 0 ? ENODEV : errno);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(HOMEPLUG_ETHERTYPE);
    sll.sll_ifindex = static_cast<int>(index);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
        throw_os_error(errno, "bind");

    sockaddr_ll local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        throw_os_error(errno, "getsockname");
    // A shorter hardware address leaves host_ as it was, which may be the value from an earlier
    // open.
    if (local.sll_halen >= MacAddress::size())
        host_ =
            MacAddress::from_bytes(std::span<const uint8_t>(local.sll_addr, MacAddress::size()));
    if (debug_on()) log().debug("Socket name after bind: {}", sockname_text(fd_));

    ifstate_ = interface_flags(SIOCGIFFLAGS, 0);
    log().debug("Flags before set: {}", ifstate_);
    // Starting from the current flags keeps the bits not named here. For example 0x0102
    // (broadcast, promiscuous) becomes 0x1103 after the OR and 0x1003 after the mask.
    ifstate_ = static_cast<int16_t>((ifstate_ | IFF_UP | IFF_BROADCAST | IFF_MULTICAST) &
                                    ~(IFF_ALLMULTI | IFF_PROMISC));
    log().debug("Setting flags to: {}", ifstate_);
    interface_flags(SIOCSIFFLAGS, ifstate_);
    // The kernel need not apply each requested bit, so the stored state is read back rather than
    // assumed.
    ifstate_ = interface_flags(SIOCGIFFLAGS, 0);
    log().debug("Flags after set: {}", ifstate_);

    // Binding to an interface that was down leaves "Network is down" pending
    // on the socket; it is stale now that the interface is up, and would make
    // the first send fail.
    if (int err = take_socket_error(fd_); err != 0)
        log().debug("Discarded pending socket error: {}", std::strerror(err));

    poller_ = poller;
    return fd_;
}

int ControlSAP::fd() {
    if (fd_ < 0) open(true);
    return fd_;
}

void ControlSAP::close() noexcept {
    if (fd_ < 0) return;
    poller_ = false;
    ::close(fd_);
    fd_ = -1;
}

Bytes ControlSAP::receive_frame() {
    static thread_local std::array<uint8_t, MAX_FRAME> scratch;
    for (;;) {
        signals::wait_readable(fd(), std::nullopt);
        // Readiness can be gone by the time of the call, so it must not block; EAGAIN leads back
        // to the wait. MSG_TRUNC makes recv report the frame's real length even when it exceeds
        // the scratch array.
        ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw_os_error(errno, "recv");
        }
        auto size = static_cast<std::size_t>(n);
        if (size > MAX_FRAME) {
            log().warning("Received a frame of {} bytes; only its first {} are kept", size,
                          MAX_FRAME);
            // For a 5000-byte frame n is 5000 but only 4096 bytes were copied; without this cut
            // the copy below would run past scratch.
            size = MAX_FRAME;
        }
        return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
    }
}

void ControlSAP::receive_into_buffer() {
    Bytes frame = receive_frame();
    if (frame.empty()) return;  // adds no bytes; keeps the front frame a real one
    buffered_ += frame.size();
    frames_.push_back(std::move(frame));
}

// Requires size <= buffered_, because the loop takes the front frame without checking for an empty
// queue. With two 60-byte frames and front_offset_ 50, take(20) copies 10 bytes, drops the first
// frame, copies 10 from the second and leaves front_offset_ 10 and buffered_ 50.
Bytes ControlSAP::take(std::size_t size) {
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        Bytes& front = frames_.front();
        std::size_t n = std::min(size - out.size(), front.size() - front_offset_);
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(front_offset_),
                   front.begin() + static_cast<std::ptrdiff_t>(front_offset_ + n));
        front_offset_ += n;
        // A used-up frame is dropped at once, so the front frame has unread bytes whenever
        // buffered_ is above 0; receive relies on this.
        if (front_offset_ == front.size()) {
            frames_.pop_front();
            front_offset_ = 0;
        }
    }
    buffered_ -= size;
    return out;
}

Bytes ControlSAP::read_buffer() const {
    Bytes out;
    out.reserve(buffered_);
    bool first = true;
    for (const Bytes& f : frames_) {
        out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(first ? front_offset_ : 0),
                   f.end());
        first = false;
    }
    return out;
}

Bytes ControlSAP::read(std::size_t size, std::optional<double> timeout_ms) {
    const bool dbg = debug_on();
    if (dbg) {
        log().debug("> Current buffer ({}): {}", buffered_, hex(read_buffer()));
        log().debug("> Asked for {}", size);
    }
    double t = timeout_ms ? *timeout_ms : static_cast<double>(capture);
    if (t != -1) log().debug("> Reading with timeout of: {}", t);
    std::optional<double> wait_s;
    // Left empty for a negative value, which means no limit; 250 becomes 0.25 s. The limit applies
    // anew to each wait, so a read that needs two frames can take nearly twice as long.
    if (t >= 0) wait_s = t / 1000.0;

    int abnormal = 0;  // consecutive reports other than plain readability
    while (buffered_ < size) {
        poller_ = true;
        if (!signals::wait_readable(fd(), wait_s)) {
            log().debug("> Timing out");
            throw TimeoutError(std::string{});
        }
        // wait_readable only tells ready from timed out; this zero-time poll fetches the event
        // bits themselves.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "poll");
        }
        if (p.revents == 0) continue;
        // An exact comparison: POLLIN together with an error bit counts as abnormal.
        if (p.revents == POLLIN) {
            abnormal = 0;
            receive_into_buffer();
            continue;
        }
        // The first abnormal report is logged and polled again; a second one with no plain POLLIN
        // between them goes on to the throw below.
        if (abnormal++ == 0) {
            log().warning(">>> ?!? {} ; {}", poll_text(fd_, p.revents), fd_);
            continue;
        }
        // The condition lasts: raise the socket's error rather than spin.
        int err = take_socket_error(fd_);
        // Gives the exception a real error number when the socket has none pending.
        if (err == 0) err = (p.revents & POLLNVAL) ? EBADF : EIO;
        throw_os_error(err, "poll");
    }
    if (dbg) log().debug("> Temp buffer ({}): {}", buffered_, hex(read_buffer()));
    Bytes result = take(size);
    if (dbg) {
        log().debug("> New buffer ({}): {}", buffered_, hex(read_buffer()));
        log().debug("> Returning ({}): {}", result.size(), hex(result));
    }
    return result;
}

Bytes ControlSAP::read2(std::size_t size) {
    while (buffered_ < size) receive_into_buffer();
    return take(size);
}

std::optional<Bytes> ControlSAP::receive(std::optional<double> timeout_s) {
    // With 14 bytes of a 60-byte frame consumed, this returns the other 46 without touching the
    // socket.
    if (buffered_ > 0) return take(frames_.front().size() - front_offset_);
    if (!timeout_s) return receive_frame();
    // Fixed once, so wake-ups without a frame do not extend the wait. A negative time-out counts
    // as 0 and still makes one check.
    const double deadline = utils::system_clock().steady() + std::max(0.0, *timeout_s);
    for (;;) {
        const double left = std::max(0.0, deadline - utils::system_clock().steady());
        if (!signals::wait_readable(fd(), left)) return std::nullopt;
        // Peeks with no buffer, leaving the frame queued. This confirms that a frame is there
        // before receive_frame is called, whose own wait has no limit.
        ssize_t n = ::recv(fd_, nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (left <= 0) return std::nullopt;
            continue;
        }
        // A frame (or the socket's error) is there: receive_frame takes it
        // without blocking.
        return receive_frame();
    }
}

Bytes ControlSAP::flush_read_buffer() {
    Bytes dropped = read_buffer();
    if (!dropped.empty() && debug_on())
        log().debug("> Flushing ({}): {}", dropped.size(), hex(dropped));
    // These three fields describe one state and must be reset together; a stale offset would skip
    // the start of the next frame.
    frames_.clear();
    front_offset_ = 0;
    buffered_ = 0;
    return dropped;
}

std::size_t ControlSAP::send(std::span<const uint8_t> frame) {
    int s = fd();
    for (;;) {
        // No destination is passed: the bound socket already fixes the interface, and the frame
        // carries its own Ethernet header.
        ssize_t n = ::send(s, frame.data(), frame.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        throw_os_error(errno, "send");
    }
}

// The links it makes are still closed; open, or the first operation that calls fd(), creates the
// socket.
LinkFactory control_sap_factory() {
    return [](const std::string& interface) -> std::unique_ptr<Link> {
        return std::make_unique<ControlSAP>(interface);
    };
}

}  // namespace nerio::slac
