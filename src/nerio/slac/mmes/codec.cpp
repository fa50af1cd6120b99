/*
 * Converts management frames to messages and back by walking a class's field table. decode, encode
 * and text all go through that table in order, so the value at index i belongs to the field at
 * index i, and an array may take its length from an integer value in the same list. For an
 * incoming frame, decode_frame checks the length, parses the header, looks the class up in a
 * registry and then decodes the whole frame from its first byte. Classes built at run time are
 * kept in one arena for the life of the process, because registries hold plain pointers to them.
 */
#include "nerio/slac/mmes/message.hpp"
#include "nerio/slac/mmes/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "nerio/slac/mmes/byte_io.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {
namespace {

// The static reference means the logger is looked up once, on first use, rather than during static
// initialisation.
logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("nerio.slac.mmes.codec");
    return l;
}

// "0x" and the upper-case hex of `v` filling `digits` places; a negative value
// has its sign after the 0x and sign and digits together fill the width.
void append_int_hex(std::string& s, const Integer& v, std::size_t digits) {
    // A negative value keeps two's-complement bits, so inverting and adding one gives its
    // magnitude, even for the lowest 64-bit value. With 8 digits, -2 becomes 0x-0000002: the sign
    // takes one place and six zeros come before the 2.
    uint64_t mag = v.negative() ? ~v.bits() + 1 : v.bits();
    char buf[16];
    std::size_t n = 0;
    // Digits come out lowest first and are copied in reverse below. The body runs before the test
    // so that zero still yields one digit; 64 bits never need more than the 16 places.
    do {
        buf[n++] = text::hex_digit(static_cast<unsigned>(mag));
        mag >>= 4;
    } while (mag);
    s += "0x";
    std::size_t width = digits;
    if (v.negative()) {
        s += '-';
        width = digits > 0 ? digits - 1 : 0;
    }
    // Only pads: a value with more digits than the width is written in full, not cut.
    for (std::size_t i = n; i < width; ++i) s += '0';
    while (n) s += buf[--n];
}

// A class made at run time with its name and the field table it refers to
// (fields hold their own names).
struct MadeClass {
    // The class is built last, from the members and not the parameters, because it goes on
    // referring to this object's name and fields. For the same reason a MadeClass must stay at one
    // address once built, and its fields must not be changed in a way that moves them.
    MadeClass(std::string class_name, std::optional<uint16_t> mmtype, const Structure& structure)
        : name(std::move(class_name)), fields(structure.begin(), structure.end()) {
        resolve_counts(fields);
        cls.emplace(this->name, mmtype, fields);
    }
    std::string name;
    std::vector<Field> fields;
    std::optional<MessageClass> cls;
};

// Holding each class through a unique_ptr keeps its address fixed while the container grows. The
// mutex guards the container only.
struct ClassArena {
    std::mutex mutex;
    std::deque<std::unique_ptr<MadeClass>> classes;
};
// The classes and the registry live until the process ends (classes are
// referred to by identity from anywhere); freeing them at exit is work for
// nothing.
ClassArena& arena() {
    // Initialisation of a local static runs once even if several threads arrive together.
    static ClassArena* const a = new ClassArena;
    return *a;
}

// The element count of an array field in `values` (fixed, or the value of its
// count field).
uint64_t array_count(const Field& f, const std::vector<Value>& values,
                     std::string_view class_name) {
    if (f.count_kind == Field::Count::fixed) return f.count;
    // During decoding `values` holds only the fields read so far, so a count field has to stand
    // before its array in the table.
    const Value& c = values[f.count_at];
    if (!c.is_integer() || c.integer().negative())
        throw ValueError(fmt::format("{}: count field {} of {} does not hold a count", class_name,
                                     f.count_field, f.name));
    return c.integer().bits();
}

// Used when a value has the wrong kind altogether; a value of the right kind but out of range gets
// the ValueError from does_not_fit.
[[noreturn]] void wrong_kind(std::string_view cls, const Field& f, const char* wanted) {
    throw TypeError(fmt::format("{}: field {} needs {}", cls, f.name, wanted));
}

