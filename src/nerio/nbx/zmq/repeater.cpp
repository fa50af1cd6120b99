/*
 * Forwards messages between publishers and subscribers through a ZeroMQ proxy on a thread of its
 * own. prepare makes and binds the sockets, start leaves all but control_out_ to the device
 * thread, and stop sends a command through control_out_ and joins. A ZeroMQ socket must not be
 * used by two threads at once, so close touches the device's sockets only after that join.
 */
#include "nerio/nbx/zmq/repeater.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/scope.hpp"

namespace nerio::nbx::zmq {

namespace {
// In-process names must be unique within a context, and repeaters share one, so each takes the
// next number: 0, then 1.
std::string control_address() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("inproc://nerio-repeater-control-{}", counter.fetch_add(1));
}
}  // namespace

ZeroMQBusRepeater::ZeroMQBusRepeater(std::string pub_endpoint, std::string sub_endpoint,
                                     std::string inproc_prefix)
    : context_(shared_context()),
      inproc_pub_(fmt::format("inproc://{}pub", inproc_prefix)),
      inproc_sub_(fmt::format("inproc://{}sub", inproc_prefix)) {
    in_binds_ = {std::move(sub_endpoint), inproc_sub_};
    out_binds_ = {std::move(pub_endpoint), inproc_pub_};
    prepare();
}

ZeroMQBusRepeater::~ZeroMQBusRepeater() {
    try {
        close(0);
    } catch (...) {
        // The device is gone either way; a destructor reports nothing.
    }
}

void ZeroMQBusRepeater::prepare() {
    ins_.emplace(*context_, ::zmq::socket_type::xsub);
    outs_.emplace(*context_, ::zmq::socket_type::xpub);
    try {
        for (const auto& a : in_binds_) ins_->bind(a);
        for (const auto& a : out_binds_) outs_->bind(a);
        mons_.emplace(*context_, ::zmq::socket_type::pub);
        const std::string control = control_address();
        control_in_.emplace(*context_, ::zmq::socket_type::pair);
        control_in_->bind(control);
        control_out_.emplace(*context_, ::zmq::socket_type::pair);
        control_out_->connect(control);
    } catch (...) {
        // When the constructor fails the destructor does not run, so the sockets made so far are
        // closed here; those not yet made are empty and skipped.
        close_sockets(0);
        throw;
    }
}

void ZeroMQBusRepeater::run_device() {
    try {
        ::zmq::proxy_steerable(::zmq::socket_ref(*ins_), ::zmq::socket_ref(*outs_),
                               ::zmq::socket_ref(*mons_), ::zmq::socket_ref(*control_in_));
    } catch (const ::zmq::error_t&) {
        // The context was terminated or a socket closed: the end of the
        // forwarding, not a failure.
    }
}

void ZeroMQBusRepeater::device_body() {
    // Runs on return and on an exception alike. done_ is set before the sockets close, so a stop
    // that sees it sends no command.
    const utils::ScopeExit finish{[this] {
        done_.store(true);
        // The device's own sockets, closed on the thread that used them.
        for (auto* s : {&ins_, &outs_, &mons_, &control_in_})
            if (*s) (*s)->close();
    }};
    run_device();
}

void ZeroMQBusRepeater::start() {
    // thread_ is never reset, so an instance runs only once, even after stop.
    if (thread_) throw RuntimeError("cannot start the bus repeater: it was started before");
    if (!ins_ || !control_in_) throw RuntimeError("the repeater is closed");
    thread_ = std::make_unique<utils::EasyThread>([this] { device_body(); },
                                                  std::string("NBX Bus Repeater"));
    thread_->start();
}

void ZeroMQBusRepeater::join(std::optional<double> timeout) {
    if (thread_) thread_->join(timeout);
}

bool ZeroMQBusRepeater::is_alive() const {
    return thread_ && thread_->is_alive();
}

void ZeroMQBusRepeater::stop() {
    if (!thread_) return;
    if (thread_->is_alive() && !done_.load()) {
        // Keeps close_sockets from closing control_out_ during the send, and two callers of stop
        // from using it at once.
        std::lock_guard lk(control_mutex_);
        if (control_out_) {
            try {
                control_out_->send(::zmq::str_buffer("TERMINATE"), ::zmq::send_flags::dontwait);
            } catch (const ::zmq::error_t&) {
                // Context already terminated: the device ends by itself.
            }
        }
    }
    thread_->join();
}

void ZeroMQBusRepeater::close(int linger) {
    stop();
    close_sockets(linger);
}

void ZeroMQBusRepeater::close_sockets(std::optional<int> linger) {
    std::lock_guard lk(control_mutex_);
    // After a run the device has closed its four sockets and only control_out_ is left; without a
    // run, the sockets that were made are still open here. A closed one has a null handle and
    // would refuse the linger option, which has to be set before close.
    for (auto* s : {&ins_, &outs_, &mons_, &control_in_, &control_out_}) {
        if (*s && (*s)->handle() != nullptr) {
            if (linger) (*s)->set(::zmq::sockopt::linger, *linger);
            (*s)->close();
        }
    }
}

}  // namespace nerio::nbx::zmq
