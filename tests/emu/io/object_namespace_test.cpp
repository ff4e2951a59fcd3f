// Names and symbolic links: resolution through links and aliases regardless of case, collisions,
// deletion, and the statuses of names that do not resolve.
#include <string>

#include "emu/io/device_objects.h"
#include "emu/io/object_namespace.h"
#include "tests/emu/io/io_test.h"

namespace {

using emu::io::ReferenceDeviceByName;

// Looks up names in a namespace that holds one bus device, whose own name the constructor fetches
// for use as a link target. The tests add links, partly through emu::io calls and partly through
// the Io routines, and check which device, remainder or status a lookup gives. Resolve drops the
// reference it gains before it returns, so its device pointer serves for comparison, while the bus
// device itself stays in place for the whole test.
class ObjectNamespace : public IoTest {
protected:
    ObjectNamespace() {
        pdo = bus.AddDevice();
        deviceName = emu::io::DeviceName(pdo);
    }

    NTSTATUS Resolve(std::u16string_view name, PDEVICE_OBJECT* device, std::u16string* remainder) {
        NTSTATUS status = ReferenceDeviceByName(name, device, remainder);
        // Only a successful lookup gains a reference. After a failure there is none to drop, and
        // the callers' pointer may hold no value at all.
        if (NT_SUCCESS(status)) ObfDereferenceObject(*device);
        return status;
    }

    PDEVICE_OBJECT pdo;
    std::u16string deviceName;
};

TEST_F(ObjectNamespace, LinksResolveToTheDeviceThroughOtherLinks) {
    ASSERT_EQ(emu::io::CreateSymbolicLink(u"\\??\\COM6", deviceName), STATUS_SUCCESS);
    ASSERT_EQ(emu::io::CreateSymbolicLink(u"\\DosDevices\\Modem", u"\\GLOBAL??\\com6"), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
    EXPECT_EQ(Resolve(u"\\dosdevices\\MODEM\\tail", &device, &remainder), STATUS_SUCCESS);
    EXPECT_EQ(device, pdo);
    EXPECT_EQ(remainder, u"\\tail");
    std::u16string target;
    EXPECT_TRUE(emu::io::SymbolicLinkTarget(u"\\DosDevices\\COM6", &target));
    EXPECT_EQ(target, deviceName);
}

TEST_F(ObjectNamespace, TakenNamesCollideAndDeletedLinksAreGone) {
    UNICODE_STRING link, device;
    RtlInitUnicodeString(&link, u"\\DosDevices\\COM7");
    RtlInitUnicodeString(&device, deviceName.c_str());
    ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&link, &device), STATUS_SUCCESS);
    // The same link under the other directory alias and in lower case, so the collision below
    // shows that both spellings mean one name.
    RtlInitUnicodeString(&link, u"\\??\\com7");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_OBJECT_NAME_COLLISION);
    // The device's own name is taken as well, though not by a link, which is why deleting it as a
    // link gives a type mismatch and not "not found".
    EXPECT_EQ(IoCreateSymbolicLink(&device, &device), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&device), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    PDEVICE_OBJECT found;
    std::u16string remainder;
    EXPECT_EQ(Resolve(u"\\DosDevices\\COM7", &found, &remainder), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectNamespace, NamesThatDoNotResolveSayWhy) {
    // Creation does not check the target: Loop1 is made before Loop2 exists, and Dangling names a
    // device that never appears. The failure shows only on lookup.
    ASSERT_EQ(emu::io::CreateSymbolicLink(u"\\DosDevices\\Loop1", u"\\DosDevices\\Loop2"), STATUS_SUCCESS);
    ASSERT_EQ(emu::io::CreateSymbolicLink(u"\\DosDevices\\Loop2", u"\\DosDevices\\Loop1"), STATUS_SUCCESS);
    ASSERT_EQ(emu::io::CreateSymbolicLink(u"\\DosDevices\\Dangling", u"\\Device\\NotYet"), STATUS_SUCCESS);
    struct Case {
        std::u16string_view name;
        NTSTATUS status;
    };
    // A missing last component gives "name not found", also at the end of a link; a missing
    // directory or a circle of links gives "path not found". A missing leading backslash, a
    // doubled one or a trailing one makes the name invalid. COM1 does not exist either, so those
    // last cases show that the form is judged before the lookup.
    for (const Case& c : {Case{u"\\DosDevices\\COM99", STATUS_OBJECT_NAME_NOT_FOUND},
                          Case{u"\\DosDevices\\Dangling", STATUS_OBJECT_NAME_NOT_FOUND},
                          Case{u"\\NoSuchDirectory\\COM1", STATUS_OBJECT_PATH_NOT_FOUND},
                          Case{u"\\DosDevices\\Loop1", STATUS_OBJECT_PATH_NOT_FOUND},
                          Case{u"DosDevices\\COM1", STATUS_OBJECT_NAME_INVALID},
                          Case{u"\\DosDevices\\\\COM1", STATUS_OBJECT_NAME_INVALID},
                          Case{u"\\DosDevices\\COM1\\", STATUS_OBJECT_NAME_INVALID}}) {
        PDEVICE_OBJECT device;
        std::u16string remainder;
        EXPECT_EQ(Resolve(c.name, &device, &remainder), c.status)
            << std::string(c.name.begin(), c.name.end());
    }
    // Creating a link follows the same rule as a lookup: its directory must exist already and is
    // not made on demand.
    EXPECT_EQ(emu::io::CreateSymbolicLink(u"\\NoSuchDirectory\\COM1", deviceName), STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
