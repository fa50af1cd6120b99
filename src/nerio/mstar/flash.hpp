// The firmware flashing commands, flash-firmware and flash-simage: the files
// are written into the modem in 1024-byte fragments under the progress
// display, then the command waits, silently and without a time-out, for the
// modem's restart (its status confirmation) and prints the version it
// reports. Ctrl-C in that wait ends the command quietly; the link is closed
// on every way out of the wait. The writes, once begun, run to the end of
// the last file whatever becomes of the output; an output error then ends
// the command without the wait. A write of a package that the modem refuses
// names the file and the files already written (the modem then holds a
// partial firmware set) apart from the empty ones before it, which sent
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerio::mstar::cli {

// The title of the progress display: "Flashing 1 file", "Flashing 4 files".
std::string flashing_title(std::size_t files);

// The last component of a path ("dir/greenphy.simage" -> "greenphy.simage").
std::string base_name(const std::string& path);

// The whole file when it holds at most `limit` bytes; RuntimeError
// "'<label>' is too large: more than <limit> bytes" otherwise (the label
// quoted, as reports name a file the user typed), after reading at
// most one byte past the limit (a device or pipe may never end). OSError
// (with errno) when it cannot be read, a directory included; Interrupted on
// Ctrl-C while a FIFO, pipe or terminal keeps it waiting.
std::string read_input_file(const std::string& path, std::size_t limit, const std::string& label);

}  // namespace nerio::mstar::cli
