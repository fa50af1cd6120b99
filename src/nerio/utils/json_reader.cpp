// The configuration JSON reader: the container's own grammar and error
// texts, or the tool's one report for a named document (modem files,
// amplitude maps and board files are read so), on the lexical layer the bus
// reader scans with, and an object builder that stays linear in the key
// count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nerio/utils/detail/json_scanner.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text {
namespace {

using ObjectStorage = Json::object_t::Container;

// How much of a token a report quotes: enough to find it in the text.
constexpr std::size_t kQuoted = 40;

// Builds the value from the reader's events. Objects are filled through
// their underlying vector so that no insertion scans the keys already there;
// a key index per object finds repeated keys instead.
class Builder {
  public:
    // A scalar value; a text is moved out of `v`.
    template <class V>
    void scalar(V&& v) {
        put(std::forward<V>(v));
    }

    void start_object() { open(put(Json::object())); }
    // The member's key (moved out of `k`); its value comes next.
    void key(std::string& k) {
        Frame& top = stack_.back();
        auto& pairs = static_cast<ObjectStorage&>(top.value->get_ref<Json::object_t&>());
        std::size_t at = pairs.size();
        if (top.index.empty() && pairs.size() < kIndexFrom) {
            // Small objects: a scan is cheaper than an index.
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (pairs[i].first == k) {
                    at = i;
                    break;
                }
            }
        } else {
            if (top.index.empty()) {
                for (std::size_t i = 0; i < pairs.size(); ++i) top.index.emplace(pairs[i].first, i);
            }
            const auto [it, fresh] = top.index.try_emplace(k, pairs.size());
            at = it->second;
        }
        if (at == pairs.size()) pairs.emplace_back(std::move(k), nullptr);
        slot_ = &pairs[at].second;
    }
    void start_array() { open(put(Json::array())); }
    // The end of the innermost open list or map.
    void end() { stack_.pop_back(); }

    Json take() { return std::move(root_); }

  private:
    static constexpr std::size_t kIndexFrom = 16;

    struct Frame {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;
    };

    template <class V>
    Json* put(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }
    void open(Json* container) {
        // The container lives in its parent's storage, which does not move
        // until the container is complete.
        stack_.push_back(Frame{container, {}});
    }

    Json root_;
    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
};

enum class Token {
    uninitialized,
    literal_true,
    literal_false,
    literal_null,
    value_string,
    value_unsigned,
    value_integer,
    value_float,
    begin_array,
    begin_object,
    end_array,
    end_object,
    name_separator,
    value_separator,
    parse_error,
    end_of_input,
    // A NUL byte of a named document: the end of its text only after the
    // value, and only before nothing but NUL bytes.
    nul_byte,
    literal_or_value,  // only named in errors: what may start a value
};

const char* token_name(Token t) {
    switch (t) {
        case Token::uninitialized:
            return "<uninitialized>";
        case Token::literal_true:
            return "true literal";
        case Token::literal_false:
            return "false literal";
        case Token::literal_null:
            return "null literal";
        case Token::value_string:
            return "string literal";
        case Token::value_unsigned:
        case Token::value_integer:
        case Token::value_float:
            return "number literal";
        case Token::begin_array:
            return "'['";
        case Token::begin_object:
            return "'{'";
        case Token::end_array:
            return "']'";
        case Token::end_object:
            return "'}'";
        case Token::name_separator:
            return "':'";
        case Token::value_separator:
            return "','";
        case Token::parse_error:
            return "<parse error>";
        case Token::end_of_input:
            return "end of input";
        case Token::nul_byte:
            return "NUL byte";
        case Token::literal_or_value:
            return "'[', '{', or a literal";
    }
    return "unknown token";
}

