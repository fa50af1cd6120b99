#include "brisolt/apps/common.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "nerio/nbx/zmq/context.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace brisolt::apps {
namespace {

nerio::logging::Logger& log() {
    static auto& logger = nerio::logging::get_logger("brisolt.apps.common");
    return logger;
}

std::string& process_name_file() {
    static std::string path = "/proc/self/comm";
    return path;
}

// A node name as heartbeats carry it: the name's UTF-8 bytes between two
// double quotes, nothing escaped (a quote or a backslash goes as it is), so
// that every node names a peer with the very bytes that peer sends.
std::string wire_name(const std::string& name) {
    return '"' + name + '"';
}

void write_process_name(const std::string& node_name) {
    std::string lower = node_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::ofstream comm(process_name_file());
    comm << lower;
    comm.flush();
    if (!comm) throw nerio::OSError(errno, process_name_file());
}

nerio::utils::ManagedThreadsExecutor& executor() {
    return nerio::utils::ManagedThreadsExecutor::instance();
}

// Waits while `alive()`, in joins of `join(step)` short enough that a
// signal meanwhile is met by `on_signal` (with its number) within 0.05 s.
// `on_signal` runs as the main thread's handler does, so that a wait of its
// own (a finalizer's) leaves a later signal to it instead of starting the
// node's handler once more inside it.
void wait_in_steps(const std::function<bool()>& alive, const std::function<void(double)>& join,
                   const std::function<void(int)>& on_signal) {
    while (alive()) {
        join(0.05);
        if (auto signo = nerio::signals::take_pending_signal()) {
            nerio::signals::run_main_thread_handler(on_signal, *signo);
        }
    }
}

}  // namespace

std::string exit_line(int status) {
    return "Exiting with status " + std::to_string(status);
}

namespace detail {
void set_process_name_file(std::string path) {
    process_name_file() = std::move(path);
}
}  // namespace detail

RpcEndpoint::RpcEndpoint(std::shared_ptr<nerio::nbx::zmq::ZeroMQRouterEndpoint> router)
    : endpoint(router), close([router] { router->close(0); }) {}

RpcEndpoint::RpcEndpoint(std::shared_ptr<nerio::nbx::zmq::ZeroMQDealerEndpoint> dealer)
    : endpoint(dealer), close([dealer] { dealer->close(0); }) {}

AbstractApplication::AbstractApplication(
    std::string node_name, std::vector<std::string> required_nodes,
    std::shared_ptr<nerio::nbx::zmq::ZeroMQPubSubEndpoint> pubsub_endpoint,
    RpcEndpoint rpc_endpoint, nerio::utils::Clock& clock)
    : node_name_(std::move(node_name)),
      required_nodes_(std::move(required_nodes)),
      pubsub_endpoint_(std::move(pubsub_endpoint)),
      rpc_endpoint_(std::move(rpc_endpoint)),
      clock_(clock) {
    if (!pubsub_endpoint_) throw nerio::AttributeError("pubsub_endpoint");
    if (!rpc_endpoint_.endpoint) throw nerio::AttributeError("rpc_endpoint");

    // 1. The exit signals: noted by the OS handler, acted upon here on the
    //    main thread.
    nerio::signals::take_over_exit_signals([this](int signo) { signal_handler_soft(signo); });
    // 2. Crashes of managed threads end the node.
    executor().register_crash_callback(
        [this](nerio::utils::ManagedThread& t) { thread_crashed_callback(t); });
    // 3. The process's name.
    write_process_name(node_name_);
    // 4-7. The bus reader, its ZeroMQ sub-reader and the endpoints.
    nbx_reader_ = std::make_shared<nerio::nbx::ThreadedNBXReader>(0.2);
    executor().submit(nbx_reader_);
    nbx_reader_->set_on_error([this](std::exception_ptr e) { nbx_on_error(e); });
    nbx_reader_->set_on_lagging([this](double tdiff) { nbx_on_lagging(tdiff); });
    zmq_reader_ = std::make_shared<nerio::nbx::zmq::ThreadedZeroMQReader>(*nbx_reader_, node_name_);
    nbx_reader_->add_reader(zmq_reader_);
    zmq_reader_->add_endpoint(*pubsub_endpoint_);
    zmq_reader_->add_endpoint(*rpc_endpoint_.endpoint);
    // 8. Names and states.
    wire_node_name_ = wire_name(node_name_);
    for (const auto& n : required_nodes_) {
        const std::string w = wire_name(n);
        wire_required_nodes_.insert(w);
        plain_names_[w] = n;
    }
    for (const auto& w : wire_required_nodes_) nodes_previous_state_[w] = false;
    all_connected_ = wire_required_nodes_.empty();
    // 9-10. Heartbeats in and out.
    pubsub_endpoint_->set_on_heartbeat(
        [this](const std::string& data, double ts) { on_heartbeat(data, ts); });
    nbx_reader_->add_periodic_function(
        HEARTBEAT_UPDATE,
        nerio::utils::NamedFunction<void()>("do_heartbeat", [this] { do_heartbeat(); }));
    // 12. What releases the endpoints and the context, run newest first.
    finalizers_ = {
        [] { nerio::nbx::zmq::terminate_shared_context(); },
        [ep = pubsub_endpoint_] { ep->close(0); },
        rpc_endpoint_.close,
    };
    // The runtime has no garbage collector to watch.
}

