// Remote calls over DEALER (client) and ROUTER (server) sockets.
//
// Wire: a request is one JSON frame from the client; the server's ROUTER
// sees the client's routing identity and that frame, and answers with the
// identity and one JSON frame (the reply, or an error reply). Replies are
// matched to calls by order alone, so a client serves one call at a time.
// Nothing on the wire tells a reply that comes after its call gave up from
// the next call's own; so a connected client whose call gave up with its
// request sent (reply time-out, abort) goes on with a new socket. The
// server sees a new routing identity, and the late reply goes to the old
// one, which is gone, so the server's ROUTER drops it. A bound client has
// peers connected to it and keeps its socket: a late reply that comes
// before its next call is dropped by that call's flush, as always.
//
// Threads: the ZeroMQ endpoint reader waits on each endpoint's descriptor
// and runs read_lazy, which only moves what arrived into a queue; the
// caller's thread (client) and the dispatcher thread "NBX ZMQ RPC
// Dispatcher" (server) take it from there and send. The socket itself is
// used under its lock by one thread at a time (see PolledSocket); each
// don't-wait attempt reports its refusal (EAGAIN) to the sending thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zmq.hpp>

#include "nerio/nbx/zmq/aio.hpp"
#include "nerio/nbx/zmq/base_endpoint.hpp"
#include "nerio/nbx/zmq/polled_socket.hpp"
#include "nerio/nbx/zmq/queue.hpp"
#include "nerio/nbx/zmq/reader.hpp"
#include "nerio/nbx/zmq/rpc.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::nbx::zmq {

inline constexpr std::string_view kSendTimeoutText =
    "Timeout while trying to send RPC call. It seems no one is listening.";
inline constexpr std::string_view kReplyTimeoutText =
    "Timeout while waiting for RPC reply. It seems no one is responding.";

class ZeroMQDealerEndpoint : public ZeroMQBaseEndpoint, public ZeroMQPollableEndpoint {
  public:
    // Binds (LINGER 0) or connects (ZeroMQ's default linger) a DEALER
    // socket; the ZeroMQ error of a failed bind or connect passes on.
    ZeroMQDealerEndpoint(const std::string& peer_endpoint, bool bind, ContextPtr context = nullptr);
    ~ZeroMQDealerEndpoint() override;

    // Calls `func` on the server and returns its reply's result. `timeout`
    // in seconds; negative: no limit. TimeoutError with kSendTimeoutText or
    // kReplyTimeoutText, RuntimeError "RPC call aborted", the rebuilt
    // RPCError of an error reply, the JSON writer's error for arguments it
    // cannot write (nothing sent), a ZeroMQ error of the send.
    Json call(std::string_view func, const CallArgs& params = {}, double timeout = -1);
    // The asynchronous twin: a coroutine with the same steps and outcomes,
    // whose pauses between send attempts and whose reply wait do not block
    // its event loop (with a negative time-out the send still waits on the
    // loop's thread). Needs an AsyncReplyQueue installed with set_queue
    // (TypeError otherwise).
    Task<Json> call_aio(std::string func, CallArgs params = {}, double timeout = -1);

    // Replaces the reply queue.
    void set_queue(std::shared_ptr<ReplyQueue> queue);
    // Drops every entry of the reply queue.
    void flush_queue();
    // Makes the pending call (or, with none pending, nothing: the next
    // call flushes the mark) fail with "RPC call aborted".
    void abort_call();

    // A descriptor readable while a reply may be waiting.
    PollItem fd_in() override;
    // Receives the replies that are there (at most kReadBatch) without
    // waiting and queues them. A reply of more than one frame, or one that
    // is not JSON, is consumed and refused (ValueError); nothing is queued
    // for it, and the replies behind it are read at the next call.
    void read_lazy(NBXReader& nbx_reader) override;

    // Closes the socket with `linger` milliseconds (0 drops unsent frames).
    void close(int linger = 0);
    // The socket's LINGER option (milliseconds; -1: without limit).
    int linger();

    // How long a refused send waits before the next attempt (seconds).
    static constexpr double retry_pause = 0.1;

  private:
    std::shared_ptr<ReplyQueue> queue() const;
    // After a call that gave up with its request sent.
    void drop_late_reply();
    // The request's one frame; replies left over from earlier calls dropped.
    std::string request_frame(std::string_view func, const CallArgs& params);
    // Sends `frame`, waiting as long as ZeroMQ refuses it.
    void send_waiting(const std::string& frame);
    // The end of a call whose reply did not come in time.
    [[noreturn]] void reply_timed_out();
    // The call's result from what the reply queue gave (none: aborted).
    Json take_reply(const std::optional<Json>& entry);

    std::string peer_endpoint_;
    bool bind_;
    detail::PolledSocket dealer_;
    mutable std::mutex queue_mutex_;
    std::shared_ptr<ReplyQueue> queue_;
};

class ZeroMQRouterEndpoint : public ZeroMQBaseEndpoint,
                             public ZeroMQPollableEndpoint,
                             public utils::EasyThread {
  public:
    using Dispatcher = std::function<Json(const Json& request)>;

    // The socket bound (LINGER 0) or connected; the dispatcher thread made,
    // not started; the default dispatcher installed.
    ZeroMQRouterEndpoint(const std::string& peer_endpoint, bool bind, ContextPtr context = nullptr);
    ~ZeroMQRouterEndpoint() override;

    // Installs the answering function; the next request taken uses it.
    void set_dispatcher(Dispatcher dispatcher);
    // Puts the default dispatcher back when `is_own` holds for the one in
    // place, tested and replaced under one hold of the lock: an owner that
    // goes away takes back its own dispatcher, never one installed after
    // it. True when it did.
    bool reset_dispatcher_if(const std::function<bool(const Dispatcher&)>& is_own);
    // The default dispatcher: logs "Received call with data %s in empty
    // dispatcher" with the request's text, answers {"reply": null}.
    static Json empty_dispatcher(const Json& data);

    // A descriptor readable while a request may be waiting.
    PollItem fd_in() override;
    // Receives the requests that are there (identity frame and request
    // frame; at most kReadBatch) without waiting and queues them. A message
    // of another shape, or a request that is not JSON, is consumed whole
    // and refused (ValueError); the requests behind it are read at the
    // next call.
    void read_lazy(NBXReader& nbx_reader) override;

    // Ends the dispatcher thread: clears the run flag, wakes the thread
    // with a stop mark, then EasyThread's stop. Requests queued behind the
    // one in hand stay unanswered.
    void stop(bool join = true) override;
    void close(int linger = 0);
    // The socket's LINGER option (milliseconds; -1: without limit).
    int linger();

    // Requests received and not taken by the dispatcher yet.
    std::size_t pending_requests() const { return queue_.size(); }

  private:
    void dispatcher_run();
    Dispatcher dispatcher() const;

    detail::PolledSocket router_;
    mutable std::mutex dispatcher_mutex_;
    Dispatcher dispatcher_;
    // (identity, request); an empty identity is the stop mark.
    BlockingQueue<std::pair<std::optional<std::string>, Json>> queue_;
};

}  // namespace nerio::nbx::zmq
