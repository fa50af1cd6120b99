/*
 * Reaches one EEPROM chip through its bus adapter's control files and the client's `eeprom` file.
 * The constructor only resolves the type and the adapter directory; the first transfer or explicit
 * open creates the kernel client if its directory is absent and keeps one descriptor. Later
 * transfers share that descriptor and its file offset: each one checks its range, seeks, then
 * loops until the full count has moved, so concurrent calls on one object would disturb each
 * other. After a close, the next transfer opens the file again.
 */
#include "brisolt/system/eeprom/eeprom.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace brisolt::system::eeprom {

namespace fs = std::filesystem;

// Only a null pointer selects the default; a given value is taken as it is, without checking that
// the directory exists.
std::filesystem::path sysfs_i2c_devices_dir_from(const char* env_value) {
    return env_value ? fs::path(env_value) : fs::path("/sys/bus/i2c/devices");
}

// Initialised at run time, so static objects in other source files must not rely on it: the order
// between files is unspecified.
const std::filesystem::path SYSFS_I2C_DEVICES_DIR =
    sysfs_i2c_devices_dir_from(std::getenv("SYSFS_I2C_DEVICES_DIR"));

// The match is exact and case-sensitive: "24c32" gives 4096, "24C32" gives none.
std::optional<std::uint32_t> eeprom_type_size(std::string_view dev_type) {
    for (const auto& [type, size] : EEPROM_TYPES) {
        if (type == dev_type) return size;
    }
    return std::nullopt;
}

