/*
 * Sends publications and heartbeats as three frames on a PUB socket and sorts the messages that
 * come in on a SUB socket. A send finds the channel's index, builds topic and body, then queues
 * the frames under the send lock. A read goes the other way: the topic is decoded, its index leads
 * to a channel and its name to a message record, and the body goes to the reader still encoded.
 * The topic caches and the replaceable hooks have mutexes of their own, so setting a hook does not
 * wait for the send lock.
 */
#include "nerio/nbx/zmq/endpoint.hpp"

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "nerio/nbx/channel.hpp"
#include "nerio/nbx/json.hpp"
#include "nerio/nbx/reader.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::nbx::zmq {

namespace {

logging::Logger& log() {
    return logging::get_logger("nerio.nbx.zmq.endpoint");
}

// The default clock for send and receipt times, in fractional seconds. This clock can be set while
// the program runs, so take_credit measures its pause on the steady clock instead.
double system_wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

::zmq::socket_t make_sub(::zmq::context_t& ctx, const std::string& address, bool bind,
                         const std::optional<std::vector<std::string>>& filters) {
    ::zmq::socket_t s(ctx, ::zmq::socket_type::sub);
    // Subscriptions first: a connected publisher then never sends before
    // it knows them.
    for (const auto& f : filters.value_or(std::vector<std::string>{std::string()}))
        s.set(::zmq::sockopt::subscribe, f);
    attach(s, address, bind);
    return s;
}

}  // namespace

// The low byte goes first: index 258 puts the bytes 02 01 before the name. The range is checked up
// front because the masks below would fold a larger index onto another channel, 65536 onto 0.
std::string topic_frame(std::int64_t index, std::string_view name) {
    if (index < 0 || index > 65535)
        throw ValueError(fmt::format("channel index {} does not fit the topic's 16 bits", index));
    std::string t;
    t.reserve(2 + name.size());
    t += static_cast<char>(index & 0xFF);
    t += static_cast<char>((index >> 8) & 0xFF);
    t += name;
    return t;
}

std::pair<std::uint16_t, std::string> decode_topic(std::string_view frame) {
    if (frame.size() < 2)
        throw ValueError(
            fmt::format("bus topic of {} bytes, shorter than its channel index", frame.size()));
    // The unsigned casts matter where char is signed: a byte FF would otherwise widen to -1 and
    // set all the higher bits. Bytes 02 01 give 2 | (1 << 8) = 258.
    const auto index = static_cast<std::uint16_t>(static_cast<unsigned char>(frame[0]) |
                                                  (static_cast<unsigned char>(frame[1]) << 8));
    const std::string_view name = frame.substr(2);
    // Positions in the error count from the start of the name.
    return {index, text::decode_utf8(
                       std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))};
}

std::string publication_body(const Message& message) {
    return encode_json_body(message);
}

// The base is built first, so zmq_context_ is there when the two sockets are made from it. A
// subscription filter is a prefix of the whole topic frame, so it has to start with the two index
// bytes, not with the message name. An empty list of filters, unlike an absent one, subscribes to
// nothing.
ZeroMQPubSubEndpoint::ZeroMQPubSubEndpoint(const std::string& pub_endpoint,
                                           const std::string& sub_endpoint, bool bind,
                                           const std::string& identity,
                                           std::optional<std::vector<std::string>> sub_filter,
                                           ContextPtr context)
    : ZeroMQBaseEndpoint(std::move(context)),
      identity_(identity),
      pub_(open_socket(*zmq_context_, ::zmq::socket_type::pub, pub_endpoint, bind)),
      sub_(make_sub(*zmq_context_, sub_endpoint, bind, sub_filter)) {}

ZeroMQPubSubEndpoint::~ZeroMQPubSubEndpoint() {
    close(0);
}

PollItem ZeroMQPubSubEndpoint::fd_in() {
    return PollItem{nullptr, sub_.fd()};
}

