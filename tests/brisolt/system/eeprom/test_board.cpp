/*
 * Exercises BoardEEPROM, which keeps named files on a 32768-byte chip: a two-byte length and a
 * JSON index at the start, file data from address 1024 and factory identifiers at the top. Tests
 * either write through the board object and inspect the raw image, or plant a raw image and read
 * it through the object, so both directions are held against the actual bytes. A write is expected
 * to read the index, settle the address and refuse before it changes a byte. SetUp supplies an
 * erased chip, and several table tests call it again for each case. The last two tests exchange
 * images with a separate Python program.
 */
#include "brisolt/system/eeprom/board.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "brisolt/board_test_support.hpp"
#include "brisolt/system/eeprom.hpp"
#include "nerio/utils/text.hpp"

namespace brisolt::system::eeprom {
namespace {

using brisolt::testing::file_text;
using brisolt::testing::LogCapture;
using brisolt::testing::TempTree;
using brisolt::testing::write_file_text;
namespace fs = std::filesystem;

// Copies character by character, so embedded zero bytes and bytes above 0x7F survive as long as
// the view covers them.
Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A board EEPROM client (bus 3, address 0x57) on a fake sysfs tree, its chip
// image a plain file.
class BoardTest : public ::testing::Test {
  protected:
    // Also called directly inside table loops, where it puts the erased chip back, so it must not
    // depend on what an earlier case left.
    void SetUp() override {
        // The adapter directory for bus 3 is the only one made; a board on another bus finds none.
        fs::create_directories(tree / "i2c-3");
        // An erased chip with its factory identifiers in the protected top.
        std::string image(32768, '\xFF');
        // Stores bytes from address at upwards; at is a copy, so the increments stay inside the
        // call.
        auto put = [&](std::size_t at, std::initializer_list<std::uint8_t> b) {
            for (std::uint8_t c : b) image[at++] = static_cast<char>(c);
        };
        // Six bytes for the EUI-48, at 0x7F7A to 0x7F7F. The EUI-64 below ends at 0x7FBF, and the
        // serial number fills the last four bytes of the chip, 0x7FFC to 0x7FFF.
        put(0x7F7A, {0x00, 0x14, 0x2D, 0xAB, 0xCD, 0xEF});
        put(0x7FB8, {0x00, 0x14, 0x2D, 0xFF, 0xFE, 0xAB, 0xCD, 0xEF});
        put(0x7FFA, {0x01, 0x02});
        put(0x7FFC, {0xDE, 0xAD, 0xBE, 0xEF});
        write_file_text(image_path(), image);
    }

    // This and the two helpers below go straight to the file, past all checks of BoardEEPROM. That
    // is what allows tests to plant damaged content and to see what was really written.
    fs::path image_path() const { return tree / "3-0057" / "eeprom"; }
    std::string image() const { return file_text(image_path()); }
    void set_image(const std::string& s) { write_file_text(image_path(), s); }

    // Writes a raw index (length field and text) into the image.
    void put_index(std::string_view text, std::optional<std::uint16_t> length = std::nullopt) {
        // The image keeps its size, since the text replaces as many bytes as it has. Remains of a
        // longer earlier index stay behind the new text, where the length field cuts them off.
        std::string s = image();
        // A given length overrides the real one, so a test can make the field disagree with the
        // text, such as length 0.
        const std::uint16_t n = length.value_or(static_cast<std::uint16_t>(text.size()));
        s[0] = static_cast<char>(n >> 8);
        s[1] = static_cast<char>(n & 0xFF);
        s.replace(2, text.size(), text);
        set_image(s);
    }

    std::string index_text() const {
        const std::string s = image();
        // The casts to an unsigned byte matter where char is signed: 0xFF would otherwise count as
        // -1 and spoil the sum. The bytes 00 1F give 31.
        const std::size_t n =
            (static_cast<std::uint8_t>(s[0]) << 8) | static_cast<std::uint8_t>(s[1]);
        return s.substr(2, n);
    }

