// Ctrl-C handling and interruptible blocking waits.
//
// SIGINT sets a flag and writes one byte to a self-pipe. Every blocking wait
// of the main thread polls that pipe beside its own descriptor, so Ctrl-C ends
// the wait by throwing nerio::Interrupted (not an ordinary error).
#pragma once

#include <optional>
#include <span>

namespace nerio::signals {

// Installs the SIGINT handler (no SA_RESTART) unless SIGINT was ignored at
// start, and ignores SIGPIPE. Safe to call more than once.
void install_interrupt_handler();

// Read end of the interruption pipe (-1 before the handler is installed).
int interrupt_fd() noexcept;

// True once SIGINT arrived and was not yet taken back with reset_interrupt().
bool interrupt_pending() noexcept;

// Throws Interrupted when SIGINT is pending.
void check_interrupt();

// Forgets a pending SIGINT (drains the pipe), e.g. after a quiet Ctrl-C.
void reset_interrupt() noexcept;

// Marks SIGINT as arrived, as the handler does (tests and other signal
// handlers that share the same wake-up use it).
void raise_interrupt() noexcept;

// Waits until `fd` is readable (or has an error/hang-up), at most `timeout`
// seconds (none: without limit). Returns false on time-out. Throws
// Interrupted on Ctrl-C. The deadline is measured on the steady clock.
// Before it blocks, it flushes stdout, so that a command's output shows
// while it waits (stdout is fully buffered when it is a pipe).
bool wait_readable(int fd, std::optional<double> timeout);

// Like wait_readable over several descriptors: returns the index of the first
// ready one, or -1 on time-out.
int wait_any_readable(std::span<const int> fds, std::optional<double> timeout);

// Sleeps `seconds` on the steady clock; Ctrl-C ends it with Interrupted.
void sleep_for(double seconds);

}  // namespace nerio::signals
