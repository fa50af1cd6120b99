#include "nerio/mstar/progress.hpp"

#include <unistd.h>

#include <algorithm>

#include "nerio/utils/output.hpp"

namespace nerio::mstar::cli {
namespace {

constexpr std::size_t kBarWidth = 30;
// Longest label of the package's files ("greenphy.simage"): the bars of the
// four counters line up.
constexpr std::size_t kMinLabelWidth = 15;
constexpr auto kRedrawInterval = std::chrono::milliseconds(40);

}  // namespace

TerminalProgress::TerminalProgress(std::string title, std::FILE* out, std::optional<bool> terminal)
    : title_(std::move(title)),
      out_(out),
      terminal_(terminal.value_or(::isatty(::fileno(out)) == 1)) {}

TerminalProgress::~TerminalProgress() {
    close();
}

void TerminalProgress::begin(std::size_t total, const std::string& label) {
    if (closed_) return;
    finish_counter();
    if (!title_shown_) {
        utils::write_output(out_, title_ + "\n");
        title_shown_ = true;
    }
    label_ = label;
    total_ = total;
    done_ = 0;
    label_width_ = std::max(kMinLabelWidth, label_.size());
    open_ = true;
    draw(true);
}

void TerminalProgress::item(std::size_t index) {
    if (!open_) return;
    done_ = std::min(index, total_);
    draw(false);
}

void TerminalProgress::end() {
    if (!open_) return;
    done_ = total_;
    finish_counter();
}

void TerminalProgress::close() noexcept {
    if (closed_) return;
    finish_counter();
    closed_ = true;
    try {
        utils::flush_output(out_);
    } catch (...) {
        // Outside a hold: the stream keeps its error for the final flush.
    }
}

void TerminalProgress::finish_counter() noexcept {
    if (!open_) return;
    open_ = false;
    try {
        if (terminal_) {
            draw(true);
            utils::write_output(out_, "\n");
        } else {
            line_ = label_ + ": " + std::to_string(done_) + "/" + std::to_string(total_) + "\n";
            utils::write_output(out_, line_);
        }
    } catch (...) {
        // Drawing is best effort here (also while an error unwinds, and
        // from the destructor): a failed write outside a hold or a failed
        // allocation must not hide the error that ended the transfer.
    }
}

void TerminalProgress::draw(bool force) {
    if (!terminal_) return;
    const auto now = Clock::now();
    if (!force && done_ != total_ && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    const std::size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
    line_.assign("\r");
    line_ += label_;
    line_.append(label_width_ - label_.size() + 2, ' ');
    line_ += '[';
    line_.append(filled, '#');
    line_.append(kBarWidth - filled, '-');
    line_ += "]  ";
    line_ += std::to_string(done_);
    line_ += '/';
    line_ += std::to_string(total_);
    line_ += "\x1b[K";
    utils::write_output(out_, line_);
    utils::flush_output(out_);
}

}  // namespace nerio::mstar::cli
