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
// The power line is shared: other vehicles, chargers and their modems hear
// every broadcast. So every frame an exchange awaits first gets a run test,
// before the checks above: a RunID other than the session's prints
// "Received wrong RunID %s", a source other than the expected station prints
// one line naming it ("Skipping CM_SLAC_MATCH.CNF from 02:00:00:00:00:77: not
// the charger of this run"), and the frame is skipped; the wait goes on. The
// sources tested: the charger takes a parameter request only from a valid
// vehicle address (is_vehicle_address), sounds and the match request only
// from the session's PEV_MAC and attenuation profiles only from the local
// modem (Link::modem, when known); the vehicle takes a match confirmation
// only from the session's EVSE_MAC; cm_set_key takes its confirmation only
// from the local modem. The vehicle takes the parameter confirmation and the
// characterisation from any station.
//
// Time-outs are milliseconds, NO_TIMEOUT (-1) without limit: the deadline of
// the exchange's reading, set when it begins and never restarted by a frame
// read; once it has passed, no further frame is read, however many are
// queued (the first read of an exchange still takes a frame already there).
// The vehicle's exchanges and cm_set_key skip frames of another kind
// ("Skipping unexpected message") and read on until the deadline; the
// charger's single-read exchanges end with false on such a frame. A deadline
// that passes raises TimeoutError out of the exchange. Windows and deadlines
// run on the steady clock.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/slac/protocol.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/output.hpp"

namespace nerio::slac {

// What an exchange runs on besides its session and link: the clock (time
// stamps, windows, pauses), the random source (sounding payloads) and the
// stream the trace goes to.
struct ExchangeEnv {
    ExchangeEnv()
        : ExchangeEnv(utils::system_clock(), utils::system_random(), utils::checked_stdout()) {}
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

// A station the charger may answer (and later hand the key to): a unicast
// address (group bit, the lowest bit of the first byte, clear), not all-zero,
// and none of the charger's own, its modem's (when known) or the local
// management address 00:B0:52:00:00:01. Locally administered addresses are
// valid: vehicles may use random ones.
bool is_vehicle_address(const MacAddress& address, const Link& link);

// The two fixed nonces of every key-setting request.
inline constexpr uint32_t SLAC_CM_SETKEY_MYNOUNCE = 0xAAAAAAAA;
inline constexpr uint32_t SLAC_CM_SETKEY_YOURNOUNCE = 0x00000000;

// Writes the session's NID and NMK into the local modem (CM_SET_KEY.REQ to
// the link's management peer, key masked in the trace) and reads until the
// modem's CM_SET_KEY.CNF, skipping other frames ("Skipping unexpected
// message") within the deadline: true for RESULT 0 (success); false with
// "Device refused request" for another RESULT. No time stamp.
bool cm_set_key(Session& session, Link& link, double timeout = NO_TIMEOUT,
                const ExchangeEnv& env = {});

// --- vehicle side -----------------------------------------------------------
// Results: true (done), false (a check failed); an attempt that read nothing
// usable before its deadline raises TimeoutError (the caller tries again).

// CM_SLAC_PARAM.REQ out, CM_SLAC_PARAM.CNF in; stores NUM_SOUNDS, TIME_OUT,
// FORWARDING_STA.
std::optional<bool> pev_cm_slac_param(Session& session, Link& link, double timeout = NO_TIMEOUT,
                                      const ExchangeEnv& env = {});
// Three CM_START_ATTEN_CHAR.IND, 20 ms apart; true.
bool pev_cm_start_atten_char(Session& session, Link& link, double timeout = NO_TIMEOUT,
                             const ExchangeEnv& env = {});
// Ten CM_MNBC_SOUND.IND with CNT 9 down to 0 and random RND, 20 ms apart; true.
bool pev_cm_mnbc_sound(Session& session, Link& link, double timeout = NO_TIMEOUT,
                       const ExchangeEnv& env = {});
// CM_ATTEN_CHAR.IND in (stores EVSE_MAC, NUM_SOUNDS, NumGroups, AAG),
// CM_ATTEN_CHAR.RSP out.
std::optional<bool> pev_cm_atten_char(Session& session, Link& link, double timeout = NO_TIMEOUT,
                                      const ExchangeEnv& env = {});
// CM_SLAC_MATCH.REQ out, CM_SLAC_MATCH.CNF in; stores NID and NMK.
std::optional<bool> pev_cm_slac_match(Session& session, Link& link, double timeout = NO_TIMEOUT,
                                      const ExchangeEnv& env = {});

// --- supply-equipment side -----------------------------------------------
// Results: true (done) or false (a check failed, or nothing usable read).

// CM_SLAC_PARAM.REQ in (stores PEV_MAC, RunID), CM_SLAC_PARAM.CNF out.
bool evse_cm_slac_param(Session& session, Link& link, double timeout = NO_TIMEOUT,
                        const ExchangeEnv& env = {});
// CM_START_ATTEN_CHAR.IND in; stores NUM_SOUNDS, TIME_OUT, FORWARDING_STA.
bool evse_cm_start_atten_char(Session& session, Link& link, double timeout = NO_TIMEOUT,
                              const ExchangeEnv& env = {});
// What the charger's wait for the start indication came to.
enum class StartWait {
    started,    // the run's start indication, stored as evse_cm_start_atten_char does
    restarted,  // a new parameter request, answered as evse_cm_slac_param does
    nothing,    // an unexpected frame or a failed check (printed)
};
// evse_cm_start_atten_char, except that a parameter request from a valid
// vehicle address meanwhile starts the run again: its PEV_MAC and RunID
// replace the session's and a new confirmation is sent. So a vehicle whose
// first requests went unanswered (another station's request came first) is
// still served.
StartWait evse_cm_start_atten_char_or_restart(Session& session, Link& link,
                                              double timeout = NO_TIMEOUT,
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
bool evse_cm_slac_match(Session& session, Link& link, double timeout = NO_TIMEOUT,
                        const ExchangeEnv& env = {});

}  // namespace nerio::slac
