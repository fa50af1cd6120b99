/*
 * Checks hardware detection on files that the tests write: CPU type and serial from cpuinfo text,
 * I2C devices from a device-tree directory, and real-time clocks from a class directory. The
 * functions under test accept a path, which lets a temporary tree take the place of the system's
 * own directories. CPU cases run from a table and compare the result or error together with the
 * log lines. The device-tree tests share one fixture tree and mostly drain the lazy search through
 * a helper that sorts what it yields.
 */
#include "brisolt/system/hardware.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "brisolt/board_test_support.hpp"
#include "nerio/utils/errors.hpp"

namespace brisolt::system::hardware {
namespace {

using brisolt::testing::file_text;
using brisolt::testing::LogCapture;
using brisolt::testing::TempTree;
using brisolt::testing::write_file_text;
namespace fs = std::filesystem;

// --- CPU ----------------------------------------------------------------------

TEST(CpuInfo, DecisionTable) {
    // `expect` and `error` exclude each other: a case with a result has a null `error`, and a case
    // without one names the text that is both thrown and logged.
    struct Case {
        const char* what;
        const char* text;
        std::optional<CPU_Info> expect;  // none: the error below
        const char* error;
    };
    // The serial is required for i.MX7 and optional for i.MX6. Cores are counted by lines whose
    // key is exactly `processor` in lower case, with blanks around it allowed: of `Processor :
    // ARMv7`, `processor` and `  processor  : 3`, the last two count and give 2. `Hardware` is
    // stricter and has to start its line.
    const Case cases[] = {
        {"i.MX7 with serial and two cores",
         "processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n\nprocessor\t: 1\n"
         "Hardware\t: Freescale i.MX7 Dual (Device Tree)\nRevision\t: 0000\n"
         "Serial\t\t: 0000000000000000\n",
         CPU_Info{SoC::iMX7, "0000000000000000", 2}, nullptr},
        {"i.MX6 without serial", "processor : 0\nHardware : Freescale i.MX6 Quad/DualLite\n",
         CPU_Info{SoC::iMX6, std::nullopt, 1}, nullptr},
        {"both named: i.MX6 first", "Hardware : i.MX7 and i.MX6\n",
         CPU_Info{SoC::iMX6, std::nullopt, 0}, nullptr},
        {"later naming Hardware line overrides", "Hardware: i.MX6\nHardware: i.MX7\nSerial: 12\n",
         CPU_Info{SoC::iMX7, "12", 0}, nullptr},
        {"later Hardware line naming neither keeps i.MX7",
         "Hardware: i.MX7\nHardware: BCM2835\nSerial: 1\n", CPU_Info{SoC::iMX7, "1", 0}, nullptr},
        {"Processor and model name are no cores; a bare processor is",
         "Processor : ARMv7\nmodel name : x\nprocessor\n  processor  : 3\nHardware: i.MX6\n",
         CPU_Info{SoC::iMX6, std::nullopt, 2}, nullptr},
        {"serial stops at a further colon", "Hardware: i.MX7\nSerial : ab:cd\n",
         CPU_Info{SoC::iMX7, "ab", 0}, nullptr},
        {"later Serial line overrides", "Hardware: i.MX7\nSerial: 1\nSerial: 2\n",
         CPU_Info{SoC::iMX7, "2", 0}, nullptr},
        {"Serial line without a colon carries no value", "Hardware: i.MX6\nSerial\n",
         CPU_Info{SoC::iMX6, std::nullopt, 0}, nullptr},
        {"Hardware must start the line", " Hardware: i.MX7\nSerial: 1\n", std::nullopt,
         "Could not detect CPU type"},
        {"another processor", "processor: 0\nHardware: BCM2835\nSerial: 1\n", std::nullopt,
         "Could not detect CPU type"},
        {"empty", "", std::nullopt, "Could not detect CPU type"},
        {"i.MX7 without serial", "processor: 0\nHardware: i.MX7\n", std::nullopt,
         "Could not detect SoM serial"},
        {"CR LF line ends", "Hardware: i.MX7\r\nSerial: 99\r\nprocessor: 0\r\n",
         CPU_Info{SoC::iMX7, "99", 1}, nullptr},
    };
    TempTree tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file_text(tree / "cpuinfo", c.text);
        // Created anew for each case, so that the lines checked below come from this call alone.
        LogCapture log("brisolt.system.hardware");
        if (c.expect) {
            EXPECT_EQ(get_cpu_info(tree / "cpuinfo"), *c.expect);
            EXPECT_TRUE(log.lines().empty());
        } else {
            try {
                get_cpu_info(tree / "cpuinfo");
                // Unlike FAIL, this does not return, so the remaining cases still run.
                ADD_FAILURE() << "no error";
            } catch (const nerio::RuntimeError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("ERROR:") + c.error});
        }
    }
}

