/*
 * Gathers hardware facts from kernel text files and directory trees: processor type, serial and
 * core count, I2C nodes of a device tree, and clock directories. The processor query collects its
 * fields in one pass and judges only afterwards what is missing. The device-tree search is lazy:
 * its object owns a single walk, which begin() starts and ++ moves to the next match. Iterators
 * only point at that walk, so they share one position and must not outlive its owner.
 */
#include "brisolt/system/hardware.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"

namespace brisolt::system::hardware {

namespace fs = std::filesystem;

namespace {

auto& log() {
    return nerio::logging::get_logger("brisolt.system.hardware");
}

// The whole content of a (pseudo-)file; its errors as the platform's file
// errors. Pseudo-files report no size, so this reads until the end.
std::string read_text(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) nerio::throw_os_error(errno, path.string());
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            nerio::throw_os_error(err, path.string());
        }
        if (n == 0) break;
        // Appending by length keeps NUL bytes, which device-tree properties contain.
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The views point into `text`, which must outlive them. "\n", "\r" and "\r\n" each end one line;
// blank lines are kept, but a final line ending adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start =
            end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

std::string_view strip(std::string_view s, std::string_view chars = " \t\n\r\v\f") {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    // Cannot fail once the first search has found a character to keep, so `e` needs no check.
    auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view to_string(SoC soc) {
    switch (soc) {
        case SoC::iMX6:
            return "i.MX6";
        case SoC::iMX7:
            return "i.MX7";
    }
    // Reached only by a value outside the enumerators handled above.
    return "?";
}

// When lines repeat, the last recognised Hardware line and the last Serial line with a colon win.
// Without processor lines the core count is 0.
CPU_Info get_cpu_info(const fs::path& cpuinfo) {
    std::optional<SoC> soc;
    std::optional<std::string> serial;
    int ncore = 0;
    // Needs a name of its own: the lines below are views into this string.
    const std::string text = read_text(cpuinfo);
    for (std::string_view line : split_lines(text)) {
        if (line.starts_with("Hardware")) {
            if (line.find("i.MX6") != std::string_view::npos) {
                soc = SoC::iMX6;
            } else if (line.find("i.MX7") != std::string_view::npos) {
                soc = SoC::iMX7;
            }
        } else if (line.starts_with("Serial")) {
            // The value is the piece between the first and the second colon;
            // a Serial line without any colon carries no value and is passed
            // over.
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view rest = line.substr(colon + 1);
                // Copied because it outlives `text`. "Serial : 00ab:7" gives "00ab"; an empty
                // value gives an empty string, which still counts as a serial below.
                serial = std::string(strip(rest.substr(0, rest.find(':'))));
            }
        } else if (strip(line.substr(0, line.find(':'))) == "processor") {
            ++ncore;
        }
    }
    if (!soc) {
        log().error("Could not detect CPU type");
        throw nerio::RuntimeError("Could not detect CPU type");
    }
    // Only an i.MX7 requires the serial; for an i.MX6 a missing one is returned as an empty
    // optional.
    if (*soc == SoC::iMX7 && !serial) {
        log().error("Could not detect SoM serial");
        throw nerio::RuntimeError("Could not detect SoM serial");
    }
    return CPU_Info{*soc, std::move(serial), ncore};
}

// --- device-tree search -----------------------------------------------------

struct I2CDeviceSearch::Walk {
    struct Frame {
        fs::directory_iterator it;
        std::vector<std::string> comps;  // the directory's path below the root
    };

    CompatibleSet compatibles;
    fs::path root;
    bool started = false;
    bool done = false;
    fs::path current;
    // Innermost directory last. Keeping the path here instead of in recursion lets advance()
    // return at a match and resume from there.
    std::vector<Frame> stack;

    void push(const fs::path& dir, std::vector<std::string> comps) {
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) return;  // a directory that cannot be listed holds nothing for us
        stack.push_back(Frame{std::move(it), std::move(comps)});
    }

    // The file path below the root (ending in "compatible") lies in a
    // "...@..." node that sits directly in an "i2c@..." node: the pattern
    // "**/i2c@*/*@*/**/compatible".
    static bool in_i2c_device(const std::vector<std::string>& comps) {
        if (comps.size() < 3) return false;
        // The bound leaves at least one component after the pair. For soc/i2c@1/rtc@68/compatible
        // the pair is found at i = 1, while i2c@1/compatible is too short to qualify.
        for (std::size_t i = 0; i + 2 < comps.size(); ++i) {
            if (comps[i].starts_with("i2c@") && comps[i + 1].find('@') != std::string::npos)
                return true;
        }
        return false;
    }

