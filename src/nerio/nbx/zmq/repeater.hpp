// ZeroMQBusRepeater: the bus hub. Publications and heartbeats that nodes
// send to its input side (XSUB) go out whole and unchanged on its output
// side (XPUB), and the subscribers' subscriptions travel back, so nodes
// whose publish/subscribe endpoints connect reach one another through one
// pair of addresses. Each side is also bound to an in-process address of
// the shared context, for endpoints of the same process. Every message of
// either direction is also copied to the capture socket `mons` (a PUB
// socket bound nowhere unless its owner binds it before start()).
//
// The forwarding runs on a background thread of its own. It ends when the
// shared context is terminated (quietly: `done` becomes true and the
// thread closes the sockets it owns), or when the owner stops it (stop(),
// close() and the destructor send the proxy its stop command over an
// in-process control pair, then wait for the thread).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "nerio/nbx/zmq/context.hpp"
#include "nerio/utils/threads.hpp"

namespace nerio::nbx::zmq {

class ZeroMQBusRepeater {
  public:
    // Binds the input side to `sub_endpoint` then to inproc://<prefix>sub,
    // the output side to `pub_endpoint` then to inproc://<prefix>pub, all on
    // the shared context; the ZeroMQ error of a failed bind passes on.
    // Does not start the thread.
    ZeroMQBusRepeater(std::string pub_endpoint, std::string sub_endpoint,
                      std::string inproc_prefix = "repeater-");
    ~ZeroMQBusRepeater();
    ZeroMQBusRepeater(const ZeroMQBusRepeater&) = delete;
    ZeroMQBusRepeater& operator=(const ZeroMQBusRepeater&) = delete;

    const std::string& inproc_pub() const { return inproc_pub_; }
    const std::string& inproc_sub() const { return inproc_sub_; }

    // The three device sockets; for use before start() only (for example
    // to bind the capture socket somewhere).
    ::zmq::socket_t& ins() { return *ins_; }
    ::zmq::socket_t& outs() { return *outs_; }
    ::zmq::socket_t& mons() { return *mons_; }

    // Runs the proxy on this thread until it ends: a ZeroMQ error (context
    // terminated, socket closed) or the stop command end it quietly; any
    // other error passes on.
    void run_device();

    // Starts the background thread. RuntimeError when started before.
    void start();
    // Waits for the thread's end, at most `timeout` seconds when given.
    void join(std::optional<double> timeout = std::nullopt);
    // Ends a running proxy and waits for its thread; nothing otherwise.
    void stop();
    // Stops a running device, then closes the sockets still open with
    // `linger` milliseconds.
    void close(int linger = 0);

    // True once the device's run has ended.
    bool done() const { return done_.load(); }
    bool is_alive() const;

  private:
    void prepare();
    void device_body();
    void close_sockets(std::optional<int> linger);

    ContextPtr context_;
    std::string inproc_pub_;
    std::string inproc_sub_;
    std::vector<std::string> in_binds_;
    std::vector<std::string> out_binds_;
    std::optional<::zmq::socket_t> ins_;
    std::optional<::zmq::socket_t> outs_;
    std::optional<::zmq::socket_t> mons_;
    // The control pair: the device's end (used by the device thread) and
    // the owner's end (used under control_mutex_).
    std::optional<::zmq::socket_t> control_in_;
    std::optional<::zmq::socket_t> control_out_;
    std::mutex control_mutex_;
    std::atomic<bool> done_{false};
    std::unique_ptr<utils::EasyThread> thread_;
};

}  // namespace nerio::nbx::zmq
