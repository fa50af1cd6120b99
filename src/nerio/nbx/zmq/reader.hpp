// The sub-reader that reads a node's ZeroMQ endpoints on one thread,
// "ZeroMQ Reader Thread": it waits until one of its endpoints has input,
// then lets that endpoint read it and deliver it to the bus reader.
//
// The readiness wait is a pluggable ItemPoller so that this module needs no
// ZeroMQ itself: the endpoints' module supplies the poller over ZeroMQ
// sockets and native descriptors; the native one here waits on descriptors
// only. Each readiness report of an endpoint leads to one read_lazy call.
// An error raised by read_lazy is printed on standard output (its kind and
// message) and the loop goes on.
//
// add_endpoint/remove_endpoint/stop run on the caller's thread while the
// loop runs on the reader thread: the endpoint table and the poller's
// registrations are guarded, and a poll in progress works on the
// registrations made before it began (add_endpoint wakes it).
#pragma once

#include <atomic>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nerio/nbx/reader.hpp"
#include "nerio/utils/poller.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::nbx::zmq {

// What the reader polls for input: a ZeroMQ socket handle (as the ZeroMQ
// library knows it) or, when `socket` is null, a native descriptor.
struct PollItem {
    void* socket = nullptr;
    int fd = -1;
    auto operator<=>(const PollItem&) const = default;
};

// How many messages one read_lazy call takes at most: a busy endpoint is
// read in batches (one wake-up and one readiness check per batch), yet
// cannot keep the reader from the other endpoints for long.
inline constexpr std::size_t kReadBatch = 128;

// An endpoint the reader can poll.
class ZeroMQPollableEndpoint : public Endpoint {
  public:
    // The item to poll for input; the same each time.
    virtual PollItem fd_in() = 0;
    // Reads the input that is ready (without waiting on the network, at
    // most kReadBatch messages) and delivers it.
    virtual void read_lazy(NBXReader& nbx_reader) = 0;
};

// A readiness wait over poll items. Implementations are thread-safe: one
// thread polls while another adds or removes items.
class ItemPoller {
  public:
    virtual ~ItemPoller() = default;
    // Registers for input; an item already registered keeps one registration.
    virtual void add(PollItem item) = 0;
    // KeyError when the item is not registered (nothing changes then).
    virtual void remove(PollItem item) = 0;
    // The items ready for input, in registration order; waits at most
    // `timeout` seconds (none: without limit, 0: only looks).
    virtual std::vector<PollItem> poll(std::optional<double> timeout) = 0;
};

// poll(2) over native descriptors; a ZeroMQ socket item is refused with
// TypeError.
std::unique_ptr<ItemPoller> make_native_poller();

class ZeroMQReader : public utils::PollerLoop<PollItem, int>, public AbstractEndpointReader {
  public:
    // `poller` defaults to the native one.
    ZeroMQReader(NBXReader& nbx_reader, std::optional<std::string> name = std::nullopt,
                 std::unique_ptr<ItemPoller> poller = nullptr);

    bool is_compatible_endpoint(Endpoint& endpoint) override;
    void add_endpoint(Endpoint& endpoint) override;
    void remove_endpoint(Endpoint& endpoint) override;
    // Lowers the run flag and wakes the loop; the threaded reader then
    // stops its thread.
    void stop(bool join = true) override;

    const std::optional<std::string>& node_name() const { return name_; }
    std::size_t endpoint_count() const;

  protected:
    bool accept(const PollItem& key);
    std::atomic<bool> is_running_{false};

  private:
    std::optional<std::string> name_;
    NBXReader& nbx_reader_;
    std::unique_ptr<ItemPoller> poller_;
    mutable std::mutex mutex_;
    std::map<PollItem, ZeroMQPollableEndpoint*> endpoints_read_;
};

class ThreadedZeroMQReader : public ZeroMQReader {
  public:
    explicit ThreadedZeroMQReader(NBXReader& nbx_reader,
                                  std::optional<std::string> name = std::nullopt,
                                  std::unique_ptr<ItemPoller> poller = nullptr);
    ~ThreadedZeroMQReader() override;

    void start() override;
    void stop(bool join = true) override;
    std::string name() const override { return thread_.name(); }
    std::optional<std::uint64_t> ident() const override { return thread_.ident(); }
    void join(std::optional<double> timeout = std::nullopt) override { thread_.join(timeout); }
    bool is_alive() const override { return thread_.is_alive(); }

  private:
    utils::EasyThread thread_;
};

}  // namespace nerio::nbx::zmq
