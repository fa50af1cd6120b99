/*
 * Turns SLAC management messages into frames and back, driven by layout tables instead of code per
 * message. Each class descriptor joins the common header to its payload fields, and decoding,
 * encoding, printing and key masking all follow that one list. Outbound, build fills in the header
 * and encode checks and packs the values. Inbound, read_message decodes the header alone to find
 * the class, then decodes the frame at that class's size. Values belong to fields by position, so
 * from_bytes and build_with depend on the order of the header fields.
 */
#include "nerio/slac/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "nerio/slac/session.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac {
namespace {

// Puts the seven header fields in front of a payload, so payload entry i of any class has index 7
// + i in its layout and in its message's values.
template <std::size_t M>
constexpr auto with_header(const std::array<SlacField, M>& payload) {
    return detail::join(headers_layout, payload);
}

// The joined arrays need names of their own at namespace scope: a SlacClass holds only a span over
// its layout, and a span over the temporary that with_header returns would dangle.
constexpr auto set_key_req_layout = with_header(cm_set_key_request);
constexpr auto set_key_cnf_layout = with_header(cm_set_key_confirm);
constexpr auto param_req_layout = with_header(cm_slac_param_request);
constexpr auto param_cnf_layout = with_header(cm_slac_param_confirm);
constexpr auto start_ind_layout = with_header(cm_start_atten_char_indicate);
constexpr auto sound_ind_layout = with_header(cm_mnbc_sound_indicate);
constexpr auto profile_ind_layout = with_header(cm_atten_profile_indicate);
constexpr auto atten_ind_layout = with_header(cm_atten_char_indicate);
constexpr auto atten_rsp_layout = with_header(cm_atten_char_response);
constexpr auto match_req_layout = with_header(cm_slac_match_request);
constexpr auto match_cnf_layout = with_header(cm_slac_match_confirm);

// 6 + 6 + 2 bytes of Ethernet header and 1 + 2 + 1 + 1 of HomePlug header. The assertion stops the
// build if a change to the header layout moves the payload.
constexpr std::size_t HEADER_LEN = layout_size(headers_layout);
static_assert(HEADER_LEN == 19);

// Appends the low `width` bytes of `v`, lowest first: 0x6008 with width 2 goes out as 08 60.
// Higher bytes are dropped without notice, so encode checks the range before it calls this.
void put_uint(Bytes& out, uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads what put_uint writes. There is no bounds check here: the caller guarantees that at + width
// lies within `data`, as decode does by comparing the total size first. Each byte is widened
// before the shift so that no bits are lost.
uint64_t get_uint(std::span<const uint8_t> data, std::size_t at, std::size_t width) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    return v;
}

}  // namespace

// --- classes ----------------------------------------------------------------
constexpr SlacClass HEADERS{"HEADERS", "HEADERS", "", 0, headers_layout, SlacDestination::none, ""};
// The bases have their two lowest bits clear, so or-ing in the primitive gives the full type:
// 0x6064 becomes 0x6065 for the confirm. The extern declarations in the header give these
// constants external linkage, so each has one address across the program, which comparing classes
// by address relies on. The last entry names the field that text and hex_block keep out of the
// output.
constexpr SlacClass CM_SET_KEY__REQ{"CM_SET_KEY__REQ",
                                    "CM_SET_KEY.REQ",
                                    "EVSE and EV send",
                                    CM_SET_KEY | MMTYPE_REQ,
                                    set_key_req_layout,
                                    SlacDestination::link_peer,
                                    "NEWKEY"};
// Destination none makes this a receive-only class: both build overloads end in a TypeError for
// it, while decoding works as for the others.
constexpr SlacClass CM_SET_KEY__CNF{"CM_SET_KEY__CNF",
                                    "CM_SET_KEY.CNF",
                                    "EVSE and EV receive",
                                    CM_SET_KEY | MMTYPE_CNF,
                                    set_key_cnf_layout,
                                    SlacDestination::none,
                                    ""};
