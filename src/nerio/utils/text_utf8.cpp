#include <cstdio>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

std::string decode_utf8(std::span<const uint8_t> b) {
    const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto step = detail::utf8_step(bytes, i);
        if (step.valid) {
            i += step.length;
            continue;
        }
        const std::size_t end = step.bad_start ? i + 1 : i + step.length;
        const char* reason = step.bad_start           ? "invalid start byte"
                             : end == bytes.size() ? "unexpected end of data"
                                                   : "invalid continuation byte";
        char where[96];
        if (end - i == 1) {
            std::snprintf(where, sizeof where, "can't decode byte 0x%02x in position %zu", b[i], i);
        } else {
            std::snprintf(where, sizeof where, "can't decode bytes in position %zu-%zu", i, end - 1);
        }
        throw UnicodeDecodeError(std::string("'utf-8' codec ") + where + ": " + reason);
    }
    return std::string(bytes);
}

std::string decode_utf8_replace(std::span<const uint8_t> b) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto step = detail::utf8_step(bytes, i);
        // The longest start of a valid sequence becomes one replacement.
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            out += kReplacement;
        }
        i += step.length;
    }
    return out;
}

bool is_valid_utf8(std::span<const uint8_t> b) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = detail::utf8_step(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) { detail::append_utf8(out, cp); }

}  // namespace nerio::text
