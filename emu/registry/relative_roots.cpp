/*
 * Turns RelativeTo and Path into a key: an open handle is resolved directly, while a root number
 * picks a prefix that is joined with Path into one absolute path for WalkAbsolute.
 */
#include "emu/registry/relative_roots.h"

namespace emu::registry {
namespace {

// The roots of RTL_REGISTRY_ABSOLUTE .. RTL_REGISTRY_USER; the user of a system thread is .Default.
constexpr const char16_t* RootPaths[RTL_REGISTRY_MAXIMUM] = {
    u"",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
    u"\\Registry\\Machine\\Hardware\\DeviceMap",
    u"\\Registry\\User\\.Default",
};

}  // namespace

WalkResult WalkRelative(ULONG RelativeTo, PCWSTR Path, Create create) {
    if (RelativeTo & RTL_REGISTRY_HANDLE) {
        // Here Path carries the handle value itself, not text, so it must not be read as a string.
        std::shared_ptr<Key> key = KeyOfHandle(reinterpret_cast<HANDLE>(const_cast<PWSTR>(Path)));
        if (key == nullptr) return {STATUS_INVALID_HANDLE, nullptr};
        if (key->deleted) return {STATUS_KEY_DELETED, nullptr};
        return {STATUS_SUCCESS, key};
    }
    const ULONG root = RelativeTo & ~RTL_REGISTRY_OPTIONAL;
    if (root >= RTL_REGISTRY_MAXIMUM || (root == RTL_REGISTRY_ABSOLUTE && Path == NULL)) {
        return {STATUS_INVALID_PARAMETER, nullptr};
    }
    std::u16string path = RootPaths[root];
    if (Path != NULL && Path[0] != 0) {
        // The services root with "Foo" or "\Foo" gives "...\Services\Foo" both times, because Walk
        // accepts no empty component.
        if (root != RTL_REGISTRY_ABSOLUTE && Path[0] != u'\\') path += u'\\';
        path += Path;
    }
    return WalkAbsolute(path, create, false);
}

}  // namespace emu::registry
