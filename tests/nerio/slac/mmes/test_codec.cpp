// The declarative codec: layouts, encoding, bounded decoding, registry, text
// and hex forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nerio/slac/mmes/byte_io.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/slac.hpp"

namespace nerio::slac::mmes {
namespace {

using testing::built_header;
using testing::hx;
using testing::kSource;
using testing::LogCapture;
using testing::RegistryGuard;
using testing::rep;

// Exercises the codec in both directions: a layout becomes a message class, its values are encoded
// and compared with hand-written hex, and frames are read back either by the class itself or by
// decode_frame, which picks the class from the shared mme_types() registry. The fixture cases
// register classes under type numbers in that registry, and a later registration replaces an
// earlier one of the same number. The plain tests need no registered class and check the pieces
// below: type sizes, hex and UTF-8 forms, integer ranges, addresses and the bounded byte reader
// and writer.
const Structure kHeader = ethernet_hdr + homeplug_fmi;

class CodecTest : public ::testing::Test {
  protected:
    // Held as a member so that it spans the whole test body: googletest builds a new fixture for
    // each test and destroys it afterwards.
    RegistryGuard guard_;
};

TEST(TypeSizeof, BytesPerElement) {
    EXPECT_EQ(type_sizeof(uint8), 1u);
    EXPECT_EQ(type_sizeof(uint16), 2u);
    EXPECT_EQ(type_sizeof(sint32), 4u);
    EXPECT_EQ(type_sizeof(uint32), 4u);
    EXPECT_EQ(type_sizeof(sint64), 8u);
    EXPECT_EQ(type_sizeof(uint64), 8u);
    EXPECT_EQ(type_sizeof(string_t), 1u);
    // A code that names no type has size 0 instead of throwing, so callers can use 0 to recognise
    // it.
    EXPECT_EQ(type_sizeof(static_cast<DataType>('x')), 0u);
    // The enumerators are their letter codes, which is why a cast from any char compiles and
    // layouts have to check the type.
    EXPECT_EQ(static_cast<char>(uint8), 'B');
    EXPECT_EQ(static_cast<char>(string_t), 's');
}

// Swapping is its own inverse, so one function serves both directions: 0x88E1 gives 0xE188 and
// back.
TEST(ReverseByteOrder, SwapsBothWays) {
    EXPECT_EQ(reverse_byte_order_short(0x88E1), 0xE188);
    EXPECT_EQ(reverse_byte_order_short(0xE188), 0x88E1);
    EXPECT_EQ(HOMEPLUG_ETHERTYPE_REV, reverse_byte_order_short(HOMEPLUG_ETHERTYPE));
}

TEST_F(CodecTest, HfidRequestEncodesAndReadsBackAsTheWorkedExample) {
    // Only the first layout is given, so a request class alone is made and it keeps the base type
    // number.
    auto c = make_classes({"CM_HFID", 0x6040}, kHeader + Structure{{uint8, "ReqType"}});
    ASSERT_EQ(c.made.size(), 1u);
    const MessageClass& req = *c.REQ;
    EXPECT_EQ(req.name(), "CM_HFID__REQ");
    EXPECT_EQ(req.mmtype(), 0x6040);
    EXPECT_EQ(mme_types().find(0x6040), &req);

    Message m = req.make(kSource, LOCAL_MANAGEMENT_MAC, {0x2A});
    Bytes wire = m.encode();
    // Multi-byte header numbers are packed little-endian: MMTYPE 0x6040 leaves as 40 60.
    EXPECT_EQ(wire, hx("00B052000001 020000000001 88E1 01 4060 00 00 2A"));
    // A built message holds the Ethernet type already swapped, so that little-endian packing of
    // 0xE188 puts 88 E1 on the wire.
    EXPECT_EQ(m.uint("MTYPE"), 0xE188u);
    EXPECT_EQ(m.uint("MMV"), 1u);
    EXPECT_EQ(m.uint("FMSN"), 0u);
    EXPECT_EQ(m.uint("FMID"), 0u);

    auto back = decode_frame(wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is(req));
    EXPECT_EQ(back->bytes("ODA"), hx("00B052000001"));
    EXPECT_EQ(back->bytes("OSA"), hx("020000000001"));
    // A received message reports the same two bytes as 0x88E1. MTYPE therefore differs between a
    // built message and its decoded copy, and comparing the two field by field has to allow for
    // it.
    EXPECT_EQ(back->uint("MTYPE"), 0x88E1u);
    EXPECT_EQ(back->uint("MMTYPE"), 0x6040u);
    EXPECT_EQ(back->uint("ReqType"), 0x2Au);
}

TEST_F(CodecTest, EmptyPayloadIsTheNineteenHeaderBytes) {
    const MessageClass& c = make_class("ONLY_HEADER", 0x1234, kHeader);
    EXPECT_EQ(c.make(kSource, BROADCAST_MAC).encode(),
              hx("FFFFFFFFFFFF 020000000001 88E1 01 3412 0000"));
    // Two addresses of 6 bytes, 2 for MTYPE, 1 for MMV, 2 for MMTYPE and 1 each for FMSN and FMID
    // make 19. With no payload field the smallest frame is just that.
    EXPECT_EQ(c.min_frame_size(), HEADER_LEN);
}

// The position of a layout in the call decides both the name suffix and the type number: REQ, CNF,
// IND and RSP get the base number plus 0, 1, 2 and 3. So 0x7004 given only an IND yields 0x7006,
// and 0x7008 given only an RSP yields 0x700B.
TEST_F(CodecTest, MakeClassesNamesAndTypes) {
    auto two = make_classes({"X_PAIR", 0x7000}, kHeader + Structure{{uint8, "A"}},
                            kHeader + Structure{{uint8, "B"}});
    ASSERT_EQ(two.made.size(), 2u);
    EXPECT_EQ(two.made[0]->name(), "X_PAIR__REQ");
    EXPECT_EQ(two.made[1]->name(), "X_PAIR__CNF");
    EXPECT_EQ(two.REQ->mmtype(), 0x7000);
    EXPECT_EQ(two.CNF->mmtype(), 0x7001);
    // A kind that was not asked for is a null pointer, so it must be checked before use.
    EXPECT_EQ(two.IND, nullptr);

    auto ind = make_classes({"X_IND", 0x7004}, std::nullopt, std::nullopt, kHeader);
    ASSERT_EQ(ind.made.size(), 1u);
    EXPECT_EQ(ind.IND->name(), "X_IND__IND");
    EXPECT_EQ(ind.IND->mmtype(), 0x7006);

    auto rsp = make_classes({"X_RSP", 0x7008}, Structure{}, std::nullopt, std::nullopt, kHeader);
    ASSERT_EQ(rsp.made.size(), 1u) << "an empty structure makes no class";
    EXPECT_EQ(rsp.RSP->mmtype(), 0x700B);
    // The base number stays unregistered when its own layout is empty; only 0x700B was taken.
    EXPECT_FALSE(mme_types().contains(0x7008));
}

TEST_F(CodecTest, RegistryKeepsTheLaterClassAndClassesStayDistinct) {
    const MessageClass& first = make_class("SAME", 0x7100, kHeader + Structure{{uint8, "A"}});
    const MessageClass& second = make_class("SAME", 0x7100, kHeader + Structure{{uint16, "A"}});
    EXPECT_EQ(mme_types().find(0x7100), &second);
    // The replaced class is still usable through its reference: registration decides how frames
    // are read, not which classes may build messages.
    Message m = first.make(kSource, LOCAL_MANAGEMENT_MAC, {1});
    EXPECT_TRUE(m.is(first));
    EXPECT_FALSE(m.is(second)) << "classes compare by identity, not by name";
    // The payload 01 00 fills the second layout's 16-bit field A, where the first layout would
    // need only one byte.
    auto received = decode_frame(hx(built_header("0071") + "0100"));
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->is(second)) << "frames are read with the class registered last";

