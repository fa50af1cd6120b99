// Constants of the HomePlug link layer and of the SLAC messages, shared by
// the link, the message codec and the association protocol.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nerio::slac {

// The HomePlug ethertype.
inline constexpr uint16_t HOMEPLUG_ETHERTYPE = 0x88E1;

// The management message version the tool writes.
inline constexpr uint8_t HOMEPLUG_MMV = 1;
// Message-type values: a full MMTYPE is a base OR-ed with a primitive.
inline constexpr uint16_t MMTYPE_REQ = 0;
inline constexpr uint16_t MMTYPE_CNF = 1;
inline constexpr uint16_t MMTYPE_IND = 2;
inline constexpr uint16_t MMTYPE_RSP = 3;

// Field lengths in bytes.
inline constexpr std::size_t ETHER_ADDR_LEN = 6;
inline constexpr std::size_t SLAC_NID_LEN = 7;
inline constexpr std::size_t SLAC_NMK_LEN = 16;
inline constexpr std::size_t SLAC_RUNID_LEN = 8;
inline constexpr std::size_t SLAC_ATTEN_NGROUPS = 58;  // attenuation groups of a profile
inline constexpr std::size_t SLAC_UNIQUE_ID_LEN = 17;

}  // namespace nerio::slac
