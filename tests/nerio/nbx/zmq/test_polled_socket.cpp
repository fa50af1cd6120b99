// The socket the reader thread drains: what a drain took and could not hand
// out is kept for the next one.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include <zmq.hpp>

#include "nerio/nbx/zmq/polled_socket.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::nbx::zmq {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

// A handler fails on the first of three messages, so the other two are
// held; the next drain's receive then fails (the context is shutting down,
// ETERM; a signal's EINTR takes the same way): the two stay held, and the
// socket still reports them.
TEST(PolledSocket, AFailedReceiveKeepsWhatItsBatchHeld) {
    ::zmq::context_t ctx(1);
    ::zmq::socket_t push(ctx, ::zmq::socket_type::push);
    push.set(::zmq::sockopt::linger, 0);
    push.bind("inproc://held");
    ::zmq::socket_t pull(ctx, ::zmq::socket_type::pull);
    pull.connect("inproc://held");
    detail::PolledSocket socket(std::move(pull));
    for (const char* m : {"1", "2", "3"}) push.send(::zmq::buffer(std::string(m)));
    ASSERT_TRUE(readable(socket.fd()));

    std::vector<std::string> handed;
    auto handle = [&](std::vector<std::string>& frames) {
        handed.push_back(frames.at(0));
        if (frames[0] == "1") throw ValueError("malformed");
    };
    EXPECT_THROW(socket.drain(128, handle), utils::InputHandlingError);
    EXPECT_EQ(socket.held(), 2u);

    push.close();
    ctx.shutdown();
    try {
        socket.drain(128, handle);
        ADD_FAILURE() << "the receive did not fail";
    } catch (const ::zmq::error_t& e) {
        EXPECT_EQ(e.num(), ETERM);
    }
    EXPECT_EQ(socket.held(), 2u);
    EXPECT_TRUE(readable(socket.fd()));
    EXPECT_EQ(handed, std::vector<std::string>{"1"});
    socket.close(0);  // refused options aside, the context's end needs it closed
    EXPECT_TRUE(socket.closed());
}

}  // namespace
}  // namespace nerio::nbx::zmq
