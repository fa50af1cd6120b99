#include "nerio/utils/event_gate.hpp"

namespace nerio::utils {

EventGate::EventGate(Callback callback)
    : callback_(std::move(callback)), identity_(callback_.identity()) {}

void EventGate::enable() {
    if (done_) return;
    flag_ = true;
    event_.set();
}

void EventGate::disable() {
    if (done_) return;
    flag_ = false;
    event_.clear();
}

void EventGate::terminate() {
    if (done_) return;
    flag_ = false;
    done_ = true;
    event_.set();
}

void EventGate::operator()() const {
    if (done_) return;
    event_.wait();
    // Read after the wait: a disable or terminate that came after the release
    // keeps the callback from running.
    if (flag_ && callback_) callback_();
}

}  // namespace nerio::utils
