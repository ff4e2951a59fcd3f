#include "serial/request_cancellation.h"

#include "serial/irql_spin_lock.h"
#include "usb/uart_bridge.h"

namespace {

// Entered holding the cancel spin lock; always releases it. A current request without a cancel
// routine is held by a party that checks its Cancel flag.
VOID CancelCurrentLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL CancelIrql) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    NT_ASSERT(CancelIrql <= DISPATCH_LEVEL);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == NULL) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }
    Irp->CancelIrql = CancelIrql;
    routine(DeviceObject, Irp);
}

VOID CancelSlot(PDEVICE_OBJECT DeviceObject, PIRP* Slot) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (*Slot == NULL) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    CancelCurrentLocked(DeviceObject, *Slot, irql);
}

// Entered holding the cancel spin lock, acquired at *CancelIrql; returns holding it again, at
// the level stored back in *CancelIrql. Takes every request off List, the newest first, and
// runs its cancel routine as IoCancelIrp would.
VOID CancelListedRequests(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY List, KIRQL* CancelIrql) {
    while (!IsListEmpty(List)) {
        NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
        PLIST_ENTRY entry = RemoveTailList(List);
        // The cancel routine unlinks the request itself; an entry pointing at itself makes that
        // second unlink change nothing.
        InitializeListHead(entry);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
        // Every listed request got its cancel routine under this lock when it was listed.
        NT_ASSERT(routine != NULL);
        irp->CancelIrql = *CancelIrql;
        irp->Cancel = TRUE;
        routine(DeviceObject, irp);
        IoAcquireCancelSpinLock(CancelIrql);
    }
}

}  // namespace

VOID CancelQueueAndCurrent(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot, BOOLEAN SpareActiveWrite) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    CancelListedRequests(DeviceObject, Queue, &irql);
    PIRP current = *CurrentSlot;
    if (current == NULL) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    if (SpareActiveWrite && CurrentSlot == &port->ActiveWrite) {
        NT_ASSERT(port->Bridge != NULL);
        // Raised while the write is seen current, so that it cannot land on the next one; under
        // the ServiceLock too, which the service routine reads it under.
        const KIRQL serviceIrql = AcquireSpinLockForIrql(&port->ServiceLock);
        port->Bridge->TxAbort = TRUE;
        ReleaseSpinLockForIrql(&port->ServiceLock, serviceIrql);
        // The write engine sets it again as the spared write leaves.
        KeClearEvent(&port->Bridge->TxAbortDoneEvent);
        IoReleaseCancelSpinLock(irql);
        return;
    }
    CancelCurrentLocked(DeviceObject, current, irql);
}

VOID CancelAllStalled(PDEVICE_OBJECT DeviceObject) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    CancelListedRequests(DeviceObject, &port->StalledQueue, &irql);
    IoReleaseCancelSpinLock(irql);
}

VOID CancelAllRequests(PDEVICE_OBJECT DeviceObject) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    CancelQueueAndCurrent(DeviceObject, &port->WriteQueue, &port->ActiveWrite, FALSE);
    // The counting xoff counter and the immediate character would otherwise stay pending for
    // ever, and a removal would wait for them for ever.
    CancelQueueAndCurrent(DeviceObject, &port->WriteQueue, &port->ActiveXoffCounter, FALSE);
    CancelQueueAndCurrent(DeviceObject, &port->ReadQueue, &port->ActiveRead, FALSE);
    CancelQueueAndCurrent(DeviceObject, &port->PurgeQueue, &port->ActivePurge, FALSE);
    CancelQueueAndCurrent(DeviceObject, &port->MaskQueue, &port->ActiveMaskRequest, FALSE);
    CancelSlot(DeviceObject, &port->ActiveWait);
    CancelSlot(DeviceObject, &port->ActiveImmediate);
    CancelAllStalled(DeviceObject);
}