constexpr SlacClass CM_SLAC_PARAM__REQ{"CM_SLAC_PARAM__REQ",
                                       "CM_SLAC_PARAM.REQ",
                                       "EV send, EVSE receive",
                                       CM_SLAC_PARAM | MMTYPE_REQ,
                                       param_req_layout,
                                       SlacDestination::link_broadcast,
                                       ""};
constexpr SlacClass CM_SLAC_PARAM__CNF{"CM_SLAC_PARAM__CNF",
                                       "CM_SLAC_PARAM.CNF",
                                       "EVSE send, EV receive",
                                       CM_SLAC_PARAM | MMTYPE_CNF,
                                       param_cnf_layout,
                                       SlacDestination::session_pev_mac,
                                       ""};
constexpr SlacClass CM_START_ATTEN_CHAR__IND{"CM_START_ATTEN_CHAR__IND",
                                             "CM_START_ATTEN_CHAR.IND",
                                             "EV send, EVSE receive",
                                             CM_START_ATTEN_CHAR | MMTYPE_IND,
                                             start_ind_layout,
                                             SlacDestination::link_broadcast,
                                             ""};
constexpr SlacClass CM_MNBC_SOUND__IND{"CM_MNBC_SOUND__IND",
                                       "CM_MNBC_SOUND.IND",
                                       "EV send, EVSE receive",
                                       CM_MNBC_SOUND | MMTYPE_IND,
                                       sound_ind_layout,
                                       SlacDestination::link_broadcast,
                                       ""};
constexpr SlacClass CM_ATTEN_PROFILE__IND{"CM_ATTEN_PROFILE__IND",
                                          "CM_ATTEN_PROFILE.IND",
                                          "EVSE receive",
                                          CM_ATTEN_PROFILE | MMTYPE_IND,
                                          profile_ind_layout,
                                          SlacDestination::none,
                                          ""};
constexpr SlacClass CM_ATTEN_CHAR__IND{"CM_ATTEN_CHAR__IND",
                                       "CM_ATTEN_CHAR.IND",
                                       "EVSE send, EV receive",
                                       CM_ATTEN_CHAR | MMTYPE_IND,
                                       atten_ind_layout,
                                       SlacDestination::session_pev_mac,
                                       ""};
constexpr SlacClass CM_ATTEN_CHAR__RSP{"CM_ATTEN_CHAR__RSP",
                                       "CM_ATTEN_CHAR.RSP",
                                       "EV send, EVSE receive",
                                       CM_ATTEN_CHAR | MMTYPE_RSP,
                                       atten_rsp_layout,
                                       SlacDestination::session_evse_mac,
                                       ""};
constexpr SlacClass CM_SLAC_MATCH__REQ{"CM_SLAC_MATCH__REQ",
                                       "CM_SLAC_MATCH.REQ",
                                       "EV send, EVSE receive",
                                       CM_SLAC_MATCH | MMTYPE_REQ,
                                       match_req_layout,
                                       SlacDestination::session_evse_mac,
                                       ""};
constexpr SlacClass CM_SLAC_MATCH__CNF{"CM_SLAC_MATCH__CNF",
                                       "CM_SLAC_MATCH.CNF",
                                       "EVSE send, EV receive",
                                       CM_SLAC_MATCH | MMTYPE_CNF,
                                       match_cnf_layout,
                                       SlacDestination::session_pev_mac,
                                       "NMK"};

