// Fuzzes the configuration reader: any file gives sections or a reader
// error, and every value read back either interpolates or raises an
// interpolation error, never a crash or an unbounded expansion.
#include <cstdint>

#include "fuzz_support.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvexa::fuzz::MemoryFile file(data, size);
    nerio::utils::ConfigParser cfg;
    try {
        cfg.read(file.path());
        for (const auto& section : cfg.sections()) {
            auto view = cfg[section];
            for (const auto& key : view.keys()) {
                try {
                    (void)view.get(key);
                } catch (const nerio::InterpolationError&) {
                }
            }
        }
    } catch (const nerio::Error&) {
        // refused with an error of its own, as it must be
    }
    return 0;
}