// The width and the values of an integer type, as a refusal names them.
std::string_view range_of(DataType type) noexcept {
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added type that has no text here.
    switch (type) {
        case DataType::uint8:
            return "1 byte, 0 to 255";
        case DataType::uint16:
            return "2 bytes, 0 to 65535";
        case DataType::uint32:
            return "4 bytes, 0 to 4294967295";
        case DataType::uint64:
            return "8 bytes, 0 to 18446744073709551615";
        case DataType::sint32:
            return "4 bytes, -2147483648 to 2147483647";
        case DataType::sint64:
            return "8 bytes, -9223372036854775808 to 9223372036854775807";
        case DataType::string:
            break;
    }
    return "a byte string";
}

// The encoder's refusal of a value (its decimal text) that `f` cannot hold.
// A value read from the command line may have any number of digits: one
// too long for a readable line is named by the start of its quoted form,
// as the integer reader names a text it refuses.
ValueError does_not_fit(std::string_view class_name, const Field& f, std::string_view value) {
    constexpr std::size_t kShown = 200;
    // Text of up to 200 characters is shown as it is; only longer text goes through the quoting
    // cut.
    const std::string shown =
        value.size() <= kShown ? std::string(value) : text::quoted_cut(value, kShown);
    return ValueError(fmt::format("{}: value {} does not fit field {} ({})", class_name, shown,
                                  f.name, range_of(f.type)));
}

}  // namespace

// ---------------------------------------------------------------------------

uint16_t reverse_byte_order_short(uint16_t value) noexcept {
    // The operands are promoted to int, so the cast is what drops the bits shifted above 16:
    // 0x88E1 gives 0x88E188, then 0xE188.
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

// The bits of a negative value would read as a huge unsigned number, so the sign is tested before
// they are handed out.
uint64_t Integer::as_uint() const {
    if (negative_) throw ValueError("negative value " + str() + " where an unsigned one is needed");
    return bits_;
}

int64_t Integer::as_int() const {
    // Only non-negative values can be out of range here; a negative one already has the bit
    // pattern of its int64_t and needs just the cast.
    if (!negative_ && bits_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ValueError("value " + str() + " is out of the signed 64-bit range");
    return static_cast<int64_t>(bits_);
}

// Tells whether the value can be written at the type's width without loss. The sign flag has to be
// consulted along with the bits: -1 and 18446744073709551615 share the same 64 bits, yet only the
// second fits uint64 and only the first fits sint64.
bool Integer::fits(DataType type) const noexcept {
    const auto sv = static_cast<int64_t>(bits_);
    switch (type) {
        case DataType::uint8:
            return !negative_ && bits_ <= 0xFF;
        case DataType::uint16:
            return !negative_ && bits_ <= 0xFFFF;
        case DataType::uint32:
            return !negative_ && bits_ <= 0xFFFFFFFFu;
        case DataType::uint64:
            return !negative_;
        case DataType::sint32:
            // The signed reading of the bits is used only under the negative flag; a large
            // unsigned value read that way would look negative and could pass.
            return negative_ ? sv >= std::numeric_limits<int32_t>::min()
                             : bits_ <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        case DataType::sint64:
            return negative_ || bits_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        case DataType::string:
            return false;
    }
    return false;
}

std::string Integer::str() const {
    return negative_ ? std::to_string(static_cast<int64_t>(bits_)) : std::to_string(bits_);
}

// This and the two accessors below return a reference into the Value, valid only while it lives
// unchanged. Asking for the wrong kind throws TypeError, so callers test the kind first when they
// want a message naming the field.
const Integer& Value::integer() const {
    if (auto* p = std::get_if<Integer>(&v_)) return *p;
    throw TypeError("the value is not an integer");
}
const Bytes& Value::bytes() const {
    if (auto* p = std::get_if<Bytes>(&v_)) return *p;
    throw TypeError("the value is not a byte string");
}
const std::vector<Integer>& Value::integers() const {
    if (auto* p = std::get_if<std::vector<Integer>>(&v_)) return *p;
    throw TypeError("the value is not a sequence of integers");
}

// ---------------------------------------------------------------------------

std::optional<std::size_t> MessageClass::field_index(std::string_view field) const noexcept {
    // A linear search in table order; if two fields shared a name, the first would be found.
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].name == field) return i;
    return std::nullopt;
}