TEST(CpuInfo, SoCTextValues) {
    EXPECT_EQ(to_string(SoC::iMX6), "i.MX6");
    EXPECT_EQ(to_string(SoC::iMX7), "i.MX7");
}

TEST(CpuInfo, MissingFileIsTheFileErrorWithoutLog) {
    TempTree tree;
    LogCapture log("brisolt.system.hardware");
    // A missing file keeps its own exception type and leaves the log empty, while a file that is
    // read but not understood is logged as an error.
    EXPECT_THROW(get_cpu_info(tree / "nope"), nerio::FileNotFoundError);
    EXPECT_TRUE(log.lines().empty());
}

TEST(CpuInfo, ReadsTheRealFileOfThisMachine) {
    // Without a path the machine's own file is read: the outcome is the one
    // of a copy of it, a result or the same error.
    if (!fs::exists(PROC_CPUINFO)) GTEST_SKIP();
    TempTree tree;
    write_file_text(tree / "cpuinfo", file_text(PROC_CPUINFO));
    LogCapture log("brisolt.system.hardware");
    // The copy fills one of these two, and that becomes the expectation for the real file. On a
    // PC, for example, both calls should fail with the same text. Values that change between two
    // reads, such as a clock rate, are not part of the comparison.
    std::optional<CPU_Info> from_copy;
    std::string copy_error;
    try {
        from_copy = get_cpu_info(tree / "cpuinfo");
    } catch (const nerio::RuntimeError& e) {
        copy_error = e.message();
    }
    if (from_copy) {
        EXPECT_EQ(get_cpu_info(), *from_copy);
    } else {
        try {
            get_cpu_info();
            ADD_FAILURE() << "the copy was refused with " << copy_error << ", the real file not";
        } catch (const nerio::RuntimeError& e) {
            EXPECT_EQ(e.message(), copy_error);
        }
    }
}

// --- device tree ----------------------------------------------------------------

std::string nul_terminated(std::string_view s) {
    // String properties in a device tree end with a NUL byte. Adding it as a character keeps it in
    // the string's length, where a literal would lose it.
    return std::string(s) + '\0';
}

// Runs the search to its end. Directory order is not fixed, so the relative paths are sorted
// before they are compared.
std::vector<std::string> found(I2CDeviceSearch search, const fs::path& root) {
    std::vector<std::string> out;
    for (const fs::path& p : search) out.push_back(p.lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The nodes to be found stand beside near misses: a name without an address, a hidden directory, a
// device below an SPI bus, and one below no bus at all.
class DeviceTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bus = tree / "soc/bus@30800000/i2c@30a50000";
        write_file_text(bus / "compatible", nul_terminated("fsl,imx7d-i2c"));
        write_file_text(bus / "eeprom@50/compatible", nul_terminated("atmel,24c256"));
        write_file_text(bus / "eeprom@50/reg", std::string("\0\0\0\x50", 4));
        // The explicit length keeps the inner NUL: 13 + 1 + 9 + 1 = 24 bytes. The search text used
        // later has 23, the same without the final NUL.
        write_file_text(bus / "pmic@4b/compatible", std::string("fsl,pfuze3000\0fsl,pfuze\0", 24));
        // `sw1a` has no address in its own name but lies below `pmic@4b`, and it is expected among
        // the results. Its text ends with a newline where the others have a NUL, and that has to
        // match as well.
        write_file_text(bus / "pmic@4b/regulators/sw1a/compatible", "atmel,24c256\n");
        write_file_text(bus / "rtc@68/compatible", nul_terminated("st,m41t62"));
        write_file_text(bus / "pinctrl/compatible", nul_terminated("atmel,24c256"));  // no address
        write_file_text(bus / ".hidden@1/compatible", nul_terminated("atmel,24c256"));
        // This bus sits directly under the root, so the search must not depend on a fixed depth.
        write_file_text(tree / "i2c@5/eeprom@51/compatible", nul_terminated("atmel,24c02"));
        write_file_text(tree / "soc/spi@1/flash@0/compatible", nul_terminated("atmel,24c256"));
        write_file_text(tree / "soc/eeprom@52/compatible", nul_terminated("atmel,24c256"));
    }
    TempTree tree;
};

