// Callables that carry an identity (name, qualified name, module,
// description and further attributes), and partial application that keeps
// the wrapped function's identity.
//
//   NamedFunction<void(int, int)> send("send", [](int a, int b) { ... });
//   auto send_to_7 = wrapped_partial(send, 7);   // NamedFunction<void(int)>
//   send_to_7.name() == "send"; send_to_7(3) calls send(7, 3)
//
// C++ callables have no name of their own: a NamedFunction built from a bare
// callable has an empty identity, and users that need a name (the periodic
// thread's default name) fail with AttributeError then.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace nerio::utils {

struct FunctionIdentity {
    std::string name;
    std::string qualname;
    std::string module;
    std::string doc;
    std::map<std::string, std::string> attributes;
};

template <class Sig>
class NamedFunction;

template <class R, class... A>
class NamedFunction<R(A...)> {
  public:
    using function_type = std::function<R(A...)>;

    NamedFunction() = default;
    // A bare callable: no identity.
    template <class F>
    requires std::is_invocable_r_v<R, F&, A...> &&
        (!std::same_as<std::decay_t<F>, NamedFunction>)NamedFunction(F f)
        : fn_(std::move(f)) {}  // NOLINT: implicit on purpose
    // A callable with its name (also its qualified name) and description.
    template <class F>
    requires std::is_invocable_r_v<R, F&, A...> NamedFunction(std::string name, F f,
                                                              std::string doc = {})
        : fn_(std::move(f)), identity_{name, name, {}, std::move(doc), {}} {}
    NamedFunction(FunctionIdentity identity, function_type fn,
                  std::shared_ptr<const FunctionIdentity> wrapped = nullptr)
        : fn_(std::move(fn)), identity_(std::move(identity)), wrapped_(std::move(wrapped)) {}

    R operator()(A... a) const { return fn_(std::forward<A>(a)...); }
    explicit operator bool() const { return static_cast<bool>(fn_); }

    const std::string& name() const { return identity_.name; }
    void set_name(std::string n) { identity_.name = std::move(n); }
    const std::string& doc() const { return identity_.doc; }
    void set_doc(std::string d) { identity_.doc = std::move(d); }
    const FunctionIdentity& identity() const { return identity_; }
    FunctionIdentity& identity() { return identity_; }
    // The identity of the function this one wraps (a partial application's
    // target), or null.
    const std::shared_ptr<const FunctionIdentity>& wrapped() const { return wrapped_; }
    const function_type& function() const { return fn_; }

  private:
    function_type fn_;
    FunctionIdentity identity_;
    std::shared_ptr<const FunctionIdentity> wrapped_;
};

namespace detail {

// R(A0, A1, ..., An) without its first N parameters.
template <std::size_t N, class Sig>
struct drop_args;
template <class R, class... A>
struct drop_args<0, R(A...)> {
    using type = R(A...);
};
template <std::size_t N, class R, class A0, class... A>
requires(N > 0) struct drop_args<N, R(A0, A...)> {
    using type = typename drop_args<N - 1, R(A...)>::type;
};

template <class Sig>
struct Binder;
template <class R, class... Rest>
struct Binder<R(Rest...)> {
    template <class Fn, class... B>
    static std::function<R(Rest...)> bind(Fn fn, B&&... bound) {
        return [fn = std::move(fn), ... b = std::forward<B>(bound)](Rest... rest) -> R {
            return fn(b..., std::forward<Rest>(rest)...);
        };
    }
};

}  // namespace detail

// `func` with its first arguments bound: calling the result passes the
// bound arguments first, then its own. The result bears func's identity and
// records func's identity as the one it wraps. Errors of func reach the
// caller unchanged.
template <class R, class... A, class... B>
auto wrapped_partial(const NamedFunction<R(A...)>& func, B&&... bound) {
    using Result = typename detail::drop_args<sizeof...(B), R(A...)>::type;
    return NamedFunction<Result>(
        func.identity(), detail::Binder<Result>::bind(func.function(), std::forward<B>(bound)...),
        std::make_shared<const FunctionIdentity>(func.identity()));
}

}  // namespace nerio::utils
