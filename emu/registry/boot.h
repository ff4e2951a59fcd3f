// Which boot of the emulated machine is running: the hive belongs to one boot and starts fresh
// at the next.
#pragma once

#include <cstdint>

namespace emu::registry {

// A number that differs for every machine booted in this process; 0 while no machine exists.
uint64_t CurrentBoot();

}  // namespace emu::registry
