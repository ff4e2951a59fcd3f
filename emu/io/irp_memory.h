// IRPs the I/O manager builds for itself (applications' requests, opens and closes): from the
// heap and never failed by fault injection, which is there for the driver's own allocations.
// A released one stays readable for a while, so that a driver completing it late is reported
// ("IrpCompletedTwice") instead of writing to freed memory.
#pragma once

#include "platform/kernel.h"

namespace emu::io {

// Lays out an IRP of `stackSize` locations in `packetSize` bytes, as IoInitializeIrp does.
void LayOutIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);

PIRP AllocateOwnIrp(CCHAR stackSize);
void ReleaseOwnIrp(PIRP irp);

}  // namespace emu::io