    // A class may be made without a type number; mmtype() is then empty, as it is for the built-in
    // HEADERS class.
    const MessageClass& none = make_class("HEADERLESS", std::nullopt, kHeader);
    EXPECT_FALSE(none.mmtype());
    EXPECT_EQ(HEADERS().name(), "HEADERS");
    EXPECT_FALSE(HEADERS().mmtype());
    EXPECT_EQ(HEADERS().field_count(), HEADER_FIELDS);

    // The result tells whether an entry was there. One removal is enough after two registrations,
    // since the later one took the place of the first, and the first does not come back.
    EXPECT_TRUE(mme_types().remove(0x7100));
    EXPECT_FALSE(mme_types().remove(0x7100));
    EXPECT_EQ(mme_types().find(0x7100), nullptr);
}

// make() takes the source before the destination while the frame starts with the destination, so
// the order of arguments is the reverse of the order on the wire. Distinct bytes in the two
// addresses make a swap visible.
TEST_F(CodecTest, ConstructorPutsSourceAtSixAndDestinationAtZero) {
    const MessageClass& c = make_class("ADDR", 0x7200, kHeader);
    Bytes wire =
        c.make(MacAddress(1, 2, 3, 4, 5, 6), MacAddress(0xA, 0xB, 0xC, 0xD, 0xE, 0xF)).encode();
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), hx("0A0B0C0D0E0F"));
    EXPECT_EQ(Bytes(wire.begin() + 6, wire.begin() + 12), hx("010203040506"));
}

