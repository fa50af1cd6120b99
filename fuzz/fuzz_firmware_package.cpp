// Fuzzes the firmware package reader of flash-firmware: any file is a
// checked package whose members read, or an ordinary error.
#include <cstdint>

#include "fuzz_support.hpp"
#include "nerio/mstar/firmware_package.hpp"
#include "nerio/utils/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvexa::fuzz::MemoryFile file(data, size);
    try {
        const nerio::mstar::cli::ZipArchive archive(file.path());
        const auto package = nerio::mstar::cli::check_firmware_package(archive);
        for (std::size_t i = 0; i < package.index.size(); ++i) (void)archive.read(package.index[i]);
    } catch (const nerio::Error&) {
    }
    return 0;
}
