// The write engine: writes, flushes and xoff-counter requests share WriteQueue and ActiveWrite.
// A write's bytes are handed to the service routine, which moves them to the transmit ring; the
// write ends when that side has taken the last byte, at its total timeout, or by a cancel.
#pragma once

#include "driver/port_extension.h"

// The IRP_MJ_WRITE dispatch routine.
NTSTATUS NTAPI WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Starter of WriteQueue for writes and xoff-counter requests (RunOrQueue, SettleCurrent). A
// counting xoff counter ends with STATUS_SERIAL_MORE_WRITES when the next request starts.
NTSTATUS StartWrite(PortExtension* Port);
// The advance routine of WriteQueue: accounts for the request leaving ActiveWrite, moves a sent
// xoff-counter request to its counting phase, completes flushes that come up, and reports a
// drained transmitter when nothing is left. The caller starts *NextOut when it is not NULL.
VOID AdvanceWriteQueue(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent,
                       PortExtension* Port);
// Hands ActiveWrite to the service routine. The caller holds the cancel spin lock.
VOID GiveWriteToInterruptSide(PortExtension* Port);
// Take-back routine of ActiveWrite: withdraws the rest of the write from the service routine,
// recording what it had taken. Runs under the cancel spin lock.
VOID TakeWriteBack(PortExtension* Port);
// Cancel routine of a started write.
VOID NTAPI CancelActiveWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Context: the port. The service routine has taken every byte of the active write, or a transmit
// purge ended it.
VOID NTAPI WriteDoneDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Context: the port. The total timeout of the active write.
VOID NTAPI WriteTotalDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
