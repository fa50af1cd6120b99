// AbstractApplication: the base of an application node on the bus.
//
// A concrete node builds its two ZeroMQ endpoints and hands them, with its
// name and the names of the nodes it requires, to this constructor, which
// ties the node into the process: it takes over SIGTERM, SIGINT and SIGQUIT
// (noted by the signal handler, acted upon on the main thread: the soft
// exit, or the hard exit when a soft exit was already attempted), becomes
// the executor's crash handler, names the process after the node (lower
// case), builds the bus reader ("NBX Callbacks") with the ZeroMQ endpoint
// reader and the heartbeat thread ("do_heartbeat-0.500"), and arranges the
// finalizers that close the endpoints and the ZeroMQ context. It starts no
// thread. main() runs the threads inside the executor and watches the
// required nodes' heartbeats on the calling thread.
//
// Exits: the soft exit stops the watch, shuts the executor down and waits
// for its threads (a second signal meanwhile goes the hard way), runs the
// finalizers newest first, logs the fatal line and throws
// nerio::ExitRequest with the signal exit status (0 unless the command
// running the node sets another), so the main thread's clean-up still runs
// on its way out. The hard exit does the same without waiting for the
// threads and ends the process at once with that status (after flushing
// stdout/stderr); once it has begun, it runs to its end and later signals
// are only noted. The fatal line names the status the process ends with.
//
// The node's threads end before the objects they call into: main() waits
// for them on every way out, while the derived node and its caller's locals
// still live (a base destructor would be too late for that).
//
// The node is process-wide: build it on the main thread, one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nerio/nbx/reader.hpp"
#include "nerio/nbx/zmq/endpoint.hpp"
#include "nerio/nbx/zmq/reader.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"
#include "nerio/utils/clock.hpp"

namespace brisolt::apps {

// Period of the heartbeat sender and of the heartbeat watch (seconds).
inline constexpr double HEARTBEAT_UPDATE = 0.5;
// A required node is connected while its last heartbeat is at most this old.
inline constexpr double HEARTBEAT_TIMEOUT = 1.0;

// The fatal line both exits write before the process ends with `status`:
// "Exiting with status 1".
std::string exit_line(int status);

// The node's remote-call endpoint (a router or a dealer) as the node uses it:
// read by the ZeroMQ reader and closed by a finalizer.
struct RpcEndpoint {
    std::shared_ptr<nerio::nbx::zmq::ZeroMQPollableEndpoint> endpoint;
    std::function<void()> close;

    RpcEndpoint(std::shared_ptr<nerio::nbx::zmq::ZeroMQRouterEndpoint> router);  // NOLINT
    RpcEndpoint(std::shared_ptr<nerio::nbx::zmq::ZeroMQDealerEndpoint> dealer);  // NOLINT
};

class AbstractApplication {
  public:
    using NodeStates = std::map<std::string, bool>;
    using Finalizer = std::function<void()>;

    // `node_name`: the node's unique name on the bus; `required_nodes`: the
    // nodes whose heartbeats make it "all connected" (may be empty).
    // `clock`: wall time and the watch's pause (tests pass a fake).
    AbstractApplication(std::string node_name, std::vector<std::string> required_nodes,
                        std::shared_ptr<nerio::nbx::zmq::ZeroMQPubSubEndpoint> pubsub_endpoint,
                        RpcEndpoint rpc_endpoint,
                        nerio::utils::Clock& clock = nerio::utils::system_clock());
    // Leaves the executor's crash callback empty, stops the bus reader's
    // threads and waits for them (they call into the node; main() has
    // already done so, a node whose main() never ran may still have them),
    // then gives the signals back. A signal during that wait ends the
    // process with the exit line and the signal exit status, without the
    // exit routine: its finalizers may belong to the part of the node
    // already destroyed.
    virtual ~AbstractApplication();
    AbstractApplication(const AbstractApplication&) = delete;
    AbstractApplication& operator=(const AbstractApplication&) = delete;

    const std::string& node_name() const { return node_name_; }
    const std::vector<std::string>& required_nodes() const { return required_nodes_; }

    // Runs the threads inside the executor and the watch on this thread.
    // Every way out stops the executor's and the bus reader's threads and
    // waits for them, then runs stop() and run_exit(), so that no thread
    // calls into the node or its caller once main() is left. A
    // Ctrl-C-kind interruption is logged and ends it normally; an ordinary
    // error is logged and passed on; an exit request is passed on. A
    // signal while the threads are waited for takes the soft exit after
    // the watch ended normally, else (the node is already ending) the
    // hard exit.
    void main();
    // Raises the run flag and runs the watch until stop().
    void start();
    // Lowers the run flag (any thread); the watch ends within one pass.
    virtual void stop();
    void add_finalizer(Finalizer finalizer);
    // The exit routine: every finalizer, newest first (an ordinary error is
    // logged "Error in a finalizer" and the next one runs).
    void run_exit();