AbstractApplication::~AbstractApplication() {
    // The last-resort callback may belong to the part of the node that is
    // already gone.
    executor().register_crash_callback({});
    // main() has waited for the bus reader's threads on every way out; a
    // node whose main() never ran may still have them (its owner started
    // the reader), and they call into the node. So they are stopped and
    // waited for once more, in steps: the wait may be long (a periodic
    // function in the middle of a call), and a signal meanwhile ends the
    // process at once, since a destructor cannot hand an exit request up
    // to the main thread's clean-up. Nothing may leave a destructor.
    if (nbx_reader_) {
        try {
            stop_bus_reader([this](int signo) { end_process(signo, false); });
        } catch (const std::exception&) {
            log().exception("Error while the node waited for its threads");
        }
    }
    nerio::signals::take_over_exit_signals({});
    if (pubsub_endpoint_) pubsub_endpoint_->set_on_heartbeat({});
}

void AbstractApplication::main() {
    // Every way out ends the node's threads before main() is left: they call
    // into the derived node and into what its caller declared after it, and
    // all of that is destroyed as soon as main() returns or its error leaves
    // it. Only then come the exit routine and the error.
    std::exception_ptr error;
    bool watch_ended = false;
    try {
        executor().start_all();
        start();
        watch_ended = true;
    } catch (const nerio::Interrupted&) {
        log().info("Received Ctrl-C command, aborting");
    } catch (const nerio::ExitRequest&) {
        error = std::current_exception();
    } catch (const std::exception&) {
        log().exception("Exception happenned in main application thread");
        error = std::current_exception();
    }
    // From here a crash of a node's thread is no request to end: the node
    // is already ending, and main()'s own way out must stand.
    ending_.store(true);
    try {
        executor().shutdown(false);
        if (watch_ended) {
            // Asked to end: a signal meanwhile is the node's first, and
            // takes the soft exit.
            wait_for_threads([this](int signo) { signal_handler_soft(signo); });
        } else {
            // The node is already ending: a signal now is its second
            // request, and ends the process at once.
            wait_for_threads([this](int signo) { signal_handler_hard(signo); });
        }
    } catch (const nerio::ExitRequest&) {
        // The soft exit on a signal: it has waited for the threads and run
        // the exit routine; the last step below runs it once more.
        error = std::current_exception();
    } catch (const std::exception&) {
        if (!error) {
            log().exception("Exception happenned in main application thread");
            error = std::current_exception();
        }
    }
    stop();
    run_exit();
    if (error) std::rethrow_exception(error);
}

void AbstractApplication::start() {
    is_running.store(true);
    watch_heartbeat();
}

void AbstractApplication::stop() {
    is_running.store(false);
}

void AbstractApplication::add_finalizer(Finalizer finalizer) {
    finalizers_.push_back(std::move(finalizer));
}

void AbstractApplication::run_exit() {
    for (auto it = finalizers_.rbegin(); it != finalizers_.rend(); ++it) {
        try {
            (*it)();
        } catch (const std::exception&) {
            log().exception("Error in a finalizer");
        }
    }
}

void AbstractApplication::thread_crashed_callback(nerio::utils::ManagedThread&) {
    // While the node runs, a crash ends it as Ctrl-C does. Once main() has
    // left its watch and waits for the threads, a SIGINT would be taken for
    // a second request and the hard exit would swallow main()'s own error
    // (or turn a normal end into an exit on a signal).
    const nerio::utils::ScopeExit kill_on_the_way_out{[this] {
        if (!ending_.load()) ::kill(::getpid(), SIGINT);
    }};
    if (last_resort_callback_) last_resort_callback_();
}

void AbstractApplication::on_heartbeat(const std::string& data, double ts) {
    std::lock_guard lk(heartbeats_mutex_);
    heartbeats_[data] = ts;
}

std::optional<double> AbstractApplication::heartbeat_of(const std::string& wire) const {
    std::lock_guard lk(heartbeats_mutex_);
    auto it = heartbeats_.find(wire);
    if (it == heartbeats_.end()) return std::nullopt;
    return it->second;
}

void AbstractApplication::do_heartbeat() {
    try {
        pubsub_endpoint_->send_heartbeat(wire_node_name_);
    } catch (const std::exception&) {
        log().exception("Unexpected error in heartbeat sending thread");
    }
}

