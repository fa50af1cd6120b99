/*
 * Runs one association on a small stand-alone application node and turns its outcome into printed
 * lines and an exit status. do_slac builds the node, whose endpoints are bound during
 * construction, then one state machine for the chosen side, and gives both to run_association. The
 * machine reports readiness through the node's channel, which prints it. The node is declared
 * before the machine and so outlives it, as the machine is built on it.
 */
#include "nerio/mstar/do_slac.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <zmq.hpp>

#include "brisolt/apps/common.hpp"
#include "nerio/mstar/cli.hpp"
#include "nerio/nbx/channel.hpp"
#include "nerio/nbx/zmq/endpoint.hpp"
#include "nerio/nbx/zmq/rpc_endpoint.hpp"
#include "nerio/slac/application.hpp"
#include "nerio/slac/pev.hpp"
#include "nerio/slac/secc.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"

namespace nerio::mstar::cli {
namespace {

constexpr const char* kRouterEndpoint = "tcp://127.0.0.1:51600";
constexpr const char* kPubEndpoint = "tcp://127.0.0.1:49600";
constexpr const char* kSubEndpoint = "tcp://127.0.0.1:49601";

// Stands in for a bus channel: outgoing messages are dropped and mapped to a null JSON value, and
// only the readiness report has a visible effect.
class MockChannel final : public nbx::Channel, public slac::DataLinkChannel {
  public:
    MockChannel() : Channel(channel_class(), {nbx::CollectionSource{}}) {}

    static const nbx::ChannelClass& channel_class() {
        // A function-local static, since the constructor passes it to the base class before any
        // member of this object exists. It is built on first use and shared by later channels.
        static const nbx::ChannelClass cls("MockChannel", &nbx::Channel::channel_class(),
                                           {"do_dlink_ready"});
        return cls;
    }

    nbx::Json map_message_to_wire(const nbx::Message&) override { return nullptr; }
    void send_message(const std::string&) override {}
    void do_dlink_ready(std::optional<bool> ready) override {
        utils::write_output(stdout, dlink_ready_line(ready));
    }
};

// A bind that fails names the address: "tcp://127.0.0.1:51600: Address
// already in use (errno 98)".
template <class Make>
auto bound(const std::string& what, Make make) {
    // The endpoint is built by a callable so that its constructor runs inside this try; built
    // directly as an argument, its exception would be thrown before bound() was entered. Only
    // ZeroMQ errors are translated.
    try {
        return make();
    } catch (const ::zmq::error_t& e) {
        throw OSError(e.num(), what);
    }
}

class DummyApp final : public brisolt::apps::AbstractApplication, public slac::Application {
  public:
    DummyApp()
        : AbstractApplication("CLI", {},
                              // Either address may be the one in use: the error names both.
                              bound(std::string(kPubEndpoint) + ", " + kSubEndpoint,
                                    [] {
                                        return std::make_shared<nbx::zmq::ZeroMQPubSubEndpoint>(
                                            kPubEndpoint, kSubEndpoint, true, "CLI");
                                    }),
                              bound(kRouterEndpoint, [] {
                                  return std::make_shared<nbx::zmq::ZeroMQRouterEndpoint>(
                                      kRouterEndpoint, true);
                              })) {
        // A signal ends the run before it is matched: a failed run.
        set_signal_exit_status(1);
    }

    slac::DataLinkChannel* channel() override { return &channel_; }
    MockChannel& mock_channel() { return channel_; }
    void stop() override { AbstractApplication::stop(); }
    void reset_cache() override {}

  private:
    MockChannel channel_;
};

template <class Machine>
void run_association(Machine& machine, slac::DataLinkChannel& channel) {
    machine.all_nodes_connected();
    try {
        machine.link_start();
    } catch (const ExitRequest&) {
        // The node's soft exit on a signal: the link is ended, and a run
        // that was not matched says so (the exit status is the node's 1).
        const bool matched = machine.state() == "Matched";
        // The state is read before the abort, which may change it; asked afterwards, a matched run
        // could look like a failed one. The same order holds on the normal path below.
        machine._hack_abort();
        machine.link_terminate();
        // Prints "Association aborted!". A run that had already matched gets no such line, and in
        // both cases the exit request goes on with the status it carries.
        if (!matched) channel.do_dlink_ready(std::nullopt);
        throw;
    } catch (...) {
        // Other failures get the same clean-up, abort first and then the end of the link, but no
        // readiness line from here.
        machine._hack_abort();
        machine.link_terminate();
        throw;
    }
    const bool matched = machine.state() == "Matched";
    machine._hack_abort();
    machine.link_terminate();
    // link_start can return without a match; this turns that into exit status 1. A plain return
    // from this function means Matched.
    if (!matched) throw ExitRequest{1};
}

}  // namespace

std::string dlink_ready_line(std::optional<bool> ready) {
    if (!ready) return "Association aborted!\n";
    return *ready ? "Connected!\n" : "Association failed!\n";
}

void do_slac(ModemSession& session, const Args& args) {
    std::string side = args.text("side");
    // Lower-case spellings such as "pev" are accepted; the error below quotes the side as it was
    // typed. The cast to unsigned char keeps toupper defined for bytes above 127.
    std::transform(side.begin(), side.end(), side.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Built before the side is checked, so an address already in use is reported ahead of an
    // unsupported side.
    DummyApp node;
    if (side != "PEV" && side != "EVSE") {
        throw ValueError("Unsupported side " + text::quoted_shown(args.text("side")) +
                         ": choose PEV or EVSE");
    }
    const auto key = slac::network_key_from_config(utils::AppConfig(), utils::system_random());
    const std::string ifname = session.link().interface();
    // The machine's own links know the local modem as the set-up learnt it:
    // key confirmations and attenuation profiles are taken from it only.
    const slac::LinkFactory links = [modem = session.link().modem](const std::string& name) {
        auto link = slac::control_sap_factory()(name);
        link->modem = modem;
        return link;
    };
    if (side == "PEV") {
        slac::SLAC_PEV_StateMachine machine(node, ifname, key, links);
        run_association(machine, node.mock_channel());
    } else {
        slac::SLAC_SECC_StateMachine machine(node, ifname, key, links);
        run_association(machine, node.mock_channel());
    }
}

}  // namespace nerio::mstar::cli
