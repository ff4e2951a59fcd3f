#include "serial/read.h"

#include "serial/admission.h"
#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/dispatch_entry.h"
#include "serial/irql_spin_lock.h"
#include "serial/modem_control.h"
#include "serial/queue_discipline.h"
#include "serial/read_timeouts.h"
#include "serial/rx_buffer_resize.h"

namespace {

// How the active read ended, in ReadOutcome; a count otherwise.
constexpr LONG ReadCancelled = -1;
constexpr LONG ReadTotalTimedOut = -2;
constexpr LONG ReadFilled = -3;

PortExtension* PortOf(PVOID Context) { return static_cast<PortExtension*>(Context); }

ULONG ReadLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length; }

BOOLEAN IsRead(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ; }

// The ServiceLock is taken at DISPATCH_LEVEL: a routine that needs it held sees at least that.
BOOLEAN ServiceLockHeld() { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }

VOID SettleRead(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status, ULONG_PTR Bit) {
    SettleCurrent(Port, TakeBack, CancelIrql, Status, &Port->ActiveRead, &Port->ReadQueue, &Port->ReadIntervalTimer,
                  &Port->ReadTotalTimer, StartRead, AdvanceQueue, Bit);
}

// Reception goes back to the port buffer, empty, from its start.
VOID TargetPortBuffer(PortExtension* Port) {
    Port->RxTargetBase = Port->RxBuffer;
    Port->RxStorePtr = Port->RxBuffer;
    Port->RxReadPtr = Port->RxBuffer;
    Port->RxLastSlot = Port->RxBuffer + Port->RxBufferSize - 1;
    Port->RxBufferCount = 0;
}

VOID ArmIntervalPoll(PortExtension* Port) {
    ArmTimer(&Port->ReadIntervalTimer, *Port->IntervalPoll, &Port->ReadIntervalDpc, Port);
}

LONGLONG SystemTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Characters the service routine stored into the active read since the last interval check.
ULONG DirectProgress(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const ULONG progress = Port->DirectReadCount;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return progress;
}

}  // namespace

NTSTATUS NTAPI ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NTSTATUS status;
    if (!AdmitRequest(DeviceObject, Irp, TRUE, &status)) return status;

    Irp->IoStatus.Information = 0;
    if (ReadLength(Irp) == 0) return CompleteDispatchedRequest(port, Irp, STATUS_SUCCESS);
    return RunOrQueue(port, Irp, &port->ReadQueue, &port->ActiveRead, StartRead);
}

NTSTATUS StartRead(PortExtension* Port) {
    BOOLEAN first = TRUE;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        PIRP irp = Port->ActiveRead;
        NT_ASSERT(irp != NULL);
        NTSTATUS status;
        if (!IsRead(irp)) {
            status = ResizeRxBuffer(Port);
        } else {
            Port->RxStillNeeded = ReadLength(irp);
            DisarmTimer(&Port->ReadTotalTimer, Port);
            DisarmTimer(&Port->ReadIntervalTimer, Port);

            KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
            const SERIAL_TIMEOUTS timeouts = Port->TimeoutSettings;
            ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
            const ReadTimeoutPlan plan = PlanReadTimeouts(timeouts, ReadLength(irp));
            if (plan.UseInterval) {
                Port->IntervalSpan.QuadPart = plan.IntervalSpan;
                Port->IntervalPoll = plan.IntervalSpan < Port->IntervalPollCutover.QuadPart ? &Port->IntervalPollShort
                                                                                              : &Port->IntervalPollLong;
            }

            // The cancel spin lock comes before the ServiceLock, on every path of the port.
            KIRQL cancelIrql;
            IoAcquireCancelSpinLock(&cancelIrql);
            const KIRQL serviceIrql = AcquireSpinLockForIrql(&Port->ServiceLock);
            const ULONG count = CopyFromInterruptBuffer(Port);
            if (plan.ReturnAtOnce || Port->RxStillNeeded == 0 || (plan.ReturnIfAny && irp->IoStatus.Information != 0)) {
                ConsumeFromInterruptBuffer(Port, count);
                ReleaseSpinLockForIrql(&Port->ServiceLock, serviceIrql);
                IoReleaseCancelSpinLock(cancelIrql);
                status = STATUS_SUCCESS;
            } else {
                SetRefBits(irp, 0);
                if (irp->Cancel) {
                    // The characters copied already go with the read.
                    ConsumeFromInterruptBuffer(Port, count);
                    ReleaseSpinLockForIrql(&Port->ServiceLock, serviceIrql);
                    IoReleaseCancelSpinLock(cancelIrql);
                    irp->IoStatus.Information = 0;
                    status = STATUS_CANCELLED;
                } else {
                    if (plan.CutToOne) {
                        Port->RxStillNeeded = 1;
                        IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length = 1;
                    }
                    if (HandReadToInterruptSide(Port, count)) {
                        ReleaseSpinLockForIrql(&Port->ServiceLock, serviceIrql);
                        IoReleaseCancelSpinLock(cancelIrql);
                        status = STATUS_SUCCESS;
                    } else {
                        if (plan.UseTotal) {
                            AddRefBits(irp, RefTotalTimer);
                            ArmTimer(&Port->ReadTotalTimer, plan.TotalDueTime, &Port->ReadTotalDpc, Port);
                        }
                        if (plan.UseInterval) {
                            AddRefBits(irp, RefIntervalTimer);
                            KeQuerySystemTime(&Port->LastRxTime);
                            ArmIntervalPoll(Port);
                        }
                        IoMarkIrpPending(irp);
                        ReleaseSpinLockForIrql(&Port->ServiceLock, serviceIrql);
                        IoReleaseCancelSpinLock(cancelIrql);
                        return first ? STATUS_PENDING : result;
                    }
                }
            }
        }

        irp->IoStatus.Status = status;
        if (first) result = status;
        first = FALSE;
        PIRP next;
        AdvanceQueue(&Port->ActiveRead, &Port->ReadQueue, &next, TRUE, Port);
        if (next == NULL) return result;
    }
}

