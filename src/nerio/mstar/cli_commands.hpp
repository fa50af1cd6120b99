// The functions of the sub-commands, each built in a module of its own beside
// the command tree; cli.cpp registers them.
#pragma once

#include "nerio/mstar/cli_parser.hpp"
#include "nerio/mstar/modem_session.hpp"

namespace nerio::mstar::cli {

// Vehicle address discovery (sdp.cpp).
void sdp_get_pev_ip(const Args& args);

// Control-pilot commands (cp.cpp).
void get_cp(ModemSession& session, const Args& args);
void decode_trace(const Args& args);

// SLAC test commands (slac_test_commands.cpp).
void sound(ModemSession& session, const Args& args);
void slac_req(ModemSession& session, const Args& args);
void meas_attn(ModemSession& session, const Args& args);
void set_nmk(ModemSession& session, const Args& args);

// Firmware flashing (flash.cpp).
void flash_firmware(ModemSession& session, const Args& args);
void flash_simage(ModemSession& session, const Args& args);

// Modem configuration (modem_config.cpp).
void set_config(ModemSession& session, const Args& args);
void set_mac(ModemSession& session, const Args& args);
void set_brisolt_hfid(ModemSession& session, const Args& args);
void set_amp_map(ModemSession& session, const Args& args);
void clear_amp_map(ModemSession& session, const Args& args);
void attempt_noise_fix01(ModemSession& session, const Args& args);
void revert_noise_fix01(ModemSession& session, const Args& args);

// Modem status, version, reset and monitoring (modem_commands.cpp).
void reset_command(ModemSession& session, const Args& args);
void get_status_command(ModemSession& session, const Args& args);
void get_version_command(ModemSession& session, const Args& args);
void read_command(ModemSession& session, const Args& args);
void read_file_command(ModemSession& session, const Args& args);
void get_hfid_command(ModemSession& session, const Args& args);

}  // namespace nerio::mstar::cli