// HEADERS is left out on purpose of the lookup: its mmtype is 0, and a received frame with MMTYPE
// 0 must count as unknown instead of matching a class without payload. A new message class can be
// sent without an entry here, but read_message will ignore it until it has one.
const std::array<const SlacClass*, 11>& slac_types() noexcept {
    static constexpr std::array<const SlacClass*, 11> registry{
        &CM_SET_KEY__REQ,          &CM_SET_KEY__CNF,    &CM_SLAC_PARAM__REQ,    &CM_SLAC_PARAM__CNF,
        &CM_START_ATTEN_CHAR__IND, &CM_MNBC_SOUND__IND, &CM_ATTEN_PROFILE__IND, &CM_ATTEN_CHAR__IND,
        &CM_ATTEN_CHAR__RSP,       &CM_SLAC_MATCH__REQ, &CM_SLAC_MATCH__CNF,
    };
    return registry;
}

// A linear scan is enough for eleven entries. Their types are all different, so the order of the
// registry does not affect the result, and the pointer returned stays valid for the whole run.
const SlacClass* find_slac_type(uint16_t mmtype) noexcept {
    for (const SlacClass* c : slac_types())
        if (c->mmtype == mmtype) return c;
    return nullptr;
}

// --- values -----------------------------------------------------------------
uint64_t SlacValue::integer() const {
    // A negative number passes this check and comes back in two's complement, -1 as
    // 0xFFFFFFFFFFFFFFFF. Callers to whom the sign matters ask negative() as well, as encode and
    // text do.
    if (!is_integer()) throw TypeError("an integer was expected, the field holds bytes");
    return std::get<0>(v_);
}

const Bytes& SlacValue::bytes() const {
    if (!is_bytes()) throw TypeError("bytes were expected, the field holds an integer");
    return std::get<1>(v_);
}

// --- class operations -----------------------------------------------------
std::optional<std::size_t> SlacClass::field_index(std::string_view field) const noexcept {
    for (std::size_t i = 0; i < structure.size(); ++i)
        if (structure[i].name == field) return i;
    return std::nullopt;
}

// Adds up the sizes of the fields in front of the one asked for. PID of CM_SET_KEY__REQ follows
// the 19 header bytes, KEYTYPE and two 4-byte fields: 19 + 1 + 4 + 4 = 28.
std::optional<std::size_t> SlacClass::field_offset(std::string_view field) const noexcept {
    std::size_t off = 0;
    for (const SlacField& f : structure) {
        if (f.name == field) return off;
        off += f.size();
    }
    return std::nullopt;
}

std::vector<SlacValue> SlacClass::decode(std::span<const uint8_t> data) const {
    const std::size_t size = sizeof_();
    // This exact match keeps every read in the loop below within `data`, since the field sizes add
    // up to the same total. Callers cut off padding beforehand.
    if (data.size() != size)
        throw ValueError(
            fmt::format("{}: {} bytes to decode, the layout has {}", name, data.size(), size));
    std::vector<SlacValue> out;
    out.reserve(structure.size());
    std::size_t at = 0;
    for (const SlacField& f : structure) {
        const std::size_t w = slac_type_size(f.type);
        if (f.is_array()) {
            // Every array of the layouts holds bytes.
            out.emplace_back(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + f.size())));
        } else {
            out.emplace_back(get_uint(data, at, w));
        }
        // size() counts a single value as one element, so the same step moves past arrays and
        // single values alike.
        at += f.size();
    }
    return out;
}

SlacMessage SlacClass::from_bytes(std::span<const uint8_t> data) const {
    std::vector<SlacValue> values = decode(data);
    // Index 2 is MTYPE in every class, because all layouts start with the header. The wire bytes
    // 88 E1 read low byte first give 0xE188, and the swap makes it 0x88E1, the form
    // lookup_slac_type compares with. That form is for reading: encoding it would write E1 88.
    values[2] = reverse_byte_order_short(static_cast<uint16_t>(values[2].integer()));
    return SlacMessage(*this, std::move(values));
}

