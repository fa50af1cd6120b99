// A minimal reading thread for endpoint tests: waits on the endpoints'
// descriptors and runs read_lazy on the ready ones, as the ZeroMQ endpoint
// reader does, recording the errors they raise.
#pragma once

#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nerio/nbx/reader.hpp"
#include "nerio/nbx/zmq/reader.hpp"

namespace nerio::nbx::zmq::testing {

class Pump {
  public:
    Pump(std::vector<ZeroMQPollableEndpoint*> endpoints, NBXReader* reader = nullptr)
        : endpoints_(std::move(endpoints)), reader_(reader) {
        thread_ = std::thread([this] { run(); });
    }
    ~Pump() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> errors() const {
        std::lock_guard lk(mutex_);
        return errors_;
    }

  private:
    void run() {
        while (running_) {
            std::vector<pollfd> fds;
            for (auto* e : endpoints_) fds.push_back({e->fd_in().fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                try {
                    endpoints_[i]->read_lazy(reader_ ? *reader_ : dummy_reader());
                } catch (const std::exception& ex) {
                    std::lock_guard lk(mutex_);
                    errors_.push_back(ex.what());
                }
            }
        }
    }
    // For endpoints that do not deliver to a bus reader: a real reader that
    // nothing runs, made once.
    static NBXReader& dummy_reader() {
        static NBXReader reader;
        return reader;
    }

    std::vector<ZeroMQPollableEndpoint*> endpoints_;
    NBXReader* reader_;
    std::atomic<bool> running_{true};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
};

}  // namespace nerio::nbx::zmq::testing