// Turns parsed decimal text into a value for one scalar field. The result is checked here, so a
// bad number is refused before a message is built rather than at encoding.
Integer MessageClass::field_integer(std::string_view field,
                                    const text::DecimalInteger& value) const {
    const auto i = field_index(field);
    if (!i) throw AttributeError(fmt::format("'{}' has no field '{}'", name_, field));
    const Field& f = fields_[*i];
    std::optional<Integer> v;
    // Signed is tried first so that negative numbers are covered, then unsigned for the upper half
    // of the 64-bit range: 18446744073709551615 fails the first and passes the second. Anything
    // beyond both leaves `v` empty and is refused below with its original digits.
    if (const auto s = value.to_int64()) {
        v = Integer(*s);
    } else if (const auto u = value.to_uint64()) {
        v = Integer(*u);
    }
    if (f.is_array() || !v || !v->fits(f.type)) throw does_not_fit(name_, f, value.str());
    return *v;
}

// Builds a message from the payload alone and fills in the header. Only the number of payload
// values is checked here; their kinds and ranges are checked when the message is encoded.
Message MessageClass::make(const MacAddress& source, const MacAddress& destination,
                           std::vector<Value> payload) const {
    if (!begins_with_header(fields_))
        throw TypeError(std::string(name_) + " has no frame header to build");
    // The header test has to come first, so that this unsigned subtraction cannot wrap on a table
    // shorter than the header.
    if (payload.size() != fields_.size() - HEADER_FIELDS)
        throw TypeError(fmt::format("{} takes {} payload value(s), {} given", name_,
                                    fields_.size() - HEADER_FIELDS, payload.size()));
    std::vector<Value> values;
    values.reserve(fields_.size());
    // Destination goes before source, the order in the frame, although the parameters come the
    // other way round.
    values.emplace_back(destination);
    values.emplace_back(source);
    // encode writes every integer low byte first, so the ethertype is stored byte-reversed to go
    // out in network order.
    values.emplace_back(HOMEPLUG_ETHERTYPE_REV);
    values.emplace_back(HOMEPLUG_MMV);
    // A class without a message type gets 0 here. The two zeros after it fill FMSN and FMID.
    values.emplace_back(mmtype_.value_or(0));
    values.emplace_back(0);
    values.emplace_back(0);
    for (Value& v : payload) values.push_back(std::move(v));
    return Message(*this, std::move(values));
}

Message MessageClass::operator()(const MacAddress& source, const MacAddress& destination,
                                 std::vector<Value> payload) const {
    return make(source, destination, std::move(payload));
}

// Takes every value, header included, in table order and as encode will write it. The size check
// matters because encode and text index the values by field position without testing the bounds.
Message MessageClass::from_values(std::vector<Value> values) const {
    if (values.size() != fields_.size())
        throw TypeError(
            fmt::format("{} has {} fields, {} values given", name_, fields_.size(), values.size()));
    return Message(*this, std::move(values));
}

