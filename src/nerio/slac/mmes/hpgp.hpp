// The standard HomePlug AV (Green PHY) management messages the tool uses
// outside the SLAC association: CCo appointment, unassociated-station
// indication, network information, human-friendly identifier and network
// statistics.
//
//   const auto& hp = hpgp::load();            // registers the classes
//   send_message(link, hp.CM_HFID__REQ(link.host(), link.local_peer, {ReqType}));
#pragma once

#include <array>
#include <cstdint>

#include "nerio/slac/mmes/registry.hpp"

namespace nerio::slac::mmes::hpgp {

// Base message types (low two bits zero).
enum class HPGP_MME : uint16_t {
    CC_CCO_APPOINT = 0x0000,
    CM_UNASSOCIATED_STA = 0x6000,
    CM_NW_INFO = 0x6038,
    CM_HFID = 0x6040,
    CM_NW_STATS = 0x6048,
};

// The members with their names, in declaration order.
inline constexpr std::array<MME, 5> HPGP_MME_MEMBERS{{
    {"CC_CCO_APPOINT", 0x0000},
    {"CM_UNASSOCIATED_STA", 0x6000},
    {"CM_NW_INFO", 0x6038},
    {"CM_HFID", 0x6040},
    {"CM_NW_STATS", 0x6048},
}};

struct Catalogue {
    const MessageClass& CC_CCO_APPOINT__REQ;       // 0x0000 REQTYPE, MACADDR[6]
    const MessageClass& CC_CCO_APPOINT__CNF;       // 0x0001 RESULT
    const MessageClass& CM_UNASSOCIATED_STA__IND;  // 0x6002 NID[7], CCOCAP
    const MessageClass& CM_NW_INFO__REQ;           // 0x6038 (header only)
    const MessageClass& CM_NW_INFO__CNF;           // 0x6039 NumNWs, one network entry
    const MessageClass& CM_HFID__REQ;              // 0x6040 ReqType
    const MessageClass& CM_HFID__CNF;              // 0x6041 ResType, HFID (64-byte text)
    const MessageClass& CM_NW_STATS__REQ;          // 0x6048 (header only)
    const MessageClass& CM_NW_STATS__CNF;          // 0x6049 NumSTAs, one station entry
};

// The nine classes (constant tables); the first call registers them in
// mme_types(), later calls register nothing.
const Catalogue& load();

// True when the base type (MMTYPE & 0xFFFC) is a member of HPGP_MME.
bool is_hpgp_message(uint16_t mmtype) noexcept;
// The same for a message's MMTYPE field (AttributeError without one).
bool is_hpgp_message(const Message& message);

}  // namespace nerio::slac::mmes::hpgp
