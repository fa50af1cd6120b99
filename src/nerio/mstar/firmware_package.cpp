/*
 * Reads a firmware ZIP archive and checks that it holds the expected files before handing out
 * their contents. The ZipArchive constructor walks the directory once and records names and member
 * details under the same index; read() later uses that index to jump back to a member and unpack
 * it. check_firmware_package ties this together: it checks the names first, then reads the members
 * in the order of package_writes(), so entry w of the package belongs to write w. Failures are
 * reported by exception, so a returned package is complete.
 */
#include "nerio/mstar/firmware_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/files.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

// The upper half of the ZIP format's old code page (IBM PC 437), in which
// member names without the UTF-8 flag were written.
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// General-purpose flag bits of a member.
constexpr unsigned long FLAG_ENCRYPTED = 0x0001;
constexpr unsigned long FLAG_UTF8 = 0x0800;

// A member name as text: as written when flagged UTF-8 or when it is valid
// UTF-8 anyway, else read as the old code page.
std::string member_name(std::string raw, unsigned long flags) {
    if ((flags & FLAG_UTF8) != 0 || text::is_valid_utf8(raw)) return raw;
    std::string out;
    // A starting size, not a limit: the box-drawing characters take three bytes each in UTF-8, and
    // the string grows when needed.
    out.reserve(raw.size() * 2);
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // The table starts at byte 0x80, so 0x81 reads entry 1 (U+00FC) and 0xFF reads entry
            // 127 (U+00A0). Bytes below 0x80 are plain ASCII and need no lookup.
            text::append_utf8(out, CP437_HIGH[b - 0x80]);
        }
    }
    return out;
}

std::string unzip_error_text(int code) {
    switch (code) {
        case UNZ_ERRNO:
            return "read error";
        case UNZ_BADZIPFILE:
            return "damaged archive or unsupported compression";
        case UNZ_CRCERROR:
            return "CRC error";
        case Z_DATA_ERROR:
            return "damaged compressed data";
        case Z_MEM_ERROR:
            return "out of memory";
        default:
            return "error " + std::to_string(code);
    }
}

// An archive without members is its end record alone (22 bytes and an
// optional comment), which minizip does not look for at the very start of a
// file.
bool is_empty_archive(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened is simply not an empty archive; the constructor then reports it
    // as a bad one.
    if (f == nullptr) return false;
    uint8_t record[22];
    const bool whole = std::fread(record, 1, sizeof record, f) == sizeof record;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    if (!whole || std::memcmp(record, "PK\x05\x06", 4) != 0) return false;
    for (int i = 4; i < 20; ++i) {
        // disk numbers, entry counts, directory size and offset: all zero
        if (record[i] != 0) return false;
    }
    // The comment's length is stored low byte first: bytes 5 and 1 mean 5 + 256 = 261, and the
    // file must then be exactly 283 bytes long. Anything missing or appended makes the sizes
    // differ.
    const long comment = record[20] | (record[21] << 8);
    return size == 22 + comment;
}

// What the directory says about one member, kept so that reading it later needs no second walk
// through the archive.
struct Member {
    unz64_file_pos position;
    uint64_t size;
    unsigned long flags;
};

}  // namespace

struct ZipArchive::Impl {
    unzFile zip = nullptr;
    std::vector<Member> members;
    ~Impl() {
        // `zip` stays null for an archive without members and when opening fails, so there may be
        // nothing to close.
        if (zip != nullptr) unzClose(zip);
    }
};

const std::array<PackageWrite, 4>& package_writes() {
    // The order is a contract: FirmwarePackage::data is filled by position in this table, so
    // moving a row moves its contents too.
    static const std::array<PackageWrite, 4> writes{{
        {"vozo.conf", 2, "/vozo.conf"},
        {"board.conf", 2, "/board.conf"},
        {"bootloader.rom", 0, ""},
        {"greenphy.simage", 1, ""},
    }};
    return writes;
}

ZipArchive::ZipArchive(const std::string& path) : impl_(new Impl) {
    // When a constructor throws, its destructor does not run, so the guard owns the Impl until
    // construction succeeds. Both successful exits must release it, or the object would keep a
    // dangling pointer.
    std::unique_ptr<Impl> guard(impl_);
    {
        // unzOpen64 only returns null on failure, with no reason. Opening the file here first
        // gives a missing or unreadable file its system error, and fstat is needed because a
        // directory can be opened for reading.
        const int fd = files::open_for_reading(path);
        struct stat st {};
        const int rc = ::fstat(fd, &st);
        // Kept before close(), which may change errno.
        const int err = errno;
        ::close(fd);
        if (rc != 0) throw_os_error(err, text::quoted_shown(path));
        if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, text::quoted_shown(path));
    }
    // The reader finds no end-of-archive record in anything that is not an
    // archive (an empty file included) nor in one cut short.
    impl_->zip = unzOpen64(path.c_str());
    if (impl_->zip == nullptr) {
        // `zip` stays null with an empty member list. That is harmless for later calls: size() and
        // read() look the index up with at(), which throws before the handle is used.
        if (is_empty_archive(path)) {
            guard.release();
            return;
        }
        throw BadZipFile(
            "no end-of-archive record: the file is not a ZIP archive, or it is cut short");
    }
    for (int rc = unzGoToFirstFile(impl_->zip); rc != UNZ_END_OF_LIST_OF_FILE;
         rc = unzGoToNextFile(impl_->zip)) {
        if (rc != UNZ_OK) throw BadZipFile(unzip_error_text(rc));
        unz_file_info64 info{};
        // Asked twice: the first call gives the length of the name, the second fills a buffer of
        // exactly that size. The string has its own terminator, so no extra byte is needed.
        rc = unzGetCurrentFileInfo64(impl_->zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK) throw BadZipFile(unzip_error_text(rc));
        std::string raw(info.size_filename, '\0');
        rc = unzGetCurrentFileInfo64(impl_->zip, &info, raw.data(), raw.size(), nullptr, 0, nullptr,
                                     0);
        if (rc != UNZ_OK) throw BadZipFile(unzip_error_text(rc));
        Member m{};
        rc = unzGetFilePos64(impl_->zip, &m.position);
        if (rc != UNZ_OK) throw BadZipFile(unzip_error_text(rc));
        m.size = info.uncompressed_size;
        m.flags = info.flag;
        impl_->members.push_back(m);
        // names_ and members grow together, one entry per member, since one index serves both.
        names_.push_back(member_name(std::move(raw), info.flag));
    }
    guard.release();
}

