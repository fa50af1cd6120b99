// Firmware packages written by an independent ZIP writer (Python's zipfile,
// tests/data/cli/packages/make_packages.py): the member check, the reading
// of deflated and stored members, and the refusals that keep a bad package
// from sending anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nerio/mstar/firmware_package.hpp"
#include "nerio/utils/errors.hpp"

// The bytes held through operator new in this test binary, and their peak:
// what shows how much of a package is in memory at once.
namespace heap {
// Sums of the requested sizes, headers left out. Both are constant-initialized, so allocations
// made before main already count, and atomic, because operator new may be called from more than
// one thread.
std::atomic<std::size_t> live{0}, peak{0};
// A full alignment unit rather than sizeof(std::size_t): the pointer handed out after the header
// must stay aligned for every ordinary type, as malloc's own result is.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Stores the size in front of the block, so that release can subtract the right amount whichever
// form of delete is called, including those that get no size.
void* allocate(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    const std::size_t now = live.fetch_add(n) + n;
    // Raises the peak to at least this total. A failed exchange reloads `old`: with a total of 500
    // over a peak of 300, another thread may store 600 first, and the loop then ends without
    // lowering it.
    for (std::size_t old = peak.load(); now > old && !peak.compare_exchange_weak(old, now);) {
    }
    return p + kHeader;
}

void release(void* q) noexcept {
    // Deleting null is legal, and there is no header in front of it to read.
    if (q == nullptr) return;
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    std::size_t n;
    std::memcpy(&n, p, sizeof n);
    live.fetch_sub(n);
    std::free(p);
}

// The peak above what was held when the measured work began.
template <typename F>
std::size_t peak_during(F&& work) {
    // The peak restarts at the current level and can only rise from there, so the difference
    // cannot wrap below zero: 1000 bytes held before and a peak of 1500 give 500. Measurements
    // must not nest or overlap, since they share the one peak.
    const std::size_t before = live.load();
    peak.store(before);
    work();
    return peak.load() - before;
}
}  // namespace heap

// Every form that pairs with the plain deletes (the aligned forms keep
// their own, untouched).
void* operator new(std::size_t n) {
    // These operators must be replaced together: release steps back to a header that only allocate
    // writes, so a block from any other source would make it read foreign memory.
    return heap::allocate(n);
}
void* operator new[](std::size_t n) {
    return heap::allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    // The function is noexcept, so a bad_alloc that escaped would end the program; callers of this
    // form expect null instead.
    try {
        return heap::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    heap::release(p);
}
void operator delete[](void* p) noexcept {
    heap::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    // The size argument is not needed, as the header holds the same information.
    heap::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    heap::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    // Called when a constructor throws inside a nothrow new expression; without it that block
    // would bypass the count.
    heap::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    heap::release(p);
}

namespace nerio::mstar::cli {
namespace {

std::string package(const std::string& name) {
    return std::string(ORVEXA_TEST_DATA_DIR) + "/cli/packages/" + name;
}

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// With 31 and 5 the bytes run 5, 36, 67 and wrap at i = 9, where 284 becomes 28. Both multipliers
// in use are odd, so the sequence repeats only after 256 bytes and smaller shifts in the data show
// up.
std::vector<uint8_t> pattern(std::size_t n, unsigned mul, unsigned add) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * mul + add) % 256);
    return v;
}

TEST(FirmwarePackage, WritesGoInTheFixedOrderWithTheirTypesAndNames) {
    const auto& w = package_writes();
    // Fatal on a mismatch, because the lines below index four entries.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].member, "vozo.conf");
    EXPECT_EQ(w[0].file_type, 2);
    EXPECT_EQ(w[0].file_name, "/vozo.conf");
    EXPECT_EQ(w[1].member, "board.conf");
    EXPECT_EQ(w[1].file_type, 2);
    EXPECT_EQ(w[1].file_name, "/board.conf");
    EXPECT_EQ(w[2].member, "bootloader.rom");
    EXPECT_EQ(w[2].file_type, 0);
    EXPECT_EQ(w[2].file_name, "");
    EXPECT_EQ(w[3].member, "greenphy.simage");
    EXPECT_EQ(w[3].file_type, 1);
    EXPECT_EQ(w[3].file_name, "");
}

