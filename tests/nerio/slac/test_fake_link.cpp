// The in-memory link the protocol tests drive: frames arrive on the manual
// clock, a wait that runs out moves the clock to its end, reads by size keep
// frame boundaries for receive().
#include <gtest/gtest.h>

#include "support/fake_link.hpp"

namespace {

using orvexa::test::FakeClock;
using orvexa::test::FakeLink;
using Bytes = nerio::slac::Bytes;

TEST(FakeLink, FramesArriveOnTheClockAndTimeOutsMoveIt) {
    FakeClock clock(10.0);
    FakeLink link(clock);
    link.deliver({1, 2, 3}, 0.5);
    EXPECT_EQ(link.receive(0.2), std::nullopt);
    EXPECT_DOUBLE_EQ(clock.steady(), 10.2);
    EXPECT_EQ(link.receive(1.0), (Bytes{1, 2, 3}));
    EXPECT_DOUBLE_EQ(clock.steady(), 10.5);
    EXPECT_THROW(link.receive(std::nullopt), nerio::TimeoutError);
}

TEST(FakeLink, ByteReadsKeepTheRestOfAFrameForReceive) {
    FakeClock clock;
    FakeLink link(clock);
    link.deliver({1, 2, 3, 4});
    link.deliver({5, 6});
    EXPECT_EQ(link.read(2, 100), (Bytes{1, 2}));
    EXPECT_EQ(link.receive(0), (Bytes{3, 4}));
    EXPECT_EQ(link.read(1, 100), (Bytes{5}));
    EXPECT_EQ(link.flush_read_buffer(), (Bytes{6}));
    EXPECT_THROW(link.read(1, 100), nerio::TimeoutError);
}

TEST(FakeLink, SendsAreRecordedAndMayBeAnswered) {
    FakeClock clock;
    FakeLink link(clock);
    link.on_send = [](FakeLink& l, std::span<const uint8_t> f) {
        l.deliver(Bytes(f.rbegin(), f.rend()), 0.01);
    };
    link.send(Bytes{1, 2});
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.receive(1), (Bytes{2, 1}));
    link.close();
    EXPECT_EQ(link.closes, 1);
}

}  // namespace
