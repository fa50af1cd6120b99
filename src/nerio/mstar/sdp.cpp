/*
 * Learns a vehicle's IPv6 address from the sender of the first UDP datagram that reaches SDP_PORT
 * on one interface. The wait starts by reading the interface's link-local record, because the
 * index in it selects the interface for the multicast join. A socket bound to that interface then
 * alternates between a non-blocking receive and a wait, until a datagram or the deadline comes.
 * Failures travel as exceptions; a wait that runs out is an empty result, which the command turns
 * into a message and an exit code.
 */
#include "nerio/mstar/sdp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "nerio/mstar/cli_commands.hpp"
#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_value(char c) {
    return text::hex_digit_value(static_cast<unsigned char>(c));
}

// Reads a run of hex digits at `pos`, between `min` and `max` of them,
// followed by something that is not a hex digit.
std::optional<std::string_view> hex_run(std::string_view line, std::size_t& pos, std::size_t min,
                                        std::size_t max) {
    std::size_t end = pos;
    while (end < line.size() && hex_value(line[end]) >= 0) ++end;
    const std::size_t n = end - pos;
    // A run that is too long is refused, not cut: with a maximum of 2, "123" gives none. pos moves
    // only on success.
    if (n < min || n > max) return std::nullopt;
    auto run = line.substr(pos, n);
    pos = end;
    return run;
}

// Takes digits already checked by hex_run, eight at most, or the upper bits would be shifted out.
// "40" gives 4 * 16 + 0 = 64.
uint32_t hex_number(std::string_view digits) {
    uint32_t v = 0;
    for (char c : digits) v = (v << 4) | static_cast<uint32_t>(hex_value(c));
    return v;
}

// The socket of the discovery, closed on every way out.
class UdpSocket {
  public:
    UdpSocket() : fd_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw_os_error(errno);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }

    void set(int level, int name, const void* value, socklen_t len) const {
        if (::setsockopt(fd_, level, name, value, len) != 0) throw_os_error(errno);
    }
    void set_int(int level, int name, int value) const { set(level, name, &value, sizeof value); }

  private:
    int fd_;
};

