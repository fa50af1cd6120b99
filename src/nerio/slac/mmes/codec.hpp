// The HomePlug management message codec as one include: the pure codec
// (message.hpp), the registry and frame decoding (registry.hpp), the
// exchanges over a link (exchange.hpp) and the hex forms (hex.hpp). Decoding
// code that needs no link includes message.hpp or registry.hpp alone.
#pragma once

#include "nerio/slac/mmes/exchange.hpp"
#include "nerio/slac/mmes/hex.hpp"
#include "nerio/slac/mmes/message.hpp"
#include "nerio/slac/mmes/registry.hpp"