TEST_F(CodecTest, TextFieldsArePaddedCutAndKeptWhole) {
    const MessageClass& c = make_class("TXT", 0x7300, kHeader + Structure{{string_t, "T", 32}});
    const std::string h = built_header("0073");
    // Five characters in a 32-byte text field are followed by 27 zero bytes.
    EXPECT_EQ(c.make(kSource, LOCAL_MANAGEMENT_MAC, {bytes_of("hello")}).encode(),
              hx(h + "68656C6C6F" + rep("00", 27)));
    // Text that is too long is cut to the field, here 40 bytes to 32, without an error. Number
    // arrays are stricter and refuse a wrong count.
    EXPECT_EQ(c.make(kSource, LOCAL_MANAGEMENT_MAC, {Bytes(40, 0x41)}).encode(),
              hx(h + rep("41", 32)));
    // Decoding does not strip the padding: the text comes back with all 32 bytes, the first zero
    // at index 5. Callers that want the bare text must trim it themselves.
    Message back = c.decode(hx(h + "68656C6C6F" + rep("00", 27)));
    EXPECT_EQ(back.bytes("T").size(), 32u);
    EXPECT_EQ(back.bytes("T")[5], 0);
}

TEST_F(CodecTest, ArraysDecodeToBytesOrIntegers) {
    const MessageClass& c = make_class(
        "ARR", 0x7400,
        kHeader + Structure{{uint8, "MAC", 6}, {uint16, "RAW", 32}, {sint32, "S"}, {sint64, "Q"}});
    // Arrays of uint8 decode to a byte string, wider elements to a list of integers, so code
    // reading a field must know which form its type yields.
    std::string payload = "112233445566";
    for (int i = 0; i < 32; ++i)
        payload += fmt::format("{:02X}{:02X}", i, 0x80 + i);  // element i = 0x80ii
    payload += "FFFFFFFF" + rep("FF", 8);
    Message m = c.decode(hx(built_header("0074") + payload));
    EXPECT_EQ(m.bytes("MAC"), hx("112233445566"));
    ASSERT_TRUE(m["RAW"].is_integers());
    ASSERT_EQ(m["RAW"].integers().size(), 32u);
    // Element 1 has the wire bytes 01 81, read little-endian as 0x8101; both bytes rise with the
    // index, so a shifted or swapped read would show.
    EXPECT_EQ(m["RAW"].integers()[1], Integer(0x8101));
    EXPECT_EQ(m.sint("S"), -1);
    EXPECT_EQ(m.sint("Q"), -1);
    // Re-encoding gives the same payload (MTYPE now packed little-endian).
    Bytes again = m.encode();
    // The comparison starts after the 19 header bytes, because a decoded MTYPE of 0x88E1 is packed
    // as E1 88 and the header would not match.
    EXPECT_EQ(Bytes(again.begin() + 19, again.end()), hx(payload));
}

TEST_F(CodecTest, VariableLengthFieldTakesItsCountFromAnEarlierField) {
    const MessageClass& c = make_class("VAR", 0x7500,
                                       kHeader + Structure{{uint8, "OP"},
                                                           {uint16, "LENGTH"},
                                                           {string_t, "DATA", "LENGTH"},
                                                           {uint8, "TAIL"}});
    const std::string h = built_header("0075");
    // The caller supplies the count and the data as separate values: LENGTH 3 goes with the three
    // bytes of "abc".
    Message m = c.make(kSource, LOCAL_MANAGEMENT_MAC, {7, 3, bytes_of("abc"), 9});
    EXPECT_EQ(m.encode(), hx(h + "07 0300 616263 09"));
    // LENGTH is read first and fixes DATA at 3 bytes, which puts TAIL at offset 19 + 1 + 2 + 3 =
    // 25. The 20 zero bytes behind it belong to no field and are ignored.
    Message back = c.decode(hx(h + "07 0300 616263 09" + rep("00", 20)));
    EXPECT_EQ(back.bytes("DATA"), bytes_of("abc"));
    EXPECT_EQ(back.uint("TAIL"), 9u);

    // A count of 0 is legal: DATA takes no space and TAIL follows LENGTH directly.
    Message empty = c.make(kSource, LOCAL_MANAGEMENT_MAC, {7, 0, Bytes{}, 9});
    EXPECT_EQ(empty.encode(), hx(h + "07 0000 09"));
    EXPECT_TRUE(c.decode(hx(h + "07 0000 09")).bytes("DATA").empty());
}

