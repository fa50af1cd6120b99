// The modem session of one command line: the open link to the modem and
// what the group set-up learnt from the modem's version. The command tree
// owns it from the set-up to the end of the command; it closes the link when
// it ends, on every path (return, error, Ctrl-C).
//
// The statistics layout the version chooses is a change of the process's
// message registry (the statistics frames decode by it); the session makes
// that change and puts the registry's previous entries back when it ends,
// so nothing of one session outlives it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/pwm_control.hpp"

namespace nerio::mstar::cli {

class ModemSession {
  public:
    // A session over `link` (open or not; it is opened when first used).
    explicit ModemSession(std::unique_ptr<slac::Link> link);
    ~ModemSession();
    ModemSession(const ModemSession&) = delete;
    ModemSession& operator=(const ModemSession&) = delete;

    slac::Link& link() noexcept { return *link_; }

    // Chooses the statistics layout by the modem's version text (none: no
    // layout, statistics frames are unknown kinds) and applies it to the
    // registry; the errors of set_pwm_measurements_format.
    void choose_statistics_layout(std::optional<std::string_view> version);
    // The layout chosen, none before a choice or for no version.
    std::optional<slac::mmes::PwmLayout> statistics_layout() const noexcept { return layout_; }

    // Keeps `address` as the local modem's, learnt from its answer to the
    // set-up's version request: from then on the request/confirmation
    // exchanges on the session's link take confirmations from it only (none:
    // forgets it, any station's confirmation is taken again).
    void learn_modem_address(std::optional<slac::MacAddress> address) noexcept {
        link_->modem = address;
    }

    // Closes the link (nothing when it is closed); the session stays usable
    // and a later use of the link opens it again.
    void terminate() noexcept;

  private:
    std::unique_ptr<slac::Link> link_;
    std::optional<slac::mmes::PwmLayout> layout_;
    // The registry's entries for the statistics frames before the session
    // changed them (nullptr: none), kept until the session ends.
    bool registry_changed_ = false;
    const slac::mmes::MessageClass* saved_cnf_ = nullptr;
    const slac::mmes::MessageClass* saved_ind_ = nullptr;
};

}  // namespace nerio::mstar::cli
