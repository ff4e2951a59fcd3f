#include "driver/dispatch.h"
#include "driver/pnp.h"
#include "driver/port_extension.h"
#include "serial/admission.h"
#include "serial/request_forwarding.h"
#include "serial/stalled_requests.h"

namespace {

PortExtension* PortOf(PDEVICE_OBJECT DeviceObject) { return static_cast<PortExtension*>(DeviceObject->DeviceExtension); }

NTSTATUS Complete(PortExtension* Port, PIRP Irp) {
    const NTSTATUS status = Irp->IoStatus.Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return status;
}

NTSTATUS CompleteWith(PortExtension* Port, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    return Complete(Port, Irp);
}

NTSTATUS PassDown(PortExtension* Port, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return ForwardAndRelease(Port, Port->LowerDevice, Irp);
}

NTSTATUS PassDownWith(PortExtension* Port, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    return PassDown(Port, Irp);
}

// Query-stop and query-remove: refused while the port is open. OpenMutex keeps an open from
// coming between the test and the state change.
NTSTATUS QueryRemove(PortExtension* Port, PIRP Irp) {
    ExAcquireFastMutex(&Port->OpenMutex);
    if (Port->IsOpen) {
        ExReleaseFastMutex(&Port->OpenMutex);
        return CompleteWith(Port, Irp, STATUS_DEVICE_BUSY);
    }
    Port->PnpState = PnpRemovePending;
    ModifyFlags(Port, &Port->AdmissionFlags, RemovePending, TRUE);
    ExReleaseFastMutex(&Port->OpenMutex);
    return PassDownWith(Port, Irp, STATUS_SUCCESS);
}

NTSTATUS QueryStop(PortExtension* Port, PIRP Irp) {
    if (Port->PnpState != PnpStarted) return PassDown(Port, Irp);
    ExAcquireFastMutex(&Port->OpenMutex);
    if (Port->IsOpen) {
        ExReleaseFastMutex(&Port->OpenMutex);
        return CompleteWith(Port, Irp, STATUS_DEVICE_BUSY);
    }
    Port->PnpState = PnpStopPending;
    ModifyFlags(Port, &Port->AdmissionFlags, StopPending, TRUE);
    ExReleaseFastMutex(&Port->OpenMutex);
    return PassDownWith(Port, Irp, STATUS_SUCCESS);
}

// The stop is off: the requests held since the query-stop are served now rather than at some
// later restart.
NTSTATUS CancelStop(PortExtension* Port, PIRP Irp) {
    const BOOLEAN wasStopPending = Port->PnpState == PnpStopPending;
    if (wasStopPending) {
        Port->PnpState = PnpStarted;
        ModifyFlags(Port, &Port->AdmissionFlags, StopPending, FALSE);
    }
    const NTSTATUS status = PassDownWith(Port, Irp, STATUS_SUCCESS);
    if (wasStopPending) RedispatchStalled(Port);
    return status;
}

PKEVENT AllocateWaitEvent() {
    return static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), COMX_POOL_TAG));
}

NTSTATUS QueryCapabilities(PortExtension* Port, PIRP Irp) {
    PKEVENT event = AllocateWaitEvent();
    if (event == NULL) return CompleteWith(Port, Irp, STATUS_INSUFFICIENT_RESOURCES);
    ForwardAndWait(Port, Irp, event);
    ExFreePool(event);

    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities != NULL) {
        capabilities->Removable = 1;
        capabilities->SurpriseRemovalOK = 1;
        Port->DeviceStateMap[PowerSystemUnspecified] = PowerDeviceUnspecified;
        Port->DeviceStateMap[PowerSystemWorking] = PowerDeviceD0;
        for (ULONG state = PowerSystemSleeping1; state < SystemPowerStateCount; ++state) {
            Port->DeviceStateMap[state] = capabilities->DeviceState[state];
        }
        Port->DeviceWake = capabilities->DeviceWake;
        Port->SystemWake = capabilities->SystemWake;
    }
    return Complete(Port, Irp);
}

NTSTATUS FilterResourceRequirements(PortExtension* Port, PIRP Irp) {
    PKEVENT event = AllocateWaitEvent();
    if (event == NULL) return CompleteWith(Port, Irp, STATUS_INSUFFICIENT_RESOURCES);
    ForwardAndWait(Port, Irp, event);
    ExFreePool(event);

    if (Irp->IoStatus.Information == 0) {
        PIO_RESOURCE_REQUIREMENTS_LIST list =
            IoGetCurrentIrpStackLocation(Irp)->Parameters.FilterResourceRequirements.IoResourceRequirementList;
        if (list == NULL) return Complete(Port, Irp);
        Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    }
    return CompleteWith(Port, Irp, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PortExtension* port = PortOf(DeviceObject);
    const NTSTATUS admitted = EnterRequest(Irp, port);
    if (admitted != STATUS_SUCCESS) {
        // Plug and Play requests are never held.
        NT_ASSERT(admitted != STATUS_PENDING);
        return Complete(port, Irp);
    }

    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return CompleteWith(port, Irp, StartPort(DeviceObject, Irp));
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return QueryRemove(port, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemovePortDevice(DeviceObject, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        port->PnpState = PnpStarted;
        ModifyFlags(port, &port->AdmissionFlags, RemovePending, FALSE);
        return PassDownWith(port, Irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
        return StopPortDevice(DeviceObject, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return QueryStop(port, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CancelStop(port, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(port, Irp);
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        return FilterResourceRequirements(port, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemovePort(DeviceObject, Irp);
    default:
        // IRP_MN_QUERY_PNP_DEVICE_STATE among them: the lower stack answers.
        return PassDown(port, Irp);
    }
}
