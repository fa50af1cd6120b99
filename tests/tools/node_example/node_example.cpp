// An application node built from the command line, for the bus and node
// tests:
//
//   node_example --name NAME [--pub EP] [--sub EP] [--rpc EP] [--connect]
//                [--require NODE]... [--dispatcher]
//                [--crash-after S] [--stubborn S] [--slow-periodic S]
//                [--watch-fails-after S] [--exit-status N]
//                [--slow-finalizer S] [--without-main S] [--stop-after S]
//
// --pub/--sub/--rpc: the PUB, SUB and ROUTER addresses (default
// tcp://127.0.0.1:49600, :49601, :51600), bound unless --connect (then the
// ROUTER is a DEALER). --require: a node whose heartbeats it watches.
// --dispatcher: starts the router's dispatcher, which answers every call
// with its request. --crash-after: a managed thread "Crasher" that fails
// after S seconds. --stubborn: a managed thread "Stubborn" that keeps running
// S seconds after being told to stop. --slow-periodic: a periodic function
// "slow_call" of the bus reader (every 0.5 s) whose every call lasts S
// seconds, logged "Slow call begins" as it begins and, read from a member
// of the derived node after the pause, "Slow call ends for the node NAME"
// as it ends, so that the bus reader's own thread stops late and uses the
// node until its end. --watch-fails-after: the watch's clock fails S
// seconds after the node is built, so main() fails with the bus reader's
// threads still at work. --exit-status: the status both signal exits end
// the process with (0 by default), as a command that runs a node to reach
// a goal sets it. --slow-finalizer: a finalizer that waits S seconds with
// the interruptible wait, logged "Slow finalizer begins" and "Slow
// finalizer ends". --without-main: main() never runs; the threads are
// started directly and, S seconds later, the node is destroyed with them
// still at work ("Example node destroyed" as its derived part goes), so
// that its destructor waits for them (with --slow-periodic, only a signal
// may end that wait: the call outlives the derived part). --stop-after: a
// managed thread "Stopper" stops the node S seconds after it starts, so
// that main()'s watch ends normally.
//
// Logs go to stdout in the standard line format at INFO; the connection
// callbacks print "all connected" and "disconnected {name: flag, ...}".
// Exit status: the node's (that of --exit-status after its soft or hard
// exit), 1 when main() fails, 2 for a bad command line.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brisolt/apps/common.hpp"
#include "nerio/nbx/zmq/endpoint.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/executor.hpp"
#include "nerio/utils/log_setup.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/threads.hpp"

namespace {

using namespace nerio;

struct Options {
    std::string name;
    std::string pub = "tcp://127.0.0.1:49600";
    std::string sub = "tcp://127.0.0.1:49601";
    std::string rpc = "tcp://127.0.0.1:51600";
    bool bind = true;
    std::vector<std::string> required;
    bool dispatcher = false;
    std::optional<double> crash_after;
    std::optional<double> stubborn;
    std::optional<double> slow_periodic;
    std::optional<double> watch_fails_after;
    int exit_status = 0;
    std::optional<double> slow_finalizer;
    std::optional<double> without_main;
    std::optional<double> stop_after;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        auto seconds = [&]() -> std::optional<double> {
            auto v = value();
            if (!v) return std::nullopt;
            char* end = nullptr;
            const double s = std::strtod(v->c_str(), &end);
            if (end == v->c_str() || *end != '\0' || s < 0) return std::nullopt;
            return s;
        };
        std::optional<std::string> v;
        if (a == "--connect") {
            o.bind = false;
        } else if (a == "--dispatcher") {
            o.dispatcher = true;
        } else if (a == "--crash-after") {
            if (!(o.crash_after = seconds())) return std::nullopt;
        } else if (a == "--stubborn") {
            if (!(o.stubborn = seconds())) return std::nullopt;
        } else if (a == "--slow-periodic") {
            if (!(o.slow_periodic = seconds())) return std::nullopt;
        } else if (a == "--watch-fails-after") {
            if (!(o.watch_fails_after = seconds())) return std::nullopt;
        } else if (a == "--slow-finalizer") {
            if (!(o.slow_finalizer = seconds())) return std::nullopt;
        } else if (a == "--without-main") {
            if (!(o.without_main = seconds())) return std::nullopt;
        } else if (a == "--stop-after") {
            if (!(o.stop_after = seconds())) return std::nullopt;
        } else if (a == "--exit-status") {
            v = value();
            char* end = nullptr;
            const long n = v ? std::strtol(v->c_str(), &end, 10) : -1;
            if (!v || end == v->c_str() || *end != '\0' || n < 0 || n > 255) return std::nullopt;
            o.exit_status = static_cast<int>(n);
        } else if (a == "--name" || a == "--pub" || a == "--sub" || a == "--rpc" ||
                   a == "--require") {
            if (!(v = value())) return std::nullopt;
            if (a == "--name") o.name = *v;
            if (a == "--pub") o.pub = *v;
            if (a == "--sub") o.sub = *v;
            if (a == "--rpc") o.rpc = *v;
            if (a == "--require") o.required.push_back(*v);
        } else {
            return std::nullopt;
        }
    }
    if (o.name.empty()) return std::nullopt;
    return o;
}