ULONG CopyFromInterruptBuffer(PortExtension* Port) {
    NT_ASSERT(ServiceLockHeld());
    PIRP irp = Port->ActiveRead;
    const ULONG count = Port->RxBufferCount < Port->RxStillNeeded ? Port->RxBufferCount : Port->RxStillNeeded;
    if (count == 0) return 0;
    NT_ASSERT(Port->RxTargetBase == Port->RxBuffer && Port->RxBufferCount <= Port->RxBufferSize);
    PUCHAR destination = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + ReadLength(irp) - Port->RxStillNeeded;
    const ULONG run = static_cast<ULONG>(Port->RxLastSlot - Port->RxReadPtr) + 1;
    if (run > count) {
        RtlCopyMemory(destination, Port->RxReadPtr, count);
        Port->RxReadPtr += count;
    } else {
        RtlCopyMemory(destination, Port->RxReadPtr, run);
        RtlCopyMemory(destination + run, Port->RxBuffer, count - run);
        Port->RxReadPtr = Port->RxBuffer + (count - run);
    }
    Port->RxStillNeeded -= count;
    irp->IoStatus.Information += count;
    NT_ASSERT(irp->IoStatus.Information <= ReadLength(irp));
    return count;
}

VOID ConsumeFromInterruptBuffer(PortExtension* Port, ULONG Count) {
    NT_ASSERT(ServiceLockHeld());
    NT_ASSERT(Count <= Port->RxBufferCount);
    Port->RxBufferCount -= Count;
    OnRxBufferReduced(Port);
}

BOOLEAN HandReadToInterruptSide(PortExtension* Port, ULONG Count) {
    NT_ASSERT(ServiceLockHeld());
    PIRP irp = Port->ActiveRead;
    ConsumeFromInterruptBuffer(Port, Count);
    // Draining may have let more characters in.
    ConsumeFromInterruptBuffer(Port, CopyFromInterruptBuffer(Port));
    if (Port->RxStillNeeded == 0) return TRUE;

    NT_ASSERT(Port->RxBufferCount == 0);
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    Port->ReadOutcome = static_cast<LONG>(irp->IoStatus.Information);
    Port->DirectReadCount = 0;
    Port->RxTargetBase = buffer;
    Port->RxStorePtr = buffer + irp->IoStatus.Information;
    Port->RxLastSlot = buffer + ReadLength(irp) - 1;
    PDRIVER_CANCEL previous = IoSetCancelRoutine(irp, CancelActiveRead);
    NT_ASSERT(previous == NULL);
    AddRefBits(irp, RefInterruptSide | RefCancelRoutine);
    return FALSE;
}

VOID TakeReadBack(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = Port->ActiveRead;
    NT_ASSERT(irp != NULL);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (Port->RxTargetBase != Port->RxBuffer) {
        irp->IoStatus.Information = ReadLength(irp) + static_cast<ULONG>(Port->RxStorePtr - Port->RxLastSlot) - 1;
        NT_ASSERT(irp->IoStatus.Information < ReadLength(irp));
        TargetPortBuffer(Port);
        ClearRefBits(irp, RefInterruptSide);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID NTAPI CancelActiveRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NT_ASSERT(port->ActiveRead == Irp);
    port->ReadOutcome = ReadCancelled;
    SettleRead(port, TakeReadBack, Irp->CancelIrql, STATUS_CANCELLED, RefCancelRoutine);
}

VOID RecordRxProgress(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->ReadOutcome = static_cast<LONG>(Port->DirectReadCount);
    Port->DirectReadCount = 0;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID NTAPI ReadDoneDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    PortExtension* port = PortOf(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveRead != NULL && (RefBits(port->ActiveRead) & RefInterruptSide) != 0);
    port->ReadOutcome = ReadFilled;
    SettleRead(port, NULL, irql, STATUS_SUCCESS, RefInterruptSide);
    DeferredDone(port);
}

VOID NTAPI ReadTotalDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    PortExtension* port = PortOf(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveRead != NULL && (RefBits(port->ActiveRead) & RefTotalTimer) != 0);
    port->ReadOutcome = ReadTotalTimedOut;
    SettleRead(port, TakeReadBack, irql, STATUS_TIMEOUT, RefTotalTimer);
    DeferredDone(port);
}

VOID NTAPI ReadIntervalDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    PortExtension* port = PortOf(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveRead != NULL && (RefBits(port->ActiveRead) & RefIntervalTimer) != 0);
    const LONG outcome = port->ReadOutcome;
    NTSTATUS ended = STATUS_PENDING;
    if (outcome == ReadTotalTimedOut) {
        ended = STATUS_TIMEOUT;
    } else if (outcome == ReadFilled) {
        ended = STATUS_SUCCESS;
    } else if (outcome == ReadCancelled) {
        ended = STATUS_CANCELLED;
    } else if (DirectProgress(port) != 0) {
        RecordRxProgress(port);
        KeQuerySystemTime(&port->LastRxTime);
    } else if (outcome != 0 && SystemTime() - port->LastRxTime.QuadPart >= port->IntervalSpan.QuadPart) {
        // No character for a whole interval since the last one.
        ended = STATUS_TIMEOUT;
    }

    if (ended != STATUS_PENDING) {
        SettleRead(port, TakeReadBack, irql, ended, RefIntervalTimer);
    } else {
        ArmIntervalPoll(port);
        IoReleaseCancelSpinLock(irql);
    }
    DeferredDone(port);
}
