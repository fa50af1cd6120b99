// orvexa-cli: the launcher. A thin main over the command tree.
#include "nerio/mstar/cli.hpp"

int main(int argc, char** argv) {
    return nerio::mstar::cli::main(argc, argv);
}
