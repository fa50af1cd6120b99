// The modem configuration commands: set-config, set-mac, set-brisolt-hfid,
// set-amp-map, clear-amp-map and the two noise fixes. Each change is one
// read-modify-write of the modem's "/vozo_update.conf" by the vendor
// operations; the commands close the link before their closing lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "nerio/mstar/firmware_package.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

// The data file of attempt-noise-fix01: a flat amplitude map.
inline constexpr std::string_view FLAT_AMP_MAP_FILE = "mapFlat01.json";

// Largest amplitude-map file read: the modem's configuration file that
// carries the map holds no more than a modem file does (MAX_FILE_SIZE).
inline constexpr std::size_t MAX_JSON_FILE_SIZE = static_cast<std::size_t>(MAX_FILE_SIZE);

// The JSON document in the file at `path`. OSError when it cannot be read (a
// directory included), RuntimeError "'<path>' is too large: ..." beyond
// MAX_JSON_FILE_SIZE bytes, ValueError "'<path>' is not JSON text: ..." when it is
// not JSON text and "'<path>' nests deeper than 500 levels, ..." when it nests deeper
// than the writer and the pretty-printer go.
text::Json read_json_file(const std::string& path);

// The amplitude map of an amplitude-map document: its value at phy, then
// am_infile. KeyError 'phy' / 'am_infile' when missing, TypeError when a
// level is not a map.
text::Json amp_map_of(const text::Json& document);

}  // namespace nerio::mstar::cli