const char* string_fault_text(const detail::StringScan& r, std::string_view s) {
    using detail::StringFault;
    switch (r.fault) {
        case StringFault::unterminated:
            return "invalid string: missing closing quote";
        case StringFault::bad_escape:
            return "invalid string: forbidden character after backslash";
        case StringFault::bad_unicode_escape:
            return "invalid string: '\\u' must be followed by 4 hex digits";
        case StringFault::unpaired_high_surrogate:
            return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
        case StringFault::unpaired_low_surrogate:
            return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
        case StringFault::bad_utf8:
            return "invalid string: ill-formed UTF-8 byte";
        case StringFault::control_character: {
            static constexpr const char* kControl[32] = {
                "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
                "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
                "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
                "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
                "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
                "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
                "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
                "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
                "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
                "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
                "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
                "invalid string: control character U+000B (VT) must be escaped to \\u000B",
                "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
                "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
                "invalid string: control character U+000E (SO) must be escaped to \\u000E",
                "invalid string: control character U+000F (SI) must be escaped to \\u000F",
                "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
                "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
                "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
                "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
                "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
                "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
                "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
                "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
                "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
                "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
                "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
                "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
                "invalid string: control character U+001C (FS) must be escaped to \\u001C",
                "invalid string: control character U+001D (GS) must be escaped to \\u001D",
                "invalid string: control character U+001E (RS) must be escaped to \\u001E",
                "invalid string: control character U+001F (US) must be escaped to \\u001F",
            };
            return kControl[static_cast<unsigned char>(s[r.at])];
        }
        case StringFault::none:
            break;
    }
    return "";
}

// The same faults in the tool's own words, as the thing found.
std::string string_fault_words(const detail::StringScan& r, std::string_view s) {
    using detail::StringFault;
    switch (r.fault) {
        case StringFault::unterminated:
            return "a string without its closing quote";
        case StringFault::bad_escape:
            return "an unknown escape in a string";
        case StringFault::bad_unicode_escape:
            return "a \\u escape without four hex digits";
        case StringFault::unpaired_high_surrogate:
            return "a high surrogate escape without a low one after it";
        case StringFault::unpaired_low_surrogate:
            return "a low surrogate escape without a high one before it";
        case StringFault::bad_utf8:
            return "a string holding bytes that are not UTF-8";
        case StringFault::control_character:
            return fmt::format("the control character U+{:04X} unescaped in a string",
                               static_cast<unsigned char>(s[r.at]));
        case StringFault::none:
            break;
    }
    return "";
}

const char* number_fault_words(detail::NumberFault fault) {
    using detail::NumberFault;
    switch (fault) {
        case NumberFault::digit_after_minus:
            return "a number without a digit after '-'";
        case NumberFault::digit_after_point:
            return "a number without a digit after '.'";
        case NumberFault::exponent_start:
        case NumberFault::digit_after_exponent_sign:
            return "a number without digits in its exponent";
        case NumberFault::none:
            break;
    }
    return "";
}

// What a token is, in the tool's words.
const char* token_words(Token t) {
    switch (t) {
        case Token::literal_true:
            return "true";
        case Token::literal_false:
            return "false";
        case Token::literal_null:
            return "null";
        case Token::value_string:
            return "a string";
        case Token::value_unsigned:
        case Token::value_integer:
        case Token::value_float:
            return "a number";
        case Token::begin_array:
            return "'['";
        case Token::begin_object:
            return "'{'";
        case Token::end_array:
            return "']'";
        case Token::end_object:
            return "'}'";
        case Token::name_separator:
            return "':'";
        case Token::value_separator:
            return "','";
        case Token::end_of_input:
            return "the end of the text";
        case Token::nul_byte:
            return "a NUL byte";
        case Token::uninitialized:
        case Token::literal_or_value:
        case Token::parse_error:
            break;
    }
    return "a value";
}

// What the grammar wanted where it failed, in the tool's words.
const char* expected_words(Token expected) {
    switch (expected) {
        case Token::end_of_input:
            return "the end of the text";
        case Token::end_array:
            return "',' or ']'";
        case Token::end_object:
            return "',' or '}'";
        case Token::value_string:
            return "a member name in double quotes";
        case Token::name_separator:
            return "':'";
        default:
            return "a value";
    }
}

const char* number_fault_text(detail::NumberFault fault) {
    using detail::NumberFault;
    switch (fault) {
        case NumberFault::digit_after_minus:
            return "invalid number; expected digit after '-'";
        case NumberFault::digit_after_point:
            return "invalid number; expected digit after '.'";
        case NumberFault::exponent_start:
            return "invalid number; expected '+', '-', or digit after exponent";
        case NumberFault::digit_after_exponent_sign:
            return "invalid number; expected digit after exponent sign";
        case NumberFault::none:
            break;
    }
    return "";
}

