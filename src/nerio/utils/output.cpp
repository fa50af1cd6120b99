#include "nerio/utils/output.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {
namespace {

// The holds open on this thread and what they kept.
struct HeldOutput {
    int depth = 0;
    std::optional<OutputError> error;  // the first failure under the holds
    std::vector<std::FILE*> failed;    // streams whose output is skipped
};
thread_local HeldOutput t_held;

bool skipped(std::FILE* out) {
    return t_held.depth > 0 &&
           std::find(t_held.failed.begin(), t_held.failed.end(), out) != t_held.failed.end();
}

// Raises the failure, or keeps it while a hold is open.
void output_failed(std::FILE* out, int err) {
    // A pipe without a reader reports an error condition on its writing end.
    const int fd = ::fileno(out);
    if (fd >= 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) err = EPIPE;
    }
    OutputError e(err != 0 ? err : EIO, {});
    e.set_context("cannot write the output");
    if (t_held.depth == 0) throw e;
    if (!t_held.error) t_held.error = std::move(e);
    t_held.failed.push_back(out);
}

}  // namespace

void write_output(std::FILE* out, std::string_view text) {
    if (skipped(out)) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::ferror(out)) {
        output_failed(out, errno);
    }
}

void flush_output(std::FILE* out) {
    if (skipped(out)) return;
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) output_failed(out, errno);
}

CheckedOutput::CheckedOutput(std::FILE* out) : std::ostream(nullptr), buffer_(out) {
    rdbuf(&buffer_);
    // A failed write raises its own error out of the insertion.
    exceptions(std::ios::badbit);
}

CheckedOutput::Buffer::int_type CheckedOutput::Buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    write_output(out_, std::string_view(&ch, 1));
    return c;
}

std::streamsize CheckedOutput::Buffer::xsputn(const char* s, std::streamsize n) {
    write_output(out_, std::string_view(s, static_cast<std::size_t>(n)));
    return n;
}

std::ostream& checked_stdout() {
    static CheckedOutput out(stdout);
    return out;
}

OutputErrorHold::OutputErrorHold() noexcept {
    ++t_held.depth;
}

namespace {

// Ends a hold once (`open` tells whether it still is); the kept error when
// it was the outermost one.
std::optional<OutputError> leave_hold(bool& open) noexcept {
    if (!open) return std::nullopt;
    open = false;
    if (--t_held.depth != 0) return std::nullopt;
    std::optional<OutputError> error = std::move(t_held.error);
    t_held = HeldOutput{};
    return error;
}

}  // namespace

OutputErrorHold::~OutputErrorHold() {
    leave_hold(open_);
}

void OutputErrorHold::finish() {
    if (std::optional<OutputError> error = leave_hold(open_)) throw *error;
}

}  // namespace nerio::utils
