#include "serial/deferred_work.h"

BOOLEAN QueueDeferred(PKDPC Dpc, PVOID Argument1, PVOID Argument2, PortExtension* Port) {
    InterlockedIncrement(&Port->DeferredCount);
    BOOLEAN queued;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KIRQL irql = KfRaiseIrql(DISPATCH_LEVEL);
        queued = KeInsertQueueDpc(Dpc, Argument1, Argument2);
        KfLowerIrql(irql);
    } else {
        queued = KeInsertQueueDpc(Dpc, Argument1, Argument2);
    }
    if (!queued) DeferredDone(Port);
    return queued;
}

BOOLEAN ArmTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc, PortExtension* Port) {
    InterlockedIncrement(&Port->DeferredCount);
    BOOLEAN wasSet = KeSetTimer(Timer, DueTime, Dpc);
    if (wasSet) DeferredDone(Port);
    return wasSet;
}

BOOLEAN DisarmTimer(PKTIMER Timer, PortExtension* Port) {
    BOOLEAN cancelled = KeCancelTimer(Timer);
    if (cancelled) DeferredDone(Port);
    return cancelled;
}

VOID DeferredDone(PortExtension* Port) {
    if (InterlockedDecrement(&Port->DeferredCount) == 0) {
        KeSetEvent(&Port->DeferredIdleEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID NTAPI DrainSignalDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KeSetEvent(&port->DeferredIdleEvent, IO_NO_INCREMENT, FALSE);
}
