#include "driver/device_naming.h"
#include "driver/dispatch.h"
#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "driver/port_names.h"
#include "driver/registry_values.h"
#include "usb/uart_bridge.h"

namespace {

// What "PortName" is read into: a value too long to be copied leaves this text, which carries
// no number.
constexpr WCHAR PortNamePlaceholder[] = WIDE("COMxxxx");
// COM1 to COM99 with their terminator; a longer value is not copied.
constexpr ULONG PortNameReadLimit = 12;

struct PortNumberChoice {
    LONG Number;
    BOOLEAN Claimed;  // taken from the private bitmap, so it goes back if the creation fails
};

PortNumberChoice ClaimedNumber() {
    PortNumberChoice choice;
    choice.Number = ClaimPortNumber();
    choice.Claimed = choice.Number > 0;
    return choice;
}

// The device's stored "PortName" decides, unless another port already has that name; a device
// without one takes a number from the bitmap.
PortNumberChoice ChoosePortNumber(PDEVICE_OBJECT PhysicalDevice) {
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDevice, PLUGPLAY_REGKEY_DEVICE, HardwareKeyAccess, &key))) {
        return ClaimedNumber();
    }
    PortNumberChoice choice = {0, FALSE};
    WCHAR text[sizeof(PortNamePlaceholder) / sizeof(WCHAR)];
    RtlCopyMemory(text, PortNamePlaceholder, sizeof(text));
    if (!NT_SUCCESS(QueryKeyValue(key, PortNameValue, sizeof(PortNameValue), text, PortNameReadLimit))) {
        choice = ClaimedNumber();
    } else {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text);
        if (!IsPortNameMapped(&name)) choice.Number = ComNumberFromName(&name);
    }
    ZwClose(key);
    return choice;
}

void InitializePortRecord(PDEVICE_OBJECT Device) {
    auto* port = static_cast<PortExtension*>(Device->DeviceExtension);
    RtlZeroMemory(port, sizeof(*port));
    port->PendingCount = 1;
    port->DeferredCount = 1;
    port->PowerPolicyOwner = TRUE;
    port->TxChunkSize = DriverSettings.TxFifo;
    port->PortDevice = Device;
    InitializeListHead(&port->ReadQueue);
    InitializeListHead(&port->WriteQueue);
    InitializeListHead(&port->MaskQueue);
    InitializeListHead(&port->PurgeQueue);
    InitializeListHead(&port->StalledQueue);
    ExInitializeFastMutex(&port->OpenMutex);
    ExInitializeFastMutex(&port->CloseMutex);
    KeInitializeEvent(&port->PendingIdleEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&port->DeferredIdleEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&port->AsyncUsbIdleEvent, SynchronizationEvent, FALSE);
}

