// Files a test writes and reads back: a folder of its own, a file's text.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orvexa::test {

// A fresh, empty folder under the system's temporary folder, its name
// starting with `prefix` (made by mkdtemp, so tests that run side by side
// never share one), removed with everything in it when this object goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "orvexa") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder: " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

    // Removes everything in it, for a test that starts over.
    void clear() const {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
    }

  private:
    std::filesystem::path path_;
};

// The whole content of the file at `p` (empty when it cannot be read).
inline std::string file_text(const std::filesystem::path& p) {
    // Through the stream buffer in one go: GCC 12 at -O2 reports a null
    // dereference inside istreambuf_iterator that cannot happen.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return std::move(s).str();
}

// Makes `text` the whole content of the file at `p`, with the folders on the
// way to it; throws when it cannot, so that a test never goes on with a file
// that is not what it wrote.
inline void write_file_text(const std::filesystem::path& p, std::string_view text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write the file " + p.string());
}

}  // namespace orvexa::test
