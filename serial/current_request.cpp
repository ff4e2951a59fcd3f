#include "serial/current_request.h"

#include "serial/admission.h"
#include "serial/deferred_work.h"

namespace {

// A cancel routine removed or a timer cancelled here was the holder of its bit.
VOID DropHeldRef(PIRP Irp, ULONG_PTR Bit) {
    NT_ASSERT((RefBits(Irp) & Bit) != 0);
    ClearRefBits(Irp, Bit);
}

}  // namespace

VOID SettleCurrent(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status, PIRP* CurrentSlot,
                   PLIST_ENTRY Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer, RequestStarter Starter,
                   QueueAdvanceRoutine Advance, ULONG_PTR RefBitsToDrop) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = *CurrentSlot;
    NT_ASSERT(irp != NULL);
    NT_ASSERT((RefBits(irp) & ~RefBitsAll) == 0);
    // Only the holder of a bit lets go of it, and only once.
    NT_ASSERT((RefBits(irp) & RefBitsToDrop) == RefBitsToDrop);
    ClearRefBits(irp, RefBitsToDrop);
    if (TakeBack != NULL) TakeBack(Port);
    DropCurrentRefs(CurrentSlot, IntervalTimer, TotalTimer, Port);

    // Another holder still has the request and settles it when it lets go.
    if (RefBits(irp) != 0) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }

    NT_ASSERT(Status != STATUS_PENDING);
    irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED) irp->IoStatus.Information = 0;

    if (Advance != NULL) {
        IoReleaseCancelSpinLock(CancelIrql);
        PIRP next;
        Advance(CurrentSlot, Queue, &next, TRUE, Port);
        // A kind without a queue reports no next request and has no starter.
        NT_ASSERT(next == NULL || Starter != NULL);
        if (next != NULL) Starter(Port);
        return;
    }

    *CurrentSlot = NULL;
    IoReleaseCancelSpinLock(CancelIrql);
    IofCompleteRequest(irp, IO_SERIAL_INCREMENT);
    LeaveRequest(Port);
}

VOID DropCurrentRefs(PIRP* CurrentSlot, PKTIMER IntervalTimer, PKTIMER TotalTimer, PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = *CurrentSlot;
    if (IoSetCancelRoutine(irp, NULL) != NULL) DropHeldRef(irp, RefCancelRoutine);
    if (IntervalTimer != NULL && DisarmTimer(IntervalTimer, Port)) DropHeldRef(irp, RefIntervalTimer);
    if (TotalTimer != NULL && DisarmTimer(TotalTimer, Port)) DropHeldRef(irp, RefTotalTimer);
}
