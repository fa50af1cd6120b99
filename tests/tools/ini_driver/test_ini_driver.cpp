// Differential test of the configuration file reader: runs ini_driver over
// every case of the golden table (inputs and an independent reader's results,
// generated once by tests/data/ini/make_golden.py) and compares the printed
// result structurally, member order included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nerio/utils/text.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using nerio::text::Json;

// The cases of one group of the golden table (dialect, values, encoding,
// interpolation, defaults, paths).
struct Group {
    std::string name;
    std::vector<Json> cases;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it, a Group would be shown as a dump of its bytes.
void PrintTo(const Group& g, std::ostream* os) {
    *os << g.name;
}

// Only neighbouring entries are joined: a new Group starts whenever the group name differs from
// the last one. The table must therefore keep a group's cases together, or two groups would share
// a name and clash as test names.
std::vector<Group> golden() {
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/ini/golden.json");
    const Json table = Json::parse(in);
    std::vector<Group> out;
    for (const auto& e : table) {
        const std::string group = e["group"].get<std::string>();
        if (out.empty() || out.back().name != group) out.push_back({group, {}});
        out.back().cases.push_back(e);
    }
    return out;
}

// Bytes of a text whose code points 0-255 stand for bytes.
std::string bytes_of(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {  // U+0080..U+00FF: two bytes in UTF-8
            // U+00E9 is stored as C3 A9: C3 gives 3, shifted to C0, and A9 gives 29, which
            // together make the byte E9.
            out += static_cast<char>(((b & 0x1F) << 6) |
                                     (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            i += 2;
        }
    }
    return out;
}

// A part holds either literal text or a unit with a count: "ab" repeated 3 times adds "ababab",
// and a count of 0 adds nothing.
std::string build_input(const Json& parts) {
    std::string data;
    for (const auto& p : parts) {
        if (p.contains("text")) {
            data += bytes_of(p["text"].get<std::string>());
        } else {
            const std::string unit = bytes_of(p["repeat"].get<std::string>());
            for (int i = 0, n = p["count"].get<int>(); i < n; ++i) data += unit;
        }
    }
    return data;
}

struct RunResult {
    // Stays -1 when the pipe or the spawn fails, a value no normal exit can give.
    int status = -1;
    std::string out;
};

// Runs the driver (under the cross build's emulator, when there is one) and
// collects its standard output.
RunResult run_driver(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    const std::string emulator = ORVEXA_INI_DRIVER_EMULATOR;
    if (!emulator.empty()) {
        std::stringstream ss(emulator);
        // A value such as "emu|-x" becomes two arguments, the first of them the program to start.
        for (std::string part; std::getline(ss, part, '|');) argv.push_back(part);
    }
    argv.push_back(ORVEXA_INI_DRIVER);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, which must not change or go away before the
    // spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    RunResult r;
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on descriptor 1
    // stays open there.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a usable path. It returns
    // the error number itself.
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    // While the parent held this write end, the read loop below would never see end of file.
    close(fds[1]);
    char buf[65536];
    for (;;) {
        // The output is drained before waitpid: a child with more to print than the pipe holds
        // would block, and waiting for it first would never end.
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

using orvexa::test::TempDir;
using orvexa::test::write_file_text;

// A failed ASSERT returns from this function only, so the caller's loop still goes on to the
// remaining cases. Each case must carry the keys read here, with null for an unused one, because
// operator[] on a const Json cannot add a missing key.
void check_case(const Json& c) {
    TempDir tmp("ini_driver");
    const fs::path ini = tmp.path() / "config.cfg";
    std::vector<std::string> args;
    if (!c["defaults"].is_null()) {
        const fs::path map = tmp.path() / "defaults.json";
        // The map is stored as text and written unchanged, so the driver parses its numbers
        // exactly as they were spelled.
        write_file_text(map, c["defaults"].get<std::string>());
        args.push_back("--defaults");
        args.push_back(map.string());
    }
    const std::string special = c["special"].is_null() ? "" : c["special"].get<std::string>();
    // The path may also be a folder or not exist at all; the case's input is not used then.
    if (special == "directory") {
        fs::create_directory(ini);
    } else if (special != "missing") {
        write_file_text(ini, build_input(c["input"]));
    }
    args.push_back(ini.string());

    const RunResult r = run_driver(args);
    // Holds for cases that expect a load error too: the driver reports those in its JSON and still
    // exits with 0.
    ASSERT_EQ(r.status, 0) << r.out;
    Json got;
    ASSERT_NO_THROW(got = Json::parse(r.out)) << r.out;
    EXPECT_EQ(got, c["expected"]) << "got:      " << got.dump()
                                  << "\nexpected: " << c["expected"].dump();
}

class Golden : public ::testing::TestWithParam<Group> {};

TEST_P(Golden, DriverAgreesWithTheGoldenTable) {
    for (const Json& c : GetParam().cases) {
        SCOPED_TRACE("case " + c["name"].get<std::string>());
        check_case(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Ini, Golden, ::testing::ValuesIn(golden()),
                         [](const ::testing::TestParamInfo<Group>& param_info) {
                             // Becomes part of the test's name, so group names may hold only
                             // letters, digits and underscores.
                             return param_info.param.name;
                         });

// The configuration file does not exist, so the expected result comes from the map alone, with the
// number 1.5 read back as the text "1.5".
TEST(IniDriver, DefaultsOptionForms) {
    TempDir tmp("ini_driver");
    const fs::path map = tmp.path() / "m.json";
    write_file_text(map, R"({"a": {"k": 1.5}})");
    const std::string missing = (tmp.path() / "nosuch.cfg").string();
    const char* expected =
        R"({"sections":["a"],"defaults":{},"raw":{"a":{"k":"1.5"}},"values":{"DEFAULT":{},)"
        R"("a":{"k":"1.5"}}})";
    for (const auto& args : {std::vector<std::string>{"--defaults", map.string(), missing},
                             std::vector<std::string>{"--defaults=" + map.string(), missing}}) {
        const RunResult r = run_driver(args);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(Json::parse(r.out), Json::parse(expected));
    }
}

TEST(IniDriver, BadUsageAndBadMapFail) {
    TempDir tmp("ini_driver");
    const fs::path bad = tmp.path() / "bad.json";
    write_file_text(bad, "{not json");
    const fs::path list = tmp.path() / "list.json";
    // Valid JSON, but not an object, which the driver refuses separately from a syntax error.
    write_file_text(list, "[1, 2]");
    EXPECT_NE(run_driver({}).status, 0);
    EXPECT_NE(run_driver({"--defaults"}).status, 0);
    EXPECT_NE(run_driver({"a.cfg", "b.cfg"}).status, 0);
    // The map is checked before the configuration file is opened, so x.cfg need not exist.
    EXPECT_NE(run_driver({"--defaults", bad.string(), "x.cfg"}).status, 0);
    EXPECT_NE(run_driver({"--defaults", list.string(), "x.cfg"}).status, 0);
    EXPECT_NE(run_driver({"--defaults", (tmp.path() / "none.json").string(), "x.cfg"}).status, 0);
}

}  // namespace
