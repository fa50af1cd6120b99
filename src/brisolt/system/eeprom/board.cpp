#include "brisolt/system/eeprom/board.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"

namespace brisolt::system::eeprom {

namespace {

auto& log() {
    return nerio::logging::get_logger("brisolt.system.eeprom.board");
}

// The fixed identifier fields in the protected top of the chip.
constexpr std::int64_t EUI48_ADDRESS = 0x7F7A;
constexpr std::int64_t EUI64_ADDRESS = 0x7FB8;
constexpr std::int64_t IDENTIFIERS_ADDRESS = 0x7FFA;
constexpr std::int64_t SERIAL_NUMBER_ADDRESS = 0x7FFC;

// The index text lies behind its 2-byte length field in the first kilobyte.
constexpr std::int64_t INDEX_TEXT_MAX = BoardEEPROM::INDEX_AREA_END - 2;

[[noreturn]] void malformed_entry(const std::string& name) {
    throw nerio::ValueError(fmt::format(
        "Malformed EEPROM file index: the entry of {} is not [address, size] in non-negative "
        "integers",
        name));
}

// An address or size of the index: a non-negative integer. Anything beyond
// 32 bits cannot describe a chip and would only overflow the arithmetic.
std::int64_t index_number(const Json& v, const std::string& name) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0 && i <= std::numeric_limits<std::uint32_t>::max()) return i;
    }
    malformed_entry(name);
}

// Every entry of an index that is about to be written must lie in the file
// area: an entry in the index area (a damaged or hand-made index) would
// place the next file where the growing index text overwrites it, and one
// reaching the identifier area would send writes at the protected top.
void check_file_area(const FileIndex& index, std::string_view what) {
    for (const auto& [name, e] : index) {
        if (e.address < BoardEEPROM::FILES_START || e.size < 0 ||
            e.size > BoardEEPROM::IDENTIFIERS_START - e.address) {
            throw OverwritingError(fmt::format(
                "Cannot write {}: the index entry of {} ({} bytes at {}) lies outside the file "
                "area, {} to {}",
                what, name, e.size, e.address, BoardEEPROM::FILES_START,
                BoardEEPROM::IDENTIFIERS_START - 1));
        }
    }
}

