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
template <class T>
std::vector<T>& listify(std::vector<T>& list) {
    return list;
}
template <class T>
std::vector<T> listify(const std::optional<T>& value) {
    if (!value) return {};
    return {*value};
}
inline std::vector<std::string> listify(const char* text) { return {text}; }
template <class T>
    requires(!detail::is_vector<T>::value && !detail::is_optional<T>::value)
std::vector<T> listify(T value) {
    return {std::move(value)};
}

}  // namespace nerio::utils
