// What the board runs on, from the kernel's pseudo-files: the
// system-on-module processor, its serial number and core count
// (/proc/cpuinfo), the I2C devices the device tree declares, and the
// real-time clocks under /sys/class/rtc. Nothing is kept between calls.
//
// Every root is a parameter defaulting to the kernel's path, so the same
// code runs on a copy of those trees.
#pragma once

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::system::hardware {

// The supported system-on-module processors.
enum class SoC { iMX6, iMX7 };
// The processor's text value: "i.MX6", "i.MX7".
std::string_view to_string(SoC soc);

struct CPU_Info {
    SoC soc;
    std::optional<std::string> serial;  // none when the kernel shows no Serial line
    int ncore = 0;
    friend bool operator==(const CPU_Info&, const CPU_Info&) = default;
};

inline const std::filesystem::path PROC_CPUINFO = "/proc/cpuinfo";
inline const std::filesystem::path DEVICE_TREE = "/sys/firmware/devicetree/base";
inline const std::filesystem::path SYS_CLASS_RTC = "/sys/class/rtc";

// Reads the CPU description. RuntimeError "Could not detect CPU type" when no
// Hardware line names an i.MX6 or i.MX7, "Could not detect SoM serial" for an
// i.MX7 without a Serial line (each logged at error level first); the file's
// own errors pass unchanged.
CPU_Info get_cpu_info(const std::filesystem::path& cpuinfo = PROC_CPUINFO);

using CompatibleSet = std::set<std::string, std::less<>>;

// The device-tree nodes of I2C devices whose compatible property is one of
// `compatibles`: a lazy single-pass range. Nothing is read before the first
// item is asked for; each `compatible` file below an "i2c@..." bus node's
// "...@..." device node (at any depth below it) is read when the walk
// reaches it, and a read error is raised from that step. Directories that
// cannot be listed are passed over.
class I2CDeviceSearch {
    struct Walk;

  public:
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::filesystem::path;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::filesystem::path*;
        using reference = const std::filesystem::path&;

        iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.done(); }

      private:
        friend class I2CDeviceSearch;
        explicit iterator(Walk* walk) : walk_(walk) {}
        bool done() const;
        Walk* walk_ = nullptr;
    };

    I2CDeviceSearch(CompatibleSet compatibles, std::filesystem::path root);
    ~I2CDeviceSearch();
    I2CDeviceSearch(I2CDeviceSearch&&) noexcept;
    I2CDeviceSearch& operator=(I2CDeviceSearch&&) noexcept;

    // Starts the walk (once: the range is single-pass) and finds the first node.
    iterator begin();
    std::default_sentinel_t end() const { return {}; }

  private:
    std::unique_ptr<Walk> walk_;
};

I2CDeviceSearch find_i2c_device(CompatibleSet compatibles,
                                std::filesystem::path root = DEVICE_TREE);

// The real-time-clock directories (symbolic links followed), sorted by name
// as text (rtc1, rtc10, rtc2). A missing root raises the file error.
std::vector<std::filesystem::path> get_all_rtc(const std::filesystem::path& root = SYS_CLASS_RTC);

}  // namespace brisolt::system::hardware