// The archive lists greenphy.simage first, yet data[0] is vozo.conf: the checked data follows the
// order of package_writes(), not that of the archive.
TEST(FirmwarePackage, DeflatedAndStoredMembersReadBackByteForByte) {
    for (const char* name : {"deflated.zip", "stored.zip"}) {
        SCOPED_TRACE(name);
        const ZipArchive archive(package(name));
        EXPECT_EQ(names_list(archive.names()),
                  "['greenphy.simage', 'board.conf', 'vozo.conf', 'bootloader.rom']");
        const auto p = check_firmware_package(archive);
        EXPECT_EQ(p.data[0], bytes("{\"vozo\": 1}\n"));
        EXPECT_EQ(p.data[1], bytes("[board]\nid = 7\n"));
        EXPECT_EQ(p.data[2], pattern(3000, 7, 0));
        EXPECT_EQ(p.data[3], pattern(5000, 31, 5));
    }
}

// Only the configuration may be empty here; an empty greenphy.simage is refused, as a later test
// shows.
TEST(FirmwarePackage, AnEmptyConfigurationMemberIsWrittenAsNothing) {
    const ZipArchive archive(package("empty_conf.zip"));
    const auto p = check_firmware_package(archive);
    EXPECT_TRUE(p.data[0].empty());
    EXPECT_EQ(p.data[3].size(), 5000u);
}

TEST(FirmwarePackage, TheCheckHoldsThePackageUnpackedOnceAndNoMore) {
    // Four members of 2 MiB each: the check keeps every one for the
    // writes, and nothing beyond them but small buffers.
    constexpr std::size_t kMember = 2u << 20;
    // Opened before the measurement, so the memory the archive takes on opening is not counted.
    const ZipArchive archive(package("large.zip"));
    FirmwarePackage p{};
    // The result lands in the outer `p` and stays alive. The bounds are 8 MiB and 8.25 MiB:
    // growing the last member by doubling would hold its old 1 MiB beside the new 2 MiB and exceed
    // the upper one. The lower bound also proves that the counting works.
    const std::size_t checking = heap::peak_during([&] { p = check_firmware_package(archive); });
    EXPECT_GE(checking, 4 * kMember);
    EXPECT_LT(checking, 4 * kMember + kMember / 8);
    const auto& names = archive.names();
    for (std::size_t i = 0; i < p.data.size(); ++i) {
        SCOPED_TRACE(package_writes()[i].member);
        // Fatal, because all_of is true for an empty range and would hide a missing member.
        ASSERT_EQ(p.data[i].size(), kMember);
        // The fill byte is the member's place in the archive, plus one.
        const auto place = std::find(names.begin(), names.end(), package_writes()[i].member);
        // The first archive member is filled with 1, the second with 2 and so on, so data put in
        // another member's slot is noticed.
        const auto fill = static_cast<uint8_t>(place - names.begin() + 1);
        EXPECT_TRUE(
            std::all_of(p.data[i].begin(), p.data[i].end(), [&](uint8_t b) { return b == fill; }));
    }
}

TEST(FirmwarePackage, UnflaggedMemberNamesAreReadAsUtf8WhenTheyAreElseAsTheOldCodePage) {
    // 0x82 is e-acute in the old code page and no UTF-8; "caf\xc3\xa9" is
    // valid UTF-8 written without the flag, as many archivers do.
    const ZipArchive archive(package("unflagged_names.zip"));
    EXPECT_EQ(archive.names(),
              (std::vector<std::string>{"caf\u00e9.conf", "caf\u00e9.conf", "plain.conf"}));
    // Members are read by position, as a name need not be unique: the first two entries here
    // decode to the same one.
    EXPECT_EQ(archive.read(2), bytes("3"));
}

