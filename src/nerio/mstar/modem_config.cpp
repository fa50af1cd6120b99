/*
 * Carries out the commands that change the modem's stored configuration. A map file goes through
 * read_json_file and then amp_map_of before the modem's configuration is touched, so an unreadable
 * or malformed file changes nothing there. Each command then makes one vendor call on the
 * session's link and ends the session before printing its result. The noise fixes share
 * finish_noise_fix, which keeps the link open longer when a reboot is asked for.
 */
#include "nerio/mstar/modem_config.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/mstar/data_files.hpp"
#include "nerio/mstar/flash.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

namespace vs = slac::mmes::mstar;

namespace {

// Deepest nesting of a value, counted without recursion (a hostile file may
// nest far deeper than the stack allows).
int nesting_depth(const text::Json& root, int limit) {
    // Only maps and lists add a level: a bare number gives 0, [] gives 1 and {"a": [1]} gives 2.
    // The stack holds pointers into `root`, which must stay unchanged during the walk.
    std::vector<std::pair<const text::Json*, int>> stack{{&root, 0}};
    int deepest = 0;
    while (!stack.empty()) {
        // A copy, not a reference: pop_back destroys the entry.
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (!value->is_structured()) continue;
        ++depth;
        if (depth > deepest) deepest = depth;
        // Stops at the first value past the limit, so the result is then limit + 1, not the full
        // depth.
        if (deepest > limit) return deepest;
        for (const auto& child : *value) stack.emplace_back(&child, depth);
    }
    return deepest;
}

// The result refers into `map`, so the caller must keep that document alive while using it.
const text::Json& level(const text::Json& map, const char* key) {
    if (!map.is_object())
        throw TypeError("the amplitude-map file holds no map at '" + std::string(key) + "'");
    const auto it = map.find(key);
    if (it == map.end()) throw KeyError(key);
    return *it;
}

void print_written(const text::Json& data) {
    utils::write_output(stdout, "Newly written data:\n");
    print_pretty(data);
}

// The reset and reboot wait of the noise fixes, or "Done" without reboot.
void finish_noise_fix(ModemSession& session, bool reboot) {
    // The link has to stay open through the wait, since the modem's announcement arrives on it;
    // without a reboot it can close at once.
    if (reboot) {
        vs::reset(session.link(), /*do_print=*/true);
        utils::write_output(stdout, "Waiting for reboot\n");
        wait_for_reboot(session.link());
        session.terminate();
    } else {
        session.terminate();
        utils::write_output(stdout, "Done\n");
    }
}

}  // namespace

text::Json read_json_file(const std::string& path) {
    const std::string bytes = read_input_file(path, MAX_JSON_FILE_SIZE, path);
    // Integers beyond 64 bits keep their digits: a double would round them
    // on their way into the modem's file.
    const text::Json document = text::json_parse_named(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        text::quoted_shown(path), text::BigIntegers::kept);
    // A depth equal to kMaxNesting still passes; one level more is refused.
    if (nesting_depth(document, text::kMaxNesting) > text::kMaxNesting) {
        throw ValueError(text::quoted_shown(path) + " nests deeper than " +
                         std::to_string(text::kMaxNesting) + " levels, more than the tool reads");
    }
    return document;
}

// Returns a copy, which lets callers pass the temporary from read_json_file.
text::Json amp_map_of(const text::Json& document) {
    return level(level(document, "phy"), "am_infile");
}

void set_config(ModemSession& session, const Args& args) {
    const auto data = vs::set_config(session.link(), args.texts("options"));
    session.terminate();
    print_written(data);
}

void set_mac(ModemSession& session, const Args& args) {
    const std::string& address = args.text("address");
    text::Json data;
    try {
        data = vs::set_mac_address(session.link(), address);
    } catch (Error& e) {
        // The context is set on the caught object itself, and the bare throw keeps its concrete
        // error type.
        e.set_context("cannot set the MAC address " + text::quoted_shown(address));
        throw;
    }
    session.terminate();
    print_written(data);
}

void set_brisolt_hfid(ModemSession& session, const Args&) {
    const auto data = vs::set_config(session.link(), {"hpav.m_hfid=BRISOLT", "hpav.u_hfid=BRISOLT",
                                                      "hpav.avln_hfid=QZV_NETWORK"});
    session.terminate();
    print_written(data);
}

void set_amp_map(ModemSession& session, const Args& args) {
    const auto amp_map = amp_map_of(read_json_file(args.text("input-file")));
    vs::set_amp_map(session.link(), amp_map);
    session.terminate();
    utils::write_output(stdout, "Amplitude map updated\n");
}

void clear_amp_map(ModemSession& session, const Args&) {
    vs::set_amp_map(session.link(), nullptr);
    session.terminate();
    utils::write_output(stdout, "Amplitude map cleared\n");
}

void attempt_noise_fix01(ModemSession& session, const Args& args) {
    const auto amp_map = amp_map_of(read_json_file(data_file(FLAT_AMP_MAP_FILE)));
    vs::set_amp_map(session.link(), amp_map);
    finish_noise_fix(session, args.flag("reboot"));
}

// Clears the map just as clear_amp_map does; a map that was set before the fix is not brought
// back.
void revert_noise_fix01(ModemSession& session, const Args& args) {
    vs::set_amp_map(session.link(), nullptr);
    finish_noise_fix(session, args.flag("reboot"));
}

}  // namespace nerio::mstar::cli
