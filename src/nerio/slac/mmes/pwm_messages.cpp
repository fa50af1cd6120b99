// The measurement record over the vendor catalogue's statistics messages.
#include <limits>

#include "nerio/slac/mmes/mstar_catalogue.hpp"
#include "nerio/slac/mmes/pwm_measurements.hpp"

namespace nerio::slac::mmes {
namespace {

// Narrows the 64-bit value of a field to the width of its PwmStats member and throws instead of
// wrapping: as uint8_t, 255 passes and 256 is refused, where a bare cast would turn it into 0.
template <class T>
T field(const Message& m, std::string_view name) {
    const uint64_t v = m.uint(name);
    if (v > std::numeric_limits<T>::max())
        throw ValueError(std::string(name) + " does not fit its field: " + std::to_string(v));
    return static_cast<T>(v);
}

// The length is checked before any sample is copied and each sample before it is narrowed, so a
// returned array is complete and in the message's order.
PwmRawSamples raw(const Message& m, std::string_view name) {
    const auto& values = m[name].integers();
    if (values.size() != PWM_RAW_SAMPLES)
        throw ValueError(std::string(name) + " holds " + std::to_string(values.size()) +
                         " samples instead of 32");
    PwmRawSamples out{};
    for (std::size_t i = 0; i < PWM_RAW_SAMPLES; ++i) {
        const uint64_t v = values[i].as_uint();
        if (v > 0xFFFF)
            throw ValueError(std::string(name) +
                             " sample does not fit 16 bits: " + std::to_string(v));
        out[i] = static_cast<uint16_t>(v);
    }
    return out;
}

std::vector<Integer> integers(const PwmRawSamples& samples) {
    return {samples.begin(), samples.end()};
}

}  // namespace

PwmStats pwm_stats_of(const Message& m, PwmLayout layout) {
    PwmStats s;
    s.FREQUENCY = field<uint16_t>(m, "FREQUENCY");
    s.DUTY_CYCLE = field<uint16_t>(m, "DUTY_CYCLE");
    s.VOLTAGE = field<uint16_t>(m, "VOLTAGE");
    s.RESULT = field<uint8_t>(m, "RESULT");
    // An old-layout message has no raw arrays to read, so here they stay as PwmStats constructs
    // them.
    if (layout == PwmLayout::new_layout) {
        s.RAW_FREQUENCY = raw(m, "RAW_FREQUENCY");
        s.RAW_DUTY_CYCLE = raw(m, "RAW_DUTY_CYCLE");
        s.RAW_VOLTAGE = raw(m, "RAW_VOLTAGE");
    }
    return s;
}

Message pwm_stats_indication(const PwmStats& v) {
    const auto& vs = mstar::load();
    // The values carry no names, so their order alone assigns them to fields. It differs from the
    // order in a trace, where VOLTAGE precedes FREQUENCY and RESULT comes last.
    return vs.VS_GET_PWM_STATS__IND.make(
        MacAddress{}, MacAddress{},
        {mstar::MSTAR_OUI, v.RESULT, v.FREQUENCY, v.DUTY_CYCLE, v.VOLTAGE,
         integers(v.RAW_FREQUENCY), integers(v.RAW_DUTY_CYCLE), integers(v.RAW_VOLTAGE)});
}

PWM_Measurements::PWM_Measurements(const Message& message) {
    const auto& vs = mstar::load();
    const bool old =
        message.is(vs.VS_GET_PWM_STATS_OLD__CNF) || message.is(vs.VS_GET_PWM_STATS_OLD__IND);
    const PwmLayout layout = old ? PwmLayout::old_layout : PwmLayout::new_layout;
    build(layout, pwm_stats_of(message, layout));
    from_wire = message;
}

std::string PWM_Measurements::make_trace(const Message& from_wire) {
    return pwm_trace::encode(pwm_stats_of(from_wire, PwmLayout::new_layout));
}

PWM_Measurements PWM_Measurements::from_trace(std::string_view text) {
    // Goes through a rebuilt message because the constructor from plain values would leave
    // from_wire empty.
    return PWM_Measurements(pwm_stats_indication(pwm_trace::decode(text)));
}

}  // namespace nerio::slac::mmes
