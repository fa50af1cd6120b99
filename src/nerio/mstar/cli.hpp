// The command tree of orvexa-cli.
#pragma once

namespace nerio::mstar::cli {

// Parses argv, runs the command group's set-up and the chosen sub-command,
// and returns the process exit status.
int main(int argc, char** argv);

}  // namespace nerio::mstar::cli
