#include "serial/stalled_requests.h"

NTSTATUS StallRequest(PIRP Irp, PortExtension* Port) {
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
    (void)IoSetCancelRoutine(Irp, CancelStalled);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

VOID NTAPI CancelStalled(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

VOID RedispatchStalled(PortExtension* Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(&Port->StalledQueue)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&Port->StalledQueue), IRP, Tail.Overlay.ListEntry);
        PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        PDRIVER_OBJECT driver = device->DriverObject;
        (void)IoSetCancelRoutine(irp, NULL);
        IoReleaseCancelSpinLock(irql);
        driver->MajorFunction[IoGetCurrentIrpStackLocation(irp)->MajorFunction](device, irp);
        IoAcquireCancelSpinLock(&irql);
    }
    IoReleaseCancelSpinLock(irql);
}
