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
// The frames come from the SLAC catalogue (nerio/slac/mmes/slac.hpp); the
// pacing of the periodic sends is a loop over an injected clock, and the
// key-setting exchange runs on any link, so that all are checked without a
// socket or real sleeps.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mac_address.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/clock.hpp"

namespace nerio::mstar::cli {

// How long `set-nmk` waits for the modem's answer, in seconds.
inline constexpr double SET_NMK_ANSWER_WAIT = 1.0;

// --- texts -----------------------------------------------------------------

// The bytes of a key given as hex digits, two per byte, either case, nothing
// else. ValueError "not a hexadecimal digit at position N" at the first
// character that does not fit, "an odd number of hexadecimal digits (two
// make a byte)" when the last digit has no partner.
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

// Sends frames at a fixed period: builds and encodes a frame, waits on the
// clock's steady time until `period_s` after the end of the previous send
// (the first frame goes out at once; a period of 0 or less never waits),
// sends it. Runs `count` times, or without end when none is given.
void send_periodically(double period_s, const std::function<slac::mmes::Message()>& build,
                       const std::function<void(std::span<const uint8_t>)>& send,
                       const utils::Clock& clock = utils::system_clock(),
                       std::optional<uint64_t> count = std::nullopt);

// --- the commands on a link --------------------------------------------------

// How set_nmk ended.
enum class SetNmkEnding { no_answer, unexpected_message, done };

// Sets a key in the local modem: the key from `nmk_hex` (random from `random`
// when none or empty), its key and NID lines on `out`, the request,
// a wait of up to 1 s for the answer and one of its three endings. A
// confirmation whose RESULT is not 0 still prints "Set key done" and sends
// the indication, with a warning on stderr that names the result.
SetNmkEnding set_nmk(slac::Link& link, const std::optional<std::string>& nmk_hex,
                     std::FILE* out = stdout, utils::RandomSource& random = utils::system_random());

// Prints the line of every attenuation profile received; never returns.
[[noreturn]] void measure_attenuation(slac::Link& link, std::FILE* out = stdout);

}  // namespace nerio::mstar::cli
