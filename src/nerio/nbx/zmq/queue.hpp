// A thread-safe first-in first-out queue without bound: put never waits,
// get waits (at most a time-out when given) and get_nowait does not; both
// gets fail with QueueEmpty when there is nothing to take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::nbx::zmq {

class QueueEmpty : public Error {
  public:
    QueueEmpty() : Error(std::string{}) {}
    const char* kind() const noexcept override { return "Empty"; }
};

template <class T>
class BlockingQueue {
  public:
    void put_nowait(T x) {
        {
            std::lock_guard lk(mutex_);
            items_.push_back(std::move(x));
        }
        cv_.notify_one();
    }
    T get_nowait() {
        std::lock_guard lk(mutex_);
        return take_locked();
    }
    // Waits `timeout` seconds at most (none: without limit).
    T get(std::optional<double> timeout = std::nullopt) {
        std::unique_lock lk(mutex_);
        if (!timeout) {
            cv_.wait(lk, [&] { return !items_.empty(); });
        } else {
            const auto deadline = std::chrono::steady_clock::now() + utils::wait_duration(*timeout);
            cv_.wait_until(lk, deadline, [&] { return !items_.empty(); });
        }
        return take_locked();
    }
    // Drops every item.
    void clear() {
        std::lock_guard lk(mutex_);
        items_.clear();
    }
    std::size_t size() const {
        std::lock_guard lk(mutex_);
        return items_.size();
    }

  private:
    T take_locked() {
        if (items_.empty()) throw QueueEmpty();
        T x = std::move(items_.front());
        items_.pop_front();
        return x;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

}  // namespace nerio::nbx::zmq
