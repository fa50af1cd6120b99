// The refusals of the bus library's own parts: each failing path gives its
// kind and a one-line text that says what failed and names the value.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nerio/nbx/messages.hpp"
#include "nerio/nbx/zmq/barrier.hpp"
#include "nerio/nbx/zmq/repeater.hpp"
#include "nerio/utils/text_tables.hpp"

namespace nerio::nbx {
namespace {

using text::testing::error_of;

struct Row {
    const char* what;
    std::function<void()> call;
    std::string error;  // "Kind: message"
};

TEST(BusRefusalTexts, EachFailingPathGivesItsKindAndOwnWords) {
    const Enum color("Color", {{"RED", Json(1)}, {"GREEN", Json(2)}});
    const Row rows[] = {
        {"enumeration: number", [&] { color.from_value(Json(7)); },
         "ValueError: no Color member has the value 7"},
        {"enumeration: text", [&] { color.from_value(Json("RED")); },
         "ValueError: no Color member has the value 'RED'"},
        {"barrier without parties", [] { zmq::ThreadBarrier(0); },
         "ValueError: a barrier needs at least one party, not 0"},
        {"repeater started twice",
         [] {
             zmq::ZeroMQBusRepeater rep("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", "rep-texts-");
             rep.start();
             try {
                 rep.start();
             } catch (...) {
                 rep.close();
                 throw;
             }
         },
         "RuntimeError: cannot start the bus repeater: it was started before"},
    };
    for (const Row& row : rows) EXPECT_EQ(error_of(row.call), row.error) << row.what;
}

}  // namespace
}  // namespace nerio::nbx
