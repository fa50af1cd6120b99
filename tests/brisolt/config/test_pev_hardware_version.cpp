/*
 * Checks how a PEV controller settles its hardware version from three inputs: the configured text,
 * the SoC named in a cpuinfo file and the identity record in the board EEPROM. The fixture builds
 * the last two as plain files in a temporary tree and hands over their paths through sources(), so
 * no real hardware is needed. Some tests call get_hardware_version, which returns the decision or
 * throws; others call tweak_default_config, which also stores the decision in the configuration.
 * set_up has to run before either call, because it lays out the tree those paths point into.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brisolt/board_test_support.hpp"
#include "brisolt/config/pev.hpp"
#include "nerio/definitions/hardware.hpp"

namespace brisolt::config {
namespace {

using brisolt::testing::file_text;
using brisolt::testing::LogCapture;
using brisolt::testing::TempTree;
using brisolt::testing::write_file_text;
using nerio::utils::ConfigParser;
using HW = ControllerHardwareVersions;
namespace fs = std::filesystem;

// An i.MX7 passes the SoC check, so the decision goes on to the board EEPROM. The i.MX6 text below
// is refused at that check.
constexpr const char* IMX7 =
    "processor\t: 0\nprocessor\t: 1\nHardware\t: Freescale i.MX7 Dual (Device Tree)\n"
    "Serial\t\t: 0000000000000000\n";
constexpr const char* IMX6 =
    "processor\t: 0\nHardware\t: Freescale i.MX6 Quad/DualLite (Device Tree)\n";

// What the board offers on I2C bus 3.
enum class Board {
    NoBus,           // no adapter directory for bus 3
    NoChip,          // adapter, but the kernel never shows a client device
    ShortChip,       // a client whose eeprom file ends early
    Uninitialised,   // index length 0xFFFF
    Record,          // an index with invariants.json holding `record`
    NoInvariants,    // an index without invariants.json
    MalformedIndex,  // index text that is not JSON
};

// Builds a full 32768-byte chip image. The index length goes into bytes 0 and 1, high byte first,
// the index text follows at 2 and the record sits at 1024. For example the five characters {oops
// give the bytes 00 05. Without an index the fill stays, so the length reads as 0xFFFF, which
// marks an uninitialised chip. A record is placed only together with an index.
std::string raw_image(const std::optional<std::string>& index, const std::string& record = "") {
    std::string image(32768, '\xFF');
    if (index) {
        image[0] = static_cast<char>(index->size() >> 8);
        image[1] = static_cast<char>(index->size() & 0xFF);
        image.replace(2, index->size(), *index);
        image.replace(1024, record.size(), record);
    }
    return image;
}

// The version is pasted in as raw JSON, so a caller passes the quotes too. That lets a case store
// a number or a list where a text is expected.
std::string record_with(const std::string& hw_version_json) {
    return R"({"hw_version": )" + hw_version_json +
           R"(, "pcb_rev": "A", "production_ts": 1, "original_colibri_sn": "7"})";
}

class HardwareVersionTest : public ::testing::Test {
  protected:
    BoardSources sources() const { return {tree / "cpuinfo", tree / "i2c"}; }

    void set_up(const char* cpuinfo, Board board, const std::string& record = "") {
        // Tables call this once per case. Removing the old tree keeps a chip image or a new_device
        // file of an earlier case from leaking into the next one.
        fs::remove_all(tree / "i2c");
        fs::create_directories(tree / "i2c");
        write_file_text(tree / "cpuinfo", cpuinfo);
        // The i2c directory itself exists here, just without i2c-3 in it.
        if (board == Board::NoBus) return;
        fs::create_directories(tree / "i2c/i2c-3");
        // The client directory is named after bus 3 and address 0x57.
        const fs::path chip = tree / "i2c/3-0057/eeprom";
        switch (board) {
            case Board::NoBus:
            case Board::NoChip:
                break;
            case Board::ShortChip:
                // One byte is half of the two-byte length field, so the file ends before a length
                // can be read.
                write_file_text(chip, std::string(1, '\0'));
                break;
            case Board::Uninitialised:
                write_file_text(chip, raw_image(std::nullopt));
                break;
            case Board::Record: {
                // The index states the record's true length, so even a record that is broken JSON
                // is read completely and fails in parsing, not in reading.
                const std::string index =
                    R"({"invariants.json": [1024, )" + std::to_string(record.size()) + "]}";
                write_file_text(chip, raw_image(index, record));
                break;
            }
            case Board::NoInvariants:
                // A valid index with a valid two-byte file, so the missing name is the one thing
                // that can fail.
                write_file_text(chip, raw_image(R"({"other.json": [1024, 2]})", "{}"));
                break;
            case Board::MalformedIndex:
                write_file_text(chip, raw_image("{oops"));
                break;
        }
    }

    // Loads the defaults first and then overrides the version; in the other order the defaults
    // would replace it. The result is the fixture's own cfg, so a test can inspect cfg after the
    // call.
    ConfigParser& configured(std::string_view version) {
        cfg.read_dict(DEFAULT_PEV_CONFIG);
        cfg.attr("hardware").set("version", version);
        return cfg;
    }

    // Counts this process's entries in /proc/self/fd. The directory iterator holds a descriptor of
    // its own, which is in each count, so a count means something only when compared with another
    // one.
    static std::size_t open_descriptors() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    }

    TempTree tree;
    ConfigParser cfg;
};

// Gives the text that the configuration and the messages use for a version; Undefined is the empty
// text.
std::string version_text(HW v) {
    return std::string(nerio::definitions::value(v));
}

// The rules behind the table: a board without a usable version leaves the configured one in force,
// except that TRVC2025_2 falls back to TRVC2025_1. If the board names a version, it wins between
// the two TRVC2025 variants, and any other disagreement is an error. A warning is expected exactly
// where the result differs from the configuration.
TEST_F(HardwareVersionTest, DecisionTable) {
    struct Case {
        const char* what;
        Board board;
        const char* board_record_version;  // JSON text of hw_version for Board::Record
        HW configured;
        std::optional<HW> result;  // none: ConfigurationError
        const char* warning;       // the version text named, none: no warning
    };
    const Case cases[] = {
        {"no bus, configured TRVC2025_2", Board::NoBus, nullptr, HW::TRVC2025_2, HW::TRVC2025_1,
         "qzm-cs-trvc--2025-1"},
        {"no bus, configured default", Board::NoBus, nullptr, HW::Undefined, HW::Undefined,
         nullptr},
        {"no chip, configured TRVC2025_1", Board::NoChip, nullptr, HW::TRVC2025_1, HW::TRVC2025_1,
         nullptr},
        {"chip ending early, configured PEV2020_1", Board::ShortChip, nullptr, HW::PEV2020_1,
         HW::PEV2020_1, nullptr},
        {"uninitialised, configured TRVC2025_2", Board::Uninitialised, nullptr, HW::TRVC2025_2,
         HW::TRVC2025_1, "qzm-cs-trvc--2025-1"},
        {"uninitialised, configured DINV2024_1", Board::Uninitialised, nullptr, HW::DINV2024_1,
         HW::DINV2024_1, nullptr},
        {"empty board version, configured TRVC2025_2", Board::Record, R"("")", HW::TRVC2025_2,
         HW::TRVC2025_1, "qzm-cs-trvc--2025-1"},
        {"empty board version, configured PEV2020_1", Board::Record, R"("")", HW::PEV2020_1,
         HW::PEV2020_1, nullptr},
        {"agreeing TRVC2025_1", Board::Record, R"("qzm-cs-trvc--2025-1")", HW::TRVC2025_1,
         HW::TRVC2025_1, nullptr},
        {"agreeing PEV2020_1", Board::Record, R"("pev_controller_v2020-1")", HW::PEV2020_1,
         HW::PEV2020_1, nullptr},
        {"board TRVC2025_1, configured TRVC2025_2", Board::Record, R"("qzm-cs-trvc--2025-1")",
         HW::TRVC2025_2, HW::TRVC2025_1, "qzm-cs-trvc--2025-1"},
        {"board TRVC2025_2, configured TRVC2025_1", Board::Record, R"("qzm-cs-trvc--2025-2")",
         HW::TRVC2025_1, HW::TRVC2025_2, "qzm-cs-trvc--2025-2"},
        {"board TRVC2025_1, configured default", Board::Record, R"("qzm-cs-trvc--2025-1")",
         HW::Undefined, std::nullopt, nullptr},
        {"board TRVC2025_2, configured PEV2020_1", Board::Record, R"("qzm-cs-trvc--2025-2")",
         HW::PEV2020_1, std::nullopt, nullptr},
        {"board PEV2020_1, configured TRVC2025_1", Board::Record, R"("pev_controller_v2020-1")",
         HW::TRVC2025_1, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null version means the case has no record; the check keeps the null pointer from being
        // turned into a std::string.
        set_up(IMX7, c.board, c.board_record_version ? record_with(c.board_record_version) : "");
        ConfigParser fresh;
        fresh.read_dict(DEFAULT_PEV_CONFIG);
        fresh.attr("hardware").set("version", version_text(c.configured));
        LogCapture log("brisolt.config.pev");
        // Taken after the log capture is set up, so a descriptor held by the capture would be in
        // both counts.
        const std::size_t fds = open_descriptors();
        if (c.result) {
            EXPECT_EQ(get_hardware_version(fresh, sources()), *c.result);
        } else {
            try {
                get_hardware_version(fresh, sources());
                ADD_FAILURE() << "no error";
            } catch (const nerio::ConfigurationError& e) {
                // Decodes the JSON text, quotes included, into the bare version that the message
                // shows. This relies on each error case having a board version, which holds for
                // the three in the table.
                const std::string board_text =
                    nlohmann::json::parse(c.board_record_version).get<std::string>();
                EXPECT_EQ(e.message(), "We detected to be a " + board_text +
                                           " but we are configured to be a " +
                                           version_text(c.configured));
            }
        }
        EXPECT_EQ(open_descriptors(), fds) << "the board EEPROM is closed again";
        if (c.warning) {
            // Compares the complete list, so a second log line fails the case as well.
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{
                          std::string("WARNING:Changing hardware version to ") + c.warning});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        // The decision is only returned here; storing it is the job of tweak_default_config.
        EXPECT_EQ(fresh.attr("hardware").attr("version"), version_text(c.configured))
            << "deciding changes no configuration";
    }
}

// The default version is the empty text, so the expected message ends in a blank after "to be a".
TEST_F(HardwareVersionTest, DefaultConfiguredAgainstTrvcBoardNamesAnEmptyConfiguredVersion) {
    set_up(IMX7, Board::Record, record_with(R"("qzm-cs-trvc--2025-1")"));
    cfg.read_dict(DEFAULT_PEV_CONFIG);
    try {
        get_hardware_version(cfg, sources());
        FAIL();
    } catch (const nerio::ConfigurationError& e) {
        EXPECT_EQ(e.message(),
                  "We detected to be a qzm-cs-trvc--2025-1 but we are configured to be a ");
    }
}

TEST_F(HardwareVersionTest, UnknownConfiguredVersionFailsBeforeAnythingIsRead) {
    set_up(IMX7, Board::NoChip);
    // With cpuinfo gone, reading it first would raise a different error. Getting the ValueError
    // about the version shows that the configured text is checked before the SoC.
    fs::remove(tree / "cpuinfo");
    try {
        get_hardware_version(configured("qzm-cs-trvc--2026-1"), sources());
        FAIL();
    } catch (const nerio::ValueError& e) {
        EXPECT_EQ(e.message(),
                  "no ControllerHardwareVersions member has the value 'qzm-cs-trvc--2026-1'");
    }
    // The adapter directory exists in this setup, so an attempt to register the chip could have
    // left this file.
    EXPECT_FALSE(fs::exists(tree / "i2c/i2c-3/new_device"));
}

TEST_F(HardwareVersionTest, OnlyAnIMX7ModuleIsAPevController) {
    set_up(IMX6, Board::NoChip);
    try {
        get_hardware_version(configured("qzm-cs-trvc--2025-1"), sources());
        FAIL();
    } catch (const nerio::ConfigurationError& e) {
        EXPECT_EQ(e.message(), "Impossible SoC type i.MX6 for a PEV controller?!");
    }
    EXPECT_FALSE(fs::exists(tree / "i2c/i2c-3/new_device")) << "the board EEPROM is not touched";

    // This text names no SoC the detection knows, which is a RuntimeError from the detection and
    // not the ConfigurationError for a known but wrong SoC.
    set_up("Hardware: BCM2835\n", Board::NoChip);
    LogCapture log("brisolt.system.hardware");
    EXPECT_THROW(get_hardware_version(configured(""), sources()), nerio::RuntimeError);
    EXPECT_FALSE(fs::exists(tree / "i2c/i2c-3/new_device"));
}

TEST_F(HardwareVersionTest, BoardEEPROMIsRegisteredWhenTheKernelDoesNotShowIt) {
    set_up(IMX7, Board::NoChip);
    EXPECT_EQ(get_hardware_version(configured(""), sources()), HW::Undefined);
    // Registration writes the chip type and the address to the adapter's new_device file, the
    // address in decimal: 87 is 0x57. A plain file creates no device, so the chip stays absent and
    // the configured version is kept.
    EXPECT_EQ(file_text(tree / "i2c/i2c-3/new_device"), "24c256 87\n");
}

// Short or uninitialised chips are absorbed by the fallback, but an index or record that can be
// read and makes no sense must not be, or a damaged board would pass for a blank one.
TEST_F(HardwareVersionTest, ErrorsAboveTheEEPROMLayerReachTheCaller) {
    struct Case {
        const char* what;
        Board board;
        std::string record;
        const char* kind;
        const char* message = nullptr;  // none: not checked here
    };
    const Case cases[] = {
        {"index without invariants.json", Board::NoInvariants, "", "FileNotFoundError"},
        {"malformed index", Board::MalformedIndex, "", "ValueError"},
        {"malformed record", Board::Record, "{\"hw_version\": ", "ValueError"},
        {"record without hw_version", Board::Record, R"({"pcb_rev": "A"})", "KeyError"},
        {"unknown board version", Board::Record, record_with(R"("qzm-cs-trvc--2026-1")"),
         "ValueError", "no ControllerHardwareVersions member has the value 'qzm-cs-trvc--2026-1'"},
        {"board version not a text", Board::Record, record_with("5"), "ValueError",
         "no ControllerHardwareVersions member has the value 5"},
        {"board version a list", Board::Record, record_with("[5, null]"), "ValueError",
         "no ControllerHardwareVersions member has the value [5, null]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_up(IMX7, c.board, c.record);
        ConfigParser fresh;
        fresh.read_dict(DEFAULT_PEV_CONFIG);
        // This version would become TRVC2025_1 in the fallback. Finding it unchanged at the end
        // shows that the error left before anything was stored.
        fresh.attr("hardware").set("version", "qzm-cs-trvc--2025-2");
        const std::size_t fds = open_descriptors();
        try {
            tweak_default_config(fresh, sources());
            ADD_FAILURE() << "no error";
        } catch (const nerio::Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << e.what();
            if (c.message) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(fresh.attr("hardware").attr("version"), "qzm-cs-trvc--2025-2");
    }
}

TEST_F(HardwareVersionTest, TweakStoresTheDecidedVersion) {
    set_up(IMX7, Board::NoBus);
    LogCapture log("brisolt.config.pev");
    // configured() returns cfg by reference, so the stored version can be read from cfg
    // afterwards.
    tweak_default_config(configured("qzm-cs-trvc--2025-2"), sources());
    EXPECT_EQ(cfg.attr("hardware").attr("version"), "qzm-cs-trvc--2025-1");

    // cfg still holds the TRVC2025_1 stored above. The board now names TRVC2025_2, so this second
    // run has to change it back.
    set_up(IMX7, Board::Record, record_with(R"("qzm-cs-trvc--2025-2")"));
    tweak_default_config(cfg, sources());
    EXPECT_EQ(cfg.attr("hardware").attr("version"), "qzm-cs-trvc--2025-2");
}

}  // namespace
}  // namespace brisolt::config
