#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"
#include "text_tables.hpp"

namespace nerio::text {
namespace {

using namespace testing;

TEST(Quoted, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("quoted.jsonl")) {
        const std::string got = text::quoted(text_field(row[0]));
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << row[0] << ": got " << got << " want " << row[1];
    }
    EXPECT_EQ(failures, 0);
}

TEST(Quoted, QuoteChoiceAndEscapes) {
    EXPECT_EQ(text::quoted("it's"), "\"it's\"");
    EXPECT_EQ(text::quoted("'\""), "'\\'\"'");
    EXPECT_EQ(text::quoted("a\tb\x01\\"), "'a\\tb\\x01\\\\'");
    EXPECT_EQ(text::quoted("caf\xc3\xa9\xe2\x80\x8b"), "'caf\xc3\xa9\\u200b'");
    EXPECT_EQ(text::quoted("\xff"), "'\\udcff'");
}

TEST(BytesRepr, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("bytes_repr.jsonl")) {
        const std::string raw = from_hex(row[0].get<std::string>());
        const std::vector<uint8_t> bytes(raw.begin(), raw.end());
        const std::string got = bytes_repr(bytes);
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << row[0] << ": got " << got << " want " << row[1];
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonDumps, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("json_dumps.jsonl")) {
        const std::string got = json_dumps(Json::parse(row[0].get<std::string>()));
        if (got != row[1].get<std::string>() && ++failures < 20)
            ADD_FAILURE() << "got " << got << "\nwant " << row[1].get<std::string>();
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonDumps, UsualForm) {
    const Json v = Json::parse(R"({"b": [1, 2.0, 1e16, -0.0], "a": {"x": null, "y": true}, "s": "\u00e9\ud83d\ude00\u007f"})");
    EXPECT_EQ(json_dumps(v),
              R"({"b": [1, 2.0, 1e+16, -0.0], "a": {"x": null, "y": true}, "s": "\u00e9\ud83d\ude00\u007f"})");
    EXPECT_EQ(json_dumps(Json::object()), "{}");
    EXPECT_EQ(json_dumps(Json::array()), "[]");
    EXPECT_EQ(json_dumps(Json(18446744073709551615ULL)), "18446744073709551615");
}

TEST(JsonDumps, NonFiniteNumbersAreRefusedUnlessAllowed) {
    for (double x : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        const Json v = Json::array({1, Json::object({{"k", x}})});
        EXPECT_EQ(error_of([&] { json_dumps(v); }),
                  "ValueError: Out of range float values are not JSON compliant");
    }
    EXPECT_EQ(json_dumps(Json::array({HUGE_VAL, -HUGE_VAL, std::nan("")}), true),
              "[Infinity, -Infinity, NaN]");
}

TEST(JsonDumps, TextsThatAreNotUtf8AndLoneSurrogatesStayVisible) {
    EXPECT_EQ(json_dumps(Json("a\xff")), R"("a\udcff")");
    EXPECT_EQ(json_dumps(Json("\xed\xa0\x80")), R"("\ud800")");
}

TEST(JsonDumps, BinaryValuesAreRefused) {
    EXPECT_THROW(json_dumps(Json::binary({1, 2})), TypeError);
}

Json nested(int levels) {
    Json v = Json::array();
    for (int i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
}

TEST(JsonDumps, NestingBeyondTheLimitIsRefused) {
    EXPECT_EQ(json_dumps(nested(kMaxNesting)).size(), 2u * kMaxNesting);
    EXPECT_EQ(error_of([] { json_dumps(nested(kMaxNesting + 1)); }),
              "ValueError: Nesting deeper than 500 levels");
    EXPECT_THROW(json_dumps(nested(100000)), ValueError);
}

}  // namespace
}  // namespace nerio::text
