// Byte-addressed access to a 24Cxx serial I2C EEPROM through the kernel's
// sysfs I2C interface.
//
// An `EEPROM` stands for one chip (type, bus, 7-bit address). On first use it
// makes sure the kernel has a client device for the chip, instantiating one
// through the bus adapter's `new_device` file when needed, and then works on
// the client's `eeprom` file with plain system calls. Every failure of that
// layer is an `EEPROMError`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"

namespace brisolt::system::eeprom {

using nerio::EEPROMError;
using Bytes = std::vector<std::uint8_t>;

// The sysfs I2C device directory: the environment variable
// SYSFS_I2C_DEVICES_DIR as it was when the program started, else
// "/sys/bus/i2c/devices". A later change of the environment has no effect.
extern const std::filesystem::path SYSFS_I2C_DEVICES_DIR;

// The directory that a value of the environment variable names (none: the
// kernel's own directory).
std::filesystem::path sysfs_i2c_devices_dir_from(const char* env_value);

// The supported chip types and their sizes in bytes, smallest first.
inline constexpr std::pair<std::string_view, std::uint32_t> EEPROM_TYPES[] = {
    {"24c00", 16},       {"24c01", 128},    {"24c02", 256},    {"24c04", 512},
    {"24c08", 1024},     {"24c16", 2048},   {"24c32", 4096},   {"24c64", 8192},
    {"24c128", 16384},   {"24c256", 32768}, {"24c512", 65536}, {"24c1024", 131072},
    {"24c2048", 262144},
};

// The size of a chip type; none for a type that is not supported.
std::optional<std::uint32_t> eeprom_type_size(std::string_view dev_type);

class EEPROM {
  public:
    // Checks the type and that the bus adapter exists under `devices_dir`;
    // touches nothing in the kernel. Errors: "Invalid dev_type: <type>",
    // "Invalid i2c_bus: <bus>".
    EEPROM(std::string_view dev_type, int i2c_bus, int i2c_addr,
           std::filesystem::path devices_dir = SYSFS_I2C_DEVICES_DIR);
    virtual ~EEPROM();  // closes; an error of that close is dropped

    EEPROM(const EEPROM&) = delete;
    EEPROM& operator=(const EEPROM&) = delete;

    // The kernel's client name: "<bus>-<address as 4 lower-case hex digits>".
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    std::uint32_t size() const { return size_; }
    int bus() const { return bus_; }
    int address() const { return addr_; }
    bool is_open() const { return fd_.has_value(); }

    // Makes sure the client device exists, opens its `eeprom` file for
    // reading and writing and returns the descriptor. When a descriptor is
    // already held, returns it (never a second one).
    int open();
    // Closes the held descriptor, if any. The descriptor is released even
    // when the system reports an error for the close (the error is raised).
    void close();

    // `size` bytes from byte address `addr`. The range must lie within the
    // chip (a negative address passes that check and fails at the seek).
    Bytes read(std::int64_t size, std::int64_t addr = 0);
    // Writes all of `data` from byte address `addr`; returns its length.
    std::size_t write(std::span<const std::uint8_t> data, std::int64_t addr = 0);

    // Registers the chip with the kernel through the adapter's `new_device`.
    void create_device();
    // Removes the chip's client device through the adapter's `delete_device`
    // (only when the client directory is known and exists).
    void delete_device();

    // Scoped use: opens on construction, closes when the scope ends, also
    // when it ends with an error (which passes on). `close()` on the scope
    // reports an error of the close; the destructor drops it.
    class Scope {
      public:
        explicit Scope(EEPROM& device) : device_(&device) { device_->open(); }
        ~Scope() {
            if (device_) {
                try {
                    device_->close();
                } catch (const nerio::Error&) {
                }
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        EEPROM& operator*() const { return *device_; }
        EEPROM* operator->() const { return device_; }
        void close() {
            EEPROM* d = std::exchange(device_, nullptr);
            if (d) d->close();
        }

      private:
        EEPROM* device_;
    };
    Scope scoped() { return Scope(*this); }

  private:
    // The held descriptor, else the result of a first `open()`; an error of
    // that opening is reported under `context` ("EEPROM Read: ").
    int safe_fd(std::string_view context);

    std::string name_;
    std::string type_;
    std::uint32_t size_ = 0;
    std::optional<int> fd_;
    int bus_ = 0;
    std::filesystem::path devices_dir_;
    std::filesystem::path busdir_;
    int addr_ = 0;
    std::optional<std::filesystem::path> devdir_;
};

}  // namespace brisolt::system::eeprom
