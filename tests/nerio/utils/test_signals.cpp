#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::signals {
namespace {

using Clock = std::chrono::steady_clock;

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_interrupt_handler();
        reset_interrupt();
    }
    void TearDown() override { reset_interrupt(); }
};

TEST_F(InterruptTest, SigintEndsABlockingWaitWithInterrupted) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGINT);
    });
    auto t0 = Clock::now();
    EXPECT_THROW(wait_readable(p[0], std::nullopt), Interrupted);
    killer.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(interrupt_pending());
    reset_interrupt();
    EXPECT_FALSE(interrupt_pending());
    EXPECT_NO_THROW(check_interrupt());
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(InterruptTest, WaitTimesOutAndSeesReadiness) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto t0 = Clock::now();
    EXPECT_FALSE(wait_readable(p[0], 0.05));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    EXPECT_TRUE(wait_readable(p[0], 0.0));
    const int fds[] = {p[1], p[0]};
    EXPECT_EQ(wait_any_readable(std::span<const int>(fds).subspan(1), 1.0), 0);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(ErrorKinds, InterruptionIsNotAnOrdinaryError) {
    static_assert(!std::is_base_of_v<std::exception, Interrupted>);
    static_assert(!std::is_base_of_v<std::exception, ExitRequest>);
    static_assert(std::is_base_of_v<RuntimeError, MStarError>);
    static_assert(std::is_base_of_v<OSError, EEPROMError>);
    static_assert(!std::is_base_of_v<KeyError, InterpolationMissingOptionError>);
    KeyError k("nosuch");
    EXPECT_STREQ(k.what(), "'nosuch'");
    EXPECT_STREQ(k.kind(), "KeyError");
    FileNotFoundError f(ENOENT, "x");
    EXPECT_EQ(f.error_number(), ENOENT);
    EXPECT_STREQ(f.kind(), "FileNotFoundError");
}

}  // namespace
}  // namespace nerio::signals
