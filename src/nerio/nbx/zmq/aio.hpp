// A minimal single-threaded event loop with coroutine tasks, an
// asynchronous sleep and an asynchronous queue: what the asynchronous
// remote call (ZeroMQDealerEndpoint::call_aio) runs on.
//
// The loop runs on the thread that calls run_until_complete. Other threads
// reach it only through call_soon_threadsafe (the asynchronous queue's put
// from the reader thread goes that way), so coroutines and the queue's
// contents are only ever touched by the loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "nerio/nbx/zmq/queue.hpp"
#include "nerio/nbx/zmq/rpc.hpp"

namespace nerio::nbx::zmq {

// The reply queue of a remote-call client: received replies and abort
// marks (none).
class ReplyQueue {
  public:
    virtual ~ReplyQueue() = default;
    virtual void put_nowait(std::optional<Json> entry) = 0;
    // QueueEmpty when empty.
    virtual std::optional<Json> get_nowait() = 0;
    // Waits at most `timeout` seconds (none: without limit); QueueEmpty
    // when the time runs out.
    virtual std::optional<Json> get(std::optional<double> timeout) = 0;
    // Drops every entry there is. By default it takes entries without
    // waiting until QueueEmpty; queues of our own drop them at once.
    virtual void clear();
};

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Runs `fn` on the loop's thread soon; callable from any thread.
    void call_soon_threadsafe(std::function<void()> fn);
    // Runs `fn` after `delay` seconds; the loop's thread only. Returns a
    // handle for cancel().
    std::uint64_t call_later(double delay, std::function<void()> fn);
    void cancel(std::uint64_t handle);

    // Runs callbacks and timers until `done()` holds.
    void run_until(const std::function<bool()>& done);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> ready_;
    std::multimap<Clock::time_point, std::pair<std::uint64_t, std::function<void()>>> timers_;
    std::uint64_t next_handle_ = 1;
};

// A coroutine with a result of type T, started when first awaited or run.
template <class T>
class Task {
  public:
    struct promise_type {
        std::variant<std::monostate, T, std::exception_ptr> result;
        std::coroutine_handle<> continuation;
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                auto c = h.promise().continuation;
                return c ? c : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(T v) { result.template emplace<1>(std::move(v)); }
        void unhandled_exception() { result.template emplace<2>(std::current_exception()); }
    };

    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool done() const { return h_.done(); }
    T result() {
        auto& r = h_.promise().result;
        if (r.index() == 2) std::rethrow_exception(std::get<2>(r));
        return std::move(std::get<1>(r));
    }

    // Awaiting a task runs it and resumes the awaiter when it ends.
    bool await_ready() const { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) {
        h_.promise().continuation = awaiter;
        return h_;
    }
    T await_resume() { return result(); }

    // Starts the task on `loop` and runs the loop until it ends.
    T run(EventLoop& loop) {
        loop.call_soon_threadsafe([h = h_] { h.resume(); });
        loop.run_until([this] { return h_.done(); });
        return result();
    }

  private:
    std::coroutine_handle<promise_type> h_;
};

// Suspends the awaiting coroutine for `seconds` on `loop`.
struct AsyncSleep {
    EventLoop& loop;
    double seconds;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        loop.call_later(seconds, [h] { h.resume(); });
    }
    void await_resume() const {}
};

// A reply queue whose entries live on the loop's thread: put_nowait from
// any thread is handed to the loop; get_async waits without blocking the
// loop, at most a time-out (QueueEmpty when it runs out).
class AsyncReplyQueue : public ReplyQueue {
  public:
    explicit AsyncReplyQueue(EventLoop& loop) : loop_(loop) {}

    void put_nowait(std::optional<Json> entry) override;
    std::optional<Json> get_nowait() override;
    // Puts still on their way to the loop are not dropped.
    void clear() override { items_.clear(); }
    // Not for the loop's own coroutines: waits on the calling thread.
    std::optional<Json> get(std::optional<double> timeout) override;

    struct Get {
        AsyncReplyQueue& q;
        std::optional<double> timeout;
        std::optional<std::optional<Json>> got;
        std::uint64_t timer = 0;
        bool await_ready();
        void await_suspend(std::coroutine_handle<> h);
        std::optional<Json> await_resume();
    };
    Get get_async(std::optional<double> timeout) { return Get{*this, timeout, std::nullopt, 0}; }

    EventLoop& loop() { return loop_; }

  private:
    void deliver();

    EventLoop& loop_;
    std::deque<std::optional<Json>> items_;  // loop thread only
    Get* waiter_ = nullptr;
    std::coroutine_handle<> waiter_handle_;
};

}  // namespace nerio::nbx::zmq
