// The association's own codec for the eleven SLAC management messages that a
// vehicle (PEV) and a supply equipment (EVSE) exchange while they associate,
// beside (not on top of) the modem codec of nerio/slac/mmes. Its layouts are
// its own declarations, field for field the same messages as the modem
// codec's SLAC catalogue.
//
// Every message has one fixed size: three field types ('B', 'H', 'I',
// unsigned little-endian) and fixed counts; every array holds bytes. Frame:
//
//   offset  field   wire
//   0       ODA     6 bytes, destination MAC
//   6       OSA     6 bytes, source MAC
//   12      MTYPE   the bytes 88 E1
//   14      MMV     1
//   15      MMTYPE  little-endian (0x6065 goes out as 65 60)
//   17      FMSN    0
//   18      FMID    0
//   19      payload
//
// MTYPE is packed little-endian like every field: a message built here holds
// 0xE188 (the link's ethertype with its bytes swapped, so it goes out as
// 88 E1), a received one holds 0x88E1. Their text forms show so.
//
// A message class is a static descriptor (compare by address); a message is
// a class plus one value per field. One frame is one message: `read_message`
// takes exactly one frame from the link and never completes a short frame
// with bytes of the next one.
//
// Network membership keys (NEWKEY of CM_SET_KEY.REQ, NMK of
// CM_SLAC_MATCH.CNF) never show: the text form has no line for them and the
// hex blocks print "**" for each of their bytes.
//
// Everything this module prints goes to the given stream (standard output by
// default); it has no logger.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nerio/slac/homeplug.hpp"
#include "nerio/slac/link.hpp"
#include "nerio/slac/mac_address.hpp"

namespace nerio::slac {

class Session;

// ---------------------------------------------------------------------------
// Field-type letters and their sizes.
inline constexpr char slac_uint8 = 'B';
inline constexpr char slac_uint16 = 'H';
inline constexpr char slac_uint32 = 'I';
// 1, 2 or 4; 0 for any other letter.
constexpr std::size_t slac_type_size(char letter) noexcept {
    return letter == 'B' ? 1 : letter == 'H' ? 2 : letter == 'I' ? 4 : 0;
}

// Message-type bases (the lengths and the primitives are in homeplug.hpp).
inline constexpr uint16_t CM_SET_KEY = 0x6008;
inline constexpr uint16_t CM_SLAC_PARAM = 0x6064;
inline constexpr uint16_t CM_START_ATTEN_CHAR = 0x6068;
inline constexpr uint16_t CM_MNBC_SOUND = 0x6074;
inline constexpr uint16_t CM_ATTEN_PROFILE = 0x6084;
inline constexpr uint16_t CM_ATTEN_CHAR = 0x606C;
inline constexpr uint16_t CM_SLAC_MATCH = 0x607C;

// Fixed fields of every key-setting request.
inline constexpr uint8_t SLAC_CM_SETKEY_KEYTYPE = 1;  // KEYTYPE
inline constexpr uint8_t SLAC_CM_SETKEY_PID = 4;      // PID
inline constexpr uint16_t SLAC_CM_SETKEY_PRN = 0;     // PRN
inline constexpr uint8_t SLAC_CM_SETKEY_PMN = 0;      // PMN
inline constexpr uint8_t SLAC_CM_SETKEY_CCO = 0;      // CCOCAP
inline constexpr uint8_t SLAC_CM_SETKEY_EKS = 1;      // NEWEKS

// ---------------------------------------------------------------------------
// Layouts: entries in wire order; `count` 0 is a single value, otherwise an
// array of `count` elements.
struct SlacField {
    char type;
    std::string_view name;
    std::size_t count = 0;