namespace {

// Both build overloads end here once the destination is known. The count is checked before any
// value is moved, and names the payload alone in its error, so the caller sees the number it has
// to supply: CM_SLAC_PARAM__REQ has ten fields and takes three values.
SlacMessage build_with(const SlacClass& cls, const Link& link, const MacAddress& destination,
                       std::vector<SlacValue>&& payload) {
    const std::size_t payload_fields = cls.structure.size() - headers_layout.size();
    if (payload.size() != payload_fields)
        throw TypeError(fmt::format("{} takes {} payload values, {} given", cls.name,
                                    payload_fields, payload.size()));
    std::vector<SlacValue> values;
    values.reserve(cls.structure.size());
    // These seven values must stay in the order of headers_layout, as nothing but their position
    // ties them to a field. The ethertype is swapped here because encode writes the low byte
    // first, which puts it back in network order on the wire.
    values.emplace_back(destination);
    values.emplace_back(link.host());
    values.emplace_back(reverse_byte_order_short(link.type));
    values.emplace_back(HOMEPLUG_MMV);
    values.emplace_back(cls.mmtype);
    values.emplace_back(0);
    values.emplace_back(0);
    for (auto& v : payload) values.push_back(std::move(v));
    return SlacMessage(cls, std::move(values));
}

}  // namespace

SlacMessage SlacClass::build(const Link& link, const Session& session,
                             std::vector<SlacValue> payload) const {
    // Turns an address the session has not learned yet into a TypeError that names the class and
    // the field, before any part of the message is built.
    auto need = [&](const std::optional<MacAddress>& m, std::string_view field) {
        if (!m)
            throw TypeError(fmt::format("{}: the session has no {} to address it to", name, field));
        return *m;
    };
    switch (destination) {
        case SlacDestination::session_pev_mac:
            return build_with(*this, link, need(session.PEV_MAC, "PEV_MAC"), std::move(payload));
        case SlacDestination::session_evse_mac:
            return build_with(*this, link, need(session.EVSE_MAC, "EVSE_MAC"), std::move(payload));
        default:
            // The remaining destinations do not depend on the session, so the other overload
            // settles them, including the error for receive-only classes.
            return build(link, std::move(payload));
    }
}

// Without a session only the two link destinations can be resolved. A class addressed to a session
// field reaches the default branch and throws.
SlacMessage SlacClass::build(const Link& link, std::vector<SlacValue> payload) const {
    switch (destination) {
        case SlacDestination::link_peer:
            return build_with(*this, link, link.peer, std::move(payload));
        case SlacDestination::link_broadcast:
            return build_with(*this, link, link.broadcast, std::move(payload));
        case SlacDestination::none:
            throw TypeError(fmt::format("{} is only received, never built", name));
        default:
            throw TypeError(fmt::format("{} is addressed from the session; none given", name));
    }
}

// --- messages ---------------------------------------------------------------
SlacMessage::SlacMessage(const SlacClass& cls, std::vector<SlacValue> values)
    : cls_(&cls), values_(std::move(values)) {
    // Checked on the member because the parameter has already been moved from. With the counts
    // equal, operator[], encode and text can use a layout index on values_ without a further
    // check. Only the address of the class is kept, so the descriptor must outlive the message.
    if (values_.size() != cls.structure.size())
        throw TypeError(fmt::format("{} has {} fields, {} values given", cls.name,
                                    cls.structure.size(), values_.size()));
}

const SlacValue& SlacMessage::operator[](std::string_view field) const {
    auto i = cls_->field_index(field);
    if (!i) throw AttributeError(fmt::format("'{}' has no field '{}'", cls_->name, field));
    return values_[*i];
}

