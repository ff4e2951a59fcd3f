#include "serial/open_close.h"

#include "serial/admission.h"
#include "serial/dispatch_entry.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "serial/modem_control.h"
#include "serial/request_cancellation.h"
#include "serial/status_services.h"
#include "serial/transmit_service.h"
#include "usb/transfer_threads.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"
#include "usb/usb_configuration.h"

namespace {

// The transmit thread's chance to send what the ring holds before the USB side stops.
constexpr LONGLONG CloseDrainWaitMs = 5;
constexpr LONGLONG HundredNsPerMs = 10000;
// The data interface follows the communication interface.
constexpr UCHAR DataInterfaceOffset = 1;
constexpr UCHAR DataSettingActive = 1;
constexpr UCHAR DataSettingIdle = 0;

// Open and close hold their mutex across synchronous USB requests and waits, which need the
// thread at PASSIVE_LEVEL: a critical region keeps APCs out instead of APC_LEVEL.
VOID AcquirePortMutex(PFAST_MUTEX Mutex) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(Mutex);
}

VOID ReleasePortMutex(PFAST_MUTEX Mutex) {
    ExReleaseFastMutexUnsafe(Mutex);
    KeLeaveCriticalRegion();
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, PortExtension* Port) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return Status;
}

VOID Pause(LONGLONG Milliseconds) {
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -Milliseconds * HundredNsPerMs;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

ULONG TransmitRingCount(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const ULONG count = Port->Bridge->TxRing.Count;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return count;
}

// Waits until the transmit thread has sent the ring, at most the drain wait, in ticks of 1 ms.
VOID DrainTransmitRing(PortExtension* Port) {
    KeSetEvent(&Port->Bridge->TxKickEvent, IO_NO_INCREMENT, FALSE);
    for (LONGLONG waited = 0; waited < CloseDrainWaitMs && TransmitRingCount(Port) != 0; ++waited) Pause(1);
}

UCHAR DataInterface(const PortExtension* Port) {
    return static_cast<UCHAR>(Port->Bridge->ControlInterface + DataInterfaceOffset);
}

VOID DropEmulatedCts(PortExtension* Port) {
    ChangeMsr(Port, MsrCts, MsrDeltaCts);
    RaiseInterrupt(Port, ModemStatusSource);
}

VOID EmptyRings(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    RingReset(&bridge->RxRing, bridge->RxRing.Base, bridge->RxRing.Size);
    RingReset(&bridge->TxRing, bridge->TxRing.Base, bridge->TxRing.Size);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

// The receive pointers go with the buffer, so that nothing can store through them.
VOID FreeRxBuffer(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    PUCHAR buffer = Port->RxBuffer;
    Port->RxBuffer = NULL;
    Port->RxBufferSize = 0;
    Port->RxBufferCount = 0;
    Port->RxTargetBase = NULL;
    Port->RxStorePtr = NULL;
    Port->RxReadPtr = NULL;
    Port->RxLastSlot = NULL;
    Port->LsrMstEscape = 0;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (buffer != NULL) ExFreePool(buffer);
}

PUCHAR AllocateRxBuffer(PortExtension* Port) {
    Port->RxBufferSize = RxBufferSizeLarge;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, RxBufferSizeLarge, COMX_POOL_TAG));
    if (buffer != NULL) return buffer;
    Port->RxBufferSize = RxBufferSizeFallback;
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, RxBufferSizeFallback, COMX_POOL_TAG));
    if (buffer == NULL) Port->RxBufferSize = 0;
    return buffer;
}

VOID ResetOpenState(PortExtension* Port, PUCHAR Buffer) {
    const ULONG size = Port->RxBufferSize;
    RtlZeroMemory(Buffer, size);
    Port->RxBuffer = Buffer;
    Port->RxTargetBase = Buffer;
    Port->RxStorePtr = Buffer;
    Port->RxReadPtr = Buffer;
    Port->RxLastSlot = Buffer + size - 1;
    Port->RxBufferCount = 0;
    Port->Handflow.XoffLimit = static_cast<LONG>(size / 8);
    Port->Handflow.XonLimit = static_cast<LONG>(size / 2);
    Port->RxNearFullCount = (size / 4) * 3 + size / 16;
    Port->WakeEnabled = FALSE;
    Port->QueuedCharCount = 0;
    Port->WatchMask = 0;
    Port->EventsSeen = 0;
    Port->WaitResultSlot = NULL;
    Port->XonPending = FALSE;
    Port->XoffPending = FALSE;
    Port->PurgeRunning = FALSE;
    RtlZeroMemory(&Port->Stats, sizeof(Port->Stats));
    Port->LsrMstEscape = 0;
}

// The interrupt thread reads the flag under the ServiceLock.
VOID SetIsOpen(PortExtension* Port, BOOLEAN Open) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->IsOpen = Open;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

// An open that failed after the port was marked open leaves it closed and re-openable.
NTSTATUS FailOpen(PIRP Irp, NTSTATUS Status, PortExtension* Port) {
    FreeRxBuffer(Port);
    SetIsOpen(Port, FALSE);
    InterlockedDecrement(&Port->OpenCount);
    return Complete(Irp, Status, Port);
}

