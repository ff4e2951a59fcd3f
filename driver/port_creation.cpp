#include "driver/device_naming.h"
#include "driver/dispatch.h"
#include "driver/driver_state.h"
#include "driver/pnp.h"
#include "driver/port_extension.h"
#include "driver/port_names.h"
#include "driver/registry_values.h"
#include "usb/uart_bridge.h"

namespace {

struct PortNumberChoice {
    LONG Number;
    BOOLEAN Claimed;  // taken from the private bitmap, so it goes back if the port is not kept
};

// Whether a port that has not started yet was given Number: it is in no serial device map
// before its first start, and two devices with the same stored "PortName" may both arrive first.
BOOLEAN IsNumberOfUnstartedPort(LONG Number) {
    for (PDEVICE_OBJECT device = DriverSettings.DriverObject->DeviceObject; device != NULL; device = device->NextDevice) {
        const auto* port = static_cast<const PortExtension*>(device->DeviceExtension);
        if (port->PnpState == PnpAdded && port->Bridge != NULL && port->Bridge->ComNumber == Number) return TRUE;
    }
    return FALSE;
}

// Whether a present port has the COM name of Number.
NTSTATUS IsPortNumberHeld(LONG Number, PBOOLEAN Held) {
    if (IsNumberOfUnstartedPort(Number)) {
        *Held = TRUE;
        return STATUS_SUCCESS;
    }
    WCHAR text[PortNameDataMax / sizeof(WCHAR)] = {};
    UNICODE_STRING name = {0, sizeof(text), text};
    AppendComName(&name, Number);
    return IsPortNameMapped(&name, Held);
}

// A fresh number from the bitmap that no present port holds; a choice without a number when the
// bitmap has none. A number found held although the bitmap had it free (its mark was lost) stays
// marked, and the next one is taken.
NTSTATUS ClaimUnheldNumber(PortNumberChoice* Choice) {
    Choice->Number = -1;
    Choice->Claimed = FALSE;
    for (LONG attempt = 0; attempt < HighestPortNumber; ++attempt) {
        const LONG number = ClaimPortNumber();
        if (number <= 0) return STATUS_SUCCESS;
        BOOLEAN held;
        const NTSTATUS status = IsPortNumberHeld(number, &held);
        if (!NT_SUCCESS(status)) {
            ReleasePortNumber(number);
            return status;
        }
        if (!held) {
            Choice->Number = number;
            Choice->Claimed = TRUE;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

// The number of the device's stored "PortName", or 0 when it has none worth using.
LONG StoredPortNumber(HANDLE Key) {
    WCHAR data[PortNameDataMax / sizeof(WCHAR)] = {};
    ULONG type = REG_NONE;
    ULONG length = 0;
    const NTSTATUS status = QueryKeyValue(Key, PortNameValue, sizeof(PortNameValue), data, sizeof(data), &type, &length);
    return NT_SUCCESS(status) ? PortNumberFromValue(type, data, length) : 0;
}

// Honours the device's stored "PortName" when it is a well-formed COM1 to COM99 that no present
// port holds; otherwise, so that no stale or taken value keeps the device from a port, takes a
// fresh number from the bitmap (the publication then rewrites "PortName"). Fails only when
// whether a port holds a number cannot be told.
NTSTATUS ChoosePortNumber(PDEVICE_OBJECT PhysicalDevice, PortNumberChoice* Choice) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDevice, PLUGPLAY_REGKEY_DEVICE, HardwareKeyAccess, &key))) {
        return ClaimUnheldNumber(Choice);
    }
    const LONG stored = StoredPortNumber(key);
    ZwClose(key);
    if (stored == 0) return ClaimUnheldNumber(Choice);

    BOOLEAN held;
    const NTSTATUS status = IsPortNumberHeld(stored, &held);
    if (!NT_SUCCESS(status)) return status;
    if (held) return ClaimUnheldNumber(Choice);
    // The number is the device's whatever the bitmap says; marking it only keeps a claim from
    // handing it to another device, so a failed mark does not cost the device its number.
    MarkPortNumber(stored);
    Choice->Number = stored;
    Choice->Claimed = FALSE;
    return STATUS_SUCCESS;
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
        NT_ASSERT(((*Device)->Flags & DO_DEVICE_INITIALIZING) != 0);
        InitializePortRecord(*Device);
        status = NamePort(static_cast<PortExtension*>((*Device)->DeviceExtension), &leaf, &deviceName);
        if (NT_SUCCESS(status)) {
            (*Device)->Flags |= DO_POWER_PAGABLE;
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

NTSTATUS CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDevice, PDEVICE_OBJECT* PortDevice,
                          PBOOLEAN NumberClaimed) {
    *PortDevice = NULL;
    *NumberClaimed = FALSE;
    PortNumberChoice choice;
    NTSTATUS status = ChoosePortNumber(PhysicalDevice, &choice);
    if (!NT_SUCCESS(status)) return status;
    if (choice.Number <= 0) return STATUS_INSUFFICIENT_RESOURCES;
    NT_ASSERT(choice.Number <= HighestPortNumber);

    PDEVICE_OBJECT device;
    status = CreateNamedDevice(DriverObject, &device);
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
    *NumberClaimed = choice.Claimed;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI AddPortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDevice) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    if (PhysicalDevice == NULL) return STATUS_NO_MORE_ENTRIES;
    PDEVICE_OBJECT device;
    BOOLEAN numberClaimed;
    NTSTATUS status = CreatePortDevice(DriverObject, PhysicalDevice, &device, &numberClaimed);
    if (!NT_SUCCESS(status)) return status;
    ++DeviceCount;
    ++NextDeviceNumber;

    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    port->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDevice);
    if (port->LowerDevice == NULL) {
        // Every request the port passes down would go nowhere: the device is not kept, nor the
        // number it claimed.
        const LONG comNumber = port->Bridge->ComNumber;
        FreeBridge(device);
        DiscardPortDevice(device);
        if (numberClaimed) ReleasePortNumber(comNumber);
        NT_ASSERT(DeviceCount > 0);
        --DeviceCount;
        --NextDeviceNumber;
        return STATUS_NO_SUCH_DEVICE;
    }
    port->CurrentDevicePower = PowerDeviceD0;
    port->EnteringDevicePower = PowerDeviceD0;
    port->WakeOnRing = 0;
    port->PhysicalDevice = PhysicalDevice;
    device->Flags |= DO_BUFFERED_IO;
    // Last: until the bridge exists and the port is on the stack, it must not be opened.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
