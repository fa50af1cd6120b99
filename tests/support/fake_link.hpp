// In-memory stand-ins for the link, the clock and the random source, for unit
// tests of protocol logic: frames scripted to arrive at given times on a
// manual clock, every sent frame recorded, an optional responder that answers
// sends, and random bytes from a fixed sequence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace orvexa::test {

// A manual clock: time moves only through sleep() and advance(), and by
// `tick` at every read of the steady time. The wall clock is the steady one
// plus a fixed offset.
class FakeClock : public nerio::utils::Clock {
  public:
    explicit FakeClock(double start = 1000.0, double wall_offset = 1.7e9)
        : now_(start), wall_offset_(wall_offset) {}
    double steady() const override {
        const double t = now_;
        now_ += tick;
        return t;
    }
    // The steady time, without a tick.
    double now() const { return now_; }
    double wall() const override { return now_ + wall_offset_; }
    void sleep(double seconds) const override {
        nerio::signals::check_interrupt();
        sleeps.push_back(seconds);
        if (seconds > 0) now_ += seconds;
        if (on_sleep) on_sleep(seconds);
    }
    void advance(double seconds) const { now_ += seconds; }
    void set(double t) const { now_ = t; }

    mutable std::vector<double> sleeps;
    // Seconds the clock moves on after each read of the steady time, as a
    // real one does while a busy loop prints (0: it stands still).
    double tick = 0;
    // Called after every sleep (e.g. to raise an interrupt mid-wait).
    std::function<void(double)> on_sleep;

  private:
    mutable double now_;
    double wall_offset_;
};

// Random bytes counting up from `start` (wrapping), so tests know them.
class FakeRandom : public nerio::utils::RandomSource {
  public:
    explicit FakeRandom(uint8_t start = 0) : next_(start) {}
    void fill(std::span<uint8_t> out) override {
        for (uint8_t& b : out) b = next_++;
    }

  private:
    uint8_t next_;
};

class FakeLink : public nerio::slac::Link {
  public:
    using Bytes = nerio::slac::Bytes;

    explicit FakeLink(const FakeClock& clock, std::string interface = "eth1",
                      nerio::slac::MacAddress host = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01})
        : clock_(clock), interface_(std::move(interface)), host_(host) {}

    // --- scripting ---------------------------------------------------------
    // `frame` arrives `delay` seconds from now on the fake clock.
    void deliver(Bytes frame, double delay = 0) {
        incoming_.push_back({clock_.now() + delay, std::move(frame)});
        std::stable_sort(incoming_.begin(), incoming_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Called with every sent frame (after it is recorded); it may deliver().
    std::function<void(FakeLink&, std::span<const uint8_t>)> on_send;
    // Every frame sent, in order.
    std::vector<Bytes> sent;
    // Counts of open() and close() calls.
    int opens = 0;
    int closes = 0;
    // Frames scripted but not yet received.
    std::size_t pending() const { return incoming_.size() + (buffered() ? 1 : 0); }

    // --- Link --------------------------------------------------------------
    const std::string& interface() const noexcept override { return interface_; }
    const nerio::slac::MacAddress& host() const noexcept override { return host_; }
    int open(bool = true) override {
        ++opens;
        open_ = true;
        return 1000;
    }
    void close() noexcept override {
        if (open_) ++closes;
        open_ = false;
    }
    bool is_open() const noexcept override { return open_; }
    int fileno() const noexcept override { return open_ ? 1000 : -1; }

    std::size_t send(std::span<const uint8_t> frame) override {
        if (!open_) open();
        sent.emplace_back(frame.begin(), frame.end());
        if (on_send) on_send(*this, frame);
        return frame.size();
    }

    std::optional<Bytes> receive(std::optional<double> timeout_s) override {
        nerio::signals::check_interrupt();
        if (buffered()) return take_front_rest();
        if (!open_) open();
        const double limit = timeout_s ? clock_.now() + std::max(0.0, *timeout_s)
                                       : std::numeric_limits<double>::infinity();
        if (incoming_.empty() || incoming_.front().first > limit) {
            if (!timeout_s) throw nerio::TimeoutError("fake link: no frame scripted");
            clock_.set(limit);
            return std::nullopt;
        }
        auto [at, frame] = std::move(incoming_.front());
        incoming_.pop_front();
        if (at > clock_.now()) clock_.set(at);
        return frame;
    }

    Bytes read(std::size_t size, std::optional<double> timeout_ms = std::nullopt) override {
        std::optional<double> wait;
        if (timeout_ms && *timeout_ms >= 0) wait = *timeout_ms / 1000.0;
        while (buffer_.size() - offset_ < size) {
            auto before = clock_.now();
            if (incoming_.empty() || (wait && incoming_.front().first > before + *wait)) {
                if (wait) clock_.set(before + *wait);
                throw nerio::TimeoutError(std::string{});
            }
            auto [at, frame] = std::move(incoming_.front());
            incoming_.pop_front();
            if (at > clock_.now()) clock_.set(at);
            frames_.push_back(frame.size());
            buffer_.insert(buffer_.end(), frame.begin(), frame.end());
        }
        Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + size));
        consume(size);
        return out;
    }

    Bytes flush_read_buffer() override {
        Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end());
        buffer_.clear();
        frames_.clear();
        offset_ = 0;
        return out;
    }

  private:
    bool buffered() const { return offset_ < buffer_.size(); }

    // Bytes still unread of the buffer's first frame.
    Bytes take_front_rest() {
        std::size_t consumed_in_front = offset_;
        std::size_t front_end = 0;
        for (std::size_t len : frames_) {
            front_end += len;
            if (front_end > consumed_in_front) break;
        }
        Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(front_end));
        consume(out.size());
        return out;
    }

    void consume(std::size_t n) {
        offset_ += n;
        // Drop whole frames that are fully read.
        while (!frames_.empty() && offset_ >= frames_.front()) {
            offset_ -= frames_.front();
            buffer_.erase(buffer_.begin(),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(frames_.front()));
            frames_.pop_front();
        }
    }

    const FakeClock& clock_;
    std::string interface_;
    nerio::slac::MacAddress host_;
    bool open_ = false;
    std::deque<std::pair<double, Bytes>> incoming_;
    // Byte stream of frames moved in by read(), with each frame's length.
    Bytes buffer_;
    std::deque<std::size_t> frames_;
    std::size_t offset_ = 0;
};

}  // namespace orvexa::test
