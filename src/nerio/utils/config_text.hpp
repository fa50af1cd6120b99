// Text rules of the configuration file reader, over UTF-8.
//
// The configuration file is read as Unicode text, not as bytes: blanks are
// the Unicode white-space characters, indentation is counted in characters,
// and key names are folded with full Unicode lower-casing, so that a file
// means the same whatever script its keys and values are written in. These
// helpers apply those rules to UTF-8 text that has already been checked to be
// valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nerio::utils::detail {

// `s` without leading and trailing white space (valid UTF-8 only).
std::string_view strip(std::string_view s);
std::string_view rstrip(std::string_view s);

// Number of white-space characters (not bytes) before the first other one.
std::size_t indent_width(std::string_view s);

// Full Unicode lower-casing, with the final form of capital sigma.
std::string lower(std::string_view s);

}  // namespace nerio::utils::detail
