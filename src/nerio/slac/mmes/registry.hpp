// The registry of message classes by MMTYPE, the class factory that fills
// it, and the decoding of received frames by it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nerio/slac/mmes/message.hpp"

namespace nerio::slac::mmes {

// ---------------------------------------------------------------------------
// Class factory and registry.

// The registry from MMTYPE to the class that decodes received frames.
class MessageRegistry {
  public:
    // The class registered for `mmtype`, or nullptr.
    const MessageClass* find(uint16_t mmtype) const noexcept;
    bool contains(uint16_t mmtype) const noexcept { return find(mmtype) != nullptr; }
    // Registers `cls` for `mmtype`, replacing an earlier entry silently.
    void set(uint16_t mmtype, const MessageClass& cls);
    // Removes the entry; false when there was none.
    bool remove(uint16_t mmtype) noexcept;
    std::size_t size() const noexcept { return map_.size(); }
    // The registered MMTYPEs in ascending order.
    std::vector<uint16_t> keys() const;

  private:
    std::unordered_map<uint16_t, const MessageClass*> map_;
};

// The process-wide registry (`mme_types`). Copy it to save and restore it.
MessageRegistry& mme_types();

// Registers each of `classes` that has an MMTYPE in `registry`, in order: a
// later class takes over the MMTYPE of an earlier one.
void register_classes(MessageRegistry& registry, std::span<const MessageClass* const> classes);

// Makes a message class named `class_name` over `structure`; with an MMTYPE it
// is registered in mme_types() under it (replacing an earlier entry). The
// class lives for the whole process. Refuses (ValueError, KeyError) a layout
// that cannot be decoded: duplicate field names, a count naming a field that
// is not an earlier integer field, an element type outside the seven, and,
// for a class with an MMTYPE, a structure that does not begin with the
// 19-byte header.
const MessageClass& make_class(std::string class_name, std::optional<uint16_t> mmtype,
                               Structure structure);

// A message type identifier: its base name (CM_HFID) and base MMTYPE (low two
// bits zero).
struct MME {
    std::string_view name;
    uint16_t value;
};

// Whether `mmtype`, of any of its four kinds, is the MMTYPE of one of
// `members`.
bool is_member_mmtype(std::span<const MME> members, uint16_t mmtype) noexcept;

// The classes made by make_classes: nullptr where no structure was given.
struct MessageClasses {
    const MessageClass* REQ = nullptr;
    const MessageClass* CNF = nullptr;
    const MessageClass* IND = nullptr;
    const MessageClass* RSP = nullptr;
    // The classes made, in the order request, confirmation, indication, response.
    std::vector<const MessageClass*> made;
};

// Makes "<name>__REQ" (MMTYPE value|0), "__CNF" (|1), "__IND" (|2) and
// "__RSP" (|3) for each structure that is given and not empty.
MessageClasses make_classes(MME mme, const std::optional<Structure>& request = std::nullopt,
                            const std::optional<Structure>& confirm = std::nullopt,
                            const std::optional<Structure>& indicate = std::nullopt,
                            const std::optional<Structure>& response = std::nullopt);

// The header-only class "HEADERS" (ethernet_hdr + homeplug_fmi, not registered).
const MessageClass& HEADERS();

// ---------------------------------------------------------------------------
// Frames.

// The seven header fields of a received frame, MTYPE in network order.
struct FrameHeader {
    MacAddress ODA;
    MacAddress OSA;
    uint16_t MTYPE = 0;
    uint8_t MMV = 0;
    uint16_t MMTYPE = 0;
    uint8_t FMSN = 0;
    uint8_t FMID = 0;
};

// The header of a frame; ValueError when it holds fewer than 19 bytes.
FrameHeader parse_header(std::span<const uint8_t> frame);

// The class that decodes frames with this header: MTYPE must be
// HOMEPLUG_ETHERTYPE, MMV HOMEPLUG_MMV and MMTYPE registered; otherwise
// nullptr, with one info line on the codec's logger ("Ignoring MTYPE: 0x%04X",
// "Ignoring MMV: 0x%02X", "Ignoring unknown MME type: 0x%04X").
const MessageClass* lookup_mme_type(const FrameHeader& header,
                                    const MessageRegistry& registry = mme_types());

// Decodes one received frame: the message, or none for a frame of a kind the
// registry does not know (info line as above) and for a malformed frame
// (shorter than the header or than its class's layout, a count past its end),
// which is dropped with one warning line. Never throws for any input bytes.
std::optional<Message> decode_frame(std::span<const uint8_t> frame,
                                    const MessageRegistry& registry = mme_types());

}  // namespace nerio::slac::mmes
