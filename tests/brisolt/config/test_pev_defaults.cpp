/*
 * Pins the default vehicle-side configuration by turning it into text and comparing that with a
 * full expected listing, then checks how single values read back and how a file on disk changes
 * them. The three tests share the one DEFAULT_PEV_CONFIG, while each fills its own ConfigParser,
 * so an override made in one cannot reach another. Values exist in two forms here: typed in the
 * JSON map, such as true or 0.113, and plain text in the parser, such as "True" or "0.113".
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "brisolt/board_test_support.hpp"
#include "brisolt/config/pev.hpp"
#include "nerio/definitions/hardware.hpp"

namespace brisolt::config {
namespace {

using brisolt::testing::TempTree;
using brisolt::testing::write_file_text;
using nerio::utils::ConfigParser;

// Every section and key of the defaults in their order, with the text the
// configuration object holds after loading them.
constexpr const char* EXPECTED_DEFAULTS = R"(
[applications]
backend_ip = 127.0.0.1
[hardware]
version =
dig_in1 = Not_Connected
dig_in2 = Not_Connected
dig_out1 = Plugged_In
dig_out2 = Not_Connected
dig_out3 = Not_Connected
auto_sleep = False
[temperature]
ptc0 = monitor
ptc1 = monitor
ptc2 = monitor
[ev]
id = 33A51A0001AA
id_part20 = VFRVO123456789ABCDEF
[vehicle]
type =
encoding_type = motorola
ac_enabled = True
dc_enabled = True
can_timeout_ms = 2000
force_extended_ids = False
max_voltage = 500
max_current = 0
max_discharge_current = 0
max_energy_request = 0
max_power = 0
max_discharge_power = 0
min_voltage = 200
min_current = 0
min_discharge_power = 0
min_energy_request = 0
target_voltage = 450
energy_capacity = 0
max_soc = 99
is_bidirectional = False
inhibit_precharge_unmatch_t = 1
current_ramp = 20
current_deviation_a = 10
current_deviation_t = 10
current_deviation_accept_less = True
lock_feedback_r_threshold = 100
lock_feedback_low_is_locked = True
locking_pulse_ms = 600
no_inlet_lock = False
dc_contactors_use_ios = False
dc_contactors_ios_has_feedback = True
dc_contactors_ios_delay = 1
use_can_sensor =
no_bms = False
max_charge_voltage = 0
[ccs]
is_mcs = False
ccs_ifname = eth1
enabled = True
enable_din = True
enable_iso_part2 = True
enable_iso_part20 = True
din_priority = 3
iso_ed1_priority = 2
iso_part2_priority = 2
iso_part20_dc_priority = 1
allow_tls_for_din = False
allow_tls_1_2_for_iso_part20 = False
allow_no_tls_for_iso_part20 = False
service_category =
service_scope =
enable_pnc = False
pnc_contract_p12 =
pnc_contract_p12_passphrase =
log_signature_details = False
cabin_conditioning = False
ress_conditioning = False
energy_transfer_type = DC_extended
full_soc = 100
bulk_soc = 80
preferred_control_mode = Dynamic
ventilation_required = False
allow_dynamic_power_limits = True
allow_session_stop_easter_eggs = True
pp_mode = B2
invert_pp_b1 = False
slac_nb_msound_threshold = 1
communication_setup_timeout_s = 20
cable_check_process_timeout_s = 40
precharge_process_timeout_s = 7
supported_app_protocol_timeout_ms = 2000
session_setup_timeout_ms = 2000
authorization_setup_timeout_ms = 2000
authorization_timeout_ms = 2000
service_discovery_timeout_ms = 2000
service_detail_timeout_ms = 5000
service_selection_timeout_ms = 2000
payment_details_timeout_ms = 5000
payment_service_selection_timeout_ms = 2000
charge_parameter_discovery_timeout_ms = 2000
charging_status_timeout_ms = 2000
wait_locked_timeout_ms = 2000
cable_check_timeout_ms = 2000
precharge_timeout_ms = 2000
metering_receipt_timeout_ms = 2000
power_delivery_begin_timeout_ms = 5000
current_demand_timeout_ms = 2000
power_delivery_end_timeout_ms = 5000
welding_detection_timeout_ms = 2000
session_stop_timeout_ms = 2000
certificate_installation_timeout_ms = 5000
certificate_update_timeout_ms = 5000
pwm_meas_period_ms = 50
pwm_meas_frequency_threshold = 100
pwm_meas_duty_cycle_threshold = 0.5
pwm_meas_voltage_threshold = 0.1
pwm_meas_noise_filter_version = 2
pwm_meas_noise_quantifier_frequency_ex_nfirst = 0
pwm_meas_noise_quantifier_frequency_ex_nlast = 0
pwm_meas_noise_quantifier_duty_cycle_ex_nfirst = 0
pwm_meas_noise_quantifier_duty_cycle_ex_nlast = 1
pwm_meas_noise_quantifier_voltage_ex_nfirst = 1
pwm_meas_noise_quantifier_voltage_ex_nlast = 0
pwm_meas_noise_decision_frequency_ex_nfirst = 15
pwm_meas_noise_decision_frequency_ex_nlast = 15
pwm_meas_noise_decision_duty_cycle_ex_nfirst = 15
pwm_meas_noise_decision_duty_cycle_ex_nlast = 1
pwm_meas_noise_decision_voltage_ex_nfirst = 14
pwm_meas_noise_decision_voltage_ex_nlast = 15
pwm_meas_noise_detector_frequency_good_range_min = 980
pwm_meas_noise_detector_frequency_good_range_max = 1020
pwm_meas_noise_detector_voltage_good_range_margin = 0.5
pwm_meas_noise_detector_voltage_good_range_offset_a = 0
pwm_meas_noise_detector_voltage_good_range_offset_b = 0
pwm_meas_noise_detector_voltage_good_range_offset_c = 0
pwm_meas_noise_detector_voltage_good_range_f_max = 0.113
)";

// What the object holds, in the same form as EXPECTED_DEFAULTS.
std::string listing(const ConfigParser& cfg) {
    // The raw string EXPECTED_DEFAULTS has a line break right after its opening parenthesis, so
    // the listing must start with one too.
    std::string out = "\n";
    for (const std::string& section : cfg.sections()) {
        out += "[" + section + "]\n";
        for (const auto& [key, value] : cfg.raw_items(section)) {
            // The space after the equals sign is written only before a non-empty value: `id =
            // 33A51A0001AA`, but `version =` with nothing behind it. The expected text therefore
            // needs no trailing blanks, which an editor could strip unnoticed.
            out += key + " =" + (value.empty() ? "" : " " + value) + "\n";
        }
    }
    return out;
}

// The listings are compared as whole strings, so a moved, missing, extra or reworded entry fails.
// A new default has to be added to EXPECTED_DEFAULTS at its place and to both counts of 128 below;
// one in [ccs] also changes the 80 in the override test.
TEST(PevDefaults, EverySectionAndKeyInOrderWithItsTextAfterLoading) {
    // The table loaded straight, as the command line does, and its map form
    // through read_dict: the same object either way, so every text in the
    // table is the one the map's typed value is written as.
    ConfigParser cfg;
    DEFAULT_PEV_CONFIG.load_into(cfg);
    EXPECT_EQ(listing(cfg), EXPECTED_DEFAULTS);
    ConfigParser from_map;
    // Goes into a second, empty parser, so nothing left by load_into can hide a key that read_dict
    // fails to deliver.
    from_map.read_dict(DEFAULT_PEV_CONFIG);
    EXPECT_EQ(listing(from_map), EXPECTED_DEFAULTS);

    std::size_t keys = 0;
    // Sums the keys section by section: 1 + 7 + 3 + 2 + 35 + 80 = 128. The table has the same size
    // because it holds one row per key, not per section.
    for (const auto& [section, map] : DEFAULT_PEV_CONFIG.json().items()) keys += map.size();
    EXPECT_EQ(DEFAULT_PEV_CONFIG.json().size(), 6u);
    EXPECT_EQ(keys, 128u);
    EXPECT_EQ(DEFAULT_PEV_CONFIG.table().size(), 128u);
    // The map keeps the capital F of this key, while the parser lists it as `f_max`. A lookup in
    // the JSON needs the exact spelling.
    EXPECT_EQ(DEFAULT_PEV_CONFIG.json()["ccs"]["pwm_meas_noise_detector_voltage_good_range_F_max"],
              0.113);
    // A JSON boolean here, not the text "True" that the parser holds for the same key.
    EXPECT_EQ(DEFAULT_PEV_CONFIG.json()["ccs"]["enabled"], true);
    EXPECT_EQ(DEFAULT_PEV_CONFIG.json()["vehicle"]["type"], "");
}

TEST(PevDefaults, ReadThroughTheConfigurationObject) {
    ConfigParser cfg;
    cfg.read_dict(DEFAULT_PEV_CONFIG);
    EXPECT_EQ(cfg.attr("hardware").attr("version"), "");
    // The parser hands out text only, so a caller that wants the enumeration has to convert it
    // through from_value.
    EXPECT_EQ(nerio::definitions::from_value<ControllerHardwareVersions>(
                  cfg.attr("hardware").attr("version")),
              ControllerHardwareVersions::Undefined);
    // Asked for with a capital A although the parser stores `offset_a`: attribute lookup ignores
    // the case of the key. The number 0 comes back as the text "0".
    EXPECT_EQ(cfg.attr("ccs").attr("pwm_meas_noise_detector_voltage_good_range_offset_A"), "0");
    EXPECT_EQ(cfg.attr("ccs").attr("enabled"), "True");
    EXPECT_EQ(cfg.attr("ccs").attr("pwm_meas_noise_detector_voltage_good_range_F_max"), "0.113");
}

TEST(PevDefaults, ConfigurationFileOverridesKeyByKey) {
    TempTree tree;
    // Two keys that exist in the defaults, one of them spelled in lower case, and a section that
    // the defaults lack.
    write_file_text(tree / "config.cfg",
                    "[ccs]\n"
                    "pwm_meas_noise_decision_voltage_ex_nfirst = 3\n"
                    "pwm_meas_noise_detector_voltage_good_range_f_max = 0.2\n"
                    "[site]\n"
                    "name = depot\n");
    ConfigParser cfg;
    DEFAULT_PEV_CONFIG.load_into(cfg);
    // Read after the defaults, so that the file's values are laid over them.
    cfg.read((tree / "config.cfg").string());
    const auto ccs = cfg.attr("ccs");
    EXPECT_EQ(ccs.attr("pwm_meas_noise_decision_voltage_ex_nfirst"), "3");
    // The file wrote `f_max`, yet the mixed-case name finds the new value: both spellings lead to
    // one entry.
    EXPECT_EQ(ccs.attr("pwm_meas_noise_detector_voltage_good_range_F_max"), "0.2");
    // This key and the next are absent from the file and keep their defaults, which shows that a
    // [ccs] section in a file is merged into the existing one and does not replace it.
    EXPECT_EQ(ccs.attr("pwm_meas_noise_decision_voltage_ex_nlast"), "15");
    EXPECT_EQ(ccs.attr("pwm_meas_noise_detector_voltage_good_range_margin"), "0.5");
    // "name" is the section view's own property: the key is an item.
    EXPECT_EQ(cfg.attr("site")["name"], "depot");
    // Still the default count: both keys from the file replaced existing entries. Had the
    // lower-case `f_max` been stored beside the default one, this would be 81.
    EXPECT_EQ(cfg.raw_items("ccs").size(), 80u);

    // The map itself is never changed by loading or overriding.
    EXPECT_EQ(DEFAULT_PEV_CONFIG.json()["ccs"]["pwm_meas_noise_decision_voltage_ex_nfirst"], 14);
}

}  // namespace
}  // namespace brisolt::config
