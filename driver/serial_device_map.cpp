// The serial device map: one REG_SZ value per published port under SERIALCOMM, named by the
// port's device name and holding its COM name.
#include "driver/device_naming.h"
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

// Puts the device name of device number DeviceNumber in ValueName.
void NameEntry(DeviceMapReader* Reader, ULONG DeviceNumber) {
    RtlZeroMemory(Reader->ValueName.Buffer, NameBufferSize);
    Reader->ValueName.Length = 0;
    RtlAppendUnicodeToString(&Reader->ValueName, PortDeviceNamePrefix);
    AppendDecimal(&Reader->ValueName, DeviceNumber);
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

BOOLEAN IsPortNameMapped(PCUNICODE_STRING Name) {
    DeviceMapReader reader;
    if (!OpenReader(&reader)) return FALSE;
    BOOLEAN mapped = FALSE;
    for (ULONG i = 0; i < DeviceNumberCount && !mapped; ++i) {
        NameEntry(&reader, i);
        mapped = NT_SUCCESS(ReadEntry(&reader)) && RtlEqualUnicodeString(&reader.Data, Name, FALSE);
    }
    CloseReader(&reader);
    return mapped;
}

void SweepStaleDeviceMap() {
    DeviceMapReader reader;
    if (!AllocateNameBuffer(&reader.ValueName, NonPagedPool, NameBufferSize, NameCapacity)) return;
    // Without room to read the entries they still go; only their numbers then stay taken.
    const BOOLEAN canRead = AllocateNameBuffer(&reader.Data, PagedPool, EntryDataCapacity, EntryDataCapacity);
    for (ULONG i = 0; i < DeviceNumberCount; ++i) {
        NameEntry(&reader, i);
        // The entry names the COM number it stood for; it is read before the entry goes.
        const LONG number = canRead && NT_SUCCESS(ReadEntry(&reader)) ? ComNumberFromName(&reader.Data) : 0;
        if (NT_SUCCESS(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, reader.ValueName.Buffer))) {
            ReleasePortNumber(number);
        }
    }
    CloseReader(&reader);
}
