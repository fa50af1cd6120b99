// ZMQChannel: a channel whose messages go out over the node's
// publish/subscribe endpoint, under the channel's index on the bus, with a
// two-party barrier across the node's remote-call link.
//
// Which side of the barrier a channel is follows from its remote-call
// endpoint: a router endpoint (it accepts a dispatcher) makes it the
// serving side, which owns the barrier and answers the remote functions
// "barrier" and "abort_barrier"; a dealer endpoint (it places calls) makes
// it the calling side; with neither, the channel has no barrier at all.
//
// Remote requests are checked before use: parameters that do not fit the
// function are a TypeError, a topic that is not a text or a time-out that
// is not a finite number of seconds, 0 or more, a ValueError naming the
// field; each goes back to the caller as an error reply.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "nerio/nbx/channel.hpp"
#include "nerio/nbx/zmq/barrier.hpp"
#include "nerio/nbx/zmq/endpoint.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"

namespace nerio::nbx::zmq {

class ZMQChannel : public Channel {
  public:
    // The remote-call endpoint: the serving or the calling kind, or none.
    using RpcEndpoint = std::variant<std::monostate, ZeroMQRouterEndpoint*, ZeroMQDealerEndpoint*>;

    static const ChannelClass& channel_class();

    // Builds the channel over `maps`, registers it with `pubsub` under
    // `index` (its refusals end the construction), and on the serving side
    // makes the barrier (2 parties, 2 s) and installs the dispatcher. The
    // endpoints must outlive the channel.
    ZMQChannel(RpcEndpoint rpc_endpoint, ZeroMQPubSubEndpoint& pubsub_endpoint, std::int64_t index,
               std::vector<Source> maps, const ChannelClass& cls = channel_class());
    // The serving side puts the default dispatcher back while its own is
    // the one installed (requests that come later are not routed to a
    // channel that is gone; a channel that has since installed its own on
    // the same router keeps serving), aborts the barrier and waits until a
    // dispatch in progress has left the channel; on the dispatching thread
    // itself it only aborts, as waiting there would never end.
    ~ZMQChannel() override;

    // The channel's reset, then the barrier's (serving side).
    void reset(const std::vector<std::string>& except = {},
               const std::vector<std::string>& only = {}) override;
    // NotImplementedError: the endpoint makes the wire form.
    Json map_message_to_wire(const Message& message) override;
    // Publishes the message `name` (KeyError when the channel has none).
    void send_message(const std::string& name) override;

    // Answers a remote request for "barrier" or "abort_barrier" with
    // {"reply": null}.
    Json rpc_dispatcher(const Json& request);

    // Meets the other party at the barrier of `topic`. Calling side: a
    // remote call with "params" {"topic", "barrier_timeout"} and its own
    // time-out one second longer. Serving side: "A barrier is already
    // running with topic %s (was asking for %s)" for another topic, else
    // a wait of `barrier_timeout` seconds (BrokenBarrierError when the
    // other party does not come, on abort or reset).
    void barrier(const std::string& topic = "", const Json& barrier_timeout = Json(2));
    // Calling side: makes the waiting call fail with "RPC call aborted".
    // Serving side: breaks the barrier and forgets the topic.
    void abort_barrier();

    bool serving() const { return std::holds_alternative<ZeroMQRouterEndpoint*>(rpc_); }
    // The topic being waited for on the serving side, none when idle.
    std::optional<std::string> barrier_topic() const;
    ThreadBarrier* thread_barrier() { return barrier_.get(); }

  private:
    // What the router's dispatcher thread shares with the channel: a
    // dispatch enters the channel only while it lives, and its destructor
    // learns when the dispatch in progress has left.
    struct DispatchGuard {
        std::mutex mutex;
        std::condition_variable left;
        ZMQChannel* channel = nullptr;  // none once the channel is going
        int active = 0;                 // dispatches inside the channel
        std::thread::id thread;         // the last one's thread
    };
    // The dispatcher a serving channel installs: it knows its channel's
    // guard, so the channel can tell it from another's.
    struct GuardedDispatch {
        std::shared_ptr<DispatchGuard> guard;
        Json operator()(const Json& request) const;
    };

    void serve_barrier(const std::string& topic, double timeout);
    void no_barrier(const char* name) const;

    RpcEndpoint rpc_;
    ZeroMQPubSubEndpoint& pubsub_;
    std::unique_ptr<ThreadBarrier> barrier_;
    std::shared_ptr<DispatchGuard> dispatch_;
    mutable std::mutex topic_mutex_;
    std::optional<std::string> barrier_topic_;
};

}  // namespace nerio::nbx::zmq
