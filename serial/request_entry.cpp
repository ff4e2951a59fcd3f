#include "serial/request_entry.h"

#include "serial/admission.h"

BOOLEAN AdmitDispatchedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS* Status) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    *Status = EnterRequest(Irp, port);
    if (*Status == STATUS_PENDING) {
        // A parked request holds no share; the re-dispatch at restart counts it again.
        LeaveRequest(port);
        return FALSE;
    }
    if (*Status != STATUS_SUCCESS) {
        NT_ASSERT(Irp->IoStatus.Status == *Status);
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return FALSE;
    }
    *Status = RejectOnErrorAbort(DeviceObject, Irp);
    return *Status == STATUS_SUCCESS;
}

NTSTATUS CompleteDispatchedRequest(PortExtension* Port, PIRP Irp, NTSTATUS Status) {
    NT_ASSERT(Status != STATUS_PENDING);
    Irp->IoStatus.Status = Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return Status;
}
