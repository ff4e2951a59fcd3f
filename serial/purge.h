// IOCTL_SERIAL_PURGE: aborting the reads and writes and emptying the buffers the mask names, in a
// fixed order, one purge after the other.
#pragma once

#include "driver/port_extension.h"

// The starter of PurgeQueue: carries out the purge in ActivePurge and every one queued behind it,
// completing each, then waits below DISPATCH_LEVEL until an aborted write has ended. Always
// STATUS_SUCCESS.
NTSTATUS PurgeStarter(PortExtension* Port);
// Empties the port buffer when the interrupt side fills it (a read being filled in place has it
// empty already) and lets the receive flow control go. The caller holds the ServiceLock.
VOID ClearInterruptBuffer(PortExtension* Port);
// Whether a purge is clearing the transmit side now; PurgeRunning changes and is read under the
// ServiceLock, as the write dispatch and the transmit thread look at it while a purge runs.
BOOLEAN IsPurgeRunning(PortExtension* Port);