    // The executor's crash callback: the last-resort callback, then SIGINT
    // to the own process (also when that callback fails; its error then
    // passes on). No SIGINT while main() waits for the threads of a node
    // that is already ending (it left its watch, by any way out): the crash
    // is logged and reported, and main() passes on its own error or returns
    // as it would have. The soft exit's own wait keeps the SIGINT.
    void thread_crashed_callback(nerio::utils::ManagedThread& thread);
    // Heartbeat hook of the publish/subscribe endpoint (ZeroMQ reader thread).
    void on_heartbeat(const std::string& data, double ts);
    // One heartbeat (heartbeat thread); an error is logged and swallowed.
    void do_heartbeat();
    // The heartbeat watch (see start()).
    void watch_heartbeat();
    void add_node_connection_callbacks(
        std::function<void()> all_nodes_connected_cb,
        std::function<void(const NodeStates&)> nodes_disconnected_cb);
    void set_last_resort_callback(std::function<void()> last_resort_cb);
    // Every required node connected as of the last watch pass (any thread).
    bool are_all_nodes_connected() const;
    void nbx_on_error(std::exception_ptr ex);
    void nbx_on_lagging(double tdiff);

    // The exits (main thread). soft: see above; throws ExitRequest with the
    // signal exit status.
    void signal_handler_soft(int signo);
    // hard: never returns; the process ends with the signal exit status.
    // Once it has begun, later signals are only noted and nothing thrown
    // (an exit request from a finalizer) leaves it.
    [[noreturn]] void signal_handler_hard(int signo);
    // The status both exits end the process with: 0 unless a command that
    // runs the node sets another (a run that a signal cut short before it
    // reached its goal has failed).
    void set_signal_exit_status(int status) noexcept { signal_exit_status_.store(status); }

    std::atomic<bool> is_running{false};

    nerio::nbx::ThreadedNBXReader& nbx_reader() { return *nbx_reader_; }
    nerio::nbx::zmq::ThreadedZeroMQReader& zmq_reader() { return *zmq_reader_; }
    nerio::nbx::zmq::ZeroMQPubSubEndpoint& pubsub_endpoint() { return *pubsub_endpoint_; }
    // The last time a heartbeat came from `wire_name`, if ever.
    std::optional<double> heartbeat_of(const std::string& wire_name) const;
    // This node's name on the wire: the name's raw UTF-8 bytes in double
    // quotes, nothing escaped.
    const std::string& wire_node_name() const { return wire_node_name_; }

  protected:
    // The executor's alive threads' names as a list text: ['A', 'B'].
    std::string remaining_threads_text() const;

  private:
    // Waits for every executor thread, then for the bus reader's own
    // threads, in steps; a signal meanwhile goes to `on_signal` with its
    // number.
    void wait_for_threads(const std::function<void(int)>& on_signal);
    // Tells the bus reader's threads to stop and waits for them in steps;
    // a signal meanwhile goes to `on_signal` with its number.
    void stop_bus_reader(const std::function<void(int)>& on_signal);
    // The hard exit, with or without the exit routine; ends the process.
    [[noreturn]] void end_process(int signo, bool with_exit_routine) noexcept;

    std::string node_name_;
    std::vector<std::string> required_nodes_;
    std::atomic<int> signal_exit_status_{0};
    std::shared_ptr<nerio::nbx::zmq::ZeroMQPubSubEndpoint> pubsub_endpoint_;
    RpcEndpoint rpc_endpoint_;
    nerio::utils::Clock& clock_;

    std::shared_ptr<nerio::nbx::ThreadedNBXReader> nbx_reader_;
    std::shared_ptr<nerio::nbx::zmq::ThreadedZeroMQReader> zmq_reader_;

    mutable std::mutex heartbeats_mutex_;
    std::map<std::string, double> heartbeats_;
    std::string wire_node_name_;
    std::set<std::string> wire_required_nodes_;
    std::map<std::string, std::string> plain_names_;  // wire name -> node name
    // Read and written by the watch only.
    std::map<std::string, bool> nodes_previous_state_;
    // What the last pass found, published for other threads.
    std::atomic<bool> all_connected_{false};
    std::vector<std::function<void()>> all_nodes_connected_callbacks_;
    std::vector<std::function<void(const NodeStates&)>> nodes_disconnected_callbacks_;
    std::function<void()> last_resort_callback_;
    bool has_aborted_ = false;
    // main() has left its watch and waits for the threads (read by the
    // crashing thread).
    std::atomic<bool> ending_{false};
    std::vector<Finalizer> finalizers_;
};

// Where the process name is written ("/proc/self/comm"); tests point it
// elsewhere.
namespace detail {
void set_process_name_file(std::string path);
}

}  // namespace brisolt::apps
