/*
 * Holds the vehicle-side controller's default settings as one constant table and settles which
 * hardware version the program runs as. The table is served in two forms: as raw text entries for
 * a configuration object, and as a typed JSON map converted once and then shared. The version
 * decision starts from the configured text, checks the processor, then asks the board EEPROM, and
 * weighs the two versions against each other. The defaults must already be in the configuration
 * object, or the version set there some other way, before the decision runs, because it reads its
 * starting point from that object.
 */
#include "brisolt/config/pev.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <utility>

#include "brisolt/system/eeprom/board.hpp"
#include "nerio/utils/logging.hpp"

namespace brisolt::config {

namespace {

using nerio::text::Json;
using HW = ControllerHardwareVersions;

auto& log() {
    return nerio::logging::get_logger("brisolt.config.pev");
}

using T = nerio::utils::DefaultEntry::Type;

// The defaults in the order in which they enter the configuration object,
// each value already in the text the object stores.
constexpr nerio::utils::DefaultEntry DEFAULT_PEV_TABLE[] = {
    {"applications", "backend_ip", T::Text, "127.0.0.1"},
    {"hardware", "version", T::Text, ""},
    {"hardware", "dig_in1", T::Text, "Not_Connected"},
    {"hardware", "dig_in2", T::Text, "Not_Connected"},
    {"hardware", "dig_out1", T::Text, "Plugged_In"},
    {"hardware", "dig_out2", T::Text, "Not_Connected"},
    {"hardware", "dig_out3", T::Text, "Not_Connected"},
    {"hardware", "auto_sleep", T::Truth, "False"},
    {"temperature", "ptc0", T::Text, "monitor"},
    {"temperature", "ptc1", T::Text, "monitor"},
    {"temperature", "ptc2", T::Text, "monitor"},
    {"ev", "id", T::Text, "33A51A0001AA"},
    {"ev", "id_part20", T::Text, "VFRVO123456789ABCDEF"},
    {"vehicle", "type", T::Text, ""},
    {"vehicle", "encoding_type", T::Text, "motorola"},
    {"vehicle", "ac_enabled", T::Truth, "True"},
    {"vehicle", "dc_enabled", T::Truth, "True"},
    {"vehicle", "can_timeout_ms", T::Integer, "2000"},
    {"vehicle", "force_extended_ids", T::Truth, "False"},
    {"vehicle", "max_voltage", T::Integer, "500"},
    {"vehicle", "max_current", T::Integer, "0"},
    {"vehicle", "max_discharge_current", T::Integer, "0"},
    {"vehicle", "max_energy_request", T::Integer, "0"},
    {"vehicle", "max_power", T::Integer, "0"},
    {"vehicle", "max_discharge_power", T::Integer, "0"},
    {"vehicle", "min_voltage", T::Integer, "200"},
    {"vehicle", "min_current", T::Integer, "0"},
    {"vehicle", "min_discharge_power", T::Integer, "0"},
    {"vehicle", "min_energy_request", T::Integer, "0"},
    {"vehicle", "target_voltage", T::Integer, "450"},
    {"vehicle", "energy_capacity", T::Integer, "0"},
    {"vehicle", "max_soc", T::Integer, "99"},
    {"vehicle", "is_bidirectional", T::Truth, "False"},
    {"vehicle", "inhibit_precharge_unmatch_t", T::Integer, "1"},
    {"vehicle", "current_ramp", T::Integer, "20"},
    {"vehicle", "current_deviation_a", T::Integer, "10"},
    {"vehicle", "current_deviation_t", T::Integer, "10"},
    {"vehicle", "current_deviation_accept_less", T::Truth, "True"},
    {"vehicle", "lock_feedback_r_threshold", T::Integer, "100"},
    {"vehicle", "lock_feedback_low_is_locked", T::Truth, "True"},
    {"vehicle", "locking_pulse_ms", T::Integer, "600"},
    {"vehicle", "no_inlet_lock", T::Truth, "False"},
    {"vehicle", "dc_contactors_use_ios", T::Truth, "False"},
    {"vehicle", "dc_contactors_ios_has_feedback", T::Truth, "True"},
    {"vehicle", "dc_contactors_ios_delay", T::Integer, "1"},
    {"vehicle", "use_can_sensor", T::Text, ""},
    {"vehicle", "no_bms", T::Truth, "False"},
    {"vehicle", "max_charge_voltage", T::Integer, "0"},
    {"ccs", "is_mcs", T::Truth, "False"},
    {"ccs", "ccs_ifname", T::Text, "eth1"},
    {"ccs", "enabled", T::Truth, "True"},
    {"ccs", "enable_din", T::Truth, "True"},
    {"ccs", "enable_iso_part2", T::Truth, "True"},
    {"ccs", "enable_iso_part20", T::Truth, "True"},
    {"ccs", "din_priority", T::Integer, "3"},
    {"ccs", "iso_ed1_priority", T::Integer, "2"},
    {"ccs", "iso_part2_priority", T::Integer, "2"},
    {"ccs", "iso_part20_dc_priority", T::Integer, "1"},
    {"ccs", "allow_tls_for_din", T::Truth, "False"},
    {"ccs", "allow_tls_1_2_for_iso_part20", T::Truth, "False"},
    {"ccs", "allow_no_tls_for_iso_part20", T::Truth, "False"},
    {"ccs", "service_category", T::Text, ""},
    {"ccs", "service_scope", T::Text, ""},
    {"ccs", "enable_pnc", T::Truth, "False"},
    {"ccs", "pnc_contract_p12", T::Text, ""},
    // No pass phrase is built in: a contract certificate's pass phrase
    // comes from the board's own configuration file only.
    {"ccs", "pnc_contract_p12_passphrase", T::Text, ""},
    {"ccs", "log_signature_details", T::Truth, "False"},
    {"ccs", "cabin_conditioning", T::Truth, "False"},
    {"ccs", "ress_conditioning", T::Truth, "False"},
    {"ccs", "energy_transfer_type", T::Text, "DC_extended"},
    {"ccs", "full_soc", T::Integer, "100"},
    {"ccs", "bulk_soc", T::Integer, "80"},
    {"ccs", "preferred_control_mode", T::Text, "Dynamic"},
    {"ccs", "ventilation_required", T::Truth, "False"},
    {"ccs", "allow_dynamic_power_limits", T::Truth, "True"},
    {"ccs", "allow_session_stop_easter_eggs", T::Truth, "True"},
    {"ccs", "pp_mode", T::Text, "B2"},
    {"ccs", "invert_pp_b1", T::Truth, "False"},
    {"ccs", "slac_nb_msound_threshold", T::Integer, "1"},
    {"ccs", "communication_setup_timeout_s", T::Integer, "20"},
    {"ccs", "cable_check_process_timeout_s", T::Integer, "40"},
    {"ccs", "precharge_process_timeout_s", T::Integer, "7"},
    {"ccs", "supported_app_protocol_timeout_ms", T::Integer, "2000"},
    {"ccs", "session_setup_timeout_ms", T::Integer, "2000"},
    {"ccs", "authorization_setup_timeout_ms", T::Integer, "2000"},
    {"ccs", "authorization_timeout_ms", T::Integer, "2000"},
    {"ccs", "service_discovery_timeout_ms", T::Integer, "2000"},
    {"ccs", "service_detail_timeout_ms", T::Integer, "5000"},
    {"ccs", "service_selection_timeout_ms", T::Integer, "2000"},
    {"ccs", "payment_details_timeout_ms", T::Integer, "5000"},
    {"ccs", "payment_service_selection_timeout_ms", T::Integer, "2000"},
    {"ccs", "charge_parameter_discovery_timeout_ms", T::Integer, "2000"},
    {"ccs", "charging_status_timeout_ms", T::Integer, "2000"},
    {"ccs", "wait_locked_timeout_ms", T::Integer, "2000"},
    {"ccs", "cable_check_timeout_ms", T::Integer, "2000"},
    {"ccs", "precharge_timeout_ms", T::Integer, "2000"},
    {"ccs", "metering_receipt_timeout_ms", T::Integer, "2000"},
    {"ccs", "power_delivery_begin_timeout_ms", T::Integer, "5000"},
    {"ccs", "current_demand_timeout_ms", T::Integer, "2000"},
    {"ccs", "power_delivery_end_timeout_ms", T::Integer, "5000"},
    {"ccs", "welding_detection_timeout_ms", T::Integer, "2000"},
    {"ccs", "session_stop_timeout_ms", T::Integer, "2000"},
    {"ccs", "certificate_installation_timeout_ms", T::Integer, "5000"},
    {"ccs", "certificate_update_timeout_ms", T::Integer, "5000"},
    {"ccs", "pwm_meas_period_ms", T::Integer, "50"},
    {"ccs", "pwm_meas_frequency_threshold", T::Integer, "100"},
    {"ccs", "pwm_meas_duty_cycle_threshold", T::Decimal, "0.5"},
    {"ccs", "pwm_meas_voltage_threshold", T::Decimal, "0.1"},
    {"ccs", "pwm_meas_noise_filter_version", T::Integer, "2"},
    {"ccs", "pwm_meas_noise_quantifier_frequency_ex_nfirst", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_quantifier_frequency_ex_nlast", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_quantifier_duty_cycle_ex_nfirst", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_quantifier_duty_cycle_ex_nlast", T::Integer, "1"},
    {"ccs", "pwm_meas_noise_quantifier_voltage_ex_nfirst", T::Integer, "1"},
    {"ccs", "pwm_meas_noise_quantifier_voltage_ex_nlast", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_decision_frequency_ex_nfirst", T::Integer, "15"},
    {"ccs", "pwm_meas_noise_decision_frequency_ex_nlast", T::Integer, "15"},
    {"ccs", "pwm_meas_noise_decision_duty_cycle_ex_nfirst", T::Integer, "15"},
    {"ccs", "pwm_meas_noise_decision_duty_cycle_ex_nlast", T::Integer, "1"},
    {"ccs", "pwm_meas_noise_decision_voltage_ex_nfirst", T::Integer, "14"},
    {"ccs", "pwm_meas_noise_decision_voltage_ex_nlast", T::Integer, "15"},
    {"ccs", "pwm_meas_noise_detector_frequency_good_range_min", T::Integer, "980"},
    {"ccs", "pwm_meas_noise_detector_frequency_good_range_max", T::Integer, "1020"},
    {"ccs", "pwm_meas_noise_detector_voltage_good_range_margin", T::Decimal, "0.5"},
    // The three offsets are decimals whose default is written as 0.
    {"ccs", "pwm_meas_noise_detector_voltage_good_range_offset_A", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_detector_voltage_good_range_offset_B", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_detector_voltage_good_range_offset_C", T::Integer, "0"},
    {"ccs", "pwm_meas_noise_detector_voltage_good_range_F_max", T::Decimal, "0.113"},
};
// Evaluated at compile time, so a table the predicate refuses stops the build. This matters
// because json() does not look at the result of from_chars: a number text that cannot be parsed
// would quietly become 0 there.
static_assert(nerio::utils::valid_defaults(DEFAULT_PEV_TABLE));

// The version that the board EEPROM's identity record names; Undefined when
// the EEPROM layer cannot give it (no bus, no chip, uninitialised chip, a
// failed access). The device is closed again in every case.
HW board_version(const BoardSources& sources) {
    // This value stands if an EEPROM error leaves the block below before the assignment at its
    // end, and the caller takes it as "the board said nothing".
    HW version = HW::Undefined;
    try {
        // Built inside the try block, so that an EEPROM error from opening the device counts as a
        // silent board just like one from reading it.
        system::eeprom::BoardEEPROM board(BOARD_EEPROM_BUS,
                                          system::eeprom::BoardEEPROM::DEFAULT_ADDRESS,
                                          sources.i2c_devices_dir);
        // The guard needs a name: an unnamed temporary would end with this statement, before the
        // record is read. Declared after the board, it is also destroyed before it, on a throw
        // too.
        auto scope = board.scoped();
        // Reads the file index first, then the identity file it points to, and parses that as
        // JSON. Errors other than EEPROMError, such as a file name absent from the index, are not
        // caught here and reach the caller of get_hardware_version.
        const auto record = board.read_invariants_colibri();
        const Json& json = record.json();
        // The order of the tests matters: a lookup with [] on a const value cannot add a missing
        // key, so contains() has to come first. A record that is not an object, or has no such
        // key, skips this check and is left to the accessor below. A number such as 7 is reported
        // as a ValueError showing its JSON text.
        if (json.is_object() && json.contains("hw_version") && !json["hw_version"].is_string()) {
            // Only a text can name a version.
            throw nerio::ValueError(
                fmt::format("no ControllerHardwareVersions member has the value {}",
                            nerio::text::json_dumps(json["hw_version"])));
        }
        version = nerio::definitions::from_value<HW>(record.hw_version());
    } catch (const nerio::EEPROMError&) {
        // Unreachable or unreadable at the EEPROM layer: the board is silent.
    }
    return version;
}

// Used for the messages and for the stored setting, which get_hardware_version reads back through
// from_value.
std::string text_of(HW v) {
    return std::string(nerio::definitions::value(v));
}

}  // namespace

// A view, not a copy: the table has static storage, so the span stays valid for the whole run.
std::span<const nerio::utils::DefaultEntry> DefaultPevConfig::table() const noexcept {
    return DEFAULT_PEV_TABLE;
}

// Hands over the entries with their texts as they stand, for example "2000" or "False"; the
// conversion by type is done in json() alone.
void DefaultPevConfig::load_into(nerio::utils::ConfigParser& config) const {
    config.read_defaults(DEFAULT_PEV_TABLE);
}

// The map is a function-local static, so all DefaultPevConfig objects share it. The language makes
// its first construction thread-safe, and later calls just return the same reference.
const Json& DefaultPevConfig::json() const {
    static const Json map = [] {
        Json cfg = Json::object();
        for (const auto& e : DEFAULT_PEV_TABLE) {
            // The first key of a section creates the section's object, and the slot starts as null
            // until the switch fills it. If a section and key pair stood in the table twice, the
            // later entry would replace the earlier one.
            Json& slot = cfg[std::string(e.section)][std::string(e.key)];
            const std::string_view value = e.value;
            // from_chars works on a pointer range, so the end comes from the view's length and no
            // terminating zero is needed.
            const char* first = value.data();
            const char* last = first + value.size();
            // There is no default branch: a type added to the table without a case here would
            // leave its slot null.
            switch (e.type) {
                case T::Text:
                    slot = std::string(e.value);
                    break;
                case T::Truth:
                    // The comparison is exact: "True" gives true, and every other spelling, "true"
                    // included, gives false.
                    slot = e.value == "True";
                    break;
                case T::Integer: {
                    // Starts at 0 because from_chars leaves its target untouched when it fails.
                    // "2000" becomes the integer 2000.
                    std::int64_t n = 0;
                    std::from_chars(first, last, n);
                    slot = n;
                    break;
                }
                case T::Decimal: {
                    double x = 0;
                    // Independent of the locale, so "0.113" reads as 0.113 even where the decimal
                    // sign is a comma. Entries marked Integer do not come this way: the three
                    // voltage offsets appear in the map as the integer 0.
                    std::from_chars(first, last, x);
                    slot = x;
                    break;
                }
            }
        }
        return cfg;
    }();
    return map;
}

// Returns the decision without changing the configuration; storing it is left to
// tweak_default_config. The checks run from the configured text to the processor to the EEPROM,
// and each failure ends the call before the next source is touched.
ControllerHardwareVersions get_hardware_version(nerio::utils::ConfigParser& config,
                                                const BoardSources& sources) {
    const HW configured =
        nerio::definitions::from_value<HW>(config.attr("hardware").attr("version"));

    const system::hardware::CPU_Info cpu = system::hardware::get_cpu_info(sources.cpuinfo);
    // Checked before the EEPROM is opened, so on a different processor the I2C device is never
    // accessed.
    if (cpu.soc != system::hardware::SoC::iMX7) {
        throw nerio::ConfigurationError(fmt::format("Impossible SoC type {} for a PEV controller?!",
                                                    system::hardware::to_string(cpu.soc)));
    }

    const HW board = board_version(sources);
    // Only these two versions may replace each other; all others must match the board exactly.
    const auto is_trvc = [](HW v) { return v == HW::TRVC2025_1 || v == HW::TRVC2025_2; };

    if (board == HW::Undefined) {
        // TRVC2025_2 is kept only when the board itself confirms it. With a silent board it falls
        // back to TRVC2025_1, while every other configured version is returned as it is.
        if (configured == HW::TRVC2025_2) {
            log().warning("Changing hardware version to {}", text_of(HW::TRVC2025_1));
            return HW::TRVC2025_1;
        }
        return configured;
    }
    if (configured != board) {
        // Both sides must belong to the pair. Configured TRVC2025_1 with a board that says
        // TRVC2025_2 logs the warning and yields TRVC2025_2; a TRVC version on just one side,
        // whichever it is, ends in the error below.
        if (is_trvc(configured) && is_trvc(board)) {
            log().warning("Changing hardware version to {}", text_of(board));
        } else {
            throw nerio::ConfigurationError(
                fmt::format("We detected to be a {} but we are configured to be a {}",
                            text_of(board), text_of(configured)));
        }
    }
    // Reached when both versions agree or when the board's variant replaces the configured one, so
    // the board's value is right in both cases.
    return board;
}

// Can be run again: the stored text becomes the configured version of the next call. With a silent
// board, TRVC2025_2 is stored as TRVC2025_1, and a second run returns that without a warning.
// Should the board answer later with TRVC2025_2, the next run switches back to it.
void tweak_default_config(nerio::utils::ConfigParser& config, const BoardSources& sources) {
    const HW version = get_hardware_version(config, sources);
    config.attr("hardware").set("version", text_of(version));
}

}  // namespace brisolt::config
