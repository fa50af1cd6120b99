// The terminal progress display: the plain form when the output is not a
// terminal, the redrawn form on a terminal, and its closing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nerio/mstar/progress.hpp"
#include "support/capture.hpp"

namespace nerio::mstar::cli {
namespace {

using orvexa::test::slurp;

// Drives a display as a transfer of `total` fragments does.
void transfer(TerminalProgress& p, std::size_t total, const std::string& label,
              bool fail_at_end = false) {
    p.begin(total, label);
    for (std::size_t i = 0; i < total; ++i) p.item(i);
    if (!fail_at_end) p.end();
}

TEST(TerminalProgress, PlainLinesWhenNotATerminal) {
    std::FILE* f = std::tmpfile();
    {
        TerminalProgress p("Flashing 4 files", f, false);
        transfer(p, 1, "vozo.conf");
        transfer(p, 0, "board.conf");
        transfer(p, 3, "bootloader.rom");
        transfer(p, 5, "greenphy.simage", /*fail_at_end=*/true);  // the last fragment refused
    }
    EXPECT_EQ(slurp(f),
              "Flashing 4 files\n"
              "vozo.conf: 1/1\n"
              "board.conf: 0/0\n"
              "bootloader.rom: 3/3\n"
              "greenphy.simage: 4/5\n");
}

TEST(TerminalProgress, NothingShowsWithoutACounter) {
    std::FILE* f = std::tmpfile();
    { TerminalProgress p("Flashing 4 files", f, false); }
    EXPECT_EQ(slurp(f), "");
}

TEST(TerminalProgress, OnATerminalTheCounterIsRedrawnInPlace) {
    std::FILE* f = std::tmpfile();
    {
        TerminalProgress p("Flashing 1 file", f, true);
        transfer(p, 2, "x.simage");
        p.close();
        p.begin(1, "late");  // after closing nothing more is drawn
    }
    const std::string bar0 = "[" + std::string(30, '-') + "]";
    const std::string bar2 = "[" + std::string(30, '#') + "]";
    const std::string pad(15 - 8 + 2, ' ');
    // The first state and the last always show; the middle one may be
    // skipped by the redraw interval.
    const std::string out = slurp(f);
    EXPECT_EQ(out.rfind("Flashing 1 file\n\rx.simage" + pad + bar0 + "  0/2\x1b[K", 0), 0u) << out;
    const std::string last = "\rx.simage" + pad + bar2 + "  2/2\x1b[K\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

}  // namespace
}  // namespace nerio::mstar::cli
