#include "emu/io/device_interfaces.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "emu/io/counted_string.h"
#include "emu/io/device_objects.h"
#include "emu/io/io_checks.h"
#include "emu/io/object_namespace.h"
#include "emu/io/per_machine.h"
#include "emu/registry/upcase.h"

namespace emu::io {
namespace {

constexpr ULONG kInterfaceTag = 'fIoI';  // "IoIf"

struct Interface {
    const DEVICE_OBJECT* device;
    GUID interfaceClass;
    std::u16string link;
    bool enabled = false;
};

struct Interfaces {
    std::mutex lock;
    std::vector<Interface> registered;
};

Interfaces& All() { return PerMachine<Interfaces>(); }

std::u16string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

bool SameClass(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

Interface* Find(Interfaces& interfaces, std::u16string_view link) {
    std::u16string key = registry::Fold(link);
    for (Interface& i : interfaces.registered) {
        if (registry::Fold(i.link) == key) return &i;
    }
    return nullptr;
}

NTSTATUS Register(const DEVICE_OBJECT* device, const GUID& interfaceClass, std::u16string_view reference,
                  std::u16string* link) {
    std::u16string instanceId;
    if (!PhysicalInstanceId(device, &instanceId)) return STATUS_INVALID_DEVICE_REQUEST;
    std::replace(instanceId.begin(), instanceId.end(), u'\\', u'#');
    *link = u"\\??\\";
    *link += instanceId;
    *link += u'#';
    *link += GuidText(interfaceClass);
    if (!reference.empty()) {
        *link += u'\\';
        *link += reference;
    }
    Interfaces& interfaces = All();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    if (Find(interfaces, *link) == nullptr) interfaces.registered.push_back(Interface{device, interfaceClass, *link});
    return STATUS_SUCCESS;
}

NTSTATUS SetState(std::u16string_view link, bool enable) {
    Interfaces& interfaces = All();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    Interface* found = Find(interfaces, link);
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (found->enabled == enable) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = enable ? CreateSymbolicLink(found->link, DeviceName(found->device)) : DeleteSymbolicLink(found->link);
    if (NT_SUCCESS(status)) found->enabled = enable;
    return status;
}

}  // namespace

std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass) {
    Interfaces& interfaces = All();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    std::vector<std::u16string> links;
    for (const Interface& i : interfaces.registered) {
        if (i.enabled && SameClass(i.interfaceClass, interfaceClass)) links.push_back(i.link);
    }
    return links;
}

void DropDeviceInterfaces(const DEVICE_OBJECT* device) {
    Interfaces& interfaces = All();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    for (const Interface& i : interfaces.registered) {
        if (i.device == device && i.enabled) DeleteSymbolicLink(i.link);
    }
    std::erase_if(interfaces.registered, [&](const Interface& i) { return i.device == device; });
}

}  // namespace emu::io

using namespace emu::io;

EMU_API NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                                 PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    RequirePassive("IoRegisterDeviceInterface", __builtin_return_address(0));
    std::u16string_view reference;
    if (ReferenceString != nullptr) {
        if (!WellFormed(ReferenceString)) return STATUS_INVALID_PARAMETER;
        reference = View(ReferenceString);
    }
    std::u16string link;
    NTSTATUS status = Register(PhysicalDeviceObject, *InterfaceClassGuid, reference, &link);
    if (!NT_SUCCESS(status)) return status;
    // The caller frees the name with RtlFreeUnicodeString.
    size_t bytes = link.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kInterfaceTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, link.data(), bytes);
    buffer[link.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes);
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

EMU_API NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    RequirePassive("IoSetDeviceInterfaceState", __builtin_return_address(0));
    if (!WellFormed(SymbolicLinkName)) return STATUS_OBJECT_NAME_INVALID;
    return SetState(View(SymbolicLinkName), Enable != FALSE);
}