    constexpr bool is_array() const noexcept { return count != 0; }
    constexpr std::size_t size() const noexcept {
        return slac_type_size(type) * (count ? count : 1);
    }
    friend constexpr bool operator==(const SlacField&, const SlacField&) = default;
};
using SlacLayout = std::span<const SlacField>;

// Size in bytes of a layout.
constexpr std::size_t layout_size(SlacLayout layout) noexcept {
    std::size_t n = 0;
    for (const SlacField& f : layout) n += f.size();
    return n;
}

namespace detail {
template <std::size_t N, std::size_t M>
constexpr std::array<SlacField, N + M> join(const std::array<SlacField, N>& a,
                                            const std::array<SlacField, M>& b) {
    std::array<SlacField, N + M> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
    return out;
}
}  // namespace detail

inline constexpr std::array<SlacField, 3> ethernet_hdr{{
    {slac_uint8, "ODA", ETHER_ADDR_LEN},
    {slac_uint8, "OSA", ETHER_ADDR_LEN},
    {slac_uint16, "MTYPE"},
}};
inline constexpr std::array<SlacField, 4> homeplug_fmi{{
    {slac_uint8, "MMV"},
    {slac_uint16, "MMTYPE"},
    {slac_uint8, "FMSN"},
    {slac_uint8, "FMID"},
}};
inline constexpr auto headers_layout = detail::join(ethernet_hdr, homeplug_fmi);

// Payload layouts.
inline constexpr std::array<SlacField, 10> cm_set_key_request{{
    {slac_uint8, "KEYTYPE"},
    {slac_uint32, "MYNOUNCE"},
    {slac_uint32, "YOURNOUNCE"},
    {slac_uint8, "PID"},
    {slac_uint16, "PRN"},
    {slac_uint8, "PMN"},
    {slac_uint8, "CCOCAP"},
    {slac_uint8, "NID", SLAC_NID_LEN},
    {slac_uint8, "NEWEKS"},
    {slac_uint8, "NEWKEY", SLAC_NMK_LEN},
}};
inline constexpr std::array<SlacField, 7> cm_set_key_confirm{{
    {slac_uint8, "RESULT"},
    {slac_uint32, "MYNOUNCE"},
    {slac_uint32, "YOURNOUNCE"},
    {slac_uint8, "PID"},
    {slac_uint16, "PRN"},
    {slac_uint8, "PMN"},
    {slac_uint8, "CCOCAP"},
}};
inline constexpr std::array<SlacField, 3> cm_slac_param_request{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
}};
inline constexpr std::array<SlacField, 8> cm_slac_param_confirm{{
    {slac_uint8, "MSOUND_TARGET", ETHER_ADDR_LEN},
    {slac_uint8, "NUM_SOUNDS"},
    {slac_uint8, "TIME_OUT"},
    {slac_uint8, "RESP_TYPE"},
    {slac_uint8, "FORWARDING_STA", ETHER_ADDR_LEN},
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
}};
inline constexpr std::array<SlacField, 7> cm_start_atten_char_indicate{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint8, "NUM_SOUNDS"},
    {slac_uint8, "TIME_OUT"},
    {slac_uint8, "RESP_TYPE"},
    {slac_uint8, "FORWARDING_STA", ETHER_ADDR_LEN},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
}};
inline constexpr std::array<SlacField, 7> cm_mnbc_sound_indicate{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint8, "SenderID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "CNT"},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
    {slac_uint8, "RSVD", 8},
    {slac_uint8, "RND", 16},
}};
inline constexpr std::array<SlacField, 4> cm_atten_profile_indicate{{
    {slac_uint8, "PEV_MAC", ETHER_ADDR_LEN},
    {slac_uint8, "NumGroups"},
    {slac_uint8, "RSVD"},
    {slac_uint8, "AAG", SLAC_ATTEN_NGROUPS},
}};
inline constexpr std::array<SlacField, 9> cm_atten_char_indicate{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint8, "SOURCE_ADDRESS", ETHER_ADDR_LEN},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
    {slac_uint8, "SOURCE_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "RESP_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "NUM_SOUNDS"},
    {slac_uint8, "NumGroups"},
    {slac_uint8, "AAG", SLAC_ATTEN_NGROUPS},
}};
inline constexpr std::array<SlacField, 7> cm_atten_char_response{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint8, "SOURCE_ADDRESS", ETHER_ADDR_LEN},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
    {slac_uint8, "SOURCE_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "RESP_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "Result"},
}};
inline constexpr std::array<SlacField, 9> cm_slac_match_request{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint16, "MVFLength"},
    {slac_uint8, "PEV_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "PEV_MAC", ETHER_ADDR_LEN},
    {slac_uint8, "EVSE_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "EVSE_MAC", ETHER_ADDR_LEN},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
    {slac_uint8, "RSVD", 8},
}};
inline constexpr std::array<SlacField, 12> cm_slac_match_confirm{{
    {slac_uint8, "APPLICATION_TYPE"},
    {slac_uint8, "SECURITY_TYPE"},
    {slac_uint16, "MVFLength"},
    {slac_uint8, "PEV_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "PEV_MAC", ETHER_ADDR_LEN},
    {slac_uint8, "EVSE_ID", SLAC_UNIQUE_ID_LEN},
    {slac_uint8, "EVSE_MAC", ETHER_ADDR_LEN},
    {slac_uint8, "RunID", SLAC_RUNID_LEN},
    {slac_uint8, "RSVD1", 8},
    {slac_uint8, "NID", SLAC_NID_LEN},
    {slac_uint8, "RSVD2"},
    {slac_uint8, "NMK", SLAC_NMK_LEN},
}};

// ---------------------------------------------------------------------------
// Field values: an unsigned integer (single values) or a byte string (arrays).
class SlacValue {
  public:
    SlacValue() : v_(uint64_t{0}) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) SlacValue(T v)
        : v_(static_cast<uint64_t>(v)), negative_(v < 0) {}  // NOLINT(google-explicit-constructor)
    SlacValue(Bytes b) : v_(std::move(b)) {}                 // NOLINT(google-explicit-constructor)
    SlacValue(const MacAddress& m) : v_(Bytes(m.bytes().begin(), m.bytes().end())) {}  // NOLINT
    template <std::size_t N>
    SlacValue(const std::array<uint8_t, N>& a) : v_(Bytes(a.begin(), a.end())) {}  // NOLINT

    bool is_integer() const noexcept { return v_.index() == 0; }
    bool is_bytes() const noexcept { return v_.index() == 1; }
    bool negative() const noexcept { return negative_; }
    // TypeError for the other kind.
    uint64_t integer() const;
    const Bytes& bytes() const;

    friend bool operator==(const SlacValue&, const SlacValue&) = default;

  private:
    std::variant<uint64_t, Bytes> v_;
    bool negative_ = false;
};

