#include "nerio/utils/executor.hpp"

#include "nerio/utils/errors.hpp"

namespace nerio::utils {

ManagedThreadsExecutor::ManagedThreadsExecutor() {
    // Until the executor exists no crash callback can have been registered,
    // so a crash before then has nobody to tell.
    set_thread_crash_hook([](ManagedThread& thread) { instance().signal_thread_crash(thread); });
}

void ManagedThreadsExecutor::submit(std::shared_ptr<ManagedThread> thread, bool start_immediately) {
    if (is_shutdown_) throw RuntimeError("We are closed, come back never");
    threads_.push_back(thread);
    if (start_immediately) thread->start();
}

// The walks go by position and read the length before every step, so a
// thread submitted during a walk (by a start on this same thread) is
// visited too; each entry is copied first because a submit may move the
// list.
void ManagedThreadsExecutor::start_all() {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        auto t = threads_[i];
        if (!t->is_alive()) t->start();
    }
}

void ManagedThreadsExecutor::shutdown(bool wait) {
    is_shutdown_ = true;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        auto t = threads_[i];
        if (t->is_alive()) t->stop(false);
    }
    if (!wait) return;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        auto t = threads_[i];
        t->join();
    }
}

void ManagedThreadsExecutor::register_crash_callback(CrashCallback callback) {
    std::lock_guard lk(callback_mutex_);
    crash_callback_ = std::move(callback);
}

void ManagedThreadsExecutor::signal_thread_crash(ManagedThread& thread) {
    CrashCallback cb;
    {
        std::lock_guard lk(callback_mutex_);
        cb = crash_callback_;
    }
    if (cb) cb(thread);
}

void ManagedThreadsExecutor::reset() {
    if (!is_shutdown_) shutdown(true);
    threads_.clear();
    is_shutdown_ = false;
}

}  // namespace nerio::utils
