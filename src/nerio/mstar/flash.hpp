// The firmware flashing commands, flash-firmware and flash-simage: the files
// are written into the modem in 1024-byte fragments under the progress
// display, then the command waits, silently and without a time-out, for the
// modem's restart (its status confirmation) and prints the version it
// reports. Ctrl-C in that wait ends the command quietly; the link is closed
// on every way out of the wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerio::mstar::cli {

// The title of the progress display: "Flashing 1 file", "Flashing 4 files".
std::string flashing_title(std::size_t files);

// The last component of a path ("dir/greenphy.simage" -> "greenphy.simage").
std::string base_name(const std::string& path);

// The whole file; OSError (with errno) when it cannot be read, a directory
// included.
std::vector<uint8_t> read_whole_file(const std::string& path);

}  // namespace nerio::mstar::cli