// Values are first checked against their fields here, not when the message is built, so a message
// with a wrong value can exist and be printed. On any mismatch the exception discards the partly
// filled buffer, and the caller never gets half a frame.
Bytes SlacMessage::encode() const {
    Bytes out;
    out.reserve(cls_->sizeof_());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const SlacField& f = cls_->structure[i];
        const SlacValue& v = values_[i];
        if (f.is_array()) {
            if (!v.is_bytes())
                throw ValueError(fmt::format("{}.{}: {} bytes expected, an integer given",
                                             cls_->name, f.name, f.count));
            if (v.bytes().size() != f.count)
                throw ValueError(fmt::format("{}.{}: {} bytes expected, {} given", cls_->name,
                                             f.name, f.count, v.bytes().size()));
            out.insert(out.end(), v.bytes().begin(), v.bytes().end());
        } else {
            if (!v.is_integer())
                throw ValueError(
                    fmt::format("{}.{}: an integer expected, bytes given", cls_->name, f.name));
            const std::size_t w = slac_type_size(f.type);
            // The largest value for the width: 255 for one byte, 65535 for two. Eight bytes need
            // their own case, as shifting a 64-bit number by 64 is undefined.
            const uint64_t max = w >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * w)) - 1;
            // The sign is tested separately because a negative number is stored as a huge unsigned
            // one: -1 equals UINT64_MAX and would pass an eight-byte limit.
            if (v.negative() || v.integer() > max)
                throw ValueError(
                    fmt::format("{}.{}: value out of range for {} bytes", cls_->name, f.name, w));
            put_uint(out, v.integer(), w);
        }
    }
    return out;
}

namespace {
// "0x" and `digits` upper-case hex digits of `v`.
void append_hex(std::string& s, uint64_t v, int digits) {
    s += "0x";
    text::append_hex_digits(s, v, digits);
}
}  // namespace

std::string SlacMessage::text() const {
    std::string s;
    s.reserve(64 * values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const SlacField& f = cls_->structure[i];
        // The key's line is left out entirely. The newline goes in front of each later line
        // instead of after each one, so skipping a field leaves no blank line, and none trails
        // when the key comes last, as in CM_SLAC_MATCH__CNF.
        if (!cls_->key_field.empty() && f.name == cls_->key_field) continue;
        if (!s.empty()) s += '\n';
        s += cls_->name;
        s += '.';
        s += f.name;
        s += ": ";
        const SlacValue& v = values_[i];
        if (v.is_bytes()) {
            s += hex_string(v.bytes());
        } else if (v.negative()) {
            s += fmt::format("{}", static_cast<int64_t>(v.integer()));
        } else {
            // The field's width sets the least number of digits and the value can raise it, since
            // text may run on values that encode would refuse. 5 in an 'H' field shows as 0x0005,
            // while 0x123 in a 'B' field needs three digits and shows as 0x123. Stopping at 16
            // keeps the shift below 64 bits.
            const uint64_t x = v.integer();
            const int digits = f.type == 'B' ? 2 : f.type == 'H' ? 4 : f.type == 'I' ? 8 : 0;
            // A value wider than its field shows all its digits.
            int need = 1;
            while (need < 16 && (x >> (4 * need)) != 0) ++need;
            if (digits == 0)
                s += std::to_string(x);
            else
                append_hex(s, x, std::max(digits, need));
        }
    }
    return s;
}

// --- hex forms --------------------------------------------------------------
std::string hex_string(std::span<const uint8_t> data, std::string_view join_str) {
    return text::hex(data, join_str);
}

std::string hex_string(std::string_view hex_text, std::string_view join_str) {
    return text::join_pairs(hex_text, join_str);
}

std::string hex_block(std::span<const uint8_t> data, std::string_view join_str) {
    std::string s;
    text::append_hex_block(s, data, join_str);
    return s;
}

std::string hex_block(const SlacClass& cls, std::span<const uint8_t> data,
                      std::string_view join_str) {
    // An empty range, from equal to to, masks nothing and is what a class without a key gets. The
    // range comes from the layout and not from the length of `data`, so a frame cut off inside its
    // key still has the key bytes that did arrive masked.
    std::size_t from = 0, to = 0;
    if (!cls.key_field.empty()) {
        if (auto off = cls.field_offset(cls.key_field)) {
            from = *off;
            to = from + cls.structure[*cls.field_index(cls.key_field)].size();
        }
    }
    std::string s;
    text::append_hex_block(s, data, join_str, from, to);
    return s;
}

