#include "serial/xoff_counter.h"

#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/irql_spin_lock.h"

namespace {

VOID SettleCounter(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status,
                   PKTIMER Timer, ULONG_PTR Bit) {
    SettleCurrent(Port, TakeBack, CancelIrql, Status, &Port->ActiveXoffCounter, NULL, NULL, Timer, NULL, NULL, Bit);
}

}  // namespace

VOID StartXoffCountdown(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = Port->ActiveXoffCounter;
    NT_ASSERT(irp != NULL);
    const auto* counter = static_cast<const SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer);
    NT_ASSERT(counter->Counter >= 1);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    NT_ASSERT(Port->XoffCountdown == 0);
    Port->XoffCountdown = counter->Counter;
    AddRefBits(irp, RefInterruptSide);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID TakeXoffBack(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    PIRP irp = Port->ActiveXoffCounter;
    NT_ASSERT(irp != NULL);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (Port->XoffCountdown != 0) {
        Port->XoffCountdown = 0;
        ClearRefBits(irp, RefInterruptSide);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID NTAPI CancelActiveXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NT_ASSERT(port->ActiveXoffCounter == Irp);
    SettleCounter(port, TakeXoffBack, Irp->CancelIrql, STATUS_CANCELLED, &port->XoffCounterTimer, RefCancelRoutine);
}

VOID NTAPI XoffCounterDoneDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveXoffCounter != NULL && (RefBits(port->ActiveXoffCounter) & RefInterruptSide) != 0);
    SettleCounter(port, NULL, irql, STATUS_SUCCESS, &port->XoffCounterTimer, RefInterruptSide);
    DeferredDone(port);
}

VOID NTAPI XoffTimeoutDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    NT_ASSERT(port->ActiveXoffCounter != NULL && (RefBits(port->ActiveXoffCounter) & RefTotalTimer) != 0);
    SettleCounter(port, TakeXoffBack, irql, STATUS_SERIAL_COUNTER_TIMEOUT, NULL, RefTotalTimer);
    DeferredDone(port);
}