brisolt::apps::RpcEndpoint make_rpc(const Options& o,
                                    std::shared_ptr<nbx::zmq::ZeroMQRouterEndpoint>& router) {
    if (o.bind) {
        router = std::make_shared<nbx::zmq::ZeroMQRouterEndpoint>(o.rpc, true);
        return router;
    }
    return std::make_shared<nbx::zmq::ZeroMQDealerEndpoint>(o.rpc, false);
}

// The system clock, whose wall-clock reading fails from `fails_at` (on the
// steady clock) on.
class FailingClock : public utils::Clock {
  public:
    explicit FailingClock(std::optional<double> fails_after)
        : fails_at_(fails_after ? std::optional(real_.steady() + *fails_after) : std::nullopt) {}
    double steady() const override { return real_.steady(); }
    double wall() const override {
        if (fails_at_ && real_.steady() >= *fails_at_)
            throw RuntimeError("the watch's clock fails on purpose");
        return real_.wall();
    }
    void sleep(double seconds) const override { real_.sleep(seconds); }

  private:
    utils::Clock& real_ = utils::system_clock();
    std::optional<double> fails_at_;
};

logging::Logger& example_log() {
    return logging::get_logger("node_example");
}

class ExampleNode : public brisolt::apps::AbstractApplication {
  public:
    ExampleNode(const Options& o, std::shared_ptr<nbx::zmq::ZeroMQRouterEndpoint>& router,
                utils::Clock& clock)
        : AbstractApplication(
              o.name, o.required,
              std::make_shared<nbx::zmq::ZeroMQPubSubEndpoint>(o.pub, o.sub, o.bind, o.name),
              make_rpc(o, router), clock),
          // Long enough to live on the heap, where a read after the node's
          // end is seen.
          slow_call_end_("Slow call ends for the node " + o.name) {
        if (o.slow_periodic) {
            nbx_reader().add_periodic_function(
                0.5, utils::NamedFunction<void()>("slow_call",
                                                  [this, s = *o.slow_periodic] { slow_call(s); }));
        }
    }
    ~ExampleNode() override { example_log().info("Example node destroyed"); }

  private:
    // A periodic call that uses the derived node, as a node's own calls do.
    void slow_call(double seconds) const {
        example_log().info("Slow call begins");
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        example_log().info("{}", slow_call_end_);
    }

    std::string slow_call_end_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto o = parse(argc, argv);
    if (!o) {
        std::cerr << "usage: node_example --name NAME [--pub EP] [--sub EP] [--rpc EP] [--connect] "
                     "[--require NODE]... [--dispatcher] [--crash-after S] [--stubborn S] "
                     "[--slow-periodic S] [--watch-fails-after S] [--exit-status N] "
                     "[--slow-finalizer S] [--without-main S] [--stop-after S]\n";
        return 2;
    }
    try {
        utils::set_standard_logging();
        std::shared_ptr<nbx::zmq::ZeroMQRouterEndpoint> router;
        FailingClock clock(o->watch_fails_after);
        ExampleNode node(*o, router, clock);
        node.set_signal_exit_status(o->exit_status);
        node.add_node_connection_callbacks(
            [] { std::cout << "all connected" << std::endl; },
            [](const ExampleNode::NodeStates& states) {
                std::string text;
                for (const auto& [name, up] : states)
                    text += (text.empty() ? "" : ", ") + name + ": " + (up ? "true" : "false");
                std::cout << "disconnected {" << text << "}" << std::endl;
            });
        if (o->dispatcher && router) {
            router->set_dispatcher([](const nbx::Json& request) {
                return nbx::Json{{"reply", request}};
            });
            router->start();
            node.add_finalizer([router] { router->stop(true); });
        }
        auto& executor = utils::ManagedThreadsExecutor::instance();
        if (o->crash_after) {
            executor.submit(std::make_shared<utils::EasyThread>(
                [s = *o->crash_after] {
                    std::this_thread::sleep_for(std::chrono::duration<double>(s));
                    throw RuntimeError("the example thread fails on purpose");
                },
                "Crasher"));
        }
        if (o->stubborn) {
            auto holder = std::make_shared<std::weak_ptr<utils::EasyThread>>();
            auto t = std::make_shared<utils::EasyThread>(
                [holder, s = *o->stubborn] {
                    auto self = holder->lock();
                    while (self && self->is_running.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    self.reset();
                    std::this_thread::sleep_for(std::chrono::duration<double>(s));
                },
                "Stubborn");
            *holder = t;
            executor.submit(t);
        }
        if (o->stop_after) {
            executor.submit(std::make_shared<utils::EasyThread>(
                [&node, s = *o->stop_after] {
                    std::this_thread::sleep_for(std::chrono::duration<double>(s));
                    node.stop();
                },
                "Stopper"));
        }
        if (o->slow_finalizer) {
            node.add_finalizer([s = *o->slow_finalizer] {
                example_log().info("Slow finalizer begins");
                signals::sleep_for(s);
                example_log().info("Slow finalizer ends");
            });
        }
        if (o->without_main) {
            executor.start_all();
            std::this_thread::sleep_for(std::chrono::duration<double>(*o->without_main));
            return 0;
        }
        node.main();
    } catch (const ExitRequest& e) {
        std::cout.flush();
        return e.status;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << logging::describe_exception(std::current_exception()) << std::endl;
        return 1;
    }
    return 0;
}
