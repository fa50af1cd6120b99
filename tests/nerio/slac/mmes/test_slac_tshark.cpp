// The standard frames against tshark's HomePlug AV dissector: the golden
// table (tests/data/hpgp_tshark_golden.json, made by
// tests/tools/tshark_golden/make_golden.py) holds frames packed from the
// message tables and every field tshark dissected in them. Each class must
// place those fields at the same offsets, with the same bytes, and read
// integers with the same byte order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "nerio/slac/mmes/codec_test_support.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/slac.hpp"

namespace nerio::slac::mmes {
namespace {

using testing::hx;

struct Place {
    std::size_t offset, size;
};

// Offsets of the fields and array elements of a fixed layout.
std::map<std::string, Place> places(const MessageClass& cls) {
    std::map<std::string, Place> out;
    std::size_t off = 0;
    for (const Field& f : cls.structure()) {
        const std::size_t w = type_sizeof(f.type);
        const std::size_t n = f.is_array() ? f.count : 1;
        const std::string name(f.name);
        out[name] = {off, w * n};
        if (f.is_array())
            for (std::size_t i = 0; i < n; ++i)
                out[name + "[" + std::to_string(i) + "]"] = {off + i * w, w};
        off += w * n;
    }
    return out;
}

std::optional<uint64_t> number(const std::string& show) {
    if (show.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        uint64_t v = show.starts_with("0x") ? std::stoull(show.substr(2), &used, 16)
                                            : std::stoull(show, &used, 10);
        if (used != (show.starts_with("0x") ? show.size() - 2 : show.size())) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST(TsharkGolden, StandardFramesMatchTheDissector) {
    hpgp::load();
    slac::load();
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/hpgp_tshark_golden.json");
    ASSERT_TRUE(in) << "golden table missing";
    auto golden = nlohmann::ordered_json::parse(in);
    ASSERT_EQ(golden["frames"].size(), 24u);
    std::size_t checked_fields = 0, checked_numbers = 0;
    for (const auto& entry : golden["frames"]) {
        const std::string name = entry["class"];
        SCOPED_TRACE(name);
        const MessageClass* cls = mme_types().find(entry["mmtype"].get<uint16_t>());
        ASSERT_NE(cls, nullptr);
        ASSERT_EQ(cls->name(), name);
        const Bytes frame = hx(entry["frame"].get<std::string>());

        // Decoding the frame and building the same message again gives the
        // frame back byte for byte.
        Message m = cls->decode(frame);
        std::vector<Value> payload(m.values().begin() + HEADER_FIELDS, m.values().end());
        Bytes built = cls->make(MacAddress::from_bytes(m.bytes("OSA")),
                                MacAddress::from_bytes(m.bytes("ODA")), payload)
                          .encode();
        EXPECT_EQ(hexstring(built, ""), hexstring(frame, ""));

        const auto where = places(*cls);
        for (const auto& f : entry["fields"]) {
            const std::string tshark = f["tshark"];
            SCOPED_TRACE(tshark);
            const auto offset = f["offset"].get<std::size_t>(), size = f["size"].get<std::size_t>();
            std::size_t at = offset;
            for (const auto& cover : f["covers"]) {
                auto it = where.find(cover.get<std::string>());
                ASSERT_NE(it, where.end()) << cover;
                EXPECT_EQ(it->second.offset, at) << cover;
                at += it->second.size;
            }
            EXPECT_EQ(at, offset + size);
            EXPECT_EQ(hexstring(std::span<const uint8_t>(built).subspan(offset, size), ""),
                      f["value"].get<std::string>());
            ++checked_fields;
            // Multi-byte integers read with the dissector's byte order (one-byte
            // fields may be shown masked to their bit field; their bytes are
            // checked above).
            if (f["covers"].size() == 1 && size > 1) {
                const std::string field = f["covers"][0];
                const Value& v = m[field.substr(0, field.find('['))];
                auto shown = number(f["show"].get<std::string>());
                if (shown && v.is_integer() && field.find('[') == std::string::npos) {
                    EXPECT_EQ(v.as_uint(), *shown) << field;
                    ++checked_numbers;
                }
            }
        }
    }
    EXPECT_GT(checked_fields, 300u);
    EXPECT_GT(checked_numbers, 50u);
}

}  // namespace
}  // namespace nerio::slac::mmes
