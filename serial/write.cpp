#include "serial/write.h"

#include "serial/admission.h"
#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/dispatch_entry.h"
#include "serial/due_time.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "serial/purge.h"
#include "serial/queue_discipline.h"
#include "serial/status_services.h"
#include "serial/wait_mask.h"
#include "serial/xoff_counter.h"
#include "usb/uart_bridge.h"

namespace {

PortExtension* PortOf(PVOID Context) { return static_cast<PortExtension*>(Context); }

BOOLEAN IsWrite(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE; }

BOOLEAN IsXoffCounter(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
           stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_XOFF_COUNTER;
}

BOOLEAN IsFlush(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS; }

// A transmit purge spares the active write and waits for it to leave ActiveWrite, by whichever
// end. The flag goes as the write leaves, under the cancel spin lock, before the next write can
// start: under it the service routine would drop that write too. It changes under the
// ServiceLock as well, which the service routine reads it under.
BOOLEAN ClearTxAbort(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    if (!bridge->TxAbort) return FALSE;
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    bridge->TxAbort = FALSE;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return TRUE;
}

VOID SettleWrite(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status, ULONG_PTR Bit) {
    SettleCurrent(Port, TakeBack, CancelIrql, Status, &Port->ActiveWrite, &Port->WriteQueue, NULL,
                  &Port->WriteTotalTimer, StartWrite, AdvanceWriteQueue, Bit);
}

// A DPC taken out of its queue leaves its reference and its deferred count to the caller.
VOID DropDpcRef(PortExtension* Port, PIRP Irp, ULONG_PTR Bit) {
    NT_ASSERT((RefBits(Irp) & Bit) != 0);
    ClearRefBits(Irp, Bit);
    DeferredDone(Port);
}

// Step 1 of every start: a new request in the write queue ends a counting xoff counter.
VOID SupersedeXoffCounter(PortExtension* Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP counter = Port->ActiveXoffCounter;
    if (counter == NULL || RefBits(counter) == 0) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    AddRefBits(counter, RefWriteStarted);
    counter->IoStatus.Information = 0;
    NTSTATUS status = STATUS_SERIAL_MORE_WRITES;
    // A DPC queued to end the counter but not yet running would keep it in its slot past this
    // start, and the next counter could come to the slot before it: its reference is taken over
    // here, and a count that had run out still ends the counter with success.
    if (KeRemoveQueueDpc(&Port->XoffTimeoutDpc)) DropDpcRef(Port, counter, RefTotalTimer);
    if (KeRemoveQueueDpc(&Port->XoffCounterDoneDpc)) {
        DropDpcRef(Port, counter, RefInterruptSide);
        status = STATUS_SUCCESS;
    }
    SettleCurrent(Port, TakeXoffBack, irql, status, &Port->ActiveXoffCounter, NULL, NULL, &Port->XoffCounterTimer, NULL,
                  NULL, RefWriteStarted);
}

// Accounts for a request leaving ActiveWrite; FALSE when it is a sent xoff-counter request that
// goes on counting instead of being completed. The caller holds the cancel spin lock.
BOOLEAN LeaveActiveWrite(PortExtension* Port, PIRP Irp) {
    if (IsWrite(Irp)) {
        const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
        NT_ASSERT(Port->QueuedCharCount >= length);
        Port->QueuedCharCount -= length;
        return TRUE;
    }
    if (!IsXoffCounter(Irp)) {
        NT_ASSERT(IsFlush(Irp));
        return TRUE;
    }
    NT_ASSERT(Port->QueuedCharCount >= 1);
    Port->QueuedCharCount -= 1;
    if (Irp->IoStatus.Status != STATUS_SUCCESS) return TRUE;
    if (Irp->Cancel) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        return TRUE;
    }
    // The character is out; the request returns no data however it ends, and its caller may
    // have given no room for any.
    Irp->IoStatus.Information = 0;
    // The counter before it still waits for a DPC already running to end it: the slot is not
    // free, and this one ends now instead of counting.
    if (Port->ActiveXoffCounter != NULL) return TRUE;
    NT_ASSERT(RefBits(Irp) == 0);
    PDRIVER_CANCEL previous = IoSetCancelRoutine(Irp, CancelActiveXoff);
    NT_ASSERT(previous == NULL);
    SetRefBits(Irp, RefCancelRoutine);
    Port->ActiveXoffCounter = Irp;
    StartXoffCountdown(Port);
    const auto* counter = static_cast<const SERIAL_XOFF_COUNTER*>(Irp->AssociatedIrp.SystemBuffer);
    if (counter->Timeout != 0) {
        AddRefBits(Irp, RefTotalTimer);
        ArmTimer(&Port->XoffCounterTimer, DueTimeFromMs(counter->Timeout), &Port->XoffTimeoutDpc, Port);
    }
    return FALSE;
}

}  // namespace

NTSTATUS NTAPI WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    // While a purge clears the transmit side a write would land behind it; it never counts in.
    if (IsPurgeRunning(port)) return CompleteUncounted(Irp, STATUS_CANCELLED);
    NTSTATUS status;
    if (!AdmitRequest(DeviceObject, Irp, TRUE, &status)) return status;

    Irp->IoStatus.Information = 0;
    if (Irp->AssociatedIrp.SystemBuffer == NULL || IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length == 0) {
        return CompleteDispatchedRequest(port, Irp, STATUS_SUCCESS);
    }
    return RunOrQueue(port, Irp, &port->WriteQueue, &port->ActiveWrite, StartWrite);
}

