// Class utilities of the toolkit:
//
// - Singleton<T>: one shared instance of T per process. T derives from
//   Singleton<T> and befriends it; T::instance(args...) constructs it the
//   first time (with those arguments) and returns the same object ever
//   after. A class derived from T that also derives from Singleton<Derived>
//   has its own instance. Instances live until the process ends. A failed
//   first construction records nothing; the next call tries again.
// - InheritorTracker: records, for each ancestor class, every class derived
//   from it (directly or not) in the order of registration, following the
//   C3 linearisation of the declared bases. C++ classes announce themselves
//   at start-up with InheritorTracker::record<C, Bases...>().
// - WeakMethodProxy: a member function bound to an object held weakly;
//   calling it after the object is gone calls nothing.
// - ThreadSafeObject<T>: looks up members of its target under a re-entrant
//   lock of its own; what it hands out is used without the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace nerio::utils {

template <class T>
class Singleton {
  public:
    template <class... A>
    static T& instance(A&&... args) {
        std::lock_guard lk(mutex_);
        if (!instance_) instance_ = new T(std::forward<A>(args)...);
        return *instance_;
    }

  protected:
    Singleton() = default;
    ~Singleton() = default;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

  private:
    // Never freed: the instance lives until the process ends.
    static inline std::recursive_mutex mutex_;
    static inline T* instance_ = nullptr;
};

class InheritorTracker {
  public:
    // Records class C, derived from `Bases` in that order, under each class
    // of its linearised ancestry (C itself left out). Bases registered
    // before contribute their own ancestry; others stand for themselves.
    // TypeError when no consistent order exists.
    template <class C, class... Bases>
    static void record() {
        define(typeid(C), {std::type_index(typeid(Bases))...});
    }
    static void define(std::type_index cls, const std::vector<std::type_index>& bases);

    // The classes recorded under `ancestor`, in the order they were
    // recorded; empty when none was.
    static std::vector<std::type_index> inheritors(std::type_index ancestor);
    template <class A>
    static std::vector<std::type_index> inheritors() {
        return inheritors(typeid(A));
    }

    // The linearised ancestry of a recorded class, the class first.
    static std::vector<std::type_index> linearisation(std::type_index cls);
};

template <class T, class R, class... A>
class WeakMethodProxy {
  public:
    using Method = R (T::*)(A...);
    WeakMethodProxy(const std::shared_ptr<T>& receiver, Method method)
        : receiver_(receiver), method_(method) {}

    // The method's result, or nothing when the receiver is gone.
    auto operator()(A... args) const {
        auto r = receiver_.lock();
        if constexpr (std::is_void_v<R>) {
            if (r) ((*r).*method_)(std::forward<A>(args)...);
        } else {
            if (!r) return std::optional<R>();
            return std::optional<R>(((*r).*method_)(std::forward<A>(args)...));
        }
    }
    bool alive() const { return !receiver_.expired(); }

  private:
    std::weak_ptr<T> receiver_;
    Method method_;
};

template <class T, class R, class... A>
WeakMethodProxy<T, R, A...> weak_method(const std::shared_ptr<T>& receiver, R (T::*method)(A...)) {
    return WeakMethodProxy<T, R, A...>(receiver, method);
}

template <class T>
class ThreadSafeObject {
  public:
    explicit ThreadSafeObject(T target) : target_(std::move(target)) {}

    // A data member's value, copied under the lock.
    template <class M>
    M get(M T::*member) const {
        std::lock_guard lk(lock_);
        return target_.*member;
    }
    // A member function bound to the target; calling it takes no lock.
    template <class R, class... A>
    auto get(R (T::*method)(A...)) {
        std::lock_guard lk(lock_);
        T* t = &target_;
        return [t, method](A... args) -> R { return (t->*method)(std::forward<A>(args)...); };
    }
    // A computed look-up: `getter(target)` runs under the lock (re-entrant,
    // so the getter may look up through this wrapper again); its result is
    // handed out without it.
    template <class F>
    auto lookup(F&& getter) const {
        std::lock_guard lk(lock_);
        return std::forward<F>(getter)(target_);
    }
    template <class F>
    auto lookup(F&& getter) {
        std::lock_guard lk(lock_);
        return std::forward<F>(getter)(target_);
    }

  private:
    T target_;
    mutable std::recursive_mutex lock_;
};

}  // namespace nerio::utils
