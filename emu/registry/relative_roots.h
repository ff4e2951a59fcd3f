// The keys the Rtl registry routines start from: RelativeTo with its RTL_REGISTRY_* root, or an
// open key handle with RTL_REGISTRY_HANDLE, and Path below it.
#pragma once

#include "emu/registry/key.h"

namespace emu::registry {

// The key that RelativeTo and Path name (RTL_REGISTRY_OPTIONAL is ignored here). With
// HiveLock() held. STATUS_INVALID_PARAMETER for an unknown root or a missing absolute path.
WalkResult WalkRelative(ULONG RelativeTo, PCWSTR Path, Create create);

}  // namespace emu::registry
