#include "serial/wait_mask.h"

#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/irql_spin_lock.h"
#include "serial/modem_control.h"
#include "serial/queue_discipline.h"
#include "serial/status_services.h"

namespace {

PULONG EventSlotOf(PIRP Irp) { return static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer); }

BOOLEAN ServiceLockHeld() { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }

// The armed wait ends with an empty event set. The caller holds the ServiceLock.
VOID EmptyArmedWait(PortExtension* Port) {
    NT_ASSERT(Port->WaitResultSlot != NULL && Port->ActiveWait != NULL);
    *Port->WaitResultSlot = 0;
    Port->WaitResultSlot = NULL;
    Port->ActiveWait->IoStatus.Information = sizeof(ULONG);
}

// A wait becomes ActiveWait, held by its cancel routine and the service routine. The caller
// holds the cancel spin lock.
VOID BeginWait(PortExtension* Port, PIRP Irp, BOOLEAN First) {
    NT_ASSERT(!Irp->Cancel && Port->ActiveWait == NULL);
    if (First) IoMarkIrpPending(Irp);
    Port->ActiveWait = Irp;
    SetRefBits(Irp, 0);
    (void)IoSetCancelRoutine(Irp, WaitCancelRoutine);
    AddRefBits(Irp, RefCancelRoutine);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    ArmWait(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    // The slot is free for the next mask request.
    Port->ActiveMaskRequest = NULL;
}

}  // namespace

NTSTATUS StartMaskRequest(PortExtension* Port) {
    NTSTATUS result = STATUS_PENDING;
    BOOLEAN first = TRUE;
    for (PIRP irp = Port->ActiveMaskRequest; irp != NULL; first = FALSE) {
        const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        NT_ASSERT(code == IOCTL_SERIAL_SET_WAIT_MASK || code == IOCTL_SERIAL_WAIT_ON_MASK);
        NTSTATUS status;
        if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
            const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
            ReplaceWatchMask(Port);
            ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
            status = STATUS_SUCCESS;
        } else {
            // ActiveWait changes under the cancel spin lock: a wait completing on another
            // processor frees it.
            KIRQL cancelIrql;
            IoAcquireCancelSpinLock(&cancelIrql);
            const BOOLEAN refused = Port->WatchMask == 0 || Port->ActiveWait != NULL;
            if (!refused && !irp->Cancel) {
                BeginWait(Port, irp, first);
                AdvanceQueueLocked(&Port->ActiveMaskRequest, &Port->MaskQueue, &irp, FALSE, Port, cancelIrql);
                continue;
            }
            IoReleaseCancelSpinLock(cancelIrql);
            status = refused ? STATUS_INVALID_PARAMETER : STATUS_CANCELLED;
        }

        if (first) result = status;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        AdvanceQueue(&Port->ActiveMaskRequest, &Port->MaskQueue, &irp, TRUE, Port);
    }
    return result;
}

VOID ArmWait(PortExtension* Port) {
    NT_ASSERT(ServiceLockHeld());
    PIRP wait = Port->ActiveWait;
    NT_ASSERT(wait != NULL && Port->WaitResultSlot == NULL);
    AddRefBits(wait, RefInterruptSide);
    if (Port->EventsSeen == 0) {
        // A transmitter-empty event now needs a new transmitter-empty pass.
        Port->TxDrained = FALSE;
        Port->WaitResultSlot = EventSlotOf(wait);
        return;
    }
    *EventSlotOf(wait) = Port->EventsSeen;
    Port->EventsSeen = 0;
    wait->IoStatus.Information = sizeof(ULONG);
    wait->IoStatus.Status = STATUS_SUCCESS;
    QueueDeferred(&Port->WaitDoneDpc, NULL, NULL, Port);
}

VOID DisarmWait(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (Port->WaitResultSlot != NULL) {
        EmptyArmedWait(Port);
        ClearRefBits(Port->ActiveWait, RefInterruptSide);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID ReplaceWatchMask(PortExtension* Port) {
    NT_ASSERT(ServiceLockHeld());
    PIRP request = Port->ActiveMaskRequest;
    NT_ASSERT(request != NULL);
    if (Port->WaitResultSlot != NULL) {
        EmptyArmedWait(Port);
        QueueDeferred(&Port->WaitDoneDpc, NULL, NULL, Port);
    }
    const ULONG mask = *EventSlotOf(request);
    Port->EventsSeen &= mask;
    Port->WatchMask = mask;
}

VOID NTAPI WaitCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NT_ASSERT(port->ActiveWait == Irp);
    SettleCurrent(port, DisarmWait, Irp->CancelIrql, STATUS_CANCELLED, &port->ActiveWait, NULL, NULL, NULL, NULL, NULL,
                  RefCancelRoutine);
}

VOID NTAPI WaitDoneDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveWait != NULL && (RefBits(port->ActiveWait) & RefInterruptSide));
    SettleCurrent(port, NULL, irql, STATUS_SUCCESS, &port->ActiveWait, NULL, NULL, NULL, NULL, NULL, RefInterruptSide);
    DeferredDone(port);
}

VOID CheckTxEmptyEvent(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // under the cancel spin lock
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN empty = (Port->WatchMask & SERIAL_EV_TXEMPTY) && Port->TxDrained && !Port->ImmediatePending &&
                          Port->ActiveWrite == NULL && IsListEmpty(&Port->WriteQueue);
    if (empty) {
        Port->EventsSeen |= SERIAL_EV_TXEMPTY;
        ReportEvents(Port);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (!empty) return;
    InterlockedIncrement(&Port->RtsLowerAttempts);
    EndRtsLowering(Port, RtsDropDue(Port));
}
