// The vendor catalogue: every request encoded byte for byte against a
// hand-derived frame, every confirmation and indication decoded from a frame
// built by hand at the offsets of the vendor's message tables, the registry
// after loading, and the two error kinds.
#include <gtest/gtest.h>

#include <algorithm>

#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/mstar.hpp"

namespace nerio::slac::mmes::mstar {
namespace {

using testing::built_header;
using testing::hx;
using testing::kSource;
using testing::rep;

// The 22 bytes of a vendor request from kSource: header and OUI.
std::string vendor_header(std::string_view mmtype_le) {
    // The argument is the MMTYPE as hex text in wire order, low byte first, so MMTYPE 0xA008 is
    // passed as "08A0". The header is 19 bytes and the three OUI bytes bring it to 22, which is
    // why the requests without fields are expected to be 22 bytes long.
    return built_header(mmtype_le) + "0013D7";
}

// Position, name and value of each member are compared with a list in ascending order of value.
// The values are the request MMTYPEs, with the two low bits clear; the other tests add 1 for a
// confirmation and 2 for an indication.
TEST(MstarCatalogue, MembersInDeclarationOrder) {
    const std::vector<std::pair<std::string_view, uint16_t>> want = {
        {"VS_GET_VERSION", 0xA000},       {"VS_RESET", 0xA008},         {"VS_GET_TONEMASK", 0xA01C},
        {"VS_GET_ETH_PHY", 0xA020},       {"VS_GET_ETH_STATS", 0xA024}, {"VS_GET_STATUS", 0xA030},
        {"VS_GET_TONEMAP", 0xA034},       {"VS_GET_SNR", 0xA038},       {"VS_GET_SPECTRUM", 0xA03C},
        {"VS_GET_LINK_STATS", 0xA040},    {"VS_GET_AMP_MAP", 0xA044},   {"VS_GET_NW_INFO", 0xA0FC},
        {"VS_SET_CAPTURE_STATE", 0xA100}, {"VS_SET_NVRAM", 0xA104},     {"VS_GET_NVRAM", 0xA108},
        {"VS_GET_PWM_STATS", 0xA10C},     {"VS_GET_PWM_CONF", 0xA110},  {"VS_SET_PWM_CONF", 0xA114},
        {"VS_PWM_GENERATION", 0xA118},    {"VS_FILE_ACCESS", 0xA4FC},
    };
    // A wrong count must end the test here, because the loop indexes the member array with the
    // positions of the expected list.
    ASSERT_EQ(MSTAR_VS_MME_MEMBERS.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(MSTAR_VS_MME_MEMBERS[i].name, want[i].first);
        EXPECT_EQ(MSTAR_VS_MME_MEMBERS[i].value, want[i].second);
        // The lookup by enum value has to lead to the same entry as the lookup by position.
        EXPECT_EQ(member(static_cast<MSTAR_VS_MME>(want[i].second)).name, want[i].first);
    }
    EXPECT_EQ(static_cast<uint16_t>(MSTAR_VS_MME::VS_FILE_ACCESS), 0xA4FC);
}

// The registry holds one class for each MMTYPE, so the two statistics layouts cannot both be in
// it. This test pins down that the 221-byte classes are registered for 0xA10D and 0xA10E, while
// the older ones can be reached only through the catalogue object.
TEST(MstarCatalogue, RegistryHoldsThirtyOneVendorEntriesWithTheNewStatisticsLayout) {
    const Catalogue& vs = load();
    const std::vector<std::pair<uint16_t, const MessageClass*>> want = {
        {0xA000, &vs.VS_GET_VERSION__REQ},
        {0xA001, &vs.VS_GET_VERSION__CNF},
        {0xA008, &vs.VS_RESET__REQ},
        {0xA009, &vs.VS_RESET__CNF},
        {0xA01C, &vs.VS_GET_TONEMASK__REQ},
        {0xA01D, &vs.VS_GET_TONEMASK__CNF},
        {0xA020, &vs.VS_GET_ETH_PHY__REQ},
        {0xA021, &vs.VS_GET_ETH_PHY__CNF},
        {0xA024, &vs.VS_GET_ETH_STATS__REQ},
        {0xA025, &vs.VS_GET_ETH_STATS__CNF},
        {0xA030, &vs.VS_GET_STATUS__REQ},
        {0xA031, &vs.VS_GET_STATUS__CNF},
        {0xA044, &vs.VS_GET_AMP_MAP__REQ},
        {0xA045, &vs.VS_GET_AMP_MAP__CNF},
        {0xA100, &vs.VS_SET_CAPTURE_STATE__REQ},
        {0xA101, &vs.VS_SET_CAPTURE_STATE__CNF},
        {0xA104, &vs.VS_SET_NVRAM__REQ},
        {0xA105, &vs.VS_SET_NVRAM__CNF},
        {0xA108, &vs.VS_GET_NVRAM__REQ},
        {0xA109, &vs.VS_GET_NVRAM__CNF},
        {0xA10C, &vs.VS_GET_PWM_STATS__REQ},
        {0xA10D, &vs.VS_GET_PWM_STATS__CNF},
        {0xA10E, &vs.VS_GET_PWM_STATS__IND},
        {0xA110, &vs.VS_GET_PWM_CONF__REQ},
        {0xA111, &vs.VS_GET_PWM_CONF__CNF},
        {0xA114, &vs.VS_SET_PWM_CONF__REQ},
        {0xA115, &vs.VS_SET_PWM_CONF__CNF},
        {0xA118, &vs.VS_PWM_GENERATION__REQ},
        {0xA119, &vs.VS_PWM_GENERATION__CNF},
        {0xA4FC, &vs.VS_FILE_ACCESS__REQ},
        {0xA4FD, &vs.VS_FILE_ACCESS__CNF},
    };
    // The registry may also hold MMTYPEs outside the vendor range, so only keys from 0xA000 to
    // 0xA4FF are counted. The count of 31 together with the lookups below leaves no room for an
    // extra vendor entry.
    std::vector<uint16_t> vendor_keys;
    for (uint16_t k : mme_types().keys())
        if (k >= 0xA000 && k <= 0xA4FF) vendor_keys.push_back(k);
    ASSERT_EQ(vendor_keys.size(), 31u);
    for (const auto& [mmtype, cls] : want) {
        // Addresses are compared, not contents: the registry must point at the very objects that
        // the catalogue returns.
        EXPECT_EQ(mme_types().find(mmtype), cls) << std::hex << mmtype;
        EXPECT_EQ(cls->mmtype(), mmtype);
        // Clearing the two low bits gives the member's base value, and those two bits then pick
        // the suffix. For 0xA10E the base is 0xA10C, VS_GET_PWM_STATS, and the remainder 2 selects
        // "__IND". There are three suffixes, so the list above must not contain an MMTYPE whose
        // low bits are 3.
        std::string name(member(static_cast<MSTAR_VS_MME>(mmtype & 0xFFFC)).name);
        const char* suffix[] = {"__REQ", "__CNF", "__IND"};
        EXPECT_EQ(cls->name(), name + suffix[mmtype & 3]);
    }
    // The old statistics layout: same names and MMTYPEs, other classes.
    EXPECT_EQ(vs.VS_GET_PWM_STATS_OLD__CNF.name(), "VS_GET_PWM_STATS__CNF");
    EXPECT_EQ(vs.VS_GET_PWM_STATS_OLD__IND.name(), "VS_GET_PWM_STATS__IND");
    EXPECT_EQ(vs.VS_GET_PWM_STATS_OLD__CNF.mmtype(), 0xA10D);
    EXPECT_EQ(vs.VS_GET_PWM_STATS_OLD__IND.mmtype(), 0xA10E);
    // The names and MMTYPEs are equal, so only the object's identity tells the two layouts apart.
    EXPECT_NE(&vs.VS_GET_PWM_STATS_OLD__CNF, &vs.VS_GET_PWM_STATS__CNF);
    EXPECT_NE(&vs.VS_GET_PWM_STATS_OLD__IND, &vs.VS_GET_PWM_STATS__IND);
    // The header class: no MMTYPE, no entry, 22 bytes.
    EXPECT_FALSE(vs.MSTAR_HEADERS.mmtype());
    EXPECT_EQ(vs.MSTAR_HEADERS.name(), "MSTAR_HEADERS");
    EXPECT_EQ(vs.MSTAR_HEADERS.min_frame_size(), MSTAR_HEADER_LEN);
    // With no MMTYPE of its own the header class has no key to look up, so every registered key is
    // checked for not leading to it.
    for (uint16_t k : mme_types().keys()) EXPECT_NE(mme_types().find(k), &vs.MSTAR_HEADERS);
    // Loading again changes nothing.
    EXPECT_EQ(&load(), &vs);
}

// One request to encode. The fields stand in wire order, and the test itself puts MMENTRY in front
// of them. The length is given apart from the frame text, so a slip in the hand-written hex shows
// up as well.
struct RequestCase {
    const MessageClass* cls;
    std::vector<Value> fields;  // after MMENTRY
    std::string frame;          // hand-derived, header included
    std::size_t length;
};

// Each request is built from its values, compared with the frame and then decoded again.
// Multi-byte integers travel low byte first: 1000 is 0x03E8 and is written "E803".
TEST(MstarCatalogue, EveryRequestEncodesToItsHandDerivedFrame) {
    const Catalogue& vs = load();
    const MacAddress mac(0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
    Bytes nvram(1024);
    // The values wrap at 256, so index 86 gives 258, stored as 2. Neighbouring bytes differ by 3,
    // which makes a shifted or reordered block visible.
    for (std::size_t i = 0; i < nvram.size(); ++i) nvram[i] = static_cast<uint8_t>(i * 3);
    // This name has 41 bytes, so the 32-byte field ends after "/32/b".
    const std::string long_name = "/a/name/that/is/longer/than/32/bytes.conf";
    // The expected lengths follow from the field widths. The NVRAM request is 22 + 1 + 2 + 4 +
    // 1024 = 1053 bytes. The file request has 70 bytes before DATA, so three data bytes make 73.
    // The ten bytes of "/vozo.conf" are filled up with 22 zeros to the 32 of PARAMETER.
    const std::vector<RequestCase> cases = {
        {&vs.VS_GET_VERSION__REQ, {}, "00B052000001 020000000001 88E1 01 00A0 00 00 0013D7", 22},
        {&vs.VS_RESET__REQ, {}, vendor_header("08A0"), 22},
        {&vs.VS_GET_TONEMASK__REQ, {mac}, vendor_header("1CA0") + "112233445566", 28},
        {&vs.VS_GET_ETH_PHY__REQ, {}, vendor_header("20A0"), 22},
        {&vs.VS_GET_ETH_STATS__REQ, {0x05}, vendor_header("24A0") + "05", 23},
        {&vs.VS_GET_STATUS__REQ, {}, vendor_header("30A0"), 22},
        {&vs.VS_GET_AMP_MAP__REQ, {0x03}, vendor_header("44A0") + "03", 23},
        {&vs.VS_SET_CAPTURE_STATE__REQ,
         {mac, 1, 2, 3},
         vendor_header("00A1") + "112233445566 01 02 03",
         31},
        {&vs.VS_SET_NVRAM__REQ,
         {7, 0x0102, 0xA1B2C3D4u, nvram},
         vendor_header("04A1") + "07 0201 D4C3B2A1" + hexstring(nvram, ""),
         1053},
        {&vs.VS_GET_NVRAM__REQ, {9}, vendor_header("08A1") + "09", 23},
        {&vs.VS_GET_PWM_STATS__REQ, {}, vendor_header("0CA1"), 22},
        {&vs.VS_GET_PWM_CONF__REQ, {}, vendor_header("10A1"), 22},
        {&vs.VS_SET_PWM_CONF__REQ,
         {63, 1, 1, 50, 100, 5, 10, 0x1234, 0x5678},
         vendor_header("14A1") + "3F 01 01 3200 6400 0500 0A00 3412 7856",
         37},
        {&vs.VS_PWM_GENERATION__REQ, {1, 1000, 500}, vendor_header("18A1") + "01 E803 F401", 27},
        {&vs.VS_FILE_ACCESS__REQ,
         {0, 2, bytes_of("/vozo.conf"), 3, 1, 1024, 0xFF9C9D9Eu, 3, bytes_of("abc")},
         vendor_header("FCA4") + "00 02 2F766F7A6F2E636F6E66" + rep("00", 22) +
             "0300 0100 00040000 9E9D9CFF 0300 616263",
         73},
        // A name longer than PARAMETER is cut at 32 bytes; LENGTH 0, no DATA.
        {&vs.VS_FILE_ACCESS__REQ,
         {1, 2, bytes_of(long_name), 0, 0, 0, 0, 0, Bytes{}},
         vendor_header("FCA4") + "01 02" + hexstring(bytes_of(long_name.substr(0, 32)), "") +
             "0000 0000 00000000 00000000 0000",
         70},
    };
    for (const RequestCase& rc : cases) {
        SCOPED_TRACE(rc.cls->name());
        // MMENTRY is the first payload value of every request and carries the OUI, so the case
        // table leaves it out.
        std::vector<Value> payload{Value(Bytes{0x00, 0x13, 0xD7})};
        payload.insert(payload.end(), rc.fields.begin(), rc.fields.end());
        const Message m = rc.cls->make(kSource, LOCAL_MANAGEMENT_MAC, payload);
        const Bytes wire = m.encode();
        // Both sides go through the same hex formatting. Spaces in the hand-written frame
        // therefore do not matter, and a mismatch prints as readable text.
        EXPECT_EQ(hexstring(wire, ""), hexstring(hx(rc.frame), ""));
        EXPECT_EQ(wire.size(), rc.length);
        // Zero-filled to the Ethernet minimum, read back through the registry.
        Bytes padded = wire;
        // Only short frames grow: a 22-byte request gets 38 zeros, while the 1053-byte one stays
        // as it is. The zeros lie behind the message's fields, and decoding must still recognise
        // the class.
        if (padded.size() < 60) padded.resize(60, 0);
        const auto back = decode_frame(padded);
        // The optional is dereferenced below, so an undecoded frame has to end the test here.
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->is(*rc.cls));
        EXPECT_EQ(back->bytes("MMENTRY"), (Bytes{0x00, 0x13, 0xD7}));
    }
}

// One field of a received message as the vendor's tables lay it out.
struct At {
    // The name is the key under which the decoded message is asked for the field.
    std::string name;
    // Counted from the start of the whole Ethernet frame, not from the payload: the first field
    // after the OUI is at 22.
    std::size_t offset;
    // The kind selects both the width read from the frame and the accessor used on the message.
    // s64 has the same bytes as u64 but is read through sint().
    enum Kind { u8, u16, u32, s64, u64, bytes, u16s } kind;
    std::size_t count = 1;  // bytes / u16s: number of elements
};

// One message to decode. The length serves twice, as the size of the frame to build and as the
// minimum size the class must report, so this table suits only messages of fixed length. The
// MMTYPE alone would not identify the class, since the two statistics layouts share theirs.
struct DecodeCase {
    const MessageClass* cls;
    uint16_t mmtype;
    std::size_t length;
    std::vector<At> fields;
};

// The table is computed because the 16 counters are adjacent 32-bit values behind the result byte.
// The order of the names is therefore the layout: swapping two of them swaps their offsets.
std::vector<At> eth_stats_fields() {
    std::vector<At> f = {{"RESULT", 22, At::u8}};
    const char* names[] = {
        "RX_PACKETS",      "RX_GOOD_PACKETS",   "RX_UNICAST",       "RX_MULTICAST",
        "RX_BROADCAST",    "RX_ERRORS",         "RX_FIFO_OVERFLOW", "TX_PACKETS",
        "TX_GOOD_PACKETS", "TX_UNICAST",        "TX_MULTICAST",     "TX_BROADCAST",
        "TX_ERRORS",       "TX_FIFO_UNDERFLOW", "TX_COLLISIONS",    "TX_CARRIER_ERROR"};
    // RX_ERRORS, at index 5, lies at 23 + 20 = 43. The last counter starts at 83 and ends at 87,
    // the length of the whole confirmation.
    for (std::size_t i = 0; i < 16; ++i) f.push_back({names[i], 23 + 4 * i, At::u32});
    return f;
}

// Reads a little-endian number straight from the frame, without using the codec, so that decoded
// values are compared with an independent reading. The width may be at most 8, and offset + width
// must stay inside the frame because the index is not checked.
uint64_t le(const Bytes& frame, std::size_t offset, std::size_t width) {
    uint64_t v = 0;
    // Starting at the highest byte, each step moves the value up by eight bits and adds the next
    // lower byte. The bytes 39 30 give 0x30 first and then 0x3039, which is 12345.
    for (std::size_t i = width; i-- > 0;) v = v << 8 | frame[offset + i];
    return v;
}

// Compares a decoded message with the raw frame it came from, using the offsets of the table. The
// frame must reach to the end of the last field, since the slices and indexes below are not
// checked.
void check_fields(const Message& m, const Bytes& frame, const std::vector<At>& fields) {
    // Header, MMENTRY and exactly the fields of the table.
    EXPECT_EQ(m.size(), HEADER_FIELDS + 1 + fields.size());
    // The expected value is taken from the frame, not from the vendor's OUI, because modem_frame()
    // fills these three bytes with its pattern too.
    EXPECT_EQ(m.bytes("MMENTRY"), Bytes(frame.begin() + 19, frame.begin() + 22));
    for (const At& f : fields) {
        SCOPED_TRACE(f.name);
        switch (f.kind) {
            case At::u8:
                EXPECT_EQ(m.uint(f.name), frame[f.offset]);
                break;
            case At::u16:
                EXPECT_EQ(m.uint(f.name), le(frame, f.offset, 2));
                break;
            case At::u32:
                EXPECT_EQ(m.uint(f.name), le(frame, f.offset, 4));
                break;
            case At::u64:
                EXPECT_EQ(m.uint(f.name), le(frame, f.offset, 8));
                break;
            case At::s64:
                // The cast keeps the 64 bits and only changes how they are read, so eight bytes of
                // FF become -1.
                EXPECT_EQ(m.sint(f.name), static_cast<int64_t>(le(frame, f.offset, 8)));
                break;
            case At::bytes:
                EXPECT_EQ(m.bytes(f.name),
                          Bytes(frame.begin() + static_cast<std::ptrdiff_t>(f.offset),
                                frame.begin() + static_cast<std::ptrdiff_t>(f.offset + f.count)));
                break;
            case At::u16s: {
                const auto& items = m[f.name].integers();
                // A failed ASSERT leaves only this helper and not the calling test. It is needed
                // because the loop indexes the items up to the expected count.
                ASSERT_EQ(items.size(), f.count);
                // Element k is two bytes wide and starts 2 * k after the field: the last of 32 raw
                // frequencies, at k = 31, is at 29 + 62 = 91.
                for (std::size_t k = 0; k < f.count; ++k)
                    EXPECT_EQ(items[k].bits(), le(frame, f.offset + 2 * k, 2)) << k;
                break;
            }
        }
    }
}

// A frame of `length` bytes from the modem: the header with `mmtype`, then a
// pattern in which neighbouring bytes differ, so that a field read one byte
// off shows.
Bytes modem_frame(uint16_t mmtype, std::size_t length, uint8_t seed) {
    // Destination, source, EtherType and version make 15 bytes. The MMTYPE and two zero bytes
    // bring the header to 19, where the pattern starts.
    Bytes f = hx("020000000001 00B0520000AA 88E1 01");
    // The MMTYPE goes out low byte first, so 0xA031 becomes 31 A0.
    f.push_back(static_cast<uint8_t>(mmtype & 0xFF));
    f.push_back(static_cast<uint8_t>(mmtype >> 8));
    f.push_back(0);
    f.push_back(0);
    // The index is the position in the frame, so two frames with the same seed agree byte for byte
    // as far as the shorter one reaches. The step of 7 wraps at 256 and repeats after 256 bytes. A
    // length below 19 adds nothing and still returns the full header.
    for (std::size_t i = f.size(); i < length; ++i) f.push_back(static_cast<uint8_t>(seed + i * 7));
    return f;
}

// Each class decodes a patterned frame of exactly its length, and each field is compared with the
// bytes at its offset. The file access confirmation is tested on its own, since its length depends
// on its contents.
TEST(MstarCatalogue, EveryConfirmationAndIndicationDecodesAtItsOffsets) {
    const Catalogue& vs = load();
    testing::LogCapture dropped("nerio.slac.mmes.codec");
    const std::vector<At> stats_old = {{"RESULT", 22, At::u8},
                                       {"FREQUENCY", 23, At::u16},
                                       {"DUTY_CYCLE", 25, At::u16},
                                       {"VOLTAGE", 27, At::u16}};
    // The new layout is the old one with three arrays behind it. The old fields end at 29, and
    // each array takes 32 * 2 = 64 bytes, which gives the starts 93 and 157 and the end 221.
    std::vector<At> stats_new = stats_old;
    stats_new.push_back({"RAW_FREQUENCY", 29, At::u16s, 32});
    stats_new.push_back({"RAW_DUTY_CYCLE", 93, At::u16s, 32});
    stats_new.push_back({"RAW_VOLTAGE", 157, At::u16s, 32});
    const std::vector<At> result_only = {{"RESULT", 22, At::u8}};
    // In each row the last field ends exactly at the stated length. In the version confirmation,
    // for example, BOOTLOADER_VERSION starts at 122 and its 64 bytes end at 186.
    const std::vector<DecodeCase> cases = {
        {&vs.VS_GET_VERSION__CNF,
         0xA001,
         186,
         {{"RESULT", 22, At::u8},
          {"DEVICE_ID", 23, At::u16},
          {"IMAGE_INDEX", 25, At::u8},
          {"APP_VERSION", 26, At::bytes, 16},
          {"AV_STACK_VERSION", 42, At::bytes, 64},
          {"APP_ALTERNATIVE", 106, At::bytes, 16},
          {"BOOTLOADER_VERSION", 122, At::bytes, 64}}},
        {&vs.VS_RESET__CNF, 0xA009, 23, result_only},
        {&vs.VS_GET_TONEMASK__CNF,
         0xA01D,
         535,
         {{"RESULT", 22, At::u8}, {"TONEMASK", 23, At::bytes, 512}}},
        {&vs.VS_GET_ETH_PHY__CNF,
         0xA021,
         26,
         {{"RESULT", 22, At::u8},
          {"LINK", 23, At::u8},
          {"SPEED", 24, At::u8},
          {"DUPLEX", 25, At::u8}}},
        {&vs.VS_GET_ETH_STATS__CNF, 0xA025, 87, eth_stats_fields()},
        {&vs.VS_GET_STATUS__CNF,
         0xA031,
         65,
         {{"RESULT", 22, At::u8},
          {"STATUS", 23, At::u8},
          {"CCO", 24, At::u8},
          {"PREF_CCO", 25, At::u8},
          {"BACKUP_CCO", 26, At::u8},
          {"PROXY_CCO", 27, At::u8},
          {"SIMPLE_CONNECT", 28, At::u8},
          {"LINK_STATE", 29, At::u8},
          {"PLC_READY", 30, At::u8},
          {"FREQ_ERROR", 31, At::s64},
          {"FREQ_OFFSET", 39, At::s64},
          {"UPTIME", 47, At::u64},
          {"AUTH_TIME", 55, At::u64},
          {"AUTH_COUNT", 63, At::u16}}},
        {&vs.VS_GET_AMP_MAP__CNF,
         0xA045,
         1048,
         {{"RESULT", 22, At::u8}, {"CARRIER_GROUP", 23, At::u8}, {"AM_LIST", 24, At::bytes, 1024}}},
        {&vs.VS_SET_CAPTURE_STATE__CNF, 0xA101, 23, result_only},
        {&vs.VS_SET_NVRAM__CNF, 0xA105, 23, result_only},
        {&vs.VS_GET_NVRAM__CNF,
         0xA109,
         1050,
         {{"RESULT", 22, At::u8},
          {"BLOCK_INDEX", 23, At::u8},
          {"NVRAM_SIZE", 24, At::u16},
          {"DATA", 26, At::bytes, 1024}}},
        {&vs.VS_GET_PWM_STATS_OLD__CNF, 0xA10D, 29, stats_old},
        {&vs.VS_GET_PWM_STATS_OLD__IND, 0xA10E, 29, stats_old},
        {&vs.VS_GET_PWM_STATS__CNF, 0xA10D, 221, stats_new},
        {&vs.VS_GET_PWM_STATS__IND, 0xA10E, 221, stats_new},
        {&vs.VS_GET_PWM_CONF__CNF,
         0xA111,
         36,
         {{"PWM_MODE", 22, At::u8},
          {"PUSH_PULL", 23, At::u8},
          {"PERIOD", 24, At::u16},
          {"FREQUENCY_THRESHOLD", 26, At::u16},
          {"DUTY_CYCLE_THRESHOLD", 28, At::u16},
          {"VOLTAGE_THRESHOLD", 30, At::u16},
          {"VOLTAGE_CALIBRATION_SLOPE", 32, At::u16},
          {"VOLTAGE_CALIBRATION_OFFSET", 34, At::u16}}},
        {&vs.VS_SET_PWM_CONF__CNF, 0xA115, 23, result_only},
        {&vs.VS_PWM_GENERATION__CNF, 0xA119, 23, result_only},
    };
    for (const DecodeCase& dc : cases) {
        // Both statistics layouts have the same class name, so the length of 29 is used to mark
        // the older one in a failure report.
        SCOPED_TRACE(std::string(dc.cls->name()) + (dc.length == 29 ? " (old layout)" : ""));
        const Bytes frame = modem_frame(dc.mmtype, dc.length, 0x35);
        // Decoding through the class itself, without the registry, is what lets the unregistered
        // old layout be tested in the same loop.
        const Message m = dc.cls->decode(frame);
        EXPECT_TRUE(m.is(*dc.cls));
        check_fields(m, frame, dc.fields);
        EXPECT_EQ(dc.cls->min_frame_size(), dc.length);
        // Through the registry: a byte short is dropped, never completed.
        if (mme_types().find(dc.mmtype) == dc.cls) {
            // Reached only for classes that the registry returns for their MMTYPE, so the old
            // statistics classes skip this part.
            auto back = decode_frame(frame);
            ASSERT_TRUE(back);
            EXPECT_TRUE(back->is(*dc.cls));
            EXPECT_FALSE(decode_frame(std::span(frame).first(dc.length - 1)));
        }
    }
}

TEST(MstarCatalogue, FileAccessConfirmationHasItsLengthAtSixtyFiveAndDataAtSixtySeven) {
    const Catalogue& vs = load();
    testing::LogCapture dropped("nerio.slac.mmes.codec");
    const std::vector<At> fields = {
        {"STATUS", 22, At::u8},           {"OP_CODE", 23, At::u8},
        {"FILE_TYPE", 24, At::u8},        {"PARAMETER", 25, At::bytes, 32},
        {"TOTAL_FRAGMENTS", 57, At::u16}, {"FRAGMENT_SEQUENCE_NUMBER", 59, At::u16},
        {"OFFSET", 61, At::u32},          {"LENGTH", 65, At::u16},
        {"DATA", 67, At::bytes, 5}};
    // The pattern also covers the LENGTH bytes, so they have to be set after the frame is built.
    // The frame is 67 bytes up to DATA plus 5 bytes of data.
    Bytes frame = modem_frame(0xA4FD, 67 + 5, 0x11);
    frame[65] = 5;
    frame[66] = 0;
    frame.resize(80, 0xEE);  // bytes after DATA are not the message's
    const auto m = decode_frame(frame);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is(vs.VS_FILE_ACCESS__CNF));
    check_fields(*m, frame, fields);
    // LENGTH past the frame's end: dropped.
    frame[65] = 14;
    // DATA would run from 67 to 81 in a frame of 80 bytes, one byte too far. A LENGTH of 13 would
    // end exactly at the frame's end.
    EXPECT_FALSE(decode_frame(frame));
    // LENGTH 0: empty DATA.
    Bytes empty = modem_frame(0xA4FD, 67, 0x11);
    empty[65] = 0;
    empty[66] = 0;
    // The three added bytes stand where DATA would begin, and a LENGTH of 0 must keep them out of
    // it.
    empty.resize(70, 0);
    const auto e = decode_frame(empty);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->bytes("DATA").empty());
}

