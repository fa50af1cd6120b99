// Quoted text and byte-string forms.

#include <deque>

#include "nerio/utils/detail/unicode.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {

namespace {

// The quote `quoted` chooses: single quotes unless the text holds a single
// quote and no double quote. A quote byte is always a character of its own,
// even among bytes that are not UTF-8.
char quote_for(std::string_view utf8) noexcept {
    const bool has_single = utf8.find('\'') != std::string_view::npos;
    return has_single && utf8.find('"') == std::string_view::npos ? '"' : '\'';
}

// Appends the form of `c` between `quote`s and returns the number of code
// points it shows: one for a character shown as itself, the length of an
// escape (all of whose characters are ASCII) otherwise.
std::size_t append_shown(std::string& out, char32_t c, char quote) {
    const std::size_t before = out.size();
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
        return 1;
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
    return out.size() - before;
}

}  // namespace

std::string quoted(std::string_view utf8) {
    const char quote = quote_for(utf8);
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back(quote);
    for (std::size_t pos = 0; pos < utf8.size();)
        append_shown(out, detail::next_code_point(utf8, pos), quote);
    out.push_back(quote);
    return out;
}

std::string quoted_cut(std::string_view utf8, std::size_t head, std::size_t tail) {
    const char quote = quote_for(utf8);
    const std::size_t room = head + tail;
    // The form is built until it is whole or cannot fit `room`; the head
    // ends after the last character that still fits `head`.
    std::string out(1, quote);
    std::size_t shown = 1;
    std::size_t head_bytes = head > 0 ? 1 : 0;  // of `out`
    std::size_t head_end = 0;                   // of the text
    std::size_t pos = 0;
    while (pos < utf8.size() && shown < room) {
        shown += append_shown(out, detail::next_code_point(utf8, pos), quote);
        if (shown <= head) {
            head_bytes = out.size();
            head_end = pos;
        }
    }
    if (pos == utf8.size() && shown < room) {  // the closing quote fits too
        out.push_back(quote);
        return out;
    }
    out.resize(head_bytes);
    if (tail == 0) return out;
    // The tail: the last characters whose forms fit `tail` with the closing
    // quote. The characters after the head are walked once, keeping the
    // latest that fit; each shows at least one code point, so at most
    // `tail` of them are kept.
    struct Unit {
        std::size_t start;
        std::size_t shown;
    };
    std::deque<Unit> kept;
    std::size_t kept_shown = 0;
    std::string scratch;
    for (pos = head_end; pos < utf8.size();) {
        const std::size_t start = pos;
        scratch.clear();
        const std::size_t n = append_shown(scratch, detail::next_code_point(utf8, pos), quote);
        kept.push_back({start, n});
        kept_shown += n;
        while (!kept.empty() && kept_shown + 1 > tail) {
            kept_shown -= kept.front().shown;
            kept.pop_front();
        }
    }
    out += "...";
    for (pos = kept.empty() ? utf8.size() : kept.front().start; pos < utf8.size();)
        append_shown(out, detail::next_code_point(utf8, pos), quote);
    out.push_back(quote);
    return out;
}

std::string quoted_shown(std::string_view utf8) {
    return quoted_cut(utf8, kShownHead, kShownTail);
}

std::string bare_or_quoted_cut(std::string_view utf8, std::size_t head, std::size_t tail) {
    std::string form = quoted_cut(utf8, head, tail);
    if (form.size() == utf8.size() + 2 && std::string_view(form).substr(1, utf8.size()) == utf8)
        return std::string(utf8);
    return form;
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
