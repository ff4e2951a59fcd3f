#include "usb/transfer_pumps.h"

#include "driver/port_extension.h"
#include "serial/admission.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "usb/pipe_requests.h"
#include "usb/register_lock.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"
#include "usb/usb_requests.h"

namespace {

constexpr LONGLONG RxRestartDelay = -30000;  // 3 ms, relative, 100-ns units
constexpr ULONG FullSpeedPacketBytes = 64;

// UART state bitmap of a SERIAL_STATE notification: its data stage, after the 8-byte header.
constexpr ULONG SerialStateOffset = 8;
constexpr USHORT StateRxCarrier = 0x01;
constexpr USHORT StateTxCarrier = 0x02;
constexpr USHORT StateBreak = 0x04;
constexpr USHORT StateRingSignal = 0x08;
constexpr USHORT StateFraming = 0x10;
constexpr USHORT StateParity = 0x20;
constexpr USHORT StateOverRun = 0x40;
constexpr UCHAR MsrNotifiedLines = MsrDsr | MsrRing | MsrDcd;
constexpr UCHAR LsrNotifiedErrors = LsrOverrun | LsrParityError | LsrFramingError | LsrBreak;
// Each notified line's delta bit sits four bits below it (DSR to DDSR, RI to TERI, DCD to DDCD).
static_assert((MsrNotifiedLines >> 4) == (MsrDeltaDsr | MsrTrailingRing | MsrDeltaDcd));

// Values of a reader's running claim. A paused bulk IN reader keeps its claim, so that only the
// restart that takes it over can start the next transfer.
constexpr LONG ReaderIdle = 0;
constexpr LONG ReaderRunning = 1;
constexpr LONG ReaderPaused = 2;

// A reader's context lives as long as the reader; it owns the current URB.
struct ReaderContext {
    PortExtension* Port;
    PURB Urb;
};

ReaderContext* AllocateReaderContext(PortExtension* Port, PURB Urb) {
    auto* context =
        static_cast<ReaderContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ReaderContext), COMX_POOL_TAG));
    if (context == NULL) return NULL;
    context->Port = Port;
    context->Urb = Urb;
    return context;
}

// Frees whatever of a reader's URB, context and IRP exists.
void FreeReader(PURB Urb, ReaderContext* Context, PIRP Irp) {
    if (Urb != NULL) ExFreePool(Urb);
    if (Context != NULL) ExFreePool(Context);
    if (Irp != NULL) IoFreeIrp(Irp);
}

// The reader's own IRP, reused for every transfer; NULL (and nothing left allocated) when any
// part cannot be had.
PIRP AllocateReader(PortExtension* Port, PURB Urb, ReaderContext** Context) {
    *Context = Urb != NULL ? AllocateReaderContext(Port, Urb) : NULL;
    PIRP irp = *Context != NULL ? IoAllocateIrp(static_cast<CCHAR>(Port->LowerDevice->StackSize + 1), FALSE) : NULL;
    if (irp == NULL) {
        FreeReader(Urb, *Context, NULL);
        *Context = NULL;
    }
    return irp;
}

