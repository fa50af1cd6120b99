/*
 * Implements the clock and random-source interfaces directly on system calls, in two classes
 * without data members that callers reach only through the accessor functions at the end.
 */
#include "nerio/utils/clock.hpp"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::utils {
namespace {

double read_clock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    // Nanoseconds as one integer first, so the double carries the clock's
    // full resolution as the shortest text shows it.
    return static_cast<double>(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1e9;
}

class SystemClock final : public Clock {
  public:
    double steady() const override { return read_clock(CLOCK_MONOTONIC); }
    double wall() const override { return read_clock(CLOCK_REALTIME); }
    void sleep(double seconds) const override {
        // Negated so that NaN, which compares false with everything, also returns at once; the
        // interrupt check lets a loop of zero-length sleeps still be stopped.
        if (!(seconds > 0)) {
            signals::check_interrupt();
            return;
        }
        signals::sleep_for(seconds);
    }
};

class SystemRandom final : public RandomSource {
  public:
    void fill(std::span<uint8_t> out) override {
        std::size_t done = 0;
        // getrandom may deliver less than asked: if 256 of 600 bytes arrive, the next call
        // requests 344 at offset 256.
        while (done < out.size()) {
            const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno, "getrandom");
            }
            done += static_cast<std::size_t>(n);
        }
    }
};

}  // namespace

Clock& system_clock() noexcept {
    // Built on the first call, so static initialisers elsewhere can already use it.
    static SystemClock clock;
    return clock;
}

RandomSource& system_random() noexcept {
    static SystemRandom random;
    return random;
}

}  // namespace nerio::utils
