// The vehicle-side (PEV) controller's configuration: its built-in defaults
// and the reconciliation of the configured hardware version with the board.
#pragma once

#include <filesystem>
#include <span>

#include "brisolt/system/eeprom/eeprom.hpp"
#include "brisolt/system/hardware.hpp"
#include "nerio/definitions/hardware.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/text.hpp"

namespace brisolt::config {

using nerio::definitions::ControllerHardwareVersions;

// The built-in defaults: 128 keys in six sections, in the order in which
// they enter the configuration object. They are a constant table (nothing
// is built before main): `load_into` puts it straight into a configuration
// object as one source, which is how the command line starts;
// `json()` gives the same defaults as a map from section name to key to
// value (truth value, integer, decimal or text), built on first use, for
// the places that want a map (read_dict, MockConfig). Never changed.
class DefaultPevConfig {
  public:
    std::span<const nerio::utils::DefaultEntry> table() const noexcept;
    void load_into(nerio::utils::ConfigParser& config) const;
    const nerio::text::Json& json() const;
    operator const nerio::text::Json&() const {
        return json();
    }  // NOLINT: a map wherever one is wanted
};
inline constexpr DefaultPevConfig DEFAULT_PEV_CONFIG{};

// Where the board is looked at; the kernel's paths unless a test or a tool
// points elsewhere.
struct BoardSources {
    std::filesystem::path cpuinfo = system::hardware::PROC_CPUINFO;
    std::filesystem::path i2c_devices_dir = system::eeprom::SYSFS_I2C_DEVICES_DIR;
};

// The board EEPROM that records the board version: bus 3, default address.
inline constexpr int BOARD_EEPROM_BUS = 3;

// The controller's hardware version, decided from `hardware`.`version` of
// `config`, the system-on-module and the identity record of the board
// EEPROM:
//  - a configured text that names no version: ValueError (nothing else read);
//  - a module other than i.MX7: ConfigurationError
//    "Impossible SoC type <soc> for a PEV controller?!";
//  - the board's version wins; the two TRVC 2025 variants may stand for each
//    other (warning "Changing hardware version to <version>"); any other
//    disagreement is a ConfigurationError
//    "We detected to be a <board> but we are configured to be a <configured>";
//  - an unreachable or uninitialised board EEPROM leaves the configured
//    version, except that TRVC2025_2 becomes TRVC2025_1 (with the warning).
// Errors of the EEPROM layer are swallowed; a missing identity file, a
// malformed index or record and an unknown board version are raised.
ControllerHardwareVersions get_hardware_version(
    nerio::utils::ConfigParser& config = nerio::utils::AppConfig(),
    const BoardSources& sources = {});

// Stores the decided version's text as `hardware`.`version` of `config`
// (in memory only); on an error the configuration is left as it was.
void tweak_default_config(nerio::utils::ConfigParser& config = nerio::utils::AppConfig(),
                          const BoardSources& sources = {});

}  // namespace brisolt::config
