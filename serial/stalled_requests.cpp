#include "serial/stalled_requests.h"

NTSTATUS StallRequest(PIRP Irp, PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    // A held Plug and Play or power request would block the very transition that ends the hold.
    NT_ASSERT(IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_PNP &&
              IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (Irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        return STATUS_CANCELLED;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    InsertTailList(&Port->StalledQueue, &Irp->Tail.Overlay.ListEntry);
    PDRIVER_CANCEL previous = IoSetCancelRoutine(Irp, CancelStalled);
    NT_ASSERT(previous == NULL);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

VOID NTAPI CancelStalled(PDEVICE_OBJECT, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    NT_ASSERT(Irp->Cancel && Irp->CancelRoutine == NULL);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

VOID RedispatchStalled(PortExtension* Port) {
    // Restart runs at PASSIVE_LEVEL, where the dispatch routines expect to be entered.
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(&Port->StalledQueue)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&Port->StalledQueue), IRP, Tail.Overlay.ListEntry);
        PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        PDRIVER_OBJECT driver = device->DriverObject;
        // A listed request still has its cancel routine: a cancel clears it and unlinks the
        // request within one hold of this lock.
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
        NT_ASSERT(routine == CancelStalled);
        IoReleaseCancelSpinLock(irql);
        driver->MajorFunction[IoGetCurrentIrpStackLocation(irp)->MajorFunction](device, irp);
        IoAcquireCancelSpinLock(&irql);
    }
    IoReleaseCancelSpinLock(irql);
}