std::string address_text(const in6_addr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

IF_INET6 IF_INET6::from_proc(std::string_view line) {
    auto fail = [&]() -> IF_INET6 {
        throw ValueError("not a line of the IPv6 address list: " + text::quoted_shown(line));
    };
    IF_INET6 r{};
    std::size_t pos = 0;
    auto addr = hex_run(line, pos, 32, 32);
    if (!addr) return fail();
    for (std::size_t i = 0; i < 16; ++i) {
        r.addr_bytes[i] =
            static_cast<uint8_t>(hex_value((*addr)[2 * i]) << 4 | hex_value((*addr)[2 * i + 1]));
    }
    in6_addr a{};
    std::copy(r.addr_bytes.begin(), r.addr_bytes.end(), a.s6_addr);
    r.addr_str = address_text(a);

    // The interface index is printed with at least two digits; hosts with
    // many interfaces have indexes of four digits and more.
    uint32_t* numbers[] = {&r.ifindex, &r.prefix, &r.scope, &r.flags};
    // One whitespace character must stand before each number. "02 40 20 80" gives index 2, prefix
    // length 64, scope 0x20 and flags 0x80.
    for (std::size_t i = 0; i < 4; ++i) {
        if (pos >= line.size() || !is_space(line[pos])) return fail();
        ++pos;
        auto digits = i == 0 ? hex_run(line, pos, 2, 8) : hex_run(line, pos, 2, 2);
        if (!digits) return fail();
        *numbers[i] = hex_number(*digits);
    }
    if (pos >= line.size() || !is_space(line[pos])) return fail();
    while (pos < line.size() && is_space(line[pos])) ++pos;
    // The name runs to the newline or the end of the line. If only whitespace was left, it comes
    // out empty, without an error.
    auto end = line.find('\n', pos);
    r.ifname = std::string(line.substr(pos, end == std::string_view::npos ? end : end - pos));
    return r;
}

IF_INET6 link_local(const std::string& ifname, const std::string& proc_path) {
    std::ifstream in(proc_path);
    if (!in) throw_os_error(errno ? errno : ENOENT, text::quoted(proc_path));
    std::string line;
    while (std::getline(in, line)) {
        auto rec = IF_INET6::from_proc(line);
        // Addresses of other scopes on the same interface are passed over. A malformed line ahead
        // of the match ends the search with from_proc's ValueError.
        if (rec.ifname == ifname && rec.scope == 0x20) return rec;
    }
    // getline stops alike at the end of the file and on a read error; a broken read must not be
    // reported as a missing address.
    if (in.bad()) throw_os_error(EIO, text::quoted(proc_path));
    throw RuntimeError("Interface " + ifname +
                       " does not appear to have an IPv6 link-local address");
}

std::optional<std::string> wait_for_sdp_sender(const std::string& ifname, double timeout,
                                               const std::string& proc_path) {
    const IF_INET6 rec = link_local(ifname, proc_path);

    UdpSocket sock;
    sock.set_int(IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sock.set_int(SOL_SOCKET, SO_REUSEADDR, 1);
    // Every interface is a member of ff02::1: without this, a datagram from
    // any network the controller is on would be taken for the vehicle's.
    sock.set(SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size()));
    sock.set_int(IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(rec.ifindex));

    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    // The wildcard address, because the awaited datagram is addressed to the group and not to the
    // interface's own address.
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(SDP_PORT);
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        throw_os_error(errno);
    }

    // NaN needs its own test: it compares false with 0, so the check for negative values would let
    // it through.
    if (std::isnan(timeout)) throw ValueError("--timeout nan is not a number of seconds");
    if (timeout < 0)
        throw ValueError(fmt::format("--timeout {} is negative: the wait lasts 0 seconds or more",
                                     text::float_repr(timeout)));

    ipv6_mreq mreq{};
    ::inet_pton(AF_INET6, "ff02::1", &mreq.ipv6mr_multiaddr);
    mreq.ipv6mr_interface = rec.ifindex;
    sock.set(IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);

    // A zero time-out takes only a datagram that is already there; otherwise
    // wait (Ctrl-C ends the wait) until the deadline.
    using Clock = std::chrono::steady_clock;
    const bool forever = std::isinf(timeout);
    const auto deadline = forever
                              ? Clock::time_point::max()
                              : Clock::now() + utils::saturated_duration<Clock::duration>(timeout);
    for (;;) {
        char buf[4096];
        sockaddr_in6 from{};
        socklen_t from_len = sizeof from;
        // Receiving before waiting lets a queued datagram through even with a zero time-out.
        // MSG_DONTWAIT keeps the call from blocking when a wake-up brought no datagram; the loop
        // then waits again.
        ssize_t n = ::recvfrom(sock.fd(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        // A datagram may have length zero, and its content is not looked at: whatever arrives on
        // the port names its sender.
        if (n >= 0) return address_text(from.sin6_addr);
        if (errno == EINTR) {
            signals::check_interrupt();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error(errno);
        // An empty queue with a zero time-out ends in an EAGAIN error, not in the empty result of
        // a wait that ran out.
        if (timeout == 0) throw_os_error(EAGAIN);
        std::optional<double> left;
        if (!forever) {
            // Worked out anew on each pass, so that wake-ups do not lengthen the wait: with 5 s
            // asked for and 2 s gone, 3 s remain.
            auto rest = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (rest <= 0) return std::nullopt;
            left = rest;
        }
        if (!signals::wait_readable(sock.fd(), left)) return std::nullopt;
    }
}

void sdp_get_pev_ip(const Args& args) {
    const std::string ifname = SDP_IFNAME;
    auto sender = wait_for_sdp_sender(ifname, args.real("timeout"));
    if (!sender) {
        utils::write_output(stdout, "Timeout\n");
        throw ExitRequest{255};
    }
    // A link-local address is usable only together with its interface, so the zone is appended
    // after a percent sign.
    utils::write_output(stdout, *sender + "%" + ifname + "\n");
}

}  // namespace nerio::mstar::cli
