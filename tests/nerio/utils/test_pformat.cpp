/*
 * Holds pformat to exact output: Python-style text with sorted keys that stays on one line when it
 * fits the width and is broken up when it does not. A table covers many values and widths; the
 * other tests pin the default width, the scalar forms and the nesting limit.
 */
#include <gtest/gtest.h>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"
#include "text_tables.hpp"

namespace nerio::text {
namespace {

using namespace testing;

TEST(Pformat, AgreesWithTheGoldenTable) {
    int failures = 0;
    for (const Json& row : read_table("pformat.jsonl")) {
        const Json value = Json::parse(row[0].get<std::string>());
        const std::string got = pformat(value, row[1].get<int>());
        if (got != row[2].get<std::string>() && ++failures < 10)
            ADD_FAILURE() << "width " << row[1] << " value " << row[0].get<std::string>()
                          << "\ngot:\n"
                          << got << "\nwant:\n"
                          << row[2].get<std::string>();
    }
    EXPECT_EQ(failures, 0);
}

TEST(Pformat, ExactlyEightyColumnsStaysOnOneLine) {
    // 'k': plus a list: the one-line form is exactly 80 columns wide.
    Json list = Json::array();
    // The opening takes 7 columns, eleven numbers 44, the ten separators between them 20, the last
    // item with its separator 7 and the closing 2, which makes 80.
    std::string one_line = "{'k': [";
    for (int i = 0; i < 11; ++i) {
        list.push_back(1000 + i);
        one_line += (i ? ", " : "") + std::to_string(1000 + i);
    }
    list.push_back("abc");
    one_line += ", 'abc']}";
    ASSERT_EQ(one_line.size(), 80u);
    Json map = {{"k", list}};
    EXPECT_EQ(pformat(map), one_line);
    map["k"][11] = "abcd";  // 81 columns: one item per line
    const std::string broken = pformat(map);
    EXPECT_EQ(broken.substr(0, 20), "{'k': [1000,\n       ");
    EXPECT_EQ(broken.substr(broken.size() - 17), ",\n       'abcd']}");
}

TEST(Pformat, ScalarsAndSortedKeys) {
    const Json v = Json::parse(R"({"b": [true, false, null, 1.0, 1e16, -3], "a": "it's"})");
    EXPECT_EQ(pformat(v), "{'a': \"it's\", 'b': [True, False, None, 1.0, 1e+16, -3]}");
}

TEST(Pformat, NestingBeyondTheLimitIsRefused) {
    Json v = Json::array();
    // v starts one level deep and the loop wraps it 500 times, so it ends at 501, one past the
    // limit.
    for (int i = 1; i < kMaxNesting + 1; ++i) v = Json::array({std::move(v)});
    EXPECT_EQ(error_of([&] { pformat(v); }),
              "ValueError: cannot pretty-print the value: it nests deeper than 500 levels");
}

}  // namespace
}  // namespace nerio::text
