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
// otherwise. A message is never left unnoticed after a send.
//
// A readiness report is best served by drain(): it takes the messages
// that are there, up to a batch, under one hold of the lock and checks the
// readiness once at the end, so a busy socket costs one wake-up and one
// readiness check per batch rather than per message.
#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "nerio/utils/poller.hpp"

namespace nerio::nbx::zmq::detail {

class PolledSocket {
  public:
    explicit PolledSocket(::zmq::socket_t socket);
    ~PolledSocket();
    PolledSocket(const PolledSocket&) = delete;
    PolledSocket& operator=(const PolledSocket&) = delete;

    // Readable while input may be waiting.
    int fd() const { return epoll_fd_; }

    // Takes up to `max` messages without waiting, under the lock, then
    // hands each, whole and in order, to `handle(frames)` on this thread
    // with the lock released (so `handle` may use this object). Returns how
    // many it handled. When `handle` throws, its message is gone: an
    // ordinary error passes on as utils::InputHandlingError (so the reading
    // loop reads on at once), anything else as it is; the messages taken
    // after the failed one are held, reported as readable, and handed out
    // first by the next drain. A failed receive passes on as it is; the
    // messages the batch holds by then are held in the same way.
    template <class F>
    std::size_t drain(std::size_t max, F&& handle);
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
    // Closes the socket with LINGER 0, dropping whatever it still holds in
    // either direction, and goes on with `fresh` in its place; fd() stays
    // the same. Nothing happens on a closed socket (`fresh` is closed).
    void replace(::zmq::socket_t fresh);
    // Messages taken from the socket and not handed out yet.
    std::size_t held() const;

  private:
    [[noreturn]] static void rethrow_as_input_error(std::exception_ptr error);
    // The next message, or false when none is there.
    bool receive_locked(std::vector<std::string>& frames);
    void update_readiness_locked();
    void watch_locked(int op);
    void set_wake_locked(bool on);

    mutable std::mutex mutex_;
    ::zmq::socket_t socket_;
    // Taken from the socket, not handled yet (a drain's handler failed).
    std::deque<std::vector<std::string>> held_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool wake_on_ = false;
};

template <class F>
std::size_t PolledSocket::drain(std::size_t max, F&& handle) {
    std::deque<std::vector<std::string>> batch;
    {
        std::lock_guard lk(mutex_);
        batch.swap(held_);
        if (socket_.handle() != nullptr) {
            std::vector<std::string> frames;
            bool drained = false;
            try {
                while (batch.size() < max) {
                    if (!receive_locked(frames)) {
                        drained = true;
                        break;
                    }
                    batch.push_back(std::move(frames));
                }
            } catch (...) {
                // (EINTR, ETERM.) What the batch took stays held, in order,
                // for the next drain.
                held_.swap(batch);
                if (!held_.empty()) set_wake_locked(true);
                throw;
            }
            // A refused don't-wait receive has just processed the socket's
            // commands (which also takes the notifications off ZMQ_FD) and
            // found nothing: no need to ask again.
            if (drained)
                set_wake_locked(false);
            else
                update_readiness_locked();
        }
    }
    std::size_t n = 0;
    while (!batch.empty()) {
        std::vector<std::string> frames = std::move(batch.front());
        batch.pop_front();
        ++n;
        try {
            handle(frames);
        } catch (...) {
            if (!batch.empty()) {
                std::lock_guard lk(mutex_);
                held_.insert(held_.begin(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
                set_wake_locked(true);
            }
            rethrow_as_input_error(std::current_exception());
        }
    }
    return n;
}

}  // namespace nerio::nbx::zmq::detail
