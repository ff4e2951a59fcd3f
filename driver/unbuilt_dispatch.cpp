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

NTSTATUS NTAPI OpenDispatch(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }
NTSTATUS NTAPI CloseDispatch(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }
NTSTATUS NTAPI ReadDispatch(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }
NTSTATUS NTAPI WriteDispatch(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }
NTSTATUS NTAPI FlushDispatch(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }
NTSTATUS NTAPI CleanupDispatch(PDEVICE_OBJECT, PIRP Irp) { return CompleteNotImplemented(Irp); }
