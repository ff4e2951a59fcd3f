#include "serial/current_request.h"

#include "serial/admission.h"
#include "serial/deferred_work.h"

VOID SettleCurrent(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status, PIRP* CurrentSlot,
                   PLIST_ENTRY Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer, RequestStarter Starter,
                   QueueAdvanceRoutine Advance, ULONG_PTR RefBitsToDrop) {
    PIRP irp = *CurrentSlot;
    ClearRefBits(irp, RefBitsToDrop);
    if (TakeBack != NULL) TakeBack(Port);
    DropCurrentRefs(CurrentSlot, IntervalTimer, TotalTimer, Port);

    // Another holder still has the request and settles it when it lets go.
    if (RefBits(irp) != 0) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }

    irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED) irp->IoStatus.Information = 0;

    if (Advance != NULL) {
        IoReleaseCancelSpinLock(CancelIrql);
        PIRP next;
        Advance(CurrentSlot, Queue, &next, TRUE, Port);
        if (next != NULL) Starter(Port);
        return;
    }

    *CurrentSlot = NULL;
    IoReleaseCancelSpinLock(CancelIrql);
    IofCompleteRequest(irp, IO_SERIAL_INCREMENT);
    LeaveRequest(Port);
}

VOID DropCurrentRefs(PIRP* CurrentSlot, PKTIMER IntervalTimer, PKTIMER TotalTimer, PortExtension* Port) {
    PIRP irp = *CurrentSlot;
    if (IoSetCancelRoutine(irp, NULL) != NULL) ClearRefBits(irp, RefCancelRoutine);
    if (IntervalTimer != NULL && DisarmTimer(IntervalTimer, Port)) ClearRefBits(irp, RefIntervalTimer);
    if (TotalTimer != NULL && DisarmTimer(TotalTimer, Port)) ClearRefBits(irp, RefTotalTimer);
}
