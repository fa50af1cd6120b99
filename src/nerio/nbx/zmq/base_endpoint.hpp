// ZeroMQBaseEndpoint: the base of every ZeroMQ endpoint.
//
// It holds the context its sockets are made from (the shared one unless
// given another) for as long as the endpoint lives, so that the context is
// never terminated under an open socket, and the registry that binds each
// channel of the node to its 16-bit wire index and records the channel's
// messages. Registrations may overlap lookups on the reading and sending
// threads: the registry is guarded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "nerio/nbx/messages.hpp"
#include "nerio/nbx/zmq/context.hpp"

namespace nerio::nbx {
class Channel;
}

namespace nerio::nbx::zmq {

// Binds `socket` to `address` or connects it there. A bound socket lingers
// for no time at all, so a node that goes frees its ports at once; a
// connected one keeps ZeroMQ's default.
void attach(::zmq::socket_t& socket, const std::string& address, bool bind);
// A new socket of `type` in `ctx`, attached as above.
::zmq::socket_t open_socket(::zmq::context_t& ctx, ::zmq::socket_type type,
                            const std::string& address, bool bind);

class ZeroMQBaseEndpoint {
  public:
    explicit ZeroMQBaseEndpoint(ContextPtr context = nullptr)
        : zmq_context_(context ? std::move(context) : shared_context()) {}
    virtual ~ZeroMQBaseEndpoint() = default;
    ZeroMQBaseEndpoint(const ZeroMQBaseEndpoint&) = delete;
    ZeroMQBaseEndpoint& operator=(const ZeroMQBaseEndpoint&) = delete;

    const ContextPtr& zmq_context() const { return zmq_context_; }

    // Binds `channel` to `index` and records each of its messages.
    // RuntimeError "Index %d already registered for channel %s", "Channel
    // %s already registered for index %d" (nothing changed), "Message %s
    // already registered for channel %s" (what came before stays).
    void register_channel(std::int64_t index, const Channel& channel);

    // The same over a channel given as an identity key, its text form and
    // its messages (what register_channel reads of a channel).
    void register_messages(std::int64_t index, const void* channel, const std::string& channel_text,
                           const std::vector<std::pair<std::string, MessagePtr>>& messages);

    // "<Class> (at 0x...)": how a channel appears in texts (its class, and
    // its address to tell two channels of one class apart).
    static std::string channel_text(const Channel& channel);

  protected:
    std::optional<std::int64_t> index_of(const void* channel) const;
    // The channel key registered under `index`, or null.
    const void* channel_at(std::int64_t index) const;
    MessagePtr message_of(const void* channel, const std::string& name) const;

    ContextPtr zmq_context_;

  private:
    mutable std::shared_mutex registry_mutex_;
    std::map<std::int64_t, std::pair<const void*, std::string>> index_to_channel_;
    std::map<const void*, std::int64_t> channel_to_index_;
    std::map<std::pair<const void*, std::string>, MessagePtr, std::less<>> messages_;
};

}  // namespace nerio::nbx::zmq
