// What the emulated modem captured (its --pcap file): the frames with their
// arrival times, read here directly, and the same frames as tshark's
// HomePlug AV dissector reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

namespace orvexa::test {

struct CapturedFrame {
    double time = 0;  // seconds since the epoch, as the modem received it
    std::vector<uint8_t> bytes;

    // The management type (little-endian at offset 15); 0xFFFF for a frame
    // too short to hold one.
    uint16_t mmtype() const {
        return bytes.size() < 17 ? uint16_t{0xFFFF}
                                 : static_cast<uint16_t>(bytes[15] | bytes[16] << 8);
    }
};

// The frames of a classic little-endian pcap file in order. A record cut
// short at the end (the modem writes while the test reads) is left out.
inline std::vector<CapturedFrame> read_pcap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<CapturedFrame> frames;
    auto u32 = [&](std::size_t at) {
        uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return v;
    };
    std::size_t at = 24;
    while (at + 16 <= data.size()) {
        const uint32_t sec = u32(at), usec = u32(at + 4), len = u32(at + 8);
        if (at + 16 + len > data.size()) break;
        CapturedFrame f;
        f.time = sec + usec / 1e6;
        f.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at + 16),
                       data.begin() + static_cast<std::ptrdiff_t>(at + 16 + len));
        frames.push_back(std::move(f));
        at += 16 + len;
    }
    return frames;
}

// The VS_FILE_ACCESS write requests (OP_CODE 0) among the frames the
// emulated modem recorded (its --record file, one frame in hex a line).
inline int file_write_requests(const std::string& record) {
    std::ifstream f(record);
    int n = 0;
    for (std::string hex; std::getline(f, hex);) {
        // MMTYPE at bytes 15-16 (little-endian), OP_CODE at byte 22.
        if (hex.size() >= 46 && hex.substr(30, 4) == "fca4" && hex.substr(44, 2) == "00") ++n;
    }
    return n;
}

// The frames of one management type.
inline std::vector<CapturedFrame> frames_of(const std::vector<CapturedFrame>& frames,
                                            uint16_t mmtype) {
    std::vector<CapturedFrame> out;
    for (const auto& f : frames)
        if (f.mmtype() == mmtype) out.push_back(f);
    return out;
}

// The capture file of a test's emulated modem (give it the modem's --pcap),
// in a folder of its own that is removed after the test.
class Capture {
  public:
    explicit Capture(const std::string& prefix)
        : dir_(prefix), path_((dir_ / "capture.pcap").string()) {}

    const std::string& path() const { return path_; }
    std::vector<CapturedFrame> frames() const { return read_pcap(path_); }
    // Forgets what was captured, before a new modem starts a new file.
    void reset() const { std::filesystem::remove(path_); }

    // Waits until the capture holds `n` frames of `mmtype` (at most
    // `limit`); returns those it holds then.
    std::vector<CapturedFrame> wait_for(uint16_t mmtype, std::size_t n,
                                        std::chrono::milliseconds limit) const {
        std::vector<CapturedFrame> got;
        wait_until(
            [&] {
                got = frames_of(frames(), mmtype);
                return got.size() >= n;
            },
            limit);
        return got;
    }

  private:
    TempDir dir_;
    std::string path_;
};

// The dissected fields of every frame of the capture that matches the
// display filter: one map per frame, from field name to tshark's text of it
// (several occurrences joined by ','; empty when the frame lacks the field).
inline std::vector<std::map<std::string, std::string>> tshark_fields(
    const std::string& pcap, const std::string& filter, const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark", "-n", "-r",     pcap, "-Y",
                                     filter,   "-T", "fields", "-E", "separator=|"};
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> row;
        std::size_t start = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::size_t bar = line.find('|', start);
            row[fields[i]] =
                line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            start = bar == std::string::npos ? line.size() : bar + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace orvexa::test