TEST_F(DeviceTreeTest, FindsI2CDeviceNodesByWholeCompatibleText) {
    EXPECT_EQ(found(find_i2c_device({"atmel,24c256"}, tree.path()), tree.path()),
              (std::vector<std::string>{"soc/bus@30800000/i2c@30a50000/eeprom@50",
                                        "soc/bus@30800000/i2c@30a50000/pmic@4b/regulators/sw1a"}));
    EXPECT_EQ(
        found(find_i2c_device({"atmel,24c02", "st,m41t62"}, tree.path()), tree.path()),
        (std::vector<std::string>{"i2c@5/eeprom@51", "soc/bus@30800000/i2c@30a50000/rtc@68"}));
    // A property of several strings matches only their joined text.
    EXPECT_TRUE(
        found(find_i2c_device({"fsl,pfuze3000", "fsl,pfuze"}, tree.path()), tree.path()).empty());
    EXPECT_EQ(found(find_i2c_device({std::string("fsl,pfuze3000\0fsl,pfuze", 23)}, tree.path()),
                    tree.path()),
              std::vector<std::string>{"soc/bus@30800000/i2c@30a50000/pmic@4b"});
    // The bus controller's own property is not a device's.
    EXPECT_TRUE(found(find_i2c_device({"fsl,imx7d-i2c"}, tree.path()), tree.path()).empty());
    EXPECT_TRUE(found(find_i2c_device({}, tree.path()), tree.path()).empty());
    // A root that does not exist gives an empty result, not an error.
    EXPECT_TRUE(found(find_i2c_device({"atmel,24c256"}, tree / "nonexistent"), tree / "nonexistent")
                    .empty());
}

TEST_F(DeviceTreeTest, NothingIsReadBeforeTheFirstItemAndReadErrorsReachTheCaller) {
    TempTree bad;
    fs::create_directories(bad /
                           "i2c@1/dev@2/compatible");  // a directory: cannot be read as a file
    auto search = find_i2c_device({"x"}, bad.path());  // walks nothing yet
    // The call above stands outside the try block, so an error thrown before the first item is
    // asked for would fail the test.
    try {
        for (const auto& p : search) ADD_FAILURE() << p;
        FAIL() << "no error";
    } catch (const nerio::OSError& e) {
        EXPECT_EQ(e.error_number(), EISDIR);
    }
}

TEST_F(DeviceTreeTest, CallerMayStopAfterTheFirstNode) {
    auto search = find_i2c_device({"atmel,24c256"}, tree.path());
    // Takes one item and then lets the search be destroyed in the middle of its walk. Which of the
    // two matching nodes comes first is open, so the check holds for either.
    auto it = search.begin();
    ASSERT_TRUE(it != search.end());
    EXPECT_TRUE(fs::exists(*it / "compatible"));
}

// --- real-time clocks ---------------------------------------------------------------

TEST(RealTimeClocks, DirectoriesSortedByNameAsText) {
    TempTree tree;
    const fs::path cls = tree / "class/rtc";
    fs::create_directories(cls);
    // Sorting as text puts rtc10 before rtc2, because '1' sorts before '2'.
    for (const char* name : {"rtc2", "rtc10", "rtc0", "rtc1"}) {
        fs::create_directories(tree / "devices" / name);
        // Class directories in sysfs hold links to the device directories, so a link to a
        // directory has to count like a directory.
        fs::create_directory_symlink(tree / "devices" / name, cls / name);
    }
    write_file_text(cls / "rtc3", "not a directory");
    // The target does not exist, so this link is left out, as is the plain file above.
    fs::create_directory_symlink(tree / "devices/gone", cls / "rtc4");
    fs::create_directory(cls / "rtc5");
    std::vector<std::string> names;
    for (const auto& p : get_all_rtc(cls)) {
        // The path returned is the entry in the class directory, not the target of the link.
        EXPECT_EQ(p.parent_path(), cls);
        names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"rtc0", "rtc1", "rtc10", "rtc2", "rtc5"}));
    EXPECT_THROW(get_all_rtc(tree / "class/none"), nerio::FileNotFoundError);
}

}  // namespace
}  // namespace brisolt::system::hardware
