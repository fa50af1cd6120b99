// do-slac PEV|EVSE: one SLAC association from the command line, as the
// vehicle or as the supply equipment, with the association machines.
//
// The machines are written for a node of the application bus, so the run
// builds a minimal one ("CLI"; process name "cli"): its endpoints bind the
// loopback address only (ROUTER 51600, PUB 49600, SUB 49601), since the
// run never serves the bus, and a port in use ends the run before any
// frame. The node's channel prints each readiness report: "Connected!"
// (up), "Association failed!" (a step failed), "Association aborted!".
// The whole association runs on the main thread inside `link_start`;
// whatever happens, the machine is then told to abort and its link is
// ended. Status: 0 when the machine reached Matched, 1 otherwise; a
// SIGINT, SIGTERM or SIGQUIT once the node exists is the node's soft exit
// (status 0).
//
// Linked only into the companion program (companion.hpp).
#pragma once

#include <optional>
#include <string>

#include "nerio/mstar/cli_parser.hpp"
#include "nerio/mstar/modem_session.hpp"

namespace nerio::mstar::cli {

// The readiness report's line.
std::string dlink_ready_line(std::optional<bool> ready);

// Uses the session's link only for its interface name: each machine opens
// a link of its own there.
void do_slac(ModemSession& session, const Args& args);

}  // namespace nerio::mstar::cli
