// The serial device map: one REG_SZ value per published port under SERIALCOMM, named by the
// port's device name and holding its COM name.
#include "driver/device_naming.h"
#include "driver/driver_state.h"
#include "driver/port_names.h"

namespace {

// Device numbers are 8-bit, so these are all the names a port of the driver can have.
constexpr ULONG DeviceNumberCount = 256;
constexpr USHORT EntryDataCapacity = 255;

struct DeviceMapReader {
    UNICODE_STRING ValueName;
    UNICODE_STRING Data;
};

BOOLEAN OpenReader(DeviceMapReader* Reader) {
    const BOOLEAN haveName = AllocateNameBuffer(&Reader->ValueName, NonPagedPool, NameBufferSize, NameCapacity);
    const BOOLEAN haveData = AllocateNameBuffer(&Reader->Data, PagedPool, EntryDataCapacity, EntryDataCapacity);
    if (haveName && haveData) return TRUE;
    FreeNameBuffer(&Reader->ValueName);
    FreeNameBuffer(&Reader->Data);
    return FALSE;
}

void CloseReader(DeviceMapReader* Reader) {
    FreeNameBuffer(&Reader->ValueName);
    FreeNameBuffer(&Reader->Data);
}

// Puts the device name of device number DeviceNumber, NUL-terminated, in ValueName.
void NameEntry(PUNICODE_STRING ValueName, ULONG DeviceNumber) {
    RtlZeroMemory(ValueName->Buffer, NameBufferSize);
    ValueName->Length = 0;
    RtlAppendUnicodeToString(ValueName, PortDeviceNamePrefix);
    AppendDecimal(ValueName, DeviceNumber);
}

// Reads the entry named by ValueName into Data. Only a REG_SZ value is taken, so nothing else
// can be copied into the string.
NTSTATUS ReadEntry(DeviceMapReader* Reader) {
    RtlZeroMemory(Reader->Data.Buffer, EntryDataCapacity);
    Reader->Data.Length = 0;

    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = Reader->ValueName.Buffer;
    table[0].EntryContext = &Reader->Data;
    table[0].DefaultType = (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_SZ;
    table[0].DefaultLength = 0;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, SerialCommPath, table, NULL, NULL);
}

}  // namespace

NTSTATUS IsPortNameMapped(PCUNICODE_STRING Name, PBOOLEAN Mapped) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    *Mapped = FALSE;
    DeviceMapReader reader;
    if (!OpenReader(&reader)) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < DeviceNumberCount && !*Mapped; ++i) {
        NameEntry(&reader.ValueName, i);
        const NTSTATUS read = ReadEntry(&reader);
        // An entry that could not be read for want of pool may be the one; any other failure
        // means no entry, or one that is no name.
        if (read == STATUS_INSUFFICIENT_RESOURCES || read == STATUS_NO_MEMORY) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        *Mapped = NT_SUCCESS(read) && RtlEqualUnicodeString(&reader.Data, Name, FALSE);
    }
    CloseReader(&reader);
    return status;
}

void SweepStaleDeviceMap() {
    // Only a load, before any port exists, may take entries it did not write.
    NT_ASSERT(DeviceCount == 0);
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    UNICODE_STRING valueName;
    if (!AllocateNameBuffer(&valueName, NonPagedPool, NameBufferSize, NameCapacity)) return;
    // The COM numbers of the entries stay taken: their devices' "PortName" still names them.
    for (ULONG i = 0; i < DeviceNumberCount; ++i) {
        NameEntry(&valueName, i);
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, valueName.Buffer);
    }
    FreeNameBuffer(&valueName);
}
