// Which frames may answer a request to the local modem: none that was
// already waiting before the request went out, and none from another
// station than the modem that answered the set-up's version request.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStranger = "00:11:22:33:44:55";

class ConfirmationTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(dir_ / "modem");
    }
    void start(std::vector<std::string> opts) {
        modem_.reset();
        std::vector<std::string> args = {"--mode", "mstar", "--record",
                                         record(), "--opt", "fs=" + (dir_ / "modem").string()};
        for (auto& o : opts) args.insert(args.end(), {"--opt", o});
        modem_ = start_modem(args);
    }
    std::string record() const { return (dir_ / "record.txt").string(); }
    std::size_t recorded() const { return file_text(record()).size(); }
    TempDir dir_{"cnf"};
    std::unique_ptr<Process> modem_;
};

// A confirmation of an earlier write (as a modem that repeats itself, or
// another client on the interface, leaves behind) waits on the link when the
// first fragment of an image goes out. Taken as that fragment's answer, every
// later answer would shift by one and the refusal of the last fragment would
// be lost: "3/3", "Waiting for reboot", and a wait for ever.
TEST_F(ConfirmationTest, AConfirmationWaitingBeforeTheRequestIsNotItsAnswer) {
    // STATUS 0, a write of type 1, no name, 3 fragments, fragment 0.
    const std::string stale =
        "0013d7"
        "000001" +
        std::string(64, '0') +
        "0300"
        "0000"
        "00000000"
        "0000";
    start({"refuse_write=2", "then=A4FD:" + stale});
    // The image comes through a FIFO, so the tool sends its first fragment
    // only once the stale confirmation is surely there.
    const fs::path fifo = dir_ / "image.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process p({ORVEXA_CLI_PATH, "flash-simage", fifo.string()});
    wait_until([&] { return recorded() != 0; }, 10s);
    std::this_thread::sleep_for(300ms);
    {
        std::ofstream image(fifo, std::ios::binary);
        image << std::string(2500, 'x');
    }
    const auto st = p.wait(15s);
    ASSERT_TRUE(st.has_value()) << "still running:\n" << p.out();
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(p.err().rfind("Error: MStarError: refused", 0), 0u) << p.err();
    EXPECT_NE(p.out().find("VS_FILE_ACCESS__REQ.FRAGMENT_SEQUENCE_NUMBER: 0x0002\n"),
              std::string::npos)
        << p.out();
    EXPECT_EQ(p.out().find("Waiting for reboot"), std::string::npos) << p.out();
}

// A station on the power line answering before the modem: its version is
// not the modem's, and its confirmation of a fragment the modem refused is
// not a success.
TEST_F(ConfirmationTest, OnlyTheModemThatAnsweredTheSetUpIsHeard) {
    start({"foreign=" + std::string(kStranger), "refuse_write=1"});
    auto r = cli({"get-version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("VS_GET_VERSION__CNF.AV_STACK_VERSION: MSTAR-2.6.8"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("FOREIGN"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("00:11:22:33:44:55"), std::string::npos) << r.out;

    // A fresh pair: the stranger stays silent until the set-up has asked.
    modem_.reset();
    start({"foreign=" + std::string(kStranger), "refuse_write=1"});
    const auto image = dir_ / "image.img";
    std::ofstream(image, std::ios::binary) << std::string(2500, 'x');
    r = cli({"flash-simage", image.string()}, 15s);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.rfind("Error: MStarError: refused", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Waiting for reboot"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvexa::test
