/*
 * Tests an EEPROM class against a fake sysfs I2C tree in a temporary directory, where plain files
 * stand in for the kernel's `new_device`, `delete_device` and `eeprom` nodes. Nothing answers what
 * is written there, so a registration just leaves its text behind for the test to read. A test
 * that needs a working chip first creates the client device 3-0057 with a known byte pattern.
 * Errors are compared by message and, where it matters, by system error number. The descriptor is
 * opened by an explicit open or by the first access, and held until close or the end of a scope.
 */
#include "brisolt/system/eeprom/eeprom.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "brisolt/board_test_support.hpp"

namespace brisolt::system::eeprom {
namespace {

using brisolt::testing::file_text;
using brisolt::testing::put_bytes;
using brisolt::testing::TempTree;
using brisolt::testing::write_file_text;
namespace fs = std::filesystem;

// A sysfs I2C device directory with the adapter of bus 3.
class EEPROMTest : public ::testing::Test {
  protected:
    // The adapter directory starts empty, so a missing `new_device` later proves that no
    // registration took place.
    void SetUp() override { fs::create_directories(tree / "i2c-3"); }

    // The kernel's client device 3-0057 with an `eeprom` file of `size` bytes
    // counting up from 0.
    fs::path make_client(std::size_t size = 32768) {
        Bytes content(size);
        // The cast keeps the low 8 bits, so byte 1000 holds 7000 mod 256 = 88. As 7 is odd, the
        // pattern repeats after 256 bytes and not sooner, and a read that is off by a few bytes
        // shows up.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7);
        put_bytes(tree / "3-0057" / "eeprom", content);
        return tree / "3-0057" / "eeprom";
    }

    // Turns the outcome of `f` into text for EXPECT_EQ. Other exception types pass through and
    // fail the test. `err` is written only when an EEPROMError is caught, so a reused variable
    // otherwise keeps its earlier number.
    template <class F>
    static std::string error_of(F&& f, int* err = nullptr) {
        try {
            f();
        } catch (const EEPROMError& e) {
            if (err) *err = e.error_number();
            return e.message();
        }
        // Matches none of the expected messages, so a call that wrongly succeeds fails the
        // comparison.
        return "<no EEPROMError>";
    }

