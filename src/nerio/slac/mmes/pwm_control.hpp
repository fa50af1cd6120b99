// Control of the modem's control-pilot measurements: the choice of the
// statistics layout by firmware version, enabling (single requests or push)
// and disabling the measurements, and turning statistics messages into
// PWM_Measurements records.
//
// These are vendor operations (namespace mstar, beside the catalogue). They
// borrow the open link for one call and run on the caller's thread.
//
//   mstar::set_pwm_measurements_format(version_text);
//   mstar::enable_pwm_measurements(link);               // 1 s deadline
//   PWM_Measurements m = mstar::get_pwm_measurements(link);
//   mstar::disable_pwm_measurements(link);              // no time limit
//
// Deadlines are measured on the steady clock; a wait never blocks past its
// deadline, and a deadline already passed means no wait at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes::mstar {

using mmes::NoiseScores;
using mmes::PWM_Measurements;

// Registry keys of the statistics confirmation and indication.
inline constexpr uint16_t PWM_STATS_CNF_KEY = 0xA10D;
inline constexpr uint16_t PWM_STATS_IND_KEY = 0xA10E;
// Firmware versions above this one send the new statistics layout.
inline const std::vector<int64_t> PWM_FORMAT_THRESHOLD_VERSION{2, 6, 7, 1};

// A message that is neither statistics nor a restarted modem's status:
// "Got unexpected response: " and the message's text form (None for a frame
// of an unknown kind). A runtime error; keeps what was read.
class UnexpectedResponse : public RuntimeError {
  public:
    explicit UnexpectedResponse(std::optional<Message> packet);
    const char* kind() const noexcept override { return "RuntimeError"; }
    const std::optional<Message>& packet() const noexcept { return packet_; }

  private:
    std::optional<Message> packet_;
};

// Chooses the statistics layout the codec decodes, by the modem's firmware
// version text: none or empty removes both registry entries (KeyError when
// one is already absent, the confirmation's tried first); otherwise the
// second "-"-piece, read as dot-separated decimal integers of any length, is
// compared with 2.6.7.1 by value: higher gives the new layout, lower the old
// one, equal the old one when the text has exactly two "-"-pieces and the
// new one otherwise.
// IndexError for a text without "-", ValueError for a part that is not a
// decimal integer; the registry is then left as it was.
void set_pwm_measurements_format(std::optional<std::string_view> version);

// The layout of a version text, without touching the registry (the parsing
// and comparison of set_pwm_measurements_format; same errors).
PwmLayout pwm_layout_of_version(std::string_view version);

// Enables single measurements (OP_CODE 3, PWM_MODE 1) and waits until
// `timeout` seconds for the confirmation; other messages are logged at info
// level and skipped. RuntimeError "MStar chip replied it did not succeed
// enabling PWM measurements" for a RESULT other than 0, "MStar chip not
// responding with expected message" when the deadline passes.
void enable_pwm_measurements(Link& link, double timeout = 1,
                             const utils::Clock& clock = utils::system_clock());

// Enables pushed measurements (OP_CODE 63, PWM_MODE 1, PUSH_PULL 1) with the
// period in ms, the frequency threshold, the duty-cycle threshold in percent
// (sent in tenths, rounded half to even) and the voltage threshold in ADC
// counts; waits without limit for the confirmation. RuntimeError "MStar chip
// replied it did not succeed enabling PWM measurement push" for a RESULT
// other than 0. Values outside the 16-bit fields, of whatever size, fail
// with the field's range error before anything is sent.
void enable_pwm_push(Link& link, const text::DecimalInteger& period_ms,
                     const text::DecimalInteger& frequency_threshold, double duty_cycle_threshold,
                     int64_t voltage_counts_threshold);

// Disables the measurements (OP_CODE 1); waits without limit for the
// confirmation. RuntimeError "MStar chip replied it did not succeed
// disabling PWM measurement push" for a RESULT other than 0.
void disable_pwm_measurements(Link& link);

// Asks for one measurement and waits until `timeout` seconds for it: runtime
// errors of the reading (unexpected messages, a restarted modem) are dropped
// meanwhile; at the deadline RuntimeError "MStar chip not responding with
// expected message". `silent` has no effect.
PWM_Measurements get_pwm_measurements(Link& link, double timeout = 1, bool silent = true,
                                      const utils::Clock& clock = utils::system_clock());

// Reads the next message without time-out: statistics of either layout
// become a measurement; a status confirmation with UPTIME below 2 raises
// mstar::PLCFirmwareRebooted; anything else UnexpectedResponse. `silent` has
// no effect.
PWM_Measurements read_pwm_measurements(Link& link, bool silent = true);

// What read_pwm_measurements makes of a received message (none: a frame of an
// unknown kind).
PWM_Measurements measurements_of(std::optional<Message> message);

}  // namespace nerio::slac::mmes::mstar
