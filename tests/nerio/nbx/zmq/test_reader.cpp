// The endpoint reader over pipe endpoints (the readiness wait is the same
// for ZeroMQ sockets, which the endpoints' own tests cover).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "nerio/nbx/zmq/reader.hpp"
#include "support/wait.hpp"

namespace nerio::nbx::zmq {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds (the other threads work on their own time).
bool eventually(const std::function<bool()>& pred) {
    // The time limit turns a wake-up that does not come into a failed assertion in the calling
    // test instead of a hang.
    return orvexa::test::wait_until(pred, 2500ms, 5ms);
}

// An endpoint over a pipe: one byte is one message; the byte 'x' makes
// read_lazy fail.
class PipeEndpoint : public ZeroMQPollableEndpoint {
  public:
    explicit PipeEndpoint(std::string tag, std::vector<std::string>* log, std::mutex* mu)
        : tag_(std::move(tag)), log_(log), mu_(mu) {
        // Non-blocking, so a read_lazy call on an empty pipe gets -1 from read and returns instead
        // of holding up the thread that serves the other endpoints.
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    ~PipeEndpoint() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    PollItem fd_in() override { return PollItem{nullptr, fds_[0]}; }
    void read_lazy(NBXReader&) override {
        char c = 0;
        if (::read(fds_[0], &c, 1) != 1) return;
        // The byte has left the pipe before the throw, so the failed message is not read again and
        // a later byte still gets through.
        if (c == 'x') throw ValueError("unreadable message");
        // The reader's thread writes the log while the test thread takes snapshots, so both go
        // through the fixture's mutex.
        std::lock_guard lk(*mu_);
        log_->push_back(tag_ + c);
    }
    void put(char c) { ASSERT_EQ(::write(fds_[1], &c, 1), 1); }

  private:
    std::string tag_;
    // The log and its mutex belong to the fixture, so they outlive the endpoints made inside a
    // test body.
    std::vector<std::string>* log_;
    std::mutex* mu_;
    int fds_[2]{-1, -1};
};

class EndpointReaderTest : public ::testing::Test {
  protected:
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mu);
        return log;
    }
    NBXReader bus;
    std::mutex mu;
    std::vector<std::string> log;
};

TEST_F(EndpointReaderTest, StartStopWithoutEndpoints) {
    ThreadedZeroMQReader reader(bus, "node");
    EXPECT_EQ(reader.name(), "ZeroMQ Reader Thread");
    reader.start();
    EXPECT_TRUE(reader.is_alive());
    reader.stop(true);
    EXPECT_FALSE(reader.is_alive());
}

TEST_F(EndpointReaderTest, StopBeforeStartThenStart) {
    ThreadedZeroMQReader reader(bus);
    // Stopping a reader that has not started must return and must not cancel the start that
    // follows.
    reader.stop(true);
    PipeEndpoint a("a", &log, &mu);
    reader.add_endpoint(a);
    reader.start();
    a.put('1');
    ASSERT_TRUE(eventually([&] { return snapshot().size() == 1; }));
    reader.stop(false);
    reader.join(5.0);
    EXPECT_FALSE(reader.is_alive());
}

TEST_F(EndpointReaderTest, ReadsEveryEndpointAddedBeforeOrWhileRunning) {
    ThreadedZeroMQReader reader(bus);
    PipeEndpoint a("a", &log, &mu), b("b", &log, &mu);
    reader.add_endpoint(a);
    reader.add_endpoint(a);  // one registration
    EXPECT_EQ(reader.endpoint_count(), 1u);
    reader.start();
    a.put('1');
    // Seeing a1 shows that the thread is already serving a before b is added, so b tests
    // registration on a running reader.
    ASSERT_TRUE(eventually([&] { return snapshot().size() == 1; }));
    reader.add_endpoint(b);  // wakes the blocking poll
    b.put('2');
    a.put('3');
    ASSERT_TRUE(eventually([&] { return snapshot().size() == 3; }));
    // The endpoints were declared after the reader and are destroyed before it, so the thread must
    // have ended by then or it would poll closed descriptors.
    reader.stop(true);
    // The bytes 2 and 3 go into different pipes, so b2 and a3 may be logged in either order.
    EXPECT_THAT(snapshot(), ::testing::UnorderedElementsAre("a1", "b2", "a3"));
}

TEST_F(EndpointReaderTest, AFailingReadIsPrintedAndTheOthersGoOn) {
    ThreadedZeroMQReader reader(bus);
    PipeEndpoint a("a", &log, &mu), b("b", &log, &mu);
    reader.add_endpoint(a);
    reader.add_endpoint(b);
    ::testing::internal::CaptureStdout();
    reader.start();
    a.put('x');
    b.put('1');
    ASSERT_TRUE(eventually([&] { return snapshot().size() == 1; }));
    a.put('2');
    ASSERT_TRUE(eventually([&] { return snapshot().size() == 2; }));
    reader.stop(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("ValueError"));
    EXPECT_THAT(out, ::testing::HasSubstr("unreadable message"));
    // The order is fixed here: '2' is written only after b1 was logged, and 'x' adds no entry.
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"b1", "a2"}));
}

TEST_F(EndpointReaderTest, RegistrationRules) {
    ThreadedZeroMQReader reader(bus);
    Endpoint plain;
    PipeEndpoint a("a", &log, &mu);
    EXPECT_FALSE(reader.is_compatible_endpoint(plain));
    EXPECT_TRUE(reader.is_compatible_endpoint(a));
    EXPECT_THROW(reader.remove_endpoint(a), KeyError);
    reader.add_endpoint(a);
    reader.remove_endpoint(a);
    EXPECT_EQ(reader.endpoint_count(), 0u);
    // Through the bus reader: only compatible endpoints reach it.
    auto sub = std::make_shared<ThreadedZeroMQReader>(bus);
    bus.add_reader(sub);
    bus.add_endpoint(plain);
    bus.add_endpoint(a);
    EXPECT_EQ(sub->endpoint_count(), 1u);
    bus.remove_endpoint(a);
    EXPECT_EQ(sub->endpoint_count(), 0u);
}

TEST(NativePoller, RefusesSocketItems) {
    auto p = make_native_poller();
    int dummy = 0;
    // A non-null first member marks a socket item, whereas PipeEndpoint gives nullptr and a
    // descriptor; the native poller takes only the second kind.
    EXPECT_THROW(p->add(PollItem{&dummy, -1}), TypeError);
}

}  // namespace
}  // namespace nerio::nbx::zmq
