#include "serial/request_forwarding.h"

#include "serial/admission.h"

namespace {

// The caller has counted the request in and left a stack location for the lower device.
VOID CheckForwardable(PortExtension* Port, PIRP Irp) {
    NT_ASSERT(InterlockedCompareExchange(&Port->PendingCount, 0, 0) >= 1);
    NT_ASSERT(Irp->CurrentLocation > 1);
}

}  // namespace

NTSTATUS ForwardAndRelease(PortExtension* Port, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    CheckForwardable(Port, Irp);
    NTSTATUS status = IofCallDriver(LowerDevice, Irp);
    LeaveRequest(Port);
    return status;
}

NTSTATUS PowerForwardAndRelease(PortExtension* Port, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    CheckForwardable(Port, Irp);
    NTSTATUS status = PoCallDriver(LowerDevice, Irp);
    LeaveRequest(Port);
    return status;
}
