/*
 * Gives a ZeroMQ socket a plain epoll descriptor that stays readable while input waits. ZeroMQ's
 * own descriptor signals changes only, so it shares the epoll set with an eventfd that is kept
 * readable as long as input is left. Using the socket can consume a notification, so sending and
 * replacing both end by working out that state again. One mutex guards the socket, the held input
 * and the wake state; the methods ending in _locked expect it to be taken already.
 */
#include "nerio/nbx/zmq/polled_socket.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "nerio/utils/errors.hpp"

namespace nerio::nbx::zmq::detail {

PolledSocket::PolledSocket(::zmq::socket_t socket) : socket_(std::move(socket)) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw_os_error(errno, "epoll_create1");
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        // The error number is saved before ::close can change it. The destructor does not run when
        // a constructor throws, so the descriptors are closed by hand.
        const int err = errno;
        ::close(epoll_fd_);
        throw_os_error(err, "eventfd");
    }
    const int zfd = socket_.get(::zmq::sockopt::fd);
    for (int fd : {zfd, wake_fd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            const int err = errno;
            ::close(wake_fd_);
            ::close(epoll_fd_);
            throw_os_error(err, "epoll_ctl");
        }
    }
    // Input may have arrived before the descriptor was watched, so readiness is worked out once
    // here rather than left to the next notification.
    std::lock_guard lk(mutex_);
    update_readiness_locked();
}

PolledSocket::~PolledSocket() {
    // The socket goes first, because close may still read the eventfd to clear the wake state.
    close(0);
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

void PolledSocket::set_wake_locked(bool on) {
    // wake_on_ mirrors the eventfd, whose counter is therefore 0 or 1: one write makes it
    // readable, one read takes it back to 0.
    if (on == wake_on_) return;
    if (on) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    } else {
        std::uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
    }
    wake_on_ = on;
}

void PolledSocket::update_readiness_locked() {
    if (socket_.handle() == nullptr) {
        set_wake_locked(false);
        return;
    }
    // Reading ZMQ_EVENTS also takes the pending notifications off ZMQ_FD.
    const int events = socket_.get(::zmq::sockopt::events);
    // Held input counts too: it has already left the socket, so ZeroMQ would no longer report it.
    set_wake_locked(!held_.empty() || (events & ZMQ_POLLIN) != 0);
}

bool PolledSocket::receive_locked(std::vector<std::string>& frames) {
    frames.clear();
    ::zmq::message_t m;
    // False means that no message was waiting. Readiness is not updated here, so that is left to
    // the caller.
    if (!socket_.recv(m, ::zmq::recv_flags::dontwait)) return false;
    frames.emplace_back(static_cast<const char*>(m.data()), m.size());
    // The parts of one message arrive together: the rest is there.
    while (m.more() && socket_.recv(m, ::zmq::recv_flags::dontwait))
        frames.emplace_back(static_cast<const char*>(m.data()), m.size());
    return true;
}

bool PolledSocket::try_send(const std::vector<std::string>& frames) {
    std::lock_guard lk(mutex_);
    if (socket_.handle() == nullptr) throw OSError(ENOTSOCK, "the endpoint is closed");
    // Stays true for an empty list of frames, which sends nothing.
    bool queued = true;
    try {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto flags = ::zmq::send_flags::dontwait;
            if (i + 1 < frames.size()) flags = flags | ::zmq::send_flags::sndmore;
            // ZeroMQ takes every part of a message whose first part it took:
            // only the first can be refused.
            if (!socket_.send(::zmq::const_buffer(frames[i].data(), frames[i].size()), flags)) {
                queued = false;
                break;
            }
        }
    } catch (...) {
        // A failed send may have consumed an input notification as well, so readiness is updated
        // on this path too.
        update_readiness_locked();
        throw;
    }
    update_readiness_locked();
    return queued;
}

void PolledSocket::close(int linger) {
    std::lock_guard lk(mutex_);
    // A repeated close, such as the destructor's after an explicit one, ends here.
    if (socket_.handle() == nullptr) return;
    // A socket whose context is shutting down refuses every option (ETERM,
    // its linger no longer matters) and must still be closed: the
    // context's end waits for it.
    if (zmq_setsockopt(socket_.handle(), ZMQ_LINGER, &linger, sizeof linger) != 0 &&
        zmq_errno() != ETERM)
        throw ::zmq::error_t();
    socket_.close();
    held_.clear();
    set_wake_locked(false);
}

void PolledSocket::watch_locked(int op) {
    const int zfd = socket_.get(::zmq::sockopt::fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = zfd;
    if (epoll_ctl(epoll_fd_, op, zfd, &ev) != 0) throw_os_error(errno, "epoll_ctl");
}

void PolledSocket::replace(::zmq::socket_t fresh) {
    std::lock_guard lk(mutex_);
    // A closed socket stays closed: the new one is discarded and not taken over.
    if (socket_.handle() == nullptr) {
        fresh.set(::zmq::sockopt::linger, 0);
        fresh.close();
        return;
    }
    // The old descriptor has to leave the epoll set while the old socket can still be asked for
    // it.
    watch_locked(EPOLL_CTL_DEL);
    socket_.set(::zmq::sockopt::linger, 0);
    socket_.close();
    held_.clear();
    socket_ = std::move(fresh);
    watch_locked(EPOLL_CTL_ADD);
    update_readiness_locked();
}

void PolledSocket::rethrow_as_input_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception&) {
        // The original exception travels inside the new one. Something thrown that is not a
        // std::exception passes through unchanged.
        throw utils::InputHandlingError(std::current_exception());
    }
}

std::size_t PolledSocket::held() const {
    std::lock_guard lk(mutex_);
    return held_.size();
}

bool PolledSocket::closed() const {
    std::lock_guard lk(mutex_);
    return socket_.handle() == nullptr;
}

}  // namespace nerio::nbx::zmq::detail
