#include "nerio/mstar/flash.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/mstar/firmware_package.hpp"
#include "nerio/mstar/progress.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/slac/mmes/pwm_control.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/files.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {

namespace vs = slac::mmes::mstar;

namespace {

// Flashing drops the control-pilot statistics kinds from the registry, so
// statistics frames that arrive during the writes and the restart count as
// frames of an unknown kind.
void drop_statistics_layout(ModemSession& session) {
    session.choose_statistics_layout(std::nullopt);
}

// The silent wait for the restart: frames are read and dropped until the
// modem's status confirmation. The modem may come back under another address
// (a new configuration may set it): the one that announced the restart is
// the modem from then on.
void wait_for_status_silently(ModemSession& session) {
    const auto& status_cnf = vs::load().VS_GET_STATUS__CNF;
    for (;;) {
        const auto message = slac::mmes::read_message(session.link());
        if (message && message->is(status_cnf)) {
            session.learn_modem_address(slac::mmes::source_of(*message));
            return;
        }
    }
}

// Steps after the writes: "Waiting for reboot", the silent wait, the version
// line made by `version_text` from the version confirmation. The link is
// closed on every way out; Ctrl-C ends it quietly.
template <typename VersionText>
void await_restart(ModemSession& session, VersionText version_text) {
    utils::write_output(stdout, "Waiting for reboot\n");
    try {
        wait_for_status_silently(session);
        const auto cnf = vs::get_version(session.link(), /*do_print=*/false);
        utils::write_output(stdout, "Current version is: " + version_text(cnf) + "\n");
    } catch (const Interrupted&) {
        signals::reset_interrupt();
        session.terminate();
        return;
    } catch (...) {
        session.terminate();
        throw;
    }
    session.terminate();
}

// What a refused write of the package leaves behind: the member that was
// not written, those the modem already holds (it now has a partial firmware
// set) and the empty ones before it, which sent no fragment at all.
std::string failed_write_context(std::size_t failed, const FirmwarePackage& package) {
    const auto& writes = package_writes();
    std::string written;
    std::string empty;
    std::size_t empties = 0;
    for (std::size_t i = 0; i < failed; ++i) {
        const bool sent_nothing = package.data[i].empty();
        std::string& names = sent_nothing ? empty : written;
        names += (names.empty() ? "" : ", ") + writes[i].member;
        empties += sent_nothing ? 1 : 0;
    }
    std::string notes;
    if (!written.empty()) notes = written + " already written";
    if (!empty.empty()) {
        notes +=
            (notes.empty() ? "" : "; ") + empty + (empties == 1 ? " was empty" : " were empty");
    }
    std::string text = "cannot write " + writes[failed].member;
    return notes.empty() ? text : text + " (" + notes + ")";
}

}  // namespace

std::string flashing_title(std::size_t files) {
    return "Flashing " + std::to_string(files) + (files == 1 ? " file" : " files");
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string read_input_file(const std::string& path, std::size_t limit, const std::string& label) {
    auto data = files::read_up_to(path, limit);
    if (!data) {
        throw RuntimeError(
            fmt::format("{} is too large: more than {} bytes", text::quoted_shown(label), limit));
    }
    return std::move(*data);
}

void flash_firmware(ModemSession& session, const Args& args) {
    drop_statistics_layout(session);
    const std::string& path = args.text("zip-filename");
    // The package's own faults name the file the user gave.
    const auto naming_the_package = [&path](auto step) {
        try {
            return step();
        } catch (Error& e) {
            e.set_context("cannot read the firmware package " + text::quoted_shown(path));
            throw;
        }
    };
    const ZipArchive archive = naming_the_package([&] { return ZipArchive(path); });
    {
        // The package goes in whole, member after member, whatever becomes
        // of the output: a part of a firmware set is the worst the modem can
        // be left with. The output's error ends the command after the last
        // member, with no wait for a restart nobody would see.
        utils::OutputErrorHold output_hold;
        TerminalProgress progress(flashing_title(package_writes().size()));
        // Every check comes before the first write: a bad package sends
        // nothing. The writes send the bytes the check kept, never reading
        // the package file again.
        const FirmwarePackage package =
            naming_the_package([&] { return check_firmware_package(archive); });
        for (std::size_t i = 0; i < package_writes().size(); ++i) {
            const PackageWrite& w = package_writes()[i];
            try {
                vs::write_file(session.link(), w.file_type, w.file_name, package.data[i], &progress,
                               w.member);
            } catch (Error& e) {
                e.add_context(failed_write_context(i, package));
                throw;
            }
        }
        progress.close();
        output_hold.finish();
    }
    await_restart(session, [](const slac::mmes::Message& cnf) {
        return decode_utf8(strip_nul(cnf.bytes("AV_STACK_VERSION")));
    });
}

void flash_simage(ModemSession& session, const Args& args) {
    const std::string path = args.text("simage-filename");
    const std::string label = base_name(path);
    // Read whole before anything is sent, and no further than the largest
    // file the modem takes.
    const std::string image = read_input_file(path, static_cast<std::size_t>(MAX_FILE_SIZE), label);
    // An empty image sends nothing, and the modem would never restart.
    if (image.empty()) throw RuntimeError(text::quoted_shown(label) + " is empty");
    {
        // As a package: the image goes in whole whatever becomes of the
        // output, whose error then ends the command.
        utils::OutputErrorHold output_hold;
        TerminalProgress progress(flashing_title(1));
        vs::write_file(session.link(), vs::FILE_TYPE_FIRMWARE, "", image, &progress, label);
        progress.close();
        output_hold.finish();
    }
    await_restart(session, [](const slac::mmes::Message& cnf) {
        // All 16 bytes, the NUL fill included.
        return decode_utf8(cnf.bytes("APP_VERSION"));
    });
}

}  // namespace nerio::mstar::cli
