// The EEPROM package: the sysfs EEPROM device and the board EEPROM with its
// errors and identity records, in one include.
#pragma once

#include "brisolt/system/eeprom/board.hpp"
#include "brisolt/system/eeprom/eeprom.hpp"
