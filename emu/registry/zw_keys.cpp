// ZwOpenKey, ZwCreateKey and the value routines on open key handles. Handles come from the
// machine's handle table, so ZwClose closes them. Kernel-mode callers are not access-checked
// on Windows, so the desired access is accepted as given.
#include <cstring>

#include "emu/kernel/handles.h"
#include "emu/registry/irql_check.h"
#include "emu/registry/kernel_faults.h"
#include "emu/registry/key.h"

namespace emu::registry {

HANDLE NewKeyHandle(std::shared_ptr<Key> key) {
    std::string name;
    for (char16_t c : key->name) name += c < 0x80 ? static_cast<char>(c) : '?';
    return emu::handles::Insert(emu::handles::Kind::Key, std::move(key), "\"" + name + "\"");
}

std::shared_ptr<Key> KeyOfHandle(HANDLE handle) {
    return std::static_pointer_cast<Key>(emu::handles::Lookup(handle, emu::handles::Kind::Key));
}

}  // namespace emu::registry

namespace {

using emu::registry::Create;
using emu::registry::Key;
using emu::registry::StoredValue;
using emu::registry::WalkResult;

std::u16string_view Text(PCUNICODE_STRING string) {
    return {string->Buffer, static_cast<size_t>(string->Length / sizeof(WCHAR))};
}

// The key an object name leads to: absolute, or relative to the RootDirectory key handle.
WalkResult WalkObjectName(POBJECT_ATTRIBUTES attributes, Create create, bool isVolatile) {
    const std::u16string_view name = Text(attributes->ObjectName);
    if (attributes->RootDirectory == NULL) return emu::registry::WalkAbsolute(name, create, isVolatile);
    std::shared_ptr<Key> root = emu::registry::KeyOfHandle(attributes->RootDirectory);
    if (root == nullptr) return {STATUS_INVALID_HANDLE, nullptr};
    if (!name.empty() && name[0] == u'\\') return {STATUS_OBJECT_NAME_INVALID, nullptr};
    return emu::registry::Walk(root, name, create, isVolatile);
}

NTSTATUS OpenOrCreate(PHANDLE KeyHandle, POBJECT_ATTRIBUTES ObjectAttributes, Create create, bool isVolatile,
                      PULONG Disposition) {
    if (KeyHandle == NULL || ObjectAttributes == NULL || ObjectAttributes->ObjectName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WalkResult found = emu::registry::WalkForKernelCaller(
        [&](Create walkCreate) {
            std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
            return WalkObjectName(ObjectAttributes, walkCreate, isVolatile);
        },
        create);
    if (!NT_SUCCESS(found.status)) return found.status;
    *KeyHandle = emu::registry::NewKeyHandle(std::move(found.key));
    if (Disposition != NULL) *Disposition = found.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// A copy of a value, taken under the hive's lock, or the status that says why there is none.
NTSTATUS ReadValue(HANDLE KeyHandle, PUNICODE_STRING ValueName, StoredValue* copy) {
    std::shared_ptr<Key> key = emu::registry::KeyOfHandle(KeyHandle);
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    if (key->deleted) return STATUS_KEY_DELETED;
    const StoredValue* value = emu::registry::FindValue(*key, Text(ValueName));
    if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    *copy = *value;
    return STATUS_SUCCESS;
}

ULONG AlignToUlong(ULONG offset) {
    return (offset + sizeof(ULONG) - 1) & ~static_cast<ULONG>(sizeof(ULONG) - 1);
}

// Copies up to `bytes` of `source` to `destination` + `offset`, limited by a buffer of `length`.
void CopyWithin(PVOID destination, ULONG length, ULONG offset, const void* source, size_t bytes) {
    if (offset >= length || bytes == 0) return;
    std::memcpy(static_cast<PUCHAR>(destination) + offset, source, bytes < length - offset ? bytes : length - offset);
}

// Fills one of the three information classes. The fixed part must fit (else nothing is
// written: STATUS_BUFFER_TOO_SMALL); when the rest does not, the fixed part and as much of the
// name as fits are written, never part of the data (STATUS_BUFFER_OVERFLOW). ResultLength is
// always the size the whole answer needs.
NTSTATUS FillInformation(const StoredValue& value, KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information,
                         ULONG length, PULONG resultLength) {
    const ULONG nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    ULONG fixed;
    ULONG required;
    switch (informationClass) {
        case KeyValueBasicInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            required = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            required = AlignToUlong(fixed + nameBytes) + dataBytes;
            break;
        case KeyValuePartialInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            required = fixed + dataBytes;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *resultLength = required;
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;

    const bool fits = length >= required;
    switch (informationClass) {
        case KeyValueBasicInformation: {
            auto* basic = static_cast<PKEY_VALUE_BASIC_INFORMATION>(information);
            basic->TitleIndex = 0;
            basic->Type = value.type;
            basic->NameLength = nameBytes;
            CopyWithin(information, length, fixed, value.name.data(), nameBytes);
            break;
        }
        case KeyValueFullInformation: {
            auto* full = static_cast<PKEY_VALUE_FULL_INFORMATION>(information);
            full->TitleIndex = 0;
            full->Type = value.type;
            full->DataOffset = AlignToUlong(fixed + nameBytes);
            full->DataLength = dataBytes;
            full->NameLength = nameBytes;
            CopyWithin(information, length, fixed, value.name.data(), nameBytes);
            if (fits) CopyWithin(information, length, full->DataOffset, value.data.data(), dataBytes);
            break;
        }
        default: {
            auto* partial = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(information);
            partial->TitleIndex = 0;
            partial->Type = value.type;
            partial->DataLength = dataBytes;
            if (fits) CopyWithin(information, length, fixed, value.data.data(), dataBytes);
            break;
        }
    }
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

EMU_API NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    if (!emu::registry::AtPassiveLevel("ZwOpenKey", __builtin_return_address(0))) return STATUS_UNSUCCESSFUL;
    return OpenOrCreate(KeyHandle, ObjectAttributes, Create::None, false, NULL);
}

EMU_API NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                   ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    if (!emu::registry::AtPassiveLevel("ZwCreateKey", __builtin_return_address(0))) return STATUS_UNSUCCESSFUL;
    return OpenOrCreate(KeyHandle, ObjectAttributes, Create::Last, (CreateOptions & REG_OPTION_VOLATILE) != 0,
                        Disposition);
}

EMU_API NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                       KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    if (!emu::registry::AtPassiveLevel("ZwQueryValueKey", __builtin_return_address(0))) return STATUS_UNSUCCESSFUL;
    if (ValueName == NULL || ResultLength == NULL || (KeyValueInformation == NULL && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    StoredValue value;
    NTSTATUS status = ReadValue(KeyHandle, ValueName, &value);
    if (!NT_SUCCESS(status)) return status;
    return FillInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

EMU_API NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                     PVOID Data, ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    if (!emu::registry::AtPassiveLevel("ZwSetValueKey", __builtin_return_address(0))) return STATUS_UNSUCCESSFUL;
    if (ValueName == NULL || (Data == NULL && DataSize != 0)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> key = emu::registry::KeyOfHandle(KeyHandle);
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (emu::registry::ValueWriteFails()) return STATUS_INSUFFICIENT_RESOURCES;
    const auto* bytes = static_cast<const uint8_t*>(Data);
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    if (key->deleted) return STATUS_KEY_DELETED;
    emu::registry::PutValue(*key, Text(ValueName), Type, std::vector<uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}

EMU_API NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    if (!emu::registry::AtPassiveLevel("ZwDeleteValueKey", __builtin_return_address(0))) return STATUS_UNSUCCESSFUL;
    if (ValueName == NULL) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> key = emu::registry::KeyOfHandle(KeyHandle);
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    if (key->deleted) return STATUS_KEY_DELETED;
    return emu::registry::RemoveValue(*key, Text(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
