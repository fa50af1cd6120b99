/*
 * Makes a fixed number of threads wait for each other, any number of times. Each rendezvous has
 * its own Round, shared by its parties; release, break and reset mark that Round, put a new one in
 * place and wake the waiters, who judge by the Round they joined.
 */
#include "nerio/nbx/zmq/barrier.hpp"

#include <chrono>

#include <fmt/format.h>

#include "nerio/utils/durations.hpp"

namespace nerio::nbx::zmq {

ThreadBarrier::ThreadBarrier(int parties, std::optional<double> timeout)
    : parties_(parties), timeout_(timeout) {
    if (parties < 1)
        throw ValueError(fmt::format("a barrier needs at least one party, not {}", parties));
}

int ThreadBarrier::wait(std::optional<double> timeout) {
    if (!timeout) timeout = timeout_;
    std::unique_lock lk(mutex_);
    if (broken_) throw BrokenBarrierError();
    // Keeps the joined round alive and in view after round_ has been replaced, so a late waker is
    // not confused by the next rendezvous.
    auto round = round_;
    // With 2 parties the first gets 2 - 1 - 0 = 1 and the second 2 - 1 - 1 = 0.
    const int index = parties_ - 1 - count_;
    if (++count_ == parties_) {
        round->released = true;
        round_ = std::make_shared<Round>();
        count_ = 0;
        cv_.notify_all();
        return index;
    }
    auto settled = [&] { return round->released || round->broken; };
    if (timeout) {
        const auto deadline = std::chrono::steady_clock::now() + utils::wait_duration(*timeout);
        // The condition is tested once more at the deadline, under the lock, so a release that
        // came just in time still counts.
        if (!cv_.wait_until(lk, deadline, settled)) break_locked();
    } else {
        cv_.wait(lk, settled);
    }
    if (round->released) return index;
    throw BrokenBarrierError();
}

void ThreadBarrier::break_locked() {
    broken_ = true;
    round_->broken = true;
    round_ = std::make_shared<Round>();
    count_ = 0;
    cv_.notify_all();
}

void ThreadBarrier::abort() {
    std::lock_guard lk(mutex_);
    break_locked();
}

void ThreadBarrier::reset() {
    std::lock_guard lk(mutex_);
    // The parties waiting now fail; the barrier itself starts afresh.
    round_->broken = true;
    round_ = std::make_shared<Round>();
    count_ = 0;
    broken_ = false;
    cv_.notify_all();
}

bool ThreadBarrier::broken() const {
    std::lock_guard lk(mutex_);
    return broken_;
}

int ThreadBarrier::n_waiting() const {
    std::lock_guard lk(mutex_);
    return count_;
}

}  // namespace nerio::nbx::zmq
