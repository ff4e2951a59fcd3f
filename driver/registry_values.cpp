#include "driver/registry_values.h"

NTSTATUS QueryKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, PVOID Buffer, ULONG BufferSize, PULONG ValueType,
                       PULONG DataLength) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(NameSize >= sizeof(WCHAR));
    const ULONG infoSize = NameSize + BufferSize + sizeof(KEY_VALUE_FULL_INFORMATION);
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, infoSize, COMX_POOL_TAG));
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, info, infoSize, &resultLength);
    if (NT_SUCCESS(status) && info->DataLength <= BufferSize) {
        RtlCopyMemory(Buffer, reinterpret_cast<PUCHAR>(info) + info->DataOffset, info->DataLength);
    }
    if (NT_SUCCESS(status) && ValueType != NULL) *ValueType = info->Type;
    if (NT_SUCCESS(status) && DataLength != NULL) *DataLength = info->DataLength;
    ExFreePool(info);
    return status;
}

NTSTATUS SetKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, ULONG ValueType, PVOID Data, ULONG DataSize) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(NameSize >= sizeof(WCHAR));
    UNICODE_STRING name;
    name.Length = 0;
    name.MaximumLength = static_cast<USHORT>(NameSize + sizeof(WCHAR));
    name.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, name.MaximumLength, COMX_POOL_TAG));
    if (name.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(name.Buffer, name.MaximumLength);
    RtlAppendUnicodeToString(&name, ValueName);

    NTSTATUS status = ZwSetValueKey(Key, &name, 0, ValueType, Data, DataSize);
    ExFreePool(name.Buffer);
    return status;
}
