/*
 * Makes a pair of file descriptors behave like a socket with timeouts, peer addresses and a count
 * of unread bytes, and joins two pipes into a connected pair of such sockets. A send writes in
 * parts, each under the receiving socket's `lock_`, and adds the part to the receiver's
 * `len_to_read_`; a receive waits in poll without that lock, then reads and subtracts under it.
 * `fd_guard_` is held shared while descriptors are in use and exclusively while they are closed.
 * Closing sets `is_closed_`, then signals `wake_fd_` to end the waits, and only then takes that
 * guard. Where locks nest, `lock_` comes before `fd_guard_` or `fields_mutex_`.
 */
#include "nerio/utils/piped_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::utils {

namespace {

logging::Logger& logger() {
    static logging::Logger& l = logging::get_logger("nerio.utils.toolkit");
    return l;
}

// Asked before logging contents, so that bytes are not rendered as text for a message that nobody
// gets.
bool debug_on() {
    return logger().is_enabled_for(logging::DEBUG);
}

const char* truth(bool b) {
    return b ? "True" : "False";
}

std::string text_of(const std::optional<std::string>& v) {
    return v ? *v : "None";
}

std::string text_of(const std::optional<double>& v) {
    return v ? fmt::format("{}", *v) : "None";
}

// Blocks SIGPIPE on this thread around a write, so that a write into a pipe
// whose reading end is closed comes back as EPIPE instead of ending the
// process; a SIGPIPE raised by that write is taken back before unblocking.
class SigpipeHold {
  public:
    SigpipeHold() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // Read after blocking: a SIGPIPE already pending came from elsewhere and must stay pending
        // for its owner.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    // Must run before the destructor restores the mask, or the pending signal would be delivered
    // then. The zero timeout makes it return at once when no signal is waiting, as after a send
    // with MSG_NOSIGNAL; only an interruption repeats it.
    void write_failed(int err) {
        if (err != EPIPE || was_pending_) return;
        const timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ~SigpipeHold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

  private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
};

using Clock = std::chrono::steady_clock;

// Milliseconds for poll until `deadline`, rounded up so that a wait never
// ends before the deadline; capped at INT_MAX (the caller loops).
int poll_ms_until(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // With 0.4 ms left this gives 1; rounding down would give 0 and make the caller spin until the
    // deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

// Takes over both descriptors, even when it throws: the destructor does not run for a half-built
// object, so the failure path closes them itself.
PipedSocket::PipedSocket(int read_fd, int write_fd, Address identity)
    : read_fd_(read_fd), write_fd_(write_fd), identity_(std::move(identity)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        // Kept because the close calls below may overwrite errno.
        const int err = errno;
        ::close(read_fd_);
        ::close(write_fd_);
        throw_os_error(err, "eventfd");
    }
    // Writes must not wait for room while the receiver's lock is held, yet
    // the caller's open file keeps its flags: a socket is written with
    // MSG_DONTWAIT, a pipe through a non-blocking open file of our own.
    struct stat st {};
    if (::fstat(write_fd_, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) {
            write_is_socket_ = true;
        } else if (S_ISFIFO(st.st_mode)) {
            // Opening the /proc entry creates a new open file for the same pipe, so O_NONBLOCK
            // applies to it alone; a duplicated descriptor would share its flags with the
            // caller's. If the open fails, the descriptor stays negative and write_some polls
            // before it writes.
            const std::string path = "/proc/self/fd/" + std::to_string(write_fd_);
            own_write_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
}

PipedSocket::~PipedSocket() {
    // The exchange keeps descriptors that close() has already closed from being closed again, when
    // their numbers may belong to other files.
    if (!is_closed_.exchange(true)) {
        ::close(read_fd_);
        ::close(write_fd_);
        if (own_write_fd_ >= 0) ::close(own_write_fd_);
    }
    // Not closed by close(), as a wait it has just woken may still be polling this descriptor.
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string PipedSocket::str() const {
    return "PipedSocket[" + text_of(identity_) + "]";
}

void PipedSocket::settimeout(std::optional<double> timeout) {
    std::lock_guard lk(fields_mutex_);
    timeout_ = timeout;
}

std::optional<double> PipedSocket::gettimeout() const {
    std::lock_guard lk(fields_mutex_);
    return timeout_;
}

void PipedSocket::setblocking(bool blocking) {
    // No timeout means waiting without end; zero means not waiting at all.
    settimeout(blocking ? std::nullopt : std::optional<double>(0.0));
}

PipedSocket::Address PipedSocket::recv_peer_addr() const {
    std::lock_guard lk(fields_mutex_);
    return recv_peer_addr_;
}

PipedSocket::Address PipedSocket::sent_peer_addr() const {
    std::lock_guard lk(fields_mutex_);
    return sent_peer_addr_;
}

// Runs `body` under `lock_` and passes its exceptions on. The release message is logged just
// before the lock is really given up, which happens when `lk` goes out of scope.
template <class Body>
void PipedSocket::lock_log(const char* name, Body&& body) {
    logger().debug("({}) {} tries to get lock", str(), name);
    std::unique_lock lk(lock_);
    logger().debug("({}) {} got lock", str(), name);
    try {
        body();
    } catch (...) {
        logger().debug("({}) {} releases lock", str(), name);
        throw;
    }
    logger().debug("({}) {} releases lock", str(), name);
}

PipedSocket::Wait PipedSocket::wait_readable(std::optional<double> timeout) {
    // Keeps the descriptors open during the poll, since close() needs this guard exclusively
    // before it closes them. The flag is looked at after locking because it is set before the
    // descriptors go.
    std::shared_lock fd(fd_guard_);
    if (is_closed_) return Wait::closed;
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        // The deadline is fixed once, so interrupted or capped polls do not lengthen the wait.
        deadline = Clock::now() + wait_duration<Clock::duration>(*timeout);
    }
    for (;;) {
        pollfd p[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ms = deadline ? poll_ms_until(*deadline) : -1;
        const int r = ::poll(p, 2, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "poll");
        }
        // Readable data wins over a close seen in the same poll. Any event counts, a hang-up or
        // error included, and the read that follows then tells which it was.
        if (p[0].revents != 0) return Wait::ready;
        if (p[1].revents != 0) return Wait::closed;
        if (deadline && Clock::now() >= *deadline) return Wait::timed_out;
    }
}

PipedSocket::Bytes PipedSocket::recv(std::int64_t bufsize, int /*flags*/) {
    // One timeout is used for the whole call, even if another thread changes it meanwhile.
    const auto timeout = gettimeout();
    logger().debug("({}) reading, bufsize={}, timeout={}, closed={}", str(), bufsize,
                   text_of(timeout), truth(is_closed_));
    if (is_closed_) {
        throw RuntimeError(
            "PipedSocket is closed. It is an error to call recv on a socket you should now is "
            "closed");
    }
    Wait w;
    try {
        w = wait_readable(timeout);
    } catch (const OSError&) {
        // A failure while the socket is being closed counts as the close, so the caller gets an
        // empty result and not an error.
        if (!is_closed_) throw;
        w = Wait::closed;
    }
    if (w == Wait::closed) {
        logger().debug("({}) returning empty as we are closed", str());
        return {};
    }
    const bool ready = w == Wait::ready;
    logger().debug("({}) select returned. rlist={}, len_to_read={}, closed={}", str(),
                   ready ? "[" + str() + "]" : std::string("[]"), len_to_read_.load(),
                   truth(is_closed_));
    if (!ready) {
        // A positive timeout that ran out and a zero timeout without data raise different errors,
        // as callers of sockets expect.
        if (timeout && *timeout > 0) {
            logger().debug("({}) select timed out", str());
            throw TimeoutError(std::string{});
        }
        throw BlockingIOError(std::string{});
    }
    Bytes data;
    lock_log("recv", [&] {
        // Looked at again, as a close may have come between the wait and getting the lock; the
        // descriptor would then be invalid.
        if (is_closed_) {
            logger().debug("({}) returning empty as we are closed", str());
            return;
        }
        if (bufsize < 0) throw_os_error(EINVAL, "read");
        data.resize(static_cast<std::size_t>(bufsize));
        ssize_t n;
        do {
            n = ::read(read_fd_, data.data(), data.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw_os_error(errno, "read");
        // A read may bring less than asked for, and nothing at the end of the stream, so the
        // buffer is cut to what came.
        data.resize(static_cast<std::size_t>(n));
        // The atomic subtraction yields the new count: with 10 bytes unread and a `bufsize` of 4,
        // 4 are returned and 6 remain.
        const auto remaining = len_to_read_ -= n;
        if (debug_on()) {
            logger().debug("({}) recv has read {} (remaining={}): {}", str(), n, remaining,
                           text::bytes_repr(data));
        }
    });
    return data;
}

std::pair<PipedSocket::Bytes, PipedSocket::Address> PipedSocket::recvfrom(std::int64_t bufsize,
                                                                          int flags) {
    auto data = recv(bufsize, flags);
    // The peer is kept once per socket, not with each message: it is the sender of the latest
    // write, even if the bytes read came earlier.
    return {std::move(data), recv_peer_addr()};
}

std::pair<std::size_t, PipedSocket::Address> PipedSocket::recvfrom_into(
    std::span<std::uint8_t> buffer, std::size_t /*nbytes*/, int flags) {
    // The buffer's size is the limit and `nbytes` is ignored. A receive returns at most that many
    // bytes, so the copy stays inside the buffer.
    auto [data, peer] = recvfrom(static_cast<std::int64_t>(buffer.size()), flags);
    std::copy(data.begin(), data.end(), buffer.begin());
    return {data.size(), std::move(peer)};
}

PipedSocket::Bytes PipedSocket::recvall() {
    // Asks for the count as it is now; bytes that arrive later stay for the next receive.
    return recv(len_to_read_);
}

void PipedSocket::flush() {
    // With nothing unread, even a receive of zero bytes would wait for data, so it is left out.
    if (len_to_read_ != 0) recvall();
    std::lock_guard lk(fields_mutex_);
    recv_peer_addr_.reset();
}

void PipedSocket::update_from(const PipedSocket& source, std::int64_t len_sent) {
    len_to_read_ += len_sent;
    std::lock_guard lk(fields_mutex_);
    recv_peer_addr_ = source.identity_;
}

void PipedSocket::write_context(const std::function<void(const UpdateCallback&)>& body) {
    // Called by the sending socket on its receiver. The callback records the sender's own identity
    // and ignores the address given to the send.
    const UpdateCallback update = [this](const PipedSocket& source, std::int64_t len_sent,
                                         const Address&) { update_from(source, len_sent); };
    lock_log("write_context", [&] { body(update); });
}

// Writes what fits without waiting and returns the count; 0 means that there is no room. It must
// not block, because the caller usually holds the receiver's lock, which the receiver needs to
// drain the pipe.
std::size_t PipedSocket::write_some(std::span<const std::uint8_t> bytes) {
    std::shared_lock fd(fd_guard_);
    if (is_closed_) throw RuntimeError("PipedSocket is closed");
    SigpipeHold hold;
    ssize_t n;
    do {
        if (write_is_socket_) {
            n = ::send(write_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (own_write_fd_ >= 0) {
            n = ::write(own_write_fd_, bytes.data(), bytes.size());
        } else {
            // No open file of our own (no /proc): write only what surely
            // fits. A pipe that reports room takes PIPE_BUF bytes at once.
            pollfd p{write_fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, 0);
            if (r < 0 && errno != EINTR) throw_os_error(errno, "poll");
            // An interrupted poll counts as no room, and the caller tries again after waiting.
            if (r <= 0) return 0;
            n = ::write(write_fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        }
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Saved first, since taking back the signal may change errno.
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    hold.write_failed(err);
    throw_os_error(err, "write");
}

// Waits without a time limit: the socket's timeout governs receives only.
void PipedSocket::wait_for_room() {
    std::shared_lock fd(fd_guard_);
    for (;;) {
        // Checked in each round, because a wake-up by close() ends the poll without room. The
        // event is never read back, so it stays set and wakes every waiter.
        if (is_closed_) throw RuntimeError("PipedSocket is closed");
        pollfd p[2] = {{write_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "poll");
        }
        // Room, or an error the next write reports (the reading end closed).
        if (p[0].revents != 0) return;
    }
}

std::size_t PipedSocket::send(std::span<const std::uint8_t> bytes, int /*flags*/, Address address) {
    if (is_closed_) throw RuntimeError("PipedSocket is closed");
    // The bytes go in parts that fit into the pipe. Each part is written and
    // accounted for under the receiver's lock, so a receive never sees bytes
    // whose bookkeeping is missing; the wait for room happens outside that
    // lock, so the receiver can drain the pipe meanwhile.
    std::size_t sent = 0;
    bool first = true;
    // The first round runs for empty input too, so that the peers' addresses are recorded even
    // when no byte is sent. If it takes 4096 of 10000 bytes, the next part starts at offset 4096
    // with 5904 left.
    while (first || sent < bytes.size()) {
        std::size_t n = 0;
        auto write_part = [&](const UpdateCallback& update) {
            n = write_some(bytes.subspan(sent));
            // A later round that wrote nothing has nothing new to record.
            if (n == 0 && !first) return;
            {
                std::lock_guard lk(fields_mutex_);
                sent_peer_addr_ = address;
            }
            if (update) update(*this, static_cast<std::int64_t>(n), address);
        };
        // The peer is a plain pointer and must live as long as this socket sends. Without one
        // there is no count to keep, and the empty callback is skipped.
        if (send_peer_ != nullptr) {
            send_peer_->write_context(write_part);
        } else {
            write_part(UpdateCallback{});
        }
        first = false;
        sent += n;
        if (sent < bytes.size()) wait_for_room();
    }
    if (debug_on()) {
        logger().debug("({}) Sent to {}, len={}: {}", str(), text_of(address), sent,
                       text::bytes_repr(bytes));
    }
    return sent;
}

std::size_t PipedSocket::sendto(std::span<const std::uint8_t> bytes, Address address, int flags) {
    return send(bytes, flags, std::move(address));
}

void PipedSocket::close() {
    logger().debug("({}) closing, closed={}", str(), truth(is_closed_));
    if (is_closed_) return;
    lock_log("close", [&] {
        // Two closes racing past the first look: only one closes.
        if (is_closed_.exchange(true)) return;
        logger().debug("({}) now officially closed={}", str(), truth(is_closed_));
        const std::uint64_t one = 1;
        // The wake-up must precede the exclusive lock: a thread waiting in poll holds the guard
        // shared and might otherwise never let go.
        [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
        // Waits until no send and no receive uses the descriptors any more.
        std::unique_lock fd(fd_guard_);
        if (::close(read_fd_) != 0) throw_os_error(errno, "close");
        if (::close(write_fd_) != 0) throw_os_error(errno, "close");
        if (own_write_fd_ >= 0 && ::close(own_write_fd_) != 0) throw_os_error(errno, "close");
        logger().debug("({}) file descriptors also closed", str());
    });
}

BidirectionalPipedSocket::BidirectionalPipedSocket(std::string a_identity, std::string b_identity) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
    // pipe2 puts the reading end first and the writing end second.
    fds_a_to_b_ = {p[0], p[1]};
    if (::pipe2(p, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fds_a_to_b_[0]);
        ::close(fds_a_to_b_[1]);
        throw_os_error(err, "pipe");
    }
    fds_b_to_a_ = {p[0], p[1]};
    try {
        // Each socket reads from one pipe and writes to the other. A PipedSocket whose
        // construction fails closes the two ends it was given, so only the other two are closed
        // here.
        a_socket_ =
            std::make_unique<PipedSocket>(fds_b_to_a_[0], fds_a_to_b_[1], std::move(a_identity));
    } catch (...) {
        ::close(fds_a_to_b_[0]);
        ::close(fds_b_to_a_[1]);
        throw;
    }
    b_socket_ =
        std::make_unique<PipedSocket>(fds_a_to_b_[0], fds_b_to_a_[1], std::move(b_identity));
    // Each socket does its bookkeeping in the other through a plain pointer. Both belong to this
    // object, so the pointers hold while it lives.
    a_socket_->set_send_context(b_socket_.get());
    b_socket_->set_send_context(a_socket_.get());
}

void BidirectionalPipedSocket::close() {
    a_socket_->close();
    b_socket_->close();
}

}  // namespace nerio::utils
