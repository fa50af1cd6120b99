// Firmware flashing on the rig: packages written by Python's zipfile
// (tests/data/cli/packages) flashed into the emulated modem, which checks
// every fragment (type, name, sequence, offset, length, checksum) and keeps
// the files it reassembles.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string package(const std::string& name) {
    return std::string(ORVEXA_TEST_DATA_DIR) + "/cli/packages/" + name;
}

std::string pattern(std::size_t n, unsigned mul, unsigned add) {
    std::string v(n, '\0');
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * mul + add) % 256);
    return v;
}

class FlashTest : public NetnsTest {
  protected:
    // The emulated modem keeps the files it receives in fsdir() and logs
    // each whole file in order; after a firmware image it restarts with a
    // new version unless `reboot` is false.
    void start(std::vector<std::string> opts = {}, bool reboot = true) {
        modem_.reset();
        fs::create_directories(fsdir());
        std::vector<std::string> args = {"--mode",   "mstar",
                                         "--record", record(),
                                         "--opt",    "fs=" + fsdir().string(),
                                         "--opt",    "log=" + log(),
                                         "--opt",    "new_version=MSTAR-2.6.9"};
        if (reboot) opts.push_back("reboot_after_image=1");
        for (auto& o : opts) {
            args.push_back("--opt");
            args.push_back(o);
        }
        modem_ = start_modem(args);
    }

    fs::path fsdir() const { return dir_ / "modem"; }
    std::string record() const { return (dir_ / "record.txt").string(); }
    std::string log() const { return (dir_ / "log.txt").string(); }
    std::string files() const { return file_text(log()); }
    std::string received(const std::string& name) const { return file_text(fsdir() / name); }

    TempDir dir_{"flash"};
    std::unique_ptr<Process> modem_;
};

const std::string kFullWrite =
    "Flashing 4 files\n"
    "vozo.conf: 1/1\n"
    "board.conf: 1/1\n"
    "bootloader.rom: 3/3\n"
    "greenphy.simage: 5/5\n"
    "Waiting for reboot\n"
    "Current version is: MSTAR-2.6.9\n";

TEST_F(FlashTest, DeflatedAndStoredPackagesAreWrittenInTheFixedOrderByteForByte) {
    for (const char* name : {"deflated.zip", "stored.zip"}) {
        SCOPED_TRACE(name);
        dir_.clear();
        // Statistics indications and frames of unknown kinds before every
        // answer, the restart's included: none of them shows.
        start({"noise=1"});
        auto r = cli({"flash-firmware", package(name)});
        modem_.reset();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kFullWrite);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files(), "2 /vozo.conf 12\n2 /board.conf 15\n0 - 3000\n1 - 5000\n");
        EXPECT_EQ(received("vozo.conf"), "{\"vozo\": 1}\n");
        EXPECT_EQ(received("board.conf"), "[board]\nid = 7\n");
        EXPECT_TRUE(received("bootloader.rom") == pattern(3000, 7, 0));
        EXPECT_TRUE(received("greenphy.simage") == pattern(5000, 31, 5));
    }
}

