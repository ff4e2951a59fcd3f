#include "serial/flush.h"

#include "serial/admission.h"
#include "serial/queue_discipline.h"
#include "serial/write.h"

NTSTATUS NTAPI FlushDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    Irp->IoStatus.Information = 0;
    port->FlushDispatching = TRUE;
    // A flush skips the device-state check.
    InterlockedIncrement(&port->PendingCount);
    if (RejectOnErrorAbort(DeviceObject, Irp) == STATUS_CANCELLED) {
        port->FlushDispatching = FALSE;
        return STATUS_CANCELLED;
    }
    const NTSTATUS status = RunOrQueue(port, Irp, &port->WriteQueue, &port->ActiveWrite, FlushStarter);
    port->FlushDispatching = FALSE;
    return status;
}

NTSTATUS FlushStarter(PortExtension* Port) {
    PIRP flush = Port->ActiveWrite;
    NT_ASSERT(flush != NULL && IoGetCurrentIrpStackLocation(flush)->MajorFunction == IRP_MJ_FLUSH_BUFFERS);
    flush->IoStatus.Status = STATUS_SUCCESS;
    PIRP next;
    AdvanceWriteQueue(&Port->ActiveWrite, &Port->WriteQueue, &next, TRUE, Port);
    if (next != NULL) StartWrite(Port);
    return STATUS_SUCCESS;
}
