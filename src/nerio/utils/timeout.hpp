// timeout(dt[, source]): a lazy sequence bounded by a deadline.
//
// The deadline is fixed at the first request (begin()): now plus dt on the
// steady clock, so a step of the wall clock neither ends the sequence early
// nor stretches it. Each pass first checks the clock and ends the sequence
// once the deadline is reached; otherwise it yields one empty item
// (std::monostate), or, with a source, calls source() and yields every item
// of the range it returns (all of them, even when the deadline passes during
// the pass). There is no pause between passes: the consumer paces them.
// Falling off the end of the sequence means that the time ran out; a
// consumer that has what it waited for breaks out of its loop.
//
//   for (auto&& key : timeout(2.0, [&] { return selector.select(0.1); })) { ... }
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nerio/utils/durations.hpp"

namespace nerio::utils {

namespace detail {
struct NoSource {};

template <class Source>
struct timeout_item {
    using type = std::ranges::range_value_t<std::invoke_result_t<Source&>>;
};
template <>
struct timeout_item<NoSource> {
    using type = std::monostate;
};
}  // namespace detail

template <class Source>
class TimeoutSequence {
  public:
    using value_type = typename detail::timeout_item<Source>::type;
    using Clock = std::chrono::steady_clock;

    TimeoutSequence(double dt, Source source) : dt_(dt), source_(std::move(source)) {}

    class iterator {
      public:
        using value_type = TimeoutSequence::value_type;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(TimeoutSequence* s) : s_(s) {}
        const value_type& operator*() const { return s_->current(); }
        iterator& operator++() {
            s_->advance();
            return *this;
        }
        void operator++(int) { s_->advance(); }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.at_end(); }

      private:
        bool at_end() const { return s_->done_; }
        TimeoutSequence* s_ = nullptr;
    };

    iterator begin() {
        if (!started_) {
            started_ = true;
            // NaN compares false with every time: it never reaches its end
            // but never lies before it either, so it yields nothing. An
            // infinite or huge limit saturates at one as good as none.
            if (std::isnan(dt_)) {
                done_ = true;
            } else {
                deadline_ = Clock::now() + saturated_duration<Clock::duration>(dt_);
                next_pass();
            }
        }
        return iterator(this);
    }
    std::default_sentinel_t end() const { return {}; }

  private:
    const value_type& current() const {
        if constexpr (std::is_same_v<Source, detail::NoSource>) {
            return empty_;
        } else {
            return buffer_[index_];
        }
    }
    void advance() {
        if constexpr (!std::is_same_v<Source, detail::NoSource>) {
            if (++index_ < buffer_.size()) return;
        }
        next_pass();
    }
    void next_pass() {
        for (;;) {
            if (Clock::now() >= deadline_) {
                done_ = true;
                return;
            }
            if constexpr (std::is_same_v<Source, detail::NoSource>) {
                return;
            } else {
                auto&& items = source_();
                buffer_.assign(std::ranges::begin(items), std::ranges::end(items));
                index_ = 0;
                if (!buffer_.empty()) return;
            }
        }
    }

    double dt_;
    Source source_;
    bool started_ = false;
    bool done_ = false;
    Clock::time_point deadline_{};
    std::vector<value_type> buffer_;
    std::size_t index_ = 0;
    value_type empty_{};
};

inline TimeoutSequence<detail::NoSource> timeout(double dt) {
    return TimeoutSequence<detail::NoSource>(dt, {});
}

template <class Source>
TimeoutSequence<Source> timeout(double dt, Source source) {
    return TimeoutSequence<Source>(dt, std::move(source));
}

}  // namespace nerio::utils