TEST_F(FlashTest, AnEmptyConfigurationMemberSendsNothingAndTheRestGoesOn) {
    start();
    auto r = cli({"flash-firmware", package("empty_conf.zip")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Flashing 4 files\nvozo.conf: 0/0\nboard.conf: 1/1\nbootloader.rom: 3/3\n"
              "greenphy.simage: 5/5\nWaiting for reboot\nCurrent version is: MSTAR-2.6.9\n");
    EXPECT_EQ(files(), "2 /board.conf 15\n0 - 3000\n1 - 5000\n");
    EXPECT_FALSE(fs::exists(fsdir() / "vozo.conf"));
}

TEST_F(FlashTest, ABadPackageSendsNothing) {
    struct Case {
        std::string path;
        std::string error;  // the start of the report after the package's name
    };
    const Case cases[] = {
        {package("in_folder.zip"),
         "runtime error: Unexpected list of files: ['fw/', 'fw/greenphy.simage', 'fw/board.conf', "
         "'fw/vozo.conf', 'fw/bootloader.rom']\n"},
        {package("missing.zip"),
         "runtime error: Unexpected list of files: ['greenphy.simage', 'board.conf', "
         "'vozo.conf']\n"},
        {package("extra.zip"), "runtime error: Unexpected list of files: ['greenphy.simage', "},
        {package("duplicated.zip"),
         "runtime error: Unexpected list of files: ['greenphy.simage', 'board.conf', 'vozo.conf', "
         "'bootloader.rom', 'vozo.conf']\n"},
        {package("no_members.zip"), "runtime error: Unexpected list of files: []\n"},
        {package("empty_image.zip"), "runtime error: greenphy.simage is empty\n"},
        {package("corrupt.zip"), "bad ZIP archive: bootloader.rom: "},
        {package("not_a_zip.zip"),
         "bad ZIP archive: no end-of-archive record: the file is not a ZIP archive, or it is "
         "cut short\n"},
        {std::string(ORVEXA_TEST_DATA_DIR) + "/cli/packages",
         "system error: '" + std::string(ORVEXA_TEST_DATA_DIR) +
             "/cli/packages': Is a directory (errno 21)\n"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = cli({"flash-firmware", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string report = "Error: cannot read the firmware package '" + c.path + "': ";
        EXPECT_EQ(r.err.rfind(report + c.error, 0), 0u) << r.err;
    }
    EXPECT_EQ(file_write_requests(record()), 0);
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(FlashTest, ARefusedFragmentStopsTheFlashing) {
    // The second fragment of any file: the first file with more than one is
    // bootloader.rom. "flash write failed" in hex.
    start({"refuse_write=1", "error_hex=666c617368207772697465206661696c6564"});
    auto r = cli({"flash-firmware", package("deflated.zip")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: cannot write bootloader.rom (vozo.conf, board.conf already "
                          "written): MStarError: flash write failed",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(
        r.out.rfind("Flashing 4 files\nvozo.conf: 1/1\nboard.conf: 1/1\nVS_FILE_ACCESS__REQ.ODA: ",
                    0),
        0u)
        << r.out;
    EXPECT_NE(r.out.find("VS_FILE_ACCESS__REQ.FRAGMENT_SEQUENCE_NUMBER: 0x0001\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("VS_FILE_ACCESS__CNF.STATUS: 0x01\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Waiting for reboot"), std::string::npos);
    const std::string tail = "bootloader.rom: 1/3\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(files(), "2 /vozo.conf 12\n2 /board.conf 15\n");
    EXPECT_EQ(file_write_requests(record()), 4);  // 1 + 1 + 2, nothing after the refusal
}

// The modem refusing a whole file: the report names it, the files the modem
// already holds and the empty ones before it, which sent nothing; nothing
// after it is sent.
TEST_F(FlashTest, ARefusedFileIsNamedWithTheFilesAlreadyWritten) {
    struct Case {
        std::string package;
        int file;            // the file the modem refuses, counting those it receives from 1
        std::string report;  // the start of the error line
        std::string log;     // the files the modem stored
    };
    const Case cases[] = {
        {"deflated.zip", 1, "Error: cannot write vozo.conf: MStarError: refused", ""},
        {"deflated.zip", 2,
         "Error: cannot write board.conf (vozo.conf already written): MStarError: refused",
         "2 /vozo.conf 12\n"},
        {"empty_conf.zip", 1,
         "Error: cannot write board.conf (vozo.conf was empty): MStarError: refused", ""},
        {"empty_conf.zip", 2,
         "Error: cannot write bootloader.rom (board.conf already written; vozo.conf was empty): "
         "MStarError: refused",
         "2 /board.conf 15\n"},
        {"empty_confs.zip", 1,
         "Error: cannot write bootloader.rom (vozo.conf, board.conf were empty): MStarError: "
         "refused",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package + ", file " + std::to_string(c.file));
        dir_.clear();
        start({"refuse_file=" + std::to_string(c.file)});
        auto r = cli({"flash-firmware", package(c.package)});
        modem_.reset();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.report, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("Waiting for reboot"), std::string::npos) << r.out;
        EXPECT_EQ(fs::exists(log()) ? files() : "", c.log);
        EXPECT_EQ(file_write_requests(record()), c.file);
    }
}

// The output failing during the writes: a reader that goes away (it closes
// the pipe once it has the first lines, while the modem keeps the second
// file's first confirmation) or a full disk. The writes run to the last
// fragment of the last file all the same, in order; the output's error then
// ends the command, quietly for the closed pipe, without the restart's wait.
// A refusal by the modem still stops the writes at once and is the error told.
TEST_F(FlashTest, AFailingOutputStopsNoWriteHalfWay) {
    enum class Sink { kClosedPipe, kFullDisk };
    struct Case {
        std::string name;
        Sink sink;
        std::vector<std::string> args;   // the command, "IMAGE" standing for an image's path
        std::vector<std::string> modem;  // further options of the emulated modem
        std::string err;                 // the start of the report ("": none)
        std::string log;                 // the files the modem stored whole, in order
        int requests;                    // the write requests the modem received
    };
    const std::string kPackageLog = "2 /vozo.conf 12\n2 /board.conf 15\n0 - 3000\n1 - 5000\n";
    const std::string kFull =
        "Error: cannot write the output: system error: No space left on device (errno 28)\n";
    const Case cases[] = {
        {"package, closed pipe",
         Sink::kClosedPipe,
         {"flash-firmware", package("stored.zip")},
         {"hold_file=2"},
         "",
         kPackageLog,
         10},
        {"package, full disk",
         Sink::kFullDisk,
         {"flash-firmware", package("deflated.zip")},
         {},
         kFull,
         kPackageLog,
         10},
        {"image, full disk",
         Sink::kFullDisk,
         {"flash-simage", "IMAGE"},
         {},
         kFull,
         "1 - 2500\n",
         3},
        {"package refused, full disk",
         Sink::kFullDisk,
         {"flash-firmware", package("deflated.zip")},
         {"refuse_file=3"},
         "Error: cannot write bootloader.rom (vozo.conf, board.conf already written): "
         "MStarError: refused",
         "2 /vozo.conf 12\n2 /board.conf 15\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.clear();
        const fs::path release = dir_ / "release";
        std::vector<std::string> opts = c.modem;
        opts.push_back("release=" + release.string());
        // Every wait for a confirmation then flushes the output first.
        opts.push_back("write_delay_ms=20");
        start(opts);
        const fs::path image = dir_ / "greenphy.simage";
        std::ofstream(image, std::ios::binary) << pattern(2500, 13, 1);
        std::vector<std::string> args = c.args;
        for (auto& a : args) a = a == "IMAGE" ? image.string() : a;

        RunResult r;
        if (c.sink == Sink::kFullDisk) {
            std::vector<std::string> argv = {"bash", "-c", R"("$0" "$@" > /dev/full)",
                                             ORVEXA_CLI_PATH};
            argv.insert(argv.end(), args.begin(), args.end());
            r = run(std::move(argv));
        } else {
            auto p = start_cli(args);
            // Out before the tool waits for the second file's confirmation.
            const std::string before = "Flashing 4 files\nvozo.conf: 1/1\n";
            ASSERT_TRUE(p->wait_for_output(before, 10s)) << p->out() << p->err();
            p->close_stdout();
            std::ofstream(release).close();
            const auto st = p->wait(20s);
            ASSERT_TRUE(st.has_value());
            r = {*st, p->out(), p->err()};
            EXPECT_EQ(r.out, before);
        }
        modem_.reset();
        EXPECT_EQ(r.status, 1);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        EXPECT_EQ(fs::exists(log()) ? files() : "", c.log);
        EXPECT_EQ(file_write_requests(record()), c.requests);
        if (c.log == kPackageLog) {
            EXPECT_EQ(received("vozo.conf"), "{\"vozo\": 1}\n");
            EXPECT_EQ(received("board.conf"), "[board]\nid = 7\n");
            EXPECT_TRUE(received("bootloader.rom") == pattern(3000, 7, 0));
            EXPECT_TRUE(received("greenphy.simage") == pattern(5000, 31, 5));
        } else if (c.args.front() == "flash-simage") {
            EXPECT_TRUE(received("greenphy.simage") == pattern(2500, 13, 1));
        }
    }
}

// The package file rewritten in place once the modem has confirmed the
// first file (a package replaced, a removable disk gone): the writes go on
// with the bytes that were checked. The stored package is larger than a
// file reader's buffer, so a second reading would see the rewrite.
TEST_F(FlashTest, APackageRewrittenDuringTheWritesIsWrittenAsChecked) {
    const fs::path copy = dir_ / "package.zip";
    fs::copy_file(package("stored.zip"), copy);
    const auto size = fs::file_size(copy);
    start({"overwrite=" + copy.string()});
    auto r = cli({"flash-firmware", copy.string()});
    modem_.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kFullWrite);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_text(copy) == std::string(size, '\0'));
    EXPECT_EQ(files(), "2 /vozo.conf 12\n2 /board.conf 15\n0 - 3000\n1 - 5000\n");
    EXPECT_EQ(received("board.conf"), "[board]\nid = 7\n");
    EXPECT_TRUE(received("bootloader.rom") == pattern(3000, 7, 0));
    EXPECT_TRUE(received("greenphy.simage") == pattern(5000, 31, 5));
}

TEST_F(FlashTest, CtrlCInTheRebootWaitEndsQuietly) {
    start({}, /*reboot=*/false);
    Process p({ORVEXA_CLI_PATH, "flash-firmware", package("stored.zip")});
    ASSERT_TRUE(p.wait_for_output("Waiting for reboot\n", 10s)) << p.out() << p.err();
    p.send_signal(SIGINT);
    auto st = p.wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(p.out().find("Current version"), std::string::npos);
    EXPECT_EQ(p.err(), "");
}

TEST_F(FlashTest, CtrlCDuringTheWritesAborts) {
    // A modem that answers the version request only: the first fragment is
    // never confirmed.
    auto modem = start_modem({"--mode", "version", "--record", record()});
    Process p({ORVEXA_CLI_PATH, "flash-firmware", package("stored.zip")});
    ASSERT_TRUE(p.wait_for_output("Flashing 4 files\n", 10s)) << p.out() << p.err();
    // The first request is out once the modem has recorded it.
    wait_until([&] { return file_write_requests(record()) != 0; }, 5s);
    EXPECT_EQ(file_write_requests(record()), 1);
    p.send_signal(SIGINT);
    auto st = p.wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(p.out(), "Flashing 4 files\nvozo.conf: 0/1\n");
    EXPECT_EQ(p.err(), "\nAborted!\n");
    EXPECT_EQ(file_write_requests(record()), 1);
}

TEST_F(FlashTest, AnImageIsWrittenUnderItsOwnNameAndTheWholeApplicationVersionShows) {
    for (const char* name : {"greenphy.simage", "other.img"}) {
        SCOPED_TRACE(name);
        fs::remove_all(fsdir());
        fs::remove(log());
        start();
        const auto image = dir_ / name;
        std::ofstream(image, std::ios::binary) << pattern(2500, 13, 1);
        auto r = cli({"flash-simage", image.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Flashing 1 file\n" + std::string(name) +
                             ": 3/3\nWaiting for reboot\nCurrent version is: APP-1.0" +
                             std::string(9, '\0') + "\n");
        EXPECT_EQ(files(), "1 - 2500\n");
        EXPECT_TRUE(received("greenphy.simage") == pattern(2500, 13, 1));
    }
}

TEST_F(FlashTest, AnEmptyImageOrADirectorySendsNothing) {
    start();
    const auto empty = dir_ / "empty.simage";
    std::ofstream(empty).close();
    auto r = cli({"flash-simage", empty.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: runtime error: 'empty.simage' is empty\n");
    r = cli({"flash-simage", dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: system error: '" + dir_.string() + "': Is a directory (errno 21)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_write_requests(record()), 0);
}

// Read no further than the largest file the modem takes, and refused before
// the first fragment: a device that never ends, a file one byte too large.
TEST_F(FlashTest, AnImageLargerThanTheModemTakesSendsNothing) {
    start();
    const auto big = dir_ / "big.simage";
    std::ofstream(big).close();
    fs::resize_file(big, 65535 * 1024 + 1);
    for (const std::string& path : {std::string("/dev/zero"), big.string()}) {
        SCOPED_TRACE(path);
        auto r = cli({"flash-simage", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: runtime error: '" + fs::path(path).filename().string() +
                             "' is too large: more than 67107840 bytes\n");
    }
    EXPECT_EQ(file_write_requests(record()), 0);
}

// An image named by a FIFO that no writer opens, then one whose writer
// sends nothing: Ctrl-C aborts the wait.
TEST_F(FlashTest, CtrlCWhileAFifoDeliversNothingAborts) {
    start();
    const auto fifo = dir_ / "image.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "silent writer" : "no writer");
        const int fd = writer ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
        const std::size_t recorded = file_text(record()).size();
        Process p({ORVEXA_CLI_PATH, "flash-simage", fifo.string()});
        // The set-up's version request is answered before the image is read.
        wait_until([&] { return file_text(record()).size() != recorded; }, 10s);
        std::this_thread::sleep_for(300ms);
        p.send_signal(SIGINT);
        auto st = p.wait(5s);
        if (fd >= 0) ::close(fd);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, 1);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), "\nAborted!\n");
    }
    EXPECT_EQ(file_write_requests(record()), 0);
}

}  // namespace
}  // namespace orvexa::test
