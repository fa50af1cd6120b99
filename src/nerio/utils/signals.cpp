#include "nerio/utils/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/scope.hpp"

namespace nerio::signals {
namespace {

std::atomic<bool> g_pending{false};
std::atomic<int> g_signo{SIGINT};
int g_pipe[2] = {-1, -1};
std::once_flag g_once;
std::once_flag g_pipe_once;
// Set and read on the main thread only; the flag tells the other threads.
MainThreadHandler g_handler;
std::atomic<bool> g_has_handler{false};
bool g_in_handler = false;
std::atomic<bool> g_only_noted{false};

void on_sigint(int signo) {
    int saved = errno;
    g_signo.store(signo);
    g_pending.store(true);
    if (g_pipe[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
    }
    errno = saved;
}

// Takes every wake-up byte out of the pipe. A signal noted meanwhile keeps
// its flag, which every wait looks at before it blocks.
void drain_pipe() noexcept {
    if (g_pipe[0] < 0) return;
    char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

void make_pipe() {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno, "pipe2");
}

using Clock = std::chrono::steady_clock;

void ensure_pipe() {
    std::call_once(g_pipe_once, make_pipe);
}

void install_noting_handler(int signo) {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
    ::sigaction(signo, &sa, nullptr);
}

}  // namespace

bool on_main_thread() noexcept {
    return ::syscall(SYS_gettid) == ::getpid();
}

void install_interrupt_handler() {
    std::call_once(g_once, [] {
        ensure_pipe();
        struct sigaction old {};
        ::sigaction(SIGINT, nullptr, &old);
        if (old.sa_handler != SIG_IGN) {
            install_noting_handler(SIGINT);
        }
        ::signal(SIGPIPE, SIG_IGN);
    });
}

int interrupt_fd() noexcept {
    return g_pipe[0];
}

bool interrupt_pending() noexcept {
    return g_pending.load();
}

void check_interrupt() {
    if (!g_pending.load()) return;
    if (g_only_noted.load()) {
        // The process is ending: the signal stays a note, and its wake-up
        // byte goes so that the wait it woke does not spin until its end.
        drain_pipe();
        return;
    }
    if (!g_has_handler.load()) throw Interrupted{};
    // A node's handler: its work belongs to the main thread.
    if (!on_main_thread()) return;
    if (g_in_handler) {
        // A handler already at work takes later signals itself, in its own
        // steps; the flag keeps the signal for them.
        drain_pipe();
        return;
    }
    const auto signo = take_pending_signal();
    if (!signo) return;
    auto handler = g_handler;
    run_main_thread_handler(handler, *signo);
}

void run_main_thread_handler(const MainThreadHandler& handler, int signo) {
    const bool outer = g_in_handler;
    g_in_handler = true;
    const utils::ScopeExit done{[outer] { g_in_handler = outer; }};
    handler(signo);
}

void only_note_exit_signals() noexcept {
    g_only_noted.store(true);
}

void take_over_exit_signals(MainThreadHandler handler) {
    ensure_pipe();
    g_handler = std::move(handler);
    g_has_handler.store(static_cast<bool>(g_handler));
    for (int signo : {SIGTERM, SIGINT, SIGQUIT}) install_noting_handler(signo);
    ::signal(SIGPIPE, SIG_IGN);
}

std::optional<int> take_pending_signal() noexcept {
    // Cleared before the number is read: a signal that comes in between
    // leaves the flag set for the next look instead of being lost.
    if (g_only_noted.load()) {
        drain_pipe();
        return std::nullopt;
    }
    if (!g_pending.exchange(false)) return std::nullopt;
    const int signo = g_signo.load();
    drain_pipe();
    return signo;
}

namespace {
// The interruption pipe when the calling thread is to wait on it: always
// while no main-thread handler is set, else on the main thread only (-1
// elsewhere).
int interrupt_fd_for_this_thread() noexcept {
    if (g_has_handler.load() && !on_main_thread()) return -1;
    return interrupt_fd();
}
}  // namespace

void reset_interrupt() noexcept {
    g_pending.store(false);
    drain_pipe();
}

void raise_interrupt() noexcept {
    on_sigint(SIGINT);
}

int wait_any_readable(std::span<const int> fds, std::optional<double> timeout) {
    std::vector<pollfd> pfds;
    pfds.reserve(fds.size() + 1);
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    const int ipipe = interrupt_fd_for_this_thread();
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
                ms = static_cast<int>(
                    std::min(std::ceil(std::chrono::duration<double, std::milli>(left).count()),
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
                // A failed write ends the wait's command here, at the latest,
                // unless a write to the modem holds it to its end
                // (utils::OutputErrorHold).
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

void sleep_for(double seconds) {
    wait_any_readable({}, seconds);
}

}  // namespace nerio::signals
