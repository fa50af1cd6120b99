#include "nerio/slac/mmes/slac.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <numeric>

#include "nerio/slac/mmes/hpgp.hpp"

namespace nerio::slac::mmes::slac {
namespace {

MME member(SLAC_MME m) {
    for (const MME& x : SLAC_MME_MEMBERS)
        if (x.value == static_cast<uint16_t>(m)) return x;
    return {};
}

constexpr auto RUNID = static_cast<uint32_t>(SLAC_RUNID_LEN);
constexpr auto UID = static_cast<uint32_t>(SLAC_UNIQUE_ID_LEN);
constexpr auto MAC = static_cast<uint32_t>(ETHER_ADDR_LEN);
constexpr auto NGROUPS = static_cast<uint32_t>(SLAC_ATTEN_NGROUPS);

Catalogue build() {
    const Structure hdr = ethernet_hdr + homeplug_fmi;
    auto set_key = make_classes(member(SLAC_MME::CM_SET_KEY),
                                hdr + Structure{
                                          {uint8, "KEYTYPE"},
                                          {uint32, "MYNOUNCE"},
                                          {uint32, "YOURNOUNCE"},
                                          {uint8, "PID"},
                                          {uint16, "PRN"},
                                          {uint8, "PMN"},
                                          {uint8, "CCOCAP"},
                                          {uint8, "NID", static_cast<uint32_t>(SLAC_NID_LEN)},
                                          {uint8, "NEWEKS"},
                                          {uint8, "NEWKEY", static_cast<uint32_t>(SLAC_NMK_LEN)},
                                      },
                                hdr + Structure{
                                          {uint8, "RESULT"},
                                          {uint32, "MYNOUNCE"},
                                          {uint32, "YOURNOUNCE"},
                                          {uint8, "PID"},
                                          {uint16, "PRN"},
                                          {uint8, "PMN"},
                                          {uint8, "CCOCAP"},
                                      });
    auto param = make_classes(member(SLAC_MME::CM_SLAC_PARAM),
                              hdr + Structure{
                                        {uint8, "APPLICATION_TYPE"},
                                        {uint8, "SECURITY_TYPE"},
                                        {uint8, "RunID", RUNID},
                                    },
                              hdr + Structure{
                                        {uint8, "MSOUND_TARGET", MAC},
                                        {uint8, "NUM_SOUNDS"},
                                        {uint8, "TIME_OUT"},
                                        {uint8, "RESP_TYPE"},
                                        {uint8, "FORWARDING_STA", MAC},
                                        {uint8, "APPLICATION_TYPE"},
                                        {uint8, "SECURITY_TYPE"},
                                        {uint8, "RunID", RUNID},
                                    });
    auto start = make_classes(member(SLAC_MME::CM_START_ATTEN_CHAR), std::nullopt, std::nullopt,
                              hdr + Structure{
                                        {uint8, "APPLICATION_TYPE"},
                                        {uint8, "SECURITY_TYPE"},
                                        {uint8, "NUM_SOUNDS"},
                                        {uint8, "TIME_OUT"},
                                        {uint8, "RESP_TYPE"},
                                        {uint8, "FORWARDING_STA", MAC},
                                        {uint8, "RunID", RUNID},
                                    });
    auto sound = make_classes(member(SLAC_MME::CM_MNBC_SOUND), std::nullopt, std::nullopt,
                              hdr + Structure{
                                        {uint8, "APPLICATION_TYPE"},
                                        {uint8, "SECURITY_TYPE"},
                                        {uint8, "SenderID", UID},
                                        {uint8, "CNT"},
                                        {uint8, "RunID", RUNID},
                                        {uint8, "RSVD", 8},
                                        {uint8, "RND", 16},
                                    });
    auto profile = make_classes(member(SLAC_MME::CM_ATTEN_PROFILE), std::nullopt, std::nullopt,
                                hdr + Structure{
                                          {uint8, "PEV_MAC", MAC},
                                          {uint8, "NumGroups"},
                                          {uint8, "RSVD"},
                                          {uint8, "AAG", NGROUPS},
                                      });
    auto atten = make_classes(member(SLAC_MME::CM_ATTEN_CHAR), std::nullopt, std::nullopt,
                              hdr + Structure{
                                        {uint8, "APPLICATION_TYPE"},
                                        {uint8, "SECURITY_TYPE"},
                                        {uint8, "SOURCE_ADDRESS", MAC},
                                        {uint8, "RunID", RUNID},
                                        {uint8, "SOURCE_ID", UID},
                                        {uint8, "RESP_ID", UID},
                                        {uint8, "NUM_SOUNDS"},
                                        {uint8, "NumGroups"},
                                        {uint8, "AAG", NGROUPS},
                                    },
                              hdr + Structure{
                                        {uint8, "APPLICATION_TYPE"},
                                        {uint8, "SECURITY_TYPE"},
                                        {uint8, "SOURCE_ADDRESS", MAC},
                                        {uint8, "RunID", RUNID},
                                        {uint8, "SOURCE_ID", UID},
                                        {uint8, "RESP_ID", UID},
                                        {uint8, "Result"},
                                    });
    auto validate = make_classes(member(SLAC_MME::CM_VALIDATE),
                                 hdr + Structure{{uint8, "SignalType"}, {uint8, "Timer"}, {uint8, "Result"}},
                                 hdr + Structure{{uint8, "SignalType"}, {uint8, "ToggleNum"}, {uint8, "Result"}});
    const Structure match_common{
        {uint8, "APPLICATION_TYPE"},
        {uint8, "SECURITY_TYPE"},
        {uint16, "MVFLength"},
        {uint8, "PEV_ID", UID},
        {uint8, "PEV_MAC", MAC},
        {uint8, "EVSE_ID", UID},
        {uint8, "EVSE_MAC", MAC},
        {uint8, "RunID", RUNID},
    };
    auto match = make_classes(member(SLAC_MME::CM_SLAC_MATCH), hdr + match_common + Structure{{uint8, "RSVD", 8}},
                              hdr + match_common +
                                  Structure{
                                      {uint8, "RSVD1", 8},
                                      {uint8, "NID", static_cast<uint32_t>(SLAC_NID_LEN)},
                                      {uint8, "RSVD2"},
                                      {uint8, "NMK", static_cast<uint32_t>(SLAC_NMK_LEN)},
                                  });
    auto amp = make_classes(member(SLAC_MME::CM_AMP_MAP),
                            hdr + Structure{{uint16, "AMLEN"}, {uint8, "AMDATA_B", NGROUPS / 2}},
                            hdr + Structure{{uint8, "ResType"}});
    return Catalogue{
        *param.REQ,    *param.CNF,    *start.IND, *sound.IND,   *profile.IND,
        *atten.IND,    *atten.RSP,    *validate.REQ, *validate.CNF, *match.REQ,
        *match.CNF,    *set_key.REQ,  *set_key.CNF,  *amp.REQ,      *amp.CNF,
    };
}

}  // namespace

const Catalogue& load() {
    static const Catalogue catalogue = build();
    return catalogue;
}

bool is_slac_message(uint16_t mmtype) noexcept {
    const auto base = static_cast<uint16_t>(mmtype & 0xFFFC);
    return std::any_of(SLAC_MME_MEMBERS.begin(), SLAC_MME_MEMBERS.end(),
                       [base](const MME& m) { return m.value == base; });
}

bool is_slac_message(const Message& message) { return is_slac_message(message.mmtype()); }

std::array<uint8_t, SLAC_NID_LEN> compute_nid(std::span<const uint8_t> nmk, int level) {
    if (level < 0 || level > 15)
        throw ValueError("security level " + std::to_string(level) + " is out of the range 0..15");
    std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(nmk.data(), nmk.size(), digest.data());
    for (int i = 0; i < 4; ++i) {
        const auto previous = digest;
        SHA256(previous.data(), previous.size(), digest.data());
    }
    std::array<uint8_t, SLAC_NID_LEN> nid{};
    std::copy_n(digest.begin(), SLAC_NID_LEN, nid.begin());
    nid[6] = static_cast<uint8_t>((nid[6] >> 4) | (level << 4));
    return nid;
}

Message sounding_frame(const MacAddress& host, utils::RandomSource& random) {
    Bytes run_id(SLAC_RUNID_LEN);
    std::iota(run_id.begin(), run_id.end(), uint8_t{0});
    return load().CM_MNBC_SOUND__IND(host, SLAC_BROADCAST,
                                     {0, 0, Bytes(SLAC_UNIQUE_ID_LEN, 0), SOUND_CNT, std::move(run_id),
                                      Bytes(8, 0), random.bytes(16)});
}

Message slac_param_request(const MacAddress& host, utils::RandomSource& random) {
    return load().CM_SLAC_PARAM__REQ(host, SLAC_BROADCAST, {0, 0, random.bytes(SLAC_RUNID_LEN)});
}

Message set_key_request(const MacAddress& host, const MacAddress& destination, std::span<const uint8_t> nid,
                        std::span<const uint8_t> key) {
    return load().CM_SET_KEY__REQ(host, destination,
                                  {1, SET_NMK_MYNOUNCE, 0, 4, 0, 0, SLAC_CM_SETKEY_CCO_LEVEL_0,
                                   Bytes(nid.begin(), nid.end()), SLAC_CM_SETKEY_EKS,
                                   Bytes(key.begin(), key.end())});
}

Message unassociated_sta_indication(const MacAddress& host, const MacAddress& destination,
                                    std::span<const uint8_t> nid) {
    return hpgp::load().CM_UNASSOCIATED_STA__IND(host, destination,
                                                 {Bytes(nid.begin(), nid.end()), SLAC_CM_SETKEY_CCO_LEVEL_0});
}

}  // namespace nerio::slac::mmes::slac