double ZeroMQPubSubEndpoint::now() const {
    WallClock c;
    {
        // The clock is copied out and called without the lock, so a clock that itself sets a hook
        // cannot deadlock.
        std::lock_guard lk(hooks_mutex_);
        c = wall_clock_;
    }
    return c ? c() : system_wall_clock();
}

void ZeroMQPubSubEndpoint::set_on_heartbeat(HeartbeatHandler handler) {
    std::lock_guard lk(hooks_mutex_);
    on_heartbeat_ = std::move(handler);
}

void ZeroMQPubSubEndpoint::set_wall_clock(WallClock clock) {
    std::lock_guard lk(hooks_mutex_);
    wall_clock_ = std::move(clock);
}

std::string ZeroMQPubSubEndpoint::encoded_topic(std::int64_t index, const std::string& name) {
    {
        std::lock_guard lk(cache_mutex_);
        auto it = encoding_cache_.find(std::make_pair(index, name));
        if (it != encoding_cache_.end()) return it->second;
    }
    std::string topic = topic_frame(index, name);
    // The lock was free while the topic was built, so two threads may both have built it; they
    // store equal bytes and the later store changes nothing. An index out of range has thrown
    // before this point and is not cached.
    std::lock_guard lk(cache_mutex_);
    encoding_cache_.insert_or_assign(std::make_pair(index, name), topic);
    return topic;
}

void ZeroMQPubSubEndpoint::take_credit() {
    // A PUB socket learns what its subscribers' queues have taken only when
    // it processes its commands, which a send does at most every millisecond
    // or so. In a fast burst it would count messages long delivered as still
    // queued and drop publications below the high-water mark; reading the
    // socket's events processes the commands first. That costs a system
    // call, so it is done when the last time is a little while ago: after
    // a pause (a new burst), or every so often in a steady stream, which
    // keeps the count at most that little while's messages behind.
    const auto now = std::chrono::steady_clock::now();
    // The stamp moves only when the events are read, not at each call: calls at 0, 30 and 60
    // microseconds read them at 0 and at 60.
    if (now - last_credit_ < std::chrono::microseconds(50)) return;
    last_credit_ = now;
    if (pub_.handle() != nullptr) (void)pub_.get(::zmq::sockopt::events);
}

void ZeroMQPubSubEndpoint::send_message(const std::string& name, Message& message,
                                        const Channel& channel) {
    send_message(name, message, &channel, channel_text(channel));
}

void ZeroMQPubSubEndpoint::send_message(const std::string& name, Message& message,
                                        const void* channel, const std::string& text) {
    const auto index = index_of(channel);
    if (!index) {
        log().error("Unknown index for channel {}", text);
        return;
    }
    const std::string topic = encoded_topic(*index, name);
    // Written whole before anything is queued.
    const std::string body = publication_body(message);
    std::lock_guard lk(send_lock_);
    // Taken under the send lock, so the times kept in `_last_sent` follow the order in which the
    // messages are queued.
    const double t = now();
    take_credit();
    // A PUB socket drops a message for a subscriber whose queue is full instead of waiting, so the
    // results of the sends are not looked at.
    pub_.send(::zmq::buffer(topic), ::zmq::send_flags::dontwait | ::zmq::send_flags::sndmore);
    pub_.send(::zmq::buffer(identity_), ::zmq::send_flags::dontwait | ::zmq::send_flags::sndmore);
    pub_.send(::zmq::buffer(body), ::zmq::send_flags::dontwait);
    // Reached only after the three sends have passed, so a send that throws leaves both entries as
    // they were. The period is in milliseconds and needs the old time, so it comes before the
    // overwrite below: last 10.0 and now 10.25 give 250.0. Without an earlier time no period is
    // set.
    if (auto last = message.number_entry("_last_sent"))
        message.set_entry("_period", Json((t - *last) * 1000.0));
    message.set_entry("_last_sent", Json(t));
}

