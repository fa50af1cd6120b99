// Fuzzes the decoding of control-pilot traces (the text given to
// decode-trace and get-cp --trace): any text gives measurements or an
// ordinary error.
#include <cstdint>
#include <string_view>

#include "nerio/slac/mmes/pwm_measurements.hpp"
#include "nerio/utils/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view trace(reinterpret_cast<const char*>(data), size);
    try {
        (void)nerio::slac::mmes::PWM_Measurements::from_trace(trace);
    } catch (const nerio::Error&) {
    }
    return 0;
}
