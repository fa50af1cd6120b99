/*
 * Waits for input on a set of descriptors and lets the endpoint registered under a ready one read
 * it and deliver it to the bus reader. The loop is in the base class, which calls back into
 * poller_ for the wait and accept for the reading. The endpoint table and the poller's items each
 * have their own lock; adding an endpoint or stopping also sets the interrupt event, which ends a
 * wait early.
 */
#include "nerio/nbx/zmq/reader.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace nerio::nbx::zmq {

namespace {

class NativePoller : public ItemPoller {
  public:
    void add(PollItem item) override {
        if (item.socket) throw TypeError("the native poller waits on descriptors only");
        std::lock_guard lk(mutex_);
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
    }
    void remove(PollItem item) override {
        std::lock_guard lk(mutex_);
        auto it = std::find(items_.begin(), items_.end(), item);
        if (it == items_.end()) throw KeyError(std::to_string(item.fd));
        items_.erase(it);
    }
    // Polls a copy of the list, so the lock is free during the wait and add or remove need not sit
    // it out; their changes count from the next call.
    std::vector<PollItem> poll(std::optional<double> timeout) override {
        std::vector<PollItem> items;
        {
            std::lock_guard lk(mutex_);
            items = items_;
        }
        std::vector<pollfd> fds;
        fds.reserve(items.size());
        for (const auto& i : items) fds.push_back(pollfd{i.fd, POLLIN, 0});
        // Rounding up keeps a short positive wait from becoming 0, which would not wait: 0.0004 s
        // gives 1 ms, 0.25 s gives 250.
        const int ms = !timeout        ? -1
                       : *timeout <= 0 ? 0
                                       : static_cast<int>(std::ceil(*timeout * 1000));
        const int n = ::poll(fds.data(), fds.size(), ms);
        std::vector<PollItem> ready;
        if (n < 0) {
            if (errno == EINTR) return ready;
            throw_os_error(errno, "poll");
        }
        for (std::size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) ready.push_back(items[k]);
        return ready;
    }

  private:
    std::mutex mutex_;
    std::vector<PollItem> items_;
};

}  // namespace

std::unique_ptr<ItemPoller> make_native_poller() {
    return std::make_unique<NativePoller>();
}

// The base is built before the members, so the callbacks reach poller_ through `this` and must not
// run until construction is done.
ZeroMQReader::ZeroMQReader(NBXReader& nbx_reader, std::optional<std::string> name,
                           std::unique_ptr<ItemPoller> poller)
    : utils::PollerLoop<PollItem, int>(
          is_running_,
          [this](std::optional<double> timeout, utils::Kwargs&) {
              utils::PollerLoop<PollItem, int>::Ready out;
              for (const auto& item : poller_->poll(timeout)) out.emplace_back(item, 1);
              return out;
          },
          [this](const PollItem& key, const int&, utils::Kwargs&) { return accept(key); }),
      name_(std::move(name)),
      nbx_reader_(nbx_reader),
      poller_(poller ? std::move(poller) : make_native_poller()) {
    // Polled like an endpoint but without a table entry, so accept returns false for it.
    poller_->add(PollItem{nullptr, interrupt_event().fileno()});
}

bool ZeroMQReader::is_compatible_endpoint(Endpoint& endpoint) {
    return dynamic_cast<ZeroMQPollableEndpoint*>(&endpoint) != nullptr;
}

void ZeroMQReader::add_endpoint(Endpoint& endpoint) {
    auto* ep = dynamic_cast<ZeroMQPollableEndpoint*>(&endpoint);
    if (!ep) throw TypeError("not an endpoint this reader can poll");
    const PollItem item = ep->fd_in();
    {
        // The table comes first: once the poller has the item it may be reported, and accept must
        // then find its endpoint.
        std::lock_guard lk(mutex_);
        endpoints_read_[item] = ep;
    }
    poller_->add(item);
    interrupt_event().set();
}

void ZeroMQReader::remove_endpoint(Endpoint& endpoint) {
    auto* ep = dynamic_cast<ZeroMQPollableEndpoint*>(&endpoint);
    if (!ep) throw TypeError("not an endpoint this reader can poll");
    const PollItem item = ep->fd_in();
    // If this throws for an unknown item, the table stays as it was. A poll under way may still
    // report a removed item; once it is erased, accept returns false.
    poller_->remove(item);
    std::lock_guard lk(mutex_);
    endpoints_read_.erase(item);
}

std::size_t ZeroMQReader::endpoint_count() const {
    std::lock_guard lk(mutex_);
    return endpoints_read_.size();
}

bool ZeroMQReader::accept(const PollItem& key) {
    ZeroMQPollableEndpoint* ep = nullptr;
    {
        // Only the lookup is locked, so a long read_lazy does not hold up add_endpoint or
        // endpoint_count.
        std::lock_guard lk(mutex_);
        auto it = endpoints_read_.find(key);
        if (it != endpoints_read_.end()) ep = it->second;
    }
    if (!ep) return false;
    ep->read_lazy(nbx_reader_);
    return true;
}

void ZeroMQReader::stop(bool /*join*/) {
    // Flag before event, so the loop that the event wakes already finds it lowered.
    is_running_ = false;
    interrupt_event().set();
}

ThreadedZeroMQReader::ThreadedZeroMQReader(NBXReader& nbx_reader, std::optional<std::string> name,
                                           std::unique_ptr<ItemPoller> poller)
    : ZeroMQReader(nbx_reader, std::move(name), std::move(poller)),
      thread_([this] { loop(); }, "ZeroMQ Reader Thread") {}

ThreadedZeroMQReader::~ThreadedZeroMQReader() {
    // The thread uses the poller and table of the base, so it is stopped here, while they still
    // exist.
    ZeroMQReader::stop(false);
    thread_.stop(true);
}

void ThreadedZeroMQReader::start() {
    is_running_ = true;
    thread_.start();
}

void ThreadedZeroMQReader::stop(bool join) {
    ZeroMQReader::stop(join);
    thread_.stop(join);
}

}  // namespace nerio::nbx::zmq
