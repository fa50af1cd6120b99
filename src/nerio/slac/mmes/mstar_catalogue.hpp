// The MStar modem's vendor-specific management message catalogue: the
// classes and their layouts, without the link (decoding code needs no more).
//
// Every vendor message begins with `mstar_headers`: the 19-byte frame header
// and MMENTRY, the vendor OUI 00 13 D7 (22 bytes); its own fields start at
// offset 22. The catalogue is a constant table; `load()` registers its
// classes in mme_types() (31 entries):
//
//   const auto& vs = mstar::load();
//   Message cnf = request_confirmation(link, mstar::build_request(link, vs.VS_GET_STATUS__REQ),
//                                      vs.VS_GET_STATUS__CNF);
//   uint64_t uptime = cnf.uint("UPTIME");
//
// Control-pilot statistics come in two layouts that share their class names
// (VS_GET_PWM_STATS__CNF, VS_GET_PWM_STATS__IND) and MMTYPEs (0xA10D,
// 0xA10E): the old one (RESULT, FREQUENCY, DUTY_CYCLE, VOLTAGE; 29 bytes)
// and the new one (the same, then RAW_FREQUENCY, RAW_DUTY_CYCLE,
// RAW_VOLTAGE, 32 uint16 each; 221 bytes). Tell them apart by identity
// (`message.is(vs.VS_GET_PWM_STATS_OLD__CNF)`), never by name. After load()
// the registry entries 0xA10D and 0xA10E hold the new layout; the layout
// switch of the measurement control replaces or removes those two entries.
#pragma once

#include <array>
#include <cstdint>

#include "nerio/slac/mmes/registry.hpp"

