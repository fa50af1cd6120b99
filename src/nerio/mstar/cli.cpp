#include "nerio/mstar/cli.hpp"

#include <cstdio>

namespace nerio::mstar::cli {

int main(int /*argc*/, char** /*argv*/) {
    std::fputs("orvexa-cli: the command tree is not built yet\n", stderr);
    return 1;
}

}  // namespace nerio::mstar::cli
