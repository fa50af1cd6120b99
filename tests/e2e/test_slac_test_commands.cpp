// The SLAC test commands on the rig: the frames that sound, slac-req and
// set-nmk put on the wire, read back by tshark's HomePlug AV dissector from
// the emulated modem's capture, their spacing, and the answers of set-nmk
// and meas-attn. Network identifiers are checked against the modem's own
// SHA-256 (Python's hashlib).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/capture.hpp"
#include "e2e/rig.hpp"

namespace orvexa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These types are compared with captured frames, while the tshark filters further down spell the
// same numbers as text ("mmtype == 0x6076" for kSoundInd), so a changed constant needs its filter
// changed too.
constexpr uint16_t kSoundInd = 0x6076;
constexpr uint16_t kParamReq = 0x6064;
constexpr uint16_t kSetKeyReq = 0x6008;
constexpr uint16_t kUnassocInd = 0x6002;

// The lambda takes unsigned char because std::tolower is defined only for EOF and the values of an
// unsigned char; a plain char may be negative.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// "00112233" -> "00:11:22:33" (tshark's form of byte fields).
std::string colon_pairs(const std::string& hex) {
    std::string out;
    // The colon goes before every pair but the first, so none is left over at the end. 34 digits
    // give 17 pairs and 16 colons; an odd last digit would stand alone.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A byte field as tshark prints it, without the ':' some fields put between
// the pairs.
std::string plain(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
    return s;
}

// The gaps between consecutive frames, in milliseconds.
std::vector<double> gaps_ms(const std::vector<CapturedFrame>& frames) {
    std::vector<double> gaps;
    // Starts at 1 because each gap needs a predecessor: n frames give n - 1 gaps, and one frame or
    // none gives an empty list. Callers that dereference the smallest gap therefore assert the
    // number of frames first. Frame times are in seconds, hence the factor.
    for (std::size_t i = 1; i < frames.size(); ++i)
        gaps.push_back((frames[i].time - frames[i - 1].time) * 1000);
    return gaps;
}

// Sorts its own copy, so the caller's gaps stay in frame order. An even count gives the upper of
// the two middle values: with four values, index 2 is the third. The empty case returns 0 because
// v[0] would be out of bounds.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class SlacTestCommands : public NetnsTest {
  protected:
    // Each modem started through modem() records into this one path. Tests that start several
    // modems in turn call reset() before each, so that frames of an earlier round are not counted
    // again.
    Capture capture_{"slac_test"};

    std::unique_ptr<Process> modem(std::vector<std::string> args) {
        args.insert(args.end(), {"--pcap", capture_.path()});
        return start_modem(std::move(args));
    }

    // Ctrl-C: these commands do not catch it.
    static void expect_aborted(Process& p) {
        // ASSERT_TRUE leaves only this helper, not the calling test, and keeps *st from being read
        // if the process has not ended within 5 s. Stderr is compared whole, so a warning printed
        // earlier would fail here too.
        p.send_signal(SIGINT);
        const auto st = p.wait(5s);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 1);
        EXPECT_EQ(p.err(), "\nAborted!\n");
    }
};

