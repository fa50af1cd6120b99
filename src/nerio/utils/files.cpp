/*
 * Opens an input path and gathers its bytes until the input ends or passes the limit. read_up_to
 * takes its descriptor from open_for_reading, which has already turned directories away, and then
 * owns it. The size from fstat only guides the reservation; the read loop decides the result.
 */
#include "nerio/utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::files {

int open_for_reading(const std::string& path) {
    for (;;) {
        signals::check_interrupt();
        // Opening a FIFO blocks until a writer comes; without SA_RESTART a
        // Ctrl-C ends that wait with EINTR.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
                // Saved before close, which may overwrite errno.
                const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
                ::close(fd);
                throw_os_error(err, text::quoted_shown(path));
            }
            return fd;
        }
        // EINTR goes round to check_interrupt before the open is tried again.
        if (errno != EINTR) throw_os_error(errno, text::quoted_shown(path));
    }
}

std::optional<std::string> read_up_to(const std::string& path, std::size_t limit) {
    const int fd = open_for_reading(path);
    // Closes the descriptor on exceptions too.
    const utils::ScopeExit close_fd{[fd] { ::close(fd); }};
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= limit) {
        data.reserve(static_cast<std::size_t>(st.st_size) + 1);
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // The wait, not the read, is where a pipe or terminal that delivers
        // nothing blocks: it wakes on Ctrl-C.
        signals::wait_readable(fd, std::nullopt);
        // Cannot wrap: data never exceeds limit here, as the check below returns first.
        const std::size_t left = limit - data.size();
        // With limit 10 and 10 bytes held, left is 0 and one byte is requested, telling an exact
        // fit from excess.
        const std::size_t want = left >= buf.size() ? buf.size() : left + 1;
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_os_error(errno, text::quoted_shown(path));
        }
        if (n == 0) return data;
        data.append(buf.data(), static_cast<std::size_t>(n));
        if (data.size() > limit) return std::nullopt;
    }
}

}  // namespace nerio::files