void AbstractApplication::watch_heartbeat() {
    while (is_running.load()) {
        const double now = clock_.wall();
        std::map<std::string, bool> current;
        for (const auto& w : wire_required_nodes_) {
            current[w] = heartbeat_of(w).value_or(0.0) + HEARTBEAT_TIMEOUT >= now;
        }
        const bool all =
            std::all_of(current.begin(), current.end(), [](const auto& kv) { return kv.second; });
        if (current != nodes_previous_state_) {
            bool reported = false;
            for (const auto& [w, is] : current) {
                if (!(nodes_previous_state_[w] && !is)) continue;
                log().error("NODE DISCONNECTED: {}",
                            nerio::text::bytes_repr(std::span(
                                reinterpret_cast<const std::uint8_t*>(w.data()), w.size())));
                if (!nodes_disconnected_callbacks_.empty()) {
                    NodeStates states;
                    for (const auto& [name, flag] : current) states[plain_names_.at(name)] = flag;
                    for (const auto& cb : nodes_disconnected_callbacks_) cb(states);
                }
                reported = true;
                break;
            }
            if (!reported && all) {
                log().info("ALL NODES CONNECTED");
                for (const auto& cb : all_nodes_connected_callbacks_) cb();
            }
        }
        nodes_previous_state_ = std::move(current);
        all_connected_.store(all);
        clock_.sleep(std::max(0.0, now + HEARTBEAT_UPDATE - clock_.wall()));
    }
}

void AbstractApplication::add_node_connection_callbacks(
    std::function<void()> all_nodes_connected_cb,
    std::function<void(const NodeStates&)> nodes_disconnected_cb) {
    all_nodes_connected_callbacks_.push_back(std::move(all_nodes_connected_cb));
    nodes_disconnected_callbacks_.push_back(std::move(nodes_disconnected_cb));
}

void AbstractApplication::set_last_resort_callback(std::function<void()> cb) {
    last_resort_callback_ = std::move(cb);
}

bool AbstractApplication::are_all_nodes_connected() const {
    return all_connected_.load();
}

void AbstractApplication::nbx_on_error(std::exception_ptr ex) {
    log().exception("Got error in NBX thread", ex);
}

void AbstractApplication::nbx_on_lagging(double tdiff) {
    log().info("Lagging of {:f}", tdiff);
}

std::string AbstractApplication::remaining_threads_text() const {
    std::string out = "[";
    bool first = true;
    for (const auto& t : executor().threads()) {
        if (!t->is_alive()) continue;
        if (!first) out += ", ";
        out += nerio::text::quoted(t->name());
        first = false;
    }
    return out + "]";
}

void AbstractApplication::wait_for_threads(const std::function<void(int)>& on_signal) {
    for (const auto& t : executor().threads()) {
        wait_in_steps([&t] { return t->is_alive(); }, [&t](double step) { t->join(step); },
                      on_signal);
        t->join();
    }
    // The bus reader's own helpers (ZeroMQ reader, heartbeat) are not the
    // executor's: they are told to stop and waited for here, before any
    // socket is closed.
    stop_bus_reader(on_signal);
}

void AbstractApplication::stop_bus_reader(const std::function<void(int)>& on_signal) {
    nbx_reader_->stop(false);
    wait_in_steps([this] { return nbx_reader_->any_alive(); },
                  [this](double step) { nbx_reader_->join_all(step); }, on_signal);
    nbx_reader_->join_all();
}

void AbstractApplication::signal_handler_soft(int signo) {
    if (has_aborted_) {
        log().warning("Already attempted graceful shutdown but we are stil sticking around");
        log().warning("Remaining threads: {}", remaining_threads_text());
        signal_handler_hard(signo);
    }
    has_aborted_ = true;
    // The soft exit's own wait: a crash now asks for the hard exit, as a
    // second signal does.
    ending_.store(false);
    log().info("Soft exit on signal {}", signo);
    if (is_running.load()) stop();
    executor().shutdown(false);
    wait_for_threads([this](int later) { signal_handler_soft(later); });
    run_exit();
    const int status = signal_exit_status_.load();
    log().critical("{}", exit_line(status));
    throw nerio::ExitRequest{status};
}

void AbstractApplication::signal_handler_hard(int signo) {
    end_process(signo, true);
}

void AbstractApplication::end_process(int signo, bool with_exit_routine) noexcept {
    // Already ending: a later signal is only noted, whatever wait meets it
    // (a finalizer's, too), and nothing that is thrown stops the way to
    // _exit.
    nerio::signals::only_note_exit_signals();
    try {
        log().info("Hard exit on signal {}", signo);
        if (is_running.load()) stop();
        executor().shutdown(false);
        if (with_exit_routine) run_exit();
    } catch (...) {
        // An exit request or an interruption from a finalizer ends the exit
        // routine there; the process ends all the same.
    }
    const int status = signal_exit_status_.load();
    try {
        log().critical("{}", exit_line(status));
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace brisolt::apps
