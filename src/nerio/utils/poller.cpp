#include "nerio/utils/poller.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/output.hpp"

namespace nerio::utils {

InputHandlingError::InputHandlingError(std::exception_ptr cause) : cause_(std::move(cause)) {
    try {
        std::rethrow_exception(cause_);
    } catch (const std::exception& e) {
        what_ = e.what();
    } catch (...) {
        what_ = "unknown error";
    }
}

}  // namespace nerio::utils

namespace nerio::utils::detail {

bool PollerLoopCore::sync(std::optional<double> timeout) {
    std::unique_lock lk(sync_mutex_);
    // Setting the event under the lock: the loop notifies only under it, so
    // the end of a drain cannot slip between the set and the wait.
    interrupt_.set();
    const std::uint64_t seen = drains_;
    const auto drained = [&] { return drains_ != seen; };
    if (!timeout || *timeout > 1e9) {
        sync_cv_.wait(lk, drained);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait_duration(*timeout);
    return sync_cv_.wait_until(lk, deadline, drained);
}

void PollerLoopCore::notify_drained() {
    {
        std::lock_guard lk(sync_mutex_);
        ++drains_;
    }
    sync_cv_.notify_all();
}

void PollerLoopCore::print_error(std::exception_ptr ep) {
    std::string kind = "Exception";
    std::string message;
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        kind = e.shown_kind();
        message = e.shown_message();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    std::string line = message.empty() ? kind + "()" : fmt::format("{}('{}')", kind, message);
    line += '\n';
    try {
        write_output(stdout, line);
        flush_output(stdout);
    } catch (const OutputError&) {
        // Not this thread's to end the command: stdout keeps its error mark
        // for the main thread's next checked write or final flush.
    }
}

void PollerLoopCore::pause_after_failure(const std::atomic<bool>& running) {
    using namespace std::chrono;
    const auto until = steady_clock::now() +
                       duration_cast<steady_clock::duration>(duration<double>(failure_pause));
    while (running.load() && steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

}  // namespace nerio::utils::detail
