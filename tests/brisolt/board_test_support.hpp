// Small helpers for the board library's tests: a temporary directory that
// stands in for the kernel's trees, file helpers and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "nerio/utils/logging.hpp"
#include "support/files.hpp"

namespace brisolt::testing {

namespace fs = std::filesystem;

// A fake file tree (sysfs, configuration folders) of the test's own.
using TempTree = orvexa::test::TempDir;

using orvexa::test::file_text;
using orvexa::test::write_file_text;

inline void put_bytes(const fs::path& p, const std::vector<std::uint8_t>& content) {
    write_file_text(
        p, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// Collects "LEVEL:message" lines of one logger while alive.
class LogCapture {
    class Sink : public nerio::logging::Handler {
      public:
        std::vector<std::string> lines;

      protected:
        void emit(const std::string& line) override { lines.push_back(line); }
    };

  public:
    explicit LogCapture(std::string_view logger)
        : logger_(nerio::logging::get_logger(logger)), sink_(std::make_shared<Sink>()) {
        sink_->set_formatter([](const nerio::logging::Record& r) {
            return nerio::logging::level_name(r.level) + ":" + r.message;
        });
        old_level_ = logger_.level();
        logger_.set_level(nerio::logging::DEBUG);
        logger_.set_propagate(false);
        logger_.add_handler(sink_);
    }
    ~LogCapture() {
        logger_.remove_handler(sink_);
        logger_.set_propagate(true);
        logger_.set_level(old_level_);
    }
    const std::vector<std::string>& lines() const { return sink_->lines; }

  private:
    nerio::logging::Logger& logger_;
    std::shared_ptr<Sink> sink_;
    int old_level_;
};

}  // namespace brisolt::testing