TEST(MstarCatalogue, StatusConfirmationReadsItsFrequencyFieldsAsSigned) {
    const Catalogue& vs = load();
    Bytes frame = modem_frame(0xA031, 65, 0);
    // Bytes 31 to 46 are the two neighbouring 8-byte fields FREQ_ERROR and FREQ_OFFSET. Read as
    // unsigned they would give the largest 64-bit value instead of -1.
    std::fill(frame.begin() + 31, frame.begin() + 47, 0xFF);
    const Message m = vs.VS_GET_STATUS__CNF.decode(frame);
    EXPECT_EQ(m.sint("FREQ_ERROR"), -1);
    EXPECT_EQ(m.sint("FREQ_OFFSET"), -1);
}

TEST(MstarCatalogue, BothStatisticsLayoutsPrintUnderOneClassName) {
    const Catalogue& vs = load();
    // Both frames use the same seed and MMTYPE, so their first 29 bytes are identical. The
    // comparison of the texts below depends on that.
    const Message old_m = vs.VS_GET_PWM_STATS_OLD__CNF.decode(modem_frame(0xA10D, 29, 1));
    const Message new_m = vs.VS_GET_PWM_STATS__CNF.decode(modem_frame(0xA10D, 221, 1));
    const std::string old_text = old_m.text(), new_text = new_m.text();
    // rfind with position 0 can match only at the start, so this checks how the text begins.
    EXPECT_EQ(old_text.rfind("VS_GET_PWM_STATS__CNF.ODA: ", 0), 0u);
    EXPECT_NE(old_text.find("\nVS_GET_PWM_STATS__CNF.VOLTAGE: 0x"), std::string::npos);
    // The new layout repeats the old fields first and with equal values, so the whole old text
    // must be the beginning of the new one.
    EXPECT_EQ(new_text.substr(0, old_text.size()), old_text);
    EXPECT_NE(new_text.find("\nVS_GET_PWM_STATS__CNF.RAW_VOLTAGE: "), std::string::npos);
    // is() must go by the class and not by the printed name, which is the same for both.
    EXPECT_FALSE(old_m.is(vs.VS_GET_PWM_STATS__CNF));
}

