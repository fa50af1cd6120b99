// The sub-commands that read the modem's state or watch its traffic: reset,
// get-status, get-version, read, read-file and get-hfid. Each runs after the
// group set-up on the session's link and waits for the modem's
// answers without a time-out; Ctrl-C ends those waits with "Aborted!",
// except the reboot wait of reset and the loop of read, which end quietly.
#pragma once

#include <span>
#include <string>

#include "nerio/mstar/cli_parser.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

// The JSON data of a file read from the modem, integers beyond 64 bits kept
// with their digits; ValueError naming the file when the bytes are not JSON
// text.
text::Json parse_json_file(std::span<const uint8_t> bytes, const std::string& file_name);

}  // namespace nerio::mstar::cli
