/*
 * Ties the link and the process-wide message registry to one session's lifetime. The first layout
 * choice saves the registry's entries, and the destructor closes the link, then puts them back.
 * Sessions that overlap must therefore end in reverse order.
 */
#include "nerio/mstar/modem_session.hpp"

namespace nerio::mstar::cli {

namespace vs = slac::mmes::mstar;

ModemSession::ModemSession(std::unique_ptr<slac::Link> link) : link_(std::move(link)) {}

ModemSession::~ModemSession() {
    terminate();
    if (registry_changed_) {
        auto& registry = slac::mmes::mme_types();
        for (auto [key, cls] : {std::pair{vs::PWM_STATS_CNF_KEY, saved_cnf_},
                                std::pair{vs::PWM_STATS_IND_KEY, saved_ind_}}) {
            if (cls)
                registry.set(key, *cls);
            else
                registry.remove(key);
        }
    }
}

void ModemSession::choose_statistics_layout(std::optional<std::string_view> version) {
    // Saved once only: a second choice, as flash_firmware makes, would otherwise save this
    // session's own entries as the originals.
    if (!registry_changed_) {
        const auto& registry = slac::mmes::mme_types();
        saved_cnf_ = registry.find(vs::PWM_STATS_CNF_KEY);
        saved_ind_ = registry.find(vs::PWM_STATS_IND_KEY);
        registry_changed_ = true;
    }
    layout_.reset();
    vs::set_pwm_measurements_format(version);
    if (version && !version->empty()) layout_ = vs::pwm_layout_of_version(*version);
}

void ModemSession::terminate() noexcept {
    if (link_) link_->close();
}

}  // namespace nerio::mstar::cli
