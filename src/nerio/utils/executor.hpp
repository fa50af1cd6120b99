// ManagedThreadsExecutor: the process-wide registry of managed threads.
//
// Reach it with ManagedThreadsExecutor::instance(). Threads are submitted
// (shared with their submitter), started together with start_all, told to
// stop together and waited for with shutdown, and a thread that crashes
// reports to the one crash callback (the executor, once it exists, is the
// managed threads' crash hook). The thread list and the shut-down mark
// belong to one controlling thread (the main thread); only the crash
// callback is reached from other threads, and it is guarded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "nerio/utils/class_utils.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::utils {

class ManagedThreadsExecutor : public Singleton<ManagedThreadsExecutor> {
  public:
    using CrashCallback = std::function<void(ManagedThread&)>;

    // Registers the thread (and starts it when asked). While shut down:
    // RuntimeError "We are closed, come back never", nothing registered.
    void submit(std::shared_ptr<ManagedThread> thread, bool start_immediately = false);
    // Starts every registered thread that is not alive, in order.
    void start_all();
    // Marks the executor shut down, tells every alive thread to stop
    // (without waiting), then, with `wait`, waits for every thread in order.
    void shutdown(bool wait = true);
    // The one crash callback (an empty one turns reports off).
    void register_crash_callback(CrashCallback callback);
    // Calls the crash callback with the thread, on the calling thread.
    void signal_thread_crash(ManagedThread& thread);
    // Shuts down with waiting (unless shut down already), forgets every
    // thread and opens again. The crash callback stays.
    void reset();

    const std::vector<std::shared_ptr<ManagedThread>>& threads() const { return threads_; }
    bool is_shutdown() const { return is_shutdown_; }

    // Scope use (Scope<ManagedThreadsExecutor>): start_all on entry,
    // shutdown on exit, waiting only when no error is leaving.
    void enter() { start_all(); }
    void exit(bool error_leaving) { shutdown(!error_leaving); }

  private:
    friend class Singleton<ManagedThreadsExecutor>;
    ManagedThreadsExecutor();

    std::vector<std::shared_ptr<ManagedThread>> threads_;
    bool is_shutdown_ = false;
    mutable std::mutex callback_mutex_;
    CrashCallback crash_callback_;
};

}  // namespace nerio::utils
