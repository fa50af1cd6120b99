// The firmware package of `flash-firmware`: a ZIP archive holding exactly the
// four members greenphy.simage, bootloader.rom, board.conf and vozo.conf (no
// folder part; any order in the archive), read with minizip, zlib's ZIP reader.
//
// The whole package is checked before the first byte goes to the modem, so
// that a bad package sends nothing: writing some members and then failing
// would leave the modem with a partial firmware set, and an empty firmware
// image would leave the command waiting for a restart that never comes. The
// check keeps every member's bytes and the writes send those same bytes: the
// package file is not read again, so a file rewritten or gone during the
// writes cannot leave the modem half flashed, and what is written is what
// was checked. Peak memory is therefore the package's unpacked size (at most
// four times MAX_FILE_SIZE).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::mstar::cli {

// The member names a package must hold.
inline constexpr std::array<std::string_view, 4> EXPECTED_FILES{
    "vozo.conf", "board.conf", "bootloader.rom", "greenphy.simage"};

// Largest file the modem's file access can carry: 65535 fragments (the
// 16-bit fragment count) of 1024 bytes.
inline constexpr uint64_t MAX_FILE_SIZE = 65535ULL * 1024;

// One write of the package, in the order they are made.
struct PackageWrite {
    std::string member;     // the member's name, also the progress label
    int file_type;          // FILE_TYPE of the file access
    std::string file_name;  // PARAMETER: the modem's file name, or empty
};

// vozo.conf (2, "/vozo.conf"), board.conf (2, "/board.conf"), bootloader.rom
// (0, empty), greenphy.simage (1, empty).
const std::array<PackageWrite, 4>& package_writes();

// An open ZIP archive (closed on destruction).
class ZipArchive {
  public:
    // Opens `path`. OSError when it cannot be opened or is a directory;
    // BadZipFile "no end-of-archive record: ..." when it is not a ZIP
    // archive (an empty file included) or is cut short, BadZipFile with the
    // reader's text for a damaged one.
    explicit ZipArchive(const std::string& path);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // The member names in archive order (folder entries included, names
    // that are not UTF-8 read as the ZIP format's old code page).
    const std::vector<std::string>& names() const noexcept { return names_; }
    // The uncompressed size the archive states for member `index`.
    uint64_t size(std::size_t index) const;
    // Member `index` inflated and checked against its CRC-32; BadZipFile
    // when it is damaged or its data does not match its stated size, and
    // RuntimeError when it states more than `limit` bytes (refused before
    // anything is read).
    std::vector<uint8_t> read(std::size_t index, uint64_t limit = MAX_FILE_SIZE) const;

  private:
    uint64_t checked_size(std::size_t index, uint64_t limit) const;

    struct Impl;
    Impl* impl_;
    std::vector<std::string> names_;
};

// A checked package: the bytes of each member, in the order of
// package_writes().
struct FirmwarePackage {
    std::array<std::vector<uint8_t>, 4> data;
};

// The member names in list form: ['a', 'b'].
std::string names_list(const std::vector<std::string>& names);

// Checks the member list: RuntimeError "Unexpected list of files: [...]"
// (names in archive order) unless the archive holds each expected name
// exactly once and nothing else.
void check_member_names(const std::vector<std::string>& names);

// Checks the package and keeps its members: the member list as above, then
// each member within MAX_FILE_SIZE (RuntimeError "<name> is too large for
// the modem: N bytes, at most 67107840"), every member inflated and checked,
// and a firmware image that is not empty (RuntimeError "greenphy.simage is
// empty").
FirmwarePackage check_firmware_package(const ZipArchive& archive);

}  // namespace nerio::mstar::cli
