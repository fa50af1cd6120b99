/*
 * Locates installed folders from the path of the running program unless an environment variable
 * names one; data_file builds on data_dir, which builds on installed_dir.
 */
#include "nerio/mstar/data_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace nerio::mstar::cli {

std::string installed_dir(const char* env, std::string_view under) {
    if (const char* dir = std::getenv(env); dir != nullptr && *dir != '\0') return dir;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without /proc the installed layout under the usual prefix is assumed.
    const auto bin = ec ? std::filesystem::path("/usr/bin") : exe.parent_path();
    // For /opt/x/bin/tool, `bin` is /opt/x/bin and its parent /opt/x, so "share/orvexa-cli" gives
    // /opt/x/share/orvexa-cli.
    return (bin.parent_path() / std::filesystem::path(under)).string();
}

std::string data_dir() {
    return installed_dir(DATA_DIR_ENV, "share/orvexa-cli");
}

std::string data_file(std::string_view name) {
    return (std::filesystem::path(data_dir()) / std::string(name)).string();
}

}  // namespace nerio::mstar::cli