TEST(MstarCatalogue, FramesOfMembersWithoutClassesAreSkippedAsUnknown) {
    // The catalogue is loaded first, so a frame is skipped because its MMTYPE has no class and not
    // because the registry is still empty.
    load();
    testing::LogCapture log("nerio.slac.mmes.codec", logging::INFO);
    // 0xA035 and 0xA0FD would be confirmations of members without any class. 0xA00B and 0xA4FE
    // belong to VS_RESET and VS_FILE_ACCESS, which have classes, but none for the low bits 3 and
    // 2.
    for (uint16_t mmtype : {0xA035, 0xA0FD, 0xA00B, 0xA4FE}) {
        Bytes frame = modem_frame(mmtype, 60, 0);
        EXPECT_FALSE(decode_frame(frame)) << std::hex << mmtype;
    }
    EXPECT_TRUE(log.contains("INFO:Ignoring unknown MME type: 0xA035"));
    EXPECT_TRUE(log.contains("INFO:Ignoring unknown MME type: 0xA4FE"));
}

TEST(MstarCatalogue, VendorErrors) {
    const Catalogue& vs = load();
    const MStarError e("can't open file");
    EXPECT_EQ(e.message(), "can't open file");
    EXPECT_STREQ(e.kind(), "MStarError");
    // Code that catches RuntimeError also gets this error.
    EXPECT_NE(dynamic_cast<const RuntimeError*>(&e), nullptr);

    Bytes frame = modem_frame(0xA031, 65, 0);
    // Bytes 47 to 54 are UPTIME. The pattern would leave a large number there, so it is cleared to
    // get an uptime of 0 seconds.
    std::fill(frame.begin() + 47, frame.begin() + 55, 0);
    const Message status0 = vs.VS_GET_STATUS__CNF.decode(frame);
    const PLCFirmwareRebooted r(status0);
    EXPECT_STREQ(r.what(), "PLC firmware rebooted. Uptime: 0 s");
    EXPECT_STREQ(r.kind(), "PLCFirmwareRebooted");
    EXPECT_EQ(r.packet(), status0);
    // Looking at the error through its base class makes the casts below checks at run time. They
    // show that a reboot is not an MStarError and that a handler for nerio::PLCFirmwareRebooted
    // catches it.
    const nerio::RuntimeError& base = r;
    EXPECT_EQ(dynamic_cast<const MStarError*>(&base), nullptr);
    EXPECT_NE(dynamic_cast<const nerio::PLCFirmwareRebooted*>(&base), nullptr);

    // UPTIME is little-endian and its other six bytes are still zero, so 39 30 reads as 0x3039.
    frame[47] = 0x39;  // 12345 seconds
    frame[48] = 0x30;
    EXPECT_STREQ(PLCFirmwareRebooted(vs.VS_GET_STATUS__CNF.decode(frame)).what(),
                 "PLC firmware rebooted. Uptime: 12345 s");
    // Only a message with an UPTIME tells a restart.
    try {
        (void)PLCFirmwareRebooted(vs.VS_RESET__CNF.decode(modem_frame(0xA009, 23, 0)));
        // Reaching this line means that the constructor accepted a message it cannot take an
        // uptime from.
        ADD_FAILURE() << "a restart told without an UPTIME";
    } catch (const AttributeError& missing) {
        EXPECT_EQ(missing.message(), "'VS_RESET__CNF' has no field 'UPTIME'");
    }
}