TEST_F(SlacTestCommands, SoundBroadcastsFixedCountAndRunIdWithFreshRandomBytesEvery100ms) {
    auto m = modem({"--mode", "version"});
    auto p = start_cli({"sound"});
    const auto sent = capture_.wait_for(kSoundInd, 12, 10s);
    expect_aborted(*p);
    EXPECT_EQ(p->out(), "");
    ASSERT_GE(sent.size(), 12u);

    // Spacing: one period from the end of one send to the next.
    const auto gaps = gaps_ms(sent);
    // The modem stamps frames when it gets to them: single gaps jitter, the
    // median does not.
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 70) << ::testing::PrintToString(gaps);
    EXPECT_GE(median(gaps), 98);
    EXPECT_LE(median(gaps), 130);

    const std::string host = mac_of(kToolIf);
    const auto rows = tshark_fields(
        capture_.path(), "homeplug_av.mmhdr.mmtype == 0x6076",
        {"eth.dst", "eth.src", "eth.type", "homeplug_av.mmhdr.mmver",
         "homeplug_av.gp.cm_mnbc_sound.apptype", "homeplug_av.gp.cm_mnbc_sound.sectype",
         "homeplug_av.gp.cm_mnbc_sound.sender_id", "homeplug_av.gp.cm_mnbc_sound.countdown",
         "homeplug_av.gp.cm_mnbc_sound.runid", "homeplug_av.gp.cm_mnbc_sound.rnd"});
    // The command kept sending until the interrupt, after the snapshot in sent was taken. The file
    // can therefore hold more frames than sent, and a test for equality would fail by chance.
    ASSERT_GE(rows.size(), sent.size());
    std::set<std::string> rnds;
    for (const auto& r : rows) {
        EXPECT_EQ(r.at("eth.dst"), "ff:ff:ff:ff:ff:ff");
        EXPECT_EQ(r.at("eth.src"), host);
        EXPECT_EQ(r.at("eth.type"), "0x88e1");
        EXPECT_EQ(r.at("homeplug_av.mmhdr.mmver"), "1");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_mnbc_sound.apptype"), "0x00");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_mnbc_sound.sectype"), "0x00");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_mnbc_sound.sender_id"),
                  colon_pairs(std::string(34, '0')));
        EXPECT_EQ(r.at("homeplug_av.gp.cm_mnbc_sound.countdown"), "9");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_mnbc_sound.runid"), "00:01:02:03:04:05:06:07");
        // Sixteen bytes print as 32 digits and 15 colons, 47 characters in all.
        EXPECT_EQ(r.at("homeplug_av.gp.cm_mnbc_sound.rnd").size(), 16u * 3 - 1);
        rnds.insert(r.at("homeplug_av.gp.cm_mnbc_sound.rnd"));
    }
    EXPECT_EQ(rnds.size(), rows.size()) << "RND repeated";
    // RSVD: the 8 bytes after RunID are zero (the dissector does not show them).
    for (const auto& f : sent) {
        // Offsets count from the Ethernet header: its 14 bytes, 5 for version, type and fragment
        // fields, then 1 + 1 + 17 + 1 for the two types, the sender and the count put RunID at 39
        // to 46 and the reserved bytes at 47 to 54. The 16 random bytes end at 70, hence 71. The
        // length must be asserted first, or the iterators could run past the frame.
        ASSERT_GE(f.bytes.size(), 71u);
        EXPECT_TRUE(std::all_of(f.bytes.begin() + 47, f.bytes.begin() + 55,
                                [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(SlacTestCommands, TheFirstFrameGoesOutAtOnce) {
    // With a period of 5 s, a first frame within the first 2 s can only be
    // the one sent without waiting; no second frame follows that soon.
    for (const auto& [command, type] :
         {std::pair{"sound", kSoundInd}, std::pair{"slac-req", kParamReq}}) {
        // Both rounds use the same capture, so it is cleared first; otherwise the second would
        // also find the version request of the first, and the check for exactly one would fail.
        capture_.reset();
        auto m = modem({"--mode", "version"});
        auto p = start_cli({command, "--period", "5000"});
        const auto first = capture_.wait_for(type, 1, 2s);
        // The wait may end as soon as one frame is there, so a pause and a second look catch a
        // frame sent right behind it. 2 s plus 300 ms still lie well within the period.
        std::this_thread::sleep_for(300ms);
        const auto later = frames_of(capture_.frames(), type);
        expect_aborted(*p);
        EXPECT_EQ(first.size(), 1u) << command;
        EXPECT_EQ(later.size(), 1u) << command;
        // ... and it follows the set-up's version request closely.
        const auto version_requests = frames_of(capture_.frames(), 0xA000);
        ASSERT_EQ(version_requests.size(), 1u);
        // The EXPECT_EQ on first does not stop the test, so an empty list can get this far and
        // must not be indexed.
        if (!first.empty()) {
            EXPECT_LT(first[0].time - version_requests[0].time, 1.0) << command;
        }
    }
}

TEST_F(SlacTestCommands, ZeroAndNegativePeriodsSendBackToBack) {
    for (const auto& [command, type] :
         {std::pair{"sound", kSoundInd}, std::pair{"slac-req", kParamReq}}) {
        for (const char* period : {"0", "-20"}) {
            capture_.reset();
            auto m = modem({"--mode", "version"});
            auto p = start_cli({command, "--period", period});
            const auto got = capture_.wait_for(type, 100, 5s);
            // Ctrl-C is noticed also in a loop that never sleeps.
            expect_aborted(*p);
            // Stops the test before got[99] is read from a shorter list. 100 frames have 99 gaps,
            // so the limit of 0.5 s allows about 5 ms for each on average.
            ASSERT_GE(got.size(), 100u) << command << " " << period;
            // 100 frames paced at even 10 ms would take a second.
            EXPECT_LT(got[99].time - got[0].time, 0.5) << command << " " << period;
        }
    }
}

TEST_F(SlacTestCommands, SlacReqBroadcastsParameterRequestsWithFreshRunIds) {
    auto m = modem({"--mode", "version"});
    auto p = start_cli({"slac-req", "--period", "50"});
    const auto sent = capture_.wait_for(kParamReq, 10, 10s);
    expect_aborted(*p);
    ASSERT_GE(sent.size(), 10u);
    const auto gaps = gaps_ms(sent);
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 30) << ::testing::PrintToString(gaps);
    EXPECT_GE(median(gaps), 49);
    EXPECT_LE(median(gaps), 75);

    const std::string host = mac_of(kToolIf);
    const auto rows = tshark_fields(
        capture_.path(), "homeplug_av.mmhdr.mmtype == 0x6064",
        {"eth.dst", "eth.src", "homeplug_av.mmhdr.mmver", "homeplug_av.gp.cm_slac_parm.apptype",
         "homeplug_av.gp.cm_slac_parm.sectype", "homeplug_av.gp.cm_slac_parm.runid"});
    ASSERT_GE(rows.size(), sent.size());
    std::set<std::string> run_ids;
    for (const auto& r : rows) {
        EXPECT_EQ(r.at("eth.dst"), "ff:ff:ff:ff:ff:ff");
        EXPECT_EQ(r.at("eth.src"), host);
        EXPECT_EQ(r.at("homeplug_av.mmhdr.mmver"), "1");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_slac_parm.apptype"), "0x00");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_slac_parm.sectype"), "0x00");
        EXPECT_EQ(r.at("homeplug_av.gp.cm_slac_parm.runid").size(), 8u * 3 - 1);
        run_ids.insert(r.at("homeplug_av.gp.cm_slac_parm.runid"));
    }
    EXPECT_EQ(run_ids.size(), rows.size()) << "RunID repeated";
}

TEST_F(SlacTestCommands, MeasAttnPrintsTheMeanOfAll58GroupsOfEachProfile) {
    // The modem is told to send five messages after the version exchange, but only the three
    // profiles lead to a line of output. The HFID and the unknown message must neither print
    // anything nor end the command.
    auto m = modem(
        {"--mode", "hpgp", "--opt", "after_version=hfid,profile-20,unknown,ramp,profile-255"});
    auto p = start_cli({"meas-attn"});
    // The 255 profile is last in the list, so its line shows that the earlier messages have been
    // handled. For the ramp, 0 + 1 + ... + 57 = 1653 and 1653 / 58 = 28.5; the first 10 values
    // alone would give 4.5.
    ASSERT_TRUE(p->wait_for_output("Avg Attn: 255.0 dB\n", 10s)) << p->out() << p->err();
    expect_aborted(*p);
    // The ramp 0..57 says NumGroups 10 and is still averaged over 58 values.
    EXPECT_EQ(p->out(), "Avg Attn: 20.0 dB\nAvg Attn: 28.5 dB\nAvg Attn: 255.0 dB\n");
}

// One request as the modem reports it: the key and identifier it received, and the identifier it
// derived from that key itself. All are lower-case hex without colons, the form other values must
// be brought to before comparing.
struct SetKeyRow {
    std::string key, nid, expected_nid;
};

// The modem's report of every key-setting request it received.
std::vector<SetKeyRow> setkey_reports(const std::string& modem_out) {
    // The newline is part of the pattern, so a report that is still being written is not taken as
    // a row. Other text between the reports is skipped by the search.
    static const std::regex re("setkey key=([0-9a-f]*) nid=([0-9a-f]*) expected_nid=([0-9a-f]*)\n");
    std::vector<SetKeyRow> rows;
    for (auto it = std::sregex_iterator(modem_out.begin(), modem_out.end(), re);
         it != std::sregex_iterator(); ++it)
        rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
    return rows;
}

// "NMK: %s AA:BB.. b'aabb..'" -> the lower-case hex of the key, checking
// that both forms on the line show the same bytes.
std::string bytes_of_line(const std::string& line, const std::string& label) {
    static const std::regex re("([A-Z]+): %s ([0-9A-F:]*) b'([0-9a-f]*)'");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, re)) << line;
    // EXPECT_TRUE does not return after a failed match, and ASSERT_TRUE cannot be used in a
    // function that returns a value, so the empty match is caught here before its groups are read.
    if (m.empty()) return {};
    EXPECT_EQ(m[1], label);
    EXPECT_EQ(colon_pairs(upper(m[3])), m[2]) << line;
    return m[3];
}

