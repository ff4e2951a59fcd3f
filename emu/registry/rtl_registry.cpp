// RtlWriteRegistryValue and RtlDeleteRegistryValue. The write creates the key Path names when
// it is missing and its parent exists, as ZwCreateKey would; neither routine creates more.
#include "emu/registry/irql_check.h"
#include "emu/registry/kernel_faults.h"
#include "emu/registry/relative_roots.h"

namespace {

// A null name selects the key's default value, stored under the empty name.
std::u16string_view NameText(PCWSTR ValueName) {
    return ValueName == NULL ? std::u16string_view() : std::u16string_view(ValueName);
}

}  // namespace

EMU_API NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                             PVOID ValueData, ULONG ValueLength) {
    if (!emu::registry::AtPassiveLevel("RtlWriteRegistryValue", __builtin_return_address(0))) {
        return STATUS_UNSUCCESSFUL;
    }
    // Null data with length 0 passes and stores an empty value.
    if (ValueData == NULL && ValueLength != 0) return STATUS_INVALID_PARAMETER;
    const auto* bytes = static_cast<const uint8_t*>(ValueData);
    // The lambda may run twice, first with Create::None and then with Create::Last, so it takes
    // the lock anew each time; the fault decision between the runs needs it free.
    emu::registry::WalkResult found = emu::registry::WalkForKernelCaller(
        [&](emu::registry::Create create) {
            std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
            return emu::registry::WalkRelative(RelativeTo, Path, create);
        },
        emu::registry::Create::Last);
    if (!NT_SUCCESS(found.status)) return found.status;
    // A key the walk has just made stays in the hive even when this fault stops the value write.
    if (emu::registry::ValueWriteFails()) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    // The lock was free after the walk, so another thread may have deleted the key; the shared
    // pointer keeps it alive, but a value put there would be lost.
    if (found.key->deleted) return STATUS_KEY_DELETED;
    emu::registry::PutValue(*found.key, NameText(ValueName), ValueType, std::vector<uint8_t>(bytes, bytes + ValueLength));
    return STATUS_SUCCESS;
}

EMU_API NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    if (!emu::registry::AtPassiveLevel("RtlDeleteRegistryValue", __builtin_return_address(0))) {
        return STATUS_UNSUCCESSFUL;
    }
    // One lock spans lookup and removal, so the key cannot be deleted in between and needs no
    // second check.
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    emu::registry::WalkResult found = emu::registry::WalkRelative(RelativeTo, Path, emu::registry::Create::None);
    if (!NT_SUCCESS(found.status)) return found.status;
    return emu::registry::RemoveValue(*found.key, NameText(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