TEST_F(CodecTest, EncodingRefusesValuesThatDoNotFit) {
    const MessageClass& c = make_class(
        "CHK", 0x7600,
        kHeader + Structure{{uint8, "B"}, {sint32, "I"}, {uint8, "A", 3}, {string_t, "T", 2}});
    // Builds and encodes in one step, so a refusal counts whether it comes from make() or from
    // encode().
    auto enc = [&](std::vector<Value> v) {
        return c.make(kSource, LOCAL_MANAGEMENT_MAC, std::move(v)).encode();
    };
    // The extremes are accepted: 255 for a byte and -2147483648 for sint32. The latter is written
    // as a subtraction because the literal 2147483648 does not fit an int.
    EXPECT_NO_THROW(enc({255, -2147483647 - 1, Bytes{1, 2, 3}, bytes_of("ab")}));
    EXPECT_THROW(enc({256, 0, Bytes{1, 2, 3}, Bytes{}}), ValueError);
    EXPECT_THROW(enc({-1, 0, Bytes{1, 2, 3}, Bytes{}}), ValueError);
    EXPECT_THROW(enc({0, int64_t{2147483648}, Bytes{1, 2, 3}, Bytes{}}), ValueError);
    // Two bytes for an array of three are refused, not padded; padding is for text fields only.
    EXPECT_THROW(enc({0, 0, Bytes{1, 2}, Bytes{}}), ValueError);
    EXPECT_THROW(enc({0, 0, std::vector<Integer>{1, 2, 300}, Bytes{}}), ValueError);
    // The wrong kind of value is a TypeError, while the right kind out of range is a ValueError: a
    // number for text here, and a byte string for a single number next, even though it holds just
    // one byte.
    EXPECT_THROW(enc({0, 0, Bytes{1, 2, 3}, 5}), TypeError);
    EXPECT_THROW(enc({Bytes{1}, 0, Bytes{1, 2, 3}, Bytes{}}), TypeError);
    // The constructor takes exactly one value per payload field.
    EXPECT_THROW(c.make(kSource, LOCAL_MANAGEMENT_MAC, {1, 2}), TypeError);
    // uint64 takes the whole unsigned range.
    const MessageClass& big = make_class("BIG", 0x7604, kHeader + Structure{{uint64, "U"}});
    EXPECT_EQ(big.make(kSource, LOCAL_MANAGEMENT_MAC, {UINT64_MAX}).encode(),
              hx(built_header("0476") + rep("FF", 8)));
}

// A value outside its field's type is refused naming the field, the value,
// and the width and range of the type.
TEST_F(CodecTest, ARefusedValueNamesItsFieldAndTheRangeOfItsType) {
    struct Case {
        DataType type;
        Value value;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {uint8, 300, "RNG: value 300 does not fit field F (1 byte, 0 to 255)"},
        {uint8, -1, "RNG: value -1 does not fit field F (1 byte, 0 to 255)"},
        {uint16, 65536, "RNG: value 65536 does not fit field F (2 bytes, 0 to 65535)"},
        {uint32, int64_t{1} << 32,
         "RNG: value 4294967296 does not fit field F (4 bytes, 0 to 4294967295)"},
        {uint64, -1, "RNG: value -1 does not fit field F (8 bytes, 0 to 18446744073709551615)"},
        {sint32, int64_t{2147483648},
         "RNG: value 2147483648 does not fit field F (4 bytes, -2147483648 to 2147483647)"},
        {sint64, UINT64_MAX,
         "RNG: value 18446744073709551615 does not fit field F (8 bytes, -9223372036854775808 "
         "to 9223372036854775807)"},
    };
    // Each round makes a class under the same type number, which is allowed because a later
    // registration replaces the earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        const MessageClass& cls = make_class("RNG", 0x7610, kHeader + Structure{{c.type, "F"}});
        try {
            (void)cls.make(kSource, LOCAL_MANAGEMENT_MAC, {c.value}).encode();
            // Reached only when nothing was thrown; without it a value wrongly accepted would pass
            // unnoticed.
            ADD_FAILURE() << "encoded";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.refusal);
        }
    }
    // The text form has its own wording for array elements: it names the offending element, not
    // the whole value, along with the field and its range.
    const MessageClass& pack = make_class("PACK", 0x7D10, kHeader + Structure{{uint16, "W", 2}});
    try {
        (void)pack.make(kSource, LOCAL_MANAGEMENT_MAC, {std::vector<Integer>{1, 70000}}).text();
        ADD_FAILURE() << "shown";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(),
                  "PACK: element 70000 of field W does not fit its type (2 bytes, 0 to 65535)");
    }
}

// Bad layouts fail when the class is made, not at the first frame. A count must come from an
// earlier field, since decoding reads front to back and needs the number before the data; names
// must be unique because values are looked up by them.
TEST_F(CodecTest, LayoutsThatCannotBeDecodedAreRefusedWhenMade) {
    EXPECT_THROW(
        make_class("BAD", 0x7700, kHeader + Structure{{string_t, "D", "LEN"}, {uint8, "LEN"}}),
        KeyError);
    EXPECT_THROW(make_class("BAD", 0x7700, kHeader + Structure{{uint8, "A"}, {uint8, "A"}}),
                 ValueError);
    // A layout with a type number must begin with the management header. Without a number a bare
    // layout is accepted, as the test of copied names below relies on.
    EXPECT_THROW(make_class("BAD", 0x7700, Structure{{uint8, "A"}}), ValueError);
    EXPECT_THROW(make_class("BAD", 0x7700, kHeader + Structure{{static_cast<DataType>('z'), "A"}}),
                 ValueError);
    EXPECT_FALSE(mme_types().contains(0x7700)) << "a refused class is not registered";
}

