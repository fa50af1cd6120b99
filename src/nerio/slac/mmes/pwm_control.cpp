/*
 * Sends the modem its control-pilot measurement requests over a borrowed link and turns the
 * answers into PWM_Measurements records. Requests are built from the catalogue of load() and go
 * through request_confirmation, which either waits without limit or hands messages to a take
 * callback until a deadline. The statistics layout is a separate choice:
 * set_pwm_measurements_format writes it into the shared registry mme_types(), so it has to match
 * the firmware before statistics are decoded. Both readers end in measurements_of, which decides
 * what a received message means.
 */
#include "nerio/slac/mmes/pwm_control.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes::mstar {
namespace {

logging::Logger& logger() {
    static logging::Logger& l = logging::get_logger("nerio.slac.mmes.mstar");
    return l;
}

constexpr char kNotResponding[] = "MStar chip not responding with expected message";

// Empty pieces are kept and the result has at least one element: "2..6" gives "2", "" and "6", and
// an empty text gives one empty piece. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        out.push_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// The two trailing zeros fill VOLTAGE_CALIBRATION_SLOPE and VOLTAGE_CALIBRATION_OFFSET, so the
// order of the list must follow the field order of the class.
Message set_conf_request(const Link& link, uint8_t op_code, uint8_t mode, uint8_t push_pull,
                         Integer period, Integer frequency_threshold, Integer duty_cycle_threshold,
                         Integer voltage_threshold) {
    const auto& vs = load();
    return build_request(link, vs.VS_SET_PWM_CONF__REQ,
                         {op_code, mode, push_pull, period, frequency_threshold,
                          duty_cycle_threshold, voltage_threshold, 0, 0});
}

void configure_without_limit(Link& link, const Message& request, const char* failure) {
    const auto& vs = load();
    const Message cnf = request_confirmation(link, request, vs.VS_SET_PWM_CONF__CNF);
    if (cnf.uint("RESULT") != 0) throw RuntimeError(failure);
}

// Compares with both layouts by class identity, so a message counts as statistics whichever layout
// the registry holds at the moment.
bool is_statistics(const Message& m) {
    const auto& vs = load();
    return m.is(vs.VS_GET_PWM_STATS__CNF) || m.is(vs.VS_GET_PWM_STATS__IND) ||
           m.is(vs.VS_GET_PWM_STATS_OLD__CNF) || m.is(vs.VS_GET_PWM_STATS_OLD__IND);
}

}  // namespace

// The base class is initialised before packet_, so the text is taken from the packet before it is
// moved away.
UnexpectedResponse::UnexpectedResponse(std::optional<Message> packet)
    : RuntimeError("Got unexpected response: " + (packet ? packet->text() : std::string("None"))),
      packet_(std::move(packet)) {}

PwmLayout pwm_layout_of_version(std::string_view version) {
    const auto pieces = split(version, '-');
    if (pieces.size() < 2)
        throw IndexError(text::quoted_shown(version) + " has no '-' before a version number");
    // The numbers compare by value, whatever their length.
    std::vector<text::DecimalInteger> sequence;
    for (std::string_view part : split(pieces[1], '.'))
        sequence.push_back(text::parse_decimal_integer(part));
    const std::vector<text::DecimalInteger> threshold(PWM_FORMAT_THRESHOLD_VERSION.begin(),
                                                      PWM_FORMAT_THRESHOLD_VERSION.end());
    if (std::lexicographical_compare(threshold.begin(), threshold.end(), sequence.begin(),
                                     sequence.end()))
        return PwmLayout::new_layout;
    if (sequence != threshold) return PwmLayout::old_layout;
    return pieces.size() == 2 ? PwmLayout::old_layout : PwmLayout::new_layout;
}

void set_pwm_measurements_format(std::optional<std::string_view> version) {
    const auto& vs = load();
    MessageRegistry& registry = mme_types();
    if (!version || version->empty()) {
        // The confirmation goes first; when its entry is absent the exception leaves the
        // indication's entry untouched.
        for (uint16_t key : {PWM_STATS_CNF_KEY, PWM_STATS_IND_KEY})
            if (!registry.remove(key)) throw KeyError(std::to_string(key));
        return;
    }
    // The version is parsed in full before the first set(), so a malformed text throws while the
    // registry is still unchanged. Both keys then get the same layout.
    if (pwm_layout_of_version(*version) == PwmLayout::new_layout) {
        registry.set(PWM_STATS_CNF_KEY, vs.VS_GET_PWM_STATS__CNF);
        registry.set(PWM_STATS_IND_KEY, vs.VS_GET_PWM_STATS__IND);
    } else {
        registry.set(PWM_STATS_CNF_KEY, vs.VS_GET_PWM_STATS_OLD__CNF);
        registry.set(PWM_STATS_IND_KEY, vs.VS_GET_PWM_STATS_OLD__IND);
    }
}