// The index is read back by a strict UTF-8 JSON reader: a name that is not
// UTF-8 would be written as an escape it refuses, and so make the whole file
// system unreadable.
void check_name(std::string_view name, std::string_view what) {
    if (!nerio::text::is_valid_utf8(name)) {
        throw nerio::ValueError(fmt::format("Cannot write {}: the file name {} is not UTF-8 text",
                                            what, nerio::text::quoted_shown(name)));
    }
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// --- identity records -------------------------------------------------------

const Json& InvariantsRecord::member(const char* key) const {
    if (!value_.is_object()) {
        throw nerio::TypeError(
            fmt::format("identity record is a JSON {}, not an object", value_.type_name()));
    }
    auto it = value_.find(key);
    if (it == value_.end()) throw nerio::KeyError(key);
    return *it;
}

std::string InvariantsRecord::text(const char* key) const {
    const Json& v = member(key);
    if (!v.is_string()) {
        throw nerio::TypeError(
            fmt::format("identity record: {} is a JSON {}, not a text", key, v.type_name()));
    }
    return v.get<std::string>();
}

std::int64_t InvariantsRecord::production_ts() const {
    const Json& v = member("production_ts");
    if (v.is_number_integer() &&
        !(v.is_number_unsigned() &&
          v.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return v.get<std::int64_t>();
    }
    throw nerio::TypeError(
        fmt::format("identity record: production_ts is a JSON {}, not an integer", v.type_name()));
}

namespace {

// The fields of either module's identity record, in their stored order; the
// modules differ only in the name of the serial number's field.
Json identity_record(std::string hw_version, std::string pcb_rev, std::int64_t production_ts,
                     const char* serial_key, std::string serial) {
    return Json{{"hw_version", std::move(hw_version)},
                {"pcb_rev", std::move(pcb_rev)},
                {"production_ts", production_ts},
                {serial_key, std::move(serial)}};
}

}  // namespace

InvariantsColibri::InvariantsColibri(std::string hw_version, std::string pcb_rev,
                                     std::int64_t production_ts, std::string original_colibri_sn)
    : InvariantsRecord(identity_record(std::move(hw_version), std::move(pcb_rev), production_ts,
                                       "original_colibri_sn", std::move(original_colibri_sn))) {}

InvariantsVerdin::InvariantsVerdin(std::string hw_version, std::string pcb_rev,
                                   std::int64_t production_ts, std::string original_verdin_sn)
    : InvariantsRecord(identity_record(std::move(hw_version), std::move(pcb_rev), production_ts,
                                       "original_verdin_sn", std::move(original_verdin_sn))) {}

std::string bin2hex(std::span<const std::uint8_t> data, std::string_view separator) {
    std::string out;
    out.reserve(data.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out += separator;
        fmt::format_to(std::back_inserter(out), "{:02x}", data[i]);
    }
    return out;
}

// --- the board EEPROM ---------------------------------------------------------

BoardEEPROM::BoardEEPROM(int bus, int address, std::filesystem::path devices_dir)
    : EEPROM("24c256", bus, address, std::move(devices_dir)) {}

Bytes BoardEEPROM::eui48() {
    return read_field(EUI48_ADDRESS, 6);
}
std::string BoardEEPROM::eui48_hex() {
    return bin2hex(eui48());
}
Bytes BoardEEPROM::eui64() {
    return read_field(EUI64_ADDRESS, 8);
}
std::string BoardEEPROM::eui64_hex() {
    return bin2hex(eui64());
}
Bytes BoardEEPROM::identifiers() {
    return read_field(IDENTIFIERS_ADDRESS, 2);
}
std::string BoardEEPROM::identifiers_hex() {
    return bin2hex(identifiers());
}
Bytes BoardEEPROM::serial_number() {
    return read_field(SERIAL_NUMBER_ADDRESS, 4);
}
std::string BoardEEPROM::serial_number_hex() {
    return bin2hex(serial_number());
}

FileIndex BoardEEPROM::file_index() {
    Bytes head = read(2, INDEX_ADDRESS);
    const std::uint16_t length = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
    if (length == NOT_INITIALIZED) throw NotInitializedEEPROMError();
    Bytes text = read(length, INDEX_ADDRESS + 2);
    Json j = nerio::text::json_parse_named(text, "the EEPROM file index");
    if (!j.is_object()) {
        throw nerio::ValueError(
            fmt::format("Malformed EEPROM file index: a JSON {}, not an object", j.type_name()));
    }
    FileIndex index;
    index.reserve(j.size());
    for (const auto& [name, value] : j.items()) {
        if (!value.is_array() || value.size() != 2) malformed_entry(name);
        index.emplace_back(name,
                           FileEntry{index_number(value[0], name), index_number(value[1], name)});
    }
    return index;
}

Bytes BoardEEPROM::encode_index(const FileIndex& index) {
    Json j = Json::object();
    for (const auto& [name, entry] : index) j[name] = Json::array({entry.address, entry.size});
    const std::string text = nerio::text::json_dumps(j);
    if (static_cast<std::int64_t>(text.size()) > INDEX_TEXT_MAX) {
        throw OverwritingError(fmt::format(
            "Cannot write the file index: its {} bytes of text exceed the {} bytes of its area",
            text.size(), INDEX_TEXT_MAX));
    }
    Bytes out;
    out.reserve(2 + text.size());
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

void BoardEEPROM::set_file_index(const FileIndex& index) {
    for (const auto& [name, e] : index) check_name(name, "the file index");
    check_file_area(index, "the file index");
    write(encode_index(index), INDEX_ADDRESS);
}

Bytes BoardEEPROM::read_file(std::string_view filename) {
    const FileIndex index = file_index();
    auto it = std::find_if(index.begin(), index.end(),
                           [&](const auto& e) { return e.first == filename; });
    if (it == index.end()) throw nerio::FileNotFoundError(std::string(filename));
    return read(it->second.size, it->second.address);
}

Json BoardEEPROM::read_json(std::string_view filename) {
    return nerio::text::json_parse_named(read_file(filename),
                                         fmt::format("the EEPROM file {}", filename));
}

InvariantsColibri BoardEEPROM::read_invariants_colibri() {
    return InvariantsColibri(read_json(INVARIANTS_FILE));
}

InvariantsVerdin BoardEEPROM::read_invariants_verdin() {
    return InvariantsVerdin(read_json(INVARIANTS_FILE));
}

void BoardEEPROM::write_file(std::string_view filename, std::span<const std::uint8_t> data) {
    check_name(filename, "a file");
    FileIndex index;
    try {
        index = file_index();
    } catch (const NotInitializedEEPROMError&) {
        // A fresh chip: this file starts its file system.
    }
    // With every entry in the file area, the last byte in use is at 1023 or
    // above, so a new file never goes below 1024 either.
    check_file_area(index, filename);

    auto own = std::find_if(index.begin(), index.end(),
                            [&](const auto& e) { return e.first == filename; });
    std::int64_t address;
    if (own != index.end()) {
        address = own->second.address;
    } else if (index.empty()) {
        address = FILES_START;
    } else {
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        for (const auto& [name, e] : index) last = std::max(last, e.address + e.size - 1);
        address = (floor_div(last, PAGE_SIZE) + 1) * PAGE_SIZE;
    }
    const auto size = static_cast<std::int64_t>(data.size());

    for (const auto& [name, e] : index) {
        if (name == filename) continue;
        if (address <= e.address && e.address <= address + size) {
            throw OverwritingError(
                fmt::format("Cannot write {}, risk overwriting {}", filename, name));
        }
    }
    if (address + size > IDENTIFIERS_START) {
        throw OverwritingError(
            fmt::format("Cannot write {}, risk overwriting the identifier area at 0x{:04x}",
                        filename, IDENTIFIERS_START));
    }

    if (own != index.end()) {
        own->second.size = size;
    } else {
        index.emplace_back(std::string(filename), FileEntry{address, size});
    }
    // Encoded (and checked) before the data goes out, so a refused index
    // leaves the chip untouched.
    const Bytes index_bytes = encode_index(index);

    log().info("Writing {} bytes at address {}", size, address);
    write(data, address);
    write(index_bytes, INDEX_ADDRESS);
}

void BoardEEPROM::write_json(std::string_view filename, const Json& data) {
    // Read back by the same strict reader as the index.
    check_name(filename, "a file");
    if (!nerio::text::holds_only_utf8(data)) {
        throw nerio::ValueError(
            fmt::format("Cannot write {}: its JSON data holds text that is not UTF-8", filename));
    }
    const std::string text = nerio::text::json_dumps(data);
    write_file(filename,
               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void BoardEEPROM::write_invariants(const InvariantsRecord& data) {
    write_json(INVARIANTS_FILE, data.json());
}

}  // namespace brisolt::system::eeprom
