#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio/utils/text.hpp"

namespace nerio::text {
namespace {

// Keys of an object in their stored order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// The container's own parse is the oracle for everything but speed.
TEST(JsonParse, AgreesWithTheContainersParse) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i)
        wide += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
    wide += "\"last\": {\"x\": [1, {\"x\": 2, \"y\": 3, \"x\": 4}]}}";
    const std::vector<std::string> documents{
        "null",
        "true",
        "-12",
        "18446744073709551615",
        "1.5e300",
        "\"t\\u00e9xt\"",
        "[]",
        "{}",
        R"([1, [2, [3, {}]], {"a": []}])",
        R"({"b": 1, "a": 2, "b": 3})",
        R"({"a": {"x": 1}, "b": 2, "a": [5]})",
        R"({"phy": {"am_infile": {"1": 2, "0": 3}}, "mac": 1, "phy": null})",
        wide,
    };
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc);
        const Json mine = json_parse(doc);
        const Json theirs = Json::parse(doc);
        EXPECT_EQ(mine, theirs);
        EXPECT_EQ(json_dumps(mine), json_dumps(theirs));
    }
}

TEST(JsonParse, RepeatedKeyKeepsTheFirstPlaceAndTheLastValue) {
    // Past the size where objects get a key index as well as below it.
    for (int size : {3, 100}) {
        std::string doc = "{";
        for (int i = 0; i < size; ++i)
            doc += "\"" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        doc += "\"1\": \"again\", \"0\": {\"deep\": true}}";
        const Json v = json_parse(doc);
        ASSERT_EQ(v.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(keys_of(v).front(), "0");
        EXPECT_EQ(keys_of(v)[1], "1");
        EXPECT_EQ(v["1"], "again");
        EXPECT_EQ(v["0"], Json::parse(R"({"deep": true})"));
        EXPECT_EQ(v[std::to_string(size - 1)], size - 1);
    }
}

TEST(JsonParse, ErrorsAreTheContainersOwn) {
    for (const std::string doc :
         {"", "{", R"({"a": 1,})", "[1 2]", "{\"a\" 1}", "1e999", "\"\xff\"", "[1] x"}) {
        SCOPED_TRACE(doc);
        std::string expected;
        try {
            const Json ignored = Json::parse(doc);
        } catch (const Json::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            (void)json_parse(doc);
            ADD_FAILURE() << "accepted";
        } catch (const Json::exception& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// An amplitude map of this size took the container's parse about half a
// minute (each key looked up linearly among those before it); read in one
// pass it takes a fraction of a second, also under the sanitizers.
TEST(JsonParse, AnObjectWithManyKeysReadsInOnePass) {
    constexpr int kKeys = 200'000;
    std::string doc = "{\"am_infile\": {";
    for (int i = 0; i < kKeys; ++i)
        doc += "\"" + std::to_string(i) + "\": " + std::to_string(i % 7) + ", ";
    doc += "\"0\": 99}}";
    const Json v = json_parse(doc);
    const Json& map = v["am_infile"];
    ASSERT_EQ(map.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(map.begin().key(), "0");
    EXPECT_EQ(map.begin().value(), 99);
    EXPECT_EQ((--map.end()).key(), std::to_string(kKeys - 1));
}

}  // namespace
}  // namespace nerio::text
