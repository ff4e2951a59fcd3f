// The event machinery behind the wait-mask requests: which events are watched and which have been
// seen, the hand-over of a wait to the service routine, its replacement and cancellation, and
// when the transmitter counts as empty.
#pragma once

#include "driver/port_extension.h"

// Starter of MaskQueue (IOCTL_SERIAL_SET_WAIT_MASK and IOCTL_SERIAL_WAIT_ON_MASK), served in
// arrival order; returns the status for the dispatch routine of the request that was current
// when it was called. A set-mask request completes at once; a wait stays as ActiveWait.
NTSTATUS StartMaskRequest(PortExtension* Port);
// Hands ActiveWait to the service routine, or completes it at once with the events seen
// already. The caller holds the cancel spin lock and the ServiceLock.
VOID ArmWait(PortExtension* Port);
// Take-back of a cancelled wait: withdraws it from the service routine if it still has it.
// Called under the cancel spin lock; takes the ServiceLock itself.
VOID DisarmWait(PortExtension* Port);
// Completes an armed wait with no events, then makes the mask of ActiveMaskRequest the watch
// mask, dropping the seen events it no longer watches. The caller holds the ServiceLock.
VOID ReplaceWatchMask(PortExtension* Port);
// Cancel routine of ActiveWait.
VOID NTAPI WaitCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Context: the port. Completes ActiveWait once the service routine has let go of it.
VOID NTAPI WaitDoneDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Reports SERIAL_EV_TXEMPTY when the last transmission has been handed to the transmit ring and
// nothing more waits, and starts lowering RTS under transmit toggling then. The caller holds the
// cancel spin lock.
VOID CheckTxEmptyEvent(PortExtension* Port);
