// The vendor exchanges end to end on the rig, against the emulated modem's
// vendor behaviour (its own codec): version, status and reset with their
// printing, file reads and writes in fragments, and the edits of the modem's
// configuration file, which the modem keeps in a directory of the test.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/rig.hpp"
#include "nerio/slac/control_sap.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace orvexa::test {
namespace {

namespace fs = std::filesystem;
namespace mmes = nerio::slac::mmes;
namespace mstar = nerio::slac::mmes::mstar;
using nerio::slac::Bytes;
using nerio::text::Json;

// Ends a wait for an answer that never comes: after the time, Ctrl-C is
// raised, so the blocking wait throws nerio::Interrupted and the test fails
// instead of hanging.
class Watchdog {
  public:
    // The handler is installed before the thread starts, so an interrupt raised at the limit
    // already finds it in place. wait_for returns the predicate's value, so it is false only when
    // the time ran out with done_ still unset.
    explicit Watchdog(std::chrono::seconds limit) {
        nerio::signals::install_interrupt_handler();
        thread_ = std::thread([this, limit] {
            std::unique_lock lk(mutex_);
            if (!cv_.wait_for(lk, limit, [this] { return done_; }))
                nerio::signals::raise_interrupt();
        });
    }
    // done_ is set under the mutex so the waiting thread cannot check it, find it false and then
    // miss the notification. The join must come before the members are destroyed, since the thread
    // uses them. The interrupt is cleared only after the join, when the thread can no longer raise
    // it, so one that fired does not carry over into the next test.
    ~Watchdog() {
        {
            std::lock_guard lk(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        nerio::signals::reset_interrupt();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_. It is also what tells a real end from a spurious wakeup.
    bool done_ = false;
    std::thread thread_;
};

// Printed output, caught in a temporary file.
class Output {
  public:
    Output() : f_(std::tmpfile()) {}
    ~Output() { std::fclose(f_); }
    std::FILE* file() { return f_; }
    // Returns what was printed since the last call. The file is replaced by a fresh one, so a FILE
    // pointer got from file() earlier is dead afterwards. Callers therefore ask for out.file()
    // anew at each exchange.
    std::string take() {
        // The flush and the rewind switch the stream from writing to reading, which C requires
        // between the two directions.
        std::fflush(f_);
        std::string s;
        std::rewind(f_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
        std::fclose(f_);
        f_ = std::tmpfile();
        return s;
    }

  private:
    std::FILE* f_;
};

// The progress display's calls, as text.
class ProgressLog : public mstar::ProgressDisplay {
  public:
    // One string holds the order of the calls as well as their arguments, for example "begin 3
    // fw-label;0;1;2;end;" for a transfer of three fragments.
    std::string calls;
    void begin(std::size_t total, const std::string& label) override {
        calls += "begin " + std::to_string(total) + " " + label + ";";
    }
    void item(std::size_t index) override { calls += std::to_string(index) + ";"; }
    void end() override { calls += "end;"; }
};

// A request the tool sent, as the modem recorded it.
struct Sent {
    uint16_t mmtype;
    Bytes frame;
};

// Takes two digits per byte; a single digit left at the end is dropped, and an empty string gives
// no bytes.
Bytes from_hex(const std::string& hex) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Reads a little-endian number of up to four bytes, starting with the highest one: the bytes 08 A0
// give first A0, then A0 << 8 | 08 = 0xA008. Nothing checks the bounds, so the caller must know
// that offset + width lies within the frame.
uint32_t le(const Bytes& f, std::size_t offset, std::size_t width) {
    uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | f[offset + i];
    return v;
}

// The size is compared first, because s.size() - tail.size() would wrap around for a tail longer
// than the text.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test places files in the modem's directory, calls start() with the modem's options, runs
// exchanges over link_, and then checks the returned value, the printed text, the recorded
// requests and the files the modem kept.
class MstarExchangeTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here. The pointers then stay null, and resetting them in TearDown does
        // nothing.
        if (IsSkipped() || HasFatalFailure()) return;
        // Made here rather than in start(), since several tests put files there before the modem
        // runs.
        fs::create_directories(dir_ / "fs");
        // The limit covers the whole test with all its modem restarts, not a single exchange.
        watchdog_ = std::make_unique<Watchdog>(std::chrono::seconds(15));
    }
    void TearDown() override {
        link_.reset();
        modem_.reset();
        // The watchdog goes after the link and the modem, so its time still runs while those two
        // are being taken down.
        watchdog_.reset();
        NetnsTest::TearDown();
    }

    // (Re)starts the emulated modem with these options and opens the link.
    void start(std::vector<std::string> opts = {}) {
        // The old modem must be gone before its record is removed. The new record then holds only
        // requests made since this start, which is what the counts in the tests refer to. On the
        // first start there is no record, and fs::remove just returns false.
        modem_.reset();
        fs::remove(record());
        std::vector<std::string> args = {"--mode",   "mstar",
                                         "--record", record().string(),
                                         "--opt",    "fs=" + (dir_ / "fs").string()};
        for (auto& o : opts) {
            args.push_back("--opt");
            args.push_back(o);
        }
        modem_ = start_modem(args);
        // The link is opened once and outlives modem restarts, so a test may call start()
        // repeatedly with other options.
        if (!link_) {
            link_ = std::make_unique<nerio::slac::ControlSAP>(kToolIf);
            link_->open();
        }
    }

    fs::path record() const { return dir_ / "record.txt"; }
    fs::path modem_file(const std::string& name) const { return dir_ / "fs" / name; }

    // The frames the tool sent so far of one MMTYPE.
    std::vector<Bytes> sent(uint16_t mmtype) const {
        // The record is read afresh on each call, one frame in hex per line. A record that does
        // not exist yet yields no lines and so an empty result.
        std::vector<Bytes> out;
        std::ifstream in(record());
        std::string line;
        while (std::getline(in, line)) {
            Bytes f = from_hex(line);
            // The MMTYPE stands at offset 15, after the 14 bytes of the Ethernet header and one
            // more byte. The size check comes first because le() does not check bounds.
            if (f.size() >= 19 && le(f, 15, 2) == mmtype) out.push_back(std::move(f));
        }
        return out;
    }
    // File-access requests with this OP_CODE.
    std::vector<Bytes> file_requests(uint8_t op) const {
        // In these frames the operation is byte 22, and 70 bytes is the fixed part in front of
        // DATA, so a request without data still passes the size check.
        std::vector<Bytes> out;
        for (auto& f : sent(0xA4FC))
            if (f.size() >= 70 && f[22] == op) out.push_back(f);
        return out;
    }

    // Declared first and so destroyed last: the modem's files and its record live in this
    // directory.
    TempDir dir_{"mstar"};
    std::unique_ptr<Process> modem_;
    std::unique_ptr<nerio::slac::ControlSAP> link_;
    std::unique_ptr<Watchdog> watchdog_;
};

// The time differs on every run, so the tests check its form with this pattern and then replace it
// to compare the rest exactly.
const std::regex kNewMessage("New message at [0-9]+\\.[0-9]+\n");

// The "New message at" line replaced by a fixed one.
std::string fixed_time(const std::string& text) {
    return std::regex_replace(text, kNewMessage, "New message at T\n");
}

TEST_F(MstarExchangeTest, VersionStatusAndResetPrintTheirAnswers) {
    start({"reset_results=0,1,2,255", "noise=1"});
    const auto& vs = mstar::load();
    Output out;

    // With true, the request and the answer are printed; the call below with false returns the
    // same message and prints nothing.
    const mmes::Message version = mstar::get_version(*link_, true, out.file());
    EXPECT_TRUE(version.is(vs.VS_GET_VERSION__CNF));
    Bytes av = version.bytes("AV_STACK_VERSION");
    EXPECT_EQ(std::string(av.begin(), av.begin() + 11), "MSTAR-2.6.8");
    EXPECT_EQ(av.size(), 64u);
    // Builds the request again without sending it, to get the text the exchange should have
    // printed.
    const std::string request = mstar::build_request(*link_, vs.VS_GET_VERSION__REQ).text();
    const std::string printed = out.take();
    EXPECT_TRUE(std::regex_search(printed, kNewMessage)) << printed;
    EXPECT_EQ(fixed_time(printed), request + "\n\nNew message at T\n" + version.text() + "\n\n");
    EXPECT_NE(request.find("VS_GET_VERSION__REQ.MMENTRY: 00:13:D7"), std::string::npos) << request;

    const mmes::Message quiet = mstar::get_version(*link_, false, out.file());
    EXPECT_EQ(quiet, version);
    EXPECT_EQ(out.take(), "");

    // The statistics indication and the unknown frame before each answer
    // are skipped without a word.
    mstar::get_status(*link_, out.file());
    const std::string status = out.take();
    // rfind with position 0 can match only at the start, so this means "begins with".
    EXPECT_EQ(status.rfind("VS_GET_STATUS__CNF.ODA: ", 0), 0u) << status;
    // The value is -3. The sign comes after the 0x and takes one of the 16 places, so 15 digits
    // follow it.
    EXPECT_NE(status.find("\nVS_GET_STATUS__CNF.FREQ_ERROR: 0x-000000000000003\n"),
              std::string::npos)
        << status;
    // 0x4D2 is 1234.
    EXPECT_NE(status.find("\nVS_GET_STATUS__CNF.UPTIME: 0x00000000000004D2\n"), std::string::npos)
        << status;
    EXPECT_TRUE(ends_with(status, "\nVS_GET_STATUS__CNF.AUTH_COUNT: 0x0007\n\n")) << status;
    // The empty line that closes the output counts as one of the 23.
    EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 23);
    EXPECT_EQ(status.find("New message at"), std::string::npos);

    mstar::reset(*link_, true, out.file());
    const std::string reset_request = mstar::build_request(*link_, vs.VS_RESET__REQ).text();
    const std::string reset_printed = fixed_time(out.take());
    // The verbose form prints the request, a blank line, the time line, the confirmation and then
    // the verdict. The quiet calls below print the verdict alone.
    EXPECT_EQ(reset_printed.rfind(reset_request + "\n\nNew message at T\nVS_RESET__CNF.ODA: ", 0),
              0u)
        << reset_printed;
    EXPECT_TRUE(ends_with(reset_printed, "\nVS_RESET__CNF.RESULT: 0x00\n\nSuccess\n"))
        << reset_printed;
    // The modem works through reset_results in order: 0 went to the reset above, and 1, 2 and 255
    // are left for these three.
    for (const char* line : {"Failure\n", "Unknown result: 2\n", "Unknown result: 255\n"}) {
        mstar::reset(*link_, false, out.file());
        EXPECT_EQ(out.take(), line);
    }
    // One verbose and three quiet resets make four. The requests made by build_request for their
    // text do not show up here.
    EXPECT_EQ(sent(0xA008).size(), 4u);
    EXPECT_EQ(sent(0xA030).size(), 1u);
}

TEST_F(MstarExchangeTest, TheModemAnnouncesItsRestartWithAStatusConfirmation) {
    // What the reboot waits of the command line rely on.
    start({"reboot=1", "reboot_after_image=1", "new_version=MSTAR-2.6.9-1", "noise=1"});
    const auto& vs = mstar::load();
    Output out;
    mstar::reset(*link_, false, out.file());
    EXPECT_EQ(out.take(), "Success\n");
    // No status was requested: the modem sends this confirmation by itself after the restart, and
    // an uptime of 0 marks it as such.
    const mmes::Message restarted = mmes::expect_message(*link_, vs.VS_GET_STATUS__CNF);
    EXPECT_EQ(restarted.uint("UPTIME"), 0u);
    EXPECT_STREQ(mstar::PLCFirmwareRebooted(restarted).what(),
                 "PLC firmware rebooted. Uptime: 0 s");

    mstar::write_file(*link_, mstar::FILE_TYPE_FIRMWARE, "", Bytes(1500, 7), nullptr, std::nullopt,
                      out.file());
    // The 1500 bytes of the image go out in two fragments; after the last one the modem restarts
    // and announces itself again.
    EXPECT_EQ(mmes::expect_message(*link_, vs.VS_GET_STATUS__CNF).uint("UPTIME"), 0u);
    const Bytes av = mstar::get_version(*link_, false, out.file()).bytes("AV_STACK_VERSION");
    EXPECT_EQ(std::string(av.begin(), av.begin() + 13), "MSTAR-2.6.9-1");
    // The version has 13 characters, so a zero at index 13 shows that nothing follows it in the
    // field.
    EXPECT_EQ(av[13], 0);
}

TEST_F(MstarExchangeTest, ReadsAFileOfSeveralFragments) {
    // 2500 bytes make fragments of 1024, 1024 and 452 bytes. The i / 256 term makes the fragments
    // differ: i * 13 alone repeats every 256 bytes, but with it byte 0 is 0 and byte 1024 is 4, so
    // swapped or repeated fragments would show.
    std::string content(2500, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + i / 256);
    write_file_text(modem_file("data.bin"), content);
    // Exactly one full fragment, to show that a full fragment does not lead to a further read.
    write_file_text(modem_file("one.bin"), std::string(1024, 'x'));
    start({"noise=1"});

    const Bytes got = mstar::read_file(*link_, "/data.bin");
    EXPECT_EQ(std::string(got.begin(), got.end()), content);
    const auto requests = file_requests(mstar::FILE_OP_READ);
    ASSERT_EQ(requests.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        const Bytes& r = requests[n];
        EXPECT_EQ(r.size(), 70u);  // LENGTH 0: no DATA
        EXPECT_EQ(r[23], 2);       // FILE_TYPE
        EXPECT_EQ(std::string(r.begin() + 24, r.begin() + 34), "/data.bin" + std::string(1, '\0'));
        // The first request cannot know the number of fragments and sends 0; the later ones repeat
        // the total learned by then.
        EXPECT_EQ(le(r, 56, 2), n == 0 ? 0u : 3u);  // TOTAL_FRAGMENTS
        EXPECT_EQ(le(r, 58, 2), n);                 // FRAGMENT_SEQUENCE_NUMBER
        // The three fields that follow must all be zero in a read, so they are joined with OR and
        // checked at once.
        EXPECT_EQ(le(r, 60, 4) | le(r, 64, 4) | le(r, 68, 2), 0u);
    }

    const Bytes one = mstar::read_file(*link_, "/one.bin");
    EXPECT_EQ(one, Bytes(1024, 'x'));
    // Three requests for the first file and just one for the 1024 bytes.
    EXPECT_EQ(file_requests(mstar::FILE_OP_READ).size(), 4u);

    try {
        mstar::read_file(*link_, "/missing.conf");
        ADD_FAILURE() << "no error";
    } catch (const mstar::MStarError& e) {
        EXPECT_EQ(e.message(), "can't open file");
    }
}

TEST_F(MstarExchangeTest, ARefusedFragmentIsNeverTakenAsContent) {
    write_file_text(modem_file("data.bin"), std::string(3000, 'd'));
    struct Case {
        std::vector<std::string> opts;
        std::string message;
    };
    // The number in refuse_read is the fragment refused. A refusal of fragment 0 gives the modem's
    // text alone, while a later one also names the fragment and the file. Without error_hex the
    // modem's text is "refused".
    const std::vector<Case> cases = {
        {{"refuse_read=1", "error_hex=" + std::string("666c617368206572726f72")},
         "the modem refused fragment 1 of '/data.bin': flash error"},
        {{"refuse_read=2"}, "the modem refused fragment 2 of '/data.bin': refused"},
        // Not UTF-8: still the vendor error, the bad byte replaced.
        {{"refuse_read=0", "error_hex=6261642066ff"}, "bad f\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts.front());
        start(c.opts);
        try {
            mstar::read_file(*link_, "/data.bin");
            ADD_FAILURE() << "no error";
        } catch (const mstar::MStarError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(MstarExchangeTest, AFragmentNumberedOtherwiseIsAWarningAndTaken) {
    std::string content(3000, '\0');
    // The first fragment is all 'a', the second all 'b' and the third all 'c', so the content
    // shows whether each was put in its place.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i / 1024);
    write_file_text(modem_file("data.bin"), content);
    start({"misnumber_read=1"});
    ::testing::internal::CaptureStderr();
    const Bytes got = mstar::read_file(*link_, "/data.bin");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(got.begin(), got.end()), content);
    EXPECT_EQ(err,
              "the modem answered with fragment 2 of '/data.bin' where fragment 1 was asked\n");
    // Still one request per fragment: the misnumbered answer is not asked for again.
    EXPECT_EQ(file_requests(mstar::FILE_OP_READ).size(), 3u);
}

TEST_F(MstarExchangeTest, WritesFilesInCheckedFragments) {
    start();
    // Two full fragments and a single byte, the smallest possible last fragment.
    std::string image(2049, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
    ProgressLog progress;
    Output out;
    mstar::write_file(*link_, mstar::FILE_TYPE_NAMED, "/fw.bin", Bytes(image.begin(), image.end()),
                      &progress, "fw-label", out.file());
    EXPECT_EQ(progress.calls, "begin 3 fw-label;0;1;2;end;");
    EXPECT_EQ(file_text(modem_file("fw.bin")), image);  // reassembled by the modem
    const auto writes = file_requests(mstar::FILE_OP_WRITE);
    ASSERT_EQ(writes.size(), 3u);
    const uint32_t lengths[] = {1024, 1024, 1};
    for (uint32_t n = 0; n < 3; ++n) {
        const Bytes& r = writes[n];
        EXPECT_EQ(r.size(), 70u + lengths[n]);
        // Unlike in a read, the total is known from the start and stands in every request.
        EXPECT_EQ(le(r, 56, 2), 3u);
        EXPECT_EQ(le(r, 58, 2), n);
        // The byte offset of the fragment in the file: 0, 1024 and 2048.
        EXPECT_EQ(le(r, 60, 4), n * 1024);
        // The checksum covers this fragment's data only, without the 70 bytes in front of it.
        EXPECT_EQ(le(r, 64, 4), mstar::fragment_checksum(std::span(r).subspan(70)));
        EXPECT_EQ(le(r, 68, 2), lengths[n]);
    }

    // A text goes out as its UTF-8 bytes; the label defaults to the name.
    ProgressLog by_name;
    mstar::write_file(*link_, mstar::FILE_TYPE_NAMED, "/vozo.conf",
                      std::string_view("{\"caf\xC3\xA9\": 1}"), &by_name, std::nullopt, out.file());
    EXPECT_EQ(by_name.calls, "begin 1 /vozo.conf;0;end;");
    EXPECT_EQ(file_text(modem_file("vozo.conf")), "{\"caf\xC3\xA9\": 1}");

    // Images go with an empty name; exactly 1024 bytes are one fragment.
    mstar::write_file(*link_, mstar::FILE_TYPE_FIRMWARE, "", Bytes(1024, 0x5A), nullptr,
                      std::nullopt, out.file());
    // The modem files an image sent without a name under a name of its own. The byte 0x5A is 'Z'.
    EXPECT_EQ(file_text(modem_file("greenphy.simage")), std::string(1024, 'Z'));

    // Nothing to send: no request, the display gets an empty counter.
    const std::size_t before = file_requests(mstar::FILE_OP_WRITE).size();
    ProgressLog empty;
    mstar::write_file(*link_, mstar::FILE_TYPE_NAMED, "/empty", Bytes{}, &empty, std::nullopt,
                      out.file());
    // begin and end are called even with no items in between, so a display can rely on the pair
    // when nothing fails.
    EXPECT_EQ(empty.calls, "begin 0 /empty;end;");
    EXPECT_EQ(file_requests(mstar::FILE_OP_WRITE).size(), before);
    // The output was not taken before in this test, so this covers all the writes above: a
    // successful write prints nothing.
    EXPECT_EQ(out.take(), "");
}

TEST_F(MstarExchangeTest, ARefusedWriteStopsTheTransferAndPrintsTheExchange) {
    start({"refuse_write=1", "error_hex=6e6f207370616365"});  // "no space"
    ProgressLog progress;
    Output out;
    try {
        mstar::write_file(*link_, mstar::FILE_TYPE_NAMED, "/big.bin", Bytes(3000, 1), &progress,
                          std::nullopt, out.file());
        ADD_FAILURE() << "no error";
    } catch (const mstar::MStarError& e) {
        // The length is given because the literal contains NUL bytes, at which the plain
        // constructor would stop: 8 characters and 2 NULs make 10.
        EXPECT_EQ(e.message(), std::string("no space\0\0", 10));  // NUL bytes kept
    }
    // A fragment is reported before its answer is known, so the refused fragment 1 still appears.
    // The error then leaves the transfer without a call to end.
    EXPECT_EQ(progress.calls, "begin 3 /big.bin;0;1;");
    const auto writes = file_requests(mstar::FILE_OP_WRITE);
    ASSERT_EQ(writes.size(), 2u);  // the third fragment is never sent
    EXPECT_FALSE(fs::exists(modem_file("big.bin")));
    const std::string printed = out.take();
    // Only the refused exchange is printed, request first and then confirmation, with no blank
    // line between or after them.
    EXPECT_EQ(printed.rfind("VS_FILE_ACCESS__REQ.ODA: 00:B0:52:00:00:01\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("\nVS_FILE_ACCESS__REQ.FRAGMENT_SEQUENCE_NUMBER: 0x0001\n"),
              std::string::npos);
    EXPECT_NE(printed.find("\nVS_FILE_ACCESS__CNF.STATUS: 0x01\n"), std::string::npos);
    EXPECT_TRUE(ends_with(printed, std::string("\nVS_FILE_ACCESS__CNF.DATA: no space\0\0\n", 38)))
        << printed;
    EXPECT_EQ(printed.find("\n\n"), std::string::npos);
}

TEST_F(MstarExchangeTest, ConfigurationEditsOnAMissingAndOnAnExistingFile) {
    start();
    const fs::path conf = modem_file("vozo_update.conf");
    // The missing file counts as an empty object, and each part of the dotted path that does not
    // exist yet becomes an object of its own.
    Json written = mstar::set_config(*link_, {"a.b.c=5"});
    EXPECT_EQ(nerio::text::json_dumps(written), R"({"a": {"b": {"c": 5}}})");
    EXPECT_EQ(file_text(conf), R"({"a": {"b": {"c": 5}}})");
    EXPECT_EQ(file_requests(mstar::FILE_OP_WRITE).size(), 1u);

    write_file_text(modem_file("vozo_update.conf"),
                    "{\n  \"z\": 1,\n  \"phy\": {\"am_infile\": [0], \"x\": 2},\n  \"name\": "
                    "\"caf\\u00e9\"\n}\n");
    // Values are read as literals where possible: 0x1F becomes 31 and 'v' loses its quotes, while
    // the bare word abc is taken as text. A changed key keeps its place, and a new one goes to the
    // end.
    written = mstar::set_config(*link_, {"z=0x1F", "n.k='v'", "name=abc"});
    EXPECT_EQ(file_text(conf),
              R"({"z": 31, "phy": {"am_infile": [0], "x": 2}, "name": "abc", "n": {"k": "v"}})");
    EXPECT_EQ(nerio::text::json_dumps(written), file_text(conf));

    // Only am_infile is replaced; its neighbour x in phy stays.
    mstar::set_amp_map(*link_, Json::array({3, 4}));
    EXPECT_EQ(file_text(conf),
              R"({"z": 31, "phy": {"am_infile": [3, 4], "x": 2}, "name": "abc", "n": {"k": "v"}})");
    // Null removes the whole phy object, so x goes with it.
    mstar::set_amp_map(*link_, nullptr);
    EXPECT_EQ(file_text(conf), R"({"z": 31, "name": "abc", "n": {"k": "v"}})");
    // The separators may be mixed. The address is stored as one number with its first byte
    // highest: 02:00:00:00:00:01 is 0x020000000001, or 2^41 + 1 = 2199023255553.
    written = mstar::set_mac_address(*link_, "02 00-00.00:00:01");
    EXPECT_EQ(file_text(conf),
              R"({"z": 31, "name": "abc", "n": {"k": "v"}, "mac": 2199023255553})");
    EXPECT_EQ(written["mac"], 2199023255553u);
    // A file longer than a fragment is read and written in several.
    std::string long_value(3000, 'q');
    mstar::set_config(*link_, {"long=" + long_value});
    // With no edits the file is read and written back, so the long value must survive a read in
    // several fragments as well as the write.
    mstar::set_config(*link_, {});
    EXPECT_EQ(file_text(conf),
              R"({"z": 31, "name": "abc", "n": {"k": "v"}, "mac": 2199023255553, "long": ")" +
                  long_value + "\"}");
}

TEST_F(MstarExchangeTest, BadInputNeverWritesAnything) {
    // Here phy is a number instead of an object, which makes the amplitude map edit below fail.
    const std::string original = R"({"z": 1, "phy": 5})";
    write_file_text(modem_file("vozo_update.conf"), original);
    start();
    // Runs the call and compares the kind of the error it throws. ADD_FAILURE records a failure
    // without throwing, so the catch does not pick it up.
    auto expect_error = [&](auto&& call, const char* kind) {
        try {
            call();
            ADD_FAILURE() << "no error, " << kind << " expected";
        } catch (const nerio::Error& e) {
            EXPECT_STREQ(e.kind(), kind) << e.what();
        }
    };
    // The first edit is valid and the second has no "=": one bad edit must stop the whole list, or
    // x would be written.
    expect_error([&] { mstar::set_config(*link_, {"x=1", "k"}); }, "ValueError");
    expect_error([&] { mstar::set_config(*link_, {"x=1=2"}); }, "ValueError");
    // z already holds the number 1, so nothing can be put below it.
    expect_error([&] { mstar::set_config(*link_, {"x=1", "z.b=1"}); }, "ValueError");
    // 1e400 is beyond the range of a double.
    expect_error([&] { mstar::set_config(*link_, {"x=1e400"}); }, "ValueError");
    expect_error([&] { mstar::set_config(*link_, {"x={1, 2}"}); }, "TypeError");
    expect_error([&] { mstar::set_amp_map(*link_, Json::array({1})); }, "TypeError");
    const std::size_t reads = file_requests(mstar::FILE_OP_READ).size();
    // One read for each of the six calls above: the file is fetched even when the edits turn out
    // to be bad.
    EXPECT_EQ(reads, 6u);
    // The three addresses have an empty group, only five groups, and a group above FF.
    expect_error([&] { mstar::set_mac_address(*link_, "02::00:00:00:01"); }, "ValueError");
    expect_error([&] { mstar::set_mac_address(*link_, "02:00:00:00:01"); }, "ValueError");
    expect_error([&] { mstar::set_mac_address(*link_, "100:00:00:00:00:01"); }, "ValueError");
    EXPECT_EQ(file_requests(mstar::FILE_OP_READ).size(), reads);  // a bad address asks nothing

    EXPECT_TRUE(file_requests(mstar::FILE_OP_WRITE).empty());
    EXPECT_EQ(file_text(modem_file("vozo_update.conf")), original);

    // Cut-off JSON must give an error and leave the file as it is, not be treated like a missing
    // file and replaced.
    write_file_text(modem_file("vozo_update.conf"), "{\"z\": ");
    expect_error([&] { mstar::set_config(*link_, {"x=1"}); }, "ValueError");
    EXPECT_EQ(file_text(modem_file("vozo_update.conf")), "{\"z\": ");

    // A refused read other than a missing file passes out; nothing written.
    start({"refuse_read=0", "error_hex=627573790000"});  // "busy" and NULs
    try {
        mstar::set_config(*link_, {"x=1"});
        ADD_FAILURE() << "no error";
    } catch (const mstar::MStarError& e) {
        // The two NULs at the end of the modem's text are dropped here, whereas a refused write
        // keeps them.
        EXPECT_EQ(e.message(), "busy");
    }
    // The record began anew with the last start, so this speaks for the refused read alone.
    EXPECT_TRUE(file_requests(mstar::FILE_OP_WRITE).empty());
    EXPECT_EQ(file_text(modem_file("vozo_update.conf")), "{\"z\": ");
}

}  // namespace
}  // namespace orvexa::test