// What a close refused by admission still does: the handle is gone, so the USB side stops and
// the port is left closed.
NTSTATUS CloseRefused(PIRP Irp, NTSTATUS Status, PortExtension* Port) {
    DropEmulatedCts(Port);
    StopBridge(Port);
    EmptyRings(Port);
    // The buffer goes in every case: the next open allocates a new one.
    FreeRxBuffer(Port);
    SetIsOpen(Port, FALSE);
    const NTSTATUS result = Status == STATUS_DELETE_PENDING ? STATUS_SUCCESS : Status;
    InterlockedDecrement(&Port->OpenCount);
    Port->WriteRemaining = 0;
    ReleasePortMutex(&Port->CloseMutex);
    Irp->IoStatus.Status = result;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return result;
}

}  // namespace

VOID MarkOpen(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    ResetEmulatedUart(Port);
    const SERIAL_HANDFLOW handflow = Port->Handflow;
    ApplyHandflow(Port, &handflow);
    Port->LineErrors = 0;
    SetIsOpen(Port, TRUE);
}

VOID MarkClosed(PortExtension* Port) { SetIsOpen(Port, FALSE); }

NTSTATUS NTAPI OpenDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    if (port->PnpState != 1) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    AcquirePortMutex(&port->OpenMutex);
    NTSTATUS status = EnterRequest(Irp, port);
    if (status != STATUS_SUCCESS) {
        ReleasePortMutex(&port->OpenMutex);
        if (status == STATUS_PENDING) {
            LeaveRequest(port);
            return status;
        }
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return status;
    }

    // Sharing is never granted.
    if (InterlockedIncrement(&port->OpenCount) != 1) {
        ReleasePortMutex(&port->OpenMutex);
        InterlockedDecrement(&port->OpenCount);
        return Complete(Irp, STATUS_ACCESS_DENIED, port);
    }
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
        ReleasePortMutex(&port->OpenMutex);
        InterlockedDecrement(&port->OpenCount);
        return Complete(Irp, STATUS_NOT_A_DIRECTORY, port);
    }
    PUCHAR buffer = AllocateRxBuffer(port);
    if (buffer == NULL) {
        ReleasePortMutex(&port->OpenMutex);
        InterlockedDecrement(&port->OpenCount);
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, port);
    }
    ResetOpenState(port, buffer);
    MarkOpen(port);
    ReleasePortMutex(&port->OpenMutex);

    if (port->Bridge->DataSettingSwitch) {
        status = SelectDataSetting(DeviceObject, DataInterface(port), DataSettingActive);
        if (status != STATUS_SUCCESS) return FailOpen(Irp, status, port);
    }
    status = StartBridge(port);
    if (status != STATUS_SUCCESS) return FailOpen(Irp, status, port);
    return Complete(Irp, STATUS_SUCCESS, port);
}

NTSTATUS NTAPI CleanupDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NTSTATUS status = EnterRequest(Irp, port);
    if (status == STATUS_PENDING) {
        LeaveRequest(port);
        return status;
    }
    if (status == STATUS_SUCCESS) CancelAllRequests(DeviceObject);
    // A device being removed cancels its requests itself.
    if (status == STATUS_DELETE_PENDING) status = STATUS_SUCCESS;
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(port);
    return status;
}

NTSTATUS NTAPI CloseDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    const BOOLEAN bytesLeft = TransmitRingCount(port) != 0;
    if (bytesLeft) Pause(CloseDrainWaitMs);

    AcquirePortMutex(&port->CloseMutex);
    NTSTATUS status = EnterRequest(Irp, port);
    if (status == STATUS_PENDING) {
        ReleasePortMutex(&port->CloseMutex);
        LeaveRequest(port);
        return status;
    }
    if (status != STATUS_SUCCESS) return CloseRefused(Irp, status, port);
    if (port->OpenCount != 1) {
        ReleasePortMutex(&port->CloseMutex);
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, port);
    }

    SetIsOpen(port, FALSE);
    BreakOff(port);
    // The peer we stopped with an XOFF would otherwise stay stopped.
    if (port->RxHoldReasons & RxHoldXoffSent) {
        const UCHAR xon = port->SerialChars.XonChar;
        if (QueueTransmitBytes(port, &xon, 1) == 1) DrainTransmitRing(port);
    }
    port->WakeEnabled = FALSE;
    StopBridge(port);
    DropDtr(port);
    DropRts(port);
    DropEmulatedCts(port);
    port->TxHoldReasons = 0;
    port->RxHoldReasons = 0;
    FreeRxBuffer(port);
    EmptyRings(port);

    // Every DPC of the port ends with DeferredDone; the count's resting share is taken away so
    // that the last of them signals.
    if (InterlockedDecrement(&port->DeferredCount) != 0) {
        KeWaitForSingleObject(&port->DeferredIdleEvent, Executive, KernelMode, FALSE, NULL);
    }
    // Only now: a lowering of RTS still queued counts itself out when it runs.
    port->RtsLowerAttempts = 0;
    ReleasePortMutex(&port->CloseMutex);
    InterlockedIncrement(&port->DeferredCount);
    port->WriteRemaining = 0;

    status = STATUS_SUCCESS;
    if (port->Bridge->DataSettingSwitch) {
        status = SelectDataSetting(DeviceObject, DataInterface(port), DataSettingIdle);
    }
    // Only now may a new open come, or it could race the switch back.
    InterlockedDecrement(&port->OpenCount);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(port);
    return status;
}
