// The declarative codec of HomePlug management messages (MMEs): the value
// model, message layouts and classes, encoding and decoding. It knows
// nothing of links: the registry (registry.hpp), the exchanges over a link
// (exchange.hpp) and the hex forms (hex.hpp) build on it.
//
// A message layout is data: a `Structure` lists the fields of a frame in wire
// order (element type, name, and for arrays a fixed count or the name of an
// earlier field that holds the count). `make_class` turns a structure into a
// `MessageClass`, a static descriptor (name, MMTYPE, field table) that lives
// for the whole process and is compared by identity, never by name (two
// classes may share a name). A `Message` is a class plus one `Value` per
// field; it never changes after it is built.
//
// Every frame starts with the 19-byte header `ethernet_hdr` + `homeplug_fmi`:
//
//   offset  field   wire
//   0       ODA     6 bytes, destination MAC
//   6       OSA     6 bytes, source MAC
//   12      MTYPE   ethertype, the bytes 88 E1
//   14      MMV     management message version (1)
//   15      MMTYPE  little-endian
//   17      FMSN    fragment sequence number
//   18      FMID    fragment identifier
//
// Integers are little-endian on the wire, without padding. `MTYPE` is packed
// little-endian like every field, so a message built for sending holds
// HOMEPLUG_ETHERTYPE_REV (0xE188), which goes out as 88 E1; a decoded message
// holds 0x88E1 (the ethertype read in network order). Both show so in the
// text form.
//
// Decoding is a pure function over the bytes of one frame: `decode` on a
// class, or `decode_frame` with the registry. Every read is bounded by the
// frame: a frame shorter than its layout, or a count field pointing past the
// frame's end, is refused (ValueError) and never borrows bytes of the next
// frame. Bytes after the layout (the zero fill up to the Ethernet minimum,
// fragments' surplus) are ignored.
//
// Registry: `mme_types()` maps an MMTYPE to the class that decodes received
// frames of that type. `make_class` registers the classes it makes (when
// given an MMTYPE); callers may replace or remove entries at run time (the
// vendor catalogue switches between two layouts of one message that way).
// Catalogues are loaded by explicit calls (`hpgp::load()`, `slac::load()`).
// The registry has no lock: it is filled and used on the main thread.
//
// Classes made at run time (tests, tools) come from `make_class` and
// `make_classes` (example):
//
//   const auto cls = make_classes({"CM_HFID", 0x6040},
//       ethernet_hdr + homeplug_fmi + Structure{{uint8, "ReqType"}},
//       ethernet_hdr + homeplug_fmi + Structure{{uint8, "ResType"}, {string_t, "HFID", 64}});
//   const MessageClass& REQ = *cls.REQ;      // "CM_HFID__REQ", 0x6040, registered
//   Message m = REQ.make(link.host(), link.local_peer, {2});
//   Message answer = request_confirmation(link, m, *cls.CNF);  // exchange.hpp
//   std::span<const uint8_t> hfid = answer.bytes("HFID");
//
// The catalogues (hpgp.hpp, slac.hpp, mstar_catalogue.hpp) are constant
// tables instead: each layout a `field_table`, each class a constexpr
// `MessageClass` with static storage, so that nothing is built or formatted
// when the tool starts. A catalogue module offers its classes as a struct of
// class references returned by a `load()` that registers them on its first
// call. Values: integers (`Integer`, any integer type converts), byte
// strings (`Bytes`; also a MacAddress or std::array<uint8_t, N>) and, for
// arrays of 16-bit and wider elements, `std::vector<Integer>`.
//
// Logging (logger "nerio.slac.mmes.codec"): frames of unknown kinds at info
// level ("Ignoring MTYPE: 0x%04X", "Ignoring MMV: 0x%02X", "Ignoring unknown
// MME type: 0x%04X"), malformed frames as one warning each.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nerio/slac/homeplug.hpp"
#include "nerio/slac/mac_address.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/inline_name.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {

using Bytes = std::vector<uint8_t>;

// Bytes of a text (for string_t fields): bytes_of("1.2.3").
inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// Element types of fields. Each is known by its one-letter code.
enum class DataType : char {
    uint8 = 'B',
    uint16 = 'H',
    sint32 = 'i',
    uint32 = 'I',
    sint64 = 'q',
    uint64 = 'Q',
    string = 's',  // a byte string (text field); one byte per element
};

