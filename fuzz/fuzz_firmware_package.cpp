// Fuzzes the firmware package reader of flash-firmware: any file is a
// checked package holding its members' bytes, or an ordinary error.
#include <cstdint>

#include "fuzz_support.hpp"
#include "nerio/mstar/firmware_package.hpp"
#include "nerio/utils/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvexa::fuzz::MemoryFile file(data, size);
    try {
        const nerio::mstar::cli::ZipArchive archive(file.path());
        (void)nerio::mstar::cli::check_firmware_package(archive);
    } catch (const nerio::Error&) {
    }
    return 0;
}
