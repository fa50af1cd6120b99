// The terminal progress display of the flashing commands: a title and one
// labelled counter per file, counting that file's fragments.
//
// On a terminal the current counter is one line redrawn in place (a carriage
// return and an erase to the end of the line), at most 25 times a second
// besides its first and last state, so that drawing costs next to nothing
// beside a fragment's round trip:
//
//   Flashing 4 files
//   vozo.conf        [##############################]  1/1
//   greenphy.simage  [#########---------------------]  312/1024
//
// When the output is not a terminal (a pipe, a log file) nothing is redrawn:
// the title is one line and every counter one line when it ends, done or not:
//
//   Flashing 4 files
//   vozo.conf: 1/1
//   greenphy.simage: 312/1024
//
// The title shows with the first counter, so a display that is opened and
// closed without a counter (a package refused before any write) prints
// nothing. Closing (or destroying) the display ends the open counter.
//
// Writes go through the checked output. A transfer holds the output's
// errors (utils::OutputErrorHold): a write that fails (the reader has gone)
// stops the drawing but not the transfer, since stopping a firmware write
// half-way would leave the modem worse off than a missing counter; the
// held error ends the command after the last file. Closing never raises: a
// failed flush there stays on the stream for the command's final flush.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "nerio/slac/mmes/mstar.hpp"

namespace nerio::mstar::cli {

class TerminalProgress final : public slac::mmes::mstar::ProgressDisplay {
  public:
    // A display titled `title` drawing on `out`; `terminal` chooses the
    // in-place form (default: whether `out` is a terminal).
    explicit TerminalProgress(std::string title, std::FILE* out = stdout,
                              std::optional<bool> terminal = std::nullopt);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    void begin(std::size_t total, const std::string& label) override;
    void item(std::size_t index) override;
    void end() override;

    // Ends the open counter as it stands; nothing more is drawn afterwards.
    void close() noexcept;

    bool terminal() const noexcept { return terminal_; }

  private:
    using Clock = std::chrono::steady_clock;

    void draw(bool force);
    void finish_counter() noexcept;

    std::string title_;
    std::FILE* out_;
    bool terminal_;
    bool title_shown_ = false;
    bool open_ = false;  // a counter is running
    bool closed_ = false;
    std::string label_;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::size_t label_width_ = 0;
    Clock::time_point last_draw_{};
    std::string line_;  // reused drawing buffer
};

}  // namespace nerio::mstar::cli
