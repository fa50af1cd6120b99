// Constants of the HomePlug link layer shared by the link and the codecs.
#pragma once

#include <cstdint>

namespace nerio::slac {

// The HomePlug ethertype.
inline constexpr uint16_t HOMEPLUG_ETHERTYPE = 0x88E1;

}  // namespace nerio::slac