// Splits the text into the container's tokens. Error positions count bytes
// the way the container's own reader does: every character read counts,
// the end of the text too when it was read, and the read ends at the
// character found wrong; "last read" shows what was read since the last
// text or number token began.
//
// A NUL byte ends the text as its end does. With `padded_only` it is a
// token of its own, which the parser takes for the end only after the value
// and only when NUL bytes alone follow it (a file padded to its size): a
// text that goes on after a NUL is refused, not cut short there, and a NUL
// before the value ends is what the report finds, where it stands.
class Lexer {
  public:
    explicit Lexer(std::string_view s, bool padded_only = false)
        : s_(s), padded_only_(padded_only) {}

    Token scan() {
        after_number_ = false;
        if (at_start_) {
            at_start_ = false;
            // A byte-order mark may lead; a broken one is refused.
            if (!s_.empty() && s_[0] == '\xEF') {
                const std::size_t same = detail::literal_match(s_, 0, "\xEF\xBB\xBF");
                if (same != 3)
                    return fail("invalid BOM; must be 0xEF 0xBB 0xBF if given", same,
                                "a broken byte-order mark");
                pos_ = 3;
            }
        }
        pos_ = detail::skip_json_space(s_, pos_);
        scan_start_ = pos_;
        stop_ = pos_ + 1;
        if (pos_ >= s_.size()) return Token::end_of_input;
        if (s_[pos_] == '\0') return nul();
        switch (s_[pos_]) {
            case '[':
                return punctuation(Token::begin_array);
            case ']':
                return punctuation(Token::end_array);
            case '{':
                return punctuation(Token::begin_object);
            case '}':
                return punctuation(Token::end_object);
            case ':':
                return punctuation(Token::name_separator);
            case ',':
                return punctuation(Token::value_separator);
            case 't':
                return literal("true", Token::literal_true);
            case 'f':
                return literal("false", Token::literal_false);
            case 'n':
                return literal("null", Token::literal_null);
            case '"':
                return string();
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return number();
            default:
                return fail("invalid literal", pos_);
        }
    }

    std::string& string_value() { return buffer_; }
    uint64_t unsigned_value() const { return unsigned_; }
    int64_t integer_value() const { return integer_; }
    double float_value() const { return float_; }
    const char* error() const { return error_; }
    // The same fault in the tool's words, as the thing found.
    std::string fault_words() const {
        if (!words_.empty()) return words_;
        // A word that is none of JSON's: the characters read, cut short,
        // the one found wrong whole.
        std::size_t end = stop_;
        if (end <= s_.size()) end = detail::character_end(s_, end - 1);
        const std::string_view read = s_.substr(scan_start_, end - scan_start_);
        return quoted_cut(read, kQuoted);
    }
    // Where the last token began (after white space): where a report
    // points.
    std::size_t token_start() const { return scan_start_; }
    // After the value, at a NUL byte (the last token): the end of the text
    // when NUL bytes alone follow it, else what follows them, refused.
    Token padding() {
        const std::size_t after = s_.find_first_not_of('\0', scan_start_);
        if (after == std::string_view::npos) return Token::end_of_input;
        scan_start_ = after;
        const std::string_view found = s_.substr(after, detail::character_end(s_, after) - after);
        return fail("text after a NUL byte", after, quoted(found) + " after a NUL byte");
    }
    // The last number was an integer beyond 64 bits; its text.
    bool big_integer() const { return big_integer_; }
    std::string_view number_text() const { return s_.substr(token_start_, stop_ - token_start_); }

    nlohmann::detail::position_t position() const {
        const std::string_view read = s_.substr(0, stop_);
        const std::size_t last_line_end = read.rfind('\n');
        nlohmann::detail::position_t p;
        p.chars_read_total = stop_;
        p.lines_read = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        p.chars_read_current_line =
            last_line_end == std::string_view::npos ? stop_ : stop_ - (last_line_end + 1);
        // The container steps back over the character after a number; when
        // that is a line end, it takes back the line but not the column.
        if (after_number_ && stop_ < s_.size() && s_[stop_] == '\n') p.chars_read_current_line = 0;
        return p;
    }