void enable_pwm_measurements(Link& link, double timeout, const utils::Clock& clock) {
    const auto& vs = load();
    std::optional<Message> cnf;
    // Returning false means keep waiting. Messages that are not from the local modem are skipped
    // without a log line; other mismatches, including frames of an unknown kind (none), are logged
    // first.
    const auto take = [&](std::optional<Message>& m) {
        if (m && !from_local_modem(link, *m)) return false;
        if (!m || !m->is(vs.VS_SET_PWM_CONF__CNF)) {
            logger().info("Ignoring unexpected message type: {}",
                          m ? m->class_name() : std::string("None"));
            return false;
        }
        // The confirmation is moved out of the callback's argument because RESULT is read only
        // after the wait has ended.
        cnf = std::move(m);
        return true;
    };
    if (!request_confirmation(link, set_conf_request(link, 3, 1, 0, 0, 0, 0, 0), take, timeout,
                              clock))
        throw RuntimeError(kNotResponding);
    if (cnf->uint("RESULT") != 0)
        throw RuntimeError("MStar chip replied it did not succeed enabling PWM measurements");
}

void enable_pwm_push(Link& link, const text::DecimalInteger& period_ms,
                     const text::DecimalInteger& frequency_threshold, double duty_cycle_threshold,
                     int64_t voltage_counts_threshold) {
    const auto& vs = load();
    // The period and frequency threshold may have any number of digits; field_integer brings them
    // into the range of their fields before a request is built.
    const Integer period = vs.VS_SET_PWM_CONF__REQ.field_integer("PERIOD", period_ms);
    const Integer frequency =
        vs.VS_SET_PWM_CONF__REQ.field_integer("FREQUENCY_THRESHOLD", frequency_threshold);
    // The field counts tenths of a percent: 2.5 % is sent as 25, and 0.25 % gives 2.5, which
    // rounds to the even 2.
    const auto tenths = text::nearest_int64(duty_cycle_threshold * 10);  // halves to even
    if (!tenths)
        throw ValueError("duty-cycle threshold out of range: " +
                         text::float_repr(duty_cycle_threshold));
    configure_without_limit(
        link,
        set_conf_request(link, 63, 1, 1, period, frequency, *tenths, voltage_counts_threshold),
        "MStar chip replied it did not succeed enabling PWM measurement push");
}

void disable_pwm_measurements(Link& link) {
    configure_without_limit(link, set_conf_request(link, 1, 0, 0, 0, 0, 0, 0),
                            "MStar chip replied it did not succeed disabling PWM measurement push");
}

PWM_Measurements get_pwm_measurements(Link& link, double timeout, bool /*silent*/,
                                      const utils::Clock& clock) {
    const auto& vs = load();
    std::optional<PWM_Measurements> measurements;
    // The record is built inside the callback, so a message that cannot become a measurement uses
    // up waiting time instead of ending the call.
    const auto take = [&](std::optional<Message>& m) {
        if (m && !from_local_modem(link, *m)) return false;
        try {
            measurements.emplace(measurements_of(std::move(m)));
            return true;
        } catch (const RuntimeError&) {
            // A restarted modem or an unrelated message only delays the answer.
            return false;
        }
    };
    if (!request_confirmation(link, build_request(link, vs.VS_GET_PWM_STATS__REQ), take, timeout,
                              clock))
        throw RuntimeError(kNotResponding);
    return std::move(*measurements);
}

// No callback filters here: the next message is the answer, and an unsuitable one reaches the
// caller as an exception.
PWM_Measurements read_pwm_measurements(Link& link, bool /*silent*/) {
    return measurements_of(read_message(link));
}

PWM_Measurements measurements_of(std::optional<Message> m) {
    const auto& vs = load();
    if (m && is_statistics(*m)) return PWM_Measurements(*m);
    // Only a status confirmation with UPTIME 0 or 1 signals a restart; one with 2 or more falls
    // through to UnexpectedResponse, which takes over the message.
    if (m && m->is(vs.VS_GET_STATUS__CNF) && m->uint("UPTIME") < 2) throw PLCFirmwareRebooted(*m);
    throw UnexpectedResponse(std::move(m));
}

}  // namespace nerio::slac::mmes::mstar