// Reads the fields one after another from a single reader, so each field's offset follows from the
// lengths before it. Bytes after the last field are ignored, which lets a short frame with
// Ethernet padding decode.
Message MessageClass::decode(std::span<const uint8_t> frame) const {
    ByteReader r(frame);
    std::vector<Value> values;
    values.reserve(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const Field& f = fields_[i];
        const std::size_t w = type_sizeof(f.type);
        try {
            if (!f.is_array()) {
                // A scalar text field is one raw byte, kept as a byte string of length 1 and not
                // as a number.
                if (f.type == string_t) {
                    auto b = r.take(1);
                    values.emplace_back(Bytes(b.begin(), b.end()));
                } else if (is_signed(f.type)) {
                    values.emplace_back(Integer(r.sint_le(w)));
                } else {
                    values.emplace_back(Integer(r.uint_le(w)));
                }
                continue;
            }
            uint64_t n = array_count(f, values, name_);
            // Dividing the bytes left avoids an overflow that multiplying could hit: 2^61 elements
            // of 8 bytes would wrap to 0 and seem to fit. The check also precedes the reserve
            // below, so a false count in a frame cannot cause a huge allocation.
            if (n > r.remaining() / w) {
                std::string need = n <= UINT64_MAX / w
                                       ? fmt::format("{} bytes", n * w)
                                       : fmt::format("{} elements of {} bytes", n, w);
                throw ValueError(fmt::format("needs {} at offset {}, the frame holds {}", need,
                                             r.offset(), r.size()));
            }
            // Byte-sized unsigned elements are kept as one byte string; wider or signed ones
            // become a list of Integers. encode and text accept both forms.
            if (f.type == string_t || f.type == uint8) {
                auto b = r.take(static_cast<std::size_t>(n));
                values.emplace_back(Bytes(b.begin(), b.end()));
            } else {
                std::vector<Integer> items;
                items.reserve(static_cast<std::size_t>(n));
                for (uint64_t k = 0; k < n; ++k) {
                    if (is_signed(f.type))
                        items.emplace_back(r.sint_le(w));
                    else
                        items.emplace_back(r.uint_le(w));
                }
                values.emplace_back(std::move(items));
            }
        } catch (const ValueError& e) {
            // Puts the class and field in front of the message, both for a short frame and for a
            // count field that holds no count.
            throw ValueError(fmt::format("{}: field {} {}", name_, f.name, e.what()));
        }
    }
    if (mtype_index_) {
        // Packed little-endian like every field; the ethertype is in network
        // order on the wire.
        auto raw = static_cast<uint16_t>(values[*mtype_index_].integer().bits());
        // The bytes 88 E1 were read as 0xE188 and are stored as 0x88E1, the same value
        // parse_header gives.
        values[*mtype_index_] = Value(reverse_byte_order_short(raw));
    }
    return Message(*this, std::move(values));
}

// ---------------------------------------------------------------------------

const Value& Message::operator[](std::string_view field) const {
    if (auto i = cls_->field_index(field)) return values_[*i];
    throw AttributeError(fmt::format("'{}' has no field '{}'", cls_->name(), field));
}

// Adds up the bytes encode will write, using each array's declared count and not the length of the
// value held. The two must follow the same rules, as encode allocates its buffer from this.
std::size_t Message::encoded_size() const {
    const std::span<const Field> s = cls_->fields_;
    std::size_t total = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Field& f = s[i];
        const std::size_t w = type_sizeof(f.type);
        if (!f.is_array()) {
            total += w;
            continue;
        }
        uint64_t n = array_count(f, values_, cls_->name());
        // Compares by division because the product or the sum could wrap; `total` never exceeds
        // the maximum, so the subtraction is sound.
        if (n > (std::numeric_limits<std::size_t>::max() - total) / w)
            throw ValueError(
                fmt::format("{}: field {} is too long to encode", cls_->name(), f.name));
        total += static_cast<std::size_t>(n) * w;
    }
    return total;
}

