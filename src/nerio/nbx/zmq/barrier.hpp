// A reusable barrier for a fixed number of parties with a time-out, abort,
// reset and a broken state (std::barrier has none of these).
//
// wait() returns once the last party arrives. A wait whose time-out passes
// first, or an abort(), breaks the barrier: every party waiting then and
// every later wait fails at once with BrokenBarrierError, until reset(),
// which returns the barrier to its initial state (parties waiting at that
// moment fail with BrokenBarrierError too). A completed rendezvous leaves
// the barrier ready for the next one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "nerio/utils/errors.hpp"

namespace nerio::nbx::zmq {

class BrokenBarrierError : public RuntimeError {
  public:
    BrokenBarrierError() : RuntimeError(std::string{}) {}
    const char* kind() const noexcept override { return "BrokenBarrierError"; }
};

class ThreadBarrier {
  public:
    // `timeout` (seconds): the time-out of a wait that is given none; none
    // waits without limit.
    explicit ThreadBarrier(int parties, std::optional<double> timeout = std::nullopt);
    ThreadBarrier(const ThreadBarrier&) = delete;
    ThreadBarrier& operator=(const ThreadBarrier&) = delete;

    // Returns the arrival index (parties - 1 for the first to arrive, 0 for
    // the last); BrokenBarrierError when broken, when the time-out passes,
    // on abort or on reset.
    int wait(std::optional<double> timeout = std::nullopt);
    void abort();
    void reset();

    bool broken() const;
    int n_waiting() const;
    int parties() const { return parties_; }

  private:
    // One round of the barrier: the parties of a rendezvous share it.
    struct Round {
        bool released = false;
        bool broken = false;
    };

    void break_locked();

    const int parties_;
    const std::optional<double> timeout_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<Round> round_ = std::make_shared<Round>();
    int count_ = 0;
    bool broken_ = false;
};

}  // namespace nerio::nbx::zmq
