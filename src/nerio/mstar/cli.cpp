#include "nerio/mstar/cli.hpp"

#include "brisolt/config/pev.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/mstar/companion.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/slac/mmes/pwm_control.hpp"
#include "nerio/utils/config.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::mstar::cli {

void wait_for_reboot(slac::Link& link, std::FILE* out) {
    const auto& status_cnf = slac::mmes::mstar::load().VS_GET_STATUS__CNF;
    try {
        for (;;) {
            const auto message = slac::mmes::read_message(link);
            print_new_message(message, out);
            if (message && message->is(status_cnf)) return;
        }
    } catch (const Interrupted&) {
        // Ctrl-C ends the wait as if the modem had restarted.
        signals::reset_interrupt();
    }
}

std::span<const uint8_t> strip_nul(std::span<const uint8_t> b) {
    std::size_t first = 0, last = b.size();
    while (first < last && b[first] == 0) ++first;
    while (last > first && b[last - 1] == 0) --last;
    return b.subspan(first, last - first);
}

void print_pretty(const text::Json& data, std::FILE* out) {
    utils::write_output(out, text::pformat(data) + "\n");
}

void load_configuration(const std::string& path) {
    auto& config = utils::AppConfig();
    brisolt::config::DEFAULT_PEV_CONFIG.load_into(config);
    if (!path.empty()) config.read(path);  // a file that cannot be opened is skipped
    if (config.has_section("test")) config.erase("test");
}

std::unique_ptr<ModemSession> open_link(const std::string& ifname,
                                        const slac::LinkFactory& make_link) {
    auto session = std::make_unique<ModemSession>(make_link(ifname));
    session->link().open();
    session->link().local_peer = slac::LOCAL_MANAGEMENT_MAC;
    // The HomePlug AV and vendor catalogues are known to every command; the
    // SLAC catalogue only to the commands that send or watch SLAC messages
    // (they load it themselves), so elsewhere SLAC frames are unknown kinds.
    slac::mmes::hpgp::load();
    slac::mmes::mstar::load();
    return session;
}

std::string modem_version(ModemSession& session) {
    // Asked before the modem's address is known, and answered by the local
    // modem: its sender is the modem from then on.
    session.learn_modem_address(std::nullopt);
    const auto cnf = slac::mmes::mstar::get_version(session.link(), /*do_print=*/false);
    session.learn_modem_address(slac::mmes::source_of(cnf));
    return decode_utf8(strip_nul(cnf.bytes("AV_STACK_VERSION")));
}

namespace {

// What failed when the link cannot be opened, in the user's terms.
std::string link_failure_context(const std::string& ifname, const Error& e) {
    std::string what = "cannot open the link on --ifname " + text::bare_or_quoted_cut(ifname);
    const auto* os = dynamic_cast<const OSError*>(&e);
    if (os && (os->error_number() == EPERM || os->error_number() == EACCES)) {
        // Raw packet sockets and interface flags are the administrator's.
        what += " (the command needs root, or CAP_NET_RAW and CAP_NET_ADMIN)";
    }
    return what;
}

}  // namespace

std::unique_ptr<ModemSession> group_setup(const GroupOptions& options) {
    try {
        load_configuration(options.config);
    } catch (Error& e) {
        e.set_context("cannot read the configuration file --config " +
                      text::quoted_shown(options.config));
        throw;
    }
    std::unique_ptr<ModemSession> session;
    try {
        session = open_link(options.ifname);
    } catch (Error& e) {
        e.set_context(link_failure_context(options.ifname, e));
        throw;
    }
    // Until the modem has told its version, statistics frames of either
    // layout are unknown kinds; the version then chooses the layout (a
    // version text of another form ends the set-up with its error).
    session->choose_statistics_layout(std::nullopt);
    const std::string version = modem_version(*session);
    try {
        session->choose_statistics_layout(version);
    } catch (Error& e) {
        e.set_context("the modem's version " + text::quoted_shown(version) +
                      " chooses no control-pilot statistics layout");
        throw;
    }
    return session;
}

