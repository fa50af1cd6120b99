// SelectableDeque<T>: a double-ended queue that is also a SelectableEvent,
// ready for reading while it holds items.
//
// Every adding operation sets the event afterwards (also one that adds
// nothing); a removal clears it only when, holding the event's lock, it
// finds the queue empty. With adds and removals alone the event therefore
// never ends clear while items are queued, but it may end set on an empty
// queue (a removal that raced an add's set): readiness is a hint, and a
// consumer must accept an IndexError from popleft.
//
// Each single operation on the contents is atomic; it holds the queue's own
// mutex, never the event's lock. The emptiness test made under the event's
// lock reads an atomic count, so the two locks are never nested.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/events.hpp"

namespace nerio::utils {

template <class T>
class SelectableDeque : public SelectableEvent {
  public:
    // An optional maximum length: adding to a full queue first drops an item
    // at the opposite end, so the queue holds the `maxlen` items added last
    // (none for 0).
    explicit SelectableDeque(std::optional<std::size_t> maxlen = std::nullopt) : maxlen_(maxlen) {}
    SelectableDeque(std::initializer_list<T> items,
                    std::optional<std::size_t> maxlen = std::nullopt)
        : SelectableDeque(std::vector<T>(items), maxlen) {}
    explicit SelectableDeque(const std::vector<T>& items,
                             std::optional<std::size_t> maxlen = std::nullopt)
        : maxlen_(maxlen) {
        for (const auto& x : items) push_back_locked(x);
        if (!items_.empty()) set();
    }

    void append(T x) {
        {
            std::lock_guard lk(mutex_);
            push_back_locked(std::move(x));
        }
        set();
    }
    void appendleft(T x) {
        {
            std::lock_guard lk(mutex_);
            push_front_locked(std::move(x));
        }
        set();
    }
    template <class Range>
    void extend(const Range& xs) {
        {
            std::lock_guard lk(mutex_);
            for (const auto& x : xs) push_back_locked(x);
        }
        set();
    }
    // Each item goes to the left end in turn, so they end up reversed.
    template <class Range>
    void extendleft(const Range& xs) {
        {
            std::lock_guard lk(mutex_);
            for (const auto& x : xs) push_front_locked(x);
        }
        set();
    }
    // Inserts before position i (negative: from the end, clamped).
    // IndexError on a full bounded queue, and then the event is not set.
    void insert(std::ptrdiff_t i, T x) {
        {
            std::lock_guard lk(mutex_);
            if (maxlen_ && items_.size() >= *maxlen_)
                throw IndexError("cannot insert into the queue: it already holds its maximum of " +
                                 std::to_string(*maxlen_) + " items");
            const auto n = static_cast<std::ptrdiff_t>(items_.size());
            if (i < 0) i = std::max<std::ptrdiff_t>(0, n + i);
            i = std::min(i, n);
            items_.insert(items_.begin() + i, std::move(x));
            count_ = items_.size();
        }
        set();
    }

    // Removes and returns the rightmost item; IndexError when empty (the
    // event is then left as it is).
    T pop() {
        T x = take([](std::deque<T>& d) {
            T v = std::move(d.back());
            d.pop_back();
            return v;
        });
        clear_if_empty();
        return x;
    }
    T popleft() {
        T x = take([](std::deque<T>& d) {
            T v = std::move(d.front());
            d.pop_front();
            return v;
        });
        clear_if_empty();
        return x;
    }
    // Removes the first item equal to `value`; ValueError when none is.
    void remove(const T& value) {
        {
            std::lock_guard lk(mutex_);
            auto it = std::find(items_.begin(), items_.end(), value);
            if (it == items_.end())
                throw ValueError("cannot remove the item: the queue holds none equal to it");
            items_.erase(it);
            count_ = items_.size();
        }
        clear_if_empty();
    }
    // Empties the queue and clears the event; an item added meanwhile by
    // another thread keeps the event set.
    void clear() {
        {
            std::lock_guard lk(mutex_);
            items_.clear();
            count_ = 0;
        }
        clear_if_empty();
    }

    std::size_t size() const { return count_.load(); }
    bool empty() const { return size() == 0; }
    std::optional<std::size_t> maxlen() const { return maxlen_; }
    // A copy of the items, left to right.
    std::vector<T> snapshot() const {
        std::lock_guard lk(mutex_);
        return std::vector<T>(items_.begin(), items_.end());
    }

  private:
    void push_back_locked(T x) {
        if (maxlen_ && *maxlen_ == 0) return;
        if (maxlen_ && items_.size() >= *maxlen_) items_.pop_front();
        items_.push_back(std::move(x));
        count_ = items_.size();
    }
    void push_front_locked(T x) {
        if (maxlen_ && *maxlen_ == 0) return;
        if (maxlen_ && items_.size() >= *maxlen_) items_.pop_back();
        items_.push_front(std::move(x));
        count_ = items_.size();
    }
    template <class F>
    T take(F f) {
        std::lock_guard lk(mutex_);
        if (items_.empty()) throw IndexError("cannot take an item: the queue is empty");
        T x = f(items_);
        count_ = items_.size();
        return x;
    }
    void clear_if_empty() {
        std::lock_guard lk(lock());
        if (count_.load() == 0) SelectableEvent::clear();
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::atomic<std::size_t> count_{0};
    std::optional<std::size_t> maxlen_;
};

}  // namespace nerio::utils