void ZeroMQPubSubEndpoint::send_heartbeat(const std::string& node_name_json_bytes) {
    // Built once, at the first heartbeat of the process, and shared by all endpoints, as it
    // depends on constants only.
    static const std::string topic = topic_frame(kHeartbeatIndex, kHeartbeatName);
    std::lock_guard lk(send_lock_);
    take_credit();
    pub_.send(::zmq::buffer(topic), ::zmq::send_flags::dontwait | ::zmq::send_flags::sndmore);
    pub_.send(::zmq::buffer(identity_), ::zmq::send_flags::dontwait | ::zmq::send_flags::sndmore);
    pub_.send(::zmq::buffer(node_name_json_bytes), ::zmq::send_flags::dontwait);
}

void ZeroMQPubSubEndpoint::read_lazy(NBXReader& nbx_reader) {
    // The hooks are copied once per call: one set during a batch takes effect at the next call,
    // and the handler runs without hooks_mutex_, so it may set hooks itself.
    HeartbeatHandler on_heartbeat;
    WallClock clock;
    {
        std::lock_guard lk(hooks_mutex_);
        on_heartbeat = on_heartbeat_;
        clock = wall_clock_;
    }
    sub_.drain(kReadBatch, [&](std::vector<std::string>& frames) {
        if (frames.size() != 3)
            throw ValueError(fmt::format("bus message of {} frames instead of 3", frames.size()));
        // A node never delivers its own publications or heartbeats.
        if (frames[1] == identity_) return;
        std::pair<std::uint16_t, std::string> topic;
        bool cached = false;
        {
            std::lock_guard lk(cache_mutex_);
            // The key is the raw frame, index bytes included, so equal names on two channels have
            // separate entries.
            auto it = decoding_cache_.find(frames[0]);
            if (it != decoding_cache_.end()) {
                topic = it->second;
                cached = true;
            }
        }
        if (!cached) {
            // Decoding runs outside the lock. A malformed topic throws here, before it is cached,
            // so a later message with the same topic is refused again.
            topic = decode_topic(frames[0]);
            std::lock_guard lk(cache_mutex_);
            decoding_cache_.insert_or_assign(frames[0], topic);
        }
        const double t = clock ? clock() : system_wall_clock();
        // Handled before the channel lookup, since a heartbeat belongs to no message record.
        if (topic.second == kHeartbeatName) {
            if (on_heartbeat) on_heartbeat(frames[2], t);
            return;
        }
        // An index without a channel, or a name its channel does not have, is skipped silently,
        // while a malformed message raises an error.
        const void* channel = channel_at(topic.first);
        if (!channel) return;
        MessagePtr record = message_of(channel, topic.second);
        if (!record) return;
        // The body can be moved out because nothing after this reads frames[2].
        nbx_reader.update_message(record, t, &decode_json_body, std::move(frames[2]));
    });
}

void ZeroMQPubSubEndpoint::reset_cache() {
    // Both caches are emptied under one lock, so no thread finds one cleared and the other still
    // filled.
    std::lock_guard lk(cache_mutex_);
    decoding_cache_.clear();
    encoding_cache_.clear();
}

std::size_t ZeroMQPubSubEndpoint::decoding_cache_size() const {
    std::lock_guard lk(cache_mutex_);
    return decoding_cache_.size();
}

std::pair<int, int> ZeroMQPubSubEndpoint::lingers() {
    int pub;
    {
        std::lock_guard lk(send_lock_);
        pub = pub_.get(::zmq::sockopt::linger);
    }
    return {pub,
            sub_.with_socket([](::zmq::socket_t& s) { return s.get(::zmq::sockopt::linger); })};
}

void ZeroMQPubSubEndpoint::close(int linger) {
    {
        // The send lock keeps the close from falling between the frames of a message that another
        // thread is sending.
        std::lock_guard lk(send_lock_);
        if (pub_.handle() != nullptr) {
            pub_.set(::zmq::sockopt::linger, linger);
            pub_.close();
        }
    }
    // Done outside the send lock, as the SUB side has a mutex of its own.
    sub_.close(linger);
}

}  // namespace nerio::nbx::zmq
