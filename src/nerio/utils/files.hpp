// Reading whole input files with a bound and with Ctrl-C honoured.
//
// Input files may be devices, pipes, FIFOs or terminals as well as regular
// files: their size is known only by reading, and they may never end
// (/dev/zero) or never deliver (a FIFO without a writer). Reading stops one
// byte past the caller's limit, and every wait for data or for a FIFO's
// writer ends on Ctrl-C with nerio::Interrupted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nerio::files {

// Opens `path` read-only (close-on-exec) and returns the descriptor.
// OSError (FileNotFoundError, ...) with the quoted path when it cannot be
// opened or is a directory; Interrupted when Ctrl-C ends the wait for a
// FIFO's writer.
int open_for_reading(const std::string& path);

// The whole content of `path` when it holds at most `limit` bytes; none when
// it holds more (at most `limit` + 1 bytes are read). Errors as
// open_for_reading, and OSError when a read fails; Interrupted on Ctrl-C
// while waiting for data.
std::optional<std::string> read_up_to(const std::string& path, std::size_t limit);

}  // namespace nerio::files