    std::string token_text() const {
        std::string out;
        for (std::size_t i = token_start_; i < std::min(stop_, s_.size()); ++i) {
            const auto c = static_cast<unsigned char>(s_[i]);
            if (c <= 0x1F)
                out += fmt::format("<U+{:04X}>", c);
            else
                out.push_back(static_cast<char>(c));
        }
        return out;
    }

  private:
    // The token's read ends after `last`, the character found wrong (the
    // text's size for its end).
    Token fail(const char* message, std::size_t last, std::string words = {}) {
        error_ = message;
        words_ = std::move(words);
        stop_ = last + 1;
        return Token::parse_error;
    }
    Token nul() { return padded_only_ ? Token::nul_byte : Token::end_of_input; }
    Token punctuation(Token t) {
        stop_ = ++pos_;
        return t;
    }
    Token literal(std::string_view word, Token t) {
        const std::size_t same = detail::literal_match(s_, pos_, word);
        if (same != word.size()) return fail("invalid literal", pos_ + same);
        stop_ = pos_ += word.size();
        return t;
    }
    Token string() {
        token_start_ = pos_;
        buffer_.clear();
        const detail::StringScan r =
            detail::scan_string<detail::StringForm::well_formed>(s_, pos_, buffer_);
        if (r.fault != detail::StringFault::none)
            return fail(string_fault_text(r, s_), r.at, string_fault_words(r, s_));
        stop_ = pos_ = r.at;
        return Token::value_string;
    }
    Token number() {
        token_start_ = pos_;
        const detail::NumberScan num = detail::scan_number(s_, pos_);
        if (num.fault != detail::NumberFault::none)
            return fail(number_fault_text(num.fault), num.fault_at, number_fault_words(num.fault));
        const std::size_t start = pos_;
        stop_ = pos_ = num.end;
        after_number_ = true;
        big_integer_ = false;
        if (!num.is_float) {
            const std::size_t digits = start + (num.negative ? 1 : 0);
            if (const auto mag =
                    detail::decimal_digits_value(s_.substr(digits, num.int_end - digits))) {
                if (!num.negative) {
                    unsigned_ = *mag;
                    return Token::value_unsigned;
                }
                if (*mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
                    integer_ = *mag == 0 ? 0 : static_cast<int64_t>(0 - *mag);
                    return Token::value_integer;
                }
            }
            // Beyond 64 bits: a float.
            big_integer_ = true;
        }
        float_ = detail::number_to_double(s_.substr(start, num.end - start));
        return Token::value_float;
    }

    std::string_view s_;
    std::size_t pos_ = 0;          // the next character to read
    std::size_t stop_ = 0;         // one past the last character read
    std::size_t token_start_ = 0;  // where the last text or number token began
    std::size_t scan_start_ = 0;   // where the last token of any kind began
    bool padded_only_ = false;
    bool at_start_ = true;
    bool after_number_ = false;
    bool big_integer_ = false;
    const char* error_ = "";
    std::string words_;
    std::string buffer_;
    uint64_t unsigned_ = 0;
    int64_t integer_ = 0;
    double float_ = 0;
};

// The container's grammar, read without recursion (no depth limit, as the
// container has none), and its error texts.
class Parser {
  public:
    // Without a `name`, errors are the container's; with one, they are the
    // tool's reports about the document so named.
    Parser(std::string_view s, Builder& builder, std::optional<std::string_view> name = {},
           BigIntegers big = BigIntegers::nearest_double)
        : s_(s), lexer_(s, name.has_value()), builder_(builder), name_(name), big_(big) {}

    void document() {
        next();
        value_tree();
        if (next() == Token::nul_byte) last_ = lexer_.padding();
        if (last_ != Token::end_of_input) syntax_error(Token::end_of_input, "value");
    }

  private:
    Token next() { return last_ = lexer_.scan(); }

