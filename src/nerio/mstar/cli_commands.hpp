// The functions of the sub-commands, each built in a module of its own beside
// the command tree; cli.cpp registers them.
#pragma once

#include "nerio/mstar/cli_parser.hpp"

namespace nerio::mstar::cli {

// Vehicle address discovery (sdp.cpp).
void sdp_get_pev_ip(const Args& args);

// Control-pilot commands (cp.cpp).
void get_cp(const Args& args);
void decode_trace(const Args& args);

// SLAC test commands (slac_test_commands.cpp).
void sound(const Args& args);
void slac_req(const Args& args);
void meas_attn(const Args& args);
void set_nmk(const Args& args);

// Firmware flashing (flash.cpp).
void flash_firmware(const Args& args);
void flash_simage(const Args& args);

// Modem configuration (modem_config.cpp).
void set_config(const Args& args);
void set_mac(const Args& args);
void set_brisolt_hfid(const Args& args);
void set_amp_map(const Args& args);
void clear_amp_map(const Args& args);
void attempt_noise_fix01(const Args& args);
void revert_noise_fix01(const Args& args);

// Modem status, version, reset and monitoring (modem_commands.cpp).
void reset_command(const Args& args);
void get_status_command(const Args& args);
void get_version_command(const Args& args);
void read_command(const Args& args);
void read_file_command(const Args& args);
void get_hfid_command(const Args& args);

}  // namespace nerio::mstar::cli
