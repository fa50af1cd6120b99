/*
 * Keeps the registry that ties channels to wire indexes and messages, and opens sockets.
 * Registration fills three maps under the exclusive lock, while lookups take the shared lock and
 * so can run side by side. Channels serve as keys by address only and are never dereferenced
 * through the maps.
 */
#include "nerio/nbx/zmq/base_endpoint.hpp"

#include <fmt/format.h>

#include <mutex>

#include "nerio/nbx/channel.hpp"

namespace nerio::nbx::zmq {

std::string ZeroMQBaseEndpoint::channel_text(const Channel& channel) {
    return fmt::format("{} (at {})", channel.klass().name(), static_cast<const void*>(&channel));
}

void ZeroMQBaseEndpoint::register_channel(std::int64_t index, const Channel& channel) {
    register_messages(index, &channel, channel_text(channel), channel.message_iterator());
}

void ZeroMQBaseEndpoint::register_messages(
    std::int64_t index, const void* channel, const std::string& text,
    const std::vector<std::pair<std::string, MessagePtr>>& messages) {
    // Held over the checks and the insertions together, so no lookup sees a channel with an index
    // but only part of its messages while registration runs.
    std::unique_lock lk(registry_mutex_);
    // Both directions are checked before either map changes, which keeps the two maps mirror
    // images of each other.
    if (auto it = index_to_channel_.find(index); it != index_to_channel_.end())
        throw RuntimeError(
            fmt::format("Index {} already registered for channel {}", index, it->second.second));
    if (auto it = channel_to_index_.find(channel); it != channel_to_index_.end())
        throw RuntimeError(
            fmt::format("Channel {} already registered for index {}", text, it->second));
    index_to_channel_.emplace(index, std::make_pair(channel, text));
    channel_to_index_.emplace(channel, index);
    // The key pairs channel and name, so two channels may each have a message of the same name. A
    // repeated name within one channel throws midway, with the index and the earlier messages left
    // in place.
    for (const auto& [name, message] : messages) {
        auto key = std::make_pair(channel, name);
        if (messages_.contains(key))
            throw RuntimeError(
                fmt::format("Message {} already registered for channel {}", name, text));
        messages_.emplace(std::move(key), message);
    }
}

std::optional<std::int64_t> ZeroMQBaseEndpoint::index_of(const void* channel) const {
    std::shared_lock lk(registry_mutex_);
    auto it = channel_to_index_.find(channel);
    if (it == channel_to_index_.end()) return std::nullopt;
    return it->second;
}

const void* ZeroMQBaseEndpoint::channel_at(std::int64_t index) const {
    std::shared_lock lk(registry_mutex_);
    auto it = index_to_channel_.find(index);
    return it == index_to_channel_.end() ? nullptr : it->second.first;
}

MessagePtr ZeroMQBaseEndpoint::message_of(const void* channel, const std::string& name) const {
    std::shared_lock lk(registry_mutex_);
    auto it = messages_.find(std::make_pair(channel, name));
    return it == messages_.end() ? nullptr : it->second;
}

void attach(::zmq::socket_t& socket, const std::string& address, bool bind) {
    if (bind) {
        // Set before the bind, so it already holds if the socket is closed because the bind
        // failed.
        socket.set(::zmq::sockopt::linger, 0);
        socket.bind(address);
    } else {
        socket.connect(address);
    }
}

::zmq::socket_t open_socket(::zmq::context_t& ctx, ::zmq::socket_type type,
                            const std::string& address, bool bind) {
    ::zmq::socket_t s(ctx, type);
    // If this throws, the socket's destructor closes it.
    attach(s, address, bind);
    return s;
}

}  // namespace nerio::nbx::zmq
