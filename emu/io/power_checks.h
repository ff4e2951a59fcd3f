// The verifier's rule for power IRPs, which IofCompleteRequest applies to the driver completing one.
#pragma once

#include "platform/kernel.h"

namespace emu::io {

// Reports "PowerIrpWithoutStartNext" when the driver completing a power IRP has not called
// PoStartNextPowerIrp for it; the IRP's record of those calls ends with its completion.
void CheckPowerCompletion(const IRP* irp, const void* caller);

}  // namespace emu::io