namespace nerio::slac::mmes::mstar {

// ---------------------------------------------------------------------------
// Catalogue.

// Base MMTYPEs of the vendor messages (low two bits zero).
enum class MSTAR_VS_MME : uint16_t {
    VS_GET_VERSION = 0xA000,
    VS_RESET = 0xA008,
    VS_GET_TONEMASK = 0xA01C,
    VS_GET_ETH_PHY = 0xA020,
    VS_GET_ETH_STATS = 0xA024,
    VS_GET_STATUS = 0xA030,
    VS_GET_TONEMAP = 0xA034,
    VS_GET_SNR = 0xA038,
    VS_GET_SPECTRUM = 0xA03C,
    VS_GET_LINK_STATS = 0xA040,
    VS_GET_AMP_MAP = 0xA044,
    VS_GET_NW_INFO = 0xA0FC,
    VS_SET_CAPTURE_STATE = 0xA100,
    VS_SET_NVRAM = 0xA104,
    VS_GET_NVRAM = 0xA108,
    VS_GET_PWM_STATS = 0xA10C,
    VS_GET_PWM_CONF = 0xA110,
    VS_SET_PWM_CONF = 0xA114,
    VS_PWM_GENERATION = 0xA118,
    VS_FILE_ACCESS = 0xA4FC,
};

// The members with their names, in declaration order (the five members
// VS_GET_TONEMAP, VS_GET_SNR, VS_GET_SPECTRUM, VS_GET_LINK_STATS and
// VS_GET_NW_INFO have no classes).
inline constexpr std::array<MME, 20> MSTAR_VS_MME_MEMBERS{{
    {"VS_GET_VERSION", 0xA000},       {"VS_RESET", 0xA008},         {"VS_GET_TONEMASK", 0xA01C},
    {"VS_GET_ETH_PHY", 0xA020},       {"VS_GET_ETH_STATS", 0xA024}, {"VS_GET_STATUS", 0xA030},
    {"VS_GET_TONEMAP", 0xA034},       {"VS_GET_SNR", 0xA038},       {"VS_GET_SPECTRUM", 0xA03C},
    {"VS_GET_LINK_STATS", 0xA040},    {"VS_GET_AMP_MAP", 0xA044},   {"VS_GET_NW_INFO", 0xA0FC},
    {"VS_SET_CAPTURE_STATE", 0xA100}, {"VS_SET_NVRAM", 0xA104},     {"VS_GET_NVRAM", 0xA108},
    {"VS_GET_PWM_STATS", 0xA10C},     {"VS_GET_PWM_CONF", 0xA110},  {"VS_SET_PWM_CONF", 0xA114},
    {"VS_PWM_GENERATION", 0xA118},    {"VS_FILE_ACCESS", 0xA4FC},
}};

// The member with its name.
MME member(MSTAR_VS_MME m) noexcept;

// The vendor OUI carried in MMENTRY.
inline constexpr std::array<uint8_t, 3> MSTAR_OUI{0x00, 0x13, 0xD7};

// The vendor header: ethernet_hdr, homeplug_fmi, then MMENTRY (3 x uint8).
inline constexpr FieldArray<HEADER_FIELDS + 1> mstar_headers =
    header_fields + FieldArray<1>{{{uint8, "MMENTRY", 3}}};
inline constexpr std::size_t MSTAR_HEADER_FIELDS = HEADER_FIELDS + 1;
inline constexpr std::size_t MSTAR_HEADER_LEN = 22;

// The vendor message classes; fields after the vendor header are listed.
struct Catalogue {
    const MessageClass& MSTAR_HEADERS;        // the header alone, no MMTYPE, not registered
    const MessageClass& VS_GET_VERSION__REQ;  // 0xA000
    const MessageClass&
        VS_GET_VERSION__CNF;  // 0xA001 RESULT DEVICE_ID IMAGE_INDEX APP_VERSION[16]
                              //   AV_STACK_VERSION[64] APP_ALTERNATIVE[16] BOOTLOADER_VERSION[64]
    const MessageClass& VS_RESET__REQ;          // 0xA008
    const MessageClass& VS_RESET__CNF;          // 0xA009 RESULT
    const MessageClass& VS_GET_TONEMASK__REQ;   // 0xA01C PEER_MAC_ADDR[6]
    const MessageClass& VS_GET_TONEMASK__CNF;   // 0xA01D RESULT TONEMASK[512]
    const MessageClass& VS_GET_ETH_PHY__REQ;    // 0xA020
    const MessageClass& VS_GET_ETH_PHY__CNF;    // 0xA021 RESULT LINK SPEED DUPLEX
    const MessageClass& VS_GET_ETH_STATS__REQ;  // 0xA024 COMMAND
    const MessageClass& VS_GET_ETH_STATS__CNF;  // 0xA025 RESULT, 16 uint32 counters
    const MessageClass& VS_GET_STATUS__REQ;     // 0xA030
    const MessageClass&
        VS_GET_STATUS__CNF;  // 0xA031 RESULT STATUS CCO ... UPTIME AUTH_TIME AUTH_COUNT
    const MessageClass& VS_GET_AMP_MAP__REQ;  // 0xA044 CARRIER_GROUP
    const MessageClass& VS_GET_AMP_MAP__CNF;  // 0xA045 RESULT CARRIER_GROUP AM_LIST[1024]
    const MessageClass&
        VS_SET_CAPTURE_STATE__REQ;  // 0xA100 STATION_ADDR[6] STATE CAPTURED CAPTURED_SOURCE
    const MessageClass& VS_SET_CAPTURE_STATE__CNF;  // 0xA101 RESULT
    const MessageClass& VS_SET_NVRAM__REQ;  // 0xA104 BLOCK_INDEX NVRAM_SIZE CHECKSUM DATA[1024]
    const MessageClass& VS_SET_NVRAM__CNF;  // 0xA105 RESULT
    const MessageClass& VS_GET_NVRAM__REQ;  // 0xA108 BLOCK_INDEX
    const MessageClass& VS_GET_NVRAM__CNF;  // 0xA109 RESULT BLOCK_INDEX NVRAM_SIZE DATA[1024]
    const MessageClass& VS_GET_PWM_STATS_OLD__CNF;  // 0xA10D "VS_GET_PWM_STATS__CNF", old layout
    const MessageClass& VS_GET_PWM_STATS_OLD__IND;  // 0xA10E "VS_GET_PWM_STATS__IND", old layout
    const MessageClass& VS_GET_PWM_STATS__REQ;      // 0xA10C
    const MessageClass& VS_GET_PWM_STATS__CNF;      // 0xA10D new layout (registered after load)
    const MessageClass& VS_GET_PWM_STATS__IND;      // 0xA10E new layout (registered after load)
    const MessageClass& VS_GET_PWM_CONF__REQ;       // 0xA110
    const MessageClass& VS_GET_PWM_CONF__CNF;  // 0xA111 PWM_MODE PUSH_PULL PERIOD ... (no RESULT)
    const MessageClass&
        VS_SET_PWM_CONF__REQ;  // 0xA114 OP_CODE PWM_MODE PUSH_PULL PERIOD
                               //   FREQUENCY_THRESHOLD DUTY_CYCLE_THRESHOLD VOLTAGE_THRESHOLD
                               //   VOLTAGE_CALIBRATION_SLOPE VOLTAGE_CALIBRATION_OFFSET
    const MessageClass& VS_SET_PWM_CONF__CNF;    // 0xA115 RESULT
    const MessageClass& VS_PWM_GENERATION__REQ;  // 0xA118 PWM_MODE FREQUENCY DUTY_CYCLE
    const MessageClass& VS_PWM_GENERATION__CNF;  // 0xA119 RESULT
    const MessageClass&
        VS_FILE_ACCESS__REQ;  // 0xA4FC OP_CODE FILE_TYPE PARAMETER[32] TOTAL_FRAGMENTS
                              //   FRAGMENT_SEQUENCE_NUMBER OFFSET CHECKSUM LENGTH DATA[LENGTH]
    const MessageClass&
        VS_FILE_ACCESS__CNF;  // 0xA4FD STATUS OP_CODE FILE_TYPE PARAMETER[32] TOTAL_FRAGMENTS
                              //   FRAGMENT_SEQUENCE_NUMBER OFFSET LENGTH DATA[LENGTH]
};

// The classes (constant tables); the first call registers them in
// mme_types() in table order, later calls register nothing.
const Catalogue& load();

}  // namespace nerio::slac::mmes::mstar
