// The command tree of orvexa-cli with a stub set-up: its help pages and usage
// texts byte for byte, and the order of set-up and sub-command parsing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "nerio/mstar/cli.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"
#include "support/capture.hpp"

namespace nerio::mstar::cli {
namespace {

// What one run leaves behind. setups stays empty when parsing ends before the set-up, and its
// length shows how often the set-up ran.
struct Outcome {
    std::string out, err;
    int status = -1;
    std::vector<std::string> setups;  // "ifname config" of each set-up run
};

using orvexa::test::slurp;

Outcome run_tree(const std::vector<std::string>& args,
                 std::string argv0 = "/usr/local/bin/orvexa-cli") {
    signals::reset_interrupt();
    Outcome o;
    std::vector<std::string> argv{std::move(argv0)};
    argv.insert(argv.end(), args.begin(), args.end());
    // run() writes to FILE streams, so its output goes to temporary files, which are read back
    // only after it has returned.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    o.status = run(
        argv,
        [&](const GroupOptions& g) -> std::unique_ptr<ModemSession> {
            // The stub records the parsed group options and opens nothing. It returns no session,
            // so the tests use this helper only for calls that end in a help page or a usage
            // error, before a command does its work.
            o.setups.push_back(g.ifname + " " + g.config);
            return nullptr;
        },
        Streams{out, err});
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
}

// Descriptions start two columns after the longest command name: attempt-noise-fix01 has 19
// characters, so set-mac is padded from 7 to 21. A longer command name would shift that column.
const char* kHelp =
    "Usage: orvexa-cli [OPTIONS] COMMAND [ARGS]...\n"
    "\n"
    "Options:\n"
    "  --ifname TEXT\n"
    "  --config TEXT  Config file path\n"
    "  --help         Show this message and exit.\n"
    "\n"
    "Commands:\n"
    "  attempt-noise-fix01\n"
    "  clear-amp-map\n"
    "  decode-trace\n"
    "  do-slac\n"
    "  flash-firmware\n"
    "  flash-simage\n"
    "  get-cp\n"
    "  get-hfid\n"
    "  get-status\n"
    "  get-version\n"
    "  meas-attn\n"
    "  read\n"
    "  read-file\n"
    "  reset\n"
    "  revert-noise-fix01\n"
    "  sdp-get-pev-ip\n"
    "  set-amp-map\n"
    "  set-brisolt-hfid\n"
    "  set-config\n"
    "  set-mac              'MAC address in hex-ASCII.\n"
    "  set-nmk\n"
    "  slac-req\n"
    "  sound\n";

const char* kUsage =
    "Usage: orvexa-cli [OPTIONS] COMMAND [ARGS]...\nTry 'orvexa-cli --help' for help.\n\n";

TEST(CommandTree, GroupHelpAndUsageErrorsTouchNothing) {
    // No arguments, --help alone, and --help ahead of a command: the last must show the group's
    // page and not that of reset, because --help belongs to the level at which it is read.
    for (auto args :
         {std::vector<std::string>{}, {"--help"}, {"--config", "x", "--help", "reset"}}) {
        auto o = run_tree(args);
        EXPECT_EQ(o.out, kHelp);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.setups.empty());
    }
    // Options without a command are not treated like an empty command line: this is a usage error
    // with status 2, and stdout stays empty.
    auto o = run_tree({"--ifname", "eth0"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(kUsage) + "Error: Missing command.\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.setups.empty());

    o = run_tree({"get-versoin"});
    EXPECT_EQ(o.err, std::string(kUsage) + "Error: No such command 'get-versoin'.\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.setups.empty());
}

TEST(CommandTree, ProgramNameAsInvoked) {
    // The program name comes from argv[0] without its directory and without .exe, so
    // "./bin/my-cli.exe" appears as "my-cli" in both the usage line and the hint.
    auto o = run_tree({"nosuch"}, "./bin/my-cli.exe");
    EXPECT_EQ(o.err,
              "Usage: my-cli [OPTIONS] COMMAND [ARGS]...\nTry 'my-cli --help' for help.\n\n"
              "Error: No such command 'nosuch'.\n");
}

TEST(CommandTree, SubCommandHelpPagesComeAfterTheSetup) {
    struct Page {
        std::string command, text;
    };
    const std::vector<Page> pages = {
        {"get-cp",
         "Usage: orvexa-cli get-cp [OPTIONS]\n\nOptions:\n"
         "  --single\n"
         "  --poll\n"
         "  --period-ms INTEGER\n"
         "  --frequency-threshold INTEGER\n"
         "  --duty-cycle-threshold FLOAT\n"
         "  --voltage-threshold FLOAT\n"
         "  --silent\n"
         "  --configure / --no-configure\n"
         "  --trace TEXT\n"
         "  --help                         Show this message and exit.\n"},
        {"set-mac",
         "Usage: orvexa-cli set-mac [OPTIONS] ADDRESS\n\n"
         "  'MAC address in hex-ASCII. It can have following block separators :, ., -\n"
         "  and spaces.\n\nOptions:\n"
         "  --help  Show this message and exit.\n"},
        {"set-config",
         "Usage: orvexa-cli set-config [OPTIONS] [OPTIONS]...\n\nOptions:\n"
         "  --help  Show this message and exit.\n"},
        {"attempt-noise-fix01",
         "Usage: orvexa-cli attempt-noise-fix01 [OPTIONS]\n\nOptions:\n"
         "  --reboot / --no-reboot\n"
         "  --help                  Show this message and exit.\n"},
        {"flash-firmware",
         "Usage: orvexa-cli flash-firmware [OPTIONS] ZIP_FILENAME\n\nOptions:\n"
         "  --help  Show this message and exit.\n"},
        {"sdp-get-pev-ip",
         "Usage: orvexa-cli sdp-get-pev-ip [OPTIONS]\n\nOptions:\n"
         "  --timeout FLOAT\n"
         "  --help           Show this message and exit.\n"},
        {"sound",
         "Usage: orvexa-cli sound [OPTIONS]\n\nOptions:\n"
         "  --period INTEGER\n"
         "  --help            Show this message and exit.\n"},
        {"set-nmk",
         "Usage: orvexa-cli set-nmk [OPTIONS]\n\nOptions:\n"
         "  --nmk TEXT\n"
         "  --help      Show this message and exit.\n"},
        {"get-hfid",
         "Usage: orvexa-cli get-hfid [OPTIONS] REQ_TYPE\n\nOptions:\n"
         "  --help  Show this message and exit.\n"},
    };
    // Only --ifname is given, so the recorded set-up also shows the default configuration path.
    // The single entry proves that the set-up ran exactly once although the sub-command was merely
    // asked for help.
    for (const auto& p : pages) {
        SCOPED_TRACE(p.command);
        auto o = run_tree({"--ifname", "eth9", p.command, "--help"});
        EXPECT_EQ(o.out, p.text);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.setups, std::vector<std::string>{"eth9 /app/config.cfg"});
    }
}

TEST(CommandTree, SubCommandUsageErrorsComeAfterTheSetup) {
    // With no group options, eth1 and /app/config.cfg are the defaults. INPUT_FILE is checked by
    // the sub-command's own parsing, which is why a bad path is reported only after the set-up has
    // run.
    auto o = run_tree({"set-amp-map", "/nonexistent/map.json"});
    EXPECT_EQ(o.setups, std::vector<std::string>{"eth1 /app/config.cfg"});
    EXPECT_EQ(
        o.err,
        "Usage: orvexa-cli set-amp-map [OPTIONS] INPUT_FILE\n"
        "Try 'orvexa-cli set-amp-map --help' for help.\n\n"
        "Error: Invalid value for 'INPUT_FILE': Path '/nonexistent/map.json' does not exist.\n");
    EXPECT_EQ(o.status, 2);

    o = run_tree({"--config", "", "sdp-get-pev-ip", "--timeout", "soon"});
    // Nothing follows the separating space: a configuration path given as empty is passed on as it
    // is and not replaced by the default.
    EXPECT_EQ(o.setups, std::vector<std::string>{"eth1 "});
    EXPECT_EQ(o.err,
              "Usage: orvexa-cli sdp-get-pev-ip [OPTIONS]\n"
              "Try 'orvexa-cli sdp-get-pev-ip --help' for help.\n\n"
              "Error: Invalid value for '--timeout': 'soon' is not a valid float.\n");
    EXPECT_EQ(o.status, 2);

    o = run_tree({"get-hfid"});
    EXPECT_EQ(o.err,
              "Usage: orvexa-cli get-hfid [OPTIONS] REQ_TYPE\n"
              "Try 'orvexa-cli get-hfid --help' for help.\n\n"
              "Error: Missing argument 'REQ_TYPE'.\n");
    EXPECT_EQ(o.status, 2);
}

TEST(LoadConfiguration, FileOverDefaultsWithoutSectionTest) {
    const std::string path = ::testing::TempDir() + "cli_setup.cfg";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(path) << "[ccs]\npwm_meas_period_ms = 77\n[test]\nfoo = bar\n";
    load_configuration(path);
    // Held by reference, so the checks below see the result of each later load without fetching
    // the configuration again.
    auto& config = utils::AppConfig();
    EXPECT_FALSE(config.has_section("test"));
    EXPECT_EQ(config["ccs"]["pwm_meas_period_ms"], "77");
    // The other keys keep their built-in defaults.
    EXPECT_EQ(config["ccs"]["pwm_meas_noise_detector_voltage_good_range_F_max"], "0.113");

    // An empty path and a file that does not exist leave the defaults, silently.
    EXPECT_NO_THROW(load_configuration(""));
    // Back from 77 to 50: each load starts from the defaults and not from what an earlier one
    // left.
    EXPECT_EQ(config["ccs"]["pwm_meas_period_ms"], "50");
    // Brings 77 back first; otherwise the 50 seen after the missing file could be left over from
    // the load before and would prove nothing.
    EXPECT_NO_THROW(load_configuration(path));
    EXPECT_NO_THROW(load_configuration(::testing::TempDir() + "no/such.cfg"));
    EXPECT_EQ(config["ccs"]["pwm_meas_period_ms"], "50");

    std::ofstream(path) << "key = before any section\n";
    // A file that exists but has a key ahead of any section is an error, in contrast to a missing
    // file.
    EXPECT_THROW(load_configuration(path), MissingSectionHeaderError);
}

}  // namespace
}  // namespace nerio::mstar::cli