Bytes Message::encode() const {
    const std::span<const Field> s = cls_->fields_;
    const std::string_view cname = cls_->name();
    // The size is computed before anything is written, so a bad count field is reported first. The
    // buffer is exact and the writer throws if a field would go past it.
    Bytes out(encoded_size());
    ByteWriter wr(out);
    auto put_int = [&](const Field& f, const Integer& v) {
        // The writer keeps only the low bytes, so without this test 0x1FF in a one-byte field
        // would silently become 0xFF. A fitting negative needs no special care: -2 as sint32 is
        // written FE FF FF FF.
        if (!v.fits(f.type)) throw does_not_fit(cname, f, v.str());
        wr.uint_le(v.bits(), type_sizeof(f.type));
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Field& f = s[i];
        const Value& v = values_[i];
        if (!f.is_array()) {
            if (f.type == string_t) {
                if (!v.is_bytes()) wrong_kind(cname, f, "a byte string");
                // An empty string is sent as a zero byte, and of a longer one only the first byte
                // is sent.
                wr.u8(v.bytes().empty() ? 0 : v.bytes()[0]);
            } else {
                if (!v.is_integer()) wrong_kind(cname, f, "an integer");
                put_int(f, v.integer());
            }
            continue;
        }
        const auto n = static_cast<std::size_t>(array_count(f, values_, cname));
        // Text is fitted to its count instead of being refused: with a count of 5, "abc" is
        // followed by two zero bytes and "abcdefg" is cut to "abcde".
        if (f.type == string_t) {
            if (!v.is_bytes()) wrong_kind(cname, f, "a byte string");
            const Bytes& b = v.bytes();
            std::size_t k = std::min(n, b.size());
            wr.put(std::span<const uint8_t>(b.data(), k));
            wr.fill(0, n - k);
            continue;
        }
        if (v.is_integer()) wrong_kind(cname, f, "a byte string or a sequence of integers");
        std::size_t have = v.is_bytes() ? v.bytes().size() : v.integers().size();
        // Numeric arrays must match their count exactly; unlike text, they are neither padded nor
        // cut.
        if (have != n)
            throw ValueError(fmt::format("{}: field {} holds {} element(s), its count is {}", cname,
                                         f.name, have, n));
        if (v.is_bytes()) {
            // Each byte stands for one element, whatever the element width: bytes 01 02 in a
            // uint16 array are written 01 00 02 00.
            for (uint8_t b : v.bytes()) put_int(f, Integer(b));
        } else {
            for (const Integer& x : v.integers()) put_int(f, x);
        }
    }
    return out;
}

// Prints one line per field as class.field: value, with no newline after the last. The form
// depends on the field's type and on how the value is held.
std::string Message::text() const {
    const std::span<const Field> s = cls_->fields_;
    const std::string_view cname = cls_->name();
    std::string out;
    std::size_t estimate = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Field& f = s[i];
        const std::size_t w = type_sizeof(f.type);
        // Only a guess for the reserve. The 4 covers the dot, the colon and space, and the
        // newline; array bytes take two digits and a separator, and an array of variable length is
        // taken as 16 elements. A low guess costs a reallocation, nothing else.
        estimate += cname.size() + f.name.size() + 4 +
                    (f.is_array() ? 3 * w * (f.count_kind == Field::Count::fixed ? f.count : 16)
                                  : 2 * w + 3);
    }
    out.reserve(estimate);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Field& f = s[i];
        const Value& v = values_[i];
        if (i) out += '\n';
        out += cname;
        out += '.';
        out += f.name;
        out += ": ";
        if (f.type == string_t) {
            // Text fields (and the rare one-byte text) show as UTF-8, whole,
            // NUL bytes included; bytes that are not UTF-8 as a hex block.
            if (!v.is_bytes()) wrong_kind(cname, f, "a byte string");
            const Bytes& b = v.bytes();
            if (text::is_valid_utf8(b))
                out.append(b.begin(), b.end());
            else
                text::append_hex_block(out, b, " ");
            continue;
        }
        if (!f.is_array()) {
            if (!v.is_integer()) wrong_kind(cname, f, "an integer");
            // Two digits per byte, so a uint16 of 5 prints as 0x0005.
            append_int_hex(out, v.integer(), 2 * type_sizeof(f.type));
            continue;
        }
        // A byte string is printed as it is held, without comparing its length with the count.
        if (v.is_bytes()) {
            text::append_hex(out, v.bytes(), ":");
            continue;
        }
        if (!v.is_integers()) wrong_kind(cname, f, "a byte string or a sequence of integers");
        const auto& items = v.integers();
        const uint64_t n = array_count(f, values_, cname);
        if (items.size() != n)
            throw ValueError(fmt::format("{}: field {} holds {} element(s), its count is {}", cname,
                                         f.name, items.size(), n));
        const std::size_t w = type_sizeof(f.type);
        // Checked before printing because the lambda below emits only the low `w` bytes of each
        // element, which would hide an oversized value.
        for (const Integer& x : items) {
            if (!x.fits(f.type))
                throw ValueError(
                    fmt::format("{}: element {} of field {} does not fit its type ({})", cname,
                                x.str(), f.name, range_of(f.type)));
        }
        // Each element little-endian at the field's width.
        text::append_hex_pairs(out, items.size() * w, ":", true, [&](std::size_t k) {
            // `k` counts bytes across the whole array: k / w picks the element and k % w the byte
            // in it. With w = 2, the values 0x0102 and 0x0304 print as 02:01:04:03.
            return static_cast<uint8_t>(items[k / w].bits() >> (8 * (k % w)));
        });
    }
    return out;
}

