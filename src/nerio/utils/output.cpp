#include "nerio/utils/output.hpp"

#include <poll.h>

#include <cerrno>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {
namespace {

[[noreturn]] void output_failed(std::FILE* out, int err) {
    // A pipe without a reader reports an error condition on its writing end.
    const int fd = ::fileno(out);
    if (fd >= 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) err = EPIPE;
    }
    OutputError e(err != 0 ? err : EIO, {});
    e.set_context("cannot write the output");
    throw e;
}

}  // namespace

void write_output(std::FILE* out, std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::ferror(out)) {
        output_failed(out, errno);
    }
}

void flush_output(std::FILE* out) {
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) output_failed(out, errno);
}

}  // namespace nerio::utils
