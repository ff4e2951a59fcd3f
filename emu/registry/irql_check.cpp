/*
 * Returns true only at PASSIVE_LEVEL; at any other IRQL it first reports the level and the call to
 * the verifier, then returns false.
 */
#include "emu/registry/irql_check.h"

#include <string>

#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"
#include "platform/kernel.h"

namespace emu::registry {

bool AtPassiveLevel(const char* routine, const void* caller) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) return true;
    emu::verifier::Report("RegistryAbovePassive", "IRQL " + std::to_string(irql), emu::kernel::CalledFrom(routine, caller));
    return false;
}

}  // namespace emu::registry