// ---------------------------------------------------------------------------

const MessageClass* MessageRegistry::find(uint16_t mmtype) const noexcept {
    auto it = map_.find(mmtype);
    return it == map_.end() ? nullptr : it->second;
}

void MessageRegistry::set(uint16_t mmtype, const MessageClass& cls) {
    // Replaces any class already held for this type. Only the address is kept, so the class must
    // outlive its entry.
    map_[mmtype] = &cls;
}

bool MessageRegistry::remove(uint16_t mmtype) noexcept {
    // Drops the entry alone; the class is not destroyed and pointers to it stay valid.
    return map_.erase(mmtype) > 0;
}

std::vector<uint16_t> MessageRegistry::keys() const {
    std::vector<uint16_t> k;
    k.reserve(map_.size());
    for (const auto& [t, c] : map_) k.push_back(t);
    // Sorting gives callers a stable order that does not depend on the map.
    std::sort(k.begin(), k.end());
    return k;
}

MessageRegistry& mme_types() {
    static MessageRegistry* const registry = new MessageRegistry;
    return *registry;
}

void register_classes(MessageRegistry& registry, std::span<const MessageClass* const> classes) {
    // Classes without a message type are skipped, and when two share one, the later in the list
    // wins.
    for (const MessageClass* c : classes)
        if (c->mmtype()) registry.set(*c->mmtype(), *c);
}

// Builds a class, stores it for good and, if it has a type, puts it in the global registry in
// place of any earlier one. A replaced class stays in the arena, so messages that refer to it
// remain usable.
const MessageClass& make_class(std::string class_name, std::optional<uint16_t> mmtype,
                               Structure structure) {
    auto cls = std::make_unique<MadeClass>(std::move(class_name), mmtype, structure);
    // Taken before the unique_ptr is moved away; the object itself stays put on the heap.
    const MessageClass* made = &*cls->cls;
    {
        ClassArena& a = arena();
        std::lock_guard lk(a.mutex);
        a.classes.push_back(std::move(cls));
    }
    if (mmtype) mme_types().set(*mmtype, *made);
    return *made;
}

bool is_member_mmtype(std::span<const MME> members, uint16_t mmtype) noexcept {
    // The two low bits tell the four kinds of a message apart, so clearing them leaves the base
    // value: 0x6065 becomes 0x6064.
    const auto base = static_cast<uint16_t>(mmtype & 0xFFFC);
    return std::any_of(members.begin(), members.end(),
                       [base](const MME& m) { return m.value == base; });
}

