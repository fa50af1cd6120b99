// Reading the golden tables of the text helpers (tests/data/text/*.jsonl, one
// JSON array per line, written by tests/data/text/generate.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::text::testing {

inline std::vector<Json> read_table(const std::string& name) {
    std::ifstream in(std::string(ORVEXA_TEST_DATA_DIR) + "/text/" + name);
    EXPECT_TRUE(in) << "missing table " << name;
    std::vector<Json> rows;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) rows.push_back(Json::parse(line));
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A text field: plain, or {"hex": "..."} for bytes that are not UTF-8.
inline std::string text_field(const Json& field) {
    if (field.is_object()) return from_hex(field.at("hex").get<std::string>());
    return field.get<std::string>();
}

inline double double_from_bits(const std::string& hex) {
    const uint64_t b = std::stoull(hex, nullptr, 16);
    double x = 0;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline std::string bits_of(double x) {
    uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(b));
    return buf;
}

// "Kind: message" of an expected error cell {"err": ..., "msg": ...}.
inline std::string expected_error(const Json& cell) {
    return cell.at("err").get<std::string>() + ": " + cell.at("msg").get<std::string>();
}

// Runs `f` and gives "Kind: message" of the error it throws, or "" when none.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.message();
    }
    return {};
}

}  // namespace nerio::text::testing
