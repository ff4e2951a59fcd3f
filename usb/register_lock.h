// The bridge's RegisterLock, which makes each change of the emulated registers, the line coding
// and the control line state one step. It is always the innermost lock: nothing is called while
// it is held.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// From any IRQL up to DISPATCH_LEVEL; the result goes back to UnlockRegisters.
KIRQL LockRegisters(PortExtension* Port);
void UnlockRegisters(PortExtension* Port, KIRQL OldIrql);
