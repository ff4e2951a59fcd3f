// IoOpenDeviceRegistryKey and the paths of a device instance's hardware key.
#include "emu/pnp/device_keys.h"

#include "emu/io/device_objects.h"
#include "emu/registry/irql_check.h"
#include "emu/registry/kernel_faults.h"
#include "emu/registry/key.h"

namespace emu::pnp {

std::u16string HardwareKeyPath(std::u16string_view instanceId) {
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + std::u16string(instanceId);
}

std::u16string DeviceParametersPath(std::u16string_view instanceId) {
    return HardwareKeyPath(instanceId) + u"\\Device Parameters";
}

}  // namespace emu::pnp

// Kernel handles are not access-checked on use, so DesiredAccess is accepted as given. The key
// is made at the first open, as the device's installation would have made it. Only the hardware
// key is emulated: the software key and hardware profiles are not.
EMU_API NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                               ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    if (!emu::registry::AtPassiveLevel("IoOpenDeviceRegistryKey", __builtin_return_address(0))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_PARAMETER;
    std::u16string instanceId;
    if (DeviceObject == nullptr || !emu::io::PhysicalInstanceId(DeviceObject, &instanceId)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::u16string path = emu::pnp::DeviceParametersPath(instanceId);
    emu::registry::WalkResult found = emu::registry::WalkForKernelCaller(
        [&](emu::registry::Create create) {
            std::lock_guard<std::mutex> guard(emu::registry::HiveLock());
            return emu::registry::WalkAbsolute(path, create, false);
        },
        emu::registry::Create::All);
    if (!NT_SUCCESS(found.status)) return found.status;
    *DevInstRegKey = emu::registry::NewKeyHandle(std::move(found.key));
    return STATUS_SUCCESS;
}
