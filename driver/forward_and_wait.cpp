#include "driver/pnp.h"

#include "driver/port_extension.h"

NTSTATUS NTAPI SignalForwardDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // The port completes the request itself once it has looked at the lower stack's answer.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PortExtension* Port, PIRP Irp, PKEVENT Event) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(InterlockedCompareExchange(&Port->PendingCount, 0, 0) >= 1);
    KeInitializeEvent(Event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwardDone, Event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(Port->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}