NTSTATUS StartWrite(PortExtension* Port) {
    BOOLEAN first = TRUE;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        SupersedeXoffCounter(Port);

        SERIAL_TIMEOUTS timeouts;
        KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
        timeouts = Port->TimeoutSettings;
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);

        PIRP irp = Port->ActiveWrite;
        NT_ASSERT(irp != NULL && (IsWrite(irp) || IsXoffCounter(irp)));
        const ULONG count = IsWrite(irp) ? IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length : 1;
        const BOOLEAN timed = timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
        const LARGE_INTEGER due =
            TotalDueTime(count, timeouts.WriteTotalTimeoutMultiplier, timeouts.WriteTotalTimeoutConstant);
        SetRefBits(irp, 0);

        IoAcquireCancelSpinLock(&irql);
        if (irp->Cancel) {
            IoReleaseCancelSpinLock(irql);
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            if (first) result = STATUS_CANCELLED;
            first = FALSE;
            PIRP next;
            AdvanceWriteQueue(&Port->ActiveWrite, &Port->WriteQueue, &next, TRUE, Port);
            if (next != NULL) continue;
            return result;
        }

        if (first) {
            IoMarkIrpPending(irp);
            result = STATUS_PENDING;
        }
        PDRIVER_CANCEL previous = IoSetCancelRoutine(irp, CancelActiveWrite);
        NT_ASSERT(previous == NULL);
        AddRefBits(irp, RefCancelRoutine);
        if (timed) {
            AddRefBits(irp, RefTotalTimer);
            ArmTimer(&Port->WriteTotalTimer, due, &Port->WriteTotalDpc, Port);
        }
        GiveWriteToInterruptSide(Port);
        IoReleaseCancelSpinLock(irql);
        return result;
    }
}

VOID AdvanceWriteQueue(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent,
                       PortExtension* Port) {
    NT_ASSERT(CurrentSlot == &Port->ActiveWrite && Queue == &Port->WriteQueue);
    BOOLEAN complete = CompleteCurrent;
    for (;;) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        PIRP leaving = *CurrentSlot;
        const BOOLEAN aborted = leaving != NULL && ClearTxAbort(Port);
        const BOOLEAN completeThis = leaving != NULL && !LeaveActiveWrite(Port, leaving) ? FALSE : complete;
        AdvanceQueueLocked(CurrentSlot, Queue, NextOut, completeThis, Port, irql);
        if (aborted) KeSetEvent(&Port->Bridge->TxAbortDoneEvent, IO_NO_INCREMENT, FALSE);

        PIRP next = *NextOut;
        if (next == NULL) {
            IoAcquireCancelSpinLock(&irql);
            CheckTxEmptyEvent(Port);
            IoReleaseCancelSpinLock(irql);
            return;
        }
        if (!IsFlush(next)) return;
        // A flush completes once every request before it has left; the next pass completes it.
        next->IoStatus.Status = STATUS_SUCCESS;
        next->IoStatus.Information = 0;
        complete = TRUE;
    }
}

VOID GiveWriteToInterruptSide(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = Port->ActiveWrite;
    NT_ASSERT(irp != NULL && (RefBits(irp) & RefInterruptSide) == 0);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    NT_ASSERT(Port->WriteRemaining == 0);
    if (IsWrite(irp)) {
        Port->WriteRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        Port->WriteCursor = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    } else {
        Port->WriteRemaining = 1;
        Port->WriteCursor = &static_cast<PSERIAL_XOFF_COUNTER>(irp->AssociatedIrp.SystemBuffer)->XoffChar;
    }
    // The withdrawal of the write before this one must not end this one: its abort flag goes in
    // the same step as the new cursor comes.
    InterlockedExchange(&Port->WriteAbortFlag, 0);
    AddRefBits(irp, RefInterruptSide);
    if (!Port->ImmediatePending && Port->ThrEmpty) RaiseTxEmpty(Port);
    // Read in the hold: a handshake request may be changing it.
    const BOOLEAN toggling = TransmitToggling(Port->Handflow);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (toggling) RaiseRts(Port);
}

VOID TakeWriteBack(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = Port->ActiveWrite;
    NT_ASSERT(irp != NULL);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    // An xoff counter has no output buffer: even when its character went out just before the
    // take-back, it reports no bytes.
    if (!IsWrite(irp)) irp->IoStatus.Information = 0;
    if (Port->WriteRemaining != 0) {
        if (IsWrite(irp)) {
            irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length - Port->WriteRemaining;
        }
        ClearRefBits(irp, RefInterruptSide);
        Port->WriteRemaining = 0;
        // Withdrawn in the hold in which the count is taken: the service routine puts a chunk into
        // the ring and accounts for it in one hold, so it took those bytes before this count or
        // finds nothing more of this write, which its caller is about to complete.
        InterlockedExchange(&Port->WriteAbortFlag, 1);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID NTAPI CancelActiveWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NT_ASSERT(port->ActiveWrite == Irp);
    SettleWrite(port, TakeWriteBack, Irp->CancelIrql, STATUS_CANCELLED, RefCancelRoutine);
    InterlockedExchange(&port->WriteAbortFlag, 0);
}

VOID NTAPI WriteDoneDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    PortExtension* port = PortOf(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveWrite != NULL && (RefBits(port->ActiveWrite) & RefInterruptSide) != 0);
    // A transmit purge ended the write: it is cancelled, and the queue moves on as after any end.
    const NTSTATUS status = port->Bridge->TxAbort ? STATUS_CANCELLED : STATUS_SUCCESS;
    SettleWrite(port, NULL, irql, status, RefInterruptSide);
    DeferredDone(port);
}

VOID NTAPI WriteTotalDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    PortExtension* port = PortOf(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveWrite != NULL && (RefBits(port->ActiveWrite) & RefTotalTimer) != 0);
    SettleWrite(port, TakeWriteBack, irql, STATUS_TIMEOUT, RefTotalTimer);
    InterlockedExchange(&port->WriteAbortFlag, 0);
    DeferredDone(port);
}
