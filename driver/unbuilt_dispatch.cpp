#include "driver/dispatch.h"

// Entry points whose request handling is not built yet answer STATUS_NOT_IMPLEMENTED, so the
// dispatch table is whole and a request reaching one fails plainly.
namespace {

NTSTATUS CompleteNotImplemented(PIRP Irp) {
    Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT, PIRP Irp) {
    PoStartNextPowerIrp(Irp);
    return CompleteNotImplemented(Irp);
}