TEST(FirmwarePackage, BadMemberListsAreRefusedWithTheListInArchiveOrder) {
    struct Case {
        const char* file;
        std::string message;
    };
    // In the first case the kept start comes to 80 characters with its opening quote (1 + 15
    // escaped + 64) and the kept end to 40 with its closing quote (39 + 1).
    const Case cases[] = {
        // A name that would break the line, and is long: escaped, and named
        // by its start and its end.
        {"odd_name.zip",
         "Unexpected list of files: ['greenphy.simage', 'board.conf', 'vozo.conf', "
         "'bootloader.rom', 'read\\nme\\x1b[2J" +
             std::string(64, 'x') + "..." + std::string(39, 'x') + "']"},
        {"in_folder.zip",
         "Unexpected list of files: ['fw/', 'fw/greenphy.simage', 'fw/board.conf', 'fw/vozo.conf', "
         "'fw/bootloader.rom']"},
        {"missing.zip", "Unexpected list of files: ['greenphy.simage', 'board.conf', 'vozo.conf']"},
        {"extra.zip",
         "Unexpected list of files: ['greenphy.simage', 'board.conf', 'vozo.conf', "
         "'bootloader.rom', "
         "'readme.txt']"},
        {"duplicated.zip",
         "Unexpected list of files: ['greenphy.simage', 'board.conf', 'vozo.conf', "
         "'bootloader.rom', "
         "'vozo.conf']"},
        {"no_members.zip", "Unexpected list of files: []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Outside the try block: these archives must open normally, and only the check may refuse
        // them.
        const ZipArchive archive(package(c.file));
        try {
            check_firmware_package(archive);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(FirmwarePackage, AnEmptyFirmwareImageAndADamagedMemberAreRefused) {
    {
        const ZipArchive archive(package("empty_image.zip"));
        try {
            check_firmware_package(archive);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.message(), "greenphy.simage is empty");
        }
    }
    {
        const ZipArchive archive(package("encrypted.zip"));
        try {
            check_firmware_package(archive);
            ADD_FAILURE() << "accepted";
        } catch (const BadZipFile& e) {
            EXPECT_EQ(e.message(), "bootloader.rom: encrypted members are not supported");
        }
    }
    {
        const ZipArchive archive(package("corrupt.zip"));
        try {
            check_firmware_package(archive);
            ADD_FAILURE() << "accepted";
        } catch (const BadZipFile& e) {
            // rfind with position 0 tests for a prefix; the rest of the message is left open.
            EXPECT_EQ(e.message().rfind("bootloader.rom: ", 0), 0u) << e.message();
        }
    }
}

TEST(FirmwarePackage, AMemberLargerThanTheFragmentCountCarriesIsRefusedBeforeReading) {
    const ZipArchive archive(package("stored.zip"));
    try {
        // One byte under the member's 5000, which pins the limit as inclusive.
        archive.read(0, 4999);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(),
                  "greenphy.simage is too large for the modem: 5000 bytes, at most 4999");
    }
    // 1024 bytes short of 64 MiB.
    EXPECT_EQ(MAX_FILE_SIZE, 67107840u);
}

TEST(FirmwarePackage, WhatIsNotAZipArchiveIsRefusedOnOpening) {
    const std::string empty = ::testing::TempDir() + "empty_file.zip";
    {
        // Mode "w" creates the file or cuts an existing one to zero length.
        std::FILE* f = std::fopen(empty.c_str(), "w");
        std::fclose(f);
    }
    for (const std::string& path : {package("not_a_zip.zip"), empty}) {
        try {
            ZipArchive archive(path);
            ADD_FAILURE() << path << " accepted";
        } catch (const BadZipFile& e) {
            EXPECT_EQ(
                e.message(),
                "no end-of-archive record: the file is not a ZIP archive, or it is cut short");
        }
    }
    // A directory is reported as a system error with its errno, not as a bad archive; 21 is the
    // value of EISDIR on Linux.
    try {
        ZipArchive archive(std::string(ORVEXA_TEST_DATA_DIR) + "/cli/packages");
        ADD_FAILURE() << "a directory accepted";
    } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), EISDIR);
        EXPECT_EQ(e.message(), "'" + std::string(ORVEXA_TEST_DATA_DIR) +
                                   "/cli/packages': Is a directory (errno 21)");
    }
    EXPECT_THROW(ZipArchive(package("nosuch.zip")), FileNotFoundError);
}

}  // namespace
}  // namespace nerio::mstar::cli