TEST_F(CodecTest, MakeClassKeepsItsOwnCopiesOfTheNamesItIsGiven) {
    const MessageClass* cls = nullptr;
    {
        // Longer than any short-string buffer, so the texts live on the heap
        // and their end is seen by the address checker.
        std::string count = "LENGTH_OF_THE_DATA_FOLLOWING";
        std::string data = "DATA_WHOSE_LENGTH_COMES_FIRST";
        cls = &make_class(std::string("NAMES_GIVEN_AT_RUN_TIME"), std::nullopt,
                          Structure{{uint16, count}, {string_t, data, count}});
        // Overwriting the callers' strings, and then leaving their scope, shows up any view into
        // them: the lookups below would find changed or freed text.
        count.assign(count.size(), 'x');
        data.assign(data.size(), 'y');
    }
    // This layout has no header, so decoding starts at byte 0: 02 00 is the count 2, followed by
    // the two characters.
    const Message m = cls->decode(Bytes{2, 0, 'h', 'i'});
    EXPECT_EQ(cls->name(), "NAMES_GIVEN_AT_RUN_TIME");
    EXPECT_EQ(m.uint("LENGTH_OF_THE_DATA_FOLLOWING"), 2u);
    EXPECT_EQ(m.bytes("DATA_WHOSE_LENGTH_COMES_FIRST"), bytes_of("hi"));
}

// Field names are held in the field (up to 31 characters): a longer one is
// refused where the field is made, never cut short.
TEST_F(CodecTest, FieldNamesLongerThanAFieldHoldsAreRefused) {
    // The limit is inclusive: 31 characters fit and 32 throw. It holds equally for the name of the
    // count field.
    const std::string longest(31, 'N');
    EXPECT_EQ(Field(uint8, longest).name, longest);
    const std::string too_long(32, 'N');
    EXPECT_THROW(Field(uint8, too_long), ValueError);
    EXPECT_THROW(Field(uint8, "N", too_long), ValueError);
}

// A class over a constant table, as the catalogues make theirs: checked and
// resolved at compile time, decoded like any other.
constexpr auto kConstantTable =
    field_table(header_fields,
                {{uint8, "N"}, {uint16, "WIDE", "N"}, {uint8, "AFTER"}, {string_t, "T", "AFTER"}});
constexpr MessageClass kConstantClass{"CONSTANT__CNF", 0x7A01, kConstantTable};
// WIDE and T may both be empty, so only the one-byte fields N and AFTER add to the minimum: 19 + 2
// = 21.
static_assert(kConstantClass.min_frame_size() == HEADER_LEN + 2);
// count_at is an index into the whole table, header fields included: WIDE is the second payload
// field and points at N, the first; T is the fourth and points at AFTER, the third.
static_assert(kConstantTable[HEADER_FIELDS + 1].count_at == HEADER_FIELDS);
static_assert(kConstantTable[HEADER_FIELDS + 3].count_at == HEADER_FIELDS + 2);

TEST_F(CodecTest, ConstantTableClassesDecodeAndEncodeLikeMadeOnes) {
    const MessageClass& made = make_class("CONSTANT__CNF", 0x7A01,
                                          kHeader + Structure{{uint8, "N"},
                                                              {uint16, "WIDE", "N"},
                                                              {uint8, "AFTER"},
                                                              {string_t, "T", "AFTER"}});
    // N = 2 gives WIDE two 16-bit elements and AFTER = 3 gives T three bytes, so the payload is 1
    // + 4 + 1 + 3 = 9 bytes.
    const Message sent = made.make(kSource, LOCAL_MANAGEMENT_MAC,
                                   {2, std::vector<Integer>{0x1234, 0xABCD}, 3, bytes_of("abc")});
    const Bytes frame = sent.encode();
    const Message a = kConstantClass.decode(frame);
    const Message b = made.decode(frame);
    EXPECT_FALSE(a.is(made)) << "classes are told apart by identity, never by name";
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(a.values(), b.values());
    // Unlike make(), from_values() takes the header values too. Those of the built message are
    // used, since their MTYPE packs to 88 E1; decoded ones would not reproduce the frame.
    EXPECT_EQ(kConstantClass.from_values(sent.values()).encode(), frame);
}

