// The print forms shared by the sub-commands.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <regex>
#include <string>

#include "nerio/mstar/cli.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/utils/errors.hpp"
#include "support/capture.hpp"
#include "support/fake_link.hpp"

namespace nerio::mstar::cli {
namespace {

using orvexa::test::slurp;

// The time in seconds since the epoch, with its fraction. A double of this size still resolves
// less than a microsecond, far finer than the margin used below.
double wall_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(PrintNewMessage, TimeLineTextFormAndEmptyLine) {
    const auto& hp = slac::mmes::hpgp::load();
    auto msg =
        hp.CM_HFID__REQ.make(slac::MacAddress(2, 0, 0, 0, 0, 1), slac::LOCAL_MANAGEMENT_MAC, {2});
    for (const bool known : {true, false}) {
        std::FILE* f = std::tmpfile();
        // Read just before and just after the call, so the printed time must lie between the two
        // readings.
        const double before = wall_now();
        print_new_message(known ? std::optional<slac::mmes::Message>(msg) : std::nullopt, f);
        const double after = wall_now();
        const std::string out = slurp(f);
        std::smatch m;
        const std::string body = known ? msg.text() : "None";
        // [^]* matches newlines too, which a dot would not, so a message text of several lines
        // still matches. The two newlines at the end are the end of the body and the empty line.
        // ASSERT stops here because the groups are read next.
        ASSERT_TRUE(
            std::regex_match(out, m, std::regex("New message at ([0-9]+\\.[0-9]+)\n([^]*)\n\n")))
            << out;
        EXPECT_EQ(m[2].str(), body);
        const double t = std::stod(m[1].str());
        // The printed time has a limited number of digits and may be rounded past either reading,
        // so a millisecond is allowed on both sides.
        EXPECT_GE(t, before - 0.001);
        EXPECT_LE(t, after + 0.001);
    }
}

// b comes first in the input and a in the output, so the order is by key. The values take the
// forms True and None instead of JSON's true and null.
TEST(PrintPretty, NestedMapSortedInOneLineWhenItFits) {
    std::FILE* f = std::tmpfile();
    print_pretty(text::Json::parse(R"({"b": [1, 2.5, true, null], "a": {"x": "y"}})"), f);
    EXPECT_EQ(slurp(f), "{'a': {'x': 'y'}, 'b': [1, 2.5, True, None]}\n");
}

// A fake link that reports its closes to a counter outside it, which
// outlives the session that owns the link.
struct CountedLink : orvexa::test::FakeLink {
    CountedLink(const orvexa::test::FakeClock& clock, int& closes)
        : FakeLink(clock), closes_(closes) {}
    void close() noexcept override {
        // Asked before the base class closes the link, as afterwards the answer would be no.
        // Closing a closed link is therefore not counted, and the counter tells real closes from
        // repeated calls.
        if (is_open()) ++closes_;
        FakeLink::close();
    }
    // A reference to the test's own variable. It is declared outside the session's block, so it
    // can still be written and read when the session destroys the link.
    int& closes_;
};

TEST(Terminate, ClosesTheLinkOnceAndTheSessionEndAgain) {
    orvexa::test::FakeClock clock;
    int closes = 0;
    {
        ModemSession session(std::make_unique<CountedLink>(clock, closes));
        session.terminate();  // a link never opened: nothing to close
        EXPECT_EQ(closes, 0);
        session.link().open();
        // Two calls in a row, but the count below goes up by one.
        session.terminate();
        session.terminate();
        EXPECT_FALSE(session.link().is_open());
        EXPECT_EQ(closes, 1);
        session.link().open();  // a later use opens it again
    }
    EXPECT_EQ(closes, 2);  // closed by the session's end
}

// An error report names the bytes that formed a good start and then the one that broke it, with
// their positions.
TEST(DecodeUtf8, AcceptsUtf8AndReportsTheFirstBadByte) {
    // An independent UTF-8 decoder as the oracle decides which bytes fail
    // and why; tests/data/cli/gen_utf8_errors.py words its verdicts as this
    // tool does.
    struct Case {
        const char* bytes;
        std::size_t size;
        const char* error;  // empty: valid
    };
    // Some sequences look well formed but are refused at the earliest byte that rules them out. ed
    // a0 would be a surrogate, f4 90 lies beyond the last code point and e0 80 is an overlong
    // form, so the second byte is blamed. c0 can only begin overlong forms, so it is refused at
    // once.
    const Case cases[] = {
        {"", 0, ""},
        {"\x70\x6c\x61\x69\x6e", 5, ""},
        {"\xc3\xa9\x74\xc3\xa9", 5, ""},
        {"\xf0\x9f\x98\x80", 4, ""},
        {"\xff", 1, "byte 0xff at position 0 cannot begin a character"},
        {"\x61\x62\x80", 3, "byte 0x80 at position 2 cannot begin a character"},
        {"\xe4\x41", 2,
         "byte 0xe4 at position 0 begins a character that byte 0x41 at position 1 cannot continue"},
        {"\xf0\x90\x41", 3,
         "bytes 0xf0 0x90 at positions 0-1 begin a character that byte 0x41 at position 2 cannot "
         "continue"},
        {"\xe4\xb8", 2,
         "bytes 0xe4 0xb8 at positions 0-1 begin a character cut short by the end of the text"},
        {"\xe4", 1, "byte 0xe4 at position 0 begins a character cut short by the end of the text"},
        {"\xed\xa0\x80", 3,
         "byte 0xed at position 0 begins a character that byte 0xa0 at position 1 cannot continue"},
        {"\xc0\xaf", 2, "byte 0xc0 at position 0 cannot begin a character"},
        {"\xf4\x90\x80\x80", 4,
         "byte 0xf4 at position 0 begins a character that byte 0x90 at position 1 cannot continue"},
        {"\xe0\x80\x80", 3,
         "byte 0xe0 at position 0 begins a character that byte 0x80 at position 1 cannot continue"},
        {"\x4d\x53\x54\x41\x52\x2d\x32\x2e\x36\x2e\x38\xfe", 12,
         "byte 0xfe at position 11 cannot begin a character"},
    };
    for (const auto& c : cases) {
        std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.bytes), c.size);
        if (*c.error == 0) {
            EXPECT_EQ(decode_utf8(b), std::string(c.bytes, c.size));
            continue;
        }
        try {
            decode_utf8(b);
            // Reached only when the bad bytes were accepted. Without it a decoder that never
            // throws would pass these rows.
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const UnicodeDecodeError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// The zero between a and b is kept, so the expected string needs its length of 3. Input of zeros
// alone leaves nothing.
TEST(StripNul, BothEndsOnly) {
    const uint8_t b[] = {0, 0, 'a', 0, 'b', 0, 0};
    auto s = strip_nul(b);
    EXPECT_EQ(std::string(s.begin(), s.end()), std::string("a\0b", 3));
    const uint8_t z[] = {0, 0};
    EXPECT_TRUE(strip_nul(z).empty());
}

}  // namespace
}  // namespace nerio::mstar::cli