Group make_command_tree(GroupSetup setup, ModemCommand do_slac, std::vector<std::string> argv) {
    Group tree;
    tree.options = {Option::text("--ifname", "eth1"),
                    Option::text("--config", "/app/config.cfg", "Config file path")};
    // The session lives as long as the tree: from the set-up to the end of
    // the run, whichever way the sub-command ends.
    auto session = std::make_shared<std::unique_ptr<ModemSession>>();
    tree.setup = [setup = std::move(setup), session](const Args& a) {
        GroupOptions o;
        o.ifname = a.text("ifname");
        o.config = a.text("config");
        if (setup) *session = setup(o);
    };
    // A sub-command that talks to the modem, run on the set-up's session.
    auto on_modem = [session](void (*command)(ModemSession&, const Args&)) -> CommandFunction {
        return [session, command](const Args& a) {
            if (!*session) throw RuntimeError("no modem session: the group set-up opened no link");
            command(**session, a);
        };
    };

    // Status, version, reset and monitoring.
    tree.add({.name = "reset", .run = on_modem(reset_command)});
    tree.add({.name = "get-status", .run = on_modem(get_status_command)});
    tree.add({.name = "get-version", .run = on_modem(get_version_command)});
    tree.add({.name = "read", .run = on_modem(read_command)});
    tree.add({.name = "read-file",
              .arguments = {Argument::text("filename")},
              .run = on_modem(read_file_command)});
    tree.add({.name = "get-hfid",
              .arguments = {Argument::integer("req-type")},
              .run = on_modem(get_hfid_command)});

    // Control pilot.
    tree.add({.name = "get-cp",
              .options = {Option::flag("--single"), Option::flag("--poll"),
                          Option::integer("--period-ms", 50),
                          Option::integer("--frequency-threshold", 100),
                          Option::real("--duty-cycle-threshold", 0.5),
                          Option::real("--voltage-threshold", 0.1), Option::flag("--silent"),
                          Option::flag_pair("--configure", "--no-configure", true),
                          Option::text("--trace")},
              .run = on_modem(get_cp)});
    tree.add({.name = "decode-trace", .arguments = {Argument::text("trace")}, .run = decode_trace});

    // Firmware flashing.
    tree.add({.name = "flash-firmware",
              .arguments = {Argument::existing_path("zip-filename")},
              .run = on_modem(flash_firmware)});
    tree.add({.name = "flash-simage",
              .arguments = {Argument::existing_path("simage-filename")},
              .run = on_modem(flash_simage)});

    // SLAC test messages.
    tree.add(
        {.name = "sound", .options = {Option::integer("--period", 100)}, .run = on_modem(sound)});
    tree.add({.name = "meas-attn", .run = on_modem(meas_attn)});
    tree.add({.name = "slac-req",
              .options = {Option::integer("--period", 100)},
              .run = on_modem(slac_req)});
    tree.add({.name = "set-nmk", .options = {Option::text("--nmk")}, .run = on_modem(set_nmk)});

    // Association run and vehicle address discovery.
    {
        Command cmd{.name = "do-slac", .arguments = {Argument::text("side")}};
        // Carried out by the companion program, the one that links the bus.
        if (do_slac) {
            cmd.run = on_modem(do_slac);
        } else {
            cmd.hand_over = [argv = std::move(argv)] { hand_over_to(SLAC_COMPANION, argv); };
        }
        tree.add(std::move(cmd));
    }
    tree.add({.name = "sdp-get-pev-ip",
              .options = {Option::real("--timeout", 10)},
              .run = sdp_get_pev_ip});

    // Modem configuration.
    tree.add({.name = "set-config",
              .arguments = {Argument::texts("options")},
              .run = on_modem(set_config)});
    tree.add({.name = "set-mac",
              .description = "'MAC address in hex-ASCII. It can have following block separators "
                             ":, ., - and spaces.",
              .arguments = {Argument::text("address")},
              .run = on_modem(set_mac)});
    tree.add({.name = "set-brisolt-hfid", .run = on_modem(set_brisolt_hfid)});
    tree.add({.name = "set-amp-map",
              .arguments = {Argument::existing_path("input-file")},
              .run = on_modem(set_amp_map)});
    tree.add({.name = "clear-amp-map", .run = on_modem(clear_amp_map)});
    tree.add({.name = "attempt-noise-fix01",
              .options = {Option::flag_pair("--reboot", "--no-reboot", true)},
              .run = on_modem(attempt_noise_fix01)});
    tree.add({.name = "revert-noise-fix01",
              .options = {Option::flag_pair("--reboot", "--no-reboot", true)},
              .run = on_modem(revert_noise_fix01)});
    return tree;
}

int run(const std::vector<std::string>& argv, GroupSetup setup, Streams streams,
        ModemCommand do_slac) {
    const std::string prog = argv.empty() ? std::string("orvexa-cli") : program_name(argv.front());
    const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    return run_group(make_command_tree(std::move(setup), do_slac, argv), args, prog, streams);
}

int main(int argc, char** argv, ModemCommand do_slac) {
    signals::install_interrupt_handler();
    const bool companion = do_slac != nullptr;
    if (companion) accept_handed_over_signals();
    return run(std::vector<std::string>(argv, argv + argc), group_setup, {}, do_slac);
}

}  // namespace nerio::mstar::cli
