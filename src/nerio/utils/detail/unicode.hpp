// Code-point level helpers behind the exact text forms: UTF-8 decoding that
// never fails, and the character classes (printable, blank, line boundary)
// of the reference interpreter's Unicode database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nerio::text::detail {

struct CodeRange {
    char32_t first;
    char32_t last;
};

extern const CodeRange kNonPrintable[];
extern const std::size_t kNonPrintableCount;
extern const char32_t kSpaces[];
extern const std::size_t kSpacesCount;
extern const char32_t kLineBreaks[];
extern const std::size_t kLineBreaksCount;
extern const char32_t kDigitZeros[];
extern const std::size_t kDigitZerosCount;

// Decodes UTF-8 into code points. A byte that does not start a well-formed
// sequence becomes U+DC80..U+DCFF (the byte plus 0xDC00), the way command-line
// arguments that are not UTF-8 are usually carried; an encoded surrogate
// (ED A0..BF xx) is taken as that surrogate, so texts that hold lone
// surrogates survive a round trip through append_utf8.
std::u32string decode_utf8(std::string_view text);

// Decodes the code point at `pos` by the same rules and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (surrogates as three-byte sequences).
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view text);

// One step of a strict UTF-8 decoder at `pos` (< text size): `length` is the
// number of bytes of the longest well-formed start of a sequence there (at
// least 1); `valid` tells whether they form a whole sequence; `bad_start` that
// the first byte can start no sequence at all. Every strict or replacing
// decoder of the system steps with this.
struct Utf8Step {
    std::size_t length = 1;
    bool valid = true;
    bool bad_start = false;
};
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// Whether `text` is well-formed UTF-8 with no encoded surrogate.
bool is_strict_utf8(std::string_view text);

bool is_printable(char32_t cp);
bool is_space(char32_t cp);
bool is_line_break(char32_t cp);
// The value of a decimal digit of any script, or -1.
int decimal_value(char32_t cp);

}  // namespace nerio::text::detail
