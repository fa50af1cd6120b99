/*
 * Builds the key pair that a session hands over and prints the session's fields as text.
 * Configuration text passes through one strict hex parser into fixed-size arrays; whatever is not
 * configured is drawn at random or derived from the key. The session constructor then copies both
 * arrays into its own byte fields, which the printing code reads along with the optional ones.
 */
#include "nerio/slac/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac {
namespace {

// The bytes of a setting written as `digits` hex digits; the message names
// the key only, the value may be a secret.
template <std::size_t N>
std::array<uint8_t, N> parse_hex_setting(const std::string& raw, std::string_view key) {
    // Text of blanks alone gives npos here, which substr would reject with its own exception; the
    // empty view fails the length check below instead.
    auto first = raw.find_first_not_of(" \t\r\n");
    auto last = raw.find_last_not_of(" \t\r\n");
    std::string_view text = first == std::string::npos
                                ? std::string_view{}
                                : std::string_view(raw).substr(first, last - first + 1);
    auto bad = [&] {
        return ConfigurationError(
            fmt::format("[slac] {}: expected {} hex digits ({} bytes)", key, N * 2, N));
    };
    if (text.size() != N * 2) throw bad();
    std::array<uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        // The cast keeps bytes above 0x7F from reaching the lookup as negative numbers where char
        // is signed.
        auto nib = [](char c) { return text::hex_digit_value(static_cast<unsigned char>(c)); };
        int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw bad();
        // The first digit of a pair is the high half: "3F" gives 3 << 4 | 15 = 63.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

NetworkKey network_key_from_config(utils::ConfigParser& config, utils::RandomSource& random) {
    std::optional<std::string> nmk_text, nid_text;
    if (config.has_section("slac")) {
        auto section = config["slac"];
        nmk_text = section.get("nmk");
        nid_text = section.get("nid");
    }
    // Checked before any key is drawn, since an identifier cannot be paired with a random key.
    if (nid_text && !nmk_text)
        throw ConfigurationError("[slac] nid is set without [slac] nmk: give both, or nmk alone");
    NetworkKey key;
    if (nmk_text) {
        key.nmk = parse_hex_setting<16>(*nmk_text, "nmk");
    } else {
        random.fill(key.nmk);
    }
    if (nid_text) {
        key.nid = parse_hex_setting<7>(*nid_text, "nid");
    } else {
        // Needs the final key: nmk starts as zeros, so deriving before it is filled would give an
        // identifier that does not match.
        key.nid = mmes::slac::compute_nid(key.nmk);
    }
    return key;
}

std::string hexstring(std::span<const uint8_t> data) {
    return text::hex(data, ":");
}

Session::Session(const NetworkKey& key)
    : NMK(key.nmk.begin(), key.nmk.end()), NID(key.nid.begin(), key.nid.end()) {}

void Session::print_out(std::ostream& out) const {
    // Plain int members convert to an engaged optional, so they print every time; only absent
    // optionals are skipped.
    auto simple = [&](std::string_view name, const std::optional<int>& v) {
        if (v) out << "session." << name << ": " << *v << '\n';
    };
    auto hex = [&](std::string_view name, std::span<const uint8_t> v) {
        out << "session." << name << ": " << hexstring(v) << '\n';
    };
    auto mac = [&](std::string_view name, const std::optional<MacAddress>& v) {
        if (v) hex(name, v->span());
    };
    if (RunID) hex("RunID", *RunID);
    simple("NUM_SOUNDS", NUM_SOUNDS);
    simple("TIME_OUT", TIME_OUT);
    simple("NumGroups", NumGroups);
    if (AAG) {
        std::string s;
        for (std::size_t i = 0; i < AAG->size(); ++i) {
            if (i) s += ':';
            // Elements are 32-bit, so hexstring, which takes bytes, does not fit. Two digits is a
            // minimum: 5 prints as 05, 300 as 12C.
            s += fmt::format("{:02X}", (*AAG)[i]);
        }
        out << "session.AAG: " << s << '\n';
    }
    mac("FORWARDING_STA", FORWARDING_STA);
    mac("PEV_MAC", PEV_MAC);
    mac("EVSE_MAC", EVSE_MAC);
    hex("NID", NID);
    simple("sounds", sounds);
}

void Session::print_out() const {
    print_out(utils::checked_stdout());
}

}  // namespace nerio::slac
