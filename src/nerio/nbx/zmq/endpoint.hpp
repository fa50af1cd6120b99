// ZeroMQPubSubEndpoint: a node's publications and heartbeats out on a PUB
// socket, those of the other nodes in on a SUB socket.
//
// Bus wire format: every publication and heartbeat is one message of three
// frames:
//   1. topic: the channel index as 2 bytes little-endian, then the message
//      name in UTF-8 (a heartbeat: FF FF "__heartbeat__");
//   2. the sender's identity (UTF-8);
//   3. the body: the bus JSON object of the message's signal values (a
//      heartbeat: the bytes given, a node's name in double quotes).
// Index 3, name Status, identity CLI, Voltage 230 and Enabled true:
//   03 00 53 74 61 74 75 73 / 43 4C 49 / {"Voltage": 230, "Enabled": true}
//
// Sending (any thread): the body is written whole before the first frame
// is queued, so a value JSON cannot carry fails the send with nothing on
// the socket; one re-entrant lock keeps the three frames of each message
// together and covers the record's `_last_sent` and `_period` entries.
// Receiving (the reader thread): read_lazy takes one whole message, drops
// the node's own publications by the sender frame, hands heartbeats to the
// heartbeat handler and everything else, body unparsed, to the bus reader,
// which decodes it when the record is next read. A message of another
// shape (not three frames, a topic under two bytes, a name that is not
// UTF-8) is consumed whole and refused with ValueError; the next message
// is read correctly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "nerio/nbx/messages.hpp"
#include "nerio/nbx/zmq/base_endpoint.hpp"
#include "nerio/nbx/zmq/polled_socket.hpp"
#include "nerio/nbx/zmq/reader.hpp"

namespace nerio::nbx::zmq {

inline constexpr std::uint16_t kHeartbeatIndex = 65535;
inline constexpr std::string_view kHeartbeatName = "__heartbeat__";

// The topic frame of a channel index and message name; ValueError for an
// index outside 0..65535.
std::string topic_frame(std::int64_t index, std::string_view name);
// The (index, name) of a topic frame; ValueError for a frame under two
// bytes, UnicodeDecodeError for a name that is not strict UTF-8.
std::pair<std::uint16_t, std::string> decode_topic(std::string_view frame);
// The body of a publication: the signals' values as a bus JSON object.
std::string publication_body(const Message& message);

class ZeroMQPubSubEndpoint : public ZeroMQBaseEndpoint, public ZeroMQPollableEndpoint {
  public:
    using HeartbeatHandler = std::function<void(const std::string& data, double ts)>;
    using WallClock = std::function<double()>;

    // Subscribes to each filter (none: everything) before binding (LINGER
    // 0 on both sockets) or connecting (ZeroMQ's default linger); the
    // ZeroMQ error of a failed bind or connect passes on.
    ZeroMQPubSubEndpoint(const std::string& pub_endpoint, const std::string& sub_endpoint,
                         bool bind, const std::string& identity,
                         std::optional<std::vector<std::string>> sub_filter = std::nullopt,
                         ContextPtr context = nullptr);
    ~ZeroMQPubSubEndpoint() override;

    const std::string& identity() const { return identity_; }

    // A descriptor readable while a message may be waiting on the SUB side.
    PollItem fd_in() override;
    // Reads the messages that are there, up to kReadBatch; a malformed one
    // ends the batch with its error, and the rest is read at the next call.
    void read_lazy(NBXReader& nbx_reader) override;

    // Publishes `message`, named `name`, of the registered `channel`. An
    // unregistered channel: error log "Unknown index for channel %s",
    // nothing sent.
    void send_message(const std::string& name, Message& message, const Channel& channel);
    // The same for a channel given by its registration key and text.
    void send_message(const std::string& name, Message& message, const void* channel,
                      const std::string& channel_text);
    // Publishes a heartbeat whose body is `node_name_json_bytes`, unchanged.
    void send_heartbeat(const std::string& node_name_json_bytes);

    // Called on the reader thread with each heartbeat's body (bytes, not
    // decoded) and its time of receipt; does nothing by default.
    void set_on_heartbeat(HeartbeatHandler handler);
    // Seconds since the epoch (default: the system's wall clock).
    void set_wall_clock(WallClock clock);

    // Empties the decoding cache, then the encoding cache.
    void reset_cache();
    std::size_t decoding_cache_size() const;

    // Closes the PUB socket, then the SUB socket, with `linger` ms.
    void close(int linger = 0);
    // The LINGER options of the PUB and the SUB socket (milliseconds; -1:
    // without limit).
    std::pair<int, int> lingers();

  private:
    double now() const;
    std::string encoded_topic(std::int64_t index, const std::string& name);
    // Under send_lock_.
    void take_credit();

    std::string identity_;
    std::recursive_mutex send_lock_;
    std::chrono::steady_clock::time_point last_credit_{};  // under send_lock_
    ::zmq::socket_t pub_;
    detail::PolledSocket sub_;

    mutable std::mutex cache_mutex_;
    std::map<std::pair<std::int64_t, std::string>, std::string, std::less<>> encoding_cache_;
    std::map<std::string, std::pair<std::uint16_t, std::string>, std::less<>> decoding_cache_;

    mutable std::mutex hooks_mutex_;
    HeartbeatHandler on_heartbeat_;
    WallClock wall_clock_;
};

}  // namespace nerio::nbx::zmq
