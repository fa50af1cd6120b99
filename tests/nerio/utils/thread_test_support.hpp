// Helpers shared by the thread toolkit's tests: a handler that keeps log
// lines, a spinner thread that runs until stopped, and a hook at a
// thread's end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nerio/utils/log_setup.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/threads.hpp"
#include "support/wait.hpp"

namespace nerio::utils::testing {

class CapturingHandler : public logging::Handler {
  public:
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::size_t count_containing(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

  protected:
    void emit(const std::string& line) override {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Installs a capturing handler with the standard line format on the
// toolkit's logger for the life of the object.
class CaptureToolkitLog {
  public:
    CaptureToolkitLog() : handler_(std::make_shared<CapturingHandler>()) {
        handler_->set_formatter(logging::brace_formatter("{levelname}: {threadName}: {message}"));
        toolkit_logger().add_handler(handler_);
    }
    ~CaptureToolkitLog() { toolkit_logger().remove_handler(handler_); }
    CapturingHandler& operator*() { return *handler_; }
    CapturingHandler* operator->() { return handler_.get(); }

  private:
    std::shared_ptr<CapturingHandler> handler_;
};

// Runs until its run flag goes down.
class Spinner : public EasyThread {
  public:
    explicit Spinner(std::string name = "spinner")
        : EasyThread(
              [this] {
                  while (is_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              },
              std::move(name)) {}
};

// Runs `fn` once the calling thread has ended, after everything its body
// did (a thread's own objects go last): lets a test wait for a thread whose
// object is gone.
inline void at_thread_exit(std::function<void()> fn) {
    struct Pending {
        std::vector<std::function<void()>> fns;
        ~Pending() {
            for (auto& f : fns) f();
        }
    };
    thread_local Pending pending;
    pending.fns.push_back(std::move(fn));
}

// Waits (bounded) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, double seconds = 5.0) {
    return orvexa::test::wait_until(pred,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::duration<double>(seconds)),
                                    std::chrono::milliseconds(1));
}

}  // namespace nerio::utils::testing
