// SocketRelay: sends on a socket that the reader thread polls, made from
// any thread without ever using the socket from two threads at once.
//
// While no reader holds the socket, a send runs on the calling thread under
// the relay's lock. While a reader holds it (attach .. detach, both on the
// reader thread), a send is queued, the relay's event is set, and the
// caller waits until the reader thread has tried it (run_pending) and
// passes the outcome back: queued by ZeroMQ, refused for now (EAGAIN), or
// another ZeroMQ error. The frames go out as one multi-part message,
// exactly as given. detach() first runs what is still pending, so no send
// is ever left unanswered.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "nerio/utils/events.hpp"

namespace nerio::nbx::zmq::detail {

class SocketRelay {
public:
    explicit SocketRelay(::zmq::socket_t& socket) : socket_(socket) {}
    SocketRelay(const SocketRelay&) = delete;
    SocketRelay& operator=(const SocketRelay&) = delete;

    // One don't-wait attempt to queue `frames` as one message: true when
    // ZeroMQ took it, false when it refused with EAGAIN; any other ZeroMQ
    // error passes on (zmq::error_t).
    bool try_send(std::vector<std::string> frames);

    int fd() const { return wake_.fileno(); }
    bool attached() const;
    // Reader thread only.
    void attach();
    void detach();
    void run_pending();
    // After close: every later send fails with ENOTSOCK.
    void mark_closed();

private:
    struct Job;
    bool send_now(const std::vector<std::string>& frames);

    ::zmq::socket_t& socket_;
    mutable std::mutex mutex_;
    std::mutex send_mutex_;  // held while the socket is used for a send
    bool attached_ = false;
    bool closed_ = false;
    std::deque<std::shared_ptr<Job>> jobs_;
    utils::SelectableEvent wake_;
};

}  // namespace nerio::nbx::zmq::detail
