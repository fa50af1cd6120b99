// The one-line report of an error that ends a command, run through the tool
// against the emulated modem: what failed (naming the user's input), the
// error's kind in plain words (the system's own kinds by their names) and
// the message, errno texts included; status 1.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tool on input it must refuse and checks the report on its stderr, its exit
// status and its empty stdout. Both tests are tables: files the cases need are written first, then
// a loop starts an emulated modem where one is wanted, runs the tool and compares. The first test
// holds short inputs and compares the whole of stderr; the second holds mostly very long ones,
// compares the end of stderr, and also checks from the modem's record and its file that nothing
// was changed. The expected texts are exact, so a change of wording in the tool has to be made
// here too.
class CliErrorReports : public NetnsTest {
  protected:
    // GoogleTest builds a new fixture object for each test, so the two tests do not share this
    // member and can both use names such as "modem" and "no_section.cfg".
    TempDir dir_{"reports"};
};

// Each case fails at one known point, so its text also pins the order of the tool's steps. The
// setting cases pass the trace AAAAAAAA, which is itself refused in a later case: their report
// names the setting because the settings are read before the trace is decoded.
TEST_F(CliErrorReports, EachErrorIsOneLineInTheToolsOwnWords) {
    const std::string cfg_bad_int = (dir_ / "bad_int.cfg").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool opens it. A named stream would still hold its text in the buffer while
    // the cases run.
    std::ofstream(cfg_bad_int) << "[ccs]\npwm_meas_noise_decision_voltage_ex_nlast = 0.5\n";
    // One file for each error of the configuration reader.
    const auto config_file = [this](const char* name, const std::string& text) {
        // Returns the path as text because the cases need it twice: as an argument of the tool and
        // inside the expected report.
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    };
    const std::string cfg_no_section = config_file("no_section.cfg", "key = before any section\n");
    const std::string cfg_syntax = config_file("syntax.cfg", "[slac]\n  = x\nno delimiter\n");
    const std::string cfg_section_twice =
        config_file("section_twice.cfg", "[slac]\nx = 1\n[slac]\n");
    // The two spellings count as one key: names are compared without regard to case and reported
    // in lower case ('key'), and both '=' and ':' separate a key from its value.
    const std::string cfg_key_twice = config_file("key_twice.cfg", "[ccs]\nKey = 1\nkey: 2\n");
    const std::string nlast = "pwm_meas_noise_decision_voltage_ex_nlast";
    const std::string cfg_missing_ref =
        config_file("missing_ref.cfg", "[ccs]\n" + nlast + " = ${nosuch}\n");
    // A '$' that ends the value starts neither '$$' nor '${', so the report quotes just the rest
    // of the value from that point, here '$'.
    const std::string cfg_bad_ref = config_file("bad_ref.cfg", "[ccs]\n" + nlast + " = 3$\n");
    std::string chain = "[DEFAULT]\n";
    // Builds k1 = ${k2} up to k10 = ${k11}. With k11 = 3 and the setting itself referring to k1,
    // the value takes 11 references to resolve: one from the setting and ten from k1 to k10. That
    // is one more than the 10 allowed, so the report stops at k10. A loop to 9 would leave k10
    // unset and give a different error.
    for (int i = 1; i <= 10; ++i)
        chain += "k" + std::to_string(i) + " = ${k" + std::to_string(i + 1) + "}\n";
    chain += "k11 = 3\n[ccs]\n" + nlast + " = ${k1}\n";
    const std::string cfg_deep_ref = config_file("deep_ref.cfg", chain);
    // The start shared by the reports of a setting that cannot be resolved. It names the section,
    // the key and the option, but not the path of the configuration file.
    const std::string setting_context =
        "Error: cannot read the setting [ccs] " + nlast + " of --config: ";
    const std::string modem_fs = (dir_ / "modem").string();
    // Has to come before the files below: an output stream does not create missing directories,
    // and it fails without an exception, so the cases would go wrong later with a misleading
    // message.
    fs::create_directories(modem_fs);
    // An empty JSON object gives the set-config cases a configuration to start from, so that the
    // argument is what they fail on.
    std::ofstream(dir_ / "modem" / "vozo_update.conf") << "{}";
    // Names that would break the report's line or drive the terminal when
    // written raw: a line end, an escape sequence.
    std::ofstream(dir_ / "modem" / "x\ny") << "key = value\n";
    // A hexadecimal escape in a C++ literal takes every hex digit that follows. It ends here
    // because '[' is not one; a name going on with a letter from a to f would need the literal
    // split.
    std::ofstream(dir_ / "modem" / "e\x1b[2J") << "key = value\n";
    const std::string cfg_line_end = config_file("bad\nname.cfg", "key = x\n");
    const std::string amp_escape = config_file("amp\x1b[31m.json", "{");
    // An empty file is what the flash-simage case is refused for. Its expected report holds the
    // file's name without the directory, unlike the reports on configuration files and amplitude
    // maps, which show the whole path.
    const std::string image_line_end = config_file("empty\r\nimage.simage", "");
    const std::string not_a_zip = std::string(ORVEXA_TEST_DATA_DIR) + "/cli/packages/not_a_zip.zip";

    const std::vector<std::string> version = {"--mode", "version"};
    const std::vector<std::string> mstar = {"--mode", "mstar", "--opt", "fs=" + modem_fs};
    // The explanation the trace cases have between the quoted input and the cause. Both a text
    // that is not base64 and one that decodes but lacks the magic number get it.
    const std::string trace_form =
        " (a trace is one line of base64 holding its magic number, the compressed samples and "
        "their CRC-32): ";
    // The flag as_nobody comes last and has a default, so the cases can leave it out of their
    // braces. An empty modem list means that no modem is started, which suits errors that arise
    // before the tool needs an answer.
    struct Case {
        const char* name;
        std::vector<std::string> modem;  // none: no modem needed
        std::vector<std::string> args;
        std::string err;
        bool as_nobody = false;
    };
    // The inputs are chosen to pass the checks before the one under test. QUJDRA has six
    // characters, one group of four and two left over, so it fails as base64; AAAAAAAA is two
    // whole groups, decodes to six zero bytes and fails on the magic number instead. In the key
    // '0g' the position counts from 0, so the 'g' is at position 1. In "a=1 a=b=c" the first
    // argument is valid and the report must name the second.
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
        {"configuration entry before the first section",
         {},
         {"--config", cfg_no_section, "get-version"},
         "Error: cannot read the configuration file --config '" + cfg_no_section +
             "': entry before the first section header: line 1: 'key = before any section'\n"},
        {"configuration lines of no kind",
         {},
         {"--config", cfg_syntax, "get-version"},
         "Error: cannot read the configuration file --config '" + cfg_syntax +
             "': configuration file syntax error: line 2: '  = x' has no key; line 3: 'no "
             "delimiter' is neither a [section] header nor a key = value line\n"},
        {"configuration section given twice",
         {},
         {"--config", cfg_section_twice, "get-version"},
         "Error: cannot read the configuration file --config '" + cfg_section_twice +
             "': section given twice: line 3: section 'slac' was already given on line 1\n"},
        {"configuration key given twice",
         {},
         {"--config", cfg_key_twice, "get-version"},
         "Error: cannot read the configuration file --config '" + cfg_key_twice +
             "': option given twice: line 3: key 'key' of section 'ccs' was already given on line "
             "2\n"},
        {"setting that refers to a missing key",
         version,
         {"--config", cfg_missing_ref, "decode-trace", "AAAAAAAA"},
         setting_context + "reference to a missing option: '" + nlast +
             "' in section 'ccs' refers to '${nosuch}', which is not set; its value is "
             "'${nosuch}'\n"},
        {"setting with a bad reference",
         version,
         {"--config", cfg_bad_ref, "decode-trace", "AAAAAAAA"},
         setting_context + "bad reference syntax in a value: '" + nlast +
             "' in section 'ccs': the '$' of '$' begins neither '$$' nor a '${...}' reference\n"},
        {"setting whose references nest too deep",
         version,
         {"--config", cfg_deep_ref, "decode-trace", "AAAAAAAA"},
         setting_context + "references nested too deep: '" + nlast +
             "' in section 'ccs' nests references more than 10 deep: the chain goes on at "
             "'k10' in section 'ccs'\n"},
        {"version that chooses no layout",
         {"--mode", "version", "--opt", "versions_hex=4d53544152"},  // "MSTAR"
         {"get-version"},
         "Error: the modem's version 'MSTAR' chooses no control-pilot statistics layout: index "
         "out of range: 'MSTAR' has no '-' before a version number\n"},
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
        {"HFID request type beyond one byte",
         {"--mode", "hpgp"},
         {"get-hfid", "300"},
         "Error: invalid value: CM_HFID__REQ: value 300 does not fit field ReqType (1 byte, 0 to "
         "255)\n"},
        {"HFID answer of an unknown kind",
         {"--mode", "hpgp", "--opt", "hfid_reply=unknown"},
         {"get-hfid", "1"},
         "Error: missing field: the answer to the HFID request, a frame of an unknown kind, has "
         "no field HFID\n"},
        {"setting without its value",
         mstar,
         {"set-config", "foo"},
         "Error: cannot apply the argument 'foo': invalid value: no '=' between a key and a value "
         "(the form is KEY=VALUE)\n"},
        {"setting with two values",
         mstar,
         {"set-config", "a=1", "a=b=c"},
         "Error: cannot apply the argument 'a=b=c': invalid value: more than one '=' (the form is "
         "KEY=VALUE)\n"},
        {"number JSON cannot hold",
         mstar,
         {"set-config", "a=1e999"},
         "Error: cannot apply the argument 'a=1e999': invalid value: JSON cannot hold a number "
         "beyond 1.7976931348623157e+308 in size\n"},
        {"value JSON cannot hold",
         mstar,
         {"set-config", "x={1, 2}"},
         "Error: cannot apply the argument 'x={1, 2}': wrong type: JSON cannot hold a set\n"},
        {"list as a key",
         mstar,
         {"set-config", "x={[1]: 2}"},
         "Error: cannot apply the argument 'x={[1]: 2}': wrong type: a list cannot be a key of a "
         "map or a member of a set\n"},
        {"modem file name holding a line end",
         mstar,
         {"read-file", "/x\ny"},
         "Error: invalid value: '/x\\ny' is not JSON text: expected a value, found 'k' at line 1, "
         "column 1\n"},
        {"modem file name holding an escape sequence",
         mstar,
         {"read-file", "/e\x1b[2J"},
         "Error: invalid value: '/e\\x1b[2J' is not JSON text: expected a value, found 'k' at "
         "line 1, column 1\n"},
        {"configuration file name holding a line end",
         {},
         {"--config", cfg_line_end, "get-version"},
         "Error: cannot read the configuration file --config '" + dir_.string() +
             "/bad\\nname.cfg': entry before the first section header: line 1: 'key = x'\n"},
        {"amplitude-map file name holding an escape sequence",
         mstar,
         {"set-amp-map", amp_escape},
         "Error: invalid value: '" + dir_.string() +
             "/amp\\x1b[31m.json' is not JSON text: expected a member name in double quotes, "
             "found the end of the text at line 1, column 2\n"},
        {"image file name holding a line end",
         version,
         {"flash-simage", image_line_end},
         "Error: runtime error: 'empty\\r\\nimage.simage' is empty\n"},
        {"the system's own kind keeps its name",
         mstar,
         {"read-file", "/missing.json"},
         "Error: MStarError: can't open file\n"},
    };
    // The checks in this loop are EXPECTs, so a case that differs is recorded and the ones after
    // it still run.
    for (const auto& c : cases) {
        // Adds the case's name to each failure message of this round; without it a failure would
        // show just the shared source line.
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that it is destroyed at the end of each round. The
        // destructor kills and reaps the modem, which frees modem0 before the next case starts one
        // with other options.
        std::unique_ptr<Process> modem;
        if (!c.modem.empty()) modem = start_modem(c.modem);
        RunResult r;
        if (c.as_nobody) {
            // Without root the kernel refuses the raw packet socket.
            std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", ORVEXA_CLI_PATH};
            // The tool and its arguments follow setpriv's own options, and setpriv replaces itself
            // with the tool, so the status and output checked below are the tool's. User and group
            // are changed for this one child; the test itself stays root, which it needs to tear
            // down the rig.
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            r = run(argv);
        } else {
            r = cli(c.args);
        }
        // Compares the whole stream, the final line end included, so a second line, a warning or a
        // stack trace fails the case as well as a wrong word.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

// Every report that repeats an input names a long one by its start (and its
// end), escaped: however long the input, the error is one short line, and
// nothing is sent to the modem or written on it.
TEST_F(CliErrorReports, ALongInputIsNamedInOneShortLine) {
    // One argument of this length still fits what Linux accepts in a single string (128 KiB with 4
    // KiB pages). A much longer one would make the start of the tool fail, and its report would
    // not be reached.
    const std::string x(100000, 'x');
    const auto xs = [](std::size_t n) { return std::string(n, 'x'); };
    const std::string nines(100000, '9');
    // Some cases below call this inside the table, so those files are written while the table is
    // built, before the first modem starts.
    const auto config_file = [this](const char* name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    };
    const std::string modem_fs = (dir_ / "modem").string();
    fs::create_directories(modem_fs);
    // Here ratio is a number, so an argument such as ratio.a=1 asks for a level below something
    // that is not a map. The same text is compared with the file after each case.
    const std::string existing = R"({"ratio": 0.1})";
    const auto conf = dir_ / "modem" / "vozo_update.conf";
    const std::vector<std::string> mstar = {"--mode", "mstar", "--opt", "fs=" + modem_fs};
    const std::vector<std::string> version = {"--mode", "version"};
    const std::vector<std::string> hpgp = {"--mode", "hpgp"};
    // "1:1:...:1", 50,001 blocks, and the start and the end a report shows.
    std::string many_blocks = "1";
    // Gives 50,001 blocks in 100,001 characters. The head below has 40 blocks, 79 characters with
    // their colons, and the tail 20 blocks, 39 characters: the lengths that a shortened input
    // keeps.
    for (int i = 0; i < 50000; ++i) many_blocks += ":1";
    std::string blocks_head = "1", blocks_tail = "1";
    for (int i = 0; i < 39; ++i) blocks_head += ":1";
    for (int i = 0; i < 19; ++i) blocks_tail += ":1";
    // Files that exist at a path of about 3,800 characters (each name within
    // the system's 255), and the start and the end a report shows of a
    // plain one.
    fs::path deep = dir_.path();
    while (deep.string().size() < 3600) deep /= xs(200);
    // The loop above stops at 3,600 to 3,800 characters. With a slash and the longest name used
    // here, the 247 characters of the image, a path reaches at most 4,048, within Linux's limit of
    // 4,096. A larger bound or longer names could make the files impossible to create.
    fs::create_directories(deep);
    const auto long_file = [&deep](const std::string& name, const std::string& text) {
        const std::string path = (deep / name).string();
        std::ofstream(path) << text;
        return path;
    };
    // Expected form of a shortened text: its first 79 characters, three dots and its last 39, in
    // quotes. It is meant for long text that needs no escaping: below 39 characters the
    // subtraction wraps round and substr throws, and an escaped character would take up more than
    // one place.
    const auto shown = [](const std::string& plain) {
        return "'" + plain.substr(0, 79) + "..." + plain.substr(plain.size() - 39) + "'";
    };
    const std::string long_cfg = long_file("bad.cfg", "k = v\n");
    const std::string long_huge_cfg = (deep / "huge.cfg").string();
    // The device yields zero bytes without end and has no useful size to ask for, so the reader
    // must count what it reads and stop once it passes 4,194,304 bytes. A reader that waited for
    // the end of the file would run until the time-out.
    fs::create_symlink("/dev/zero", long_huge_cfg);
    const std::string long_amp = long_file("amp.json", "{");
    const std::string long_zip = long_file("package.zip", "not a ZIP archive");
    // 247 characters, within the 255 that a file name may have. The report shows the name alone,
    // so the expected text is cut from this and not from the whole path.
    const std::string image_name = xs(240) + ".simage";
    const std::string long_image = long_file(image_name, "");
    // A refusal whose text would break the line and drive the terminal.
    const std::string raw_refusal = "line1\nline2 \x1b[31mred";
    std::string refusal_hex;
    // Two digits for each byte, so the line end becomes 0a and the escape character 1b, and the
    // option's value is plain text on the modem's command line. The zero padding matters: without
    // it 0a would be a single digit and shift all that follows.
    for (const unsigned char ch : raw_refusal) refusal_hex += fmt::format("{:02x}", ch);
    std::vector<std::string> refusing = mstar;
    refusing.insert(refusing.end(),
                    {"--opt", "refuse_read=0", "--opt", "error_hex=" + refusal_hex});
    // Unlike the first test's table, every case has a modem, since its record is what shows the
    // requests sent. The status is a field because misuse of the command line (unknown option,
    // extra argument, missing path) ends with 2 and the other errors with 1.
    struct Case {
        const char* name;
        std::vector<std::string> modem;
        std::vector<std::string> args;
        int status;
        std::string error;  // the end of the report's "Error:" line
    };
    const std::vector<Case> cases = {
        {"level that is not a map, long key",
         mstar,
         {"set-config", "ratio." + x + "=1"},
         1,
         "Error: cannot apply the argument 'ratio." + xs(73) + "..." + xs(37) +
             "=1': invalid value: ratio in 'ratio." + xs(73) + "..." + xs(39) +
             "' is not a subconfig level\n"},
        {"level that is not a map, key with a line end",
         mstar,
         {"set-config", "ratio.a\nb=1"},
         1,
         "Error: cannot apply the argument 'ratio.a\\nb=1': invalid value: ratio in "
         "'ratio.a\\nb' is not a subconfig level\n"},
        {"long value that is not UTF-8",
         mstar,
         {"set-config", "a=" + x + "\xff"},
         1,
         "Error: cannot apply the argument 'a=" + xs(77) + "..." + xs(33) +
             "\\udcff': invalid value: the value of 'a' is not UTF-8 text: '" + xs(79) + "..." +
             xs(33) + "\\udcff'\n"},
        {"long key that is not UTF-8",
         mstar,
         {"set-config", "b." + x + "\xff=1"},
         1,
         "Error: cannot apply the argument 'b." + xs(77) + "..." + xs(31) +
             "\\udcff=1': invalid value: the key 'b." + xs(77) + "..." + xs(33) +
             "\\udcff' is not UTF-8 text\n"},
        {"integer beyond 64 bits",
         mstar,
         {"set-config", "x=" + nines},
         1,
         "Error: cannot apply the argument 'x=" + std::string(77, '9') + "..." +
             std::string(39, '9') + "': invalid value: Integer beyond 64 bits: '" +
             std::string(79, '9') + "..." + std::string(39, '9') + "'\n"},
        {"configuration line before any section header",
         version,
         {"--config", config_file("no_section.cfg", "k = " + x + "\n"), "get-version"},
         1,
         ": entry before the first section header: line 1: 'k = " + xs(195) + "\n"},
        {"configuration key given twice",
         version,
         {"--config", config_file("key_twice.cfg", "[ccs]\n" + x + " = 1\n" + x + " = 2\n"),
          "get-version"},
         1,
         ": option given twice: line 3: key '" + xs(79) + "..." + xs(39) +
             "' of section 'ccs' was already given on line 2\n"},
        {"configuration key given twice in a long section",
         version,
         {"--config", config_file("long_section.cfg", "[" + x + "]\nk = 1\nk = 2\n"),
          "get-version"},
         1,
         ": option given twice: line 3: key 'k' of section '" + xs(79) + "..." + xs(39) +
             "' was already given on line 2\n"},
        {"configuration section given twice",
         version,
         {"--config", config_file("section_twice.cfg", "[" + x + "]\n[" + x + "]\n"),
          "get-version"},
         1,
         ": section given twice: line 2: section '" + xs(79) + "..." + xs(39) +
             "' was already given on line 1\n"},
        {"setting that refers to a missing key",
         version,
         {"--config",
          config_file("missing_ref.cfg",
                      "[ccs]\npwm_meas_noise_decision_voltage_ex_nlast = ${" + x + "}\n"),
          "decode-trace", "AAAAAAAA"},
         1,
         "in section 'ccs' refers to '${" + xs(77) + "..." + xs(38) +
             "}', which is not set; "
             "its value is '${" +
             xs(77) + "..." + xs(38) + "}'\n"},
        {"integer argument that is not one",
         hpgp,
         {"get-hfid", "--", x},
         2,
         ": '" + xs(79) + "..." + xs(39) + "' is not a valid integer.\n"},
        {"unknown option",
         version,
         {"--" + x},
         2,
         "Error: No such option: '--" + xs(77) + "..." + xs(39) + "'\n"},
        {"unknown option with a line end",
         version,
         {"get-hfid", "-\n"},
         2,
         "Error: No such option: '-\\n'\n"},
        {"unknown command",
         version,
         {x},
         2,
         "Error: No such command '" + xs(79) + "..." + xs(39) + "'.\n"},
        {"extra argument",
         hpgp,
         {"get-hfid", "1", x},
         2,
         "Error: Got unexpected extra argument ('" + xs(79) + "..." + xs(39) + "')\n"},
        {"path that does not exist",
         mstar,
         {"set-amp-map", "/nonexistent" + x},
         2,
         "Error: Invalid value for 'INPUT_FILE': Path '/nonexistent" + xs(67) + "..." + xs(39) +
             "' does not exist.\n"},
        {"MAC address block that is not hex",
         mstar,
         {"set-mac", x},
         1,
         "Error: cannot set the MAC address '" + xs(79) + "..." + xs(39) +
             "': invalid value: block '" + xs(79) + "..." + xs(39) +
             "' is not a hexadecimal number\n"},
        {"MAC address of many blocks",
         mstar,
         {"set-mac", many_blocks},
         1,
         "Error: cannot set the MAC address '" + blocks_head + "..." + blocks_tail +
             "': invalid value: a MAC address has 6 blocks, '" + blocks_head + "..." + blocks_tail +
             "' has 50001\n"},
        {"modem file name too long for the requests",
         mstar,
         {"read-file", "/" + x},
         1,
         "Error: invalid value: the file name '/" + xs(78) + "..." + xs(39) +
             "' is 100001 bytes long; a modem file name holds at most 32 bytes\n"},
        {"key that is not hex",
         version,
         {"set-nmk", "--nmk", x},
         1,
         "Error: cannot read the key --nmk '" + xs(79) + "..." + xs(39) +
             "': invalid value: not a hexadecimal digit at position 0\n"},
        {"configuration file at a long path",
         version,
         {"--config", long_cfg, "get-version"},
         1,
         "Error: cannot read the configuration file --config " + shown(long_cfg) +
             ": entry before the first section header: line 1: 'k = v'\n"},
        {"configuration file too large at a long path",
         version,
         {"--config", long_huge_cfg, "get-version"},
         1,
         "Error: cannot read the configuration file --config " + shown(long_huge_cfg) +
             ": configuration file error: " + shown(long_huge_cfg) +
             " is too large for a configuration file: more than 4194304 bytes\n"},
        {"amplitude map at a long path",
         mstar,
         {"set-amp-map", long_amp},
         1,
         "Error: invalid value: " + shown(long_amp) +
             " is not JSON text: expected a member name in double quotes, found the end of the "
             "text at line 1, column 2\n"},
        {"firmware package at a long path",
         version,
         {"flash-firmware", long_zip},
         1,
         "Error: cannot read the firmware package " + shown(long_zip) +
             ": bad ZIP archive: no end-of-archive record: the file is not a ZIP archive, or it "
             "is cut short\n"},
        {"image of a long name",
         version,
         {"flash-simage", long_image},
         1,
         "Error: runtime error: " + shown(image_name) + " is empty\n"},
        {"interface name with a line end",
         version,
         {"--ifname", "eth1\nInjected line", "get-version"},
         1,
         "Error: cannot open the link on --ifname 'eth1\\nInjected line': system error: No such "
         "device (errno 19)\n"},
        {"long interface name",
         version,
         {"--ifname", xs(5000), "get-version"},
         1,
         "Error: cannot open the link on --ifname '" + xs(79) + "..." + xs(39) +
             "': system error: No such device (errno 19)\n"},
        {"long side of an association",
         version,
         {"do-slac", xs(3000)},
         1,
         "Error: invalid value: Unsupported side '" + xs(79) + "..." + xs(39) +
             "': choose PEV or EVSE\n"},
        {"modem refusal with a line end and an escape sequence",
         refusing,
         {"read-file", "/vozo_update.conf"},
         1,
         "Error: MStarError: 'line1\\nline2 \\x1b[31mred'\n"},
        {"unknown short option of a letter beyond ASCII",
         version,
         {"-\u00e9"},
         2,
         "Error: No such option: -\u00e9\n"},
    };
    const auto record = dir_ / "record.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so that a case which did change the file fails alone and
        // does not disturb the ones after it.
        std::ofstream(conf, std::ios::trunc) << existing;
        // Takes away the previous case's record, so the frames read below can come from this
        // case's modem alone. Removing a file that is not there, as in the first round, is no
        // error.
        fs::remove(record);
        std::vector<std::string> modem_args = c.modem;
        modem_args.insert(modem_args.end(), {"--record", record.string()});
        auto modem = start_modem(modem_args);
        const RunResult r = cli(c.args);
        // Ends and reaps the modem before its record and its file are read, so neither can change
        // during the checks.
        modem.reset();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // The smallest of the oversized inputs is 3,000 characters, so a report that repeated one
        // in full would exceed this bound. It leaves room for the usage lines that may precede an
        // error of status 2.
        EXPECT_LT(r.err.size(), 2000u);
        // The error is one line, the report's last.
        const std::size_t error = r.err.find("Error: ");
        // An ASSERT, because the next check searches from this position and means nothing without
        // it. It ends the whole test, so the remaining cases do not run.
        ASSERT_NE(error, std::string::npos) << r.err.substr(0, 300);
        // The first line end after "Error: " must be the last character of stderr. Lines before
        // the error are allowed, lines after it are not.
        EXPECT_EQ(r.err.find('\n', error), r.err.size() - 1) << r.err.substr(0, 300);
        // Only the end is compared, as some cases give the report from its cause onwards and leave
        // out the path before it.
        EXPECT_TRUE(r.err.ends_with(c.error)) << r.err.substr(0, 2000);
        // No control character reaches the terminal but the line ends.
        EXPECT_EQ(
            std::count_if(r.err.begin(), r.err.end(),
                          [](unsigned char ch) { return (ch < 0x20 && ch != '\n') || ch == 0x7F; }),
            0)
            << r.err.substr(0, 2000);
        // Only the set-up's version request and the reading of the modem's
        // file went out.
        std::ifstream in(record);
        // The record holds one frame a line as hexadecimal text, two characters for each byte.
        for (std::string frame; std::getline(in, frame);) {
            // The type follows 6 + 6 bytes of addresses, 2 of ethertype and 1 of version, so it
            // starts at byte 15, character 30. It is little-endian on the wire: "00a0" is type
            // 0xA000 and "fca4" is 0xA4FC. A line shorter than 30 characters makes substr throw,
            // which fails the test.
            const std::string mmtype = frame.substr(30, 4);
            EXPECT_TRUE(mmtype == "00a0" || mmtype == "fca4") << frame.substr(0, 60);
        }
        // Looks at what was asked of the modem, while the next line looks at the result on disk. A
        // write request that the modem refused would leave the file as it was and show up only
        // here.
        EXPECT_EQ(file_write_requests(record.string()), 0);
        EXPECT_EQ(file_text(conf), existing);
    }
}

}  // namespace
}  // namespace orvexa::test
