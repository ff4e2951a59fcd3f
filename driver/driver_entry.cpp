/*
 * Loading resets the driver-wide state, copies the registry path, reads the parameters, runs the
 * naming steps and fills the dispatch table. Ports are created later, when Plug and Play calls
 * AddPortDevice, which uses the counters and settings initialised here. Unloading frees the path
 * copy, the one allocation a load keeps.
 */
#include "driver/device_naming.h"
#include "driver/dispatch.h"
#include "driver/driver_state.h"

UNICODE_STRING ServiceKeyPath;
DriverParameters DriverSettings;
ULONG OsVersionCode;
UCHAR DeviceCount;
UCHAR NextDeviceNumber;

namespace {

// A driver can be loaded again in the same system, so every piece of driver-wide state starts
// afresh here rather than relying on the image's initial data.
void ResetDriverState() {
    RtlZeroMemory(&ServiceKeyPath, sizeof(ServiceKeyPath));
    RtlZeroMemory(&DriverSettings, sizeof(DriverSettings));
    OsVersionCode = 0;
    DeviceCount = 0;
    // The first port of each load is therefore named with number 0; AddPortDevice advances the
    // number only once a port is created.
    NextDeviceNumber = 0;
}

// Keeps the caller's MaximumLength, zeroing the buffer before the copy. With Length 100 and
// MaximumLength 102 the last two bytes stay zero and end the string; with both 100 there is no
// terminator.
NTSTATUS CopyRegistryPath(PUNICODE_STRING RegistryPath) {
    ServiceKeyPath.Buffer =
        static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, RegistryPath->MaximumLength, COMX_POOL_TAG));
    if (ServiceKeyPath.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(ServiceKeyPath.Buffer, RegistryPath->MaximumLength);
    RtlCopyMemory(ServiceKeyPath.Buffer, RegistryPath->Buffer, RegistryPath->Length);
    ServiceKeyPath.Length = RegistryPath->Length;
    ServiceKeyPath.MaximumLength = RegistryPath->MaximumLength;
    return STATUS_SUCCESS;
}

// Major functions not set here keep the I/O manager's default handler, which fails the request as
// invalid.
void FillDispatchTable(PDRIVER_OBJECT DriverObject) {
    DriverObject->DriverUnload = UnloadDriver;
    DriverObject->DriverExtension->AddDevice = AddPortDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = OpenDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CloseDispatch;
    DriverObject->MajorFunction[IRP_MJ_READ] = ReadDispatch;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = WriteDispatch;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = QueryInformationDispatch;
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = SetInformationDispatch;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = FlushDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControlDispatch;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalDeviceControlDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = CleanupDispatch;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(RegistryPath->Length <= RegistryPath->MaximumLength);
    ResetDriverState();
    // The only failure that stops the load. It comes before anything else is set up, so there is
    // nothing to undo, and DriverUnload is not called after a failed DriverEntry.
    if (!NT_SUCCESS(CopyRegistryPath(RegistryPath))) return STATUS_INSUFFICIENT_RESOURCES;

    // Every failure from here on is absorbed: the defaults apply and the driver loads.
    ReadDriverParameters(&DriverSettings, RegistryPath);
    // Must follow ReadDriverParameters, which zeroes the whole structure and would wipe the
    // pointer.
    DriverSettings.DriverObject = DriverObject;
    SweepStaleDeviceMap();
    SeedPortNumberBitmap();
    FillDispatchTable(DriverObject);
    OsVersionCode = ProbeOsVersion();
    return STATUS_SUCCESS;
}

VOID NTAPI UnloadDriver(PDRIVER_OBJECT) {
    // Every port has been removed through Plug and Play before the driver is unloaded.
    NT_ASSERT(DeviceCount == 0);
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    ExFreePool(ServiceKeyPath.Buffer);
    ServiceKeyPath.Buffer = NULL;
}
