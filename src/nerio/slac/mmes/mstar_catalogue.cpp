#include "nerio/slac/mmes/mstar_catalogue.hpp"

namespace nerio::slac::mmes::mstar {
namespace {

Structure vendor(std::initializer_list<Field> fields) { return mstar_headers + Structure(fields); }

Catalogue build() {
    const MessageClass& headers = make_class("MSTAR_HEADERS", std::nullopt, mstar_headers);
    const Structure result_only = vendor({{uint8, "RESULT"}});

    auto version = make_classes(member(MSTAR_VS_MME::VS_GET_VERSION), mstar_headers,
                                vendor({
                                    {uint8, "RESULT"},
                                    {uint16, "DEVICE_ID"},
                                    {uint8, "IMAGE_INDEX"},
                                    {string_t, "APP_VERSION", 16},
                                    {string_t, "AV_STACK_VERSION", 64},
                                    {string_t, "APP_ALTERNATIVE", 16},
                                    {string_t, "BOOTLOADER_VERSION", 64},
                                }));
    auto reset = make_classes(member(MSTAR_VS_MME::VS_RESET), mstar_headers, result_only);
    auto tonemask = make_classes(member(MSTAR_VS_MME::VS_GET_TONEMASK),
                                 vendor({{uint8, "PEER_MAC_ADDR", ETHER_ADDR_LEN}}),
                                 vendor({{uint8, "RESULT"}, {uint8, "TONEMASK", 512}}));
    auto eth_phy = make_classes(member(MSTAR_VS_MME::VS_GET_ETH_PHY), mstar_headers,
                                vendor({{uint8, "RESULT"}, {uint8, "LINK"}, {uint8, "SPEED"}, {uint8, "DUPLEX"}}));
    auto eth_stats = make_classes(member(MSTAR_VS_MME::VS_GET_ETH_STATS), vendor({{uint8, "COMMAND"}}),
                                  vendor({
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
                                  }));
    auto status = make_classes(member(MSTAR_VS_MME::VS_GET_STATUS), mstar_headers,
                               vendor({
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
                               }));
    auto amp_map = make_classes(member(MSTAR_VS_MME::VS_GET_AMP_MAP), vendor({{uint8, "CARRIER_GROUP"}}),
                                vendor({{uint8, "RESULT"}, {uint8, "CARRIER_GROUP"}, {uint8, "AM_LIST", 1024}}));
    auto capture = make_classes(member(MSTAR_VS_MME::VS_SET_CAPTURE_STATE),
                                vendor({{uint8, "STATION_ADDR", ETHER_ADDR_LEN},
                                        {uint8, "STATE"},
                                        {uint8, "CAPTURED"},
                                        {uint8, "CAPTURED_SOURCE"}}),
                                result_only);
    auto set_nvram = make_classes(
        member(MSTAR_VS_MME::VS_SET_NVRAM),
        vendor({{uint8, "BLOCK_INDEX"}, {uint16, "NVRAM_SIZE"}, {uint32, "CHECKSUM"}, {uint8, "DATA", 1024}}),
        result_only);
    auto get_nvram = make_classes(
        member(MSTAR_VS_MME::VS_GET_NVRAM), vendor({{uint8, "BLOCK_INDEX"}}),
        vendor({{uint8, "RESULT"}, {uint8, "BLOCK_INDEX"}, {uint16, "NVRAM_SIZE"}, {uint8, "DATA", 1024}}));

    // The old statistics layout first: the new one, made after it, takes
    // over the registry entries of the confirmation and the indication.
    const Structure stats_old =
        vendor({{uint8, "RESULT"}, {uint16, "FREQUENCY"}, {uint16, "DUTY_CYCLE"}, {uint16, "VOLTAGE"}});
    auto pwm_stats_old = make_classes(member(MSTAR_VS_MME::VS_GET_PWM_STATS), std::nullopt, stats_old, stats_old);
    const Structure stats_new = stats_old + Structure{{uint16, "RAW_FREQUENCY", 32},
                                                      {uint16, "RAW_DUTY_CYCLE", 32},
                                                      {uint16, "RAW_VOLTAGE", 32}};
    auto pwm_stats = make_classes(member(MSTAR_VS_MME::VS_GET_PWM_STATS), mstar_headers, stats_new, stats_new);

    const Structure pwm_conf_fields{
        {uint8, "PWM_MODE"},
        {uint8, "PUSH_PULL"},
        {uint16, "PERIOD"},
        {uint16, "FREQUENCY_THRESHOLD"},
        {uint16, "DUTY_CYCLE_THRESHOLD"},
        {uint16, "VOLTAGE_THRESHOLD"},
        {uint16, "VOLTAGE_CALIBRATION_SLOPE"},
        {uint16, "VOLTAGE_CALIBRATION_OFFSET"},
    };
    auto get_pwm_conf =
        make_classes(member(MSTAR_VS_MME::VS_GET_PWM_CONF), mstar_headers, mstar_headers + pwm_conf_fields);
    auto set_pwm_conf = make_classes(member(MSTAR_VS_MME::VS_SET_PWM_CONF),
                                     vendor({{uint8, "OP_CODE"}}) + pwm_conf_fields, result_only);
    auto pwm_generation = make_classes(member(MSTAR_VS_MME::VS_PWM_GENERATION),
                                       vendor({{uint8, "PWM_MODE"}, {uint16, "FREQUENCY"}, {uint16, "DUTY_CYCLE"}}),
                                       result_only);
    auto file_access = make_classes(member(MSTAR_VS_MME::VS_FILE_ACCESS),
                                    vendor({
                                        {uint8, "OP_CODE"},
                                        {uint8, "FILE_TYPE"},
                                        {string_t, "PARAMETER", 32},
                                        {uint16, "TOTAL_FRAGMENTS"},
                                        {uint16, "FRAGMENT_SEQUENCE_NUMBER"},
                                        {uint32, "OFFSET"},
                                        {uint32, "CHECKSUM"},
                                        {uint16, "LENGTH"},
                                        {string_t, "DATA", "LENGTH"},
                                    }),
                                    vendor({
                                        {uint8, "STATUS"},
                                        {uint8, "OP_CODE"},
                                        {uint8, "FILE_TYPE"},
                                        {string_t, "PARAMETER", 32},
                                        {uint16, "TOTAL_FRAGMENTS"},
                                        {uint16, "FRAGMENT_SEQUENCE_NUMBER"},
                                        {uint32, "OFFSET"},
                                        {uint16, "LENGTH"},
                                        {string_t, "DATA", "LENGTH"},
                                    }));

    return Catalogue{
        headers,
        *version.REQ,        *version.CNF,       *reset.REQ,          *reset.CNF,
        *tonemask.REQ,       *tonemask.CNF,      *eth_phy.REQ,        *eth_phy.CNF,
        *eth_stats.REQ,      *eth_stats.CNF,     *status.REQ,         *status.CNF,
        *amp_map.REQ,        *amp_map.CNF,       *capture.REQ,        *capture.CNF,
        *set_nvram.REQ,      *set_nvram.CNF,     *get_nvram.REQ,      *get_nvram.CNF,
        *pwm_stats_old.CNF,  *pwm_stats_old.IND, *pwm_stats.REQ,      *pwm_stats.CNF,
        *pwm_stats.IND,      *get_pwm_conf.REQ,  *get_pwm_conf.CNF,   *set_pwm_conf.REQ,
        *set_pwm_conf.CNF,   *pwm_generation.REQ, *pwm_generation.CNF, *file_access.REQ,
        *file_access.CNF,
    };
}

}  // namespace

MME member(MSTAR_VS_MME m) noexcept {
    for (const MME& x : MSTAR_VS_MME_MEMBERS)
        if (x.value == static_cast<uint16_t>(m)) return x;
    return {};
}

const Catalogue& load() {
    static const Catalogue catalogue = build();
    return catalogue;
}

}  // namespace nerio::slac::mmes::mstar