// --- reading ----------------------------------------------------------------
const SlacClass* lookup_slac_type(const SlacMessage& headers, std::ostream& out) {
    // Expects headers made by from_bytes. Values straight from decode still hold 0xE188 and would
    // be refused. MTYPE is tested first because the later fields have a meaning only in a HomePlug
    // frame.
    const uint64_t mtype = headers.uint("MTYPE");
    if (mtype != HOMEPLUG_ETHERTYPE) {
        out << fmt::format("Ignoring MTYPE 0x{:04X}", mtype) << '\n';
        return nullptr;
    }
    const uint64_t mmv = headers.uint("MMV");
    if (mmv != HOMEPLUG_MMV) {
        out << fmt::format("Ignoring MMV 0x{:02X}", mmv) << '\n';
        return nullptr;
    }
    const uint64_t mmtype = headers.uint("MMTYPE");
    const SlacClass* cls = find_slac_type(static_cast<uint16_t>(mmtype));
    if (!cls) {
        out << fmt::format("Ignoring unknown SLAC type 0x{:04X}", mmtype) << '\n';
        return nullptr;
    }
    return cls;
}

std::optional<SlacMessage> read_message(Link& link, double timeout_ms, std::ostream& out) {
    std::optional<double> wait;
    if (timeout_ms != NO_TIMEOUT) {
        // Only the exact "no time-out" value waits without limit: the time
        // left of a window whose deadline passed between two clock reads is
        // negative, and such a window must end, not wait for ever. Any other
        // time is clamped at zero and rounded up to whole milliseconds.
        const double ms = std::isnan(timeout_ms) || timeout_ms < 0 ? 0.0 : std::ceil(timeout_ms);
        // The link takes seconds, and an empty wait stands for no limit. A time-out of 249.2 is
        // rounded up to 250 ms and passed on as 0.25.
        wait = ms / 1000.0;
    }
    std::optional<Bytes> frame = link.receive(wait);
    // Running out of time throws, while an empty result means that a frame arrived and was
    // ignored. Callers can thus tell silence from unrelated traffic, and each ignored frame uses
    // up one call.
    if (!frame) throw TimeoutError(std::string{});
    const std::span<const uint8_t> bytes(*frame);
    // Prints through the class's own mask, so a frame that breaks off inside a key does not show
    // the part received. `bytes` only views `frame`, which therefore has to live until the
    // function returns.
    auto short_frame = [&](const SlacClass& cls) {
        out << hex_block(cls, bytes) << '\n';
        out << "Ignoring short frame of " << bytes.size() << " bytes" << '\n';
        return std::nullopt;
    };
    // Must come before the header is cut out, as first() requires that many bytes to be there. The
    // class is still unknown at this point, but every key field lies beyond the header, so such a
    // frame holds no key bytes.
    if (bytes.size() < HEADER_LEN) return short_frame(HEADERS);
    const SlacMessage headers = HEADERS.from_bytes(bytes.first(HEADER_LEN));
    const SlacClass* cls = lookup_slac_type(headers, out);
    if (!cls) {
        // With no class known there is no key range to mask, so only the header is printed and the
        // payload stays out of the output.
        out << hex_block(bytes.first(HEADER_LEN)) << '\n';
        return std::nullopt;
    }
    const std::size_t size = cls->sizeof_();
    if (bytes.size() < size) return short_frame(*cls);
    out << hex_block(*cls, bytes.first(size)) << '\n';
    // Cutting the frame to the class's size drops Ethernet padding, which decode would otherwise
    // reject: a 33-byte CM_SET_KEY__CNF padded to 60 bytes is decoded from its first 33.
    return cls->from_bytes(bytes.first(size));
}

std::optional<SlacMessage> read_message(Link& link, double timeout_ms) {
    return read_message(link, timeout_ms, utils::checked_stdout());
}

}  // namespace nerio::slac
