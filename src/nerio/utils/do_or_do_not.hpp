// Do-or-do-not scopes: a scoped acquisition that is allowed not to happen.
//
// The acquisition is a routine that either declines (returns no value) or
// acquires and hands back the scope's value together with its releasing part.
// In the scope form (`with`) a declined acquisition raises
// NotYieldingException instead of entering; `suppress_not_yielding` turns that
// into a silent skip. In the call form (`wrap`) a declined acquisition simply
// means that the guarded function does not run and the wrapper returns none.
//
//     auto if_ready = do_or_do_not_contextmanager([](Device& d) -> Acquisition<Device*> {
//         if (!d.ready()) return std::nullopt;           // decline
//         d.lock();
//         return Acquired<Device*>{&d, [&d](std::exception_ptr) { d.unlock(); return false; }};
//     });
//     auto result = if_ready(dev).wrap(work)(arg);        // std::nullopt when declined
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/named_function.hpp"

namespace nerio::utils {

// What an acquisition routine hands back when it acquires.
template <class T>
struct Acquired {
    using value_type = T;
    // The scope's value.
    T value;
    // The releasing part, run when the scope is left (may be empty: nothing to
    // release). `error` is null when the block ended normally. Otherwise it is
    // the block's error, delivered where the acquisition stands: return true to
    // absorb it (execution goes on after the block), false to let it go on, or
    // throw another error in its place. The result is ignored without an error.
    std::function<bool(std::exception_ptr error)> release;
};

// A routine's answer: no value means that it declines.
template <class T>
using Acquisition = std::optional<Acquired<T>>;

template <class T, class F>
class DoOrDoNotFunction;

namespace detail {
// The identity a callable bears: a NamedFunction's own, else none.
template <class F>
struct is_named_function : std::false_type {};
template <class Sig>
struct is_named_function<NamedFunction<Sig>> : std::true_type {};
template <class F>
FunctionIdentity identity_of(const F& f) {
    if constexpr (is_named_function<F>::value) {
        return f.identity();
    } else {
        return {};
    }
}
}  // namespace detail

template <class T>
class DoOrDoNotContextManager {
  public:
    using NotYieldingException = nerio::NotYieldingException;
    using Routine = std::function<Acquisition<T>()>;

    // Keeps `func` and its arguments; nothing runs until the scope is entered
    // (or, in the call form, until the wrapper is called). The arguments
    // reach the routine unchanged on every re-creation.
    template <class F, class... Args>
    requires(
        !std::is_same_v<std::remove_cvref_t<F>,
                        DoOrDoNotContextManager>) explicit DoOrDoNotContextManager(F func,
                                                                                   Args... args)
        : routine_([func = std::move(func), ... args = std::move(args)]() {
              return std::invoke(func, args...);
          }) {}

    DoOrDoNotContextManager(const DoOrDoNotContextManager&) = delete;
    DoOrDoNotContextManager& operator=(const DoOrDoNotContextManager&) = delete;
    DoOrDoNotContextManager(DoOrDoNotContextManager&&) = default;
    DoOrDoNotContextManager& operator=(DoOrDoNotContextManager&&) = default;

    // Entering: runs the routine's acquiring part and returns the scope's
    // value. Throws NotYieldingException when the routine declines; any other
    // error of the routine goes out unchanged. The routine is dropped first,
    // so an object is entered at most once (a second time: AttributeError).
    T& enter() {
        Routine routine = take_routine();
        auto got = routine();
        if (!got) throw NotYieldingException();
        acquired_.emplace(std::move(*got));
        return acquired_->value;
    }

    // Leaving, with the block's error or null. Returns whether the error was
    // absorbed; an error thrown by the releasing part goes out in its place.
    bool exit(std::exception_ptr error) {
        if (!acquired_) return false;
        auto release = std::move(acquired_->release);
        acquired_.reset();
        if (!release) return false;
        const bool absorbed = release(error);
        return error && absorbed;
    }

    // The scope form: enters, runs `block` (with the scope's value when it
    // takes one) and leaves. An error of the block that the releasing part
    // does not absorb goes on; NotYieldingException when declined.
    template <class Block>
    void with(Block&& block) {
        T& value = enter();
        try {
            if constexpr (std::is_invocable_v<Block&, T&>) {
                std::invoke(block, value);
            } else {
                std::invoke(block);
            }
        } catch (...) {
            if (exit(std::current_exception())) return;
            throw;
        }
        exit(nullptr);
    }

    // A fresh object over the same routine and arguments. AttributeError once
    // this object has been entered.
    DoOrDoNotContextManager recreate() const {
        return DoOrDoNotContextManager(Fresh{}, routine_or_throw());
    }

