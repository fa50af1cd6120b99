/*
 * Passes bus JSON to the text helpers, letting non-finite numbers through when writing.
 */
#include "nerio/nbx/json.hpp"

namespace nerio::nbx::json {

std::string dumps(const Json& value) {
    return text::json_dumps(value, /*allow_nan=*/true);
}

Json loads(std::string_view utf8) {
    return text::json_loads(utf8);
}

}  // namespace nerio::nbx::json
