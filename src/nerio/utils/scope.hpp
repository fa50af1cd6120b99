// Scope<T>: scoped use of a thread or of the executor. Entering calls
// enter() (start / start_all); leaving calls exit(error_leaving), which
// waits for the threads only when the scope ends normally. An error leaving
// the scope goes on unchanged.
//
//   { Scope running(thread); ... }
#pragma once

#include <exception>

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

}  // namespace nerio::utils
