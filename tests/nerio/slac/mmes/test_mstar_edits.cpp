// The pure steps of file transfer and configuration edits: the fragment
// checksum, the modem's error texts, MAC address numbers and the edits of the
// configuration map with the JSON text written back.
#include <gtest/gtest.h>

#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/mstar.hpp"

namespace nerio::slac::mmes::mstar {
namespace {

using testing::hx;
using text::Json;

// The expected values are the inverted XOR of the data's 32-bit little-endian words, with a short
// last word filled up with zeros. "abc" is the word 0x00636261, whose inverse is 0xFF9C9D9E. Five
// bytes give 0x04030201 ^ 0x00000005 = 0x04030204, inverted 0xFBFCFDFB. Without data the XOR stays
// 0 and the result is all ones.
TEST(MstarFileTransfer, FragmentChecksum) {
    EXPECT_EQ(fragment_checksum(bytes_of("abc")), 0xFF9C9D9Eu);
    EXPECT_EQ(fragment_checksum(hx("01 02 03 04 05")), 0xFBFCFDFBu);
    EXPECT_EQ(fragment_checksum({}), 0xFFFFFFFFu);
    EXPECT_EQ(fragment_checksum(hx("01020304")), 0xFBFCFDFEu);
    EXPECT_EQ(fragment_checksum(hx("01020304 01020304")), 0xFFFFFFFFu);
    // A whole fragment: 256 equal words cancel out.
    Bytes full(1024);
    // Every word holds the bytes 01 02 03 04, and an even number of equal words gives 0 under XOR.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i % 4 + 1);
    EXPECT_EQ(fragment_checksum(full), 0xFFFFFFFFu);
    // The last word becomes 0x80030201, while the other 255 leave 0x04030201. Their XOR is
    // 0x84000000, which inverts to 0x7BFFFFFF.
    full[1023] = 0x80;
    EXPECT_EQ(fragment_checksum(full), 0x7BFFFFFFu);
}

// How many replacement characters appear matters. A sequence cut short, as in E2 82, becomes one.
// Where the second byte cannot follow the first, as in a surrogate, an overlong form or a value
// above U+10FFFF, each byte becomes its own. Zero bytes are kept, which is why that case gives its
// length of 17 explicitly.
TEST(MstarFileTransfer, ModemTextsDecodeWithUndecodableBytesReplaced) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("can't open file\0\0", 17), std::string("can't open file\0\0", 17)},
        {"\xFF", fffd},
        {"ab\xE2\x82", "ab" + fffd},
        {"abc\xE2\x28\xA1", "abc" + fffd + "(" + fffd},
        {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decode_utf8_replace(bytes_of(in)), want) << in;
}

