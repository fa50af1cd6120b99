// The board EEPROM: a 32 KB "24c256" chip with a fixed layout.
//
//   0x0000-0x03FF  file index: big-endian 16-bit length, then that many bytes
//                  of JSON text {"name": [address, size], ...}
//   0x0400-0x6FFF  file data, each file contiguous from a 64-byte page
//   0x7000-0x7FFF  write-protected identifiers (EUI-48, EUI-64, identifier
//                  bytes, serial number), only read
//
// Nothing is cached: every call reads the chip anew. An index length of
// 0xFFFF marks a chip that holds no file system yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brisolt/system/eeprom/eeprom.hpp"
#include "nerio/utils/errors.hpp"

namespace brisolt::system::eeprom {

using nerio::NotInitializedEEPROMError;
using nerio::OverwritingError;
using Json = nlohmann::ordered_json;

// Where a file lies on the chip.
struct FileEntry {
    std::int64_t address = 0;
    std::int64_t size = 0;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The file index in its order on the chip: a new file comes last, a
// rewritten one keeps its place.
using FileIndex = std::vector<std::pair<std::string, FileEntry>>;

// The board's identity record (the file "invariants.json"): a typed view of
// the decoded JSON value, which reading does not check. An accessor raises
// KeyError for an absent key, TypeError for a value of another kind or a
// record that is not a JSON object.
class InvariantsRecord {
  public:
    explicit InvariantsRecord(Json value) : value_(std::move(value)) {}
    const Json& json() const { return value_; }

    std::string hw_version() const { return text("hw_version"); }
    std::string pcb_rev() const { return text("pcb_rev"); }
    std::int64_t production_ts() const;

  protected:
    std::string text(const char* key) const;
    const Json& member(const char* key) const;

    Json value_;
};

// The record of a board built on a Colibri system-on-module.
class InvariantsColibri : public InvariantsRecord {
  public:
    using InvariantsRecord::InvariantsRecord;
    InvariantsColibri(std::string hw_version, std::string pcb_rev, std::int64_t production_ts,
                      std::string original_colibri_sn);
    std::string original_colibri_sn() const { return text("original_colibri_sn"); }
};

// The record of a board built on a Verdin system-on-module.
class InvariantsVerdin : public InvariantsRecord {
  public:
    using InvariantsRecord::InvariantsRecord;
    InvariantsVerdin(std::string hw_version, std::string pcb_rev, std::int64_t production_ts,
                     std::string original_verdin_sn);
    std::string original_verdin_sn() const { return text("original_verdin_sn"); }
};

// Each byte as two lower-case hex digits, `separator` between neighbours.
std::string bin2hex(std::span<const std::uint8_t> data, std::string_view separator = ":");

class BoardEEPROM : public EEPROM {
  public:
    static constexpr int PAGE_SIZE = 64;
    static constexpr int DEFAULT_ADDRESS = 0x57;
    static constexpr std::int64_t INDEX_ADDRESS = 0;
    static constexpr std::int64_t INDEX_AREA_END = 1024;  // first byte after the index area
    static constexpr std::int64_t FILES_START = 1024;
    static constexpr std::int64_t IDENTIFIERS_START = 0x7000;  // first byte of the protected top
    static constexpr std::uint16_t NOT_INITIALIZED = 0xFFFF;
    static constexpr const char* INVARIANTS_FILE = "invariants.json";

    explicit BoardEEPROM(int bus, int address = DEFAULT_ADDRESS,
                         std::filesystem::path devices_dir = SYSFS_I2C_DEVICES_DIR);

    Bytes eui48();
    std::string eui48_hex();
    Bytes eui64();
    std::string eui64_hex();
    Bytes identifiers();
    std::string identifiers_hex();
    Bytes serial_number();
    std::string serial_number_hex();

    // The index. NotInitializedEEPROMError on an uninitialised chip;
    // ValueError for an index that is not a JSON object of [address, size]
    // pairs of non-negative integers.
    FileIndex file_index();
    // Replaces the whole index on the chip, in one write. Refuses, writing
    // nothing, an index whose text would not fit its area or with an entry
    // outside the file area (OverwritingError), or with a name that is not
    // UTF-8 text (ValueError).
    void set_file_index(const FileIndex& index);

    // The file's bytes; FileNotFoundError carrying the name when the index
    // has no such file.
    Bytes read_file(std::string_view filename);
    // The file decoded as JSON (ValueError when it is not JSON).
    Json read_json(std::string_view filename);
    InvariantsColibri read_invariants_colibri();
    InvariantsVerdin read_invariants_verdin();

    // Stores or replaces a file: a known name is rewritten at its address,
    // a new one goes to the first page after the highest byte in use (1024
    // on an empty index). Refused with OverwritingError, before anything is
    // written, when the file would reach the start of another file at or
    // above its address, run into the identifier area, or make the index
    // outgrow its area, or when an entry of the index on the chip lies
    // outside the file area (a damaged index). A name that is not UTF-8
    // text is refused with ValueError. The data is written before the index.
    void write_file(std::string_view filename, std::span<const std::uint8_t> data);
    // As write_file; data holding text that is not UTF-8 is refused with
    // ValueError, as the reader would refuse it.
    void write_json(std::string_view filename, const Json& data);
    void write_invariants(const InvariantsRecord& data);

  private:
    Bytes read_field(std::int64_t address, std::size_t length) { return read(length, address); }
    // The index bytes (length field and text) ready to be written.
    static Bytes encode_index(const FileIndex& index);
};

}  // namespace brisolt::system::eeprom
