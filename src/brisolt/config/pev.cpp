#include "brisolt/config/pev.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "brisolt/system/eeprom/board.hpp"
#include "nerio/utils/logging.hpp"

namespace brisolt::config {

namespace {

using nerio::text::Json;
using HW = ControllerHardwareVersions;

auto& log() { return nerio::logging::get_logger("brisolt.config.pev"); }

Json make_default_pev_config() {
    Json cfg = Json::object();
    auto section = [&](const char* name) -> Json& { return cfg[name] = Json::object(); };

    section("applications")["backend_ip"] = "127.0.0.1";

    Json& hardware = section("hardware");
    hardware["version"] = "";
    hardware["dig_in1"] = "Not_Connected";
    hardware["dig_in2"] = "Not_Connected";
    hardware["dig_out1"] = "Plugged_In";
    hardware["dig_out2"] = "Not_Connected";
    hardware["dig_out3"] = "Not_Connected";
    hardware["auto_sleep"] = false;

    Json& temperature = section("temperature");
    for (const char* k : {"ptc0", "ptc1", "ptc2"}) temperature[k] = "monitor";

    Json& ev = section("ev");
    ev["id"] = "33A51A0001AA";
    ev["id_part20"] = "VFRVO123456789ABCDEF";

    Json& vehicle = section("vehicle");
    const std::pair<const char*, Json> vehicle_keys[] = {
        {"type", ""},
        {"encoding_type", "motorola"},
        {"ac_enabled", true},
        {"dc_enabled", true},
        {"can_timeout_ms", 2000},
        {"force_extended_ids", false},
        {"max_voltage", 500},
        {"max_current", 0},
        {"max_discharge_current", 0},
        {"max_energy_request", 0},
        {"max_power", 0},
        {"max_discharge_power", 0},
        {"min_voltage", 200},
        {"min_current", 0},
        {"min_discharge_power", 0},
        {"min_energy_request", 0},
        {"target_voltage", 450},
        {"energy_capacity", 0},
        {"max_soc", 99},
        {"is_bidirectional", false},
        {"inhibit_precharge_unmatch_t", 1},
        {"current_ramp", 20},
        {"current_deviation_a", 10},
        {"current_deviation_t", 10},
        {"current_deviation_accept_less", true},
        {"lock_feedback_r_threshold", 100},
        {"lock_feedback_low_is_locked", true},
        {"locking_pulse_ms", 600},
        {"no_inlet_lock", false},
        {"dc_contactors_use_ios", false},
        {"dc_contactors_ios_has_feedback", true},
        {"dc_contactors_ios_delay", 1},
        {"use_can_sensor", ""},
        {"no_bms", false},
        {"max_charge_voltage", 0},
    };
    for (const auto& [k, v] : vehicle_keys) vehicle[k] = v;

    Json& ccs = section("ccs");
    const std::pair<const char*, Json> ccs_keys[] = {
        {"is_mcs", false},
        {"ccs_ifname", "eth1"},
        {"enabled", true},
        {"enable_din", true},
        {"enable_iso_part2", true},
        {"enable_iso_part20", true},
        {"din_priority", 3},
        {"iso_ed1_priority", 2},
        {"iso_part2_priority", 2},
        {"iso_part20_dc_priority", 1},
        {"allow_tls_for_din", false},
        {"allow_tls_1_2_for_iso_part20", false},
        {"allow_no_tls_for_iso_part20", false},
        {"service_category", ""},
        {"service_scope", ""},
        {"enable_pnc", false},
        {"pnc_contract_p12", ""},
        // No pass phrase is built in: a contract certificate's pass phrase
        // comes from the board's own configuration file only.
        {"pnc_contract_p12_passphrase", ""},
        {"log_signature_details", false},
        {"cabin_conditioning", false},
        {"ress_conditioning", false},
        {"energy_transfer_type", "DC_extended"},
        {"full_soc", 100},
        {"bulk_soc", 80},
        {"preferred_control_mode", "Dynamic"},
        {"ventilation_required", false},
        {"allow_dynamic_power_limits", true},
        {"allow_session_stop_easter_eggs", true},
        {"pp_mode", "B2"},
        {"invert_pp_b1", false},
        {"slac_nb_msound_threshold", 1},
        {"communication_setup_timeout_s", 20},
        {"cable_check_process_timeout_s", 40},
        {"precharge_process_timeout_s", 7},
        {"supported_app_protocol_timeout_ms", 2000},
        {"session_setup_timeout_ms", 2000},
        {"authorization_setup_timeout_ms", 2000},
        {"authorization_timeout_ms", 2000},
        {"service_discovery_timeout_ms", 2000},
        {"service_detail_timeout_ms", 5000},
        {"service_selection_timeout_ms", 2000},
        {"payment_details_timeout_ms", 5000},
        {"payment_service_selection_timeout_ms", 2000},
        {"charge_parameter_discovery_timeout_ms", 2000},
        {"charging_status_timeout_ms", 2000},
        {"wait_locked_timeout_ms", 2000},
        {"cable_check_timeout_ms", 2000},
        {"precharge_timeout_ms", 2000},
        {"metering_receipt_timeout_ms", 2000},
        {"power_delivery_begin_timeout_ms", 5000},
        {"current_demand_timeout_ms", 2000},
        {"power_delivery_end_timeout_ms", 5000},
        {"welding_detection_timeout_ms", 2000},
        {"session_stop_timeout_ms", 2000},
        {"certificate_installation_timeout_ms", 5000},
        {"certificate_update_timeout_ms", 5000},
        {"pwm_meas_period_ms", 50},
        {"pwm_meas_frequency_threshold", 100},
        {"pwm_meas_duty_cycle_threshold", 0.5},
        {"pwm_meas_voltage_threshold", 0.1},
        {"pwm_meas_noise_filter_version", 2},
        {"pwm_meas_noise_quantifier_frequency_ex_nfirst", 0},
        {"pwm_meas_noise_quantifier_frequency_ex_nlast", 0},
        {"pwm_meas_noise_quantifier_duty_cycle_ex_nfirst", 0},
        {"pwm_meas_noise_quantifier_duty_cycle_ex_nlast", 1},
        {"pwm_meas_noise_quantifier_voltage_ex_nfirst", 1},
        {"pwm_meas_noise_quantifier_voltage_ex_nlast", 0},
        {"pwm_meas_noise_decision_frequency_ex_nfirst", 15},
        {"pwm_meas_noise_decision_frequency_ex_nlast", 15},
        {"pwm_meas_noise_decision_duty_cycle_ex_nfirst", 15},
        {"pwm_meas_noise_decision_duty_cycle_ex_nlast", 1},
        {"pwm_meas_noise_decision_voltage_ex_nfirst", 14},
        {"pwm_meas_noise_decision_voltage_ex_nlast", 15},
        {"pwm_meas_noise_detector_frequency_good_range_min", 980},
        {"pwm_meas_noise_detector_frequency_good_range_max", 1020},
        {"pwm_meas_noise_detector_voltage_good_range_margin", 0.5},
        // The three offsets are decimals whose default is written as 0.
        {"pwm_meas_noise_detector_voltage_good_range_offset_A", 0},
        {"pwm_meas_noise_detector_voltage_good_range_offset_B", 0},
        {"pwm_meas_noise_detector_voltage_good_range_offset_C", 0},
        {"pwm_meas_noise_detector_voltage_good_range_F_max", 0.113},
    };
    for (const auto& [k, v] : ccs_keys) ccs[k] = v;
    return cfg;
}

// The version that the board EEPROM's identity record names; Undefined when
// the EEPROM layer cannot give it (no bus, no chip, uninitialised chip, a
// failed access). The device is closed again in every case.
HW board_version(const BoardSources& sources) {
    HW version = HW::Undefined;
    try {
        system::eeprom::BoardEEPROM board(BOARD_EEPROM_BUS, system::eeprom::BoardEEPROM::DEFAULT_ADDRESS,
                                          sources.i2c_devices_dir);
        auto scope = board.scoped();
        const auto record = board.read_invariants_colibri();
        const Json& json = record.json();
        if (json.is_object() && json.contains("hw_version") && !json["hw_version"].is_string()) {
            // Only a text can name a version.
            throw nerio::ValueError(fmt::format("{} is not a valid ControllerHardwareVersions",
                                                nerio::text::json_dumps(json["hw_version"])));
        }
        version = nerio::definitions::from_value<HW>(record.hw_version());
    } catch (const nerio::EEPROMError&) {
        // Unreachable or unreadable at the EEPROM layer: the board is silent.
    }
    return version;
}

std::string text_of(HW v) { return std::string(nerio::definitions::value(v)); }

}  // namespace

const nerio::text::Json DEFAULT_PEV_CONFIG = make_default_pev_config();

ControllerHardwareVersions get_hardware_version(nerio::utils::ConfigParser& config,
                                                const BoardSources& sources) {
    const HW configured =
        nerio::definitions::from_value<HW>(config.attr("hardware").attr("version"));

    const system::hardware::CPU_Info cpu = system::hardware::get_cpu_info(sources.cpuinfo);
    if (cpu.soc != system::hardware::SoC::iMX7) {
        throw nerio::ConfigurationError(fmt::format("Impossible SoC type {} for a PEV controller?!",
                                                    system::hardware::to_string(cpu.soc)));
    }

    const HW board = board_version(sources);
    const auto is_trvc = [](HW v) { return v == HW::TRVC2025_1 || v == HW::TRVC2025_2; };

    if (board == HW::Undefined) {
        if (configured == HW::TRVC2025_2) {
            log().warning("Changing hardware version to {}", text_of(HW::TRVC2025_1));
            return HW::TRVC2025_1;
        }
        return configured;
    }
    if (configured != board) {
        if (is_trvc(configured) && is_trvc(board)) {
            log().warning("Changing hardware version to {}", text_of(board));
        } else {
            throw nerio::ConfigurationError(
                fmt::format("We detected to be a {} but we are configured to be a {}", text_of(board),
                            text_of(configured)));
        }
    }
    return board;
}

void tweak_default_config(nerio::utils::ConfigParser& config, const BoardSources& sources) {
    const HW version = get_hardware_version(config, sources);
    config.attr("hardware").set("version", text_of(version));
}

}  // namespace brisolt::config