    void value_tree() {
        std::vector<bool> in_array;  // per open container: list or map
        bool closed = false;         // a container has just been closed
        for (;;) {
            if (!closed) {
                switch (last_) {
                    case Token::begin_object:
                        builder_.start_object();
                        if (next() == Token::end_object) {
                            builder_.end();
                            break;
                        }
                        member_key();
                        in_array.push_back(false);
                        next();
                        continue;
                    case Token::begin_array:
                        builder_.start_array();
                        if (next() == Token::end_array) {
                            builder_.end();
                            break;
                        }
                        in_array.push_back(true);
                        continue;
                    case Token::value_float: {
                        if (lexer_.big_integer() && big_ == BigIntegers::kept) {
                            builder_.scalar(big_integer(lexer_.number_text()));
                            break;
                        }
                        const double v = lexer_.float_value();
                        if (!std::isfinite(v)) number_overflow();
                        builder_.scalar(v);
                        break;
                    }
                    case Token::literal_false:
                        builder_.scalar(false);
                        break;
                    case Token::literal_true:
                        builder_.scalar(true);
                        break;
                    case Token::literal_null:
                        builder_.scalar(nullptr);
                        break;
                    case Token::value_integer:
                        builder_.scalar(lexer_.integer_value());
                        break;
                    case Token::value_unsigned:
                        builder_.scalar(lexer_.unsigned_value());
                        break;
                    case Token::value_string:
                        builder_.scalar(std::move(lexer_.string_value()));
                        break;
                    case Token::parse_error:
                        syntax_error(Token::uninitialized, "value");
                    default:
                        syntax_error(Token::literal_or_value, "value");
                }
            }
            closed = false;
            if (in_array.empty()) return;
            if (in_array.back()) {
                if (next() == Token::value_separator) {
                    next();
                    continue;
                }
                if (last_ != Token::end_array) syntax_error(Token::end_array, "array");
                builder_.end();
            } else {
                if (next() == Token::value_separator) {
                    next();
                    member_key();
                    next();
                    continue;
                }
                if (last_ != Token::end_object) syntax_error(Token::end_object, "object");
                builder_.end();
            }
            in_array.pop_back();
            closed = true;
        }
    }

    // A member's key (the current token) and the separator after it.
    void member_key() {
        if (last_ != Token::value_string) syntax_error(Token::value_string, "object key");
        builder_.key(lexer_.string_value());
        if (next() != Token::name_separator)
            syntax_error(Token::name_separator, "object separator");
    }

    [[noreturn]] void number_overflow() const {
        if (name_) {
            const detail::TextPlace at = detail::place_in_text(s_, lexer_.token_start());
            throw ValueError(
                fmt::format("{} holds a number too large for a double: {} at line {}, column {}",
                            *name_, quoted_cut(lexer_.number_text(), kQuoted), at.line, at.column));
        }
        throw Json::out_of_range::create(
            406, "number overflow parsing '" + lexer_.token_text() + "'", nullptr);
    }

    [[noreturn]] void syntax_error(Token expected, std::string_view context) const {
        if (name_) {
            const std::string found =
                last_ == Token::parse_error ? lexer_.fault_words() : token_words(last_);
            const detail::TextPlace at = detail::place_in_text(s_, lexer_.token_start());
            throw ValueError(
                fmt::format("{} is not JSON text: expected {}, found {} at line {}, "
                            "column {}",
                            *name_, expected_words(expected), found, at.line, at.column));
        }
        std::string message = fmt::format("syntax error while parsing {} - ", context);
        if (last_ == Token::parse_error)
            message += fmt::format("{}; last read: '{}'", lexer_.error(), lexer_.token_text());
        else
            message += fmt::format("unexpected {}", token_name(last_));
        if (expected != Token::uninitialized)
            message += fmt::format("; expected {}", token_name(expected));
        throw Json::parse_error::create(101, lexer_.position(), message, nullptr);
    }

    std::string_view s_;
    Lexer lexer_;
    Builder& builder_;
    std::optional<std::string_view> name_;
    BigIntegers big_;
    Token last_ = Token::uninitialized;
};

Json parse(std::string_view text) {
    Builder builder;
    Parser(text, builder).document();
    return builder.take();
}

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Json json_parse(std::span<const uint8_t> bytes) {
    return parse(as_text(bytes));
}

Json json_parse(std::string_view text) {
    return parse(text);
}

Json json_parse_named(std::span<const uint8_t> bytes, std::string_view name, BigIntegers big) {
    Builder builder;
    Parser(as_text(bytes), builder, name, big).document();
    return builder.take();
}

Json big_integer(std::string_view digits) {
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()),
                        kBigIntegerSubtype);
}

std::optional<std::string_view> big_integer_digits(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bin = value.get_binary();
    if (!bin.has_subtype() || bin.subtype() != kBigIntegerSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

}  // namespace nerio::text
