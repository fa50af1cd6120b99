// Fuzzes the JSON reading paths (modem files, amplitude maps): any bytes
// give a value or the reader's parse error, a value read agrees with the
// container's own parse, writes and pretty-prints or is refused with an
// ordinary error, and a refusal is the container's own, word for word.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

using nerio::text::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    Json value;
    try {
        value = nerio::text::json_parse(bytes);
    } catch (const Json::exception& mine) {
        try {
            (void)Json::parse(bytes.begin(), bytes.end());
        } catch (const Json::exception& theirs) {
            if (mine.id != theirs.id || std::string(mine.what()) != theirs.what()) std::abort();
            return 0;
        }
        std::abort();  // refused what the container reads
    }
    if (value != Json::parse(bytes.begin(), bytes.end())) std::abort();
    try {
        const std::string text = nerio::text::json_dumps(value);
        if (nerio::text::json_parse(std::string_view(text)) != value) std::abort();
        (void)nerio::text::pformat(value);
    } catch (const nerio::Error&) {
    }
    return 0;
}
