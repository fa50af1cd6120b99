// The print forms shared by the sub-commands.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <regex>
#include <string>

#include "nerio/mstar/cli.hpp"
#include "nerio/slac/mmes/hpgp.hpp"

namespace nerio::mstar::cli {
namespace {

std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

double wall_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(PrintNewMessage, TimeLineTextFormAndEmptyLine) {
    const auto& hp = slac::mmes::hpgp::load();
    auto msg = hp.CM_HFID__REQ.make(slac::MacAddress(2, 0, 0, 0, 0, 1), slac::LOCAL_MANAGEMENT_MAC, {2});
    for (const bool known : {true, false}) {
        std::FILE* f = std::tmpfile();
        const double before = wall_now();
        print_new_message(known ? std::optional<slac::mmes::Message>(msg) : std::nullopt, f);
        const double after = wall_now();
        const std::string out = slurp(f);
        std::smatch m;
        const std::string body = known ? msg.text() : "None";
        ASSERT_TRUE(std::regex_match(out, m, std::regex("New message at ([0-9]+\\.[0-9]+)\n([^]*)\n\n")))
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

TEST(Terminate, HarmlessWithoutAndWithAClosedLink) {
    control_sap.reset();
    terminate();
    control_sap = std::make_unique<slac::ControlSAP>("nosuch0");
    terminate();
    terminate();
    EXPECT_FALSE(control_sap->is_open());
    control_sap.reset();
}

}  // namespace
}  // namespace nerio::mstar::cli
