// The injected faults a kernel caller of the registry meets (emu/kernel/faults.h): failed value
// writes and failed key creation, as a full hive or a quota would fail them. The machine's own
// C++ registry API never meets them.
#pragma once

#include <functional>

#include "emu/registry/key.h"

namespace emu::registry {

// Whether this value write fails (a request of faults::Kind::RegistryWrite). Called without
// HiveLock() held, before the write takes effect.
bool ValueWriteFails();

// Runs `walk` (which takes HiveLock() itself) with `create`. When the key is missing and `create`
// may make it, that is a request of faults::Kind::KeyCreation, which may fail it: then the result
// is STATUS_INSUFFICIENT_RESOURCES and no key is made. Called without HiveLock() held.
WalkResult WalkForKernelCaller(const std::function<WalkResult(Create)>& walk, Create create);

}  // namespace emu::registry
