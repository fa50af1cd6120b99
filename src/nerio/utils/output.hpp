// Checked writes to an output stream (standard output above all).
//
// A write or flush that fails raises OutputError with the error number, so
// that the command ends instead of working on for a reader that is gone or
// a disk that is full. A pipe whose reader has gone counts as EPIPE even
// when the number of the failed write is no longer known (a buffered write
// that failed inside an earlier call).
//
// Work that must not stop half-way (a file written into the modem) holds
// the output's errors for its duration instead (OutputErrorHold).
#pragma once

#include <cstdio>
#include <optional>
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

// Holds the errors of the checked output on the calling thread while work
// runs that must go to its end whatever becomes of the output: a file
// written into the modem, which stopped after some of its fragments would
// leave the modem worse off than any lost line.
//
// Under a hold, a write or flush that fails raises nothing: its error is
// kept (the first one, with its error number, a closed pipe as EPIPE) and
// later writes and flushes of that stream are skipped, not attempted. Once
// the work is done, finish() ends the hold and raises the kept error, which
// then ends the command as any output error does. Holds nest: an inner
// finish() leaves the kept error to the enclosing hold, whose finish() raises
// it. A hold that ends without finish() (an error of the work itself is
// passing out: a refusal by the modem, Ctrl-C) drops the kept error, as the
// work's own failure is the one to tell.
class OutputErrorHold {
  public:
    OutputErrorHold() noexcept;
    ~OutputErrorHold();
    OutputErrorHold(const OutputErrorHold&) = delete;
    OutputErrorHold& operator=(const OutputErrorHold&) = delete;

    // Ends the hold; raises the kept OutputError unless an enclosing hold is
    // still open. Once only: later calls do nothing.
    void finish();

  private:
    bool open_ = true;
};

}  // namespace nerio::utils
