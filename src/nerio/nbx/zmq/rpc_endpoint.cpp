/*
 * Carries a call from the client's thread to the server's dispatcher and the answer back, with a
 * queue at each end between the socket reader and the thread that works. read_lazy is what fills
 * both queues from the sockets, so a call gets its reply only while a reader runs it. A client
 * call flushes its reply queue, sends, then waits, and that order must hold because a reply
 * carries no call number. Sends never block inside ZeroMQ: a refused one is tried again after a
 * sleep. A call that gives up after sending also replaces a connected client's socket.
 */
#include "nerio/nbx/zmq/rpc_endpoint.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "nerio/utils/clock.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"
#include "nerio/utils/timeout.hpp"

namespace nerio::nbx::zmq {

namespace {

logging::Logger& log() {
    return logging::get_logger("nerio.nbx.zmq.endpoint");
}

// How often a send that must wait for ZeroMQ is tried again.
constexpr double kBlockingRetry = 0.005;

// Adapts a BlockingQueue to the ReplyQueue interface for blocking calls. An entry of nullopt is
// the abort mark, so an expired wait has to show itself as QueueEmpty, which call() catches, and
// not as an empty entry. It is no AsyncReplyQueue, so call_aio refuses it.
class DefaultReplyQueue : public ReplyQueue {
  public:
    void put_nowait(std::optional<Json> entry) override { q_.put_nowait(std::move(entry)); }
    std::optional<Json> get_nowait() override { return q_.get_nowait(); }
    std::optional<Json> get(std::optional<double> timeout) override { return q_.get(timeout); }
    void clear() override { q_.clear(); }

