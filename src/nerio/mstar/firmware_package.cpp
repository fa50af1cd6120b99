#include "nerio/mstar/firmware_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/files.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

std::string zip_error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

struct ZipFileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

}  // namespace

struct ZipArchive::Impl {
    zip_t* zip = nullptr;
};

const std::array<PackageWrite, 4>& package_writes() {
    static const std::array<PackageWrite, 4> writes{{
        {"vozo.conf", 2, "/vozo.conf"},
        {"board.conf", 2, "/board.conf"},
        {"bootloader.rom", 0, ""},
        {"greenphy.simage", 1, ""},
    }};
    return writes;
}

ZipArchive::ZipArchive(const std::string& path) : impl_(new Impl) {
    std::unique_ptr<Impl> guard(impl_);
    const int fd = files::open_for_reading(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw_os_error(err, text::quoted(path));
    }
    // libzip takes an empty file for a new, empty archive; for a reader it
    // is simply not a ZIP archive.
    if (st.st_size == 0) {
        ::close(fd);
        throw BadZipFile("File is not a zip file");
    }
    int code = 0;
    impl_->zip = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (impl_->zip == nullptr) {
        ::close(fd);
        if (code == ZIP_ER_NOZIP) throw BadZipFile("File is not a zip file");
        throw BadZipFile(zip_error_text(code));
    }
    const zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(impl_->zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr) {
            const std::string why = zip_strerror(impl_->zip);
            zip_discard(impl_->zip);
            throw BadZipFile(why);
        }
        names_.emplace_back(name);
    }
    guard.release();
}

ZipArchive::~ZipArchive() {
    if (impl_->zip != nullptr) zip_discard(impl_->zip);
    delete impl_;
}

uint64_t ZipArchive::size(std::size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->zip, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        throw BadZipFile(zip_strerror(impl_->zip));
    }
    return st.size;
}

uint64_t ZipArchive::checked_size(std::size_t index, uint64_t limit) const {
    const uint64_t stated = size(index);
    if (stated > limit) {
        throw RuntimeError(names_.at(index) + " is too large for the modem: " + std::to_string(stated) +
                           " bytes, at most " + std::to_string(limit));
    }
    return stated;
}

void ZipArchive::inflate(std::size_t index, uint64_t stated, std::span<uint8_t> buffer) const {
    const std::string& name = names_.at(index);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(impl_->zip, index, 0));
    if (!file) throw BadZipFile(name + ": " + zip_strerror(impl_->zip));
    // A buffer of the member's size receives it whole; a smaller one is
    // reused for each piece. The archive library checks the CRC-32 once the
    // member is read to its end, so it always is.
    const bool whole = buffer.size() == stated;
    uint64_t got = 0;
    for (;;) {
        // One byte more than stated is asked for: a member holding more data
        // than its entry says is refused instead of cut.
        uint8_t spare = 0;
        const bool full = got == stated;
        uint8_t* dst = full ? &spare : whole ? buffer.data() + got : buffer.data();
        const uint64_t room = full ? 1 : std::min<uint64_t>(whole ? stated - got : buffer.size(), stated - got);
        const zip_int64_t n = zip_fread(file.get(), dst, room);
        if (n < 0) throw BadZipFile(name + ": " + zip_file_strerror(file.get()));
        if (n == 0) break;
        if (full) throw BadZipFile(name + ": more data than its entry states");
        got += static_cast<uint64_t>(n);
    }
    if (got != stated) throw BadZipFile(name + ": less data than its entry states");
}

std::vector<uint8_t> ZipArchive::read(std::size_t index, uint64_t limit) const {
    std::vector<uint8_t> data(static_cast<std::size_t>(checked_size(index, limit)));
    inflate(index, data.size(), data);
    return data;
}

void ZipArchive::verify(std::size_t index, uint64_t limit) const {
    const uint64_t stated = checked_size(index, limit);
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(stated, 64 * 1024)));
    inflate(index, stated, buffer);
}

std::string names_list(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += text::quoted(names[i]);
    }
    return s + "]";
}

void check_member_names(const std::vector<std::string>& names) {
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
        const auto index = static_cast<std::size_t>(at - names.begin());
        archive.verify(index);
        if (writes[w].file_type == 1 && archive.size(index) == 0) {
            throw RuntimeError(writes[w].member + " is empty");
        }
        package.index[w] = index;
    }
    return package;
}

}  // namespace nerio::mstar::cli
