// Checked writes to an output stream (standard output above all).
//
// A write or flush that fails raises OutputError with the error number, so
// that the command ends instead of working on for a reader that is gone or
// a disk that is full. A pipe whose reader has gone counts as EPIPE even
// when the number of the failed write is no longer known (a buffered write
// that failed inside an earlier call).
#pragma once

#include <cstdio>
#include <string_view>

namespace nerio::utils {

// Writes the whole of `text` (zero bytes included) to `out`.
void write_output(std::FILE* out, std::string_view text);

// Flushes `out`; also raises when an earlier buffered write to it failed.
void flush_output(std::FILE* out);

}  // namespace nerio::utils
