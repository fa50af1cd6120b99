#include "nerio/slac/pev.hpp"

#include <ostream>
#include <utility>

#include "nerio/utils/errors.hpp"

namespace nerio::slac {

namespace {

// Each wait of an attempt for a frame, in milliseconds.
constexpr double ATTEMPT_TIMEOUT_MS = 250;

DataLinkChannel& channel_of(Application& application) {
    DataLinkChannel* channel = application.channel();
    if (!channel) throw AttributeError("the application has no attribute 'channel'");
    return *channel;
}

// The send-only exchanges, as the retry loop takes them.
template <bool (*F)(Session&, Link&, double, const ExchangeEnv&)>
std::optional<bool> always(Session& s, Link& l, double t, const ExchangeEnv& e) {
    return F(s, l, t, e);
}

}  // namespace

const std::vector<std::string>& SLAC_PEV_StateMachine::STATES() {
    static const std::vector<std::string> states = {"Initialising", "Unmatched", "Matching",
                                                    "Matched", "Stop"};
    return states;
}

const std::vector<StateMachine::Transition>& SLAC_PEV_StateMachine::TRANSITIONS() {
    static const std::vector<StateMachine::Transition> table = {
        {"all_nodes_connected", {"Initialising"}, "Unmatched"},
        {"nodes_disconnected", {"Initialising"}, std::nullopt},
        {"nodes_disconnected", {"Unmatched"}, "Initialising"},
        {"nodes_disconnected", {"*"}, "Initialising"},
        {"link_start", {"Unmatched"}, "Matching", {"do_Matching"}},
        {"link_start", {"*"}, std::nullopt},
        {"link_terminate", {"Matching"}, "Unmatched"},
        {"link_terminate", {"Unmatched", "Matched"}, "Unmatched"},
        {"link_terminate", {"*"}, std::nullopt},
    };
    return table;
}

SLAC_PEV_StateMachine::SLAC_PEV_StateMachine(Application& application, const std::string& ifname,
                                             const NetworkKey& key, const LinkFactory& links,
                                             const ExchangeEnv& env, Waits waits)
    : machine_(STATES(), "Initialising", TRANSITIONS()),
      application_(application),
      channel_(channel_of(application)),
      env_(env),
      waits_(waits),
      session_(key),
      link_(links(ifname)) {
    machine_.bind("on_enter_Unmatched", [this] { on_enter_Unmatched(); });
    machine_.bind("on_enter_Stop", [this] { on_enter_Stop(); });
    machine_.bind("do_Matching", [this] { do_Matching(); });
    link_->open();
    session_.RunID = env_.random.bytes(8);
    session_.PEV_MAC = link_->host();
    hack_abort_flag_ = false;
    session_.print_out(env_.out);
    env_.clock.sleep(waits_.settle);
}

SLAC_PEV_StateMachine::~SLAC_PEV_StateMachine() = default;

bool SLAC_PEV_StateMachine::call_proto(const Exchange& exchange) {
    for (;;) {
        if (hack_abort_flag_.load()) {
            channel_.do_dlink_ready(std::nullopt);
            return false;
        }
        std::optional<bool> result;
        try {
            result = exchange(session_, *link_, ATTEMPT_TIMEOUT_MS, env_);
        } catch (const TimeoutError&) {
            continue;
        }
        if (!result) continue;
        if (*result) return true;
        channel_.do_dlink_ready(false);
        machine_.trigger("to_Unmatched");
        return false;
    }
}

void SLAC_PEV_StateMachine::do_Matching() {
    link_->open();
    hack_abort_flag_ = false;
    if (!call_proto(pev_cm_slac_param)) return;
    if (!call_proto(always<pev_cm_start_atten_char>)) return;
    env_.out << "Sounding...\n";
    if (!call_proto(always<pev_cm_mnbc_sound>)) return;
    if (!call_proto(pev_cm_atten_char)) return;
    if (!call_proto(pev_cm_slac_match)) return;
    if (!call_proto(always<cm_set_key>)) return;
    env_.clock.sleep(waits_.after_key);
    channel_.do_dlink_ready(true);
    env_.out << "> Connected <\n";
    machine_.trigger("to_Matched");
}

void SLAC_PEV_StateMachine::on_enter_Unmatched() {
    application_.reset_cache();
    link_->close();
}

void SLAC_PEV_StateMachine::on_enter_Stop() {
    link_->close();
    application_.stop();
}

}  // namespace nerio::slac