std::vector<std::string> lines_of(const std::string& text) {
    // A final newline adds no extra entry, so a text of three terminated lines gives three; empty
    // lines in between are kept.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST_F(SlacTestCommands, SetNmkSendsTheKeyWithItsNidAndThenTheUnassociatedIndication) {
    auto m = modem({"--mode", "hpgp"});
    const std::vector<std::string> keys = {
        "00112233445566778899AABBCCDDEEFF", "b59319d7e8157a8f4b6b8c7c1a8e9a11",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000",
        "0123456789abcdefFEDCBA9876543210",
    };
    // Filled in call order, fixed keys first and random ones after them; the comparison by index
    // with the modem's reports depends on that order.
    std::vector<std::string> printed_nids;
    for (const auto& key : keys) {
        const auto r = cli({"set-nmk", "--nmk", key});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], "NMK: %s " + colon_pairs(upper(key)) + " b'" + lower(key) + "'");
        printed_nids.push_back(bytes_of_line(lines[1], "NID"));
        EXPECT_EQ(lines[2], "Set key done");
    }
    // Random keys: no option, and an empty one.
    std::vector<std::string> random_keys;
    // An empty --nmk value must count as no key given, not as a key of zero bytes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set-nmk"}, std::vector<std::string>{"set-nmk", "--nmk", ""}}) {
        const auto r = cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        random_keys.push_back(bytes_of_line(lines[0], "NMK"));
        EXPECT_EQ(random_keys.back().size(), 32u);
        printed_nids.push_back(bytes_of_line(lines[1], "NID"));
        EXPECT_EQ(lines[2], "Set key done");
    }
    EXPECT_NE(random_keys[0], random_keys[1]);

    // The modem saw each key with the identifier that hashlib derives from it.
    ASSERT_TRUE(m->wait_for_output("setkey key=" + random_keys.back(), 5s)) << m->out();
    // The wait above is needed because the modem is a process of its own and may print after the
    // command has exited. Once the last key is in its output, the earlier reports are there too.
    const auto reports = setkey_reports(m->out());
    ASSERT_EQ(reports.size(), keys.size() + 2);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // With five fixed keys, i = 0 to 4 are compared with those, and i = 5 and 6 with
        // random_keys[0] and random_keys[1].
        EXPECT_EQ(reports[i].key, i < keys.size() ? lower(keys[i]) : random_keys[i - keys.size()]);
        EXPECT_EQ(reports[i].nid, reports[i].expected_nid) << "key " << reports[i].key;
        EXPECT_EQ(printed_nids[i], reports[i].expected_nid) << "key " << reports[i].key;
    }

    // The request and the indication as tshark dissects them.
    const std::string host = mac_of(kToolIf);
    const auto requests = tshark_fields(
        capture_.path(), "homeplug_av.mmhdr.mmtype == 0x6008",
        {"eth.dst", "eth.src", "homeplug_av.nw_info.key_type", "homeplug_av.nw_info.my_nonce",
         "homeplug_av.nw_info.your_nonce", "homeplug_av.nw_info.pid", "homeplug_av.nw_info.prn",
         "homeplug_av.nw_info.pmn", "homeplug_av.nw_info.cco_cap", "homeplug_av.nw_info.nid",
         "homeplug_av.nw_info.peks", "homeplug_av.cm_set_key_req.nw_key"});
    const auto indications = tshark_fields(capture_.path(), "homeplug_av.mmhdr.mmtype == 0x6002",
                                           {"eth.dst", "eth.src", "homeplug_av.cm_unassoc_sta.nid",
                                            "homeplug_av.cm_unassoc_sta.cco_cap"});
    // Rows come in capture order, so row i belongs to call i. Both sizes are asserted first
    // because the loop indexes both lists.
    ASSERT_EQ(requests.size(), reports.size());
    ASSERT_EQ(indications.size(), reports.size());
    std::set<std::string> nonces;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& q = requests[i];
        EXPECT_EQ(q.at("eth.dst"), "00:b0:52:00:00:01");
        EXPECT_EQ(q.at("eth.src"), host);
        EXPECT_EQ(q.at("homeplug_av.nw_info.key_type"), "0x01");
        nonces.insert(q.at("homeplug_av.nw_info.my_nonce"));
        EXPECT_EQ(q.at("homeplug_av.nw_info.your_nonce"), "0x00000000");
        EXPECT_EQ(q.at("homeplug_av.nw_info.pid"), "0x04");
        EXPECT_EQ(q.at("homeplug_av.nw_info.prn"), "0");
        EXPECT_EQ(q.at("homeplug_av.nw_info.pmn"), "0");
        EXPECT_EQ(q.at("homeplug_av.nw_info.cco_cap"), "0x00");
        EXPECT_EQ(plain(q.at("homeplug_av.nw_info.nid")), reports[i].expected_nid);
        EXPECT_EQ(q.at("homeplug_av.nw_info.peks"), "0x01");
        EXPECT_EQ(plain(q.at("homeplug_av.cm_set_key_req.nw_key")), reports[i].key);
        const auto& n = indications[i];
        EXPECT_EQ(n.at("eth.dst"), "00:b0:52:00:00:01");
        EXPECT_EQ(n.at("eth.src"), host);
        EXPECT_EQ(plain(n.at("homeplug_av.cm_unassoc_sta.nid")), reports[i].expected_nid);
        EXPECT_EQ(n.at("homeplug_av.cm_unassoc_sta.cco_cap"), "0x00");
    }
    EXPECT_EQ(nonces.size(), 1u) << "MYNOUNCE is one fixed value";
}