namespace {

bool is_dir(const fs::path& p) {
    // The error_code overload keeps a failed status query from throwing; it counts as "no".
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A failed system call as the EEPROM layer reports it: the error number and
// the context followed by the system's description of the number.
[[noreturn]] void throw_eeprom_os_error(std::string_view context, int err) {
    // The number comes in as a parameter because the formatting calls here may change errno.
    throw EEPROMError(fmt::format("{}{}", context, std::strerror(err)), err);
}

// Writes all of `text` to `fd`, retrying short writes and interrupted calls.
// Returns 0 or the error number.
int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero bytes accepted means no progress, so it becomes an error instead of an endless
        // loop.
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Whether [addr, addr + size) passes the chip's end (computed without
// overflow; a negative address is not caught here).
bool past_end(std::int64_t size, std::int64_t addr, std::uint32_t chip) {
    const auto c = static_cast<std::int64_t>(chip);
    // The size tests come first, so `c - size` stays within 0..c. On a 32768-byte chip, 64 bytes
    // at 32704 pass and at 32705 do not; zero bytes are accepted even at 32768.
    return size < 0 || size > c || addr > c - size;
}

}  // namespace

EEPROM::EEPROM(std::string_view dev_type, int i2c_bus, int i2c_addr,
               std::filesystem::path devices_dir)
    : devices_dir_(std::move(devices_dir)) {
    auto size = eeprom_type_size(dev_type);
    if (!size) throw EEPROMError(fmt::format("Invalid dev_type: {}", dev_type));
    type_ = std::string(dev_type);
    size_ = *size;
    busdir_ = devices_dir_ / fmt::format("i2c-{}", i2c_bus);
    if (!is_dir(busdir_)) throw EEPROMError(fmt::format("Invalid i2c_bus: {}", i2c_bus));
    bus_ = i2c_bus;
    addr_ = i2c_addr;
    // Bus 1 and address 0x57 give "1-0057", the client's directory name that open() looks for.
    name_ = fmt::format("{}-{:04x}", i2c_bus, i2c_addr);
}

EEPROM::~EEPROM() {
    try {
        close();
    } catch (const nerio::Error&) {
        // Nothing left to report to in a destructor; the descriptor is
        // released either way.
    }
}

// Does not test for an existing client; open() calls it only when the client directory is absent.
// The address is sent in decimal, unlike in `name_`: a 24c256 at 0x57 is registered with the line
// "24c256 87".
void EEPROM::create_device() {
    const fs::path ctl = busdir_ / "new_device";
    int fd = ::open(ctl.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_eeprom_os_error("Creating Device: ", errno);
    int err = write_all(fd, fmt::format("{} {}\n", type_, addr_));
    // A failed close counts too, but an earlier write error is kept because it is the first cause.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw_eeprom_os_error("Creating Device: ", err);
}

void EEPROM::delete_device() {
    // `devdir_` is set only by open(), so an object that was never opened returns here even when
    // the kernel has the client.
    if (!devdir_ || !is_dir(*devdir_)) return;
    const fs::path ctl = busdir_ / "delete_device";
    int fd = ::open(ctl.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw_eeprom_os_error("Deleting Device: ", errno);
    int err = write_all(fd, fmt::format("{}\n", addr_));
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw_eeprom_os_error("Deleting Device: ", err);
}

int EEPROM::open() {
    if (fd_) return *fd_;
    // Remembered before the steps that can fail, so delete_device() can still remove a client
    // created here when opening its file fails.
    if (!devdir_) devdir_ = devices_dir_ / name_;
    if (!is_dir(*devdir_)) create_device();
    const fs::path file = *devdir_ / "eeprom";
    // A client directory can exist without this file, for example when no driver has bound to the
    // device.
    if (!is_regular(file)) throw EEPROMError("Error creating device, eeprom file not found");
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_eeprom_os_error("Opening EEPROM: ", errno);
    // Stored only on success, so after a failed open the next call starts over.
    fd_ = fd;
    return fd;
}

void EEPROM::close() {
    if (!fd_) return;
    // Linux releases the descriptor even when close reports an error, so it
    // is forgotten first: keeping it could later close a descriptor that
    // belongs to someone else by then.
    int fd = *std::exchange(fd_, std::nullopt);
    if (::close(fd) != 0 && errno != EINTR) nerio::throw_os_error(errno, "Closing EEPROM");
}

int EEPROM::safe_fd(std::string_view context) {
    if (fd_) return *fd_;
    try {
        return open();
    } catch (const EEPROMError& e) {
        // The outer error repeats the message and number under the caller's context, as in "EEPROM
        // Read: Opening EEPROM: ...", and the original stays reachable as the nested exception.
        std::throw_with_nested(
            EEPROMError(fmt::format("{}{}", context, e.message()), e.error_number()));
    }
}

Bytes EEPROM::read(std::int64_t size, std::int64_t addr) {
    // Checked before safe_fd(), so a refused range neither creates a client nor opens the file.
    if (past_end(size, addr, size_)) {
        throw EEPROMError(fmt::format("Cannot read {} bytes @ address 0x{:x} (EEPROM Size: {})",
                                      size, addr, size_));
    }
    constexpr std::string_view ctx = "EEPROM Read: ";
    int fd = safe_fd(ctx);
    if (::lseek(fd, static_cast<off_t>(addr), SEEK_SET) < 0) throw_eeprom_os_error(ctx, errno);
    const auto count = static_cast<std::size_t>(size);
    Bytes out(count);
    std::size_t got = 0;
    while (got < count) {
        // Asks only for what is still missing: if 60 of 100 bytes arrive, the next call requests
        // 40 and stores them from offset 60.
        ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_eeprom_os_error(ctx, errno);
        }
        if (n == 0) {
            // The kernel's device is smaller than the chip type says: the
            // file ends before the requested bytes.
            throw EEPROMError(
                fmt::format("{}end of the eeprom file after {} of {} bytes @ address 0x{:x}", ctx,
                            got, size, addr));
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::size_t EEPROM::write(std::span<const std::uint8_t> data, std::int64_t addr) {
    const std::size_t size = data.size();
    // The unsigned comparison comes first, so the cast only sees lengths that fit the signed type.
    if (size > size_ || past_end(static_cast<std::int64_t>(size), addr, size_)) {
        throw EEPROMError(fmt::format("Cannot write {} bytes @ address 0x{:08x} (EEPROM Size: {})",
                                      size, addr, size_));
    }
    constexpr std::string_view ctx = "EEPROM Write: ";
    int fd = safe_fd(ctx);
    if (::lseek(fd, static_cast<off_t>(addr), SEEK_SET) < 0) throw_eeprom_os_error(ctx, errno);
    std::size_t done = 0;
    // Data is not split at page boundaries here. An error midway leaves the bytes already accepted
    // in place; nothing is rolled back.
    while (done < size) {
        ssize_t n = ::write(fd, data.data() + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_eeprom_os_error(ctx, errno);
        }
        if (n == 0) {
            throw EEPROMError(
                fmt::format("{}no bytes accepted after {} of {} bytes @ address 0x{:08x}", ctx,
                            done, size, addr));
        }
        done += static_cast<std::size_t>(n);
    }
    // Equals `size`, since the loop ends normally only then. Empty data still opens the file and
    // seeks, then returns 0.
    return done;
}

}  // namespace brisolt::system::eeprom
