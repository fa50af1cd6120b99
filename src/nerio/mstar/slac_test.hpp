// The SLAC test commands: single SLAC and HomePlug messages put on the power
// line, or watched for, without running an association.
//
//   sound      CM_MNBC_SOUND__IND broadcast at a fixed period (CNT 9, RunID
//              00..07, fresh random RND in every frame)
//   slac-req   CM_SLAC_PARAM__REQ broadcast at a fixed period (fresh random
//              RunID in every frame)
//   meas-attn  "Avg Attn: <mean> dB" for every CM_ATTEN_PROFILE__IND received
//   set-nmk    CM_SET_KEY__REQ with a given or random key, then, once the
//              modem has confirmed, CM_UNASSOCIATED_STA__IND with the key's NID
//
// The frames are built by pure functions over their inputs (own address,
// random source), and the pacing of the periodic sends by a loop over an
// injected clock, so that both are checked without a link or real sleeps.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nerio/slac/control_sap.hpp"
#include "nerio/slac/mac_address.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/slac.hpp"

namespace nerio::mstar::cli {

// Values of the sounding frame of `sound`.
inline constexpr uint8_t SOUND_CNT = 9;
// MYNOUNCE of every key-setting request of `set-nmk` (a fixed value: the
// command never checks the modem's answer against it).
inline constexpr uint32_t SET_NMK_MYNOUNCE = 0x4E4D4B31;
// How long `set-nmk` waits for the modem's answer, in seconds.
inline constexpr double SET_NMK_ANSWER_WAIT = 1.0;

// Fills the bytes with random values, each uniform over 0..255.
using RandomBytes = std::function<void(std::span<uint8_t>)>;

// The operating system's cryptographic source (getrandom(2)); for keys.
// OSError when the system refuses.
void os_random_bytes(std::span<uint8_t> out);
// An ordinary generator seeded once per process from the system; for run
// identifiers and sounding payloads, which need no secrecy.
void fast_random_bytes(std::span<uint8_t> out);

// --- frames ----------------------------------------------------------------

// A sounding indication from `host` to the broadcast address: application
// and security type 0, SenderID 17 zero bytes, CNT 9, RunID 00 01 .. 07,
// RSVD 8 zero bytes, RND 16 bytes from `random`.
slac::mmes::Message sounding_frame(const slac::MacAddress& host, const RandomBytes& random);

// A SLAC parameter request from `host` to the broadcast address: application
// and security type 0, RunID 8 bytes from `random`.
slac::mmes::Message slac_param_request(const slac::MacAddress& host, const RandomBytes& random);

// The key-setting request for `key` with its network identifier `nid`:
// KEYTYPE 1, MYNOUNCE SET_NMK_MYNOUNCE, YOURNOUNCE 0, PID 4, PRN 0, PMN 0,
// CCOCAP 0, NEWEKS 1, NEWKEY the key. A key of another length than 16 bytes
// makes a message that cannot be encoded.
slac::mmes::Message set_key_request(const slac::MacAddress& host, const slac::MacAddress& destination,
                                    std::span<const uint8_t> nid, std::span<const uint8_t> key);

// The unassociated-station indication with the network identifier, CCOCAP 0.
slac::mmes::Message unassociated_sta_indication(const slac::MacAddress& host,
                                                const slac::MacAddress& destination,
                                                std::span<const uint8_t> nid);

// --- texts -----------------------------------------------------------------

// The bytes of a key given as hex digits, two per byte, either case, nothing
// else. ValueError "non-hexadecimal number found in fromhex() arg at
// position N" at the first character that does not fit (for an odd number
// of digits: N is the length).
slac::Bytes parse_hex_key(std::string_view text);

// A key line of `set-nmk`: the label as it stands ("NMK: %s"), the bytes as
// upper-case pairs joined by ':', and the bytes as lower-case digits in a
// byte-string literal, separated by one blank:
//   NMK: %s 00:11:22 b'001122'
std::string key_line(std::string_view label, std::span<const uint8_t> bytes);

// "Avg Attn: <mean> dB" for an attenuation profile: the mean of all 58 AAG
// values whatever NumGroups says, in the shortest round-trip form (20.0,
// 37.5); none for any other message.
std::optional<std::string> attenuation_line(const slac::mmes::Message& message);

// --- pacing ------------------------------------------------------------------

// The clock of the periodic sends: seconds on a steady clock, and a sleep of
// that many seconds.
struct PacingClock {
    std::function<double()> now;
    std::function<void(double)> sleep;
};

// The process's steady clock and the interruptible sleep (Ctrl-C ends it with
// nerio::Interrupted).
PacingClock steady_pacing_clock();

// Sends frames at a fixed period: builds and encodes a frame, waits until
// `period_s` after the end of the previous send (the first frame goes out at
// once; a period of 0 or less never waits), sends it. Runs `count` times, or
// without end when none is given.
void send_periodically(double period_s, const std::function<slac::mmes::Message()>& build,
                       const std::function<void(std::span<const uint8_t>)>& send, const PacingClock& clock,
                       std::optional<uint64_t> count = std::nullopt);

// --- the commands on a link --------------------------------------------------

// How set_nmk ended.
enum class SetNmkEnding { no_answer, unexpected_message, done };

// Sets a key in the local modem: the key from `nmk_hex` (random from the OS
// source when none or empty), its key and NID lines on `out`, the request,
// a wait of up to 1 s for the answer and one of its three endings. A
// confirmation whose RESULT is not 0 still prints "Set key done" and sends
// the indication, with a warning on stderr that names the result.
SetNmkEnding set_nmk(slac::ControlSAP& link, const std::optional<std::string>& nmk_hex, std::FILE* out = stdout);

// Prints the line of every attenuation profile received; never returns.
[[noreturn]] void measure_attenuation(slac::ControlSAP& link, std::FILE* out = stdout);

}  // namespace nerio::mstar::cli
