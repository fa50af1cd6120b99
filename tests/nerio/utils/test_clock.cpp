// The system's random source and clocks.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "nerio/utils/clock.hpp"

namespace nerio::utils {
namespace {

TEST(SystemRandom, FillsEveryByte) {
    // 64 bytes equal twice over would be a broken source.
    auto& random = system_random();
    const std::vector<uint8_t> a = random.bytes(64), b = random.bytes(64);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(random.bytes(0).empty());
}

TEST(SystemClock, WallTimeIsTheEpochTimeAndSteadyTimeNeverGoesBack) {
    const Clock& clock = system_clock();
    EXPECT_NEAR(clock.wall(), static_cast<double>(std::time(nullptr)), 2.0);
    const double before = clock.steady();
    clock.sleep(0.01);
    EXPECT_GE(clock.steady() - before, 0.01);
    clock.sleep(0);  // nothing to wait for
    clock.sleep(-1);
}

}  // namespace
}  // namespace nerio::utils
