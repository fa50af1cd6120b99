// Vehicle address discovery: the vehicle's SECC discovery request arrives as
// a UDP datagram to the IPv6 all-nodes group ff02::1, port 15118; its sender
// is the vehicle's link-local address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerio::mstar::cli {

inline constexpr const char* PROC_IF_INET6 = "/proc/net/if_inet6";
inline constexpr uint16_t SDP_PORT = 15118;
// The controller's power-line interface, whatever --ifname says.
inline constexpr const char* SDP_IFNAME = "eth1";

// One line of /proc/net/if_inet6:
//   <32 hex digits address> <ifindex> <prefix> <scope> <flags> <name>
// with the numbers in hex, two digits each (the interface index at least two).
struct IF_INET6 {
    std::string addr_str;                // compressed text form, "fe80::1"
    std::array<uint8_t, 16> addr_bytes;  // network byte order
    uint32_t ifindex = 0;
    uint32_t prefix = 0;
    uint32_t scope = 0;  // 0x20: link-local
    uint32_t flags = 0;
    std::string ifname;

    // Throws ValueError for a line of another form.
    static IF_INET6 from_proc(std::string_view line);
};

// The record of `ifname`'s first link-local address in `proc_path`. Throws
// RuntimeError "Interface <name> does not appear to have an IPv6 link-local
// address" when there is none, an OS error when the file cannot be read.
IF_INET6 link_local(const std::string& ifname, const std::string& proc_path = PROC_IF_INET6);

// Joins ff02::1 on `ifname` (the command passes SDP_IFNAME), waits at most
// `timeout` seconds (0: only a datagram already there) for
// a datagram on port 15118 that arrives on that interface and returns the
// sender's address in compressed text form; none on time-out. Datagrams of
// other interfaces are not taken. Ctrl-C ends the wait with Interrupted;
// a `timeout` that is NaN or negative fails with ValueError naming --timeout.
std::optional<std::string> wait_for_sdp_sender(const std::string& ifname, double timeout,
                                               const std::string& proc_path = PROC_IF_INET6);

}  // namespace nerio::mstar::cli