// Gives the port its device name and its DOS link "\DosDevices\" + Leaf.
NTSTATUS NamePort(PortExtension* Port, PCUNICODE_STRING Leaf, PCUNICODE_STRING DeviceName) {
    const ULONG deviceNameSize = DeviceName->Length + sizeof(WCHAR);
    if (!AllocateNameBuffer(&Port->DeviceName, NonPagedPool, deviceNameSize, static_cast<USHORT>(deviceNameSize))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(&Port->DeviceName, DeviceName);
    if (!AllocateNameBuffer(&Port->DeviceLinkName, NonPagedPool, NameBufferSize, NameCapacity)) {
        FreeNameBuffer(&Port->DeviceName);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlAppendUnicodeToString(&Port->DeviceLinkName, DosDevicesPrefix);
    RtlAppendUnicodeStringToString(&Port->DeviceLinkName, Leaf);
    // The device is reachable by its device name alone, so a link that cannot be made is no
    // reason to fail.
    IoCreateUnprotectedSymbolicLink(&Port->DeviceLinkName, &Port->DeviceName);
    return STATUS_SUCCESS;
}

void UnnamePort(PortExtension* Port) {
    IoDeleteSymbolicLink(&Port->DeviceLinkName);
    FreeNameBuffer(&Port->DeviceLinkName);
    FreeNameBuffer(&Port->DeviceName);
}

// Creates the device object "\Device\VUV_Avaroz<n>" with its record and names, n being
// NextDeviceNumber.
NTSTATUS CreateNamedDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* Device) {
    UNICODE_STRING leaf;
    UNICODE_STRING deviceName;
    const BOOLEAN haveLeaf = AllocateNameBuffer(&leaf, NonPagedPool, NameBufferSize, NameCapacity);
    const BOOLEAN haveDeviceName = AllocateNameBuffer(&deviceName, NonPagedPool, NameBufferSize, NameCapacity);
    if (!haveLeaf || !haveDeviceName) {
        FreeNameBuffer(&leaf);
        FreeNameBuffer(&deviceName);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlAppendUnicodeToString(&leaf, PortNameStem);
    AppendDecimal(&leaf, NextDeviceNumber);
    RtlAppendUnicodeToString(&deviceName, DeviceNamePrefix);
    RtlAppendUnicodeStringToString(&deviceName, &leaf);

    *Device = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(PortExtension), &deviceName, FILE_DEVICE_SERIAL_PORT, 0,
                                     FALSE, Device);
    if (NT_SUCCESS(status)) {
        InitializePortRecord(*Device);
        status = NamePort(static_cast<PortExtension*>((*Device)->DeviceExtension), &leaf, &deviceName);
        if (NT_SUCCESS(status)) {
            (*Device)->Flags |= DO_POWER_PAGABLE;
            (*Device)->Flags &= ~DO_DEVICE_INITIALIZING;
        } else {
            IoDeleteDevice(*Device);
            *Device = NULL;
        }
    }
    FreeNameBuffer(&leaf);
    FreeNameBuffer(&deviceName);
    return status;
}

// Removes a port device that never reached the device stack.
void DiscardPortDevice(PDEVICE_OBJECT Device) {
    UnnamePort(static_cast<PortExtension*>(Device->DeviceExtension));
    IoDeleteDevice(Device);
}

}  // namespace

NTSTATUS CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDevice, PDEVICE_OBJECT* PortDevice) {
    *PortDevice = NULL;
    const PortNumberChoice choice = ChoosePortNumber(PhysicalDevice);
    if (choice.Number <= 0) return STATUS_INSUFFICIENT_RESOURCES;

    PDEVICE_OBJECT device;
    NTSTATUS status = CreateNamedDevice(DriverObject, &device);
    if (NT_SUCCESS(status)) {
        status = CreateBridge(device);
        if (!NT_SUCCESS(status)) DiscardPortDevice(device);
    }
    if (!NT_SUCCESS(status)) {
        if (choice.Claimed) ReleasePortNumber(choice.Number);
        return status;
    }
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    port->Bridge->ComNumber = choice.Number;
    port->Bridge->DeviceNumber = NextDeviceNumber;
    *PortDevice = device;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI AddPortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDevice) {
    if (PhysicalDevice == NULL) return STATUS_NO_MORE_ENTRIES;
    PDEVICE_OBJECT device;
    NTSTATUS status = CreatePortDevice(DriverObject, PhysicalDevice, &device);
    if (!NT_SUCCESS(status)) return status;
    ++DeviceCount;
    ++NextDeviceNumber;

    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    port->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDevice);
    if (port->LowerDevice == NULL) {
        // Every request the port passes down would go nowhere: the device is not kept.
        FreeBridge(device);
        DiscardPortDevice(device);
        --DeviceCount;
        --NextDeviceNumber;
        return STATUS_NO_SUCH_DEVICE;
    }
    port->CurrentDevicePower = PowerDeviceD0;
    port->EnteringDevicePower = PowerDeviceD0;
    port->WakeOnRing = 0;
    port->PhysicalDevice = PhysicalDevice;
    device->Flags |= DO_BUFFERED_IO;
    return STATUS_SUCCESS;
}
