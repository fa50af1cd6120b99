#include "nerio/mstar/modem_commands.hpp"

#include <cstdio>
#include <string_view>

#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
namespace vs = slac::mmes::mstar;

void print_line(std::string_view text) {
    // The whole text: an HFID keeps its NUL bytes.
    utils::write_output(stdout, std::string(text) + "\n");
    utils::flush_output(stdout);
}

}  // namespace

text::Json parse_json_file(std::span<const uint8_t> bytes, const std::string& file_name) {
    // Integers beyond 64 bits keep their digits: printed as the file holds
    // them. The modem's path is named as every report about the modem's
    // files names it (a refused fragment, the configuration edits).
    return text::json_parse_named(bytes, text::quoted_shown(file_name), text::BigIntegers::kept);
}

void reset_command(ModemSession& session, const Args&) {
    vs::reset(session.link(), /*do_print=*/true);
    // Whatever the result: a modem that restarts anyway announces it.
    print_line("Waiting for reboot");
    wait_for_reboot(session.link());
    session.terminate();
}

void get_status_command(ModemSession& session, const Args&) {
    vs::get_status(session.link());
    session.terminate();
}

void get_version_command(ModemSession& session, const Args&) {
    vs::get_version(session.link(), /*do_print=*/true);
    session.terminate();
}

void read_command(ModemSession& session, const Args&) {
    try {
        for (;;) print_new_message(mmes::read_message(session.link()));
    } catch (const Interrupted&) {
        // Ctrl-C is the way to end the watch: quietly, status 0.
        signals::reset_interrupt();
    }
}

void read_file_command(ModemSession& session, const Args& args) {
    const std::string& file_name = args.text("filename");
    const mmes::Bytes content = vs::read_file(session.link(), file_name);
    session.terminate();
    print_pretty(parse_json_file(content, file_name));
}

void get_hfid_command(ModemSession& session, const Args& args) {
    const auto& hp = mmes::hpgp::load();
    auto& l = session.link();
    // Checked before anything is sent: a type outside one byte, of whatever
    // size, fails here.
    const mmes::Integer type = hp.CM_HFID__REQ.field_integer("ReqType", args.integer("req-type"));
    mmes::send_message(l, hp.CM_HFID__REQ.make(l.host(), l.local_peer, {type}));
    // The very next management frame is the answer, whatever its kind.
    const auto answer = mmes::read_message(l);
    if (!answer || !answer->has("HFID")) {
        const std::string what = answer ? "a " + std::string(answer->class_name())
                                        : std::string("a frame of an unknown kind");
        throw AttributeError("the answer to the HFID request, " + what + ", has no field HFID");
    }
    print_line(decode_utf8(answer->bytes("HFID")));
    session.terminate();
}

}  // namespace nerio::mstar::cli
