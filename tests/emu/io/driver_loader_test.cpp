// Loading and unloading: the driver object DriverEntry gets, its registry path, and what the
// verifier reports of a driver that leaves something behind.
#include <string>

#include "tests/emu/io/io_test.h"

namespace {

using emu::io::LoadDriver;
using emu::io::RegistryPathForm;
using emu::io::UnloadDriver;

// Small DriverEntry routines are passed to LoadDriver, and the driver object that comes back goes
// to UnloadDriver. NoteEntry copies what it sees into the global seen, which the test checks once
// the load has returned; CountUnload counts in unloads, which LeftBehind resets before each case.
// The tests look at the entry's arguments and defaults, at loading again under fixed names, and at
// leftovers after a load that succeeds or fails.
constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";

struct EntrySeen {
    std::u16string path;
    USHORT length, maximumLength;
    bool terminated;
    KIRQL irql;
    bool allDefault;
} seen;

int unloads = 0;

VOID NTAPI CountUnload(PDRIVER_OBJECT) { ++unloads; }

NTSTATUS NTAPI NoteEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    // Length counts bytes and the buffer may lack a terminator, so the copy goes by Length / 2
    // characters instead of looking for a zero.
    seen.path.assign(path->Buffer, path->Length / sizeof(WCHAR));
    seen.length = path->Length;
    seen.maximumLength = path->MaximumLength;
    // The size is compared first: in the unterminated form the character after the path lies
    // outside the buffer, and the && keeps it from being read.
    seen.terminated = path->MaximumLength > path->Length && path->Buffer[path->Length / sizeof(WCHAR)] == 0;
    seen.irql = KeGetCurrentIrql();
    seen.allDefault = true;
    for (PDRIVER_DISPATCH major : driver->MajorFunction) seen.allDefault &= major == emu::io::InvalidDeviceRequest;
    driver->DriverUnload = CountUnload;
    return STATUS_SUCCESS;
}

using DriverLoader = IoTest;

TEST_F(DriverLoader, EntryGetsItsRegistryPathInEitherForm) {
    for (RegistryPathForm form : {RegistryPathForm::Terminated, RegistryPathForm::Unterminated}) {
        PDRIVER_OBJECT driver;
        ASSERT_EQ(LoadDriver(NoteEntry, kServiceKey, &driver, form), STATUS_SUCCESS);
        EXPECT_EQ(seen.path, kServiceKey);
        EXPECT_EQ(seen.terminated, form == RegistryPathForm::Terminated);
        // The path has 56 characters, so Length is 112; MaximumLength is 114 with the terminator
        // and 112 without it.
        EXPECT_EQ(seen.maximumLength, form == RegistryPathForm::Terminated ? seen.length + sizeof(WCHAR) : seen.length);
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        EXPECT_TRUE(seen.allDefault);
        // Both this name and the service key name below come from the last component of the
        // registry path.
        EXPECT_EQ(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / 2), u"\\Driver\\comx");
        const UNICODE_STRING& service = driver->DriverExtension->ServiceKeyName;
        EXPECT_EQ(std::u16string_view(service.Buffer, service.Length / 2), u"comx");
        EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
        UnloadDriver(driver);
    }
}

// Each load makes the same named device and link; each unload must have removed them.
VOID NTAPI DeleteDevices(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Reloaded");
    // Deleting the device does not take the link with it, so the link is removed by name. The loop
    // after it rereads the list head each time, since IoDeleteDevice takes the device off that
    // list.
    IoDeleteSymbolicLink(&link);
    while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI CreateNamedDevice(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\Reloaded");
    RtlInitUnicodeString(&link, u"\\DosDevices\\Reloaded");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, &name);
    driver->DriverUnload = DeleteDevices;
    return status;
}

TEST_F(DriverLoader, DriverLoadsAgainAfterEachUnload) {
    for (int round = 0; round < 3; ++round) {
        PDRIVER_OBJECT driver;
        // A device or link name left from the round before would make CreateNamedDevice fail with
        // a collision, which becomes the load status. Each load thus checks the unload before it.
        ASSERT_EQ(LoadDriver(CreateNamedDevice, kServiceKey, &driver), STATUS_SUCCESS) << "round " << round;
        UnloadDriver(driver);
    }
}

NTSTATUS NTAPI LeakPool(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = CountUnload;
    return ExAllocatePoolWithTag(NonPagedPool, 16, COMX_POOL_TAG) != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS NTAPI LeakPoolAndFail(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    // Sets DriverUnload as well, yet the case expects no call to it: a driver whose entry fails is
    // not asked to unload, but its pool is still reported.
    LeakPool(driver, path);
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS NTAPI LeaveDevice(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = CountUnload;
    PDEVICE_OBJECT device;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

struct Leftover {
    PDRIVER_INITIALIZE entry;
    NTSTATUS loadStatus;
    int unloadsCalled;
    const char* rule;
};

class LeftBehind : public IoTest, public testing::WithParamInterface<Leftover> {};

TEST_P(LeftBehind, IsReportedWhenTheDriverGoes) {
    const Leftover& c = GetParam();
    unloads = 0;
    // Opened before the load because a failed entry is followed by no UnloadDriver call, so its
    // leftovers have to be reported within LoadDriver.
    emu::verifier::Capture capture;
    PDRIVER_OBJECT driver;
    ASSERT_EQ(LoadDriver(c.entry, kServiceKey, &driver), c.loadStatus);
    // Relies on LoadDriver writing the pointer on failure too, as it has no initial value here.
    if (driver != nullptr) UnloadDriver(driver);
    EXPECT_EQ(unloads, c.unloadsCalled);
    EXPECT_TRUE(capture.Saw(c.rule));
}

INSTANTIATE_TEST_SUITE_P(Drivers, LeftBehind,
                         testing::Values(Leftover{LeakPool, STATUS_SUCCESS, 1, "PoolLeak"},
                                         Leftover{LeaveDevice, STATUS_SUCCESS, 1, "DeviceNotDeleted"},
                                         Leftover{LeakPoolAndFail, STATUS_INSUFFICIENT_RESOURCES, 0, "PoolLeak"}));

}  // namespace