  private:
    BlockingQueue<std::optional<Json>> q_;
};

}  // namespace

// --- client ---------------------------------------------------------------------

ZeroMQDealerEndpoint::ZeroMQDealerEndpoint(const std::string& peer_endpoint, bool bind,
                                           ContextPtr context)
    : ZeroMQBaseEndpoint(std::move(context)),
      peer_endpoint_(peer_endpoint),
      bind_(bind),
      dealer_(open_socket(*zmq_context_, ::zmq::socket_type::dealer, peer_endpoint, bind)),
      queue_(std::make_shared<DefaultReplyQueue>()) {}

ZeroMQDealerEndpoint::~ZeroMQDealerEndpoint() {
    close(0);
}

// Hands out a shared copy, so a caller can wait on the queue without holding queue_mutex_, and a
// set_queue meanwhile cannot destroy the queue under it.
std::shared_ptr<ReplyQueue> ZeroMQDealerEndpoint::queue() const {
    std::lock_guard lk(queue_mutex_);
    return queue_;
}

// The queue must not be null, since its users dereference it unchecked. Swap it between calls
// only: a waiting call stays on the old queue while read_lazy puts replies into the new one.
void ZeroMQDealerEndpoint::set_queue(std::shared_ptr<ReplyQueue> queue) {
    std::lock_guard lk(queue_mutex_);
    queue_ = std::move(queue);
}

void ZeroMQDealerEndpoint::flush_queue() {
    queue()->clear();
}

// The mark only ends the wait for a reply. A call still trying to send does not look at the queue;
// once its frame is out, it takes the mark and fails then.
void ZeroMQDealerEndpoint::abort_call() {
    queue()->put_nowait(std::nullopt);
}

std::string ZeroMQDealerEndpoint::request_frame(std::string_view func, const CallArgs& params) {
    const Json request = create_rpc_data(func, params);
    // Flushing must come before the send: afterwards it could throw away this call's own reply,
    // and without it an old reply or abort mark would be taken as the answer.
    flush_queue();
    // Written whole before anything is queued: a value JSON cannot carry
    // fails the call here, with nothing sent.
    return wire_dumps(request);
}

void ZeroMQDealerEndpoint::send_waiting(const std::string& frame) {
    while (!dealer_.try_send({frame})) utils::system_clock().sleep(kBlockingRetry);
}

void ZeroMQDealerEndpoint::reply_timed_out() {
    drop_late_reply();
    throw TimeoutError(std::string(kReplyTimeoutText));
}

Json ZeroMQDealerEndpoint::take_reply(const std::optional<Json>& entry) {
    // Must precede parse_rpc_reply, which throws for an empty entry. A reply of JSON null is an
    // entry that did arrive, so it keeps the socket even though it is reported as aborted too.
    if (!entry) drop_late_reply();  // aborted: the reply may still come
    return parse_rpc_reply(entry);
}

// The time-out is applied twice, once to the send and once to the reply: with 2 seconds, a call
// sent at the last moment can take about 4 seconds before it fails.
Json ZeroMQDealerEndpoint::call(std::string_view func, const CallArgs& params, double timeout) {
    const std::string frame = request_frame(func, params);
    if (timeout >= 0) {
        bool sent = false;
        // With a time-out of 1 second and a retry_pause of 0.1 this makes about ten attempts. A
        // send that never succeeded leaves no reply to come, so the socket is kept.
        for ([[maybe_unused]] auto step : utils::timeout(timeout)) {
            if (dealer_.try_send({frame})) {
                sent = true;
                break;
            }
            utils::system_clock().sleep(retry_pause);
        }
        if (!sent) throw TimeoutError(std::string(kSendTimeoutText));
    } else {
        send_waiting(frame);
    }
    std::optional<Json> entry;
    try {
        // An empty time-out waits without limit, until a reply or an abort mark is queued.
        entry = queue()->get(timeout >= 0 ? std::optional<double>(timeout) : std::nullopt);
    } catch (const QueueEmpty&) {
        reply_timed_out();
    }
    return take_reply(entry);
}

void ZeroMQDealerEndpoint::drop_late_reply() {
    if (bind_) return;
    // The new socket is opened before replace is entered, so if opening throws, dealer_ has not
    // been touched.
    dealer_.replace(open_socket(*zmq_context_, ::zmq::socket_type::dealer, peer_endpoint_, false));
}

int ZeroMQDealerEndpoint::linger() {
    return dealer_.with_socket([](::zmq::socket_t& s) { return s.get(::zmq::sockopt::linger); });
}

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions; references could dangle once the caller has moved on.
Task<Json> ZeroMQDealerEndpoint::call_aio(std::string func, CallArgs params, double timeout) {
    // One queue is held for the whole call, since its loop drives the pauses and the final wait.
    // request_frame flushes the queue installed at that moment, which has to be this same one.
    auto q = std::dynamic_pointer_cast<AsyncReplyQueue>(queue());
    if (!q) throw TypeError("call_aio needs an asynchronous reply queue installed with set_queue");
    const std::string frame = request_frame(func, params);
    if (timeout >= 0) {
        bool sent = false;
        for ([[maybe_unused]] auto step : utils::timeout(timeout)) {
            if (dealer_.try_send({frame})) {
                sent = true;
                break;
            }
            co_await AsyncSleep{q->loop(), retry_pause};
        }
        if (!sent) throw TimeoutError(std::string(kSendTimeoutText));
    } else {
        send_waiting(frame);
    }
    std::optional<Json> entry;
    bool timed_out = false;
    try {
        entry = co_await q->get_async(timeout >= 0 ? std::optional<double>(timeout) : std::nullopt);
    } catch (const QueueEmpty&) {
        timed_out = true;
    }
    if (timed_out) reply_timed_out();
    co_return take_reply(entry);
}

PollItem ZeroMQDealerEndpoint::fd_in() {
    return PollItem{nullptr, dealer_.fd()};
}

void ZeroMQDealerEndpoint::read_lazy(NBXReader&) {
    // Fetched once, so a whole batch goes to one queue even if set_queue runs meanwhile.
    auto q = queue();
    dealer_.drain(kReadBatch, [&](std::vector<std::string>& frames) {
        if (frames.size() != 1)
            throw ValueError(fmt::format("RPC reply of {} frames instead of one", frames.size()));
        q->put_nowait(wire_loads(frames[0]));
    });
}

void ZeroMQDealerEndpoint::close(int linger) {
    dealer_.close(linger);
}

// --- server -----------------------------------------------------------------------

ZeroMQRouterEndpoint::ZeroMQRouterEndpoint(const std::string& peer_endpoint, bool bind,
                                           ContextPtr context)
    : ZeroMQBaseEndpoint(std::move(context)),
      utils::EasyThread([this] { dispatcher_run(); }, std::string("NBX ZMQ RPC Dispatcher")),
      router_(open_socket(*zmq_context_, ::zmq::socket_type::router, peer_endpoint, bind)),
      dispatcher_(&ZeroMQRouterEndpoint::empty_dispatcher) {}

ZeroMQRouterEndpoint::~ZeroMQRouterEndpoint() {
    // The thread uses this object's members: it ends before they go.
    stop(true);
    close(0);
}

void ZeroMQRouterEndpoint::set_dispatcher(Dispatcher dispatcher) {
    std::lock_guard lk(dispatcher_mutex_);
    dispatcher_ = std::move(dispatcher);
}

// is_own runs while dispatcher_mutex_ is held and that mutex is not recursive, so it must not call
// set_dispatcher or reset_dispatcher_if.
bool ZeroMQRouterEndpoint::reset_dispatcher_if(
    const std::function<bool(const Dispatcher&)>& is_own) {
    std::lock_guard lk(dispatcher_mutex_);
    if (!is_own(dispatcher_)) return false;
    dispatcher_ = &ZeroMQRouterEndpoint::empty_dispatcher;
    return true;
}

ZeroMQRouterEndpoint::Dispatcher ZeroMQRouterEndpoint::dispatcher() const {
    std::lock_guard lk(dispatcher_mutex_);
    return dispatcher_;
}

Json ZeroMQRouterEndpoint::empty_dispatcher(const Json& data) {
    // The call is a peer's: named by its start and its end when long.
    log().warning("Received call with data {} in empty dispatcher",
                  text::bare_or_quoted_cut(wire_dumps(data)));
    Json r = Json::object();
    // The null sits inside a reply object, so the client's call returns null. A bare null would
    // reach it as an aborted call.
    r["reply"] = nullptr;
    return r;
}

PollItem ZeroMQRouterEndpoint::fd_in() {
    return PollItem{nullptr, router_.fd()};
}

void ZeroMQRouterEndpoint::read_lazy(NBXReader&) {
    router_.drain(kReadBatch, [&](std::vector<std::string>& frames) {
        if (frames.size() != 2)
            throw ValueError(fmt::format("RPC request of {} frames instead of an identity and one",
                                         frames.size()));
        // Parsed before queueing, so the dispatcher thread gets well-formed JSON only and a parse
        // error surfaces on the reader's thread.
        Json request = wire_loads(frames[1]);
        queue_.put_nowait({std::move(frames[0]), std::move(request)});
    });
}

void ZeroMQRouterEndpoint::stop(bool join) {
    // The flag is cleared before the mark is queued. The other way round, the thread could take
    // the mark, still see the flag set, and block in get() with nothing left to wake it.
    is_running = false;
    queue_.put_nowait({std::nullopt, Json()});
    utils::EasyThread::stop(join);
}

void ZeroMQRouterEndpoint::dispatcher_run() {
    while (is_running.load()) {
        auto [identity, request] = queue_.get();
        // A stop mark carries no request; going back to the loop condition lets the cleared flag
        // end the thread.
        if (!identity) continue;
        Json reply;
        try {
            // dispatcher() returns a copy and the lock is released before the call, so a
            // dispatcher may install another one while it runs. It also means the former
            // dispatcher can still be busy with a request after set_dispatcher returns.
            reply = dispatcher()(request);
        } catch (const std::exception& e) {
            log().exception("Exception happened during dispatch of RPC call on our side");
            // The error becomes an ordinary answer: the client rebuilds it as an RPCError instead
            // of waiting for its time-out, and this thread goes on to the next request.
            reply = error_reply(e);
        }
        // Written whole before the identity is queued.
        const std::string text = wire_dumps(reply);
        while (!router_.try_send({*identity, text})) utils::system_clock().sleep(kBlockingRetry);
    }
}

void ZeroMQRouterEndpoint::close(int linger) {
    router_.close(linger);
}

int ZeroMQRouterEndpoint::linger() {
    return router_.with_socket([](::zmq::socket_t& s) { return s.get(::zmq::sockopt::linger); });
}

}  // namespace nerio::nbx::zmq
