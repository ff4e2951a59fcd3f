// Device interfaces: registration on a physical device, enabling and disabling, and opening the
// device stack through an enabled interface's link.
#include <memory>

#include "emu/io/application_io.h"
#include "emu/io/device_interfaces.h"
#include "emu/io/device_objects.h"
#include "emu/kernel/pool.h"
#include "platform/serial.h"
#include "tests/emu/io/io_test.h"

namespace {

// Pool tag under which the test counts what is left of the link string once it has been freed.
constexpr ULONG kInterfaceTag = 'fIoI';

NTSTATUS NTAPI Succeed(PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

using DeviceInterfaces = IoTest;

TEST_F(DeviceInterfaces, EnabledInterfaceIsALinkToTheStack) {
    PDEVICE_OBJECT pdo = bus.AddDevice();
    PDEVICE_OBJECT top = Attach(pdo);
    // The upper driver needs these handlers because opening and closing a handle sends its
    // requests to the top of the stack, not to the physical device.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) upper.Driver()->MajorFunction[major] = Succeed;
    UNICODE_STRING link;
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &link), STATUS_SUCCESS);
    std::u16string name(link.Buffer, link.Length / sizeof(WCHAR));
    // The name is the device's instance path with # in place of the backslashes, followed by the
    // interface class GUID.
    EXPECT_EQ(name, u"\\??\\ROOT#COMX_TEST_BUS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    // Registration yields a name but does not enable the interface, so it is not listed yet.
    EXPECT_TRUE(emu::io::EnabledInterfaces(GUID_DEVINTERFACE_COMPORT).empty());

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling twice is told apart from the first time by its status, and the list below still
    // holds the name once.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(emu::io::EnabledInterfaces(GUID_DEVINTERFACE_COMPORT), std::vector<std::u16string>{name});
    {
        // This scope closes the handle before the interface is disabled.
        std::unique_ptr<emu::io::File> file;
        ASSERT_EQ(emu::io::File::Open(name, {}, &file), STATUS_SUCCESS);
        // The file object refers to the device that registered the interface, although another
        // device is attached above it.
        EXPECT_EQ(file->Object()->DeviceObject, pdo);
        EXPECT_EQ(emu::io::TopOfStack(pdo), top);
    }
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(emu::io::EnabledInterfaces(GUID_DEVINTERFACE_COMPORT).empty());
    std::unique_ptr<emu::io::File> file;
    EXPECT_EQ(emu::io::File::Open(name, {}, &file), STATUS_OBJECT_NAME_NOT_FOUND);

    RtlFreeUnicodeString(&link);
    // The link string belongs to the caller, and freeing it must leave no block under the tag.
    EXPECT_EQ(emu::pool::Outstanding(kInterfaceTag).blocks, 0u);
}

TEST_F(DeviceInterfaces, OnlyPhysicalDevicesHaveInterfaces) {
    PDEVICE_OBJECT top = Attach(bus.AddDevice());
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(top, &GUID_DEVINTERFACE_COMPORT, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
    // A refused registration hands out no string, so there is nothing to free.
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(DeviceInterfaces, DeletedPhysicalDeviceTakesItsInterfacesAlong) {
    PDEVICE_OBJECT pdo = bus.AddDevice();
    UNICODE_STRING link;
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    bus.RemoveDevice(pdo);
    EXPECT_TRUE(emu::io::EnabledInterfaces(GUID_DEVINTERFACE_COMPORT).empty());
    // The string outlives the device and must still be freed, but the interface it names is gone.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

}  // namespace
