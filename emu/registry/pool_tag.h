// The pool tag of the blocks the registry routines allocate: their temporary buffers and the
// strings RtlQueryRegistryValues hands to its callers. It reads "Rtl " in a pool dump.
#pragma once

#include "platform/kernel.h"

namespace emu::registry {

inline constexpr ULONG RtlPoolTag = ' ltR';

}  // namespace emu::registry
