// The SLAC messages (signal-level attenuation characterisation, ISO 15118-3)
// with the key-setting and amplitude-map messages they carry, the SLAC size
// constants and the derivation of a network identifier (NID) from a network
// membership key (NMK).
//
// Only some commands load this catalogue; until `load()` is called SLAC frames
// are frames of an unknown kind for read_message().
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nerio/slac/mmes/registry.hpp"
#include "nerio/utils/clock.hpp"

namespace nerio::slac::mmes::slac {

using nerio::slac::SLAC_ATTEN_NGROUPS;
using nerio::slac::SLAC_NID_LEN;
using nerio::slac::SLAC_NMK_LEN;
using nerio::slac::SLAC_RUNID_LEN;
using nerio::slac::SLAC_UNIQUE_ID_LEN;
inline constexpr MacAddress SLAC_BROADCAST = BROADCAST_MAC;
inline constexpr uint8_t SLAC_CM_SETKEY_CCO_LEVEL_0 = 0;  // CCOCAP of a key-setting request
inline constexpr uint8_t SLAC_CM_SETKEY_EKS = 1;          // NEWEKS of a key-setting request

// Base message types (low two bits zero), in declaration order.
enum class SLAC_MME : uint16_t {
    CM_SET_KEY = 0x6008,
    CM_SLAC_PARAM = 0x6064,
    CM_START_ATTEN_CHAR = 0x6068,
    CM_MNBC_SOUND = 0x6074,
    CM_ATTEN_PROFILE = 0x6084,
    CM_ATTEN_CHAR = 0x606C,
    CM_VALIDATE = 0x6078,
    CM_SLAC_MATCH = 0x607C,
    CM_AMP_MAP = 0x601C,
};

inline constexpr std::array<MME, 9> SLAC_MME_MEMBERS{{
    {"CM_SET_KEY", 0x6008},
    {"CM_SLAC_PARAM", 0x6064},
    {"CM_START_ATTEN_CHAR", 0x6068},
    {"CM_MNBC_SOUND", 0x6074},
    {"CM_ATTEN_PROFILE", 0x6084},
    {"CM_ATTEN_CHAR", 0x606C},
    {"CM_VALIDATE", 0x6078},
    {"CM_SLAC_MATCH", 0x607C},
    {"CM_AMP_MAP", 0x601C},
}};

// Values of the Result field of the validation messages.
enum class ValidateResult : uint8_t {
    NotReady = 0,
    Ready = 1,
    Success = 2,
    Failure = 3,
    NotRequired = 4
};

// Payload fields in wire order after the 19-byte header (see the .cpp for the
// tables); every count is fixed.
struct Catalogue {
    const MessageClass& CM_SLAC_PARAM__REQ;        // 0x6064, 29-byte frame
    const MessageClass& CM_SLAC_PARAM__CNF;        // 0x6065, 44
    const MessageClass& CM_START_ATTEN_CHAR__IND;  // 0x606A, 38
    const MessageClass& CM_MNBC_SOUND__IND;        // 0x6076, 71
    const MessageClass& CM_ATTEN_PROFILE__IND;     // 0x6086, 85
    const MessageClass& CM_ATTEN_CHAR__IND;        // 0x606E, 129
    const MessageClass& CM_ATTEN_CHAR__RSP;        // 0x606F, 70
    const MessageClass& CM_VALIDATE__REQ;          // 0x6078, 22
    const MessageClass& CM_VALIDATE__CNF;          // 0x6079, 22
    const MessageClass& CM_SLAC_MATCH__REQ;        // 0x607C, 85
    const MessageClass& CM_SLAC_MATCH__CNF;        // 0x607D, 109
    const MessageClass& CM_SET_KEY__REQ;           // 0x6008, 57
    const MessageClass& CM_SET_KEY__CNF;           // 0x6009, 33
    const MessageClass& CM_AMP_MAP__REQ;           // 0x601C, 50
    const MessageClass& CM_AMP_MAP__CNF;           // 0x601D, 20
};

// The 15 classes (constant tables); the first call registers them in
// mme_types(), later calls register nothing.
const Catalogue& load();

// True when the base type (MMTYPE & 0xFFFC) is a member of SLAC_MME.
bool is_slac_message(uint16_t mmtype) noexcept;
bool is_slac_message(const Message& message);

// The network identifier of a network membership key, as HomePlug AV derives
// it: SHA-256 applied five times (PBKDF1, no salt), the first 7 bytes kept,
// the last of them shifted right by 4 bits and the security level (0..15) in
// its upper four bits. A key of any length is accepted. ValueError for a
// level outside 0..15.
std::array<uint8_t, SLAC_NID_LEN> compute_nid(std::span<const uint8_t> nmk, int level = 0);

// --- single frames of the test commands ------------------------------------

// CNT of a sounding frame sent on its own.
inline constexpr uint8_t SOUND_CNT = 9;
// MYNOUNCE of a key-setting request sent on its own (a fixed value: the
// sender never checks the answer against it).
inline constexpr uint32_t SET_NMK_MYNOUNCE = 0x4E4D4B31;

// A sounding indication from `host` to the broadcast address: application
// and security type 0, SenderID 17 zero bytes, CNT SOUND_CNT, RunID 00 01 ..
// 07, RSVD 8 zero bytes, RND 16 bytes from `random`.
Message sounding_frame(const MacAddress& host, utils::RandomSource& random);

// A SLAC parameter request from `host` to the broadcast address: application
// and security type 0, RunID 8 bytes from `random`.
Message slac_param_request(const MacAddress& host, utils::RandomSource& random);

// The key-setting request for `key` with its network identifier `nid`:
// KEYTYPE 1, MYNOUNCE SET_NMK_MYNOUNCE, YOURNOUNCE 0, PID 4, PRN 0, PMN 0,
// CCOCAP 0, NEWEKS 1, NEWKEY the key. A key of another length than 16 bytes
// makes a message that cannot be encoded.
Message set_key_request(const MacAddress& host, const MacAddress& destination,
                        std::span<const uint8_t> nid, std::span<const uint8_t> key);

// The unassociated-station indication with the network identifier, CCOCAP 0.
Message unassociated_sta_indication(const MacAddress& host, const MacAddress& destination,
                                    std::span<const uint8_t> nid);

}  // namespace nerio::slac::mmes::slac
