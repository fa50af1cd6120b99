/*
 * Checks and decodes UTF-8, and cuts or extends text by whole characters. One scan finds the first
 * fault and records it as a byte range plus a position; the validity checks ask only whether it
 * found one, while the strict decoder turns the fault into the message of the exception it throws.
 * The replacing decoder walks the same steps itself, because it must go on past faults. The JSON
 * check applies the validity test to the strings and object keys of a whole tree.
 */
#include <fmt/format.h>

#include <vector>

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
        if (step.bad_start) return Utf8Error{i, i + 1, i, Utf8Error::Fault::bad_start};
        const std::size_t end = i + step.length;
        // Must come before the next return, which reports `end` as the offending byte's position:
        // here no byte exists there to be read for the message. E2 82 alone gives end 2 == size,
        // so it is cut short; E2 82 41 blames position 2.
        if (end == bytes.size()) return Utf8Error{i, end, i, Utf8Error::Fault::cut_short};
        return Utf8Error{i, end, end, Utf8Error::Fault::bad_continuation};
    }
    return std::nullopt;
}

std::string describe_utf8_error(std::string_view bytes, const Utf8Error& error) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const bool one = error.end - error.start == 1;
    std::string s;
    if (one) {
        s = fmt::format("byte 0x{:02x} at position {}", byte(error.start), error.start);
    } else {
        s = "bytes";
        for (std::size_t i = error.start; i < error.end; ++i)
            s += fmt::format(" 0x{:02x}", byte(i));
        // `end` is exclusive, so the last position shown is one less: range 0 to 2 reads "0-1".
        s += fmt::format(" at positions {}-{}", error.start, error.end - 1);
    }
    switch (error.fault) {
        case Utf8Error::Fault::bad_start:
            return s + " cannot begin a character";
        case Utf8Error::Fault::bad_continuation:
            return s + (one ? " begins" : " begin") +
                   fmt::format(" a character that byte 0x{:02x} at position {} cannot continue",
                               byte(error.position), error.position);
        case Utf8Error::Fault::cut_short:
            break;
    }
    return s + (one ? " begins" : " begin") + " a character cut short by the end of the text";
}

std::string decode_utf8(std::span<const uint8_t> b) {
    const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
    const auto bad = find_utf8_error(bytes);
    if (!bad) return std::string(bytes);
    throw UnicodeDecodeError(describe_utf8_error(bytes, *bad));
}

std::string decode_utf8_replace(std::span<const uint8_t> b) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
    std::string out;
    // Only a first guess: a replacement takes three bytes, so a single bad byte already outgrows
    // it.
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
        // Invalid steps advance too, so the loop ends only if their length is at least 1.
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

std::string_view leading_characters(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // Text with fewer than `count` characters is returned whole. The result is a view into `text`,
    // which must outlive it.
    for (; count > 0 && pos < text.size(); --count) detail::next_code_point(text, pos);
    return text.substr(0, pos);
}

// Iterative: a value may nest deeply.
bool holds_only_utf8(const Json& value) {
    // The pointers refer into `value` itself, so nothing is copied.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json& v = *pending.back();
        pending.pop_back();
        if (v.is_string() && !is_valid_utf8(v.get_ref<const std::string&>())) return false;
        if (v.is_object()) {
            for (const auto& [k, item] : v.items()) {
                // Keys are plain strings, never pushed as values, so they are checked here.
                if (!is_valid_utf8(k)) return false;
                pending.push_back(&item);
            }
        } else if (v.is_array()) {
            for (const auto& item : v) pending.push_back(&item);
        }
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    detail::append_utf8(out, cp);
}

}  // namespace nerio::text
