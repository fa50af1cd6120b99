// Fuzzes the bus JSON reader with message bodies from the wire: any bytes
// must give a value or a ValueError, never a crash, and whatever reads must
// write and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nerio/nbx/json.hpp"
#include "nerio/nbx/messages.hpp"
#include "nerio/utils/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    nerio::nbx::Json value;
    try {
        value = nerio::nbx::json::loads(raw);
    } catch (const nerio::ValueError&) {
        return 0;
    }
    const std::string text = nerio::nbx::json::dumps(value);
    const std::string again = nerio::nbx::json::dumps(nerio::nbx::json::loads(text));
    if (again != text) std::abort();
    // A body as a message decodes it: objects only, no crash either way.
    try {
        (void)nerio::nbx::decode_json_body(raw);
    } catch (const nerio::Error&) {
    }
    return 0;
}
