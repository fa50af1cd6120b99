/*
 * Describes the payload of fifteen SLAC message types as compile-time field tables, binds each
 * table to a name and MMTYPE, and builds a few ready-made frames from them. The same class objects
 * are reached two ways: senders get references through the catalogue that load() returns, while
 * received frames are matched through the process-wide registry. That registry knows these classes
 * only after load() has run once, which the SLAC frame builders do as a side effect. The network
 * identifier derivation stands apart and touches neither catalogue nor registry.
 */
#include "nerio/slac/mmes/slac.hpp"

#include <sha2.h>

#include <algorithm>
#include <numeric>

#include "nerio/slac/mmes/hpgp.hpp"

namespace nerio::slac::mmes::slac {
namespace {

// Field lengths for the tables below, as 32-bit counts. The frame sizes listed beside the
// catalogue members follow from them: RUNID 8, UID 17, MAC 6 and NGROUPS 58. A field written
// without a count holds a single value.
constexpr auto RUNID = static_cast<uint32_t>(SLAC_RUNID_LEN);
constexpr auto UID = static_cast<uint32_t>(SLAC_UNIQUE_ID_LEN);
constexpr auto MAC = static_cast<uint32_t>(ETHER_ADDR_LEN);
constexpr auto NGROUPS = static_cast<uint32_t>(SLAC_ATTEN_NGROUPS);

// Combines a base type with the kind in its low two bits, which works because every base leaves
// those bits zero: 0x606C with the indication kind 2 gives 0x606E. The OR is computed as int and
// converted back to 16 bits on return.
constexpr uint16_t type(SLAC_MME base, uint16_t kind) {
    return static_cast<uint16_t>(base) | kind;
}

// The layouts and classes are constant tables: nothing is built at run time.
constexpr auto kSetKeyReq =
    field_table(header_fields, {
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
                               });
// RESULT stands where the request has KEYTYPE, and the next six fields keep the request's order.
// NID, NEWEKS and NEWKEY are not echoed, so the frame is 19 + 14 = 33 bytes against the request's
// 57.
constexpr auto kSetKeyCnf = field_table(header_fields, {
                                                           {uint8, "RESULT"},
                                                           {uint32, "MYNOUNCE"},
                                                           {uint32, "YOURNOUNCE"},
                                                           {uint8, "PID"},
                                                           {uint16, "PRN"},
                                                           {uint8, "PMN"},
                                                           {uint8, "CCOCAP"},
                                                       });
// The RunID starts at frame offset 21 here but at 36 in the confirmation, where sounding
// parameters come first. Read it by field name rather than by a shared offset.
constexpr auto kParamReq = field_table(header_fields, {
                                                          {uint8, "APPLICATION_TYPE"},
                                                          {uint8, "SECURITY_TYPE"},
                                                          {uint8, "RunID", RUNID},
                                                      });
constexpr auto kParamCnf = field_table(header_fields, {
                                                          {uint8, "MSOUND_TARGET", MAC},
                                                          {uint8, "NUM_SOUNDS"},
                                                          {uint8, "TIME_OUT"},
                                                          {uint8, "RESP_TYPE"},
                                                          {uint8, "FORWARDING_STA", MAC},
                                                          {uint8, "APPLICATION_TYPE"},
                                                          {uint8, "SECURITY_TYPE"},
                                                          {uint8, "RunID", RUNID},
                                                      });
constexpr auto kStartInd = field_table(header_fields, {
                                                          {uint8, "APPLICATION_TYPE"},
                                                          {uint8, "SECURITY_TYPE"},
                                                          {uint8, "NUM_SOUNDS"},
                                                          {uint8, "TIME_OUT"},
                                                          {uint8, "RESP_TYPE"},
                                                          {uint8, "FORWARDING_STA", MAC},
                                                          {uint8, "RunID", RUNID},
                                                      });
// sounding_frame() fills these seven fields by position, so a change of order or length here has
// to be made there too. The payload is 1 + 1 + 17 + 1 + 8 + 8 + 16 = 52 bytes, giving a 71-byte
// frame.
constexpr auto kSoundInd = field_table(header_fields, {
                                                          {uint8, "APPLICATION_TYPE"},
                                                          {uint8, "SECURITY_TYPE"},
                                                          {uint8, "SenderID", UID},
                                                          {uint8, "CNT"},
                                                          {uint8, "RunID", RUNID},
                                                          {uint8, "RSVD", 8},
                                                          {uint8, "RND", 16},
                                                      });
// AAG has a fixed 58 entries whatever NumGroups says, since the layout does not use that field as
// a count. Code reading a decoded message has to apply NumGroups itself.
constexpr auto kProfileInd = field_table(header_fields, {
                                                            {uint8, "PEV_MAC", MAC},
                                                            {uint8, "NumGroups"},
                                                            {uint8, "RSVD"},
                                                            {uint8, "AAG", NGROUPS},
                                                        });
// As in the profile indication, NumGroups does not size AAG. The payload is 52 bytes up to and
// including NumGroups plus 58 for AAG, so the frame is 129 bytes.
constexpr auto kAttenInd = field_table(header_fields, {
                                                          {uint8, "APPLICATION_TYPE"},
                                                          {uint8, "SECURITY_TYPE"},
                                                          {uint8, "SOURCE_ADDRESS", MAC},
                                                          {uint8, "RunID", RUNID},
                                                          {uint8, "SOURCE_ID", UID},
                                                          {uint8, "RESP_ID", UID},
                                                          {uint8, "NUM_SOUNDS"},
                                                          {uint8, "NumGroups"},
                                                          {uint8, "AAG", NGROUPS},
                                                      });
// The first six fields match the indication in order and length, so a response can carry them over
// unchanged. Only the tail differs: one Result byte replaces the sound count, group count and
// attenuation values.
constexpr auto kAttenRsp = field_table(header_fields, {
                                                          {uint8, "APPLICATION_TYPE"},
                                                          {uint8, "SECURITY_TYPE"},
                                                          {uint8, "SOURCE_ADDRESS", MAC},
                                                          {uint8, "RunID", RUNID},
                                                          {uint8, "SOURCE_ID", UID},
                                                          {uint8, "RESP_ID", UID},
                                                          {uint8, "Result"},
                                                      });
// Request and confirmation have the same size, 22 bytes, and differ only in the meaning of the
// middle byte, Timer or ToggleNum. The MMTYPE is what tells them apart.
constexpr auto kValidateReq =
    field_table(header_fields, {{uint8, "SignalType"}, {uint8, "Timer"}, {uint8, "Result"}});
constexpr auto kValidateCnf =
    field_table(header_fields, {{uint8, "SignalType"}, {uint8, "ToggleNum"}, {uint8, "Result"}});
// The shared front of both match messages, not a message layout by itself. It ends at byte 19 + 58
// = 77, and any change here moves the tails of the request and the confirmation alike.
constexpr auto kMatchCommon = field_table(header_fields, {
                                                             {uint8, "APPLICATION_TYPE"},
                                                             {uint8, "SECURITY_TYPE"},
                                                             {uint16, "MVFLength"},
                                                             {uint8, "PEV_ID", UID},
                                                             {uint8, "PEV_MAC", MAC},
                                                             {uint8, "EVSE_ID", UID},
                                                             {uint8, "EVSE_MAC", MAC},
                                                             {uint8, "RunID", RUNID},
                                                         });
constexpr auto kMatchReq = field_table(kMatchCommon, {{uint8, "RSVD", 8}});
// After the common part, RSVD1 fills bytes 77 to 84, NID 85 to 91, RSVD2 byte 92 and NMK 93 to
// 108, for 109 bytes in all. RSVD2 must stay between the two, or the key would be read one byte
// early.
constexpr auto kMatchCnf =
    field_table(kMatchCommon, {
                                  {uint8, "RSVD1", 8},
                                  {uint8, "NID", static_cast<uint32_t>(SLAC_NID_LEN)},
                                  {uint8, "RSVD2"},
                                  {uint8, "NMK", static_cast<uint32_t>(SLAC_NMK_LEN)},
                              });
// AMDATA_B has half as many bytes as there are groups, 58 / 2 = 29, so the frame is 19 + 2 + 29 =
// 50 bytes. The length is fixed and does not follow AMLEN. The division would round down if the
// group count ever became odd.
constexpr auto kAmpMapReq =
    field_table(header_fields, {{uint16, "AMLEN"}, {uint8, "AMDATA_B", NGROUPS / 2}});
constexpr auto kAmpMapCnf = field_table(header_fields, {{uint8, "ResType"}});

// Each class ties together a name, an MMTYPE and a layout, and all three must be changed together.
// Being namespace-scope constants, the classes exist for the whole run, so the references and
// pointers taken below stay valid.
constexpr MessageClass CM_SLAC_PARAM__REQ{"CM_SLAC_PARAM__REQ",
                                          type(SLAC_MME::CM_SLAC_PARAM, MMTYPE_REQ), kParamReq};
constexpr MessageClass CM_SLAC_PARAM__CNF{"CM_SLAC_PARAM__CNF",
                                          type(SLAC_MME::CM_SLAC_PARAM, MMTYPE_CNF), kParamCnf};
constexpr MessageClass CM_START_ATTEN_CHAR__IND{
    "CM_START_ATTEN_CHAR__IND", type(SLAC_MME::CM_START_ATTEN_CHAR, MMTYPE_IND), kStartInd};
constexpr MessageClass CM_MNBC_SOUND__IND{"CM_MNBC_SOUND__IND",
                                          type(SLAC_MME::CM_MNBC_SOUND, MMTYPE_IND), kSoundInd};
constexpr MessageClass CM_ATTEN_PROFILE__IND{
    "CM_ATTEN_PROFILE__IND", type(SLAC_MME::CM_ATTEN_PROFILE, MMTYPE_IND), kProfileInd};
constexpr MessageClass CM_ATTEN_CHAR__IND{"CM_ATTEN_CHAR__IND",
                                          type(SLAC_MME::CM_ATTEN_CHAR, MMTYPE_IND), kAttenInd};
constexpr MessageClass CM_ATTEN_CHAR__RSP{"CM_ATTEN_CHAR__RSP",
                                          type(SLAC_MME::CM_ATTEN_CHAR, MMTYPE_RSP), kAttenRsp};
constexpr MessageClass CM_VALIDATE__REQ{"CM_VALIDATE__REQ", type(SLAC_MME::CM_VALIDATE, MMTYPE_REQ),
                                        kValidateReq};
constexpr MessageClass CM_VALIDATE__CNF{"CM_VALIDATE__CNF", type(SLAC_MME::CM_VALIDATE, MMTYPE_CNF),
                                        kValidateCnf};
constexpr MessageClass CM_SLAC_MATCH__REQ{"CM_SLAC_MATCH__REQ",
                                          type(SLAC_MME::CM_SLAC_MATCH, MMTYPE_REQ), kMatchReq};
constexpr MessageClass CM_SLAC_MATCH__CNF{"CM_SLAC_MATCH__CNF",
                                          type(SLAC_MME::CM_SLAC_MATCH, MMTYPE_CNF), kMatchCnf};
constexpr MessageClass CM_SET_KEY__REQ{"CM_SET_KEY__REQ", type(SLAC_MME::CM_SET_KEY, MMTYPE_REQ),
                                       kSetKeyReq};
constexpr MessageClass CM_SET_KEY__CNF{"CM_SET_KEY__CNF", type(SLAC_MME::CM_SET_KEY, MMTYPE_CNF),
                                       kSetKeyCnf};
constexpr MessageClass CM_AMP_MAP__REQ{"CM_AMP_MAP__REQ", type(SLAC_MME::CM_AMP_MAP, MMTYPE_REQ),
                                       kAmpMapReq};
constexpr MessageClass CM_AMP_MAP__CNF{"CM_AMP_MAP__CNF", type(SLAC_MME::CM_AMP_MAP, MMTYPE_CNF),
                                       kAmpMapCnf};

// The initialisers bind to the Catalogue members by position, and the members all have the same
// type. Two swapped entries would therefore compile and send messages under the wrong type, so
// keep this order equal to the struct's declaration order.
constexpr Catalogue kCatalogue{
    CM_SLAC_PARAM__REQ,    CM_SLAC_PARAM__CNF, CM_START_ATTEN_CHAR__IND, CM_MNBC_SOUND__IND,
    CM_ATTEN_PROFILE__IND, CM_ATTEN_CHAR__IND, CM_ATTEN_CHAR__RSP,       CM_VALIDATE__REQ,
    CM_VALIDATE__CNF,      CM_SLAC_MATCH__REQ, CM_SLAC_MATCH__CNF,       CM_SET_KEY__REQ,
    CM_SET_KEY__CNF,       CM_AMP_MAP__REQ,    CM_AMP_MAP__CNF,
};

// Pointers to the same fifteen objects, in the order of SLAC_MME. Their MMTYPEs are all different,
// so none displaces another here. A class listed only in the catalogue could be sent, but its
// frames would be unknown on reception.
constexpr const MessageClass* kRegistered[] = {
    &CM_SET_KEY__REQ,          &CM_SET_KEY__CNF,    &CM_SLAC_PARAM__REQ,    &CM_SLAC_PARAM__CNF,
    &CM_START_ATTEN_CHAR__IND, &CM_MNBC_SOUND__IND, &CM_ATTEN_PROFILE__IND, &CM_ATTEN_CHAR__IND,
    &CM_ATTEN_CHAR__RSP,       &CM_VALIDATE__REQ,   &CM_VALIDATE__CNF,      &CM_SLAC_MATCH__REQ,
    &CM_SLAC_MATCH__CNF,       &CM_AMP_MAP__REQ,    &CM_AMP_MAP__CNF,
};

}  // namespace

// The function-local static makes registration run once, even with concurrent first calls; the
// comma expression only supplies a value to initialise it with. If the registry is later restored
// from a copy taken before that call, calling load() again does not put the classes back.
const Catalogue& load() {
    [[maybe_unused]] static const bool registered =
        (register_classes(mme_types(), kRegistered), true);
    return kCatalogue;
}

// Checks the member table and not the registry, so it works before load(). It also accepts kinds
// that have no class here: 0x6069 reduces to the base 0x6068 and counts as SLAC, although only the
// indication 0x606A is defined.
bool is_slac_message(uint16_t mmtype) noexcept {
    return is_member_mmtype(SLAC_MME_MEMBERS, mmtype);
}

bool is_slac_message(const Message& message) {
    return is_slac_message(message.mmtype());
}

std::array<uint8_t, SLAC_NID_LEN> compute_nid(std::span<const uint8_t> nmk, int level) {
    // Rejecting the level first keeps the shift further down within one byte: the largest allowed
    // value gives 15 << 4 = 240.
    if (level < 0 || level > 15)
        throw ValueError("security level " + std::to_string(level) + " is out of the range 0..15");
    std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // Hashes its argument into the shared digest, overwriting the previous result. Each call
    // starts a fresh context, so no state passes between rounds except through the digest itself.
    const auto sha256 = [&digest](std::span<const uint8_t> data) {
        SHA2_CTX ctx;
        SHA256Init(&ctx);
        SHA256Update(&ctx, data.data(), data.size());
        SHA256Final(digest.data(), &ctx);
    };
    sha256(nmk);
    // Four rounds on top of the one over the key make five. Each round hashes the full 32-byte
    // digest, and truncation happens only afterwards; cutting earlier would give a different
    // identifier. The copy keeps the input separate from the buffer being written.
    for (int i = 0; i < 4; ++i) {
        const auto previous = digest;
        sha256(previous);
    }
    std::array<uint8_t, SLAC_NID_LEN> nid{};
    std::copy_n(digest.begin(), SLAC_NID_LEN, nid.begin());
    // The upper half of the last byte moves down, its lower half is lost, and the level takes the
    // upper half. With a digest byte of 0xB7, level 0 gives 0x0B and level 2 gives 0x2B.
    nid[6] = static_cast<uint8_t>((nid[6] >> 4) | (level << 4));
    return nid;
}

// The values are matched to kSoundInd by position, and the literal lengths 8 and 16 repeat the
// RSVD and RND counts of that table. The RunID is the fixed sequence 0 to 7, so only RND differs
// between two frames from the same host.
Message sounding_frame(const MacAddress& host, utils::RandomSource& random) {
    Bytes run_id(SLAC_RUNID_LEN);
    std::iota(run_id.begin(), run_id.end(), uint8_t{0});
    return load().CM_MNBC_SOUND__IND(host, SLAC_BROADCAST,
                                     {0, 0, Bytes(SLAC_UNIQUE_ID_LEN, 0), SOUND_CNT,
                                      std::move(run_id), Bytes(8, 0), random.bytes(16)});
}

// Draws a new RunID on each call. A caller that needs to match answers to this request has to take
// the RunID from the returned message, as it is not handed back separately.
Message slac_param_request(const MacAddress& host, utils::RandomSource& random) {
    return load().CM_SLAC_PARAM__REQ(host, SLAC_BROADCAST, {0, 0, random.bytes(SLAC_RUNID_LEN)});
}

// The values follow kSetKeyReq by position. Both spans are copied into the message, so the
// caller's buffers may go away afterwards. Nothing here checks that the identifier belongs to the
// key; the caller has to pass a matching pair, for example one from compute_nid().
Message set_key_request(const MacAddress& host, const MacAddress& destination,
                        std::span<const uint8_t> nid, std::span<const uint8_t> key) {
    return load().CM_SET_KEY__REQ(
        host, destination,
        {1, SET_NMK_MYNOUNCE, 0, 4, 0, 0, SLAC_CM_SETKEY_CCO_LEVEL_0, Bytes(nid.begin(), nid.end()),
         SLAC_CM_SETKEY_EKS, Bytes(key.begin(), key.end())});
}

// Takes its class from the hpgp catalogue, so unlike the other builders it does not call this
// namespace's load(). The identifier comes before CCOCAP here, the reverse of the key-setting
// request.
Message unassociated_sta_indication(const MacAddress& host, const MacAddress& destination,
                                    std::span<const uint8_t> nid) {
    return hpgp::load().CM_UNASSOCIATED_STA__IND(
        host, destination, {Bytes(nid.begin(), nid.end()), SLAC_CM_SETKEY_CCO_LEVEL_0});
}

}  // namespace nerio::slac::mmes::slac
