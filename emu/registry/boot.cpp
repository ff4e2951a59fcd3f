#include "emu/registry/boot.h"

#include "emu/kernel/core.h"

namespace emu::registry {

uint64_t CurrentBoot() {
    return emu::kernel::CoreExists() ? emu::kernel::TheCore().generation : 0;
}

}  // namespace emu::registry
