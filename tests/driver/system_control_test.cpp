/*
 * Sends one system control IRP to a port device stacked on a bus device and checks that it arrives
 * below in the same stack location, with PendingCount untouched. LowerSystemControl acts as the
 * lower driver: it records what it receives in the shared seen, then completes the IRP.
 * watchedPort has to be set before the send, because the record reads the port's count through it.
 * KeepIrp then leaves the completed IRP with the test, which frees it.
 */
#include "driver/dispatch.h"
#include "driver/port_extension.h"
#include "emu/io/physical_device.h"
#include "tests/driver/driver_fixture.h"

namespace {

struct Seen {
    PIRP irp = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PIO_STACK_LOCATION location = nullptr;
    LONG portPendingCount = 0;
};
Seen seen;
PortExtension* watchedPort = nullptr;

NTSTATUS NTAPI LowerSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    seen = {irp, device, IoGetCurrentIrpStackLocation(irp), watchedPort->PendingCount};
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST_F(DriverTest, SystemControlGoesToTheLowerDeviceUncounted) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    emu::io::TestBusDriver bus;
    bus.Driver()->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = LowerSystemControl;
    PDEVICE_OBJECT lower = bus.AddDevice();

    PDEVICE_OBJECT portDevice = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(PortExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &portDevice),
              STATUS_SUCCESS);
    auto* port = static_cast<PortExtension*>(portDevice->DeviceExtension);
    port->LowerDevice = IoAttachDeviceToDeviceStack(portDevice, lower);
    // Starts at 1, so a port that counted this request would show 2 in the lower driver's record,
    // even if it dropped back to 1 afterwards.
    port->PendingCount = 1;
    watchedPort = port;

    PIRP irp = IoAllocateIrp(portDevice->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION portLocation = IoGetNextIrpStackLocation(irp);
    portLocation->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IofCallDriver(portDevice, irp), STATUS_SUCCESS);

    EXPECT_EQ(seen.irp, irp);
    EXPECT_EQ(seen.device, lower);
    // Skipping its own location hands the lower device the very location the port got.
    EXPECT_EQ(seen.location, portLocation);
    EXPECT_EQ(seen.portPendingCount, 1);
    EXPECT_EQ(port->PendingCount, 1);

    IoFreeIrp(irp);
    IoDetachDevice(lower);
    IoDeleteDevice(portDevice);
}

}  // namespace
