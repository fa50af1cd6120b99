// InlineName<Capacity>: a short name held inside the object itself, for
// constant tables of names.
//
// A table of string views is a table of pointers, and a position-independent
// program patches every pointer of its tables when it starts, which writes
// (and so copies) every page those tables sit on, on each run. A table of
// InlineNames holds no pointer: it stays in the program's read-only data and
// costs nothing at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {

template <std::size_t Capacity>
class InlineName {
    static_assert(Capacity > 0 && Capacity < 256);

  public:
    constexpr InlineName() = default;
    // ValueError for a name longer than Capacity (in a constant table: the
    // table does not compile).
    constexpr explicit InlineName(std::string_view s) {
        if (s.size() > Capacity)
            throw ValueError("name longer than " + std::to_string(Capacity) +
                             " characters: " + std::string(s));
        for (std::size_t i = 0; i < s.size(); ++i) chars_[i] = s[i];
        size_ = static_cast<std::uint8_t>(s.size());
    }

    constexpr std::string_view view() const noexcept { return {chars_, size_}; }
    constexpr operator std::string_view() const noexcept {
        return view();
    }  // NOLINT(google-explicit-constructor)
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }

    friend constexpr bool operator==(const InlineName& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    // Two names: one operator of its own, so that the comparison with a view
    // and its reversed form do not both match.
    friend constexpr bool operator==(const InlineName& a, const InlineName& b) noexcept {
        return a.view() == b.view();
    }
    friend std::ostream& operator<<(std::ostream& os, const InlineName& name) {
        return os << name.view();
    }

  private:
    char chars_[Capacity]{};
    std::uint8_t size_ = 0;
};

}  // namespace nerio::utils

template <std::size_t Capacity>
struct fmt::formatter<nerio::utils::InlineName<Capacity>> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const nerio::utils::InlineName<Capacity>& name, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(name.view(), ctx);
    }
};
