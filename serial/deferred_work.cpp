#include "serial/deferred_work.h"

BOOLEAN QueueDeferred(PKDPC Dpc, PVOID Argument1, PVOID Argument2, PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    LONG deferred = InterlockedIncrement(&Port->DeferredCount);
    NT_ASSERT(deferred >= 1);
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
    // A positive due time would be an absolute time of day, not a timeout.
    NT_ASSERT(DueTime.QuadPart <= 0);
    LONG deferred = InterlockedIncrement(&Port->DeferredCount);
    NT_ASSERT(deferred >= 1);
    BOOLEAN wasSet = KeSetTimer(Timer, DueTime, Dpc);
    if (wasSet) DeferredDone(Port);
    return wasSet;
}

BOOLEAN DisarmTimer(PKTIMER Timer, PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    BOOLEAN cancelled = KeCancelTimer(Timer);
    if (cancelled) DeferredDone(Port);
    return cancelled;
}

VOID DeferredDone(PortExtension* Port) {
    LONG deferred = InterlockedDecrement(&Port->DeferredCount);
    NT_ASSERT(deferred >= 0);
    if (deferred == 0) KeSetEvent(&Port->DeferredIdleEvent, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI DrainSignalDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    auto* port = static_cast<PortExtension*>(DeferredContext);
    KeSetEvent(&port->DeferredIdleEvent, IO_NO_INCREMENT, FALSE);
}
