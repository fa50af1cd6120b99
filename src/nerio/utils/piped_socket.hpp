// Socket look-alikes over operating-system pipes.
//
// PipedSocket offers on a pair of pipe descriptors what a datagram-style
// socket offers: a descriptor for readiness waits, receives with a time-out or
// a blocking mode, sends, draining and close. It counts the bytes waiting for
// it and remembers who sent them. BidirectionalPipedSocket wires two of them
// over two pipes so that what one end sends the other end receives, the
// sender doing the receiver's bookkeeping under the receiver's lock.
//
// The transport is a byte stream: a receive returns whatever the pipe holds,
// up to the size asked for; message boundaries are lost.
//
// Every log line is at DEBUG on the toolkit logger "nerio.utils.toolkit".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nerio::utils {

class PipedSocket {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Address = std::optional<std::string>;
    // The receiving end's bookkeeping, run by a linked sender after each
    // write: (source, bytes written, address given to the send).
    using UpdateCallback =
        std::function<void(const PipedSocket& source, std::int64_t len_sent, const Address&)>;

    // Takes ownership of both descriptors (also when construction fails):
    // only close() and the destructor close them. Writes never block (the
    // flags of the caller's descriptor are left as they are): a send that
    // does not fit into the pipe waits for room without holding the
    // receiver's lock.
    PipedSocket(int read_fd, int write_fd, Address identity = std::nullopt);
    ~PipedSocket();
    PipedSocket(const PipedSocket&) = delete;
    PipedSocket& operator=(const PipedSocket&) = delete;

    // The read end: a readiness wait on it watches what can be received.
    int fileno() const { return read_fd_; }
    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }

    // Receive wait limit in seconds: none waits without limit, 0 only looks.
    void settimeout(std::optional<double> timeout);
    std::optional<double> gettimeout() const;
    // True: no limit; false: only look.
    void setblocking(bool blocking);

    // The bytes read, at most `bufsize`; empty at end of file or when the
    // socket was closed during the receive. RuntimeError on a closed socket,
    // TimeoutError (positive time-out) or BlockingIOError (time-out 0) when
    // nothing came. `flags` is ignored.
    Bytes recv(std::int64_t bufsize, int flags = 0);
    // recv, and the identity of the socket that last sent into this one.
    std::pair<Bytes, Address> recvfrom(std::int64_t bufsize, int flags = 0);
    // recvfrom of at most buffer.size() bytes, copied to the front of `buffer`.
    std::pair<std::size_t, Address> recvfrom_into(std::span<std::uint8_t> buffer,
                                                  std::size_t nbytes = 0, int flags = 0);
    // One receive of as many bytes as the count says are pending.
    Bytes recvall();
    // Drops the pending bytes (when the count says there are any) and forgets
    // the last sender.
    void flush();

    // Entered by a peer that sends into this socket: runs `body` with this
    // socket's update callback while holding this socket's lock.
    void write_context(const std::function<void(const UpdateCallback&)>& body);

    // Writes `bytes` and returns the count written (all of them unless an
    // error ends the send). RuntimeError "PipedSocket is closed" on a closed
    // socket; a failing write (the reading end closed: EPIPE) is an OSError.
    std::size_t send(std::span<const std::uint8_t> bytes, int flags = 0,
                     Address address = std::nullopt);
    std::size_t sendto(std::span<const std::uint8_t> bytes, Address address, int flags = 0);

    // Closes the socket once; later calls only log.
    void close();

    // "PipedSocket[<identity>]" ("PipedSocket[None]" without one).
    std::string str() const;

    // The socket whose write_context a send enters (none: no bookkeeping).
    void set_send_context(PipedSocket* receiver) { send_peer_ = receiver; }

    bool is_closed() const { return is_closed_; }
    std::int64_t len_to_read() const { return len_to_read_; }
    Address recv_peer_addr() const;
    Address sent_peer_addr() const;
    const Address& identity() const { return identity_; }

  private:
    enum class Wait { ready, timed_out, closed };

    template <class Body>
    void lock_log(const char* name, Body&& body);
    Wait wait_readable(std::optional<double> timeout);
    std::size_t write_some(std::span<const std::uint8_t> bytes);
    void wait_for_room();
    void update_from(const PipedSocket& source, std::int64_t len_sent);

    int read_fd_;
    int write_fd_;
    std::atomic<bool> is_closed_{false};
    std::atomic<std::int64_t> len_to_read_{0};
    Address recv_peer_addr_;
    Address sent_peer_addr_;
    Address identity_;
    std::optional<double> timeout_;
    std::recursive_mutex lock_;
    PipedSocket* send_peer_ = nullptr;

    // Guards the two peer addresses and the time-out (a leaf lock: nothing
    // else is taken while it is held).
    mutable std::mutex fields_mutex_;
    // Keeps the descriptors open while a send writes or waits for room, or a
    // receive waits for readiness: those take it shared, close takes it
    // exclusively, so a descriptor number is never used after close has
    // released it to the system for reuse.
    std::shared_mutex fd_guard_;
    // Written by close to wake the waits that hold fd_guard_.
    int wake_fd_ = -1;
    // How a write avoids blocking: send(MSG_DONTWAIT) on a socket, or a
    // non-blocking open file of our own on the same pipe.
    bool write_is_socket_ = false;
    int own_write_fd_ = -1;
};

class BidirectionalPipedSocket {
  public:
    explicit BidirectionalPipedSocket(std::string a_identity = "A", std::string b_identity = "B");
    BidirectionalPipedSocket(const BidirectionalPipedSocket&) = delete;
    BidirectionalPipedSocket& operator=(const BidirectionalPipedSocket&) = delete;

    // Closes a_socket, then b_socket.
    void close();

    PipedSocket& a_socket() { return *a_socket_; }
    PipedSocket& b_socket() { return *b_socket_; }
    // (read end, write end) of each pipe.
    std::array<int, 2> fds_a_to_b() const { return fds_a_to_b_; }
    std::array<int, 2> fds_b_to_a() const { return fds_b_to_a_; }

  private:
    std::array<int, 2> fds_a_to_b_{-1, -1};
    std::array<int, 2> fds_b_to_a_{-1, -1};
    std::unique_ptr<PipedSocket> a_socket_;
    std::unique_ptr<PipedSocket> b_socket_;
};

}  // namespace nerio::utils