// The field-type letters under their table names (uint8_t, ... string_t; the
// C spelling of the integer ones is taken by the C types, hence no "_t").
inline constexpr DataType uint8 = DataType::uint8;
inline constexpr DataType uint16 = DataType::uint16;
inline constexpr DataType sint32 = DataType::sint32;
inline constexpr DataType uint32 = DataType::uint32;
inline constexpr DataType sint64 = DataType::sint64;
inline constexpr DataType uint64 = DataType::uint64;
inline constexpr DataType string_t = DataType::string;

// Bytes per element: 1, 2, 4 or 8 (1 for string_t); 0 for a value that is
// not one of the seven types.
constexpr std::size_t type_sizeof(DataType type) noexcept {
    switch (type) {
        case DataType::uint8:
        case DataType::string:
            return 1;
        case DataType::uint16:
            return 2;
        case DataType::sint32:
        case DataType::uint32:
            return 4;
        case DataType::sint64:
        case DataType::uint64:
            return 8;
    }
    return 0;
}
inline bool is_signed(DataType t) noexcept {
    return t == sint32 || t == sint64;
}

// ---------------------------------------------------------------------------
// An integer field value: any value of the seven types, from -2^63 to 2^64-1.
// Implicit from every integer type.
class Integer {
  public:
    constexpr Integer() = default;
    template <std::integral T>
    requires(!std::same_as<T, bool>) constexpr Integer(
        T v) noexcept  // NOLINT(google-explicit-constructor)
        : bits_(static_cast<uint64_t>(v)), negative_(v < 0) {}

    constexpr bool negative() const noexcept { return negative_; }
    // The value's 64-bit two's-complement bits.
    constexpr uint64_t bits() const noexcept { return bits_; }

    // The value as unsigned; ValueError when it is negative.
    uint64_t as_uint() const;
    // The value as signed; ValueError when it is above 2^63-1.
    int64_t as_int() const;
    // True when the value can be stored in a field of `type` (always false for
    // string_t).
    bool fits(DataType type) const noexcept;
    // Decimal text ("-1", "18446744073709551615").
    std::string str() const;

    friend constexpr bool operator==(const Integer&, const Integer&) = default;

  private:
    uint64_t bits_ = 0;
    bool negative_ = false;
};

// ---------------------------------------------------------------------------
// The value of one field: an integer (scalar fields), a byte string (text
// fields, arrays of uint8, MAC addresses) or a sequence of integers (arrays of
// wider types). A message built for sending may hold an array as either form;
// a decoded message holds byte strings for string_t and uint8 arrays and
// integer sequences for wider arrays.
class Value {
  public:
    enum class Kind { integer, bytes, integers };

    Value() : v_(Integer{}) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T v)
        : v_(Integer(v)) {}               // NOLINT(google-explicit-constructor)
    Value(Integer v) : v_(v) {}           // NOLINT(google-explicit-constructor)
    Value(Bytes b) : v_(std::move(b)) {}  // NOLINT(google-explicit-constructor)
    Value(const MacAddress& m) : v_(Bytes(m.bytes().begin(), m.bytes().end())) {}  // NOLINT
    template <std::size_t N>
    Value(const std::array<uint8_t, N>& a) : v_(Bytes(a.begin(), a.end())) {}  // NOLINT
    Value(std::vector<Integer> v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_integer() const noexcept { return kind() == Kind::integer; }
    bool is_bytes() const noexcept { return kind() == Kind::bytes; }
    bool is_integers() const noexcept { return kind() == Kind::integers; }

    // Typed access; TypeError when the value is of another kind.
    const Integer& integer() const;
    uint64_t as_uint() const { return integer().as_uint(); }
    int64_t as_int() const { return integer().as_int(); }
    const Bytes& bytes() const;
    const std::vector<Integer>& integers() const;

    friend bool operator==(const Value&, const Value&) = default;

  private:
    std::variant<Integer, Bytes, std::vector<Integer>> v_;
};

// ---------------------------------------------------------------------------
// One entry of a structure:
//   {type, "name"}              one element (string_t: a one-byte string)
//   {type, "name", 8}           an array of 8 elements (string_t and uint8:
//                               a byte string of 8 bytes)
//   {type, "name", "LENGTH"}    an array whose count is the value of the
//                               earlier integer field LENGTH
struct Field {
    enum class Count : uint8_t { scalar, fixed, variable };