class SlacMessage;

// Where a built message goes.
enum class SlacDestination {
    none,              // decode only
    link_peer,         // the modem's local management address
    link_broadcast,    // FF:FF:FF:FF:FF:FF
    session_pev_mac,   // the session's PEV_MAC
    session_evse_mac,  // the session's EVSE_MAC
};

// A message class: a static descriptor, compared by address.
struct SlacClass {
    std::string_view name;         // "CM_SLAC_PARAM__REQ"
    std::string_view dotted;       // "CM_SLAC_PARAM.REQ"
    std::string_view description;  // "EV send, EVSE receive"
    uint16_t mmtype;               // 0 for HEADERS (not registered)
    SlacLayout structure;          // header and payload
    SlacDestination destination;
    std::string_view key_field;  // the field holding a key, or empty

    // The layout's size in bytes.
    constexpr std::size_t sizeof_() const noexcept { return layout_size(structure); }
    // The index of a field in the layout, or none.
    std::optional<std::size_t> field_index(std::string_view field) const noexcept;
    // Byte offset of a field in the frame, or none.
    std::optional<std::size_t> field_offset(std::string_view field) const noexcept;

    // One value per layout entry, in order; MTYPE still as on the wire
    // (0xE188). ValueError unless `data` is exactly sizeof_() bytes.
    std::vector<SlacValue> decode(std::span<const uint8_t> data) const;
    // A received message: decode, MTYPE swapped back (0x88E1). Every class
    // decodes. ValueError as decode.
    SlacMessage from_bytes(std::span<const uint8_t> data) const;

    // A message to send: ODA per `destination`, OSA the link's own MAC, MTYPE
    // the link's ethertype swapped, MMV 1, MMTYPE the class's, FMSN and FMID
    // 0, then exactly one value per payload entry (TypeError otherwise;
    // values are checked when encoding). TypeError for a decode-only class,
    // and, for a class addressed to a session field, when the session lacks
    // it (or no session is given).
    SlacMessage build(const Link& link, const Session& session,
                      std::vector<SlacValue> payload) const;
    SlacMessage build(const Link& link, std::vector<SlacValue> payload) const;
};

// The header (19 bytes, not registered) and the eleven message classes.
extern const SlacClass HEADERS;
extern const SlacClass CM_SET_KEY__REQ;           // 0x6008, 57 bytes
extern const SlacClass CM_SET_KEY__CNF;           // 0x6009, 33
extern const SlacClass CM_SLAC_PARAM__REQ;        // 0x6064, 29
extern const SlacClass CM_SLAC_PARAM__CNF;        // 0x6065, 44
extern const SlacClass CM_START_ATTEN_CHAR__IND;  // 0x606A, 38
extern const SlacClass CM_MNBC_SOUND__IND;        // 0x6076, 71
extern const SlacClass CM_ATTEN_PROFILE__IND;     // 0x6086, 85
extern const SlacClass CM_ATTEN_CHAR__IND;        // 0x606E, 129
extern const SlacClass CM_ATTEN_CHAR__RSP;        // 0x606F, 70
extern const SlacClass CM_SLAC_MATCH__REQ;        // 0x607C, 85
extern const SlacClass CM_SLAC_MATCH__CNF;        // 0x607D, 109

