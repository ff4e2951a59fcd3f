// Device objects: creation with their extension, stacks, deletion and the verifier's checks of
// what a deleted device still holds.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/io/application_io.h"
#include "emu/io/device_objects.h"
#include "emu/kernel/pool.h"
#include "tests/emu/io/io_test.h"

namespace {

constexpr ULONG kExtensionSize = 40;

using DeviceObjects = IoTest;

TEST_F(DeviceObjects, CreatedDeviceHasAZeroedExtensionInItsOwnPoolBlockAndIsInitializing) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Fresh");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(upper.Driver(), kExtensionSize, &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device),
              STATUS_SUCCESS);
    std::vector<UCHAR> zeros(kExtensionSize, 0);
    EXPECT_EQ(std::memcmp(device->DeviceExtension, zeros.data(), kExtensionSize), 0);
    size_t size = 0;
    // Gives the size of the pool block that starts at the device object. The end of the extension
    // must lie within it, which shows that both share one allocation.
    ASSERT_TRUE(emu::pool::Describe(device, nullptr, nullptr, &size));
    EXPECT_LE(static_cast<PUCHAR>(device->DeviceExtension) + kExtensionSize, reinterpret_cast<PUCHAR>(device) + size);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_EQ(upper.Driver()->DeviceObject, device);

    // Starts as a non-null value, so finding null afterwards proves that the failed call cleared
    // it.
    PDEVICE_OBJECT second = reinterpret_cast<PDEVICE_OBJECT>(1);
    EXPECT_EQ(IoCreateDevice(upper.Driver(), 0, &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    IoDeleteDevice(device);
    EXPECT_FALSE(emu::pool::Describe(device, nullptr, nullptr, nullptr));
    EXPECT_EQ(upper.Driver()->DeviceObject, nullptr);
}

TEST_F(DeviceObjects, AttachedDevicesStackUpAndTheTopIsReferenced) {
    PDEVICE_OBJECT pdo = bus.AddDevice();
    PDEVICE_OBJECT middle = Attach(pdo);
    // Attaching to the physical device again still lands on top of the stack, above middle. Each
    // attachment adds one stack location to the device below it: 1 + 1 = 2, then 2 + 1 = 3.
    PDEVICE_OBJECT top = Attach(pdo);
    EXPECT_EQ(middle->StackSize, 2);
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(emu::io::LowerDevice(top), middle);
    EXPECT_EQ(emu::io::LowerDevice(middle), pdo);
    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(referenced, top);
    // The lookup took a reference for the caller, who has to give it back.
    ObfDereferenceObject(referenced);
}

// Atomic because the DPC may run on another thread than the test's.
std::atomic<int> timerRuns{0};

VOID NTAPI CountTimerRun(PKDPC, PVOID, PVOID, PVOID) { ++timerRuns; }

struct TimerExtension {
    KTIMER timer;
    KDPC dpc;
};

TEST_F(DeviceObjects, DeletingADeviceWhoseExtensionHoldsASetTimerIsReported) {
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(upper.Driver(), sizeof(TimerExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    auto* extension = static_cast<TimerExtension*>(device->DeviceExtension);
    KeInitializeTimer(&extension->timer);
    KeInitializeDpc(&extension->dpc, CountTimerRun, nullptr);
    // Left set on purpose: the timer and its DPC lie in the extension that IoDeleteDevice is about
    // to free.
    KeSetTimer(&extension->timer, RelativeMs(10), &extension->dpc);
    timerRuns = 0;
    {
        emu::verifier::Capture capture;
        IoDeleteDevice(device);
        EXPECT_TRUE(capture.Saw("FreedSetTimer"));
    }
    // Waits 20 ms, well past the 10 ms due time. A count still at 0 shows that deletion also took
    // the timer out of action, so it did not fire from freed memory.
    DelayMs(20);
    EXPECT_EQ(timerRuns.load(), 0);
}

// Leaves the IRP with the device: nothing here stores or completes it, so the test must do that
// itself.
NTSTATUS NTAPI KeepPending(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

TEST_F(DeviceObjects, DeletingADeviceThatStillHoldsAnIrpIsReported) {
    bus.Driver()->MajorFunction[IRP_MJ_READ] = KeepPending;
    PDEVICE_OBJECT pdo = bus.AddDevice();
    // One location is enough, since the bus device is the whole stack.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IofCallDriver(pdo, irp);
    {
        emu::verifier::Capture capture;
        bus.RemoveDevice(pdo);
        EXPECT_TRUE(capture.Saw("IrpNotCompletedAtDelete"));
    }
    // The IRP is the test's own allocation and outlives the device, so it is still completed and
    // freed after the report.
    Complete(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

std::vector<UCHAR> majorsSeen;

NTSTATUS NTAPI NoteMajor(PDEVICE_OBJECT, PIRP irp) {
    majorsSeen.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

TEST_F(DeviceObjects, DeletedDeviceStaysUntilItsLastHandleIsClosed) {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) upper.Driver()->MajorFunction[major] = NoteMajor;
    majorsSeen.clear();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Held");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(upper.Driver(), kExtensionSize, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    std::unique_ptr<emu::io::File> file;
    EXPECT_EQ(emu::io::File::Open(u"\\Device\\Held", {}, &file), STATUS_NO_SUCH_DEVICE);  // still initialising
    // Until this flag is cleared, an open finds the name but is refused. The driver is not called
    // for it, so majorsSeen stays empty.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(emu::io::File::Open(u"\\Device\\Held", {}, &file), STATUS_SUCCESS);
    EXPECT_EQ(device->ReferenceCount, 1);

    // With one handle open, deletion takes effect in two steps: the name disappears at once, so a
    // new open finds nothing, while the memory stays until the reference count drops to 0.
    IoDeleteDevice(device);
    std::unique_ptr<emu::io::File> another;
    EXPECT_EQ(emu::io::File::Open(u"\\Device\\Held", {}, &another), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(emu::pool::Describe(device, nullptr, nullptr, nullptr));
    file->Close();
    // There is a single create, because neither refused open reached the driver. Cleanup and close
    // still arrive although the device was already deleted, and its memory is freed only after
    // them.
    EXPECT_EQ(majorsSeen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_FALSE(emu::pool::Describe(device, nullptr, nullptr, nullptr));
}

}  // namespace
