// The SLAC parameters that the exchanges of one association share.
//
// Each association machine builds one Session and hands it to every exchange
// (nerio/slac/exchanges.hpp), which read and fill its fields. The five fields
// set by the constructor always exist; the others are absent until an
// exchange or a machine sets them, and `print_out` skips absent fields.
//
// The network membership key (NMK) and network identifier (NID) a new session
// hands over are settings, never constants of the code: `[slac] nmk` (32 hex
// digits) and `[slac] nid` (14 hex digits) of the loaded configuration, see
// `network_key_from_config`. The key is never printed.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mac_address.hpp"

namespace nerio::utils {
class ConfigParser;
class RandomSource;
}  // namespace nerio::utils

namespace nerio::slac {

// A network membership key and the network identifier that goes with it.
struct NetworkKey {
    std::array<uint8_t, 16> nmk{};
    std::array<uint8_t, 7> nid{};
};

// The key and identifier a new session hands over, from section `slac` of
// `config`:
//   - `nmk` and `nid` given: both as configured;
//   - only `nmk`: `nid` derived from it (HomePlug AV derivation, level 0);
//   - neither (or no section `slac`): a fresh key drawn from `random` and its
//     derived identifier;
//   - only `nid`: ConfigurationError.
// A value that is not exactly 32 (nmk) or 14 (nid) hex digits (blanks around
// it are ignored) is a ConfigurationError naming the key, never its value.
NetworkKey network_key_from_config(utils::ConfigParser& config, utils::RandomSource& random);

// Upper-case hex pairs joined by ':' (0A:FF); empty data, empty text.
std::string hexstring(std::span<const uint8_t> data);

class Session {
  public:
    // NMK and NID from `key`; TIME_OUT 6, NUM_SOUNDS 10, EVSE_SID 0.
    explicit Session(const NetworkKey& key);

    // Set by the constructor, in this order.
    int TIME_OUT = 6;
    int NUM_SOUNDS = 10;
    int EVSE_SID = 0;
    Bytes NMK;  // 16 bytes; never printed
    Bytes NID;  // 7 bytes

    // Absent until the association sets them.
    std::optional<Bytes> RunID;  // 8 bytes
    std::optional<MacAddress> PEV_MAC;
    std::optional<MacAddress> EVSE_MAC;
    std::optional<MacAddress> FORWARDING_STA;
    std::optional<int> NumGroups;
    // Vehicle side: the 58 bytes received; supply-equipment side: per-group
    // sums during the sounding window, then the rounded means.
    std::optional<std::vector<uint32_t>> AAG;
    std::optional<int> sounds;

    // Writes "session.<field>: <value>" for each present field in the fixed
    // order RunID, NUM_SOUNDS, TIME_OUT, NumGroups, AAG, FORWARDING_STA,
    // PEV_MAC, EVSE_MAC, NID, sounds. Byte fields as hex pairs joined by ':'
    // (AAG elements as at least two upper-case hex digits each), the others
    // in decimal. NMK and EVSE_SID never appear.
    void print_out(std::ostream& out) const;
    void print_out() const;
};

}  // namespace nerio::slac
