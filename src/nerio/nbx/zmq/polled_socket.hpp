// PolledSocket: a ZeroMQ socket that the reading thread waits on through a
// native descriptor, while other threads may also send on it.
//
// The reader never touches the socket to wait: it polls fd(), an epoll
// descriptor over the socket's own notification descriptor (ZMQ_FD) and a
// wake-up eventfd. Every use of the socket (receive, send, the readiness
// check) happens under the object's lock, so the socket is used by one
// thread at a time. ZMQ_FD only signals that the socket's state may have
// changed; so after every use the readiness is checked again (ZMQ_EVENTS)
// and the wake-up is set while a message waits to be read, cleared
// otherwise. One readiness report can thus be served by reading one
// message, and a message is never left unnoticed after a send.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace nerio::nbx::zmq::detail {

class PolledSocket {
public:
    explicit PolledSocket(::zmq::socket_t socket);
    ~PolledSocket();
    PolledSocket(const PolledSocket&) = delete;
    PolledSocket& operator=(const PolledSocket&) = delete;

    // Readable while input may be waiting.
    int fd() const { return epoll_fd_; }

    // Every frame of the next message, received without waiting; empty
    // when none is there. A closed socket gives nothing.
    std::vector<std::string> receive();
    // One don't-wait attempt to queue `frames` as one message: true when
    // ZeroMQ took it, false when it refused with EAGAIN. Other ZeroMQ
    // errors pass on; on a closed socket OSError (ENOTSOCK).
    bool try_send(const std::vector<std::string>& frames);
    // Sets an option or reads one under the lock.
    template <class F>
    auto with_socket(F f) {
        std::lock_guard lk(mutex_);
        return f(socket_);
    }
    void close(int linger);
    bool closed() const;

private:
    void update_readiness_locked();
    void set_wake_locked(bool on);

    mutable std::mutex mutex_;
    ::zmq::socket_t socket_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool wake_on_ = false;
};

}  // namespace nerio::nbx::zmq::detail
