#include "serial/dispatch_completion.h"

#include "serial/admission.h"

NTSTATUS CompleteDispatchedRequest(PortExtension* Port, PIRP Irp, NTSTATUS Status) {
    NT_ASSERT(Status != STATUS_PENDING);
    Irp->IoStatus.Status = Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return Status;
}