TEST_F(CodecTest, DecodingIsBoundedByTheFrame) {
    const MessageClass& fixed =
        make_class("FIX", 0x7800, kHeader + Structure{{uint8, "A"}, {uint8, "B", 10}});
    const MessageClass& var = make_class(
        "VARB", 0x7804, kHeader + Structure{{uint16, "LENGTH"}, {string_t, "DATA", "LENGTH"}});
    const std::string hf = built_header("0078");
    const std::string hv = built_header("0478");
    struct Case {
        const char* what;
        std::string frame;
        bool ok;
    };
    // The fixed layout needs 19 + 1 + 10 = 30 bytes; more is fine, 29 is refused. In the variable
    // one the count is compared with what is left: four bytes follow, so 4 passes while 5 and
    // 0xFFFF fail.
    const Case cases[] = {
        {"exact", hf + "01" + rep("AA", 10), true},
        {"zero fill after the layout", hf + "01" + rep("AA", 10) + rep("00", 30), true},
        {"one byte short", hf + "01" + rep("AA", 9), false},
        {"header only", hf, false},
        {"count within the frame", hv + "0400" + "01020304", true},
        {"count past the end", hv + "0500" + "01020304", false},
        {"huge count", hv + "FFFF" + "01020304", false},
    };
    for (const Case& c : cases) {
        Bytes frame = hx(c.frame);
        // The two headers differ in their type bytes, so the start of the frame tells which class
        // it was written for.
        const MessageClass& cls = c.frame.starts_with(hf) ? fixed : var;
        if (c.ok) {
            EXPECT_NO_THROW(cls.decode(frame)) << c.what;
        } else {
            // The same frame is handled in two ways: the class throws, while decode_frame turns
            // the error into an empty result and a single warning, so a receiving loop can carry
            // on.
            EXPECT_THROW(cls.decode(frame), ValueError) << c.what;
            LogCapture log("nerio.slac.mmes.codec");
            EXPECT_FALSE(decode_frame(frame)) << c.what;
            ASSERT_EQ(log.lines().size(), 1u) << c.what;
            EXPECT_TRUE(log.lines()[0].starts_with("WARNING:Dropping a malformed frame: "))
                << log.lines()[0];
        }
    }
    try {
        fixed.decode(hx(hf + "01" + rep("AA", 9)));
    } catch (const ValueError& e) {
        // B starts at offset 20, after the 19 header bytes and A, and would end at 30; the frame
        // ends at 29.
        EXPECT_STREQ(e.what(), "FIX: field B needs 10 bytes at offset 20, the frame holds 29");
    }
}

TEST_F(CodecTest, FramesOfUnknownKindsAreSkippedWithAnInfoLine) {
    make_class("KNOWN", 0x7900, kHeader);
    struct Case {
        std::string frame;
        std::string line;
    };
    const std::string ends = "00B052000001 020000000001";
    // Foreign but well-formed traffic is logged at INFO, frames too short for a header at WARNING.
    // Types are printed as numbers, so the wire bytes 01 79 appear as 0x7901. The two addresses
    // and MTYPE alone make 14 bytes.
    const Case cases[] = {
        {ends + "88E1 00 0079 0000", "INFO:Ignoring MMV: 0x00"},
        {ends + "88E2 01 0079 0000", "INFO:Ignoring MTYPE: 0x88E2"},
        {ends + "88E1 01 0179 0000", "INFO:Ignoring unknown MME type: 0x7901"},
        {ends + "88E1",
         "WARNING:Dropping a frame of 14 byte(s): shorter than the 19-byte management header"},
        {"", "WARNING:Dropping a frame of 0 byte(s): shorter than the 19-byte management header"},
    };
    for (const Case& c : cases) {
        LogCapture log("nerio.slac.mmes.codec");
        EXPECT_FALSE(decode_frame(hx(c.frame)));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    // The counter-check: with version, Ethernet type and MME type all right, the same kind of
    // frame decodes.
    EXPECT_TRUE(decode_frame(hx(ends + "88E1 01 0079 0000")));
}

TEST_F(CodecTest, FragmentsAreSeparateMessages) {
    const MessageClass& c = make_class("FRAG", 0x7A00, kHeader + Structure{{uint8, "X"}});
    auto a = decode_frame(hx("00B052000001 020000000001 88E1 01 007A 00 00 01"));
    // A second fragment is not joined to the first: it yields a message of its own, with the
    // fragment bytes left in FMSN and FMID for the caller.
    auto b = decode_frame(hx("00B052000001 020000000001 88E1 01 007A 01 11 02"));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->is(c) && b->is(c));
    EXPECT_EQ(b->uint("FMID"), 0x11u);
    EXPECT_EQ(b->uint("X"), 2u);
}

