// The exchanges of a SLAC association (ISO 15118-3), vehicle (PEV) side and
// supply-equipment (EVSE) side, and the key-setting exchange both use.
//
// Each exchange works on the association's Session and the open link to the
// local modem, builds, prints and sends its messages with the association
// codec (protocol.hpp), reads and checks the answers, and writes a protocol
// trace: arrow lines ("---> CM_SLAC_PARAM.REQ", "<--- CM_SLAC_PARAM.CNF"),
// the messages' text forms, and timing lines of a label, the milliseconds
// between the last two time stamps (shortest float text) and the protocol's
// limit ("TP_match_response: 12.5 (100ms max)"). The limits are printed,
// never enforced.
//
// Checks run in a fixed order; in a single-read exchange the first failing
// one prints "Received wrong <field> <value>" and ends it with false, and
// nothing is written into the session unless every check passed. In the two
// windowed exchanges of the supply equipment (sounding, characterisation) a
// frame that fails a check or is unexpected is skipped and the window reads
// on.
//
// Time-outs are milliseconds per wait for a frame, -1 without limit; a wait
// that runs out raises TimeoutError out of the exchange. Windows and
// deadlines run on the steady clock.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/slac/protocol.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/utils/clock.hpp"

namespace nerio::slac {

// What an exchange runs on besides its session and link: the clock (time
// stamps, windows, pauses), the random source (sounding payloads) and the
// stream the trace goes to.
struct ExchangeEnv {
    ExchangeEnv() : ExchangeEnv(utils::system_clock(), utils::system_random(), std::cout) {}
    ExchangeEnv(utils::Clock& c, utils::RandomSource& r, std::ostream& o)
        : clock(c), random(r), out(o) {}

    utils::Clock& clock;
    utils::RandomSource& random;
    std::ostream& out;
};

// One time stamp of the trace: the wall clock (seconds since the epoch) and
// the steady clock at the same moment; intervals are steady differences.
struct TimeStamp {
    double wall;
    double steady;
};

// The process-wide time stamps the exchanges of both sides append to; the
// system never clears them (the first parameter request of a process prints
// no interval line, a later one measures from the last stamp before it).
std::vector<TimeStamp>& times();
// Empties the stamps (tests start from a fresh process's state with it).
void reset_times();

// The two fixed nonces of every key-setting request.
inline constexpr uint32_t SLAC_CM_SETKEY_MYNOUNCE = 0xAAAAAAAA;
inline constexpr uint32_t SLAC_CM_SETKEY_YOURNOUNCE = 0x00000000;

// Writes the session's NID and NMK into the local modem (CM_SET_KEY.REQ to
// the link's management peer, key masked in the trace) and reads exactly one
// frame: true for a CM_SET_KEY.CNF with RESULT 0; false with "Device refused
// request" for another RESULT, with "Skipping unexpected message" for any
// other frame. No time stamp.
bool cm_set_key(Session& session, Link& link, double timeout = -1, const ExchangeEnv& env = {});

// --- vehicle side -----------------------------------------------------------
// Results: true (done), false (a check failed), none (nothing usable read:
// "Skipping unexpected message"; the caller tries again).

// CM_SLAC_PARAM.REQ out, CM_SLAC_PARAM.CNF in; stores NUM_SOUNDS, TIME_OUT,
// FORWARDING_STA.
std::optional<bool> pev_cm_slac_param(Session& session, Link& link, double timeout = -1,
                                      const ExchangeEnv& env = {});
// Three CM_START_ATTEN_CHAR.IND, 20 ms apart; true.
bool pev_cm_start_atten_char(Session& session, Link& link, double timeout = -1,
                             const ExchangeEnv& env = {});
// Ten CM_MNBC_SOUND.IND with CNT 9 down to 0 and random RND, 20 ms apart; true.
bool pev_cm_mnbc_sound(Session& session, Link& link, double timeout = -1,
                       const ExchangeEnv& env = {});
// CM_ATTEN_CHAR.IND in (stores EVSE_MAC, NUM_SOUNDS, NumGroups, AAG),
// CM_ATTEN_CHAR.RSP out.
std::optional<bool> pev_cm_atten_char(Session& session, Link& link, double timeout = -1,
                                      const ExchangeEnv& env = {});
// CM_SLAC_MATCH.REQ out, CM_SLAC_MATCH.CNF in; stores NID and NMK.
std::optional<bool> pev_cm_slac_match(Session& session, Link& link, double timeout = -1,
                                      const ExchangeEnv& env = {});

// --- supply-equipment side -----------------------------------------------
// Results: true (done) or false (a check failed, or nothing usable read).

// CM_SLAC_PARAM.REQ in (stores PEV_MAC, RunID), CM_SLAC_PARAM.CNF out.
bool evse_cm_slac_param(Session& session, Link& link, double timeout = -1,
                        const ExchangeEnv& env = {});
// CM_START_ATTEN_CHAR.IND in; stores NUM_SOUNDS, TIME_OUT, FORWARDING_STA.
bool evse_cm_start_atten_char(Session& session, Link& link, double timeout = -1,
                              const ExchangeEnv& env = {});
// The sounding window: 1.15 s from the last stamp (the start indication),
// sounds and attenuation profiles counted and the profiles summed per group;
// ends early once NUM_SOUNDS sounds and NUM_SOUNDS profiles were counted or
// at the first accepted profile after the sound with CNT 0. Then AAG holds
// the per-group means (halves to even) over `sounds` profiles; false when no
// profile was accepted. At most 255 profiles are counted and summed (the
// most CM_ATTEN_CHAR.IND can report); later ones are printed and skipped.
bool evse_cm_mnbc_sound(Session& session, Link& link, const ExchangeEnv& env = {});
// CM_ATTEN_CHAR.IND out, then the first valid CM_ATTEN_CHAR.RSP within
// 0.2 s; true when its Result is 0.
bool evse_cm_atten_char(Session& session, Link& link, const ExchangeEnv& env = {});
// CM_SLAC_MATCH.REQ in (stores PEV_MAC), CM_SLAC_MATCH.CNF out with the
// session's NID and NMK.
bool evse_cm_slac_match(Session& session, Link& link, double timeout = -1,
                        const ExchangeEnv& env = {});

}  // namespace nerio::slac
