/*
 * Runs callbacks and timers one at a time on the thread that calls run_until, and builds an
 * asynchronous reply queue on that. An entry put from another thread travels as a callback to the
 * loop, which appends it to items_ and hands the oldest entry to the suspended Get, if there is
 * one. Delivery and time-out compete for that Get: whichever comes first clears waiter_, so the
 * coroutine is resumed once.
 */
#include "nerio/nbx/zmq/aio.hpp"

#include "nerio/utils/durations.hpp"

namespace nerio::nbx::zmq {

void EventLoop::call_soon_threadsafe(std::function<void()> fn) {
    {
        std::lock_guard lk(mutex_);
        ready_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

std::uint64_t EventLoop::call_later(double delay, std::function<void()> fn) {
    std::lock_guard lk(mutex_);
    // No wake-up is needed: the caller is on the loop's thread, which looks at timers_ again
    // before it waits. Handles start at 1, so that 0 can mean "no timer" in the queue below.
    const auto when = Clock::now() + utils::wait_duration<Clock::duration>(delay);
    const auto handle = next_handle_++;
    timers_.emplace(when, std::make_pair(handle, std::move(fn)));
    return handle;
}

void EventLoop::cancel(std::uint64_t handle) {
    std::lock_guard lk(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == handle) {
            timers_.erase(it);
            return;
        }
    }
}

void EventLoop::run_until(const std::function<bool()>& done) {
    while (!done()) {
        std::function<void()> fn;
        {
            std::unique_lock lk(mutex_);
            for (;;) {
                // Ready callbacks go before timers that are due. After a wake-up for whatever
                // reason both containers are checked again.
                if (!ready_.empty()) {
                    fn = std::move(ready_.front());
                    ready_.pop_front();
                    break;
                }
                if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
                    fn = std::move(timers_.begin()->second.second);
                    timers_.erase(timers_.begin());
                    break;
                }
                if (timers_.empty())
                    cv_.wait(lk);
                else
                    cv_.wait_until(lk, timers_.begin()->first);
            }
        }
        // Called without the mutex, because a callback may itself use call_soon_threadsafe,
        // call_later or cancel, which lock it.
        fn();
    }
}

void ReplyQueue::clear() {
    try {
        for (;;) get_nowait();
    } catch (const QueueEmpty&) {
    }
}

void AsyncReplyQueue::put_nowait(std::optional<Json> entry) {
    loop_.call_soon_threadsafe([this, e = std::move(entry)]() mutable {
        items_.push_back(std::move(e));
        deliver();
    });
}

void AsyncReplyQueue::deliver() {
    if (!waiter_ || items_.empty()) return;
    // Cleared before the resume: the resumed coroutine may at once await another Get, which
    // registers itself here.
    Get* w = std::exchange(waiter_, nullptr);
    w->got = std::move(items_.front());
    items_.pop_front();
    // The timer's callback points to this Get, which may be gone once the coroutine has moved on.
    if (w->timer) loop_.cancel(w->timer);
    std::exchange(waiter_handle_, {}).resume();
}

std::optional<Json> AsyncReplyQueue::get_nowait() {
    // Puts still on their way to the loop are not there yet.
    if (items_.empty()) throw QueueEmpty();
    auto x = std::move(items_.front());
    items_.pop_front();
    return x;
}

std::optional<Json> AsyncReplyQueue::get(std::optional<double> timeout) {
    bool done = false;
    // The outer optional tells whether an entry came, the inner one is the entry itself, where
    // none is an abort mark.
    std::optional<std::optional<Json>> got;
    std::uint64_t timer = 0;
    if (timeout) timer = loop_.call_later(*timeout, [&] { done = true; });
    // The condition is tested before a timer can run, so an entry already there is returned even
    // with a time-out of 0.
    loop_.run_until([&] {
        if (!done && !items_.empty()) {
            got = std::move(items_.front());
            items_.pop_front();
            done = true;
        }
        return done;
    });
    if (!got) throw QueueEmpty();
    if (timer) loop_.cancel(timer);
    return *got;
}

bool AsyncReplyQueue::Get::await_ready() {
    if (q.items_.empty()) return false;
    got = std::move(q.items_.front());
    q.items_.pop_front();
    return true;
}

void AsyncReplyQueue::Get::await_suspend(std::coroutine_handle<> h) {
    // There is room for one suspended Get at a time.
    q.waiter_ = this;
    q.waiter_handle_ = h;
    if (timeout) {
        timer = q.loop_.call_later(*timeout, [this] {
            if (q.waiter_ != this) return;
            q.waiter_ = nullptr;
            std::exchange(q.waiter_handle_, {}).resume();
        });
    }
}

std::optional<Json> AsyncReplyQueue::Get::await_resume() {
    if (!got) throw QueueEmpty();
    return std::move(*got);
}

}  // namespace nerio::nbx::zmq