// The six blocks form one 48-bit number with the first block highest, so 02:00:00:00:00:01 is 2 *
// 2^40 + 1 = 2199023255553. The separators may be mixed, and leading zeros in a block do not
// count.
TEST(MstarConfigEdits, MacAddressNumbers) {
    for (const char* text :
         {"02:00:00:00:00:01", "02-00-00-00-00-01", "02.00.00.00.00.01", "02 00 00 00 00 01",
          "2:0:0:0:0:1", "02:00-00.00 00:01", "0002:0:0:0:0:01"})
        EXPECT_EQ(mac_address_number(text), 2199023255553u) << text;
    EXPECT_EQ(mac_address_number("ff:FF:fF:Ff:ff:ff"), 0xFFFFFFFFFFFFu);
    // Several of these texts break more than one rule, so they also fix the order of the checks.
    // An empty text is reported for its empty block and not for having one block, and "100:zz" for
    // the block that is no number before its size or the count of blocks. The block of 21 digits
    // must not wrap round to a small value.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"02:00:00:00:01", "a MAC address has 6 blocks, '02:00:00:00:01' has 5"},
        {"02:00:00:00:00:01:02", "a MAC address has 6 blocks, '02:00:00:00:00:01:02' has 7"},
        {"02::00:00:00:01", "a block is empty"},
        {":02:00:00:00:00", "a block is empty"},
        {"02:00:00:00:00:", "a block is empty"},
        {"", "a block is empty"},
        {"02:00:00:00:00:0g", "block '0g' is not a hexadecimal number"},
        {"100:00:00:00:00:01", "block '100' does not fit one byte (FF at most)"},
        {"02:00:00:00:00:fffffffffffffffffffff",
         "block 'fffffffffffffffffffff' does not fit one byte (FF at most)"},
        // A block that is no number is told before one that is too large.
        {"100:zz", "block 'zz' is not a hexadecimal number"},
    };
    for (const auto& [text, message] : bad) {
        try {
            mac_address_number(text);
            ADD_FAILURE() << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

// A configuration text, the arguments applied to it in turn, and the exact JSON text expected
// afterwards.
struct EditCase {
    std::string file;
    std::vector<std::string> args;
    std::string written;
};

// Literals follow Python's spelling: True becomes a boolean while true stays text, 0x10 is 16, and
// 007 is no literal and stays text. Dots in a key open nested maps, so "." names an empty key
// inside an empty key. Missing levels are created, a later argument overrides an earlier one, and
// a plain value may replace a whole map.
TEST(MstarConfigEdits, ArgumentsEditTheMapInOrder) {
    // Each value is read as a literal where it is one and kept as text
    // otherwise; the map is written in the usual JSON form, key order kept.
    const std::vector<EditCase> cases = {
        {"{}", {"a.b.c=5"}, R"({"a": {"b": {"c": 5}}})"},
        {"{}", {"x=abc"}, R"({"x": "abc"})"},
        {"{}", {"x='abc'"}, R"({"x": "abc"})"},
        {"{}", {"x=true"}, R"({"x": "true"})"},
        {"{}", {"x=True"}, R"({"x": true})"},
        {"{}", {"x="}, R"({"x": ""})"},
        {"{}", {"x=007"}, R"({"x": "007"})"},
        {"{}", {"x=0x10"}, R"({"x": 16})"},
        {"{}",
         {"x=1e3", "y=None", "z=-12", "w=0b101"},
         R"({"x": 1000.0, "y": null, "z": -12, "w": 5})"},
        {"{}", {"x=1", "x=2"}, R"({"x": 2})"},
        {R"({"z": 1, "a": {"k": "v"}})",
         {"a.n=[1, (2, 3)]", "b={\"k\": 1}"},
         R"({"z": 1, "a": {"k": "v", "n": [1, [2, 3]]}, "b": {"k": 1}})"},
        {R"({"z": 1, "a": {"k": "v"}})", {}, R"({"z": 1, "a": {"k": "v"}})"},
        {"{}", {}, "{}"},
        {R"({"a": {"b": 1}})", {"a=3"}, R"({"a": 3})"},
        {"{}", {R"(s="caf\u00e9\n")"}, R"({"s": "caf\u00e9\n"})"},
        {"{}", {"l=[1, abc]"}, R"({"l": "[1, abc]"})"},
        {"{}", {"x='unbalanced"}, R"({"x": "'unbalanced"})"},
        {"{}", {"x= 5"}, R"({"x": 5})"},
        {"{}", {"x=1_000"}, R"({"x": 1000})"},
        {"{}", {".=1"}, R"({"": {"": 1}})"},
        {"{\n  \"mac\": 1,\n  \"phy\": {\"am_infile\": [1, 2]}\n}",
         {"mac=2199023255553"},
         R"({"mac": 2199023255553, "phy": {"am_infile": [1, 2]}})"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.file + " " + (c.args.empty() ? "" : c.args.front()));
        Json data = parse_config_file(bytes_of(c.file));
        // The map is changed in place, so the result is read from the same object that was parsed.
        apply_config_args(data, c.args);
        EXPECT_EQ(text::json_dumps(data), c.written);
    }
}

// Each refusal names the argument it refuses (as the error's context) and
// says what is wrong with it.
TEST(MstarConfigEdits, BadArgumentsFailWithTheirErrors) {
    // The refused argument must be the last one of a case, because the expected context is built
    // from it. Arguments before it are valid ones.
    struct Bad {
        std::string file;
        std::vector<std::string> args;
        std::string kind, message;
    };
    const std::string too_large =
        "JSON cannot hold a number beyond 1.7976931348623157e+308 in size";
    // A malformed argument, a path through a plain value or a number too large for JSON is a
    // ValueError. A set, byte string or complex number is a valid literal, but of a type that JSON
    // lacks, and so a TypeError.
    const std::vector<Bad> cases = {
        {R"({"a": 5})", {"a.b=1"}, "ValueError", "a in a.b is not a subconfig level"},
        {R"({"a": {"b": 5}})",
         {"x=1", "a.b.c=1"},
         "ValueError",
         "b in a.b.c is not a subconfig level"},
        {"{}", {"k"}, "ValueError", "no '=' between a key and a value (the form is KEY=VALUE)"},
        {"{}", {"x=1", "k=1=2"}, "ValueError", "more than one '=' (the form is KEY=VALUE)"},
        {"{}", {"x=1e400"}, "ValueError", too_large},
        {"{}", {"x=[-1e400]"}, "ValueError", too_large},
        {"{}", {"x={1, 2}"}, "TypeError", "JSON cannot hold a set"},
        {"{}", {"x=b'ab'"}, "TypeError", "JSON cannot hold a byte string"},
        {"{}", {"x=1j"}, "TypeError", "JSON cannot hold a complex number"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.args.back());
        Json data = parse_config_file(bytes_of(c.file));
        try {
            apply_config_args(data, c.args);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // The handler takes the common base class, so the kind has to be compared to tell the
            // two errors apart.
            EXPECT_EQ(std::string(e.kind()), c.kind);
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.context(), "cannot apply the argument " + text::quoted(c.args.back()));
        }
    }
}

// An array is stored as phy.am_infile; the section is created if needed, and its other keys and
// their order are kept. A null map removes the whole "phy" section, including its other keys such
// as "x", and changes nothing if there is no such section.
TEST(MstarConfigEdits, AmplitudeMapSetAndRemoved) {
    struct Case {
        std::string file;
        Json amp_map;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"{}", Json::array({1, 2, 3}), R"({"phy": {"am_infile": [1, 2, 3]}})"},
        {R"({"phy": {"x": 1, "am_infile": 0}, "m": 2})", Json::array({7}),
         R"({"phy": {"x": 1, "am_infile": [7]}, "m": 2})"},
        {R"({"a": 1})", nullptr, R"({"a": 1})"},
        {R"({"phy": {"x": 1, "am_infile": [1]}, "m": 2})", nullptr, R"({"m": 2})"},
    };
    for (const Case& c : cases) {
        Json data = parse_config_file(bytes_of(c.file));
        apply_amp_map(data, c.amp_map);
        EXPECT_EQ(text::json_dumps(data), c.written) << c.file;
    }
    // A "phy" that is a plain number cannot take a key, and it is refused instead of being
    // replaced.
    Json plain = parse_config_file(bytes_of(R"({"phy": 5})"));
    EXPECT_THROW(apply_amp_map(plain, Json::array({1})), TypeError);
}

TEST(MstarConfigEdits, ConfigurationFileMustHoldAJsonObject) {
    EXPECT_THROW(parse_config_file(bytes_of("{\"a\": ")), ValueError);
    EXPECT_THROW(parse_config_file(bytes_of("")), ValueError);
    EXPECT_THROW(parse_config_file(bytes_of("[1, 2]")), ValueError);
    // Apart from the byte FF inside the key, this is the well-formed object {"?":1}, so only the
    // encoding can be the reason for the refusal.
    EXPECT_THROW(parse_config_file(hx("7B 22 FF 22 3A 31 7D")), ValueError);  // not UTF-8
    // The first key is "b" although "a" sorts before it, so the order of the file is kept.
    EXPECT_EQ(parse_config_file(bytes_of(" {\"b\": 1, \"a\": 2} ")).begin().key(), "b");
    // An integer beyond 64 bits is a number, whatever holds it.
    try {
        (void)parse_config_file(bytes_of("123456789012345678901234567890"));
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        // The message shows that the 30 digits were read as a number and refused for not being an
        // object, not as a syntax error.
        EXPECT_EQ(e.message(), "'/vozo_update.conf' holds a JSON number, not an object");
    }
}

}  // namespace
}  // namespace nerio::slac::mmes::mstar