// The reader's next transfer on its own IRP; the completion routine's result.
NTSTATUS Resubmit(ReaderContext* Context, PIRP Irp, PURB Next, PIO_COMPLETION_ROUTINE Routine) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL && Next != NULL);
    Context->Urb = Next;
    IoReuseIrp(Irp, STATUS_SUCCESS);
    PrepareUrbIrp(Irp, Next, Routine, Context);
    IofCallDriver(Context->Port->LowerDevice, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

LONG ReadClaim(LONG* Claim) { return InterlockedCompareExchange(Claim, ReaderIdle, ReaderIdle); }

// Under the RegisterLock, so that a register read in between sees either the old or the new
// state: the notified lines with their deltas in Msr, the notified errors in Lsr.
void ApplySerialState(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    const USHORT state =
        static_cast<USHORT>(bridge->NotifyBuffer[SerialStateOffset] | bridge->NotifyBuffer[SerialStateOffset + 1] << 8);
    UCHAR lines = 0;
    if (state & StateRxCarrier) lines |= MsrDcd;
    if (state & StateRingSignal) lines |= MsrRing;
    if (state & StateTxCarrier) lines |= MsrDsr;
    UCHAR errors = 0;
    if (state & StateOverRun) errors |= LsrOverrun;
    if (state & StateParity) errors |= LsrParityError;
    if (state & StateFraming) errors |= LsrFramingError;
    if (state & StateBreak) errors |= LsrBreak;

    const KIRQL irql = LockRegisters(Port);
    bridge->LastSerialState = state;
    const UCHAR oldMsr = bridge->Msr;
    const UCHAR oldLsr = bridge->Lsr;
    const UCHAR changed = static_cast<UCHAR>((oldMsr ^ lines) & MsrNotifiedLines);
    bridge->Msr = static_cast<UCHAR>((oldMsr & (MsrCts | MsrDeltaCts)) | lines | (changed >> 4));
    bridge->Lsr = static_cast<UCHAR>((oldLsr & ~LsrNotifiedErrors) | errors);
    UCHAR sources = 0;
    if (bridge->Msr != oldMsr) sources |= ModemStatusSource;
    if (bridge->Lsr != oldLsr) sources |= LineStatusSource;
    UnlockRegisters(Port, irql);
    if (sources != 0) RaiseInterrupt(Port, sources);
}

// Frees the reader and gives back its claim and its PendingCount reference; the reference goes
// last, because removal may free the bridge once it is gone.
void EndNotifyReader(ReaderContext* Context, PIRP Irp) {
    PortExtension* port = Context->Port;
    FreeReader(NULL, Context, Irp);
    const LONG claim = InterlockedExchange(&port->Bridge->NotifyReaderClaim, ReaderIdle);
    NT_ASSERT(claim == ReaderRunning);
    LeaveRequest(port);
}

// The bulk IN reader has ended: no transfer is out and none will be. The caller holds the
// ServiceLock.
void EndBulkInReader(UartBridge* Bridge) {
    Bridge->RxReaderActive = FALSE;
    const LONG claim = InterlockedExchange(&Bridge->BulkInReaderClaim, ReaderIdle);
    NT_ASSERT(claim == ReaderRunning);
}

// The caller holds the ServiceLock: the reader keeps its claim until a restart takes it over.
void PauseBulkInReader(UartBridge* Bridge) {
    Bridge->RxPaused = TRUE;
    const LONG claim = InterlockedExchange(&Bridge->BulkInReaderClaim, ReaderPaused);
    NT_ASSERT(claim == ReaderRunning);
}

BOOLEAN TakeBulkInClaim(UartBridge* Bridge) {
    if (InterlockedCompareExchange(&Bridge->BulkInReaderClaim, ReaderRunning, ReaderIdle) == ReaderIdle) return TRUE;
    return InterlockedCompareExchange(&Bridge->BulkInReaderClaim, ReaderRunning, ReaderPaused) == ReaderPaused;
}

BOOLEAN RestartAfter(USBD_STATUS Status) { return Status == USBD_STATUS_CANCELED || Status == USBD_STATUS_DEVICE_GONE; }

void ArmRxRestart(UartBridge* Bridge) {
    Bridge->RxRestartPending = TRUE;
    LARGE_INTEGER due;
    due.QuadPart = RxRestartDelay;
    KeSetTimer(&Bridge->RxTimer, due, &Bridge->RxDpc);
}

}  // namespace

PURB BuildTransferUrb(UartBridge* Bridge, PVOID Buffer, ULONG Kind, ULONG Length) {
    PUSBD_PIPE_INFORMATION pipe;
    ULONG flags;
    switch (Kind) {
    case NotifyTransfer:
        pipe = &Bridge->NotifyPipe;
        flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        break;
    case BulkInTransfer:
        pipe = &Bridge->BulkInPipe;
        flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        break;
    case BulkOutTransfer:
        pipe = &Bridge->BulkOutPipe;
        flags = USBD_SHORT_TRANSFER_OK;
        break;
    default:
        return NULL;
    }
    if (pipe->PipeHandle == NULL) return NULL;
    PURB urb = AllocateUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    if (urb == NULL) return NULL;
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.PipeHandle = pipe->PipeHandle;
    transfer.TransferFlags = flags;
    transfer.TransferBufferLength = Length;
    transfer.TransferBuffer = Buffer;
    return urb;
}

ULONG ReceiveTransferLength(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // under the ServiceLock, which guards RxRing
    const UartBridge* bridge = Port->Bridge;
    NT_ASSERT(bridge->RxRing.Count <= bridge->RxRing.Size);
    const ULONG room = bridge->RxRing.Size - bridge->RxRing.Count;
    if (room > RxTransferSize) return RxTransferSize;
    // Whole packets: a device may fill any packet it starts, and one more than the room would
    // overrun the transfer and end the reader.
    const ULONG packet = bridge->BulkInPipe.MaximumPacketSize != 0 ? bridge->BulkInPipe.MaximumPacketSize
                                                                    : FullSpeedPacketBytes;
    return room - room % packet;
}

