// Ctrl-C handling and interruptible blocking waits.
//
// SIGINT sets a flag and writes one byte to a self-pipe. Every blocking wait
// of the main thread polls that pipe beside its own descriptor, so Ctrl-C ends
// the wait by throwing nerio::Interrupted (not an ordinary error).
//
// An application node takes over SIGINT, SIGTERM and SIGQUIT the same way
// (take_over_exit_signals): the handler only notes the signal and wakes the
// pipe; the node's own handler then runs on the main thread, from the first
// wait or check there that sees the note, and usually ends the process
// with an exit request. Other threads then leave the pipe alone. Once the
// process is ending for good (a node's hard exit), signals are only noted.
#pragma once

#include <functional>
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

// When a signal is pending: runs the main-thread signal handler with its
// number when one is set (on the main thread only; elsewhere nothing), else
// throws Interrupted.
void check_interrupt();

// Handler of the exit signals, run on the main thread with the signal's
// number; it usually throws (ExitRequest).
using MainThreadHandler = std::function<void(int signo)>;

// Installs the noting handler for SIGTERM, SIGINT and SIGQUIT (no
// SA_RESTART) and makes `handler` the one that check_interrupt runs. An
// empty handler gives the signals back to check_interrupt's Interrupted
// (SIGTERM and SIGQUIT then still only wake the waits). Call it on the main
// thread.
void take_over_exit_signals(MainThreadHandler handler);

// The pending signal's number, taken back (as reset_interrupt does), or
// none. For a handler that waits and must see a second signal meanwhile.
// Once only_note_exit_signals() was called: always none.
std::optional<int> take_pending_signal() noexcept;

// Runs `handler` with `signo` under the same guard as check_interrupt runs
// the main-thread handler: a wait inside it that sees a later signal
// leaves that signal noted for the handler's own steps (which take it with
// take_pending_signal) rather than starting a handler again in the middle
// of this one. For the steps of a wait that look for signals themselves.
void run_main_thread_handler(const MainThreadHandler& handler, int signo);

// From now on the exit signals are only noted: no wait or check acts on
// them any more, nor runs a handler or throws. For an end of the process
// that is already under way and must run to its end (a hard exit).
void only_note_exit_signals() noexcept;

// Whether the calling thread is the process's main thread.
bool on_main_thread() noexcept;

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
