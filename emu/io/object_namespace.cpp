/*
 * Holds device names and symbolic links in one map per machine and resolves names to devices
 * through it. Names are turned into keys before they touch the map, so neither case nor the alias
 * used for \DosDevices matters. A lookup cuts components off the end until the rest is in the map;
 * a device ends the search, while a link's target replaces the part found and the search starts
 * over. Link targets are not looked up until then.
 */
#include "emu/io/object_namespace.h"

#include <map>
#include <mutex>

#include "emu/io/counted_string.h"
#include "emu/io/device_objects.h"
#include "emu/io/io_checks.h"
#include "emu/io/per_machine.h"
#include "emu/registry/upcase.h"

namespace emu::io {
namespace {

// Windows stops following links after this many hops: a loop of links names nothing.
constexpr int kMaxLinkHops = 32;

constexpr std::u16string_view kDosDevices = u"\\DosDevices";
constexpr std::u16string_view kDosAliases[] = {u"\\??", u"\\GLOBAL??"};
// The directories a name may be created in (upper case, aliases folded to \DOSDEVICES).
constexpr std::u16string_view kDirectories[] = {u"", u"\\DEVICE", u"\\DOSDEVICES", u"\\DRIVER"};

// The device pointer alone decides the kind, so a device name must be inserted with a pointer that
// is not null.
struct Entry {
    PDEVICE_OBJECT device = nullptr;  // a device name when set
    std::u16string target;            // otherwise a symbolic link to this name
};

struct Namespace {
    std::mutex lock;
    std::map<std::u16string, Entry> entries;  // by Key()
};

Namespace& Names() { return PerMachine<Namespace>(); }

// `name` with the aliases of \DosDevices replaced, case kept.
std::u16string Unaliased(std::u16string_view name) {
    for (std::u16string_view alias : kDosAliases) {
        if (name.size() < alias.size()) continue;
        if (registry::Fold(name.substr(0, alias.size())) != registry::Fold(alias)) continue;
        if (name.size() == alias.size() || name[alias.size()] == u'\\') {
            return std::u16string(kDosDevices) + std::u16string(name.substr(alias.size()));
        }
    }
    return std::u16string(name);
}

std::u16string Key(std::u16string_view name) { return registry::Fold(Unaliased(name)); }

// An absolute name: a backslash before every component, none empty.
bool Valid(std::u16string_view name) {
    // The length test turns away the empty name and a lone backslash.
    if (name.size() < 2 || name[0] != u'\\' || name.back() == u'\\') return false;
    return name.find(u"\\\\") == std::u16string_view::npos;
}

bool DirectoryExists(std::u16string_view key) {
    // What precedes the last backslash: \DEVICE\DISK gives \DEVICE, and \DISK gives the empty
    // string, which stands for the root. The key must contain a backslash, so callers check Valid
    // first.
    std::u16string_view parent = key.substr(0, key.rfind(u'\\'));
    for (std::u16string_view directory : kDirectories) {
        if (parent == directory) return true;
    }
    return false;
}

bool IsDirectory(std::u16string_view key) {
    for (std::u16string_view directory : kDirectories) {
        if (key == directory) return true;
    }
    return false;
}

NTSTATUS Insert(std::u16string_view name, Entry entry) {
    if (!Valid(name)) return STATUS_OBJECT_NAME_INVALID;
    std::u16string key = Key(name);
    if (!DirectoryExists(key)) return STATUS_OBJECT_PATH_NOT_FOUND;
    // Directories have no entries in the map, so the insertion below would not notice that \Device
    // is taken.
    if (IsDirectory(key)) return STATUS_OBJECT_NAME_COLLISION;
    Namespace& ns = Names();
    std::lock_guard<std::mutex> guard(ns.lock);
    // An existing entry is left untouched by emplace, which makes the test for a taken name and
    // the insertion one step.
    return ns.entries.emplace(std::move(key), std::move(entry)).second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS CreateLinkFromRoutine(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, const char* service,
                               const void* caller) {
    RequirePassive(service, caller);
    if (!WellFormed(SymbolicLinkName) || !WellFormed(DeviceName)) return STATUS_OBJECT_NAME_INVALID;
    return CreateSymbolicLink(View(SymbolicLinkName), View(DeviceName));
}

}  // namespace

NTSTATUS InsertDeviceName(std::u16string_view name, PDEVICE_OBJECT device) {
    return Insert(name, Entry{device, {}});
}

void RemoveDeviceName(std::u16string_view name) {
    Namespace& ns = Names();
    std::lock_guard<std::mutex> guard(ns.lock);
    // A name that is not in the map is ignored.
    ns.entries.erase(Key(name));
}

NTSTATUS CreateSymbolicLink(std::u16string_view link, std::u16string_view target) {
    // The target is stored as given, with its form unchecked; ReferenceDeviceByName checks it when
    // it follows the link.
    return Insert(link, Entry{nullptr, std::u16string(target)});
}

NTSTATUS DeleteSymbolicLink(std::u16string_view link) {
    Namespace& ns = Names();
    std::lock_guard<std::mutex> guard(ns.lock);
    auto it = ns.entries.find(Key(link));
    if (it == ns.entries.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.device != nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    ns.entries.erase(it);
    return STATUS_SUCCESS;
}

bool SymbolicLinkTarget(std::u16string_view link, std::u16string* target) {
    Namespace& ns = Names();
    std::lock_guard<std::mutex> guard(ns.lock);
    auto it = ns.entries.find(Key(link));
    if (it == ns.entries.end() || it->second.device != nullptr) return false;
    *target = it->second.target;
    return true;
}

NTSTATUS ReferenceDeviceByName(std::u16string_view name, PDEVICE_OBJECT* device, std::u16string* remainder) {
    std::u16string path = Unaliased(name);
    Namespace& ns = Names();
    // Held until the reference is taken, so the name cannot be removed between finding the device
    // and referencing it.
    std::lock_guard<std::mutex> guard(ns.lock);
    // The first pass looks up the name itself and up to 32 more look up what links led to. A link
    // found on the last pass is not followed further.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        // Tested on each pass, since a link's target may be malformed.
        if (!Valid(path)) return STATUS_OBJECT_NAME_INVALID;
        // The longest leading run of components that names something decides.
        const Entry* found = nullptr;
        size_t end = path.size();
        // For \Device\Disk\File this tries the whole name, then \Device\Disk, then \Device.
        while (end > 0) {
            auto it = ns.entries.find(Key(std::u16string_view(path).substr(0, end)));
            if (it != ns.entries.end()) {
                found = &it->second;
                break;
            }
            // Starts before the backslash at end, so each step drops one component. A valid path
            // begins with a backslash, so the search ends at 0.
            end = path.rfind(u'\\', end - 1);
        }
        if (found == nullptr) {
            return DirectoryExists(Key(path)) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        if (found->device != nullptr) {
            *device = found->device;
            *remainder = path.substr(end);
            ReferenceDeviceObject(found->device);
            return STATUS_SUCCESS;
        }
        // With \DosDevices\X linked to \Device\Y, \DosDevices\X\a becomes \Device\Y\a. The target
        // may use an alias itself, hence Unaliased.
        path = Unaliased(found->target) + path.substr(end);
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace emu::io

using namespace emu::io;

EMU_API NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    // The return address is taken here because inside the helper it would lead back to this
    // routine and not to the driver.
    return CreateLinkFromRoutine(SymbolicLinkName, DeviceName, "IoCreateSymbolicLink", __builtin_return_address(0));
}

EMU_API NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return CreateLinkFromRoutine(SymbolicLinkName, DeviceName, "IoCreateUnprotectedSymbolicLink",
                                 __builtin_return_address(0));
}

EMU_API NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    RequirePassive("IoDeleteSymbolicLink", __builtin_return_address(0));
    // Tested before View reads the string.
    if (!WellFormed(SymbolicLinkName)) return STATUS_OBJECT_NAME_INVALID;
    return DeleteSymbolicLink(View(SymbolicLinkName));
}