    TempTree tree;
};

// An identity record of 87 bytes of JSON text.
InvariantsColibri colibri_record() {
    // The length of 87 is built into the expected indexes and log lines, so changing a value here
    // means adjusting those numbers too.
    return InvariantsColibri("", "A", 17000, "SN");
}

TEST_F(BoardTest, IdentifiersAndTheirTextForms) {
    BoardEEPROM board(3, 0x57, tree.path());
    // The name joins the bus number and the address as four hex digits, the form sysfs uses for an
    // I2C client.
    EXPECT_EQ(board.name(), "3-0057");
    EXPECT_EQ(board.eui48(), (Bytes{0x00, 0x14, 0x2D, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(board.eui48_hex(), "00:14:2d:ab:cd:ef");
    EXPECT_EQ(board.eui64_hex(), "00:14:2d:ff:fe:ab:cd:ef");
    EXPECT_EQ(board.identifiers_hex(), "01:02");
    EXPECT_EQ(board.serial_number(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(board.serial_number_hex(), "de:ad:be:ef");
    // The separator defaults to a colon and stands between bytes only, so no bytes give an empty
    // text.
    EXPECT_EQ(bin2hex(Bytes{0x00, 0xAB, 0x10}), "00:ab:10");
    EXPECT_EQ(bin2hex(Bytes{}), "");
    EXPECT_EQ(bin2hex(Bytes{0xAB, 0x10}, ""), "ab10");
    EXPECT_EQ(BoardEEPROM(3, 0x50, tree.path()).name(), "3-0050");
    // The tree has no i2c-4 directory, so construction itself fails.
    EXPECT_THROW(BoardEEPROM(4, 0x57, tree.path()), EEPROMError);
}

TEST_F(BoardTest, FirstFileOnAnUninitialisedChip) {
    BoardEEPROM board(3, 0x57, tree.path());
    // The erased chip has the length 0xFFFF, which is reported as uninitialised and not as a
    // malformed index. Callers can tell a blank chip from a damaged one by this.
    EXPECT_THROW(board.file_index(), NotInitializedEEPROMError);
    EXPECT_THROW(board.read_file("invariants.json"), NotInitializedEEPROMError);
    EXPECT_THROW(board.read_invariants_colibri(), NotInitializedEEPROMError);

    const std::string record = nerio::text::json_dumps(colibri_record().json());
    ASSERT_EQ(record.size(), 87u);
    LogCapture log("brisolt.system.eeprom.board");
    // Writing accepts what reading refuses: an uninitialised chip counts as having no files, and
    // the first file goes to 1024.
    board.write_invariants(colibri_record());
    // The record's write is logged, while the index update adds no line of its own.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO:Writing 87 bytes at address 1024"});

    const std::string s = image();
    // The index text has 31 characters, 0x1F. The explicit size of 2 is needed because the literal
    // starts with a zero byte, which would otherwise end it at once.
    EXPECT_EQ(s.substr(0, 2), std::string("\x00\x1F", 2));
    EXPECT_EQ(index_text(), R"({"invariants.json": [1024, 87]})");
    EXPECT_EQ(s.substr(1024, 87), record);
    EXPECT_EQ(board.file_index(), (FileIndex{{"invariants.json", {1024, 87}}}));
    const auto back = board.read_invariants_colibri();
    EXPECT_EQ(back.hw_version(), "");
    EXPECT_EQ(back.pcb_rev(), "A");
    EXPECT_EQ(back.production_ts(), 17000);
    EXPECT_EQ(back.original_colibri_sn(), "SN");
}

// A new file goes to the next multiple of 64 after the highest byte in use: 1024 + 87 = 1111 gives
// 1152, while 1024 + 64 = 1088 is already a multiple and is used as it is. A file that exists
// keeps its address, whatever its new size.
TEST_F(BoardTest, PlacementOfFiles) {
    struct Case {
        const char* what;
        const char* index;     // index text before the write
        const char* name;      // file written
        std::size_t size;      // its length
        std::int64_t address;  // where it goes, or -1: refused
        const char* refusal;   // OverwritingError text
    };
    // For a neighbour above, address plus size must stay below its start: with b at 1152, a may
    // end at 1024 + 127 = 1151, and 1024 + 128 = 1152 is refused. The empty file e has 1023 as its
    // last byte, so f would start at 1024 on top of e. At the identifier area the end may equal
    // the limit: 1152 + 27520 = 28672, which is 0x7000.
    const Case cases[] = {
        {"after an 87-byte file", R"({"a": [1024, 87]})", "b", 10, 1152, nullptr},
        {"after a file ending on a page's last byte", R"({"a": [1024, 64]})", "b", 10, 1088,
         nullptr},
        {"after the highest byte in use, not the last entry",
         R"({"a": [1024, 200], "b": [1280, 10]})", "c", 5, 1344, nullptr},
        {"highest byte in use of an earlier entry", R"({"b": [1280, 10], "a": [1024, 200]})", "c",
         5, 1344, nullptr},
        {"an empty file ends before its address", R"({"e": [1024, 0]})", "f", 8, -1,
         "Cannot write f, risk overwriting e"},
        {"rewrite growing below the next file", R"({"a": [1024, 100], "b": [1152, 10]})", "a", 127,
         1024, nullptr},
        {"rewrite reaching the next file's start", R"({"a": [1024, 100], "b": [1152, 10]})", "a",
         128, -1, "Cannot write a, risk overwriting b"},
        {"rewrite passing the next file", R"({"a": [1024, 100], "b": [1152, 10], "c": [1216, 1]})",
         "a", 300, -1, "Cannot write a, risk overwriting b"},
        {"files below never block", R"({"a": [1024, 100], "b": [1152, 10]})", "b", 2000, 1152,
         nullptr},
        {"shrinking rewrite", R"({"a": [1024, 100], "b": [1152, 10]})", "a", 3, 1024, nullptr},
        {"up to the identifier area", R"({"a": [1024, 100]})", "big", 28672 - 1152, 1152, nullptr},
        {"into the identifier area", R"({"a": [1024, 100]})", "big", 28672 - 1152 + 1, -1,
         "Cannot write big, risk overwriting the identifier area at 0x7000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh chip, as the writes of the one before would otherwise show up in
        // the comparisons.
        SetUp();
        put_index(c.index);
        const std::string before = image();
        BoardEEPROM board(3, 0x57, tree.path());
        // The index before the write. It is updated by hand below into the index that the write
        // should produce.
        FileIndex index = board.file_index();
        const Bytes data(c.size, 0x42);
        if (c.refusal) {
            try {
                board.write_file(c.name, data);
                ADD_FAILURE() << "accepted";
            } catch (const OverwritingError& e) {
                EXPECT_EQ(e.message(), c.refusal);
            }
            // Compares the whole image, so a refusal that had already touched the index would be
            // noticed.
            EXPECT_EQ(image(), before) << "nothing written";
            continue;
        }
        board.write_file(c.name, data);
        bool found = false;
        // A rewrite changes the size alone: the entry keeps both its address and its place in the
        // index.
        for (auto& [name, entry] : index) {
            if (name == c.name) {
                entry.size = static_cast<std::int64_t>(c.size);
                found = true;
            }
        }
        // A new file is appended at the end. The order counts, because the comparison below is
        // made entry by entry.
        if (!found)
            index.emplace_back(c.name, FileEntry{c.address, static_cast<std::int64_t>(c.size)});
        EXPECT_EQ(board.file_index(), index);
        EXPECT_EQ(board.read_file(c.name), data);
        const std::string after = image();
        EXPECT_EQ(after.substr(static_cast<std::size_t>(c.address), c.size),
                  std::string(c.size, 0x42));
        // Bytes outside the index and the new data are untouched (a shrunk
        // file leaves its old tail in place).
        std::string expect = before;
        expect.replace(static_cast<std::size_t>(c.address), c.size, c.size, 0x42);
        // Starts at 1024 because the index text below that address is expected to change.
        EXPECT_EQ(after.substr(1024), expect.substr(1024));
    }
}

// A malformed index stops writing too. Treating it as empty, as an uninitialised chip is treated,
// would place new data over files whose entries can no longer be read.
TEST_F(BoardTest, MalformedIndexIsAValueErrorAndNothingIsRepaired) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::uint16_t> length;
    };
    // The two large numbers are 2^32, the first value that does not fit in 32 bits, and 2^64, the
    // first that does not fit in 64. The byte 0xC3 opens a two-byte UTF-8 sequence that the
    // following quote cannot complete.
    const Case cases[] = {
        {"length 0", "", 0},
        {"not JSON", "{\"a\": [1024, ", std::nullopt},
        {"not an object", "[1, 2]", std::nullopt},
        {"entry not a pair", R"({"a": [1024]})", std::nullopt},
        {"entry of texts", R"({"a": ["1024", "5"]})", std::nullopt},
        {"negative size", R"({"a": [1024, -5]})", std::nullopt},
        {"fractional address", R"({"a": [1024.5, 5]})", std::nullopt},
        {"address beyond 32 bits", R"({"a": [4294967296, 5]})", std::nullopt},
        {"size beyond 64 bits", R"({"a": [1024, 18446744073709551616]})", std::nullopt},
        {"invalid UTF-8", "{\"\xC3\": [1024, 5]}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        put_index(c.text, c.length);
        const std::string before = image();
        BoardEEPROM board(3, 0x57, tree.path());
        EXPECT_THROW(board.file_index(), nerio::ValueError);
        EXPECT_THROW(board.read_file("a"), nerio::ValueError);
        EXPECT_THROW(board.read_invariants_verdin(), nerio::ValueError);
        // The name b is not in any of these texts, so the error has to come from reading the index
        // and not from looking up a file.
        EXPECT_THROW(board.write_file("b", bytes_of("x")), nerio::ValueError);
        EXPECT_EQ(image(), before);
    }
}

TEST_F(BoardTest, IndexPointingPastTheChipIsTheDeviceError) {
    // The entry is well formed, so the index itself parses. It fails on reading the data, as 32760
    // + 100 = 32860 lies beyond 32768; 32760 is the 0x7ff8 in the message.
    put_index(R"({"a": [32760, 100]})");
    BoardEEPROM board(3, 0x57, tree.path());
    try {
        board.read_file("a");
        FAIL();
    } catch (const EEPROMError& e) {
        EXPECT_EQ(e.message(), "Cannot read 100 bytes @ address 0x7ff8 (EEPROM Size: 32768)");
    }
}

TEST_F(BoardTest, UnknownFileIsFileNotFoundCarryingTheName) {
    BoardEEPROM board(3, 0x57, tree.path());
    // Writing one file initialises the index. On a blank chip the reads below would report an
    // uninitialised EEPROM instead of a missing file.
    board.write_file("a.bin", bytes_of("abc"));
    try {
        board.read_file("b.bin");
        FAIL();
    } catch (const nerio::FileNotFoundError& e) {
        // The message is the bare file name, with no text around it.
        EXPECT_EQ(e.message(), "b.bin");
    }
    EXPECT_THROW(board.read_invariants_colibri(), nerio::FileNotFoundError);
}

// Board files that are not JSON: the one report of the JSON helpers, naming
// the file, where, what was expected and what was found.
TEST_F(BoardTest, JsonThatCannotBeReadIsOneLineNamingTheFile) {
    BoardEEPROM board(3, 0x57, tree.path());
    board.write_file("broken.json", bytes_of("{nope"));
    // Returns the error text, or "accepted" if nothing was thrown, so a missing error shows up as
    // a plain text mismatch. Errors of other types pass through and fail the test.
    const auto message = [](auto&& read) {
        try {
            read();
        } catch (const nerio::ValueError& e) {
            return e.message();
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message([&] { board.read_json("broken.json"); }),
              "the EEPROM file broken.json is not JSON text: expected a member name in double "
              "quotes, found 'no' at line 1, column 2");
    // The text has 13 characters, so its end is reported as column 14. It also replaces the index
    // that listed broken.json, which is no longer needed.
    put_index("{\"a\": [1024, ");
    EXPECT_EQ(message([&] { board.file_index(); }),
              "the EEPROM file index is not JSON text: expected a value, found the end of the "
              "text at line 1, column 14");
}

// Reading a record parses the JSON but checks no fields; each accessor checks its own when called.
// A missing field is a KeyError and a wrong type a TypeError, so one bad field leaves the others
// usable.
TEST_F(BoardTest, JsonFilesAndRecordsAreUncheckedViews) {
    BoardEEPROM board(3, 0x57, tree.path());
    board.write_invariants(InvariantsVerdin("qzm-cs-trvc--2025-2", "C", 42, "V123"));
    // The same file is read as either record type. The common fields work in both, and the serial
    // number is found only under the name that was written.
    const auto as_colibri = board.read_invariants_colibri();
    EXPECT_EQ(as_colibri.hw_version(), "qzm-cs-trvc--2025-2");
    EXPECT_TRUE(as_colibri.json().contains("original_verdin_sn"));
    EXPECT_THROW(as_colibri.original_colibri_sn(), nerio::KeyError);
    EXPECT_EQ(board.read_invariants_verdin().original_verdin_sn(), "V123");

    board.write_json("invariants.json", Json{{"hw_version", 5}, {"production_ts", "x"}});
    const auto odd = board.read_invariants_colibri();
    EXPECT_THROW(odd.hw_version(), nerio::TypeError);
    EXPECT_THROW(odd.production_ts(), nerio::TypeError);
    EXPECT_THROW(odd.pcb_rev(), nerio::KeyError);
    // Valid JSON that is not an object still reads without an error; the TypeError comes from the
    // first field access.
    board.write_json("invariants.json", Json::array({1, 2}));
    EXPECT_THROW(board.read_invariants_colibri().hw_version(), nerio::TypeError);

    board.write_file("broken.json", bytes_of("{nope"));
    EXPECT_THROW(board.read_json("broken.json"), nerio::ValueError);
    board.write_json("list.json", Json::array({1, "zwei", 3.5, nullptr, true}));
    // The stored text has a blank after each comma and keeps the order of the values.
    EXPECT_EQ(board.read_file("list.json"), bytes_of(R"([1, "zwei", 3.5, null, true])"));
}

// The index shares the first 1024 bytes with its two-byte length, so its text may have 1022 bytes
// at most. A longer one would run into the first file.
TEST_F(BoardTest, IndexThatWouldOutgrowItsAreaIsRefusedBeforeAnythingIsWritten) {
    BoardEEPROM board(3, 0x57, tree.path());
    // Each entry costs about 30 bytes of index text; stop at the first
    // refusal, which must leave the chip as it was.
    int written = 0;
    for (int i = 0; i < 100; ++i) {
        // Taken anew before each write, since the earlier successful writes have changed the
        // image.
        const std::string before = image();
        try {
            board.write_file(fmt::format("file-with-a-long-name-{:03}", i), bytes_of("x"));
            ++written;
        } catch (const OverwritingError& e) {
            EXPECT_EQ(image(), before);
            EXPECT_TRUE(
                std::string_view(e.message()).starts_with("Cannot write the file index: its "))
                << e.message();
            break;
        }
    }
    // An entry such as "file-with-a-long-name-000": [1024, 1] has 38 characters, and with
    // separators and braces n entries take 40n bytes. So 25 files need 1000 bytes and fit, while a
    // 26th would need 1040. The bounds here leave room around that number.
    EXPECT_GT(written, 20);
    EXPECT_LT(written, 40);
    EXPECT_LE(index_text().size(), 1022u);
    // The refused file must not appear in the index.
    EXPECT_EQ(board.file_index().size(), static_cast<std::size_t>(written));

    // Sixty entries of 17 characters with separators and braces make 1140 bytes, more than 1022.
    // The addresses run from 1024 to 4800, inside the file area, so the length of the text is the
    // reason for the refusal.
    FileIndex big;
    for (int i = 0; i < 60; ++i)
        big.emplace_back(fmt::format("f{:03}", i), FileEntry{1024 + 64 * i, 1});
    const std::string before = image();
    EXPECT_THROW(board.set_file_index(big), OverwritingError);
    EXPECT_EQ(image(), before);
}

// A damaged or hand-made index may hold an entry in the index area or
// reaching the identifier area. Writing on top of it would place the next
// file where the growing index text overwrites it, or write at the protected
// top: refused, with the chip unchanged and its good files readable.
TEST_F(BoardTest, IndexEntryOutsideTheFileAreaIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        const char* index;    // index text on the chip, or the index given
        const char* name;     // file written; nullptr: set_file_index
        const char* refusal;  // OverwritingError text; nullptr: accepted
    };
    // An entry fits if it starts at 1024 or later and ends at 28672 at the latest: 28600 + 72 =
    // 28672 is accepted, 28600 + 73 is not. Being empty does not excuse a start at 1023. The
    // entries of all files are checked, so a rewrite of invariants.json is refused because of z.
    const Case cases[] = {
        {"a new file behind an entry in the index area",
         R"({"invariants.json": [1024, 87], "a": [100, 10]})", "b",
         "Cannot write b: the index entry of a (10 bytes at 100) lies outside the file area, "
         "1024 to 28671"},
        {"a rewrite of an entry in the index area",
         R"({"invariants.json": [1024, 87], "a": [100, 10]})", "a",
         "Cannot write a: the index entry of a (10 bytes at 100) lies outside the file area, "
         "1024 to 28671"},
        {"an empty entry just below the file area",
         R"({"invariants.json": [1024, 87], "e": [1023, 0]})", "b",
         "Cannot write b: the index entry of e (0 bytes at 1023) lies outside the file area, "
         "1024 to 28671"},
        {"an entry reaching the identifier area",
         R"({"invariants.json": [1024, 87], "z": [28600, 73]})", "invariants.json",
         "Cannot write invariants.json: the index entry of z (73 bytes at 28600) lies outside "
         "the file area, 1024 to 28671"},
        {"an entry ending on the file area's last byte",
         R"({"invariants.json": [1024, 87], "z": [28600, 72]})", "invariants.json", nullptr},
        {"set: an entry in the index area", R"({"invariants.json": [1024, 87], "a": [100, 10]})",
         nullptr,
         "Cannot write the file index: the index entry of a (10 bytes at 100) lies outside the "
         "file area, 1024 to 28671"},
        {"set: an entry reaching the identifier area",
         R"({"invariants.json": [1024, 87], "z": [28600, 73]})", nullptr,
         "Cannot write the file index: the index entry of z (73 bytes at 28600) lies outside the "
         "file area, 1024 to 28671"},
        {"set: a negative size", R"({"invariants.json": [1024, 87], "n": [2048, -5]})", nullptr,
         "Cannot write the file index: the index entry of n (-5 bytes at 2048) lies outside the "
         "file area, 1024 to 28671"},
        {"set: entries at both ends of the file area",
         R"({"invariants.json": [1024, 87], "e": [1024, 0], "z": [28600, 72]})", nullptr, nullptr},
    };
    const std::string record = nerio::text::json_dumps(colibri_record().json());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        BoardEEPROM board(3, 0x57, tree.path());
        // Puts a good record at 1024 first; each index in the table lists it, so it can be read
        // back whatever the outcome.
        board.write_invariants(colibri_record());
        FileIndex given;
        // A damaged index is either planted on the chip before a file write, or turned into a
        // FileIndex and handed to set_file_index. The negative size can arrive only the second
        // way, as reading such an index from the chip already fails.
        if (c.name) {
            put_index(c.index);
        } else {
            const Json entries = nerio::text::json_parse(std::string_view(c.index));
            for (const auto& [name, v] : entries.items())
                given.emplace_back(name,
                                   FileEntry{v[0].get<std::int64_t>(), v[1].get<std::int64_t>()});
        }
        const std::string before = image();
        // Wraps both kinds of write, so the refused and the accepted branch below run the same
        // call.
        auto write = [&] {
            if (c.name)
                board.write_file(c.name, bytes_of(record));
            else
                board.set_file_index(given);
        };
        if (c.refusal) {
            try {
                write();
                ADD_FAILURE() << "accepted";
            } catch (const OverwritingError& e) {
                EXPECT_EQ(e.message(), c.refusal);
            }
            // Comparing inside EXPECT_TRUE keeps two images of 32768 bytes out of the output when
            // it fails.
            EXPECT_TRUE(image() == before) << "the chip was written";
        } else {
            write();
            if (!c.name) {
                // Only set_file_index has a complete expected index at hand, so only those cases
                // compare it.
                EXPECT_EQ(board.file_index(), given);
            }
        }
        // Holds for both outcomes: a refusal leaves the record alone, and an accepted write stores
        // the same record again or just the index.
        EXPECT_EQ(board.read_invariants_colibri().pcb_rev(), "A");
    }
}

// The index and the JSON files are read back by a strict UTF-8 JSON reader,
// so text that is not UTF-8 is refused before it reaches the chip: written,
// it would make every file unreadable (a name) or leave a record that cannot
// be read (a field).
TEST_F(BoardTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    BoardEEPROM board(3, 0x57, tree.path());
    board.write_invariants(colibri_record());
    // The index that has to survive each refused write below.
    const FileIndex good{{"invariants.json", {1024, 87}}};
    const std::string surrogate = "cal\xED\xB3\xBF.json";  // an encoded lone surrogate
    // The writes are stored as functions, so none runs while the table is built. Each is called in
    // the loop after the image has been saved for comparison.
    const struct {
        const char* what;
        std::function<void()> write;
        std::string refusal;  // ValueError text
    } cases[] = {
        {"a file name", [&] { board.write_file("cal\xFF.json", bytes_of("{}")); },
         R"(Cannot write a file: the file name 'cal\udcff.json' is not UTF-8 text)"},
        {"a file name holding a surrogate", [&] { board.write_file(surrogate, bytes_of("{}")); },
         R"(Cannot write a file: the file name 'cal\udcff.json' is not UTF-8 text)"},
        {"a JSON file's name", [&] { board.write_json("cal\xFF.json", Json::object()); },
         R"(Cannot write a file: the file name 'cal\udcff.json' is not UTF-8 text)"},
        {"a key of JSON data",
         [&] {
             // Names and contents are refused with different messages: here the file name is fine
             // and a key inside the data is not.
             board.write_json("cal.json", Json{{"k\xFF", 1}});
         },
         "Cannot write cal.json: its JSON data holds text that is not UTF-8"},
        {"a nested text of JSON data",
         [&] {
             // The bad text sits inside an array inside an object, so a check of the top level
             // alone would miss it.
             board.write_json("cal.json", Json{{"k", Json::array({1, "v\xFF"})}});
         },
         "Cannot write cal.json: its JSON data holds text that is not UTF-8"},
        {"the hardware version of an identity record",
         [&] { board.write_invariants(InvariantsColibri("qzm\xFF", "B", 1, "SN")); },
         "Cannot write invariants.json: its JSON data holds text that is not UTF-8"},
        {"a name of a whole index",
         [&] {
             // One bad name refuses the whole index, although the entry before it is good.
             board.set_file_index({{"invariants.json", {1024, 87}}, {"cal\xFF.json", {1152, 2}}});
         },
         R"(Cannot write the file index: the file name 'cal\udcff.json' is not UTF-8 text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = image();
        try {
            c.write();
            ADD_FAILURE() << "accepted";
        } catch (const nerio::ValueError& e) {
            EXPECT_EQ(e.message(), c.refusal);
        }
        EXPECT_TRUE(image() == before) << "the chip was written";
        EXPECT_EQ(board.file_index(), good);
        EXPECT_EQ(board.read_invariants_colibri().pcb_rev(), "A");
    }
    // A good name still works after all the refusals, so they left the board object usable.
    board.write_file("cal.json", bytes_of("{}"));
    EXPECT_EQ(board.read_json("cal.json"), Json::object());
}

TEST_F(BoardTest, NonAsciiNamesAreEscapedInTheIndex) {
    BoardEEPROM board(3, 0x57, tree.path());
    board.write_file("caf\xC3\xA9.json", bytes_of("{}"));
    EXPECT_EQ(index_text(), R"({"caf\u00e9.json": [1024, 2]})");
    EXPECT_EQ(board.file_index().front().first, "caf\xC3\xA9.json");
}

TEST_F(BoardTest, ScopedBoardIsClosedAfterUse) {
    BoardEEPROM board(3, 0x57, tree.path());
    {
        // The scope object keeps the chip open until the end of the block.
        auto scope = board.scoped();
        EXPECT_TRUE(board.is_open());
        // An error inside the scope does not end it early or keep it from closing the chip
        // afterwards.
        EXPECT_THROW(board.read_invariants_colibri(), NotInitializedEEPROMError);
    }
    EXPECT_FALSE(board.is_open());
}

// --- the independent reader and writer ---------------------------------------

std::string run(const std::string& command) {
    // Collects everything the command prints on standard output. Reading goes on to the end before
    // pclose, since a command that is still writing could otherwise block or be cut off.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A nonzero exit status fails the test and names the command, but the output read so far is
    // still returned.
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

// ORVEXA_TESTS_DIR has to be defined by the build as a string literal.
const std::string TOOL = std::string(ORVEXA_TESTS_DIR) + "/tools/board_image/board_image.py";

// Reading back with BoardEEPROM alone would not reveal a mistake that its reader and writer share;
// a second program does.
TEST_F(BoardTest, ImageWrittenHereReadsBackWithTheIndependentReader) {
    BoardEEPROM board(3, 0x57, tree.path());
    board.write_invariants(colibri_record());
    board.write_file("blob.bin", Bytes{0x00, 0xFF, 0x10});
    board.write_json("caf\xC3\xA9.json", Json{{"k", "\xE2\x82\xAC"}, {"n", 1.5}});
    // Rewrites the file in the middle with one byte instead of three. Its address 1152 and its
    // place in the index stay, and the file at 1216 is not moved.
    board.write_file("blob.bin", Bytes{0x01});

    const Json dump = Json::parse(run("python3 " + TOOL + " dump " + image_path().string()));
    // The dump holds the index text as found on the chip and as the tool would write it, so even a
    // difference in blanks or escapes shows.
    EXPECT_EQ(dump["index_text"], dump["index_text_as_dumped"])
        << "the index is in the usual JSON form";
    EXPECT_EQ(dump["index"].dump(),
              R"({"invariants.json":[1024,87],"blob.bin":[1152,1],"café.json":[1216,25]})");
    EXPECT_EQ(dump["files"]["blob.bin"], "01");
    EXPECT_EQ(dump["files"]["café.json"], "7b226b223a20225c7532306163222c20226e223a20312e357d");
    EXPECT_EQ(dump["files"]["invariants.json"],
              Json(bin2hex(bytes_of(nerio::text::json_dumps(colibri_record().json())), "")));
    EXPECT_EQ(dump["eui48"], "00142dabcdef");
    EXPECT_EQ(dump["serial_number"], "deadbeef");
}

TEST_F(BoardTest, ImageWrittenByTheIndependentWriterReadsBackHere) {
    const fs::path spec = tree / "spec.json";
    write_file_text(spec,
                    R"({"files": [["invariants.json", ")" +
                        bin2hex(bytes_of(R"({"hw_version": "qzm-cs-trvc--2025-2", "pcb_rev": "A", )"
                                         R"("production_ts": 7, "original_verdin_sn": "V9"})"),
                                "") +
                        R"("], ["raw", "00ff"], ["empty", ""], ["caf\u00e9", "41"]],
                         "eui48": "aabbccddeeff", "eui64": "0102030405060708",
                         "identifiers": "ffee", "serial_number": "00000001"})");
    // Replaces the image from SetUp; the board object is created after that.
    run("python3 " + TOOL + " build " + image_path().string() + " " + spec.string());

    BoardEEPROM board(3, 0x57, tree.path());
    // The record is 101 bytes long, so the next file starts at 1152. This writer gives the empty
    // file a page of its own: empty is at 1216 and the file after it at 1280.
    EXPECT_EQ(board.file_index(), (FileIndex{{"invariants.json", {1024, 101}},
                                             {"raw", {1152, 2}},
                                             {"empty", {1216, 0}},
                                             {"caf\xC3\xA9", {1280, 1}}}));
    const auto rec = board.read_invariants_verdin();
    EXPECT_EQ(rec.hw_version(), "qzm-cs-trvc--2025-2");
    EXPECT_EQ(rec.production_ts(), 7);
    EXPECT_EQ(rec.original_verdin_sn(), "V9");
    EXPECT_EQ(board.read_file("raw"), (Bytes{0x00, 0xFF}));
    // An empty file reads as no bytes and is not reported as missing.
    EXPECT_EQ(board.read_file("empty"), Bytes{});
    EXPECT_EQ(board.read_file("caf\xC3\xA9"), Bytes{'A'});
    EXPECT_EQ(board.eui48_hex(), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(board.eui64_hex(), "01:02:03:04:05:06:07:08");
    EXPECT_EQ(board.identifiers_hex(), "ff:ee");
    EXPECT_EQ(board.serial_number_hex(), "00:00:00:01");

    // And the next file written here goes after the highest byte in use.
    board.write_file("next", bytes_of("n"));
    // The last file occupies the single byte 1280, and the next multiple of 64 after it is 1344.
    EXPECT_EQ(board.file_index().back(), (std::pair<std::string, FileEntry>{"next", {1344, 1}}));
}

}  // namespace
}  // namespace brisolt::system::eeprom
