// The private bitmap of taken COM numbers: the REG_BINARY value "ComDB" under the service key,
// in the layout of the COM name arbiter's own "ComDB" (COM n is bit (n - 1) % 8 of byte
// (n - 1) / 8).
#include "driver/device_naming.h"
#include "driver/driver_state.h"
#include "driver/port_names.h"

namespace {

constexpr WCHAR ComDbValue[] = WIDE("ComDB");
constexpr WCHAR ArbiterKeyPath[] = WIDE("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter");

// COM1 to COM5 belong to the machine's own serial ports: only bits 5 to 7 of the first byte
// are ever claimed.
constexpr UCHAR FirstByteClaimableBits = 0xE0;

NTSTATUS OpenServiceKey(PHANDLE Key) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &ServiceKeyPath, OBJ_CASE_INSENSITIVE, NULL, NULL);
    return ZwOpenKey(Key, KEY_QUERY_VALUE | KEY_SET_VALUE, &attributes);
}

PKEY_VALUE_PARTIAL_INFORMATION AllocateValueBuffer(ULONG Size) {
    // One byte beyond the value's data, so a claim can append a byte in place.
    return static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, Size + 1, COMX_POOL_TAG));
}

// Reads "ComDB" of an open key into *Bitmap (the caller frees it). Returns the read's status,
// or STATUS_INSUFFICIENT_RESOURCES with *Bitmap NULL.
NTSTATUS ReadComDb(HANDLE Key, PKEY_VALUE_PARTIAL_INFORMATION* Bitmap) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ComDbValue);
    ULONG size = sizeof(KEY_VALUE_PARTIAL_INFORMATION);
    *Bitmap = AllocateValueBuffer(size);
    if (*Bitmap == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, *Bitmap, size, &size);
    if (status != STATUS_BUFFER_OVERFLOW) return status;

    ExFreePool(*Bitmap);
    *Bitmap = AllocateValueBuffer(size);
    if (*Bitmap == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    return ZwQueryValueKey(Key, &name, KeyValuePartialInformation, *Bitmap, size, &size);
}

NTSTATUS WriteComDb(HANDLE Key, PUCHAR Data, ULONG Length) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ComDbValue);
    return ZwSetValueKey(Key, &name, 0, REG_BINARY, Data, Length);
}

// Marks the lowest free number in the bitmap and stores it; -1 when that number would be above
// 99 or the write fails. A bitmap without a free bit grows by one byte.
LONG TakeLowestFreeNumber(HANDLE Key, PKEY_VALUE_PARTIAL_INFORMATION Bitmap) {
    const ULONG length = Bitmap->DataLength;
    for (ULONG k = 0; k < length; ++k) {
        const UCHAR free = static_cast<UCHAR>(~Bitmap->Data[k] & (k == 0 ? FirstByteClaimableBits : 0xFF));
        if (free == 0) continue;
        ULONG bit = 0;
        while ((free & (1u << bit)) == 0) ++bit;
        const ULONGLONG candidate = 8ull * k + bit + 1;
        if (candidate > HighestPortNumber) return -1;
        NT_ASSERT(candidate >= 6);
        Bitmap->Data[k] |= static_cast<UCHAR>(1u << bit);
        return WriteComDb(Key, Bitmap->Data, length) == STATUS_SUCCESS ? static_cast<LONG>(candidate) : -1;
    }
    const ULONGLONG candidate = 8ull * length + 1;
    if (candidate > HighestPortNumber) return -1;
    Bitmap->Data[length] = 0x01;
    return WriteComDb(Key, Bitmap->Data, length + 1) == STATUS_SUCCESS ? static_cast<LONG>(candidate) : -1;
}

// Writes the bitmap back with Number marked, in a grown copy when it is too short to hold the
// number; a number already marked needs no write.
NTSTATUS WriteWithNumberMarked(HANDLE Key, PKEY_VALUE_PARTIAL_INFORMATION Bitmap, LONG Number) {
    const ULONG byte = static_cast<ULONG>(Number - 1) / 8;
    const UCHAR bit = static_cast<UCHAR>(1u << (static_cast<ULONG>(Number - 1) % 8));
    if (byte < Bitmap->DataLength) {
        if ((Bitmap->Data[byte] & bit) != 0) return STATUS_SUCCESS;
        Bitmap->Data[byte] |= bit;
        return WriteComDb(Key, Bitmap->Data, Bitmap->DataLength);
    }
    // The bytes between the old end and the number's byte stand for free numbers.
    const ULONG length = byte + 1;
    auto* grown = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, length, COMX_POOL_TAG));
    if (grown == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(grown, length);
    RtlCopyMemory(grown, Bitmap->Data, Bitmap->DataLength);
    grown[byte] = bit;
    const NTSTATUS status = WriteComDb(Key, grown, length);
    ExFreePool(grown);
    return status;
}

}  // namespace

LONG ClaimPortNumber() {
    HANDLE key;
    if (!NT_SUCCESS(OpenServiceKey(&key))) return -1;
    PKEY_VALUE_PARTIAL_INFORMATION bitmap;
    LONG number = -1;
    if (ReadComDb(key, &bitmap) == STATUS_SUCCESS) number = TakeLowestFreeNumber(key, bitmap);
    if (bitmap != NULL) ExFreePool(bitmap);
    ZwClose(key);
    return number;
}

NTSTATUS MarkPortNumber(LONG Number) {
    NT_ASSERT(Number > 0 && Number <= HighestPortNumber);
    HANDLE key;
    NTSTATUS status = OpenServiceKey(&key);
    if (!NT_SUCCESS(status)) return status;
    PKEY_VALUE_PARTIAL_INFORMATION bitmap;
    status = ReadComDb(key, &bitmap);
    if (status == STATUS_SUCCESS) status = WriteWithNumberMarked(key, bitmap, Number);
    if (bitmap != NULL) ExFreePool(bitmap);
    ZwClose(key);
    return status;
}

void ReleasePortNumber(LONG Number) {
    HANDLE key;
    if (!NT_SUCCESS(OpenServiceKey(&key))) return;
    PKEY_VALUE_PARTIAL_INFORMATION bitmap;
    if (ReadComDb(key, &bitmap) == STATUS_SUCCESS && Number > 0 &&
        static_cast<ULONGLONG>(Number) <= 8ull * bitmap->DataLength) {
        const ULONG index = static_cast<ULONG>(Number - 1);
        bitmap->Data[index / 8] &= static_cast<UCHAR>(~(1u << (index % 8)));
        WriteComDb(key, bitmap->Data, bitmap->DataLength);
    }
    if (bitmap != NULL) ExFreePool(bitmap);
    ZwClose(key);
}

void SeedPortNumberBitmap() {
    // Replacing the bitmap is sound only while no port holds a number from it.
    NT_ASSERT(DeviceCount == 0);
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, ArbiterKeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE arbiter;
    if (!NT_SUCCESS(ZwOpenKey(&arbiter, KEY_QUERY_VALUE, &attributes))) return;

    // The arbiter's value is only read: the private copy is what the driver claims from.
    PKEY_VALUE_PARTIAL_INFORMATION bitmap;
    if (ReadComDb(arbiter, &bitmap) == STATUS_SUCCESS) {
        HANDLE service;
        if (NT_SUCCESS(OpenServiceKey(&service))) {
            WriteComDb(service, bitmap->Data, bitmap->DataLength);
            ZwClose(service);
        }
    }
    if (bitmap != NULL) ExFreePool(bitmap);
    ZwClose(arbiter);
}