// A file name travels in the 32-byte PARAMETER field: a longer one is
// refused, since cut to the field it would name another file.
TEST(MstarCatalogue, FileNamesLongerThanTheirFieldAreRefused) {
    // The name comes back without zeros added, so an empty name gives no bytes at all; filling up
    // to 32 bytes happens when the request is encoded.
    EXPECT_EQ(file_name_field(""), Bytes{});
    EXPECT_EQ(file_name_field(std::string(32, 'n')), Bytes(32, 'n'));
    try {
        // The slash and 32 letters make 33 bytes, the shortest length that is refused. The encoder
        // would cut such a name silently, so the check has to come before the request is built.
        file_name_field("/" + std::string(32, 'n'));
        FAIL() << "a 33-byte name was accepted";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "the file name '/" + std::string(32, 'n') +
                                   "' is 33 bytes long; a modem file name holds at most 32 bytes");
    }
    // Counted in UTF-8 bytes, not characters: 16 two-byte letters fit, 17 do not.
    std::string e16;
    // Each round adds one letter of two bytes, so the text reaches the limit of 32 bytes with only
    // 16 characters.
    for (int i = 0; i < 16; ++i) e16 += "\xC3\xA9";
    EXPECT_EQ(file_name_field(e16).size(), 32u);
    EXPECT_THROW(file_name_field(e16 + "\xC3\xA9"), ValueError);
}

}  // namespace
}  // namespace nerio::slac::mmes::mstar
