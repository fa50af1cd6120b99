/*
 * Takes received updates into messages and runs message callbacks from a polling loop.
 * update_message() stores the raw data, refreshes the timing entries and, for a message with a
 * "_callback" entry, queues the update; the loop wakes on the queue, and accept() hands a batch of
 * entries to run_callback(). The interrupt event shares the selector with the queue so that stop()
 * can end a wait. The threaded form runs this loop on its own thread beside sub-readers and
 * periodic functions.
 */
#include "nerio/nbx/reader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "nerio/utils/clock.hpp"

namespace nerio::nbx {

NBXReader::NBXReader(double lagging_threshold, WallClock wall_clock)
    : utils::PollerLoop<utils::SelectorKey>(
          is_running_,
          [this](std::optional<double> timeout, utils::Kwargs&) {
              return selector_.select(timeout);
          },
          [this](const utils::SelectorKey& key, const std::uint32_t&, utils::Kwargs&) {
              return accept(key);
          }),
      lagging_threshold_(lagging_threshold),
      wall_clock_(wall_clock ? std::move(wall_clock)
                             : WallClock([] { return utils::system_clock().wall(); })) {
    selector_.register_(queue_, utils::EVENT_READ);
    selector_.register_(interrupt_event(), utils::EVENT_READ);
}

void NBXReader::add_messages(const std::shared_ptr<void>& owner, MessagesCollectionPtr messages) {
    std::lock_guard lk(mutex_);
    std::erase_if(messages_, [](const auto& e) { return e.first.expired(); });
    for (auto& e : messages_) {
        // Neither ordering before the other means both share one control block, that is, the same
        // owner. This works on weak pointers without locking them, and a known owner gets its
        // collection replaced instead of a second entry.
        if (!e.first.owner_before(owner) && !owner.owner_before(e.first)) {
            e.second = std::move(messages);
            return;
        }
    }
    messages_.emplace_back(owner, std::move(messages));
}

std::size_t NBXReader::live_message_owners() const {
    std::lock_guard lk(mutex_);
    return static_cast<std::size_t>(std::count_if(
        messages_.begin(), messages_.end(), [](const auto& e) { return !e.first.expired(); }));
}

void NBXReader::add_reader(std::shared_ptr<AbstractEndpointReader> reader) {
    readers_.push_back(std::move(reader));
}

void NBXReader::remove_reader(const std::shared_ptr<AbstractEndpointReader>& reader) {
    auto it = std::find(readers_.begin(), readers_.end(), reader);
    if (it == readers_.end())
        throw ValueError("cannot remove the sub-reader: it is not registered with this bus reader");
    readers_.erase(it);
}

void NBXReader::add_endpoint(Endpoint& endpoint) {
    // Only the address is kept, so the endpoint must be removed before it is destroyed.
    // Sub-readers added later are not told of it, so register them first.
    endpoints_.push_back(&endpoint);
    for (const auto& r : readers_)
        if (r->is_compatible_endpoint(endpoint)) r->add_endpoint(endpoint);
    update_relative_timestamp_endpoint();
}

void NBXReader::remove_endpoint(Endpoint& endpoint) {
    auto it = std::find(endpoints_.begin(), endpoints_.end(), &endpoint);
    if (it == endpoints_.end())
        throw ValueError("cannot remove the endpoint: it is not registered with this bus reader");
    endpoints_.erase(it);
    for (const auto& r : readers_)
        if (r->is_compatible_endpoint(endpoint)) r->remove_endpoint(endpoint);
    update_relative_timestamp_endpoint();
}

// Recomputed from the whole list, since removing one such endpoint must not clear the flag while
// another remains.
void NBXReader::update_relative_timestamp_endpoint() {
    has_relative_timestamp_endpoint_ =
        std::any_of(endpoints_.begin(), endpoints_.end(),
                    [](const Endpoint* e) { return e->relative_timestamps(); });
}

void NBXReader::set_on_error(ErrorHook hook) {
    std::lock_guard lk(mutex_);
    on_error_ = std::move(hook);
}

void NBXReader::set_on_lagging(LaggingHook hook) {
    std::lock_guard lk(mutex_);
    on_lagging_ = std::move(hook);
}

// Reports a lag when it reaches the threshold and again once it has moved by at least the
// threshold since the last report; recovery is reported once as -1. With threshold 1, lags of 3,
// 3.5, 4.5 and 0.5 give 3, nothing, 4.5 and -1. The state is kept per calling thread.
void NBXReader::detect_lagging(double timestamp) {
    const double lag = wall_clock_() - timestamp;
    const auto thread = std::this_thread::get_id();
    LaggingHook hook;
    double report = 0;
    double last = 0;
    {
        std::lock_guard lk(mutex_);
        last = was_lagging_[thread];
        hook = on_lagging_;
    }
    if (lag >= lagging_threshold_) {
        if (std::fabs(lag - last) < lagging_threshold_) return;
        report = lag;
    } else {
        if (last == 0) return;
        report = -1;
    }
    // Called without the mutex, so the hook may itself replace the hooks.
    if (hook) hook(report);
    std::lock_guard lk(mutex_);
    was_lagging_[thread] = report < 0 ? 0 : report;
}

void NBXReader::update_message(const MessagePtr& message, double timestamp, DecodeFn decode_fn,
                               std::string raw_data) {
    const bool has_callback = message->contains("_callback");
    // Copied here because the queue entry below needs both objects as well.
    if (has_callback)
        message->store_raw(decode_fn, raw_data);
    else
        message->store_raw(std::move(decode_fn), std::move(raw_data));
    if (!has_relative_timestamp_endpoint_) detect_lagging(timestamp);
    // A first update uses its own timestamp as the previous one, giving a period of 0; after that,
    // 10.0 followed by 10.5 gives 500 milliseconds.
    const double last = message->number_entry("_last_received").value_or(timestamp);
    message->set_entry("_period", Json((timestamp - last) * 1000));
    message->set_entry("_last_received", Json(timestamp));
    // Queued last, so the callback finds the timing entries already updated.
    if (has_callback)
        queue_.append(CallbackEntry{message, std::move(decode_fn), std::move(raw_data)});
}

bool NBXReader::accept(const utils::SelectorKey& key) {
    if (key.fileobj != &queue_) return false;
    // Up to a batch per readiness report: one wait per batch instead of one
    // per update while updates keep coming.
    for (std::size_t n = 0; n < kCallbackBatch; ++n) {
        // A stop during a callback leaves the rest of the queue alone.
        if (n > 0 && !is_running_.load()) break;
        CallbackEntry entry;
        try {
            entry = queue_.popleft();
        } catch (const IndexError&) {
            break;  // readiness is a hint: another removal was first
        }
        run_callback(entry);
    }
    return true;
}

// Interrupted and ExitRequest pass on to the loop; other exceptions go to the error hook, so a
// failing callback does not by itself stop the later ones.
void NBXReader::run_callback(const CallbackEntry& entry) {
    try {
        if (!entry.message) throw TypeError("a queued update without its message");
        auto cb = entry.message->get("_callback");
        if (!cb) throw KeyError("_callback");
        if (const auto* fn = std::get_if<MessageCallback>(&*cb); fn && *fn)
            (*fn)(*entry.message, entry.decode_fn, entry.raw_data);
    } catch (const Interrupted&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (...) {
        ErrorHook hook;
        {
            std::lock_guard lk(mutex_);
            hook = on_error_;
        }
        if (hook) hook(std::current_exception());
    }
}

void NBXReader::start() {
    is_running_ = true;
}

void NBXReader::stop() {
    // Cleared before the event is set, so a loop woken by it finds the flag already false.
    is_running_ = false;
    interrupt_event().set();
}

// --- ThreadedNBXReader ---------------------------------------------------------

ThreadedNBXReader::ThreadedNBXReader(double lagging_threshold, WallClock wall_clock)
    : NBXReader(lagging_threshold, std::move(wall_clock)),
      thread_([this] { loop(); }, "NBX Callbacks") {}

ThreadedNBXReader::~ThreadedNBXReader() {
    // The callback thread uses this object, so it is stopped and joined before the members are
    // destroyed.
    NBXReader::stop();
    thread_.stop(true);
}

void ThreadedNBXReader::start() {
    NBXReader::start();
    // The callback thread starts before the sub-readers that can feed its queue; stop() goes
    // through the groups in the reverse order.
    thread_.start();
    for (const auto& r : readers_) r->start();
    for (const auto& p : periodic_threads_) p->start();
}

void ThreadedNBXReader::stop(bool join) {
    for (const auto& p : periodic_threads_) p->stop(join);
    for (const auto& r : readers_) r->stop(join);
    NBXReader::stop();
    thread_.stop(join);
}

bool ThreadedNBXReader::any_alive() const {
    return thread_.is_alive() ||
           std::any_of(readers_.begin(), readers_.end(),
                       [](const auto& r) { return r->is_alive(); }) ||
           std::any_of(periodic_threads_.begin(), periodic_threads_.end(),
                       [](const auto& p) { return p->is_alive(); });
}

void ThreadedNBXReader::join_all(std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // What is left of the time-out for the next thread (none: no limit).
    const auto left = [&]() -> std::optional<double> {
        if (!timeout) return std::nullopt;
        // Each join gets what the earlier ones left: with 5 seconds and 2 used, the next waits up
        // to 3, and once the time is spent it gets 0.
        return std::max(0.0,
                        *timeout - std::chrono::duration<double>(Clock::now() - start).count());
    };
    for (const auto& p : periodic_threads_) p->join(left());
    for (const auto& r : readers_) r->join(left());
    thread_.join(left());
}

// Only adds the thread; start() is what sets it running.
void ThreadedNBXReader::add_periodic_function(double dt, utils::NamedFunction<void()> func,
                                              std::function<void()> stop_func) {
    periodic_threads_.push_back(
        std::make_shared<utils::PeriodicThread>(dt, std::move(func), std::move(stop_func)));
}

}  // namespace nerio::nbx