    constexpr Field() = default;
    constexpr Field(DataType t, std::string_view n) : type(t), name(n) {}
    template <std::integral C>
    requires(!std::same_as<C, bool>) constexpr Field(DataType t, std::string_view n, C c)
        : type(t), name(n), count_kind(Count::fixed) {
        if (c < 0 || static_cast<uint64_t>(c) > UINT32_MAX)
            throw ValueError("field " + std::string(name) + ": bad count");
        count = static_cast<uint32_t>(c);
    }
    constexpr Field(DataType t, std::string_view n, std::string_view count_name)
        : type(t), name(n), count_kind(Count::variable), count_field(count_name) {}
    constexpr Field(DataType t, std::string_view n, const char* count_name)
        : Field(t, n, std::string_view(count_name)) {}

    // Names are held in the field itself (at most 31 characters), so that
    // the catalogues' constant tables hold no pointers to patch at start.
    using Name = utils::InlineName<31>;
    DataType type = DataType::uint8;
    Name name;
    Count count_kind = Count::scalar;
    uint32_t count = 0;  // Count::fixed
    Name count_field;    // Count::variable
    // Count::variable: the index of the count field, filled in when a class
    // is made over the table.
    uint32_t count_at = 0;

    constexpr bool is_array() const noexcept { return count_kind != Count::scalar; }
    // The declared layout (the resolved count index is not part of it).
    friend constexpr bool operator==(const Field& a, const Field& b) noexcept {
        return a.type == b.type && a.name == b.name && a.count_kind == b.count_kind &&
               a.count == b.count && a.count_field == b.count_field;
    }
};

// A fixed list of fields, for constant tables (ethernet_hdr, the vendor
// header, catalogue layouts). Joined with `+` at compile time.
template <std::size_t N>
using FieldArray = std::array<Field, N>;

template <std::size_t A, std::size_t B>
constexpr FieldArray<A + B> operator+(const FieldArray<A>& a, const FieldArray<B>& b) {
    FieldArray<A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

// Fills in count_at of every variable array: the last earlier field named
// by its count_field. KeyError when there is none.
constexpr void resolve_counts(std::span<Field> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].count_kind != Field::Count::variable) continue;
        bool found = false;
        for (std::size_t j = 0; j < i; ++j) {
            if (fields[j].name == fields[i].count_field) {
                fields[i].count_at = static_cast<uint32_t>(j);
                found = true;
            }
        }
        if (!found) throw KeyError(std::string(fields[i].count_field));
    }
}
template <std::size_t N>
constexpr FieldArray<N> resolve_counts(FieldArray<N> fields) {
    resolve_counts(std::span<Field>(fields));
    return fields;
}

// A message layout: fields in wire order. Structures are joined with `+`.
class Structure {
  public:
    Structure() = default;
    Structure(std::initializer_list<Field> fields) : fields_(fields) {}
    explicit Structure(std::vector<Field> fields) : fields_(std::move(fields)) {}
    explicit Structure(std::span<const Field> fields) : fields_(fields.begin(), fields.end()) {}
    template <std::size_t N>
    Structure(const FieldArray<N>& fields)
        : fields_(fields.begin(), fields.end()) {}  // NOLINT(google-explicit-constructor)

    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    const Field& operator[](std::size_t i) const { return fields_[i]; }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }
    const std::vector<Field>& fields() const noexcept { return fields_; }
    operator std::span<const Field>() const noexcept {
        return fields_;
    }  // NOLINT(google-explicit-constructor)

    friend Structure operator+(Structure a, const Structure& b) {
        a.fields_.insert(a.fields_.end(), b.fields_.begin(), b.fields_.end());
        return a;
    }
    friend bool operator==(const Structure&, const Structure&) = default;

  private:
    std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Constants of the frame header.
using nerio::slac::ETHER_ADDR_LEN;
using nerio::slac::HOMEPLUG_ETHERTYPE;  // 0x88E1
using nerio::slac::HOMEPLUG_MMV;
using nerio::slac::MMTYPE_CNF;
using nerio::slac::MMTYPE_IND;
using nerio::slac::MMTYPE_REQ;
using nerio::slac::MMTYPE_RSP;
inline constexpr std::size_t HEADER_LEN = 19;

// The two bytes of a 16-bit value swapped (0x88E1 -> 0xE188).
uint16_t reverse_byte_order_short(uint16_t value) noexcept;
inline constexpr uint16_t HOMEPLUG_ETHERTYPE_REV = 0xE188;

