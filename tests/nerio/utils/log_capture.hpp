// Captures the records of one logger (and its children) for a test.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nerio/utils/logging.hpp"

namespace nerio::testing {

// Collects what a logger emits while the object lives: the constructor sets the level and adds a
// handler, and the destructor removes it and restores the old level. The handler stores each
// record from inside its formatter, and emit() drops the empty text that comes out. Storing,
// reading and clearing take the same mutex, and readers get copies, so a test may look while other
// threads log.
class LogCapture {
  public:
    struct Line {
        int level;
        std::string message;
        std::string thread_name;
    };

    explicit LogCapture(std::string_view logger_name, int level = logging::DEBUG)
        : logger_(logging::get_logger(logger_name)),
          old_level_(logger_.level()),
          handler_(std::make_shared<Sink>()) {
        logger_.set_level(level);
        logger_.add_handler(handler_);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lk(handler_->mutex);
        return handler_->lines;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.message);
        return out;
    }
    // Matches a whole message, not a part of one.
    bool contains(std::string_view message) const {
        auto m = messages();
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    void clear() {
        std::lock_guard lk(handler_->mutex);
        handler_->lines.clear();
    }

  private:
    struct Sink : logging::Handler {
        std::mutex mutex;
        std::vector<Line> lines;
        void take(const logging::Record& r) {
            std::lock_guard lk(mutex);
            lines.push_back({r.level, r.message, r.thread_name});
        }
        Sink() {
            // The formatter sees the whole Record, while emit() gets only text.
            set_formatter([this](const logging::Record& r) {
                take(r);
                return std::string{};
            });
        }

      protected:
        void emit(const std::string&) override {}
    };

    // Must stay ahead of old_level_, which is initialised from it.
    logging::Logger& logger_;
    int old_level_;
    std::shared_ptr<Sink> handler_;
};

}  // namespace nerio::testing
