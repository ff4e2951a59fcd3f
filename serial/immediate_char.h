// The immediate character: one byte sent ahead of the queued writes, with its own total timeout
// and cancellation. Only one is active at a time (ActiveImmediate).
#pragma once

#include "driver/port_extension.h"

// Starts ActiveImmediate, which the control dispatch has made current and counted in
// QueuedCharCount: marks it pending, arms its timeout when the write total timeouts give one, and
// hands its byte to the service routine. A request cancelled already is completed here.
// PASSIVE_LEVEL.
VOID BeginImmediate(PortExtension* Port);
// Gives the byte of ActiveImmediate to the service routine, which sends it at the next
// transmitter-empty pass, ahead of a write's next chunk. The caller holds the cancel spin lock
// and the ServiceLock.
VOID HandImmediateToService(PortExtension* Port);
// Take-back of a timed-out or cancelled immediate character: withdraws the byte if it has not
// been sent. Called under the cancel spin lock; takes the ServiceLock itself.
VOID TakeImmediateBack(PortExtension* Port);
// The advance step of the immediate character: there is no queue, so no next request. Completes
// the request, whose status is set, and reports SERIAL_EV_TXEMPTY if nothing else waits.
VOID FinishImmediate(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent,
                     PortExtension* Port);
// Cancel routine of ActiveImmediate.
VOID NTAPI ImmediateCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Context: the port. The byte went to the transmit ring: the request succeeds.
VOID NTAPI ImmediateDoneDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Context: the port. The total time ran out before the byte could be sent.
VOID NTAPI ImmediateTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
