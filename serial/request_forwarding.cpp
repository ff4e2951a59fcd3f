#include "serial/request_forwarding.h"

#include "serial/admission.h"

NTSTATUS ForwardAndRelease(PortExtension* Port, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    NTSTATUS status = IofCallDriver(LowerDevice, Irp);
    LeaveRequest(Port);
    return status;
}

NTSTATUS PowerForwardAndRelease(PortExtension* Port, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    NTSTATUS status = PoCallDriver(LowerDevice, Irp);
    LeaveRequest(Port);
    return status;
}
