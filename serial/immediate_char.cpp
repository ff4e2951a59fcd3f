#include "serial/immediate_char.h"

#include "serial/admission.h"
#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/irql_spin_lock.h"
#include "serial/status_services.h"
#include "serial/wait_mask.h"

namespace {

constexpr LONGLONG RelativeUnitsPerMs = -10000;

BOOLEAN ServiceLockHeld() { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }

// Every ending of the immediate character, holding the cancel spin lock acquired at CancelIrql.
// Once the byte is in the transmit ring the request has succeeded, even when its timer expired
// in the same instant and the timer's DPC, queued already, is the last to let go.
VOID SettleImmediate(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status, ULONG_PTR Bit) {
    PIRP irp = Port->ActiveImmediate;
    NT_ASSERT(irp != NULL);
    if (irp->IoStatus.Status == STATUS_SUCCESS) Status = STATUS_SUCCESS;
    SettleCurrent(Port, TakeBack, CancelIrql, Status, &Port->ActiveImmediate, NULL, NULL, &Port->ImmediateTimer, NULL,
                  FinishImmediate, Bit);
}

}  // namespace

VOID BeginImmediate(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PIRP irp = Port->ActiveImmediate;
    NT_ASSERT(irp != NULL);
    irp->IoStatus.Status = STATUS_PENDING;
    irp->IoStatus.Information = 0;
    IoMarkIrpPending(irp);

    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const SERIAL_TIMEOUTS timeouts = Port->TimeoutSettings;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    // The multiplier counts once, for the one byte.
    const BOOLEAN timed = timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
    LARGE_INTEGER due;
    due.QuadPart = (static_cast<LONGLONG>(timeouts.WriteTotalTimeoutMultiplier) +
                    static_cast<LONGLONG>(timeouts.WriteTotalTimeoutConstant)) *
                   RelativeUnitsPerMs;
    SetRefBits(irp, 0);

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (irp->Cancel) {
        // The dispatch counted the character in; it never goes out.
        NT_ASSERT(Port->QueuedCharCount > 0);
        Port->QueuedCharCount--;
        Port->ActiveImmediate = NULL;
        IoReleaseCancelSpinLock(cancelIrql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(Port);
        return;
    }
    (void)IoSetCancelRoutine(irp, ImmediateCancelRoutine);
    AddRefBits(irp, RefCancelRoutine);
    if (timed) {
        ArmTimer(&Port->ImmediateTimer, due, &Port->ImmediateTimeoutDpc, Port);
        AddRefBits(irp, RefTotalTimer);
    }
    irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    HandImmediateToService(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
}

VOID HandImmediateToService(PortExtension* Port) {
    NT_ASSERT(ServiceLockHeld());
    PIRP irp = Port->ActiveImmediate;
    NT_ASSERT(irp != NULL && !Port->ImmediatePending);
    // The byte is in place before the service routine can see the character pending.
    Port->ImmediateByte = *static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    Port->ImmediatePending = TRUE;
    AddRefBits(irp, RefInterruptSide);
    // During a write the byte goes at the next transmitter-empty pass, ahead of the next chunk.
    if (Port->WriteRemaining == 0 && Port->ThrEmpty) RaiseTxEmpty(Port);
}

VOID TakeImmediateBack(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (Port->ImmediatePending) {
        Port->ImmediatePending = FALSE;
        ClearRefBits(Port->ActiveImmediate, RefInterruptSide);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID FinishImmediate(PIRP* CurrentSlot, PLIST_ENTRY, PIRP* NextOut, BOOLEAN CompleteCurrent, PortExtension* Port) {
    NT_ASSERT(CurrentSlot == &Port->ActiveImmediate && CompleteCurrent);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP finished = *CurrentSlot;
    NT_ASSERT(finished != NULL && finished->IoStatus.Status != STATUS_PENDING);
    NT_ASSERT(Port->QueuedCharCount > 0);
    Port->QueuedCharCount--;
    *CurrentSlot = NULL;
    *NextOut = NULL;
    CheckTxEmptyEvent(Port);
    IoReleaseCancelSpinLock(irql);
    IofCompleteRequest(finished, IO_SERIAL_INCREMENT);
    LeaveRequest(Port);
}

VOID NTAPI ImmediateCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NT_ASSERT(port->ActiveImmediate == Irp);
    SettleImmediate(port, TakeImmediateBack, Irp->CancelIrql, STATUS_CANCELLED, RefCancelRoutine);
}

VOID NTAPI ImmediateDoneDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Marks the byte as sent for whichever holder completes the request.
    port->ActiveImmediate->IoStatus.Status = STATUS_SUCCESS;
    SettleImmediate(port, NULL, irql, STATUS_SUCCESS, RefInterruptSide);
    DeferredDone(port);
}

VOID NTAPI ImmediateTimeoutDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    SettleImmediate(port, TakeImmediateBack, irql, STATUS_TIMEOUT, RefTotalTimer);
    DeferredDone(port);
}
