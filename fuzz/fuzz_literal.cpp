// Fuzzes the literal parser behind set-config values: any text is a value,
// not a literal, or an ordinary error; a value it gives has a JSON text or
// is refused by the writer with an ordinary error.
#include <cstdint>
#include <string_view>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/literal.hpp"
#include "nerio/utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        if (auto value = nerio::text::parse_literal(text)) (void)nerio::text::json_dumps(*value);
    } catch (const nerio::Error&) {
    }
    return 0;
}
