// The link between the protocol code and the modem: what the exchanges, the
// control-pilot control, the SLAC test commands and the association use of a
// raw HomePlug link. `ControlSAP` is the real one (a packet socket); tests
// use an in-memory fake with scripted frames and recorded sends.
//
// Every blocking wait of a link wakes on the process's pending interrupt or
// exit request and then throws nerio::Interrupted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nerio/slac/homeplug.hpp"
#include "nerio/slac/mac_address.hpp"

namespace nerio::slac {

using Bytes = std::vector<uint8_t>;

class Link {
  public:
    virtual ~Link() = default;

    // Addresses callers put into the frames they build.
    MacAddress broadcast = BROADCAST_MAC;
    MacAddress local_peer = LOCAL_MANAGEMENT_MAC;
    MacAddress peer = LOCAL_MANAGEMENT_MAC;
    // The ethertype of the link's frames.
    uint16_t type = HOMEPLUG_ETHERTYPE;
    // The local modem's own address once it is known (its answer to a
    // version request); none before. Request/confirmation exchanges with the
    // local modem take confirmations from this address only.
    std::optional<MacAddress> modem;

    // The interface the link works on.
    virtual const std::string& interface() const noexcept = 0;
    // The interface's own MAC address (learnt when opened).
    virtual const MacAddress& host() const noexcept = 0;

    // Opens the link (an open link is closed first); returns its descriptor.
    virtual int open(bool poller = true) = 0;
    // Closes it; nothing when not open. Buffered bytes stay.
    virtual void close() noexcept = 0;
    virtual bool is_open() const noexcept = 0;
    // The descriptor for readiness waits, or -1 when not open. Never opens.
    virtual int fileno() const noexcept = 0;

    // Sends `frame` (destination address first) as one frame; returns the
    // byte count sent. OSError on failure.
    virtual std::size_t send(std::span<const uint8_t> frame) = 0;

    // One whole frame: the rest of the current one when bytes are buffered,
    // else the next frame received, waiting at most `timeout_s` seconds (none:
    // without limit). None when the time runs out; nothing is consumed then.
    virtual std::optional<Bytes> receive(std::optional<double> timeout_s) = 0;
    // Exactly `size` bytes from the byte stream of received frames, waiting
    // at most `timeout_ms` milliseconds for each frame (none: the link's
    // default). TimeoutError when a wait runs out; buffered bytes stay.
    virtual Bytes read(std::size_t size, std::optional<double> timeout_ms = std::nullopt) = 0;
    // Empties the receive buffer and returns what it held.
    virtual Bytes flush_read_buffer() = 0;
};

// Builds a link on an interface; the association machines open and reopen
// links of their own through it, and tests replace it with a fake.
using LinkFactory = std::function<std::unique_ptr<Link>(const std::string& interface)>;

// The real factory: a ControlSAP on the interface (opens nothing).
LinkFactory control_sap_factory();

}  // namespace nerio::slac