// The registry: the eleven classes in declaration order.
const std::array<const SlacClass*, 11>& slac_types() noexcept;
// The class registered under a full MMTYPE, or nullptr.
const SlacClass* find_slac_type(uint16_t mmtype) noexcept;

// ---------------------------------------------------------------------------
// A message: its class and one value per layout entry.
class SlacMessage {
  public:
    SlacMessage(const SlacClass& cls,
                std::vector<SlacValue> values);  // TypeError for a wrong count

    const SlacClass& type() const noexcept { return *cls_; }
    bool is(const SlacClass& cls) const noexcept { return cls_ == &cls; }
    const std::vector<SlacValue>& values() const noexcept { return values_; }

    // AttributeError for a name the class lacks.
    const SlacValue& operator[](std::string_view field) const;
    uint64_t uint(std::string_view field) const { return (*this)[field].integer(); }
    const Bytes& bytes(std::string_view field) const { return (*this)[field].bytes(); }
    // A 6-byte field as an address (ValueError for another length).
    MacAddress mac(std::string_view field) const { return MacAddress::from_bytes(bytes(field)); }

    // The frame. ValueError for an array of another length than its count,
    // or an integer that does not fit its field.
    Bytes encode() const;

    // One line "<class>.<field>: <value>" per field, "\n" between lines and
    // none after the last: 'B' as 0x%02X, 'H' 0x%04X, 'I' 0x%08X, arrays as
    // hex pairs joined by ':'. The key field has no line.
    std::string text() const;

  private:
    const SlacClass* cls_;
    std::vector<SlacValue> values_;
};

// ---------------------------------------------------------------------------
// Operations.

// 0x88E1 <-> 0xE188.
constexpr uint16_t reverse_byte_order_short(uint16_t value) noexcept {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

// Upper-case hex pairs joined by `join_str`; empty data, empty text.
std::string hex_string(std::span<const uint8_t> data, std::string_view join_str = ":");
// A text taken as already written in hex: cut into groups of two characters
// (an odd last one forms a group of one), joined by `join_str`.
std::string hex_string(std::string_view hex_text, std::string_view join_str = ":");

// Lines of "%08X " (the offset) and up to 16 pairs joined by `join_str`,
// "\n" between lines, none after the last; empty data, empty text.
std::string hex_block(std::span<const uint8_t> data, std::string_view join_str = " ");
// The same with the bytes of `cls`'s key field shown as "**" (the offsets and
// every other byte unchanged). `data` may be shorter than the class.
std::string hex_block(const SlacClass& cls, std::span<const uint8_t> data,
                      std::string_view join_str = " ");

// The registered class for a received header; or, after printing the first
// failing test's line, nullptr: "Ignoring MTYPE 0x%04X" (MTYPE other than
// HOMEPLUG_ETHERTYPE), "Ignoring MMV 0x%02X" (MMV other than 1), "Ignoring
// unknown SLAC type 0x%04X" (MMTYPE not registered).
const SlacClass* lookup_slac_type(const SlacMessage& headers, std::ostream& out);

// The time-out that waits without limit (milliseconds).
inline constexpr double NO_TIMEOUT = -1;

// Reads one frame from the link and returns its message. `timeout_ms` bounds
// the wait (exactly NO_TIMEOUT: no limit; any other value clamped at zero,
// so a negative time left counts as 0, and rounded up to whole
// milliseconds); TimeoutError when it runs out, with
// nothing printed. Prints the hex block of every frame read:
//   - refused by lookup_slac_type: its line, the block of the 19 header
//     bytes, none;
//   - shorter than the header or than its class: the block of the frame,
//     "Ignoring short frame of N bytes", none;
//   - otherwise the block of exactly the class's size (the key masked);
//     bytes beyond it (padding) are dropped.
std::optional<SlacMessage> read_message(Link& link, double timeout_ms, std::ostream& out);
std::optional<SlacMessage> read_message(Link& link, double timeout_ms = NO_TIMEOUT);

}  // namespace nerio::slac
