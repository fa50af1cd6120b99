// Reading back what a test captured in a temporary stdio stream.
#pragma once

#include <cstdio>
#include <string>

namespace orvexa::test {

// Everything written to `f` (a tmpfile()), which is then closed.
inline std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

}  // namespace orvexa::test
