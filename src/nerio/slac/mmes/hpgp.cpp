/*
 * Defines nine message classes as compile-time tables and enters them in the shared registry on
 * request. Each layout is the common frame header plus its own fields, and each class ties a
 * layout to one MMTYPE. load() must run before received frames of these types can be decoded
 * through the registry by these classes. The type tests use only the member table, so they work
 * without load().
 */
#include "nerio/slac/mmes/hpgp.hpp"

namespace nerio::slac::mmes::hpgp {
namespace {

// The layouts and classes are constant tables: nothing is built at run time.
constexpr auto kCcoReq =
    field_table(header_fields, {{uint8, "REQTYPE"}, {uint8, "MACADDR", ETHER_ADDR_LEN}});
constexpr auto kCcoCnf = field_table(header_fields, {{uint8, "RESULT"}});
constexpr auto kUnassocInd = field_table(header_fields, {{uint8, "NID", 7}, {uint8, "CCOCAP"}});
// Holds exactly one network entry whatever NumNWs says. The layout takes 19 + 18 = 37 bytes: a
// shorter frame is refused, and further entries are ignored as surplus.
constexpr auto kNwInfoCnf = field_table(header_fields, {
                                                           {uint8, "NumNWs"},
                                                           {uint8, "NID0", 7},
                                                           {uint8, "SNID0"},
                                                           {uint8, "TEI0"},
                                                           {uint8, "StationRole0"},
                                                           {uint8, "CCo_MACAddr0", ETHER_ADDR_LEN},
                                                           {uint8, "Access0"},
                                                           {uint8, "NumCordNWs0"},
                                                       });
constexpr auto kHfidReq = field_table(header_fields, {{uint8, "ReqType"}});
// HFID has a fixed width, so a frame needs 19 + 1 + 64 = 84 bytes even when the text is short.
constexpr auto kHfidCnf = field_table(header_fields, {{uint8, "ResType"}, {string_t, "HFID", 64}});
constexpr auto kNwStatsCnf = field_table(header_fields, {
                                                            {uint8, "NumSTAs"},
                                                            {uint8, "DA0", ETHER_ADDR_LEN},
                                                            {uint8, "AvgPHYDR_TX0"},
                                                            {uint8, "AvgPHYDR_RX0"},
                                                        });

constexpr MessageClass CC_CCO_APPOINT__REQ{"CC_CCO_APPOINT__REQ", 0x0000, kCcoReq};
constexpr MessageClass CC_CCO_APPOINT__CNF{"CC_CCO_APPOINT__CNF", 0x0001, kCcoCnf};
constexpr MessageClass CM_UNASSOCIATED_STA__IND{"CM_UNASSOCIATED_STA__IND", 0x6002, kUnassocInd};
constexpr MessageClass CM_NW_INFO__REQ{"CM_NW_INFO__REQ", 0x6038, header_fields};
constexpr MessageClass CM_NW_INFO__CNF{"CM_NW_INFO__CNF", 0x6039, kNwInfoCnf};
constexpr MessageClass CM_HFID__REQ{"CM_HFID__REQ", 0x6040, kHfidReq};
constexpr MessageClass CM_HFID__CNF{"CM_HFID__CNF", 0x6041, kHfidCnf};
constexpr MessageClass CM_NW_STATS__REQ{"CM_NW_STATS__REQ", 0x6048, header_fields};
constexpr MessageClass CM_NW_STATS__CNF{"CM_NW_STATS__CNF", 0x6049, kNwStatsCnf};

// Initialised by position, and all members have the same type: a swapped pair would still compile,
// so keep the order of the struct.
constexpr Catalogue kCatalogue{CC_CCO_APPOINT__REQ, CC_CCO_APPOINT__CNF, CM_UNASSOCIATED_STA__IND,
                               CM_NW_INFO__REQ,     CM_NW_INFO__CNF,     CM_HFID__REQ,
                               CM_HFID__CNF,        CM_NW_STATS__REQ,    CM_NW_STATS__CNF};

// Points at the same objects as the catalogue, because classes are compared by address; a copy
// would not match.
constexpr const MessageClass* kRegistered[] = {
    &CC_CCO_APPOINT__REQ, &CC_CCO_APPOINT__CNF, &CM_UNASSOCIATED_STA__IND,
    &CM_NW_INFO__REQ,     &CM_NW_INFO__CNF,     &CM_HFID__REQ,
    &CM_HFID__CNF,        &CM_NW_STATS__REQ,    &CM_NW_STATS__CNF,
};

}  // namespace

const Catalogue& load() {
    // The static's initialiser runs once, and the comma expression supplies its value. An
    // exception leaves it uninitialised, so the next call tries again. Registry entries replaced
    // later are not restored by calling this again.
    [[maybe_unused]] static const bool registered =
        (register_classes(mme_types(), kRegistered), true);
    return kCatalogue;
}

bool is_hpgp_message(uint16_t mmtype) noexcept {
    return is_member_mmtype(HPGP_MME_MEMBERS, mmtype);
}

// Judges the MMTYPE value stored in the message, not the one its class was made with.
bool is_hpgp_message(const Message& message) {
    return is_hpgp_message(message.mmtype());
}

}  // namespace nerio::slac::mmes::hpgp
