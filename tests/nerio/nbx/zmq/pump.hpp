// A minimal reading thread for endpoint tests: polls the endpoints' items
// and runs read_lazy / run_handover as the ZeroMQ endpoint reader does,
// recording the errors they raise.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <zmq.hpp>

#include "nerio/nbx/zmq/pollable.hpp"

namespace nerio::nbx::zmq::testing {

class Pump {
public:
    explicit Pump(std::vector<ZeroMQPollableEndpoint*> endpoints) : endpoints_(std::move(endpoints)) {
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
        for (auto* e : endpoints_) e->attach_reader();
        while (running_) {
            std::vector<::zmq::pollitem_t> items;
            std::vector<std::pair<ZeroMQPollableEndpoint*, bool>> what;
            for (auto* e : endpoints_) {
                auto item = e->fd_in();
                if (auto* s = std::get_if<::zmq::socket_ref>(&item))
                    items.push_back({s->handle(), 0, ZMQ_POLLIN, 0});
                else
                    items.push_back({nullptr, std::get<int>(item), ZMQ_POLLIN, 0});
                what.push_back({e, false});
                if (auto fd = e->fd_handover()) {
                    items.push_back({nullptr, *fd, ZMQ_POLLIN, 0});
                    what.push_back({e, true});
                }
            }
            try {
                ::zmq::poll(items, std::chrono::milliseconds(20));
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (!(items[i].revents & ZMQ_POLLIN)) continue;
                    try {
                        if (what[i].second)
                            what[i].first->run_handover();
                        else
                            what[i].first->read_lazy(dummy_reader());
                    } catch (const std::exception& ex) {
                        std::lock_guard lk(mutex_);
                        errors_.push_back(ex.what());
                    }
                }
            } catch (const ::zmq::error_t&) {
                break;
            }
        }
        for (auto* e : endpoints_) e->detach_reader();
    }
    static NBXReader& dummy_reader() {
        alignas(64) static unsigned char storage[512];
        return *reinterpret_cast<NBXReader*>(storage);
    }

    std::vector<ZeroMQPollableEndpoint*> endpoints_;
    std::atomic<bool> running_{true};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
};

}  // namespace nerio::nbx::zmq::testing
