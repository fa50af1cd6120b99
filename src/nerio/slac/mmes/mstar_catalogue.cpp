/*
 * Lays out the modem's vendor messages as compile-time tables and enters them in the message
 * registry on first use. Field layouts that start with the vendor header feed the rows of
 * kClasses; kCatalogue binds its members to those rows by position, and kRegistered lists their
 * addresses in the same order. Callers reach the catalogue through load(), which registers the
 * rows before it returns, and pass its members on as request and confirmation classes. The lookup
 * in member() is separate and uses none of these tables.
 */
#include "nerio/slac/mmes/mstar_catalogue.hpp"

#include <array>
#include <iterator>

namespace nerio::slac::mmes::mstar {
namespace {

// The layouts and classes are constant tables: nothing is built at run time.
// A vendor layout: the vendor header, then the message's own fields.
template <std::size_t N>
consteval FieldArray<MSTAR_HEADER_FIELDS + N> vendor(const Field (&own)[N]) {
    // The header comes first because build_request puts the OUI ahead of the caller's values; the
    // order of the own fields is the order in which callers pass theirs.
    return field_table(mstar_headers, own);
}

// Shared by five confirmations, so a change here alters all of them.
constexpr auto kResultOnly = vendor({{uint8, "RESULT"}});
constexpr auto kVersionCnf = vendor({
    {uint8, "RESULT"},
    {uint16, "DEVICE_ID"},
    {uint8, "IMAGE_INDEX"},
    {string_t, "APP_VERSION", 16},
    {string_t, "AV_STACK_VERSION", 64},
    {string_t, "APP_ALTERNATIVE", 16},
    {string_t, "BOOTLOADER_VERSION", 64},
});
constexpr auto kTonemaskReq = vendor({{uint8, "PEER_MAC_ADDR", ETHER_ADDR_LEN}});
constexpr auto kTonemaskCnf = vendor({{uint8, "RESULT"}, {uint8, "TONEMASK", 512}});
constexpr auto kEthPhyCnf =
    vendor({{uint8, "RESULT"}, {uint8, "LINK"}, {uint8, "SPEED"}, {uint8, "DUPLEX"}});
constexpr auto kEthStatsReq = vendor({{uint8, "COMMAND"}});
constexpr auto kEthStatsCnf = vendor({
    {uint8, "RESULT"},
    {uint32, "RX_PACKETS"},
    {uint32, "RX_GOOD_PACKETS"},
    {uint32, "RX_UNICAST"},
    {uint32, "RX_MULTICAST"},
    {uint32, "RX_BROADCAST"},
    {uint32, "RX_ERRORS"},
    {uint32, "RX_FIFO_OVERFLOW"},
    {uint32, "TX_PACKETS"},
    {uint32, "TX_GOOD_PACKETS"},
    {uint32, "TX_UNICAST"},
    {uint32, "TX_MULTICAST"},
    {uint32, "TX_BROADCAST"},
    {uint32, "TX_ERRORS"},
    {uint32, "TX_FIFO_UNDERFLOW"},
    {uint32, "TX_COLLISIONS"},
    {uint32, "TX_CARRIER_ERROR"},
});
// PLCFirmwareRebooted reads UPTIME by its name, so a renamed field still compiles and fails only
// at run time.
constexpr auto kStatusCnf = vendor({
    {uint8, "RESULT"},
    {uint8, "STATUS"},
    {uint8, "CCO"},
    {uint8, "PREF_CCO"},
    {uint8, "BACKUP_CCO"},
    {uint8, "PROXY_CCO"},
    {uint8, "SIMPLE_CONNECT"},
    {uint8, "LINK_STATE"},
    {uint8, "PLC_READY"},
    {sint64, "FREQ_ERROR"},
    {sint64, "FREQ_OFFSET"},
    {uint64, "UPTIME"},
    {uint64, "AUTH_TIME"},
    {uint16, "AUTH_COUNT"},
});
constexpr auto kAmpMapReq = vendor({{uint8, "CARRIER_GROUP"}});
constexpr auto kAmpMapCnf =
    vendor({{uint8, "RESULT"}, {uint8, "CARRIER_GROUP"}, {uint8, "AM_LIST", 1024}});
constexpr auto kCaptureReq = vendor({{uint8, "STATION_ADDR", ETHER_ADDR_LEN},
                                     {uint8, "STATE"},
                                     {uint8, "CAPTURED"},
                                     {uint8, "CAPTURED_SOURCE"}});
// DATA has a fixed count of 1024 here, whatever NVRAM_SIZE says, unlike the file access messages,
// where LENGTH sizes it.
constexpr auto kSetNvramReq = vendor(
    {{uint8, "BLOCK_INDEX"}, {uint16, "NVRAM_SIZE"}, {uint32, "CHECKSUM"}, {uint8, "DATA", 1024}});
constexpr auto kGetNvramReq = vendor({{uint8, "BLOCK_INDEX"}});
constexpr auto kGetNvramCnf = vendor(
    {{uint8, "RESULT"}, {uint8, "BLOCK_INDEX"}, {uint16, "NVRAM_SIZE"}, {uint8, "DATA", 1024}});
constexpr auto kStatsOld =
    vendor({{uint8, "RESULT"}, {uint16, "FREQUENCY"}, {uint16, "DUTY_CYCLE"}, {uint16, "VOLTAGE"}});
// Starts with the four fields of kStatsOld and adds three arrays of 32 16-bit values: 7 bytes of
// own fields grow to 199.
constexpr auto kStatsNew = vendor({
    {uint8, "RESULT"},
    {uint16, "FREQUENCY"},
    {uint16, "DUTY_CYCLE"},
    {uint16, "VOLTAGE"},
    {uint16, "RAW_FREQUENCY", 32},
    {uint16, "RAW_DUTY_CYCLE", 32},
    {uint16, "RAW_VOLTAGE", 32},
});
// Kept without the header so that it can follow either the header alone or the header and an
// OP_CODE.
constexpr FieldArray<8> kPwmConfFields{{
    {uint8, "PWM_MODE"},
    {uint8, "PUSH_PULL"},
    {uint16, "PERIOD"},
    {uint16, "FREQUENCY_THRESHOLD"},
    {uint16, "DUTY_CYCLE_THRESHOLD"},
    {uint16, "VOLTAGE_THRESHOLD"},
    {uint16, "VOLTAGE_CALIBRATION_SLOPE"},
    {uint16, "VOLTAGE_CALIBRATION_OFFSET"},
}};
constexpr auto kGetPwmConfCnf = mstar_headers + kPwmConfFields;
constexpr auto kSetPwmConfReq = vendor({{uint8, "OP_CODE"}}) + kPwmConfFields;
constexpr auto kPwmGenerationReq =
    vendor({{uint8, "PWM_MODE"}, {uint16, "FREQUENCY"}, {uint16, "DUTY_CYCLE"}});
// write_file and read_file pass nine values in exactly this order. DATA is as long as LENGTH says:
// a file of 2500 bytes goes out as 3 fragments at offsets 0, 1024 and 2048, the last with LENGTH
// 452. The 16-bit TOTAL_FRAGMENTS limits a file to 65535 fragments.
constexpr auto kFileAccessReq = vendor({
    {uint8, "OP_CODE"},
    {uint8, "FILE_TYPE"},
    {string_t, "PARAMETER", 32},
    {uint16, "TOTAL_FRAGMENTS"},
    {uint16, "FRAGMENT_SEQUENCE_NUMBER"},
    {uint32, "OFFSET"},
    {uint32, "CHECKSUM"},
    {uint16, "LENGTH"},
    {string_t, "DATA", "LENGTH"},
});
// Unlike the request, it leads with STATUS and has no CHECKSUM. STATUS decides how DATA is read:
// file content for 0, the refusal's text otherwise.
constexpr auto kFileAccessCnf = vendor({
    {uint8, "STATUS"},
    {uint8, "OP_CODE"},
    {uint8, "FILE_TYPE"},
    {string_t, "PARAMETER", 32},
    {uint16, "TOTAL_FRAGMENTS"},
    {uint16, "FRAGMENT_SEQUENCE_NUMBER"},
    {uint32, "OFFSET"},
    {uint16, "LENGTH"},
    {string_t, "DATA", "LENGTH"},
});

// Two classes share each statistics name and MMTYPE (old and new layout).
constexpr MessageClass kClasses[] = {
    {"MSTAR_HEADERS", std::nullopt, mstar_headers},
    {"VS_GET_VERSION__REQ", 0xA000, mstar_headers},
    {"VS_GET_VERSION__CNF", 0xA001, kVersionCnf},
    {"VS_RESET__REQ", 0xA008, mstar_headers},
    {"VS_RESET__CNF", 0xA009, kResultOnly},
    {"VS_GET_TONEMASK__REQ", 0xA01C, kTonemaskReq},
    {"VS_GET_TONEMASK__CNF", 0xA01D, kTonemaskCnf},
    {"VS_GET_ETH_PHY__REQ", 0xA020, mstar_headers},
    {"VS_GET_ETH_PHY__CNF", 0xA021, kEthPhyCnf},
    {"VS_GET_ETH_STATS__REQ", 0xA024, kEthStatsReq},
    {"VS_GET_ETH_STATS__CNF", 0xA025, kEthStatsCnf},
    {"VS_GET_STATUS__REQ", 0xA030, mstar_headers},
    {"VS_GET_STATUS__CNF", 0xA031, kStatusCnf},
    {"VS_GET_AMP_MAP__REQ", 0xA044, kAmpMapReq},
    {"VS_GET_AMP_MAP__CNF", 0xA045, kAmpMapCnf},
    {"VS_SET_CAPTURE_STATE__REQ", 0xA100, kCaptureReq},
    {"VS_SET_CAPTURE_STATE__CNF", 0xA101, kResultOnly},
    {"VS_SET_NVRAM__REQ", 0xA104, kSetNvramReq},
    {"VS_SET_NVRAM__CNF", 0xA105, kResultOnly},
    {"VS_GET_NVRAM__REQ", 0xA108, kGetNvramReq},
    {"VS_GET_NVRAM__CNF", 0xA109, kGetNvramCnf},
    {"VS_GET_PWM_STATS__CNF", 0xA10D, kStatsOld},
    {"VS_GET_PWM_STATS__IND", 0xA10E, kStatsOld},
    {"VS_GET_PWM_STATS__REQ", 0xA10C, mstar_headers},
    {"VS_GET_PWM_STATS__CNF", 0xA10D, kStatsNew},
    {"VS_GET_PWM_STATS__IND", 0xA10E, kStatsNew},
    {"VS_GET_PWM_CONF__REQ", 0xA110, mstar_headers},
    {"VS_GET_PWM_CONF__CNF", 0xA111, kGetPwmConfCnf},
    {"VS_SET_PWM_CONF__REQ", 0xA114, kSetPwmConfReq},
    {"VS_SET_PWM_CONF__CNF", 0xA115, kResultOnly},
    {"VS_PWM_GENERATION__REQ", 0xA118, kPwmGenerationReq},
    {"VS_PWM_GENERATION__CNF", 0xA119, kResultOnly},
    {"VS_FILE_ACCESS__REQ", 0xA4FC, kFileAccessReq},
    {"VS_FILE_ACCESS__CNF", 0xA4FD, kFileAccessCnf},
};

// Members bind by position, not by name: a row inserted or moved in kClasses shifts what later
// members refer to, so both orders must change together.
constexpr Catalogue kCatalogue{
    kClasses[0],  kClasses[1],  kClasses[2],  kClasses[3],  kClasses[4],  kClasses[5],
    kClasses[6],  kClasses[7],  kClasses[8],  kClasses[9],  kClasses[10], kClasses[11],
    kClasses[12], kClasses[13], kClasses[14], kClasses[15], kClasses[16], kClasses[17],
    kClasses[18], kClasses[19], kClasses[20], kClasses[21], kClasses[22], kClasses[23],
    kClasses[24], kClasses[25], kClasses[26], kClasses[27], kClasses[28], kClasses[29],
    kClasses[30], kClasses[31], kClasses[32], kClasses[33],
};
// Compares counts only, each reference member taking the room of one pointer; two swapped rows
// still pass.
static_assert(std::size(kClasses) == sizeof(Catalogue) / sizeof(const MessageClass*));

constexpr auto kRegistered = [] {
    std::array<const MessageClass*, std::size(kClasses)> addresses{};
    for (std::size_t i = 0; i < addresses.size(); ++i) addresses[i] = &kClasses[i];
    return addresses;
}();

}  // namespace

// Compares numeric values and returns a copy of the matching entry.
MME member(MSTAR_VS_MME m) noexcept {
    for (const MME& x : MSTAR_VS_MME_MEMBERS)
        if (x.value == static_cast<uint16_t>(m)) return x;
    // A value cast to the enum without being in the table gives a value-initialised MME, not an
    // error.
    return {};
}

// The static's initialiser runs once, even with concurrent first calls; if registration throws,
// the next call tries again. The comma expression only supplies a value for the static to hold.
// The returned reference stays valid for the whole run.
const Catalogue& load() {
    // In table order: the new statistics layout, after the old one, takes
    // over the registry entries of the confirmation and the indication.
    [[maybe_unused]] static const bool registered =
        (register_classes(mme_types(), kRegistered), true);
    return kCatalogue;
}

}  // namespace nerio::slac::mmes::mstar
