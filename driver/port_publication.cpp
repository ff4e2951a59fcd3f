#include "driver/device_naming.h"
#include "driver/port_extension.h"
#include "driver/port_names.h"
#include "driver/registry_values.h"
#include "platform/serial.h"
#include "usb/uart_bridge.h"

namespace {

constexpr ULONG ComNameSize = 66;

void DeleteDeviceMapEntry(PortExtension* Port) {
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, Port->DeviceName.Buffer);
}

void DisableComPortInterface(PortExtension* Port) {
    if (Port->InterfaceName.Buffer == NULL) return;
    IoSetDeviceInterfaceState(&Port->InterfaceName, FALSE);
    RtlFreeUnicodeString(&Port->InterfaceName);
    Port->InterfaceName.Buffer = NULL;
}

// The publication steps after the hardware key is open. A failure leaves the steps done so far
// for UndoPublication. "PortName" is written last, once the COM name is in force, so that a
// failed publication leaves the device's old value.
NTSTATUS PublishSteps(PortExtension* Port, HANDLE Key) {
    NT_ASSERT(Port->ComLinkName.Buffer == NULL && !Port->ComLinkCreated && !Port->DeviceMapWritten);
    if (!AllocateNameBuffer(&Port->ComLinkName, NonPagedPool, NameBufferSize, NameCapacity)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WCHAR comText[16] = {};
    UNICODE_STRING comName = {0, sizeof(comText) - sizeof(WCHAR), comText};
    AppendComName(&comName, Port->Bridge->ComNumber);

    RtlAppendUnicodeToString(&Port->ComLinkName, DosDevicesPrefix);
    RtlAppendUnicodeStringToString(&Port->ComLinkName, &comName);
    if (!AllocateNameBuffer(&Port->ComName, NonPagedPool, ComNameSize, ComNameSize)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(&Port->ComName, &comName);

    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&Port->ComLinkName, &Port->DeviceName);
    if (!NT_SUCCESS(status)) return status;
    Port->ComLinkCreated = TRUE;

    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, Port->DeviceName.Buffer, REG_SZ,
                                   Port->ComName.Buffer, Port->ComName.Length + sizeof(WCHAR));
    if (!NT_SUCCESS(status)) return status;
    Port->DeviceMapWritten = TRUE;

    status = IoRegisterDeviceInterface(Port->PhysicalDevice, &GUID_DEVINTERFACE_COMPORT, NULL, &Port->InterfaceName);
    if (!NT_SUCCESS(status)) {
        Port->InterfaceName.Buffer = NULL;
        return status;
    }
    status = IoSetDeviceInterfaceState(&Port->InterfaceName, TRUE);
    if (!NT_SUCCESS(status)) return status;

    // A port whose name cannot be stored still works; it may get another number next time.
    SetKeyValue(Key, PortNameValue, sizeof(PortNameValue), REG_SZ, comText, comName.Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void UndoPublication(PortExtension* Port) {
    FreeNameBuffer(&Port->ComName);
    if (Port->ComLinkCreated) {
        IoDeleteSymbolicLink(&Port->ComLinkName);
        Port->ComLinkCreated = FALSE;
    }
    FreeNameBuffer(&Port->ComLinkName);
    // Deleting an entry that was not written fails harmlessly.
    DeleteDeviceMapEntry(Port);
    Port->DeviceMapWritten = FALSE;
    DisableComPortInterface(Port);
}

}  // namespace

NTSTATUS PublishPort(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(Port->Bridge->ComNumber > 0 && Port->Bridge->ComNumber <= HighestPortNumber);
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(Port->PhysicalDevice, PLUGPLAY_REGKEY_DEVICE, HardwareKeyAccess, &key);
    if (!NT_SUCCESS(status)) return status;
    status = PublishSteps(Port, key);
    ZwClose(key);
    if (!NT_SUCCESS(status)) UndoPublication(Port);
    return status;
}

void UnpublishPort(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    if (Port->ComLinkName.Buffer != NULL && Port->ComLinkCreated) {
        DisableComPortInterface(Port);
        IoDeleteSymbolicLink(&Port->ComLinkName);
        FreeNameBuffer(&Port->ComLinkName);
        FreeNameBuffer(&Port->ComName);
        Port->ComLinkCreated = FALSE;
    }
    // The COM number is not given back: the device's "PortName" still names it, and the device
    // gets it again when it returns.
    if (Port->DeviceName.Buffer != NULL && Port->DeviceMapWritten) {
        DeleteDeviceMapEntry(Port);
        Port->DeviceMapWritten = FALSE;
    }
    NT_ASSERT(Port->ComLinkName.Buffer == NULL && !Port->ComLinkCreated && !Port->DeviceMapWritten);
}
