// The port's interrupt service routine, as a 16550 driver's: run by the interrupt thread each time
// the bridge raises an emulated interrupt, it services the sources the emulated IIR reports until
// none is left. Requests are never completed here; their DPCs do that.
#pragma once

#include "driver/port_extension.h"

// The first argument carries nothing; ServiceContext is the PortExtension. Returns FALSE when no
// source was pending at entry. Runs at PASSIVE_LEVEL in the interrupt thread, never twice at once
// for a port; takes the ServiceLock itself. Counts itself in DeferredCount while it runs, so that
// a close waits for it.
BOOLEAN NTAPI ServiceInterrupts(PVOID Unused, PVOID ServiceContext);