NTSTATUS StartNotifyReader(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    UartBridge* bridge = Port->Bridge;
    // A reader still running from before a stop goes on; one that ended is started again.
    InterlockedExchange(&bridge->NotifyStopping, FALSE);
    if (InterlockedCompareExchange(&bridge->NotifyReaderClaim, ReaderRunning, ReaderIdle) != ReaderIdle) {
        return STATUS_SUCCESS;
    }
    PURB urb = BuildTransferUrb(bridge, bridge->NotifyBuffer, NotifyTransfer, SerialStateNotificationSize);
    ReaderContext* context;
    PIRP irp = AllocateReader(Port, urb, &context);
    if (irp == NULL) {
        InterlockedExchange(&bridge->NotifyReaderClaim, ReaderIdle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const LONG pending = InterlockedIncrement(&Port->PendingCount);
    NT_ASSERT(pending >= 2);  // the port's own reference and the reader's
    PrepareUrbIrp(irp, urb, NotifyComplete, context);
    return IofCallDriver(Port->LowerDevice, irp);
}

NTSTATUS StopNotifyReader(PortExtension* Port) {
    InterlockedExchange(&Port->Bridge->NotifyStopping, TRUE);
    return AbortPipe(Port, &Port->Bridge->NotifyPipe);
}

NTSTATUS NTAPI NotifyComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    auto* context = static_cast<ReaderContext*>(Context);
    PortExtension* port = context->Port;
    UartBridge* bridge = port->Bridge;
    PURB urb = context->Urb;
    NT_ASSERT(urb != NULL && ReadClaim(&bridge->NotifyReaderClaim) == ReaderRunning);
    context->Urb = NULL;
    if (Irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED) {
        ExFreePool(urb);
        EndNotifyReader(context, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const USBD_STATUS status = urb->UrbHeader.Status;
    // A short notification carries no whole state bitmap.
    if (status == USBD_STATUS_SUCCESS && urb->UrbBulkOrInterruptTransfer.TransferBufferLength == SerialStateNotificationSize) {
        ApplySerialState(port);
    }
    ExFreePool(urb);

    PURB next = NULL;
    if (status == USBD_STATUS_SUCCESS && !InterlockedCompareExchange(&bridge->NotifyStopping, FALSE, FALSE)) {
        next = BuildTransferUrb(bridge, bridge->NotifyBuffer, NotifyTransfer, SerialStateNotificationSize);
    }
    if (next == NULL) {
        EndNotifyReader(context, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return Resubmit(context, Irp, next, NotifyComplete);
}

NTSTATUS StartBulkInReader(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    // Under the ServiceLock, against StopBridge: a transfer is either out (RxTransferPending)
    // before Stopped is set or never started.
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (bridge->Stopped || Port->EnteringDevicePower != PowerDeviceD0) {
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    bridge->RxRestartPending = FALSE;
    if (!TakeBulkInClaim(bridge)) {
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        return STATUS_SUCCESS;
    }
    NT_ASSERT(!bridge->RxTransferPending);
    bridge->RxReaderActive = TRUE;
    bridge->RxPaused = FALSE;
    RtlZeroMemory(bridge->RxTransferBuffer, sizeof(bridge->RxTransferBuffer));
    const ULONG length = ReceiveTransferLength(Port);
    if (length == 0) {
        PauseBulkInReader(bridge);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        return STATUS_SUCCESS;
    }
    PURB urb = BuildTransferUrb(bridge, bridge->RxTransferBuffer, BulkInTransfer, length);
    ReaderContext* context;
    PIRP irp = AllocateReader(Port, urb, &context);
    if (irp == NULL) {
        EndBulkInReader(bridge);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bridge->RxTransferPending = TRUE;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    PrepareUrbIrp(irp, urb, BulkInComplete, context);
    return IofCallDriver(Port->LowerDevice, irp);
}

NTSTATUS NTAPI BulkInComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    auto* context = static_cast<ReaderContext*>(Context);
    PortExtension* port = context->Port;
    UartBridge* bridge = port->Bridge;
    PURB urb = context->Urb;
    const USBD_STATUS status = urb->UrbHeader.Status;
    const ULONG received = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;

    // RxTransferPending stays set until the bridge is no longer touched, so that StopBridge,
    // which waits for it, cannot return while this routine still fills the ring or resubmits.
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    NT_ASSERT(bridge->RxTransferPending && ReadClaim(&bridge->BulkInReaderClaim) == ReaderRunning);
    PURB next = NULL;
    if (status != USBD_STATUS_SUCCESS || bridge->Stopped) {
        EndBulkInReader(bridge);
        if (RestartAfter(status) && !bridge->Stopped && port->EnteringDevicePower == PowerDeviceD0) {
            ArmRxRestart(bridge);
        }
    } else if (RingPut(&bridge->RxRing, bridge->RxTransferBuffer, received) != received) {
        EndBulkInReader(bridge);
    } else {
        ULONG length = ReceiveTransferLength(port);
        if (port->RxHoldReasons & RxHoldRts) length = 0;
        if (length == 0) {
            // Paused before the received data is raised, so the service routine that takes the
            // bytes out sees the pause and asks for the restart.
            PauseBulkInReader(bridge);
        } else {
            RtlZeroMemory(bridge->RxTransferBuffer, sizeof(bridge->RxTransferBuffer));
            next = BuildTransferUrb(bridge, bridge->RxTransferBuffer, BulkInTransfer, length);
            if (next == NULL) EndBulkInReader(bridge);
        }
        ChangeLsr(port, 0, LsrDataReady);
        RaiseInterrupt(port, ReceivedDataSource);
    }
    if (next == NULL) bridge->RxTransferPending = FALSE;
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);

    ExFreePool(urb);
    if (next == NULL) {
        FreeReader(NULL, context, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return Resubmit(context, Irp, next, BulkInComplete);
}

VOID RestartPausedReader(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // under the ServiceLock
    UartBridge* bridge = Port->Bridge;
    if (!bridge->RxPaused || bridge->Stopped) return;
    NT_ASSERT(ReadClaim(&bridge->BulkInReaderClaim) == ReaderPaused);
    bridge->RxPaused = FALSE;
    ArmRxRestart(bridge);
}