    // The call form: a wrapper that runs `func` inside a fresh scope on each
    // call, bearing `func`'s identity (that of a NamedFunction).
    template <class F>
    DoOrDoNotFunction<T, F> wrap(F func) const {
        return DoOrDoNotFunction<T, F>(routine_or_throw(), std::move(func));
    }

  private:
    template <class, class>
    friend class DoOrDoNotFunction;
    struct Fresh {};
    DoOrDoNotContextManager(Fresh, Routine routine) : routine_(std::move(routine)) {}

    const Routine& routine_or_throw() const {
        if (!routine_) {
            throw AttributeError(
                "the scope was entered already: its acquisition routine is used up, so it can "
                "be neither entered again nor re-created");
        }
        return routine_;
    }
    Routine take_routine() {
        Routine r = routine_or_throw();
        routine_ = nullptr;
        return r;
    }

    Routine routine_;
    std::optional<Acquired<T>> acquired_;
};

// The wrapper of the call form.
template <class T, class F>
class DoOrDoNotFunction {
  public:
    DoOrDoNotFunction(typename DoOrDoNotContextManager<T>::Routine routine, F func)
        : routine_(std::move(routine)),
          func_(std::move(func)),
          identity_(detail::identity_of(func_)) {}

    // Runs `func` with the arguments inside a fresh scope and returns its
    // result; none (nothing for a function without result) when the
    // acquisition declined or absorbed the function's error. A
    // NotYieldingException that comes out of the function is swallowed too;
    // any other error reaches the caller.
    template <class... A>
    auto operator()(A&&... a) const {
        using R = std::invoke_result_t<const F&, A&&...>;
        if constexpr (std::is_void_v<R>) {
            guarded([&] { std::invoke(func_, std::forward<A>(a)...); });
        } else {
            std::optional<R> out;
            guarded([&] { out.emplace(std::invoke(func_, std::forward<A>(a)...)); });
            return out;
        }
    }

    const std::string& name() const { return identity_.name; }
    const std::string& doc() const { return identity_.doc; }
    const FunctionIdentity& identity() const { return identity_; }
    const F& wrapped() const { return func_; }

  private:
    template <class Body>
    void guarded(Body&& body) const {
        DoOrDoNotContextManager<T> scope(typename DoOrDoNotContextManager<T>::Fresh{}, routine_);
        try {
            scope.enter();
        } catch (const NotYieldingException&) {
            return;
        }
        try {
            body();
        } catch (...) {
            const auto error = std::current_exception();
            bool absorbed = false;
            try {
                absorbed = scope.exit(error);
            } catch (const NotYieldingException&) {
                return;
            }
            if (absorbed) return;
            try {
                std::rethrow_exception(error);
            } catch (const NotYieldingException&) {
                return;
            }
        }
        scope.exit(nullptr);
    }

    typename DoOrDoNotContextManager<T>::Routine routine_;
    F func_;
    FunctionIdentity identity_;
};

// The factory made by do_or_do_not_contextmanager.
template <class F>
class DoOrDoNotFactory {
  public:
    explicit DoOrDoNotFactory(F func)
        : func_(std::move(func)), identity_(detail::identity_of(func_)) {}

    // A new scope object for the routine with these arguments.
    template <class... Args>
    auto operator()(Args... args) const {
        using Answer = std::invoke_result_t<const F&, const Args&...>;
        using T = typename Answer::value_type::value_type;
        return DoOrDoNotContextManager<T>(func_, std::move(args)...);
    }

    const std::string& name() const { return identity_.name; }
    const std::string& doc() const { return identity_.doc; }
    const FunctionIdentity& identity() const { return identity_; }
    const F& wrapped() const { return func_; }

  private:
    F func_;
    FunctionIdentity identity_;
};

// Turns an acquisition routine (returning Acquisition<T>) into a factory of
// do-or-do-not scopes that bears the routine's identity (that of a
// NamedFunction).
template <class F>
DoOrDoNotFactory<F> do_or_do_not_contextmanager(F func) {
    return DoOrDoNotFactory<F>(std::move(func));
}

namespace detail {
template <class Block>
void run_swallowing(Block& block) {
    std::invoke(block);
}
template <class First, class... Rest, class Block>
void run_swallowing(Block& block) {
    try {
        run_swallowing<Rest...>(block);
    } catch (const First&) {
    }
}
}  // namespace detail

// Runs `block`, swallowing NotYieldingException and the further error kinds
// `Extra` (and kinds derived from them); any other error goes on.
template <class... Extra, class Block>
void suppress_not_yielding(Block&& block) {
    detail::run_swallowing<NotYieldingException, Extra...>(block);
}

}  // namespace nerio::utils