// Makes up to four classes from one base type. A structure that is absent or empty produces no
// class and leaves its slot untouched.
MessageClasses make_classes(MME mme, const std::optional<Structure>& request,
                            const std::optional<Structure>& confirm,
                            const std::optional<Structure>& indicate,
                            const std::optional<Structure>& response) {
    MessageClasses out;
    struct Kind {
        const std::optional<Structure>* s;
        const char* suffix;
        uint16_t bits;
        const MessageClass** slot;
    };
    // The slots point into the local `out`, so they are used only inside this function. The
    // table's order is also the order of `made`.
    const Kind kinds[] = {{&request, "__REQ", MMTYPE_REQ, &out.REQ},
                          {&confirm, "__CNF", MMTYPE_CNF, &out.CNF},
                          {&indicate, "__IND", MMTYPE_IND, &out.IND},
                          {&response, "__RSP", MMTYPE_RSP, &out.RSP}};
    for (const Kind& k : kinds) {
        if (!*k.s || (*k.s)->empty()) continue;
        // The OR gives the intended type only if the base has its kind bits clear.
        const MessageClass& c = make_class(std::string(mme.name) + k.suffix,
                                           static_cast<uint16_t>(mme.value | k.bits), **k.s);
        *k.slot = &c;
        out.made.push_back(&c);
    }
    return out;
}

namespace {
// Has no message type, so register_classes passes over it.
constexpr MessageClass kHeaders{"HEADERS", std::nullopt, header_fields};
}  // namespace

const MessageClass& HEADERS() {
    return kHeaders;
}

// ---------------------------------------------------------------------------

FrameHeader parse_header(std::span<const uint8_t> frame) {
    // The reads below take 6 + 6 + 2 + 1 + 2 + 1 + 1 = 19 bytes; testing first gives one clear
    // message instead of the reader's complaint about a single field.
    if (frame.size() < HEADER_LEN)
        throw ValueError(fmt::format("a frame of {} byte(s) is shorter than the {}-byte header",
                                     frame.size(), HEADER_LEN));
    ByteReader r(frame);
    FrameHeader h;
    h.ODA = MacAddress::from_bytes(r.take(6));
    h.OSA = MacAddress::from_bytes(r.take(6));
    // The ethertype is big-endian but MMTYPE, two lines down, is little-endian: 88 E1 reads as
    // 0x88E1 and 64 60 as 0x6064.
    h.MTYPE = r.u16_be();
    h.MMV = r.u8();
    h.MMTYPE = r.u16_le();
    h.FMSN = r.u8();
    h.FMID = r.u8();
    return h;
}

// Returns null for a frame to be ignored and logs why. The ethertype and version are tested before
// the type is looked up, since the number means something only under both.
const MessageClass* lookup_mme_type(const FrameHeader& header, const MessageRegistry& registry) {
    if (header.MTYPE != HOMEPLUG_ETHERTYPE) {
        log().info("Ignoring MTYPE: 0x{:04X}", header.MTYPE);
        return nullptr;
    }
    if (header.MMV != HOMEPLUG_MMV) {
        log().info("Ignoring MMV: 0x{:02X}", header.MMV);
        return nullptr;
    }
    const MessageClass* cls = registry.find(header.MMTYPE);
    if (!cls) log().info("Ignoring unknown MME type: 0x{:04X}", header.MMTYPE);
    return cls;
}

// Gives nothing for a frame that is ignored or malformed, so a receive loop can carry on after bad
// input. Exceptions other than ValueError still reach the caller.
std::optional<Message> decode_frame(std::span<const uint8_t> frame,
                                    const MessageRegistry& registry) {
    // Tested here as well because parse_header is called outside the try block and would throw on
    // a short frame.
    if (frame.size() < HEADER_LEN) {
        log().warning("Dropping a frame of {} byte(s): shorter than the {}-byte management header",
                      frame.size(), HEADER_LEN);
        return std::nullopt;
    }
    const MessageClass* cls = lookup_mme_type(parse_header(frame), registry);
    if (!cls) return std::nullopt;
    try {
        return cls->decode(frame);
    } catch (const ValueError& e) {
        log().warning("Dropping a malformed frame: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace nerio::slac::mmes
