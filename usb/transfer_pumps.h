// The two self-sustaining readers of a port: the notification reader on the interrupt IN pipe,
// which turns SERIAL_STATE notifications into modem and line status, and the bulk IN reader,
// which fills the receive ring. Each keeps one transfer in the bus driver and resubmits its own
// IRP from its completion routine.
#pragma once

#include "platform/kernel.h"
#include "platform/usb.h"

struct PortExtension;
struct UartBridge;

// What a transfer URB is for; each kind has its pipe and transfer flags.
enum TransferKind : ULONG {
    NotifyTransfer = 0,
    BulkInTransfer = 1,
    BulkOutTransfer = 2,
};

// A zeroed bulk or interrupt transfer URB for Buffer on the kind's pipe, or NULL for an unknown
// kind, a pipe without a handle or no pool.
PURB BuildTransferUrb(UartBridge* Bridge, PVOID Buffer, ULONG Kind, ULONG Length);

// The length of the next bulk IN transfer: the whole transfer buffer while the receive ring has
// more room than that, else the room rounded down to whole packets of the bulk IN pipe, so a
// transfer never brings more than the ring can hold. 0: no transfer. The caller holds the
// ServiceLock.
ULONG ReceiveTransferLength(PortExtension* Port);

// Starts the notification reader, which holds one PendingCount reference while it runs. A reader
// that is already running is left as it is (STATUS_SUCCESS). Up to DISPATCH_LEVEL.
NTSTATUS StartNotifyReader(PortExtension* Port);
// Keeps the notification reader from resubmitting and aborts the notification pipe, so that it
// ends and gives back its reference. Called before the device stops, goes or powers down.
NTSTATUS StopNotifyReader(PortExtension* Port);

// Starts the bulk IN reader, or takes over one paused for lack of ring space. Nothing starts
// while the bridge is stopped or the device is not in D0 (STATUS_DEVICE_NOT_READY), or while a
// reader already has a transfer out (STATUS_SUCCESS). Up to DISPATCH_LEVEL.
NTSTATUS StartBulkInReader(PortExtension* Port);

// The restart request of a paused bulk IN reader, for when reception may go on: clears RxPaused,
// sets RxRestartPending and arms RxTimer for 3 ms. Does nothing unless the reader is paused and
// the bridge running. The caller holds the ServiceLock.
VOID RestartPausedReader(PortExtension* Port);

// The readers' completion routines. A bus driver may complete a transfer inline, in the
// submitter's thread at its IRQL, so they run at any IRQL up to DISPATCH_LEVEL.
IO_COMPLETION_ROUTINE NotifyComplete;
IO_COMPLETION_ROUTINE BulkInComplete;
