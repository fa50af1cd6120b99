// Three one-line value helpers: if_not, if_none, listify.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace nerio::utils {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A list, or a type derived from one (deduced through the base).
template <class T, class A>
void as_list(const std::vector<T, A>&);
template <class L>
concept list_value = requires(const std::remove_cvref_t<L>& l) {
    as_list(l);
};
}  // namespace detail

// Whether a value tests true: none, false, zero and empty texts and
// containers test false.
template <class T>
bool truthy(const T& v) {
    if constexpr (detail::is_optional<T>::value) {
        return v.has_value() && truthy(*v);
    } else if constexpr (requires { v.empty(); }) {
        return !v.empty();
    } else if constexpr (std::is_pointer_v<T>) {
        return v != nullptr;
    } else {
        return static_cast<bool>(v);
    }
}

// `value` when it tests true, else `fallback`.
template <class T, class D>
T if_not(const T& value, const D& fallback) {
    return truthy(value) ? value : T(fallback);
}

// `fallback` when `value` is none, else `value` (also false, zero, empty).
template <class T, class D>
T if_none(const std::optional<T>& value, const D& fallback) {
    return value ? *value : T(fallback);
}

// A list: none gives a new empty list; a list is returned itself (the same
// object); anything else, a text included, becomes a list of one element.
// A list held by the caller (const or not, of a list type or derived from
// one) comes back as that same object; a temporary one is moved out, since
// a reference to it would outlive it.
template <class L>
requires detail::list_value<L> L& listify(L& list) {
    return list;
}
template <class L>
requires(detail::list_value<L> && !std::is_reference_v<L>) L listify(L&& list) {
    return std::move(list);
}
template <class T>
std::vector<T> listify(const std::optional<T>& value) {
    if (!value) return {};
    return {*value};
}
inline std::vector<std::string> listify(const char* text) {
    return {text};
}
template <class T>
requires(!detail::list_value<T> && !detail::is_optional<std::remove_cvref_t<T>>::value)
    std::vector<std::decay_t<T>> listify(T&& value) {
    return {std::forward<T>(value)};
}

}  // namespace nerio::utils
