// Quoted text and byte-string forms.

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

std::string quoted(std::string_view utf8) {
    const std::u32string cps = detail::decode_utf8(utf8);
    bool has_single = false;
    bool has_double = false;
    for (char32_t c : cps) {
        has_single = has_single || c == U'\'';
        has_double = has_double || c == U'"';
    }
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back(quote);
    for (char32_t c : cps) {
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            append_hex_digits(out, c, 2, false);
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (detail::is_printable(c)) {
            detail::append_utf8(out, c);
        } else if (c <= 0xFF) {
            out += "\\x";
            append_hex_digits(out, c, 2, false);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            append_hex_digits(out, c, 4, false);
        } else {
            out += "\\U";
            append_hex_digits(out, c, 8, false);
        }
    }
    out.push_back(quote);
    return out;
}

std::string quoted_cut(std::string_view text, std::size_t limit) {
    const std::u32string q = detail::decode_utf8(quoted(text));
    return detail::encode_utf8(std::u32string_view(q).substr(0, limit));
}

std::string bytes_repr(std::span<const uint8_t> bytes) {
    bool has_single = false;
    bool has_double = false;
    for (uint8_t b : bytes) {
        has_single = has_single || b == '\'';
        has_double = has_double || b == '"';
    }
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out = "b";
    out.reserve(bytes.size() + 3);
    out.push_back(quote);
    for (uint8_t b : bytes) {
        if (b == static_cast<uint8_t>(quote) || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            append_hex_digits(out, b, 2, false);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back(quote);
    return out;
}

}  // namespace nerio::text
