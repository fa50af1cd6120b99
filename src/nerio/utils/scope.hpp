// Scoped helpers.
//
// Scope<T>: scoped use of a thread or of the executor. Entering calls
// enter() (start / start_all); leaving calls exit(error_leaving), which
// waits for the threads only when the scope ends normally. An error leaving
// the scope goes on unchanged.
//
//   { Scope running(thread); ... }
//
// ScopeExit: runs a callable when the scope ends, on every path (return,
// error, interruption), unless release() was called first. The one guard for
// undoing a step or signalling an end however a block is left.
//
//   ScopeExit close_fd{[fd] { ::close(fd); }};
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace nerio::utils {

template <class T>
class Scope {
  public:
    explicit Scope(T& target) : target_(target), uncaught_(std::uncaught_exceptions()) {
        target_.enter();
    }
    ~Scope() noexcept(false) { target_.exit(std::uncaught_exceptions() > uncaught_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    T& target_;
    int uncaught_;
};

template <class F>
class ScopeExit {
  public:
    explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>)
        : fn_(std::move(fn)) {}
    ~ScopeExit() {
        if (active_) fn_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // The callable will not run: the step it undoes was completed otherwise.
    void release() noexcept { active_ = false; }

  private:
    F fn_;
    bool active_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace nerio::utils
