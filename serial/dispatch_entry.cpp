#include "serial/dispatch_entry.h"

#include "serial/admission.h"

BOOLEAN AdmitRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN ErrorAbortRule, NTSTATUS* Status) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    *Status = EnterRequest(Irp, port);
    if (*Status == STATUS_PENDING) {
        // The re-dispatch at restart counts it again.
        LeaveRequest(port);
        return FALSE;
    }
    if (*Status != STATUS_SUCCESS) {
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return FALSE;
    }
    if (ErrorAbortRule && RejectOnErrorAbort(DeviceObject, Irp) == STATUS_CANCELLED) {
        *Status = STATUS_CANCELLED;
        return FALSE;
    }
    return TRUE;
}

NTSTATUS CompleteDispatchedRequest(PortExtension* Port, PIRP Irp, NTSTATUS Status) {
    NT_ASSERT(Status != STATUS_PENDING);
    Irp->IoStatus.Status = Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return Status;
}

NTSTATUS CompleteUncounted(PIRP Irp, NTSTATUS Status) {
    NT_ASSERT(Status != STATUS_PENDING);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
