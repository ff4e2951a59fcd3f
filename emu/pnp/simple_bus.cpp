#include "emu/pnp/simple_bus.h"

#include <algorithm>

#include "emu/io/driver_loader.h"
#include "emu/io/physical_device.h"
#include "emu/kernel/core.h"
#include "emu/pnp/device_arrival.h"

namespace emu::pnp {
namespace {

struct BusDevice {
    DEVICE_CAPABILITIES capabilities;
};

NTSTATUS NTAPI BusEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The answer to IRP_MN_QUERY_CAPABILITIES: the device's own capabilities in the caller's
// structure, whose size and version stay the caller's.
NTSTATUS AnswerCapabilities(const BusDevice& device, PIRP irp) {
    PDEVICE_CAPABILITIES asked = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (asked == nullptr || asked->Version < 1 || asked->Size < sizeof(DEVICE_CAPABILITIES)) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    const USHORT size = asked->Size;
    const USHORT version = asked->Version;
    *asked = device.capabilities;
    asked->Size = size;
    asked->Version = version;
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace

DEVICE_CAPABILITIES UsbDeviceCapabilities() {
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    capabilities.DeviceD2 = 1;
    capabilities.Removable = 1;
    capabilities.SurpriseRemovalOK = 1;
    capabilities.WakeFromD2 = 1;
    capabilities.Address = 1;
    capabilities.UINumber = MAXULONG;
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    capabilities.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    capabilities.SystemWake = PowerSystemSleeping3;
    capabilities.DeviceWake = PowerDeviceD2;
    return capabilities;
}

SimpleBus::SimpleBus() {
    if (!NT_SUCCESS(io::LoadDriver(BusEntry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\SimpleBus",
                                   &driver_))) {
        kernel::Fatal("the simple bus driver could not be loaded");
    }
    driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
}

SimpleBus::~SimpleBus() {
    std::vector<PDEVICE_OBJECT> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(devices_);
    }
    for (PDEVICE_OBJECT device : left) IoDeleteDevice(device);
    io::RemoveDriverObject(driver_);
}

PDEVICE_OBJECT SimpleBus::Plug(std::u16string_view instanceId, const DEVICE_CAPABILITIES& capabilities) {
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(io::CreatePhysicalDevice(driver_, sizeof(BusDevice), instanceId, &device))) {
        kernel::Fatal("the simple bus could not make a physical device (pool fault injection on?)");
    }
    static_cast<BusDevice*>(device->DeviceExtension)->capabilities = capabilities;
    std::lock_guard<std::mutex> guard(lock_);
    devices_.push_back(device);
    return device;
}

void SimpleBus::Unplug(PDEVICE_OBJECT device) {
    // The physical device goes once the stack above it has been removed.
    DepartDevice(device, [this, device] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
        }
        IoDeleteDevice(device);
    });
}

bool SimpleBus::Holds(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
}

NTSTATUS NTAPI SimpleBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* busDevice = static_cast<BusDevice*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            // The physical device stays until the device leaves the bus.
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES:
            return AnswerCapabilities(*busDevice, irp);
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
            // A USB device needs no hardware resources.
            irp->IoStatus.Information = 0;
            return Complete(irp, STATUS_SUCCESS);
        default: {
            // A request the bus does not handle keeps the status it came with.
            NTSTATUS status = irp->IoStatus.Status;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
    }
}

}  // namespace emu::pnp
