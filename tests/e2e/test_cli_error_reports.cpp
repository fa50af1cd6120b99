// The one-line report of an error that ends a command, run through the tool
// against the emulated modem: what failed (naming the user's input), the
// error's kind in plain words (the system's own kinds by their names) and
// the message, errno texts included; status 1.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

namespace fs = std::filesystem;

class CliErrorReports : public NetnsTest {
  protected:
    TempDir dir_{"reports"};
};

TEST_F(CliErrorReports, EachErrorIsOneLineInTheToolsOwnWords) {
    const std::string cfg_bad_int = (dir_ / "bad_int.cfg").string();
    std::ofstream(cfg_bad_int) << "[ccs]\npwm_meas_noise_decision_voltage_ex_nlast = 0.5\n";
    const std::string cfg_no_section = (dir_ / "no_section.cfg").string();
    std::ofstream(cfg_no_section) << "key = before any section\n";
    const std::string modem_fs = (dir_ / "modem").string();
    fs::create_directories(modem_fs);
    std::ofstream(dir_ / "modem" / "vozo_update.conf") << "{}";
    const std::string not_a_zip = std::string(ORVEXA_TEST_DATA_DIR) + "/cli/packages/not_a_zip.zip";

    const std::vector<std::string> version = {"--mode", "version"};
    const std::vector<std::string> mstar = {"--mode", "mstar", "--opt", "fs=" + modem_fs};
    const std::string trace_form =
        " (a trace is one line of base64 holding its magic number, the compressed samples and "
        "their CRC-32): ";
    struct Case {
        const char* name;
        std::vector<std::string> modem;  // none: no modem needed
        std::vector<std::string> args;
        std::string err;
        bool as_nobody = false;
    };
    const std::vector<Case> cases = {
        {"missing interface",
         {},
         {"--ifname", "nosuch0", "get-version"},
         "Error: cannot open the link on --ifname nosuch0: system error: No such device (errno "
         "19)\n"},
        {"packet socket refused",
         {},
         {"get-version"},
         "Error: cannot open the link on --ifname eth1 (the command needs root, or CAP_NET_RAW "
         "and CAP_NET_ADMIN): system error: socket: Operation not permitted (errno 1)\n",
         true},
        {"configuration file syntax",
         {},
         {"--config", cfg_no_section, "get-version"},
         "Error: cannot read the configuration file --config " + cfg_no_section +
             ": entry before the first section header: File contains no section headers.\n"
             "file: '" +
             cfg_no_section + "', line: 1\n'key = before any section\\n'\n"},
        {"version that chooses no layout",
         {"--mode", "version", "--opt", "versions_hex=4d53544152"},  // "MSTAR"
         {"get-version"},
         "Error: the modem's version 'MSTAR' chooses no control-pilot statistics layout: index "
         "out of range: list index out of range\n"},
        {"trace that is not base64",
         version,
         {"decode-trace", "QUJDRA"},
         "Error: cannot read the trace 'QUJDRA'" + trace_form +
             "invalid value: the base64 text ends inside a group of four characters (wrong or "
             "missing '=' padding)\n"},
        {"trace without its magic",
         version,
         {"get-cp", "--trace", "AAAAAAAA"},
         "Error: cannot read the trace 'AAAAAAAA'" + trace_form +
             "invalid value: Could not find magic number in trace!\n"},
        {"integer setting that is not one",
         version,
         {"--config", cfg_bad_int, "decode-trace", "AAAAAAAA"},
         "Error: cannot read the setting [ccs] pwm_meas_noise_decision_voltage_ex_nlast of "
         "--config: invalid value: '0.5' is not a decimal integer\n"},
        {"MAC address block that is not hex",
         mstar,
         {"set-mac", "zz:zz"},
         "Error: cannot set the MAC address 'zz:zz': invalid value: block 'zz' is not a "
         "hexadecimal number\n"},
        {"package that is not a ZIP archive",
         version,
         {"flash-firmware", not_a_zip},
         "Error: cannot read the firmware package '" + not_a_zip +
             "': bad ZIP archive: no end-of-archive record: the file is not a ZIP archive, or it "
             "is cut short\n"},
        {"key that is not hex",
         version,
         {"set-nmk", "--nmk", "0g"},
         "Error: cannot read the key --nmk '0g': invalid value: not a hexadecimal digit at "
         "position 1\n"},
        {"HFID answer of an unknown kind",
         {"--mode", "hpgp", "--opt", "hfid_reply=unknown"},
         {"get-hfid", "1"},
         "Error: missing field: the answer to the HFID request, a frame of an unknown kind, has "
         "no field HFID\n"},
        {"value JSON cannot hold",
         mstar,
         {"set-config", "x={1, 2}"},
         "Error: wrong type: JSON cannot hold a set\n"},
        {"list as a key",
         mstar,
         {"set-config", "x={[1]: 2}"},
         "Error: wrong type: a list cannot be a key of a map or a member of a set\n"},
        {"the system's own kind keeps its name",
         mstar,
         {"read-file", "/missing.json"},
         "Error: MStarError: can't open file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Process> modem;
        if (!c.modem.empty()) modem = start_modem(c.modem);
        RunResult r;
        if (c.as_nobody) {
            // Without root the kernel refuses the raw packet socket.
            std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", ORVEXA_CLI_PATH};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            r = run(argv);
        } else {
            r = cli(c.args);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace orvexa::test
