#include "emu/pnp/pnp_requests.h"

#include "emu/io/irp_memory.h"
#include "emu/io/irp_tracking.h"
#include "emu/pnp/ports_class.h"

namespace emu::pnp {

PnpResult SendPnpRequest(PDEVICE_OBJECT physicalDevice, UCHAR minor, const IO_STACK_LOCATION& parameters) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDevice);
    PIRP irp = io::AllocateOwnIrp(top->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = minor;
    location->Parameters = parameters.Parameters;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    io::irps::SetFinisher(irp, [&done](PIRP) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
    IofCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    PnpResult result{irp->IoStatus.Status, irp->IoStatus.Information};
    io::ReleaseOwnIrp(irp);
    ObDereferenceObject(top);
    return result;
}

NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice) {
    NTSTATUS status = SendPnpRequest(physicalDevice, IRP_MN_START_DEVICE).status;
    // A port is published at its first start; the ports class then marks its COM number.
    if (NT_SUCCESS(status)) ClaimComNumberOfPort(physicalDevice);
    return status;
}

NTSTATUS QueryStopDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_QUERY_STOP_DEVICE).status;
}

NTSTATUS StopDevice(PDEVICE_OBJECT physicalDevice) { return SendPnpRequest(physicalDevice, IRP_MN_STOP_DEVICE).status; }

NTSTATUS CancelStopDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_CANCEL_STOP_DEVICE).status;
}

NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_QUERY_REMOVE_DEVICE).status;
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_REMOVE_DEVICE).status;
}

NTSTATUS CancelRemoveDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_CANCEL_REMOVE_DEVICE).status;
}

NTSTATUS SurpriseRemoval(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_SURPRISE_REMOVAL).status;
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT physicalDevice, DEVICE_CAPABILITIES* capabilities) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->Version = 1;
    capabilities->Address = MAXULONG;
    capabilities->UINumber = MAXULONG;
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.DeviceCapabilities.Capabilities = capabilities;
    return SendPnpRequest(physicalDevice, IRP_MN_QUERY_CAPABILITIES, parameters).status;
}

NTSTATUS QueryResourceRequirements(PDEVICE_OBJECT physicalDevice, PIO_RESOURCE_REQUIREMENTS_LIST* list) {
    PnpResult result = SendPnpRequest(physicalDevice, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    *list = NT_SUCCESS(result.status) ? reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(result.information) : nullptr;
    return result.status;
}

NTSTATUS FilterResourceRequirements(PDEVICE_OBJECT physicalDevice, PIO_RESOURCE_REQUIREMENTS_LIST list,
                                    PIO_RESOURCE_REQUIREMENTS_LIST* filtered) {
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.FilterResourceRequirements.IoResourceRequirementList = list;
    PnpResult result = SendPnpRequest(physicalDevice, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, parameters);
    *filtered = NT_SUCCESS(result.status) ? reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(result.information) : nullptr;
    return result.status;
}

}  // namespace emu::pnp
