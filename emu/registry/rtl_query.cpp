// RtlQueryRegistryValues: a table of entries, each naming a value (or every value of the
// current key, or a subkey that becomes the current key), delivered to a query routine or
// stored directly into the caller's variable.
//
// Choices where Windows documents nothing: a missing key with RTL_REGISTRY_OPTIONAL ends the
// call with STATUS_SUCCESS and touches nothing; a direct REG_MULTI_SZ is stored whole; a direct
// string keeps its terminating NUL out of Length only when it has one.
#include <cstring>
#include <string>

#include "emu/registry/irql_check.h"
#include "emu/registry/pool_tag.h"
#include "emu/registry/relative_roots.h"
#include "emu/registry/upcase.h"

namespace {

using emu::registry::Create;
using emu::registry::Key;
using emu::registry::StoredValue;

constexpr ULONG DefaultTypeMask = (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
constexpr ULONG CharSize = sizeof(WCHAR);

// A paged pool block of the registry's tag, freed when it goes out of scope.
class PoolBuffer {
public:
    explicit PoolBuffer(SIZE_T bytes) : block_(ExAllocatePoolWithTag(PagedPool, bytes, emu::registry::RtlPoolTag)) {}
    ~PoolBuffer() {
        if (block_ != NULL) ExFreePool(block_);
    }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    PUCHAR Bytes() const { return static_cast<PUCHAR>(block_); }

private:
    PVOID block_;
};

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stores a value into the caller's variable: a UNICODE_STRING for strings (its buffer
// allocated when NULL), the bytes themselves up to the size of a ULONG, and for larger data a
// buffer whose first LONG gives its size: negative for the data alone, positive for the
// length and type ULONGs followed by the data.
NTSTATUS StoreDirect(PVOID EntryContext, ULONG type, const void* data, ULONG length) {
    if (IsStringType(type)) {
        auto* string = static_cast<PUNICODE_STRING>(EntryContext);
        if (length > MAXUSHORT) return STATUS_BUFFER_TOO_SMALL;
        if (string->Buffer == NULL && length != 0) {
            string->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, length, emu::registry::RtlPoolTag));
            if (string->Buffer == NULL) return STATUS_NO_MEMORY;
            string->MaximumLength = static_cast<USHORT>(length);
        } else if (length > string->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (length != 0) std::memcpy(string->Buffer, data, length);
        ULONG text = length & ~(CharSize - 1);
        if (text != 0 && string->Buffer[text / CharSize - 1] == 0) text -= CharSize;
        string->Length = static_cast<USHORT>(text);
        return STATUS_SUCCESS;
    }
    if (length <= sizeof(ULONG)) {
        if (length != 0) std::memcpy(EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    LONG size;
    std::memcpy(&size, EntryContext, sizeof(size));
    if (size < 0) {
        if (-static_cast<LONGLONG>(size) < length) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    if (static_cast<ULONGLONG>(size) < length + 2ull * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    auto* header = static_cast<PULONG>(EntryContext);
    header[0] = length;
    header[1] = type;
    std::memcpy(header + 2, data, length);
    return STATUS_SUCCESS;
}

// The value of %name% in an environment block ("NAME=VALUE\0...\0\0"); false when absent.
bool LookUpVariable(const WCHAR* environment, std::u16string_view name, std::u16string_view* value) {
    if (environment == NULL) return false;
    const std::u16string folded = emu::registry::Fold(name);
    for (const WCHAR* entry = environment; *entry != 0; entry += std::char_traits<char16_t>::length(entry) + 1) {
        const std::u16string_view text(entry);
        const size_t equals = text.find(u'=', 1);  // a name may start with '=' ("=C:")
        if (equals != std::u16string_view::npos && emu::registry::Fold(text.substr(0, equals)) == folded) {
            *value = text.substr(equals + 1);
            return true;
        }
    }
    return false;
}

// REG_EXPAND_SZ text with its %variables% replaced; unknown ones stay as written.
std::u16string Expand(std::u16string_view text, const WCHAR* environment) {
    std::u16string expanded;
    while (!text.empty()) {
        const size_t open = text.find(u'%');
        const size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) break;
        std::u16string_view value;
        const bool known = LookUpVariable(environment, text.substr(open + 1, close - open - 1), &value);
        expanded += text.substr(0, open);
        expanded += known ? value : text.substr(open, close - open + 1);
        text.remove_prefix(close + 1);
    }
    expanded += text;
    return expanded;
}

struct Query {
    PRTL_QUERY_REGISTRY_TABLE entry;
    PVOID context;
    PVOID environment;
};

NTSTATUS StoreOrCall(const Query& query, PWSTR name, ULONG type, PVOID data, ULONG length) {
    if (query.entry->Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(query.entry->EntryContext, type, data, length);
    return query.entry->QueryRoutine(name, type, data, length, query.context, query.entry->EntryContext);
}

// Hands one value to the entry: type-checked for direct entries, and unless NOEXPAND with
// REG_EXPAND_SZ expanded and REG_MULTI_SZ split into one REG_SZ call per string.
NTSTATUS Deliver(const Query& query, PWSTR name, ULONG type, PVOID data, ULONG length) {
    const ULONG flags = query.entry->Flags;
    if ((flags & RTL_QUERY_REGISTRY_DIRECT) && (flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
        (query.entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (flags & RTL_QUERY_REGISTRY_NOEXPAND) return StoreOrCall(query, name, type, data, length);

    const auto* chars = static_cast<const WCHAR*>(data);
    const size_t count = length / CharSize;
    if (type == REG_EXPAND_SZ) {
        std::u16string_view text(chars, count);
        const std::u16string expanded = Expand(text.substr(0, text.find(u'\0')), static_cast<const WCHAR*>(query.environment));
        const ULONG bytes = static_cast<ULONG>((expanded.size() + 1) * CharSize);
        PoolBuffer buffer(bytes);
        if (buffer.Bytes() == NULL) return STATUS_NO_MEMORY;
        std::memcpy(buffer.Bytes(), expanded.c_str(), bytes);
        return StoreOrCall(query, name, REG_SZ, buffer.Bytes(), bytes);
    }
    if (type == REG_MULTI_SZ && !(flags & RTL_QUERY_REGISTRY_DIRECT)) {
        for (size_t start = 0; start < count && chars[start] != 0;) {
            size_t end = start;
            while (end < count && chars[end] != 0) end++;
            const ULONG bytes = static_cast<ULONG>((end - start + (end < count ? 1 : 0)) * CharSize);
            NTSTATUS status = StoreOrCall(query, name, REG_SZ, const_cast<WCHAR*>(chars + start), bytes);
            if (!NT_SUCCESS(status)) return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    return StoreOrCall(query, name, type, data, length);
}

// Delivers a stored value from a pool copy of its name (NUL-terminated) and data, as the
// kernel reads a value into a buffer of its own.
NTSTATUS DeliverStored(const Query& query, const StoredValue& value) {
    const ULONG nameBytes = static_cast<ULONG>((value.name.size() + 1) * CharSize);
    const ULONG dataOffset = (nameBytes + sizeof(ULONGLONG) - 1) & ~static_cast<ULONG>(sizeof(ULONGLONG) - 1);
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    PoolBuffer buffer(dataOffset + dataBytes);
    if (buffer.Bytes() == NULL) return STATUS_NO_MEMORY;
    std::memcpy(buffer.Bytes(), value.name.c_str(), nameBytes);
    if (dataBytes != 0) std::memcpy(buffer.Bytes() + dataOffset, value.data.data(), dataBytes);
    return Deliver(query, reinterpret_cast<PWSTR>(buffer.Bytes()), value.type, buffer.Bytes() + dataOffset, dataBytes);
}

// The entry's default, with the documented meaning of DefaultLength 0 for strings: the
// length of the NUL-terminated text (for REG_MULTI_SZ up to and with the closing NUL).
NTSTATUS DeliverDefault(const Query& query, ULONG type) {
    const PRTL_QUERY_REGISTRY_TABLE entry = query.entry;
    ULONG length = entry->DefaultLength;
    const auto* text = static_cast<const WCHAR*>(entry->DefaultData);
    if (length == 0 && text != NULL && IsStringType(type)) {
        size_t count = 0;
        if (type == REG_MULTI_SZ) {
            while (text[count] != 0) count += std::char_traits<char16_t>::length(text + count) + 1;
        } else {
            count = std::char_traits<char16_t>::length(text);
        }
        length = static_cast<ULONG>((count + 1) * CharSize);
    }
    return Deliver(query, entry->Name, type, entry->DefaultData, length);
}

void DeleteIfAsked(const Query& query, const std::shared_ptr<Key>& key, const std::u16string& name) {
    if (!(query.entry->Flags & RTL_QUERY_REGISTRY_DELETE)) return;
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    emu::registry::RemoveValue(*key, name);
}

// An entry without a name: every value of the key, in turn.
NTSTATUS DeliverAll(const Query& query, const std::shared_ptr<Key>& key) {
    std::vector<StoredValue> values;
    {
        std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
        if (key->deleted) return STATUS_KEY_DELETED;
        values = key->values;
    }
    if (values.empty() && (query.entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (const StoredValue& value : values) {
        NTSTATUS status = DeliverStored(query, value);
        if (!NT_SUCCESS(status)) return status;
        DeleteIfAsked(query, key, value.name);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DeliverNamed(const Query& query, const std::shared_ptr<Key>& key) {
    const PRTL_QUERY_REGISTRY_TABLE entry = query.entry;
    StoredValue value;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
        if (key->deleted) return STATUS_KEY_DELETED;
        if (const StoredValue* stored = emu::registry::FindValue(*key, entry->Name)) {
            value = *stored;
            found = true;
        }
    }
    if (found) {
        NTSTATUS status = DeliverStored(query, value);
        if (NT_SUCCESS(status)) DeleteIfAsked(query, key, value.name);
        return status;
    }
    if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG defaultType =
        (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) ? entry->DefaultType & DefaultTypeMask : entry->DefaultType;
    if (defaultType == REG_NONE) return STATUS_SUCCESS;
    return DeliverDefault(query, defaultType);
}

emu::registry::WalkResult OpenUnderLock(ULONG RelativeTo, PCWSTR Path) {
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    return emu::registry::WalkRelative(RelativeTo, Path, Create::None);
}

emu::registry::WalkResult OpenSubkey(const std::shared_ptr<Key>& top, PCWSTR Name) {
    std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
    return emu::registry::Walk(top, Name, Create::None, false);
}

}  // namespace

EMU_API NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                              PVOID Context, PVOID Environment) {
    if (!emu::registry::AtPassiveLevel("RtlQueryRegistryValues", __builtin_return_address(0))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (QueryTable == NULL) return STATUS_INVALID_PARAMETER;
    emu::registry::WalkResult top = OpenUnderLock(RelativeTo, Path);
    if (top.status == STATUS_OBJECT_NAME_NOT_FOUND && (RelativeTo & RTL_REGISTRY_OPTIONAL)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(top.status)) return top.status;

    std::shared_ptr<Key> current = top.key;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine != NULL || entry->Name != NULL; entry++) {
        const Query query{entry, Context, Environment};
        const ULONG flags = entry->Flags;
        if (flags & RTL_QUERY_REGISTRY_TOPKEY) current = top.key;
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            // The subkey, named relative to the top key, is the key of the entries that follow;
            // the entry's own routine, if any, gets every value of it.
            if (entry->Name == NULL) return STATUS_INVALID_PARAMETER;
            emu::registry::WalkResult subkey = OpenSubkey(top.key, entry->Name);
            if (!NT_SUCCESS(subkey.status)) return subkey.status;
            current = subkey.key;
            if (entry->QueryRoutine == NULL) continue;
            NTSTATUS status = DeliverAll(query, current);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        NTSTATUS status;
        if (entry->Name == NULL) {
            if (flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
            status = (flags & RTL_QUERY_REGISTRY_NOVALUE)
                         ? entry->QueryRoutine(NULL, REG_NONE, NULL, 0, Context, entry->EntryContext)
                         : DeliverAll(query, current);
        } else {
            if (entry->QueryRoutine == NULL && !(flags & RTL_QUERY_REGISTRY_DIRECT)) return STATUS_INVALID_PARAMETER;
            status = DeliverNamed(query, current);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
