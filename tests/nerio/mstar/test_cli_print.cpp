// The print forms shared by the sub-commands.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <regex>
#include <string>
#include <string_view>

#include "nerio/mstar/cli.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/utils/errors.hpp"
#include "support/capture.hpp"
#include "support/fake_link.hpp"

namespace nerio::mstar::cli {
namespace {

using orvexa::test::slurp;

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
        const double before = wall_now();
        print_new_message(known ? std::optional<slac::mmes::Message>(msg) : std::nullopt, f);
        const double after = wall_now();
        const std::string out = slurp(f);
        std::smatch m;
        const std::string body = known ? msg.text() : "None";
        ASSERT_TRUE(
            std::regex_match(out, m, std::regex("New message at ([0-9]+\\.[0-9]+)\n([^]*)\n\n")))
            << out;
        EXPECT_EQ(m[2].str(), body);
        const double t = std::stod(m[1].str());
        EXPECT_GE(t, before - 0.001);
        EXPECT_LE(t, after + 0.001);
    }
}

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
        if (is_open()) ++closes_;
        FakeLink::close();
    }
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
        session.terminate();
        session.terminate();
        EXPECT_FALSE(session.link().is_open());
        EXPECT_EQ(closes, 1);
        session.link().open();  // a later use opens it again
    }
    EXPECT_EQ(closes, 2);  // closed by the session's end
}

// The tool's text for the oracle's message: the same sequence, the same
// position and the same reason, in this tool's words. The oracle names a
// sequence of several bytes by its positions only; the bytes, and the one
// that breaks the sequence, are read from the input.
std::string tool_text(const std::string& oracle, std::string_view bytes) {
    static const std::regex form(
        "'utf-8' codec can't decode (?:byte 0x[0-9a-f]{2} in position "
        "(\\d+)|bytes in position (\\d+)-(\\d+)): (.*)");
    std::smatch m;
    if (!std::regex_match(oracle, m, form)) return oracle;
    const bool one = m[1].matched;
    const std::size_t start = std::stoul(one ? m[1] : m[2]);
    const std::size_t last = one ? start : std::stoul(m[3]);
    const auto hex = [&](std::size_t i) {
        return fmt::format("0x{:02x}", static_cast<unsigned char>(bytes[i]));
    };
    std::string s = one ? "byte " + hex(start) + " at position " + std::to_string(start) : "bytes";
    if (!one) {
        for (std::size_t i = start; i <= last; ++i) s += " " + hex(i);
        s += fmt::format(" at positions {}-{}", start, last);
    }
    const std::string verb = one ? " begins" : " begin";
    if (m[4] == "invalid start byte") return s + " cannot begin a character";
    if (m[4] == "invalid continuation byte")
        return s + verb + " a character that byte " + hex(last + 1) + " at position " +
               std::to_string(last + 1) + " cannot continue";
    if (m[4] == "unexpected end of data")
        return s + verb + " a character cut short by the end of the text";
    return oracle;
}

TEST(DecodeUtf8, AcceptsUtf8AndReportsTheFirstBadByte) {
    // The messages of an independent UTF-8 decoder as the oracle
    // (tests/data/cli/gen_utf8_errors.py), in this tool's words.
    struct Case {
        const char* bytes;
        std::size_t size;
        const char* error;  // empty: valid
    };
    const Case cases[] = {
        {"", 0, ""},
        {"\x70\x6c\x61\x69\x6e", 5, ""},
        {"\xc3\xa9\x74\xc3\xa9", 5, ""},
        {"\xf0\x9f\x98\x80", 4, ""},
        {"\xff", 1, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"\x61\x62\x80", 3,
         "'utf-8' codec can't decode byte 0x80 in position 2: invalid start byte"},
        {"\xe4\x41", 2,
         "'utf-8' codec can't decode byte 0xe4 in position 0: invalid continuation byte"},
        {"\xf0\x90\x41", 3,
         "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"\xe4\xb8", 2, "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
        {"\xe4", 1, "'utf-8' codec can't decode byte 0xe4 in position 0: unexpected end of data"},
        {"\xed\xa0\x80", 3,
         "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xc0\xaf", 2, "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xf4\x90\x80\x80", 4,
         "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"\xe0\x80\x80", 3,
         "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
        {"\x4d\x53\x54\x41\x52\x2d\x32\x2e\x36\x2e\x38\xfe", 12,
         "'utf-8' codec can't decode byte 0xfe in position 11: invalid start byte"},
    };
    for (const auto& c : cases) {
        std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.bytes), c.size);
        if (*c.error == 0) {
            EXPECT_EQ(decode_utf8(b), std::string(c.bytes, c.size));
            continue;
        }
        try {
            decode_utf8(b);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const UnicodeDecodeError& e) {
            EXPECT_EQ(e.message(), tool_text(c.error, std::string_view(c.bytes, c.size)));
        }
    }
}

TEST(StripNul, BothEndsOnly) {
    const uint8_t b[] = {0, 0, 'a', 0, 'b', 0, 0};
    auto s = strip_nul(b);
    EXPECT_EQ(std::string(s.begin(), s.end()), std::string("a\0b", 3));
    const uint8_t z[] = {0, 0};
    EXPECT_TRUE(strip_nul(z).empty());
}

}  // namespace
}  // namespace nerio::mstar::cli
