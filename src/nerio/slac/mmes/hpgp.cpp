#include "nerio/slac/mmes/hpgp.hpp"

#include <algorithm>

namespace nerio::slac::mmes::hpgp {
namespace {

MME member(HPGP_MME m) {
    for (const MME& x : HPGP_MME_MEMBERS)
        if (x.value == static_cast<uint16_t>(m)) return x;
    return {};
}

Catalogue build() {
    const Structure hdr = ethernet_hdr + homeplug_fmi;
    auto cco = make_classes(member(HPGP_MME::CC_CCO_APPOINT),
                            hdr + Structure{{uint8, "REQTYPE"}, {uint8, "MACADDR", ETHER_ADDR_LEN}},
                            hdr + Structure{{uint8, "RESULT"}});
    auto unassoc = make_classes(member(HPGP_MME::CM_UNASSOCIATED_STA), std::nullopt, std::nullopt,
                                hdr + Structure{{uint8, "NID", 7}, {uint8, "CCOCAP"}});
    auto nw_info = make_classes(member(HPGP_MME::CM_NW_INFO), hdr,
                                hdr + Structure{
                                          {uint8, "NumNWs"},
                                          {uint8, "NID0", 7},
                                          {uint8, "SNID0"},
                                          {uint8, "TEI0"},
                                          {uint8, "StationRole0"},
                                          {uint8, "CCo_MACAddr0", ETHER_ADDR_LEN},
                                          {uint8, "Access0"},
                                          {uint8, "NumCordNWs0"},
                                      });
    auto hfid = make_classes(member(HPGP_MME::CM_HFID), hdr + Structure{{uint8, "ReqType"}},
                             hdr + Structure{{uint8, "ResType"}, {string_t, "HFID", 64}});
    auto nw_stats = make_classes(member(HPGP_MME::CM_NW_STATS), hdr,
                                 hdr + Structure{
                                           {uint8, "NumSTAs"},
                                           {uint8, "DA0", ETHER_ADDR_LEN},
                                           {uint8, "AvgPHYDR_TX0"},
                                           {uint8, "AvgPHYDR_RX0"},
                                       });
    return Catalogue{*cco.REQ,     *cco.CNF,     *unassoc.IND,  *nw_info.REQ,  *nw_info.CNF,
                     *hfid.REQ,    *hfid.CNF,    *nw_stats.REQ, *nw_stats.CNF};
}

}  // namespace

const Catalogue& load() {
    static const Catalogue catalogue = build();
    return catalogue;
}

bool is_hpgp_message(uint16_t mmtype) noexcept {
    const auto base = static_cast<uint16_t>(mmtype & 0xFFFC);
    return std::any_of(HPGP_MME_MEMBERS.begin(), HPGP_MME_MEMBERS.end(),
                       [base](const MME& m) { return m.value == base; });
}

bool is_hpgp_message(const Message& message) { return is_hpgp_message(message.mmtype()); }

}  // namespace nerio::slac::mmes::hpgp
