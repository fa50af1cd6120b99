// What the command line does when its standard output fails: a reader that
// goes away (a closed pipe) ends the command quietly with status 1, also a
// monitor that would otherwise print on until Ctrl-C; any other output error
// (a full disk) is one line on stderr and status 1.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A frame the emulated modem keeps sending: a status confirmation.
const std::string kStatusFrame = "A031:0013d7" + std::string(2 * 44, '0');

class CliOutput : public NetnsTest {
  protected:
    // Runs orvexa-cli with `args` inside `shell_line`, where "$0" "$@" is the
    // command.
    static RunResult shell(const std::string& shell_line, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
        std::vector<std::string> argv = {"bash", "-c", shell_line, ORVEXA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(std::move(argv), limit);
    }

    std::string modem_dir() const { return modem_dir_.string(); }
    TempDir modem_dir_{"output_fs"};
};

struct Case {
    std::vector<std::string> modem;  // emulated modem arguments
    std::vector<std::string> args;   // the command
};

TEST_F(CliOutput, AFullDiskEndsTheCommandWithOneLineAndStatusOne) {
    const std::vector<Case> cases = {
        {{"--mode", "version"}, {"get-version"}},
        {{"--mode", "mstar"}, {"get-status"}},
        {{"--mode", "mstar", "--opt", "fs=" + modem_dir()}, {"set-config", "a=1"}},
        {{"--mode", "version"}, {"--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto modem = start_modem(c.modem);
        const auto r = shell(R"("$0" "$@" > /dev/full)", c.args, 20s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Error: cannot write the output: system error: No space left on device "
                  "(errno 28)\n");
    }
}

TEST_F(CliOutput, AReaderThatGoesAwayEndsAMonitorQuietlyAndPromptly) {
    // Each modem keeps sending for about 8 s; the command must end long
    // before, at its first line after `head` has gone.
    const std::vector<Case> cases = {
        {{"--mode", "version", "--opt", "then=" + kStatusFrame, "--opt", "repeat=400"}, {"read"}},
        {{"--mode", "pwm", "--opt", "push=ind", "--opt", "push_repeat=400"}, {"get-cp"}},
        {{"--mode", "pwm"}, {"get-cp", "--poll", "--period-ms", "20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto modem = start_modem(c.modem);
        const auto started = Clock::now();
        const auto r =
            shell(R"("$0" "$@" | head -c 1 > /dev/null; exit ${PIPESTATUS[0]})", c.args, 6s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_LT(Clock::now() - started, 5s);
    }
}

}  // namespace
}  // namespace orvexa::test
