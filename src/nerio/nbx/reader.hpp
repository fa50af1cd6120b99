// The bus reader: the hub between the threads that read the bus and the code
// that reacts to received messages.
//
// Endpoints report each received update with update_message() on their
// sub-reader's thread. The reader stores the raw payload in the message
// (decoded on first read), checks how late the update is (lag detection,
// reported through on_lagging), keeps the message's `_period` and
// `_last_received` entries, and, when the message has a `_callback` entry,
// queues the update so that the callback runs on the reader's own thread
// "NBX Callbacks", never on a reading thread.
//
// Time stamps are wall-clock seconds since the epoch.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nerio/nbx/messages.hpp"
#include "nerio/utils/poller.hpp"
#include "nerio/utils/selectable_deque.hpp"
#include "nerio/utils/selector.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::nbx {

// An endpoint of the bus, as the bus reader sees it: it may declare
// relative time stamps (none of this system's do).
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual bool relative_timestamps() const { return false; }
};

// The interface of a sub-reader: a managed thread that reads endpoints of
// one kind.
class AbstractEndpointReader : public utils::ManagedThread {
  public:
    virtual bool is_compatible_endpoint(Endpoint& endpoint) = 0;
    virtual void add_endpoint(Endpoint& endpoint) = 0;
    virtual void remove_endpoint(Endpoint& endpoint) = 0;
};

// One queued update of a message with a callback.
struct CallbackEntry {
    MessagePtr message;
    DecodeFn decode_fn;
    std::string raw_data;
};

class NBXReader : public utils::PollerLoop<utils::SelectorKey> {
  public:
    using WallClock = std::function<double()>;
    using ErrorHook = std::function<void(std::exception_ptr)>;
    using LaggingHook = std::function<void(double tdiff)>;

    // `wall_clock`: seconds since the epoch (default: the system's).
    explicit NBXReader(double lagging_threshold = 0.2, WallClock wall_clock = {});
    virtual ~NBXReader() = default;

    utils::SelectableDeque<CallbackEntry>& queue() { return queue_; }

    // The registry of collections by owner; an entry goes with its owner.
    void add_messages(const std::shared_ptr<void>& owner, MessagesCollectionPtr messages);
    std::size_t live_message_owners() const;

    // Sub-readers are added before the endpoints they are to read.
    void add_reader(std::shared_ptr<AbstractEndpointReader> reader);
    // ValueError when not registered.
    void remove_reader(const std::shared_ptr<AbstractEndpointReader>& reader);
    // Hands the endpoint to every compatible sub-reader. The caller keeps
    // the endpoint alive while it is registered.
    void add_endpoint(Endpoint& endpoint);
    // ValueError when not registered, before any sub-reader is told.
    void remove_endpoint(Endpoint& endpoint);

    // One received update (on the reading thread).
    void update_message(const MessagePtr& message, double timestamp, DecodeFn decode_fn,
                        std::string raw_data);

    // The hooks: on_error on the callback thread with a callback's error;
    // on_lagging on the updating thread with the lag in seconds, or -1 when
    // that thread's lag has ended. Empty by default; set before start.
    void set_on_error(ErrorHook hook);
    void set_on_lagging(LaggingHook hook);

    // The run flag and the loop's wake-up; start runs no thread.
    virtual void start();
    virtual void stop();
    const std::atomic<bool>& running() const { return is_running_; }

  protected:
    void detect_lagging(double timestamp);
    // Runs the callbacks of up to kCallbackBatch queued updates.
    bool accept(const utils::SelectorKey& key);

    static constexpr std::size_t kCallbackBatch = 128;

    std::vector<std::shared_ptr<AbstractEndpointReader>> readers_;
    std::vector<Endpoint*> endpoints_;

  private:
    void update_relative_timestamp_endpoint();
    void run_callback(const CallbackEntry& entry);

    std::atomic<bool> is_running_{false};
    utils::SelectableDeque<CallbackEntry> queue_;
    utils::Selector selector_;
    double lagging_threshold_;
    WallClock wall_clock_;

    mutable std::mutex mutex_;  // hooks, lag state, registry
    ErrorHook on_error_;
    LaggingHook on_lagging_;
    std::map<std::thread::id, double> was_lagging_;
    std::vector<std::pair<std::weak_ptr<void>, MessagesCollectionPtr>> messages_;
    std::atomic<bool> has_relative_timestamp_endpoint_{false};
};

// The bus reader on its thread "NBX Callbacks", with its sub-readers and
// periodic functions.
class ThreadedNBXReader : public NBXReader, public utils::ManagedThread {
  public:
    explicit ThreadedNBXReader(double lagging_threshold = 0.2, WallClock wall_clock = {});
    ~ThreadedNBXReader() override;

    // The callback thread, then each sub-reader, then each periodic thread.
    void start() override;
    // Periodic threads, sub-readers (each with `join`), the callback loop's
    // flag and wake-up, then the callback thread (waited for with `join`).
    void stop(bool join) override;
    void stop() override { stop(true); }

    // A periodic thread calling `func` every `dt` seconds, started with the
    // next start().
    void add_periodic_function(double dt, utils::NamedFunction<void()> func,
                               std::function<void()> stop_func = {});

    // The thread interface is the callback thread's: `join` and `is_alive`
    // know nothing of the sub-readers and periodic threads.
    std::string name() const override { return thread_.name(); }
    std::optional<std::uint64_t> ident() const override { return thread_.ident(); }
    void join(std::optional<double> timeout = std::nullopt) override { thread_.join(timeout); }
    bool is_alive() const override { return thread_.is_alive(); }

    // Every thread of the reader: the callback thread, the sub-readers and
    // the periodic threads. join_all waits for them all, at most `timeout`
    // seconds in all (none: without limit), so that a caller can wait in
    // steps and do something else between them.
    bool any_alive() const;
    void join_all(std::optional<double> timeout = std::nullopt);

  private:
    utils::EasyThread thread_;
    std::vector<std::shared_ptr<utils::PeriodicThread>> periodic_threads_;
};

}  // namespace nerio::nbx