TEST_F(CodecTest, TextFormOfBuiltAndReceivedMessages) {
    const MessageClass& c = make_class("SHOW", 0x7B00,
                                       kHeader + Structure{{sint32, "S32"},
                                                           {sint32, "M255"},
                                                           {sint64, "S64"},
                                                           {uint16, "U16"},
                                                           {uint8, "MAC", 6},
                                                           {string_t, "VER", 16},
                                                           {uint16, "W", 2},
                                                           {uint8, "E", 0}});
    Message m = c.make(kSource, LOCAL_MANAGEMENT_MAC,
                       {-1, -255, int64_t{-1}, 0xAB, LOCAL_MANAGEMENT_MAC,
                        bytes_of(std::string("1.2.3") + std::string(11, '\0')),
                        std::vector<Integer>{0x0102, 0xA0B0}, Bytes{}});
    // Numbers are padded to two hex digits per byte, and a minus sign takes one of those places:
    // -255 in four bytes shows as -00000FF. Array elements appear in wire order, so 0x0102 becomes
    // 02:01. The zero bytes of VER are spliced in as a string, as a literal would end at the first
    // one.
    const std::string expected =
        "SHOW.ODA: 00:B0:52:00:00:01\n"
        "SHOW.OSA: 02:00:00:00:00:01\n"
        "SHOW.MTYPE: 0xE188\n"
        "SHOW.MMV: 0x01\n"
        "SHOW.MMTYPE: 0x7B00\n"
        "SHOW.FMSN: 0x00\n"
        "SHOW.FMID: 0x00\n"
        "SHOW.S32: 0x-0000001\n"
        "SHOW.M255: 0x-00000FF\n"
        "SHOW.S64: 0x-000000000000001\n"
        "SHOW.U16: 0x00AB\n"
        "SHOW.MAC: 00:B0:52:00:00:01\n"
        "SHOW.VER: 1.2.3" +
        std::string(11, '\0') +
        "\n"
        "SHOW.W: 02:01:B0:A0\n"
        "SHOW.E: ";
    EXPECT_EQ(m.text(), expected);

    auto received = decode_frame(m.encode());
    ASSERT_TRUE(received);
    std::string t = received->text();
    EXPECT_NE(t.find("SHOW.MTYPE: 0x88E1\n"), std::string::npos);
    // The received array of 16-bit values packs back to the same pairs.
    EXPECT_NE(t.find("SHOW.W: 02:01:B0:A0\n"), std::string::npos);
}

TEST_F(CodecTest, TextFieldThatIsNotUtf8ShowsAsAHexBlock) {
    const MessageClass& c = make_class("BIN", 0x7C00, kHeader + Structure{{string_t, "T", 20}});
    Message m = c.make(kSource, LOCAL_MANAGEMENT_MAC, {Bytes(20, 0xFF)});
    std::string t = m.text();
    // T is the last field, so everything from its label to the end is its value.
    auto last = t.substr(t.find("BIN.T: "));
    EXPECT_EQ(last,
              "BIN.T: 00000000 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF\n"
              "00000010 FF FF FF FF");
}

TEST_F(CodecTest, IntegerArraysThatCannotBePackedFailTheTextForm) {
    const MessageClass& c = make_class("PACK", 0x7D00, kHeader + Structure{{uint16, "W", 2}});
    // Showing an array packs its elements into the field's type first, so one element where W
    // holds two, or 70000 in two bytes, has no text form.
    EXPECT_THROW(c.make(kSource, LOCAL_MANAGEMENT_MAC, {std::vector<Integer>{1}}).text(),
                 ValueError);
    EXPECT_THROW(c.make(kSource, LOCAL_MANAGEMENT_MAC, {std::vector<Integer>{1, 70000}}).text(),
                 ValueError);
    // Held as a byte string, the array shows its bytes unchanged.
    EXPECT_NE(
        c.make(kSource, LOCAL_MANAGEMENT_MAC, {Bytes{1, 2, 3}}).text().find("PACK.W: 01:02:03"),
        std::string::npos);
}

TEST(HexForms, PairsAndBlocks) {
    EXPECT_EQ(hexstring(hx("0013D7")), "00:13:D7");
    EXPECT_EQ(hexstring(std::vector<int>{0, 19, 215}), "00:13:D7");
    EXPECT_THROW(hexstring(std::vector<int>{256}), ValueError);
    // Text is split into pairs from the left, and an odd last character stands alone.
    EXPECT_EQ(hexstring_text("ab1"), "ab:1");
    EXPECT_EQ(hexstring(Bytes{}), "");
    EXPECT_EQ(hexstring(hx("0013D7"), ""), "0013D7");

    EXPECT_EQ(hexblock(Bytes(16, 0x01)),
              "00000000 " + std::string("01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01"));
    // Each row holds 16 bytes after its offset in hex, so the 17th starts row 00000010. Rows are
    // joined by a newline, with none at the end.
    EXPECT_EQ(hexblock(Bytes(17, 0x01)),
              "00000000 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01\n00000010 01");
    EXPECT_EQ(hexblock(Bytes{}), "");
}