TEST_F(SlacTestCommands, SetNmkEndsQuietlyWithoutAnswerOrWithAnotherMessage) {
    const std::string key = "00112233445566778899aabbccddeeff";
    const std::string head =
        "NMK: %s 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF b'" + key + "'\n";
    struct Case {
        std::string reply, last_line;
    };
    for (const Case& c : {Case{"no", "No answer from PLC modem for a set key!"},
                          Case{"hfid", "Received unexpected message of type %s CM_HFID__CNF"},
                          Case{"unknown",
                               "Received unexpected message of type %s (a frame of an unknown "
                               "kind)"}}) {
        capture_.reset();
        auto m = modem({"--mode", "hpgp", "--opt", "setkey_reply=" + c.reply});
        const auto t0 = Clock::now();
        const auto r = cli({"set-nmk", "--nmk", key});
        const auto took = Clock::now() - t0;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the start, which makes this a starts-with check.
        ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[2], c.last_line);
        // Without an answer the command has to wait out its timeout. The measured time includes
        // starting the process, so it can only be checked against a lower bound.
        if (c.reply == "no") {
            EXPECT_GE(took, 1s);
        }
        const auto sent = capture_.frames();
        // Exactly one request means no retry after silence or a wrong answer, and the indication
        // is held back unless a confirmation arrives.
        EXPECT_EQ(frames_of(sent, kSetKeyReq).size(), 1u) << c.reply;
        EXPECT_TRUE(frames_of(sent, kUnassocInd).empty()) << c.reply;
    }
}

