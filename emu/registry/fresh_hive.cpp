// The hive of a freshly installed Windows, as far as this driver sees it.
#include "emu/registry/key.h"

namespace emu::registry {
namespace {

constexpr size_t ComDbBytes = 32;  // the arbiter's bitmap of COM numbers 1..256

}  // namespace

std::shared_ptr<Key> BuildFreshHive(const FreshHiveOptions& options) {
    std::shared_ptr<Key> root = NewNamespaceRoot();
    const std::u16string services = u"Registry\\Machine\\System\\CurrentControlSet\\Services\\";

    // What the driver's installation leaves in its service key: a kernel driver started on demand.
    Key& service = *Walk(root, services + options.service, Create::All, false).key;
    PutValue(service, u"Type", REG_DWORD, DwordBytes(1));
    PutValue(service, u"Start", REG_DWORD, DwordBytes(3));
    PutValue(service, u"ErrorControl", REG_DWORD, DwordBytes(1));
    PutValue(service, u"ImagePath", REG_EXPAND_SZ, StringBytes(u"system32\\DRIVERS\\" + options.service + u".sys"));

    Key& version = *Walk(root, u"Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion", Create::All, false).key;
    PutValue(version, u"CurrentVersion", REG_SZ, StringBytes(options.currentVersion));

    Key& arbiter = *Walk(root, u"Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter", Create::All,
                         false).key;
    PutValue(arbiter, u"ComDB", REG_BINARY, std::vector<uint8_t>(ComDbBytes, 0));

    AddVolatileKeys(root);
    Walk(root, u"Registry\\User\\.Default", Create::All, false);
    return root;
}

void AddVolatileKeys(const std::shared_ptr<Key>& namespaceRoot) {
    Walk(namespaceRoot, u"Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", Create::All, true);
}

}  // namespace emu::registry