TEST(HexForms, AValueThatIsNoByteIsNamedWithItsIndex) {
    struct Case {
        std::vector<int> values;
        const char* message;
    };
    // The first bad value is the one reported: in the last case 1000 at index 1, not 300 behind
    // it.
    const Case cases[] = {
        {{256}, "the value 256 at index 0 is not a byte (0 to 255)"},
        {{0, 19, -1}, "the value -1 at index 2 is not a byte (0 to 255)"},
        {{255, 1000, 300}, "the value 1000 at index 1 is not a byte (0 to 255)"},
    };
    for (const Case& c : cases) {
        for (const bool block : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.message << (block ? " (block)" : " (pairs)"));
            try {
                (void)(block ? hexblock(c.values) : hexstring(c.values));
                ADD_FAILURE() << "shown";
            } catch (const ValueError& e) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
}

TEST(Utf8, StrictChecks) {
    EXPECT_TRUE(is_valid_utf8(bytes_of("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")));
    // Zero bytes are valid UTF-8, which is why zero-padded text fields are shown as text and not
    // as a hex block.
    EXPECT_TRUE(is_valid_utf8(Bytes{0, 0, 0}));
    EXPECT_FALSE(is_valid_utf8(Bytes{0xFF}));
    EXPECT_FALSE(is_valid_utf8(Bytes{0xC0, 0x80}));        // overlong
    EXPECT_FALSE(is_valid_utf8(Bytes{0xED, 0xA0, 0x80}));  // surrogate
    // These four bytes encode 0x110000, one past the last Unicode code point.
    EXPECT_FALSE(is_valid_utf8(Bytes{0xF4, 0x90, 0x80, 0x80}));
    EXPECT_FALSE(is_valid_utf8(Bytes{0xE2, 0x82}));  // cut short
}

TEST(Values, IntegerRanges) {
    EXPECT_TRUE(Integer(-1).fits(sint32));
    EXPECT_FALSE(Integer(-1).fits(uint64));
    EXPECT_TRUE(Integer(UINT64_MAX).fits(uint64));
    // The largest unsigned value stays itself and does not wrap to -1, so it is too large for
    // sint64.
    EXPECT_FALSE(Integer(UINT64_MAX).fits(sint64));
    EXPECT_TRUE(Integer(INT64_MIN).fits(sint64));
    EXPECT_FALSE(Integer(INT64_MIN).fits(sint32));
    EXPECT_THROW(Integer(-1).as_uint(), ValueError);
    EXPECT_THROW(Integer(UINT64_MAX).as_int(), ValueError);
    EXPECT_EQ(Integer(INT64_MIN).str(), "-9223372036854775808");
    EXPECT_THROW(Value(Bytes{}).as_uint(), TypeError);
}

TEST(MacAddresses, ParseAndText) {
    // Parsing accepts lower-case digits, while text() writes upper-case ones.
    EXPECT_EQ(MacAddress::parse("00:b0:52:00:00:01"), LOCAL_MANAGEMENT_MAC);
    EXPECT_EQ(LOCAL_MANAGEMENT_MAC.text(), "00:B0:52:00:00:01");
    EXPECT_THROW(MacAddress::parse("00:b0:52:00:00"), ValueError);
    EXPECT_THROW(MacAddress::parse("00:b0:52:00:00:0g"), ValueError);
    EXPECT_THROW(MacAddress::from_bytes(Bytes{1, 2}), ValueError);
    EXPECT_TRUE(BROADCAST_MAC.is_broadcast());
    EXPECT_LT(LOCAL_MANAGEMENT_MAC, BROADCAST_MAC);
}

TEST(ByteIo, ReaderAndWriterStopAtTheEnd) {
    Bytes data = hx("01 0203 04050607");
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16_le(), 0x0302);
    // Eight bytes are wanted and four are left, so the read throws with the offset still at 3, and
    // the 32-bit read after it gets 04 05 06 07 intact.
    EXPECT_THROW(r.uint_le(8), ValueError);
    EXPECT_EQ(r.offset(), 3u) << "a refused read consumes nothing";
    EXPECT_EQ(r.u32_le(), 0x07060504u);
    EXPECT_THROW(r.u8(), ValueError);

    Bytes out(3);
    ByteWriter w(out);
    w.u16_be(0x88E1);
    // One byte of the three is left, too little for 16 bits. The refused write leaves the position
    // and the buffer alone, so the single byte 07 still fits.
    EXPECT_THROW(w.u16_le(1), ValueError);
    w.u8(7);
    EXPECT_EQ(out, hx("88E1 07"));
}

}  // namespace
}  // namespace nerio::slac::mmes
