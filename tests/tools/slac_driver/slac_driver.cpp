// Runs one side of a SLAC association with its state machine on a real link,
// the way the association run drives it: build the machine, report the
// peers connected, start the link (the whole association), then abort and
// end the link whatever happened.
//
//   slac_driver --side pev|evse [--ifname eth1] [--config FILE] [--abort-after S]
//
// The machine's trace goes to stdout, with the driver's own lines:
// "dlink_ready true|false|none" for each readiness report, "stop" when the
// application is stopped, "state <State>" once the association returned
// and again after the link was ended. --config is read for the [slac] key
// settings (absent: a fresh key). --abort-after asks the running association
// to abort from another thread after S seconds.
//
// Exit status: 0 when the run ended (whatever its outcome), 1 after an error
// (one line on stderr) or Ctrl-C ("Aborted!"), 2 for a bad command line.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "nerio/slac/application.hpp"
#include "nerio/slac/pev.hpp"
#include "nerio/slac/secc.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace {

struct Options {
    std::string side;
    std::string ifname = "eth1";
    std::optional<std::string> config;
    std::optional<double> abort_after;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        std::string v = argv[++i];
        if (a == "--side") {
            o.side = v;
        } else if (a == "--ifname") {
            o.ifname = v;
        } else if (a == "--config") {
            o.config = v;
        } else if (a == "--abort-after") {
            char* end = nullptr;
            o.abort_after = std::strtod(v.c_str(), &end);
            if (!end || *end || *o.abort_after < 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (o.side != "pev" && o.side != "evse") return std::nullopt;
    return o;
}

class PrintingApplication : public nerio::slac::Application, public nerio::slac::DataLinkChannel {
  public:
    nerio::slac::DataLinkChannel* channel() override { return this; }
    void stop() override { std::cout << "stop" << std::endl; }
    void reset_cache() override {}
    void do_dlink_ready(std::optional<bool> ready) override {
        std::cout << "dlink_ready " << (!ready ? "none" : *ready ? "true" : "false") << std::endl;
    }
};

// Calls `abort` after `seconds`, unless stopped first.
class DelayedAbort {
  public:
    template <typename F>
    DelayedAbort(double seconds, F abort)
        : thread_([this, seconds, abort](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              cv_.wait_for(lock, stop, std::chrono::duration<double>(seconds),
                           [] { return false; });
              if (!stop.stop_requested()) abort();
          }) {}

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

template <typename Machine>
void run(Machine& machine, const Options& o) {
    std::optional<DelayedAbort> aborter;
    if (o.abort_after) aborter.emplace(*o.abort_after, [&machine] { machine._hack_abort(); });
    machine.all_nodes_connected();
    try {
        machine.link_start();
    } catch (...) {
        machine._hack_abort();
        machine.link_terminate();
        throw;
    }
    std::cout << "state " << machine.state() << std::endl;
    aborter.reset();
    machine._hack_abort();
    machine.link_terminate();
    std::cout << "state " << machine.state() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    auto o = parse(argc, argv);
    if (!o) {
        std::cerr << "usage: slac_driver --side pev|evse [--ifname IF] [--config FILE] "
                     "[--abort-after S]\n";
        return 2;
    }
    nerio::signals::install_interrupt_handler();
    try {
        nerio::utils::ConfigParser config;
        if (o->config) config.read(*o->config);
        const auto key =
            nerio::slac::network_key_from_config(config, nerio::utils::system_random());
        PrintingApplication app;
        if (o->side == "pev") {
            nerio::slac::SLAC_PEV_StateMachine machine(app, o->ifname, key);
            run(machine, *o);
        } else {
            nerio::slac::SLAC_SECC_StateMachine machine(app, o->ifname, key);
            run(machine, *o);
        }
    } catch (const nerio::Interrupted&) {
        std::cout.flush();
        std::cerr << "\nAborted!" << std::endl;
        return 1;
    } catch (const nerio::Error& e) {
        std::cout.flush();
        std::cerr << e.kind() << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
