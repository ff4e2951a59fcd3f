#include "serial/queue_discipline.h"

#include "serial/admission.h"

namespace {

// Characters a request adds to QueuedCharCount while it waits or is sent: a write's length, one
// for the character of an xoff-counter request, nothing for the other kinds.
ULONG TransmitShare(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) return stack->Parameters.Write.Length;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_XOFF_COUNTER) {
        return 1;
    }
    return 0;
}

// A queue-size request carries its new receive buffer until it starts; whoever ends it
// unstarted frees that buffer.
VOID FreeCarriedBuffer(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SERIAL_SET_QUEUE_SIZE) {
        return;
    }
    if (stack->Parameters.DeviceIoControl.Type3InputBuffer != NULL) {
        ExFreePool(stack->Parameters.DeviceIoControl.Type3InputBuffer);
        stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    }
}

}  // namespace

NTSTATUS RunOrQueue(PortExtension* Port, PIRP Irp, PLIST_ENTRY Queue, PIRP* CurrentSlot, RequestStarter Starter) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(Irp->CancelRoutine == NULL && *CurrentSlot != Irp);
    Port->QueuedCharCount += TransmitShare(Irp);

    // A request that becomes current at once goes to the starter even when cancelled: every
    // starter checks the Cancel flag itself.
    if (IsListEmpty(Queue) && *CurrentSlot == NULL) {
        *CurrentSlot = Irp;
        IoReleaseCancelSpinLock(irql);
        return Starter(Port);
    }

    if (Irp->Cancel) {
        Port->QueuedCharCount -= TransmitShare(Irp);
        IoReleaseCancelSpinLock(irql);
        FreeCarriedBuffer(Irp);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        LeaveRequest(Port);
        return STATUS_CANCELLED;
    }

    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
    PDRIVER_CANCEL previous = IoSetCancelRoutine(Irp, CancelQueued);
    NT_ASSERT(previous == NULL);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

VOID NTAPI CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    NT_ASSERT(port->QueuedCharCount >= TransmitShare(Irp));
    port->QueuedCharCount -= TransmitShare(Irp);
    FreeCarriedBuffer(Irp);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    LeaveRequest(port);
}

VOID AdvanceQueue(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent, PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    AdvanceQueueLocked(CurrentSlot, Queue, NextOut, CompleteCurrent, Port, irql);
}

VOID AdvanceQueueLocked(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent,
                        PortExtension* Port, KIRQL CancelIrql) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP previous = *CurrentSlot;
    if (IsListEmpty(Queue)) {
        *CurrentSlot = NULL;
    } else {
        PIRP next = CONTAINING_RECORD(RemoveHeadList(Queue), IRP, Tail.Overlay.ListEntry);
        *CurrentSlot = next;
        // A queued request still has its cancel routine: a cancel clears it and unlinks the
        // request within one hold of this lock.
        PDRIVER_CANCEL routine = IoSetCancelRoutine(next, NULL);
        NT_ASSERT(routine == CancelQueued);
    }
    *NextOut = *CurrentSlot;
    IoReleaseCancelSpinLock(CancelIrql);

    if (CompleteCurrent && previous != NULL) {
        NT_ASSERT(previous->IoStatus.Status != STATUS_PENDING);
        IofCompleteRequest(previous, IO_SERIAL_INCREMENT);
        LeaveRequest(Port);
    }
}
