// ZeroMQPollableEndpoint: what an endpoint offers the ZeroMQ endpoint
// reader, the one thread that polls every ZeroMQ endpoint of a node.
//
// fd_in() is the item polled for input (a ZeroMQ socket or a native
// descriptor), read_lazy() reads what is ready without waiting on the
// network. A ZeroMQ socket must not be used by two threads at once, and the
// reader polls it: an endpoint that also sends on that socket from other
// threads hands those sends to the reader through a second item,
// fd_handover(), whose readiness makes the reader call run_handover(). The
// reader tells the endpoint when its thread takes the socket over
// (attach_reader, before its first poll of it) and when it gives it back
// (detach_reader, after its last); in between, only the reader thread
// touches the socket.
#pragma once

#include <optional>
#include <variant>

#include <zmq.hpp>

namespace nerio::nbx {
class NBXReader;
}

namespace nerio::nbx::zmq {

using PollItem = std::variant<::zmq::socket_ref, int>;

class ZeroMQPollableEndpoint {
public:
    virtual ~ZeroMQPollableEndpoint() = default;

    // The item to poll for input; the same one every time.
    virtual PollItem fd_in() = 0;
    // Reads the input that is ready and delivers it.
    virtual void read_lazy(NBXReader& nbx_reader) = 0;

    // The descriptor that is readable while sends wait to be handed over,
    // none for an endpoint that only reads its polled socket.
    virtual std::optional<int> fd_handover() { return std::nullopt; }
    // Performs the sends waiting to be handed over (reader thread).
    virtual void run_handover() {}
    virtual void attach_reader() {}
    virtual void detach_reader() {}
};

}  // namespace nerio::nbx::zmq
