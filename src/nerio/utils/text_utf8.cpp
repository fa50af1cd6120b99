#include <cstdio>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = detail::utf8_step(bytes, i);
        if (step.valid) {
            i += step.length;
            continue;
        }
        if (step.bad_start) return Utf8Error{i, i + 1, i, false, "invalid start byte"};
        const std::size_t end = i + step.length;
        if (end == bytes.size()) return Utf8Error{i, end, i, true, "unexpected end of data"};
        return Utf8Error{i, end, end, false, "invalid continuation byte"};
    }
    return std::nullopt;
}

std::string decode_utf8(std::span<const uint8_t> b) {
    const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
    const auto bad = find_utf8_error(bytes);
    if (!bad) return std::string(bytes);
    char where[96];
    if (bad->end - bad->start == 1) {
        std::snprintf(where, sizeof where, "can't decode byte 0x%02x in position %zu",
                      b[bad->start], bad->start);
    } else {
        std::snprintf(where, sizeof where, "can't decode bytes in position %zu-%zu", bad->start,
                      bad->end - 1);
    }
    throw UnicodeDecodeError(std::string("'utf-8' codec ") + where + ": " + bad->reason);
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
    return !find_utf8_error(bytes);
}

void append_utf8(std::string& out, char32_t cp) {
    detail::append_utf8(out, cp);
}

}  // namespace nerio::text
