// ZeroMQBaseEndpoint: the base of every ZeroMQ endpoint: the context its
// sockets are made from (the shared one unless given another), held for as
// long as the endpoint lives, so that the context is never terminated under
// an open socket.
#pragma once

#include "nerio/nbx/zmq/context.hpp"

namespace nerio::nbx::zmq {

class ZeroMQBaseEndpoint {
public:
    explicit ZeroMQBaseEndpoint(ContextPtr context = nullptr)
        : zmq_context_(context ? std::move(context) : shared_context()) {}
    virtual ~ZeroMQBaseEndpoint() = default;
    ZeroMQBaseEndpoint(const ZeroMQBaseEndpoint&) = delete;
    ZeroMQBaseEndpoint& operator=(const ZeroMQBaseEndpoint&) = delete;

    const ContextPtr& zmq_context() const { return zmq_context_; }

protected:
    ContextPtr zmq_context_;
};

}  // namespace nerio::nbx::zmq
