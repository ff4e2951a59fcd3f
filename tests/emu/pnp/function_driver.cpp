/*
 * Drives devices through Plug and Play from one global, theDriver, which holds both the answers a
 * test asks for and the record it reads back. Load hands Entry to the loader, and Entry hooks up
 * AddDevice and DispatchPnp. AddDevice puts a device object on top of each physical device, and
 * DispatchPnp notes each request before it answers or forwards it. Unload uses the driver pointer
 * that Load stored, so Load comes first.
 */
#include "tests/emu/pnp/function_driver.h"

#include "emu/kernel/machine.h"

namespace pnp_test {
namespace {

struct Extension {
    PDEVICE_OBJECT lower;
};

FunctionDriver theDriver;

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(static_cast<Extension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    theDriver.minors.push_back(minor);
    if (minor == IRP_MN_START_DEVICE && !NT_SUCCESS(theDriver.startAnswer)) {
        irp->IoStatus.Status = theDriver.startAnswer;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return theDriver.startAnswer;
    }
    // A delayed start stays here too: the lower device does not see it, and the scheduled callback
    // completes it. With uptime 200 and a delay of 50 that happens at 250.
    if (minor == IRP_MN_START_DEVICE && theDriver.startDelay > 0) {
        IoMarkIrpPending(irp);
        emu::Machine& machine = emu::Machine::Current();
        machine.Schedule(machine.Uptime() + theDriver.startDelay, [irp] {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
        }, "late start");
        return STATUS_PENDING;
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        // Read before the device is deleted, because the extension that holds the pointer goes
        // with the device.
        PDEVICE_OBJECT lower = static_cast<Extension*>(device->DeviceExtension)->lower;
        NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    return PassDown(device, irp);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    theDriver.physicalDevices.push_back(physicalDevice);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    static_cast<Extension*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
    // Cleared last, once lower is set; a driver must clear this flag itself for devices made in
    // AddDevice.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

}  // namespace

FunctionDriver& Function() { return theDriver; }

void Load() {
    // Assigned in place, so the reference PnpTest takes before SetUp stays good.
    theDriver = FunctionDriver{};
    ASSERT_EQ(emu::io::LoadDriver(Entry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestFunction",
                                  &theDriver.driver),
              STATUS_SUCCESS);
}

void Unload() { emu::io::RemoveDriverObject(theDriver.driver); }

}  // namespace pnp_test
