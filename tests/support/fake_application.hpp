// A recording stand-in for the application an association machine reports
// to: every readiness value, stop and cache reset, in order, in one log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nerio/slac/application.hpp"

namespace orvexa::test {

class FakeApplication : public nerio::slac::Application, public nerio::slac::DataLinkChannel {
  public:
    // "ready true", "ready false", "ready none", "stop", "reset_cache".
    std::vector<std::string> log;
    std::vector<std::optional<bool>> readiness;
    int stops = 0;
    int cache_resets = 0;
    // False: the application has no channel.
    bool has_channel = true;

    nerio::slac::DataLinkChannel* channel() override { return has_channel ? this : nullptr; }
    void stop() override {
        ++stops;
        log.emplace_back("stop");
    }
    void reset_cache() override {
        ++cache_resets;
        log.emplace_back("reset_cache");
    }
    void do_dlink_ready(std::optional<bool> ready) override {
        readiness.push_back(ready);
        log.emplace_back(!ready ? "ready none" : *ready ? "ready true" : "ready false");
    }
};

}  // namespace orvexa::test
