// Registry routines run only at PASSIVE_LEVEL. A call above it is a verifier report
// ("RegistryAbovePassive") and fails with STATUS_UNSUCCESSFUL without touching the hive.
#pragma once

namespace emu::registry {

// True at PASSIVE_LEVEL; otherwise reports the call of `routine` from `caller` and returns false.
bool AtPassiveLevel(const char* routine, const void* caller);

}  // namespace emu::registry
