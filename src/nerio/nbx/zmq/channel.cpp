/*
 * Sends a channel's messages through the publish/subscribe endpoint and lets two nodes meet at a
 * barrier through remote calls. On a router endpoint the channel owns the barrier: a local
 * barrier() and a remote request both end in serve_barrier and release each other. On a dealer
 * endpoint barrier() is a remote call instead, and with neither the barrier methods throw
 * AttributeError. Requests reach the channel through a guard shared with the installed dispatcher,
 * which lets the destructor shut out new requests and wait for a running one.
 */
#include "nerio/nbx/zmq/channel.hpp"

#include <fmt/format.h>

#include <cmath>

#include "nerio/nbx/json.hpp"

namespace nerio::nbx::zmq {

namespace {

constexpr double kDefaultBarrierTimeout = 2.0;

std::string text_of(const Json& v) {
    return v.is_string() ? v.get<std::string>() : json::dumps(v);
}

// The arguments of a remote request bound to the parameter names of the
// function, as a call would bind them.
std::vector<std::optional<Json>> bind_params(const char* func,
                                             const std::vector<std::string>& names,
                                             const Json& params) {
    // Parameters not given stay empty, so the caller can put in its default. A JSON null that was
    // given counts as bound and goes on to the value checks.
    std::vector<std::optional<Json>> bound(names.size());
    if (params.is_array()) {
        // Both counts in the text include the object itself: three values for barrier's two names
        // give "takes 3 positional arguments but 4 were given".
        if (params.size() > names.size())
            throw TypeError(fmt::format("{}() takes {} positional argument{} but {} were given",
                                        func, names.size() + 1, names.empty() ? "" : "s",
                                        params.size() + 1));
        for (std::size_t i = 0; i < params.size(); ++i) bound[i] = params[i];
    } else if (params.is_object()) {
        for (const auto& [key, value] : params.items()) {
            std::size_t i = 0;
            while (i < names.size() && names[i] != key) ++i;
            if (i == names.size())
                throw TypeError(
                    fmt::format("{}() got an unexpected keyword argument '{}'", func, key));
            bound[i] = value;
        }
    } else {
        throw Error("Wrong format for parameters");
    }
    return bound;
}

std::string checked_topic(const Json& v) {
    if (!v.is_string())
        throw ValueError(fmt::format("barrier topic must be a text, not {}", json::dumps(v)));
    return v.get<std::string>();
}

double checked_timeout(const Json& v) {
    // JSON booleans and numeric strings are not numbers here and are refused. Zero is accepted.
    const bool number = v.is_number_integer() || v.is_number_unsigned() || v.is_number_float();
    const double t = number ? v.get<double>() : 0.0;
    if (!number || !std::isfinite(t) || t < 0)
        throw ValueError(
            fmt::format("barrier_timeout must be a finite number of seconds, 0 or more, not {}",
                        json::dumps(v)));
    return t;
}

}  // namespace

const ChannelClass& ZMQChannel::channel_class() {
    static const ChannelClass cls("ZMQChannel", &Channel::channel_class(),
                                  {"reset", "_map_message_to_wire", "_send_message",
                                   "_rpc_dispatcher", "barrier", "abort_barrier"});
    return cls;
}

// The channel is registered first, so if that throws, no dispatcher pointing to it has been
// installed.
ZMQChannel::ZMQChannel(RpcEndpoint rpc_endpoint, ZeroMQPubSubEndpoint& pubsub_endpoint,
                       std::int64_t index, std::vector<Source> maps, const ChannelClass& cls)
    : Channel(cls, std::move(maps)), rpc_(rpc_endpoint), pubsub_(pubsub_endpoint) {
    pubsub_.register_channel(index, *this);
    if (auto* router = std::get_if<ZeroMQRouterEndpoint*>(&rpc_)) {
        // Two parties: the local caller and the one behind the remote request.
        barrier_ = std::make_unique<ThreadBarrier>(2, kDefaultBarrierTimeout);
        // The installed dispatcher shares ownership of the guard, so a copy of it still running
        // can lock the guard after the channel is gone.
        dispatch_ = std::make_shared<DispatchGuard>();
        dispatch_->channel = this;
        (*router)->set_dispatcher(GuardedDispatch{dispatch_});
    }
}

ZMQChannel::~ZMQChannel() {
    auto* router = std::get_if<ZeroMQRouterEndpoint*>(&rpc_);
    if (!router) return;
    (*router)->reset_dispatcher_if([this](const ZeroMQRouterEndpoint::Dispatcher& installed) {
        // Only this channel's own dispatcher is removed; one that another channel has installed
        // since stays.
        const auto* own = installed.target<GuardedDispatch>();
        return own != nullptr && own->guard == dispatch_;
    });
    std::unique_lock lk(dispatch_->mutex);
    // A dispatch that took the old dispatcher and has not entered yet
    // finds no channel and answers as the default dispatcher does.
    dispatch_->channel = nullptr;
    if (dispatch_->active == 0) return;
    lk.unlock();
    // The dispatch in progress may wait at the barrier: it fails at once,
    // and so does a wait it has not begun yet (the barrier stays broken).
    barrier_->abort();
    lk.lock();
    // The channel is being destroyed from within its own dispatch. Waiting for that dispatch to
    // leave would never end.
    if (dispatch_->thread == std::this_thread::get_id()) return;
    dispatch_->left.wait(lk, [&] { return dispatch_->active == 0; });
}

Json ZMQChannel::GuardedDispatch::operator()(const Json& request) const {
    ZMQChannel* channel;
    {
        // Reading the channel and counting the entry happen under one lock. So the destructor
        // either sees the dispatch as active and waits for it, or has already cleared the pointer,
        // and the dispatch never enters.
        std::lock_guard lk(guard->mutex);
        channel = guard->channel;
        if (!channel) return ZeroMQRouterEndpoint::empty_dispatcher(request);
        ++guard->active;
        guard->thread = std::this_thread::get_id();
    }
    // A destructor does the leaving, so the count also drops when rpc_dispatcher throws; otherwise
    // the channel's destructor would wait forever.
    struct Leave {
        DispatchGuard& guard;
        ~Leave() {
            {
                std::lock_guard lk(guard.mutex);
                --guard.active;
            }
            guard.left.notify_all();
        }
    } leave{*guard};
    return channel->rpc_dispatcher(request);
}

void ZMQChannel::reset(const std::vector<std::string>& except,
                       const std::vector<std::string>& only) {
    Channel::reset(except, only);
    // Done whatever `except` and `only` select. It also repairs a barrier broken by a time-out or
    // an abort.
    if (barrier_) barrier_->reset();
}

// Throws because send_message hands the message itself to the endpoint, so no wire form is made
// here.
Json ZMQChannel::map_message_to_wire(const Message&) {
    throw NotImplementedError("the publish/subscribe endpoint makes the wire form");
}

void ZMQChannel::send_message(const std::string& name) {
    MessagePtr message = messages()->at(name);
    pubsub_.send_message(name, *message, *this);
}

// Serves two functions by name and refuses others. The reply to "barrier" is made only after the
// rendezvous, so its arrival tells the remote caller that both parties have met; a failed wait
// leaves as an exception instead.
Json ZMQChannel::rpc_dispatcher(const Json& request) {
    if (!request.is_object()) throw TypeError("an RPC request must be a JSON object");
    auto it = request.find("request");
    if (it == request.end()) throw KeyError("request");
    const std::string func = text_of(*it);
    if (func != "barrier" && func != "abort_barrier") throw Error("Function " + func + " unknown");
    // Absent parameters count as an empty list, while a null given explicitly is refused by
    // bind_params.
    const Json params = request.contains("params") ? request.at("params") : Json::array();
    if (func == "barrier") {
        auto bound = bind_params("barrier", {"topic", "barrier_timeout"}, params);
        const std::string topic = bound[0] ? checked_topic(*bound[0]) : std::string();
        const double timeout = bound[1] ? checked_timeout(*bound[1]) : kDefaultBarrierTimeout;
        serve_barrier(topic, timeout);
    } else {
        // Called for its check alone: with no names to bind, any argument throws.
        bind_params("abort_barrier", {}, params);
        abort_barrier();
    }
    return Json::object({{"reply", nullptr}});
}

void ZMQChannel::no_barrier(const char* name) const {
    throw AttributeError(fmt::format("'{}' object has no attribute '{}'", klass().name(), name));
}

void ZMQChannel::barrier(const std::string& topic, const Json& barrier_timeout) {
    if (auto* dealer = std::get_if<ZeroMQDealerEndpoint*>(&rpc_)) {
        // Checked before anything is sent, so a bad time-out fails here without a remote call. The
        // call itself gets one second more than the barrier, 3 s for a barrier of 2 s, which
        // leaves time for the remote side's own time-out error to come back.
        const double timeout = checked_timeout(barrier_timeout);
        (*dealer)->call(
            "barrier", CallArgs{{}, {{"topic", Json(topic)}, {"barrier_timeout", barrier_timeout}}},
            timeout + 1);
        return;
    }
    if (!barrier_) no_barrier("barrier");
    serve_barrier(topic, checked_timeout(barrier_timeout));
}

// The first party sets the topic and the second must name the same one. If the first waits with
// "a" and another asks for "b", the second gets the RuntimeError without being counted at the
// barrier, and the first goes on waiting.
void ZMQChannel::serve_barrier(const std::string& topic, double timeout) {
    {
        // Released before the wait; otherwise the second party could not get past this check to
        // complete the rendezvous.
        std::lock_guard lk(topic_mutex_);
        if (!barrier_topic_) {
            barrier_topic_ = topic;
        } else if (*barrier_topic_ != topic) {
            throw RuntimeError("A barrier is already running with topic " + *barrier_topic_ +
                               " (was asking for " + topic + ")");
        }
    }
    try {
        barrier_->wait(timeout);
    } catch (...) {
        // The topic is dropped on failure too, or the next barrier with another topic would be
        // refused.
        std::lock_guard lk(topic_mutex_);
        barrier_topic_.reset();
        throw;
    }
    std::lock_guard lk(topic_mutex_);
    barrier_topic_.reset();
}

void ZMQChannel::abort_barrier() {
    if (auto* dealer = std::get_if<ZeroMQDealerEndpoint*>(&rpc_)) {
        (*dealer)->abort_call();
        return;
    }
    if (!barrier_) no_barrier("abort_barrier");
    // The barrier stays broken after this, so later waits fail at once until reset() is called.
    barrier_->abort();
    std::lock_guard lk(topic_mutex_);
    barrier_topic_.reset();
}

std::optional<std::string> ZMQChannel::barrier_topic() const {
    std::lock_guard lk(topic_mutex_);
    return barrier_topic_;
}

}  // namespace nerio::nbx::zmq