// The Ethernet part of the header: ODA, OSA, MTYPE.
inline constexpr FieldArray<3> ethernet_hdr{{
    {uint8, "ODA", ETHER_ADDR_LEN},
    {uint8, "OSA", ETHER_ADDR_LEN},
    {uint16, "MTYPE"},
}};
// The management part of the header: MMV, MMTYPE, FMSN, FMID.
inline constexpr FieldArray<4> homeplug_fmi{{
    {uint8, "MMV"},
    {uint16, "MMTYPE"},
    {uint8, "FMSN"},
    {uint8, "FMID"},
}};
// Number of header entries (ethernet_hdr + homeplug_fmi).
inline constexpr std::size_t HEADER_FIELDS = 7;
inline constexpr FieldArray<HEADER_FIELDS> header_fields = ethernet_hdr + homeplug_fmi;

// A constant layout: `head` (a header), then `own`, with the count field of
// every variable array resolved. Made at compile time, where a layout that
// cannot be decoded (see MessageClass) does not compile:
//   constexpr auto kHfidCnf = field_table(header_fields, {{uint8, "ResType"}, {string_t, "HFID",
//   64}});
template <std::size_t H, std::size_t N>
consteval FieldArray<H + N> field_table(const FieldArray<H>& head, const Field (&own)[N]) {
    FieldArray<N> tail{};
    for (std::size_t i = 0; i < N; ++i) tail[i] = own[i];
    return resolve_counts(head + tail);
}
template <std::size_t H>
consteval FieldArray<H> field_table(const FieldArray<H>& head) {
    return resolve_counts(head);
}

class Message;

// ---------------------------------------------------------------------------
// A message class: the static descriptor of one kind of message. Made only by
// make_class; lives for the whole process; compare classes by address.
class MessageClass {
  public:
    MessageClass(const MessageClass&) = delete;
    MessageClass& operator=(const MessageClass&) = delete;

    // A class over a constant field table (field_table), for catalogues
    // with static storage: constexpr, so that a catalogue is a constant
    // table with nothing to build at run time. The table must outlive the
    // class. Refuses (ValueError, KeyError) a layout that cannot be
    // decoded: duplicate field names, a count that is not an earlier
    // integer field (or count_at not resolved to it), an element type
    // outside the seven, and, for a class with an MMTYPE, a layout that does
    // not begin with the 19-byte header. A class is not registered by being
    // made.
    constexpr MessageClass(std::string_view name, std::optional<uint16_t> mmtype,
                           std::span<const Field> fields)
        : name_(name), mmtype_(mmtype), fields_(fields) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const Field& f = fields_[i];
            if (type_sizeof(f.type) == 0)
                throw ValueError(layout_error(f.name, "has an unknown element type"));
            for (std::size_t j = 0; j < i; ++j)
                if (fields_[j].name == f.name)
                    throw ValueError(layout_error(f.name, "appears twice"));
            if (f.count_kind == Field::Count::variable) {
                if (f.count_at >= i || fields_[f.count_at].name != f.count_field)
                    throw KeyError(std::string(f.count_field));
                const Field& c = fields_[f.count_at];
                if (c.is_array() || c.type == DataType::string)
                    throw ValueError(std::string(name_) + ": count field " + std::string(c.name) +
                                     " of " + std::string(f.name) + " is not an integer field");
            } else {
                min_size_ +=
                    type_sizeof(f.type) * (f.count_kind == Field::Count::fixed ? f.count : 1);
            }
            if (f.name == "MTYPE" && f.type == DataType::uint16 && !f.is_array()) mtype_index_ = i;
        }
        if (mmtype_ && !begins_with_header(fields_))
            throw ValueError(std::string(name_) +
                             ": a registered class's structure must begin with the frame header");
    }

    constexpr std::string_view name() const noexcept { return name_; }
    // The MMTYPE the class was made with (none for header-only classes).
    constexpr std::optional<uint16_t> mmtype() const noexcept { return mmtype_; }
    constexpr std::span<const Field> structure() const noexcept { return fields_; }
    constexpr std::size_t field_count() const noexcept { return fields_.size(); }
    // The index of a field, or none.
    std::optional<std::size_t> field_index(std::string_view field) const noexcept;
    // The smallest frame the layout can take (variable fields of count 0).
    constexpr std::size_t min_frame_size() const noexcept { return min_size_; }
    // A decimal integer of any size (as the command line reads one) as the
    // value of the scalar integer field `field`: ValueError, the encoder's
    // own, when the field cannot hold it; AttributeError for a field the
    // class does not have.
    Integer field_integer(std::string_view field, const text::DecimalInteger& value) const;

    // The class's constructor: a message to send from `source` (OSA),
    // `destination` (ODA) and exactly one value per field after the seven
    // header fields, in structure order. MTYPE is HOMEPLUG_ETHERTYPE_REV, MMV
    // HOMEPLUG_MMV, MMTYPE the class's MMTYPE, FMSN and FMID 0. TypeError for
    // a wrong number of payload values. Values are checked when encoding.
    Message make(const MacAddress& source, const MacAddress& destination,
                 std::vector<Value> payload = {}) const;
    Message operator()(const MacAddress& source, const MacAddress& destination,
                       std::vector<Value> payload = {}) const;

    // A message holding exactly these values, one per field in structure
    // order (nothing is filled in). TypeError for a wrong number of values.
    Message from_values(std::vector<Value> values) const;

    // Decodes one whole frame (header included) in this class's layout. A
    // decoded message holds MTYPE in network order (0x88E1). ValueError
    // ("<class>: field <name> needs N bytes at offset X, the frame holds Y")
    // when the frame is shorter than the layout or a count field points past
    // its end. Bytes past the layout are ignored.
    Message decode(std::span<const uint8_t> frame) const;

  private:
    static constexpr bool begins_with_header(std::span<const Field> fields) noexcept {
        if (fields.size() < HEADER_FIELDS) return false;
        for (std::size_t i = 0; i < HEADER_FIELDS; ++i)
            if (!(fields[i] == header_fields[i])) return false;
        return true;
    }
    constexpr std::string layout_error(std::string_view field, std::string_view what) const {
        return std::string(name_) + ": field " + std::string(field) + " " + std::string(what);
    }

    std::string_view name_;
    std::optional<uint16_t> mmtype_;
    std::span<const Field> fields_;
    std::optional<std::size_t> mtype_index_;
    std::size_t min_size_ = 0;

    friend class Message;
};

