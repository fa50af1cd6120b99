/*
 * Starts a sibling program in place of this process and keeps exit signals blocked over the
 * switch. hand_over_to blocks them on this side and accept_handed_over_signals releases them on
 * the other, both from the set exit_signals builds.
 */
#include "nerio/mstar/companion.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "nerio/mstar/data_files.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::mstar::cli {
namespace {

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
    return set;
}

}  // namespace

std::string libexec_dir() {
    return installed_dir(LIBEXEC_DIR_ENV, "libexec/orvexa-cli");
}

void hand_over_to(const std::string& name, const std::vector<std::string>& argv) {
    const std::string path = (std::filesystem::path(libexec_dir()) / name).string();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Whatever this process printed goes out before the other one prints.
    utils::flush_output(stdout);
    std::fflush(stderr);
    const sigset_t block = exit_signals();
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &block, &old);
    // The order is block, then check: a signal that came earlier shows up here, and a later one
    // stays pending through the exec. Checking first would leave a gap between the two.
    if (signals::interrupt_pending()) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        throw Interrupted{};
    }
    ::execv(path.c_str(), args.data());
    // Saved at once, since the next call may overwrite errno.
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    throw OSError(err, path);
}

void accept_handed_over_signals() {
    const sigset_t set = exit_signals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace nerio::mstar::cli