TEST_F(SlacTestCommands, SetNmkWarnsWhenTheConfirmationReportsANonZeroResult) {
    auto m = modem({"--mode", "hpgp", "--opt", "setkey_result=1"});
    const auto r = cli({"set-nmk", "--nmk", "00112233445566778899aabbccddeeff"});
    // A non-zero result leads only to the warning on stderr: the exit status stays 0, the last
    // line is printed, and the indication still goes out.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out).back(), "Set key done");
    EXPECT_EQ(r.err,
              "Set key confirmation carries RESULT 1 (0x01); the modem may have refused the key\n");
    const auto sent = capture_.frames();
    EXPECT_EQ(frames_of(sent, kUnassocInd).size(), 1u);
}

TEST_F(SlacTestCommands, SetNmkWithBadHexOrWrongLengthFailsAndSendsNothing) {
    auto m = modem({"--mode", "hpgp"});
    // An empty out marks input that is refused while its hex is read. A filled one marks valid hex
    // of the wrong length, noticed only after the key lines are printed; its err stays empty
    // because that message is matched only in part.
    struct Case {
        std::string nmk, out, err;
    };
    // Positions count from 0: 32 valid digits come before the g, and two before the space in "00
    // 11". The second value has 31 digits. The last two decode to 2 and 17 bytes, too few and one
    // too many for a key of 16.
    const std::vector<Case> cases = {
        {"0011223344556677889900aabbccddeeg0", "",
         "Error: cannot read the key --nmk '0011223344556677889900aabbccddeeg0': invalid value: "
         "not a hexadecimal digit at position 32\n"},
        {"00112233445566778899aabbccddeef", "",
         "Error: cannot read the key --nmk '00112233445566778899aabbccddeef': invalid value: an "
         "odd number of hexadecimal digits (two make a byte)\n"},
        {"00 11", "",
         "Error: cannot read the key --nmk '00 11': invalid value: not a hexadecimal digit at "
         "position 2\n"},
        {"0011", "NMK: %s 00:11 b'0011'\n", ""},
        {"00112233445566778899aabbccddeeff00",
         "NMK: %s 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00 "
         "b'00112233445566778899aabbccddeeff00'\n",
         ""},
    };
    for (const auto& c : cases) {
        const auto r = cli({"set-nmk", "--nmk", c.nmk});
        EXPECT_EQ(r.status, 1) << c.nmk;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << c.nmk;
            EXPECT_EQ(r.err, c.err) << c.nmk;
        } else {
            // The two lines, then the request cannot be encoded (NEWKEY holds
            // exactly 16 bytes).
            ASSERT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
            EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("NEWKEY"), std::string::npos) << r.err;
        }
    }
    // One modem records all five calls, so a single look at the end covers each of them.
    const auto sent = capture_.frames();
    EXPECT_TRUE(frames_of(sent, kSetKeyReq).empty());
    EXPECT_TRUE(frames_of(sent, kUnassocInd).empty());
}

}  // namespace
}  // namespace orvexa::test