// ---------------------------------------------------------------------------
// A message: a class and one value per field.
class Message {
  public:
    const MessageClass& type() const noexcept { return *cls_; }
    std::string_view class_name() const noexcept { return cls_->name(); }
    // True when this message is of exactly that class (identity).
    bool is(const MessageClass& cls) const noexcept { return cls_ == &cls; }

    std::size_t size() const noexcept { return values_.size(); }
    const std::vector<Value>& values() const noexcept { return values_; }
    const Value& at(std::size_t index) const { return values_.at(index); }
    // The value of a field; AttributeError for a name the class lacks.
    const Value& operator[](std::string_view field) const;
    bool has(std::string_view field) const noexcept { return cls_->field_index(field).has_value(); }

    // Shorthands with the kind checks of Value.
    uint64_t uint(std::string_view field) const { return (*this)[field].as_uint(); }
    int64_t sint(std::string_view field) const { return (*this)[field].as_int(); }
    const Bytes& bytes(std::string_view field) const { return (*this)[field].bytes(); }
    uint16_t mmtype() const { return static_cast<uint16_t>(uint("MMTYPE")); }

    // The whole frame, header first. Fails (ValueError, TypeError) when an
    // integer does not fit its type, an array does not hold exactly its count
    // of elements, or a field holds a value of the wrong kind. A text field
    // shorter than its count is padded with zero bytes, a longer one cut.
    Bytes encode() const;
    // The number of bytes encode() gives.
    std::size_t encoded_size() const;

    // The text form: one line "<class>.<field>: <value>" per field, joined by
    // "\n", no newline after the last. Integers as 0x and upper-case hex of
    // the field's width (a negative value with its sign after the 0x:
    // 0x-0000001); arrays as upper-case hex pairs joined by ':' (wider
    // elements packed little-endian first); text fields as UTF-8, or as a hex
    // block when not valid UTF-8. ValueError for an integer array that cannot
    // be packed (wrong number of elements, an element too wide).
    std::string text() const;

    friend bool operator==(const Message& a, const Message& b) {
        return a.cls_ == b.cls_ && a.values_ == b.values_;
    }

  private:
    friend class MessageClass;
    Message(const MessageClass& cls, std::vector<Value> values)
        : cls_(&cls), values_(std::move(values)) {}
    const MessageClass* cls_;
    std::vector<Value> values_;
};

// True when `data` is valid UTF-8 (strict: no overlong forms, surrogates or
// code points above U+10FFFF).
using text::is_valid_utf8;

}  // namespace nerio::slac::mmes
