#include "serial/admission.h"

#include "serial/irql_spin_lock.h"
#include "serial/stalled_requests.h"

namespace {

// Plug and Play and power requests are never refused or held: a removal must be able to run,
// a set-power must not fail, and a held power request would block every later one.
bool BypassesDeviceState(UCHAR MajorFunction) {
    return MajorFunction == IRP_MJ_PNP || MajorFunction == IRP_MJ_POWER;
}

// The requests a running flush dispatch turns away; open, cleanup, close, Plug and Play and
// power requests have nothing to do with the flush and must not fail because of it.
bool RefusedWhileFlushing(UCHAR MajorFunction) {
    switch (MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
        return true;
    default:
        return false;
    }
}

NTSTATUS Refuse(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    return Status;
}

}  // namespace

NTSTATUS EnterRequest(PIRP Irp, PortExtension* Port) {
    LONG pending = InterlockedIncrement(&Port->PendingCount);
    // The creation share may be away while a stop or removal drains, so the request's own is
    // all that is certain.
    NT_ASSERT(pending >= 1);
    return CheckDeviceState(Irp, Port);
}

VOID LeaveRequest(PortExtension* Port) {
    LONG pending = InterlockedDecrement(&Port->PendingCount);
    NT_ASSERT(pending >= 0);
    if (pending == 0) KeSetEvent(&Port->PendingIdleEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CheckDeviceState(PIRP Irp, PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (Port->FlushDispatching && RefusedWhileFlushing(major)) return Refuse(Irp, STATUS_CANCELLED);

    KIRQL irql = AcquireSpinLockForIrql(&Port->StateLock);
    ULONG flags = Port->AdmissionFlags;
    ReleaseSpinLockForIrql(&Port->StateLock, irql);
    NT_ASSERT((flags & ~(RemovePending | StopPending | SurpriseRemoved)) == 0);

    if (BypassesDeviceState(major)) return STATUS_SUCCESS;
    if (flags & (RemovePending | SurpriseRemoved)) return Refuse(Irp, STATUS_DELETE_PENDING);
    if (flags & StopPending) return StallRequest(Irp, Port);
    return STATUS_SUCCESS;
}

NTSTATUS RejectOnErrorAbort(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    // The caller has counted the request in; a refusal counts it out.
    NT_ASSERT(InterlockedCompareExchange(&port->PendingCount, 0, 0) >= 1);
    // The service routine records line errors under the ServiceLock.
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    const BOOLEAN aborting = (port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && port->LineErrors != 0;
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    if (!aborting) return STATUS_SUCCESS;

    // The application must still be able to read the errors, which also ends the abort.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS) {
        return STATUS_SUCCESS;
    }
    Refuse(Irp, STATUS_CANCELLED);
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(port);
    return STATUS_CANCELLED;
}

VOID ModifyFlags(PortExtension* Port, ULONG* FlagWord, ULONG Mask, BOOLEAN Set) {
    NT_ASSERT(FlagWord == &Port->AdmissionFlags || FlagWord == &Port->LifecycleFlags);
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    KIRQL irql = AcquireSpinLockForIrql(&Port->StateLock);
    if (Set) {
        *FlagWord |= Mask;
    } else {
        *FlagWord &= ~Mask;
    }
    ReleaseSpinLockForIrql(&Port->StateLock, irql);
}
