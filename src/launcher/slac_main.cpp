// orvexa-cli-slac: the companion program of orvexa-cli that carries out the
// association run (do-slac), the one sub-command that needs the application
// bus. orvexa-cli hands its command line over to it unchanged.
#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/do_slac.hpp"

int main(int argc, char** argv) {
    return nerio::mstar::cli::main(argc, argv, nerio::mstar::cli::do_slac);
}
