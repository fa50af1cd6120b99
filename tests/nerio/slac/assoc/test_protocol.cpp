// The association's message codec: sizes and offsets of every class, the
// wire form of built messages, decoding, text forms and hex blocks with the
// keys masked, the layouts against the modem codec's SLAC catalogue and
// against tshark's dissector, and reading one frame from the link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "nerio/slac/assoc/assoc_test_support.hpp"
#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::slac {
namespace {

using orvexa::test::FakeClock;
using orvexa::test::FakeLink;
using namespace testing;

// Turns hex digits into bytes, two at a time: "88E1" gives 88 E1. An odd last digit is dropped,
// and empty text gives no bytes; comparing i + 1 with the size avoids subtracting from an unsigned
// zero.
Bytes hx(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// A value for every payload field: arrays count up from `seed`, single
// values are distinct small numbers.
std::vector<SlacValue> sample_payload(const SlacClass& cls, uint8_t seed = 1) {
    std::vector<SlacValue> out;
    // The first seven fields are the header (ODA, OSA, MTYPE, MMV, MMTYPE, FMSN, FMID), which
    // frame() and build() fill in themselves.
    for (std::size_t i = 7; i < cls.structure.size(); ++i) {
        const SlacField& f = cls.structure[i];
        if (f.is_array()) {
            Bytes b(f.count);
            // The counter runs on through all fields, so a field read at a wrong offset shows a
            // wrong value. The longest payload is 129 - 19 = 110 bytes, too short for the 8-bit
            // counter to wrap from the seeds used here.
            for (auto& x : b) x = seed++;
            out.emplace_back(std::move(b));
        } else {
            // Wider values get a different number in each byte, such as 0x1203, so swapped byte
            // order cannot pass unnoticed.
            out.emplace_back(f.type == 'B'   ? seed++
                             : f.type == 'H' ? 0x1200 + seed++
                                             : 0x12345600 + seed++);
        }
    }
    return out;
}

// What one message class must look like; the tests below walk the table to cover all classes
// alike.
struct ClassRow {
    const SlacClass* cls;
    uint16_t mmtype;
    std::size_t size;
    std::string_view dotted;
    SlacDestination destination;
};

// Listed in the order of slac_types(), which is compared by index. Sizes include the 19-byte
// header: CM_SLAC_PARAM.REQ is 19 + 1 + 1 + 8 = 29. Classes with destination none cannot be built
// here, just decoded.
const ClassRow kClasses[] = {
    {&CM_SET_KEY__REQ, 0x6008, 57, "CM_SET_KEY.REQ", SlacDestination::link_peer},
    {&CM_SET_KEY__CNF, 0x6009, 33, "CM_SET_KEY.CNF", SlacDestination::none},
    {&CM_SLAC_PARAM__REQ, 0x6064, 29, "CM_SLAC_PARAM.REQ", SlacDestination::link_broadcast},
    {&CM_SLAC_PARAM__CNF, 0x6065, 44, "CM_SLAC_PARAM.CNF", SlacDestination::session_pev_mac},
    {&CM_START_ATTEN_CHAR__IND, 0x606A, 38, "CM_START_ATTEN_CHAR.IND",
     SlacDestination::link_broadcast},
    {&CM_MNBC_SOUND__IND, 0x6076, 71, "CM_MNBC_SOUND.IND", SlacDestination::link_broadcast},
    {&CM_ATTEN_PROFILE__IND, 0x6086, 85, "CM_ATTEN_PROFILE.IND", SlacDestination::none},
    {&CM_ATTEN_CHAR__IND, 0x606E, 129, "CM_ATTEN_CHAR.IND", SlacDestination::session_pev_mac},
    {&CM_ATTEN_CHAR__RSP, 0x606F, 70, "CM_ATTEN_CHAR.RSP", SlacDestination::session_evse_mac},
    {&CM_SLAC_MATCH__REQ, 0x607C, 85, "CM_SLAC_MATCH.REQ", SlacDestination::session_evse_mac},
    {&CM_SLAC_MATCH__CNF, 0x607D, 109, "CM_SLAC_MATCH.CNF", SlacDestination::session_pev_mac},
};

class ProtocolTest : public ::testing::Test {
  protected:
    // Declared before the link, which is constructed with it.
    FakeClock clock;
    FakeLink link{clock, "eth1", kEvse};
    Session session{test_key()};
    void SetUp() override {
        session.PEV_MAC = kPev;
        // Not kEvse, which is the link's own address: a message sent to the session's charger can
        // then be told from one that wrongly used the link's address.
        session.EVSE_MAC = kOther;
    }
};

TEST_F(ProtocolTest, EveryClassHasItsSizeTypeAndRegistryEntry) {
    // Two addresses of 6, MTYPE 2, MMV 1, MMTYPE 2, FMSN 1 and FMID 1.
    EXPECT_EQ(HEADERS.sizeof_(), 19u);
    // Stops here on a wrong count, because the loop indexes slac_types() by the rows of the table.
    ASSERT_EQ(slac_types().size(), 11u);
    for (std::size_t i = 0; i < std::size(kClasses); ++i) {
        const ClassRow& row = kClasses[i];
        SCOPED_TRACE(row.cls->name);
        EXPECT_EQ(row.cls->mmtype, row.mmtype);
        EXPECT_EQ(row.cls->sizeof_(), row.size);
        EXPECT_EQ(row.cls->dotted, row.dotted);
        EXPECT_EQ(row.cls->destination, row.destination);
        EXPECT_EQ(slac_types()[i], row.cls);  // declaration order
        EXPECT_EQ(find_slac_type(row.mmtype), row.cls);
        // Every layout begins with the 19-byte header.
        for (std::size_t f = 0; f < HEADERS.structure.size(); ++f)
            EXPECT_EQ(row.cls->structure[f], HEADERS.structure[f]);
    }
    // Base values of the request primitive are keys; those of indications are not.
    for (uint16_t base : {0x6008, 0x6064, 0x607C}) EXPECT_NE(find_slac_type(base), nullptr);
    // Clearing the low two bits of an indication's type gives its base: 0x606A becomes 0x6068. A
    // lookup that ignored those bits would find a class here.
    for (uint16_t base : {0x6068, 0x6074, 0x6084, 0x606C}) EXPECT_EQ(find_slac_type(base), nullptr);
}

TEST_F(ProtocolTest, EveryClassRoundTripsAndPrintsWithoutItsKey) {
    for (const ClassRow& row : kClasses) {
        const SlacClass& cls = *row.cls;
        SCOPED_TRACE(cls.name);
        const auto payload = sample_payload(cls);
        // Built as the peer would send it; decoding gives the same values
        // with MTYPE in network order.
        const Bytes wire = frame(cls, kPev, kEvse, payload);
        ASSERT_EQ(wire.size(), cls.sizeof_());
        // MTYPE goes out high byte first, while MMTYPE right after MMV goes out low byte first;
        // both orders are pinned here.
        EXPECT_EQ(wire[12], 0x88);
        EXPECT_EQ(wire[13], 0xE1);
        EXPECT_EQ(wire[15], cls.mmtype & 0xFF);
        EXPECT_EQ(wire[16], cls.mmtype >> 8);
        const SlacMessage m = cls.from_bytes(wire);
        EXPECT_EQ(m.uint("MTYPE"), 0x88E1u);
        EXPECT_EQ(m.mac("OSA"), kPev);
        // Values are compared from index 7 on, as the payload starts after the header fields.
        for (std::size_t i = 0; i < payload.size(); ++i) EXPECT_EQ(m.values()[7 + i], payload[i]);

        // Each field's value sits at its offset, little-endian.
        std::size_t offset = 0;
        for (const SlacField& f : cls.structure) {
            EXPECT_EQ(cls.field_offset(f.name), offset) << f.name;
            const SlacValue& v = m[f.name];
            if (f.is_array()) {
                EXPECT_EQ(Bytes(wire.begin() + offset, wire.begin() + offset + f.count), v.bytes())
                    << f.name;
            } else if (f.name != "MTYPE") {
                uint64_t read = 0;
                // Puts the value together from its lowest byte up: 03 12 reads as 0x1203.
                for (std::size_t b = 0; b < f.size(); ++b)
                    read |= uint64_t{wire[offset + b]} << (8 * b);
                EXPECT_EQ(read, v.integer()) << f.name;
            }
            offset += f.size();
        }

        // Text form: one line per field except the key.
        const std::string text = m.text();
        // The text has no newline at its end, so the number of lines is one more than the number
        // of newlines.
        std::size_t lines = 1 + std::count(text.begin(), text.end(), '\n');
        EXPECT_EQ(lines, cls.structure.size() - (cls.key_field.empty() ? 0 : 1));
        // The full name must begin exactly one name length before the first ".MTYPE", which ties
        // the line to this class and to the value in network order.
        EXPECT_EQ(text.find(std::string(cls.name) + ".MTYPE: 0x88E1"),
                  text.find(".MTYPE") - cls.name.size());
        if (!cls.key_field.empty()) {
            EXPECT_EQ(text.find(std::string(".") + std::string(cls.key_field) + ":"),
                      std::string::npos);
            const Bytes& key = m.bytes(cls.key_field);
            // The key starts at offset 41 in CM_SET_KEY.REQ and 93 in CM_SLAC_MATCH.CNF. Its first
            // two bytes fall on one 16-byte line in both, so a leaked pair could not be hidden by
            // a line break.
            EXPECT_EQ(
                hex_block(cls, wire).find(hex_string(Bytes(key.begin(), key.begin() + 2), " ")),
                std::string::npos);
        }
        EXPECT_NE(text.back(), '\n');
    }
}

TEST_F(ProtocolTest, BuiltMessagesCarryTheLinkAndSessionAddresses) {
    for (const ClassRow& row : kClasses) {
        const SlacClass& cls = *row.cls;
        SCOPED_TRACE(cls.name);
        if (row.destination == SlacDestination::none) {
            // With no destination there is no address to put in ODA, and build() refuses at once.
            EXPECT_THROW(cls.build(link, session, sample_payload(cls)), TypeError);
            continue;
        }
        const SlacMessage m = cls.build(link, session, sample_payload(cls));
        // A built message holds MTYPE with its bytes swapped, so that little-endian encoding puts
        // 88 E1 on the wire. A decoded one holds 0x88E1, which is why the two text forms differ.
        EXPECT_EQ(m.uint("MTYPE"), 0xE188u);
        EXPECT_EQ(m.uint("MMTYPE"), cls.mmtype);
        EXPECT_EQ(m.mac("OSA"), kEvse);
        // The last branch stands for session_evse_mac, as none has been skipped above.
        const MacAddress expected =
            row.destination == SlacDestination::link_peer         ? LOCAL_MANAGEMENT_MAC
            : row.destination == SlacDestination::link_broadcast  ? BROADCAST_MAC
            : row.destination == SlacDestination::session_pev_mac ? kPev
                                                                  : kOther;
        EXPECT_EQ(m.mac("ODA"), expected);
        const Bytes wire = m.encode();
        EXPECT_EQ(wire[12], 0x88);
        EXPECT_EQ(wire[13], 0xE1);
        EXPECT_NE(m.text().find(std::string(cls.name) + ".MTYPE: 0xE188"), std::string::npos);
        // Decoding the built bytes gives every value back but MTYPE.
        const SlacMessage back = cls.from_bytes(wire);
        // Index 2 is MTYPE, the one value that does not survive the round trip unchanged.
        for (std::size_t i = 0; i < m.values().size(); ++i)
            if (i != 2) {
                EXPECT_EQ(back.values()[i], m.values()[i]) << cls.structure[i].name;
            }
        EXPECT_EQ(back.uint("MTYPE"), 0x88E1u);
    }
    // A session without PEV_MAC cannot supply the destination of this class, and neither can the
    // overload that takes no session; both raise instead of sending to a made-up address.
    Session bare{test_key()};
    EXPECT_THROW(CM_SLAC_PARAM__CNF.build(link, bare, sample_payload(CM_SLAC_PARAM__CNF)),
                 TypeError);
    EXPECT_THROW(CM_SLAC_PARAM__CNF.build(link, sample_payload(CM_SLAC_PARAM__CNF)), TypeError);
}

TEST_F(ProtocolTest, ParameterRequestGoesOutByteForByte) {
    const SlacMessage m = CM_SLAC_PARAM__REQ.build(link, session, {0, 0, run_id()});
    // Written out in full so that an error shared by encoder and decoder cannot hide. 0x6064 shows
    // as 64 60 and MTYPE as 88 E1.
    EXPECT_EQ(hex_string(m.encode(), ""),
              "FFFFFFFFFFFF"
              "020000000001"
              "88E1"
              "01"
              "6460"
              "00"
              "00"
              "00"
              "00"
              "1122334455667788");
    EXPECT_EQ(m.text(),
              "CM_SLAC_PARAM__REQ.ODA: FF:FF:FF:FF:FF:FF\n"
              "CM_SLAC_PARAM__REQ.OSA: 02:00:00:00:00:01\n"
              "CM_SLAC_PARAM__REQ.MTYPE: 0xE188\n"
              "CM_SLAC_PARAM__REQ.MMV: 0x01\n"
              "CM_SLAC_PARAM__REQ.MMTYPE: 0x6064\n"
              "CM_SLAC_PARAM__REQ.FMSN: 0x00\n"
              "CM_SLAC_PARAM__REQ.FMID: 0x00\n"
              "CM_SLAC_PARAM__REQ.APPLICATION_TYPE: 0x00\n"
              "CM_SLAC_PARAM__REQ.SECURITY_TYPE: 0x00\n"
              "CM_SLAC_PARAM__REQ.RunID: 11:22:33:44:55:66:77:88");
    // Sixteen bytes to a line: the 29 bytes give 16 on the first line and 13 on the second, each
    // line led by its offset in hex.
    EXPECT_EQ(hex_block(m.encode()),
              "00000000 FF FF FF FF FF FF 02 00 00 00 00 01 88 E1 01 64\n"
              "00000010 60 00 00 00 00 11 22 33 44 55 66 77 88");
    const SlacMessage match =
        CM_SLAC_MATCH__REQ.build(link, session, sample_payload(CM_SLAC_MATCH__REQ));
    const SlacMessage with_62 = CM_SLAC_MATCH__REQ.build(
        link, session, {0, 0, 62, zeros(17), kPev, zeros(17), kEvse, run_id(), zeros(8)});
    // MVFLength has two bytes and starts at 21, after the 19-byte header and two single bytes; 62
    // is 0x3E, low byte first.
    EXPECT_EQ(with_62.encode()[21], 0x3E);
    EXPECT_EQ(with_62.encode()[22], 0x00);
    // Index 9 is seven header fields plus the two single-byte fields before MVFLength.
    EXPECT_EQ(match.uint("MVFLength"), match.values()[9].integer());
}

TEST_F(ProtocolTest, EncodingRefusesWrongLengthsAndWidths) {
    struct Case {
        std::vector<SlacValue> payload;
        const char* why;
    } cases[] = {
        {{0, 0, Bytes(7, 0)}, "RunID one byte short"},
        {{0, 0, Bytes(9, 0)}, "RunID one byte long"},
        {{256, 0, run_id()}, "APPLICATION_TYPE above one byte"},
        {{-1, 0, run_id()}, "negative value"},
        {{run_id(), 0, run_id()}, "bytes for a single value"},
        {{0, 0, 5}, "an integer for an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // build() and encode() are chained, so a case passes whichever of the two raises the error
        // for the bad value.
        EXPECT_THROW(CM_SLAC_PARAM__REQ.build(link, session, c.payload).encode(), ValueError);
    }
    // A missing value is a wrong number of arguments and raises TypeError, unlike a value of the
    // wrong size or kind.
    EXPECT_THROW(CM_SLAC_PARAM__REQ.build(link, session, {0, 0}), TypeError);
    // decode() insists on the exact 29 bytes and refuses one fewer as well as one more; dropping
    // the padding of a received frame has to happen before it.
    EXPECT_THROW(CM_SLAC_PARAM__REQ.decode(Bytes(28, 0)), ValueError);
    EXPECT_THROW(CM_SLAC_PARAM__REQ.decode(Bytes(30, 0)), ValueError);
    EXPECT_THROW((void)CM_SLAC_PARAM__REQ.from_bytes(Bytes(29, 0))["NoSuch"], AttributeError);
}

TEST(ProtocolHex, PairsAndBlocks) {
    EXPECT_EQ(hex_string(Bytes{0x0A, 0xFF}), "0A:FF");
    EXPECT_EQ(hex_string(Bytes{}), "");
    // Text is split into pairs of characters, and an odd one at the end stands alone.
    EXPECT_EQ(hex_string(std::string_view("abcde"), "-"), "ab-cd-e");
    EXPECT_EQ(hex_block(Bytes{}), "");
    // A length that is a full multiple of 16 gets no empty line after it, and one byte more starts
    // the line at 00000010.
    EXPECT_EQ(hex_block(Bytes(16, 1)), "00000000 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01");
    EXPECT_EQ(hex_block(Bytes(17, 2), ":"),
              "00000000 02:02:02:02:02:02:02:02:02:02:02:02:02:02:02:02\n00000010 02");
    // Swapping twice gives the value back, so the same function serves for both directions.
    EXPECT_EQ(reverse_byte_order_short(0x88E1), 0xE188);
    EXPECT_EQ(reverse_byte_order_short(0xE188), 0x88E1);
}

TEST_F(ProtocolTest, KeyBytesAreMaskedInHexBlocks) {
    Session s{test_key()};
    s.PEV_MAC = kPev;
    s.EVSE_MAC = kEvse;
    // Uses the session's own NID and NMK, so the dump below shows a real key field next to an
    // identifier that stays readable.
    const SlacMessage cnf = CM_SLAC_MATCH__CNF.build(
        link, s,
        {0, 0, 86, zeros(17), kPev, zeros(17), kEvse, run_id(), zeros(8), s.NID, 0, s.NMK});
    const Bytes wire = cnf.encode();
    const std::string block = hex_block(CM_SLAC_MATCH__CNF, wire);
    // Bytes 93..108 are the key: the last 3 of the line at 0x50 and the 13
    // of the last line.
    EXPECT_EQ(block.substr(block.find("00000050")),
              "00000050 00 00 00 00 00 10 11 12 13 14 15 16 00 ** ** **\n"
              "00000060 ** ** ** ** ** ** ** ** ** ** ** ** **");
    // A full line takes 57 characters with its newline, so 100 characters reach into the second
    // line. Ahead of the key, the masked dump must equal the plain one.
    EXPECT_EQ(hex_block(CM_SLAC_MATCH__CNF, wire).substr(0, 100), hex_block(wire).substr(0, 100));
    EXPECT_EQ(cnf.text().find("NMK"), std::string::npos);

    const SlacMessage req = CM_SET_KEY__REQ.build(link, {1, 2, 3, 4, 0, 0, 0, s.NID, 1, s.NMK});
    // The key starts at 41, which is 0x20 + 9: nine bytes of that line stay readable, seven are
    // masked, and the other nine fill the last line.
    EXPECT_EQ(hex_block(CM_SET_KEY__REQ, req.encode()),
              "00000000 00 B0 52 00 00 01 02 00 00 00 00 01 88 E1 01 08\n"
              "00000010 60 00 00 01 02 00 00 00 03 00 00 00 04 00 00 00\n"
              "00000020 00 10 11 12 13 14 15 16 01 ** ** ** ** ** ** **\n"
              "00000030 ** ** ** ** ** ** ** ** **");
    EXPECT_EQ(req.text().find("NEWKEY"), std::string::npos);
    EXPECT_NE(req.text().find("CM_SET_KEY__REQ.MMTYPE: 0x6008"), std::string::npos);
}

// The layouts equal the modem codec's SLAC catalogue field for field.
TEST(ProtocolCatalogue, LayoutsEqualTheModemCodecsSlacCatalogue) {
    const auto& cat = mmes::slac::load();
    // Paired by hand, so the name and type comparisons below also catch a row that joins two
    // different classes.
    const std::pair<const SlacClass*, const mmes::MessageClass*> pairs[] = {
        {&CM_SET_KEY__REQ, &cat.CM_SET_KEY__REQ},
        {&CM_SET_KEY__CNF, &cat.CM_SET_KEY__CNF},
        {&CM_SLAC_PARAM__REQ, &cat.CM_SLAC_PARAM__REQ},
        {&CM_SLAC_PARAM__CNF, &cat.CM_SLAC_PARAM__CNF},
        {&CM_START_ATTEN_CHAR__IND, &cat.CM_START_ATTEN_CHAR__IND},
        {&CM_MNBC_SOUND__IND, &cat.CM_MNBC_SOUND__IND},
        {&CM_ATTEN_PROFILE__IND, &cat.CM_ATTEN_PROFILE__IND},
        {&CM_ATTEN_CHAR__IND, &cat.CM_ATTEN_CHAR__IND},
        {&CM_ATTEN_CHAR__RSP, &cat.CM_ATTEN_CHAR__RSP},
        {&CM_SLAC_MATCH__REQ, &cat.CM_SLAC_MATCH__REQ},
        {&CM_SLAC_MATCH__CNF, &cat.CM_SLAC_MATCH__CNF},
    };
    for (const auto& [ours, theirs] : pairs) {
        SCOPED_TRACE(ours->name);
        EXPECT_EQ(ours->name, theirs->name());
        EXPECT_EQ(ours->mmtype, theirs->mmtype());
        // The fields are indexed in parallel from here on, so the test stops if the two structures
        // differ in length.
        ASSERT_EQ(ours->structure.size(), theirs->structure().size());
        for (std::size_t i = 0; i < ours->structure.size(); ++i) {
            const SlacField& a = ours->structure[i];
            const mmes::Field& b = theirs->structure()[i];
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.type, static_cast<char>(b.type)) << a.name;
            // A single value has count 0 in this codec, whatever the other one stores for it.
            EXPECT_EQ(a.count, b.is_array() ? b.count : 0u) << a.name;
        }
        // The same frame decodes to the same values in both codecs.
        const Bytes wire = frame(*ours, kPev, kEvse, sample_payload(*ours, 0x40));
        const SlacMessage mine = ours->from_bytes(wire);
        const mmes::Message other = theirs->decode(wire);
        for (std::size_t i = 0; i < ours->structure.size(); ++i) {
            // at(i) returns bytes or a number depending on the field, so each kind is compared
            // through its own accessor.
            const mmes::Value& v = other.at(i);
            if (v.is_bytes())
                EXPECT_EQ(v.bytes(), mine.values()[i].bytes());
            else
                EXPECT_EQ(v.as_uint(), mine.values()[i].integer());
        }
    }
}

// Frames of the golden table dissected by tshark's HomePlug AV dissector:
// every dissected field lies at the offset and with the bytes our layout
// gives, and re-encoding the decoded frame gives it back.
TEST(ProtocolTshark, FramesMatchTheDissector) {
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/hpgp_tshark_golden.json");
    // A missing table has to fail the test and not pass as a run with nothing to compare.
    ASSERT_TRUE(in) << "golden table missing";
    const auto golden = nlohmann::ordered_json::parse(in);
    std::size_t classes = 0, fields = 0;
    for (const auto& entry : golden["frames"]) {
        const SlacClass* cls = find_slac_type(entry["mmtype"].get<uint16_t>());
        // The table may hold messages outside this codec's registry, and those are passed over.
        // The count at the end makes sure that the known ones were not.
        if (!cls) continue;
        SCOPED_TRACE(cls->name);
        ++classes;
        const Bytes wire = hx(entry["frame"].get<std::string>());
        const SlacMessage m = cls->from_bytes(wire);
        std::vector<SlacValue> payload(m.values().begin() + 7, m.values().end());
        // Encoding the decoded values again must give the same bytes, which shows that decoding
        // lost nothing.
        EXPECT_EQ(frame(*cls, m.mac("OSA"), m.mac("ODA"), payload), wire);
        for (const auto& f : entry["fields"]) {
            // An entry is named after a field, with a byte index where it covers part of an array.
            // "RunID[3]" would mean the offset of RunID plus 3; without a bracket the whole text
            // is the field name.
            const std::string cover = f["covers"][0];
            const std::string field = cover.substr(0, cover.find('['));
            // An unknown field name gives no offset, and the test stops before that is used.
            auto off = cls->field_offset(field);
            ASSERT_TRUE(off) << cover;
            std::size_t at = *off;
            if (cover.find('[') != std::string::npos)
                at += std::stoul(cover.substr(cover.find('[') + 1));
            EXPECT_EQ(at, f["offset"].get<std::size_t>()) << cover;
            // The bytes are taken from the frame at the dissector's own offset and size, then
            // compared with the value it printed.
            EXPECT_EQ(
                hex_string(std::span<const uint8_t>(wire).subspan(f["offset"], f["size"]), ""),
                f["value"].get<std::string>());
            ++fields;
        }
    }
    // Guards against a loop that skipped everything: all eleven classes and a good number of
    // fields must have been compared.
    EXPECT_EQ(classes, 11u);
    EXPECT_GT(fields, 200u);
}

// --- reading frames ---------------------------------------------------------
struct ReadCase {
    const char* name;
    Bytes frame;
    std::string output;  // what read_message prints
    bool accepted;
};

TEST_F(ProtocolTest, ReadMessageRefusesShortAndForeignFrames) {
    const Bytes req = frame(CM_SLAC_PARAM__REQ, kPev, kEvse, {0, 0, run_id()});
    Bytes padded = req;
    // 60 bytes is the shortest Ethernet frame without its checksum, so short messages arrive
    // padded like this. The padding is neither decoded nor printed.
    padded.resize(60, 0xEE);
    Bytes other_type = req;
    // Offsets in the header: MTYPE at 12 and 13, MMV at 14, MMTYPE at 15 and 16 with the low byte
    // first, so 01 A0 reads as 0xA001.
    other_type[12] = 0x08;
    other_type[13] = 0x00;
    Bytes mmv0 = req;
    mmv0[14] = 0;
    Bytes vendor = req;
    vendor[15] = 0x01;
    vendor[16] = 0xA0;
    const std::string req_block =
        "00000000 02 00 00 00 00 01 02 00 00 00 00 0E 88 E1 01 64\n"
        "00000010 60 00 00 00 00 11 22 33 44 55 66 77 88\n";
    // Two forms of refusal. A frame refused by its header gets the reason first and then just the
    // 19 header bytes. One that is too short is dumped as it came, with the reason after it.
    const ReadCase cases[] = {
        {"exact", req, req_block, true},
        {"padded", padded, req_block, true},
        {"one byte short", Bytes(req.begin(), req.end() - 1),
         "00000000 02 00 00 00 00 01 02 00 00 00 00 0E 88 E1 01 64\n"
         "00000010 60 00 00 00 00 11 22 33 44 55 66 77\n"
         "Ignoring short frame of 28 bytes\n",
         false},
        {"shorter than a header", Bytes(req.begin(), req.begin() + 5),
         "00000000 02 00 00 00 00\nIgnoring short frame of 5 bytes\n", false},
        {"empty", Bytes{}, "\nIgnoring short frame of 0 bytes\n", false},
        {"other ethertype", other_type,
         "Ignoring MTYPE 0x0800\n"
         "00000000 02 00 00 00 00 01 02 00 00 00 00 0E 08 00 01 64\n"
         "00000010 60 00 00\n",
         false},
        {"MMV 0", mmv0,
         "Ignoring MMV 0x00\n"
         "00000000 02 00 00 00 00 01 02 00 00 00 00 0E 88 E1 00 64\n"
         "00000010 60 00 00\n",
         false},
        {"vendor MMTYPE", vendor,
         "Ignoring unknown SLAC type 0xA001\n"
         "00000000 02 00 00 00 00 01 02 00 00 00 00 0E 88 E1 01 01\n"
         "00000010 A0 00 00\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.deliver(c.frame);
        // The next frame must be read on its own, whatever this one was.
        link.deliver(req);
        std::ostringstream out;
        auto m = read_message(link, 250, out);
        EXPECT_EQ(out.str(), c.output);
        EXPECT_EQ(m.has_value(), c.accepted);
        if (m) {
            EXPECT_TRUE(m->is(CM_SLAC_PARAM__REQ));
        }
        // A separate stream, so the second frame's output can be compared exactly with nothing
        // left over from the first.
        std::ostringstream next;
        auto m2 = read_message(link, 250, next);
        ASSERT_TRUE(m2.has_value());
        EXPECT_EQ(next.str(), req_block);
        // Each read takes one frame from the link, refused or not, so two reads leave the queue
        // empty for the next case.
        EXPECT_EQ(link.pending(), 0u);
    }
}

TEST_F(ProtocolTest, EveryClassCutAtEveryLengthIsRefusedNeverMisread) {
    for (const ClassRow& row : kClasses) {
        const Bytes whole = frame(*row.cls, kPev, kEvse, sample_payload(*row.cls));
        // Goes from an empty frame to three bytes of padding, which covers cuts inside the header,
        // inside each field and just before the last byte.
        for (std::size_t len = 0; len <= whole.size() + 3; ++len) {
            // Takes as much of the real frame as there is; the resize below then adds zeros when
            // len goes past its end.
            Bytes f(whole.begin(),
                    whole.begin() + static_cast<std::ptrdiff_t>(std::min(len, whole.size())));
            f.resize(len, 0);
            link.deliver(f);
            std::ostringstream out;
            std::optional<SlacMessage> m;
            ASSERT_NO_THROW(m = read_message(link, 10, out)) << row.cls->name << " cut at " << len;
            // The full length is the exact limit: one byte less is refused, and anything longer is
            // accepted.
            EXPECT_EQ(m.has_value(), len >= whole.size()) << row.cls->name << " cut at " << len;
            if (m) {
                // The added zeros must not find their way into a field.
                EXPECT_EQ(m->values(), row.cls->from_bytes(whole).values());
            } else {
                // A frame too short even for a header is reported in the same way, with its true
                // length.
                EXPECT_NE(
                    out.str().find("Ignoring short frame of " + std::to_string(len) + " bytes\n"),
                    std::string::npos);
            }
        }
    }
}

TEST_F(ProtocolTest, ReadMessageTimesOutWithoutPrintingAndRoundsTheWaitUp) {
    std::ostringstream out;
    const double start = clock.steady();
    EXPECT_THROW(read_message(link, 250, out), TimeoutError);
    // The wait runs on the fake clock, so 250 ms is exactly 0.25 s and no real time has to pass.
    EXPECT_DOUBLE_EQ(clock.steady() - start, 0.25);
    EXPECT_EQ(out.str(), "");
    // A fraction of a millisecond waits one whole millisecond; a negative
    // remainder is no wait at all, not "for ever".
    EXPECT_THROW(read_message(link, 0.2, out), TimeoutError);
    // 0.2 ms counts as 1 ms, which brings the total since the start to 0.251 s.
    EXPECT_NEAR(clock.steady() - start, 0.251, 1e-9);
    EXPECT_THROW(read_message(link, std::nan(""), out), TimeoutError);
    // NaN is no usable wait: the clock has not moved since the check before, and the call did not
    // wait for ever.
    EXPECT_NEAR(clock.steady() - start, 0.251, 1e-9);
    // A frame that comes later than the wait stays for the next read.
    link.deliver(frame(CM_SLAC_PARAM__REQ, kPev, kEvse, {0, 0, run_id()}), 0.3);
    // The frame is due after 300 ms. The first read gives up at 100 ms and leaves it queued, and
    // the second gets it within its own limit.
    EXPECT_THROW(read_message(link, 100, out), TimeoutError);
    EXPECT_TRUE(read_message(link, 1000, out).has_value());
}

TEST_F(ProtocolTest, OnlyTheExactNoTimeOutValueWaitsWithoutLimit) {
    std::ostringstream out;
    // -1.5 would become -1 if its fraction were simply cut off, and -1 means no limit. The values
    // lie on both sides of it, and the last is far outside the range of an integer.
    for (double negative : {-0.5, -1.5, -250.0, -1e300}) {
        // Due in 60 s, so a read that waits without limit would come back with this frame instead
        // of raising.
        link.deliver(frame(CM_SLAC_PARAM__REQ, kPev, kEvse, {0, 0, run_id()}), 60);
        const double start = clock.steady();
        EXPECT_THROW(read_message(link, negative, out), TimeoutError) << negative;
        // Compared exactly, as a clock that has not been advanced gives the same number again.
        EXPECT_EQ(clock.steady(), start) << negative;  // no wait at all
        // Also takes the frame off the link, so the next value starts with an empty queue.
        EXPECT_TRUE(read_message(link, NO_TIMEOUT, out).has_value()) << negative;
    }
    // Callers pass plain numbers of milliseconds, so the value itself is part of the contract.
    EXPECT_EQ(NO_TIMEOUT, -1);
}

TEST_F(ProtocolTest, ReceivedKeySettingRequestDecodesAndHidesItsKey) {
    const Bytes wire = frame(CM_SET_KEY__REQ, kOther, kEvse,
                             {1, 2, 3, 4, 0, 0, 0, test_key().nid, 1, test_key().nmk});
    link.deliver(wire);
    std::ostringstream out;
    // read_message dumps each accepted frame, so the mask has to work for received keys too and
    // not just for messages built here.
    auto m = read_message(link, 250, out);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is(CM_SET_KEY__REQ));
    EXPECT_EQ(out.str().find("A0 A1"), std::string::npos);
    // Seeing the mask proves that the key's place was printed and hidden, not that the dump was
    // missing.
    EXPECT_NE(out.str().find("** **"), std::string::npos);
}

// The checks run in the order MTYPE, MMV, MMTYPE, and the first that fails gives the one line
// printed. The first row is wrong in all three and must name MTYPE alone.
TEST(ProtocolLookup, RefusalsInOrder) {
    struct Case {
        uint16_t mtype;
        uint8_t mmv;
        uint16_t mmtype;
        const char* line;
    } cases[] = {
        {0x0800, 0, 0xA000, "Ignoring MTYPE 0x0800\n"},  // MTYPE first
        {0x88E1, 0, 0xA000, "Ignoring MMV 0x00\n"},
        {0x88E1, 2, 0x6064, "Ignoring MMV 0x02\n"},
        {0x88E1, 1, 0x6068, "Ignoring unknown SLAC type 0x6068\n"},
        {0x88E1, 1, 0x6064, ""},
    };
    for (const auto& c : cases) {
        // The header is built from values directly, so MTYPE is given as 0x88E1, the form a
        // decoded frame has.
        const SlacMessage h(HEADERS, {BROADCAST_MAC, kPev, c.mtype, c.mmv, c.mmtype, 0, 0});
        std::ostringstream out;
        const SlacClass* cls = lookup_slac_type(h, out);
        EXPECT_EQ(out.str(), c.line);
        // A class is returned exactly when nothing was printed; each refusal gives a line and a
        // null pointer.
        EXPECT_EQ(cls != nullptr, *c.line == 0);
    }
}

}  // namespace
}  // namespace nerio::slac
