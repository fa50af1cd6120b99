// The bus JSON: how message bodies, heartbeats and remote calls are written
// and read on the application bus. The form is the JSON text every peer on
// the bus writes and reads (", " and ": " separators, ASCII only with lower-case
// \uXXXX escapes, "/" as is, NaN/Infinity/-Infinity, 230 and 230.0 kept
// apart, floats in their shortest round-trip text, members in order); see
// text::json_dumps and text::json_loads for the details, such as how
// integers beyond 64 bits and lone surrogate escapes are held.
#pragma once

#include <string>
#include <string_view>

#include "nerio/utils/text.hpp"

namespace nerio::nbx {

using Json = text::Json;

namespace json {

// The JSON text of `value`, non-finite numbers as NaN, Infinity, -Infinity.
// TypeError for a value JSON cannot hold, ValueError for too deep nesting.
std::string dumps(const Json& value);

// One JSON value from UTF-8 text; JSONDecodeError / UnicodeDecodeError
// (both ValueError) for malformed input.
Json loads(std::string_view utf8);

}  // namespace json
}  // namespace nerio::nbx
