// CallInThreadObject<Object>: stands in front of a target object and runs
// the target's public operations on one thread of its own.
//
// A named call made through the proxy from another thread is queued, and the
// proxy's thread runs the queued calls one after the other in the order they
// were made. A call made on the proxy's own thread, a call whose name begins
// with "_" and any call made while the proxy is not running run at once on
// the calling thread instead. No result is handed back; a caller learns that
// its queued calls are done by waiting with sync().
//
//     auto modem = CallInThreadObject<Modem>::create(std::make_shared<Modem>(), "modem");
//     modem->call("set_power", &Modem::set_power, 12);   // queued
//     modem->sync();                                     // ... and done
//
// The proxy submits itself to the process-wide executor when it is created,
// without starting. It logs on the toolkit logger "nerio.utils.toolkit".
// Its thread owns the queue with the proxy, so a queued call may let go of
// the proxy's last owner.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::utils {

template <class Object>
class CallInThreadObject : public EasyThread {
  public:
    // Receives the error of a queued call on the proxy's thread; without it
    // such an error ends the proxy's thread through EasyThread's crash path.
    using Recover = std::function<void(std::exception_ptr)>;

    // Builds the proxy and submits it to the executor (not started). While
    // the executor is shut down: RuntimeError "We are closed, come back
    // never", and no proxy. Calls named in `silent` log at DEBUG.
    static std::shared_ptr<CallInThreadObject> create(std::shared_ptr<Object> target,
                                                      std::optional<std::string> name = {},
                                                      Recover recover = {},
                                                      std::vector<std::string> silent = {}) {
        std::shared_ptr<CallInThreadObject> proxy(new CallInThreadObject(
            std::move(target), std::move(name), std::move(recover), std::move(silent)));
        ManagedThreadsExecutor::instance().submit(proxy, false);
        return proxy;
    }

    ~CallInThreadObject() override {
        // From the proxy's own thread (a queued call let go of the last
        // owner) the worker ends by itself after that call.
        if (is_alive() && EasyThread::current() != this) stop(true);
    }

    // Calls `op` on the target with `args` (copied: a queued call runs
    // later), as `std::invoke(op, target, args...)`: a member function or
    // any callable taking the target first. `name` is the operation's name
    // in log lines and decides, by a leading "_", what runs locally. The
    // result is dropped. An error of a call run locally reaches the caller.
    template <class Op, class... Args>
    void call(std::string name, Op op, Args... args) {
        std::function<void()> fn = [target = target_, op = std::move(op),
                                    ... args = std::move(args)]() mutable {
            std::invoke(op, *target, args...);
        };
        const bool local = !is_running || name.starts_with('_') || EasyThread::current() == this;
        // A call that races with stop finds the queue closed and runs here.
        if (!local && put(name, fn)) return;
        log().info("Running local: {}", name);
        fn();
    }

    // The target, for reading its plain values (on the calling thread,
    // without any lock).
    Object& target() { return *target_; }
    const Object& target() const { return *target_; }

    // Raises the run flag, reopens the queue and starts the thread.
    void start() override {
        {
            std::lock_guard lk(queue_->mutex);
            queue_->closed = false;
        }
        EasyThread::start();
    }

    // Lowers the run flag and wakes the worker with the stop marker; the call
    // in progress completes, the calls still queued are not run. Then stops
    // as EasyThread does.
    void stop(bool join = true) override {
        is_running = false;
        {
            std::lock_guard lk(queue_->mutex);
            queue_->closed = true;
            queue_->entries.push_back(Entry{});
        }
        queue_->cv.notify_all();
        EasyThread::stop(join);
    }

    // Waits until every call queued so far has been run, and returns true;
    // returns false as soon as the worker has ended (stopped or crashed)
    // with calls left that it will never run. RuntimeError on the proxy's
    // own thread, which would wait for itself.
    bool sync() {
        if (EasyThread::current() == this) {
            throw RuntimeError("Cannot sync on the proxy's own thread: it would wait for itself");
        }
        Queue& q = *queue_;
        std::unique_lock lk(q.mutex);
        q.cv.wait(lk, [&q] { return q.unfinished == 0 || q.worker_ended; });
        return q.unfinished == 0;
    }

    // Calls queued and not yet taken by the worker.
    std::size_t queued() const { return queue_->size(); }

  private:
    // An entry without a function is the stop marker.
    struct Entry {
        std::string name;
        std::function<void()> fn;
    };

    // The worker's state: the queue, what it needs to run the calls, and
    // its lock.
    struct Queue {
        Queue(Recover r, std::vector<std::string> s)
            : recover(std::move(r)), silent(std::move(s)) {}

        Recover recover;
        std::vector<std::string> silent;

        mutable std::mutex mutex;
        std::condition_variable cv;
        std::deque<Entry> entries;
        std::size_t unfinished = 0;  // calls queued and not yet marked processed
        bool closed = false;         // a stop has begun: later calls run on the caller's thread
        bool worker_ended = false;

        std::size_t size() const {
            std::lock_guard lk(mutex);
            return entries.size();
        }

        Entry get() {
            std::unique_lock lk(mutex);
            cv.wait(lk, [this] { return !entries.empty(); });
            Entry e = std::move(entries.front());
            entries.pop_front();
            return e;
        }

        void task_done() {
            {
                std::lock_guard lk(mutex);
                --unfinished;
            }
            cv.notify_all();
        }

        void process_events(const std::atomic<bool>& running) {
            const ScopeExit ended{[this] {
                {
                    std::lock_guard lk(mutex);
                    worker_ended = true;
                }
                cv.notify_all();
            }};

            while (running) {
                Entry e = get();
                if (!e.fn) continue;  // the stop marker
                const bool quiet = std::find(silent.begin(), silent.end(), e.name) != silent.end();
                const int level = quiet ? logging::DEBUG : logging::INFO;
                if (log().is_enabled_for(level)) {
                    log().log(level, fmt::format("Running {} ({} in queue)", e.name, size()));
                }
                try {
                    e.fn();
                    if (log().is_enabled_for(level))
                        log().log(level, fmt::format("{} done", e.name));
                } catch (const std::exception&) {
                    // An ordinary error: to `recover` when there is one.
                    if (!recover) {
                        task_done();
                        throw;
                    }
                    try {
                        recover(std::current_exception());
                    } catch (...) {
                        task_done();
                        throw;
                    }
                } catch (...) {
                    // Interruption and exit requests end the thread as they are.
                    task_done();
                    throw;
                }
                task_done();
            }
        }
    };

    CallInThreadObject(std::shared_ptr<Object> target, std::optional<std::string> name,
                       Recover recover, std::vector<std::string> silent)
        : CallInThreadObject(std::move(target), std::move(name),
                             std::make_shared<Queue>(std::move(recover), std::move(silent))) {}

    CallInThreadObject(std::shared_ptr<Object> target, std::optional<std::string> name,
                       std::shared_ptr<Queue> queue)
        : EasyThread(
              Loop([queue](const std::atomic<bool>& running) { queue->process_events(running); }),
              std::move(name)),
          target_(std::move(target)),
          queue_(std::move(queue)) {}

    static logging::Logger& log() { return logging::get_logger("nerio.utils.toolkit"); }

    bool put(const std::string& name, const std::function<void()>& fn) {
        {
            std::lock_guard lk(queue_->mutex);
            if (queue_->closed) return false;
            queue_->entries.push_back(Entry{name, fn});
            ++queue_->unfinished;
        }
        queue_->cv.notify_all();
        return true;
    }

    std::shared_ptr<Object> target_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace nerio::utils
