#include "nerio/utils/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "nerio/utils/clock.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"

namespace nerio::signals {
namespace {

std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
std::once_flag g_once;

void on_sigint(int) {
    int saved = errno;
    g_pending.store(true);
    if (g_pipe[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
    }
    errno = saved;
}

void make_pipe() {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno, "pipe2");
}

using Clock = std::chrono::steady_clock;

}  // namespace

void install_interrupt_handler() {
    std::call_once(g_once, [] {
        make_pipe();
        struct sigaction old {};
        ::sigaction(SIGINT, nullptr, &old);
        if (old.sa_handler != SIG_IGN) {
            struct sigaction sa {};
            sa.sa_handler = on_sigint;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
            ::sigaction(SIGINT, &sa, nullptr);
        }
        ::signal(SIGPIPE, SIG_IGN);
    });
}

int interrupt_fd() noexcept { return g_pipe[0]; }

bool interrupt_pending() noexcept { return g_pending.load(); }

void check_interrupt() {
    if (g_pending.load()) throw Interrupted{};
}

void reset_interrupt() noexcept {
    g_pending.store(false);
    if (g_pipe[0] >= 0) {
        char buf[64];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
    }
}

void raise_interrupt() noexcept { on_sigint(SIGINT); }

int wait_any_readable(std::span<const int> fds, std::optional<double> timeout) {
    std::vector<pollfd> pfds;
    pfds.reserve(fds.size() + 1);
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    const int ipipe = interrupt_fd();
    if (ipipe >= 0) pfds.push_back({ipipe, POLLIN, 0});

    std::optional<Clock::time_point> deadline;
    if (timeout) {
        // NaN waits not at all, as any other limit that is not above zero.
        const double t = *timeout > 0 ? *timeout : 0.0;
        deadline = Clock::now() + utils::saturated_duration<Clock::duration>(t);
    }
    bool flushed = false;
    for (;;) {
        check_interrupt();
        int ms = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                ms = 0;
            } else {
                // Round up so that we never wake just before the deadline.
                // A long wait goes in turns of at most poll's largest limit.
                ms = static_cast<int>(std::min(std::ceil(std::chrono::duration<double, std::milli>(left).count()),
                                               static_cast<double>(std::numeric_limits<int>::max())));
            }
        }
        int rc;
        if (ms != 0 && !flushed) {
            // About to block: what was printed so far must be visible first,
            // also through a pipe. Only when nothing is ready yet, so that a
            // loop that keeps finding input does not flush on every turn.
            flushed = true;
            rc = ::poll(pfds.data(), pfds.size(), 0);
            if (rc == 0) {
                // A failed write ends the wait's command here, at the latest.
                utils::flush_output(stdout);
                rc = ::poll(pfds.data(), pfds.size(), ms);
            }
        } else {
            rc = ::poll(pfds.data(), pfds.size(), ms);
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "poll");
        }
        check_interrupt();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (pfds[i].revents != 0) return static_cast<int>(i);
        }
        if (deadline && Clock::now() >= *deadline) return -1;
    }
}

bool wait_readable(int fd, std::optional<double> timeout) {
    const int one[1] = {fd};
    return wait_any_readable(one, timeout) == 0;
}

void sleep_for(double seconds) { wait_any_readable({}, seconds); }

}  // namespace nerio::signals
