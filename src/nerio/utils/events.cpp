/*
 * Pairs a change of the flag with one byte moved through a pipe, both under one lock, while a call
 * that would change nothing returns early.
 */
#include "nerio/utils/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {

SelectableEvent::SelectableEvent() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
    read_fd_ = p[0];
    write_fd_ = p[1];
}

SelectableEvent::~SelectableEvent() {
    ::close(read_fd_);
    ::close(write_fd_);
}

void SelectableEvent::set() {
    std::lock_guard lk(lock_);
    if (flag_.is_set()) return;
    flag_.set();
    const char one = '1';
    for (;;) {
        ssize_t n = ::write(write_fd_, &one, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        throw_os_error(errno, "write");
    }
}

void SelectableEvent::clear() {
    std::lock_guard lk(lock_);
    // The pipe is empty while the flag is clear, so going on to read would block with the lock
    // held.
    if (!flag_.is_set()) return;
    flag_.clear();
    char byte;
    for (;;) {
        ssize_t n = ::read(read_fd_, &byte, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means end of file, which sets no errno, so EIO is reported for it.
        throw_os_error(n == 0 ? EIO : errno, "read");
    }
}

}  // namespace nerio::utils
