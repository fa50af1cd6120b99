// Checked writes to an output stream (standard output above all).
//
// A write or flush that fails raises OutputError with the error number, so
// that the command ends instead of working on for a reader that is gone or
// a disk that is full. A pipe whose reader has gone counts as EPIPE even
// when the number of the failed write is no longer known (a buffered write
// that failed inside an earlier call).
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace nerio::utils {

// Writes the whole of `text` (zero bytes included) to `out`.
void write_output(std::FILE* out, std::string_view text);

// Flushes `out`; also raises when an earlier buffered write to it failed.
void flush_output(std::FILE* out);

// An output stream over a C stream whose every write goes through
// write_output: an OutputError raised there passes out of the `<<` that
// wrote (the stream is then bad). For code that writes with `<<`, such as
// the protocol traces.
class CheckedOutput : public std::ostream {
  public:
    explicit CheckedOutput(std::FILE* out);

  private:
    class Buffer : public std::streambuf {
      public:
        explicit Buffer(std::FILE* out) : out_(out) {}

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

      private:
        std::FILE* out_;
    };
    Buffer buffer_;
};

// Standard output as a checked stream (built on first use).
std::ostream& checked_stdout();

}  // namespace nerio::utils