    // Runs to the next match or the end. Once the stack is empty, further calls just set `done`
    // again.
    void advance() {
        if (!started) {
            started = true;
            // A root that cannot be listed leaves the stack empty, so the search ends without a
            // match and without an error.
            push(root, {});
        }
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.it == fs::directory_iterator()) {
                stack.pop_back();
                continue;
            }
            // Copied, because incrementing the iterator invalidates the entry it refers to. The
            // increment must also precede push(), which may reallocate the stack and leave `f`
            // dangling.
            fs::directory_entry entry = *f.it;
            std::error_code ec;
            f.it.increment(ec);
            // A failed step ends this directory's listing, but the entry already copied is still
            // examined.
            if (ec) f.it = fs::directory_iterator();
            std::string name = entry.path().filename().string();
            // Wildcards do not match hidden names, so nothing below one counts.
            if (name.starts_with('.')) continue;
            std::vector<std::string> comps = f.comps;
            comps.push_back(name);
            const bool matches_pattern = name == "compatible" && in_i2c_device(comps);
            // Linked directories are not entered, so a cyclic link cannot make the walk endless.
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) push(entry.path(), comps);
            if (!matches_pattern) continue;
            std::string value = read_text(entry.path());
            // The explicit length is needed because a plain literal would stop at its NUL. Only
            // the ends are stripped: a property "a\0b\0" is compared as "a\0b", so a set holding
            // just "a" does not match it.
            std::string_view v = strip(value, std::string_view("\n\0", 2));
            if (compatibles.find(v) != compatibles.end()) {
                current = entry.path().parent_path();
                return;
            }
        }
        done = true;
    }
};

I2CDeviceSearch::I2CDeviceSearch(CompatibleSet compatibles, fs::path root)
    : walk_(std::make_unique<Walk>()) {
    // Only stores the arguments; the tree is first read by begin().
    walk_->compatibles = std::move(compatibles);
    walk_->root = std::move(root);
}
// Defined here because deleting the walk needs its complete type.
I2CDeviceSearch::~I2CDeviceSearch() = default;
// The moved-from search holds no walk, so begin() must not be called on it.
I2CDeviceSearch::I2CDeviceSearch(I2CDeviceSearch&&) noexcept = default;
I2CDeviceSearch& I2CDeviceSearch::operator=(I2CDeviceSearch&&) noexcept = default;

I2CDeviceSearch::iterator I2CDeviceSearch::begin() {
    // A second begin() stays at the current position; it does not restart the search.
    if (!walk_->started) walk_->advance();
    return iterator(walk_.get());
}

const fs::path& I2CDeviceSearch::iterator::operator*() const {
    // The next ++ can overwrite this path, so a caller that wants to keep it must copy it.
    return walk_->current;
}

I2CDeviceSearch::iterator& I2CDeviceSearch::iterator::operator++() {
    walk_->advance();
    return *this;
}

bool I2CDeviceSearch::iterator::done() const {
    return !walk_ || walk_->done;
}

I2CDeviceSearch find_i2c_device(CompatibleSet compatibles, fs::path root) {
    return I2CDeviceSearch(std::move(compatibles), std::move(root));
}

// --- real-time clocks -----------------------------------------------------------

std::vector<fs::path> get_all_rtc(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) nerio::throw_os_error(ec.value(), root.string());
    std::vector<fs::path> clocks;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) nerio::throw_os_error(ec.value(), root.string());
        std::error_code dir_ec;
        // Follows symbolic links, the form in which sysfs class directories list devices. An entry
        // whose status cannot be read is left out, and the separate error code keeps that failure
        // out of `ec`.
        if (fs::is_directory(it->path(), dir_ec)) clocks.push_back(it->path());
    }
    // A failed increment can leave the iterator at its end, which skips the check inside the loop.
    if (ec) nerio::throw_os_error(ec.value(), root.string());
    // Directory order is unspecified, so the names are sorted, as text: "rtc10" comes before
    // "rtc2".
    std::sort(clocks.begin(), clocks.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return clocks;
}

}  // namespace brisolt::system::hardware
