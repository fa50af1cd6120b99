// The control service access point of the power-line modem: a raw Linux
// packet socket on one Ethernet interface, bound to the HomePlug ethertype
// 0x88E1.
//
// The link turns the frames it receives into a byte stream that callers
// consume by exact sizes (`read` with a time-out, `read2` without one), or
// frame by frame (`receive`, the codec's path). The receive buffer belongs
// to the link object, not to the socket: it outlives `close` and a later
// re-opening. Every operation that needs the socket opens the link again when
// it is not open. Every blocking wait also wakes on the Ctrl-C pipe
// (nerio::signals) and then throws nerio::Interrupted.
//
// Opening sets the interface up with broadcast and multicast on and
// promiscuous and all-multicast modes off, whatever it was before (this needs
// the rights to open packet sockets and to change interface flags).
//
// The link has no lock: one thread at a time. Readiness of `fileno()` reports
// frames still queued in the socket; bytes already moved into the receive
// buffer do not make it ready (the codec leaves the buffer empty after each
// message, so waiting for readiness before `read_message` is safe).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mac_address.hpp"
#include "nerio/utils/selector.hpp"

namespace nerio::slac {

// Readiness selectors watch it through `fileno()` (register_on / unregister_from).
class ControlSAP : public Link, public utils::SelectorRegistrationMixin {
  public:
    // Longest frame kept by one receive; the rest of a longer frame is lost
    // (with a warning).
    static constexpr std::size_t MAX_FRAME = 4096;

    // A link on the interface named `interface` (bytes of the name). Opens
    // nothing; does not fail for an interface that does not exist.
    explicit ControlSAP(std::string interface);
    // The same; the controller hardware version is accepted and not used.
    template <class HwVersion>
    ControlSAP(std::string interface, const HwVersion& /*hw_version*/)
        : ControlSAP(std::move(interface)) {}
    ~ControlSAP() override;
    ControlSAP(const ControlSAP&) = delete;
    ControlSAP& operator=(const ControlSAP&) = delete;

    const std::string& interface() const noexcept override { return interface_; }
    // Poll time-out in milliseconds that `read` uses when given none; a
    // negative value waits without limit.
    int capture = -1;
    // Kept for callers; no operation of the link reads it.
    int timeout = 50;

    // The interface's own MAC address, learnt by `open` (kept after close).
    const MacAddress& host() const noexcept override { return host_; }
    // The interface flags as last read back by `open`.
    int16_t ifstate() const noexcept { return ifstate_; }

    // Opens the socket (an open link is closed first): a packet socket bound
    // to the interface and ethertype, `host` learnt, the interface flags set
    // (up, broadcast, multicast; no promiscuous, no all-multicast) and a
    // socket error left by binding to an interface that was down discarded.
    // With `poller` the link is ready for `read` at once. Returns the
    // descriptor. OSError for the system's refusals (no rights, no such
    // interface), its context naming the interface; a failure after the
    // socket exists leaves it open.
    int open(bool poller = true) override;
    // The descriptor; opens the link first when it is not open.
    int fd();
    // True while the link is open and registered for read readiness.
    bool has_poller() const noexcept { return fd_ >= 0 && poller_; }
    // The descriptor, or -1 when the link is not open. Never opens.
    int fileno() const noexcept override { return fd_; }
    bool is_open() const noexcept override { return fd_ >= 0; }
    // Closes the socket; nothing when not open. The receive buffer stays.
    void close() noexcept override;

    // Exactly `size` bytes from the front of the receive buffer. While the
    // buffer holds fewer, waits for the socket to become readable, at most
    // `timeout_ms` milliseconds a wait (none: `capture`; negative: without
    // limit), and appends one frame. A wait that runs out throws TimeoutError
    // and leaves every buffered byte in place. A poll report other than plain
    // readability is logged once as a warning (">>> ?!? ..."); when it lasts,
    // the read throws the socket's error as OSError instead of spinning.
    Bytes read(std::size_t size, std::optional<double> timeout_ms = std::nullopt) override;
    // Exactly `size` bytes, receiving frames without time-out as needed. A
    // socket error is thrown as OSError.
    Bytes read2(std::size_t size);
    // The rest of the current frame when bytes are buffered, otherwise the
    // next frame received within `timeout_s` seconds (none: without limit);
    // none on time-out. Frame boundaries of the buffer are kept, so this
    // never returns bytes of two frames.
    std::optional<Bytes> receive(std::optional<double> timeout_s) override;
    // Empties the receive buffer and returns what it held.
    Bytes flush_read_buffer() override;
    // Sends `frame` (destination address first) as one frame; returns the
    // byte count the system reports. OSError on failure.
    std::size_t send(std::span<const uint8_t> frame) override;

    // The receive buffer's contents and length (frames back to back).
    Bytes read_buffer() const;
    std::size_t buffered() const noexcept { return buffered_; }

  private:
    int open_socket(bool poller);
    void receive_into_buffer();
    Bytes receive_frame();
    Bytes take(std::size_t size);
    int16_t interface_flags(unsigned long request, int16_t flags);

    std::string interface_;
    MacAddress host_;
    int16_t ifstate_ = 0;
    int fd_ = -1;
    bool poller_ = false;
    // Received frames not yet handed out; the first one may be partly consumed.
    std::deque<Bytes> frames_;
    std::size_t front_offset_ = 0;
    std::size_t buffered_ = 0;
};

}  // namespace nerio::slac
