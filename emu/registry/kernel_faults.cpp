#include "emu/registry/kernel_faults.h"

#include "emu/kernel/faults.h"

namespace emu::registry {

bool ValueWriteFails() { return faults::ShouldFail(faults::Kind::RegistryWrite); }

WalkResult WalkForKernelCaller(const std::function<WalkResult(Create)>& walk, Create create) {
    WalkResult found = walk(Create::None);
    if (create == Create::None || found.status != STATUS_OBJECT_NAME_NOT_FOUND) return found;
    // The fault is decided outside the hive's lock, so a test watching the requests may read
    // the registry.
    if (faults::ShouldFail(faults::Kind::KeyCreation)) return {STATUS_INSUFFICIENT_RESOURCES, nullptr};
    return walk(create);
}

}  // namespace emu::registry