ZipArchive::~ZipArchive() {
    delete impl_;
}

uint64_t ZipArchive::size(std::size_t index) const {
    return impl_->members.at(index).size;
}

uint64_t ZipArchive::checked_size(std::size_t index, uint64_t limit) const {
    const uint64_t stated = size(index);
    if (stated > limit) {
        throw RuntimeError(text::bare_or_quoted_cut(names_.at(index)) +
                           " is too large for the modem: " + std::to_string(stated) +
                           " bytes, at most " + std::to_string(limit));
    }
    return stated;
}

std::vector<uint8_t> ZipArchive::read(std::size_t index, uint64_t limit) const {
    // The limit is tested before the buffer is allocated, so a huge stated size is refused without
    // asking for the memory.
    std::vector<uint8_t> data(static_cast<std::size_t>(checked_size(index, limit)));
    // The member as the archive names it, bare when short and plain.
    const auto bad = [this, index](const std::string& what) {
        return BadZipFile(text::bare_or_quoted_cut(names_.at(index)) + ": " + what);
    };
    const Member& member = impl_->members.at(index);
    if ((member.flags & FLAG_ENCRYPTED) != 0) throw bad("encrypted members are not supported");
    unz64_file_pos position = member.position;
    int rc = unzGoToFilePos64(impl_->zip, &position);
    if (rc == UNZ_OK) rc = unzOpenCurrentFile(impl_->zip);
    if (rc != UNZ_OK) throw bad(unzip_error_text(rc));
    // Closes the member when any of the checks below throws.
    utils::ScopeExit close_current{[zip = impl_->zip] { unzCloseCurrentFile(zip); }};
    std::size_t got = 0;
    for (;;) {
        // One byte more than stated is asked for: a member holding more data
        // than its entry says is refused instead of cut.
        uint8_t spare = 0;
        // For a stated size of 5, reads fill the buffer until `got` is 5, then one more byte is
        // requested: 0 bytes back ends the loop, 1 byte is an error. A member of size 0 is full
        // from the start and goes straight to that last request.
        const bool full = got == data.size();
        uint8_t* dst = full ? &spare : data.data() + got;
        const std::size_t room = full ? 1 : data.size() - got;
        // The result is an int, so one call asks for no more than INT_MAX bytes; larger members
        // take several rounds.
        const int n = unzReadCurrentFile(
            impl_->zip, dst, static_cast<unsigned>(std::min<std::size_t>(room, INT_MAX)));
        if (n < 0) throw bad(unzip_error_text(n));
        if (n == 0) break;
        if (full) throw bad("more data than its entry states");
        got += static_cast<std::size_t>(n);
    }
    if (got != data.size()) throw bad("less data than its entry states");
    // The CRC-32 is checked on closing, once the whole member was read.
    close_current.release();
    rc = unzCloseCurrentFile(impl_->zip);
    if (rc != UNZ_OK) throw bad(unzip_error_text(rc));
    return data;
}

std::string names_list(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += text::quoted_shown(names[i]);
    }
    return s + "]";
}

void check_member_names(const std::vector<std::string>& names) {
    // Equal counts together with each expected name found exactly once leave no room for an extra,
    // missing or repeated member. The order in the archive does not matter.
    bool ok = names.size() == EXPECTED_FILES.size();
    for (const auto expected : EXPECTED_FILES) {
        ok = ok && std::count(names.begin(), names.end(), expected) == 1;
    }
    if (!ok) throw RuntimeError("Unexpected list of files: " + names_list(names));
}

FirmwarePackage check_firmware_package(const ZipArchive& archive) {
    const auto& names = archive.names();
    check_member_names(names);
    FirmwarePackage package;
    const auto& writes = package_writes();
    for (std::size_t w = 0; w < writes.size(); ++w) {
        const auto at = std::find(names.begin(), names.end(), writes[w].member);
        // The search result is not compared with end() because the names were checked above; a
        // name absent after all would give an index that at() refuses.
        const auto index = static_cast<std::size_t>(at - names.begin());
        package.data[w] = archive.read(index);
        // Of the four writes only greenphy.simage has file type 1, so it alone must have contents;
        // the others may be empty.
        if (writes[w].file_type == 1 && package.data[w].empty()) {
            throw RuntimeError(writes[w].member + " is empty");
        }
    }
    return package;
}

}  // namespace nerio::mstar::cli
