// Fuzzes the configuration reader: any file gives sections or a reader
// error, and every value read back either interpolates or raises an
// interpolation error, never a crash or an unbounded expansion. Every such
// error reports on one line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"

namespace {

void check_one_line(const nerio::Error& e) {
    if (nerio::describe_error(e).find_first_of("\r\n") != std::string::npos) std::abort();
}

}  // namespace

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
                } catch (const nerio::InterpolationError& e) {
                    check_one_line(e);
                }
            }
        }
    } catch (const nerio::Error& e) {
        // refused with an error of its own, as it must be
        check_one_line(e);
    }
    return 0;
}