    TempTree tree;
};

TEST(EEPROMDevicesDir, TakenFromTheEnvironmentElseTheKernelsDirectory) {
    EXPECT_EQ(sysfs_i2c_devices_dir_from(nullptr), fs::path("/sys/bus/i2c/devices"));
    EXPECT_EQ(sysfs_i2c_devices_dir_from("/tmp/fake-i2c"), fs::path("/tmp/fake-i2c"));
    EXPECT_EQ(SYSFS_I2C_DEVICES_DIR,
              sysfs_i2c_devices_dir_from(std::getenv("SYSFS_I2C_DEVICES_DIR")));
}

TEST_F(EEPROMTest, ConstructionChecksTypeAndBusAndTouchesNothing) {
    EXPECT_EQ(error_of([&] { EEPROM("24c03", 3, 0x57, tree.path()); }), "Invalid dev_type: 24c03");
    EXPECT_EQ(error_of([&] { EEPROM("24c256", 9, 0x57, tree.path()); }), "Invalid i2c_bus: 9");
    EEPROM dev("24c256", 3, 87, tree.path());
    // Bus number, then the address as four hex digits: 87 is 0x57.
    EXPECT_EQ(dev.name(), "3-0057");
    EXPECT_EQ(dev.size(), 32768u);
    EXPECT_FALSE(dev.is_open());
    EXPECT_FALSE(fs::exists(tree / "i2c-3" / "new_device"));
    // The number in a type counts kilobits, so 24c256 gives 256 * 1024 / 8 = 32768 bytes; 24c00 is
    // the exception with 16 bytes.
    EXPECT_EQ(EEPROM("24c00", 3, 0x50, tree.path()).size(), 16u);
    EXPECT_EQ(EEPROM("24c2048", 3, 0x1234, tree.path()).name(), "3-1234");
}

TEST_F(EEPROMTest, FirstOpenRegistersTheChipWithTheKernelOnce) {
    EEPROM dev("24c256", 3, 87, tree.path());
    // The fake kernel does not answer the registration, so the first open
    // finds no eeprom file.
    EXPECT_EQ(error_of([&] { dev.open(); }), "Error creating device, eeprom file not found");
    EXPECT_EQ(file_text(tree / "i2c-3" / "new_device"), "24c256 87\n");
    EXPECT_FALSE(dev.is_open());

    // Now the client device exists: open uses it and registers nothing.
    fs::remove(tree / "i2c-3" / "new_device");
    // The file left by the first attempt had to go before this second one, because its absence is
    // checked below.
    make_client();
    int fd = dev.open();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(dev.is_open());
    EXPECT_EQ(dev.open(), fd) << "a second open returns the held descriptor";
    EXPECT_FALSE(fs::exists(tree / "i2c-3" / "new_device"));
    dev.close();
    EXPECT_FALSE(dev.is_open());
    EXPECT_NO_THROW(dev.close());
}

TEST_F(EEPROMTest, ClientDirectoryWithoutEepromFileIsAnError) {
    // The directory decides whether the chip is registered, the file inside it whether open
    // succeeds. Here the first exists without the second, so open fails without writing to
    // `new_device`.
    fs::create_directories(tree / "3-0057");
    EEPROM dev("24c256", 3, 87, tree.path());
    EXPECT_EQ(error_of([&] { dev.open(); }), "Error creating device, eeprom file not found");
    EXPECT_FALSE(fs::exists(tree / "i2c-3" / "new_device"))
        << "an existing client is not registered again";
}

TEST_F(EEPROMTest, SystemErrorsCarryTheirNumberAndDescription) {
    // new_device that cannot be opened for writing
    fs::create_directories(tree / "i2c-3" / "new_device");
    EEPROM dev("24c256", 3, 87, tree.path());
    int err = 0;
    // A directory in place of the file fails for root too, which a missing write permission would
    // not.
    EXPECT_EQ(error_of([&] { dev.open(); }, &err), "Creating Device: Is a directory");
    EXPECT_EQ(err, EISDIR);

    // an eeprom file the system refuses to open for writing: a running program
    fs::create_directories(tree / "3-0057");
    // The link leads to the test binary itself. Linux refuses to open a running executable for
    // writing, whoever asks.
    fs::create_symlink("/proc/self/exe", tree / "3-0057" / "eeprom");
    EXPECT_EQ(error_of([&] { dev.open(); }, &err), "Opening EEPROM: Text file busy");
    EXPECT_EQ(err, ETXTBSY);
}

TEST_F(EEPROMTest, FirstOpeningInsideReadOrWriteIsReportedUnderItsContext) {
    fs::create_directories(tree / "3-0057");
    fs::create_symlink("/proc/self/exe", tree / "3-0057" / "eeprom");
    EEPROM dev("24c256", 3, 87, tree.path());
    int err = 0;
    EXPECT_EQ(error_of([&] { dev.read(4); }, &err), "EEPROM Read: Opening EEPROM: Text file busy");
    EXPECT_EQ(err, ETXTBSY);
    const Bytes data{1, 2};
    EXPECT_EQ(error_of([&] { dev.write(data); }, &err),
              "EEPROM Write: Opening EEPROM: Text file busy");

    // The inner error stays reachable as the cause.
    try {
        dev.read(4);
        FAIL();
    } catch (const EEPROMError& outer) {
        try {
            // Throws the stored cause if there is one and otherwise returns, which leads to the
            // FAIL below. FAIL returns from the test without throwing, so the surrounding catch
            // blocks cannot swallow it.
            std::rethrow_if_nested(outer);
            FAIL() << "no cause";
        } catch (const EEPROMError& inner) {
            EXPECT_EQ(inner.message(), "Opening EEPROM: Text file busy");
        }
    }

    EEPROM missing("24c256", 3, 80, tree.path());
    EXPECT_EQ(error_of([&] { missing.read(1); }, &err),
              "EEPROM Read: Error creating device, eeprom file not found");
    // This error comes from no system call. `err` still held ETXTBSY, so the 0 shows that it was
    // overwritten.
    EXPECT_EQ(err, 0);
}

TEST_F(EEPROMTest, BoundsAreCheckedBeforeAnySystemCall) {
    struct Case {
        const char* what;
        bool is_write;
        std::int64_t size;
        std::int64_t addr;
        const char* error;  // none: accepted
    };
    // An access is accepted while address plus size stays within 32768: 32752 + 16 just fits,
    // 32760 + 16 = 32776 does not. The messages print the address as plain hex for reads and
    // padded to eight digits for writes.
    const Case cases[] = {
        {"last 16 bytes", false, 16, 32752, nullptr},
        {"nothing at the end", false, 0, 32768, nullptr},
        {"past the end", false, 16, 32760,
         "Cannot read 16 bytes @ address 0x7ff8 (EEPROM Size: 32768)"},
        {"one byte past", false, 1, 32768,
         "Cannot read 1 bytes @ address 0x8000 (EEPROM Size: 32768)"},
        {"write past the end", true, 16, 32760,
         "Cannot write 16 bytes @ address 0x00007ff8 (EEPROM Size: 32768)"},
        {"write too long", true, 32769, 0,
         "Cannot write 32769 bytes @ address 0x00000000 (EEPROM Size: 32768)"},
        {"write last byte", true, 1, 32767, nullptr},
        {"huge size", false, std::int64_t{1} << 40, 0,
         "Cannot read 1099511627776 bytes @ address 0x0 (EEPROM Size: 32768)"},
        {"negative size", false, -1, 0, "Cannot read -1 bytes @ address 0x0 (EEPROM Size: 32768)"},
    };
    const fs::path file = make_client();
    const std::string before = file_text(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EEPROM dev("24c256", 3, 87, tree.path());
        // The size of a write case also sizes this buffer, so the huge and the negative size can
        // be read cases only.
        Bytes data(c.is_write ? static_cast<std::size_t>(c.size) : 0, 0xA5);
        if (c.error) {
            EXPECT_EQ(error_of([&] {
                          c.is_write ? (void)dev.write(data, c.addr)
                                     : (void)dev.read(c.size, c.addr);
                      }),
                      c.error);
            EXPECT_FALSE(dev.is_open()) << "a refused access opens nothing";
        } else if (c.is_write) {
            EXPECT_EQ(dev.write(data, c.addr), data.size());
        } else {
            Bytes got = dev.read(c.size, c.addr);
            EXPECT_EQ(got, Bytes(before.begin() + c.addr, before.begin() + c.addr + c.size));
        }
    }
    std::string after = file_text(file);
    // The one accepted write hit the last byte, which held 32767 * 7 mod 256 = 0xF9 before.
    // Putting the old value back lets the whole file be compared in one go.
    EXPECT_EQ(static_cast<std::uint8_t>(after[32767]), 0xA5);
    after[32767] = before[32767];
    EXPECT_EQ(after, before) << "refused writes left the chip unchanged";
}

TEST_F(EEPROMTest, WriteThenReadRoundTripsAndLeavesTheDeviceOpen) {
    const fs::path file = make_client();
    EEPROM dev("24c256", 3, 87, tree.path());
    const Bytes data{'b', 'o', 'a', 'r', 'd', 0, 0xFF};
    EXPECT_EQ(dev.write(data, 1000), data.size());
    EXPECT_TRUE(dev.is_open()) << "the first access opens the device";
    EXPECT_EQ(dev.read(data.size(), 1000), data);
    EXPECT_EQ(file_text(file).substr(1000, data.size()), std::string(data.begin(), data.end()));
    EXPECT_EQ(file_text(file).size(), 32768u);
    {
        // The write above has already opened the device, yet the end of this scope closes it all
        // the same.
        auto scope = dev.scoped();
        EXPECT_TRUE(scope->is_open());
        EXPECT_EQ(scope->read(2, 1000), (Bytes{'b', 'o'}));
    }
    EXPECT_FALSE(dev.is_open()) << "leaving the scope closes";
}

TEST_F(EEPROMTest, ScopeClosesWhenLeftByAnError) {
    make_client();
    EEPROM dev("24c256", 3, 87, tree.path());
    try {
        auto scope = dev.scoped();
        ASSERT_TRUE(dev.is_open());
        // 32760 + 100 passes the end, so this throws. Unwinding destroys `scope` before the catch
        // body runs, so the device is closed by the time it is checked.
        scope->read(100, 32760);
        FAIL();
    } catch (const EEPROMError& e) {
        EXPECT_EQ(e.message(), "Cannot read 100 bytes @ address 0x7ff8 (EEPROM Size: 32768)");
    }
    EXPECT_FALSE(dev.is_open());
}

TEST_F(EEPROMTest, NegativeAddressFailsAtTheSeek) {
    make_client();
    EEPROM dev("24c256", 3, 87, tree.path());
    int err = 0;
    // The bounds check lets this through, since -8 + 4 does not pass the end of the chip. The
    // system then refuses the negative offset with EINVAL.
    EXPECT_EQ(error_of([&] { dev.read(4, -8); }, &err), "EEPROM Read: Invalid argument");
    EXPECT_EQ(err, EINVAL);
    const Bytes data{1};
    EXPECT_EQ(error_of([&] { dev.write(data, -8); }, &err), "EEPROM Write: Invalid argument");
}

TEST_F(EEPROMTest, KernelDeviceSmallerThanTheTypeEndsTheReadInsteadOfSpinning) {
    make_client(256);  // a 24c02 behind a device declared as 24c256
    EEPROM dev("24c256", 3, 87, tree.path());
    // 240 + 16 reaches exactly the end of the 256-byte file. The 32-byte read below gets the same
    // 16 bytes and then end of file, which has to stop the loop with an error.
    EXPECT_EQ(dev.read(16, 240).size(), 16u);
    EXPECT_EQ(error_of([&] { dev.read(32, 240); }),
              "EEPROM Read: end of the eeprom file after 16 of 32 bytes @ address 0xf0");
}

TEST_F(EEPROMTest, WriteFailingPartWayKeepsWhatWasWrittenAndReportsTheSystemError) {
    const fs::path file = make_client();
    EEPROM dev("24c256", 3, 87, tree.path());
    dev.open();
    // The system accepts bytes below 1000 only: the first call is cut short,
    // the second one fails.
    struct sigaction ignore {
    }, old{};
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, write fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lim = saved;
    // Lowering the soft limit alone lets the process raise it again afterwards without privileges.
    lim.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    int err = 0;
    const Bytes data(100, 0x5A);
    // From 960, 40 of the 100 bytes fit below 1000 and the other 60 are refused. The message is
    // checked after limit and signal are restored, because the limit holds for the whole process,
    // including a report file the test program may write.
    std::string msg = error_of([&] { dev.write(data, 960); }, &err);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(msg, "EEPROM Write: File too large");
    EXPECT_EQ(err, EFBIG);
    EXPECT_TRUE(dev.is_open()) << "the descriptor stays open";
    const std::string content = file_text(file);
    EXPECT_EQ(content.substr(960, 40), std::string(40, 0x5A));
    // Byte 1000 still holds its pattern value 88, which is 0x58.
    EXPECT_NE(content[1000], 0x5A);
}

TEST_F(EEPROMTest, DeleteDeviceWritesTheAddressOnlyForAKnownClient) {
    EEPROM dev("24c256", 3, 87, tree.path());
    EXPECT_NO_THROW(dev.delete_device()) << "before the first open nothing is known";
    make_client();
    dev.open();
    int err = 0;
    // The missing file is reported and not created, unlike `new_device` at the first open.
    EXPECT_EQ(error_of([&] { dev.delete_device(); }, &err),
              "Deleting Device: No such file or directory");
    EXPECT_EQ(err, ENOENT);
    write_file_text(tree / "i2c-3" / "delete_device", "");
    // The failed attempt did not make the device forget its client, so a second call works once
    // the file exists.
    dev.delete_device();
    EXPECT_EQ(file_text(tree / "i2c-3" / "delete_device"), "87\n");
    EXPECT_TRUE(dev.is_open());
}

}  // namespace
}  // namespace brisolt::system::eeprom
